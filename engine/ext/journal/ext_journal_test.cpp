// The journal gate: the JBD2 superblock rules as a table over blocks built
// by the test (with its own bitwise CRC-32C), and the gate over the journals
// mke2fs and debugfs made: fresh, active, with a journal UUID, 32,768 and
// 33,024 blocks, a changed checksummed superblock, patched inode flags,
// link count and size, and the notes by depth.
#include "engine/ext/journal/ext_journal.h"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/ext/inspection/ext_observation.h"
#include "engine/ext/volume/ext_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::file_bytes;
using testing::fixture_path;
using testing::never_stop;
using testing::open_fixture;
using testing::patched;
using testing::quoted;
using testing::run_tool;

// CRC-32C bit by bit: reflected 0x82F63B78, register seeded, no final complement.
std::uint32_t reference_crc32c(std::span<const std::uint8_t> data, std::uint32_t crc) {
  for (std::uint8_t byte : data) {
    crc ^= byte;
    // The term 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is XORed in only for a set bit, without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return crc;
}

// Sixteen different bytes, so a swapped or shifted copy cannot compare equal. It serves both as
// the default journal UUID in Jsb and as the volume UUID handed to the gate.
constexpr std::array<std::uint8_t, 16> FS_UUID = {1, 2,  3,  4,  5,  6,  7,  8,
                                                  9, 10, 11, 12, 13, 14, 15, 16};

// A JBD2 superblock block with every field the gate reads.
struct Jsb {
  // Size of the buffer that bytes() returns, kept apart from s_blocksize, the value stored at
  // offset 12, so a row can make the two disagree. It must be at least 1024 when a checksum is
  // computed or corrupt_after_checksum is set, because bytes() then touches the first 1024 bytes
  // or byte 600.
  std::uint32_t block_size = 4096;
  std::uint32_t magic = JBD2_MAGIC;
  std::uint32_t type = 4;
  std::uint32_t header_sequence = 0;
  std::uint32_t s_blocksize = 4096;
  // Matches the 1024 blocks that the tests pass to the gate as the mapped length; a row with 1023
  // breaks that match and is refused.
  std::uint32_t maxlen = 1024;
  std::uint32_t first = 1;
  std::uint32_t sequence = 7;
  // Zero means an empty log. The gate accepts a nonzero start inside the ring as valid geometry
  // but answers it with the active-journal note.
  std::uint32_t start = 0;
  std::uint32_t error = 0;
  std::uint32_t compat = 0;
  std::uint32_t incompat = 0;
  std::uint32_t ro_compat = 0;
  std::array<std::uint8_t, 16> uuid = FS_UUID;
  std::uint32_t users = 1;
  std::uint32_t dynsuper = 0;
  std::uint8_t checksum_type = 0;
  // A set value is stored as given, even with no checksum feature, which is how a row plants a
  // stray checksum.
  std::optional<std::uint32_t> checksum;  // default: computed when a checksum feature is set
  bool corrupt_after_checksum = false;

  // Serializes the fields at their on-disk offsets. The order matters: all fields go in first, the
  // checksum is taken next, and the optional damage comes last so that the stored checksum no
  // longer fits.
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> b(block_size, 0);
    // JBD2 stores its fields big-endian, unlike the little-endian ext structures that the inode
    // rows patch further down.
    auto be = [&](std::size_t at, std::uint32_t v) { kld::base::put_be<std::uint32_t>(b, at, v); };
    be(0, magic);
    be(4, type);
    be(8, header_sequence);
    be(12, s_blocksize);
    be(16, maxlen);
    be(20, first);
    be(24, sequence);
    be(28, start);
    be(32, error);
    be(36, compat);
    be(40, incompat);
    be(44, ro_compat);
    std::copy(uuid.begin(), uuid.end(), b.begin() + 48);
    be(64, users);
    be(68, dynsuper);
    b[80] = checksum_type;
    std::uint32_t crc = 0;
    if (checksum) {
      crc = *checksum;
    } else if ((incompat & (JBD2_INCOMPAT_CSUM_V2 | JBD2_INCOMPAT_CSUM_V3)) != 0) {
      // Computed while the checksum field at offset 252 is still zero, as JBD2 defines it. Storing
      // the checksum before this line would change the result.
      crc = reference_crc32c(std::span<const std::uint8_t>(b).first(1024), 0xFFFFFFFFu);
    }
    be(252, crc);
    // Byte 600 holds none of the fields above but lies within the 1024 checksummed bytes, so
    // nothing except the checksum can reveal the flip.
    if (corrupt_after_checksum) b[600] ^= 0x40;
    return b;
  }
};

// One case of the table. A nonempty error means the gate must fail with exactly that text, and
// note is then not looked at; with an empty error the gate must succeed, and a nullopt note means
// admission without reservation.
struct GateRow {
  const char* what;
  Jsb sb;
  std::string error;                // the error text, or empty
  std::optional<std::string> note;  // the admission note
};

TEST(ExtJournalGate, SuperblockRules) {
  // Each row starts from a default Jsb that the gate admits and changes only what the lambda
  // names, so the outcome can be put down to that change.
  auto row = [](const char* what, auto change, std::string error = {},
                std::optional<std::string> note = std::nullopt) {
    Jsb s;
    change(s);
    return GateRow{what, s, std::move(error), std::move(note)};
  };
  const std::string size_rule = "Invalid EXT journal: journal v2 superblock magic/type/size";
  const std::string geometry = "Invalid EXT journal: journal geometry, identity or users";
  const std::string features = "Journal features outside audited admission scope";
  const std::string active = "Active or error-state journal; historical inspection not admitted";
  const std::string alternate = "Alternate log start or dynamic superblock not admitted";
  const auto v2 = JBD2_INCOMPAT_CSUM_V2, v3 = JBD2_INCOMPAT_CSUM_V3;
  // The rows pin the ring limits for maxlen 1024: first must lie in 1 to 1023, and start is either
  // 0 or from first to 1023. Thus start 1 with first 2 fails, while start 5 with first 1 passes
  // the geometry check and gets the active note.
  const std::vector<GateRow> rows = {
      row("plain", [](Jsb&) {}),
      row(
          "magic", [](Jsb& s) { s.magic ^= 1; }, size_rule),
      row(
          "type 3", [](Jsb& s) { s.type = 3; }, size_rule),
      row(
          "short block", [](Jsb& s) { s.block_size = 512, s.s_blocksize = 512; }, size_rule),
      row(
          "maxlen", [](Jsb& s) { s.maxlen = 1023; }, geometry),
      row(
          "s_blocksize", [](Jsb& s) { s.s_blocksize = 1024; }, geometry),
      row(
          "header sequence", [](Jsb& s) { s.header_sequence = 1; }, geometry),
      row(
          "first 0", [](Jsb& s) { s.first = 0; }, geometry),
      row(
          "first at maxlen", [](Jsb& s) { s.first = 1024; }, geometry),
      row(
          "start below first", [](Jsb& s) { s.first = 2, s.start = 1; }, geometry),
      row(
          "start at maxlen", [](Jsb& s) { s.start = 1024; }, geometry),
      row(
          "two users", [](Jsb& s) { s.users = 2; }, geometry),
      row(
          "other uuid", [](Jsb& s) { s.uuid[15] ^= 1; }, geometry),
      row(
          "checksum type without feature", [](Jsb& s) { s.checksum_type = 4; },
          "Invalid EXT journal: unexpected journal superblock checksum fields"),
      row(
          "checksum without feature", [](Jsb& s) { s.checksum = 1; },
          "Invalid EXT journal: unexpected journal superblock checksum fields"),
      row(
          "v2 and v3", [&](Jsb& s) { s.incompat = v2 | v3, s.checksum_type = 4; },
          "Invalid EXT journal: conflicting journal checksum features"),
      row(
          "v3 and v1", [&](Jsb& s) { s.incompat = v3, s.compat = 1, s.checksum_type = 4; },
          "Invalid EXT journal: conflicting journal checksum features"),
      row(
          "v2 type 1", [&](Jsb& s) { s.incompat = v2, s.checksum_type = 1; },
          "Invalid EXT journal: journal checksum algorithm"),
      row(
          "v3 changed, extra features",
          [&](Jsb& s) {
            // Taken alone, incompat 0x4 and ro_compat 1 each earn only the features note.
            // Expecting the CRC error here shows that a bad checksum wins over a mere admission
            // note.
            s.incompat = v3 | 0x4, s.ro_compat = 1, s.checksum_type = 4;
            s.corrupt_after_checksum = true;
          },
          "Invalid EXT journal: journal superblock CRC32C"),
      row("v3", [&](Jsb& s) { s.incompat = v3 | 0x3, s.checksum_type = 4; }),
      row("v2", [&](Jsb& s) { s.incompat = v2, s.checksum_type = 4; }),
      row(
          "v1 commit checksum", [](Jsb& s) { s.compat = 1; }, {}, features),
      row(
          "ro_compat", [](Jsb& s) { s.ro_compat = 1; }, {}, features),
      row(
          "async commit", [](Jsb& s) { s.incompat = 0x4; }, {}, features),
      row(
          "started", [](Jsb& s) { s.start = 5; }, {}, active),
      row(
          "error", [](Jsb& s) { s.error = 0xFFFFFFFB; }, {}, active),
      row(
          "first 2", [](Jsb& s) { s.first = 2; }, {}, alternate),
      row(
          "dynamic superblock", [](Jsb& s) { s.dynsuper = 3; }, {}, alternate),
  };
  for (const GateRow& r : rows) {
    const auto block = r.sb.bytes();
    // The last two numbers are the volume offset of the block and the base that is added to it to
    // form the source offset.
    auto got = check_journal_superblock(block, r.sb.block_size, FS_UUID, 1024, 8192, 100);
    if (!r.error.empty()) {
      ASSERT_FALSE(got) << r.what;
      EXPECT_EQ(got.error().message(), r.error) << r.what;
      // A failed result holds no value, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(got) << r.what << ": " << got.error().message();
    EXPECT_EQ(got->admission_note, r.note) << r.what;
    // Rows that carry a note are checked here too: being refused admission does not change the
    // reported checksum state.
    const bool sums = (r.sb.incompat & (v2 | v3)) != 0;
    EXPECT_EQ(got->checksum, sums ? ExtChecksumState::Verified : ExtChecksumState::NotPresent)
        << r.what;
  }
  // An all-zero volume UUID never matches.
  const auto block = Jsb{}.bytes();
  auto zero = check_journal_superblock(block, 4096, {}, 1024, 0, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), geometry);
}

TEST(ExtJournalGate, SuperblockFields) {
  Jsb s;
  // Bits 0x10 and 0x02 are checksum v3 and 64-bit block numbers. The v3 bit makes bytes() compute
  // a checksum, and checksum type 4 has to go with it.
  s.incompat = 0x12;
  s.checksum_type = 4;
  s.start = 0;
  // Four different bytes, so reading the field in the wrong byte order would give another number.
  s.sequence = 0x11223344;
  const auto block = s.bytes();
  auto got = check_journal_superblock(block, 4096, FS_UUID, 1024, 4096 * 15, 1 << 20);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->incompat, "0x00000012");
  EXPECT_EQ(got->compat, "0x00000000");
  EXPECT_EQ(got->ro_compat, "0x00000000");
  EXPECT_EQ(got->uuid_hex, "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(got->sequence, 0x11223344u);
  EXPECT_EQ(got->checksum_type, 4);
  EXPECT_EQ(got->users, 1u);
  EXPECT_EQ(got->volume_offset, "61440");
  // Offsets are reported as decimal text: 61440 + 1048576 gives "1110016".
  EXPECT_EQ(got->source_offset, std::to_string(61440 + (1 << 20)));
  EXPECT_EQ(got->incompat_features, 0x12u);
  // The offset is 2^64 - 11, so adding 11 reaches exactly 2^64, one more than 64 bits can hold.
  // This is the smallest base that overflows.
  auto far = check_journal_superblock(block, 4096, FS_UUID, 1024, ~std::uint64_t{0} - 10, 11);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "Invalid EXT journal: source offset overflow");
}

// Depths 8 and 9 map a selected inode's history: the first one a file may have.
ExtResult<ExtJournalInspection> inspect(const zephrin::block::SharedSource& src, JournalDepth depth,
                                        const StopCheck& stop = never_stop()) {
  // The reads before the inspection use never_stop(), so a caller's stop check is polled only
  // inside inspect_ext_journal. EXPECT is used because ASSERT returns without a value and does not
  // compile in a function that returns one.
  auto sb = read_ext_superblock(*src, never_stop());
  EXPECT_TRUE(sb && *sb);
  auto groups = read_group_descriptors(*src, **sb, never_stop());
  EXPECT_TRUE(groups) << groups.error().message();
  return inspect_ext_journal(*src, **sb, *groups, 0, stop, depth, (*sb)->first_non_reserved_inode);
}

// Turns the "name: value" lines of dumpe2fs into a map. If the tool gives no output the map is
// empty, and h[...] then yields an empty string, so comparisons against real values fail instead
// of passing unnoticed.
std::map<std::string, std::string> dumpe2fs_header(const std::string& image) {
  std::map<std::string, std::string> h;
  std::istringstream in(run_tool("dumpe2fs -h " + quoted(fixture_path(image))).value_or(""));
  for (std::string line; std::getline(in, line);) {
    // Splitting at the first colon keeps later colons, such as those in a time, inside the value.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Skips the padding that aligns the values; a line with nothing after the colon gives npos and
    // is stored as an empty string.
    const auto value = line.find_first_not_of(' ', colon + 1);
    h[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return h;
}

// Asks debugfs which physical block holds logical block 0 of inode 8, the block with the journal
// superblock. stoull stops at the first character that is not a digit, so the trailing newline
// does no harm.
std::uint64_t journal_block0(const std::string& image) {
  return std::stoull(
      run_tool("debugfs -R 'bmap <8> 0' " + quoted(fixture_path(image))).value_or("0"));
}

TEST(ExtJournalGate, FreshJournalsEqualDumpe2fs) {
  for (const std::string image : {"ext3.img", "ext4-csum.img", "journal-128.img"}) {
    auto j = inspect(open_fixture(image), 5);
    ASSERT_TRUE(j) << image << ": " << j.error().message();
    auto h = dumpe2fs_header(image);
    EXPECT_EQ(j->status, ExtJournalMappingStatus::ValidatedSuperblock) << image;
    EXPECT_EQ(j->reason, std::nullopt);
    EXPECT_EQ(j->inode, 8u);
    ASSERT_TRUE(j->superblock);
    const ExtJournalSuperblock& s = *j->superblock;
    EXPECT_EQ(std::to_string(s.max_blocks), h["Total journal blocks"]) << image;
    EXPECT_EQ(j->mapped_blocks, s.max_blocks);
    EXPECT_EQ(std::to_string(s.block_size), h["Block size"]) << image;
    EXPECT_EQ(fmt::format("0x{:08x}", s.sequence), h["Journal sequence"]) << image;
    EXPECT_EQ(std::to_string(s.start), h["Journal start"]) << image;
    EXPECT_EQ(h["Journal features"], "(none)") << image;
    // dumpe2fs prints the UUID with dashes and uuid_hex has none, so they are removed first. The
    // comparison is with the filesystem's UUID, which an internal journal must carry.
    EXPECT_EQ(s.uuid_hex + "", [&] {
      std::string u = h["Filesystem UUID"];
      std::erase(u, '-');
      return u;
    }());
    EXPECT_EQ(s.volume_offset, std::to_string(journal_block0(image) * s.block_size)) << image;
    EXPECT_EQ(j->note, JOURNAL_SUPERBLOCK_NOTE);
    EXPECT_EQ(j->note.size(), 111u);
  }
  auto ext3 = inspect(open_fixture("ext3.img"), 5);
  ASSERT_TRUE(ext3);
  EXPECT_EQ(ext3->mapping_method, ExtMappingMethod::LegacyBlockMap);
  // An ext block map has only 12 direct pointers, so a whole journal cannot be mapped without
  // indirect blocks, and the node count cannot be zero.
  EXPECT_GT(ext3->mapping_nodes.value_or(0), 0u);
  // The notes go by depth alone.
  for (const auto& [depth, length] :
       std::vector<std::pair<JournalDepth, std::size_t>>{{5, 111}, {6, 157}, {9, 157}, {10, 111}}) {
    // The lengths tell the two notes apart; the depths sit on both sides of each switch, 5 to 6
    // and 9 to 10.
    auto j = inspect(open_fixture("ext4-csum.img"), depth);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->note.size(), length) << depth;
  }
}

TEST(ExtJournalGate, NotAdmitted) {
  auto active = inspect(open_fixture("journal-active.img"), 7);
  // Refusing admission is not an error: the call succeeds with status Unsupported, and the parsed
  // superblock stays available so that its start can be compared with dumpe2fs.
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_EQ(active->status, ExtJournalMappingStatus::Unsupported);
  EXPECT_EQ(active->reason, "Active or error-state journal; historical inspection not admitted");
  ASSERT_TRUE(active->superblock);
  EXPECT_EQ(std::to_string(active->superblock->start),
            dumpe2fs_header("journal-active.img")["Journal start"]);
  EXPECT_NE(active->superblock->start, 0u);
  EXPECT_EQ(active->note, JOURNAL_RING_NOTE);
  EXPECT_EQ(active->note.size(), 157u);

  for (const auto& [image, reason] : std::vector<std::pair<std::string, std::string>>{
           {"journal-uuid.img", "Only reserved internal journal inode 8 is admitted"},
           {"journal-129.img", "Journal mapping exceeds 32768-block scope"}}) {
    auto j = inspect(open_fixture(image), 7);
    ASSERT_TRUE(j) << image << ": " << j.error().message();
    EXPECT_EQ(j->status, ExtJournalMappingStatus::Unsupported) << image;
    EXPECT_EQ(j->reason, reason);
    // These two images are turned down before any journal detail is recorded, so every one of
    // these optionals must be empty, unlike the active journal above.
    EXPECT_FALSE(j->inode || j->superblock || j->mapping_method || j->mapped_blocks) << image;
    // The depth is 7, as for the active journal, yet the note is the 111-character one, since no
    // superblock was reached.
    EXPECT_EQ(j->note.size(), 111u) << image;
  }
  // Confirms that the image really is over the limit, by 33024 - 32768 = 256 blocks.
  EXPECT_EQ(dumpe2fs_header("journal-129.img")["Total journal blocks"], "33024");

  // A volume without the feature: the absent record, groups not validated.
  auto set = build_ext_observations(*open_fixture("ext2-50g.img"), 0, 5, 0, never_stop());
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->journal);
  EXPECT_EQ(set->journal->status, ExtJournalMappingStatus::NotPresent);
  EXPECT_EQ(set->journal->reason, "Filesystem has no internal journal feature");
  EXPECT_EQ(set->validated_groups, 0u);
  auto fresh = build_ext_observations(*open_fixture("ext3.img"), 0, 5, 0, never_stop());
  ASSERT_TRUE(fresh && fresh->journal);
  EXPECT_EQ(fresh->journal->status, ExtJournalMappingStatus::ValidatedSuperblock);
  EXPECT_EQ(fresh->validated_groups, fresh->superblock.groups);
}

// The inode table slot of inode 8 in an image.
std::uint64_t journal_inode_offset(const zephrin::block::SharedSource& src) {
  auto sb = read_ext_superblock(*src, never_stop());
  auto groups = read_group_descriptors(*src, **sb, never_stop());
  // Inodes count from 1, so inode 8 is at index 7 of the table in group 0; with 256-byte inodes
  // that is 1792 bytes into the table.
  return groups->descriptors[0].inode_table * (*sb)->block_size + 7 * (*sb)->inode_size;
}

TEST(ExtJournalGate, ChecksummedSuperblock) {
  const std::string image = "journal-crc.img";
  auto changed = inspect(open_fixture(image), 5);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "Invalid EXT journal: journal superblock CRC32C");
  // The byte the fixture changed was zero when debugfs wrote the checksum.
  const std::uint64_t at = journal_block0(image) * 4096 + 512;
  // Makes sure the patch below undoes the known change; with a different fixture, writing a zero
  // here would prove nothing.
  ASSERT_EQ(file_bytes(fixture_path(image), at, 1), std::vector<std::uint8_t>{0x5a});
  auto restored = inspect(patched(open_fixture(image), {{{0}, at}}), 5);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->status, ExtJournalMappingStatus::ValidatedSuperblock);
  EXPECT_EQ(restored->superblock->checksum, ExtChecksumState::Verified);
  auto h = dumpe2fs_header(image);
  EXPECT_EQ(h["Journal checksum type"], "crc32c");
  EXPECT_EQ(h["Journal features"], "journal_64bit journal_checksum_v3");
  // The two features named by dumpe2fs are the bits 0x02 and 0x10, together 0x12.
  EXPECT_EQ(restored->superblock->incompat, "0x00000012");
}

// Patches raw fields of inode 8 and inspects the result. The patch does not update any inode
// checksum, so the images used here must not have metadata checksums, or the row would no longer
// test its own rule.
TEST(ExtJournalGate, JournalInodeRules) {
  struct Row {
    std::string image;
    // Offset within the on-disk inode: 0 is the mode, 4 the low half of the size, 26 the link
    // count and 32 the flags.
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
    std::string outcome;  // an error text, or "Unsupported: " and the reason
  };
  // Flag 0x80000 marks an extent-mapped inode and is accepted, while the extra 0x10, immutable, is
  // not. Mode 0x41ED is a directory instead of a regular file, and a size of 1048577 is odd, so it
  // is not a multiple of any block size.
  const std::vector<Row> rows = {
      {"ext4-nocsum.img", 32, testing::le_bytes<std::uint32_t>(0x80000), "ValidatedSuperblock"},
      {"ext4-nocsum.img", 32, testing::le_bytes<std::uint32_t>(0x80010),
       "Unsupported: Journal inode flags outside audited scope"},
      {"ext3.img", 26, testing::le_bytes<std::uint16_t>(2),
       "Invalid EXT journal: journal inode allocation/type/link count"},
      {"ext3.img", 0, testing::le_bytes<std::uint16_t>(0x41ED),
       "Invalid EXT journal: journal inode allocation/type/link count"},
      {"ext3.img", 4, testing::le_bytes<std::uint32_t>(1024 * 1024 + 1),
       "Invalid EXT journal: journal inode size alignment"},
  };
  for (const Row& r : rows) {
    auto src = open_fixture(r.image);
    // The inode is located through the unpatched source, so the damage cannot affect where the
    // patch goes.
    auto j = inspect(patched(src, {{r.bytes, journal_inode_offset(src) + r.offset}}), 5);
    // Folds the three possible results, an error, a refusal with its reason, or a plain status
    // name, into one string that can be compared with the row's outcome.
    std::string got;
    if (!j) {
      got = j.error().message();
    } else if (j->status == ExtJournalMappingStatus::Unsupported) {
      got = "Unsupported: " + j->reason.value_or("");
    } else {
      got = std::string(ext_journal_status_text(j->status));
    }
    EXPECT_EQ(got, r.outcome) << r.image << " +" << r.offset;
  }
}

TEST(ExtJournalGate, StopsWhenAsked) {
  testing::CountingStop count;
  // The first run never stops and only counts how often the inspection polls the check; the same
  // image then gives the same number of polls in the runs below.
  ASSERT_TRUE(inspect(open_fixture("ext3.img"), 5, count.check()));
  ASSERT_GT(count.calls, 2u);
  // Fires at the first, middle and last poll, for example 1, 20 and 40 out of 40. Even a stop at
  // the very last poll has to discard the finished work and return the stop error.
  for (std::uint64_t fire : {std::uint64_t{1}, count.calls / 2, count.calls}) {
    testing::CountingStop stop{0, fire};
    auto j = inspect(open_fixture("ext3.img"), 5, stop.check());
    ASSERT_FALSE(j) << fire;
    EXPECT_EQ(j.error().message(), EXT_STOP_TEXT) << fire;
  }
}

}  // namespace
}  // namespace kld::engine::ext
