// fuzz-deps: kld_engine_usn
// One change-journal record: the input as the bytes of a record at a
// position taken from its first two bytes (decoded both ways the reader
// keeps names), and the input as a file name.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/usn/usn_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t position = (std::uint64_t{data[0]} | std::uint64_t{data[1]} << 8) & 0x1FF8;
  const std::span<const std::uint8_t> bytes(data + 2, size - 2);
  const auto length = static_cast<std::uint32_t>(bytes.size() >= 4 ? bytes[0] | bytes[1] << 8 : 0);
  if (length <= bytes.size()) (void)kld::engine::parse_usn_record(bytes, length, position);
  // A name of its own and a name in an arena are the same name.
  kld::engine::JournalNameArena arena;
  const auto whole = static_cast<std::uint32_t>(bytes.size());
  const auto own = kld::engine::parse_usn_record(bytes, whole, position);
  const auto kept = kld::engine::parse_usn_record(bytes, whole, position, arena);
  if (own.has_value() != kept.has_value() || (own && own->name != kept->name)) __builtin_trap();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  (void)kld::engine::is_portable_file_name(text);
  (void)kld::engine::utf16_length(text);
  return 0;
}
