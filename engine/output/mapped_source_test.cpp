/*
 * Tests the mapped image source on small image and map pairs whose bytes follow from their
 * offsets. The fixture appends a few map records and opens the pair through open_source, which
 * runs the same steps a caller must: read the map, verify the rescued bytes, then open. From there
 * the tests cover which reads are served, the order of the refusals, the answers given to the
 * content gates, use from several threads, and the lock on the map file.
 */
#include "engine/output/mapped_source.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <thread>

#include "engine/output/acquisition_map_test_support.h"
#include "zephrin/block/read.h"

namespace kld::engine {
namespace {

using testing::MapPair;
using testing::pending;
using testing::rescued;
using testing::test_header;
using zephrin::block::BlockError;

std::expected<std::shared_ptr<const MappedAcquisitionImage>, std::string> open_source(
    const MapPair& pair) {
  auto map_file = kld::platform::ReadOnlyFile::open(pair.map_path());
  auto image = kld::platform::ReadOnlyFile::open(pair.image_path());
  if (!map_file || !image) return std::unexpected(std::string("cannot open the pair"));
  auto map = read_acquisition_map(*map_file, nullptr, [] { return false; });
  if (!map) return std::unexpected(map.error());
  if (auto ok = verify_rescued_image_bytes(*image, *map, nullptr); !ok)
    return std::unexpected(ok.error());
  return MappedAcquisitionImage::open(pair.image_path(), std::move(*image), std::move(*map_file),
                                      std::move(*map));
}

// Compares with the byte expected at the absolute offset, so data read from the wrong place fails
// as well as damaged data.
bool holds_image_bytes(std::span<const std::uint8_t> got, std::uint64_t offset) {
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != testing::image_byte(offset + i)) return false;
  return true;
}

// R [0,4096) R [4096,6144) P [6144,6656) R [6656,10752), untried after.
class acquisition_map_mapped_source : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair_.ok()) << pair_.error();
    // Each append makes one record, so the four ranges come in three records. Rescued are 4096 +
    // 2048 + 4096 = 10240 bytes of 32768.
    ASSERT_TRUE(pair_.append({rescued(0, 4096)}));
    ASSERT_TRUE(pair_.append({rescued(4096, 2048), pending(6144, 512, 512)}));
    ASSERT_TRUE(pair_.append({rescued(6656, 4096)}));
    auto s = open_source(pair_);
    ASSERT_TRUE(s) << s.error();
    source_ = *s;
  }
  MapPair pair_{test_header()};
  std::shared_ptr<const MappedAcquisitionImage> source_;
};

TEST_F(acquisition_map_mapped_source, DescribesItself) {
  EXPECT_EQ(source_->len(), 32768u);
  EXPECT_FALSE(source_->is_empty());
  EXPECT_EQ(source_->geometry().logical_sector_size, 512u);
  EXPECT_EQ(source_->geometry().physical_sector_size, std::optional<std::uint32_t>(4096));
  EXPECT_EQ(source_->geometry().alignment, 0u);
  const std::string id = source_->id().to_string();
  EXPECT_EQ(source_->description(), "source " + id);
  ASSERT_EQ(id.size(), 36u);
  // The text form is 8-4-4-4-12 digits, so the version digit follows 8 + 1 + 4 + 1 = 14
  // characters.
  EXPECT_EQ(id[14], '4');  // a random (version 4) identity
  EXPECT_EQ(source_->map().record_count, 3u);
  EXPECT_EQ(source_->image_path(), pair_.image_path());
}

TEST_F(acquisition_map_mapped_source, ServesRescuedBytesOnly) {
  struct Case {
    std::string name;
    std::uint64_t offset, length;
    bool served;
  };
  // The first case crosses from one rescued range into the next at 4096 and is still served as one
  // read. The third runs from 4096 to 7168 with rescued bytes on both sides of the pending sector,
  // so checking only the two ends would let it through. The 4097-byte case goes a single byte past
  // 10752, where the untried bytes begin.
  const std::vector<Case> cases = {
      {"two rescued ranges", 0, 6144, true},
      {"up to the pending sector", 4096, 2048, true},
      {"one pending sector inside", 4096, 2048 + 512 + 512, false},
      {"ending in the pending sector", 4096, 2048 + 1, false},
      {"the pending sector", 6144, 512, false},
      {"after the pending sector", 6656, 4096, true},
      {"into untried bytes", 6656, 4097, false},
      {"untried bytes", 20000, 10, false},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> buf(c.length);
    auto n = source_->read_at(c.offset, buf);
    if (c.served) {
      ASSERT_TRUE(n) << c.name << ": " << n.error().message();
      EXPECT_EQ(*n, c.length) << c.name;
      EXPECT_TRUE(holds_image_bytes(buf, c.offset)) << c.name;
    } else {
      ASSERT_FALSE(n) << c.name;
      // A gap is reported as an I/O error, not as out of bounds, because the offset does exist in
      // the image.
      EXPECT_EQ(n.error().kind(), BlockError::Kind::Io) << c.name;
      EXPECT_EQ(n.error().io_error().text, MAP_RANGE_MISSING_TEXT) << c.name;
      EXPECT_EQ(n.error().message(), "I/O error: Acquisition map marks this range missing");
    }
  }
  // The exact readers of the library go through the same door.
  auto whole = zephrin::block::read_exact_at(*source_, 0, 6144);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(holds_image_bytes(*whole, 0));
}

TEST_F(acquisition_map_mapped_source, AnswersTheGatesForItsMap) {
  // The view a SourceSpec gives the gates is the image's own map.
  SourceSpec spec;
  spec.mapped_acquisition = source_;
  const kld::store::AcquisitionMapView* view = acquisition_map_view(spec);
  ASSERT_EQ(view, source_.get());
  EXPECT_EQ(view->image_size(), 32768u);
  EXPECT_EQ(view->copied_bytes(), 4096u + 2048u + 4096u);
  struct Case {
    std::uint64_t offset, length;
    bool copied;
  };
  // {6143, 2} takes the last rescued byte and the first pending one. Empty ranges count as copied
  // up to and including the image's end at 32768, but not beyond it, and the last case wraps past
  // 2^64.
  const Case cases[] = {
      {0, 6144, true},  {6143, 2, false}, {6656, 4096, true}, {6656, 4097, false},
      {10752, 0, true}, {32768, 0, true}, {32769, 0, false},  {~std::uint64_t{0}, 2, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(view->range_copied(c.offset, c.length), c.copied) << c.offset << "+" << c.length;
  // Any other source, and one that kept only the map's digest, has none.
  SourceSpec digest_only;
  digest_only.mapped_acquisition_digest = source_->map_digest();
  EXPECT_EQ(acquisition_map_view(digest_only), nullptr);
  EXPECT_EQ(acquisition_map_view(SourceSpec{}), nullptr);
  // The gate's function is set whatever the source; a source without a map shows only in the null
  // it returns.
  EXPECT_TRUE(session_source_gate().acquisition_map);
}

TEST_F(acquisition_map_mapped_source, ChecksSizeThenBoundsThenTheMap) {
  std::vector<std::uint8_t> none;
  // Offset 32768 is the end itself, which an empty read may name.
  auto zero = source_->read_at(32768, none);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);
  // A zero-length read of untried bytes reads nothing.
  EXPECT_TRUE(source_->read_at(20000, none));
  std::vector<std::uint8_t> buf(1024);
  // Starts inside the image but would end at 33280, 512 bytes past it. The bytes are untried too,
  // so the error also shows that bounds are checked before the map.
  auto past = source_->read_at(32768 - 512, buf);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), BlockError::out_of_bounds(32768 - 512, 1024, 32768));
  // Without an overflow check the end would wrap to 923 and look like a valid range.
  auto wrap = source_->read_at(~std::uint64_t{0} - 100, buf);
  ASSERT_FALSE(wrap);
  EXPECT_EQ(wrap.error().kind(), BlockError::Kind::OutOfBounds);
  auto after = source_->read_at(32769, none);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), BlockError::Kind::OutOfBounds);
}

TEST_F(acquisition_map_mapped_source, ReadsFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::uint8_t> buf(512);
      for (int i = 0; i < 200; ++i) {
        // The offsets are the twelve sectors from 0 to 5632, all of them rescued, so any failure
        // comes from the threads sharing the source. As 7 and 12 have no common factor, each
        // thread visits every sector.
        const std::uint64_t at = static_cast<std::uint64_t>((i * 7 + t) % 12) * 512;
        auto n = source_->read_at(at, buf);
        if (!n || !holds_image_bytes(buf, at)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(acquisition_map_mapped_source, HoldsASharedLockOnTheMap) {
  // A separate open has its own flock ownership, so it conflicts with the source's lock even
  // within one process.
  auto other = kld::platform::ReadOnlyFile::open(pair_.map_path());
  ASSERT_TRUE(other);
  // A runner's exclusive lock cannot be had while the source lives.
  EXPECT_NE(::flock(other->fd(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  // Another reader can share it.
  auto second = open_source(pair_);
  ASSERT_TRUE(second) << second.error();
  // Both shared locks must be gone before the exclusive one can be had; releasing just one source
  // would leave the map locked.
  source_.reset();
  second->reset();
  EXPECT_EQ(::flock(other->fd(), LOCK_EX | LOCK_NB), 0);
  // Now a mapped source cannot start while the runner holds it.
  auto refused = open_source(pair_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string("Cannot open acquisition image.kld.img.kldmap: ") +
                                 std::strerror(EWOULDBLOCK));
}

TEST_F(acquisition_map_mapped_source, RefusesAnImageOfAnotherLength) {
  // Makes the image one sector longer while the map still says 32768; extra length is refused just
  // as missing length would be.
  ASSERT_EQ(::ftruncate(pair_.image_fd(), 32768 + 512), 0);
  auto map_file = kld::platform::ReadOnlyFile::open(pair_.map_path());
  auto image = kld::platform::ReadOnlyFile::open(pair_.image_path());
  ASSERT_TRUE(map_file && image);
  // Calls open directly with the map read earlier, so its own length check is what answers, not an
  // earlier step of open_source.
  auto s = MappedAcquisitionImage::open(pair_.image_path(), std::move(*image), std::move(*map_file),
                                        source_->map());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), IMAGE_SIZE_CHANGED_TEXT);
}

TEST(acquisition_map_mapped_read, ReadsUpTo16MiB) {
  // 32 MiB in blocks of 16 MiB; the first block rescued.
  MapPair pair(test_header(65536, 512, 16'777'216));
  ASSERT_TRUE(pair.ok()) << pair.error();
  // Both blocks are needed: the read below starts at 4096 and so ends 4096 bytes into the second
  // one.
  ASSERT_TRUE(pair.append({rescued(0, 16'777'216)}));
  ASSERT_TRUE(pair.append({rescued(16'777'216, 16'777'216)}));
  auto s = open_source(pair);
  ASSERT_TRUE(s) << s.error();
  std::vector<std::uint8_t> buf(16'777'216 + 1);
  auto max = (*s)->read_at(4096, std::span(buf).first(16'777'216));
  ASSERT_TRUE(max) << max.error().message();
  EXPECT_EQ(*max, 16'777'216u);
  EXPECT_TRUE(holds_image_bytes(std::span(buf).first(16'777'216), 4096));
  // One byte over the limit, though in bounds and wholly rescued, so only the size can be the
  // reason for the refusal.
  auto over = (*s)->read_at(0, buf);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), BlockError::request_too_large(16'777'217, 16'777'216));
}

}  // namespace
}  // namespace kld::engine
