// The ring and its transaction scan: the test's ring builder held once
// against debugfs logdump and an e2fsck replay; the chain rules as a table
// over built rings (every tag layout, distances, wrapping, UUIDs, escapes,
// commits, revokes, the full-ring case); the scan budgets; the ring mapping
// faults; the depths over fixture rings; the report's JSON.
#include "engine/ext/journal/ext_journal_ring.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/digest.h"
#include "engine/ext/inspection/ext_observation.h"
#include "engine/ext/journal/ext_journal.h"
#include "engine/ext/journal/ext_journal_test_support.h"
#include "engine/ext/volume/ext_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::never_stop;
using testing::RingBuilder;
using testing::RingTag;

constexpr std::uint32_t SEQ = 100;  // the journal's sequence in the built rings
constexpr std::uint32_t REVOKE = JBD2_INCOMPAT_REVOKE;
constexpr std::uint32_t WIDE = JBD2_INCOMPAT_64BIT;
constexpr std::uint32_t V2 = JBD2_INCOMPAT_CSUM_V2;
constexpr std::uint32_t V3 = JBD2_INCOMPAT_CSUM_V3;

// Seeds give different contents, since 31 is odd and the first byte is seed * 31 modulo 256.
// Neighbouring bytes differ by 7 modulo 256, which 0xC0 and 0x3B do not, so no block made here
// begins with the JBD2 magic by chance. Tests that need the magic write it over the first four
// bytes.
std::vector<std::uint8_t> data_block(std::uint8_t seed, std::size_t n = 1024) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return b;
}

// A failed scan is recorded without ending the test and gives an empty report, so a later
// outcome() then reads "absent" instead of touching a missing value.
ExtJournalRingReport scan(const RingBuilder& b) {
  auto r = validate_journal_chain(b.ring(), never_stop());
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(ExtJournalRingReport{});
}

// The rejection reason of a sequence, or "accepted", or "absent".
std::string outcome(const ExtJournalRingReport& r, std::uint32_t seq) {
  // Accepted transactions are searched first, so a sequence in both lists would read as
  // "accepted".
  for (const auto& t : r.transactions)
    if (t.sequence == seq) return "accepted";
  for (const auto& x : r.rejected)
    if (x.sequence == seq) return x.reason;
  return "absent";
}

TEST(ExtRing, TagLayouts) {
  // The sizes add up by feature: 8 bytes, plus 4 with 64-bit targets, plus 2 with V2, so 14 with
  // both. A V3 tag is 16 bytes with or without 64-bit targets.
  struct Layout {
    std::uint32_t incompat;
    std::size_t tag_size;
    ExtJournalIntegrity integrity;
    std::size_t checksum_digits;  // 0: none
  };
  for (const Layout& l :
       std::vector<Layout>{{REVOKE, 8, ExtJournalIntegrity::Unchecksummed, 0},
                           {REVOKE | WIDE, 12, ExtJournalIntegrity::Unchecksummed, 0},
                           {REVOKE | V2, 10, ExtJournalIntegrity::Crc32cTruncatedTags, 4},
                           {REVOKE | WIDE | V2, 14, ExtJournalIntegrity::Crc32cTruncatedTags, 4},
                           {REVOKE | V3, 16, ExtJournalIntegrity::Crc32cFullTags, 8},
                           {REVOKE | WIDE | V3, 16, ExtJournalIntegrity::Crc32cFullTags, 8}}) {
    RingBuilder b(1024, 64, l.incompat, SEQ);
    ASSERT_EQ(b.tag_size(), l.tag_size);
    const std::uint64_t far = (l.incompat & WIDE) != 0 ? 950'000 : 7001;
    // The third copy begins with the journal magic, so it has to be stored escaped; the checks on
    // copies[2] and ring.block(4) below depend on it.
    auto magic = data_block(3);
    kld::base::put_be<std::uint32_t>(magic, 0, JBD2_MAGIC);
    b.transaction(90, {{7000, data_block(1)}, {far, data_block(2)}, {7002, magic}}, {8000, 8001});
    // Target 7000 was copied by 90 and is revoked here, and both transactions are still accepted:
    // a tag and a revoke conflict only inside one transaction. With no tags there is no
    // descriptor, so this one takes just block 7 for the revokes and block 8 for the commit.
    b.transaction(91, {}, {7000});
    // The ring is kept in a variable because its bytes are looked at again after the scan.
    const auto ring = b.ring();
    auto r = validate_journal_chain(ring, never_stop());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->transactions.size(), 2u) << l.incompat << ": " << r->rejected.front().reason;
    const ExtJournalTransaction& t = r->transactions[0];
    EXPECT_EQ(t.sequence, 90u);
    // The distance is the journal's sequence minus the transaction's: 100 - 90 = 10.
    EXPECT_EQ(t.sequence_distance, 10u);
    EXPECT_EQ(t.integrity, l.integrity);
    EXPECT_EQ(t.first_block, 1u);
    EXPECT_EQ(t.commit_block, 6u);  // descriptor, three copies, the revoke block
    // The count takes in both ends, blocks 1 to 6, so it includes the commit block.
    EXPECT_EQ(t.ring_blocks, 6u);
    EXPECT_FALSE(t.wrapped);
    // The offset is that of ring block 6 on the volume, shifted by a further 1 MiB; a scan that
    // reported the plain volume position would fail here.
    EXPECT_EQ(t.commit_source_offset,
              std::to_string((testing::RING_FIRST_BLOCK + 6) * 1024 + (1 << 20)));
    ASSERT_EQ(t.descriptors.size(), 1u);
    EXPECT_EQ(t.descriptors[0].tag_count, 3u);
    EXPECT_TRUE(t.descriptors[0].tag_uuid_matches_fs);
    ASSERT_EQ(t.copies.size(), 3u);
    EXPECT_EQ(t.copies[1].target_fs_block, std::to_string(far));
    EXPECT_EQ(t.copies[1].journal_block, 3u);
    EXPECT_EQ(t.copies[1].descriptor_block, 1u);
    EXPECT_FALSE(t.copies[1].escaped);
    EXPECT_TRUE(t.copies[2].escaped);
    // The digits are counted without the two characters that precede them: 4 for a V2 checksum cut
    // to 16 bits, 8 for a full V3 one. A layout without checksums must leave the field unset.
    for (const auto& c : t.copies)
      EXPECT_EQ(c.tag_checksum ? c.tag_checksum->size() - 2 : 0, l.checksum_digits);
    ASSERT_EQ(t.revokes.size(), 2u);
    EXPECT_EQ(t.revokes[1].target_fs_block, "8001");
    // Revokes follow the copies: the descriptor is block 1, the copies are 2 to 4, the revoke
    // block is 5.
    EXPECT_EQ(t.revokes[1].journal_block, 5u);
    // The ring bytes stay as read: the escaped copy's block still begins with zeros.
    EXPECT_EQ(ring.block(4)[0], 0);
    // Blocks 1, 5 and 6 of transaction 90 and 7 and 8 of 91. The escaped copy in block 4 is not
    // counted, because its magic is zeroed in the ring.
    EXPECT_EQ(r->control_headers, 5u);
    // Block 0 holds the superblock and is not part of the log, so 64 blocks give 63 scanned.
    EXPECT_EQ(r->scanned_blocks, 63u);
    EXPECT_TRUE(r->ring_scanned);
    // Even a ring in which every transaction was accepted does not claim a complete history.
    EXPECT_FALSE(r->history_complete);
  }
}

TEST(ExtRing, ChainRules) {
  struct Row {
    const char* what;
    std::uint32_t incompat;
    std::function<void(RingBuilder&)> build;
    std::uint32_t sequence;  // the one whose outcome is checked
    std::string outcome;
  };
  // The distance is taken modulo 2^32 and must lie in 1 to 2^31 - 1. SEQ itself gives 0, SEQ + 5
  // gives 0xFFFFFFFB, and SEQ - 0x80000000 wraps to 0x80000064 and gives exactly 2^31, so all
  // three share this reason. One step nearer, SEQ - 0x7FFFFFFF, is accepted.
  const std::string eq = "Invalid EXT journal: sequence is equal, future or serial-order ambiguous";
  auto j = [](std::string reason) { return "Invalid EXT journal: " + reason; };
  // Each target gets its own seed, so even two tags for the same target carry different data.
  auto tags = [](std::initializer_list<std::uint64_t> targets) {
    std::vector<RingTag> out;
    std::uint8_t seed = 1;
    for (auto t : targets) out.push_back({t, data_block(seed++)});
    return out;
  };
  // n tags over scattered targets, the last one repeating target `again` when given.
  auto spread = [](std::uint64_t n, std::optional<std::uint64_t> again) {
    std::vector<RingTag> out;
    for (std::uint64_t i = 0; i < n; ++i)
      out.push_back({5000 + 37 * i, data_block(static_cast<std::uint8_t>(i + 1))});
    if (again) out.push_back({5000 + 37 * *again, data_block(200)});
    return out;
  };
  // Targets start at 9001, above the highest one spread(40, ...) makes, so the two lists share no
  // target unless a row adds one.
  auto spread_revokes = [](std::uint64_t n, std::uint64_t from) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(9001 + 41 * (from + i));
    return out;
  };
  auto magic = data_block(9);
  kld::base::put_be<std::uint32_t>(magic, 0, JBD2_MAGIC);
  const std::vector<Row> rows = {
      {"distance 1", REVOKE, [&](RingBuilder& b) { b.transaction(SEQ - 1, tags({5000})); }, SEQ - 1,
       "accepted"},
      {"equal sequence", REVOKE, [&](RingBuilder& b) { b.transaction(SEQ, tags({5000})); }, SEQ,
       eq},
      {"future sequence", REVOKE, [&](RingBuilder& b) { b.transaction(SEQ + 5, tags({5000})); },
       SEQ + 5, eq},
      {"distance 2^31", REVOKE,
       [&](RingBuilder& b) { b.transaction(SEQ - 0x80000000u, tags({5000})); }, SEQ - 0x80000000u,
       eq},
      {"distance 2^31 - 1", REVOKE,
       [&](RingBuilder& b) { b.transaction(SEQ - 0x7FFFFFFFu, tags({5000})); }, SEQ - 0x7FFFFFFFu,
       "accepted"},
      {"same-UUID first tag", REVOKE,
       [&](RingBuilder& b) {
         // The flag says the UUID is that of the tag before, and a first tag has none before it.
         b.transaction(50, {{5000, data_block(1), JBD2_FLAG_SAME_UUID}});
       },
       50, j("SAME_UUID without explicit first UUID")},
      {"other UUID", REVOKE,
       [&](RingBuilder& b) {
         // The UUID is a 1 followed by fifteen zeros, so it is neither the ring's nor the all-zero
         // one, which RingShapes shows to be accepted.
         RingTag t{5000, data_block(1)};
         t.uuid = std::array<std::uint8_t, 16>{1};
         b.transaction(50, {t});
       },
       50, j("tag UUID mismatch")},
      {"second explicit UUID differs", REVOKE,
       [&](RingBuilder& b) {
         // An all-zero UUID would pass on a first tag; here it fails because it differs from the
         // one the first tag of the same descriptor gave.
         RingTag t{5001, data_block(2)};
         t.explicit_uuid = true;
         t.uuid = std::array<std::uint8_t, 16>{};
         b.transaction(50, {{5000, data_block(1)}, t});
       },
       50, j("tag UUID mismatch")},
      {"unescaped magic", REVOKE,
       [&](RingBuilder& b) {
         // keep_magic leaves the data unescaped in the ring, so block 2 looks like a control block
         // although the descriptor claims it as data.
         RingTag t{5000, magic};
         t.keep_magic = true;
         b.transaction(50, {t});
       },
       50, j("invalid escape or control/data overlap")},
      {"escape flag over data", REVOKE,
       [&](RingBuilder& b) {
         // The opposite mistake: the flag promises a block whose first bytes were zeroed, but
         // data_block(1) begins with 31.
         b.transaction(50, {{5000, data_block(1), JBD2_FLAG_ESCAPE}});
       },
       50, j("invalid escape or control/data overlap")},
      {"deleted tag flag", REVOKE,
       [&](RingBuilder& b) {
         // 0x4 is the one bit of the low four that the header gives no name.
         b.transaction(50, {{5000, data_block(1), 0x4}});
       },
       50, j("unknown or deleted descriptor tag flag")},
      {"target 0", REVOKE, [&](RingBuilder& b) { b.transaction(50, tags({0})); }, 50,
       j("tag target out of volume or journal self-reference")},
      {"target past the volume", REVOKE | WIDE,
       [&](RingBuilder& b) { b.transaction(50, tags({1'000'000})); }, 50,
       j("tag target out of volume or journal self-reference")},
      {"target in the journal", REVOKE,
       [&](RingBuilder& b) { b.transaction(50, tags({testing::RING_FIRST_BLOCK + 3})); }, 50,
       j("tag target out of volume or journal self-reference")},
      {"high word without 64-bit", REVOKE | V3,
       [&](RingBuilder& b) {
         // A V3 tag is 16 bytes and has room for a high target word even when the 64-bit feature
         // is off, so the word must then be zero.
         RingTag t{5000, data_block(1)};
         t.high_word = 1;
         b.transaction(50, {t});
       },
       50, j("nonzero high target without 64-bit feature")},
      {"legacy tag high bits", REVOKE,
       [&](RingBuilder& b) {
         RingTag t{5000, data_block(1)};
         t.legacy_word = 0x100;
         b.transaction(50, {t});
       },
       50, j("legacy tag flag high bits")},
      {"data CRC", REVOKE | V3,
       [&](RingBuilder& b) {
         RingTag t{5000, data_block(1)};
         t.bad_checksum = true;
         b.transaction(50, {t});
       },
       50, j("data tag CRC32C")},
      {"truncated data CRC", REVOKE | V2,
       [&](RingBuilder& b) {
         // V2 keeps only 16 bits of the data checksum, yet a mismatch gives the same reason as
         // under V3.
         RingTag t{5000, data_block(1)};
         t.bad_checksum = true;
         b.transaction(50, {t});
       },
       50, j("data tag CRC32C")},
      {"descriptor CRC", REVOKE | V3,
       [&](RingBuilder& b) {
         b.transaction(50, tags({5000}));
         // The one tag ends at byte 44 (12 of header, 16 of tag, 16 of UUID), so byte 500 is
         // unused space. The tag still parses and only the block's checksum can notice the change.
         b.block(1)[500] ^= 1;
       },
       50, j("descriptor CRC32C")},
      {"revoke CRC", REVOKE | V3,
       [&](RingBuilder& b) {
         b.transaction(50, {}, {5000});
         // Without tags the revoke block is the first block of the transaction. Its single record
         // ends at byte 20, so here too only the checksum sees the flipped bit.
         b.block(1)[600] ^= 1;
       },
       50, j("revoke CRC32C")},
      {"revoke without the feature", 0, [&](RingBuilder& b) { b.transaction(50, {}, {5000}); }, 50,
       j("revoke feature absent")},
      {"revoke count", REVOKE,
       [&](RingBuilder& b) {
         b.transaction(50, {}, {5000});
         // The count at byte 12 is in bytes and includes the 16 bytes of header. One 4-byte record
         // makes 20; 18 would end in the middle of it.
         kld::base::put_be<std::uint32_t>(b.block(1), 12, 18);
       },
       50, j("revoke count bounds/alignment")},
      {"revoke target", REVOKE,
       [&](RingBuilder& b) { b.transaction(50, {}, {testing::RING_FIRST_BLOCK + 2}); }, 50,
       j("revoke target out of volume or journal self-reference")},
      {"commit header", REVOKE,
       [&](RingBuilder& b) {
         b.transaction(50, tags({5000}));
         // Block 1 is the descriptor, 2 the copy and 3 the commit. Byte 13 is the checksum size in
         // the commit header, which must be zero in this ring without checksums.
         b.block(3)[13] = 1;
       },
       50, j("commit checksum or header")},
      {"commit nanoseconds", REVOKE,
       [&](RingBuilder& b) {
         b.transaction(50, tags({5000}));
         // The nanoseconds are the 32-bit word at byte 56, and 1,000,000,000 is the first value
         // that is a whole second.
         kld::base::put_be<std::uint32_t>(b.block(3), 56, 1'000'000'000);
       },
       50, j("commit checksum or header")},
      {"commit checksum bytes without checksums", REVOKE,
       [&](RingBuilder& b) {
         b.transaction(50, tags({5000}));
         // Byte 20 lies in the checksum words, bytes 16 to 47, which have to stay zero when no
         // checksum feature is set.
         b.block(3)[20] = 1;
       },
       50, j("commit checksum or header")},
      {"commit CRC", REVOKE | V3,
       [&](RingBuilder& b) {
         b.transaction(50, tags({5000}));
         // Byte 100 lies past the 60-byte commit header, so no field changes and the block
         // checksum alone fails.
         b.block(3)[100] = 1;
       },
       50, j("commit checksum or header")},
      {"unknown block type", REVOKE,
       [&](RingBuilder& b) {
         b.transaction(50, tags({5000}));
         // The sequence word at byte 8 is untouched, so the block still belongs to 50 and its odd
         // type rejects that whole transaction.
         kld::base::put_be<std::uint32_t>(b.block(3), 4, 3);
       },
       50, j("unsupported control block type")},
      {"two commits", REVOKE,
       [&](RingBuilder& b) {
         b.transaction(50, tags({5000}));
         // The first commit is in block 3; moving to block 10 adds a second one for the same
         // sequence instead of overwriting it.
         b.at(10);
         b.commit(50);
       },
       50, j("missing/duplicate commit or empty transaction")},
      {"lone commit", REVOKE, [&](RingBuilder& b) { b.commit(50); }, 50,
       j("missing/duplicate commit or empty transaction")},
      {"commit not where the descriptor ends", REVOKE,
       [&](RingBuilder& b) {
         // The descriptor and its copy take blocks 1 and 2, so the next control block of the chain
         // has to be block 3. The commit is in block 10 and nothing leads to it.
         b.descriptor(50, tags({5000}));
         b.at(10);
         b.commit(50);
       },
       50, j("broken or multiply-linked transaction chain")},
      {"duplicate tag target", REVOKE,
       [&](RingBuilder& b) {
         b.transaction(50, tags({5000, 5000}));
       },
       50, j("overlapping journal copy or duplicate tag target")},
      {"duplicate revoke target", REVOKE,
       [&](RingBuilder& b) {
         b.transaction(50, {}, {5000, 5000});
       },
       50, j("duplicate revoke target")},
      {"one repeat among many tag targets", REVOKE,
       [&](RingBuilder& b) { b.transaction(50, spread(40, 17)); }, 50,
       j("overlapping journal copy or duplicate tag target")},
      {"many tag and revoke targets", REVOKE,
       [&](RingBuilder& b) { b.transaction(50, spread(40, std::nullopt), spread_revokes(40, 0)); },
       50, "accepted"},
      {"one repeat among many revoke targets", REVOKE,
       [&](RingBuilder& b) {
         auto revokes = spread_revokes(40, 0);
         // The repeated target is 9001 + 41 * 23 = 9944, which lands 17 places after its first
         // appearance, so the two are not neighbours.
         revokes.push_back(revokes[23]);
         b.transaction(50, spread(40, std::nullopt), revokes);
       },
       50, j("duplicate revoke target")},
      {"one of many copied targets revoked", REVOKE,
       [&](RingBuilder& b) {
         auto revokes = spread_revokes(40, 0);
         // This is 6147, the 32nd of the 40 copied targets: a single clash between two long lists
         // that are otherwise disjoint.
         revokes.push_back(5000 + 37 * 31);
         b.transaction(50, spread(40, std::nullopt), revokes);
       },
       50, j("disconnected records, tag/revoke conflict or full-ring ambiguity")},
      {"copied and revoked", REVOKE,
       [&](RingBuilder& b) { b.transaction(50, tags({5000}), {5000}); }, 50,
       j("disconnected records, tag/revoke conflict or full-ring ambiguity")},
      {"truncated tag UUID", REVOKE | V3,
       [&](RingBuilder& b) {
         auto t = tags({});
         // The 62 tags and the UUID of the first fill the descriptor exactly: 12 + 62 * 16 + 16 =
         // 1020, where the 4-byte checksum at the end of the 1024-byte block begins. The explicit
         // UUID asked of the last tag has no room left.
         for (std::uint64_t i = 0; i < 62; ++i) t.push_back({5000 + i, {}});
         t.back().explicit_uuid = true;
         b.transaction(50, t);
       },
       50, j("truncated tag UUID")},
      {"no last tag", REVOKE | V3,
       [&](RingBuilder& b) {
         std::vector<RingTag> t;
         for (std::uint64_t i = 0; i < 62; ++i) t.push_back({5000 + i, {}});
         // The same 62 tags, with the last one left unmarked. They end at byte 1020, so a reader
         // that looks for another tag finds no space for one before the checksum.
         b.descriptor(50, t, false);
         b.commit(50);
       },
       50, j("descriptor missing LAST_TAG or truncated tag")},
  };
  for (const Row& r : rows) {
    // Every row gets a fresh ring, and only the sequence it names is checked; other sequences that
    // stray bytes may create are ignored.
    RingBuilder b(1024, 80, r.incompat, SEQ);
    r.build(b);
    EXPECT_EQ(outcome(scan(b), r.sequence), r.outcome) << r.what;
  }
}

TEST(ExtRing, RingShapes) {
  // A transaction that runs past the end of the log goes on at the first
  // log block and is wrapped when its commit lies before its start.
  RingBuilder wrap(1024, 16, REVOKE, SEQ);
  wrap.at(13);
  wrap.transaction(60, {{5000, data_block(1)}, {5001, data_block(2)}, {5002, data_block(3)}});
  auto r = scan(wrap);
  ASSERT_EQ(r.transactions.size(), 1u);
  // The log slots are 1 to 15: the descriptor is in 13, the copies are in 14, 15 and 1, and the
  // commit is in 2.
  EXPECT_EQ(r.transactions[0].first_block, 13u);
  EXPECT_EQ(r.transactions[0].commit_block, 2u);
  EXPECT_TRUE(r.transactions[0].wrapped);
  EXPECT_EQ(r.transactions[0].copies[2].journal_block, 1u);

  // A descriptor whose data would reach its own slot.
  RingBuilder self(1024, 4, REVOKE, SEQ);
  // The log has three slots, 1 to 3. A descriptor in 1 with three copies needs four, so the third
  // copy would fall on slot 1 again.
  self.descriptor(60, {{5000, {}, 0, false, {}, false, false, true},
                       {5001, {}, 0, false, {}, false, false, true},
                       {5002, {}, 0, false, {}, false, false, true}});
  EXPECT_EQ(outcome(scan(self), 60), "Invalid EXT journal: descriptor data wraps onto itself");

  // A chain of revoke blocks that fills every log slot: no free slot tells
  // where the log ends.
  RingBuilder full(1024, 7, REVOKE, SEQ);
  // The six log slots are all used: the revokes fill 3, 4, 5, 6 and 1 and the commit takes 2. The
  // chain is otherwise well formed.
  full.at(3);
  for (std::uint64_t i = 0; i < 5; ++i) full.revoke(70, {5000 + i});
  full.commit(70);
  EXPECT_EQ(
      outcome(scan(full), 70),
      "Invalid EXT journal: disconnected records, tag/revoke conflict or full-ring ambiguity");

  // A zero tag UUID is accepted and noted as not the volume's.
  RingBuilder zero(1024, 16, REVOKE, SEQ);
  RingTag t{5000, data_block(1)};
  t.uuid = std::array<std::uint8_t, 16>{};
  zero.transaction(60, {t});
  r = scan(zero);
  ASSERT_EQ(r.transactions.size(), 1u);
  EXPECT_FALSE(r.transactions[0].descriptors[0].tag_uuid_matches_fs);
  EXPECT_EQ(r.transactions[0].descriptors[0].tag_uuid_hex, std::string(32, '0'));

  // An unescaped copy that begins with the magic rejects its transaction and
  // is a control header of whatever sequence its bytes name.
  RingBuilder stray(1024, 16, REVOKE, SEQ);
  auto magic = data_block(5);
  kld::base::put_be<std::uint32_t>(magic, 0, JBD2_MAGIC);
  // Type 2 and sequence 61 turn the copied data into a commit block. Zeroing bytes 12 to 59 clears
  // the rest of the commit header, so that it is not rejected for its fields.
  kld::base::put_be<std::uint32_t>(magic, 4, 2);
  kld::base::put_be<std::uint32_t>(magic, 8, 61);
  std::fill(magic.begin() + 12, magic.begin() + 60, 0);  // a well-formed commit of sequence 61
  RingTag m{5000, magic};
  m.keep_magic = true;
  stray.transaction(60, {m});
  r = scan(stray);
  // The descriptor in block 1, the copy in block 2 that passes for a commit, and the real commit
  // in block 3.
  EXPECT_EQ(r.control_headers, 3u);
  EXPECT_EQ(outcome(r, 60), "Invalid EXT journal: invalid escape or control/data overlap");
  EXPECT_EQ(outcome(r, 61), "Invalid EXT journal: missing/duplicate commit or empty transaction");

  // Two transactions cannot both keep a slot: a descriptor placed inside
  // another transaction's data makes that one's copy a control block.
  RingBuilder shared(1024, 16, REVOKE, SEQ);
  // Transaction 60 takes blocks 1 to 4, then 61 is written over 2 to 4 and replaces both copies
  // and the commit. Only the descriptor of 60 is left, and the expected reason shows that the
  // clash in its data is reported before the missing commit.
  shared.transaction(60, {{5000, data_block(1)}, {5001, data_block(2)}});
  shared.at(2);
  shared.transaction(61, {{5002, data_block(3)}});
  r = scan(shared);
  EXPECT_EQ(outcome(r, 60), "Invalid EXT journal: invalid escape or control/data overlap");
  EXPECT_EQ(outcome(r, 61), "accepted");
  // Sorted: transactions by first block, rejections by first control block.
  RingBuilder order(1024, 32, REVOKE, SEQ);
  // The four are built in neither block nor sequence order. 90 comes before 80 in the result
  // because it starts at block 1 and not 20, so the order follows the ring and not the sequence.
  order.at(20);
  order.transaction(80, {{5000, data_block(1)}});
  order.at(1);
  order.transaction(90, {{5001, data_block(2)}});
  order.at(10);
  order.transaction(SEQ, {{5002, data_block(3)}});
  order.at(5);
  order.transaction(SEQ + 1, {{5003, data_block(4)}});
  r = scan(order);
  ASSERT_EQ(r.transactions.size(), 2u);
  EXPECT_EQ(r.transactions[0].sequence, 90u);
  EXPECT_EQ(r.transactions[1].sequence, 80u);
  ASSERT_EQ(r.rejected.size(), 2u);
  EXPECT_EQ(r.rejected[0].sequence, SEQ + 1);
  // Block 6 holds the copy and is not a control block, so only the descriptor and the commit are
  // listed.
  EXPECT_EQ(r.rejected[0].control_blocks, (std::vector<std::uint32_t>{5, 7}));
  EXPECT_EQ(r.rejected[1].sequence, SEQ);
}

TEST(ExtRing, Budgets) {
  // 16,384 revoke records pass; the 16,385th ends the scan.
  for (const std::uint32_t records : {16'384u, 16'385u}) {
    RingBuilder b(4096, 32, REVOKE, SEQ);
    std::uint64_t target = 10'000;
    for (std::uint32_t left = records; left > 0;) {
      // A 4096-byte revoke block holds (4096 - 16) / 4 = 1020 records. Both counts need 17 such
      // blocks, well inside 32, so the ring cannot fill up before the budget is tested.
      const std::uint32_t n = std::min<std::uint32_t>(left, 1020);
      std::vector<std::uint64_t> targets;
      for (std::uint32_t i = 0; i < n; ++i) targets.push_back(target++);
      b.revoke(50, targets);
      left -= n;
    }
    b.commit(50);
    auto r = validate_journal_chain(b.ring(), never_stop());
    if (records == 16'384u) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(outcome(*r, 50), "accepted");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "EXT journal ring budget reached: tag/revoke observations");
    }
  }
  // 1,024 control headers pass; the 1,025th ends the scan.
  for (const std::uint32_t headers : {1024u, 1025u}) {
    RingBuilder b(1024, 1100, REVOKE, SEQ);
    // The commits share four sequences, 50 to 53, so the limit of 512 sequences stays out of the
    // way. All of them are rejected as duplicates, which does not make the scan fail.
    for (std::uint32_t i = 0; i < headers; ++i) b.commit(50 + i % 4);
    auto r = validate_journal_chain(b.ring(), never_stop());
    EXPECT_EQ(r.has_value(), headers == 1024u);
    if (!r) {
      EXPECT_EQ(r.error().message(), "EXT journal ring budget reached: control headers");
    }
  }
  // 512 sequences pass; the 513th ends the scan.
  for (const std::uint32_t sequences : {512u, 513u}) {
    RingBuilder b(1024, 600, REVOKE, SEQ);
    // At most 513 headers are written, under the limit of 1,024, so only the number of sequences
    // can end this scan.
    for (std::uint32_t i = 0; i < sequences; ++i) b.commit(i);
    auto r = validate_journal_chain(b.ring(), never_stop());
    EXPECT_EQ(r.has_value(), sequences == 512u);
    if (!r) {
      EXPECT_EQ(r.error().message(), "EXT journal ring budget reached: distinct sequences");
    }
  }
  // A stop at any check ends the scan, never a partial report.
  RingBuilder b(1024, 16, REVOKE | V3, SEQ);
  b.transaction(50, {{5000, data_block(1)}}, {6000});
  testing::CountingStop count;
  const auto ring = b.ring();
  // The first run only counts the stop checks. The loop then repeats the same scan once for each,
  // firing at that check, so the ring must not change in between.
  ASSERT_TRUE(validate_journal_chain(ring, count.check()));
  for (std::uint64_t fire = 1; fire <= count.calls; ++fire) {
    testing::CountingStop stop{0, fire};
    auto r = validate_journal_chain(ring, stop.check());
    ASSERT_FALSE(r) << fire;
    EXPECT_EQ(r.error().message(), EXT_STOP_TEXT);
  }
}

// A 1 KiB volume of zeros with a journal of `blocks` blocks at block 100.
struct MappedJournal {
  testing::SparseSource volume{std::uint64_t{64} << 20};
  ExtSuperblock sb;
  ExtGroupSet groups;
  ExtInodeMapping mapping;
  ExtJournalSuperblock superblock;
  std::vector<std::uint8_t> block0;
  explicit MappedJournal(std::uint32_t blocks, std::uint32_t bs = 1024) {
    sb.block_size = bs;
    // At 1 KiB this is 65,536 blocks, the bound that the "past the volume" row crosses with 65,530
    // + 64.
    sb.block_count = (std::uint64_t{64} << 20) / bs;
    sb.first_data_block = bs == 1024 ? 1 : 0;
    sb.uuid = testing::RING_UUID;
    superblock.block_size = bs;
    superblock.max_blocks = blocks;
    superblock.first_log_block = 1;
    superblock.sequence = SEQ;
    superblock.incompat_features = REVOKE;
    block0.assign(bs, 0);
    // run() scales by sb.block_size, so sb has to be filled in before this line.
    mapping.runs.push_back(run(0, 100, blocks));
  }
  // Positions are given in blocks and stored as decimal byte strings, as a mapping carries them:
  // run(0, 100, 64) at 1 KiB gives "0", "102400" and "65536". That lets the rows below put in text
  // that is no number.
  MappingRun run(std::uint64_t logical_block, std::uint64_t volume_block, std::uint64_t blocks) {
    MappingRun r;
    r.logical_offset = std::to_string(logical_block * sb.block_size);
    r.volume_offset = std::to_string(volume_block * sb.block_size);
    r.length = std::to_string(blocks * sb.block_size);
    r.physical_blocks = static_cast<std::uint32_t>(blocks);
    return r;
  }
  ExtResult<ExtJournalRingReport> map(std::uint32_t depth = 6) {
    const StopCheck stop = never_stop();
    // The inputs hold references to the volume, superblock, groups and stop check, so these have
    // to live until the call returns.
    const JournalStageInputs in{volume, sb, groups, 0, stop, depth, 0};
    return map_journal_ring(in, mapping, superblock, block0);
  }
};

TEST(ExtRing, RingMapping) {
  // 4,096 blocks of 4 KiB (16 MiB) are read and scanned; 4,097 are not, and
  // that is a report, not an error.
  MappedJournal exact(4096, 4096);
  auto r = exact.map();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->ring_scanned);
  EXPECT_EQ(r->scanned_blocks, 4095u);
  EXPECT_GE(exact.volume.reads, 256u);  // read in pieces of at most 64 KiB
  MappedJournal over(4097, 4096);
  r = over.map();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ring_scanned);
  EXPECT_EQ(r->reason, std::string(RING_TOO_LARGE_REASON));
  EXPECT_EQ(r->scanned_blocks + r->control_headers + r->transactions.size() + r->rejected.size(),
            0u);
  // The size is judged before any reading, so a ring that is too large costs no reads.
  EXPECT_EQ(over.volume.reads, 0u);

  struct Row {
    const char* what;
    std::function<void(MappedJournal&)> change;
    std::string error;
  };
  auto j = [](std::string reason) { return "Invalid EXT journal: " + reason; };
  const std::vector<Row> rows = {
      {"node offset",
       [](MappedJournal& m) {
         // The text is not a number, so this fails before alignment is considered.
         m.mapping.mapping_nodes.push_back({"x", "x"});
       },
       j("journal node offset")},
      {"node misaligned",
       [](MappedJournal& m) {
         m.mapping.mapping_nodes.push_back({"1025", "1025"});
       },
       j("journal node alignment/alias")},
      {"node twice",
       [](MappedJournal& m) {
         // Byte 51200 is block 50, aligned and outside the ring at blocks 100 to 163, so the
         // repeat is the only fault.
         m.mapping.mapping_nodes.push_back({"51200", "51200"});
         m.mapping.mapping_nodes.push_back({"51200", "51200"});
       },
       j("journal node alignment/alias")},
      {"node in the ring",
       [](MappedJournal& m) {
         // Byte 102400 is block 100, the first of the ring. The node itself is well formed, and
         // the clash shows only when the ring's blocks are mapped.
         m.mapping.mapping_nodes.push_back({"102400", "102400"});
       },
       j("journal ring mapping alias")},
      {"logical offset", [](MappedJournal& m) { m.mapping.runs[0].logical_offset = "-0"; },
       j("journal logical offset")},
      {"data offset", [](MappedJournal& m) { m.mapping.runs[0].volume_offset.reset(); },
       j("journal data offset")},
      {"run length", [](MappedJournal& m) { m.mapping.runs[0].length = ""; },
       j("journal run length")},
      {"gap",
       [](MappedJournal& m) {
         // Logical block 10 is covered by neither run, although the second still ends at 64 as a
         // whole ring would.
         m.mapping.runs = {m.run(0, 100, 10), m.run(11, 200, 53)};
       },
       j("journal logical ring coverage")},
      {"misaligned", [](MappedJournal& m) { m.mapping.runs[0].volume_offset = "102401"; },
       j("journal logical ring coverage")},
      {"past the ring", [](MappedJournal& m) { m.mapping.runs = {m.run(0, 100, 65)}; },
       j("journal logical ring coverage")},
      {"past the volume", [](MappedJournal& m) { m.mapping.runs = {m.run(0, 65'530, 64)}; },
       j("journal logical ring coverage")},
      {"aliased runs",
       [](MappedJournal& m) {
         // The runs join up logically, but volume blocks 120 to 131 would serve two ring
         // positions.
         m.mapping.runs = {m.run(0, 100, 32), m.run(32, 120, 32)};
       },
       j("journal ring mapping alias")},
      {"short", [](MappedJournal& m) { m.mapping.runs = {m.run(0, 100, 63)}; },
       j("journal ring incomplete")},
  };
  for (const Row& row : rows) {
    // Each row starts from a valid 64-block mapping, so the error can come only from its own
    // change.
    MappedJournal m(64);
    row.change(m);
    auto got = m.map();
    ASSERT_FALSE(got) << row.what;
    EXPECT_EQ(got.error().message(), row.error) << row.what;
  }
  // Runs in two pieces map in order, each block where its run says.
  MappedJournal split(64);
  // The first run lies later on the volume than the second. The header written at volume block 301
  // must turn up as ring block 1; ordering the runs by volume position would make it ring block
  // 45.
  split.mapping.runs = {split.run(0, 300, 20), split.run(20, 100, 44)};
  split.volume.write(300 * 1024 + 1024,
                     std::vector<std::uint8_t>{0xC0, 0x3B, 0x39, 0x98, 0, 0, 0, 2, 0, 0, 0, 7});
  r = split.map();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->control_headers, 1u);
  ASSERT_EQ(r->rejected.size(), 1u);
  EXPECT_EQ(r->rejected[0].control_blocks, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(r->rejected[0].sequence, 7u);
}

ExtResult<ExtJournalInspection> inspect(const std::string& image, JournalDepth depth) {
  auto src = testing::open_fixture(image);
  // The superblock read can fail or find none, so the result is tested and dereferenced twice.
  auto sb = read_ext_superblock(*src, never_stop());
  EXPECT_TRUE(sb && *sb);
  auto groups = read_group_descriptors(*src, **sb, never_stop());
  EXPECT_TRUE(groups);
  return inspect_ext_journal(*src, **sb, *groups, 0, never_stop(), depth, 0);
}

TEST(ExtRing, DepthsOverFixtureRings) {
  // 5 and 10 lie on either side of the depths that carry a ring; 6 gives the ring alone and 7 adds
  // the versions.
  for (const JournalDepth depth : {5u, 6u, 7u, 10u}) {
    auto j = inspect("ring-ext3.img", depth);
    ASSERT_TRUE(j) << j.error().message();
    EXPECT_EQ(j->ring.has_value(), depth == 6 || depth == 7) << depth;
    if (j->ring) {
      EXPECT_EQ(j->ring->transactions.size(), 3u);
      EXPECT_EQ(j->ring->versions.has_value(), depth == 7);
    }
  }
  auto big = inspect("ring-17m.img", 7);
  ASSERT_TRUE(big) << big.error().message();
  ASSERT_TRUE(big->ring);
  EXPECT_EQ(big->ring->reason, std::string(RING_TOO_LARGE_REASON));
  EXPECT_FALSE(big->ring->versions);
  // Scopes 6 and 7 of the observation set: the journal at that depth, or the
  // absent record (groups not validated) on a volume without the feature.
  auto none = build_ext_observations(*testing::open_fixture("ext2-50g.img"), 0, 6, 0, never_stop());
  ASSERT_TRUE(none && none->journal);
  EXPECT_EQ(none->journal->status, ExtJournalMappingStatus::NotPresent);
  EXPECT_EQ(none->validated_groups, 0u);
  auto seven = build_ext_observations(*testing::open_fixture("ring-v3.img"), 0, 7, 0, never_stop());
  ASSERT_TRUE(seven && seven->journal && seven->journal->ring);
  EXPECT_TRUE(seven->journal->ring->versions);
  EXPECT_EQ(seven->validated_groups, seven->superblock.groups);
  auto active = inspect("journal-active.img", 7);
  ASSERT_TRUE(active);
  // The ring is left out for this image even at depth 7, while the note still follows the depth
  // that was asked for.
  EXPECT_FALSE(active->ring);
  EXPECT_EQ(active->note, JOURNAL_RING_NOTE);
}

TEST(ExtJournalJson, Records) {
  ExtJournalRingReport too_large;
  too_large.reason = std::string(RING_TOO_LARGE_REASON);
  // An unset versions field leaves out its key altogether, unlike a copy's missing tag checksum,
  // which is written as null.
  EXPECT_EQ(testing::json_text_of(too_large),
            "{\"ring_scanned\":false,\"history_complete\":false,\"scanned_blocks\":0,"
            "\"control_headers\":0,\"reason\":\"" +
                std::string(RING_TOO_LARGE_REASON) +
                "\",\"transactions\":[],\"rejected\":[],\"note\":\"" +
                std::string(JOURNAL_RING_NOTE) + "\"}");
  // The expected text above is built from the same constant and would follow any edit of it; the
  // length catches a change in the note's size.
  EXPECT_EQ(JOURNAL_RING_NOTE.size(), 157u);

  ExtJournalCopy plain{"7000", 1, 2, "3072", false, std::nullopt};
  EXPECT_EQ(testing::json_text_of(plain),
            "{\"target_fs_block\":\"7000\",\"descriptor_block\":1,\"journal_block\":2,"
            "\"source_offset\":\"3072\",\"escaped\":false,\"tag_checksum\":null}");
  ExtJournalRejection rejected{7, {3, 9}, "Invalid EXT journal: data tag CRC32C"};
  EXPECT_EQ(testing::json_text_of(std::span<const ExtJournalRejection>(&rejected, 1)),
            "[{\"sequence\":7,\"control_blocks\":[3,9],\"reason\":\"Invalid EXT journal: data tag "
            "CRC32C\"}]");
  EXPECT_EQ(testing::json_text_of(std::span<const ExtJournalRejection>()), "[]");

  for (const std::string image : {"ring-ext3.img", "ring-v2.img", "ring-v3.img", "ring-kernel.img",
                                  "ring-deleted.img", "ring-fault-escape.img"}) {
    for (const JournalDepth depth : {6u, 7u}) {
      auto j = inspect(image, depth);
      ASSERT_TRUE(j) << image << ": " << j.error().message();
      testing::expect_same_bytes_both_sinks(*j);
      const std::string text = testing::json_text_of(*j);
      EXPECT_NE(text.find(",\"transactions\":{\"ring_scanned\":true,"), std::string::npos);
      EXPECT_EQ(text.find("\"versions\":") != std::string::npos, depth == 7) << image;
      // The file mappings belong to depths 8 and 9, so their key must not appear at 6 or 7.
      EXPECT_EQ(text.find("file_mappings"), std::string::npos);
    }
  }
  auto absent = canonical_json([](JsonOut& o) { write_json(o, journal_absent_note()); });
  EXPECT_EQ(absent->find("transactions"), std::string::npos);
}

// The builder's rings are real JBD2: written into a volume's journal,
// debugfs logdump lists them and an e2fsck replay writes their copies back.
TEST(ExtRing, BuilderAgreesWithLogdumpAndReplay) {
  const auto dir = std::filesystem::temp_directory_path() / "kld-ext-ring-builder";
  std::filesystem::create_directories(dir);
  struct Case {
    std::string image;
    std::uint32_t incompat;
  };
  for (const Case& c : {Case{"ring-ext3.img", REVOKE}, Case{"ring-v3.img", REVOKE | WIDE | V3}}) {
    const auto img = dir / c.image;
    // The tools write to the image, so they work on a copy. A failed assertion can leave the
    // directory behind, and overwriting lets the next run start afresh.
    std::filesystem::copy_file(testing::fixture_path(c.image), img,
                               std::filesystem::copy_options::overwrite_existing);
    // Here the journal's sequence equals that of the first transaction, because a replay starts
    // there. The scan would reject the same transactions as not older than the journal.
    RingBuilder b(1024, 1024, c.incompat, 40);
    auto magic = data_block(7);
    kld::base::put_be<std::uint32_t>(magic, 0, JBD2_MAGIC);
    b.transaction(40, {{7100, data_block(1)}, {7101, data_block(2)}});
    // This revoke cancels the copy of 7100 made by 40, so the replay does not write it, and only
    // 7101 and 7102 are compared at the end.
    b.transaction(41, {}, {7100});
    b.transaction(42, {{7102, magic}});
    // Journal blocks 0 to 9 where the volume keeps them.
    std::string cmds;
    // Inode 8 is the journal's own. Its blocks need not be contiguous on the volume, so each one
    // is looked up.
    for (int i = 0; i < 10; ++i) cmds += "bmap <8> " + std::to_string(i) + "\n";
    std::ofstream(dir / "cmds") << cmds;
    auto out = testing::run_tool("debugfs -f " + testing::quoted(dir / "cmds") + " " +
                                 testing::quoted(img));
    std::istringstream in(out.value_or(""));
    std::vector<std::uint64_t> where;
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
        where.push_back(std::stoull(line));
    // The writes below index where[0] to where[9], so a short answer has to end the test here.
    ASSERT_EQ(where.size(), 10u) << out.value_or("");
    {
      // The stream opens the image without truncating it, and the enclosing braces close it so
      // that the bytes are on file before debugfs reads them.
      std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
      // The superblock makes the log start at block 1 with sequence 40, which is where both tools
      // begin.
      const auto sb = b.superblock(1, 40);
      f.seekp(static_cast<std::streamoff>(where[0] * 1024));
      f.write(reinterpret_cast<const char*>(sb.data()), 1024);
      for (int i = 1; i < 10; ++i) {
        f.seekp(static_cast<std::streamoff>(where[i] * 1024));
        f.write(reinterpret_cast<const char*>(b.block(i).data()), 1024);
      }
    }
    auto dump = testing::run_tool("debugfs -R 'logdump -a' " + testing::quoted(img)).value_or("");
    // The flags show the tag encoding: 0x0 for a first tag with its own UUID, 0xa for SAME_UUID
    // and LAST_TAG (0x2 + 0x8), 0x9 for an escaped last tag (0x1 + 0x8).
    for (const std::string line :
         {"Found expected sequence 40, type 1 (descriptor block) at block 1",
          "FS block 7100 logged at journal block 2 (flags 0x0)",
          "FS block 7101 logged at journal block 3 (flags 0xa)",
          "Found expected sequence 40, type 2 (commit block) at block 4",
          "Found expected sequence 41, type 5 (revoke table) at block 5", "Revoke FS block 7100",
          "Found expected sequence 42, type 1 (descriptor block) at block 7",
          "FS block 7102 logged at journal block 8 (flags 0x9)",
          "Found expected sequence 42, type 2 (commit block) at block 9"})
      EXPECT_NE(dump.find(line), std::string::npos) << c.image << ": " << line << "\n" << dump;
    // The replay checks every checksum and writes the copies back (the
    // escaped one with its magic).
    ASSERT_TRUE(testing::run_tool("debugfs -w -R 'feature needs_recovery' " + testing::quoted(img) +
                                  " 2>&1; echo done"));
    // e2fsck exits with a non-zero status when it has corrected something, so the closing echo
    // makes the command line succeed and the blocks compared below decide the result.
    ASSERT_TRUE(
        testing::run_tool("e2fsck -fy " + testing::quoted(img) + " >/dev/null 2>&1; echo $?"));
    EXPECT_EQ(testing::file_bytes(img, 7101 * 1024, 1024), data_block(2)) << c.image;
    EXPECT_EQ(testing::file_bytes(img, 7102 * 1024, 1024), magic) << c.image;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kld::engine::ext
