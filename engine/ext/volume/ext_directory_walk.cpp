/*
 * Walks the live directory tree of an ext volume breadth-first from inode 2, collects live and old
 * names with the state of the inodes behind them, and writes the result as JSON. Each queued
 * directory is mapped to its blocks, the blocks are parsed, and their records become result rows;
 * live subdirectories join the queue. Caches, claimed byte ranges and budget counters last for one
 * walk. Contradictions in live structures and spent budgets end the walk with an error, while a
 * directory out of scope is recorded as skipped. Flags that need the whole tree are set once the
 * queue is empty.
 */
#include "engine/ext/volume/ext_directory_walk.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/decimal.h"
#include "base/hex.h"
#include "engine/ext/volume/ext_admission.h"

namespace kld::engine::ext {

namespace {

using kld::base::checked_add;

ExtError invalid(std::string_view reason) { return ExtError::directory(reason); }
ExtError budget(std::string_view what) { return ExtError::directory_budget(what); }

// The path is already in display form, and the parent is the inode number that the directory's
// ".." entry must hold.
struct QueueEntry {
  std::string path;
  std::uint64_t depth = 0;
  std::uint32_t inode = 0;
  std::uint32_t parent = 0;
};

// A record of a directory block with where its block lies.
struct GatheredRecord {
  DirectoryRecord record;
  std::uint64_t block_volume_offset = 0;
  ExtChecksumState checksum = ExtChecksumState::NotPresent;
};

// Good for one run: run() moves the result out and the counters are not reset. The constructor
// arguments are kept as references and must outlive the object.
class DirectoryWalk {
 public:
  DirectoryWalk(const zephrin::block::BlockSource& volume, std::uint64_t base,
                const ExtSuperblock& sb, const ExtGroupSet& groups, const StopCheck& stop)
      : volume_(volume), base_(base), sb_(sb), groups_(groups), stop_(stop) {}

  ExtResult<ExtDirectoryTraversal> run();

 private:
  // The cached or newly decoded record; nullptr for one whose metadata is invalid.
  ExtResult<const ExtInodeRecord*> lookup_walk_inode(std::uint32_t n);
  ExtResult<const ExtInodeRecord*> load_walk_inode(std::uint32_t n);
  ExtResult<void> skip_directory(const QueueEntry& e, std::string_view reason);
  ExtResult<void> claim_directory_bytes(std::uint64_t offset, std::uint64_t length);
  ExtResult<void> build_directory_name(const QueueEntry& e, std::uint32_t generation,
                                       const GatheredRecord& g);
  ExtResult<void> walk_directory(const QueueEntry& e);
  ExtResult<std::optional<std::span<const std::uint8_t>>> block_bitmap(std::uint32_t group);
  std::optional<std::span<const std::uint8_t>> cached_inode_slot(std::uint32_t n,
                                                                 std::uint32_t group);

  const zephrin::block::BlockSource& volume_;
  std::uint64_t base_;
  const ExtSuperblock& sb_;
  const ExtGroupSet& groups_;
  const StopCheck& stop_;

  std::deque<QueueEntry> queue_;
  // Every directory reached so far, whether walked or still queued. The root is in it from the
  // start and so counts towards WALK_DIRECTORIES.
  std::set<std::uint32_t> directories_{2};
  // Keyed by parent inode and raw name bytes, so the same name in two directories is no duplicate,
  // and two names are compared as stored, not as displayed.
  std::set<std::pair<std::uint32_t, std::string>> live_names_;
  std::set<std::uint32_t> live_references_;
  // An empty value stands for an inode whose metadata was found invalid, so it is not decoded
  // again. Pointers to the records are handed out; they stay valid because a std::map does not
  // move its elements when it grows.
  std::map<std::uint32_t, std::optional<ExtInodeRecord>> inodes_;
  std::map<std::uint32_t, std::optional<std::vector<std::uint8_t>>> inode_bitmaps_;
  std::map<std::uint32_t, std::optional<std::vector<std::uint8_t>>> block_bitmaps_;
  // Start to end of each claimed byte range, the end not included. The ranges never overlap, which
  // lets claim_directory_bytes look at just the two neighbours of a new one.
  std::map<std::uint64_t, std::uint64_t> claimed_;
  // Inode-table pages by group and page number; empty when the read failed.
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::vector<std::uint8_t>> inode_pages_;
  std::uint64_t inode_page_bytes_ = 0;
  std::uint64_t blocks_admitted_ = 0;
  std::uint64_t nodes_admitted_ = 0;
  std::uint64_t probes_ = 0;
  std::uint64_t name_bytes_ = 0;
  ExtDirectoryTraversal out_;
};

// The slot of inode n from a page of its table read once for the inodes
// near it, so names in one directory do not cost a read each; nullopt (the
// decoder reads the slot alone, with its own checks and errors) once the
// pages' bytes are spent, or when the page cannot be read.
std::optional<std::span<const std::uint8_t>> DirectoryWalk::cached_inode_slot(std::uint32_t n,
                                                                              std::uint32_t group) {
  // The caller has checked that n lies between 1 and the inode count. Inodes count from 1, so with
  // 256-byte slots inode 13 lies 12 * 256 = 3072 bytes into the table of group 0.
  const std::uint64_t size = sb_.inode_size;
  const std::uint64_t within = std::uint64_t{(n - 1) % sb_.inodes_per_group} * size;
  const std::uint64_t page = within / WALK_INODE_PAGE_BYTES;
  const std::uint64_t page_start = page * WALK_INODE_PAGE_BYTES;
  auto it = inode_pages_.find({group, page});
  if (it == inode_pages_.end()) {
    const auto table = ext_block_offset(sb_, groups_.descriptors[group].inode_table);
    const auto table_bytes = kld::base::checked_mul(inodes_in_group(sb_, group), size);
    const auto table_cap = kld::base::checked_mul(std::uint64_t{sb_.block_size},
                                                  groups_.descriptors[group].inode_table_blocks);
    // The slots in use must fit into the blocks the descriptor gives the table. As within + size
    // is no more than the table's bytes, page_start lies below them too and the subtraction that
    // follows cannot wrap.
    if (!table || !table_bytes || !table_cap || *table_bytes > *table_cap ||
        within + size > *table_bytes)
      return std::nullopt;
    const std::uint64_t length = std::min(*table_bytes - page_start, WALK_INODE_PAGE_BYTES);
    const auto at = checked_add(*table, page_start);
    const auto end = at ? checked_add(*at, length) : std::nullopt;
    // Spent bytes stop new pages from being read, but nothing is evicted, so pages already held go
    // on serving their inodes.
    if (!end || *end > volume_.len() || inode_page_bytes_ + length > WALK_INODE_PAGE_CACHE_BYTES)
      return std::nullopt;
    inode_page_bytes_ += length;
    // A failed read is stored as an empty page. The size test below then turns each request for
    // that page into nullopt without another read.
    auto bytes = read_ext_metadata(volume_, *at, length, stop_);
    it = inode_pages_
             .emplace(std::pair{group, page},
                      bytes ? std::move(*bytes) : std::vector<std::uint8_t>{})
             .first;
  }
  const std::uint64_t in_page = within - page_start;
  // Also catches a slot that crosses the end of its page, which can happen when the inode size
  // does not divide the page size.
  if (in_page + size > it->second.size()) return std::nullopt;
  // The span points into the cached page and stays valid for the rest of the walk, as pages are
  // neither changed nor removed.
  return std::span<const std::uint8_t>(it->second).subspan(in_page, size);
}

// Has three outcomes: a record, nullptr for an inode with invalid metadata, or an error that ends
// the walk. Inodes seen before are answered first, so they cost neither budget nor reads.
ExtResult<const ExtInodeRecord*> DirectoryWalk::lookup_walk_inode(std::uint32_t n) {
  if (auto it = inodes_.find(n); it != inodes_.end())
    return it->second ? &*it->second : static_cast<const ExtInodeRecord*>(nullptr);
  if (stop_()) return std::unexpected(ExtError::stopped());
  // Has to come before the group is computed: for inode 0, n - 1 would wrap to 4294967295, and a
  // number above the count could index past the descriptors.
  if (n == 0 || n > sb_.inodes) return std::unexpected(invalid("inode outside volume"));
  if (inodes_.size() >= WALK_INODE_RECORDS)
    return std::unexpected(budget("distinct inode records"));
  const std::uint32_t group = (n - 1) / sb_.inodes_per_group;
  auto bm = inode_bitmaps_.find(group);
  if (bm == inode_bitmaps_.end()) {
    // Only a group not yet cached counts against this limit. Old names pass through here too, so
    // they can use it up as well as live ones.
    if (inode_bitmaps_.size() >= WALK_INODE_BITMAP_GROUPS)
      return std::unexpected(budget("inode bitmap groups"));
    auto read =
        check_reserved_inodes_allocated(volume_, sb_, group, groups_.descriptors[group], stop_);
    if (!read) return std::unexpected(read.error());
    bm = inode_bitmaps_.emplace(group, std::move(*read)).first;
  }
  std::optional<std::span<const std::uint8_t>> bitmap;
  std::optional<std::span<const std::uint8_t>> slot;
  if (bm->second) {
    bitmap = std::span<const std::uint8_t>(*bm->second);
    slot = cached_inode_slot(n, group);  // only a record with a bitmap is read
  }
  auto rec =
      decode_ext_inode(volume_, sb_, n, groups_.descriptors[group], bitmap, base_, stop_, slot);
  if (!rec) {
    // Invalid metadata is a finding about this one inode and is remembered as such. Errors of
    // other kinds are passed on, so they are not mistaken for a damaged inode.
    if (rec.error().kind() != ExtError::Kind::Metadata) return std::unexpected(rec.error());
    inodes_.emplace(n, std::nullopt);
    return static_cast<const ExtInodeRecord*>(nullptr);
  }
  auto it = inodes_.emplace(n, std::move(*rec)).first;
  return &*it->second;
}

// The strict form for live names and for directories about to be walked: the inode must decode,
// have raw bytes and be marked allocated. Old names use lookup_walk_inode directly, because a free
// or damaged inode is an ordinary result for them.
ExtResult<const ExtInodeRecord*> DirectoryWalk::load_walk_inode(std::uint32_t n) {
  auto rec = lookup_walk_inode(n);
  if (!rec) return rec;
  if (!*rec || !(*rec)->raw || (*rec)->allocation != ExtAllocationState::Allocated)
    return std::unexpected(invalid("live entry references free, unknown or empty inode"));
  return rec;
}

// Returns success, so the walk goes on with the next directory; just the budget for text can make
// it fail. Callers return its result directly, which is why a skipped directory is not counted in
// directories_walked.
ExtResult<void> DirectoryWalk::skip_directory(const QueueEntry& e, std::string_view reason) {
  name_bytes_ += e.path.size() + reason.size();
  if (name_bytes_ > WALK_NAME_BYTES) return std::unexpected(budget("display/name bytes"));
  out_.skipped.push_back({e.inode, e.path, std::string(reason)});
  out_.live_tree_complete = false;
  return {};
}

ExtResult<void> DirectoryWalk::claim_directory_bytes(std::uint64_t offset, std::uint64_t length) {
  const auto end = checked_add(offset, length);
  // The end may equal the end of the volume but not pass it. An empty range is refused, since it
  // could not be checked for overlap.
  if (length == 0 || !end || *end > sb_.block_count * sb_.block_size)
    return std::unexpected(invalid("directory mapping outside volume"));
  // The range overlaps if the one before it ends after offset or the next one starts before its
  // end. With 4096 to 8192 claimed, a claim at 6144 is refused, while one at 8192 only touches the
  // range and is accepted.
  auto next = claimed_.lower_bound(offset);
  if ((next != claimed_.begin() && std::prev(next)->second > offset) ||
      (next != claimed_.end() && next->first < *end))
    return std::unexpected(invalid("directory data or mapping-node alias across directories"));
  claimed_.emplace(offset, *end);
  return {};
}

ExtResult<std::optional<std::span<const std::uint8_t>>> DirectoryWalk::block_bitmap(
    std::uint32_t group) {
  // Each group's bitmap is read and checked once. An error ends the walk, whereas an empty
  // optional is a successful answer that says the group's bitmap is not known; callers must keep
  // the two apart.
  auto it = block_bitmaps_.find(group);
  if (it == block_bitmaps_.end()) {
    auto read = check_reserved_blocks_allocated(volume_, sb_, group, groups_.descriptors[group],
                                                groups_.reserved, stop_);
    if (!read) return std::unexpected(read.error());
    it = block_bitmaps_.emplace(group, std::move(*read)).first;
  }
  if (!it->second) return std::optional<std::span<const std::uint8_t>>();
  return std::optional<std::span<const std::uint8_t>>(std::span<const std::uint8_t>(*it->second));
}

// Turns one record into a result row. For a live record any contradiction is an error; for an old
// one it becomes the row's target state, and only errors from the budgets, the stop check or the
// lookup end the walk.
ExtResult<void> DirectoryWalk::build_directory_name(const QueueEntry& e, std::uint32_t generation,
                                                    const GatheredRecord& g) {
  const DirectoryRecord& r = g.record;
  if (out_.entries.size() >= WALK_EVIDENCE_ROWS)
    return std::unexpected(budget("directory evidence rows"));
  if (stop_()) return std::unexpected(ExtError::stopped());
  ExtDirectoryName name;
  name.name_display = escape_name_display(r.name);
  auto path = join_ext_path(e.path, name.name_display);
  if (!path) return std::unexpected(path.error());
  name.path_display = std::move(*path);
  // Counts the text this row holds, the hex form taking two characters per raw byte. For "a" in
  // "/" that is 1 for the name, 2 for "/a", 1 for the parent path and 2 for the hex, 6 in all.
  const auto added =
      name.name_display.size() + name.path_display.size() + e.path.size() + 2 * r.name.size();
  name_bytes_ += added;
  if (name_bytes_ > WALK_NAME_BYTES) return std::unexpected(budget("display/name bytes"));

  name.parent_inode = e.inode;
  name.parent_generation = generation;
  name.parent_path = e.path;
  // The display form is escaped, so the hex keeps the exact bytes; run() decodes it again to
  // compare old names with live ones.
  name.name_hex = kld::base::to_hex(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(r.name.data()), r.name.size()));
  name.origin = r.origin;
  // Inode 0 leaves the number absent, which goes with the state MissingInodeNumber chosen below.
  if (r.inode != 0) name.inode_number = r.inode;
  if (r.file_type_present) name.entry_type = r.file_type;
  name.record_length = r.record_length;
  name.volume_offset = decimal_text(g.block_volume_offset + r.offset);
  name.source_offset = decimal_text(g.block_volume_offset + r.offset + base_);
  name.block_checksum = g.checksum;

  if (!r.live()) {
    ++out_.historical_entries;
    // Falls back to the record's own offset when the parser names no containing record.
    name.containing_record_volume_offset =
        decimal_text(g.block_volume_offset + r.containing_record_offset.value_or(r.offset));
    name.historical_unverified = true;
    if (r.inode == 0) {
      name.target_state = ExtNameTargetState::MissingInodeNumber;
    } else if (r.inode < sb_.first_non_reserved_inode) {
      name.target_state = ExtNameTargetState::ReservedInode;
    } else {
      auto rec = lookup_walk_inode(r.inode);
      if (!rec) return std::unexpected(rec.error());
      if (!*rec) {
        name.target_state = ExtNameTargetState::InvalidCurrentMetadata;
      } else {
        const ExtInodeRecord& cur = **rec;
        const std::string_view kind = cur.kind ? std::string_view(*cur.kind) : std::string_view();
        const bool matches = dirent_type_matches_kind(r.file_type_present, r.file_type, kind);
        switch (cur.allocation) {
          // An allocated inode is a conflict even if the type fits: it is in use now, and a
          // matching type does not show that it still belongs to the removed name.
          case ExtAllocationState::Allocated:
            name.target_state =
                matches ? ExtNameTargetState::AllocatedConflict : ExtNameTargetState::TypeConflict;
            break;
          case ExtAllocationState::Free:
            // A free inode contradicts the record only if its kind is known. A record for a
            // regular file over a free directory inode is a TypeConflict; if the kind is unknown,
            // the deletion claim decides between the two free states.
            if (cur.kind && kind != KIND_UNKNOWN && !matches) {
              name.target_state = ExtNameTargetState::TypeConflict;
            } else {
              name.target_state = cur.deleted_metadata_claim
                                      ? ExtNameTargetState::FreeDeletedMetadata
                                      : ExtNameTargetState::FreeUnverified;
            }
            break;
          case ExtAllocationState::Unknown:
            name.target_state = ExtNameTargetState::UnknownAllocation;
            break;
        }
        name.current_inode = name_inode_summary(cur);
      }
    }
  } else {
    if (r.inode < sb_.first_non_reserved_inode)
      return std::unexpected(invalid("non-dot live entry references reserved inode"));
    // emplace checks and records in one step. run() later uses the same set to find old names that
    // are in use again in their directory.
    if (!live_names_.emplace(e.inode, r.name).second)
      return std::unexpected(invalid("duplicate active name in directory"));
    live_references_.insert(r.inode);
    auto rec = load_walk_inode(r.inode);
    if (!rec) return std::unexpected(rec.error());
    const ExtInodeRecord& cur = **rec;
    const std::string_view kind = cur.kind ? std::string_view(*cur.kind) : std::string_view();
    if (!dirent_type_matches_kind(r.file_type_present, r.file_type, kind))
      return std::unexpected(invalid("live directory entry and inode type conflict"));
    if (kind == KIND_DIRECTORY) {
      // A directory may be reached by one live name only. If /a/b held an entry for the inode of
      // /a, the insert would fail here; this also guarantees that the queue runs empty.
      if (!directories_.insert(r.inode).second)
        return std::unexpected(invalid("directory cycle or multiple live parents"));
      if (directories_.size() > WALK_DIRECTORIES) return std::unexpected(budget("directories"));
      // The path is copied here because the row itself is moved into the result at the end. The
      // depth is checked when the entry is taken from the queue, so a directory that is too deep
      // still gets its own row.
      queue_.push_back({name.path_display, e.depth + 1, r.inode, e.inode});
    }
    ++out_.live_entries;
    name.target_state = ExtNameTargetState::LiveAllocated;
    name.current_inode = name_inode_summary(cur);
    name.current_live_reference_seen = true;
  }
  out_.entries.push_back(std::move(name));
  return {};
}

ExtResult<void> DirectoryWalk::walk_directory(const QueueEntry& e) {
  // Comes before any read, so a directory beyond the depth limit costs none. Its subdirectories
  // are never queued.
  if (e.depth > WALK_DIRECTORY_DEPTH)
    return skip_directory(e, "Directory depth outside audited traversal scope");
  auto loaded = load_walk_inode(e.inode);
  if (!loaded) return std::unexpected(loaded.error());
  const ExtInodeRecord inode = **loaded;  // the cache may grow below
  if (inode.kind != KIND_DIRECTORY)
    return std::unexpected(invalid("non-directory in traversal queue"));
  const auto raw = kld::base::fixed<128>(*inode.raw);
  if (!raw) return std::unexpected(invalid("non-directory in traversal queue"));
  // The flags lie at byte 32 of the raw inode. An indexed directory keeps hash index data in some
  // of its blocks, which the linear record parser is not meant to read.
  if ((raw->le32<32>() & INODE_FLAG_INDEX) != 0)
    return skip_directory(e, "Indexed HTree directory not admitted; index/slack bytes not parsed");
  const auto size =
      inode.logical_bytes ? kld::base::parse_u64_decimal(*inode.logical_bytes) : std::nullopt;
  if (!size) return std::unexpected(invalid("directory size unavailable"));
  const std::uint64_t bs = sb_.block_size;
  // A directory is made up of whole blocks and has at least the one with "." and "..", so size 0
  // is as invalid as a partial block.
  if (*size == 0 || *size % bs != 0)
    return std::unexpected(invalid("directory logical size alignment"));
  const std::uint64_t blocks = *size / bs;
  // One directory that is too large is skipped and the walk goes on; the sum over all directories
  // is a budget and ends the walk. Blocks are charged before mapping, so a directory skipped later
  // for its layout has still used its share.
  if (blocks > WALK_BLOCKS_PER_DIRECTORY)
    return skip_directory(e, "Directory exceeds 128-block per-directory inspection scope");
  if (blocks_admitted_ + blocks > WALK_DIRECTORY_BLOCKS)
    return std::unexpected(budget("directory blocks"));
  blocks_admitted_ += blocks;

  const std::uint32_t group = inode.group;
  auto seed = block_bitmap(group);
  if (!seed) return std::unexpected(seed.error());
  const ExtMappingInputs inputs{volume_, stop_, sb_, groups_, base_, group, *seed, inode, false};
  auto mapping = map_ext_inode(inputs);
  if (!mapping) return std::unexpected(mapping.error());
  // An unsupported layout skips the directory. A layout that was mapped but is incomplete, not
  // clearly allocated or reaches beyond the end of the file is an error instead, since its names
  // could not be relied on as live.
  if (mapping->status == ExtProvenanceStatus::Unavailable)
    return skip_directory(
        e, mapping->reason ? std::string_view(*mapping->reason) : "Unsupported directory layout");
  if (!mapping->logical_coverage_complete ||
      mapping->provenance != ExtMappingProvenance::LiveAllocated ||
      mapping->live_allocation_consistent != true || !mapping->beyond_eof.empty())
    return std::unexpected(invalid("directory mapping or allocation is not fully verified"));
  if (nodes_admitted_ + mapping->mapping_nodes.size() > WALK_DIRECTORY_NODES)
    return std::unexpected(budget("directory mapping nodes"));
  nodes_admitted_ += mapping->mapping_nodes.size();
  // Mapping nodes take one block each and go into the same set as the data. A node that doubles as
  // a data block, in this directory or another, is therefore refused.
  for (const MappingNode& node : mapping->mapping_nodes) {
    const auto offset = kld::base::parse_u64_decimal(node.volume_offset);
    if (!offset) return std::unexpected(invalid("mapping node offset"));
    if (auto c = claim_directory_bytes(*offset, bs); !c) return c;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> listed;  // logical, volume offset
  std::uint64_t total = 0;
  for (const MappingRun& run : mapping->runs) {
    if (run.kind != ExtRunKind::Initialized)
      return std::unexpected(invalid("sparse or unwritten directory mapping"));
    const auto volume =
        run.volume_offset ? kld::base::parse_u64_decimal(*run.volume_offset) : std::nullopt;
    if (!volume) return std::unexpected(invalid("directory data offset"));
    const auto length = kld::base::parse_u64_decimal(run.length);
    if (!length) return std::unexpected(invalid("directory length"));
    // Runs must follow each other without a gap, in order. With 1 KiB blocks, a first run of 2048
    // bytes requires the second to have the logical offset "2048"; if that has 1024 bytes, the
    // total is 3072 and three blocks are listed.
    if (*length == 0 || *length % bs != 0 || run.logical_offset != decimal_text(total))
      return std::unexpected(invalid("non-contiguous logical directory coverage"));
    if (auto c = claim_directory_bytes(*volume, *length); !c) return c;
    // Splits the run into single blocks, as the parser takes one at a time and each has its own
    // checksum.
    for (std::uint64_t at = 0; at < *length; at += bs)
      listed.emplace_back(total + at, *volume + at);
    total += *length;
  }
  if (total != *size || listed.size() != blocks)
    return std::unexpected(invalid("directory layout length mismatch"));
  if (!inode.generation) return std::unexpected(invalid("directory generation unavailable"));
  const std::uint32_t generation = *inode.generation;

  // All blocks are parsed before any name is built. Live names are then built first, so a
  // contradiction among them ends the walk before an inode is looked up for an old name of this
  // directory.
  std::vector<GatheredRecord> live, old;
  for (const auto& [logical, volume_offset] : listed) {
    auto bytes = read_ext_metadata(volume_, volume_offset, bs, stop_);
    if (!bytes) return std::unexpected(bytes.error());
    auto block = parse_directory_block(sb_, e.inode, generation, *bytes, logical == 0, e.parent,
                                       probes_, stop_);
    if (!block) return std::unexpected(block.error());
    // Counts finished rows, gathered records and this block together before anything is moved, so
    // the lists stay within the limit and entries does not outgrow the room reserved in run().
    if (out_.entries.size() + live.size() + old.size() + block->live.size() +
            block->historical.size() >
        WALK_EVIDENCE_ROWS)
      return std::unexpected(budget("directory evidence rows"));
    for (auto& r : block->live) live.push_back({std::move(r), volume_offset, block->checksum});
    for (auto& r : block->historical) old.push_back({std::move(r), volume_offset, block->checksum});
    out_.blocks.push_back({e.inode, generation, decimal_text(logical), decimal_text(volume_offset),
                           decimal_text(volume_offset + base_), block->checksum});
  }
  for (const auto& g : live)
    if (auto b = build_directory_name(e, generation, g); !b) return b;
  for (const auto& g : old)
    if (auto b = build_directory_name(e, generation, g); !b) return b;
  ++out_.directories_walked;
  return {};
}

ExtResult<ExtDirectoryTraversal> DirectoryWalk::run() {
  // Room for the budgets' worth at once: the names are large records that
  // would otherwise be moved each time the list grows (untouched room costs
  // no memory).
  out_.entries.reserve(WALK_EVIDENCE_ROWS);
  out_.blocks.reserve(WALK_DIRECTORY_BLOCKS);
  // The root is its own parent, so its ".." entry is expected to hold inode 2 as well.
  queue_.push_back({"/", 0, 2, 2});
  while (!queue_.empty()) {
    if (stop_()) return std::unexpected(ExtError::stopped());
    // Moved out before pop_front destroys the element; walk_directory needs the entry while it
    // adds new ones to the queue.
    const QueueEntry e = std::move(queue_.front());
    queue_.pop_front();
    if (auto r = walk_directory(e); !r) return std::unexpected(r.error());
  }
  // Has to wait until the whole tree has been walked. An old name in "/" may hold inode 30, and a
  // live name for inode 30 may turn up only later in "/docs". Live rows had their flag set when
  // they were built.
  for (ExtDirectoryName& n : out_.entries) {
    if (n.origin == ExtSlotOrigin::LiveRecord) continue;
    n.current_live_reference_seen = n.inode_number && live_references_.count(*n.inode_number) != 0;
    const auto raw = kld::base::from_hex(n.name_hex);
    // live_names_ holds raw bytes, so the display form would miss: "100%" is shown as "100%25".
    const std::string name = raw ? std::string(raw->begin(), raw->end()) : std::string();
    n.current_name_conflict = live_names_.count({n.parent_inode, name}) != 0;
  }
  for (const auto& [group, bitmap] : inode_bitmaps_)
    ++(bitmap ? out_.inode_bitmap_groups_observed : out_.inode_bitmap_groups_unknown);
  // Counts inodes with invalid metadata too, since they are kept in the same map as empty values.
  out_.distinct_inode_references_checked = static_cast<std::uint32_t>(inodes_.size());
  out_.directory_blocks_read = static_cast<std::uint32_t>(blocks_admitted_);
  // A stop asked for during the last directory or the pass over the old names still yields the
  // stop error, not a result.
  if (stop_()) return std::unexpected(ExtError::stopped());
  return std::move(out_);
}

}  // namespace

std::string_view ext_name_target_state_text(ExtNameTargetState s) {
  switch (s) {
    case ExtNameTargetState::LiveAllocated:
      return "LiveAllocated";
    case ExtNameTargetState::AllocatedConflict:
      return "AllocatedConflict";
    case ExtNameTargetState::FreeDeletedMetadata:
      return "FreeDeletedMetadata";
    case ExtNameTargetState::FreeUnverified:
      return "FreeUnverified";
    case ExtNameTargetState::UnknownAllocation:
      return "UnknownAllocation";
    case ExtNameTargetState::MissingInodeNumber:
      return "MissingInodeNumber";
    case ExtNameTargetState::InvalidCurrentMetadata:
      return "InvalidCurrentMetadata";
    case ExtNameTargetState::TypeConflict:
      return "TypeConflict";
    case ExtNameTargetState::ReservedInode:
      return "ReservedInode";
  }
  // Reached when the value matches no case. A new state needs a case above, or it would be written
  // as LiveAllocated.
  return "LiveAllocated";
}

ExtNameInode name_inode_summary(const ExtInodeRecord& inode) {
  // Filled by position, so this order has to follow the order of the fields in ExtNameInode.
  return {inode.number, inode.allocation, inode.checksum,      inode.generation,
          inode.kind,   inode.links,      inode.logical_bytes, inode.deletion_time};
}

// The walk is a temporary: its caches are gone on return, and the references it holds need to be
// valid only during the call.
ExtResult<ExtDirectoryTraversal> walk_live_directories(const zephrin::block::BlockSource& volume,
                                                       std::uint64_t view_base,
                                                       const ExtSuperblock& sb,
                                                       const ExtGroupSet& groups,
                                                       const StopCheck& stop) {
  return DirectoryWalk(volume, view_base, sb, groups, stop).run();
}

namespace {

// Writes the comma before each item but the first, so an empty list becomes "[]" and no comma is
// left at the end. The callback writes one complete value.
template <typename T, typename Fn>
void write_list(JsonOut& o, const std::vector<T>& items, Fn&& fn) {
  o.raw("[");
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) o.raw(",");
    fn(o, items[i]);
  }
  o.raw("]");
}

void write_name_inode(JsonOut& o, const ExtNameInode& n) {
  o.raw("{\"number\":").u64(n.number);
  o.raw(",\"allocation\":").string(ext_allocation_text(n.allocation));
  o.raw(",\"checksum\":").string(ext_checksum_text(n.checksum));
  // The inner raw() call writes the key and returns the writer, so the key stands before its
  // value. An absent value becomes null and the key stays, which gives each inode object the same
  // set of keys.
  write_number_or_null(o.raw(",\"generation\":"), n.generation);
  write_text_or_null(o.raw(",\"kind\":"), n.kind);
  write_number_or_null(o.raw(",\"links\":"), n.links);
  write_text_or_null(o.raw(",\"current_logical_bytes\":"), n.current_logical_bytes);
  write_number_or_null(o.raw(",\"deletion_time\":"), n.deletion_time);
  o.raw("}");
}

void write_name(JsonOut& o, const ExtDirectoryName& n) {
  o.raw("{\"parent_inode\":").u64(n.parent_inode);
  o.raw(",\"parent_generation\":").u64(n.parent_generation);
  o.raw(",\"parent_path\":").string(n.parent_path);
  o.raw(",\"name_hex\":").string(n.name_hex);
  o.raw(",\"name_display\":").string(n.name_display);
  o.raw(",\"path_display\":").string(n.path_display);
  o.raw(",\"origin\":").string(ext_slot_origin_text(n.origin));
  write_number_or_null(o.raw(",\"inode_number\":"), n.inode_number);
  write_number_or_null(o.raw(",\"entry_type\":"), n.entry_type);
  o.raw(",\"record_length\":").u64(n.record_length);
  // Offsets are written as decimal strings, which keeps them exact for readers that hold JSON
  // numbers as doubles and lose digits above 2^53.
  o.raw(",\"volume_offset\":").string(n.volume_offset);
  o.raw(",\"source_offset\":").string(n.source_offset);
  write_text_or_null(o.raw(",\"containing_record_volume_offset\":"),
                     n.containing_record_volume_offset);
  o.raw(",\"block_checksum\":").string(ext_checksum_text(n.block_checksum));
  o.raw(",\"target_state\":").string(ext_name_target_state_text(n.target_state));
  o.raw(",\"current_inode\":");
  // Null for old names whose inode number is 0 or reserved, or whose inode has invalid metadata;
  // in these cases there is no record to sum up.
  if (n.current_inode) {
    write_name_inode(o, *n.current_inode);
  } else {
    o.null();
  }
  o.raw(",\"historical_identity\":");
  if (n.historical_unverified) {
    o.string("Unverified");
  } else {
    o.null();
  }
  // Written as null for every row, because a directory record stores an inode number but no
  // generation.
  o.raw(",\"historical_generation\":").null();
  o.raw(",\"current_live_reference_seen\":").boolean(n.current_live_reference_seen);
  o.raw(",\"current_name_conflict\":").boolean(n.current_name_conflict);
  o.raw("}");
}

}  // namespace

// The text "live_tree_complete" is false as soon as one directory was skipped, so readers find the
// reasons in the "skipped" list.
void write_json(JsonOut& o, const ExtDirectoryTraversal& t) {
  o.raw("{\"live_tree_complete\":").boolean(t.live_tree_complete);
  o.raw(",\"directories_walked\":").u64(t.directories_walked);
  o.raw(",\"directory_blocks_read\":").u64(t.directory_blocks_read);
  o.raw(",\"distinct_inode_references_checked\":").u64(t.distinct_inode_references_checked);
  o.raw(",\"inode_bitmap_groups_observed\":").u64(t.inode_bitmap_groups_observed);
  o.raw(",\"inode_bitmap_groups_unknown\":").u64(t.inode_bitmap_groups_unknown);
  o.raw(",\"live_entries\":").u64(t.live_entries);
  o.raw(",\"historical_entries\":").u64(t.historical_entries);
  write_list(o.raw(",\"skipped\":"), t.skipped, [](JsonOut& j, const ExtSkippedDirectory& s) {
    j.raw("{\"inode\":").u64(s.inode);
    j.raw(",\"path_display\":").string(s.path_display);
    j.raw(",\"reason\":").string(s.reason);
    j.raw("}");
  });
  write_list(o.raw(",\"blocks\":"), t.blocks, [](JsonOut& j, const ExtDirectoryBlock& b) {
    j.raw("{\"directory_inode\":").u64(b.directory_inode);
    j.raw(",\"directory_generation\":").u64(b.directory_generation);
    j.raw(",\"logical_offset\":").string(b.logical_offset);
    j.raw(",\"volume_offset\":").string(b.volume_offset);
    j.raw(",\"source_offset\":").string(b.source_offset);
    j.raw(",\"checksum\":").string(ext_checksum_text(b.checksum));
    j.raw("}");
  });
  // write_name has the callback's signature and is passed as it is; live and old names share this
  // list and are told apart by their origin.
  write_list(o.raw(",\"entries\":"), t.entries, write_name);
  o.raw(",\"note\":").string(t.note);
  o.raw("}");
}

}  // namespace kld::engine::ext
