/*
 * Decodes the 1,024-byte EXT superblock and turns the outcome into JSON or a detection verdict.
 * The read path fetches the bytes at offset 1024 and passes them to the parser. Contradictory
 * fields make the parser return an error, while a consistent volume that the reader cannot handle
 * still parses and collects texts in `unsupported`. Checks come before the arithmetic that depends
 * on them, so their order matters. The prober wraps the read path and reports a missing signature
 * as a normal result with confidence 0.
 */
#include "engine/ext/volume/ext_superblock.h"

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/hex.h"

namespace kld::engine::ext {

namespace {

using kld::base::checked_add;
using kld::base::checked_mul;

ExtError invalid(std::string_view reason) { return ExtError::metadata(reason); }

void push_unsupported_bits(std::vector<std::string>& out, std::string_view name,
                           std::uint32_t bits) {
  if (bits != 0) out.push_back(fmt::format("Unsupported {} bits: 0x{:08x}", name, bits));
}

}  // namespace

std::string_view ext_flavor_text(ExtFlavor f) {
  return EXT_FLAVOR_TEXTS[static_cast<std::size_t>(f)];
}

std::string_view ext_checksum_text(ExtChecksumState s) {
  return EXT_CHECKSUM_STATE_TEXTS[static_cast<std::size_t>(s)];
}

ExtResult<ExtSuperblock> parse_ext_superblock(std::span<const std::uint8_t> bytes,
                                              std::uint64_t view_length) {
  const auto fixed = kld::base::fixed<EXT_SUPERBLOCK_BYTES>(bytes);
  // Any later failure reason implies that 0xEF53 was present. The span must be exactly 1,024
  // bytes, so a longer one is refused too.
  if (bytes.size() != EXT_SUPERBLOCK_BYTES || !fixed || fixed->le16<0x38>() != 0xEF53)
    return std::unexpected(invalid("superblock magic or size"));
  const auto& s = *fixed;
  ExtSuperblock sb;

  const std::uint32_t revision = s.le32<0x4C>();
  sb.compat = s.le32<0x5C>();
  sb.incompat = s.le32<0x60>();
  sb.ro_compat = s.le32<0x64>();
  // Revision 0 defines no feature words, so a nonzero one there is a contradiction. Past this line
  // revision is 0 or 1.
  if (revision > 1 || (revision == 0 && (sb.compat | sb.incompat | sb.ro_compat) != 0))
    return std::unexpected(invalid("revision or feature fields"));

  // The CRC covers bytes 0 to 0x3FB and is stored in the last four. Checking it before the
  // remaining fields means that a flipped byte on a metadata_csum volume is reported as a checksum
  // error and not as bad geometry.
  if (sb.metadata_csum()) {
    if (s.u8<0x175>() != 1 || ext_crc32c(bytes.first(0x3FC), ~0u) != s.le32<0x3FC>())
      return std::unexpected(invalid("superblock CRC32C"));
    sb.checksum = ExtChecksumState::Verified;
  }

  const std::uint32_t log_block = s.le32<0x18>();
  // The bound keeps the shift in range: 0 gives 1,024 bytes, 2 gives 4,096 and 6 gives 65,536.
  if (log_block > 6) return std::unexpected(invalid("block size"));
  sb.block_size = 1024u << log_block;
  const std::uint64_t bs = sb.block_size;

  const bool is64 = (sb.incompat & INCOMPAT_64BIT) != 0;
  sb.block_count = s.le32<0x04>();
  if (is64) sb.block_count |= std::uint64_t{s.le32<0x150>()} << 32;
  std::uint32_t first_ino = 11;
  std::uint32_t inode_size = 128;
  if (revision == 1) {
    first_ino = s.le32<0x54>();
    inode_size = s.le16<0x58>();
  }
  const std::uint32_t desc_size = is64 ? s.le16<0xFE>() : 32;
  sb.free_blocks = s.le32<0x0C>();
  if (is64) sb.free_blocks |= std::uint64_t{s.le32<0x158>()} << 32;
  sb.free_inodes = s.le32<0x10>();

  // A block count that overflows the product yields no value and is refused like a volume that is
  // too long. A view longer than the volume is accepted.
  const auto volume_bytes = checked_mul(sb.block_count, bs);
  if (!volume_bytes || *volume_bytes > view_length)
    return std::unexpected(invalid("volume length exceeds selected source"));

  sb.inodes = s.le32<0x00>();
  sb.first_data_block = s.le32<0x14>();
  sb.blocks_per_group = s.le32<0x20>();
  sb.inodes_per_group = s.le32<0x28>();
  const std::uint32_t log_cluster = s.le32<0x1C>();
  const std::uint32_t clusters_per_group = s.le32<0x24>();
  const bool bigalloc = (sb.ro_compat & RO_COMPAT_BIGALLOC) != 0;
  const std::uint64_t bpg = sb.blocks_per_group;
  const std::uint64_t ipg = sb.inodes_per_group;
  // Terms short-circuit from left to right, and some guard later ones: block_count must exceed
  // first_data_block before the two are subtracted, and first_ino must reach 11 before 1 is taken
  // from it. An inode bitmap fills one block, hence at most 8 * bs inodes per group, or 8,192 with
  // 1 KiB blocks.
  bool geometry =
      sb.first_data_block == (bs == 1024 ? 1u : 0u) && sb.block_count > sb.first_data_block &&
      sb.inodes != 0 && bpg != 0 && ipg != 0 && first_ino >= 11 && first_ino - 1 <= ipg &&
      first_ino - 1 <= sb.inodes && ipg <= 8 * bs && ipg % 8 == 0 && inode_size >= 128 &&
      inode_size <= bs && kld::base::is_power_of_two(inode_size) && desc_size % 32 == 0 &&
      desc_size >= 32 && desc_size <= bs && (!is64 || desc_size >= 64) &&
      sb.free_blocks <= sb.block_count - sb.first_data_block && sb.free_inodes <= sb.inodes;
  // Without bigalloc a cluster is one block, so the cluster fields must mirror the block fields
  // and the block bitmap must fit in one block.
  if (!bigalloc) {
    geometry = geometry && bpg <= 8 * bs && bpg % 8 == 0 && log_cluster == log_block &&
               clusters_per_group == sb.blocks_per_group;
  }
  if (!geometry) return std::unexpected(invalid("superblock geometry or recorded counters"));
  sb.first_non_reserved_inode = first_ino;
  sb.inode_size = static_cast<std::uint16_t>(inode_size);
  sb.descriptor_size = static_cast<std::uint16_t>(desc_size);

  const std::uint64_t data_blocks = sb.block_count - sb.first_data_block;
  // Rounds up for a partial last group: 8,192 blocks of 1 KiB start at block 1, and the remaining
  // 8,191 still make one group of 8,192.
  const std::uint64_t groups = data_blocks / bpg + (data_blocks % bpg != 0 ? 1 : 0);
  // The inode total must end inside the last group. With 16 inodes per group and 4 groups, 49 to
  // 64 pass while 48 and 65 fail. The products cannot overflow, since ipg is at most 524,288 and
  // groups fits in 32 bits.
  if (groups < 1 || groups > 0xFFFF'FFFFu || ipg * groups < sb.inodes ||
      sb.inodes <= ipg * (groups - 1))
    return std::unexpected(invalid("block/inode group geometry"));
  sb.groups = static_cast<std::uint32_t>(groups);

  // These bits win over the journal bit, so a journalled volume with extents is Ext4, and Ext3
  // needs a journal with none of them set.
  if ((sb.ro_compat & 0x668u) != 0 || (sb.incompat & 0x22C0u) != 0) {
    sb.flavor = ExtFlavor::Ext4;
  } else if ((sb.compat & COMPAT_HAS_JOURNAL) != 0) {
    sb.flavor = ExtFlavor::Ext3;
  } else {
    sb.flavor = ExtFlavor::Ext2;
  }
  sb.clean = s.le16<0x3A>() == 1 && (sb.incompat & INCOMPAT_RECOVER) == 0 && s.le32<0xE8>() == 0;
  sb.journal_present = (sb.compat & COMPAT_HAS_JOURNAL) != 0;
  sb.journal_inode = s.le32<0xE0>();
  sb.journal_device = s.le32<0xE4>();
  sb.reserved_descriptor_blocks = s.le16<0xCE>();
  for (std::uint8_t b : s.bytes<0xD0, 16>()) sb.journal_uuid_present |= b != 0;

  // From here on nothing fails the parse. The texts are added in a fixed order, which the JSON and
  // the prober findings reproduce.
  auto& lim = sb.unsupported;
  push_unsupported_bits(lim, "compatible feature", sb.compat & ~COMPAT_SUPPORTED);
  push_unsupported_bits(lim, "incompatible feature", sb.incompat & ~INCOMPAT_SUPPORTED);
  push_unsupported_bits(lim, "read-only compatible feature", sb.ro_compat & ~RO_COMPAT_SUPPORTED);
  if (!sb.clean)
    lim.emplace_back("Filesystem is not clean; journal replay and orphan processing are disabled");
  if (log_block > 2) lim.emplace_back("Metadata reader currently supports 1/2/4 KiB blocks");
  if (sb.groups > EXT_MAX_GROUPS)
    lim.emplace_back("Metadata group descriptor budget reached (4096 groups)");
  if (desc_size != 32 && desc_size != 64)
    lim.emplace_back("Only 32/64-byte group descriptors supported");
  if (s.le32<0x48>() != 0) lim.emplace_back("Only Linux inode layout supported");
  const bool csum_seed = (sb.incompat & INCOMPAT_CSUM_SEED) != 0;
  if (csum_seed && !sb.metadata_csum()) lim.emplace_back("Unsupported checksum layout");
  if (sb.journal_present && (sb.journal_inode == 0 || sb.journal_device != 0))
    lim.emplace_back("External or missing journal is unsupported");
  if (sb.reserved_descriptor_blocks != 0 && (sb.compat & COMPAT_RESIZE_INODE) == 0)
    lim.emplace_back("Unexpected reserved descriptor blocks");
  if ((sb.incompat & INCOMPAT_FLEX_BG) != 0) {
    const std::uint8_t log_flex = s.u8<0x174>();
    // An exponent of 12 gives 4,096 groups, equal to EXT_MAX_GROUPS. From 13 up the width keeps
    // its default of 1, which also avoids an oversized shift.
    if (log_flex >= 13) {
      lim.emplace_back("Flex group width exceeds metadata budget");
    } else {
      sb.flex_group_size = std::uint64_t{1} << log_flex;
    }
  }
  // Must follow the last push into `lim`, or the gate could miss a limitation.
  sb.metadata_supported = lim.empty();

  const auto uuid = s.bytes<0x68, 16>();
  std::copy(uuid.begin(), uuid.end(), sb.uuid.begin());
  sb.checksum_seed = csum_seed ? s.le32<0x270>() : ext_crc32c(uuid, ~0u);

  sb.blocks_text = decimal_text(sb.block_count);
  sb.volume_bytes_text = decimal_text(*volume_bytes);
  sb.uuid_hex = kld::base::to_hex(uuid);
  sb.label_hex = kld::base::to_hex(s.bytes<0x78, 16>());
  sb.compat_text = hex_word_text(sb.compat);
  sb.incompat_text = hex_word_text(sb.incompat);
  sb.ro_compat_text = hex_word_text(sb.ro_compat);
  return sb;
}

ExtResult<std::optional<ExtSuperblock>> read_ext_superblock(
    const zephrin::block::BlockSource& volume, const StopCheck& stop) {
  if (volume.len() < 2 * EXT_SUPERBLOCK_OFFSET) return std::optional<ExtSuperblock>();
  auto bytes = read_ext_metadata(volume, EXT_SUPERBLOCK_OFFSET, EXT_SUPERBLOCK_BYTES, stop);
  if (!bytes) return std::unexpected(bytes.error());
  auto sb = parse_ext_superblock(*bytes, volume.len());
  if (sb) return std::optional<ExtSuperblock>(std::move(*sb));
  // A failed parse is ambiguous. Without the magic the view simply holds no EXT volume; with it,
  // the parser's reason must reach the caller.
  const auto magic = kld::base::fixed<0x3A>(*bytes);
  if (magic && magic->le16<0x38>() == 0xEF53) return std::unexpected(sb.error());
  return std::optional<ExtSuperblock>();
}

void write_json(JsonOut& o, const ExtSuperblock& sb) {
  o.raw("{\"flavor\":").string(ext_flavor_text(sb.flavor));
  o.raw(",\"block_size\":").u64(sb.block_size);
  o.raw(",\"blocks\":").string(sb.blocks_text);
  o.raw(",\"volume_bytes\":").string(sb.volume_bytes_text);
  o.raw(",\"inodes\":").u64(sb.inodes);
  o.raw(",\"first_data_block\":").u64(sb.first_data_block);
  o.raw(",\"blocks_per_group\":").u64(sb.blocks_per_group);
  o.raw(",\"inodes_per_group\":").u64(sb.inodes_per_group);
  o.raw(",\"groups\":").u64(sb.groups);
  o.raw(",\"inode_size\":").u64(sb.inode_size);
  o.raw(",\"first_non_reserved_inode\":").u64(sb.first_non_reserved_inode);
  o.raw(",\"descriptor_size\":").u64(sb.descriptor_size);
  o.raw(",\"uuid_hex\":").string(sb.uuid_hex);
  o.raw(",\"label_hex\":").string(sb.label_hex);
  o.raw(",\"compat\":").string(sb.compat_text);
  o.raw(",\"incompat\":").string(sb.incompat_text);
  o.raw(",\"ro_compat\":").string(sb.ro_compat_text);
  o.raw(",\"clean\":").boolean(sb.clean);
  o.raw(",\"journal_present\":").boolean(sb.journal_present);
  o.raw(",\"checksum\":").string(ext_checksum_text(sb.checksum));
  o.raw(",\"metadata_supported\":").boolean(sb.metadata_supported);
  o.raw(",\"unsupported\":").raw("[");
  for (std::size_t i = 0; i < sb.unsupported.size(); ++i) {
    if (i != 0) o.raw(",");
    o.string(sb.unsupported[i]);
  }
  o.raw("]}");
}

ExtSuperblockProber::ExtSuperblockProber(std::function<bool()> interactive_stop)
    : interactive_stop_(std::move(interactive_stop)) {}

zephrin::fs::FsResult<zephrin::fs::ProbeMatch> ExtSuperblockProber::probe(
    const zephrin::block::BlockSource& source) const {
  // The hook is tested first because calling an empty std::function throws.
  const StopCheck stop = [this] { return interactive_stop_ && interactive_stop_(); };
  auto sb = read_ext_superblock(source, stop);
  if (!sb)
    return std::unexpected(zephrin::fs::FsError::malformed("EXT superblock", sb.error().message()));
  zephrin::fs::ProbeMatch match;
  match.kind = zephrin::fs::FileSystemKind::Ext;
  if (!*sb) {
    match.confidence = 0;
    match.findings.push_back({"EXT superblock signature absent", false});
    return match;
  }
  const ExtSuperblock& s = **sb;
  match.confidence = EXT_PROBE_CONFIDENCE;
  match.findings.push_back(
      {fmt::format("{}: validated EXT superblock geometry", ext_flavor_text(s.flavor)), true});
  if (s.checksum == ExtChecksumState::Verified)
    match.findings.push_back({"EXT superblock checksum verified", true});
  // Limitations become negative findings but leave the confidence unchanged, as the volume is
  // still recognised as EXT.
  for (const std::string& text : s.unsupported) match.findings.push_back({text, false});
  return match;
}

}  // namespace kld::engine::ext
