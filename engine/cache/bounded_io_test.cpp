/*
 * Tests the cache streams against real files in /tmp: the reader's stepping, hashing, cancellation
 * and limits, and the writer's buffering, budget and failures. The byte contents come mostly from
 * pattern(), and digests are compared with ones computed separately. Later tests put JsonReader
 * and the entry functions on top of the streams, ending with a whole document written and read
 * back.
 */
#include "engine/cache/bounded_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "engine/cache/cache_document.h"
#include "engine/json/json_reader.h"
#include "engine/records/candidate_records.h"

namespace kld::engine {
namespace {

// A scratch file that goes away with the test.
class TempFile {
 public:
  explicit TempFile(const std::string& content = {}) {
    char name[] = "/tmp/kld-bounded-XXXXXX";
    // mkstemp creates the file and fills in the X's in place, so the path is taken from name
    // afterwards.
    const int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      if (!content.empty()) {
        [[maybe_unused]] auto n = ::write(fd, content.data(), content.size());
      }
      ::close(fd);
    }
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::string read() const {
    std::ifstream f(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Dereferences the result unchecked: the file must still exist and be readable.
  kld::platform::ReadOnlyFile open() const { return *kld::platform::ReadOnlyFile::open(path_); }

 private:
  std::string path_;
};

// Counts the checks and refuses from the `cancel_at`-th one on.
class CountingHook final : public zephrin::block::CancelHook {
 public:
  // The default of -1 never cancels, which leaves a plain counter.
  explicit CountingHook(int cancel_at = -1) : cancel_at_(cancel_at) {}
  bool cancel_requested() const override {
    // The count starts at 0, so cancel_at 1 lets the first check pass and refuses the second.
    const int n = calls_++;
    return cancel_at_ >= 0 && n >= cancel_at_;
  }
  int calls() const { return calls_; }

 private:
  int cancel_at_;
  mutable std::atomic<int> calls_{0};
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The letters run a, h, o, v, c and repeat after 26 bytes. 1 MiB is no multiple of 26, so the
  // second piece starts with y instead of a, and pieces handed out in the wrong order would show.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST(BoundedCacheReader, StepsHashAndCancellationPoints) {
  const std::string content = pattern(200'000);
  TempFile f(content);
  auto file = f.open();
  CountingHook hook;
  BoundedCacheReader r(file, &hook);
  std::string got;
  // Larger than a step, so the step and not the buffer cuts the reads: three of 65,536 bytes, then
  // 3,392. The closing empty read happens at 200,000, which is no multiple of the step, so it adds
  // no check.
  std::vector<std::uint8_t> buf(100'000);
  for (;;) {
    const std::uint64_t before = r.position();
    auto n = bounded_cache_read(r, buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    // A read never crosses a 64 KiB step of the position.
    EXPECT_EQ(before / CACHE_CANCEL_STEP, (before + *n - 1) / CACHE_CANCEL_STEP);
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, content);
  // Asked at 0, 64 Ki, 128 Ki and 192 Ki.
  EXPECT_EQ(hook.calls(), 4);
  EXPECT_EQ(r.finish_digest(), kld::base::sha256(content));
}

// The SHA-256 of a file as sha256sum gives it, in hex.
std::string sha256sum_of(const std::string& path) {
  // The path comes from TempFile and holds no quote character, so single quotes are enough.
  const std::string cmd = "sha256sum '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "could not run sha256sum";
  std::string out;
  for (int c; (c = std::fgetc(p)) != EOF;) out.push_back(static_cast<char>(c));
  const int status = ::pclose(p);
  if (status != 0 || out.size() < 64) return "sha256sum failed: " + out;
  // The digest is the first 64 characters of the output; the file name follows it.
  return out.substr(0, 64);
}

std::string hex_of(const kld::base::Sha256Digest& d) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const auto b : d) {
    // High half first: 0xA7 becomes "a7".
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0xF]);
  }
  return out;
}

// Files around the reader's pieces, read in steps that fall across them: the
// bytes come back whole and the pass's digest is the file's.
TEST(BoundedCacheReader, DigestOfEveryByteAcrossPieces) {
  const std::size_t piece = CACHE_READ_PIECE;
  // The sizes end just before, on and just after a piece edge; the last needs four reads with
  // data, so both halves of the buffer are used twice.
  const std::size_t sizes[] = {0, 1, piece - 1, piece, piece + 1, 2 * piece, 3 * piece + 12'345};
  // With 1,000 the step edge falls inside a request: 65 full reads, then one of 536 bytes. With
  // 100,003 the reader shortens the request to 65,536.
  const std::size_t steps[] = {1'000, 65'536, 100'003};
  for (const std::size_t size : sizes) {
    const std::string content = pattern(size);
    TempFile f(content);
    // Taken from an outside program, so a mistake in the project's own hashing cannot hide by
    // appearing on both sides.
    const std::string expected = sha256sum_of(f.path());
    ASSERT_EQ(expected.size(), 64u) << expected;
    for (const std::size_t step : steps) {
      auto file = f.open();
      BoundedCacheReader r(file, nullptr);
      std::string got;
      std::vector<std::uint8_t> buf(step);
      for (;;) {
        auto n = bounded_cache_read(r, buf);
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      // Compared as a bool so that a failure does not print megabytes of content.
      EXPECT_TRUE(got == content) << "size " << size << " step " << step;
      EXPECT_EQ(hex_of(r.finish_digest()), expected) << "size " << size << " step " << step;
    }
  }
}

// A reader dropped while a piece it read is still being hashed, and one
// asked for its digest part way, with more read after that.
TEST(BoundedCacheReader, DigestPartWayAndDroppedMidPass) {
  const std::string content = pattern(3 * CACHE_READ_PIECE);
  TempFile f(content);
  auto file = f.open();
  {
    BoundedCacheReader r(file, nullptr);
    std::vector<std::uint8_t> buf(4096);
    // Asks for 4,096 bytes, yet the reader fetches and posts a whole 1 MiB piece before the block
    // ends and destroys it.
    ASSERT_TRUE(bounded_cache_read(r, buf));
  }
  // The same open file serves again: a reader keeps its own offset and starts at 0.
  BoundedCacheReader r(file, nullptr);
  std::vector<std::uint8_t> buf(CACHE_CANCEL_STEP);
  std::uint64_t total = 0;
  // Sixteen reads of 64 KiB give 1,048,576 bytes, 10 short of the target, so a seventeenth follows
  // and brings in the second piece. The digest below is thus taken with two of the three pieces
  // read.
  while (total < CACHE_READ_PIECE + 10) {
    auto n = bounded_cache_read(r, buf);
    ASSERT_TRUE(n);
    ASSERT_NE(*n, 0u);
    total += *n;
  }
  // A digest part way leaves the pass's own going on.
  [[maybe_unused]] const auto part = r.finish_digest();
  for (;;) {
    auto n = bounded_cache_read(r, buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
  }
  EXPECT_EQ(r.finish_digest(), kld::base::sha256(content));
}

TEST(BoundedCacheReader, CancelledAtTheNextStep) {
  // A long array of numbers; the run is cancelled at the second check.
  std::string doc = "[";
  while (doc.size() < 150'000) doc += "12345,";
  // The 0 follows the last comma, so the array is well formed and cancellation is the one reason
  // to fail.
  doc += "0]";
  TempFile f(doc);
  auto file = f.open();
  // The check at position 0 passes; the one at 65,536 refuses before more bytes are handed out,
  // which is why the position stays there.
  CountingHook hook(1);
  BoundedCacheReader src(file, &hook);
  JsonReader r(src);
  auto s = r.skip_value();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Source verification cancelled");
  EXPECT_EQ(src.position(), CACHE_CANCEL_STEP);
}

TEST(BoundedCacheReader, TotalLimitExactlyAndOneByteOver) {
  // Not a multiple of the 8,192-byte buffer or of the step, so the limit itself cuts the last
  // read, to 4,464 bytes.
  const std::uint64_t limit = 70'000;
  {
    TempFile f(pattern(limit));
    auto file = f.open();
    BoundedCacheReader r(file, nullptr, limit);
    std::vector<std::uint8_t> buf(8192);
    std::uint64_t total = 0;
    for (;;) {
      auto n = bounded_cache_read(r, buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      total += *n;
    }
    EXPECT_EQ(total, limit);
  }
  TempFile f(pattern(limit + 1));
  auto file = f.open();
  BoundedCacheReader r(file, nullptr, limit);
  std::vector<std::uint8_t> buf(8192);
  // Starts out holding 0, which would read as the end of the file; the do loop therefore reads
  // before it tests.
  std::expected<std::size_t, CacheStreamError> n;
  do {
    n = bounded_cache_read(r, buf);
  } while (n && *n != 0);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "Cache exceeds size limit");
  // The byte beyond the limit is fetched but never handed out or counted.
  EXPECT_EQ(r.position(), limit);
}

// An "entries" array whose second element with its separator and the
// whitespace before it takes `len` bytes.
std::string entries_doc(std::size_t len) {
  const std::string sep = ",\n ";
  // For len 100 the filler is 95 bytes: 3 of separator, 2 quotes and 95 x's make 100.
  return "[\"a\"" + sep + "\"" + std::string(len - sep.size() - 2, 'x') + "\"]";
}

std::expected<std::uint64_t, std::string> count_entries(const std::string& doc,
                                                        std::uint64_t window) {
  TempFile f(doc);
  auto file = f.open();
  BoundedCacheReader src(file, nullptr);
  JsonReader r(src);
  auto n = read_cache_entries(
      r, window, [](JsonReader& rr, std::uint64_t) -> ReadResult { return rr.skip_value(); });
  if (!n) return std::unexpected(n.error().message());
  // Also makes sure nothing but the array is in the document.
  if (auto fin = r.finish(); !fin) return std::unexpected(fin.error().message());
  return *n;
}

TEST(CacheEntries, PerEntryBoundCoversSeparatorAndElement) {
  // The small window keeps the arithmetic easy to follow; the real one makes the element span
  // several 1 MiB pieces and many cancel steps.
  for (std::uint64_t window : {std::uint64_t{100}, CACHE_ENTRY_WINDOW}) {
    // The bound is a position reading must not reach; the closing bracket
    // after the element is read under the next element's bound.
    EXPECT_EQ(count_entries(entries_doc(window), window), 2u);
    // With one byte more, the closing quote lies at the bound itself and may not be read.
    EXPECT_EQ(count_entries(entries_doc(window + 1), window).error(),
              "Cache record or header field exceeds size limit");
  }
}

TEST(BoundedCacheWriter, BuffersAndHonoursTheTotalBudget) {
  TempFile f;
  const int fd = ::open(f.path().c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  const std::string big = pattern(300'000);
  {
    // Exactly the 10 and 300,000 bytes written below, so a single further byte is over.
    BoundedCacheWriter w(fd, 300'010);
    ASSERT_TRUE(w.write("0123456789", 10));
    ASSERT_TRUE(w.write(big.data(), big.size()));
    // Nothing of a write over the budget is taken.
    auto over = w.write("x", 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "Cache exceeds size limit");
    EXPECT_EQ(w.remaining_budget(), 0u);
    // Must come before the descriptor is closed, as bytes may still be waiting in the buffer.
    ASSERT_TRUE(w.flush());
  }
  ::close(fd);
  EXPECT_EQ(f.read(), "0123456789" + big);

  // A value writer with room of its own still fails on the output's total.
  TempFile g;
  const int gd = ::open(g.path().c_str(), O_WRONLY | O_TRUNC);
  BoundedCacheWriter out(gd, 100);
  CacheValueWriter v(out, 200);
  // 150 bytes fit the value's 200 but not the output's 100. The refused write must not be charged
  // to the value either, so 200 remain and the next 100 bytes still go through.
  EXPECT_EQ(v.write(std::string(150, 'v')).error().message(), "Cache exceeds size limit");
  EXPECT_EQ(v.remaining(), 200u);
  ASSERT_TRUE(v.write(std::string(100, 'v')));
  ASSERT_TRUE(out.flush());
  ::close(gd);
  EXPECT_EQ(g.read(), std::string(100, 'v'));
}

TEST(BoundedCacheWriter, SystemWriteFailureIsReported) {
  // This device can be opened for writing, but writes to it fail with ENOSPC.
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  BoundedCacheWriter w(fd);
  // Three bytes fit in the buffer, so the failure shows first at the flush.
  ASSERT_TRUE(w.write("abc", 3));
  auto r = w.flush();
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CacheStreamError::Kind::Io);
  EXPECT_EQ(r.error().message(), kld::platform::IoError::from_errno(ENOSPC).text);
}

// A document written through the cache writer and read back through the
// cache reader, entry by entry.
class EntriesVisitor final : public CacheDocumentVisitor {
 public:
  ReadResult member(JsonReader& r, std::string_view key) override {
    // The value must be consumed even when it is not wanted, or the next key would be read from
    // the middle of it.
    if (key != "entries") return r.skip_value();
    auto n =
        read_cache_entries(r, CACHE_ENTRY_WINDOW, [&](JsonReader& rr, std::uint64_t) -> ReadResult {
          auto c = read_recovery_candidate(rr);
          // An error returned here ends the array; candidates read before it stay in got.
          if (!c) return std::unexpected(c.error());
          got.push_back(std::move(*c));
          return {};
        });
    if (!n) return std::unexpected(n.error());
    return {};
  }
  std::vector<zephrin::fs::RecoveryCandidate> got;
};

TEST(CacheDocument, WrittenAndReadBackThroughTheStreams) {
  std::vector<zephrin::fs::RecoveryCandidate> cands;
  for (int i = 0; i < 300; ++i) {
    zephrin::fs::RecoveryCandidate c;
    c.id = kld::base::uuid_v4();
    // Gives every candidate its own offset (0, 32, 64 and so on), so mixed-up entries would fail
    // the comparison.
    c.filesystem_object = zephrin::fs::FatObject{static_cast<std::uint64_t>(i) * 32};
    c.original_name = "FILE" + std::to_string(i) + ".TXT";
    c.health =
        zephrin::fs::unassessed_health("Metadata only; allocation and content validation deferred");
    cands.push_back(c);
  }
  TempFile f;
  const int fd = ::open(f.path().c_str(), O_WRONLY | O_TRUNC);
  {
    BoundedCacheWriter out(fd);
    ASSERT_TRUE(out.write("{\"format\":", 10));
    ASSERT_TRUE(write_cache_string(out, "KLD session"));
    ASSERT_TRUE(out.write(",\"version\":", 11));
    ASSERT_TRUE(write_cache_u32(out, 8));
    ASSERT_TRUE(out.write(",\"entries\":[", 12));
    for (std::size_t i = 0; i < cands.size(); ++i) {
      if (i != 0) {
        ASSERT_TRUE(out.write(",", 1));
      }
      // Made anew for each candidate, so the entry budget applies to one candidate and not to the
      // whole array.
      CacheValueWriter v(out, CACHE_ENTRY_BUDGET);
      ASSERT_TRUE(serialize_recovery_candidate(cands[i], v));
    }
    ASSERT_TRUE(out.write("]}\n", 3));
    ASSERT_TRUE(out.flush());
  }
  ::close(fd);
  const std::string text = f.read();
  EXPECT_TRUE(text.starts_with("{\"format\":\"KLD session\",\"version\":8,\"entries\":[{\"id\":"));

  auto file = f.open();
  CountingHook hook;
  BoundedCacheReader src(file, &hook);
  JsonReader r(src);
  EntriesVisitor visitor;
  auto doc = read_cache_document(r, visitor);
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_TRUE(r.finish());
  EXPECT_EQ(visitor.got, cands);
  // The text includes the newline after the closing brace, so the digest must cover bytes past the
  // end of the JSON value.
  EXPECT_EQ(src.finish_digest(), kld::base::sha256(text));

  // An array is no document.
  TempFile arr("[]");
  auto afile = arr.open();
  BoundedCacheReader asrc(afile, nullptr);
  JsonReader ar(asrc);
  EntriesVisitor none;
  EXPECT_EQ(read_cache_document(ar, none).error().message(),
            "invalid type: sequence, expected a release scan session object at line 1 column 1");
}

}  // namespace
}  // namespace kld::engine
