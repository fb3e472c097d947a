// The historical mapping steps on hand-made slots, rings and transactions:
// the inline and external walks, the slot proof and the co-observed owners.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "engine/ext/history/ext_historical_external.h"
#include "engine/ext/history/ext_historical_inline.h"
#include "engine/ext/history/ext_historical_mapping.h"
#include "engine/ext/history/ext_historical_slot.h"
#include "engine/ext/volume/ext_inode.h"
#include "engine/ext/volume/ext_metadata.h"
#include "engine/ext/volume/ext_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::never_stop;

constexpr std::uint64_t JOURNAL_FIRST = 90'000;
constexpr std::uint64_t TABLE_BLOCK = 500;  // holds inodes 13 to 16
// Inode 13 is the thirteenth slot of group 0, so it starts 12 * 256 = 3072 bytes into the table.
// That is three 1 KiB blocks, which puts the table's first block at 497.
constexpr std::uint64_t TABLE_FIRST = TABLE_BLOCK - 3;
// HISTORICAL_REFUSAL_PREFIX plus the space before the reason, so a test can append the bare
// reason.
constexpr std::string_view PREFIX = "Invalid EXT historical metadata: ";

// A volume of 100,000 blocks, which leaves room for the journal at JOURNAL_FIRST. The 640 inodes
// at 64 per group make ten groups, the number that descriptors() returns. The block size must be
// 1024 for first_data_block to be 1, as on a real ext volume.
ExtSuperblock make_sb(std::uint32_t bs, bool csum = false) {
  ExtSuperblock sb;
  sb.block_size = bs;
  sb.block_count = 100'000;
  sb.first_data_block = bs == 1024 ? 1 : 0;
  sb.blocks_per_group = 8 * bs;
  sb.inodes_per_group = 64;
  sb.inodes = 640;
  sb.inode_size = 256;
  sb.descriptor_size = 32;
  sb.first_non_reserved_inode = 11;
  sb.incompat = INCOMPAT_EXTENTS;
  sb.ro_compat = csum ? RO_COMPAT_METADATA_CSUM : 0;
  sb.checksum_seed = 0x5EED;
  return sb;
}

// A ring of `blocks` blocks at JOURNAL_FIRST; copies point into it.
struct Ring {
  JournalRing ring;
  ExtJournalTransaction t;
  explicit Ring(std::uint32_t bs, std::uint32_t blocks = 16) {
    ring.block_size = bs;
    ring.max_blocks = blocks;
    ring.bytes.assign(std::size_t{bs} * blocks, 0);
    for (std::uint32_t i = 0; i < blocks; ++i) ring.journal_blocks.push_back(JOURNAL_FIRST + i);
    // Has to equal the sequence that Table::version writes, because the slot lookup refuses a
    // version whose sequence differs from its transaction's.
    t.sequence = 7;
    t.integrity = ExtJournalIntegrity::Crc32cFullTags;
  }
  // Logs `bytes` as the copy of `target` in the next ring block.
  std::uint32_t log(std::uint64_t target, const std::vector<std::uint8_t>& bytes) {
    // Numbering starts at 1, so ring block 0 stays empty and the first logged copy is journal
    // block 1. The default ring of 16 blocks therefore takes at most 15 copies, and `bytes` must
    // not be longer than one block.
    const auto slot = static_cast<std::uint32_t>(t.copies.size() + 1);
    std::copy(bytes.begin(), bytes.end(), ring.bytes.begin() + std::size_t{slot} * ring.block_size);
    ExtJournalCopy c;
    // Written with decimal_text because the slot lookup compares block numbers as text and would
    // refuse another spelling.
    c.target_fs_block = decimal_text(target);
    c.journal_block = slot;
    c.source_offset = decimal_text(1000 + slot);
    c.tag_checksum = "0x0000abcd";
    t.copies.push_back(c);
    return slot;
  }
  // Built from the copies logged up to the call, so a test logs its blocks first and asks for the
  // index last.
  CopyIndex index() const { return index_copies_by_target(t.copies); }
};

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  kld::base::put_le<std::uint32_t>(b, at, v);
}
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  kld::base::put_le<std::uint16_t>(b, at, v);
}

struct Extent {
  std::uint32_t key;
  // The raw on-disk field, in which a value above 32,768 marks an unwritten extent. Index entries
  // have no length, and put_extents ignores it for them.
  std::uint16_t length;
  std::uint64_t start;  // an index entry's child for depth > 0
};

// An extent header and entries at `at` of `b`.
void put_extents(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t max,
                 std::uint16_t depth, const std::vector<Extent>& entries) {
  // The header takes 12 bytes, of which the last four are not written here. They keep what the
  // buffer held, which is zero for both callers.
  put16(b, at, 0xF30A);
  put16(b, at + 2, static_cast<std::uint16_t>(entries.size()));
  put16(b, at + 4, max);
  put16(b, at + 6, depth);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Entries are 12 bytes each and follow the 12-byte header, so entry 1 of a root at offset 40
    // starts at byte 64.
    const std::size_t e = at + 12 + 12 * i;
    put32(b, e, entries[i].key);
    // The two entry kinds store the 48-bit block number in opposite order: a leaf entry has the
    // high 16 bits before the low 32, an index entry has the low 32 bits first. Mixing them up
    // would send the walk to a wrong block.
    if (depth == 0) {
      put16(b, e + 4, entries[i].length);
      put16(b, e + 6, static_cast<std::uint16_t>(entries[i].start >> 32));
      put32(b, e + 8, static_cast<std::uint32_t>(entries[i].start));
    } else {
      put32(b, e + 4, static_cast<std::uint32_t>(entries[i].start));
      put16(b, e + 8, static_cast<std::uint16_t>(entries[i].start >> 32));
    }
  }
}

// A slot mapped by block pointers. `blocks_512` counts 512-byte units, so one 1 KiB block counts
// as 2. Pointers start at byte 40: the first twelve are direct and the thirteenth, at byte 88,
// names the indirect block. More than 15 would run into the generation at byte 100. The size is
// not set here; the mappers take it as an argument and Table::put writes it into the slot.
std::vector<std::uint8_t> legacy_slot(std::uint32_t blocks_512, std::vector<std::uint32_t> ptrs) {
  std::vector<std::uint8_t> s(256, 0);
  put16(s, 0, 0x81A4);
  put16(s, 26, 1);
  put32(s, 28, blocks_512);
  for (std::size_t i = 0; i < ptrs.size(); ++i) put32(s, 40 + 4 * i, ptrs[i]);
  return s;
}

// A slot whose extent root sits in the 60 bytes from offset 40. Those hold the 12-byte header and
// four 12-byte entries, hence the maximum of 4 passed below.
std::vector<std::uint8_t> extent_slot(std::uint32_t blocks_512, std::uint16_t depth,
                                      const std::vector<Extent>& entries) {
  std::vector<std::uint8_t> s(256, 0);
  put16(s, 0, 0x81A4);
  put16(s, 26, 1);
  put32(s, 28, blocks_512);
  put32(s, 32, INODE_FLAG_EXTENTS);
  put_extents(s, 40, 4, depth, entries);
  return s;
}

std::string error_text(const ExtError& e) { return e.message(); }

// Each row maps one slot with the inline walk and expects either exact runs or one refusal text. A
// run reads as logical byte, physical byte, length in bytes, length in blocks.
TEST(ExtInlineHistory, EdgeTable) {
  // Stands for the fixed metadata; the row that points at block 150 falls inside it.
  const std::vector<BlockRange> reserved = {{1, 200}};
  struct Case {
    const char* name;
    std::uint32_t bs;
    std::vector<std::uint8_t> slot;
    std::uint64_t size;
    std::vector<HistoricalRun> runs;  // expected when `refusal` is empty
    std::string refusal;
  };
  std::vector<std::uint32_t> twelve;
  for (std::uint32_t i = 0; i < 12; ++i) twelve.push_back(1000 + i);
  // Takes the slot by value and returns the patched copy, so a row can change one field without
  // touching the slot it started from.
  auto with = [](std::vector<std::uint8_t> s, std::size_t at, std::uint32_t v) {
    put32(s, at, v);
    return s;
  };
  // Most rows keep the block count consistent so that just the named defect can cause the refusal.
  // Twelve 1 KiB blocks count as 24 units. Thirteen need 26, so the row with 28 fails on
  // accounting, while the row with 26 gets as far as the indirect pointer at byte 88. A file of
  // 5,000 bytes at 4 KiB takes two blocks, or 16 units: adjacent blocks give one run of 5,000
  // bytes, separate ones give 4,096 and 904.
  const std::vector<Case> cases = {
      {"12 direct pointers, one run",
       1024,
       legacy_slot(24, twelve),
       12 * 1024,
       {{0, 1000 * 1024, 12 * 1024, 12}},
       ""},
      {"13 blocks with the indirect block counted",
       1024,
       legacy_slot(28, twelve),
       13 * 1024,
       {},
       "historical i_blocks does not equal rounded initialized EOF"},
      {"13 blocks counted",
       1024,
       with(legacy_slot(26, twelve), 40 + 48, 2000),
       13 * 1024,
       {},
       "historical indirect mapping outside inline scope"},
      {"5,000 bytes at 4 KiB, adjacent",
       4096,
       legacy_slot(16, {3000, 3001}),
       5000,
       {{0, 3000ull * 4096, 5000, 2}},
       ""},
      {"5,000 bytes at 4 KiB, apart",
       4096,
       legacy_slot(16, {3000, 3005}),
       5000,
       {{0, 3000ull * 4096, 4096, 1}, {4096, 3005ull * 4096, 904, 1}},
       ""},
      {"pointer past the size",
       1024,
       legacy_slot(4, {1000, 1001, 0, 1003}),
       2048,
       {},
       "historical direct pointer beyond EOF"},
      {"zero pointer inside the size",
       1024,
       legacy_slot(4, {1000, 0}),
       2048,
       {},
       "historical physical range outside volume"},
      {"two pointers to one block",
       1024,
       legacy_slot(4, {1000, 1000}),
       2048,
       {},
       "historical mapping aliases fixed, journal or another run"},
      {"a pointer into the journal",
       1024,
       legacy_slot(2, {JOURNAL_FIRST + 3}),
       1024,
       {},
       "historical mapping aliases fixed, journal or another run"},
      {"a pointer into fixed metadata",
       1024,
       legacy_slot(2, {150}),
       1024,
       {},
       "historical mapping aliases fixed, journal or another run"},
      {"extent of raw length 32,768",
       1024,
       extent_slot(65'536, 0, {{0, 32'768, 40'000}}),
       32'768ull * 1024,
       {{0, 40'000ull * 1024, 32'768ull * 1024, 32'768}},
       ""},
      {"extent of raw length 32,769 (unwritten)",
       1024,
       extent_slot(65'538, 0, {{0, 32'769, 40'000}}),
       32'769ull * 1024,
       {},
       "historical extent gap, unwritten or beyond EOF"},
      {"extents [0, 3) and [4, 6)",
       1024,
       extent_slot(12, 0, {{0, 3, 1000}, {4, 2, 2000}}),
       6 * 1024,
       {},
       "historical extent gap, unwritten or beyond EOF"},
      {"extents short of the size",
       1024,
       extent_slot(12, 0, {{0, 3, 1000}}),
       6 * 1024,
       {},
       "historical extent incomplete coverage"},
      {"an index root",
       1024,
       extent_slot(12, 1, {{0, 0, 1000}}),
       6 * 1024,
       {},
       "historical external or invalid extent root"},
      {"an attribute block",
       1024,
       with(legacy_slot(2, {1000}), 104, 777),
       1024,
       {},
       "file flags, external xattr or block accounting outside inline scope"},
      {"empty", 1024, legacy_slot(0, {}), 0, {}, "empty historical size; no initialized mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExtSuperblock sb = make_sb(c.bs);
    // No copy is logged, since an inline mapping needs no further block. The ring still matters
    // for its list of journal blocks, which the pointer to JOURNAL_FIRST + 3 runs into.
    const Ring r(c.bs);
    auto m = map_historical_inline(sb, r.ring, reserved, c.slot, c.size, never_stop());
    if (c.refusal.empty()) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->runs, c.runs);
    } else {
      // Has to be an ASSERT, because reading error() of a result that holds a value is undefined.
      // It also leaves the whole test, so the rows after a failing one do not run.
      ASSERT_FALSE(m);
      EXPECT_EQ(error_text(m.error()), std::string(PREFIX) + c.refusal);
      EXPECT_TRUE(is_historical_refusal(m.error()));
    }
  }
  // Extents flagged on a volume without the feature.
  ExtSuperblock plain = make_sb(1024);
  // The slot still carries the extents flag, but the volume no longer declares the feature. The
  // same text as for an index root is expected.
  plain.incompat = 0;
  const Ring r(1024);
  auto m = map_historical_inline(plain, r.ring, reserved, extent_slot(2, 0, {{0, 1, 1000}}), 1024,
                                 never_stop());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            std::string(PREFIX) + "historical external or invalid extent root");
  // A stop is the stop text, not a refusal.
  auto stopped = map_historical_inline(make_sb(1024), r.ring, reserved, legacy_slot(2, {1000}),
                                       1024, [] { return true; });
  // The slot would map without complaint, so the failure can come from nothing but the callback,
  // which asks for a stop at its first call.
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), EXT_STOP_TEXT);
  EXPECT_FALSE(is_historical_refusal(stopped.error()));
}

// A leaf block with its extent tail checksum for inode 12 of a zero generation.
std::vector<std::uint8_t> leaf_block(const ExtSuperblock& sb, const std::vector<Extent>& entries,
                                     bool good_crc = true) {
  std::vector<std::uint8_t> b(sb.block_size, 0);
  // For 1 KiB blocks this is (1024 - 12) / 12 = 84 entries. They end at byte 12 + 84 * 12 = 1020,
  // which leaves exactly the four bytes of the tail checksum.
  const auto max = static_cast<std::uint16_t>((sb.block_size - 12) / 12);
  put_extents(b, 0, max, 0, entries);
  const std::uint8_t zero_generation[4] = {0, 0, 0, 0};
  // The checksum is chained: volume seed, then the inode number, then the generation, then the
  // block body. A leaf made here therefore verifies for inode 12 alone, and the tests that use it
  // for inode 13 run without metadata_csum.
  const std::uint32_t seed = ext_crc32c(zero_generation, ext_crc32c_u32(12, sb.checksum_seed));
  const std::size_t body = 12 + 12 * std::size_t{max};
  const std::uint32_t crc = ext_crc32c(std::span<const std::uint8_t>(b).first(body), seed);
  // The bad variant flips one bit of the right sum, so the block's contents stay valid and the
  // tail is the sole difference.
  if (body + 4 <= b.size()) put32(b, body, good_crc ? crc : crc ^ 1);
  return b;
}

// Each row logs its node blocks, walks the slot from its root and checks three things: whether the
// mapping is complete, the refusal text, and the status and checksum state of each visited node.
TEST(ExtExternalHistory, WalkTable) {
  const std::vector<BlockRange> reserved = {{1, 200}};
  struct Case {
    const char* name;
    bool csum;
    std::vector<std::uint8_t> slot;
    std::uint64_t size;
    std::string kind;
    // logged copies: target -> bytes
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> copies;
    bool complete;
    std::string refusal;
    std::vector<ExtCopyCheckStatus> nodes;
    std::vector<ExtChecksumState> checksums;
  };
  const ExtSuperblock sb = make_sb(1024);
  // Differs from sb in the checksum feature alone, so one damaged leaf can be tried with and
  // without it.
  const ExtSuperblock csb = make_sb(1024, true);
  // Five blocks in two separate pieces, 2000 to 2002 and 2100 to 2101.
  const std::vector<Extent> leaf = {{0, 3, 2000}, {3, 2, 2100}};
  // Holds just the twelve direct pointers. The other eight of the 20 blocks come from the indirect
  // block below, which `ind` names as its thirteenth pointer, block 1500.
  std::vector<std::uint32_t> twenty;
  for (std::uint32_t i = 0; i < 12; ++i) twenty.push_back(1000 + i);
  std::vector<std::uint32_t> ind = twenty;
  ind.push_back(1500);
  std::vector<std::uint8_t> indirect(1024, 0);
  for (std::uint32_t i = 0; i < 8; ++i) put32(indirect, 4 * i, 1600 + i);
  std::vector<std::uint8_t> indirect_past = indirect;
  // Entry 200 of the indirect block maps logical block 12 + 200 = 212, far past the 20 blocks of
  // the file.
  put32(indirect_past, 4 * 200, 1700);
  std::vector<std::uint8_t> raw32769 = leaf_block(sb, {{0, 32'769, 2000}});
  // Block counts include mapping nodes: five data blocks and one leaf are 6 KiB, so 12 units, and
  // the row that gives 10 is refused for leaving out the leaf. Twenty data blocks plus the
  // indirect block give 42, and 32,769 blocks plus a leaf give 65,540. In the shared-node row the
  // leaf sits at block 2001, inside its own first extent of 2000 to 2002.
  const std::vector<Case> cases = {
      {"depth-0 root covering the size",
       false,
       extent_slot(10, 0, {{0, 5, 2000}}),
       5 * 1024,
       "Regular file",
       {},
       true,
       "",
       {},
       {}},
      {"depth-1, leaf logged, checksummed",
       true,
       extent_slot(12, 1, {{0, 0, 3000}}),
       5 * 1024,
       "Regular file",
       {{3000, leaf_block(csb, leaf)}},
       true,
       "",
       {ExtCopyCheckStatus::CopyChecked},
       {ExtChecksumState::Verified}},
      {"depth-1, leaf with a wrong tail",
       true,
       extent_slot(12, 1, {{0, 0, 3000}}),
       5 * 1024,
       "Regular file",
       {{3000, leaf_block(csb, leaf, false)}},
       false,
       "logged extent node inode/generation CRC32C",
       {ExtCopyCheckStatus::InvalidCopy},
       {ExtChecksumState::Unverified}},
      {"the same leaf without metadata_csum",
       false,
       extent_slot(12, 1, {{0, 0, 3000}}),
       5 * 1024,
       "Regular file",
       {{3000, leaf_block(csb, leaf, false)}},
       true,
       "",
       {ExtCopyCheckStatus::CopyChecked},
       {ExtChecksumState::NotPresent}},
      {"depth-1, leaf not logged",
       false,
       extent_slot(12, 1, {{0, 0, 3000}}),
       5 * 1024,
       "Regular file",
       {},
       false,
       "required mapping node copy absent from the same transaction",
       {ExtCopyCheckStatus::MissingSameTransactionCopy},
       {ExtChecksumState::Unverified}},
      {"index aimed into the ring",
       false,
       extent_slot(12, 1, {{0, 0, JOURNAL_FIRST + 2}}),
       5 * 1024,
       "Regular file",
       {},
       false,
       "historical external mapping aliases fixed or journal metadata",
       {ExtCopyCheckStatus::InvalidAddress},
       {ExtChecksumState::Unverified}},
      {"leaf extent of raw length 32,769",
       false,
       extent_slot(65'540, 1, {{0, 0, 3000}}),
       32'769ull * 1024,
       "Regular file",
       {{3000, raw32769}},
       false,
       "historical extent unwritten, gap or child coverage",
       {ExtCopyCheckStatus::CopyChecked},
       {ExtChecksumState::NotPresent}},
      {"i_blocks without the node",
       false,
       extent_slot(10, 1, {{0, 0, 3000}}),
       5 * 1024,
       "Regular file",
       {{3000, leaf_block(sb, leaf)}},
       false,
       "historical i_blocks does not equal data plus mapping nodes",
       {ExtCopyCheckStatus::CopyChecked},
       {ExtChecksumState::NotPresent}},
      {"legacy, one indirect block",
       false,
       legacy_slot(42, ind),
       20 * 1024,
       "Regular file",
       {{1500, indirect}},
       true,
       "",
       {ExtCopyCheckStatus::CopyChecked},
       {ExtChecksumState::NotPresent}},
      {"legacy, a pointer past the size in the indirect block",
       false,
       legacy_slot(42, ind),
       20 * 1024,
       "Regular file",
       {{1500, indirect_past}},
       false,
       "historical indirect pointer beyond EOF",
       {ExtCopyCheckStatus::CopyChecked},
       {ExtChecksumState::NotPresent}},
      {"legacy, a zero direct pointer",
       false,
       legacy_slot(4, {1000, 0}),
       2048,
       "Regular file",
       {},
       false,
       "historical direct/indirect logical hole",
       {},
       {}},
      {"a directory of 5,000 bytes",
       false,
       legacy_slot(10, {1000, 1001}),
       5000,
       "Directory",
       {},
       false,
       "historical external size outside initialized scope",
       {},
       {}},
      {"a node shared with a data run",
       false,
       extent_slot(12, 1, {{0, 0, 2001}}),
       5 * 1024,
       "Regular file",
       {{2001, leaf_block(sb, leaf)}},
       false,
       "duplicate, cyclic or overlapping historical data/node mapping",
       {ExtCopyCheckStatus::CopyChecked},
       {ExtChecksumState::NotPresent}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ring r(1024);
    for (const auto& [target, bytes] : c.copies) r.log(target, bytes);
    // New for each row, so that node visits counted in one row do not use up the budget of the
    // next.
    HistoricalAggregates agg;
    const CopyIndex index = r.index();
    // Inode 12 is the number leaf_block put into its checksum; another number would make the
    // verified row fail.
    auto w = map_historical_external(c.csum ? csb : sb, r.ring, reserved, index, c.slot, 12, c.kind,
                                     c.size, never_stop(), agg);
    // A refused mapping is still a value here, with the reason inside it. An error in the outer
    // result would mean that the walk itself had to end.
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->complete, c.complete);
    if (c.refusal.empty()) {
      EXPECT_FALSE(w->reason);
      EXPECT_EQ(w->accounted_i_blocks_bytes, w->recorded_i_blocks_bytes);
      EXPECT_FALSE(w->runs.empty());
    } else {
      EXPECT_EQ(w->reason.value_or(""), std::string(PREFIX) + c.refusal);
      // Runs already found before the refusal must not be handed out, even where the leaf was read
      // without trouble, as in the block-count row.
      EXPECT_TRUE(w->runs.empty());
    }
    std::vector<ExtCopyCheckStatus> statuses;
    std::vector<ExtChecksumState> sums;
    for (const auto& n : w->nodes) {
      statuses.push_back(n.status);
      sums.push_back(n.checksum);
      // A node that failed its claim has no offsets and no copy.
      EXPECT_EQ(n.status == ExtCopyCheckStatus::InvalidAddress, !n.target_volume_offset);
      // A node whose copy was missing has an offset but no journal block, and one whose checksum
      // failed keeps the block it was read from.
      EXPECT_EQ(n.journal_copy_block.has_value(), n.status == ExtCopyCheckStatus::CopyChecked ||
                                                      n.status == ExtCopyCheckStatus::InvalidCopy);
    }
    EXPECT_EQ(statuses, c.nodes);
    EXPECT_EQ(sums, c.checksums);
  }
}

TEST(ExtExternalHistory, RunsAndBudgets) {
  const std::vector<BlockRange> reserved = {{1, 200}};
  const ExtSuperblock sb = make_sb(1024);
  Ring r(1024);
  // The second extent starts at block 2003, right after the first ends, so the two can be joined.
  r.log(3000, leaf_block(sb, {{0, 3, 2000}, {3, 2, 2003}}));
  const CopyIndex index = r.index();
  HistoricalAggregates agg;
  // Adjacent extents merge; the last run is cut at the size.
  auto w = map_historical_external(sb, r.ring, reserved, index, extent_slot(12, 1, {{0, 0, 3000}}),
                                   12, "Regular file", 4 * 1024 + 100, never_stop(), agg);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->complete) << w->reason.value_or("");
  // The size is 4 * 1024 + 100 = 4,196 bytes, which still needs five blocks. The joined run
  // therefore counts 5 blocks but just 4,196 bytes.
  EXPECT_EQ(w->runs, (std::vector<HistoricalRun>{{0, 2000 * 1024, 4 * 1024 + 100, 5}}));
  ASSERT_EQ(w->nodes.size(), 1u);
  EXPECT_EQ(w->nodes[0].target_volume_offset, decimal_text(3000 * 1024));
  // The leaf's span is cut at the file size as well, not rounded up to its five blocks.
  EXPECT_EQ(w->nodes[0].logical_span_bytes, decimal_text(4 * 1024 + 100));
  EXPECT_EQ(w->nodes[0].journal_copy_block, 1u);
  EXPECT_EQ(agg.node_visits, 1u);
  // The node visit past the aggregate budget ends the whole call.
  agg.node_visits = AGGREGATE_NODE_VISITS_MAX;
  auto over =
      map_historical_external(sb, r.ring, reserved, index, extent_slot(12, 1, {{0, 0, 3000}}), 12,
                              "Regular file", 5 * 1024, never_stop(), agg);
  // Running out of budget is an error of the call, unlike a refusal, and its text lacks the
  // historical prefix.
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "EXT historical metadata budget reached: aggregate external node visits");
}

// A table block of four 256-byte slots at TABLE_BLOCK and the versions it proves.
struct Table {
  std::vector<std::uint8_t> block = std::vector<std::uint8_t>(1024, 0);
  // The slot is taken by value because the size is written into it at byte 4 before it is copied
  // into the block. Just the low 32 bits of the size are stored. Inodes 13 to 16 land at bytes 0,
  // 256, 512 and 768.
  void put(std::uint32_t inode, std::vector<std::uint8_t> slot, std::uint64_t size) {
    put32(slot, 4, static_cast<std::uint32_t>(size));
    std::copy(slot.begin(), slot.end(), block.begin() + (inode - 1) % 4 * 256);
  }
  std::vector<std::uint8_t> slot(std::uint32_t inode) const {
    const auto at = block.begin() + (inode - 1) % 4 * 256;
    return {at, at + 256};
  }
  // Describes a slot written by put(), so that the slot proof finds the same kind, links, size and
  // place. Generation and deletion time are not set here and have to agree with the zero bytes in
  // the slot. `journal` must be the number that Ring::log returned for the table block.
  static ExtInodeVersion version(std::uint32_t inode, std::uint64_t size, std::uint32_t journal) {
    ExtInodeVersion v;
    v.sequence = 7;
    v.inode = inode;
    v.kind = "Regular file";
    v.links = 1;
    v.logical_bytes = decimal_text(size);
    v.target_table_block = decimal_text(TABLE_BLOCK);
    v.slot_offset = (inode - 1) % 4 * 256;
    v.journal_block = journal;
    return v;
  }
};

// Just group 0 is filled in, as the inodes under test lie there. Its table has 64 * 256 / 1024 =
// 16 blocks. The other nine entries set the bound for the group check.
std::vector<ExtGroupDescriptor> descriptors() {
  std::vector<ExtGroupDescriptor> d(10);
  d[0].inode_table = TABLE_FIRST;
  d[0].inode_table_blocks = 16;
  d[0].block_bitmap = 300;
  d[0].inode_bitmap = 301;
  return d;
}

// One table block is logged twice with different contents, and each row changes one thing in a
// version that otherwise passes, so each check of the lookup is met by itself.
TEST(ExtSlotProof, SlotRules) {
  const ExtSuperblock sb = make_sb(1024);
  const auto desc = descriptors();
  Table table;
  table.put(13, legacy_slot(2, {1000}), 1024);
  Ring r(1024);
  r.log(TABLE_BLOCK, table.block);  // journal block 1, the older copy
  Table newer = table;
  auto changed = legacy_slot(2, {1000});
  put32(changed, 100, 99);  // a generation the version does not carry
  // put() writes the slot over the one copied from `table`, so the two copies differ in the
  // generation of inode 13 and nowhere else.
  newer.put(13, changed, 1024);
  r.log(TABLE_BLOCK, newer.block);  // journal block 2
  struct Case {
    const char* name;
    ExtInodeVersion v;
    std::string refusal;
  };
  auto with = [](ExtInodeVersion v, auto fn) {
    fn(v);
    return v;
  };
  const ExtInodeVersion good = Table::version(13, 1024, 1);
  // Some of the numbers: inode 641 falls into group 640 / 64 = 10, one past the ten descriptors.
  // Inode 14 has its slot at byte 256 of the same table block, so its location is right and the
  // lookup fails later, on the zero bytes found there. The two odd spellings of 500 would name the
  // right block as numbers and are refused as text.
  const std::vector<Case> cases = {
      {"the copy whose journal block the version names", good, ""},
      {"the other copy of the same block: generation changed",
       with(good, [](auto& v) { v.journal_block = 2; }),
       "historical file slot differs from co-observation"},
      {"target with a leading zero", with(good, [](auto& v) { v.target_table_block = "0500"; }),
       "historical file slot geometry"},
      {"target with a plus sign", with(good, [](auto& v) { v.target_table_block = "+500"; }),
       "historical file slot geometry"},
      {"slot offset elsewhere", with(good, [](auto& v) { v.slot_offset = 256; }),
       "historical file slot geometry"},
      {"another sequence", with(good, [](auto& v) { v.sequence = 8; }),
       "historical file slot geometry"},
      {"group past the descriptors", with(good, [](auto& v) { v.inode = 64 * 10 + 1; }),
       "historical table group"},
      {"no copy at that journal block", with(good, [](auto& v) { v.journal_block = 9; }),
       "historical file table copy absent"},
      {"an empty slot", with(good, [](auto& v) { v.inode = 14, v.slot_offset = 256 * 1; }),
       "historical file inode absent"},
      {"size differs", with(good, [](auto& v) { v.logical_bytes = "2048"; }),
       "historical file slot differs from co-observation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto slot = locate_historical_inode_slot(sb, desc, r.ring, r.t, c.v);
    if (c.refusal.empty()) {
      ASSERT_TRUE(slot) << slot.error().message();
      // Comparing with the older table shows that the bytes came from journal block 1 and not from
      // the newer copy.
      EXPECT_EQ(*slot, table.slot(13));
    } else {
      ASSERT_FALSE(slot);
      EXPECT_EQ(slot.error().message(), std::string(PREFIX) + c.refusal);
    }
  }
}

// Each row builds a group 0 descriptor, changes it with `patch`, logs it and compares it with the
// current one.
TEST(ExtSlotProof, DescriptorGeometry) {
  struct Case {
    const char* name;
    std::uint16_t descriptor_size;
    bool csum;
    // The address in today's descriptor; the logged copy starts with 300 in its low half.
    std::uint64_t current_block_bitmap;
    std::function<void(std::vector<std::uint8_t>&)> patch;
    GeometryObservation expected;
  };
  // A 32-byte descriptor cannot hold the high half, so a current address of 2^32 + 300 conflicts
  // with it. The 64-byte row writes 1 into the high half at byte 32 and matches the same address.
  const std::vector<Case> cases = {
      {"32-byte copy equal", 32, false, 300, [](auto&) {}, GeometryObservation::MatchesCurrent},
      {"32-byte copy, current value with a high half", 32, false, (1ull << 32) | 300, [](auto&) {},
       GeometryObservation::ConflictsOrInvalid},
      {"64-byte copy with the high half", 64, false, (1ull << 32) | 300,
       [](auto& d) { put32(d, 32, 1); }, GeometryObservation::MatchesCurrent},
      {"inode table moved", 32, false, 300, [](auto& d) { put32(d, 8, 501); },
       GeometryObservation::ConflictsOrInvalid},
      {"checksummed, stale checksum", 64, true, 300, [](auto& d) { put16(d, 30, 1); },
       GeometryObservation::ConflictsOrInvalid},
      {"checksummed, good checksum", 64, true, 300, [](auto&) {},
       GeometryObservation::MatchesCurrent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtSuperblock sb = make_sb(1024, c.csum);
    sb.descriptor_size = c.descriptor_size;
    auto desc = descriptors();
    desc[0].block_bitmap = c.current_block_bitmap;
    std::vector<std::uint8_t> d(c.descriptor_size, 0);
    put32(d, 0, 300);
    put32(d, 4, 301);
    put32(d, 8, TABLE_FIRST);
    c.patch(d);
    // Runs after the patch so that the sum covers the final bytes, and leaves a checksum set by
    // the patch alone. That is how the stale row keeps its value of 1.
    if (c.csum && d[30] == 0 && d[31] == 0)
      put16(d, 30, static_cast<std::uint16_t>(group_descriptor_checksum(sb, 0, d, d.size())));
    std::vector<std::uint8_t> block(1024, 0);
    std::copy(d.begin(), d.end(), block.begin());
    Ring r(1024);
    // Asked before anything is logged: a missing copy counts as not observed, not as a conflict.
    EXPECT_EQ(check_historical_geometry(sb, desc, r.ring, r.t, 13).group_descriptor,
              GeometryObservation::NotObserved);
    r.log(2, block);  // the table follows the superblock's block 1
    const GeometryPair g = check_historical_geometry(sb, desc, r.ring, r.t, 13);
    EXPECT_EQ(g.group_descriptor, c.expected);
    // Block 1, which holds the superblock, is not logged in this test, so the two observations are
    // shown to be independent.
    EXPECT_EQ(g.superblock, GeometryObservation::NotObserved);
  }
}

// Inode 13 is mapped while inode 14, logged in the same table block, may claim the same blocks.
// Each row gives another slot for inode 14 and expects who competes, for the data and for the
// leaf, and whether the mapping is withheld.
TEST(ExtCoObserved, SharedLeafAndOwners) {
  const std::vector<BlockRange> reserved = {{1, 200}};
  const ExtSuperblock sb = make_sb(1024);
  const auto desc = descriptors();
  const std::vector<Extent> leaf = {{0, 5, 2000}};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> owner;  // inode 14's slot
    std::string owner_kind;
    std::uint64_t owner_size;
    std::vector<std::uint32_t> competing;
    std::vector<std::uint32_t> leaf_competing;
    std::uint32_t incomplete;
    bool refused;
  };
  // The selected file holds data blocks 2000 to 2004 and the leaf at 3000. In the second row the
  // pointer 2002 hits the data but not the leaf, so the leaf's list stays empty. Its zero pointer
  // also makes that owner incomplete, and the overlap counts all the same. The symlink counts as
  // incomplete but touches no block of the selection, so it does not cause a refusal.
  const std::vector<Case> cases = {
      {"a second file sharing the leaf",
       extent_slot(12, 1, {{0, 0, 3000}}),
       "Regular file",
       5 * 1024,
       {14},
       {14},
       0,
       true},
      {"an owner whose direct pointer lands in the data",
       legacy_slot(4, {2002, 0}),
       "Regular file",
       2048,
       {14},
       {},
       1,
       true},
      {"a disjoint owner", legacy_slot(2, {4000}), "Regular file", 1024, {}, {}, 0, false},
      {"a symlink owner", legacy_slot(2, {4000}), "Symlink", 1024, {}, {}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table;
    const auto selected = extent_slot(12, 1, {{0, 0, 3000}});
    table.put(13, selected, 5 * 1024);
    auto owner = c.owner;
    // The mode in the slot has to agree with the kind given to the version below.
    if (c.owner_kind == "Symlink") put16(owner, 0, 0xA1FF);
    table.put(14, owner, c.owner_size);
    Ring r(1024);
    // Both versions name this one copy, which makes the two inodes observed together.
    const std::uint32_t jb = r.log(TABLE_BLOCK, table.block);
    r.log(3000, leaf_block(sb, leaf));
    std::vector<ExtInodeVersion> versions = {Table::version(13, 5 * 1024, jb),
                                             Table::version(14, c.owner_size, jb)};
    versions[1].kind = c.owner_kind;
    const StopCheck stop = never_stop();
    const HistoricalMappingInputs in{sb, desc, r.ring, reserved, versions, stop};
    HistoricalAggregates agg;
    std::vector<std::string> blockers;
    std::optional<StructuralCoverage> evidence;
    // Three outputs are checked: the result, the blocker texts and the evidence. An ambiguous
    // owner leaves the result valid and sets the refusal inside it.
    auto m = check_historical_mapping(in, r.t, versions[0], table.slot(13), 5 * 1024, agg, blockers,
                                      evidence);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_TRUE(evidence);
    EXPECT_EQ(evidence->competing_historical_inodes, c.competing);
    ASSERT_EQ(evidence->nodes.size(), 1u);
    EXPECT_EQ(evidence->nodes[0].competing_historical_inodes, c.leaf_competing);
    EXPECT_EQ(evidence->incomplete_coobserved_owners, c.incomplete);
    EXPECT_EQ(m->refusal.has_value(), c.refused);
    // Looks for the text anywhere in the list, because other blockers may stand beside it, and
    // checks its absence in the rows that are not refused.
    EXPECT_EQ(std::find(blockers.begin(), blockers.end(),
                        "Co-observed historical data or mapping-node overlap; no mapping "
                        "selected") != blockers.end(),
              c.refused);
    if (c.refused) {
      EXPECT_EQ(m->refusal->message(),
                std::string(PREFIX) + "ambiguous co-observed historical data/mapping node owners");
      // The selected file maps completely by itself, yet no run may be given out while another
      // inode claims the same blocks.
      EXPECT_TRUE(m->mapping.runs.empty());
    }
    EXPECT_EQ(
        std::find(blockers.begin(), blockers.end(),
                  "Some co-observed owners have incomplete/unsupported mappings") != blockers.end(),
        c.incomplete > 0);
    // Extent nodes without metadata_csum are never authenticated.
    EXPECT_NE(std::find(blockers.begin(), blockers.end(),
                        "External node checksum not present; historical ownership is not "
                        "authenticated"),
              blockers.end());
  }
}

// The leaf at block 3000 is not logged, so the selected mapping fails before any owner could be
// compared with it.
TEST(ExtCoObserved, RefusedSelectionExaminesNoOwner) {
  const std::vector<BlockRange> reserved = {{1, 200}};
  const ExtSuperblock sb = make_sb(1024);
  const auto desc = descriptors();
  Table table;
  const auto selected = extent_slot(12, 1, {{0, 0, 3000}});
  table.put(13, selected, 5 * 1024);
  // This owner uses block 2000 and would be a competitor if the leaf with that data had been
  // found.
  table.put(14, legacy_slot(2, {2000}), 1024);
  Ring r(1024);
  r.t.integrity = ExtJournalIntegrity::Unchecksummed;
  const std::uint32_t jb = r.log(TABLE_BLOCK, table.block);
  std::vector<ExtInodeVersion> versions = {Table::version(13, 5 * 1024, jb),
                                           Table::version(14, 1024, jb)};
  const StopCheck stop = never_stop();
  const HistoricalMappingInputs in{sb, desc, r.ring, reserved, versions, stop};
  HistoricalAggregates agg;
  std::vector<std::string> blockers;
  std::optional<StructuralCoverage> evidence;
  auto m = check_historical_mapping(in, r.t, versions[0], table.slot(13), 5 * 1024, agg, blockers,
                                    evidence);
  ASSERT_TRUE(m);
  // Checked before the message is read, since using an empty optional is undefined.
  ASSERT_TRUE(m->refusal);
  EXPECT_EQ(m->refusal->message(),
            std::string(PREFIX) + "required mapping node copy absent from the same transaction");
  ASSERT_TRUE(evidence);
  EXPECT_TRUE(evidence->competing_historical_inodes.empty());
  EXPECT_EQ(evidence->incomplete_coobserved_owners, 0u);
  EXPECT_FALSE(evidence->accounted_i_blocks_bytes);
  // The whole list is compared, so the unchecksummed transaction must be the sole blocker and no
  // text about owners may appear.
  EXPECT_EQ(blockers, (std::vector<std::string>{
                          "Journal transaction has no checksum; copy authenticity is not "
                          "established"}));
}

// Goes through the whole-file entry point with one inode and a growing list of versions, from none
// to one past the budget.
TEST(ExtFileMapping, VersionBudgetAndEmptyHistory) {
  const std::vector<BlockRange> reserved = {{1, 200}};
  const ExtSuperblock sb = make_sb(1024);
  const auto desc = descriptors();
  Table table;
  table.put(13, legacy_slot(2, {1000}), 1024);
  Ring r(1024);
  const std::uint32_t jb = r.log(TABLE_BLOCK, table.block);
  // Copies the transaction, so the table block has to be logged before this line.
  const std::vector<ExtJournalTransaction> transactions = {r.t};
  ExtJournalVersions versions;
  ExtCurrentInode current;
  current.inode = 13;
  current.metadata = ExtInodeRecord{};
  current.metadata->number = 13;
  versions.current.push_back(current);
  const StopCheck stop = never_stop();
  // Built once, while `versions` is changed further down. The later calls count on `in` showing
  // those changes.
  const HistoricalFileInputs in{sb, desc, reserved, r.ring, transactions, versions, stop};
  // No retained version: an empty mapping with today's record.
  auto empty = map_historical_file(in, 13, false);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->observed_versions, 0u);
  EXPECT_EQ(empty->mapped_versions, 0u);
  ASSERT_TRUE(empty->current);
  EXPECT_EQ(empty->current->number, 13u);
  // 512 versions map; the 513th ends the call.
  versions.inode_versions.assign(512, Table::version(13, 1024, jb));
  auto full = map_historical_file(in, 13, false);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->mapped_versions, 512u);
  // Indexes start at 0, so the last of 512 versions has index 511.
  EXPECT_EQ(full->versions.back().version_index, 511u);
  versions.inode_versions.push_back(Table::version(13, 1024, jb));
  auto over = map_historical_file(in, 13, false);
  // The excess version fails the whole call; the 512 that fit are not returned as a partial
  // result.
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "EXT historical metadata budget reached: selected historical file versions");
  // A version of a transaction the ring does not hold fails the call.
  versions.inode_versions.assign(1, Table::version(13, 1024, jb));
  // The sole transaction passed in has sequence 7, so 99 matches nothing.
  versions.inode_versions[0].sequence = 99;
  auto absent = map_historical_file(in, 13, false);
  // Here the refusal text arrives as an error of the whole call and not as a reason stored with
  // one version.
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(),
            std::string(PREFIX) + "selected historical transaction absent");
}

}  // namespace
}  // namespace kld::engine::ext
