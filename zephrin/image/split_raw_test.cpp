/*
 * Tests the joined source on two kinds of input. The SplitRawTest cases write small patterned
 * files into a fresh temporary directory, open them as raw sources and check offsets, error values
 * and messages exactly. The SplitRawFixture cases need KLD_FIXTURES to name a directory of
 * prepared images, and compare a set of segment files with the single file it stands for.
 */
#include "zephrin/image/split_raw.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/digest.h"
#include "zephrin/block/fingerprint.h"
#include "zephrin/block/read.h"
#include "zephrin/device/device_path.h"

namespace zephrin::image {
namespace {

namespace fs = std::filesystem;
using zephrin::block::BlockError;
using zephrin::block::RawSource;
using Segments = std::vector<std::shared_ptr<const RawSource>>;

// The shift by 8 keeps the pattern from repeating every 256 bytes: with seed 1, byte 0 is 1 and
// byte 256 is 2. A read that is off by 256 bytes therefore shows up as a mismatch.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

class SplitRawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and is copied
    // to dir_ only afterwards.
    char tmpl[] = "/tmp/kld-split-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::shared_ptr<const RawSource> open(const std::string& path,
                                        zephrin::block::BlockGeometry geometry = {}) {
    auto file = kld::platform::ReadOnlyFile::open(path);
    EXPECT_TRUE(file);
    // The length is measured once, at opening, and given to the source.
    // SegmentThatShrankAfterOpening depends on the source keeping this value when the file changes
    // later.
    auto len = file->length();
    return zephrin::block::new_raw_source(std::move(*file), path, *len, geometry);
  }

  std::string dir_;
};

TEST_F(SplitRawTest, JoinsSegmentsEndToEnd) {
  // The starts come out as 0, 1000 and 1024 and the total as 5120. The first boundary falls inside
  // a 512-byte sector, so the join is shown not to need segments of whole sectors.
  auto a = pattern(1000, 1), b = pattern(24, 2), c = pattern(4096, 3);
  std::vector<std::uint8_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  auto first = write("img.001", a);
  auto src =
      new_split_raw_source({open(first), open(write("img.002", b)), open(write("img.003", c))});
  ASSERT_TRUE(src) << src.error().message();
  const auto& s = **src;
  EXPECT_EQ(s.len(), 5120u);
  EXPECT_EQ(s.description(), first + " (+2 segments)");
  EXPECT_EQ(s.geometry(), (zephrin::block::BlockGeometry{512, std::nullopt, 0}));
  ASSERT_EQ(s.segments().size(), 3u);
  EXPECT_EQ(s.segments()[1].start, 1000u);
  EXPECT_EQ(s.segments()[2].start, 1024u);

  struct Case {
    std::uint64_t offset, n;
  } cases[] = {
      {950, 100},    // 50 from the first, all 24 of the second, 26 of the third
      {1000, 24},    // starts at a boundary: only the second segment
      {1024, 4096},  // exactly the third
      {0, 5120},     // everything
      {5119, 1},     // last byte
  };
  for (const auto& k : cases) {
    std::vector<std::uint8_t> buf(k.n);
    auto got = s.read_at(k.offset, buf);
    ASSERT_TRUE(got) << k.offset;
    EXPECT_EQ(*got, k.n) << k.offset;
    EXPECT_TRUE(
        std::equal(buf.begin(), buf.end(), all.begin() + static_cast<std::ptrdiff_t>(k.offset)))
        << k.offset;
  }
  // The end offset itself is valid for an empty read, while asking for one byte there is out of
  // bounds.
  std::vector<std::uint8_t> none;
  EXPECT_EQ(s.read_at(5120, none).value(), 0u);
  std::vector<std::uint8_t> one(1);
  EXPECT_EQ(s.read_at(5120, one).error(), BlockError::out_of_bounds(5120, 1, 5120));
  // One byte more than the largest permitted request, refused for its size.
  std::vector<std::uint8_t> huge(zephrin::block::MAX_READ_BYTES + 1);
  EXPECT_EQ(s.read_at(0, huge).error(), BlockError::request_too_large(huge.size()));
}

TEST_F(SplitRawTest, OneSegmentCountsNoneAfterTheFirst) {
  auto path = write("one.001", pattern(512, 9));
  auto src = new_split_raw_source({open(path)});
  ASSERT_TRUE(src);
  EXPECT_EQ((*src)->description(), path + " (+0 segments)");
}

// Each geometry row departs from the plain 512-byte geometry in a single field, so every field is
// shown to count in the comparison. The empty file comes second, which shows that segments after
// the first are checked too.
TEST_F(SplitRawTest, RefusesBadSegments) {
  auto good = write("g.001", pattern(512, 1));
  auto empty = write("e.002", {});
  const std::string malformed = "malformed split RAW image: empty segment or unsupported geometry";
  struct Case {
    const char* what;
    Segments segments;
    std::string message;
  } cases[] = {
      {"no segments", {}, "unsupported: no segment files"},
      {"empty segment", {open(good), open(empty)}, malformed},
      {"4096-byte sectors", {open(good), open(good, {4096, std::nullopt, 0})}, malformed},
      {"physical size", {open(good, {512, 4096, 0})}, malformed},
      {"alignment", {open(good, {512, std::nullopt, 8})}, malformed},
  };
  // The loop variable is a non-const reference so that the segments can be moved into the factory.
  for (auto& k : cases) {
    auto src = new_split_raw_source(std::move(k.segments));
    ASSERT_FALSE(src) << k.what;
    EXPECT_EQ(src.error().message(), k.message) << k.what;
  }
  // Lengths whose sum does not fit in 64 bits.
  auto f1 = kld::platform::ReadOnlyFile::open(good);
  auto f2 = kld::platform::ReadOnlyFile::open(good);
  // Each source claims 2^63 bytes, so the sum is 2^64, one more than the type can hold. The file
  // really has 512 bytes, which does not matter because the factory asks for lengths and geometry
  // and reads no data.
  Segments big{zephrin::block::new_raw_source(std::move(*f1), good, UINT64_MAX / 2 + 1, {}),
               zephrin::block::new_raw_source(std::move(*f2), good, UINT64_MAX / 2 + 1, {})};
  auto overflow = new_split_raw_source(std::move(big));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), ImageError::integer_overflow());
}

TEST_F(SplitRawTest, SegmentThatShrankAfterOpening) {
  auto a = write("s.001", pattern(1000, 1));
  auto src = new_split_raw_source({open(a), open(write("s.002", pattern(1000, 2)))});
  ASSERT_TRUE(src);
  // The source still reports 1000 bytes, so read_at plans its chunks by that and learns of the cut
  // from the returned counts. At 550 it asks for 100 and gets 50, up to byte 600; at 700 it gets
  // 0, which becomes a short read. The exact read asks for 2000, gets 600, and has 1400 left to
  // ask for.
  fs::resize_file(a, 600);
  std::vector<std::uint8_t> buf(100);
  // The segment answers short: the call returns what it gathered.
  EXPECT_EQ((*src)->read_at(550, buf).value(), 50u);
  // The segment answers nothing at all.
  EXPECT_EQ((*src)->read_at(700, buf).error(), BlockError::short_read(100, 0));
  // An exact read gets the 600 bytes still there, then the segment's refusal
  // of the rest, passed on unchanged.
  EXPECT_EQ(zephrin::block::read_exact_at(**src, 0, 2000).error(), BlockError::short_read(1400, 0));
}

// An unset variable gives an empty string, which the fixture tests turn into a failure rather than
// a skip.
std::string fixtures() {
  const char* f = std::getenv("KLD_FIXTURES");
  return f ? std::string(f) + "/split" : std::string();
}

std::vector<std::string> set_files(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().string());
  // Directory iteration has no defined order, and the factory joins segments in the order given.
  // Sorting by name is right as long as the numbering has a fixed width, so that 002 comes before
  // 010.
  std::sort(files.begin(), files.end());
  return files;
}

std::shared_ptr<SplitRawSource> open_set(const std::string& dir) {
  Segments segments;
  for (const auto& f : set_files(dir)) {
    auto raw = zephrin::device::open_image_file(f);
    // ASSERT_TRUE can't be used in a function that returns a value, so the check is followed by an
    // explicit return of null, which callers assert on.
    EXPECT_TRUE(raw) << f;
    if (!raw) return nullptr;
    segments.push_back(*raw);
  }
  auto src = new_split_raw_source(std::move(segments));
  EXPECT_TRUE(src) << dir;
  return src ? *src : nullptr;
}

TEST(SplitRawFixture, SetMadeBySplitReadsAsTheOriginal) {
  ASSERT_FALSE(fixtures().empty()) << "KLD_FIXTURES not set";
  auto original = zephrin::device::open_image_file(fixtures() + "/disk.raw");
  ASSERT_TRUE(original);
  auto set = open_set(fixtures() + "/set");
  ASSERT_TRUE(set);
  ASSERT_EQ(set->segments().size(), 4u);
  ASSERT_EQ(set->len(), (*original)->len());
  // Whole content in odd-sized pieces so reads straddle segment boundaries.
  kld::base::Sha256 ours, theirs;
  std::vector<std::uint8_t> buf(777'777);
  for (std::uint64_t pos = 0; pos < set->len();) {
    std::span<std::uint8_t> piece(buf.data(),
                                  std::min<std::uint64_t>(buf.size(), set->len() - pos));
    ASSERT_TRUE(zephrin::block::read_exact_into(*set, pos, piece));
    // Both sources are read into the same buffer, so this piece must be hashed before the next
    // read overwrites it.
    ours.update(piece);
    ASSERT_TRUE(zephrin::block::read_exact_into(**original, pos, piece));
    theirs.update(piece);
    pos += piece.size();
  }
  EXPECT_EQ(ours.finish(), theirs.finish());
  auto a = zephrin::block::source_fingerprint(*set);
  auto b = zephrin::block::source_fingerprint(**original);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->first_mib_sha256, b->first_mib_sha256);
  EXPECT_EQ(a->last_mib_sha256, b->last_mib_sha256);
}

// Every container the real tools make is named, as a file and as a set cut
// from it; a plain raw disk is none.
TEST(SplitRawFixture, DetectsRealContainers) {
  ASSERT_FALSE(fixtures().empty()) << "KLD_FIXTURES not set";
  const std::pair<const char*, std::optional<ImageFormat>> cases[] = {
      {"acquired.E01", ImageFormat::Ewf}, {"dynamic.vhdx", ImageFormat::Vhdx},
      {"sparse.vmdk", ImageFormat::Vmdk}, {"dynamic.vhd", ImageFormat::Vhd},
      {"fixed.vhd", ImageFormat::Vhd},    {"plain.raw", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    auto file = zephrin::device::open_image_file(fixtures() + "/containers/" + name);
    ASSERT_TRUE(file) << name;
    auto format = detect_image_format(**file);
    // Two layers are checked: the outer result says that detection ran without error, the inner
    // optional which format it found. For plain.raw the inner one must be empty.
    ASSERT_TRUE(format) << name;
    EXPECT_EQ(*format, expected) << name;
    auto set = open_set(fixtures() + "/container-sets/" + name);
    ASSERT_TRUE(set) << name;
    // A set with a single segment would pass without testing any join.
    EXPECT_GT(set->segments().size(), 1u) << name;
    auto through_set = detect_image_format(*set);
    ASSERT_TRUE(through_set) << name;
    EXPECT_EQ(*through_set, expected) << name;
  }
}

}  // namespace
}  // namespace zephrin::image
