/*
 * Walks a tar archive one 512-byte header at a time to find where it ends. validate_ustar reads
 * the block at pos, checks the header and its number fields, passes the payload and padding
 * through the reader, then moves pos to the next header. Two zero blocks after at least one member
 * finish the walk; a broken rule or a failed read ends it with an error.
 */
#include "zephrin/health/validate/ustar.h"

#include "base/checked.h"
#include "zephrin/health/validate/validator_util.h"

namespace zephrin::health {

namespace {

using namespace detail;
using kld::base::checked_add;

constexpr std::string_view TAR_COVERAGE =
    "USTAR header checksums, member lengths/padding and two end blocks; possible archive suffix, "
    "payloads not checksummed, record padding excluded";

}  // namespace

std::optional<std::uint64_t> parse_ustar_octal(std::span<const std::uint8_t> field) {
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits)
    value = value * 8 + (field[i] - '0');  // at most 12 digits: no wrap
  // Without this check a field of nothing but spaces would read as 0.
  if (digits == 0) return std::nullopt;
  for (; i < field.size(); ++i)
    if (field[i] != ' ' && field[i] != 0) return std::nullopt;
  return value;
}

StructuredResult<StructuredOutcome> validate_ustar(StructuredReader& r) {
  std::uint64_t pos = 0;
  std::uint64_t members = 0;
  for (;;) {
    const auto block = SV_TRY(r.read_at(pos, 512));
    // h views the bytes of block, so block has to be a named buffer that outlives it.
    const auto h = SV_TRY(fixed_at<512>(block));
    if (all_zero(block)) {
      if (members == 0) return malformed("USTAR end marker");
      auto second = SV_TRY(r.read_at(pos + 512, 512));
      if (!all_zero(second)) return malformed("USTAR end marker");
      // pos still points at the first zero block, so the length takes in both end blocks and
      // nothing after them.
      return StructuredOutcome{"tar",        "USTAR archive", "tar",
                               TAR_COVERAGE, pos + 1'024,     ValidationStatus::MostlyValid};
    }
    const std::uint8_t type = h.u8<156>();
    // The length of 6 makes the zero byte after "ustar" part of the comparison.
    if (!has_text_at(block, 257, std::string_view("ustar\0", 6)) ||
        !has_text_at(block, 263, "00") || h.u8<0>() == 0 ||
        (type != 0 && type != '0' && type != '5'))
      return malformed("unsupported USTAR header");
    auto checksum = parse_ustar_octal(h.bytes<148, 8>());
    if (!checksum) return malformed("USTAR checksum field");
    // The checksum field itself counts as eight spaces.
    std::uint64_t sum = 8 * std::uint64_t{' '};
    for (std::uint8_t b : h.bytes<0, 148>()) sum += b;
    for (std::uint8_t b : h.bytes<156, 356>()) sum += b;
    if (sum != *checksum) return malformed("USTAR checksum");
    if (!parse_ustar_octal(h.bytes<100, 8>())) return malformed("USTAR checksum");
    auto size = parse_ustar_octal(h.bytes<124, 12>());
    if (!size) return malformed("USTAR size");
    if (type == '5' && *size != 0) return malformed("USTAR directory size");
    auto data = checked_add(pos, std::uint64_t{512});
    auto data_end = data ? checked_add(*data, *size) : std::nullopt;
    auto rounded = data_end ? checked_add(*data_end, std::uint64_t{511}) : std::nullopt;
    if (!rounded) return malformed("length overflow");
    // A 700-byte member at 0 has its data end at 1212; 1212 + 511 = 1723, masked down to 1536.
    const std::uint64_t next = *rounded & ~std::uint64_t{511};
    SV_CHECK(r.read_through(*data, *data_end));
    if (next > *data_end) {
      auto padding = SV_TRY(r.read_at(*data_end, next - *data_end));
      if (!all_zero(padding)) return malformed("USTAR nonzero padding");
    }
    ++members;
    pos = next;
  }
}

}  // namespace zephrin::health
