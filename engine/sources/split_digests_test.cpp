// The segment digests hashed on workers: each equal to Python's hashlib over
// the same file whatever the number of workers, and a read that fails midway
// or a cancel ending the whole call with its own text.
#include "engine/sources/split_digests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/hex.h"
#include "engine/sources/backing_file.h"
#include "engine/sources/source_file_test_support.h"
#include "zephrin/block/cancel_hook.h"

namespace kld::engine {
namespace {

using namespace testing;
using Segments = std::vector<std::shared_ptr<const zephrin::block::RawSource>>;
constexpr std::size_t MIB_BYTES = 1'048'576;

// Cancels from its `after`-th question on.
class CancelAfter final : public zephrin::block::CancelHook {
 public:
  explicit CancelAfter(int after) : left_(after) {}
  bool cancel_requested() const override { return left_.fetch_sub(1) <= 0; }

 private:
  mutable std::atomic<int> left_;
};

Segments open_all(const std::vector<std::string>& files) {
  Segments out;
  for (const auto& f : files) {
    auto file = kld::platform::ReadOnlyFile::open(f);
    EXPECT_TRUE(file) << f;
    if (!file) continue;
    out.push_back(zephrin::block::new_raw_source(std::move(*file), f, std::filesystem::file_size(f),
                                                 zephrin::block::BlockGeometry{}));
  }
  return out;
}

TEST(SplitRawDigests, EachSegmentAsHashlibSaysForAnyWorkerCount) {
  const std::vector<std::vector<std::size_t>> sets = {
      {100, 100},
      {65'536, 65'537, 65'538},
      // More segments than buffers in flight, so buffers come back for reuse.
      {MIB_BYTES, MIB_BYTES, MIB_BYTES, MIB_BYTES, MIB_BYTES, MIB_BYTES, MIB_BYTES, MIB_BYTES,
       MIB_BYTES, MIB_BYTES, MIB_BYTES, MIB_BYTES, MIB_BYTES, 4096},
  };
  for (std::size_t s = 0; s < sets.size(); ++s) {
    ScratchDir d;
    std::vector<std::string> files, want;
    for (std::size_t i = 0; i < sets[s].size(); ++i) {
      files.push_back(d.file("r.img." + std::to_string(i), sets[s][i], static_cast<char>('a' + i)));
      want.push_back(python_sampled_digest(files.back()));
      ASSERT_EQ(want.back().size(), 64u) << want.back();
    }
    const Segments segments = open_all(files);
    ASSERT_EQ(segments.size(), files.size());
    for (const unsigned workers : {0u, 1u, 3u, 8u}) {
      auto got = compute_segment_digests(segments, nullptr, workers);
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(kld::base::to_hex((*got)[i]), want[i])
            << "set " << s << " segment " << i << " workers " << workers;
    }
  }
}

TEST(SplitRawDigests, AShortenedSegmentOrACancelEndsTheCall) {
  ScratchDir d;
  std::vector<std::string> files;
  for (int i = 0; i < 20; ++i)
    files.push_back(d.file("r.img." + std::to_string(i), MIB_BYTES, static_cast<char>('a' + i)));
  const Segments segments = open_all(files);
  ASSERT_EQ(segments.size(), files.size());
  // Cut after opening: the sources still claim 1 MiB, the reads find less.
  std::filesystem::resize_file(files[7], 1000);
  const std::string serial = outcome(compute_sampled_sha256(*segments[7], nullptr));
  ASSERT_NE(serial, "ok");
  ASSERT_FALSE(serial.empty());
  for (const unsigned workers : {0u, 1u, 3u})
    EXPECT_EQ(outcome(compute_segment_digests(segments, nullptr, workers)), serial) << workers;

  // Before the first read, and midway with hashes in flight.
  for (const int after : {0, 10})
    for (const unsigned workers : {0u, 3u}) {
      const CancelAfter cancel(after);
      EXPECT_EQ(outcome(compute_segment_digests(segments, &cancel, workers)),
                "Source verification cancelled")
          << after << " " << workers;
    }
}

}  // namespace
}  // namespace kld::engine
