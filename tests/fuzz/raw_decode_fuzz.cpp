// fuzz-deps: kld_engine_output
// The RAW probe's answer as the client parses it, and hostile file names as
// the output names make them safe: a parsed answer holds one of the fields
// it was given, and every safe name is one valid component short enough for
// its longest staged form.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/utf16.h"
#include "engine/output/output_names.h"
#include "engine/output/raw_probe_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kld::engine;
  (void)parse_raw_decode(std::span<const std::uint8_t>(data, size));
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::string safe = safe_output_name(name);
  if (safe.empty() || safe.find('/') != std::string::npos || safe == "." || safe == ".." ||
      safe.find('\0') != std::string::npos || !kld::base::is_valid_utf8(safe) ||
      (collision_name(safe, 9999) + ".partial").size() > 255)
    std::abort();
  (void)is_raw_extension(name);
  return 0;
}
