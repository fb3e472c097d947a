/*
 * Runs one format's validator over a byte source and keeps its reads within fixed bounds.
 * validate_structured() builds a fresh StructuredReader, picks the validator by the format's
 * number and returns its result unchanged. The validator asks the reader for ranges; read_at()
 * checks each one against the source end and the budget before the source fetches anything.
 * Failures travel back as StructuredError values, not exceptions.
 */
#include "zephrin/health/validate/structured.h"

#include <algorithm>
#include <array>

#include "base/checked.h"
#include "base/crc.h"
#include "zephrin/health/validate/cab.h"
#include "zephrin/health/validate/dxf.h"
#include "zephrin/health/validate/ebml.h"
#include "zephrin/health/validate/flac.h"
#include "zephrin/health/validate/gzip.h"
#include "zephrin/health/validate/mp3.h"
#include "zephrin/health/validate/mpeg_ts.h"
#include "zephrin/health/validate/ogg.h"
#include "zephrin/health/validate/ole.h"
#include "zephrin/health/validate/psd.h"
#include "zephrin/health/validate/ustar.h"
#include "zephrin/health/validate/validator_util.h"

namespace zephrin::health {

namespace {

// Both tables are indexed by the numeric value of StructuredFormat, so a new format needs its
// entry at the same position in each. With too few entries the code would still compile: the id
// would be empty and the validator pointer null.
constexpr std::array<std::string_view, STRUCTURED_FORMAT_COUNT> FORMAT_IDS{
    "psd", "ogg", "gzip", "tar", "ole", "flac", "ebml", "mp3", "mpeg-ts", "cab", "dxf"};

// Indexed by the format byte.
constexpr std::array<StructuredValidator, STRUCTURED_FORMAT_COUNT> VALIDATORS{
    validate_psd,      // psd
    validate_ogg,      // ogg
    validate_gzip,     // gzip
    validate_ustar,    // tar
    validate_ole,      // ole
    validate_flac,     // flac
    validate_ebml,     // ebml
    validate_mp3,      // mp3
    validate_mpeg_ts,  // mpeg-ts
    validate_cab,      // cab
    validate_dxf,      // dxf
};

}  // namespace

// A value outside the enum gives an empty view instead of an out-of-range index.
std::string_view structured_format_id(StructuredFormat format) {
  auto i = static_cast<std::size_t>(format);
  return i < FORMAT_IDS.size() ? FORMAT_IDS[i] : std::string_view{};
}

std::string StructuredError::message() const {
  switch (tag_) {
    case Tag::Malformed:
    case Tag::Unsupported:
      return std::string(text_);
    case Tag::Io:
      return io_->message();
    case Tag::LimitReached:
      return "Structured format validation limit reached";
  }
  return {};
}

StructuredResult<std::vector<std::uint8_t>> StreamStructuredSource::fetch(std::uint64_t offset,
                                                                          std::uint64_t len) {
  // Seeks before each read, so validators may ask for ranges in any order.
  if (auto s = seek_to(stream_, offset); !s) return std::unexpected(StructuredError::io(s.error()));
  // The reader has already held len to 1 MiB, so a huge length field in a file cannot cause a huge
  // allocation here.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len), 0);
  if (auto r = stream_.read_exact(out); !r) return std::unexpected(StructuredError::io(r.error()));
  return out;
}

StructuredReader::StructuredReader(StructuredSource& source, std::uint64_t source_end,
                                   std::uint64_t limit)
    : source_(source), source_end_(source_end), limit_(std::min(limit, STRUCTURED_MAX_END)) {}

StructuredResult<std::vector<std::uint8_t>> StructuredReader::read_at(std::uint64_t offset,
                                                                      std::uint64_t len) {
  if (source_.stop_requested()) return std::unexpected(StructuredError::interrupted());
  // The sum must be checked before it is compared: offset UINT64_MAX with len 2 would wrap to 1
  // and pass the end test.
  auto end = kld::base::checked_add(offset, len);
  if (!end) return std::unexpected(StructuredError::malformed("offset overflow"));
  // Tested before the budget, so a range past the data counts as truncation even when it would
  // also break a limit. Such a read leaves the counters alone.
  if (*end > source_end_)
    return std::unexpected(StructuredError::io(unexpected_end("structure exceeds source")));
  ++read_count_;
  auto total = kld::base::checked_add(bytes_read_, len);
  if (!total) return std::unexpected(StructuredError::limit_reached());
  // Charged before the limits are tested, so a read refused below still uses up budget. With a
  // limit of 100, a refused read of 101 bytes makes later reads fail too.
  bytes_read_ = *total;
  if (*end > STRUCTURED_MAX_END || len > STRUCTURED_MAX_READ ||
      read_count_ > STRUCTURED_MAX_READS || bytes_read_ > limit_)
    return std::unexpected(StructuredError::limit_reached());
  return source_.fetch(offset, len);
}

StructuredResult<void> StructuredReader::read_through(std::uint64_t from, std::uint64_t to) {
  if (to < from) return std::unexpected(StructuredError::malformed("reversed range"));
  while (from < to) {
    // Each piece is a separate read_at() call, so skipped bytes count against the budget, and a
    // stop request takes effect between pieces.
    std::uint64_t n = std::min(to - from, STRUCTURED_SKIP_PIECE);
    if (auto r = read_at(from, n); !r) return std::unexpected(r.error());
    from += n;
  }
  return {};
}

StructuredResult<StructuredOutcome> validate_structured(StructuredFormat format,
                                                        std::uint64_t source_end,
                                                        std::uint64_t limit,
                                                        StructuredSource& source) {
  StructuredReader reader(source, source_end, limit);
  auto i = static_cast<std::size_t>(format);
  // An enum can hold any byte value after a cast, so the index is checked before the table is
  // used.
  if (i >= VALIDATORS.size())
    return std::unexpected(StructuredError::unsupported("Unknown structured format"));
  return VALIDATORS[i](reader);
}

StructuredResult<StructuredOutcome> validate_structured(StructuredFormat format,
                                                        std::uint64_t source_end,
                                                        std::uint64_t limit, ByteStream& stream) {
  StreamStructuredSource source(stream);
  return validate_structured(format, source_end, limit, source);
}

std::uint32_t crc32_ieee(std::span<const std::uint8_t> bytes) { return kld::base::crc32(bytes); }

void Crc32Hasher::update(std::span<const std::uint8_t> bytes) {
  // Passing the previous value back in continues the same checksum, so the split into pieces does
  // not change the result.
  crc_ = kld::base::crc32(bytes, crc_);
  total_ += bytes.size();
}

std::uint64_t fold_be_bytes(std::vector<std::uint8_t> bytes) { return detail::be_uint(bytes); }

}  // namespace zephrin::health
