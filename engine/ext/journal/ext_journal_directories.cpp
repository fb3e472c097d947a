// The directory stage of the journal versions: the live directories among
// one transaction's inode versions, the blocks their inodes describe, the
// copies of those blocks the same transaction logged parsed into directory
// and name versions, names linked to the transaction's inode versions and,
// where the parent links reach the root, given a rooted path.
#include <algorithm>
#include <deque>

#include "base/bytes.h"
#include "base/hex.h"
#include "engine/ext/journal/ext_journal_versions.h"
#include "engine/ext/volume/ext_directory_block.h"
#include "engine/ext/volume/ext_inode.h"

namespace kld::engine::ext {

namespace {

ExtError refusal(std::string_view reason) { return ExtError::historical(reason); }
ExtError budget(std::string_view what) { return ExtError::historical_budget(what); }

bool in_reserved(std::span<const BlockRange> reserved, std::uint64_t block) {
  auto it = std::partition_point(reserved.begin(), reserved.end(),
                                 [&](const BlockRange& r) { return r.end <= block; });
  return it != reserved.end() && it->start <= block;
}

struct HistoricalEntry {
  std::string name;  // raw bytes
  std::uint32_t offset = 0;
  std::uint32_t inode = 0;
  bool file_type_present = false;
  std::uint8_t file_type = 0;
};

struct ParsedBlock {
  std::vector<HistoricalEntry> entries;
  std::optional<std::uint32_t> dotdot;  // logical block 0 only
};

// The records of one historical directory block up to its usable length.
ExtResult<ParsedBlock> parse_historical_records(const ExtSuperblock& sb, std::uint32_t directory,
                                                std::span<const std::uint8_t> block,
                                                std::size_t usable, bool first_block) {
  const bool typed = sb.has_filetype();
  ParsedBlock out;
  bool dot = false;
  std::set<std::string> names;
  kld::base::ByteReader rd(block);
  for (std::size_t at = 0; at < usable;) {
    const std::size_t left = usable - at;
    if (left < 8) return std::unexpected(refusal("truncated directory record"));
    const std::uint32_t inode = rd.le32(at);
    const std::uint16_t length = rd.le16(at + 4);
    if (!rd.ok() || length < 8 || length > left || length % 4 != 0)
      return std::unexpected(refusal("directory record bounds"));
    if (inode == 0) {
      if (first_block && at < 13) return std::unexpected(refusal("missing directory dot record"));
      at += length;
      continue;
    }
    const std::size_t name_length = typed ? rd.u8(at + 6) : rd.le16(at + 6);
    const std::uint8_t type = typed ? rd.u8(at + 7) : 0;
    if (!rd.ok() || name_length < 1 || name_length > 255 || (typed && type >= 8) ||
        length < 8 + ((name_length + 3) & ~std::size_t{3}) || inode > sb.inodes)
      return std::unexpected(refusal("directory name/type/inode bounds"));
    const auto raw = block.subspan(at + 8, name_length);
    if (std::any_of(raw.begin(), raw.end(), [](std::uint8_t b) { return b == 0 || b == '/'; }))
      return std::unexpected(refusal("invalid name bytes"));
    const std::string name(raw.begin(), raw.end());
    const bool directory_type = dirent_type_matches_kind(typed, type, KIND_DIRECTORY);
    if (first_block && at == 0) {
      if (name != "." || length != 12 || inode != directory || !directory_type)
        return std::unexpected(refusal("invalid directory self dot"));
      dot = true;
    } else if (first_block && at == 12) {
      const bool parent_ok = inode == 2 || (directory != 2 && inode >= sb.first_non_reserved_inode);
      if (name != ".." || !parent_ok || !directory_type)
        return std::unexpected(refusal("invalid directory parent dotdot"));
      out.dotdot = inode;
    } else {
      if (name == "." || name == ".." || inode < sb.first_non_reserved_inode ||
          !names.insert(name).second)
        return std::unexpected(refusal("dot, reserved inode or duplicate name"));
      out.entries.push_back({name, static_cast<std::uint32_t>(at), inode, typed, type});
    }
    at += length;
  }
  if (first_block && (!dot || !out.dotdot)) return std::unexpected(refusal("missing dot/dotdot"));
  return out;
}

struct PendingVersion {
  ExtDirectoryVersion version;
  ParsedBlock parsed;
};

class DirectoryStage {
 public:
  DirectoryStage(const JournalStageInputs& in, const JournalRing& ring, const TransactionView& t,
                 const RevokeIndex& revokes, ExtJournalVersions& out, std::uint64_t& map_blocks,
                 std::uint64_t& name_bytes)
      : in_(in),
        sb_(in.sb),
        ring_(ring),
        t_(t),
        seq_(t.transaction.sequence),
        revokes_(revokes),
        out_(out),
        map_blocks_(map_blocks),
        name_bytes_(name_bytes) {}
  ExtResult<void> run();

 private:
  ExtResult<void> stop_error() const { return ext_budget_error(in_.stop); }
  const ExtInodeVersion& version_of(std::uint32_t inode) const {
    return out_.inode_versions[t_.inodes.at(inode).version_index];
  }
  // A live directory version of this transaction.
  bool live_directory(std::uint32_t inode) const {
    if (t_.inodes.count(inode) == 0) return false;
    const ExtInodeVersion& v = version_of(inode);
    return v.kind == KIND_DIRECTORY && v.links != 0 && v.deletion_time == 0;
  }
  ExtResult<void> issue(std::uint32_t inode, std::optional<std::uint64_t> target,
                        std::string reason) {
    return push_version_issue(out_, seq_, inode, target, std::move(reason));
  }
  ExtResult<void> collect();
  ExtResult<void> parse_blocks();
  ExtResult<void> link_parents();
  ExtResult<void> root_paths();
  ExtResult<void> emit();

  const JournalStageInputs& in_;
  const ExtSuperblock& sb_;
  const JournalRing& ring_;
  const TransactionView& t_;
  const std::uint32_t seq_;
  const RevokeIndex& revokes_;
  ExtJournalVersions& out_;
  std::uint64_t& map_blocks_;
  std::uint64_t& name_bytes_;

  std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> kept_;  // directory, blocks
  std::vector<std::pair<std::uint64_t, std::uint32_t>> owners_;             // block, directory
  std::set<std::uint32_t> ambiguous_, bad_;
  std::vector<PendingVersion> pending_;
  std::map<std::uint32_t, std::uint32_t> dotdot_;
  std::map<std::uint32_t, std::uint32_t> references_;
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::string>>> children_;
  std::map<std::uint32_t, std::string> paths_;
};

ExtResult<void> DirectoryStage::collect() {
  for (const auto& [inode, seen] : t_.inodes) {
    if (auto b = stop_error(); !b) return b;
    if (!live_directory(inode)) continue;
    auto blocks = check_historical_directory(sb_, ring_, in_.groups.reserved, seen.slot);
    if (!blocks) {
      if (auto r = issue(inode, std::nullopt, blocks.error().message()); !r) return r;
      continue;
    }
    map_blocks_ += blocks->size();
    if (map_blocks_ > DIRECTORY_MAP_BLOCKS_MAX)
      return std::unexpected(budget("inline directory map blocks"));
    for (std::uint64_t b : *blocks) owners_.emplace_back(b, inode);
    kept_.emplace_back(inode, std::move(*blocks));
  }
  // Every directory naming a block another one names is ambiguous.
  std::sort(owners_.begin(), owners_.end());
  for (std::size_t i = 0; i < owners_.size();) {
    std::size_t end = i + 1;
    while (end < owners_.size() && owners_[end].first == owners_[i].first) ++end;
    if (owners_[end - 1].second != owners_[i].second)
      for (std::size_t k = i; k < end; ++k) ambiguous_.insert(owners_[k].second);
    i = end;
  }
  return {};
}

ExtResult<void> DirectoryStage::parse_blocks() {
  std::map<std::uint32_t, std::set<std::string>> names;  // directory -> names across blocks
  for (const auto& [directory, blocks] : kept_) {
    if (auto b = stop_error(); !b) return b;
    if (ambiguous_.count(directory) != 0) {
      auto r = issue(directory, std::nullopt,
                     refusal("ambiguous historical directory block owner").message());
      if (!r) return r;
      continue;
    }
    const ExtInodeVersion& dv = version_of(directory);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (auto b = stop_error(); !b) return b;
      const auto copy = t_.copies.find(blocks[i]);
      if (copy == t_.copies.end()) continue;
      if (out_.directory_versions.size() + pending_.size() >= DIRECTORY_VERSIONS_MAX)
        return std::unexpected(budget("directory block versions"));
      const JournalBlockBytes logged = unescape_journal_block(ring_, *copy->second);
      auto tail = check_directory_tail(sb_, directory, dv.generation, logged.bytes());
      ExtResult<ParsedBlock> parsed =
          tail ? parse_historical_records(sb_, directory, logged.bytes(), tail->usable, i == 0)
          : tail.error().kind() == ExtError::Kind::Directory
              ? ExtResult<ParsedBlock>(std::unexpected(refusal(tail.error().reason())))
              : ExtResult<ParsedBlock>(std::unexpected(tail.error()));
      if (!parsed) {
        if (parsed.error().kind() != ExtError::Kind::Historical)
          return std::unexpected(parsed.error());
        bad_.insert(directory);
        if (auto r = issue(directory, blocks[i], parsed.error().message()); !r) return r;
        continue;
      }
      for (const auto& e : parsed->entries)
        if (!names[directory].insert(e.name).second) bad_.insert(directory);
      PendingVersion p;
      p.version.sequence = seq_;
      p.version.inode = directory;
      p.version.generation = dv.generation;
      p.version.owner_version_index = t_.inodes.at(directory).version_index;
      p.version.target_fs_block = decimal_text(blocks[i]);
      p.version.journal_block = copy->second->journal_block;
      p.version.source_offset = copy->second->source_offset;
      p.version.logical_block = static_cast<std::uint32_t>(i);
      p.version.block_checksum = tail->checksum;
      p.version.parent_dotdot_inode = parsed->dotdot;
      p.version.other_sequence_revoke_seen = revoked_by_other_sequence(revokes_, blocks[i], seq_);
      p.parsed = std::move(*parsed);
      pending_.push_back(std::move(p));
    }
  }
  for (std::uint32_t directory : bad_) {
    auto r = issue(directory, std::nullopt,
                   refusal("directory observed blocks invalid or duplicate name").message());
    if (!r) return r;
  }
  std::erase_if(pending_,
                [&](const PendingVersion& p) { return bad_.count(p.version.inode) != 0; });
  return {};
}

ExtResult<void> DirectoryStage::link_parents() {
  for (const auto& p : pending_) {
    if (p.parsed.dotdot) dotdot_[p.version.inode] = *p.parsed.dotdot;
    for (const auto& e : p.parsed.entries) {
      if (!live_directory(e.inode) ||
          !dirent_type_matches_kind(e.file_type_present, e.file_type, KIND_DIRECTORY))
        continue;
      ++references_[e.inode];
      children_[p.version.inode].emplace_back(e.inode, e.name);
    }
  }
  for (const auto& [child, count] : references_) {
    if (count < 2) continue;
    auto r = issue(child, std::nullopt, refusal("ambiguous directory parent references").message());
    if (!r) return r;
  }
  return {};
}

ExtResult<void> DirectoryStage::root_paths() {
  const auto root = dotdot_.find(2);
  if (root == dotdot_.end() || root->second != 2) return {};
  paths_[2] = "/";
  std::deque<std::pair<std::uint32_t, std::uint64_t>> queue{{2, 0}};
  while (!queue.empty()) {
    const auto [directory, depth] = queue.front();
    queue.pop_front();
    if (depth > ROOTED_PATH_DEPTH_MAX) continue;
    for (const auto& [child, name] : children_[directory]) {
      if (child == 2 || references_[child] != 1 || paths_.count(child) != 0) continue;
      if (auto up = dotdot_.find(child); up != dotdot_.end() && up->second != directory) continue;
      auto path = join_ext_path(paths_[directory], escape_name_display(name));
      if (!path) return std::unexpected(path.error());
      paths_[child] = std::move(*path);
      queue.emplace_back(child, depth + 1);
    }
  }
  return {};
}

ExtResult<void> DirectoryStage::emit() {
  for (auto& p : pending_) {
    if (auto b = stop_error(); !b) return b;
    const auto index = static_cast<std::uint32_t>(out_.directory_versions.size());
    const std::uint32_t directory = p.version.inode;
    const std::uint64_t block_offset =
        ring_.block_offsets[p.version.journal_block] + ring_.view_base;
    const auto path = paths_.find(directory);
    for (const auto& e : p.parsed.entries) {
      if (auto b = stop_error(); !b) return b;
      if (out_.names.size() >= NAME_VERSIONS_MAX)
        return std::unexpected(budget("historical names"));
      ExtNameVersion n;
      n.sequence = seq_;
      n.integrity = t_.transaction.integrity;
      n.parent_inode = directory;
      n.parent_generation = p.version.generation;
      n.directory_version_index = index;
      n.inode = e.inode;
      n.name_hex = kld::base::to_hex(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(e.name.data()), e.name.size()));
      n.name_display = escape_name_display(e.name);
      if (path != paths_.end()) {
        auto rooted = join_ext_path(path->second, n.name_display);
        if (!rooted) return std::unexpected(rooted.error());
        n.rooted_path_display = std::move(*rooted);
      }
      name_bytes_ +=
          n.name_display.size() + n.rooted_path_display.value_or("").size() + 2 * e.name.size();
      if (name_bytes_ > NAME_PATH_BYTES_MAX)
        return std::unexpected(budget("historical name/path bytes"));
      n.record_offset = e.offset;
      n.source_offset = decimal_text(block_offset + e.offset);
      if (e.file_type_present) n.entry_type = e.file_type;
      if (t_.inodes.count(e.inode) == 0) {
        n.match_status = ExtNameMatchStatus::MissingInodeVersion;
      } else {
        const ExtInodeVersion& v = version_of(e.inode);
        if (v.links == 0 || v.deletion_time != 0 ||
            !dirent_type_matches_kind(e.file_type_present, e.file_type, v.kind)) {
          n.match_status = ExtNameMatchStatus::UnlinkedOrTypeConflict;
        } else {
          n.match_status = ExtNameMatchStatus::LinkedInodeVersion;
          n.target_version_index = t_.inodes.at(e.inode).version_index;
          n.historical_generation = v.generation;
        }
      }
      out_.names.push_back(std::move(n));
    }
    out_.directory_versions.push_back(std::move(p.version));
  }
  return {};
}

ExtResult<void> DirectoryStage::run() {
  if (auto r = collect(); !r) return r;
  if (auto r = parse_blocks(); !r) return r;
  if (auto r = link_parents(); !r) return r;
  if (auto r = root_paths(); !r) return r;
  return emit();
}

}  // namespace

ExtResult<std::vector<std::uint64_t>> check_historical_directory(
    const ExtSuperblock& sb, const JournalRing& ring, std::span<const BlockRange> reserved,
    std::span<const std::uint8_t> slot) {
  const auto s = kld::base::fixed<128>(slot);
  if (!s) return std::unexpected(refusal("directory encoding outside inline scope"));
  const std::uint32_t flags = s->le32<32>();
  if ((flags & ~INODE_FLAG_EXTENTS) != 0 || s->le32<104>() != 0 || s->le16<118>() != 0)
    return std::unexpected(refusal("directory encoding outside inline scope"));
  const std::uint64_t bs = sb.block_size;
  const std::uint64_t size = s->le32<4>();
  if (size == 0 || size % bs != 0 || size / bs > HISTORICAL_DIRECTORY_BLOCKS_MAX ||
      s->le16<116>() != 0)
    return std::unexpected(refusal("directory size/accounting outside inline scope"));
  if (std::uint64_t{s->le32<28>()} * 512 != size)
    return std::unexpected(refusal("directory i_blocks mismatch"));
  const std::uint64_t n = size / bs;
  std::vector<std::uint64_t> blocks;
  if ((flags & INODE_FLAG_EXTENTS) != 0) {
    if ((sb.incompat & INCOMPAT_EXTENTS) == 0 || s->le16<40>() != 0xF30A || s->le16<46>() != 0)
      return std::unexpected(refusal("directory external or invalid extent root"));
    const std::uint16_t entries = s->le16<42>();
    if (entries < 1 || entries > 4 || s->le16<44>() != 4)
      return std::unexpected(refusal("directory extent root count"));
    kld::base::ByteReader rd(slot);
    for (std::uint16_t i = 0; i < entries; ++i) {
      const std::size_t at = 52 + 12 * std::size_t{i};
      const std::uint64_t first = rd.le32(at);
      const std::uint64_t length = rd.le16(at + 4);
      const std::uint64_t start = std::uint64_t{rd.le16(at + 6)} << 32 | rd.le32(at + 8);
      if (!rd.ok() || length == 0 || length > 32768 || first != blocks.size() ||
          first + length > n || start + length > sb.block_count)
        return std::unexpected(refusal("directory extent coverage"));
      for (std::uint64_t k = 0; k < length; ++k) blocks.push_back(start + k);
    }
    if (blocks.size() < n) return std::unexpected(refusal("directory incomplete inline mapping"));
  } else {
    if (n > 12 || s->le32<88>() != 0 || s->le32<92>() != 0 || s->le32<96>() != 0)
      return std::unexpected(refusal("directory external indirect mapping"));
    kld::base::ByteReader rd(slot);
    for (std::uint64_t i = 0; i < 12; ++i) {
      const std::uint32_t pointer = rd.le32(40 + 4 * i);
      if (i < n) {
        blocks.push_back(pointer);
      } else if (pointer != 0) {
        (void)rd.ok();
        return std::unexpected(refusal("directory beyond EOF pointer"));
      }
    }
    if (!rd.ok()) return std::unexpected(refusal("directory external indirect mapping"));
  }
  std::vector<std::uint64_t> sorted = blocks;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::uint64_t b = sorted[i];
    if (b == 0 || b < sb.first_data_block || b >= sb.block_count || ring.is_journal_block(b) ||
        in_reserved(reserved, b) || (i > 0 && sorted[i - 1] == b))
      return std::unexpected(
          refusal("directory mapping outside volume, alias or reserved metadata"));
  }
  return blocks;
}

ExtResult<void> build_directory_versions(const JournalStageInputs& in, const JournalRing& ring,
                                         const TransactionView& t, const RevokeIndex& revokes,
                                         ExtJournalVersions& report, std::uint64_t& map_blocks,
                                         std::uint64_t& name_bytes) {
  return DirectoryStage(in, ring, t, revokes, report, map_blocks, name_bytes).run();
}

}  // namespace kld::engine::ext
