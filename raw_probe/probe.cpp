/*
 * Judges whether a camera RAW buffer decodes, first by a layout check and then with LibRaw loaded
 * at run time. probe_raw is a chain of gates: layout, library hash, load, symbol binding, open,
 * dimensions, unpack; the first that does not pass returns the verdict. A broken layout or a
 * decoding error gives STATUS_FAILED, while a library that cannot be used or dimensions out of
 * bounds give STATUS_UNVERIFIED. encode_raw_decode then turns the verdict into one line of JSON.
 */
#include "raw_probe/probe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <vector>

#include "base/digest.h"
#include "base/hex.h"
#include "base/utf16.h"
#include "raw_probe/raw_layout.h"

namespace kld::raw_probe {

// Reports layout_checked as false even when the layout check had already passed.
RawDecode unverified(std::string note) {
  return RawDecode{STATUS_UNVERIFIED, 0, 0, 0, false, std::move(note)};
}

namespace {

std::string json_text(std::string_view s) {
  std::string out = "\"";
  // Unsigned, because a signed char of 0x80 or above would be negative and fall into the
  // control-character branch. Such bytes pass through unchanged, so the text must already be
  // UTF-8. Escaping newlines keeps the output on one line.
  for (unsigned char c : s) {
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20) out += fmt::format("\\u{:04x}", c);
    else out.push_back(static_cast<char>(c));
  }
  return out + "\"";
}

// The signatures are written out by hand and must match the library's C interface, since dlsym
// checks names but not types.
struct LibRaw {
  using init_fn = void* (*)(unsigned);
  using close_fn = void (*)(void*);
  using version_fn = const char* (*)();
  using open_buffer_fn = int (*)(void*, const void*, std::size_t);
  using unpack_fn = int (*)(void*);
  using size_fn = int (*)(void*);
  using data_error_cb = void (*)(void*, const char*, int);
  using set_handler_fn = void (*)(void*, data_error_cb, void*);
  init_fn init;
  close_fn close;
  version_fn version;
  open_buffer_fn open_buffer;
  unpack_fn unpack;
  size_fn raw_width;
  size_fn raw_height;
  set_handler_fn set_dataerror_handler;
};

// The library calls this back with the pointer registered in probe_raw, which is that call's error
// counter.
void count_data_error(void* data, const char*, int) {
  if (data != nullptr) static_cast<std::atomic<std::uint32_t>*>(data)->fetch_add(1);
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

std::string encode_raw_decode(const RawDecode& v) {
  return fmt::format(
      "{{\"status\":{},\"width\":{},\"height\":{},\"data_errors\":{},\"layout_checked\":{},"
      "\"note\":{}}}",
      json_text(v.status), v.width, v.height, v.data_errors, v.layout_checked ? "true" : "false",
      json_text(v.note));
}

RawDecode probe_raw(std::span<const std::uint8_t> input, const std::string& tool_dir,
                    const std::string& expected_digest) {
  // 2. The independent layout check.
  const RawLayout layout = check_raw_layout(input);
  // A broken layout is decided without touching the library at all.
  if (layout.kind == RawLayout::Kind::Broken)
    return RawDecode{STATUS_FAILED, 0, 0, 0, false,
                     "Independent RAW structure check failed: " + layout.text};
  const bool layout_checked = layout.checked();

  // 3-4. Hash the library through one open descriptor...
  const std::string path = tool_dir + "/" + LIBRARY_FILE_NAME;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unverified(errno_text(errno));
  base::Sha256 hash;
  std::vector<std::uint8_t> chunk(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return unverified(errno_text(e));
    }
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
  }
  const std::string digest = base::to_hex(hash.finish());
  // A plain text comparison, so the expected digest must be written in the form to_hex produces.
  if (digest != expected_digest) {
    ::close(fd);
    return unverified("LibRaw shared library hash mismatch: " + digest);
  }
  // 5. ...and load exactly that descriptor's file, so it cannot be swapped
  // between the check and the load.
  const std::string fd_path = fmt::format("/proc/self/fd/{}", fd);
  // RTLD_NOW makes unresolved functions fail here rather than in the middle of decoding. The
  // mapping outlasts the descriptor, which can be closed at once.
  void* lib = ::dlopen(fd_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (lib == nullptr) {
    // Reading dlerror clears it, so it is called once and the pointer kept.
    const char* err = ::dlerror();
    return unverified(std::string("LibRaw unavailable: ") + (err ? err : "unknown error"));
  }
  // The library is never unloaded; the process ends soon after.

  // 6. Bind by name, in order.
  LibRaw api{};
  // Each slot points at a member of api, so the loop below fills the table and stops at the first
  // name not found.
  struct Binding {
    const char* name;
    void** slot;
  } bindings[] = {
      {"libraw_init", reinterpret_cast<void**>(&api.init)},
      {"libraw_close", reinterpret_cast<void**>(&api.close)},
      {"libraw_version", reinterpret_cast<void**>(&api.version)},
      {"libraw_open_buffer", reinterpret_cast<void**>(&api.open_buffer)},
      {"libraw_unpack", reinterpret_cast<void**>(&api.unpack)},
      {"libraw_get_raw_width", reinterpret_cast<void**>(&api.raw_width)},
      {"libraw_get_raw_height", reinterpret_cast<void**>(&api.raw_height)},
      {"libraw_set_dataerror_handler", reinterpret_cast<void**>(&api.set_dataerror_handler)},
  };
  for (const auto& b : bindings) {
    void* sym = ::dlsym(lib, b.name);
    if (sym == nullptr) return unverified(fmt::format("Missing symbol {}", b.name));
    *b.slot = sym;
  }

  // 7-8.
  void* handle = api.init(0);
  if (handle == nullptr) return unverified("LibRaw initialization failed");
  // The library holds this address until the handle is closed, so each return from here on closes
  // the handle first.
  std::atomic<std::uint32_t> errors{0};
  api.set_dataerror_handler(handle, count_data_error, &errors);
  const std::string version = base::utf8_lossy(api.version() == nullptr ? "" : api.version());

  // 9.
  const int opened = api.open_buffer(handle, input.data(), input.size());
  // Code -2 gives an unverified verdict, and every other non-zero code a failed one.
  if (opened != 0) {
    RawDecode v{opened == -2 ? STATUS_UNVERIFIED : STATUS_FAILED, 0, 0, errors.load(),
                layout_checked,
                fmt::format("LibRaw {}: open returned {}; unsupported camera or invalid input is "
                            "possible.",
                            version, opened)};
    api.close(handle);
    return v;
  }

  // 10.
  const int w = api.raw_width(handle), h = api.raw_height(handle);
  // The sign test comes first, as a negative int would turn into a huge unsigned value. The
  // product needs 64 bits: 50000 * 50000 is 2500000000, beyond a 32-bit int. All this precedes
  // unpack, so oversized images are refused before their pixels are decoded.
  if (w <= 0 || h <= 0 ||
      static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > MAX_SENSOR_PIXELS) {
    api.close(handle);
    return unverified("Sensor dimensions exceed decoder safety limit");
  }

  // 11.
  const int unpacked = api.unpack(handle);
  // Read once so that status, field and note agree. The counter is not reset after open, so errors
  // reported there count too.
  const std::uint32_t seen = errors.load();
  // Both conditions are needed: an unpack that returns 0 with one data error is still a failure.
  // The dimensions are reported either way.
  RawDecode v{unpacked == 0 && seen == 0 ? STATUS_DECODABLE : STATUS_FAILED,
              static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), seen, layout_checked,
              fmt::format("{}. LibRaw {}: sensor unpack returned {}; {} data-error callbacks. "
                          "Successful unpack does not establish original file length, historical "
                          "identity or absence of pixel corruption.",
                          layout.text, version, unpacked, seen)};
  api.close(handle);
  return v;
}

}  // namespace kld::raw_probe
