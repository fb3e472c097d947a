// Loading files from volumes made in memory: attribute lists and extension
// records with their ceilings, the stream assembly rules, stream opening,
// $Bitmap, and the rebuilt paths with every way a parent chain can break.
#include "zephrin/ntfs/file.h"

#include <gtest/gtest.h>

#include "zephrin/ntfs/bitmap.h"
#include "zephrin/ntfs/ntfs_test_support.h"
#include "zephrin/ntfs/tree.h"

namespace zephrin::ntfs {
namespace {

using namespace testing;

// Failure shows up here with the volume's own error text. A test that changes a record in its
// image calls this again, so that the next load runs against a freshly opened volume.
SharedVolume open(const VolumeImage& img) {
  auto v = open_ntfs_volume(img.source());
  EXPECT_TRUE(v) << v.error().message();
  return *v;
}

std::vector<std::string> note_texts(const std::vector<RecordNote>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n.message());
  return out;
}

// Builds the two attributes an ordinary file record carries and returns the builder unfinished, so
// a test can append streams or a list before build(). In flags, bit 1 means in use and bit 2 means
// directory: 1 is a live file, 3 a live directory and 2 a deleted directory.
RecordBuilder named_file(std::uint64_t n, std::uint64_t parent, std::uint16_t parent_seq,
                         const std::u16string& name, std::uint16_t seq = 1,
                         std::uint16_t flags = 1) {
  RecordBuilder r(n);
  r.sequence(seq)
      .flags(flags)
      .resident(0x10, standard_information_value())
      .resident(0x30, file_name_value(parent, parent_seq, name));
  return r;
}

// The list names records out of order and more than once: 20, 7, 3, 3, 20. Loading must visit each
// extension record once, in ascending number, and must not count the base record 20 as an
// extension of itself.
TEST(NtfsCollection, ExtensionRecordsInAscendingOrder) {
  VolumeImage img;
  Bytes list;
  for (const Bytes& e :
       {list_entry(0x10, 0, 20, 2, 0), list_entry(0x30, 0, 7, 3, 0), list_entry(0x30, 0, 3, 4, 0),
        list_entry(0x80, 0, 3, 4, 1), list_entry(0x30, 0, 20, 2, 1)})
    list.insert(list.end(), e.begin(), e.end());
  // The base has sequence 2, and both extension records point back to 20 with that sequence. Their
  // own sequences, 3 and 4, match the list entries, so both directions of the link agree.
  img.set_record(20, RecordBuilder(20)
                         .sequence(2)
                         .resident(0x10, standard_information_value())
                         .resident(0x20, list)
                         .build());
  img.set_record(7, RecordBuilder(7)
                        .sequence(3)
                        .base(20, 2)
                        .resident(0x30, file_name_value(5, 5, u"seven"))
                        .build());
  img.set_record(3, RecordBuilder(3)
                        .sequence(4)
                        .base(20, 2)
                        .resident(0x30, file_name_value(5, 5, u"three"))
                        .resident(0x80, Bytes{1, 2, 3})
                        .build());
  SharedVolume v = open(img);
  auto f = load_mft_file(*v, 20);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->extension_records, (std::vector<std::uint64_t>{3, 7}));
  EXPECT_TRUE(f->has_attribute_list);
  ASSERT_EQ(f->file_names.size(), 2u);
  // Record 7 stands before record 3 in the list, yet "three" comes first, which shows that
  // attributes are merged in record order and not in list order.
  EXPECT_EQ(f->file_names[0].name, "three");
  ASSERT_EQ(f->streams.size(), 1u);
  EXPECT_EQ(f->streams[0].logical_size, 3u);
  EXPECT_TRUE(f->notes.empty()) << note_texts(f->notes)[0];

  // Record 7 now belongs to another file: not merged, and said so.
  img.set_record(7, RecordBuilder(7)
                        .sequence(3)
                        .base(20, 9)
                        .resident(0x30, file_name_value(5, 5, u"seven"))
                        .build());
  f = load_mft_file(*open(img), 20);
  ASSERT_TRUE(f);
  // Only the base sequence in record 7 changed, from 2 to 9. That one mismatch drops the record
  // with a note, while record 3 is still merged and the load as a whole succeeds.
  EXPECT_EQ(f->extension_records, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(note_texts(f->notes),
            (std::vector<std::string>{"extension record 7 unavailable: base or extension sequence "
                                      "does not match 20-2"}));
}

TEST(NtfsCollection, AttributeListCeilings) {
  VolumeImage img(64, 4096);
  const std::uint64_t lcn = img.data_lcn();
  // A non-resident list of 5 MiB is not read.
  img.set_record(
      30, named_file(30, 5, 5, u"big-list")
              .nonresident(0x20, NonResidentSpec{runlist({{1280, static_cast<std::int32_t>(lcn)}}),
                                                 0, 1279, 5 << 20, 5 << 20, 5 << 20})
              .build());
  // A list naming 4097 other records: only 4096 are handled.
  Bytes list;
  // The entries name records 100 to 4196, all different and all past the end of this small MFT.
  // Each record that is tried therefore leaves exactly one note, which lets the test count the
  // attempts.
  for (std::uint64_t r = 0; r < 4097; ++r) {
    Bytes e = list_entry(0x80, 0, 100 + r, 1, 0);
    list.insert(list.end(), e.begin(), e.end());
  }
  img.put(lcn * 4096, list);
  img.set_record(
      31, named_file(31, 5, 5, u"many")
              .nonresident(
                  0x20,
                  NonResidentSpec{runlist({{static_cast<std::uint32_t>((list.size() + 4095) / 4096),
                                            static_cast<std::int32_t>(lcn)}}),
                                  0, 31, list.size(), list.size(), list.size()})
              .build());
  SharedVolume v = open(img);
  auto big = load_mft_file(*v, 30);
  ASSERT_TRUE(big);
  // The load still returns a file when its attribute list is refused; the loss is reported only
  // through the note.
  EXPECT_EQ(
      note_texts(big->notes),
      (std::vector<std::string>{"$ATTRIBUTE_LIST incomplete: unsupported NTFS feature: stream of "
                                "5242880 bytes exceeds the 4194304-byte in-memory limit"}));
  auto many = load_mft_file(*v, 31);
  ASSERT_TRUE(many);
  // 4096 notes for records that do not exist, plus one closing note for the ceiling, make 4097.
  // The ceiling note has to come last, since it is added when the next record is turned away.
  ASSERT_EQ(many->notes.size(), 4097u);
  EXPECT_EQ(many->notes[0].message(),
            "extension record 100 unavailable: MFT record 100 does not exist");
  EXPECT_EQ(many->notes.back().message(), "$ATTRIBUTE_LIST incomplete: too many extension records");
}

// Record 40 has a DOS name (namespace 2) ahead of a Win32 name (namespace 1), so taking the first
// name would give the wrong answer. The unknown type 0x1f0 must cost a note and nothing else.
TEST(NtfsCollection, NotesAndNames) {
  VolumeImage img;
  img.set_record(40, RecordBuilder(40)
                         .resident(0x10, standard_information_value())
                         .resident(0x30, file_name_value(5, 5, u"DOSNAM~1", 2))
                         .resident(0x30, file_name_value(5, 5, u"Long name", 1))
                         .resident(0x30, file_name_value(5, 5, u"Long name", 1))
                         .resident(0x1F0, Bytes{1})
                         .build());
  img.set_record(41,
                 RecordBuilder(41).flags(3).resident(0x10, standard_information_value()).build());
  // Unlike record 41, this one lacks the directory flag, so the same missing name is worth a note
  // here.
  img.set_record(42, RecordBuilder(42).resident(0x10, standard_information_value()).build());
  SharedVolume v = open(img);
  auto f = load_mft_file(*v, 40);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->file_names.size(), 2u);  // the byte-for-byte repeat is dropped
  EXPECT_EQ(preferred_file_name(*f), "Long name");
  EXPECT_EQ(note_texts(f->notes),
            (std::vector<std::string>{"unknown attribute type 0x1f0 skipped"}));
  EXPECT_TRUE(load_mft_file(*v, 41)->notes.empty());  // a directory needs no name
  EXPECT_EQ(note_texts(load_mft_file(*v, 42)->notes),
            (std::vector<std::string>{"record has no $FILE_NAME attribute"}));
}

// Loads the record as number 50 of a fresh image, so the builder passed in must be made for record
// 50. The notes vector is replaced and not extended, which lets one vector serve many calls: a
// check that it is empty speaks only of the latest call.
std::vector<DataStream> streams_of(RecordBuilder r, std::vector<std::string>* notes = nullptr) {
  VolumeImage img;
  img.set_record(50, r.build());
  auto f = load_mft_file(*open(img), 50);
  EXPECT_TRUE(f);
  if (notes) *notes = note_texts(f->notes);
  return f->streams;
}

// Names the layout alternative a stream was given, which is how the assembly rules report their
// verdict.
template <typename T>
bool is(const DataStream& s) {
  return std::holds_alternative<T>(s.layout);
}

TEST(NtfsAssembly, DataAttributeRules) {
  std::vector<std::string> notes;
  auto base = [] { return named_file(50, 5, 5, u"f"); };
  // Describes one extent of a stream: clusters vcn to last, stored from lcn on. The run length
  // follows from the bounds, while alloc_clusters sets all three sizes independently, so a test
  // can declare more clusters than its pieces map. For example, piece(200, 299, 300, 600) maps 100
  // clusters and declares 300.
  auto piece = [](std::uint64_t vcn, std::uint64_t last, std::uint64_t alloc_clusters,
                  std::int32_t lcn) {
    return NonResidentSpec{runlist({{static_cast<std::uint32_t>(last - vcn + 1), lcn}}),
                           vcn,
                           last,
                           alloc_clusters * 4096,
                           alloc_clusters * 4096,
                           alloc_clusters * 4096};
  };
  // Non-resident then resident of the same name: the pieces carry the conflict.
  auto s =
      streams_of(base().nonresident(0x80, piece(0, 1, 2, 300)).resident(0x80, Bytes{1}), &notes);
  // Attribute order matters: with the non-resident piece first, the later resident value does not
  // become a stream of its own. The next case swaps the two and gets two streams.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(
      notes,
      (std::vector<std::string>{
          "unnamed stream runlist invalid: Conflicting resident/non-resident DATA attribute"}));
  // Resident first, then non-resident: both streams, both ambiguous.
  s = streams_of(base().resident(0x80, Bytes{1}).nonresident(0x80, piece(0, 1, 2, 300)), &notes);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_TRUE(is<UnsupportedEncodingLayout>(s[0]) && is<UnsupportedEncodingLayout>(s[1]));
  EXPECT_TRUE(notes.empty());
  // Pieces at VCN 0-99 and 200-299: a gap, no coverage note at 300 clusters,
  // a coverage note at 400.
  s = streams_of(
      base().nonresident(0x80, piece(0, 99, 300, 300)).nonresident(0x80, piece(200, 299, 300, 600)),
      &notes);
  ASSERT_EQ(s.size(), 1u);
  // The hole at VCN 100-199 clears runlist_complete but raises no note, since the last piece ends
  // at cluster 300 and 300 are declared.
  ASSERT_TRUE(is<NonResidentLayout>(s[0]));
  EXPECT_FALSE(std::get<NonResidentLayout>(s[0].layout).runlist_complete);
  EXPECT_TRUE(notes.empty());
  s = streams_of(
      base().nonresident(0x80, piece(0, 99, 400, 300)).nonresident(0x80, piece(200, 299, 400, 600)),
      &notes);
  // The count in the note is the end of the last piece, not the sum of the pieces: 200 clusters
  // are mapped here, yet it says 300 of 400.
  EXPECT_EQ(notes, (std::vector<std::string>{"unnamed stream runlist covers 300 of 400 clusters"}));
  // Only a piece at VCN 100: no stream.
  s = streams_of(base().nonresident(0x80, piece(100, 109, 110, 300)), &notes);
  EXPECT_TRUE(s.empty());
  // The piece declares 110 clusters, but the note says 0 of 0, so neither its runs nor its sizes
  // count when no piece starts at VCN 0.
  EXPECT_EQ(notes, (std::vector<std::string>{"unnamed stream runlist covers 0 of 0 clusters"}));
  // A duplicated piece differing in one run.
  s = streams_of(
      base().nonresident(0x80, piece(0, 1, 2, 300)).nonresident(0x80, piece(0, 1, 2, 301)), &notes);
  ASSERT_EQ(s.size(), 1u);
  // The first copy wins: the run stays at LCN 300, and the copy at 301 only causes the note.
  EXPECT_EQ(layout_runs(s[0].layout)[0].lcn, 300u);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "unnamed stream runlist invalid: Conflicting duplicate DATA attribute"}));
  // Names A and a stay apart; a WofCompressedData stream makes every stream ambiguous.
  s = streams_of(base().resident(0x80, Bytes{1}, u"a").resident(0x80, Bytes{2}, u"A"));
  ASSERT_EQ(s.size(), 2u);
  // The attributes were added as "a" and then "A", but the streams come back with "A" first, so
  // callers cannot rely on attribute order.
  EXPECT_EQ(s[0].name, "A");
  EXPECT_TRUE(is<ResidentLayout>(s[1]));
  // The reserved name is given in lower case on purpose: it is matched without regard to case,
  // although ordinary names such as A and a are kept distinct.
  s = streams_of(base().resident(0x80, Bytes{1}).resident(0x80, Bytes{2}, u"wofcompresseddata"));
  EXPECT_TRUE(is<UnsupportedEncodingLayout>(s[0]) && is<UnsupportedEncodingLayout>(s[1]));
  // Encrypted by $STANDARD_INFORMATION alone: no note.
  s = streams_of(RecordBuilder(50)
                     .resident(0x10, standard_information_value(0x4000))
                     .resident(0x30, file_name_value(5, 5, u"e"))
                     .resident(0x80, Bytes{1}),
                 &notes);
  EXPECT_TRUE(is<EncryptedLayout>(s[0]));
  EXPECT_TRUE(notes.empty());
}

TEST(NtfsAssembly, CompressedStreamsAndOpening) {
  VolumeImage img;
  const std::uint64_t lcn = img.data_lcn();
  Bytes unit;  // one cluster holding LZNT1 chunks of 'q' bytes
  for (int i = 0; i < 4; ++i) {
    // The header 0xB003 marks a compressed chunk with 4 payload bytes. Flag byte 0x02 means one
    // literal, then one phrase. Token 0x0FFC, with one byte produced, splits into distance 0 + 1 =
    // 1 and length 4092 + 3 = 4095, so each chunk yields 4096 bytes and four yield 16384.
    Bytes c{0x03, 0xB0, 0x02, 'q', 0xFC, 0x0F};  // 'q' then a 4095-byte overlapping phrase
    unit.insert(unit.end(), c.begin(), c.end());
  }
  img.put(lcn * 4096, unit);
  // One compression unit of 16 clusters (2 to the power 4): one is stored and 15 are sparse
  // padding. The sizes must agree with that: 65536 bytes allocated, 16384 of data, and 4096
  // compressed for the single stored cluster.
  NonResidentSpec comp{runlist({{1, static_cast<std::int32_t>(lcn)}, {15, std::nullopt}}),
                       0,
                       15,
                       16 * 4096,
                       16384,
                       16384,
                       4096,
                       4};
  img.set_record(60, named_file(60, 5, 5, u"c.txt").nonresident(0x80, comp, u"", 0x0001).build());
  img.set_record(
      61, named_file(61, 5, 5, u"tiny").resident(0x80, Bytes{'h', 'i'}, u"", 0x0001).build());
  // The list points back to record 62 itself, so no extension record is involved. The stream is
  // otherwise the same as in record 60, which leaves the list as the only reason for refusal.
  Bytes list = list_entry(0x80, 0, 62, 1, 3);
  img.set_record(62, named_file(62, 5, 5, u"listed")
                         .resident(0x20, list)
                         .nonresident(0x80, comp, u"", 0x0001)
                         .build());
  SharedVolume v = open(img);
  auto f = load_mft_file(*v, 60);
  ASSERT_TRUE(f);
  ASSERT_TRUE(is<Lznt1StreamLayout>(f->streams[0]));
  // An empty name and nullopt both select the unnamed stream; the later calls use nullopt.
  auto s = classify_stream_encoding(*v, *f, "");
  ASSERT_TRUE(s) << s.error().message();
  Bytes all;
  ASSERT_TRUE(s->read_to_end(all));
  EXPECT_EQ(all, Bytes(16384, 'q'));
  // A resident value is read as stored even under the compression flag.
  auto tiny = load_mft_file(*v, 61);
  auto ts = classify_stream_encoding(*v, *tiny, std::nullopt);
  ASSERT_TRUE(ts) << ts.error().message();
  EXPECT_EQ(ts->length(), 2u);
  // With an attribute list but a single piece: not admitted.
  auto listed = load_mft_file(*v, 62);
  ASSERT_TRUE(is<CompressedLayout>(listed->streams[0]));
  EXPECT_EQ(note_texts(listed->notes),
            (std::vector<std::string>{"unnamed stream is NTFS-compressed (recovery unsupported)"}));
  EXPECT_EQ(classify_stream_encoding(*v, *listed, std::nullopt).error().message(),
            "unsupported NTFS feature: Unsupported NTFS compressed stream layout");
  // An unknown stream name is reported as not found and is kept apart from the unsupported errors.
  EXPECT_EQ(classify_stream_encoding(*v, *f, "nope").error().message(),
            "not found: stream nope of record 60");
}

TEST(NtfsBitmap, InMemoryLimit) {
  VolumeImage img;
  // The bitmap's only run is sparse, so a size just above the limit needs no space in the image.
  // For 268435457 bytes the runlist simply names 65537 clusters.
  auto bitmap_record = [](std::uint64_t size) {
    const std::uint64_t clusters = (size + 4095) / 4096;
    return RecordBuilder(6)
        .sequence(6)
        .resident(0x30, file_name_value(5, 5, u"$Bitmap", 3))
        .nonresident(
            0x80,
            NonResidentSpec{runlist({{static_cast<std::uint32_t>(clusters), std::nullopt}}), 0,
                            clusters - 1, clusters * 4096, size, size},
            u"", 0x8000)
        .build();
  };
  img.set_record(6, bitmap_record(256));
  auto b = read_ntfs_bitmap(*open(img));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->bits.size(), 256u);
  // 256 bytes hold 2048 bits, one for each cluster.
  EXPECT_EQ(b->cluster_count, 2048u);
  img.set_record(6, bitmap_record(BITMAP_LIMIT + 1));
  EXPECT_EQ(read_ntfs_bitmap(*open(img)).error().message(),
            "unsupported NTFS feature: stream of 268435457 bytes exceeds the 268435456-byte "
            "in-memory limit");
}

// The tree is taken by reference so that parents cached by one lookup stay for the next, which the
// cache check in the test depends on.
NtfsPath path_of(NtfsTree& tree, std::uint64_t record) {
  auto f = load_mft_file(*tree.volume, record);
  EXPECT_TRUE(f);
  return build_ntfs_tree(tree, *f);
}

// A parent reference holds a record number and a sequence, and most cases here break one of the
// two. Where a chain cannot be followed, the path starts with "\?\" and keeps the names found
// below the break.
TEST(NtfsTree, PathsAndBrokenChains) {
  VolumeImage img(2048, 4096);
  img.set_record(20, named_file(20, 5, 5, u"top", 2, 3).build());
  img.set_record(21, named_file(21, 20, 2, u"file.txt").build());
  // The reference expects sequence 4 while record 23 now has 5. That is accepted because NTFS
  // raises the sequence when it frees a record, so a deleted directory one step ahead is still the
  // same directory.
  img.set_record(22, named_file(22, 23, 4, u"under-deleted").build());
  img.set_record(23, named_file(23, 20, 2, u"gone", 5, 2).build());    // deleted, sequence raised
  img.set_record(24, named_file(24, 20, 1, u"stale-parent").build());  // in use with sequence 2
  img.set_record(25, named_file(25, 25, 1, u"self").build());
  img.set_record(26, named_file(26, 1500, 1, u"orphan").build());  // record 1500 is empty
  img.set_record(27, named_file(27, 1500, 1, u"orphan2").build());
  img.set_record(28, RecordBuilder(28).resident(0x10, standard_information_value()).build());
  img.set_record(29, named_file(29, 28, 1, u"below-nameless").build());
  img.set_record(30, RecordBuilder(30)
                         .resident(0x30, file_name_value(5, 5, u"posix", 0))
                         .resident(0x30, file_name_value(5, 5, u"both", 3))
                         .build());
  // 1100 nested directories from record 100 down.
  for (std::uint64_t d = 0; d < 1100; ++d)
    img.set_record(100 + d, named_file(100 + d, d == 0 ? 5 : 99 + d, d == 0 ? 5 : 1,
                                       u"d" + std::u16string(1, u'a' + d % 26), 1, 3)
                                .build());
  // Records 100 to 1199 form a chain of 1100 directories below the root, and this file hangs from
  // the last one, beyond the 1024 levels that are followed.
  img.set_record(1300, named_file(1300, 1199, 1, u"deepest").build());
  NtfsTree tree = new_ntfs_tree(open(img));

  NtfsPath p = path_of(tree, 21);
  EXPECT_EQ(p.path, "\\top\\file.txt");
  EXPECT_FALSE(p.uncertain);
  EXPECT_TRUE(p.notes.empty());
  p = path_of(tree, 22);
  EXPECT_EQ(p.path, "\\top\\gone\\under-deleted");
  // A deleted parent is noted and flagged, but the path is still certain, since the sequence shows
  // that the record has not been reused.
  EXPECT_FALSE(p.uncertain);
  EXPECT_TRUE(p.through_deleted_directory);
  EXPECT_EQ(note_texts(p.notes),
            (std::vector<std::string>{"parent directory record 23 is deleted"}));
  // Record 20 is in use with sequence 2, so a reference that expects 1 means another file now
  // occupies it. Its name "top" must not appear in the path.
  p = path_of(tree, 24);
  EXPECT_EQ(p.path, "\\?\\stale-parent");
  EXPECT_EQ(
      note_texts(p.notes),
      (std::vector<std::string>{"parent record 20 has been reused (sequence 2, expected 1)"}));
  p = path_of(tree, 25);
  EXPECT_EQ(p.path, "\\?\\self");
  EXPECT_EQ(note_texts(p.notes), (std::vector<std::string>{"parent chain loops"}));
  p = path_of(tree, 26);
  EXPECT_EQ(note_texts(p.notes),
            (std::vector<std::string>{
                "parent record 1500 unreadable: invalid FILE record 1500: record is empty"}));
  // Taken after record 26 has put the unreadable record 1500 in the cache. Keep this order: record
  // 27 shares that parent and must add nothing, yet must report the same failure.
  const std::size_t cached = tree.parents.size();
  p = path_of(tree, 27);
  EXPECT_EQ(tree.parents.size(), cached);  // the unreadable parent came from the cache
  EXPECT_EQ(note_texts(p.notes),
            (std::vector<std::string>{
                "parent record 1500 unreadable: invalid FILE record 1500: record is empty"}));
  p = path_of(tree, 29);
  EXPECT_EQ(p.path, "\\?\\below-nameless");
  EXPECT_EQ(note_texts(p.notes), (std::vector<std::string>{"parent record 28 has no name"}));
  // The same nameless record, now asked for directly: a placeholder with its number takes the
  // place of the name, and the note speaks of the record and not of a parent.
  p = path_of(tree, 28);
  EXPECT_EQ(p.path, "\\?\\<record 28>");
  EXPECT_EQ(note_texts(p.notes), (std::vector<std::string>{"record has no $FILE_NAME attribute"}));
  EXPECT_EQ(path_of(tree, 30).path, "\\both");
  p = path_of(tree, 1300);
  EXPECT_TRUE(p.uncertain);
  EXPECT_TRUE(p.path.starts_with("\\?\\"));
  EXPECT_EQ(note_texts(p.notes),
            (std::vector<std::string>{"parent chain exceeds the depth limit"}));
  // One backslash stands before the question mark, 1024 before the directories that were followed
  // and one before the file name. The 76 directories nearest the root are left out.
  EXPECT_EQ(std::count(p.path.begin(), p.path.end(), '\\'), 1 + 1024 + 1);
}

}  // namespace
}  // namespace zephrin::ntfs
