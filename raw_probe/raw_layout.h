// The probe's own walk of a RAW file's container, done before any decoder
// sees the bytes: every offset it can follow must stay inside them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kld::raw_probe {

struct RawLayout {
  enum class Kind { Fits, NotEstablished, Broken };
  Kind kind;
  // Fits / NotEstablished: the note; Broken: the message.
  std::string text;
  bool checked() const { return kind == Kind::Fits; }
};

inline constexpr std::size_t MAX_DIRECTORIES = 128;
inline constexpr std::size_t MAX_WAITING_OFFSETS = 256;
inline constexpr std::uint64_t MAX_ARRAY_VALUES = 1'000'000;
inline constexpr std::uint32_t MAX_DIRECTORY_ENTRIES = 4096;
inline constexpr std::uint32_t MAX_ISO_BOXES = 100'000;

// Pure: reads only the given bytes.
RawLayout check_raw_layout(std::span<const std::uint8_t> bytes);

}  // namespace kld::raw_probe
