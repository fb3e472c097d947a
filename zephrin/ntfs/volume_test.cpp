// Opening volumes made in memory: the $MFTMirr fallback, the $MFT spread
// over extension records, record addressing, and $Volume.
#include "zephrin/ntfs/volume.h"

#include <gtest/gtest.h>

#include "zephrin/ntfs/probe.h"
#include "zephrin/ntfs/ntfs_test_support.h"

namespace zephrin::ntfs {
namespace {

using namespace testing;

// With 64 records the last valid number is 63. Record 64 is refused by the count, while 62 lies
// within it but was not set here and fails on its content.
TEST(NtfsVolume, OpensAndAddressesRecords) {
  VolumeImage img(64);
  img.set_record(63, RecordBuilder(63).build());
  auto v = open_ntfs_volume(img.source());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)->record_count(), 64u);
  EXPECT_FALSE((*v)->mft_reader.used_mirror);
  EXPECT_TRUE(read_mft_record((*v)->mft_reader, 63));
  EXPECT_EQ(read_mft_record((*v)->mft_reader, 64).error().message(),
            "MFT record 64 does not exist");
  EXPECT_EQ(read_mft_record((*v)->mft_reader, 62).error().message(),
            "invalid FILE record 62: record is empty");
}

TEST(NtfsVolume, MirrorFallback) {
  VolumeImage img;
  // Overwrites the first signature byte of record 0 in the $MFT; 'X' is the 58 in the message
  // expected below. The mirror still holds a good copy, so the open succeeds.
  img.bytes()[VolumeImage::kMftLcn * 4096] = 'X';
  auto v = open_ntfs_volume(img.source());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE((*v)->mft_reader.used_mirror);
  EXPECT_TRUE(read_mft_record((*v)->mft_reader, 5));

  // Now the second signature byte of the mirror's record 0, in cluster 2, is damaged too. With
  // both copies bad, the error must name the fault of each.
  img.bytes()[2 * 4096 + 1] = 'Y';
  EXPECT_EQ(open_ntfs_volume(img.source()).error().message(),
            "invalid FILE record 0: $MFT: invalid FILE record 0: bad signature [58, 49, 4c, 45]; "
            "$MFTMirr: invalid FILE record 0: bad signature [46, 59, 4c, 45]");
}

TEST(NtfsVolume, UnreadableRecordZeroIsFinalEvenWithAMirror) {
  VolumeImage img;
  // The boot sector puts the $MFT past the end of a shortened source.
  Bytes cut(img.bytes().begin(), img.bytes().begin() + 4 * 4096 + 512);
  // The cut leaves 16896 bytes. Record 0 starts at 16384, so only 512 of its 1024 bytes can be
  // read, while the mirror in cluster 2 is still whole. A failed read is returned as a Block error
  // and does not lead to the mirror, unlike a bad signature.
  auto v = open_ntfs_volume(std::make_shared<zephrin::block::MemorySource>(cut));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), NtfsError::Kind::Block);
}

TEST(NtfsVolume, MftSpreadOverExtensionRecords) {
  // Record 0 maps only VCN 0 (records 0-3); record 2 maps VCN 1 (records
  // 4-7); record 7, reachable only through record 2's piece, maps VCN 2.
  VolumeImage img(12, 2048);
  const std::int32_t c1 = 100, c2 = 200;
  // Each entry pairs a starting VCN with the record that holds that piece of $DATA: VCN 0 in
  // record 0, VCN 1 in record 2, VCN 2 in record 7.
  Bytes list = list_entry(0x80, 0, 0, 1, 1);
  Bytes e2 = list_entry(0x80, 1, 2, 1, 0);
  Bytes e3 = list_entry(0x80, 2, 7, 1, 0);
  list.insert(list.end(), e2.begin(), e2.end());
  list.insert(list.end(), e2.begin(), e2.end());  // a repeat adds nothing
  list.insert(list.end(), e3.begin(), e3.end());
  RecordBuilder r0(0);
  r0.resident(0x20, list);
  // Only the piece at VCN 0 carries the sizes. Its 12 KiB at 1024 bytes a record give the count of
  // 12 checked below; the later pieces leave their sizes at zero.
  r0.nonresident(0x80, NonResidentSpec{runlist({{1, 4}}), 0, 0, 3 * 4096, 12 * 1024, 12 * 1024});
  const Bytes rec0 = r0.build();
  const Bytes rec2 = RecordBuilder(2)
                         .base(0, 1)
                         .nonresident(0x80, NonResidentSpec{runlist({{1, c1}}), 1, 1, 0, 0, 0})
                         .build();
  const Bytes rec7 = RecordBuilder(7)
                         .base(0, 1)
                         .nonresident(0x80, NonResidentSpec{runlist({{1, c2}}), 2, 2, 0, 0, 0})
                         .build();
  const Bytes rec9 = RecordBuilder(9).sequence(4).build();
  img.put(4 * 4096, rec0);
  img.put(4 * 4096 + 2 * 1024, rec2);
  // Four records fit a 4096-byte cluster, so record 7 is the last of the four in VCN 1 and record
  // 9 the second in VCN 2. Reading record 9 therefore works only when every piece was found.
  img.put(c1 * 4096 + 3 * 1024, rec7);
  img.put(c2 * 4096 + 1 * 1024, rec9);
  auto v = open_ntfs_volume(img.source());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)->record_count(), 12u);
  auto r = read_mft_record((*v)->mft_reader, 9);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->sequence, 4);
  ASSERT_NE((*v)->mft_reader.data_stream.nonresident(), nullptr);
  // Three runs from four list entries: the repeated entry for record 2 must not map its cluster
  // twice.
  EXPECT_EQ((*v)->mft_reader.data_stream.nonresident()->runs->size(), 3u);

  // The same extension record claiming another base is refused.
  img.put(c1 * 4096 + 3 * 1024,
          RecordBuilder(7)
              .base(7, 1)
              .nonresident(0x80, NonResidentSpec{runlist({{1, c2}}), 2, 2, 0, 0, 0})
              .build());
  // Only the base reference of record 7 differs from the volume that opened above. The whole open
  // fails rather than going on without the piece at VCN 2.
  EXPECT_EQ(open_ntfs_volume(img.source()).error().message(),
            "invalid FILE record 7: $MFT extension record does not reference record 0");
}

TEST(NtfsVolume, RecordZeroRefusals) {
  VolumeImage img;
  img.set_record(0, RecordBuilder(0).resident(0x80, Bytes(16, 0)).build());
  EXPECT_EQ(open_ntfs_volume(img.source()).error().message(),
            "invalid FILE record 0: $MFT $DATA is resident");
  img.set_record(0, RecordBuilder(0).resident(0x10, standard_information_value()).build());
  EXPECT_EQ(open_ntfs_volume(img.source()).error().message(),
            "invalid FILE record 0: $MFT has no unnamed $DATA runs");
  // The $DATA piece is well formed here, so the refusal comes from the attribute list: it declares
  // 17 MiB of data although its run list maps a single cluster.
  img.set_record(0, RecordBuilder(0)
                        .nonresident(0x80, NonResidentSpec{runlist({{4, 4}}), 0, 3, 4 * 4096,
                                                           16 * 1024, 16 * 1024})
                        .nonresident(0x20, NonResidentSpec{runlist({{1, 50}}), 0, 0, 20 << 20,
                                                           17 << 20, 17 << 20})
                        .build());
  EXPECT_EQ(open_ntfs_volume(img.source()).error().message(),
            "unsupported NTFS feature: $MFT attribute list is unreasonably large");
  // No piece at VCN 0: the volume opens with no addressable record.
  img.set_record(0, RecordBuilder(0)
                        .nonresident(0x80, NonResidentSpec{runlist({{4, 4}}), 4, 7, 0, 0, 0})
                        .build());
  auto v = open_ntfs_volume(img.source());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)->record_count(), 0u);
  // A count of 0 puts even record 0 out of range, though its bytes were just read to open the
  // volume.
  EXPECT_EQ(read_mft_record((*v)->mft_reader, 0).error().message(), "MFT record 0 does not exist");
}

TEST(NtfsVolume, RecordCountIsBoundedByTheSource) {
  // A damaged $MFT data size promises a trillion records; a walk over them
  // must stay within what the source can hold.
  VolumeImage img(64);
  RecordBuilder r0(0);
  // 1 << 50 bytes at 1024 bytes a record would be 2^40 records, while the run list maps 16
  // clusters, or 64 records. The expected count is neither of these but the source length divided
  // by the record size.
  r0.nonresident(0x80,
                 NonResidentSpec{runlist({{16, 4}}), 0, 15, 16 * 4096, 1ull << 50, 1ull << 50});
  img.set_record(0, r0.build());
  auto v = open_ntfs_volume(img.source());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)->record_count(), img.bytes().size() / 1024);
}

TEST(NtfsVolume, VolumeInformation) {
  // Builds a fresh image for each case with record 3 replaced. The result is dereferenced, so each
  // case, the damaged one included, has to yield a value.
  auto info_of = [](RecordBuilder r) {
    VolumeImage img;
    img.set_record(3, r.build());
    auto v = open_ntfs_volume(img.source());
    EXPECT_TRUE(v);
    return *read_ntfs_volume_info(**v);
  };
  Bytes vi(12, 0);
  vi[8] = 3;
  vi[9] = 1;
  vi[10] = 0x01;
  vi[11] = 0x80;
  // Bytes 8 and 9 give version 3.1. Bytes 10 and 11, 01 80, are little-endian and give flags
  // 0x8001.
  auto info = info_of(RecordBuilder(3).resident(0x60, utf16(u"Label")).resident(0x70, vi));
  EXPECT_EQ(info.name, "Label");
  EXPECT_EQ(info.version, (std::pair<std::uint8_t, std::uint8_t>(3, 1)));
  EXPECT_EQ(info.flags, 0x8001);
  vi.resize(11);
  // An empty name value counts as no name, not as an empty string. At 11 bytes the second
  // attribute still covers the version but ends one byte short of the flags.
  info = info_of(RecordBuilder(3).resident(0x60, {}).resident(0x70, vi));
  EXPECT_EQ(info.name, std::nullopt);
  EXPECT_TRUE(info.version.has_value());
  EXPECT_EQ(info.flags, std::nullopt);
  Bytes broken(24, 0);
  put32(broken, 0, 0x70);
  put32(broken, 4, 20);  // not a multiple of 8
  // The damaged attribute follows the name, so the walk stops there and the name already read is
  // kept.
  info = info_of(RecordBuilder(3).resident(0x60, utf16(u"Kept")).raw(broken));
  EXPECT_EQ(info.name, "Kept");
}

TEST(NtfsProbe, FindingsAndConfidence) {
  // Each finding becomes one line, marked "+ " when it supports NTFS and "- " when it speaks
  // against it, so a whole list can be compared in order.
  auto probe = [](Bytes bytes) {
    zephrin::block::MemorySource src(std::move(bytes));
    auto m = probe_ntfs(src);
    EXPECT_TRUE(m);
    std::vector<std::string> lines;
    for (const auto& f : m->findings) lines.push_back((f.supports ? "+ " : "- ") + f.text);
    return std::make_pair(static_cast<int>(m->confidence), lines);
  };
  VolumeImage img;
  auto [conf, lines] = probe(img.bytes());
  EXPECT_EQ(conf, 95);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "+ OEM ID is \"NTFS    \"",
                "+ valid geometry: 512 bytes/sector, 4096 bytes/cluster, 1024-byte MFT records",
                "+ 55 AA boot signature present", "+ $MFT at LCN 4 lies inside the volume",
                "+ declared size of 16384 sectors fits the source"}));
  // 65536 bytes hold 128 of the 16384 declared sectors. The $MFT at LCN 4 starts at byte 16384 and
  // is still present, so only the size finding turns negative and the confidence drops from 95 to
  // 75.
  Bytes cut(img.bytes().begin(), img.bytes().begin() + 65536);
  std::tie(conf, lines) = probe(cut);
  EXPECT_EQ(conf, 75);
  EXPECT_EQ(lines.back(),
            "- declared size of 16384 sectors exceeds the source (truncated image or "
            "wrong partition bounds)");
  // The damage adds up from here: cut stays truncated and now also loses its boot signature.
  cut[510] = 0;
  std::tie(conf, lines) = probe(cut);
  EXPECT_EQ(conf, 25);
  EXPECT_EQ(
      lines.back(),
      "- boot sector fails validation: invalid NTFS boot sector: missing 55 AA boot signature");
  // Byte 3 is the first of the OEM ID. With a wrong ID the probe reports that alone, although the
  // signature and the size are still wrong too.
  cut[3] = 'X';
  std::tie(conf, lines) = probe(cut);
  EXPECT_EQ(conf, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"- OEM ID is not \"NTFS    \""}));
  std::tie(conf, lines) = probe(Bytes(511, 0));
  EXPECT_EQ(lines, (std::vector<std::string>{"- source shorter than a boot sector"}));
}

}  // namespace
}  // namespace zephrin::ntfs
