// The ZIP walks: records from the first local header, and the end record,
// central directory and local headers from the end.
#include "zephrin/format/zip.h"

#include <gtest/gtest.h>

#include "zephrin/format/zip_test_support.h"

namespace zephrin::format {
namespace {

using testing::CountingWindow;
using testing::ZipEntry;
using testing::ZipWriter;
using K = ZipRecord::Kind;

constexpr ZipWalkLimits LIMITS{1'000, 1'000, 64, 4'095};

struct Seen {
  ZipRecord::Kind kind;
  std::uint64_t offset, end;
  bool searched;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> records(ZipRecordWalker& walker) {
  std::vector<Seen> out;
  for (;;) {
    auto r = walker.next();
    EXPECT_TRUE(r) << r.error().message();
    if (!r || !*r) break;
    out.push_back({(*r)->kind, (*r)->offset, (*r)->end, (*r)->descriptor_searched});
  }
  return out;
}

TEST(ZipRecordWalker, RecordsFromTheFirstLocalHeader) {
  ZipWriter z;
  z.add({"a.txt", "hello"})                                                    // 0, 40 bytes
      .add({"b.txt", "world!", ZipEntry::Descriptor::Signed, false})           // 40, 57
      .add({"c.txt", "data", ZipEntry::Descriptor::Unsigned, true})            // 97, 51
      .add({"big.bin", "zip64 data", ZipEntry::Descriptor::None, true, true})  // 148, 67
      .central()
      .end("note");
  const auto zip = z.bytes();
  SpanWindow window(zip);
  ZipRecordWalker walker(window, 0, zip.size(), LIMITS);
  const std::uint64_t c = z.central_at();
  EXPECT_EQ(records(walker), (std::vector<Seen>{{K::Local, 0, 40, false},
                                                {K::Local, 40, 97, true},
                                                {K::Local, 97, 148, false},
                                                {K::Local, 148, 215, false},
                                                {K::Central, c, c + 51, false},
                                                {K::Central, c + 51, c + 102, false},
                                                {K::Central, c + 102, c + 153, false},
                                                {K::Central, c + 153, c + 206, false},
                                                {K::End, c + 206, zip.size(), false}}));
  EXPECT_EQ(walker.names(),
            (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "big.bin"}));  // each once
  EXPECT_FALSE(*walker.next());  // the end record ends the walk
}

TEST(ZipRecordWalker, EndingsAndLimits) {
  // Foreign bytes where a record belongs.
  ZipWriter foreign;
  foreign.add({"a.txt", "hello"}).raw("\xEF\xBE\xAD\xDE trailing");
  auto bytes = foreign.bytes();
  SpanWindow fw(bytes);
  ZipRecordWalker f(fw, 0, bytes.size(), LIMITS);
  auto seen = records(f);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (Seen{K::Unknown, 40, 40, false}));

  // A descriptor that is never found.
  ZipWriter lost;
  lost.add({"a.txt", "hello", ZipEntry::Descriptor::Signed, false}).raw("no more records");
  bytes = lost.bytes();
  SpanWindow lw(bytes);
  ZipRecordWalker l(lw, 0, bytes.size(), LIMITS);
  EXPECT_EQ(records(l), (std::vector<Seen>{{K::LostDescriptor, 0, 35, false}}));

  // A comment cut by the end of the bytes is an End error.
  ZipWriter cut;
  cut.add({"a.txt", "hello"}).central().end("full comment");
  bytes = cut.bytes();
  bytes.resize(bytes.size() - 4);
  SpanWindow cw(bytes);
  ZipRecordWalker cr(cw, 0, bytes.size(), LIMITS);
  ASSERT_TRUE(cr.next());
  ASSERT_TRUE(cr.next());
  auto end = cr.next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), WindowError::end(bytes.size() - 8, 12, bytes.size()));

  // The record count and the limit end stop the walk where it is.
  ZipWriter two;
  two.add({"a.txt", "x"}).add({"b.txt", "y"}).central().end();
  bytes = two.bytes();
  SpanWindow tw(bytes);
  ZipRecordWalker counted(tw, 0, bytes.size(), {1, 1'000, 64, 4'095});
  EXPECT_EQ(records(counted).size(), 1u);
  EXPECT_EQ(counted.position(), 36u);
  ZipRecordWalker limited(tw, 0, 39, LIMITS);
  EXPECT_EQ(records(limited).size(), 1u);
  EXPECT_EQ(limited.position(), 36u);
}

TEST(ZipRecordWalker, NamesAreCappedAndDescriptorSearchPollsPerPiece) {
  ZipWriter z;
  z.add({"one", "x"}).add({std::string(40, 'n'), "x"}).add({"three", "x"}).central().end();
  auto bytes = z.bytes();
  SpanWindow window(bytes);
  ZipRecordWalker capped(window, 0, bytes.size(), {1'000, 1'000, 2, 30});
  records(capped);
  EXPECT_EQ(capped.names(), (std::vector<std::string>{"one", "three"}));

  // A streamed entry followed by PK-dense bytes: one poll per piece, then the
  // candidate limit.
  ZipWriter s;
  s.add({"a.txt", "", ZipEntry::Descriptor::None, false});
  bytes = s.bytes();
  bytes[6] = 0x08;  // sizes follow in a descriptor
  for (int i = 0; i < 5'000; ++i) bytes.insert(bytes.end(), {'P', 'K'});
  CountingWindow pieces(bytes, 1'024);
  ZipRecordWalker search(pieces, 0, bytes.size(), {1'000, 2'000, 64, 4'095});
  EXPECT_EQ(records(search), (std::vector<Seen>{{K::LostDescriptor, 0, 35, false}}));
  // 2,000 candidates span 4,000 bytes: four or five pieces of 1,024.
  EXPECT_GE(pieces.polls(), 4u);
  EXPECT_LE(pieces.polls(), 5u);
  CountingWindow stop(bytes, 1'024, 2);
  ZipRecordWalker stopped(stop, 0, bytes.size(), LIMITS);
  auto r = stopped.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), WindowError::Kind::Stopped);
}

TEST(ZipFromTheEnd, EndRecordDirectoryAndLocalHeaders) {
  ZipWriter z;
  z.add({"a.txt", "hello"}).add({"b.txt", "bravo"}).central().end("comment");
  const auto zip = z.bytes();
  SpanWindow window(zip);
  auto end = find_zip_end_record(window, 65'557);
  ASSERT_TRUE(end && *end);
  EXPECT_EQ((*end)->offset, zip.size() - 29);
  EXPECT_EQ((*end)->total_entries, 2u);
  EXPECT_EQ((*end)->directory_offset, z.central_at());
  EXPECT_EQ((*end)->directory_size, 2u * 51);
  EXPECT_EQ((*end)->comment_len, 7u);
  // The search covers only the last bytes asked for; the comment must end
  // exactly at the end.
  EXPECT_FALSE(*find_zip_end_record(window, 28));
  auto longer = zip;
  longer.push_back('!');
  SpanWindow lw(longer);
  EXPECT_FALSE(*find_zip_end_record(lw, 65'557));
  SpanWindow tiny{std::span(zip).first(21)};
  EXPECT_FALSE(*find_zip_end_record(tiny, 65'557));

  auto dir = zip_central_entries(std::span(zip).subspan(z.central_at(), 102));
  ASSERT_TRUE(dir);
  ASSERT_EQ(dir->size(), 2u);
  EXPECT_EQ((*dir)[1].name, "b.txt");
  EXPECT_EQ((*dir)[1].local_header_offset, 40u);
  EXPECT_EQ((*dir)[1].compressed_size, 5u);
  EXPECT_EQ((*dir)[1].method, 0u);
  // A cut record is the last one, with its name only when it fits.
  auto cut = zip_central_entries(std::span(zip).subspan(z.central_at(), 51 + 48));
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 2u);
  EXPECT_EQ((*cut)[1].name, "");
  EXPECT_FALSE(zip_central_entries(std::span(zip).subspan(0, 60)));  // a local header
  EXPECT_TRUE(zip_central_entries({})->empty());

  auto local = zip_local_header_at(window, 40);
  ASSERT_TRUE(local && *local);
  EXPECT_EQ((*local)->compressed_size, 5u);
  EXPECT_EQ((*local)->data_offset(40), 40u + 30 + 5);
  EXPECT_FALSE(*zip_local_header_at(window, 41));
  EXPECT_FALSE(*zip_local_header_at(window, zip.size() - 29));
  EXPECT_FALSE(*zip_local_header_at(window, UINT64_MAX - 10));
}

}  // namespace
}  // namespace zephrin::format
