/*
 * Rebuilds inode versions from the inode-table blocks logged by journal transactions, then relates
 * them to today's inodes. A run first maps table blocks to groups and gathers the revokes, then
 * takes the transactions one by one. Within a transaction the table blocks come first, because the
 * directory stage links names to the inode slots they yield. The comparison with current slots
 * follows the last transaction, and the generation relations follow that comparison, whose result
 * they read. Slots that fail a check become issues and the run goes on, while a reached budget or
 * a stop ends it with an error. The free functions below are shared with the directory stage
 * through the header.
 */
#include "engine/ext/journal/ext_journal_versions.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/decimal.h"
#include "engine/ext/volume/ext_groups.h"
#include "engine/ext/volume/ext_inode.h"

namespace kld::engine::ext {

namespace {

ExtError refusal(std::string_view reason) { return ExtError::historical(reason); }
ExtError budget(std::string_view what) { return ExtError::historical_budget(what); }

struct TableGroup {
  std::uint32_t group = 0;
  std::uint64_t blocks = 0;
};

// Good for one run: run() moves out_ away, and the counters and maps are not reset. The inputs,
// superblock and ring are held by reference and must outlive the object.
class VersionBuild {
 public:
  VersionBuild(const JournalStageInputs& in, const JournalRing& ring)
      : in_(in), sb_(in.sb), ring_(ring) {}
  ExtResult<ExtJournalVersions> run(std::span<const ExtJournalTransaction> transactions);

 private:
  ExtResult<void> stop_error() const { return ext_budget_error(in_.stop); }
  ExtResult<void> transaction(const ExtJournalTransaction& t);
  ExtResult<void> table_block(const ExtJournalTransaction& t, std::uint64_t target,
                              const ExtJournalCopy& copy, const TableGroup& g,
                              std::uint64_t table_first,
                              std::map<std::uint32_t, TransactionInode>& seen);
  ExtResult<void> compare_current();
  ExtResult<void> relate();

  const JournalStageInputs& in_;
  const ExtSuperblock& sb_;
  const JournalRing& ring_;
  std::map<std::uint64_t, TableGroup> tables_;  // inode-table first block -> its group
  RevokeIndex revokes_;
  ExtJournalVersions out_;
  // Both counters go by reference into each build_directory_versions call, so they add up over the
  // whole run instead of starting again with a transaction.
  std::uint64_t map_blocks_ = 0;
  std::uint64_t name_bytes_ = 0;
};

ExtResult<void> VersionBuild::table_block(const ExtJournalTransaction& t, std::uint64_t target,
                                          const ExtJournalCopy& copy, const TableGroup& g,
                                          std::uint64_t table_first,
                                          std::map<std::uint32_t, TransactionInode>& seen) {
  const JournalBlockBytes logged = unescape_journal_block(ring_, copy);
  const auto bytes = logged.bytes();
  const std::uint64_t size = sb_.inode_size;
  const std::uint64_t before = std::uint64_t{g.group} * sb_.inodes_per_group;
  // The last group may hold fewer inodes than the others: with 2000 inodes and 1500 per group,
  // group 1 has 500 valid slots. The comparison comes first because the unsigned subtraction would
  // wrap for a group that starts past the end.
  const std::uint64_t valid =
      before >= sb_.inodes ? 0 : std::min<std::uint64_t>(sb_.inodes_per_group, sb_.inodes - before);
  const std::uint64_t base = (target - table_first) * sb_.block_size;
  for (std::uint64_t o = 0; o + size <= bytes.size(); o += size) {
    if (auto b = stop_error(); !b) return b;
    // Counted before the skips below, so empty, reserved and surplus slots use up the budget too.
    // Slot 16,384 passes and the next one ends the run.
    if (++out_.inode_table_slots_checked > VERSION_SLOTS_MAX)
      return std::unexpected(budget("inode slots"));
    // For the third block of a table (distance 2), 1024-byte blocks and 256-byte slots, base is
    // 2048 and the first slot has k = 8. Inode numbers start at 1, hence the + 1 below.
    const std::uint64_t k = (base + o) / size;
    if (k >= valid) continue;
    const auto inode = static_cast<std::uint32_t>(before + k + 1);
    // The root directory, inode 2, lies in the reserved range but is kept, since rooted paths
    // start there.
    if (inode < sb_.first_non_reserved_inode && inode != 2) continue;
    const auto slot = bytes.subspan(static_cast<std::size_t>(o), static_cast<std::size_t>(size));
    auto shape = check_historical_inode(sb_, inode, slot);
    if (!shape) {
      if (auto p = push_version_issue(out_, t.sequence, inode, target, shape.error().message()); !p)
        return p;
      continue;
    }
    if (!*shape) continue;
    if (out_.inode_versions.size() >= INODE_VERSIONS_MAX)
      return std::unexpected(budget("inode versions"));
    kld::base::ByteReader rd(slot);
    ExtInodeVersion v;
    v.sequence = t.sequence;
    v.integrity = t.integrity;
    v.inode = inode;
    v.generation = rd.le32(100);
    v.kind = std::string((*shape)->kind);
    v.mode = rd.le16(0);
    v.links = rd.le16(26);
    v.deletion_time = rd.le32(20);
    v.logical_bytes = decimal_text((*shape)->logical_bytes);
    v.flags = hex_word_text(rd.le32(32));
    if (!rd.ok()) return std::unexpected(refusal("inode slot bounds"));
    // Verified needs no second test here: check_historical_inode has already refused a slot whose
    // checksum does not match.
    v.inode_checksum =
        sb_.metadata_csum() ? ExtChecksumState::Verified : ExtChecksumState::NotPresent;
    v.target_table_block = decimal_text(target);
    v.journal_block = copy.journal_block;
    // The offset is that of the slot within the source, not within the journal; slot_offset below
    // is relative to the logged block.
    v.source_offset = decimal_text(ring_.block_offsets[copy.journal_block] + ring_.view_base + o);
    v.slot_offset = static_cast<std::uint32_t>(o);
    v.other_sequence_revoke_seen = revoked_by_other_sequence(revokes_, target, t.sequence);
    // Taken before the push, so it is the position the new version gets. The directory stage
    // refers to versions by this index.
    const auto index = static_cast<std::uint32_t>(out_.inode_versions.size());
    out_.inode_versions.push_back(std::move(v));
    // The slot bytes are copied because logged, which may own them, is gone when this method
    // returns, while seen is read later by the directory stage.
    if (!seen.emplace(inode, TransactionInode{index, {slot.begin(), slot.end()}}).second)
      return std::unexpected(refusal("duplicate inode slot in transaction"));
  }
  return {};
}

ExtResult<void> VersionBuild::transaction(const ExtJournalTransaction& t) {
  if (auto b = stop_error(); !b) return b;
  const auto copies = index_copies_by_target(t.copies);
  std::map<std::uint32_t, TransactionInode> seen;
  for (const auto& [target, copy] : copies) {
    // Finds the last table that starts at or before the target. With 50-block tables at 100 and
    // 300, target 120 belongs to the first, target 200 is 100 blocks past its start and is
    // skipped, and target 60 precedes both.
    auto it = tables_.upper_bound(target);
    if (it == tables_.begin()) continue;
    --it;
    if (target - it->first >= it->second.blocks) continue;  // left to the directory stage
    if (auto r = table_block(t, target, *copy, it->second, it->first, seen); !r) return r;
  }
  // Built after the loop, when seen is complete. Copies are visited by block number, so a
  // directory block may well come before the table block that describes its owner.
  const TransactionView view{t, copies, seen};
  return build_directory_versions(in_, ring_, view, revokes_, out_, map_blocks_, name_bytes_);
}

ExtResult<void> VersionBuild::compare_current() {
  std::set<std::uint32_t> inodes;
  for (const auto& v : out_.inode_versions) inodes.insert(v.inode);
  if (inodes.size() > CURRENT_INODES_MAX)
    return std::unexpected(budget("distinct current inode observations"));
  std::map<std::uint32_t, std::optional<std::vector<std::uint8_t>>> bitmaps;
  for (std::uint32_t inode : inodes) {
    if (auto b = stop_error(); !b) return b;
    // Inodes count from 1: with 32 per group, inode 32 is in group 0 and inode 33 in group 1.
    const std::uint32_t group = (inode - 1) / sb_.inodes_per_group;
    if (group >= in_.groups.descriptors.size())
      return std::unexpected(refusal("historical inode selection outside volume"));
    auto bm = bitmaps.find(group);
    if (bm == bitmaps.end()) {
      // Tested for a group not met before, so further inodes of a loaded group cost nothing. 128
      // bitmaps are kept and a 129th ends the run.
      if (bitmaps.size() >= CURRENT_BITMAP_GROUPS_MAX)
        return std::unexpected(budget("current inode bitmap groups"));
      auto read = check_reserved_inodes_allocated(in_.volume, sb_, group,
                                                  in_.groups.descriptors[group], in_.stop);
      if (!read) return std::unexpected(read.error());
      bm = bitmaps.emplace(group, std::move(*read)).first;
    }
    std::optional<std::span<const std::uint8_t>> bitmap;
    if (bm->second) bitmap = std::span<const std::uint8_t>(*bm->second);
    auto record = decode_ext_inode(in_.volume, sb_, inode, in_.groups.descriptors[group], bitmap,
                                   in_.view_base, in_.stop);
    ExtCurrentInode current;
    current.inode = inode;
    // A current inode that fails its metadata checks is a finding, kept with its reason. Any other
    // kind of error ends the run.
    if (record) {
      current.metadata = std::move(*record);
    } else if (record.error().kind() == ExtError::Kind::Metadata) {
      current.reason = record.error().message();
    } else {
      return std::unexpected(record.error());
    }
    out_.current.push_back(std::move(current));
  }
  return {};
}

ExtResult<void> VersionBuild::relate() {
  std::map<std::uint32_t, std::optional<std::uint32_t>> generation_now;
  for (const auto& c : out_.current)
    generation_now[c.inode] = c.metadata ? c.metadata->generation : std::nullopt;
  std::map<std::uint32_t, std::set<std::uint32_t>> nonzero;  // inode -> nonzero generations seen
  for (const auto& v : out_.inode_versions)
    if (v.generation != 0) nonzero[v.inode].insert(v.generation);
  for (auto& v : out_.inode_versions) {
    if (auto b = stop_error(); !b) return b;
    const auto now = generation_now[v.inode];
    // A zero generation identifies nothing, so it is not compared, nor is an inode whose current
    // slot could not be decoded.
    if (!now || *now == 0 || v.generation == 0) {
      v.generation_relation = ExtGenerationRelation::UnknownOrZero;
    } else {
      v.generation_relation = v.generation == *now ? ExtGenerationRelation::SameNonzeroGeneration
                                                   : ExtGenerationRelation::DifferentGeneration;
    }
    // With generations 7 and 8 seen for one inode, both versions are marked; a version with
    // generation 0 is not, whatever the others hold.
    v.other_generation_observed = v.generation != 0 && nonzero[v.inode].size() > 1;
  }
  using Key = std::pair<std::uint32_t, std::uint32_t>;  // inode, generation
  using Place =
      std::tuple<std::uint32_t, std::uint32_t, std::string>;  // parent, its generation, name
  // The set drops repeats, so one name logged by several transactions is one place. A second name,
  // another parent or a reused parent number with a new generation makes two.
  std::map<Key, std::set<Place>> places;
  for (const auto& n : out_.names)
    if (n.historical_generation && *n.historical_generation != 0)
      places[{n.inode, *n.historical_generation}].insert(
          {n.parent_inode, n.parent_generation, n.name_hex});
  for (auto& n : out_.names) {
    if (auto b = stop_error(); !b) return b;
    n.alternate_name_same_nonzero_generation_seen =
        n.historical_generation && *n.historical_generation != 0 &&
        places[{n.inode, *n.historical_generation}].size() >= 2;
  }
  return {};
}

ExtResult<ExtJournalVersions> VersionBuild::run(
    std::span<const ExtJournalTransaction> transactions) {
  for (std::uint32_t g = 0; g < in_.groups.descriptors.size(); ++g) {
    const auto& d = in_.groups.descriptors[g];
    tables_[d.inode_table] = {g, d.inode_table_blocks};
  }
  // Gathered over the whole journal before the first version is built, because a version is also
  // marked when a later transaction revoked its block.
  for (const auto& t : transactions)
    for (const auto& r : t.revokes)
      revokes_[parse_journal_target(r.target_fs_block)].insert(t.sequence);
  // Room for every slot the copies could hold, up to the budget: the list
  // is thousands of records long and would otherwise move each time it grows.
  std::size_t copies = 0;
  for (const auto& t : transactions) copies += t.copies.size();
  const std::size_t per_block = sb_.inode_size == 0 ? 0 : sb_.block_size / sb_.inode_size;
  out_.inode_versions.reserve(std::min(INODE_VERSIONS_MAX, copies * per_block));
  for (const auto& t : transactions)
    if (auto r = transaction(t); !r) return std::unexpected(r.error());
  if (auto r = compare_current(); !r) return std::unexpected(r.error());
  if (auto r = relate(); !r) return std::unexpected(r.error());
  return std::move(out_);
}

}  // namespace

ExtResult<ExtJournalVersions> build_journal_versions(
    const JournalStageInputs& in, const JournalRing& ring,
    std::span<const ExtJournalTransaction> transactions) {
  return VersionBuild(in, ring).run(transactions);
}

ExtResult<std::optional<HistoricalInodeShape>> check_historical_inode(
    const ExtSuperblock& sb, std::uint32_t inode, std::span<const std::uint8_t> slot) {
  const auto head = kld::base::fixed<128>(slot);
  if (!head) return std::unexpected(refusal("inode slot bounds"));
  const bool zero = std::all_of(slot.begin(), slot.end(), [](std::uint8_t b) { return b == 0; });
  const std::uint16_t mode = head->le16<0>();
  // Mode 0 alone makes a slot empty, even if its size or link count is still set.
  if (zero || mode == 0) return std::optional<HistoricalInodeShape>();
  const std::string_view kind = ext_inode_kind(mode);
  if (kind == KIND_UNKNOWN) return std::unexpected(refusal("inode mode"));
  if (inode == 2 && kind != KIND_DIRECTORY) return std::unexpected(refusal("root inode type"));
  std::uint32_t extra = 0;
  // In a 256-byte slot the extra size may be up to 128 in steps of 4: 32 passes, 30 and 132 are
  // refused. This must come before the checksum test, which is given the value.
  if (slot.size() > 128) {
    kld::base::ByteReader rd(slot);
    extra = rd.le16(128);
    if (!rd.ok() || extra % 4 != 0 || extra > slot.size() - 128)
      return std::unexpected(refusal("inode extra size"));
  }
  if (sb.metadata_csum() && !inode_checksum_matches(sb, inode, slot, extra))
    return std::unexpected(refusal("historical inode CRC32C"));
  if (head->le16<26>() != 0 && head->le32<20>() != 0)
    return std::unexpected(refusal("linked inode with deletion time"));
  std::uint64_t size = head->le32<4>();
  // The high word counts for regular files alone. Low 0 and high 1 give 4,294,967,296 bytes for a
  // file and 0 for a directory.
  if (kind == KIND_REGULAR) size |= std::uint64_t{head->le32<108>()} << 32;
  return std::optional<HistoricalInodeShape>(HistoricalInodeShape{kind, size});
}

JournalBlockBytes unescape_journal_block(const JournalRing& ring, const ExtJournalCopy& copy) {
  const auto view = ring.block(copy.journal_block);
  // This result borrows the ring's bytes, so it must not outlive the ring.
  if (!copy.escaped) return JournalBlockBytes(view);
  std::vector<std::uint8_t> owned(view.begin(), view.end());
  kld::base::put_be<std::uint32_t>(owned, 0, JBD2_MAGIC);
  return JournalBlockBytes(std::move(owned));
}

std::uint64_t parse_journal_target(std::string_view text) {
  return kld::base::parse_u64_decimal(text).value_or(~std::uint64_t{0});
}

ExtResult<void> push_version_issue(ExtJournalVersions& report, std::uint32_t sequence,
                                   std::uint32_t inode, std::optional<std::uint64_t> target,
                                   std::string reason) {
  if (report.issues.size() >= VERSION_ISSUES_MAX) return std::unexpected(budget("issues"));
  std::optional<std::string> block;
  if (target) block = decimal_text(*target);
  report.issues.push_back({sequence, inode, std::move(block), std::move(reason)});
  return {};
}

bool revoked_by_other_sequence(const RevokeIndex& revokes, std::uint64_t block,
                               std::uint32_t sequence) {
  const auto it = revokes.find(block);
  if (it == revokes.end()) return false;
  // The transaction's own revoke does not count: for sequence 50, the set {50} answers false and
  // {50, 52} true.
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](std::uint32_t s) { return s != sequence; });
}

}  // namespace kld::engine::ext
