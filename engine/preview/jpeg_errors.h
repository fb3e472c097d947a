// libjpeg's error manager, shared by the reader and the writer: the exit
// routine keeps the library's message and longjmps to the target the calling
// step set; other messages (warnings, traces) are dropped. Every libjpeg call
// on a struct with this manager must run inside a frame that set `jump` and
// holds nothing with a destructor.
#pragma once

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <csetjmp>

namespace kld::engine {

struct JpegErrors {
  jpeg_error_mgr mgr;  // first: the library's err pointer is this struct's
  jmp_buf jump;
  char text[JMSG_LENGTH_MAX + 64];
};

[[noreturn]] inline void jpeg_fail(JpegErrors& errors, const char* text) {
  std::snprintf(errors.text, sizeof errors.text, "%s", text);
  longjmp(errors.jump, 1);
}

[[noreturn]] inline void jpeg_on_error_exit(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  jpeg_fail(*errors, text);
}

inline void jpeg_drop_message(j_common_ptr) {}

// The manager for a struct about to be created.
inline jpeg_error_mgr* jpeg_errors_install(JpegErrors& errors) {
  jpeg_error_mgr* mgr = jpeg_std_error(&errors.mgr);
  mgr->error_exit = jpeg_on_error_exit;
  mgr->output_message = jpeg_drop_message;
  return mgr;
}

}  // namespace kld::engine
