// The read-only random-access byte source everything in the library reads from.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/uuid.h"
#include "platform/file.h"

namespace zephrin::block {

// The largest single read any source accepts.
inline constexpr std::uint64_t MAX_READ_BYTES = 16 * 1024 * 1024;

class BlockError {
 public:
  enum class Kind {
    OutOfBounds,
    ShortRead,
    RequestTooLarge,
    Unavailable,
    PermissionDenied,
    InvalidGeometry,
    Io,
    IntegerOverflow,
  };

  static BlockError out_of_bounds(std::uint64_t offset, std::uint64_t length,
                                  std::uint64_t source_length) {
    return BlockError(Kind::OutOfBounds, offset, length, source_length);
  }
  static BlockError short_read(std::uint64_t expected, std::uint64_t received) {
    return BlockError(Kind::ShortRead, expected, received, 0);
  }
  static BlockError request_too_large(std::uint64_t requested,
                                      std::uint64_t limit = MAX_READ_BYTES) {
    return BlockError(Kind::RequestTooLarge, requested, limit, 0);
  }
  static BlockError unavailable() { return BlockError(Kind::Unavailable, 0, 0, 0); }
  static BlockError permission_denied() { return BlockError(Kind::PermissionDenied, 0, 0, 0); }
  static BlockError invalid_geometry(std::string message) {
    BlockError e(Kind::InvalidGeometry, 0, 0, 0);
    e.text_ = std::move(message);
    return e;
  }
  static BlockError io(kld::platform::IoError err) {
    BlockError e(Kind::Io, 0, 0, 0);
    e.io_ = std::move(err);
    return e;
  }
  static BlockError integer_overflow() { return BlockError(Kind::IntegerOverflow, 0, 0, 0); }

  Kind kind() const { return kind_; }
  // OutOfBounds
  std::uint64_t offset() const { return v1_; }
  std::uint64_t length() const { return v2_; }
  std::uint64_t source_length() const { return v3_; }
  // ShortRead
  std::uint64_t expected() const { return v1_; }
  std::uint64_t received() const { return v2_; }
  // RequestTooLarge
  std::uint64_t requested() const { return v1_; }
  std::uint64_t limit() const { return v2_; }
  // InvalidGeometry
  const std::string& geometry_message() const { return text_; }
  // Io
  const kld::platform::IoError& io_error() const { return io_; }

  std::string message() const;
  bool operator==(const BlockError& o) const {
    return kind_ == o.kind_ && v1_ == o.v1_ && v2_ == o.v2_ && v3_ == o.v3_ && text_ == o.text_ &&
           io_.code == o.io_.code && io_.text == o.io_.text;
  }

 private:
  BlockError(Kind k, std::uint64_t a, std::uint64_t b, std::uint64_t c)
      : kind_(k), v1_(a), v2_(b), v3_(c) {}
  Kind kind_;
  std::uint64_t v1_, v2_, v3_;
  std::string text_;
  kld::platform::IoError io_;
};

// Maps a system I/O error: not-found kinds become Unavailable, access denied
// becomes PermissionDenied, everything else Io with the system's text.
BlockError block_error_from_io(const kld::platform::IoError& err);

// A system "invalid data" error carrying a reader's text, as a BlockError Io.
BlockError invalid_data_error(std::string text);

struct BlockGeometry {
  std::uint32_t logical_sector_size = 512;
  std::optional<std::uint32_t> physical_sector_size;
  std::uint64_t alignment = 0;
  bool operator==(const BlockGeometry&) const = default;
};

inline constexpr std::uint32_t MIN_SECTOR_SIZE = 128;
inline constexpr std::uint32_t MAX_SECTOR_SIZE = 65536;

std::expected<BlockGeometry, BlockError> new_block_geometry(std::uint32_t logical_sector_size);
std::expected<BlockGeometry, BlockError> with_physical_sector_size(BlockGeometry geometry,
                                                                    std::uint32_t physical);

template <typename T>
using BlockResult = std::expected<T, BlockError>;

class BlockSource {
 public:
  virtual ~BlockSource() = default;
  virtual kld::base::Uuid id() const = 0;
  virtual std::uint64_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  virtual const BlockGeometry& geometry() const = 0;
  virtual std::string description() const = 0;
  // Reads up to buf.size() bytes at offset; may return fewer. Implementations
  // refuse more than MAX_READ_BYTES and ranges past len().
  virtual BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                             std::span<std::uint8_t> buf) const = 0;
  // The len bytes at offset, as read_at would place them, when the source
  // already holds all of them in memory that stays unchanged while it lives;
  // none otherwise, and then read_at reads them. Most sources hold nothing.
  virtual std::optional<std::span<const std::uint8_t>> held_at(std::uint64_t offset,
                                                               std::uint64_t len) const {
    (void)offset;
    (void)len;
    return std::nullopt;
  }
};

using SharedSource = std::shared_ptr<const BlockSource>;

// The common checks of a read_at: size limit first, then bounds.
std::expected<void, BlockError> check_read_request(std::uint64_t offset, std::uint64_t n,
                                                   std::uint64_t len);

}  // namespace zephrin::block
