// The structured validators' shared frame: the format byte, the bounded
// reader every validator reads through, its outcome and error, the
// dispatcher, and the CRC-32 they share.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "zephrin/fs/candidate.h"
#include "zephrin/health/stream.h"

namespace zephrin::health {

using zephrin::fs::ValidationStatus;

enum class StructuredFormat : std::uint8_t {
  Psd = 0,
  Ogg = 1,
  Gzip = 2,
  Tar = 3,
  Ole = 4,
  Flac = 5,
  Ebml = 6,
  Mp3 = 7,
  MpegTs = 8,
  Cab = 9,
  Dxf = 10,
};

inline constexpr std::size_t STRUCTURED_FORMAT_COUNT = 11;

// "psd", "ogg", "gzip", "tar", "ole", "flac", "ebml", "mp3", "mpeg-ts", "cab", "dxf".
std::string_view structured_format_id(StructuredFormat format);

// The reader's ceilings: no read ends beyond 64 MiB from offset 0, no read is
// larger than 1 MiB, at most 262,144 reads, and the caller's limit is capped
// at 64 MiB.
inline constexpr std::uint64_t STRUCTURED_MAX_END = 67'108'864;
inline constexpr std::uint64_t STRUCTURED_MAX_READ = 1'048'576;
inline constexpr std::uint64_t STRUCTURED_MAX_READS = 262'144;
inline constexpr std::uint64_t STRUCTURED_SKIP_PIECE = 65'536;

// What a validator found. The texts are the validator's static texts.
struct StructuredOutcome {
  std::string_view id;
  std::string_view description;
  std::string_view extension;
  std::string_view coverage;
  std::uint64_t length = 0;
  ValidationStatus status = ValidationStatus::MostlyValid;
  bool operator==(const StructuredOutcome&) const = default;
};

// Why a structure was refused, or that the budget ran out.
class StructuredError {
 public:
  enum class Tag : std::uint8_t { Malformed = 0, Unsupported = 1, Io = 2, LimitReached = 3 };

  static StructuredError malformed(std::string_view text) { return {Tag::Malformed, text, {}}; }
  static StructuredError unsupported(std::string_view text) { return {Tag::Unsupported, text, {}}; }
  static StructuredError io(StreamError e) { return {Tag::Io, {}, std::move(e)}; }
  static StructuredError limit_reached() { return {Tag::LimitReached, {}, {}}; }
  // The stop check fired: the reader's error for an interrupted read.
  static StructuredError interrupted() {
    return io(StreamError(StreamError::Kind::Interrupted, "operation interrupted"));
  }

  Tag tag() const { return tag_; }
  // Malformed, Unsupported: the validator's fixed text.
  std::string_view text() const { return text_; }
  // Io: the reader's error.
  const StreamError& io_error() const { return *io_; }
  bool is_unexpected_end() const {
    return tag_ == Tag::Io && io_->kind() == StreamError::Kind::UnexpectedEof;
  }

  // Malformed/Unsupported: the text; Io: the reader's message; LimitReached:
  // "Structured format validation limit reached".
  std::string message() const;

  bool operator==(const StructuredError&) const = default;

 private:
  StructuredError(Tag t, std::string_view text, std::optional<StreamError> io)
      : tag_(t), text_(text), io_(std::move(io)) {}
  Tag tag_;
  std::string_view text_;
  std::optional<StreamError> io_;
};

template <typename T>
using StructuredResult = std::expected<T, StructuredError>;

// Where a StructuredReader's bytes come from (the health binding over a
// content stream; the carving bridge has its own).
class StructuredSource {
 public:
  virtual ~StructuredSource() = default;
  // Asked before every read; a yes ends the validation.
  virtual bool stop_requested() { return false; }
  // Exactly len bytes at offset; the reader has already checked the range
  // against source_end and the budget.
  virtual StructuredResult<std::vector<std::uint8_t>> fetch(std::uint64_t offset,
                                                            std::uint64_t len) = 0;
};

// The health binding: seeks the content stream and reads into a fresh
// zero-filled buffer of exactly the requested size.
class StreamStructuredSource final : public StructuredSource {
 public:
  explicit StreamStructuredSource(ByteStream& stream) : stream_(stream) {}
  StructuredResult<std::vector<std::uint8_t>> fetch(std::uint64_t offset,
                                                    std::uint64_t len) override;

 private:
  ByteStream& stream_;
};

// The only door through which a validator touches bytes. Lives for one
// validation; its counters only grow.
class StructuredReader {
 public:
  StructuredReader(StructuredSource& source, std::uint64_t source_end, std::uint64_t limit);

  // Exactly len bytes at offset (offset 0 is the structure's first byte).
  StructuredResult<std::vector<std::uint8_t>> read_at(std::uint64_t offset, std::uint64_t len);
  // Reads [from, to) in 64 KiB pieces and drops them.
  StructuredResult<void> read_through(std::uint64_t from, std::uint64_t to);
  bool stop_check() { return source_.stop_requested(); }

  std::uint64_t source_end() const { return source_end_; }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t bytes_read() const { return bytes_read_; }
  std::uint64_t read_count() const { return read_count_; }

 private:
  StructuredSource& source_;
  std::uint64_t source_end_;
  std::uint64_t limit_;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t read_count_ = 0;
};

// One format's validator: reads from offset 0 through the reader only.
using StructuredValidator = StructuredResult<StructuredOutcome> (*)(StructuredReader& reader);

// Runs the validator of `format` over the bytes of `source`, with the limit
// capped at 64 MiB and fresh counters; its result is returned unchanged.
StructuredResult<StructuredOutcome> validate_structured(StructuredFormat format,
                                                        std::uint64_t source_end,
                                                        std::uint64_t limit,
                                                        StructuredSource& source);

// The health binding over a content stream.
StructuredResult<StructuredOutcome> validate_structured(StructuredFormat format,
                                                        std::uint64_t source_end,
                                                        std::uint64_t limit, ByteStream& stream);

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, all-ones initial value and
// final XOR).
std::uint32_t crc32_ieee(std::span<const std::uint8_t> bytes);

class Crc32Hasher {
 public:
  void update(std::span<const std::uint8_t> bytes);
  std::uint32_t value() const { return crc_; }
  std::uint64_t total_length() const { return total_; }

 private:
  std::uint64_t total_ = 0;
  std::uint32_t crc_ = 0;
};

// Most significant byte first; only the last eight bytes survive.
std::uint64_t fold_be_bytes(std::vector<std::uint8_t> bytes);

}  // namespace zephrin::health
