// Directory blocks of real volumes against debugfs and The Sleuth Kit, and
// hand-made blocks for the record rules, the old-name search and its budgets;
// name display and path joining.
#include "engine/ext/volume/ext_directory_block.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "engine/ext/volume/ext_groups.h"
#include "engine/ext/volume/ext_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::file_bytes;
using testing::fixture_path;
using testing::never_stop;
using testing::quoted;
using testing::run_tool;

// debugfs writes bytes outside printable ASCII as \xNN.
std::string debugfs_unescape(const std::string& s) {
  // The test on i + 3 makes sure both hex digits are there, so a cut "\x4" at the end is copied as
  // it stands. For "\xC3" one byte 0xC3 is written and i moves on by four in all, three here and
  // one in the loop header.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A missing label gives 0 rather than an error. stoul stops at the first character that is no
// digit, so text may follow the number directly.
std::uint32_t number_after(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  return at == std::string::npos
             ? 0
             : static_cast<std::uint32_t>(std::stoul(text.substr(at + label.size())));
}

// One debugfs "ls -l" row: inode, mode, (type), uid, gid, size, date, time,
// then the name after one space; nullopt for other lines (deleted ones start
// with "<").
std::optional<std::pair<std::uint32_t, std::string>> debugfs_row(const std::string& line) {
  std::istringstream in(line);
  std::string f[8];
  for (auto& x : f)
    if (!(in >> x)) return std::nullopt;
  // Reading with >> never yields an empty field, so front() is valid here. The digit test drops
  // the "<" rows and any heading before stoul could throw on them.
  if (f[0].find_first_not_of("0123456789") != std::string::npos || f[2].front() != '(')
    return std::nullopt;
  // tellg gives -1 when the eighth field ran to the end of the line, which is a row without a
  // name. Otherwise exactly one space is skipped, so further spaces at the start of a name or
  // within it are kept.
  const auto pos = in.tellg();
  if (pos < 0 || static_cast<std::size_t>(pos) + 1 > line.size()) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(std::stoul(f[0])),
                   line.substr(static_cast<std::size_t>(pos) + 1)};
}

// One fls row of a removed name: "r/r * 27:\tpath" (also "r/- * 0:").
std::optional<std::pair<std::uint32_t, std::string>> fls_removed_row(const std::string& line) {
  // In "r/r * 27:\tpath" the tab search finds 8, the marker " * " stands at 3 to 5 and the number
  // starts at 6, so substr(6, 2) is "27". The length test comes before compare, which would throw
  // for a start position beyond the string.
  const auto tab = line.find(":\t");
  if (tab == std::string::npos || line.size() < 7 || line.compare(3, 3, " * ") != 0)
    return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(std::stoul(line.substr(6, tab - 6))),
                   line.substr(tab + 2)};
}

// What debugfs reports for one directory. The blocks stay empty when a tool could not be run, and
// parse_directory turns that into a test failure.
struct Dir {
  std::uint32_t inode = 0, generation = 0;
  std::vector<std::uint64_t> blocks;
};

// Keeps the blocks in the order debugfs prints them, because parse_directory takes the first as
// the one that holds "." and "..". The generation is needed too, as it goes into the block
// checksum.
Dir directory(const std::string& image, const std::string& path) {
  Dir d;
  const std::string img = quoted(fixture_path(image));
  auto stat = run_tool("debugfs -R 'stat " + path + "' " + img);
  auto blocks = run_tool("debugfs -R 'blocks " + path + "' " + img);
  if (!stat || !blocks) return d;
  d.inode = number_after(*stat, "Inode: ");
  d.generation = number_after(*stat, "Generation: ");
  std::istringstream in(*blocks);
  for (std::uint64_t b; in >> b;) d.blocks.push_back(b);
  return d;
}

// Sets of path and inode make the comparison with the tools independent of the order in which each
// lists its names. The origin is kept apart by path, since the tools' rows have nothing to compare
// it with.
struct Seen {
  std::set<std::pair<std::string, std::uint32_t>> live, old;
  std::map<std::string, ExtSlotOrigin> origin;
};

// The parent inode passed to the parser is fixed at 2, so this works for the root, which is its
// own parent, and for directories directly below it. A deeper path would fail the check of its
// ".." entry.
Seen parse_directory(const std::string& image, const ExtSuperblock& sb, const std::string& path,
                     const std::string& prefix) {
  Seen seen;
  const Dir d = directory(image, path);
  EXPECT_FALSE(d.blocks.empty()) << image << " " << path;
  // One counter runs through all blocks of the directory, as it does in a real walk.
  std::uint64_t probes = 0;
  for (std::size_t i = 0; i < d.blocks.size(); ++i) {
    const auto bytes = file_bytes(fixture_path(image), d.blocks[i] * sb.block_size, sb.block_size);
    auto block =
        parse_directory_block(sb, d.inode, d.generation, bytes, i == 0, 2, probes, never_stop());
    EXPECT_TRUE(block) << image << " " << path << " block " << i << ": "
                       << (block ? "" : block.error().message());
    // The failure is already recorded, so the remaining blocks are still parsed and the comparison
    // of names shows what this block would have given.
    if (!block) continue;
    EXPECT_EQ(block->checksum,
              sb.metadata_csum() ? ExtChecksumState::Verified : ExtChecksumState::NotPresent);
    for (const auto& r : block->live) seen.live.insert({prefix + r.name, r.inode});
    for (const auto& r : block->historical) {
      seen.old.insert({prefix + r.name, r.inode});
      seen.origin[prefix + r.name] = r.origin;
    }
  }
  return seen;
}

TEST(ExtDirBlock, RealDirectoriesAgreeWithDebugfsAndSleuthKit) {
  for (const char* image : {"ext2-50g.img", "ext3.img", "ext4-csum.img"}) {
    auto src = testing::open_fixture(image);
    auto sb = read_ext_superblock(*src, never_stop());
    // Two checks in one: the read must succeed, and it must have found a superblock.
    ASSERT_TRUE(sb && *sb);
    // Gathers both directories, because fls -r lists the removed names of the whole image at once
    // while debugfs is asked for each directory by itself.
    Seen all;
    for (const auto& [path, prefix] :
         {std::pair<std::string, std::string>{"/", ""}, {"/docs", "docs/"}}) {
      Seen s = parse_directory(image, **sb, path, prefix);
      // debugfs ls: the live entries (without "." and "..").
      auto ls = run_tool("debugfs -R 'ls -l " + path + "' " + quoted(fixture_path(image)));
      ASSERT_TRUE(ls);
      std::set<std::pair<std::string, std::uint32_t>> theirs;
      std::istringstream lines(*ls);
      for (std::string line; std::getline(lines, line);) {
        const auto row = debugfs_row(line);
        if (!row) continue;
        const std::string name = debugfs_unescape(row->second);
        if (name == "." || name == "..") continue;
        theirs.insert({prefix + name, row->first});
      }
      // Without this, a change in the output format that made debugfs_row reject every line could
      // let two empty sets compare equal.
      EXPECT_FALSE(theirs.empty());
      EXPECT_EQ(s.live, theirs) << image << " " << path;
      all.live.insert(s.live.begin(), s.live.end());
      all.old.insert(s.old.begin(), s.old.end());
      all.origin.insert(s.origin.begin(), s.origin.end());
    }
    // fls -d: the removed names with the inode their record still holds.
    auto fls = run_tool("fls -r -d -p " + quoted(fixture_path(image)));
    ASSERT_TRUE(fls);
    std::set<std::pair<std::string, std::uint32_t>> removed;
    std::istringstream lines(*fls);
    for (std::string line; std::getline(lines, line);) {
      const auto row = fls_removed_row(line);
      // $OrphanFiles is a directory that fls makes up for inodes without a name, so its rows have
      // no directory record to be compared with.
      if (!row || row->second.starts_with("$OrphanFiles")) continue;
      removed.insert({row->second, row->first});
    }
    // Fixes the number of removed names, so the next comparison cannot pass on two empty sets.
    EXPECT_EQ(removed.size(), 4u) << *fls;
    EXPECT_EQ(all.old, removed) << image;
    // The entry removed behind another keeps its inode; the one first in a
    // later block had its inode cleared where it stood.
    std::ifstream manifest(fixture_path("manifest.tsv"));
    // Each row starts with image, path and the way the name was left behind, separated by tabs;
    // columns after these are not read.
    for (std::string line; std::getline(manifest, line);) {
      std::istringstream f(line);
      std::string img, path, how;
      std::getline(f, img, '\t');
      std::getline(f, path, '\t');
      std::getline(f, how, '\t');
      if (img != image) continue;
      // Manifest paths are absolute, while the keys have no leading slash: "/docs/a" is looked up
      // as "docs/a".
      const std::string key = path.substr(1);
      // Must come before the operator[] below, which would insert a default origin for a missing
      // key and hide that the name was not found.
      ASSERT_TRUE(all.origin.count(key)) << key;
      EXPECT_EQ(all.origin[key],
                how == "slack" ? ExtSlotOrigin::SlackRecord : ExtSlotOrigin::UnusedSlotName)
          << image << " " << key;
    }
  }
}

// A hand-made 1 KiB directory block.
struct Block {
  // The zeros matter: space that no rec() call fills reads as inode 0 and rec_len 0, so the
  // old-name search finds nothing there.
  std::vector<std::uint8_t> b = std::vector<std::uint8_t>(1024, 0);
  // Writes the fields as given and checks none of them, so a test can build broken records. The
  // caller keeps off + 8 + the name's length within 1024. A later call may write into the span of
  // an earlier record, which is how slack is filled.
  Block& rec(std::size_t off, std::uint32_t inode, std::uint16_t rec_len, std::string_view name,
             std::uint8_t type = 1) {
    kld::base::put_le<std::uint32_t>(b, off, inode);
    kld::base::put_le<std::uint16_t>(b, off + 4, rec_len);
    b[off + 6] = static_cast<std::uint8_t>(name.size());
    b[off + 7] = type;
    std::copy(name.begin(), name.end(), b.begin() + static_cast<std::ptrdiff_t>(off + 8));
    return *this;
  }
  // "." and ".." of directory 12 below directory 2, ".." spanning to `end`.
  Block& dots(std::size_t end = 1024) {
    // A name of one or two bytes after the 8-byte header rounds up to 12, so ".." starts at 12.
    // dots(24) gives it rec_len 12 and leaves room for more records; dots() gives it 1012, up to
    // the end of the block.
    rec(0, 12, 12, ".", 2);
    return rec(12, 2, static_cast<std::uint16_t>(end - 12), "..", 2);
  }
};

// INCOMPAT_FILETYPE makes byte 7 of a record its type. The inode count of 1000 is the limit that
// the rule table oversteps with 1001.
ExtSuperblock plain_sb() {
  ExtSuperblock sb;
  sb.block_size = 1024;
  sb.inodes = 1000;
  sb.incompat = INCOMPAT_FILETYPE;
  return sb;
}

// Inode 12 and parent 2 match what Block::dots writes, and each call starts with a fresh probe
// counter, so calls do not affect each other.
ExtResult<DirectoryBlock> parse(const Block& blk, bool first = true,
                                const ExtSuperblock& sb = plain_sb()) {
  std::uint64_t probes = 0;
  return parse_directory_block(sb, 12, 0, blk.b, first, 2, probes, never_stop());
}

// The fixed text for success lets one EXPECT_EQ check acceptance as well as the exact reason for a
// refusal.
std::string error_of(const ExtResult<DirectoryBlock>& r) {
  return r ? std::string("(parsed)") : r.error().message();
}

TEST(ExtDirBlock, EmptyDirectoryAndOldNames) {
  // Only "." and "..": nothing listed, but the slack behind ".." is searched.
  Block empty;
  empty.dots();
  auto r = parse(empty);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->live.empty());
  EXPECT_TRUE(r->historical.empty());
  // ".." itself ends at 24, so the search has to get past 16 zero bytes before it meets this
  // record.
  empty.rec(40, 77, 24, "gone.txt");  // left behind ".." by a removal
  r = parse(empty);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->historical.size(), 1u);
  EXPECT_EQ(r->historical[0].origin, ExtSlotOrigin::SlackRecord);
  EXPECT_EQ(r->historical[0].inode, 77u);
  EXPECT_EQ(r->historical[0].containing_record_offset, 12u);

  // A removed entry merged into its predecessor keeps its inode; one whose
  // inode was cleared in place is an unused slot name.
  Block b;
  // "keep.txt" uses 8 + 8 = 16 bytes but spans 32, from 24 to 56. Its slack from 40 to 56 just
  // holds "merged", whose 14 bytes round up to 16.
  b.dots(24).rec(24, 30, 32, "keep.txt").rec(40, 31, 16, "merged");  // inside keep's span
  b.rec(56, 0, 968, "cleared.bin");
  r = parse(b);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->live.size(), 1u);
  EXPECT_EQ(r->live[0].name, "keep.txt");
  ASSERT_EQ(r->historical.size(), 2u);
  EXPECT_EQ(r->historical[0].name, "merged");
  EXPECT_EQ(r->historical[0].origin, ExtSlotOrigin::SlackRecord);
  EXPECT_EQ(r->historical[0].inode, 31u);
  EXPECT_EQ(r->historical[0].containing_record_offset, 24u);
  EXPECT_EQ(r->historical[1].name, "cleared.bin");
  EXPECT_EQ(r->historical[1].origin, ExtSlotOrigin::UnusedSlotName);
  EXPECT_EQ(r->historical[1].inode, 0u);
  // A cleared slot is its own containing record, whereas "merged" above points to the record whose
  // slack it lies in.
  EXPECT_EQ(r->historical[1].containing_record_offset, 56u);
}

TEST(ExtDirBlock, RecordRuleTable) {
  struct Case {
    const char* what;
    Block block;
    bool first;
    std::string_view reason;  // empty: parses
  };
  auto make = [](auto f) {
    Block b;
    f(b);
    return b;
  };
  // A record at 24 with rec_len 1000 ends exactly at 1024, so cases built that way can fail only
  // by the rule they name, while 1004 would end at 1028. The name with a zero byte needs its
  // length of 3 spelled out, as a plain literal would end after "a".
  const Case cases[] = {
      {"rec_len 0", make([](Block& b) { b.dots(24).rec(24, 30, 0, "x"); }), true,
       "active rec_len bounds/alignment"},
      {"rec_len not a multiple of 4", make([](Block& b) { b.dots(24).rec(24, 30, 1002, "x"); }),
       true, "active rec_len bounds/alignment"},
      {"rec_len past the block", make([](Block& b) { b.dots(24).rec(24, 30, 1004, "x"); }), true,
       "active rec_len bounds/alignment"},
      {"unused record with rec_len 0", make([](Block& b) { b.dots(24).rec(24, 0, 0, "x"); }), true,
       "active rec_len bounds/alignment"},
      {"name with a slash", make([](Block& b) { b.dots(24).rec(24, 30, 1000, "a/b"); }), true,
       "invalid active directory name, inode or type"},
      {"name with a zero byte",
       make([](Block& b) { b.dots(24).rec(24, 30, 1000, std::string_view("a\0b", 3)); }), true,
       "invalid active directory name, inode or type"},
      {"inode above the count", make([](Block& b) { b.dots(24).rec(24, 1001, 1000, "x"); }), true,
       "invalid active directory name, inode or type"},
      {"file type 8", make([](Block& b) { b.dots(24).rec(24, 30, 1000, "x", 8); }), true,
       "invalid active directory name, inode or type"},
      {"self entry of another inode",
       make([](Block& b) { b.rec(0, 13, 12, ".", 2).rec(12, 2, 1012, "..", 2); }), true,
       "invalid self dot entry"},
      {"self entry as a file",
       make([](Block& b) { b.rec(0, 12, 12, ".", 1).rec(12, 2, 1012, "..", 2); }), true,
       "invalid self dot entry"},
      {"parent entry of another inode",
       make([](Block& b) { b.rec(0, 12, 12, ".", 2).rec(12, 5, 1012, "..", 2); }), true,
       "invalid parent dot entry"},
      {"first record unused in the first block",
       make([](Block& b) { b.rec(0, 0, 12, ".", 2).rec(12, 2, 1012, "..", 2); }), true,
       "missing self/parent dot entry"},
      {"first record unused in a later block", make([](Block& b) { b.rec(0, 0, 1024, "old"); }),
       false, ""},
      {"a dot entry elsewhere", make([](Block& b) { b.dots(24).rec(24, 12, 1000, ".", 2); }), true,
       "unexpected dot entry"},
      {"dot entries in a later block", make([](Block& b) { b.dots(); }), false,
       "unexpected dot entry"},
  };
  for (const auto& c : cases) {
    const std::string expected = c.reason.empty()
                                     ? std::string("(parsed)")
                                     : "Invalid EXT directory: " + std::string(c.reason);
    EXPECT_EQ(error_of(parse(c.block, c.first)), expected) << c.what;
  }
}

TEST(ExtDirBlock, ChecksumTail) {
  ExtSuperblock sb = plain_sb();
  sb.ro_compat = RO_COMPAT_METADATA_CSUM;
  sb.checksum_seed = 0x12345678;
  Block b;
  // ".." ends at 1012 and leaves the last 12 bytes to the tail. Its fields therefore lie at 1016
  // for rec_len, 1019 for the type and 1020 for the CRC.
  b.dots(1012);
  // The tail: inode 0, rec_len 12, name length 0, type 0xDE, the CRC.
  kld::base::put_le<std::uint16_t>(b.b, 1016, 12);
  b.b[1019] = 0xDE;
  // The order is part of the checksum: seed, inode number, generation, then the 1012 bytes before
  // the tail. Inode 12 and generation 0 must be the values parse() passes on.
  std::uint32_t crc = ext_crc32c_u32(12, sb.checksum_seed);
  crc = ext_crc32c_u32(0, crc);
  crc = ext_crc32c(std::span<const std::uint8_t>(b.b).first(1012), crc);
  kld::base::put_le<std::uint32_t>(b.b, 1020, crc);
  auto r = parse(b, true, sb);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->checksum, ExtChecksumState::Verified);
  Block stale = b;
  // Byte 100 lies in the unused space behind "..", so this shows that the checksum covers slack as
  // well as records.
  stale.b[100] ^= 1;
  EXPECT_EQ(error_of(parse(stale, true, sb)), "Invalid EXT directory: directory block CRC32C");
  Block no_tail = b;
  // Only the type byte of the tail changes; the CRC covers the bytes before the tail and would
  // still match, so the refusal comes from the tail's shape.
  no_tail.b[1019] = 0;
  EXPECT_EQ(error_of(parse(no_tail, true, sb)),
            "Invalid EXT directory: missing or invalid directory checksum tail");
  // Without metadata_csum a tail-shaped last record is an ordinary unused record.
  r = parse(b, true, plain_sb());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->checksum, ExtChecksumState::NotPresent);
  EXPECT_TRUE(r->historical.empty());
  std::uint64_t probes = 0;
  auto short_block = parse_directory_block(sb, 12, 0, std::span<const std::uint8_t>(b.b).first(512),
                                           true, 2, probes, never_stop());
  EXPECT_EQ(error_of(short_block), "Invalid EXT directory: short directory block");
}

TEST(ExtDirBlock, OldNameBudgets) {
  // 64 old names in one block are kept; the 65th is refused.
  auto names = [](int n) {
    // "live" needs 12 bytes, so its slack starts at 36, and 65 records of 12 bytes end at 816,
    // well inside its span. The letters repeat after 26 names, and repeated names still count one
    // by one.
    Block b;
    b.dots(24).rec(24, 30, 1000, "live");
    for (int i = 0; i < n; ++i) b.rec(36 + 12 * i, 40 + i, 12, std::string(1, 'a' + i % 26));
    return b;
  };
  auto r = parse(names(64));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->historical.size(), 64u);
  EXPECT_EQ(error_of(parse(names(65))), "EXT directory budget reached: historical names per block");

  // Old names nested in each other's slack: eight levels are searched, a
  // name with slack of its own below them is refused.
  auto nested = [](int depth) {
    // Every record reaches to the end of the block and the next starts 12 bytes further on: 36
    // with length 988, 48 with 976, and so on. Each thus lies in the slack of the one before.
    Block b;
    b.dots(24).rec(24, 30, 1000, "live");
    std::size_t off = 36, end = 1024;
    for (int i = 0; i < depth; ++i) {
      b.rec(off, 50 + i, static_cast<std::uint16_t>(end - off), std::string(1, 'k' + i));
      off += 12;
    }
    return b;
  };
  r = parse(nested(8));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->historical.size(), 8u);
  EXPECT_EQ(error_of(parse(nested(9))), "EXT directory budget reached: nested directory slack");

  // The probe budget is shared by every block of a walk.
  Block plain;
  plain.dots();
  // One below the limit, so even a block with just "." and ".." runs out.
  std::uint64_t probes = DIRECTORY_PROBE_BUDGET - 1;
  auto last = parse_directory_block(plain_sb(), 12, 0, plain.b, true, 2, probes, never_stop());
  EXPECT_EQ(error_of(last), "EXT directory budget reached: directory record probes");
}

TEST(ExtDirBlock, TypeMatches) {
  // Without a type field the byte is ignored, so even 9 matches. Type 0 says nothing and also
  // matches, while 8 is out of range and matches no kind, not even a regular file.
  struct Case {
    bool present;
    std::uint8_t type;
    std::string_view kind;
    bool match;
  } cases[] = {
      {false, 9, "Directory", true},    {true, 0, "Socket", true},
      {true, 1, "Regular file", true},  {true, 1, "Directory", false},
      {true, 2, "Directory", true},     {true, 3, "Character device", true},
      {true, 4, "Block device", true},  {true, 5, "FIFO", true},
      {true, 6, "Socket", true},        {true, 7, "Symlink", true},
      {true, 7, "Regular file", false}, {true, 8, "Regular file", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dirent_type_matches_kind(c.present, c.type, c.kind), c.match)
        << int(c.type) << " " << c.kind;
}

TEST(ExtDirBlock, NameDisplay) {
  // Escaping works byte by byte, so U+200B becomes three groups. The percent sign and the
  // backslash are escaped as well, which keeps a name that contains "%0A" apart from one with a
  // real line feed.
  struct Case {
    std::string raw, shown;
  } cases[] = {
      {"\x0a", "%0A"},
      {"café.txt", "café.txt"},
      {std::string("caf\xc3", 4), "caf%C3"},  // the accent cut: not UTF-8 any more
      {"100%\\x", "100%25%5Cx"},
      {"a\x7f", "a%7F"},
      {"\xc2\x85x", "%C2%85x"},          // U+0085, a C1 control
      {"a\xe2\x80\x8b", "a%E2%80%8B"},   // U+200B zero width space
      {"\xe2\x80\xae", "%E2%80%AE"},     // U+202E right-to-left override
      {"\xef\xbb\xbf", "%EF%BB%BF"},     // U+FEFF
      {"\xd8\x9c", "%D8%9C"},            // U+061C
      {"\xe2\x81\xa0", "%E2%81%A0"},     // U+2060
      {"\xe2\x80\x90", "\xe2\x80\x90"},  // U+2010 is shown
      {"bad\xffname", "bad%FFname"},
      {"\xed\xa0\x80", "%ED%A0%80"},  // an encoded surrogate is not UTF-8
      {"\xc0\xaf", "%C0%AF"},         // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(escape_name_display(c.raw), c.shown) << c.raw;
}

TEST(ExtDirBlock, PathJoining) {
  EXPECT_EQ(*join_ext_path("/", "a"), "/a");
  EXPECT_EQ(*join_ext_path("/a", "b"), "/a/b");
  // The parent has 2001 bytes. With the slash and a name of 46 bytes the path is exactly 2048 long
  // and accepted; a name of 47 makes 2049 and is refused.
  const std::string parent = "/" + std::string(2000, 'p');
  EXPECT_TRUE(join_ext_path(parent, std::string(2048 - parent.size() - 1, 'n')));
  auto r = join_ext_path(parent, std::string(2048 - parent.size(), 'n'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "EXT directory budget reached: path length");
}

}  // namespace
}  // namespace kld::engine::ext
