/*
 * Checks the bounded reader, the format dispatch, the checksum helpers and the step that turns
 * validator results into health checks. The reader tests use small fake sources, so they can claim
 * huge sizes or raise errors without real data. The mapping tests feed hand-made results to
 * structured_check_from_result(), and only the last test runs a real validator through
 * StructuredChecker.
 */
#include "zephrin/health/validate/structured.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zephrin/health/checker.h"

namespace zephrin::health {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Serves zeros for any range and records what was fetched.
class RecordingSource final : public StructuredSource {
 public:
  // Set by a test between two reads to act as a cancelled operation.
  bool stop = false;
  // Pairs of offset and length in call order. The reader refuses a bad range before it calls
  // fetch(), so a refused read leaves no entry here.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> fetched;
  bool stop_requested() override { return stop; }
  StructuredResult<Bytes> fetch(std::uint64_t offset, std::uint64_t len) override {
    fetched.emplace_back(offset, len);
    return Bytes(static_cast<std::size_t>(len), 0);
  }
};

TEST(HealthStructuredReader, ReadsUpToSourceEndExactly) {
  Bytes data(100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  SpanStream stream(data);
  StreamStructuredSource source(stream);
  StructuredReader r(source, 100, 1'000);
  // 90 + 10 equals the source end of 100, which is still allowed: the end is exclusive. The next
  // read ends at 101 and fails.
  auto ok = r.read_at(90, 10);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0], 90);
  auto past = r.read_at(91, 10);
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().is_unexpected_end());
  EXPECT_EQ(past.error().message(), "structure exceeds source");
  // The refused read was not counted: it failed before the counters.
  EXPECT_EQ(r.read_count(), 1u);
  EXPECT_EQ(r.bytes_read(), 10u);
}

TEST(HealthStructuredReader, BudgetChecksInOrder) {
  RecordingSource src;
  {
    // With the largest possible source end, no range here can count as truncated, so each refusal
    // comes from the overflow check or a fixed ceiling.
    StructuredReader r(src, UINT64_MAX, UINT64_MAX);
    EXPECT_EQ(r.limit(), STRUCTURED_MAX_END);  // capped at 64 MiB
    auto overflow = r.read_at(UINT64_MAX, 2);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error(), StructuredError::malformed("offset overflow"));
    // An overflowing range is refused before the counters, like one beyond the source end.
    EXPECT_EQ(r.read_count(), 0u);
    // One byte past 64 MiB: refused, but counted.
    auto far = r.read_at(STRUCTURED_MAX_END - 10, 11);
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error().tag(), StructuredError::Tag::LimitReached);
    EXPECT_EQ(r.read_count(), 1u);
    // The 11 refused bytes were charged all the same, because the counters move before the
    // ceilings are tested.
    EXPECT_EQ(r.bytes_read(), 11u);
    // Ends exactly at 64 MiB, the last position allowed, one byte less than the refused read
    // above.
    EXPECT_TRUE(r.read_at(STRUCTURED_MAX_END - 10, 10));
    // Larger than 1 MiB per read.
    auto big = r.read_at(0, STRUCTURED_MAX_READ + 1);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().tag(), StructuredError::Tag::LimitReached);
    EXPECT_TRUE(r.read_at(0, STRUCTURED_MAX_READ));
  }
  {
    // The range lies inside the 1,000 byte source, so the error must be the limit and not an
    // unexpected end.
    StructuredReader r(src, 1'000, 100);
    auto over = r.read_at(0, 101);  // the bytes exist, the budget is 100
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().tag(), StructuredError::Tag::LimitReached);
    EXPECT_EQ(over.error().message(), "Structured format validation limit reached");
  }
  {
    StructuredReader r(src, 1'000, 1'000);
    // The source is shared with the blocks above, so their fetches are cleared before counting.
    src.fetched.clear();
    // Reads of zero bytes use no byte budget, which leaves the number of reads as the only limit
    // that can run out. All 262,144 reads pass and the next one is refused.
    for (std::uint64_t i = 0; i < STRUCTURED_MAX_READS; ++i) ASSERT_TRUE(r.read_at(0, 0)) << i;
    auto last = r.read_at(0, 0);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().tag(), StructuredError::Tag::LimitReached);
    EXPECT_EQ(src.fetched.size(), STRUCTURED_MAX_READS);  // the refused read fetched nothing
  }
}

TEST(HealthStructuredReader, StopRequestInterruptsTheNextRead) {
  RecordingSource src;
  StructuredReader r(src, 100, 100);
  ASSERT_TRUE(r.read_at(0, 1));
  src.stop = true;
  // The range is valid and within budget, so only the stop request can refuse it. It appears as an
  // Io error of kind Interrupted, not as a tag of its own.
  auto stopped = r.read_at(1, 1);
  ASSERT_FALSE(stopped);
  ASSERT_EQ(stopped.error().tag(), StructuredError::Tag::Io);
  EXPECT_EQ(stopped.error().io_error().kind(), StreamError::Kind::Interrupted);
  // stop_check() asks the source directly, without a read and without touching the counters.
  EXPECT_TRUE(r.stop_check());
}

TEST(HealthStructuredReader, ReadThroughPieces) {
  RecordingSource src;
  StructuredReader r(src, 1'000'000, 1'000'000);
  // An empty range succeeds without any fetch.
  EXPECT_TRUE(r.read_through(10, 10));
  EXPECT_TRUE(src.fetched.empty());
  auto reversed = r.read_through(10, 9);
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error(), StructuredError::malformed("reversed range"));
  // 200,000 bytes are three pieces of 65,536, which reach 196,608, and a last piece of 3,392.
  ASSERT_TRUE(r.read_through(0, 200'000));
  EXPECT_EQ(src.fetched, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                             {0, 65'536}, {65'536, 65'536}, {131'072, 65'536}, {196'608, 3'392}}));
  // Skipped bytes count against the budget.
  StructuredReader small(src, 1'000'000, 100'000);
  // The first piece fits into the budget of 100,000. The second would bring the total to 131,072,
  // so the skip stops there with the limit error.
  auto out = small.read_through(0, 200'000);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().tag(), StructuredError::Tag::LimitReached);
}

TEST(HealthStructuredReader, StreamErrorsPassThroughUnchanged) {
  class Failing final : public ByteStream {
   public:
    StreamResult<std::uint64_t> read(std::span<std::uint8_t>) override {
      return std::unexpected(StreamError::other("device gone"));
    }
    // Seeking succeeds, so the error under test can only come from read().
    StreamResult<std::uint64_t> seek(SeekFrom) override { return 0; }
  } failing;
  StreamStructuredSource source(failing);
  StructuredReader r(source, 100, 100);
  auto e = r.read_at(0, 4);
  ASSERT_FALSE(e);
  // Compares the whole error, which shows that the source and the reader neither replace nor
  // reword what the stream reported.
  EXPECT_EQ(e.error(), StructuredError::io(StreamError::other("device gone")));
}

TEST(HealthStructuredFormat, IdsAndDispatch) {
  // Written out again in enum order, so that a swapped or missing entry in the id table is
  // noticed.
  const char* ids[] = {"psd",  "ogg", "gzip",    "tar", "ole", "flac",
                       "ebml", "mp3", "mpeg-ts", "cab", "dxf"};
  for (std::size_t i = 0; i < STRUCTURED_FORMAT_COUNT; ++i)
    EXPECT_EQ(structured_format_id(static_cast<StructuredFormat>(i)), ids[i]);
  // Dispatching an unknown format byte is refused, never undefined.
  RecordingSource src;
  // 200 fits the enum's underlying byte, so the cast is well defined even though no enumerator has
  // that value.
  auto r = validate_structured(static_cast<StructuredFormat>(200), 10, 10, src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tag(), StructuredError::Tag::Unsupported);
}

TEST(HealthCrc32, IeeeValueAndPieces) {
  const std::string check = "123456789";
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(check.data()),
                                      check.size());
  // The standard check value of this CRC for the text "123456789".
  EXPECT_EQ(crc32_ieee(bytes), 0xCBF43926u);
  Crc32Hasher h;
  // Split into 4 and 5 bytes: feeding the data in pieces must give the same value as one pass.
  h.update(bytes.first(4));
  h.update(bytes.subspan(4));
  EXPECT_EQ(h.value(), 0xCBF43926u);
  EXPECT_EQ(h.total_length(), 9u);
  // Empty input gives 0, which is also the starting value of Crc32Hasher.
  EXPECT_EQ(crc32_ieee({}), 0u);
}

TEST(HealthFoldBeBytes, KeepsTheLastEightBytes) {
  EXPECT_EQ(fold_be_bytes({}), 0u);
  EXPECT_EQ(fold_be_bytes({0x01, 0x02}), 0x0102u);
  // Nine bytes go in, and the first one, 0xAA, is dropped.
  EXPECT_EQ(fold_be_bytes({0xAA, 1, 2, 3, 4, 5, 6, 7, 8}), 0x0102030405060708u);
}

// The checker's view of every validator result.
TEST(HealthCheckStructured, MapsEveryResult) {
  Bytes content(1'000, 0);
  // The only non-zero byte, and the two tar cases depend on it. After a structure of 600 bytes the
  // other 400 are all zero and count as padding; after one of 0 bytes the remainder includes this
  // byte and does not.
  content[0] = 1;
  SpanStream stream(content);
  // Makes a successful result in which only length and status vary. The tests compare the length
  // with the content length of 1,000 to decide whether the structure reaches the end.
  auto outcome = [](std::uint64_t length, ValidationStatus status = ValidationStatus::MostlyValid) {
    return StructuredResult<StructuredOutcome>(StructuredOutcome{
        "doc", "Word-like compound document", "doc", "covered text", length, status});
  };
  struct Case {
    const char* name;
    StructuredFormat format;
    // Given to the mapping directly; no validator runs, so the format matters only for the rules
    // specific to tar and MPEG-TS.
    StructuredResult<StructuredOutcome> result;
    std::uint64_t content_len;
    ValidationCheck check;
    ValidationStatus status;
    // Whether a file type is expected to be reported. It is, even when the structure ends short of
    // the content, since the part that validated still identifies the type.
    bool detection;
  } cases[] = {
      {"unsupported",
       StructuredFormat::Ebml,
       std::unexpected(StructuredError::unsupported("EBML DocType")),
       1'000,
       {"unsupported structure", false, "EBML DocType"},
       ValidationStatus::Unknown,
       false},
      {"truncated",
       StructuredFormat::Ole,
       std::unexpected(StructuredError::io(unexpected_end("structure exceeds source"))),
       1'000,
       {"structure", false, "Truncated structure"},
       ValidationStatus::Damaged,
       false},
      {"budget",
       StructuredFormat::Ole,
       std::unexpected(StructuredError::limit_reached()),
       1'000,
       {"validation budget", false, "Structured format validation limit reached"},
       ValidationStatus::Unknown,
       false},
      {"malformed",
       StructuredFormat::Ole,
       std::unexpected(StructuredError::malformed("CFB header")),
       1'000,
       {"structure", false, "CFB header"},
       ValidationStatus::Damaged,
       false},
      {"to the end",
       StructuredFormat::Ole,
       outcome(1'000),
       1'000,
       {"structure boundary", true, "covered text"},
       ValidationStatus::MostlyValid,
       true},
      {"gzip valid to the end",
       StructuredFormat::Gzip,
       outcome(1'000, ValidationStatus::Valid),
       1'000,
       {"structure boundary", true, "covered text"},
       ValidationStatus::Valid,
       true},
      {"packets to the end",
       StructuredFormat::MpegTs,
       outcome(1'000),
       1'000,
       {"packet run", true, "covered text"},
       ValidationStatus::MostlyValid,
       true},
      {"short of the end",
       StructuredFormat::Ole,
       outcome(600),
       1'000,
       {"structure boundary", false,
        "Additional bytes or chained members beyond first validated extent"},
       ValidationStatus::Unknown,
       true},
      {"packets short of the end",
       StructuredFormat::MpegTs,
       outcome(600),
       1'000,
       {"structure boundary", false,
        "Additional bytes or chained members beyond first validated extent"},
       ValidationStatus::Unknown,
       true},
      {"tar followed by zeros",
       StructuredFormat::Tar,
       outcome(600),
       1'000,
       {"structure boundary", true, "covered text"},
       ValidationStatus::MostlyValid,
       true},
      {"tar followed by one non-zero byte",
       StructuredFormat::Tar,
       outcome(0),
       1'000,
       {"structure boundary", false,
        "Additional bytes or chained members beyond first validated extent"},
       ValidationStatus::Unknown,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = structured_check_from_result(c.format, c.result, stream, c.content_len, 1'000);
    ASSERT_TRUE(r.has_value());
    // Compares the whole list, so an additional check would fail the test as well.
    EXPECT_EQ(r->result.checks, std::vector<ValidationCheck>{c.check});
    EXPECT_EQ(r->result.status, c.status);
    EXPECT_EQ(r->detection.has_value(), c.detection);
  }
  auto det =
      structured_check_from_result(StructuredFormat::Ole, outcome(1'000), stream, 1'000, 1'000);
  // The detection takes its three texts from the outcome's id, description and extension.
  EXPECT_EQ(det->detection, (FileTypeDetection{"doc", "Word-like compound document", "doc"}));

  // Tar padding is only read within its bounds: limit below the content, or
  // more than 1 MiB of padding, does not count as ending at the end.
  auto low_limit =
      structured_check_from_result(StructuredFormat::Tar, outcome(600), stream, 1'000, 999);
  // The same 600 byte tar passed above with a limit of 1,000. With 999 the zeros up to the end may
  // not all be read, so the boundary check fails.
  EXPECT_FALSE(low_limit->result.checks[0].passed);

  // An I/O error other than an unexpected end is the checker's own error.
  auto io = structured_check_from_result(
      StructuredFormat::Ole, std::unexpected(StructuredError::io(StreamError::other("gone"))),
      stream, 1'000, 1'000);
  // Unlike an unexpected end, which becomes a Damaged result, this error says nothing about the
  // file and so yields no result at all.
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error(), StreamError::other("gone"));
}

TEST(HealthCheckStructured, CheckerRunsTheFormatsValidator) {
  Bytes content(64, 0);
  SpanStream stream(content);
  StructuredChecker checker(StructuredFormat::Flac);
  EXPECT_EQ(checker.format_id(), "flac");
  // 64 zero bytes are enough data and the budget is ample, so the validator refuses them for their
  // content. Its fixed text must arrive unchanged as the detail of the one check.
  auto r = checker.check(stream, content.size(), 1'000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, ValidationStatus::Damaged);
  ASSERT_EQ(r->checks.size(), 1u);
  EXPECT_EQ(r->checks[0], (ValidationCheck{"structure", false, "FLAC STREAMINFO first"}));
}

}  // namespace
}  // namespace zephrin::health
