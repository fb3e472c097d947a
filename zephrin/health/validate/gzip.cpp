/*
 * Walks a single gzip member from offset 0 through its header, optional fields, raw DEFLATE data
 * and trailer. Decompressed bytes go into one reused buffer and survive only as a running CRC-32
 * and a byte count, which the trailer must match. The position moves by what zlib consumed, not by
 * what was read, so it ends exactly at the trailer. Fixed ceilings on header size, output and loop
 * passes bound the work and give a limit result, not a malformed one.
 */
#include "zephrin/health/validate/gzip.h"

#include <zlib.h>

#include <array>

#include "base/checked.h"
#include "zephrin/health/validate/validator_util.h"

namespace zephrin::health {

namespace {

using namespace detail;
using kld::base::checked_add;

constexpr std::uint8_t FHCRC = 0x02;
constexpr std::uint8_t FEXTRA = 0x04;
constexpr std::uint8_t FNAME = 0x08;
constexpr std::uint8_t FCOMMENT = 0x10;
constexpr std::uint64_t HEADER_MAX = 65'536;
constexpr std::uint64_t OUTPUT_MAX = 268'435'456;
constexpr std::uint64_t MAX_ITERATIONS = 262'144;
constexpr std::size_t OUT_CHUNK = 65'536;

constexpr std::string_view GZIP_COVERAGE =
    "One complete DEFLATE member, CRC32 and ISIZE verified; concatenated members are separate "
    "carved objects";

// Raw inflate state, ended on every path.
class Inflater {
 public:
  // Negative window bits select raw DEFLATE, because the gzip header and trailer are handled by
  // the caller. The result is kept so that the destructor ends only a state that was set up.
  Inflater() { ok_ = inflateInit2(&z_, -15) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

StructuredResult<StructuredOutcome> validate_gzip(StructuredReader& r) {
  const auto first = SV_TRY(r.read_at(0, 10));
  const auto h = SV_TRY(fixed_at<10>(first));
  const std::uint8_t flags = h.u8<3>();
  // Any flag value above 31 has one of the three reserved top bits set.
  if (flags > 31 || h.u8<0>() != 0x1F || h.u8<1>() != 0x8B || h.u8<2>() != 0x08)
    return malformed("GZIP header");

  std::uint64_t pos = 10;
  // The extra field is a two-byte length at offset 10 followed by its data, so a length of 5 moves
  // pos to 17.
  if (flags & FEXTRA) pos = std::uint64_t{SV_TRY(read_le16(r, 10))} + 12;
  // The name precedes the comment in the file, and each runs to a zero byte, so the order of this
  // list matters.
  for (std::uint8_t flag : {FNAME, FCOMMENT}) {
    if (!(flags & flag)) continue;
    for (;;) {
      if (pos > HEADER_MAX - 1) return limit_reached();
      const std::uint8_t b = SV_TRY(read_u8(r, pos));
      pos += 1;
      if (b == 0) break;
    }
  }
  if (pos > HEADER_MAX) return limit_reached();
  // The header is read again as one block because its CRC covers every byte before the CRC field
  // itself.
  auto header = SV_TRY(r.read_at(0, pos));
  if (flags & FHCRC) {
    const std::uint16_t stored = SV_TRY(read_le16(r, pos));
    if (stored != (crc32_ieee(header) & 0xFFFF)) return malformed("GZIP header CRC");
    pos += 2;
  }

  Inflater inflater;
  if (!inflater.ok()) return malformed("GZIP DEFLATE");
  z_stream& z = inflater.z();
  std::vector<std::uint8_t> out(OUT_CHUNK);
  std::vector<std::uint8_t> chunk;
  std::size_t used = 0;  // bytes of chunk already given to the inflater
  Crc32Hasher hasher;
  std::uint64_t total_out = 0;
  std::uint64_t iterations = 0;
  for (;;) {
    if (r.stop_check()) return fail(StructuredError::interrupted());
    if (used == chunk.size()) {
      const std::uint64_t n = readable_at(r, pos);
      if (n == 0) {
        // Running out of bytes means truncation only if neither the end cap nor the read budget
        // caused it.
        if (pos < STRUCTURED_MAX_END && r.bytes_read() < r.limit())
          return malformed("truncated DEFLATE stream");
        return limit_reached();
      }
      chunk = SV_TRY(r.read_at(pos, std::min<std::uint64_t>(n, 65'536)));
      used = 0;
    }
    z.next_in = chunk.data() + used;
    z.avail_in = static_cast<uInt>(chunk.size() - used);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR only says that no progress was possible with these buffers; the check for zero
    // consumed and zero produced below ends a real stall.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return malformed("GZIP DEFLATE");
    const std::size_t consumed = chunk.size() - used - z.avail_in;
    const std::size_t produced = out.size() - z.avail_out;
    total_out += produced;
    if (total_out > OUTPUT_MAX) return limit_reached();
    hasher.update(std::span<const std::uint8_t>(out.data(), produced));
    used += consumed;
    auto advanced = checked_add(pos, std::uint64_t{consumed});
    if (!advanced) return malformed("length overflow");
    pos = *advanced;
    if (rc == Z_STREAM_END) {
      const auto trailer_bytes = SV_TRY(r.read_at(pos, 8));
      const auto trailer = SV_TRY(fixed_at<8>(trailer_bytes));
      if (trailer.le32<0>() != hasher.value() ||
          trailer.le32<4>() != static_cast<std::uint32_t>(total_out))
        return malformed("GZIP CRC32/ISIZE mismatch");
      return StructuredOutcome{"gzip",        "GZIP member", "gz",
                               GZIP_COVERAGE, pos + 8,       ValidationStatus::Valid};
    }
    if (consumed == 0 && produced == 0) return malformed("GZIP stalled DEFLATE");
    if (++iterations > MAX_ITERATIONS) return limit_reached();
  }
}

}  // namespace zephrin::health
