/*
 * Rebuilds the block mapping of an earlier inode version from its inode slot and from mapping
 * nodes logged in the same journal transaction. A walk follows either the legacy pointers or the
 * extent tree, demands unbroken coverage up to the file size, and records each physical range it
 * claims. The chosen version is walked first, then other linked versions with the same sequence,
 * and a block claimed by two owners makes the mapping ambiguous. Errors that count as historical
 * refusals are kept as a reason beside the evidence; other errors end the call. The aggregate
 * counters are shared by all these walks, so the order and number of owners affect when a limit is
 * reached.
 */
#include "engine/ext/history/ext_historical_external.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/decimal.h"
#include "engine/ext/history/ext_historical_slot.h"
#include "engine/ext/journal/ext_journal_versions.h"
#include "engine/ext/volume/ext_metadata.h"

namespace kld::engine::ext {

namespace {

// A refusal says that the recorded mapping cannot be accepted, whereas a budget error says that
// the work ran into a limit. Callers sort errors with is_historical_refusal, so a new check must
// pick the fitting kind.
ExtError refusal(std::string_view reason) { return ExtError::historical(reason); }
ExtError budget(std::string_view what) { return ExtError::historical_budget(what); }

// There is no range check here. The slot is at least 128 bytes long, and node reads stay within
// the entry capacity tested beforehand.
std::uint32_t le32(std::span<const std::uint8_t> s, std::size_t at) {
  return kld::base::detail::load_le<std::uint32_t>(&s[at]);
}
std::uint16_t le16(std::span<const std::uint8_t> s, std::size_t at) {
  return kld::base::detail::load_le<std::uint16_t>(&s[at]);
}

// P^level without overflow past any size a walk admits.
std::uint64_t span_blocks(std::uint64_t per_block, unsigned level) {
  // Level 0 gives 1, the reach of a direct pointer. With 4096-byte blocks a node holds 1024
  // pointers, so level 2 gives 1,048,576.
  std::uint64_t v = 1;
  for (unsigned i = 0; i < level; ++i) v *= per_block;
  return v;
}

// Walks one inode slot once: call run, then take, also after a refusal, because the nodes and
// claims gathered so far are still needed. It keeps references to its inputs, which must outlive
// it.
class Walker {
 public:
  // The block count is rounded up without adding to size, which could overflow: 4097 bytes in
  // 4096-byte blocks give 1 + 1 = 2. The checksum seed takes in the inode number and then the
  // generation at byte 100. The slot is read here already, so its length must be checked before
  // construction.
  Walker(const ExtSuperblock& sb, const JournalRing& ring, std::span<const BlockRange> reserved,
         const CopyIndex& copies, std::span<const std::uint8_t> slot, std::uint32_t inode,
         std::uint64_t size, const StopCheck& stop, HistoricalAggregates& aggregates)
      : sb_(sb),
        ring_(ring),
        reserved_(reserved),
        copies_(copies),
        slot_(slot),
        size_(size),
        stop_(stop),
        agg_(aggregates),
        bs_(sb.block_size),
        blocks_(size / sb.block_size + (size % sb.block_size != 0 ? 1 : 0)),
        seed_(ext_crc32c(slot.subspan(100, 4), ext_crc32c_u32(inode, sb.checksum_seed))) {
    // The field at byte 28 counts units of 512 bytes whatever the block size is, so a value of 8
    // means 4096 bytes.
    w_.recorded_i_blocks_bytes = std::uint64_t{le32(slot, 28)} * 512;
    w_.method = (le32(slot, 32) & INODE_FLAG_EXTENTS) != 0 ? ExtMappingMethod::ExtentTree
                                                           : ExtMappingMethod::LegacyBlockMap;
  }

  // Checks the slot's own fields first, walks the mapping next and compares the totals last, so an
  // unsuitable slot is refused before any node is looked up.
  ExtResult<void> run(std::string_view kind) {
    if (auto b = ext_budget_error(stop_); !b) return b;
    const std::uint32_t flags = le32(slot_, 32);
    // Other file flags can change how the block count or the data is to be read, and an external
    // attribute block would add to the block count. The high half of the count at byte 116 must be
    // zero because the constructor reads the low half alone.
    if ((flags != 0 && flags != INODE_FLAG_EXTENTS) || le32(slot_, 104) != 0 ||
        le16(slot_, 118) != 0 || le16(slot_, 116) != 0)
      return std::unexpected(refusal(
          "file flags, external xattr or block accounting outside historical external scope"));
    // The cap on blocks_ comes before the product blocks_ * bs_ in the next check. Directories
    // must also fill whole blocks, while a regular file may end inside one.
    if (blocks_ > HISTORICAL_FILE_BLOCKS_MAX || size_ == 0 || blocks_ > sb_.block_count ||
        (kind == KIND_DIRECTORY && size_ % bs_ != 0))
      return std::unexpected(refusal("historical external size outside initialized scope"));
    // The number of mapping nodes is not known yet, so this is a lower bound that saves a
    // pointless walk; the exact comparison follows after it.
    if (w_.recorded_i_blocks_bytes < blocks_ * bs_)
      return std::unexpected(refusal("historical i_blocks smaller than initialized EOF"));
    if (flags == INODE_FLAG_EXTENTS) {
      if ((sb_.incompat & INCOMPAT_EXTENTS) == 0)
        return std::unexpected(refusal("historical extent feature absent"));
      // The root node is the 60-byte area at byte 40 of the slot, so its depth field lies at 40 +
      // 6 = 46.
      if (auto r = extent_node(slot_.subspan(40, 60), le16(slot_, 46), 0, blocks_); !r) return r;
    } else {
      if (auto r = block_map(); !r) return r;
    }
    // The walk may end without an error and still fall short, so the frontier itself has to reach
    // the end of the file.
    if (next_ != blocks_)
      return std::unexpected(refusal("historical external incomplete logical coverage"));
    // Mapping nodes count towards i_blocks too. A legacy file of 13 blocks needs one indirect
    // node, so with 4096-byte blocks the slot must record 14 * 4096 = 57,344 bytes, which is 112
    // units of 512.
    const std::uint64_t accounted = (blocks_ + w_.nodes.size()) * bs_;
    if (accounted != w_.recorded_i_blocks_bytes)
      return std::unexpected(refusal("historical i_blocks does not equal data plus mapping nodes"));
    w_.complete = true;
    w_.accounted_i_blocks_bytes = accounted;
    // A stop at this point still fails the run, although complete has been set; the caller resets
    // it or drops the walk.
    return ext_budget_error(stop_);
  }

  // Moves the result out, so the walker must not be used afterwards.
  HistoricalWalk take() { return std::move(w_); }

 private:
  // Counts each step against this inode and against all walks that share the aggregates. The stop
  // check runs on steps 1, 257, 513 and so on, which keeps its cost low.
  ExtResult<void> step() {
    if (++steps_ > WALK_STEPS_MAX)
      return std::unexpected(budget("external mapping steps per inode"));
    if (++agg_.steps > AGGREGATE_STEPS_MAX)
      return std::unexpected(budget("aggregate external mapping steps"));
    if (steps_ % 256 == 1) return ext_budget_error(stop_);
    return {};
  }

  // Visits all 15 pointers, even those past the end of the file, because leftover pointers there
  // must be refused. With 1024 pointers per node, the single, double and triple indirect areas
  // start at logical blocks 12, 1036 and 1,049,612.
  ExtResult<void> block_map() {
    const std::uint64_t per = bs_ / 4;
    if (blocks_ > 12 + per + per * per + per * per * per)
      return std::unexpected(refusal("historical legacy size exceeds pointer capacity"));
    std::uint64_t l = 0;
    for (std::size_t i = 0; i < 15; ++i) {
      // Pointers 0 to 11 are direct (level 0), and pointers 12, 13 and 14 have levels 1, 2 and 3.
      const unsigned level = i < 12 ? 0 : static_cast<unsigned>(i - 11);
      if (auto r = pointer(l, le32(slot_, 40 + 4 * i), level); !r) return r;
      l += span_blocks(per, level);
    }
    return {};
  }

  // Maps one pointer that begins at logical block l. Inside the file it must be set, so sparse
  // files are refused; past the end it must be zero.
  ExtResult<void> pointer(std::uint64_t l, std::uint32_t ptr, unsigned level) {
    if (auto r = step(); !r) return r;
    // In a file of 13 blocks, entry 0 of the indirect node maps block 12 and the remaining entries
    // must all be zero.
    if (l >= blocks_) {
      if (ptr != 0) return std::unexpected(refusal("historical indirect pointer beyond EOF"));
      return {};
    }
    if (ptr == 0) return std::unexpected(refusal("historical direct/indirect logical hole"));
    if (level == 0) return add_run(l, ptr, 1);
    const std::uint64_t per = bs_ / 4;
    const std::uint64_t child_span = span_blocks(per, level - 1);
    // The end of the span is clipped to the file, so a partly used node does not report coverage
    // beyond the end.
    auto node = read_node(ptr, static_cast<std::uint16_t>(level), l,
                          std::min(blocks_, l + child_span * per));
    if (!node) return std::unexpected(node.error());
    const std::vector<std::uint8_t> bytes = std::move(*node);
    for (std::uint64_t k = 0; k < per; ++k) {
      if (auto r =
              pointer(l + k * child_span, le32(bytes, 4 * static_cast<std::size_t>(k)), level - 1);
          !r)
        return r;
    }
    return {};
  }

  // The entries of a node must tile the logical blocks from c up to d exactly, without a gap or
  // overlap. A child is called with the depth lowered by one and must state that depth in its own
  // header, so the recursion ends after at most five levels below the root.
  ExtResult<void> extent_node(std::span<const std::uint8_t> node, std::uint16_t depth,
                              std::uint64_t c, std::uint64_t d) {
    if (auto b = ext_budget_error(stop_); !b) return b;
    if (node.size() < 12 || le16(node, 0) != 0xF30A || depth > 5 || le16(node, 6) != depth)
      return std::unexpected(refusal("historical extent header/depth"));
    const std::uint16_t entries = le16(node, 2);
    const std::uint16_t maximum = le16(node, 4);
    // The capacity follows from the node size: the 60-byte root holds (60 - 12) / 12 = 4 entries
    // and a 4096-byte node holds 340. Since entries cannot exceed it, the reads below stay inside
    // the node.
    if (entries == 0 || maximum < entries || maximum != (node.size() - 12) / 12)
      return std::unexpected(refusal("historical extent entry count/capacity"));
    for (std::uint16_t m = 0; m < entries; ++m) {
      const std::size_t at = 12 + 12 * std::size_t{m};
      const std::uint64_t key = le32(node, at);
      if (auto r = step(); !r) return r;
      // An entry ends where the next one begins, and the last ends at d. Keys 0 and 40 with d =
      // 100 give the intervals 0 to 40 and 40 to 100, ends excluded.
      const std::uint64_t w = m + 1 < entries ? le32(node, at + 12) : d;
      if (w > d || key != c || key >= w)
        return std::unexpected(refusal("historical extent keys, gap or parent interval"));
      if (depth > 0) {
        if (le16(node, at + 10) != 0)
          return std::unexpected(refusal("historical extent index reserved field"));
        // Block addresses have 48 bits. In an index entry the low part is at +4 and the high part
        // at +8; in a leaf the high part comes first, at +6, and the low part is at +8.
        const std::uint64_t child = std::uint64_t{le16(node, at + 8)} << 32 | le32(node, at + 4);
        auto bytes = read_node(child, depth - 1, c, w);
        if (!bytes) return std::unexpected(bytes.error());
        const std::vector<std::uint8_t> copy = std::move(*bytes);
        if (auto r = extent_node(copy, depth - 1, c, w); !r) return r;
      } else {
        const std::uint64_t length = le16(node, at + 4);
        // A stored length above 32,768 marks an unwritten extent, whose blocks hold no file data,
        // so it is refused. 32,768 itself is the longest initialized extent.
        if (length < 1 || length > 32'768 || c + length != w)
          return std::unexpected(refusal("historical extent unwritten, gap or child coverage"));
        const std::uint64_t start = std::uint64_t{le16(node, at + 6)} << 32 | le32(node, at + 8);
        if (auto r = add_run(c, start, length); !r) return r;
      }
      c = w;
    }
    // The keys alone could add up without data behind them. next_ moves when a run is added, so it
    // shows that data was mapped up to d.
    if (next_ != d)
      return std::unexpected(refusal("historical extent subtree incomplete coverage"));
    return {};
  }

  // Fetches a mapping node from the journal copy and not from the block's current place on the
  // volume, which may have been rewritten since. The address is claimed before the lookup, so a
  // node that points back to an earlier one is refused and not followed again.
  ExtResult<std::vector<std::uint8_t>> read_node(std::uint64_t a, std::uint16_t depth,
                                                 std::uint64_t c, std::uint64_t d) {
    if (auto b = ext_budget_error(stop_); !b) return std::unexpected(b.error());
    if (w_.nodes.size() >= WALK_NODES_MAX)
      return std::unexpected(budget("external mapping nodes per inode"));
    if (++agg_.node_visits > AGGREGATE_NODE_VISITS_MAX)
      return std::unexpected(budget("aggregate external node visits"));
    CopyCheck node;
    node.target_fs_block = decimal_text(a);
    node.logical_offset = decimal_text(c * bs_);
    // The span ends at the file size and not at the block border. For 50,000 bytes in 4096-byte
    // blocks, a node for block 12 alone covers 50,000 - 49,152 = 848 bytes.
    node.logical_span_bytes = decimal_text(std::min(size_, d * bs_) - c * bs_);
    node.method = w_.method;
    node.depth = depth;
    // Stores the failed node with its status and reason before it returns the error, so the
    // evidence shows where the walk stopped. It moves the node away, so each use must return at
    // once.
    auto refuse = [&](ExtCopyCheckStatus status, ExtError e) {
      node.status = status;
      node.reason = e.message();
      w_.nodes.push_back(std::move(node));
      return std::unexpected(std::move(e));
    };
    if (auto r = claim(a, 1); !r) {
      // An address that breaks a rule belongs in the evidence; a spent claim limit says nothing
      // about the node and is passed on without a record.
      if (is_historical_refusal(r.error()))
        return refuse(ExtCopyCheckStatus::InvalidAddress, r.error());
      return std::unexpected(r.error());
    }
    auto volume = ext_block_offset(sb_, a);
    if (!volume) return std::unexpected(volume.error());
    // Tests the room left before adding the view base, because the sum itself could wrap.
    if (*volume > ~std::uint64_t{0} - ring_.view_base)
      return std::unexpected(refusal("historical node source offset"));
    node.target_volume_offset = decimal_text(*volume);
    node.target_source_offset = decimal_text(*volume + ring_.view_base);
    const auto found = copies_.find(a);
    if (found == copies_.end())
      return refuse(ExtCopyCheckStatus::MissingSameTransactionCopy,
                    refusal("required mapping node copy absent from the same transaction"));
    const ExtJournalCopy& copy = *found->second;
    node.journal_copy_block = copy.journal_block;
    node.journal_copy_source_offset = copy.source_offset;
    node.tag_checksum = copy.tag_checksum;
    // The journal alters a logged block that begins with its own magic number, so the original
    // bytes are restored before the header and checksum are read.
    const JournalBlockBytes block = unescape_journal_block(ring_, copy);
    std::vector<std::uint8_t> bytes(block.bytes().begin(), block.bytes().end());
    if (w_.method == ExtMappingMethod::ExtentTree) {
      const std::size_t capacity = (bytes.size() - 12) / 12;
      const std::uint16_t maximum = le16(bytes, 4);
      const std::uint16_t entries = le16(bytes, 2);
      if (le16(bytes, 0) != 0xF30A || le16(bytes, 6) != depth || maximum != capacity ||
          entries < 1 || entries > maximum)
        return refuse(ExtCopyCheckStatus::InvalidCopy,
                      refusal("logged extent node header/depth/capacity"));
      if (sb_.metadata_csum()) {
        // The checksum lies behind the last possible entry, not the last used one. With 4096-byte
        // blocks it is at 12 + 12 * 340 = 4092 and fills the final four bytes. The seed holds the
        // inode number and generation, so a node that belongs to another inode does not match.
        const std::size_t body = 12 + 12 * std::size_t{maximum};
        if (body + 4 > bytes.size() || ext_crc32c(std::span<const std::uint8_t>(bytes).first(body),
                                                  seed_) != le32(bytes, body))
          return refuse(ExtCopyCheckStatus::InvalidCopy,
                        refusal("logged extent node inode/generation CRC32C"));
        node.checksum = ExtChecksumState::Verified;
      } else {
        node.checksum = ExtChecksumState::NotPresent;
      }
    } else {
      // Legacy pointer blocks have no header and no checksum, so their content is tested through
      // the pointers alone.
      node.checksum = ExtChecksumState::NotPresent;
    }
    node.status = ExtCopyCheckStatus::CopyChecked;
    w_.nodes.push_back(std::move(node));
    return bytes;
  }

  // Adds n data blocks at logical block l. Runs must arrive in logical order, each starting at
  // next_, which is how both holes and double mappings are found.
  ExtResult<void> add_run(std::uint64_t l, std::uint64_t p, std::uint64_t n) {
    if (l + n < l || l + n > blocks_)
      return std::unexpected(refusal("historical initialized coverage beyond EOF"));
    if (l != next_) return std::unexpected(refusal("historical logical gap or overlap"));
    if (auto r = claim(p, n); !r) return r;
    auto volume = ext_block_offset(sb_, p);
    if (!volume) return std::unexpected(volume.error());
    // The last block counts up to the file size: with 5000 bytes and 4096-byte blocks, block 1
    // adds 904 bytes.
    const std::uint64_t length = std::min(size_ - l * bs_, n * bs_);
    if (!w_.runs.empty()) {
      HistoricalRun& last = w_.runs.back();
      // A run that continues the last one both logically and on the volume is merged, so a
      // contiguous legacy file uses one run and not one per block. This comes before the run
      // limit, as merging needs no new entry. physical_blocks counts whole blocks, while length
      // may end inside one.
      if (last.logical_offset + last.length == l * bs_ &&
          last.volume_offset + last.length == *volume) {
        last.length += length;
        last.physical_blocks += static_cast<std::uint32_t>(n);
        next_ = l + n;
        return {};
      }
    }
    if (w_.runs.size() >= WALK_RUNS_MAX) return std::unexpected(budget("external mapping runs"));
    w_.runs.push_back({l * bs_, *volume, length, static_cast<std::uint32_t>(n)});
    next_ = l + n;
    return {};
  }

  // Reserves a range for data or for a node. Both go into one map, so a node that overlaps file
  // data is caught as well. Nothing is recorded until all checks have passed.
  ExtResult<void> claim(std::uint64_t a, std::uint64_t n) {
    if (auto r = check_historical_physical_range(sb_, ring_, reserved_, a, n); !r) return r;
    if (claims_overlap(w_.claims, a, a + n))
      return std::unexpected(
          refusal("duplicate, cyclic or overlapping historical data/node mapping"));
    // The first comparison catches a sum that wraps, which would otherwise pass the limit.
    if (agg_.claimed_blocks + n < agg_.claimed_blocks ||
        agg_.claimed_blocks + n > AGGREGATE_CLAIMS_MAX)
      return std::unexpected(budget("aggregate external data and node claims"));
    agg_.claimed_blocks += n;
    w_.claims.emplace(a, a + n);
    return {};
  }

  const ExtSuperblock& sb_;
  const JournalRing& ring_;
  std::span<const BlockRange> reserved_;
  const CopyIndex& copies_;
  std::span<const std::uint8_t> slot_;
  std::uint64_t size_;
  const StopCheck& stop_;
  // Held by reference and shared with the walks of other owners, so its counts go on from one walk
  // to the next.
  HistoricalAggregates& agg_;
  std::uint64_t bs_;
  std::uint64_t blocks_;
  std::uint32_t seed_;
  std::uint64_t steps_ = 0;
  // First logical block that is not mapped yet; add_run is the one place that moves it forward.
  std::uint64_t next_ = 0;
  HistoricalWalk w_;
};

// The blocks an owner names in its own inline area, whatever its walk says.
std::vector<BlockRange> inline_claims(const HistoricalMappingInputs& in,
                                      std::span<const std::uint8_t> slot, std::uint64_t size) {
  // A walk that is refused early has few claims, so these ranges reveal an owner that would
  // otherwise seem not to compete. Entries that do not fit are skipped here and do not cause an
  // error.
  std::vector<BlockRange> out;
  const std::uint64_t bs = in.sb.block_size;
  const std::uint64_t blocks = size / bs + (size % bs != 0 ? 1 : 0);
  auto keep = [&](std::uint64_t first, std::uint64_t n) {
    if (n != 0 && check_historical_physical_range(in.sb, in.ring, in.reserved, first, n))
      out.push_back({first, first + n});
  };
  const std::uint32_t flags = le32(slot, 32);
  if (flags == 0) {
    const std::uint64_t per = bs / 4;
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < 15; ++i) {
      const unsigned level = i < 12 ? 0 : static_cast<unsigned>(i - 11);
      // Pointers that begin past the end of the file are ignored: a file of five blocks keeps at
      // most its first five.
      if (x < blocks) keep(le32(slot, 40 + 4 * i), 1);
      x += span_blocks(per, level);
    }
  } else if (flags == INODE_FLAG_EXTENTS && (in.sb.incompat & INCOMPAT_EXTENTS) != 0 &&
             le16(slot, 40) == 0xF30A && le16(slot, 44) == 4 && le16(slot, 42) <= 4 &&
             le16(slot, 46) <= 5) {
    const std::uint16_t depth = le16(slot, 46);
    for (std::size_t j = 0; j < le16(slot, 42); ++j) {
      // The entries follow the 12-byte header at byte 40, so they start at 52, and the four
      // possible ones end at byte 100.
      const std::size_t at = 52 + 12 * j;
      if (le32(slot, at) >= blocks) continue;
      if (depth > 0) {
        keep(std::uint64_t{le16(slot, at + 8)} << 32 | le32(slot, at + 4), 1);
      } else {
        std::uint64_t n = le16(slot, at + 4);
        // An unwritten extent still occupies its blocks, so the mark is taken off and the range is
        // kept: 32,769 stands for one block.
        if (n > 32'768) n -= 32'768;
        keep(std::uint64_t{le16(slot, at + 6)} << 32 | le32(slot, at + 8), n);
      }
    }
  }
  return out;
}

// The claims do not overlap and map a start to an excluded end, so the last one starting at or
// before the block is the one candidate. With a claim from 10 to 20, block 19 is inside and block
// 20 is not.
bool range_in(const std::map<std::uint64_t, std::uint64_t>& claims, std::uint64_t block) {
  auto it = claims.upper_bound(block);
  return it != claims.begin() && std::prev(it)->second > block;
}

template <typename T>
void push_unique(std::vector<T>& list, T v) {
  // Keeps the order of first discovery, which is also the order in which the list is written to
  // JSON.
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

}  // namespace

std::string_view ext_copy_check_status_text(ExtCopyCheckStatus s) {
  switch (s) {
    case ExtCopyCheckStatus::InvalidAddress:
      return "InvalidAddress";
    case ExtCopyCheckStatus::MissingSameTransactionCopy:
      return "MissingSameTransactionCopy";
    case ExtCopyCheckStatus::InvalidCopy:
      return "InvalidCopy";
    case ExtCopyCheckStatus::CopyChecked:
      break;
  }
  return "CopyChecked";
}

// Accepts n blocks from first when they all lie in the volume and touch neither fixed nor journal
// metadata. The end may equal block_count, since it is excluded. Block 0 is refused even when
// first_data_block is 0, because a zero pointer means that nothing is mapped.
ExtResult<void> check_historical_physical_range(const ExtSuperblock& sb, const JournalRing& ring,
                                                std::span<const BlockRange> reserved,
                                                std::uint64_t first, std::uint64_t n) {
  if (n == 0 || first == 0 || first < sb.first_data_block || first + n < first ||
      first + n > sb.block_count)
    return std::unexpected(refusal("historical external physical range outside volume"));
  if (aliases_fixed_or_journal(ring, reserved, first, n))
    return std::unexpected(
        refusal("historical external mapping aliases fixed or journal metadata"));
  return {};
}

ExtResult<HistoricalWalk> map_historical_external(const ExtSuperblock& sb, const JournalRing& ring,
                                                  std::span<const BlockRange> reserved,
                                                  const CopyIndex& copies,
                                                  std::span<const std::uint8_t> slot,
                                                  std::uint32_t inode, std::string_view kind,
                                                  std::uint64_t size, const StopCheck& stop,
                                                  HistoricalAggregates& aggregates) {
  // This must come before the walker is built, as its constructor already reads the slot and
  // divides by the block size.
  if (slot.size() < 128 || sb.block_size == 0)
    return std::unexpected(refusal("historical file slot geometry"));
  Walker walker(sb, ring, reserved, copies, slot, inode, size, stop, aggregates);
  auto r = walker.run(kind);
  HistoricalWalk w = walker.take();
  // A refusal becomes a normal result with a reason. The runs are cleared so that a partial
  // mapping cannot be used, but nodes and claims stay for the evidence and for the comparison
  // between owners.
  if (!r) {
    if (!is_historical_refusal(r.error())) return std::unexpected(r.error());
    w.complete = false;
    w.accounted_i_blocks_bytes = 0;
    w.reason = r.error().message();
    w.runs.clear();
  }
  return w;
}

// An error return means the check itself could not finish. Otherwise the outcome holds either runs
// or a refusal, blockers collects the reservations, and evidence is set in both cases. On an error
// evidence keeps its earlier value, because it is assigned near the end.
ExtResult<ExternalMappingOutcome> check_historical_mapping(
    const HistoricalMappingInputs& in, const ExtJournalTransaction& t, const ExtInodeVersion& v,
    std::span<const std::uint8_t> slot, std::uint64_t size, HistoricalAggregates& aggregates,
    std::vector<std::string>& blockers, std::optional<StructuralCoverage>& evidence) {
  // The index is built once from this transaction and serves the chosen version and all other
  // owners, so nodes from other transactions cannot be mixed in.
  const CopyIndex copies = index_copies_by_target(t.copies);
  auto selected = map_historical_external(in.sb, in.ring, in.reserved, copies, slot, v.inode,
                                          v.kind, size, in.stop, aggregates);
  if (!selected) return std::unexpected(selected.error());
  HistoricalWalk& s = *selected;
  StructuralCoverage coverage;
  std::optional<ExtError> refused;
  if (s.reason) refused = ExtError::bare(*s.reason);
  if (!refused) {
    for (const ExtInodeVersion& owner : in.versions) {
      // Competitors are other inodes of the same sequence that still have links and no deletion
      // time; a freed inode no longer owns its blocks.
      if (owner.sequence != v.sequence || owner.inode == v.inode || owner.links == 0 ||
          owner.deletion_time != 0)
        continue;
      if (auto b = ext_budget_error(in.stop); !b) return std::unexpected(b.error());
      const GeometryPair g =
          check_historical_geometry(in.sb, in.descriptors, in.ring, t, owner.inode);
      if (g.superblock == GeometryObservation::ConflictsOrInvalid ||
          g.group_descriptor == GeometryObservation::ConflictsOrInvalid ||
          (owner.kind != KIND_DIRECTORY && owner.kind != KIND_REGULAR)) {
        // An owner that cannot be walked is counted and not passed over silently, since it might
        // use the same blocks.
        ++coverage.incomplete_coobserved_owners;
        continue;
      }
      auto owner_slot = locate_historical_inode_slot(in.sb, in.descriptors, in.ring, t, owner);
      if (!owner_slot) return std::unexpected(owner_slot.error());
      const auto owner_size = kld::base::parse_u64_decimal(owner.logical_bytes);
      if (!owner_size) return std::unexpected(refusal("internal historical owner size"));
      // The owner's walk spends the same aggregate limits. If they run out, the whole check ends
      // with an error and does not assume that there is no overlap.
      auto o = map_historical_external(in.sb, in.ring, in.reserved, copies, *owner_slot,
                                       owner.inode, owner.kind, *owner_size, in.stop, aggregates);
      if (!o) return std::unexpected(o.error());
      const std::vector<BlockRange> pairs = inline_claims(in, *owner_slot, *owner_size);
      bool overlap = false;
      // The claims count even if the owner's walk was refused, since they hold what it had named
      // up to that point.
      for (const auto& [first, end] : o->claims)
        overlap = overlap || claims_overlap(s.claims, first, end);
      for (const auto& p : pairs) overlap = overlap || claims_overlap(s.claims, p.start, p.end);
      if (overlap) {
        push_unique(coverage.competing_historical_inodes, owner.inode);
        for (CopyCheck& node : s.nodes) {
          const auto block = kld::base::parse_u64_decimal(node.target_fs_block);
          if (!block) return std::unexpected(refusal("internal node address"));
          // Finds out which mapping nodes the other owner also names, so the evidence can point to
          // the disputed block and not just to the inode.
          bool inside = range_in(o->claims, *block);
          for (const auto& p : pairs) inside = inside || (p.start <= *block && *block < p.end);
          if (inside) push_unique(node.competing_historical_inodes, owner.inode);
        }
      }
      if (!o->complete) ++coverage.incomplete_coobserved_owners;
    }
    // A proven overlap refuses the mapping, because nothing here can decide which owner is right.
    // An owner with an incomplete walk adds a blocker instead and leaves the mapping in place.
    if (!coverage.competing_historical_inodes.empty()) {
      refused = refusal("ambiguous co-observed historical data/mapping node owners");
      blockers.emplace_back(
          "Co-observed historical data or mapping-node overlap; no mapping selected");
    }
    if (coverage.incomplete_coobserved_owners > 0)
      blockers.emplace_back("Some co-observed owners have incomplete/unsupported mappings");
  }
  // This has to run before the nodes are moved into coverage below. A node that passed its
  // structure checks without a checksum raises a blocker but does not refuse the mapping.
  if (std::any_of(s.nodes.begin(), s.nodes.end(), [](const CopyCheck& n) {
        return n.status == ExtCopyCheckStatus::CopyChecked &&
               n.checksum != ExtChecksumState::Verified;
      }))
    blockers.emplace_back(
        "External node checksum not present; historical ownership is not authenticated");
  if (t.integrity == ExtJournalIntegrity::Unchecksummed)
    blockers.emplace_back(
        "Journal transaction has no checksum; copy authenticity is not established");
  coverage.structural_coverage_complete = s.complete;
  coverage.recorded_i_blocks_bytes = decimal_text(s.recorded_i_blocks_bytes);
  // For an incomplete walk the accounted size stays unset and is written as null, so it cannot be
  // mistaken for a real total of zero.
  if (s.complete) coverage.accounted_i_blocks_bytes = decimal_text(s.accounted_i_blocks_bytes);
  coverage.nodes = std::move(s.nodes);
  evidence = std::move(coverage);
  ExternalMappingOutcome out;
  out.refusal = std::move(refused);
  out.mapping.method = s.method;
  // The runs are handed over when there is no refusal. Coverage may still be marked complete
  // beside a refusal, as happens when a full walk collides with another owner.
  if (!out.refusal) out.mapping.runs = std::move(s.runs);
  return out;
}

void write_json(JsonOut& o, ExtCopyCheckStatus s) { o.string(ext_copy_check_status_text(s)); }

// Fields that the walk had not reached when a node was refused come out as null; a node with no
// logged copy, for instance, has its target offsets but no journal block. The walk does not fill
// current_allocation or current_owners itself.
void write_json(JsonOut& o, const CopyCheck& c) {
  o.raw("{\"target_fs_block\":").string(c.target_fs_block);
  write_text_or_null(o.raw(",\"target_volume_offset\":"), c.target_volume_offset);
  write_text_or_null(o.raw(",\"target_source_offset\":"), c.target_source_offset);
  write_number_or_null(o.raw(",\"journal_copy_block\":"), c.journal_copy_block);
  write_text_or_null(o.raw(",\"journal_copy_source_offset\":"), c.journal_copy_source_offset);
  write_text_or_null(o.raw(",\"tag_checksum\":"), c.tag_checksum);
  o.raw(",\"method\":").string(ext_mapping_method_text(c.method));
  o.raw(",\"depth\":").u64(c.depth);
  o.raw(",\"logical_offset\":").string(c.logical_offset);
  o.raw(",\"logical_span_bytes\":").string(c.logical_span_bytes);
  o.raw(",\"checksum\":").string(ext_checksum_text(c.checksum));
  write_json(o.raw(",\"status\":"), c.status);
  write_text_or_null(o.raw(",\"reason\":"), c.reason);
  if (c.current_allocation) {
    o.raw(",\"current_allocation\":").string(ext_allocation_text(*c.current_allocation));
  } else {
    o.raw(",\"current_allocation\":null");
  }
  o.raw(",\"current_owners\":[");
  for (std::size_t i = 0; i < c.current_owners.size(); ++i) {
    if (i != 0) o.raw(",");
    write_number_or_null(o.raw("{\"inode\":"), c.current_owners[i].inode);
    o.raw(",\"role\":").string(ext_owner_role_text(c.current_owners[i].role)).raw("}");
  }
  write_number_array(o.raw("],\"competing_historical_inodes\":"),
                     std::span<const std::uint32_t>(c.competing_historical_inodes));
  o.raw("}");
}

// check_historical_mapping does not set historical_ownership_proven or the note, so complete
// coverage must not be read as proof of ownership.
void write_json(JsonOut& o, const StructuralCoverage& s) {
  o.raw("{\"structural_coverage_complete\":").boolean(s.structural_coverage_complete);
  o.raw(",\"recorded_i_blocks_bytes\":").string(s.recorded_i_blocks_bytes);
  write_text_or_null(o.raw(",\"accounted_i_blocks_bytes\":"), s.accounted_i_blocks_bytes);
  write_json_array(o.raw(",\"nodes\":"), s.nodes);
  write_number_array(o.raw(",\"competing_historical_inodes\":"),
                     std::span<const std::uint32_t>(s.competing_historical_inodes));
  o.raw(",\"incomplete_coobserved_owners\":").u64(s.incomplete_coobserved_owners);
  o.raw(",\"historical_ownership_proven\":").boolean(s.historical_ownership_proven);
  o.raw(",\"note\":").string(s.note).raw("}");
}

}  // namespace kld::engine::ext
