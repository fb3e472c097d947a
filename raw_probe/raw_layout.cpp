/*
 * Decides whether the offsets and sizes inside a RAW container stay within the bytes at hand. The
 * leading bytes pick the walk: TIFF in either byte order goes to a stack-driven directory walk, a
 * first box typed ftyp goes to a linear box walk, and other input is NotEstablished. Broken is
 * kept for a reference or size that contradicts the bytes, while shapes the walks do not interpret
 * and limits they reach give NotEstablished. Both end a walk at once, so Fits means that the walk
 * ran to its end.
 */
#include "raw_probe/raw_layout.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "base/checked.h"

namespace kld::raw_probe {

namespace {

using Kind = RawLayout::Kind;

// The tests compare these texts word for word, so a change here needs the same change there.
constexpr const char* kTiffFits =
    "TIFF directory/value/strip/tile/JPEG extents fit reconstructed bytes";
constexpr const char* kTiffUnchecked = "TIFF layout could not be fully checked";
constexpr const char* kIsoFits = "ISO container box boundaries fit reconstructed bytes";
constexpr const char* kIsoUnchecked = "ISO container layout not fully established";
constexpr const char* kUnknown = "Independent layout validation not available for this container";

RawLayout not_established(const char* note) { return {Kind::NotEstablished, note}; }
// `end` is exclusive: a reference ending at byte 150 fits 150 bytes and is beyond 149.
RawLayout tiff_beyond(std::uint64_t end, std::uint64_t len) {
  return {Kind::Broken,
          fmt::format("TIFF reference ends at byte {}, beyond reconstructed length {}", end, len)};
}
RawLayout tiff_overflow() { return {Kind::Broken, "TIFF reference integer overflow"}; }

// Element sizes of TIFF field types 1..13 (index 0 unused).
constexpr std::uint64_t kTypeSize[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};

// The waiting offsets, the visited set, the value budget and `proven_` carry over from one
// directory to the next, so one object serves one run.
class TiffWalk {
 public:
  TiffWalk(std::span<const std::uint8_t> b, bool little) : b_(b), r_(b), little_(little) {}

  RawLayout run() {
    const std::uint64_t len = b_.size();
    if (len < 8) return tiff_beyond(8, len);
    stack_.push_back(u32(4));
    // The length test keeps b_[11] in range; the second directory offset, at bytes 12 to 15, then
    // needs 16 bytes.
    if (len > 11 && b_[8] == 0x43 && b_[9] == 0x52 && b_[10] == 0x02 && b_[11] == 0x00) {
      if (len < 16) return tiff_beyond(16, len);
      stack_.push_back(u32(12));
    }
    while (!stack_.empty()) {
      const std::uint64_t off = stack_.back();
      stack_.pop_back();
      // Offset 0 ends a chain and a visited offset is skipped, so directories that point at each
      // other cannot loop.
      if (off == 0 || seen_.contains(off)) continue;
      seen_.insert(off);
      // The offset is already counted here, so 128 distinct directories pass and the 129th ends
      // the walk. Offsets 1 to 7 would lie inside the header.
      if (off < 8 || seen_.size() > MAX_DIRECTORIES) return not_established(kTiffUnchecked);
      if (auto r = directory(off)) return *r;
      // Every read was bounded by a length check above it; a failed one means
      // the walk cannot vouch for the layout.
      if (!r_.ok()) return not_established(kTiffUnchecked);
    }
    // Directories that fit are not enough: at least one strip or tile pair must have been checked
    // as well.
    return proven_ ? RawLayout{Kind::Fits, kTiffFits} : not_established(kTiffUnchecked);
  }

 private:
  std::uint64_t u16(std::uint64_t at) { return little_ ? r_.le16(at) : r_.be16(at); }
  std::uint64_t u32(std::uint64_t at) { return little_ ? r_.le32(at) : r_.be32(at); }

  // Walks one directory; a value means the walk ends with it.
  std::optional<RawLayout> directory(std::uint64_t off) {
    const std::uint64_t len = b_.size();
    if (off > UINT64_MAX - 2) return tiff_overflow();
    if (off + 2 > len) return tiff_beyond(off + 2, len);
    const std::uint64_t count = u16(off);
    if (count == 0 || count > MAX_DIRECTORY_ENTRIES) return not_established(kTiffUnchecked);
    // Two bytes of count, 12 per entry and 4 for the next offset: two entries at offset 8 end at 8
    // + 2 + 24 + 4 = 38.
    const std::uint64_t dir_end = off + 2 + 12 * count + 4;  // cannot overflow: off < len
    if (dir_end > len) return tiff_beyond(dir_end, len);
    if (std::uint64_t next = u32(dir_end - 4); next != 0) stack_.push_back(next);

    std::vector<std::uint64_t> pairs[6];  // 273, 279, 324, 325, 513, 514
    bool present[6] = {};
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t e = off + 2 + 12 * i;
      const std::uint64_t tag = u16(e), type = u16(e + 2), n = u32(e + 4);
      // Checked even for entries skipped below, because the type indexes kTypeSize.
      if (type < 1 || type > 13) return not_established(kTiffUnchecked);
      const std::uint64_t size = n * kTypeSize[type];  // n < 2^32, size < 2^36
      std::uint64_t value_at = e + 8;
      // Up to 4 bytes sit in the entry itself; for more, the field holds their offset. Two values
      // of type 3 stay inline, while three of type 4 take 12 bytes and do not.
      if (size > 4) {
        value_at = u32(e + 8);
        if (value_at < 8) return not_established(kTiffUnchecked);
        if (value_at + size > len) return tiff_beyond(value_at + size, len);
      }
      const int slot = tag == 273   ? 0
                       : tag == 279 ? 1
                       : tag == 324 ? 2
                       : tag == 325 ? 3
                       : tag == 513 ? 4
                       : tag == 514 ? 5
                                    : -1;
      const bool link = tag == 330 || tag == 34665 || tag == 34853 || tag == 40965;
      if (slot < 0 && !link) continue;
      // Charged before the reserve and shared by all directories, so the walk collects at most
      // MAX_ARRAY_VALUES values in total.
      if (n > budget_) return not_established(kTiffUnchecked);
      budget_ -= n;
      if (type != 3 && type != 4 && type != 13) return not_established(kTiffUnchecked);
      std::vector<std::uint64_t> values;
      values.reserve(n);
      for (std::uint64_t k = 0; k < n; ++k)
        values.push_back(type == 3 ? u16(value_at + 2 * k) : u32(value_at + 4 * k));
      // Linked directories are queued, not walked here; run() later drops zeros and repeats.
      if (link) {
        for (auto v : values) {
          if (stack_.size() >= MAX_WAITING_OFFSETS) return not_established(kTiffUnchecked);
          stack_.push_back(v);
        }
      } else {
        pairs[slot] = std::move(values);
        present[slot] = true;
      }
    }
    // Slots pair up as offsets and byte counts: 0 with 1, 2 with 3, 4 with 5. With half a pair or
    // unequal lengths, the extents cannot be computed.
    for (int p = 0; p < 3; ++p) {
      const int a = 2 * p, c = 2 * p + 1;
      if (!present[a] && !present[c]) continue;
      if (present[a] != present[c] || pairs[a].size() != pairs[c].size() || pairs[a].empty())
        return not_established(kTiffUnchecked);
      for (std::size_t k = 0; k < pairs[a].size(); ++k) {
        const std::uint64_t o = pairs[a][k], sz = pairs[c][k];
        if (o < 8 || sz == 0) return not_established(kTiffUnchecked);
        auto end = base::checked_add(o, sz);
        if (!end) return tiff_overflow();
        if (*end > len) return tiff_beyond(*end, len);
      }
      if (p < 2) proven_ = true;  // strips or tiles, not a JPEG thumbnail alone
    }
    return std::nullopt;
  }

  std::span<const std::uint8_t> b_;
  base::ByteReader r_;
  bool little_;
  std::vector<std::uint64_t> stack_;
  std::unordered_set<std::uint64_t> seen_;
  std::uint64_t budget_ = MAX_ARRAY_VALUES;
  bool proven_ = false;
};

// Steps over the top-level boxes from byte 0 without entering them. Fits needs the last box to end
// exactly at the length, with ftyp, mdat and moov all seen.
RawLayout iso_walk(std::span<const std::uint8_t> b) {
  const std::uint64_t len = b.size();
  std::uint64_t pos = 0;
  std::uint32_t budget = MAX_ISO_BOXES;
  bool ftyp = false, mdat = false, moov = false;
  for (;;) {
    if (pos == len)
      return ftyp && mdat && moov ? RawLayout{Kind::Fits, kIsoFits}
                                  : not_established(kIsoUnchecked);
    const auto box = base::fixed<8>(b, pos);
    if (!box) return {Kind::Broken, "Incomplete ISO box header"};
    std::uint64_t size = box->be32<0>();
    const auto type = box->bytes<4, 4>();
    std::uint64_t header = 8;
    // Size 1 is a marker: the real size is the 64-bit number in bytes 8 to 15, which makes the
    // header 16 bytes long.
    if (size == 1) {
      const auto extended = base::fixed<16>(b, pos);
      if (!extended) return {Kind::Broken, "Incomplete extended ISO box header"};
      size = extended->be64<8>();
      header = 16;
    } else if (size == 0) {
      return not_established(kIsoUnchecked);
    }
    // Without this minimum the next box could start inside this one's header.
    if (size < header) return {Kind::Broken, "Invalid ISO box length"};
    auto end = base::checked_add(pos, size);
    if (!end) return {Kind::Broken, "ISO box length overflow"};
    if (*end > len)
      return {Kind::Broken,
              fmt::format("ISO box ends at byte {}, beyond reconstructed length {}", *end, len)};
    auto is = [&](const char* t) { return std::equal(type.begin(), type.end(), t); };
    ftyp = ftyp || is("ftyp");
    mdat = mdat || is("mdat");
    moov = moov || is("moov");
    // The 100,000th box ends the walk as NotEstablished even if it closes the input exactly.
    if (--budget == 0) return not_established(kIsoUnchecked);
    pos = *end;
  }
}

}  // namespace

RawLayout check_raw_layout(std::span<const std::uint8_t> b) {
  if (b.size() >= 4) {
    if (b[0] == 0x49 && b[1] == 0x49 && b[2] == 0x2A && b[3] == 0x00)
      return TiffWalk(b, true).run();
    if (b[0] == 0x4D && b[1] == 0x4D && b[2] == 0x00 && b[3] == 0x2A)
      return TiffWalk(b, false).run();
  }
  if (b.size() >= 8 && b[4] == 'f' && b[5] == 't' && b[6] == 'y' && b[7] == 'p') return iso_walk(b);
  return not_established(kUnknown);
}

}  // namespace kld::raw_probe
