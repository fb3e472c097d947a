// The error of the whole NTFS reader and its mapping onto the common
// file-system error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "zephrin/block/block_source.h"
#include "zephrin/fs/fs_error.h"

namespace zephrin::ntfs {

using zephrin::block::BlockError;

// A tagged error: the kind decides what the two integer slots and the text mean. Constructors
// taking a Kind are private, so the factories fix which slots are filled. The accessors don't
// check the kind; record() on a NoExtentForVcn error returns the VCN.
class NtfsError {
 public:
  enum class Kind {
    Block,
    IntegerOverflow,
    InvalidBootSector,
    InvalidFileRecord,
    FixupMismatch,
    InvalidAttribute,
    InvalidRunlist,
    MftRecordMissing,
    NoExtentForVcn,
    Unsupported,
    NotFound,
  };

  // Implicit so that std::unexpected holding a BlockError converts straight into an NtfsResult.
  NtfsError(BlockError e) : kind_(Kind::Block), block_(std::move(e)) {}  // NOLINT: converts
  static NtfsError integer_overflow() { return NtfsError(Kind::IntegerOverflow); }
  static NtfsError invalid_boot_sector(std::string reason) {
    return NtfsError(Kind::InvalidBootSector, 0, 0, std::move(reason));
  }
  static NtfsError invalid_file_record(std::uint64_t record, std::string reason) {
    return NtfsError(Kind::InvalidFileRecord, record, 0, std::move(reason));
  }
  // The sector counts from 0 within the record: with a 512-byte stride, a bad tail at byte 1022 is
  // sector 1.
  static NtfsError fixup_mismatch(std::uint64_t record, std::uint32_t sector) {
    return NtfsError(Kind::FixupMismatch, record, sector, {});
  }
  // The offset is relative to what was parsed: the record for attribute headers, the list's own
  // value for $ATTRIBUTE_LIST entries.
  static NtfsError invalid_attribute(std::uint64_t record, std::uint64_t offset,
                                     std::string reason) {
    return NtfsError(Kind::InvalidAttribute, record, offset, std::move(reason));
  }
  static NtfsError invalid_runlist(std::string reason) {
    return NtfsError(Kind::InvalidRunlist, 0, 0, std::move(reason));
  }
  static NtfsError mft_record_missing(std::uint64_t record) {
    return NtfsError(Kind::MftRecordMissing, record, 0, {});
  }
  static NtfsError no_extent_for_vcn(std::uint64_t vcn) {
    return NtfsError(Kind::NoExtentForVcn, vcn, 0, {});
  }
  static NtfsError unsupported(std::string text) {
    return NtfsError(Kind::Unsupported, 0, 0, std::move(text));
  }
  static NtfsError not_found(std::string text) {
    return NtfsError(Kind::NotFound, 0, 0, std::move(text));
  }

  Kind kind() const { return kind_; }
  const std::optional<BlockError>& block() const { return block_; }
  // InvalidFileRecord, FixupMismatch, InvalidAttribute, MftRecordMissing.
  std::uint64_t record() const { return a_; }
  // NoExtentForVcn.
  std::uint64_t vcn() const { return a_; }
  // InvalidAttribute.
  std::uint64_t offset() const { return b_; }
  // FixupMismatch.
  std::uint32_t sector() const { return static_cast<std::uint32_t>(b_); }
  // The reason or text of the kinds that carry one.
  const std::string& text() const { return text_; }

  std::string message() const;
  // Slots a kind doesn't use stay 0 or empty, so two errors from the same factory with the same
  // arguments compare equal.
  bool operator==(const NtfsError& o) const {
    return kind_ == o.kind_ && block_ == o.block_ && a_ == o.a_ && b_ == o.b_ && text_ == o.text_;
  }

 private:
  explicit NtfsError(Kind k) : kind_(k) {}
  NtfsError(Kind k, std::uint64_t a, std::uint64_t b, std::string text)
      : kind_(k), a_(a), b_(b), text_(std::move(text)) {}
  Kind kind_;
  std::optional<BlockError> block_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  std::string text_;
};

// Holds a T or an NtfsError. Test it before dereferencing, since reading the value of a failed
// result is undefined.
template <typename T>
using NtfsResult = std::expected<T, NtfsError>;

// How NTFS errors reach the common file-system interfaces.
zephrin::fs::FsError ntfs_error_to_fs_error(const NtfsError& error);

}  // namespace zephrin::ntfs
