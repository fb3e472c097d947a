/*
 * Runs the two-run search over small test volumes and compares its report with the layout that
 * each test built. A test places a fixture file on a TestVolume, whole or split after three
 * clusters, marks clusters allocated or unknown, and lets Search::run derive the allocation and
 * start the search. Input that cannot be searched comes back as an error, while a search that
 * stops early still returns a report with its stop reason. The last test hands
 * find_trailer_clusters a bare byte buffer instead of a volume.
 */
#include "engine/reconstruct/search.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "engine/reconstruct/reconstruct_test_support.h"
#include "zephrin/block/hooked_source_test_support.h"

namespace kld::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using reconstruct_test::fixture;
using reconstruct_test::split_file;
using reconstruct_test::TestVolume;

// Cluster numbers, not byte offsets; volume.offset converts them. A first run of three clusters
// fills 10 to 12.
constexpr std::uint64_t FIRST = 10;
constexpr std::uint64_t SECOND = 40;

// One arranged volume and what to search it for. file, format and first must match what was
// written to the volume, because run builds the allocation from them.
struct Search {
  TestVolume volume;
  Bytes file;
  ReconstructionFormat format = ReconstructionFormat::Jpeg;
  std::uint64_t first = FIRST;

  std::expected<ReconstructionReport, std::string> run(
      const ReconstructionStop& stop = {}, const ReconstructionSearchLimits& limits = {},
      zephrin::block::SharedSource view = nullptr) {
    // A default argument cannot name a member, so null stands for the volume's own source. A test
    // passes another view to make reads fail.
    if (!view) view = volume.source();
    const auto a = volume.allocation(first, file.size(), format, view);
    return search_reconstruction_hypotheses(*view, *volume.fs, a, "row-1", stop, limits);
  }
};

// Every further copy repeats the part after the third cluster, so each one completes the same file
// and counts as a separate hypothesis. With second = 40 and copies = 3 the tails start at clusters
// 40, 80 and 120.
Search split_jpeg(std::uint64_t second = SECOND, std::uint64_t copies = 1) {
  Search s;
  s.file = fixture("t.jpg");
  split_file(s.volume, s.file, FIRST, 3, second);
  for (std::uint64_t k = 1; k < copies; ++k) {
    const std::uint64_t at = second + k * 40;
    s.volume.put(at, std::span<const std::uint8_t>(s.file).subspan(3 * s.volume.cluster));
    // For the copy at cluster 80 this marks 79 and 78, so a second run that starts slightly too
    // early meets a cluster in use.
    s.volume.fs->allocated.insert(at - 1);
    s.volume.fs->allocated.insert(at - 2);
  }
  return s;
}

TEST(ReconstructionSearch, SplitJpegGivesExactlyTheTrueLayout) {
  Search s = split_jpeg();
  ASSERT_FALSE(s.file.empty());
  auto report = s.run();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->stop_reason, STOP_COMPLETED);
  EXPECT_TRUE(report->exhaustive_within_two_run_model);
  EXPECT_EQ(report->contiguous, CONTIGUOUS_NOT_EXAMINED);
  ASSERT_EQ(report->hypotheses.size(), 1u);
  const ReconstructionHypothesis& h = report->hypotheses[0];
  const std::uint64_t u = 3 * s.volume.cluster;
  EXPECT_EQ(h.extents[0], (ReconstructionExtent{s.volume.offset(FIRST), u}));
  EXPECT_EQ(h.extents[1], (ReconstructionExtent{s.volume.offset(SECOND), s.file.size() - u}));
  EXPECT_EQ(h.sha256, kld::base::sha256_hex(s.file));
  EXPECT_EQ(h.fragment_sha256[0], kld::base::sha256_hex(std::span(s.file).first(u)));
  EXPECT_EQ(h.fragment_sha256[1], kld::base::sha256_hex(std::span(s.file).subspan(u)));
  EXPECT_EQ(h.source_offsets[1], std::to_string(s.volume.offset(SECOND)));
  EXPECT_EQ(h.logical_bytes, std::to_string(s.file.size()));
  EXPECT_EQ(h.width, 800u);
  EXPECT_EQ(h.height, 600u);
  // The id joins the first 16 hex digits of the file's SHA-256, the length of the first run (three
  // clusters of 2,048 bytes, 6,144) and the offset of the second. Identical bytes at two places
  // therefore get different ids.
  ASSERT_EQ(h.id.substr(0, 4), "r09-");
  EXPECT_EQ(h.id.substr(4, 16).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(h.id,
            "r09-" + h.sha256.substr(0, 16) + "-6144-" + std::to_string(s.volume.offset(SECOND)));
  EXPECT_EQ(report->allocated_or_unknown_bytes, std::to_string(3 * s.volume.cluster));
  EXPECT_EQ(report->decodes, 1u);
}

TEST(ReconstructionSearch, SecondRunBeforeTheFirstClusterIsAHypothesis) {
  Search s;
  s.file = fixture("t.jpg");
  s.first = 200;
  // The file starts at cluster 200 and continues at 40, so free clusters below the first one must
  // be searched too. extents[0] stays the start of the file, whatever the order on the volume.
  split_file(s.volume, s.file, 200, 3, 40);
  auto report = s.run();
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->hypotheses.size(), 1u);
  EXPECT_EQ(report->hypotheses[0].extents[1].offset, s.volume.offset(40));
  EXPECT_EQ(report->hypotheses[0].sha256, kld::base::sha256_hex(s.file));
}

TEST(ReconstructionSearch, SplitPngGivesItsLayout) {
  Search s;
  s.file = fixture("t.png");
  s.format = ReconstructionFormat::Png;
  split_file(s.volume, s.file, FIRST, 3, 20);
  auto report = s.run();
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->hypotheses.size(), 1u) << report->stop_reason;
  EXPECT_EQ(report->hypotheses[0].sha256, kld::base::sha256_hex(s.file));
  EXPECT_EQ(report->hypotheses[0].evidence,
            reconstruction_evidence_text(ReconstructionFormat::Png));
}

TEST(ReconstructionSearch, ContiguousFileEndsTheSearch) {
  Search s;
  s.file = fixture("t.jpg");
  s.volume.put(FIRST, s.file);
  auto report = s.run();
  ASSERT_TRUE(report) << report.error();
  // A file that validates in one piece ends the search after one validation and one decode. The
  // two-run model was not worked through, so the exhaustive flag stays false.
  EXPECT_EQ(report->stop_reason, STOP_CONTIGUOUS);
  EXPECT_FALSE(report->exhaustive_within_two_run_model);
  EXPECT_EQ(report->contiguous, CONTIGUOUS_PASSES);
  EXPECT_EQ(report->assembled_bytes, std::to_string(s.file.size()));
  EXPECT_TRUE(report->hypotheses.empty());
  EXPECT_EQ(report->validations, 1u);
  EXPECT_EQ(report->decodes, 1u);
}

TEST(ReconstructionSearch, StopReasonsAndWhatTheyKeep) {
  struct Case {
    const char* what;
    std::function<void(Search&)> arrange;
    ReconstructionSearchLimits limits;
    const char* reason;
    std::size_t hypotheses;
  };
  const auto limited = [](auto set) {
    ReconstructionSearchLimits l;
    set(l);
    return l;
  };
  const Bytes jpeg = fixture("t.jpg");
  // With two tails, a budget of one decode, one validation or one file's worth of assembled bytes
  // still yields the first hypothesis and stops at the second; the byte budget is reported under
  // the validation reason. One split, one pair or no time runs out before the true layout is
  // reached. Nine tails stop at eight hypotheses.
  const std::vector<Case> cases = {
      {"nine places for the second run",
       [](Search& s) { s = split_jpeg(SECOND, 9); },
       {},
       STOP_HYPOTHESES,
       8},
      {"one decode allowed", [](Search& s) { s = split_jpeg(SECOND, 2); },
       limited([](auto& l) { l.decodes = 1; }), STOP_DECODES, 1},
      {"one validation allowed", [](Search& s) { s = split_jpeg(SECOND, 2); },
       limited([](auto& l) { l.validations = 1; }), STOP_VALIDATIONS, 1},
      {"room to assemble one file", [&](Search& s) { s = split_jpeg(SECOND, 2); },
       limited([&](auto& l) { l.assembled_bytes = jpeg.size(); }), STOP_VALIDATIONS, 1},
      {"one split allowed", [](Search& s) { s = split_jpeg(); },
       limited([](auto& l) { l.splits = 1; }), STOP_SPLITS, 0},
      {"one pair allowed", [](Search& s) { s = split_jpeg(SECOND, 2); },
       limited([](auto& l) { l.pairs = 1; }), STOP_PAIRS, 0},
      {"no time", [](Search& s) { s = split_jpeg(); }, limited([](auto& l) { l.time = {}; }),
       STOP_CANCELLED_OR_TIME, 0},
      {"first cluster live",
       [](Search& s) {
         s = split_jpeg();
         s.volume.fs->allocated.insert(FIRST);
       },
       {},
       STOP_FIRST_CLUSTER,
       0},
      {"first cluster unknown",
       [](Search& s) {
         s = split_jpeg();
         // Unknown counts like allocated: the search does not begin at a cluster that is not known
         // to be free.
         s.volume.fs->unknown.insert(FIRST);
       },
       {},
       STOP_FIRST_CLUSTER,
       0},
      {"a progressive picture",
       [](Search& s) {
         s.file = fixture("progressive.jpg");
         split_file(s.volume, s.file, FIRST, 3, SECOND);
       },
       {},
       STOP_NO_HEADER,
       0},
      {"a restart-marker picture",
       [](Search& s) {
         s.file = fixture("restart.jpg");
         split_file(s.volume, s.file, FIRST, 3, SECOND);
       },
       {},
       STOP_NO_HEADER,
       0},
      {"the second run overwritten",
       [](Search& s) {
         s = split_jpeg();
         // This overwrites the end-of-image marker too. Finding nothing is then a complete answer,
         // so the reason is STOP_COMPLETED and the exhaustive flag is set.
         std::fill(s.volume.bytes.begin() + static_cast<std::ptrdiff_t>(s.volume.offset(SECOND)),
                   s.volume.bytes.end(), 0x5A);
       },
       {},
       STOP_COMPLETED,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Search s;
    c.arrange(s);
    auto report = s.run({}, c.limits);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->stop_reason, c.reason);
    // The std::string makes this compare characters; two char pointers would compare addresses.
    EXPECT_EQ(report->exhaustive_within_two_run_model, c.reason == std::string(STOP_COMPLETED));
    EXPECT_EQ(report->hypotheses.size(), c.hypotheses);
    // Strictly rising offsets of the second run also rule out duplicates.
    for (std::size_t i = 1; i < report->hypotheses.size(); ++i)
      EXPECT_LT(report->hypotheses[i - 1].extents[1].offset,
                report->hypotheses[i].extents[1].offset);
  }
}

TEST(ReconstructionSearch, FailedReadPublishesNothing) {
  Search s = split_jpeg();
  auto report = s.run({}, {},
                      zephrin::block::testing::failing_when(
                          s.volume.source(), [](std::uint64_t, std::size_t) { return true; },
                          zephrin::block::invalid_data_error("unreadable")));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->stop_reason, STOP_READ_FAILED);
  EXPECT_EQ(report->free_bytes_read, "0");
  EXPECT_TRUE(report->hypotheses.empty());
}

TEST(ReconstructionSearch, CancelLateInThePairLoopDropsWhatWasFound) {
  Search s = split_jpeg(SECOND, 3);
  std::uint64_t asked = 0;
  // This run only counts how often the stop predicate is asked.
  auto full = s.run([&] {
    ++asked;
    return false;
  });
  ASSERT_TRUE(full);
  ASSERT_EQ(full->hypotheses.size(), 3u);
  std::uint64_t left = asked - 3;
  // If the full run asked 100 times, left starts at 97 and the 97th call answers true. Testing for
  // zero first keeps later calls true and prevents a decrement below zero.
  auto cancelled = s.run([&] { return left == 0 || --left == 0; });
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->stop_reason, STOP_CANCELLED_EMPTY);
  EXPECT_FALSE(cancelled->exhaustive_within_two_run_model);
  EXPECT_TRUE(cancelled->hypotheses.empty());
}

TEST(ReconstructionSearch, UnusableInputsAreErrors) {
  const Bytes jpeg = fixture("t.jpg");
  struct Case {
    const char* what;
    std::function<void(ReconstructionAllocation&, TestVolume&)> change;
    const char* error;
  };
  // Each change spoils one property of an allocation. 2,097,153 is one byte over 2 MiB, and 512 is
  // a quarter of a 2,048-byte cluster, so adding or subtracting it leaves the cluster grid.
  const std::vector<Case> cases = {
      {"scope end overflows", [](auto& a, auto&) { a.scope_offset = UINT64_MAX - 100; },
       SEARCH_SCOPE_OVERFLOW},
      {"one cluster long", [](auto& a, auto& v) { a.expected_bytes = v.cluster; },
       SEARCH_UNSUPPORTED},
      {"over 2 MiB", [](auto& a, auto&) { a.expected_bytes = 2'097'153; }, SEARCH_UNSUPPORTED},
      {"no allocation map", [](auto&, auto& v) { v.fs->map = false; }, SEARCH_UNSUPPORTED},
      {"first cluster before the scope",
       [](auto& a, auto& v) {
         a.scope_offset = v.offset(FIRST + 1);
         a.scope_length -= 2 * v.cluster;
       },
       SEARCH_UNSUPPORTED},
      {"first cluster misaligned", [](auto& a, auto&) { a.first_offset += 512; },
       SEARCH_UNSUPPORTED},
      {"scope not whole clusters", [](auto& a, auto&) { a.scope_length -= 512; },
       SEARCH_UNSUPPORTED},
      {"scope past the view", [](auto& a, auto& v) { a.scope_offset = v.offset(2); },
       SEARCH_UNSUPPORTED},
      {"view base overflows", [](auto& a, auto&) { a.view_base = UINT64_MAX - 1'000; },
       SEARCH_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestVolume v;
    split_file(v, jpeg, FIRST, 3, SECOND);
    auto view = v.source();
    auto a = v.allocation(FIRST, jpeg.size(), ReconstructionFormat::Jpeg, view);
    c.change(a, v);
    auto report = search_reconstruction_hypotheses(*view, *v.fs, a, "row", {}, {});
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), c.error);
  }
}

TEST(ReconstructionSearch, TrailerClustersByLastClusterPosition) {
  const std::array<std::uint8_t, 2> eoi{0xFF, 0xD9};
  Bytes scope(8 * 512, 0);
  // Length 1,000: the last cluster holds 488 bytes, so EOI ends at 488.
  for (std::uint64_t cluster : {1, 5}) {
    scope[cluster * 512 + 486] = 0xFF;
    scope[cluster * 512 + 487] = 0xD9;
  }
  scope[3 * 512 + 100] = 0xFF;  // elsewhere in a cluster: not a tail
  scope[3 * 512 + 101] = 0xD9;
  auto tails = find_trailer_clusters(scope, 512, 1'000, eoi, {});
  ASSERT_TRUE(tails);
  // Each result is one above the cluster's index in the buffer: markers in clusters 1 and 5 give 2
  // and 6.
  EXPECT_EQ(*tails, (std::vector<std::uint64_t>{2, 6}));
  // A length that ends one byte into a cluster leaves no room for 2 bytes.
  auto none = find_trailer_clusters(scope, 512, 1'025, eoi, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A stopped call yields no list at all, which differs from the empty list above.
  EXPECT_FALSE(find_trailer_clusters(scope, 512, 1'000, eoi, [] { return true; }));
}

}  // namespace
}  // namespace kld::engine
