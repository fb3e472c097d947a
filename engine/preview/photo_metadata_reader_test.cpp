// The EXIF tag walk and the photo metadata readers: hand-built TIFF
// structures for the value rules and the walk's limits, the photo fixtures
// (exiftool-tagged) for the JPEG segment scan, and failing streams for the
// stream reader's error rules.
#include "engine/preview/photo_metadata_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/preview/photo_test_support.h"
#include "engine/preview/preview_test_support.h"

namespace kld::engine {
namespace {

using photo_test::Entry;
using photo_test::photo_fixture;
using photo_test::TiffBuilder;
using preview_test::MemoryStream;

// Tags up to DATE_TIME go into IFD0 in these tests and those after EXIF into the Exif directory,
// because the walk ties a tag to its directory: one case below puts MAKE in the Exif directory and
// expects no make. EXIF itself holds the offset of that directory.
constexpr std::uint16_t MAKE = 271, MODEL = 272, ORIENTATION = 274, DATE_TIME = 306, EXIF = 34665,
                        EXPOSURE = 33434, FNUMBER = 33437, ISO = 34855, ORIGINAL = 36867,
                        DIGITIZED = 36868, OFFSET = 36881, WIDTH = 40962, HEIGHT = 40963,
                        LENS = 42036;

// A TIFF of IFD0 entries and Exif entries (an Exif directory only when some
// are given).
std::vector<std::uint8_t> tiff_of(
    bool little, const std::function<std::vector<Entry>(TiffBuilder&)>& first,
    const std::function<std::vector<Entry>(TiffBuilder&)>& exif = {}) {
  TiffBuilder t(little);
  std::vector<Entry> ifd0 = first(t);
  if (exif) {
    std::vector<Entry> e = exif(t);
    // A directory's offset is known only once it has been written, so the Exif directory is laid
    // down first, IFD0 then links to it, and the header's pointer to IFD0 is set last.
    ifd0.push_back(t.longs(EXIF, t.directory(e)));
  }
  t.first(t.directory(ifd0));
  return t.bytes();
}

PhotoMetadata tiff_record(const std::vector<std::uint8_t>& bytes) {
  return read_photo_metadata_bytes(bytes, false);
}

TEST(ExifWalk, EveryFieldInEitherByteOrder) {
  for (bool little : {true, false}) {
    auto bytes = tiff_of(
        little,
        [](TiffBuilder& t) {
          return std::vector<Entry>{t.ascii(MAKE, "Acme"), t.ascii(MODEL, "X100"),
                                    t.shorts(ORIENTATION, 6),
                                    t.ascii(DATE_TIME, "2024:05:07 12:00:00")};
        },
        [](TiffBuilder& t) {
          // Width goes in as SHORT and height as LONG, so both integer types are shown to be
          // accepted for a dimension.
          return std::vector<Entry>{t.ascii(ORIGINAL, "2024:05:06 07:08:09"),
                                    t.ascii(DIGITIZED, "2024:05:06 07:08:10"),
                                    t.ascii(OFFSET, "+05:30"),
                                    t.ascii(LENS, "35mm F2"),
                                    t.shorts(WIDTH, 640),
                                    t.longs(HEIGHT, 480),
                                    t.shorts(ISO, 400),
                                    t.rational(FNUMBER, 28, 10),
                                    t.rational(EXPOSURE, 10, 2500)};
        });
    PhotoMetadata want = new_photo_metadata("TIFF/RAW EXIF", "found");
    want.date_source = "TIFF/RAW EXIF";
    // Taken from ORIGINAL, although IFD0 carries a DATE_TIME one day later; that one ends up in
    // exif_modified only.
    want.date_taken = "2024-05-06T07:08:09";
    want.date_digitized = "2024-05-06T07:08:10";
    want.exif_modified = "2024-05-07T12:00:00";
    want.date_offset = "+05:30";
    want.make = "Acme";
    want.model = "X100";
    want.lens = "35mm F2";
    want.orientation = 6;
    want.width = 640;
    want.height = 480;
    want.iso = 400;
    // 28/10 is 2.8, printed with two decimals.
    want.aperture = "f/2.80";
    // 10/2500 is brought down to a numerator of 1.
    want.shutter = "1/250 s";
    EXPECT_EQ(tiff_record(bytes), want) << (little ? "II" : "MM");
  }
}

// One Exif-directory entry and what the record holds for it.
TEST(ExifWalk, ValueRulesInTheWalk) {
  using Make = std::function<Entry(TiffBuilder&)>;
  // The entry comes from a function because a text or a fraction has to be placed in the same
  // TiffBuilder that later writes the directory. The predicate looks at the one field the row is
  // about.
  struct Case {
    const char* name;
    Make entry;
    std::function<bool(const PhotoMetadata&)> holds;
  };
  // The returned lambda copies only the pointer, so raw must outlive it; the string literals in
  // the table do.
  auto date = [](const char* raw) {
    return [=](TiffBuilder& t) { return t.ascii(ORIGINAL, raw); };
  };
  auto taken = [](std::optional<std::string> v) {
    return [=](const PhotoMetadata& r) { return r.date_taken == v; };
  };
  // Limits are tested on both sides. A width of 100,000 is kept and 100,001 dropped. 511 letters
  // plus the closing zero make a lens value of 512 bytes, which is accepted and cut to 160
  // characters, while one byte more drops the value altogether. For leap years, 1900 fails as a
  // century not divisible by 400 and 2000 passes.
  const std::vector<Case> cases = {
      {"leap day", date("2024:02:29 10:00:00"), taken("2024-02-29T10:00:00")},
      {"no leap day", date("2023:02:29 10:00:00"), taken(std::nullopt)},
      {"1900 is no leap year", date("1900:02:29 10:00:00"), taken(std::nullopt)},
      {"2000 is", date("2000:02:29 23:59:59"), taken("2000-02-29T23:59:59")},
      {"zero date", date("0000:00:00 00:00:00"), taken(std::nullopt)},
      {"month 13", date("2024:13:01 00:00:00"), taken(std::nullopt)},
      {"spaces", date("  2024:01:02 03:04:05 "), taken("2024-01-02T03:04:05")},
      {"date as SHORT", [](TiffBuilder& t) { return t.shorts(ORIGINAL, 7); }, taken(std::nullopt)},
      {"orientation 0", [](TiffBuilder& t) { return t.shorts(ISO, 0); },
       [](const PhotoMetadata& r) { return !r.iso; }},
      {"width 100,001", [](TiffBuilder& t) { return t.longs(WIDTH, 100'001); },
       [](const PhotoMetadata& r) { return !r.width; }},
      {"width 100,000", [](TiffBuilder& t) { return t.longs(WIDTH, 100'000); },
       [](const PhotoMetadata& r) { return r.width == 100'000u; }},
      {"ISO as IFD type", [](TiffBuilder& t) { return t.longs(ISO, 800, 13); },
       [](const PhotoMetadata& r) { return r.iso == 800u; }},
      {"ISO count 2", [](TiffBuilder& t) { return t.shorts(ISO, 800, 2); },
       [](const PhotoMetadata& r) { return !r.iso; }},
      {"exposure 3/2", [](TiffBuilder& t) { return t.rational(EXPOSURE, 3, 2); },
       [](const PhotoMetadata& r) { return r.shutter == "3/2 s"; }},
      {"exposure 1/250", [](TiffBuilder& t) { return t.rational(EXPOSURE, 1, 250); },
       [](const PhotoMetadata& r) { return r.shutter == "1/250 s"; }},
      {"exposure 0/250", [](TiffBuilder& t) { return t.rational(EXPOSURE, 0, 250); },
       [](const PhotoMetadata& r) { return !r.shutter && r.status == "not found within limits"; }},
      {"f-number 28/0", [](TiffBuilder& t) { return t.rational(FNUMBER, 28, 0); },
       [](const PhotoMetadata& r) { return !r.aperture; }},
      {"lens with a control", [](TiffBuilder& t) { return t.ascii(LENS, "35\x01mm"); },
       [](const PhotoMetadata& r) { return !r.lens; }},
      {"lens of 512 bytes", [](TiffBuilder& t) { return t.ascii(LENS, std::string(511, 'L')); },
       [](const PhotoMetadata& r) { return r.lens == std::string(160, 'L'); }},
      {"lens of 513 bytes", [](TiffBuilder& t) { return t.ascii(LENS, std::string(512, 'L')); },
       [](const PhotoMetadata& r) { return !r.lens; }},
      {"make in the Exif directory", [](TiffBuilder& t) { return t.ascii(MAKE, "Acme"); },
       [](const PhotoMetadata& r) { return !r.make; }},
      {"value past the end",
       [](TiffBuilder& t) {
         Entry e = t.ascii(LENS, "a lens name");
         // The text is longer than four bytes, so the entry's value field holds an offset; it is
         // replaced here with one far past the end of this small file.
         e.value = t.word(1'000'000);
         return e;
       },
       [](const PhotoMetadata& r) { return !r.lens; }},
      {"value below offset 8",
       [](TiffBuilder& t) {
         Entry e = t.ascii(LENS, "a lens name");
         // Offset 4 lies inside the eight-byte TIFF header, where the pointer to the first
         // directory is stored, so no value can start there.
         e.value = t.word(4);
         return e;
       },
       [](const PhotoMetadata& r) { return !r.lens; }},
  };
  for (const Case& c : cases) {
    // IFD0 holds nothing but the link to the Exif directory, so whatever the record contains comes
    // from the entry under test.
    auto bytes = tiff_of(
        true, [](TiffBuilder&) { return std::vector<Entry>{}; },
        [&](TiffBuilder& t) { return std::vector<Entry>{c.entry(t)}; });
    const PhotoMetadata r = tiff_record(bytes);
    EXPECT_TRUE(c.holds(r)) << c.name;
    // Holds for every row: a date that was rejected must not leave its source behind.
    EXPECT_EQ(r.date_source.has_value(), r.date_taken.has_value()) << c.name;
  }
}

TEST(ExifWalk, OffsetNeedsADateAndTheFirstDirectoryItsOwnTags) {
  struct Case {
    const char* name;
    // A list of pairs and not a map, so the entries are written in the order given.
    std::vector<std::pair<std::uint16_t, std::string>> exif;
    std::optional<std::string> offset;
  };
  // The row without a date also carries a lens, so its record does hold data and the missing
  // offset is down to the missing date alone. In the last two rows the date is good and the offset
  // text itself is refused.
  const std::vector<Case> cases = {
      {"with a date", {{ORIGINAL, "2024:01:01 00:00:00"}, {OFFSET, "+05:30"}}, "+05:30"},
      {"without a date", {{OFFSET, "+05:30"}, {LENS, "L"}}, std::nullopt},
      {"with an invalid date",
       {{ORIGINAL, "2024:13:01 00:00:00"}, {OFFSET, "+05:30"}},
       std::nullopt},
      {"+24:00", {{ORIGINAL, "2024:01:01 00:00:00"}, {OFFSET, "+24:00"}}, std::nullopt},
      {"no sign", {{ORIGINAL, "2024:01:01 00:00:00"}, {OFFSET, "05:30"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto bytes = tiff_of(
        false, [](TiffBuilder& t) { return std::vector<Entry>{t.shorts(ORIENTATION, 9)}; },
        [&](TiffBuilder& t) {
          std::vector<Entry> e;
          for (auto& [tag, text] : c.exif) e.push_back(t.ascii(tag, text));
          return e;
        });
    const PhotoMetadata r = tiff_record(bytes);
    EXPECT_EQ(r.date_offset, c.offset) << c.name;
    EXPECT_EQ(r.orientation, std::nullopt) << c.name;  // 9 is out of range
  }
}

TEST(ExifWalk, DirectoryLimits) {
  // IFD0 with 0 or 2,049 entries is skipped; 2,048 is read.
  for (std::uint32_t n : {0u, 2048u, 2049u}) {
    TiffBuilder t;
    // The filler values fit in the entry itself and so take nothing from the limit on out-of-line
    // values. Only the last entry is a Make, so finding it proves that the directory was read to
    // its end.
    std::vector<Entry> entries(n, t.longs(1, 0));
    // back() on an empty vector is undefined, hence the test for n = 0.
    if (n > 0) entries.back() = t.ascii(MAKE, "Acme");
    t.first(t.directory(entries));
    EXPECT_EQ(tiff_record(t.bytes()).make.has_value(), n == 2048) << n;
  }
  // A first directory that is its own Exif directory is visited once.
  {
    TiffBuilder t;
    const Entry make = t.ascii(MAKE, "Loop");
    // An empty blob adds no bytes and gives the current end of the file. The text of Make has to
    // be placed before this, because anything added later would push the directory away from this
    // offset; the check on t.directory confirms that it landed there.
    const std::uint32_t at = t.blob({});  // where the directory will start
    t.first(at);
    EXPECT_EQ(t.directory({make, t.longs(EXIF, at)}), at);
    EXPECT_EQ(tiff_record(t.bytes()).make, "Loop");
  }
  // Eight directories at most: of nine Exif links (the last pushed is
  // walked first), IFD0 and seven Exif directories are read.
  {
    TiffBuilder t;
    std::vector<Entry> links;
    for (int i = 0; i < 9; ++i) {
      // The ISO value tells the directories apart. Taken from the last link down, the walk reads
      // 108, 107 and so on to 102, which is the seventh; 101 and 100 are left unread.
      const std::uint32_t dir = t.directory({t.shorts(ISO, static_cast<std::uint16_t>(100 + i))});
      links.push_back(t.longs(EXIF, dir));
    }
    t.first(t.directory(links));
    EXPECT_EQ(tiff_record(t.bytes()).iso, 100u + 2);  // links 8 down to 2, the last read wins
  }
  // A later occurrence replaces the earlier, even when it is invalid.
  {
    TiffBuilder t;
    // The 0x7F control character makes the second Make invalid, and it clears the first instead of
    // being skipped. The Model after it shows that the walk goes on.
    t.first(t.directory({t.ascii(MAKE, "First"), t.ascii(MAKE, "Bad\x7f"), t.ascii(MODEL, "M")}));
    const PhotoMetadata r = tiff_record(t.bytes());
    EXPECT_EQ(r.make, std::nullopt);
    EXPECT_EQ(r.model, "M");
  }
  // 64 out-of-line values per walk: the 65th is not read.
  {
    TiffBuilder t;
    std::vector<Entry> entries;
    // Each text is over four bytes with its closing zero and so lies out of line. Repeating one
    // tag doesn't save anything: all 64 values count against the limit.
    for (int i = 0; i < 64; ++i) entries.push_back(t.ascii(MODEL, "spent" + std::to_string(i)));
    entries.push_back(t.ascii(MAKE, "Sixty-fifth"));
    t.first(t.directory(entries));
    const PhotoMetadata r = tiff_record(t.bytes());
    EXPECT_EQ(r.model, "spent63");
    EXPECT_EQ(r.make, std::nullopt);
  }
  // Not TIFF, or too short: nothing walked.
  EXPECT_EQ(tiff_record({0x49, 0x49, 0x2A, 0x00, 8, 0}).status, "not found within limits");
  // 0x2B stands where a TIFF header has 0x2A, so this isn't taken for TIFF at all. The six bytes
  // above do start like a TIFF but are shorter than its header, which gives the other status.
  EXPECT_EQ(tiff_record({0x49, 0x49, 0x2B, 0x00, 8, 0, 0, 0}).status, "unsupported container");
}

TEST(PhotoMetadataReader, JpegSegments) {
  PhotoMetadata tagged = read_photo_metadata_bytes(photo_fixture("tagged.jpg"), false);
  EXPECT_EQ(tagged.status, "found");
  EXPECT_EQ(tagged.source, "JPEG EXIF");
  EXPECT_EQ(tagged.date_source, "JPEG EXIF");
  EXPECT_EQ(tagged.date_taken, "2024-05-06T07:08:09");
  EXPECT_EQ(tagged.date_offset, "+05:30");
  EXPECT_EQ(tagged.aperture, "f/2.80");
  EXPECT_EQ(tagged.shutter, "1/250 s");
  EXPECT_EQ(tagged.width, 640u);

  // Same bytes as before: the flag changes the source labels and nothing about how the block is
  // found.
  PhotoMetadata embedded = read_photo_metadata_bytes(photo_fixture("tagged.jpg"), true);
  EXPECT_EQ(embedded.source, "Embedded JPEG EXIF");
  EXPECT_EQ(embedded.date_source, "Embedded JPEG EXIF");
  // The first APP1 is an empty TIFF; the second gives the record.
  EXPECT_EQ(read_photo_metadata_bytes(photo_fixture("two-app1.jpg"), false), tagged);
  // Beyond 128 KiB: found in memory, not through the stream.
  const auto late = photo_fixture("late-exif.jpg");
  // Without this, a fixture that fits in the head would let the stream reader see the whole file,
  // and the comparison below would no longer test the limit.
  ASSERT_GT(late.size(), PHOTO_HEAD_BYTES);
  EXPECT_EQ(read_photo_metadata_bytes(late, false), tagged);
  MemoryStream stream(late);
  auto streamed = read_photo_metadata_stream(stream);
  ASSERT_TRUE(streamed);
  // Running out of head is not an error: the stream is a JPEG, so the record keeps the JPEG label
  // and reports that nothing was found.
  EXPECT_EQ(*streamed, new_photo_metadata("JPEG EXIF", "not found within limits"));

  for (const char* name : {"plain.jpg", "cut.jpg"}) {
    EXPECT_EQ(read_photo_metadata_bytes(photo_fixture(name), false),
              new_photo_metadata("JPEG EXIF", "not found within limits"))
        << name;
  }
  EXPECT_EQ(read_photo_metadata_bytes(photo_fixture("noise.jpg"), false),
            new_photo_metadata("Photo metadata", "unsupported container"));
  // A segment length that passes the end stops the scan.
  std::vector<std::uint8_t> broken = {0xFF, 0xD8, 0xFF, 0xE1, 0x40, 0x00, 'E', 'x', 'i', 'f', 0, 0};
  // The length field says 0x4000, or 16,384 bytes, but only 8 are left counting from the field
  // itself, so the scan ends before the "Exif" mark is compared.
  EXPECT_EQ(read_jpeg_exif(broken, "JPEG EXIF").status, "not found within limits");
}

TEST(PhotoMetadataReader, StreamReadsAndFailures) {
  // IFD0 inside the head, its Exif directory far beyond it.
  auto far_exif = [](bool with_make) {
    TiffBuilder t;
    std::vector<Entry> ifd0;
    if (with_make) ifd0 = {t.ascii(MAKE, "Acme"), t.ascii(MODEL, "X100")};
    // The link gets a placeholder of 0, since the Exif directory is written only after IFD0 and
    // the filler.
    ifd0.push_back(t.longs(EXIF, 0));
    const std::uint32_t at = t.directory(ifd0);
    t.first(at);
    // 300,000 bytes are more than twice the 131,072-byte head, so the Exif directory can be
    // reached only by a charged read.
    t.blob(std::vector<std::uint8_t>(300'000, 0));
    const std::uint32_t exif = t.directory({t.ascii(ORIGINAL, "2024:01:01 00:00:00")});
    // Patches the link once the offset is known. A directory opens with a two-byte count, entries
    // take 12 bytes each and the value sits 8 bytes into an entry. With Make and Model before it
    // the link has index 2, so its value is at + 2 + 24 + 8 = at + 34.
    t.put32(at + 2 + 12 * static_cast<std::uint32_t>(ifd0.size() - 1) + 8, exif);
    return std::pair{t.bytes(), exif};
  };
  const auto [bytes, exif] = far_exif(true);
  MemoryStream whole(bytes);
  auto found = read_photo_metadata_stream(whole);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->make, "Acme");
  EXPECT_EQ(found->date_taken, "2024-01-01T00:00:00");

  // The Exif directory unreadable: "found" with what was read before.
  MemoryStream late_failure(bytes, exif);
  auto partial = read_photo_metadata_stream(late_failure);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->status, "found");
  EXPECT_EQ(partial->make, "Acme");
  EXPECT_EQ(partial->model, "X100");
  EXPECT_EQ(partial->date_taken, std::nullopt);

  // Nothing found before the failing read: the error.
  const auto [bare, bare_exif] = far_exif(false);
  // IFD0 holds only the link here, so the record is still empty when the read of the Exif
  // directory fails, and the error is returned in place of a record.
  MemoryStream early_failure(bare, bare_exif);
  auto failed = read_photo_metadata_stream(early_failure);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "EXIF metadata read failed; retry when source is readable");

  // The head itself unreadable: the read's own text.
  MemoryStream head_failure(bytes, 100);
  // Byte 100 falls inside the head, so the failure comes before any walk and the stream's message
  // is passed on instead of EXIF_READ_FAILED.
  auto head = read_photo_metadata_stream(head_failure);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), "injected read error");

  // A head the caller holds is used as it is: the stream is never read.
  const auto jpeg = photo_fixture("tagged.jpg");
  // With a failure point of 0 even a read of the first byte would fail. The seek that finds the
  // length still takes place.
  MemoryStream unread(jpeg, 0);
  auto given = read_photo_metadata_stream(unread, std::span<const std::uint8_t>(jpeg));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->make, "Acme Optics");
}

TEST(PhotoMetadataReader, StreamBudget) {
  // IFD0 beyond the head: its two reads and 62 of its values use the 64
  // reads; the 63rd value and the Make after it are not read. In memory all
  // of them are.
  TiffBuilder t;
  // Fills the head completely, so the directory and its values all lie outside it and every read
  // of them is charged.
  t.blob(std::vector<std::uint8_t>(PHOTO_HEAD_BYTES, 0));
  std::vector<Entry> entries;
  for (int i = 0; i < 63; ++i) entries.push_back(t.ascii(MODEL, "model " + std::to_string(i)));
  // This is the 64th out-of-line value, just within the walk's own limit, so in memory it is still
  // read. The values are a few bytes each, far from 512 KiB in total, so on the stream it is the
  // number of reads that runs out.
  entries.push_back(t.ascii(MAKE, "the Make"));
  t.first(t.directory(entries));
  MemoryStream stream(t.bytes());
  auto r = read_photo_metadata_stream(stream);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->model, "model 61");
  EXPECT_EQ(r->make, std::nullopt);
  const PhotoMetadata in_memory = tiff_record(t.bytes());
  EXPECT_EQ(in_memory.model, "model 62");
  EXPECT_EQ(in_memory.make, "the Make");
}

TEST(PhotoMetadataReader, MergeRule) {
  PhotoMetadata none = new_photo_metadata("TIFF/RAW EXIF", "not found within limits");
  PhotoMetadata container = none;
  container.status = "found";
  container.make = "Acme";
  PhotoMetadata dated = new_photo_metadata("Embedded JPEG EXIF", "found");
  dated.date_taken = "2022-08-15T16:30:00";
  dated.date_source = "Embedded JPEG EXIF";
  dated.date_offset = "-03:00";
  // Differs from the container, which has no model, to show that the merge doesn't fill it in.
  dated.model = "from the preview";
  PhotoMetadata merged = container;
  merged.date_taken = dated.date_taken;
  merged.date_source = dated.date_source;
  merged.date_offset = dated.date_offset;
  // Has a date but no offset. The merge must leave it that way and not attach the preview's -03:00
  // to a date it doesn't belong to.
  PhotoMetadata container_dated = container;
  container_dated.date_taken = "2020-01-01T00:00:00";
  container_dated.date_source = "TIFF/RAW EXIF";
  struct Case {
    const char* name;
    PhotoMetadata a, b, want;
  };
  // In the last row both records are empty and differ in their source label, so the comparison
  // shows that the container's is the one returned.
  const std::vector<Case> cases = {
      {"container has data, no date", container, dated, merged},
      {"container has its own date", container_dated, dated, container_dated},
      {"container has nothing", none, dated, dated},
      {"neither has data", none,
       new_photo_metadata("Embedded JPEG EXIF", "not found within limits"), none},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_photo_metadata(c.a, c.b), c.want) << c.name;
}

}  // namespace
}  // namespace kld::engine
