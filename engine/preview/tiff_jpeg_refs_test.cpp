// The JPEGs TIFF directories reference, JPEG salvage, the embedded-JPEG
// export and the candidate photo flow: hand-built directories around the
// fixtures' real JPEGs, the RAW files of make_tiff_raw.py with their
// manifests, and deleted files of the FAT photo volume as stored candidates.
#include "engine/preview/tiff_jpeg_refs.h"

#include <gtest/gtest.h>

#include <map>

#include "base/digest.h"
#include "engine/preview/candidate_photo.h"
#include "engine/preview/embedded_jpeg.h"
#include "engine/preview/jpeg_salvage.h"
#include "engine/preview/photo_metadata_reader.h"
#include "engine/preview/photo_test_support.h"
#include "engine/preview/preview_test_support.h"
#include "engine/store/candidate_row.h"
#include "zephrin/device/device_path.h"
#include "zephrin/fat/candidate_source.h"
#include "zephrin/fat/volume.h"

namespace kld::engine {
namespace {

using photo_test::Entry;
using photo_test::photo_dir;
using photo_test::photo_fixture;
using photo_test::TiffBuilder;
using preview_test::MemoryStream;

// COMPRESSION, STRIPS and STRIP_BYTES together describe a strip, JPEG_AT and JPEG_LENGTH form the
// interchange pair, and SUB_IFDS and EXIF hold links to further directories.
constexpr std::uint16_t COMPRESSION = 259, STRIPS = 273, STRIP_BYTES = 279, JPEG_AT = 513,
                        JPEG_LENGTH = 514, SUB_IFDS = 330, EXIF = 34665;

// A TIFF around JPEG blobs: one directory per (JPEG, compression, as strip)
// chained through next links.
struct Planted {
  std::vector<std::uint8_t> bytes;
  std::vector<JpegReference> refs;  // in the order planted
};
// Every blob is written before the directory that names it, so its real offset can go into both
// the entry and `refs`. Tests compare against `refs` by index, so its order has to stay that of
// `jpegs`.
Planted plant(bool little, const std::vector<std::pair<std::vector<std::uint8_t>, int>>& jpegs) {
  TiffBuilder t(little);
  Planted p;
  std::vector<std::uint32_t> dirs;
  for (const auto& [data, compression] : jpegs) {
    const std::uint32_t at = t.blob(data);
    p.refs.push_back({at, data.size()});
    const std::uint32_t n = static_cast<std::uint32_t>(data.size());
    // Compression 0 is a marker of this helper: it selects the offset/length pair and writes no
    // Compression entry. Any other value goes into the tag as it is, next to a single strip.
    if (compression == 0)
      dirs.push_back(t.directory({t.longs(JPEG_AT, at), t.longs(JPEG_LENGTH, n)}));
    else
      dirs.push_back(t.directory({t.shorts(COMPRESSION, static_cast<std::uint16_t>(compression)),
                                  t.longs(STRIPS, at), t.longs(STRIP_BYTES, n)}));
  }
  // The links are filled in last, because a directory's offset is known only once it has been
  // written. The link sits behind the entries, so finding it takes the entry count: 2 for the pair
  // form, 3 for the strip form.
  for (std::size_t i = 0; i + 1 < dirs.size(); ++i)
    t.put32(t.next_link_of(dirs[i], jpegs[i].second == 0 ? 2 : 3), dirs[i + 1]);
  t.first(dirs.empty() ? 0 : dirs.front());
  p.bytes = t.bytes();
  return p;
}

// The expectation does not stop the test: a missing result is recorded as a failure and then
// compared as an empty list. The default limit is 32 MiB.
std::vector<JpegReference> collected(const std::vector<std::uint8_t>& bytes,
                                     std::uint64_t limit = 33'554'432) {
  MemoryStream stream(bytes);
  auto refs = collect_tiff_jpeg_refs(stream, limit);
  EXPECT_TRUE(refs);
  return refs.value_or(std::vector<JpegReference>{});
}

TEST(TiffJpegRefs, WhichTagsReference) {
  const auto small = photo_fixture("plain.jpg");
  for (bool little : {true, false}) {
    // Compression 1 and 8 strips are no references; 6 and 7 are; the
    // JPEGInterchangeFormat pair is taken whatever the compression.
    Planted p = plant(little, {{small, 1}, {small, 6}, {small, 7}, {small, 8}, {small, 0}});
    // The same JPEG is planted five times at rising offsets, so the expected list sorted by offset
    // is also in planting order.
    EXPECT_EQ(collected(p.bytes), (std::vector<JpegReference>{p.refs[1], p.refs[2], p.refs[4]}));
    auto found = find_tiff_jpeg(p.bytes);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->image.width, 160u);
    // All the referenced copies hold the same picture, so size cannot decide between them; the
    // note has to name the first one, the strip with Compression 6.
    EXPECT_EQ(found->note, fmt::format("Embedded TIFF/RAW JPEG at byte {} ({} bytes); not decoded "
                                       "RAW sensor data",
                                       p.refs[1].offset, small.size()));
  }
}

TEST(TiffJpegRefs, BadReferencesAndLoops) {
  const auto jpeg = photo_fixture("plain.jpg");
  TiffBuilder t;
  const std::uint32_t at = t.blob(jpeg);
  // The offset just behind the JPEG. d2 starts ten bytes before it with a length far too long, and
  // the cut buffer stops one byte short of it.
  const std::uint32_t end = t.here();
  // A 3-byte reference, one passing the end, one below offset 8, and the
  // good one; the chain loops back to its first directory.
  const std::uint32_t d1 = t.directory({t.longs(JPEG_AT, at), t.longs(JPEG_LENGTH, 3)});
  const std::uint32_t d2 =
      t.directory({t.longs(JPEG_AT, end - 10), t.longs(JPEG_LENGTH, 1'000'000)});
  const std::uint32_t d3 = t.directory({t.longs(JPEG_AT, 4), t.longs(JPEG_LENGTH, 100)});
  const std::uint32_t d4 = t.directory(
      {t.longs(JPEG_AT, at), t.longs(JPEG_LENGTH, static_cast<std::uint32_t>(jpeg.size()))}, d1);
  // d1 to d3 get their links only now, since each points at a directory written later; d4 was
  // given d1 when it was made. The walk is therefore d1, d2, d3, d4 and back to d1, and it ends
  // because an offset is visited once.
  t.put32(t.next_link_of(d1, 2), d2);
  t.put32(t.next_link_of(d2, 2), d3);
  t.put32(t.next_link_of(d3, 2), d4);
  t.first(d1);
  // One bad reference must not end the walk: the good one sits in the last directory, behind the
  // three that are refused.
  EXPECT_EQ(collected(t.bytes()), (std::vector<JpegReference>{{at, jpeg.size()}}));
  EXPECT_TRUE(find_tiff_jpeg(t.bytes()));
  // Cut inside the JPEG: the reference passes the end and is never read.
  std::vector<std::uint8_t> cut(t.bytes().begin(), t.bytes().begin() + end - 1);
  EXPECT_FALSE(find_tiff_jpeg(cut));
}

// The two searches have different limits, and the in-memory ones are twice those of the stream: 64
// against 32 directories, 32 against 16 array elements, 4,096 against 2,048 entries. Each limit is
// tried exactly at its value and one past it, so an off-by-one on either side changes a result.
TEST(TiffJpegRefs, WalkLimits) {
  const auto jpeg = photo_fixture("plain.jpg");
  const std::uint32_t n = static_cast<std::uint32_t>(jpeg.size());
  struct Case {
    const char* name;
    // Writes the directories of the case and returns the offset that the header has to point at.
    std::function<std::uint32_t(TiffBuilder&, std::uint32_t)> first;  // given the JPEG's offset
    // Whether collect_tiff_jpeg_refs and find_tiff_jpeg, in this order, are expected to reach the
    // reference.
    bool in_stream, in_memory;
  };
  auto ref = [&](TiffBuilder& t, std::uint32_t at) {
    return std::vector<Entry>{t.longs(JPEG_AT, at), t.longs(JPEG_LENGTH, n)};
  };
  // A chain of DEPTH directories whose last holds the reference.
  auto chain = [&](int depth) {
    // Captured by copy because the returned lambda outlives this call and `depth` would dangle.
    // The `n` that `ref` uses by reference lives in the test body, so it is still there when the
    // cases run.
    return [=](TiffBuilder& t, std::uint32_t at) {
      // Built from the tail forward, so each directory can be given the offset of the one after
      // it. For a depth of 32 that is the directory with the reference plus 31 fillers, and the
      // last filler made is the head of the chain.
      std::uint32_t next = t.directory(ref(t, at));
      for (int i = 1; i < depth; ++i) next = t.directory({t.longs(1, 0)}, next);
      return next;
    };
  };
  // A SubIFDs array of SIZE elements whose last is the reference.
  auto array = [&](std::uint32_t size) {
    return [=](TiffBuilder& t, std::uint32_t at) {
      const std::uint32_t target = t.directory(ref(t, at));
      std::vector<std::uint8_t> offsets;
      // All elements but the last are 0, which the walker drops as no directory. The array's
      // length is thus tested without spending visits on its other elements. An array over the
      // limit is refused as a whole, not read up to the limit.
      for (std::uint32_t i = 0; i < size; ++i) {
        auto w = t.word(i + 1 == size ? target : 0);
        offsets.insert(offsets.end(), w.begin(), w.end());
      }
      Entry e = t.raw(SUB_IFDS, 4, size, offsets);
      return t.directory({e});
    };
  };
  // The reference takes the first two of `count` entries, so `count` must be at least 2. With
  // 2,049 entries the stream search still finds nothing although the pair comes first, because a
  // directory over the limit is skipped entirely.
  auto entries = [&](std::uint32_t count) {
    return [=](TiffBuilder& t, std::uint32_t at) {
      std::vector<Entry> e(count, t.longs(1, 0));
      e[0] = t.longs(JPEG_AT, at);
      e[1] = t.longs(JPEG_LENGTH, n);
      return t.directory(e);
    };
  };
  const std::vector<Case> cases = {
      {"32 directories deep", chain(32), true, true},
      {"33 directories deep", chain(33), false, true},
      {"64 directories deep", chain(64), false, true},
      {"65 directories deep", chain(65), false, false},
      {"array of 16", array(16), true, true},
      {"array of 17", array(17), false, true},
      {"array of 32", array(32), false, true},
      {"array of 33", array(33), false, false},
      {"2,048 entries", entries(2048), true, true},
      {"2,049 entries", entries(2049), false, true},
      {"4,096 entries", entries(4096), false, true},
      {"4,097 entries", entries(4097), false, false},
      {"Exif link",
       [&](TiffBuilder& t, std::uint32_t at) {
         // The link is stored with type 13 (TIFF_IFD) instead of LONG; push_links follows both.
         return t.directory({t.longs(EXIF, t.directory(ref(t, at)), 13)});
       },
       true, true},
      {"SubIFDs as SHORT",
       [&](TiffBuilder& t, std::uint32_t at) {
         // The same kind of link stored as SHORT. push_links returns at once for types other than
         // LONG and IFD, so neither search gets to the directory.
         return t.directory(
             {t.shorts(SUB_IFDS, static_cast<std::uint16_t>(t.directory(ref(t, at))))});
       },
       false, false},
  };
  for (const Case& c : cases) {
    TiffBuilder t;
    const std::uint32_t at = t.blob(jpeg);
    t.first(c.first(t, at));
    // collected() also expects a result to exist, so a walk stopped by its limits has to give an
    // empty list; only a bad header gives nothing at all.
    EXPECT_EQ(!collected(t.bytes()).empty(), c.in_stream) << c.name;
    EXPECT_EQ(find_tiff_jpeg(t.bytes()).has_value(), c.in_memory) << c.name;
  }
  // No TIFF header: nothing, not an empty list.
  MemoryStream not_tiff(photo_fixture("plain.jpg"));
  EXPECT_FALSE(collect_tiff_jpeg_refs(not_tiff, 33'554'432));
}

TEST(TiffJpegRefs, RawFixturesAgainstTheirManifests) {
  for (const char* name :
       {"IMG_0001.nef", "IMG_0002.cr2", "IMG_0003.dng", "IMG_0004.tif", "IMG_0005.nef"}) {
    const auto bytes = photo_fixture(name);
    std::ifstream manifest(photo_dir() / (std::string(name) + ".json"));
    ASSERT_TRUE(manifest) << name;
    std::string text((std::istreambuf_iterator<char>(manifest)), std::istreambuf_iterator<char>());
    // The manifest's offsets and lengths, read with a plain scan.
    std::vector<JpegReference> want;
    // Both search strings are 10 characters long, hence the `+ 10` to reach the digits; stoull
    // stops at the first character that is no digit. The scan relies on a single space after the
    // colon and on each length following its offset.
    for (std::size_t at = text.find("\"offset\": "); at != std::string::npos;
         at = text.find("\"offset\": ", at + 1)) {
      const std::uint64_t offset = std::stoull(text.substr(at + 10));
      const std::size_t len = text.find("\"length\": ", at);
      want.push_back({offset, std::stoull(text.substr(len + 10))});
    }
    ASSERT_FALSE(want.empty()) << name;
    std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
    EXPECT_EQ(collected(bytes), want) << name;
    EXPECT_TRUE(find_tiff_jpeg(bytes)) << name;
    // The preview: the references of 24 KiB or more first, shortest first.
    MemoryStream stream(bytes);
    auto preview = find_streamed_raw_jpeg(stream);
    ASSERT_TRUE(preview) << name;
    // Rebuilds the order in which the preview tries references. Lengths of 5,000, 90,000 and
    // 30,000 would give 30,000, 90,000, 5,000; a length of exactly 24,576 counts as big. The note
    // must name the front one, so that JPEG has to decode at the first try.
    std::vector<JpegReference> big, small;
    for (auto& r : want) (r.length >= 24'576 ? big : small).push_back(r);
    auto shortest = [](auto& a, auto& b) { return a.length < b.length; };
    std::sort(big.begin(), big.end(), shortest);
    std::sort(small.begin(), small.end(), shortest);
    big.insert(big.end(), small.begin(), small.end());
    EXPECT_EQ(preview->note, fmt::format("Embedded RAW JPEG at logical byte {}; original sensor "
                                         "data not verified",
                                         big.front().offset))
        << name;
    EXPECT_EQ(preview->metadata.source, "Embedded JPEG EXIF") << name;
  }
  // The strip tiffcp wrote with Compression 7 is referenced.
  EXPECT_EQ(collected(photo_fixture("strip-jpeg.tif")).size(), 1u);
}

TEST(JpegSalvage, Stages) {
  const auto whole = photo_fixture("tagged.jpg");
  // Erasing FF D8 leaves the next segment's marker at the front, FF followed by its code. A
  // nonzero `second` replaces that code, so FF D8 FF xx becomes FF C1; 0 keeps it.
  auto with_soi_dropped = [](std::vector<std::uint8_t> b, std::uint8_t second) {
    b.erase(b.begin(), b.begin() + 2);
    b[1] = second == 0 ? b[1] : second;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // The expected note, or nothing when the bytes must not yield an image.
    std::optional<std::string> note;
  };
  const std::vector<Case> cases = {
      {"cut", photo_fixture("cut.jpg"), "JPEG end marker appended; image may be truncated"},
      {"no start marker", photo_fixture("no-soi.jpg"),
       "Missing JPEG start/end marker reconstructed from surviving segments"},
      {"buried", photo_fixture("buried.jpg"),
       "Embedded JPEG decoded at logical byte offset 4099; may be a thumbnail or unrelated data"},
      {"noise", photo_fixture("noise.jpg"), std::nullopt},
      // A complete JPEG is not decoded at 0, and this one holds no other.
      {"complete", whole, std::nullopt},
      {"starts FF C1", with_soi_dropped(whole, 0xC1), std::nullopt},
      {"three bytes", {0xFF, 0xD8, 0xFF}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = reconstruct_jpeg_bytes(c.bytes);
    // Folds "nothing found" and the note into one optional, so a case without a note also fails if
    // an image does turn up.
    EXPECT_EQ(found ? std::optional(found->note) : std::nullopt, c.note) << c.name;
  }
  // The start-marker stage takes a quantisation table first (no APP0).
  const auto dqt = photo_fixture("no-soi.jpg");
  std::vector<std::uint8_t> from_dqt;
  // Copies from the first FF DB, the quantisation table marker, to the end, leaving out whatever
  // segments came before it. The assertion after the loop catches a fixture that has no such
  // marker.
  for (std::size_t i = 0; i + 1 < dqt.size(); ++i)
    if (dqt[i] == 0xFF && dqt[i + 1] == 0xDB) {
      from_dqt.assign(dqt.begin() + static_cast<std::ptrdiff_t>(i), dqt.end());
      break;
    }
  ASSERT_FALSE(from_dqt.empty());
  auto repaired = reconstruct_jpeg_bytes(from_dqt);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->note, "Missing JPEG start/end marker reconstructed from surviving segments");
  // A TIFF in front of the repair.
  auto raw = tiff_jpeg_or_repair(photo_fixture("IMG_0002.cr2"));
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->note.starts_with("Embedded TIFF/RAW JPEG at byte "));
}

// The deleted files of the FAT photo volume as stored candidates.
struct PhotoVolume {
  std::shared_ptr<const zephrin::fat::FatCandidateSource> source;
  // The names are as the volume gives them, possibly with a lost first letter, so look them up
  // through at(). A name that occurs twice keeps the later candidate.
  std::map<std::string, kld::store::CandidateEntry> entries;  // by name

  // GoogleTest's ASSERT macros cannot be used in a constructor, so failures are recorded with
  // EXPECT and followed by a return. `entries` then stays empty, and at() reports each name a test
  // asks for.
  PhotoVolume() {
    const std::string image = (photo_dir() / "photos.img").string();
    auto raw = zephrin::device::open_image_file(image);
    EXPECT_TRUE(raw) << image;
    if (!raw) return;
    auto volume = zephrin::fat::open_fat_volume(*raw);
    EXPECT_TRUE(volume);
    if (!volume) return;
    source = zephrin::fat::FatCandidateSource::create(*volume, {});
    auto spec = std::make_shared<kld::store::SourceSpec>();
    spec->path = image;
    spec->image = true;
    auto it = source->candidates();
    while (auto c = it->next()) {
      // next() wraps its answer twice: an empty outer value ends the loop, while a failed inner
      // one costs only that candidate.
      if (!*c) continue;
      kld::store::CandidateEntry e;
      e.candidate = **c;
      e.row = kld::store::candidate_labels(**c, "Volume", 0);
      e.provider = source;
      e.label = "Volume";
      e.spec = spec;
      entries[e.row.name] = e;
    }
  }
  // The reference points into `entries`, so the PhotoVolume must outlive its use. Tests that
  // change an entry take a copy first.
  const kld::store::CandidateEntry& at(const std::string& name) {
    // A deleted short name has lost its first letter.
    auto lower = [](std::string s) {
      // The cast matters for names with bytes above 127: std::tolower is undefined for negative
      // values.
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    // "cut.jpg" matches a stored "?UT.JPG", since both end in "ut.jpg" after lowering. Deleted
    // files whose names differ only in the first letter cannot be told apart here, and the first
    // match is returned. `name` must not be empty.
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
      const std::string got = lower(e.first), want = lower(name);
      return got == want || (got[0] == '?' && got.substr(1) == want.substr(1));
    });
    if (it == entries.end()) {
      ADD_FAILURE() << "no deleted " << name << " on photos.img";
      // ADD_FAILURE lets the test go on, so a reference still has to be returned; the static entry
      // outlives the call.
      static const kld::store::CandidateEntry none;
      return none;
    }
    return it->second;
  }
};

const kld::store::SourceGate GATE{};

TEST(JpegSalvage, ThroughTheRecoveryGate) {
  PhotoVolume v;
  auto cut = salvage_jpeg_bytes(v.at("cut.jpg"), GATE);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->note, "JPEG end marker appended; image may be truncated");
  EXPECT_EQ(cut->image.width, 640u);
  auto noise = salvage_jpeg_bytes(v.at("noise.jpg"), GATE);
  ASSERT_FALSE(noise);
  EXPECT_EQ(noise.error(),
            "No decodable JPEG could be reconstructed from these bytes. Missing image data cannot "
            "be recreated from metadata alone.");
  // The same entry was salvaged above, so the refusal comes from the cleared flag alone.
  kld::store::CandidateEntry gone = v.at("cut.jpg");
  gone.row.recoverable = false;
  EXPECT_EQ(salvage_jpeg_bytes(gone, GATE).error(), "File content is unavailable");
}

// Taking a vector lets a caller pass a part of a file as an iterator pair in braces.
std::string sha_of(const std::vector<std::uint8_t>& b) { return base::sha256_hex(b); }

TEST(EmbeddedJpegExport, LargestPictureThenMoreBytes) {
  PhotoVolume v;
  // IMG_0001: 160x120, 1600x1200 and 640x480; the largest is the SubIFD's.
  auto first = extract_embedded_raw_jpeg(v.at("IMG_0001.nef"), GATE);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->width, 1600u);
  EXPECT_EQ(first->height, 1200u);
  // The exported bytes must be the exact range of the RAW file at the reported offset, not a
  // picture encoded anew.
  const auto raw = photo_fixture("IMG_0001.nef");
  EXPECT_EQ(
      sha_of(first->bytes),
      sha_of({raw.begin() + static_cast<std::ptrdiff_t>(first->offset),
              raw.begin() + static_cast<std::ptrdiff_t>(first->offset + first->bytes.size())}));
  // IMG_0005: 1200x1600 and 1600x1200, the same pixels; more bytes wins.
  auto tie = extract_embedded_raw_jpeg(v.at("IMG_0005.nef"), GATE);
  ASSERT_TRUE(tie) << tie.error();
  const auto large = photo_fixture("IMG_0005.nef");
  EXPECT_EQ(tie->width, 1600u);  // the wide one is the larger file (quality 90 over 60)
  EXPECT_EQ(extract_embedded_raw_jpeg(v.at("tagged.jpg"), GATE).error(),
            "Embedded JPEG export requires a RAW candidate");
  // Same content under a RAW name. The first refusal goes by the name; this one passes that check
  // and fails because the bytes hold no TIFF directory.
  kld::store::CandidateEntry renamed = v.at("tagged.jpg");
  renamed.row.name = "TAGGED.NEF";
  EXPECT_EQ(extract_embedded_raw_jpeg(renamed, GATE).error(),
            "No supported TIFF-based RAW preview directory");
}

TEST(CandidatePhotoMetadata, ContainerAndEmbeddedDates) {
  PhotoVolume v;
  // Make and model from the container, the date from its JPEG preview.
  auto nef = read_candidate_photo_metadata(v.at("IMG_0001.nef"), GATE);
  ASSERT_TRUE(nef) << nef.error();
  EXPECT_EQ(nef->status, "found");
  // `source` stays with the container although the date came from the preview; `date_source` tells
  // the two apart.
  EXPECT_EQ(nef->source, "TIFF/RAW EXIF");
  EXPECT_EQ(nef->make, "NIKON CORPORATION");
  EXPECT_EQ(nef->model, "D-Test");
  EXPECT_EQ(nef->date_taken, "2022-08-15T16:30:00");
  EXPECT_EQ(nef->date_offset, "-03:00");
  EXPECT_EQ(nef->date_source, "Embedded JPEG EXIF");
  // The container's own date stays.
  auto cr2 = read_candidate_photo_metadata(v.at("IMG_0002.cr2"), GATE);
  ASSERT_TRUE(cr2);
  EXPECT_EQ(cr2->date_taken, "2021-01-02T03:04:05");
  EXPECT_EQ(cr2->date_source, "TIFF/RAW EXIF");
  // A plain JPEG without a date is answered as read.
  auto plain = read_candidate_photo_metadata(v.at("plain.jpg"), GATE);
  ASSERT_TRUE(plain);
  // Compares the whole record, so any other field filled in by mistake fails as well.
  EXPECT_EQ(*plain, new_photo_metadata("JPEG EXIF", "not found within limits"));
  // Not a photo: refused before any read.
  EXPECT_EQ(read_candidate_photo_metadata(v.at("report.pdf"), GATE).error(),
            "Photo metadata unavailable for this candidate");
}

}  // namespace
}  // namespace kld::engine
