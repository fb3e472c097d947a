// The lenient entry-set parser: live and deleted sets, checksums, names,
// timestamps and system entries.
#include "zephrin/exfat/entries.h"

#include <gtest/gtest.h>

#include "zephrin/exfat/exfat_test_support.h"

namespace zephrin::exfat {
namespace {

using testing::file_set;
using testing::FileSpec;

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ExFatEntries, LiveAndDeletedSets) {
  FileSpec live{u"live.txt", 10, 5000};
  FileSpec gone{u"gone.bin", 20, 9000};
  gone.deleted = true;
  const auto bytes = concat({file_set(live), file_set(gone)});
  const ExFatDirectory dir = parse_exfat_directory(bytes, 1000);
  ASSERT_EQ(dir.files.size(), 2u);
  const ExFatFileEntry& a = dir.files[0];
  EXPECT_EQ(a.name, "live.txt");
  EXPECT_FALSE(a.deleted);
  EXPECT_TRUE(a.checksum_valid);
  EXPECT_EQ(a.entry_offset, 1000u);
  EXPECT_EQ(a.first_cluster, 10u);
  EXPECT_EQ(a.data_length, 5000u);
  EXPECT_EQ(a.valid_data_length, 5000u);
  EXPECT_TRUE(a.no_fat_chain());
  EXPECT_EQ(a.secondary_count, 2);
  const ExFatFileEntry& b = dir.files[1];
  EXPECT_EQ(b.name, "gone.bin");
  EXPECT_TRUE(b.deleted);
  EXPECT_TRUE(b.checksum_valid) << "a set intact before deletion still checks";
  EXPECT_EQ(b.entry_offset, 1000u + 96);
}

TEST(ExFatEntries, DamagedAndTruncatedSets) {
  // A name changed after the checksum: returned, with the new name.
  auto changed = file_set({u"name.txt", 10, 1});
  changed[64 + 2] = 'N';
  auto dir = parse_exfat_directory(changed, 0);
  ASSERT_EQ(dir.files.size(), 1u);
  EXPECT_FALSE(dir.files[0].checksum_valid);
  EXPECT_EQ(dir.files[0].name, "Name.txt");

  // A set of three secondaries starting 64 bytes before the end is passed
  // over, and the next 32-byte entry (here a label) is examined.
  auto bytes = file_set({u"a", 10, 1});
  bytes[1] = 3;
  std::fill(bytes.begin() + 32, bytes.end(), 0);
  bytes[32] = 0x83;
  bytes[33] = 1;
  bytes[34] = 'Z';
  dir = parse_exfat_directory(bytes, 0);
  EXPECT_TRUE(dir.files.empty());
  ASSERT_EQ(dir.system.size(), 1u);
  EXPECT_EQ(dir.system[0].label, "Z");

  // A set without a stream extension gives nothing; parsing goes on after it.
  auto no_stream = file_set({u"x", 10, 1});
  no_stream[32] = 0xA0;
  dir = parse_exfat_directory(concat({no_stream, file_set({u"y", 11, 1})}), 0);
  ASSERT_EQ(dir.files.size(), 1u);
  EXPECT_EQ(dir.files[0].name, "y");

  // An end entry stops the parse.
  auto end =
      concat({file_set({u"p", 10, 1}), std::vector<std::uint8_t>(32, 0), file_set({u"q", 11, 1})});
  EXPECT_EQ(parse_exfat_directory(end, 0).files.size(), 1u);
}

TEST(ExFatEntries, FirstStreamExtensionWins) {
  auto set = file_set({u"two", 10, 100});
  std::vector<std::uint8_t> second(set.begin() + 32, set.begin() + 64);
  kld::base::put_le<std::uint64_t>(second, 24, 999);
  set.insert(set.begin() + 64, second.begin(), second.end());
  set[1] = 3;
  auto dir = parse_exfat_directory(set, 0);
  ASSERT_EQ(dir.files.size(), 1u);
  EXPECT_EQ(dir.files[0].data_length, 100u);
  EXPECT_EQ(dir.files[0].name, "two");
}

TEST(ExFatEntries, NameLengthLimitsTheName) {
  const std::u16string thirty(u"abcdefghijklmnopqrstuvwxyz0123");
  struct Case {
    std::uint8_t name_length;
    std::size_t chars;
  };
  for (const Case c : {Case{20, 20}, Case{40, 30}, Case{30, 30}}) {
    FileSpec f{thirty, 10, 1};
    f.name_length = c.name_length;
    auto dir = parse_exfat_directory(file_set(f), 0);
    ASSERT_EQ(dir.files.size(), 1u);
    EXPECT_EQ(dir.files[0].name.size(), c.chars) << int(c.name_length);
  }
  // Non-ASCII names, and an unpaired surrogate replaced.
  auto dir = parse_exfat_directory(file_set({u"日本語-😀.txt", 10, 1}), 0);
  EXPECT_EQ(dir.files[0].name, "日本語-😀.txt");
  std::u16string broken = u"ab";
  broken[1] = u'\xD800';
  dir = parse_exfat_directory(file_set({broken, 10, 1}), 0);
  EXPECT_EQ(dir.files[0].name, "a\xEF\xBF\xBD");
}

TEST(ExFatEntries, Timestamps) {
  // 2024-05-06 12:00:00 as recorded.
  const std::int64_t noon = 1714996800;
  const std::uint32_t stamp = (std::uint32_t{(44u << 9) | (5u << 5) | 6u} << 16) | (12u << 11);
  EXPECT_EQ(exfat_timestamp(stamp, 0, 0), noon);
  EXPECT_EQ(exfat_timestamp(stamp, 0, 0x08), noon) << "offset byte without its valid bit";
  EXPECT_EQ(exfat_timestamp(stamp, 0, 0x88), noon - 7200) << "+2 hours recorded";
  EXPECT_EQ(exfat_timestamp(stamp, 0, 0xF8), noon + 7200) << "-2 hours recorded";
  EXPECT_EQ(exfat_timestamp(stamp, 199, 0), noon + 1);
  EXPECT_EQ(exfat_timestamp(stamp & 0xFFFF, 0, 0), std::nullopt) << "date 0";
  EXPECT_EQ(exfat_timestamp(stamp | (24u << 11), 0, 0), std::nullopt) << "hour 24";

  FileSpec f{u"t", 10, 1};
  f.modified_utc = 0x88;
  auto set = file_set(f);
  kld::base::put_le<std::uint32_t>(set, 8, 0);  // created: date 0
  set[20] = 150;                                // modified increment: +1 s
  set[21] = 150;
  testing::reseal(set, false);
  auto dir = parse_exfat_directory(set, 0);
  const ExFatFileEntry& e = dir.files[0];
  EXPECT_EQ(e.created, std::nullopt);
  EXPECT_EQ(e.modified, noon - 7200 + 1);
  EXPECT_EQ(e.accessed, noon);
  EXPECT_TRUE(e.checksum_valid);
}

TEST(ExFatEntries, SystemEntries) {
  std::vector<std::uint8_t> bytes(5 * 32, 0);
  bytes[0] = 0x83;
  bytes[1] = 15;  // at most 11 characters are taken
  for (int i = 0; i < 15; ++i) bytes[2 + 2 * i] = static_cast<std::uint8_t>(i < 11 ? 'A' + i : 0);
  bytes[32] = 0x81;
  kld::base::put_le<std::uint32_t>(bytes, 32 + 20, 2);
  kld::base::put_le<std::uint64_t>(bytes, 32 + 24, 8);
  bytes[64] = 0x01;  // a deleted bitmap entry is skipped
  bytes[96] = 0x82;
  kld::base::put_le<std::uint32_t>(bytes, 96 + 20, 3);
  kld::base::put_le<std::uint64_t>(bytes, 96 + 24, 5836);
  bytes[128] = 0x03;  // a deleted label too
  const ExFatDirectory dir = parse_exfat_directory(bytes, 0);
  using K = ExFatSystemEntry::Kind;
  ASSERT_EQ(dir.system.size(), 3u);
  EXPECT_EQ(dir.system[0], (ExFatSystemEntry{K::VolumeLabel, 0, 0, "ABCDEFGHIJK"}));
  EXPECT_EQ(dir.system[1], (ExFatSystemEntry{K::AllocationBitmap, 2, 8, {}}));
  EXPECT_EQ(dir.system[2], (ExFatSystemEntry{K::UpcaseTable, 3, 5836, {}}));
}

TEST(ExFatEntries, SetChecksum) {
  // Bytes 2 and 3 are left out; a deleted set's type bytes count as in use.
  std::vector<std::uint8_t> set(64, 0);
  set[0] = 0x85;
  set[32] = 0xC0;
  const std::uint16_t live = exfat_entry_set_checksum(set, false);
  set[2] = 0x12;
  set[3] = 0x34;
  EXPECT_EQ(exfat_entry_set_checksum(set, false), live);
  set[0] = 0x05;
  set[32] = 0x40;
  EXPECT_EQ(exfat_entry_set_checksum(set, true), live);
  EXPECT_NE(exfat_entry_set_checksum(set, false), live);
}

}  // namespace
}  // namespace zephrin::exfat
