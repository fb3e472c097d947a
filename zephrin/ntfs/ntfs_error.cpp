/*
 * Renders an NTFS error as text and translates it into the common file-system error. Both
 * functions switch on the kind and read just the slots that the matching factory filled, so the
 * two switches and the factories have to agree on what a_, b_ and text_ hold. A block error keeps
 * its own message in both forms.
 */
#include "zephrin/ntfs/ntfs_error.h"

#include <fmt/format.h>

namespace zephrin::ntfs {

std::string NtfsError::message() const {
  switch (kind_) {
    case Kind::Block:
      return block_ ? block_->message() : std::string();
    case Kind::IntegerOverflow:
      return "integer overflow in NTFS structure";
    case Kind::InvalidBootSector:
      return fmt::format("invalid NTFS boot sector: {}", text_);
    case Kind::InvalidFileRecord:
      return fmt::format("invalid FILE record {}: {}", a_, text_);
    case Kind::FixupMismatch:
      return fmt::format("fixup mismatch in record {} at sector {}", a_, b_);
    case Kind::InvalidAttribute:
      // The text puts the offset first although the record sits in a_: invalid_attribute(3, 56,
      // "x") reads "invalid attribute at offset 56 in record 3: x".
      return fmt::format("invalid attribute at offset {} in record {}: {}", b_, a_, text_);
    case Kind::InvalidRunlist:
      return fmt::format("invalid runlist: {}", text_);
    case Kind::MftRecordMissing:
      return fmt::format("MFT record {} does not exist", a_);
    case Kind::NoExtentForVcn:
      return fmt::format("no extent covers VCN {}; the runlist is incomplete", a_);
    case Kind::Unsupported:
      return fmt::format("unsupported NTFS feature: {}", text_);
    case Kind::NotFound:
      return fmt::format("not found: {}", text_);
  }
  // The switch has no default, so a kind added without a case ends up here with an empty text.
  return {};
}

zephrin::fs::FsError ntfs_error_to_fs_error(const NtfsError& e) {
  using zephrin::fs::FsError;
  switch (e.kind()) {
    case NtfsError::Kind::Block:
      // The dereference relies on Kind::Block being set by the converting constructor alone, which
      // fills block_ as well.
      return FsError(*e.block());
    case NtfsError::Kind::IntegerOverflow:
      return FsError::integer_overflow();
    case NtfsError::Kind::InvalidBootSector:
      return FsError::malformed("NTFS boot sector", e.text());
    case NtfsError::Kind::InvalidFileRecord:
      return FsError::malformed("NTFS FILE record",
                                fmt::format("record {}: {}", e.record(), e.text()));
    case NtfsError::Kind::FixupMismatch:
      return FsError::malformed(
          "NTFS FILE record",
          fmt::format("record {}: fixup mismatch at sector {}", e.record(), e.sector()));
    case NtfsError::Kind::InvalidAttribute:
      return FsError::malformed("NTFS attribute", fmt::format("record {} offset {}: {}", e.record(),
                                                              e.offset(), e.text()));
    case NtfsError::Kind::InvalidRunlist:
      return FsError::malformed("NTFS runlist", e.text());
    case NtfsError::Kind::MftRecordMissing:
      // A missing record maps to not-found, not malformed, so callers can tell absence from damage
      // by kind.
      return FsError::not_found(fmt::format("MFT record {}", e.record()));
    case NtfsError::Kind::NoExtentForVcn:
      return FsError::malformed("NTFS runlist", fmt::format("no extent covers VCN {}", e.vcn()));
    case NtfsError::Kind::Unsupported:
      return FsError::unsupported(e.text());
    case NtfsError::Kind::NotFound:
      return FsError::not_found(e.text());
  }
  return FsError::integer_overflow();
}

}  // namespace zephrin::ntfs
