// How a source is divided: the partition table, its entries, and the ordered
// findings that explain everything odd detection met.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "zephrin/block/block_source.h"

namespace zephrin::volume {

using kld::base::Uuid;
using zephrin::block::BlockError;

// A zeroed LBA 0 and a bare file-system volume both come out as NoTable. Unrecognized is for
// sectors that hold something, such as stray data without 55 AA or implausible slots.
enum class PartitionScheme { Mbr, Gpt, NoTable, Unrecognized };

// PartitionFlags bits.
inline constexpr std::uint32_t ACTIVE = 1u << 0;
// These are the program's own bit numbers, not the on-disk GPT attribute positions. Attribute bit
// 63, for example, ends up as GPT_NO_DRIVE_LETTER, which is bit 7 here, so raw attributes must be
// translated and never copied.
inline constexpr std::uint32_t GPT_REQUIRED = 1u << 1;
inline constexpr std::uint32_t GPT_NO_BLOCK_IO = 1u << 2;
inline constexpr std::uint32_t GPT_LEGACY_BOOTABLE = 1u << 3;
inline constexpr std::uint32_t GPT_READ_ONLY = 1u << 4;
inline constexpr std::uint32_t GPT_SHADOW_COPY = 1u << 5;
inline constexpr std::uint32_t GPT_HIDDEN = 1u << 6;
inline constexpr std::uint32_t GPT_NO_DRIVE_LETTER = 1u << 7;
inline constexpr std::uint32_t LOGICAL = 1u << 8;

// An overlap makes a Normal entry Suspect but does not replace OutOfBounds. Both states still
// leave the entry in the table.
enum class PartitionState : std::uint8_t { Normal = 0, Suspect = 1, OutOfBounds = 2 };

// MBR extended containers and the GPT protective type.
inline constexpr bool is_extended_mbr_type(std::uint8_t t) {
  // Applies to primary slots and to the link slot of each boot record, so a type added here
  // changes which containers are opened and which links are followed.
  return t == 0x05 || t == 0x0F || t == 0x85;
}
inline constexpr std::uint8_t MBR_PROTECTIVE_TYPE = 0xEE;

// The kind says which of the two type fields is meaningful. The factories zero the other one, and
// the defaulted comparison relies on that because it compares every field.
struct PartitionType {
  enum class Kind { Mbr, Gpt };
  Kind kind = Kind::Mbr;
  std::uint8_t mbr_type = 0;  // Mbr
  Uuid gpt_type;              // Gpt

  static PartitionType mbr(std::uint8_t t) { return {Kind::Mbr, t, {}}; }
  static PartitionType gpt(Uuid t) { return {Kind::Gpt, 0, t}; }
  bool is_mbr_extended() const { return kind == Kind::Mbr && is_extended_mbr_type(mbr_type); }
  bool operator==(const PartitionType&) const = default;
};

// The same range is held twice, as inclusive LBAs and as bytes, and both must be changed together.
// At 512 bytes per sector, LBAs 40 to 99 are 60 sectors: offset 20480, length 30720.
struct PartitionEntry {
  std::optional<std::string> name;  // GPT only, absent when empty
  std::uint64_t first_lba = 0;
  std::uint64_t last_lba = 0;  // inclusive
  std::uint64_t offset = 0;    // bytes
  std::uint64_t length = 0;    // bytes
  std::uint32_t index = 0;     // 1-based (MBR 1-4 primary, 5.. logical; GPT array slot)
  std::uint32_t flags = 0;
  PartitionType partition_type;
  std::optional<Uuid> unique_guid;
  PartitionState state = PartitionState::Normal;
  bool operator==(const PartitionEntry&) const = default;
};

// Why one GPT header copy was refused.
class GptHeaderError {
 public:
  // The kind decides what a(), b() and c() hold. UsableRange fills all three, the mismatches and
  // EntryGeometry two, HeaderSize and ArrayOutside one, and the remaining kinds none.
  enum class Kind {
    MissingSignature,
    HeaderSize,
    HeaderCrcMismatch,
    EntryGeometry,
    UsableRange,
    LbaMismatch,
    ArrayOutside,
    SectorTooShort,
  };

  static GptHeaderError missing_signature() { return GptHeaderError(Kind::MissingSignature); }
  static GptHeaderError header_size(std::uint32_t size) {
    return GptHeaderError(Kind::HeaderSize, size);
  }
  static GptHeaderError header_crc_mismatch(std::uint32_t stored, std::uint32_t computed) {
    return GptHeaderError(Kind::HeaderCrcMismatch, stored, computed);
  }
  static GptHeaderError entry_geometry(std::uint32_t count, std::uint32_t size) {
    return GptHeaderError(Kind::EntryGeometry, count, size);
  }
  static GptHeaderError usable_range(std::uint64_t first, std::uint64_t last,
                                     std::uint64_t sectors) {
    return GptHeaderError(Kind::UsableRange, first, last, sectors);
  }
  // The LBA stored in the header comes first, the one it was read from second. Swapping them
  // compiles but reverses the message.
  static GptHeaderError lba_mismatch(std::uint64_t claimed, std::uint64_t read_from) {
    return GptHeaderError(Kind::LbaMismatch, claimed, read_from);
  }
  static GptHeaderError array_outside(std::uint64_t lba) {
    return GptHeaderError(Kind::ArrayOutside, lba);
  }
  static GptHeaderError sector_too_short() { return GptHeaderError(Kind::SectorTooShort); }

  Kind kind() const { return kind_; }
  std::uint64_t a() const { return a_; }
  std::uint64_t b() const { return b_; }
  std::uint64_t c() const { return c_; }
  std::string message() const;
  bool operator==(const GptHeaderError&) const = default;

 private:
  // Numbers a kind does not use stay 0, so two errors of that kind compare equal.
  explicit GptHeaderError(Kind k, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0)
      : kind_(k), a_(a), b_(b), c_(c) {}
  Kind kind_;
  std::uint64_t a_, b_, c_;
};

// One finding of detection, in the order found.
class VolumeWarning {
 public:
  enum class Kind {
    MissingBootSignature,
    BareVolume,
    ImplausibleMbr,
    InvalidMbrStatus,
    GptWithoutProtectiveMbr,
    ProtectiveMbrWithoutGpt,
    PrimaryGptInvalid,
    BackupGptInvalid,
    BackupGptUsed,
    GptHeaderCrcMismatch,
    GptArrayCrcMismatch,
    GptHeadersDisagree,
    PartitionBeyondEnd,
    PartitionsOverlap,
    InvalidPartitionName,
    ExtendedChainLoop,
    ExtendedChainTooDeep,
    InvalidEbr,
    ZeroLengthPartition,
  };

  // Meant for kinds that carry no values. Kinds with an index, an LBA or a reason have factories
  // that fill those in.
  explicit VolumeWarning(Kind k) : kind_(k) {}
  static VolumeWarning invalid_mbr_status(std::uint32_t slot) {
    return VolumeWarning(Kind::InvalidMbrStatus, slot);
  }
  // The refusal is flattened to its text here. Its kind and numbers cannot be read back from the
  // warning.
  static VolumeWarning primary_gpt_invalid(GptHeaderError e) {
    return VolumeWarning(Kind::PrimaryGptInvalid, 0, 0, e.message());
  }
  static VolumeWarning backup_gpt_invalid(GptHeaderError e) {
    return VolumeWarning(Kind::BackupGptInvalid, 0, 0, e.message());
  }
  static VolumeWarning partition_beyond_end(std::uint32_t index) {
    return VolumeWarning(Kind::PartitionBeyondEnd, index);
  }
  static VolumeWarning partitions_overlap(std::uint32_t first, std::uint32_t second) {
    return VolumeWarning(Kind::PartitionsOverlap, first, second);
  }
  static VolumeWarning invalid_partition_name(std::uint32_t index) {
    return VolumeWarning(Kind::InvalidPartitionName, index);
  }
  // Stores an LBA where other factories store a slot or partition index, so value() has to be read
  // together with kind().
  static VolumeWarning invalid_ebr(std::uint64_t lba, std::string reason) {
    return VolumeWarning(Kind::InvalidEbr, lba, 0, std::move(reason));
  }
  static VolumeWarning zero_length_partition(std::uint32_t index) {
    return VolumeWarning(Kind::ZeroLengthPartition, index);
  }

  Kind kind() const { return kind_; }
  // Slot or partition index (first of two for an overlap), or the EBR's LBA.
  std::uint64_t value() const { return a_; }
  std::uint64_t second() const { return b_; }
  // The reason text of PrimaryGptInvalid, BackupGptInvalid and InvalidEbr.
  const std::string& reason() const { return text_; }
  std::string message() const;
  bool operator==(const VolumeWarning&) const = default;

 private:
  VolumeWarning(Kind k, std::uint64_t a, std::uint64_t b = 0, std::string text = {})
      : kind_(k), a_(a), b_(b), text_(std::move(text)) {}
  Kind kind_;
  std::uint64_t a_ = 0, b_ = 0;
  std::string text_;
};

// Detection failed: no table.
class VolumeError {
 public:
  enum class Kind { SourceTooSmall, Block, IntegerOverflow };

  // Being implicit, it lets a std::unexpected holding a BlockError convert directly into a
  // VolumeResult.
  VolumeError(BlockError e) : kind_(Kind::Block), block_(std::move(e)) {}  // NOLINT: converts
  static VolumeError source_too_small(std::uint64_t len) {
    VolumeError e(Kind::SourceTooSmall);
    e.len_ = len;
    return e;
  }
  static VolumeError integer_overflow() { return VolumeError(Kind::IntegerOverflow); }

  Kind kind() const { return kind_; }
  // Holds a value exactly when kind() is Block.
  const std::optional<BlockError>& block() const { return block_; }
  // Set for SourceTooSmall and 0 for the other kinds.
  std::uint64_t source_length() const { return len_; }
  std::string message() const;
  bool operator==(const VolumeError&) const = default;

 private:
  explicit VolumeError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<BlockError> block_;
  std::uint64_t len_ = 0;
};

// The error side means that no table could be produced at all. Oddities that still leave a table
// travel as VolumeWarning instead.
template <typename T>
using VolumeResult = std::expected<T, VolumeError>;

// The result of one detection. The entries are not sorted by position: logical partitions stand
// right behind their container, so indexes can run 1, 2, 5, 6, 3.
struct PartitionTable {
  PartitionScheme scheme = PartitionScheme::NoTable;
  std::uint32_t sector_size = 512;
  // An empty optional differs from a stored 0: a GPT disk whose protective MBR has no signature
  // value reports 0, while a sector without 55 AA reports nothing.
  std::optional<std::uint32_t> disk_signature;
  std::optional<Uuid> disk_guid;
  std::vector<PartitionEntry> entries;  // table order
  std::vector<VolumeWarning> warnings;  // order found
};

}  // namespace zephrin::volume
