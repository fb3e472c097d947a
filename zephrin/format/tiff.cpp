#include "zephrin/format/tiff.h"

#include <algorithm>

namespace zephrin::format {

using kld::base::fixed;

std::optional<std::uint16_t> TiffOrder::u16(Bytes b, std::size_t at) const {
  const auto f = fixed<2>(b, at);
  if (!f) return std::nullopt;
  return u16<0>(*f);
}

std::optional<std::uint32_t> TiffOrder::u32(Bytes b, std::size_t at) const {
  const auto f = fixed<4>(b, at);
  if (!f) return std::nullopt;
  return u32<0>(*f);
}

bool starts_tiff_header(Bytes b) {
  const auto h = fixed<4>(b);
  if (!h) return false;
  const std::uint32_t magic = h->be32<0>();
  return magic == 0x49492A00 || magic == 0x4D4D002A;
}

std::optional<TiffHeader> parse_tiff_header(Bytes b) {
  const auto h = fixed<TIFF_HEADER_LEN>(b);
  if (!h || !starts_tiff_header(b)) return std::nullopt;
  TiffHeader out;
  out.little_endian = h->u8<0>() == 0x49;
  out.first_directory = out.order().u32<4>(*h);
  return out;
}

TiffEntry tiff_entry(const kld::base::Fixed<TIFF_ENTRY_LEN>& b, TiffOrder order) {
  TiffEntry e;
  e.tag = order.u16<0>(b);
  e.type = order.u16<2>(b);
  e.count = order.u32<4>(b);
  const auto value = b.bytes<8, 4>();
  std::copy(value.begin(), value.end(), e.inline_value.begin());
  return e;
}

std::uint32_t tiff_value_offset(const TiffEntry& entry, TiffOrder order) {
  return order.u32<0>(
      kld::base::fixed_head<4>(std::span<const std::uint8_t, 4>(entry.inline_value)));
}

std::optional<TiffDirectoryTable> read_tiff_directory(Bytes body, std::uint32_t count,
                                                      TiffOrder order, bool next_link) {
  if (body.size() < tiff_directory_body_len(count, next_link)) return std::nullopt;
  TiffDirectoryTable out;
  out.entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto e = fixed<TIFF_ENTRY_LEN>(body, TIFF_ENTRY_LEN * i);
    if (!e) return std::nullopt;
    out.entries.push_back(tiff_entry(*e, order));
  }
  if (next_link) {
    out.next = order.u32(body, TIFF_ENTRY_LEN * count);
    if (!out.next) return std::nullopt;
  }
  return out;
}

}  // namespace zephrin::format
