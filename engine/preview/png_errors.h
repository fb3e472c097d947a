// libpng's error and warning callbacks, shared by the reader and the writer.
// The error callback keeps the message in the PngErrorText that the struct's
// error pointer names and takes libpng's jump; it must only be installed on a
// struct whose every call runs inside a frame that set that jump and holds
// nothing with a destructor.
#pragma once

#include <png.h>

#include <cstdio>

namespace kld::engine {

struct PngErrorText {
  char text[256];
};

[[noreturn]] inline void png_keep_error(png_structp png, png_const_charp message) {
  auto* error = static_cast<PngErrorText*>(png_get_error_ptr(png));
  std::snprintf(error->text, sizeof error->text, "%s",
                message != nullptr ? message : "libpng error");
  png_longjmp(png, 1);
}

inline void png_ignore_warning(png_structp, png_const_charp) {}

}  // namespace kld::engine
