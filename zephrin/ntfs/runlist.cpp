/*
 * Expands the packed runlist of a non-resident attribute into DataRun entries and finds runs by
 * VCN. decode_runlist carries the VCN and LCN from one run to the next, since the bytes store only
 * lengths and LCN differences. Its output is in ascending VCN order, as run_index_for_vcn
 * requires.
 */
#include "zephrin/ntfs/runlist.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/bytes.h"

namespace zephrin::ntfs {

namespace {

// A little-endian field of one to eight bytes, widened to 64 bits (its
// upper bytes zero).
std::uint64_t widen_le(std::span<const std::uint8_t> field) {
  // The zero fill makes short fields unsigned: bytes 34 12 give 0x1234. Offsets get their sign
  // later, in decode_runlist.
  std::array<std::uint8_t, 8> wide{};
  std::copy_n(field.begin(), std::min<std::size_t>(field.size(), wide.size()), wide.begin());
  kld::base::ByteReader r(wide);
  return r.le64(0);
}

}  // namespace

// Example with first_vcn 0: bytes 21 10 00 01 11 08 F0 00 give 16 clusters at LCN 256, then 8
// clusters from VCN 16 at LCN 256 - 16 = 240, then the terminator. Any error discards the runs
// decoded so far.
NtfsResult<std::vector<DataRun>> decode_runlist(std::span<const std::uint8_t> bytes,
                                                std::uint64_t first_vcn, std::uint64_t lcn_bound) {
  auto fail = [](std::string reason) {
    return std::unexpected(NtfsError::invalid_runlist(std::move(reason)));
  };
  std::vector<DataRun> runs;
  std::uint64_t pos = 0;
  std::uint64_t next_vcn = first_vcn;
  // 128 bits hold the sum of any unsigned 64-bit LCN and signed delta, so the range checks below
  // see the true value.
  __int128 lcn = 0;
  for (;;) {
    const auto header = kld::base::fixed<1>(bytes, pos);
    if (!header) return fail("truncated: missing terminator");
    const std::uint8_t h = header->u8<0>();
    if (h == 0) return runs;
    const unsigned len_width = h & 0x0F;
    const unsigned off_width = h >> 4;
    // The low nibble is the length width, the high nibble the offset width. A value above 0x8F
    // means an offset wider than 8 bytes.
    if (h > 0x8F || len_width == 0 || len_width > 8)
      return fail(fmt::format("invalid field widths in header byte {:#04x} at {}", h, pos));
    const auto length_field = kld::base::sub(bytes, pos + 1, len_width);
    if (!length_field) return fail("truncated run length");
    const std::uint64_t length = widen_le(*length_field);
    if (length == 0) return fail(fmt::format("zero-length run at {}", pos));
    if (length > UINT64_MAX - next_vcn) return fail("VCN overflow");
    const std::uint64_t end_vcn = next_vcn + length;
    // No offset field means a hole. lcn stays as it is, so the next delta counts from the last
    // allocated run.
    if (off_width == 0) {
      runs.push_back(DataRun::hole(next_vcn, length));
    } else {
      const auto offset_field = kld::base::sub(bytes, pos + 1 + len_width, off_width);
      if (!offset_field) return fail("truncated run offset");
      const std::uint64_t raw = widen_le(*offset_field);
      std::int64_t delta;
      if (off_width < 8) {
        const unsigned shift = 64 - 8 * off_width;
        // Sign extension: for the one-byte offset F0 the shift is 56, which puts its top bit in
        // the sign position, and shifting back yields -16.
        delta = static_cast<std::int64_t>(raw << shift) >> shift;
      } else {
        delta = static_cast<std::int64_t>(raw);
      }
      const __int128 new_lcn = lcn + delta;
      if (new_lcn < 0) return fail(fmt::format("LCN underflow at {}", pos));
      if (new_lcn > static_cast<__int128>(UINT64_MAX)) return fail("LCN overflow");
      const std::uint64_t start = static_cast<std::uint64_t>(new_lcn);
      // Keeps start + length from wrapping and slipping under lcn_bound.
      if (length > UINT64_MAX - start) return fail("LCN overflow");
      if (start + length > lcn_bound)
        return fail(
            fmt::format("run at LCN {} with {} clusters extends beyond the volume ({} clusters)",
                        start, length, lcn_bound));
      runs.push_back(DataRun::allocated(next_vcn, start, length));
      lcn = new_lcn;
    }
    const std::uint64_t step = 1 + len_width + off_width;
    if (step > UINT64_MAX - pos) return fail("position overflow");
    pos += step;
    next_vcn = end_vcn;
  }
}

// The candidate run sits at the result minus one. With runs starting at 0 and 16, VCN 20 gives 2.
// A result of 0 means no run starts early enough, and a candidate may still end before vcn.
std::uint64_t run_index_for_vcn(std::span<const DataRun> runs, std::uint64_t vcn) {
  auto it = std::upper_bound(runs.begin(), runs.end(), vcn,
                             [](std::uint64_t v, const DataRun& r) { return v < r.vcn; });
  return static_cast<std::uint64_t>(it - runs.begin());
}

}  // namespace zephrin::ntfs
