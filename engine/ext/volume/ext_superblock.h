// The primary EXT superblock: strict parse, geometry, flavour, the
// limitations that close the metadata gate, the checksum seed, its canonical
// JSON and the file-system prober built on it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ext/volume/ext_digest.h"
#include "engine/ext/volume/ext_error.h"
#include "engine/ext/volume/ext_metadata.h"
#include "zephrin/fs/probe.h"

namespace kld::engine::ext {

enum class ExtFlavor : std::uint8_t { Ext2, Ext3, Ext4 };
inline constexpr std::array<std::string_view, 3> EXT_FLAVOR_TEXTS = {"Ext2", "Ext3", "Ext4"};
enum class ExtChecksumState : std::uint8_t { NotPresent, Verified, Unverified };
inline constexpr std::array<std::string_view, 3> EXT_CHECKSUM_STATE_TEXTS = {
    "NotPresent", "Verified", "Unverified"};

std::string_view ext_flavor_text(ExtFlavor f);
std::string_view ext_checksum_text(ExtChecksumState s);

// Feature bits the reader knows.
inline constexpr std::uint32_t COMPAT_HAS_JOURNAL = 0x4;
inline constexpr std::uint32_t COMPAT_RESIZE_INODE = 0x10;
inline constexpr std::uint32_t COMPAT_SUPPORTED = 0x3C;
inline constexpr std::uint32_t INCOMPAT_FILETYPE = 0x2;
inline constexpr std::uint32_t INCOMPAT_RECOVER = 0x4;
inline constexpr std::uint32_t INCOMPAT_EXTENTS = 0x40;
inline constexpr std::uint32_t INCOMPAT_64BIT = 0x80;
inline constexpr std::uint32_t INCOMPAT_FLEX_BG = 0x200;
inline constexpr std::uint32_t INCOMPAT_CSUM_SEED = 0x2000;
inline constexpr std::uint32_t INCOMPAT_SUPPORTED = 0x22C2;
inline constexpr std::uint32_t RO_COMPAT_SPARSE_SUPER = 0x1;
inline constexpr std::uint32_t RO_COMPAT_HUGE_FILE = 0x8;
inline constexpr std::uint32_t RO_COMPAT_BIGALLOC = 0x200;
inline constexpr std::uint32_t RO_COMPAT_METADATA_CSUM = 0x400;
inline constexpr std::uint32_t RO_COMPAT_SUPPORTED = 0x46B;

inline constexpr std::uint32_t EXT_MAX_GROUPS = 4096;

struct ExtSuperblock {
  // The serialised summary, in its JSON order's source members.
  std::string blocks_text;
  std::string volume_bytes_text;
  std::string uuid_hex;
  std::string label_hex;
  std::string compat_text;
  std::string incompat_text;
  std::string ro_compat_text;
  std::vector<std::string> unsupported;  // the limitations, in order
  std::uint32_t block_size = 0;
  std::uint32_t inodes = 0;
  std::uint32_t first_data_block = 0;
  std::uint32_t blocks_per_group = 0;
  std::uint32_t inodes_per_group = 0;
  std::uint32_t groups = 0;
  std::uint32_t first_non_reserved_inode = 0;
  std::uint16_t inode_size = 0;
  std::uint16_t descriptor_size = 0;
  bool clean = false;
  bool journal_present = false;
  bool metadata_supported = false;  // the metadata gate: no limitation
  ExtFlavor flavor = ExtFlavor::Ext2;
  ExtChecksumState checksum = ExtChecksumState::NotPresent;
  // Geometry for the other readers.
  std::uint64_t block_count = 0;
  std::uint64_t reserved_descriptor_blocks = 0;
  std::array<std::uint8_t, 16> uuid{};
  std::uint64_t flex_group_size = 1;
  std::uint64_t free_blocks = 0;
  std::uint64_t free_inodes = 0;
  std::uint32_t compat = 0;
  std::uint32_t incompat = 0;
  std::uint32_t ro_compat = 0;
  std::uint32_t checksum_seed = 0;
  std::uint32_t journal_inode = 0;
  std::uint32_t journal_device = 0;
  bool journal_uuid_present = false;

  bool metadata_csum() const { return (ro_compat & RO_COMPAT_METADATA_CSUM) != 0; }
  bool has_filetype() const { return (incompat & INCOMPAT_FILETYPE) != 0; }
};

inline constexpr std::size_t EXT_SUPERBLOCK_BYTES = 1024;
inline constexpr std::uint64_t EXT_SUPERBLOCK_OFFSET = 1024;

// Parses the 1,024 superblock bytes of a view of `view_length` bytes; an
// error is the reason under "Invalid EXT metadata: {}".
ExtResult<ExtSuperblock> parse_ext_superblock(std::span<const std::uint8_t> bytes,
                                              std::uint64_t view_length);

// The view's superblock; nullopt when the view holds none (too short, or no
// magic where a parse failed).
ExtResult<std::optional<ExtSuperblock>> read_ext_superblock(
    const zephrin::block::BlockSource& volume, const StopCheck& stop);

// The canonical JSON object of the superblock summary.
void write_json(JsonOut& o, const ExtSuperblock& sb);

// The EXT prober of file-system detection. It reads under a stop that asks
// only the calling thread's interactive scope; the lane supplies that hook
// (none: never stop).
class ExtSuperblockProber final : public zephrin::fs::FileSystemProbe {
 public:
  explicit ExtSuperblockProber(std::function<bool()> interactive_stop = {});
  zephrin::fs::FileSystemKind kind() const override { return zephrin::fs::FileSystemKind::Ext; }
  zephrin::fs::FsResult<zephrin::fs::ProbeMatch> probe(
      const zephrin::block::BlockSource& source) const override;

 private:
  std::function<bool()> interactive_stop_;
};

inline constexpr std::uint8_t EXT_PROBE_CONFIDENCE = 90;

}  // namespace kld::engine::ext
