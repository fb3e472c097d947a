/*
 * Indexes the byte ranges of live files batch by batch and reports which of them overlap a set of
 * queried extents. Each accepted non-empty batch becomes one immutable shard: runs sorted by
 * offset under a tree of maximum ends. Batches must arrive in record order, each starting at the
 * cursor left by the previous one. A query walks the shards in that order, sharing one visit
 * budget and one list of matched pieces, then merges the pieces so that bytes with several owners
 * count once.
 */
#include "zephrin/fs/owner_index.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "base/checked.h"

namespace zephrin::fs {

namespace {

using kld::base::saturating_add;

std::uint64_t name_len(const std::optional<std::string>& s) { return s ? s->size() : 0; }

// Extents each non-empty, not overflowing, sorted and not overlapping.
bool extents_well_formed(const std::vector<Extent>& list) {
  std::uint64_t prev_end = 0;
  bool first = true;
  for (const Extent& e : list) {
    if (e.length == 0 || e.end_overflows()) return false;
    // Touching extents pass: {0,10},{10,5} is accepted, {0,10},{5,10} is not.
    if (!first && e.offset < prev_end) return false;
    prev_end = e.offset + e.length;
    first = false;
  }
  return true;
}

// State of one query within one shard. The visit count and matched pieces carry over between
// shards, so their limits bind the whole query. The byte totals are fresh for each shard because
// their keys are positions in that shard's owners.
struct ShardQuery {
  const OwnerShard& shard;
  const std::vector<Extent>& query;
  const FileSystemObjectId& examined;
  const StopPredicate& stop;
  std::uint64_t& visits;
  std::vector<Extent>& matched;
  std::map<std::uint64_t, std::uint64_t>& bytes_by_owner;

  // False when the query must stop (visit budget, stop predicate, range cap).
  bool visit(std::uint64_t node, std::uint64_t lo, std::uint64_t hi) {
    // The node covers leaves lo to hi - 1. Leaves past the last run are padding and return before
    // they use up a visit.
    const auto& runs = shard.runs;
    if (lo >= runs.size()) return true;
    if (visits >= OWNER_QUERY_MAX_VISITS) return false;
    ++visits;
    // The predicate is asked on visits 1, 257, 513 and so on, counted across shards.
    if ((visits - 1) % OWNER_QUERY_STOP_INTERVAL == 0 && stop && stop()) return false;

    const std::uint64_t c = runs[lo].offset;
    const std::uint64_t e = shard.tree[node];
    // Finds the first query extent ending after this subtree's lowest offset. The binary search
    // works because well-formed extents have ascending ends. No overlap is possible if that extent
    // starts at or beyond the subtree's highest end.
    auto q = std::upper_bound(query.begin(), query.end(), c, [](std::uint64_t v, const Extent& x) {
      return v < x.offset + x.length;
    });
    if (q == query.end() || e <= c || q->offset >= e) return true;

    if (node < shard.leaf_base) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (!visit(2 * node, lo, mid)) return false;
      if (mid >= runs.size()) return true;
      return visit(2 * node + 1, mid, hi);
    }

    const OwnerRun& run = runs[lo];
    // Compares the whole identifier, so another stream or sequence of the same record still counts
    // as an owner.
    if (shard.owners[run.owner].id == examined) return true;
    const std::uint64_t run_end =
        run.length > UINT64_MAX - run.offset ? UINT64_MAX : run.offset + run.length;
    std::uint64_t total = 0;
    for (; q != query.end() && q->offset < run_end; ++q) {
      const std::uint64_t start = std::max(q->offset, run.offset);
      const std::uint64_t end = std::min(q->offset + q->length, run_end);
      if (end <= start) continue;
      if (matched.size() >= OWNER_QUERY_MAX_RANGES) {
        // Record the bytes gathered so far before stopping, so the partial answer agrees with the
        // pieces already matched.
        if (total != 0) bytes_by_owner[run.owner] += total;
        return false;
      }
      matched.push_back(Extent{start, end - start});
      total += end - start;
    }
    if (total != 0) bytes_by_owner[run.owner] += total;
    return true;
  }
};

}  // namespace

OwnerShard build_owner_shard(std::vector<OwnerEntry> entries) {
  OwnerShard shard;
  shard.owners.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (const Extent& e : entries[i].extents) {
      shard.runs.push_back(OwnerRun{e.offset, e.length, i});
    }
    shard.owners.push_back(OwnerRecord{std::move(entries[i].name), std::move(entries[i].id)});
  }
  // Offset order lets visit read a subtree's lowest offset from its first run.
  std::stable_sort(shard.runs.begin(), shard.runs.end(), [](const OwnerRun& a, const OwnerRun& b) {
    const Extent ea{a.offset, a.length}, eb{b.offset, b.length};
    if (a.offset != b.offset) return a.offset < b.offset;
    if (ea.end_saturating() != eb.end_saturating())
      return ea.end_saturating() < eb.end_saturating();
    return a.owner < b.owner;
  });
  // Round the leaf count up to a power of two so that node j has children 2j and 2j + 1. Five runs
  // give leaf_base 8 and 16 slots; leaves 13 to 15 stay 0 and never raise a maximum.
  std::uint64_t leaf_base = 1;
  while (leaf_base < shard.runs.size()) leaf_base *= 2;
  shard.leaf_base = leaf_base;
  shard.tree.assign(2 * leaf_base, 0);
  for (std::size_t i = 0; i < shard.runs.size(); ++i) {
    shard.tree[leaf_base + i] = Extent{shard.runs[i].offset, shard.runs[i].length}.end_saturating();
  }
  // Goes downwards because each parent needs its children finished. With a single leaf, j starts
  // at 0 and the loop is skipped.
  for (std::uint64_t j = leaf_base - 1; j >= 1; --j) {
    shard.tree[j] = std::max(shard.tree[2 * j], shard.tree[2 * j + 1]);
  }
  return shard;
}

bool OwnerIndex::add_batch(std::uint64_t start, std::uint64_t end, std::uint64_t record_count,
                           std::uint64_t work, std::vector<OwnerEntry> batch) {
  // The record count is fixed once the cursor has moved.
  if (cursor_ != 0 && record_count_ != record_count) return false;
  if (start != cursor_ || start > end) return false;
  const std::uint64_t cap = std::min(record_count, OWNER_INDEX_MAX_RECORDS);
  if (end > cap || start >= cap || limited_ || shards_.size() >= OWNER_INDEX_MAX_SHARDS) {
    return false;
  }

  std::uint64_t owners = 0, ranges = 0, names = 0;
  std::vector<std::pair<std::uint64_t, std::string_view>> keys;
  keys.reserve(batch.size());
  for (const OwnerEntry& entry : batch) {
    const auto* ntfs = std::get_if<NtfsObject>(&entry.id);
    if (ntfs == nullptr || ntfs->sequence == 0 || ntfs->record < start || ntfs->record >= end) {
      return false;
    }
    if (entry.extents.empty() || !extents_well_formed(entry.extents)) return false;
    // The sequence is not part of the key, and an absent stream equals an empty one. The views
    // point into the batch, so they must not be used after it is moved.
    keys.emplace_back(ntfs->record, ntfs->stream ? std::string_view(*ntfs->stream) : "");
    ++owners;
    ranges += entry.extents.size();
    names += name_len(entry.name) + name_len(ntfs->stream);
  }
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;

  // Filling a total exactly is accepted; exceeding it sets limited_, which makes later batches
  // fail. The state below changes only after these checks pass.
  if (owner_count_ + owners > OWNER_INDEX_MAX_OWNERS ||
      range_count_ + ranges > OWNER_INDEX_MAX_RANGES ||
      name_bytes_ + names > OWNER_INDEX_MAX_NAME_BYTES) {
    limited_ = true;
    return false;
  }

  record_count_ = record_count;
  cursor_ = end;
  work_ = saturating_add(work_, work);
  owner_count_ += owners;
  range_count_ += ranges;
  name_bytes_ += names;
  if (!batch.empty()) shards_.push_back(build_owner_shard(std::move(batch)));

  // Reaching a ceiling matters only while records remain. An index of 4096 records built from 4096
  // single-record shards is complete, not limited.
  if (cursor_ < record_count_) {
    limited_ = cursor_ >= OWNER_INDEX_MAX_RECORDS || shards_.size() >= OWNER_INDEX_MAX_SHARDS ||
               range_count_ >= OWNER_INDEX_MAX_RANGES || owner_count_ >= OWNER_INDEX_MAX_OWNERS ||
               name_bytes_ >= OWNER_INDEX_MAX_NAME_BYTES;
  } else {
    limited_ = false;
  }
  return true;
}

OwnerQuery OwnerIndex::query(std::uint64_t wanted, const std::vector<Extent>& extents,
                             const FileSystemObjectId& examined, const StopPredicate& stop) const {
  OwnerQuery result;
  result.indexed_to = cursor_;
  result.wanted = wanted;
  result.work = work_;
  result.owner_count = owner_count_;
  result.range_count = range_count_;
  result.shard_count = shards_.size();
  // A complete index can still fall short of what this caller wants, so that case is tested
  // separately.
  result.index_limited =
      limited_ || (cursor_ < wanted && (cursor_ >= OWNER_INDEX_MAX_RECORDS ||
                                        shards_.size() >= OWNER_INDEX_MAX_SHARDS));
  // The totals are filled in first, so a rejected query still reports the index's state.
  if (!extents_well_formed(extents)) {
    result.stopped = true;
    return result;
  }

  std::uint64_t visits = 0;
  std::vector<Extent> matched;
  for (const OwnerShard& shard : shards_) {
    if (stop && stop()) {
      result.stopped = true;
      break;
    }
    std::map<std::uint64_t, std::uint64_t> bytes_by_owner;
    ShardQuery sq{shard, extents, examined, stop, visits, matched, bytes_by_owner};
    const bool finished = sq.visit(1, 0, shard.leaf_base);
    // Runs even when the visit stopped early, keeping partial matches. Owners come out in batch
    // order, and matches keeps counting once the list is full. Shards cover disjoint record
    // ranges, so no owner is counted twice.
    for (const auto& [owner, bytes] : bytes_by_owner) {
      ++result.matches;
      if (result.owners.size() < OWNER_LIST_LIMIT) {
        const OwnerRecord& rec = shard.owners[owner];
        result.owners.push_back(OwnerMatch{rec.name, rec.id, bytes});
      }
    }
    if (!finished) {
      result.stopped = true;
      break;
    }
  }

  // Pieces from different owners may overlap. For [1024, 4096) and [2048, 5120) each owner has
  // 3072 bytes, but claimed_bytes is 4096.
  std::sort(matched.begin(), matched.end(),
            [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  std::uint64_t claimed = 0, cur_start = 0, cur_end = 0;
  bool open = false;
  for (const Extent& m : matched) {
    const std::uint64_t m_end = m.offset + m.length;
    if (open && m.offset <= cur_end) {
      cur_end = std::max(cur_end, m_end);
      continue;
    }
    if (open) claimed += cur_end - cur_start;
    cur_start = m.offset;
    cur_end = m_end;
    open = true;
  }
  // The last merged range has no successor to close it, so it is added here.
  if (open) claimed += cur_end - cur_start;
  result.claimed_bytes = claimed;
  return result;
}

}  // namespace zephrin::fs
