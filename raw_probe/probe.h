// The RAW probe run: layout check, verified library load, open, size limit,
// unpack, verdict. Every failure is a verdict.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kld::raw_probe {

struct RawDecode {
  std::string status;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t data_errors = 0;
  bool layout_checked = false;
  std::string note;
};

inline constexpr const char* STATUS_DECODABLE = "RAW Decodable";
inline constexpr const char* STATUS_FAILED = "RAW Decode failed";
inline constexpr const char* STATUS_UNVERIFIED = "RAW Unverified";

inline constexpr std::uint64_t MAX_INPUT_BYTES = 256ull * 1024 * 1024;
inline constexpr std::uint64_t MAX_SENSOR_PIXELS = 160'000'000;
// The decoder library's file name beside the probe executable.
inline constexpr const char* LIBRARY_FILE_NAME = "libraw.so";

RawDecode unverified(std::string note);

// The compact JSON line (without the line feed), keys in the fixed order.
std::string encode_raw_decode(const RawDecode& verdict);

// Runs steps 2 to 11 on input already read (1 byte to 256 MiB). `tool_dir`
// is the folder holding the library; `expected_digest` its shipped SHA-256.
RawDecode probe_raw(std::span<const std::uint8_t> input, const std::string& tool_dir,
                    const std::string& expected_digest);

}  // namespace kld::raw_probe
