/*
 * Checks whether the runlist and sizes of an LZNT1-compressed stream describe a layout that can be
 * decoded, and expands the compressed units themselves. The layout check works on numbers alone
 * and returns a digest, cluster counts and a sparse flag; the decoder takes the bytes of one unit
 * and returns the requested length. The two share no state. Both are strict: a broken rule ends in
 * an error, never in partial output.
 */
#include "zephrin/ntfs/lznt1.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/digest.h"

namespace zephrin::ntfs {

namespace {

NtfsError refuse(std::string_view reason) {
  return NtfsError::unsupported(fmt::format("NTFS LZNT1: {}", reason));
}

}  // namespace

NtfsResult<Lznt1Layout> check_lznt1_layout(
    std::uint32_t cluster_size, std::uint64_t volume_clusters, std::span<const DataRun> runs,
    std::uint64_t data_size, std::uint64_t initialized_size, std::uint64_t allocated_size,
    std::uint64_t compressed_size, std::uint8_t compression_unit) {
  // Compression unit 4 means 2 to the power 4, or 16 clusters. With clusters of at most 4096 bytes
  // a unit stays within 65536 bytes, the most the decoder accepts.
  if (!kld::base::is_power_of_two(cluster_size) || cluster_size < 512 || cluster_size > 4096 ||
      volume_clusters == 0 || runs.empty() || runs.size() > LZNT1_MAX_RUNS ||
      initialized_size > data_size || data_size == 0 || compression_unit != 4)
    return std::unexpected(refuse("unsupported geometry, size or run count"));
  const std::uint64_t cs = cluster_size;
  // Rounds up without adding first, so sizes near the 64-bit limit cannot wrap. For 16384 bytes in
  // 4096-byte clusters this gives 4 data clusters and 1 unit.
  const std::uint64_t data_clusters = data_size / cs + (data_size % cs != 0);
  const std::uint64_t units = data_clusters / 16 + (data_clusters % 16 != 0);
  // Below this bound, units * 16 fits in 64 bits.
  if (units >= (std::uint64_t{1} << 60)) return std::unexpected(NtfsError::integer_overflow());
  const std::uint64_t unit_clusters = units * 16;
  const std::uint64_t allocated_clusters = allocated_size / cs;
  if (allocated_size % cs != 0 || compressed_size % cs != 0 || data_clusters > allocated_clusters ||
      allocated_clusters > unit_clusters)
    return std::unexpected(refuse("invalid allocated or compressed size"));

  // The digest covers the geometry, the sizes and the runs in their order. A marker byte tells a
  // sparse run from an allocated one, whose LCN follows it. Changing a field or the order changes
  // the digest for the same stream.
  kld::base::Sha256 h;
  h.update(std::string_view("KLD-NTFS-LZNT1-layout-v1"));
  for (std::uint64_t v : {cs, volume_clusters, data_size, initialized_size, allocated_size,
                          compressed_size, std::uint64_t{4}})
    h.update_u64_le(v);
  for (const DataRun& r : runs) {
    h.update_u64_le(r.vcn).update_u64_le(r.length);
    if (r.sparse) {
      const std::uint8_t zero = 0;
      h.update(std::span<const std::uint8_t>(&zero, 1));
    } else {
      const std::uint8_t one = 1;
      h.update(std::span<const std::uint8_t>(&one, 1));
      h.update_u64_le(r.lcn);
    }
  }

  Lznt1Layout layout;
  layout.digest = h.finish();
  layout.allocated_clusters = allocated_clusters;
  layout.sparse = initialized_size < data_size;
  std::uint64_t vcn = 0;
  std::uint64_t physical = 0;
  bool previous_sparse = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  ranges.reserve(runs.size());
  for (const DataRun& r : runs) {
    if (r.length == 0 || r.vcn != vcn) return std::unexpected(refuse("VCN gap or overlap"));
    if (r.length > UINT64_MAX - r.vcn || r.vcn + r.length > unit_clusters)
      return std::unexpected(refuse("VCN range outside logical units"));
    const std::uint64_t end = r.vcn + r.length;
    if (r.sparse) {
      // b is the first unit boundary at or after the run. A hole counts as sparse data only if it
      // fills the unit from b on, or reaches the end of the data from there. With 1 stored and 15
      // sparse clusters, b is 16, past the 4 data clusters, so this is mere padding. A run at VCN
      // 16 of length 16 in a 40-cluster stream does count.
      const std::uint64_t b = (r.vcn + 15) / 16 * 16;
      if (b < data_clusters && end > b && (end >= b + 16 || end >= data_clusters))
        layout.sparse = true;
    } else {
      // Within a unit the stored clusters come first and the hole last, so after a hole, data may
      // resume only where a new unit begins.
      if (previous_sparse && r.vcn % 16 != 0)
        return std::unexpected(refuse("allocated data after sparse CU suffix"));
      if (r.length > UINT64_MAX - r.lcn || r.lcn + r.length > volume_clusters)
        return std::unexpected(refuse("physical run outside volume"));
      if (r.length > UINT64_MAX - physical) return std::unexpected(NtfsError::integer_overflow());
      physical += r.length;
      ranges.emplace_back(r.lcn, r.lcn + r.length);
    }
    previous_sparse = r.sparse;
    vcn = end;
  }
  // Only allocated runs count towards the compressed size, while sparse ones still have to fill
  // the VCN range up to the allocated size.
  if (vcn != allocated_clusters || physical > UINT64_MAX / cs || physical * cs != compressed_size)
    return std::unexpected(refuse("runlist coverage or physical size mismatch"));
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second)
      return std::unexpected(refuse("overlapping physical runs"));
  layout.physical_clusters = physical;
  return layout;
}

NtfsResult<std::vector<std::uint8_t>> decode_lznt1_unit(std::span<const std::uint8_t> input,
                                                        std::uint64_t target,
                                                        std::uint64_t unit_size) {
  if (unit_size == 0 || unit_size % 4096 != 0 || unit_size > 65536 || unit_size < input.size() ||
      unit_size < target)
    return std::unexpected(refuse("invalid compression unit bounds"));
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(unit_size));
  std::size_t pos = 0;
  const std::size_t size = input.size();
  // Decoding stops as soon as target is reached, so input after the last needed chunk is not
  // examined, and a target of 0 reads nothing. A zero header, which ends the data, is an error
  // only because more output is still due.
  while (out.size() < target) {
    const auto header_field = kld::base::fixed<2>(input, pos);
    if (!header_field) return std::unexpected(refuse("truncated chunk header"));
    const std::uint16_t header = header_field->le16<0>();
    if (header == 0) return std::unexpected(refuse("early end marker"));
    if ((header & 0x7000) != 0x3000) return std::unexpected(refuse("invalid chunk signature"));
    const std::size_t payload_len = (header & 0x0FFFu) + 1;
    // The header read proved that two bytes are there, so size - pos - 2 cannot wrap.
    if (payload_len > size - pos - 2) return std::unexpected(refuse("truncated chunk payload"));
    auto payload = input.subspan(pos + 2, payload_len);
    const std::size_t chunk_start = out.size();
    if ((header & 0x8000) == 0) {
      if (out.size() + payload_len > unit_size)
        return std::unexpected(refuse("raw chunk exceeds unit"));
      out.insert(out.end(), payload.begin(), payload.end());
    } else {
      std::size_t i = 0;
      while (i < payload_len) {
        const std::uint8_t flags = payload[i++];
        if (i == payload_len) return std::unexpected(refuse("empty flag group"));
        for (int bit = 0; bit < 8 && i < payload_len; ++bit) {
          const std::size_t produced = out.size() - chunk_start;
          if (produced > 4095) return std::unexpected(refuse("chunk output overflow"));
          if ((flags & (1u << bit)) == 0) {
            if (out.size() >= unit_size) return std::unexpected(refuse("unit output overflow"));
            out.push_back(payload[i++]);
            continue;
          }
          const auto token_field = kld::base::fixed<2>(payload, i);
          if (!token_field) return std::unexpected(refuse("truncated phrase"));
          const std::uint16_t token = token_field->le16<0>();
          i += 2;
          if (produced == 0) return std::unexpected(refuse("invalid phrase distance or length"));
          unsigned length_bits = 12;
          // The split of a token depends on the output so far in the chunk: up to 16 bytes leave
          // 12 length bits, 17 bytes leave 11, and 4095 leave 4. Distance gains the bits that
          // length gives up.
          for (std::size_t x = produced - 1; x >= 16; x >>= 1) --length_bits;
          const std::size_t distance = (token >> length_bits) + 1u;
          const std::size_t length = (token & ((1u << length_bits) - 1)) + 3u;
          if (distance > produced || produced + length > 4096 || out.size() + length > unit_size)
            return std::unexpected(refuse("invalid phrase distance or length"));
          // Byte by byte: a phrase may overlap the bytes it is producing.
          std::size_t from = out.size() - distance;
          for (std::size_t k = 0; k < length; ++k) out.push_back(out[from + k]);
        }
      }
    }
    const std::size_t chunk_out = out.size() - chunk_start;
    // Chunks before the last must yield exactly 4096 bytes, or everything after them would be
    // shifted.
    if (chunk_out < 1 || chunk_out > 4096 || (chunk_out < 4096 && out.size() < target))
      return std::unexpected(refuse("short non-final chunk"));
    pos += 2 + payload_len;
  }
  // The last chunk may run past target, so the surplus is cut off.
  out.resize(static_cast<std::size_t>(target));
  return out;
}

}  // namespace zephrin::ntfs
