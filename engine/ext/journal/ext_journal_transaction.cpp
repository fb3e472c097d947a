// The transaction scan over a ring already read (validate_journal_chain).
#include <algorithm>
#include <span>
#include <utility>

#include "base/bytes.h"
#include "base/hex.h"
#include "engine/ext/journal/ext_journal_ring.h"

namespace kld::engine::ext {

namespace {

ExtError reject(std::string_view reason) { return ExtError::journal(reason); }
ExtError ring_budget(std::string_view what) { return ExtError::journal_budget(what); }

// A big-endian word of a ring block (every block is at least 1 KiB).
std::uint32_t block_word(std::span<const std::uint8_t> block, std::size_t at) {
  // A word that would run past the block reads as 0, which is neither the magic nor a control
  // block type, so a failed read falls into the callers' ordinary mismatch paths.
  kld::base::ByteReader rd(block);
  const std::uint32_t v = rd.be32(at);
  return rd.ok() ? v : 0;
}

// One descriptor tag as numbers; its record texts are written only once its
// transaction is accepted.
struct Tag {
  std::uint64_t target = 0;
  std::uint32_t journal_block = 0;
  // The full CRC32C with v3 tags, its low 16 bits with v2 tags, and 0 when the journal has no tag
  // checksums.
  std::uint32_t checksum = 0;
  bool escaped = false;
};

// One control block parsed: what follows it in the chain and what it logs.
// The scan keeps its segments from one transaction to the next, so their
// lists keep their room.
struct Segment {
  std::uint32_t index = 0;
  // Ring slot where the chain goes on. A commit leaves it unset, since it ends the chain; a
  // descriptor or revoke that parses has always set it.
  std::optional<std::uint32_t> next;
  bool commit = false;
  std::optional<ExtJournalDescriptor> descriptor;
  std::vector<Tag> tags;
  std::vector<std::uint64_t> revoke_targets;
  // Must run before each parse: a reused segment still holds the lists of an earlier transaction,
  // and the parsers only append to them.
  void reset(std::uint32_t at) {
    index = at;
    next.reset();
    commit = false;
    descriptor.reset();
    tags.clear();
    revoke_targets.clear();
  }
};

// A set of block numbers sized once for the inserts it will take: a
// transaction's tag and revoke targets are checked for repeats one by one,
// in chain order, without a tree node per target.
class BlockSet {
 public:
  // Gives a power-of-two table at least twice as large as the inserts announced, so 20 inserts get
  // 64 cells and 9 get 32. The set never grows. At least half the cells stay EMPTY, and that is
  // what ends the probe loops in insert() and contains(). Call it before any other use, and never
  // insert more than was announced.
  void reset(std::size_t inserts) {
    std::size_t cells = 16;
    while (cells < 2 * inserts) cells <<= 1;
    cells_.assign(cells, EMPTY);
    mask_ = cells - 1;
    has_empty_ = false;
  }
  // False when the block was already in the set.
  bool insert(std::uint64_t block) {
    // The one value that marks a free cell cannot be stored in a cell, so its presence is kept in
    // a flag of its own.
    if (block == EMPTY) return !std::exchange(has_empty_, true);
    for (std::size_t at = home(block);; at = (at + 1) & mask_) {
      if (cells_[at] == block) return false;
      if (cells_[at] == EMPTY) {
        cells_[at] = block;
        return true;
      }
    }
  }
  bool contains(std::uint64_t block) const {
    if (block == EMPTY) return has_empty_;
    for (std::size_t at = home(block);; at = (at + 1) & mask_) {
      if (cells_[at] == block) return true;
      if (cells_[at] == EMPTY) return false;
    }
  }

 private:
  static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};
  std::size_t home(std::uint64_t block) const {
    // The multiplication spreads neighbouring block numbers over the table; the shift takes the
    // better mixed upper bits before the mask cuts them to a cell index.
    return static_cast<std::size_t>((block * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }
  std::vector<std::uint64_t> cells_;
  std::size_t mask_ = 0;
  bool has_empty_ = false;
};

// Turns the raw ring into accepted and rejected transactions. run() collects the control headers
// and groups them by sequence; assemble() parses each group, links its blocks into one chain and
// walks it from its start to the commit; run() then drops transactions that claim the same slot.
// The scratch members are shared by successive assemble() calls, so one scan handles one
// transaction at a time. It keeps references to the ring and the stop check, which must both
// outlive it.
class ChainScan {
 public:
  ChainScan(const JournalRing& ring, const StopCheck& stop)
      : r_(ring),
        stop_(stop),
        v2_(ring.csum_v2()),
        v3_(ring.csum_v3()),
        wide_(((ring.incompat & JBD2_INCOMPAT_64BIT) != 0)),
        length_(ring.log_length()),
        tag_size_(v3_ ? 16 : 8 + (wide_ ? 4 : 0) + (v2_ ? 2 : 0)),
        usable_(ring.block_size - (v2_ || v3_ ? 4 : 0)),
        revoke_size_(wide_ ? 8 : 4),
        seed_(journal_checksum_seed(ring)),
        integrity_(v3_   ? ExtJournalIntegrity::Crc32cFullTags
                   : v2_ ? ExtJournalIntegrity::Crc32cTruncatedTags
                         : ExtJournalIntegrity::Unchecksummed) {}

  ExtResult<ExtJournalRingReport> run();

 private:
  ExtResult<void> stop_error() const {
    if (stop_()) return std::unexpected(ExtError::stopped());
    return {};
  }
  ExtResult<void> observe();
  // Steps forward through the log and wraps from its end to first, never to the blocks before it.
  // With first 1 and a length of 7, two steps from slot 6 give 1 + (5 + 2) % 7 = 1. The sum is
  // taken in 64 bits so that it cannot overflow before the modulo.
  std::uint32_t after(std::uint32_t f, std::uint64_t steps) const {
    return r_.first + static_cast<std::uint32_t>((std::uint64_t{f - r_.first} + steps) % length_);
  }
  // The range is half-open. Blocks of the journal itself are refused, as a logged copy or a revoke
  // must not point back into the ring.
  bool valid_target(std::uint64_t block) const {
    return block >= r_.target_first && block < r_.target_end && !r_.is_journal_block(block);
  }
  ExtResult<void> parse(std::uint32_t f, std::uint32_t sequence, Segment& s);
  ExtResult<void> descriptor(std::uint32_t f, std::uint32_t sequence, Segment& s);
  ExtResult<void> revoke(std::uint32_t f, Segment& s);
  ExtResult<void> commit(std::uint32_t f, Segment& s);
  ExtJournalCopy copy_record(const Tag& tag, std::uint32_t descriptor_block) const;
  ExtResult<ExtJournalTransaction> assemble(std::uint32_t sequence, std::uint32_t distance,
                                            std::span<const std::uint32_t> blocks);

  const JournalRing& r_;
  const StopCheck& stop_;
  // The constructor computes the sizes, seed and integrity below from the members above them.
  // Members are initialised in the order of declaration, so keep this order.
  const bool v2_, v3_, wide_;
  const std::uint32_t length_;
  // Bytes in one tag without its UUID: 16 with v3, otherwise 8, plus 4 for the high target word
  // and 2 more with v2, so at most 14.
  const std::size_t tag_size_;
  // End of the area that tags and revoke targets may fill; with checksums the last 4 bytes of the
  // block hold the tail.
  const std::size_t usable_;
  const std::size_t revoke_size_;
  const std::uint32_t seed_;
  const ExtJournalIntegrity integrity_;
  std::uint32_t observations_ = 0;
  // The ring slots the transaction being assembled holds: slot_marks_[slot]
  // equals mark_ once taken.
  std::vector<std::uint32_t> slot_marks_;
  // Raised once for each transaction that reaches the walk, which frees all slots at once without
  // clearing slot_marks_. Marks start at 0 and the first value used is 1, so a fresh table holds
  // no slot.
  std::uint32_t mark_ = 0;
  BlockSet copy_targets_, revoke_targets_;
  // Room reused by every transaction assembled.
  std::vector<Segment> segments_;
  std::vector<std::uint8_t> linked_, used_;
};

// The count runs over the whole scan and is not reset between transactions; tags and revoke
// targets of transactions that end up rejected count too.
ExtResult<void> ChainScan::observe() {
  if (++observations_ > RING_OBSERVATIONS_MAX)
    return std::unexpected(ring_budget("tag/revoke observations"));
  return {};
}

// Reads tags from byte 12, after the common header, until one carries LAST_TAG. The data blocks
// have no list of their own: tag t belongs to the slot t + 1 steps after the descriptor, so each
// tag is checked against its data block as it is read.
ExtResult<void> ChainScan::descriptor(std::uint32_t f, std::uint32_t sequence, Segment& s) {
  const auto block = r_.block(f);
  if ((v2_ || v3_) && !verify_journal_block_checksum(r_, block, r_.block_size - 4))
    return std::unexpected(reject("descriptor CRC32C"));
  kld::base::ByteReader rd(block);
  std::optional<std::span<const std::uint8_t>> uuid;
  std::size_t o = 12;
  for (std::uint32_t t = 0;; ++t) {
    if (auto b = stop_error(); !b) return std::unexpected(b.error());
    // Checked before the tag is read, so a descriptor without LAST_TAG ends here and its checksum
    // tail is never taken for a tag.
    if (o + tag_size_ > usable_)
      return std::unexpected(reject("descriptor missing LAST_TAG or truncated tag"));
    if (auto b = observe(); !b) return std::unexpected(b.error());
    const std::uint64_t low = rd.be32(o);
    // A v3 tag has 32-bit flags at 4 and its checksum at 12. The other layouts have 16-bit flags
    // at 6, and the 16 bits at 4 hold the v2 checksum or must be zero.
    const std::uint32_t flags = v3_ ? rd.be32(o + 4) : rd.be16(o + 6);
    if ((flags & ~(JBD2_FLAG_ESCAPE | JBD2_FLAG_SAME_UUID | JBD2_FLAG_LAST_TAG)) != 0)
      return std::unexpected(reject("unknown or deleted descriptor tag flag"));
    std::uint64_t high = 0;
    if (wide_) {
      high = rd.be32(o + 8);
    } else if (v3_ && rd.be32(o + 8) != 0) {
      return std::unexpected(reject("nonzero high target without 64-bit feature"));
    }
    // A high word of 1 and a low word of 5 give block 4294967301.
    const std::uint64_t target = high << 32 | low;
    if (!valid_target(target))
      return std::unexpected(reject("tag target out of volume or journal self-reference"));
    std::uint32_t tag_sum = 0;
    if (v3_) {
      tag_sum = rd.be32(o + 12);
    } else if (v2_) {
      tag_sum = rd.be16(o + 4);
    } else if (rd.be16(o + 4) != 0) {
      return std::unexpected(reject("legacy tag flag high bits"));
    }
    if (!rd.ok()) return std::unexpected(reject("descriptor missing LAST_TAG or truncated tag"));
    o += tag_size_;
    // Without SAME_UUID 16 more bytes follow the tag. The first tag must carry them, so uuid is
    // set by the time a later tag is compared with it. A later explicit UUID must repeat the first
    // one.
    if ((flags & JBD2_FLAG_SAME_UUID) == 0) {
      if (o + 16 > usable_) return std::unexpected(reject("truncated tag UUID"));
      const auto explicit_uuid = block.subspan(o, 16);
      const bool zero = std::all_of(explicit_uuid.begin(), explicit_uuid.end(),
                                    [](std::uint8_t b) { return b == 0; });
      const bool ours = std::equal(explicit_uuid.begin(), explicit_uuid.end(), r_.uuid.begin());
      if ((!zero && !ours) ||
          (t > 0 && !std::equal(explicit_uuid.begin(), explicit_uuid.end(), uuid->begin())))
        return std::unexpected(reject("tag UUID mismatch"));
      uuid = explicit_uuid;
      o += 16;
    } else if (t == 0) {
      return std::unexpected(reject("SAME_UUID without explicit first UUID"));
    }
    // Tag t needs the slot t + 1 steps on, and length_ steps would lead back to the descriptor
    // itself. In a log of 7 blocks t = 5 is the last that fits.
    if (t + 1 >= length_) return std::unexpected(reject("descriptor data wraps onto itself"));
    const std::uint32_t d = after(f, 1 + std::uint64_t{t});
    const auto data = r_.block(d);
    const bool escaped = (flags & JBD2_FLAG_ESCAPE) != 0;
    const std::uint32_t head = block_word(data, 0);
    // A block that began with the magic is stored with its first word zeroed and the escape flag
    // set. An escaped block must therefore start with 0, and an unescaped one must not start with
    // the magic, or run() would also count it as a control header.
    if (escaped ? head != 0 : head == JBD2_MAGIC)
      return std::unexpected(reject("invalid escape or control/data overlap"));
    if (v2_ || v3_) {
      std::array<std::uint8_t, 4> seq{};
      kld::base::put_be<std::uint32_t>(seq, 0, sequence);
      // The sum covers the big-endian sequence and then the block as it lies in the ring, still
      // escaped. Data left over from another transaction thus fails even if its bytes are intact.
      // A v2 tag keeps only the low 16 bits.
      const std::uint32_t crc = ext_crc32c(data, ext_crc32c(seq, seed_));
      if ((v3_ ? crc : (crc & 0xFFFF)) != tag_sum)
        return std::unexpected(reject("data tag CRC32C"));
    }
    s.tags.push_back({target, d, tag_sum, escaped});
    if ((flags & JBD2_FLAG_LAST_TAG) != 0) {
      ExtJournalDescriptor desc;
      desc.journal_block = f;
      desc.source_offset = journal_block_source_offset(r_, f);
      desc.tag_uuid_hex = kld::base::to_hex(*uuid);
      // An all-zero UUID passes the check above as well, so this can be false for an accepted
      // descriptor.
      desc.tag_uuid_matches_fs = std::equal(uuid->begin(), uuid->end(), r_.uuid.begin());
      desc.tag_count = t + 1;
      s.descriptor = std::move(desc);
      // The next control block lies behind the descriptor and its t + 1 data blocks: with three
      // tags, t is 2 and the chain goes on 4 slots after f, wrapping if needed.
      s.next = after(f, 1 + std::uint64_t{t} + 1);
      return {};
    }
  }
}

ExtResult<void> ChainScan::revoke(std::uint32_t f, Segment& s) {
  const auto block = r_.block(f);
  if ((r_.incompat & JBD2_INCOMPAT_REVOKE) == 0)
    return std::unexpected(reject("revoke feature absent"));
  if ((v2_ || v3_) && !verify_journal_block_checksum(r_, block, r_.block_size - 4))
    return std::unexpected(reject("revoke CRC32C"));
  kld::base::ByteReader rd(block);
  // The count is in bytes and includes the 16 bytes before the first target: 28 means three 4-byte
  // targets, 40 three 8-byte ones, and 16 an empty list, which is accepted. The checks keep the
  // loop on whole entries ahead of the checksum tail.
  const std::uint32_t count = rd.be32(12);
  if (!rd.ok() || count < 16 || count > usable_ || (count - 16) % revoke_size_ != 0)
    return std::unexpected(reject("revoke count bounds/alignment"));
  for (std::size_t o = 16; o < count; o += revoke_size_) {
    if (auto b = stop_error(); !b) return std::unexpected(b.error());
    if (auto b = observe(); !b) return std::unexpected(b.error());
    const std::uint64_t target = wide_ ? rd.be64(o) : rd.be32(o);
    if (!rd.ok() || !valid_target(target))
      return std::unexpected(reject("revoke target out of volume or journal self-reference"));
    s.revoke_targets.push_back(target);
  }
  s.next = after(f, 1);
  return {};
}

// Sets no next slot, so the walk in assemble() ends here. With checksums the block's own CRC32C at
// 16 must match; without them the 32 bytes from there must all be zero. A nanosecond field of a
// full second or more is refused in both cases.
ExtResult<void> ChainScan::commit(std::uint32_t f, Segment& s) {
  const auto block = r_.block(f);
  kld::base::ByteReader rd(block);
  bool ok = rd.be32(12) == 0;
  if (block.size() >= 60 && rd.be32(56) > 999'999'999) ok = false;
  if (v2_ || v3_) {
    ok = ok && verify_journal_block_checksum(r_, block, 16);
  } else {
    const auto sums = block.subspan(16, 32);
    ok = ok && std::all_of(sums.begin(), sums.end(), [](std::uint8_t b) { return b == 0; });
  }
  if (!rd.ok() || !ok) return std::unexpected(reject("commit checksum or header"));
  s.commit = true;
  return {};
}

// The type word alone picks the parser. The magic and the sequence are not looked at again,
// because run() chose the block by them.
ExtResult<void> ChainScan::parse(std::uint32_t f, std::uint32_t sequence, Segment& s) {
  s.reset(f);
  switch (block_word(r_.block(f), 4)) {
    case JBD2_DESCRIPTOR_BLOCK:
      return descriptor(f, sequence, s);
    case JBD2_REVOKE_BLOCK:
      return revoke(f, s);
    case JBD2_COMMIT_BLOCK:
      return commit(f, s);
    default:
      return std::unexpected(reject("unsupported control block type"));
  }
}

ExtJournalCopy ChainScan::copy_record(const Tag& tag, std::uint32_t descriptor_block) const {
  std::optional<std::string> checksum;
  if (v3_) {
    checksum = hex_word_text(tag.checksum);
  } else if (v2_) {
    // Text such as 0x0000abcd becomes 0xabcd, since only 16 bits were stored.
    checksum = hex_word_text(tag.checksum).erase(2, 4);  // "0x" and four digits
  }
  return {decimal_text(tag.target),
          descriptor_block,
          tag.journal_block,
          journal_block_source_offset(r_, tag.journal_block),
          tag.escaped,
          std::move(checksum)};
}

// Works in three steps: parse every block and mark the one it leads to, find the one block nothing
// leads to, then walk from there and collect the records in chain order. The order matters because
// the ring may have wrapped, so the lowest block number need not be the start. Any broken rule
// rejects the whole transaction.
ExtResult<ExtJournalTransaction> ChainScan::assemble(std::uint32_t sequence, std::uint32_t distance,
                                                     std::span<const std::uint32_t> blocks) {
  // blocks ascend and are distinct: segments[k] is the parse of blocks[k].
  if (segments_.size() < blocks.size()) segments_.resize(blocks.size());
  // Taken after the resize, which could move the segments. The span also shuts out segments beyond
  // this group, which may still hold an earlier transaction.
  const std::span<Segment> segments(segments_.data(), blocks.size());
  std::vector<std::uint8_t>& linked = linked_;
  linked.assign(blocks.size(), 0);
  std::uint32_t commits = 0;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    if (auto b = stop_error(); !b) return std::unexpected(b.error());
    Segment& s = segments[k];
    if (auto r = parse(blocks[k], sequence, s); !r) return std::unexpected(r.error());
    if (s.next) {
      // The next slot must be a control block of the same sequence, and only one block may lead to
      // it. This binary search and the one in the walk rely on blocks being ascending.
      const auto at = std::lower_bound(blocks.begin(), blocks.end(), *s.next);
      if (at == blocks.end() || *at != *s.next ||
          std::exchange(linked[static_cast<std::size_t>(at - blocks.begin())], 1) != 0)
        return std::unexpected(reject("broken or multiply-linked transaction chain"));
    }
    commits += s.commit ? 1 : 0;
  }
  // A commit alone logs nothing and is refused, so at least one descriptor or revoke block must
  // come with it.
  if (commits != 1 || segments.size() < 2)
    return std::unexpected(reject("missing/duplicate commit or empty transaction"));
  // Say slots 1 to 7 form the log, with a descriptor with one tag in slot 6 and the commit in slot
  // 1. The data is in slot 7, the descriptor leads to 1, and so 6 is the block nothing leads to.
  std::optional<std::size_t> start;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    if (linked[k] != 0) continue;
    if (start) return std::unexpected(reject("ambiguous transaction start"));
    start = k;
  }
  if (!start) return std::unexpected(reject("ambiguous transaction start"));

  ExtJournalTransaction t;
  t.sequence = sequence;
  t.sequence_distance = distance;
  t.first_block = blocks[*start];
  t.integrity = integrity_;
  t.control_blocks.assign(blocks.begin(), blocks.end());
  std::size_t copies = 0, revokes = 0;
  for (const Segment& s : segments) {
    copies += s.tags.size();
    revokes += s.revoke_targets.size();
  }
  t.copies.reserve(copies);
  t.revokes.reserve(revokes);
  // Both sets are sized from the parsed totals, so the inserts in the walk cannot exceed what they
  // were reset for.
  copy_targets_.reset(copies);
  revoke_targets_.reset(revokes);
  if (slot_marks_.empty()) slot_marks_.assign(r_.max_blocks, 0);
  ++mark_;
  // Claims a slot for this transaction, and fails if a control block or a data copy already holds
  // it.
  auto take_slot = [&](std::uint32_t slot) {
    if (slot_marks_[slot] == mark_) return false;
    slot_marks_[slot] = mark_;
    t.slots.push_back(slot);
    return true;
  };
  std::vector<std::uint8_t>& used = used_;
  used.assign(blocks.size(), 0);
  std::size_t unused = blocks.size();
  std::uint32_t at = t.first_block;
  for (;;) {
    if (auto b = ext_budget_error(stop_); !b) return std::unexpected(b.error());
    const auto k = static_cast<std::size_t>(std::lower_bound(blocks.begin(), blocks.end(), at) -
                                            blocks.begin());
    if (k == blocks.size() || blocks[k] != at || used[k] != 0)
      return std::unexpected(reject("cyclic transaction chain"));
    used[k] = 1;
    --unused;
    Segment& s = segments[k];
    if (!take_slot(s.index)) return std::unexpected(reject("overlapping control block"));
    // All tags are checked before any record text is built. One transaction may log a target block
    // only once, even across several descriptors.
    for (const Tag& tag : s.tags) {
      if (!take_slot(tag.journal_block) || !copy_targets_.insert(tag.target))
        return std::unexpected(reject("overlapping journal copy or duplicate tag target"));
    }
    for (std::uint64_t target : s.revoke_targets)
      if (!revoke_targets_.insert(target))
        return std::unexpected(reject("duplicate revoke target"));
    if (s.descriptor) t.descriptors.push_back(std::move(*s.descriptor));
    for (const Tag& tag : s.tags) t.copies.push_back(copy_record(tag, s.index));
    if (!s.revoke_targets.empty()) {
      const std::string offset = journal_block_source_offset(r_, s.index);
      for (std::uint64_t target : s.revoke_targets)
        t.revokes.push_back({decimal_text(target), s.index, offset});
    }
    if (s.commit) {
      t.commit_block = s.index;
      break;
    }
    // Only a commit has no next slot, and the loop has already ended for it.
    at = *s.next;
  }
  // Can only be decided after the walk, since a revoke block may come later in the chain than the
  // tag it clashes with.
  bool conflict = false;
  for (const Segment& s : segments)
    for (const Tag& tag : s.tags) conflict = conflict || revoke_targets_.contains(tag.target);
  // Blocks the walk never reached, such as a loop beside the main chain, leave unused above zero.
  // A transaction must also leave at least one log slot free: in a log of 7 it may hold 6 at most.
  if (unused != 0 || conflict || t.slots.size() >= length_)
    return std::unexpected(
        reject("disconnected records, tag/revoke conflict or full-ring ambiguity"));
  t.commit_source_offset = journal_block_source_offset(r_, t.commit_block);
  t.ring_blocks = static_cast<std::uint32_t>(t.slots.size());
  // Compared before the slots are sorted, though it needs only the two ends: a commit in a lower
  // slot than the first block means the chain passed the end of the log.
  t.wrapped = t.commit_block < t.first_block;
  std::sort(t.slots.begin(), t.slots.end());
  return t;
}

ExtResult<ExtJournalRingReport> ChainScan::run() {
  ExtJournalRingReport report;
  // (sequence, block) of every control header in ring order, then grouped by
  // sequence with the blocks of each ascending.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> headers;
  BlockSet distinct;
  // One more than the limit, because the sequence that breaks the limit is still inserted before
  // the scan gives up.
  distinct.reset(RING_SEQUENCES_MAX + 1);
  std::size_t sequence_count = 0;
  for (std::uint32_t i = r_.first; i < r_.max_blocks; ++i) {
    if (auto b = stop_error(); !b) return std::unexpected(b.error());
    const auto block = r_.block(i);
    // Everything without the magic is skipped here; data blocks are reached only through the tags
    // of a descriptor.
    if (block_word(block, 0) != JBD2_MAGIC) continue;
    if (++report.control_headers > RING_CONTROL_HEADERS_MAX)
      return std::unexpected(ring_budget("control headers"));
    const std::uint32_t sequence = block_word(block, 8);
    headers.emplace_back(sequence, i);
    if (distinct.insert(sequence) && ++sequence_count > RING_SEQUENCES_MAX)
      return std::unexpected(ring_budget("distinct sequences"));
  }
  // Pairs sort by sequence and then by block, which gives assemble() the ascending, distinct
  // blocks it needs.
  if (!std::is_sorted(headers.begin(), headers.end())) std::sort(headers.begin(), headers.end());
  std::vector<std::uint32_t> blocks;
  report.transactions.reserve(sequence_count);
  for (std::size_t at = 0; at < headers.size();) {
    if (auto b = stop_error(); !b) return std::unexpected(b.error());
    const std::uint32_t sequence = headers[at].first;
    blocks.clear();
    for (; at < headers.size() && headers[at].first == sequence; ++at)
      blocks.push_back(headers[at].second);
    // The unsigned difference wraps and is then read as signed, so the order survives a sequence
    // overflow. With the ring at 5, sequence 0xFFFFFFFE gives 7 and is older; 5 gives 0 and 6
    // gives -1, and both are rejected. A difference of exactly 2^31 turns negative and is rejected
    // too.
    const auto distance = static_cast<std::int32_t>(r_.sequence - sequence);
    ExtResult<ExtJournalTransaction> t =
        distance > 0
            ? assemble(sequence, static_cast<std::uint32_t>(distance), blocks)
            : std::unexpected(reject("sequence is equal, future or serial-order ambiguous"));
    if (t) {
      report.transactions.push_back(std::move(*t));
    } else if (t.error().kind() == ExtError::Kind::Journal) {
      // A journal error costs only its own sequence and the scan goes on. Errors of any other
      // kind, such as a stop, end it without a report.
      report.rejected.push_back({sequence, blocks, t.error().message()});
    } else {
      return std::unexpected(t.error());
    }
  }
  // A ring slot belongs to one accepted transaction at most.
  std::vector<std::uint8_t> owners(r_.max_blocks, 0);
  for (const auto& t : report.transactions)
    for (std::uint32_t slot : t.slots)
      if (owners[slot] < 2) ++owners[slot];
  std::size_t kept = 0;
  for (auto& t : report.transactions) {
    const bool shared = std::any_of(t.slots.begin(), t.slots.end(),
                                    [&](std::uint32_t slot) { return owners[slot] > 1; });
    if (shared) {
      report.rejected.push_back({t.sequence, std::move(t.control_blocks),
                                 reject("journal slot overlaps another transaction").message()});
    } else {
      // Moves the survivors forward over the dropped entries in one pass; the test avoids moving a
      // transaction onto itself.
      if (&report.transactions[kept] != &t) report.transactions[kept] = std::move(t);
      ++kept;
    }
  }
  report.transactions.erase(report.transactions.begin() + static_cast<std::ptrdiff_t>(kept),
                            report.transactions.end());
  const auto by_first = [](const auto& a, const auto& b) { return a.first_block < b.first_block; };
  if (!std::is_sorted(report.transactions.begin(), report.transactions.end(), by_first))
    std::stable_sort(report.transactions.begin(), report.transactions.end(), by_first);
  const auto by_control = [](const auto& a, const auto& b) {
    // front() is valid because each group holds at least one header.
    return a.control_blocks.front() < b.control_blocks.front();
  };
  if (!std::is_sorted(report.rejected.begin(), report.rejected.end(), by_control))
    std::stable_sort(report.rejected.begin(), report.rejected.end(), by_control);
  report.scanned_blocks = length_;
  report.ring_scanned = true;
  // A stop raised during the final passes still yields an error instead of a report.
  if (auto b = stop_error(); !b) return std::unexpected(b.error());
  return report;
}

}  // namespace

// The scan relies on these checks: first below max_blocks gives a log to step through, the 1 KiB
// minimum covers the fixed header offsets, and the two size checks make sure that each ring slot
// has its bytes and its volume offset.
ExtResult<ExtJournalRingReport> validate_journal_chain(const JournalRing& ring,
                                                       const StopCheck& stop) {
  if (ring.first == 0 || ring.first >= ring.max_blocks || ring.block_size < 1024 ||
      ring.bytes.size() != std::size_t{ring.max_blocks} * ring.block_size ||
      ring.block_offsets.size() != ring.max_blocks)
    return std::unexpected(ExtError::journal("journal ring incomplete"));
  return ChainScan(ring, stop).run();
}

}  // namespace kld::engine::ext
