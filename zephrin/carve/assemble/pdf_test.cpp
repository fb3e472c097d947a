#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zephrin/carve/assemble/case_table_test_support.h"
#include "zephrin/carve/assemble/formats.h"
#include "zephrin/carve/carve_test_support.h"

namespace zephrin::carve {
namespace {

using namespace zephrin::carve::testing;
using VS = ValidationStatus;

const std::string BODY =
    "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\nxref\n0 1\ntrailer\n<< /Size 1 >>\n"
    "startxref\n9\n";

std::string with_eof(std::string s, std::string_view after = "\n") {
  return s + "%%EOF" + std::string(after);
}

std::vector<ValidationCheck> ended(std::uint64_t revisions, std::uint64_t length,
                                   bool startxref = true, std::string_view version = "1.4") {
  return {pass("header", "%PDF-" + std::string(version)),
          startxref ? pass("trailer", "startxref precedes the final %%EOF")
                    : fail("trailer", "no startxref before the final %%EOF"),
          pass("%%EOF", std::to_string(revisions) + " revision(s), ends at " +
                            std::to_string(length) + " bytes")};
}

std::string linearized(std::uint64_t declared_shift) {
  // The /L value counts the whole file; it is patched once the length is known.
  std::string head =
      "%PDF-1.6\n1 0 obj\n<< /Linearized 1 /L 0000000000 /H [ 1 2 ] /N 1 >>\nendobj\n";
  std::string doc = with_eof(head + "2 0 obj\n<< >>\nendobj\nstartxref\n0\n");
  const std::string number = fmt::format("{:010}", doc.size() + declared_shift);
  doc.replace(doc.find("/L ") + 3, 10, number);
  return doc;
}

TEST(PdfValidator, EveryEndingAndRefusal) {
  const std::string one = with_eof(BODY);
  const std::string updated =
      with_eof(with_eof(with_eof(BODY) + "xref\n0 1\ntrailer\n<< >>\nstartxref\n9\n") +
               "3 0 obj\n<< >>\nendobj\nstartxref\n9\n");
  const std::string followed = with_eof(BODY) + "%PDF-1.7\nsecond document";
  const std::string crlf = with_eof(BODY, "\r\n") + "\x01\x02 foreign bytes";
  const std::string comment = with_eof(with_eof(BODY) + "% a comment line\nstartxref\n1\n");
  const std::string no_startxref = with_eof("%PDF-1.3\n1 0 obj\n<< >>\nendobj\n");
  const std::string truncated = "%PDF-1.5\n1 0 obj\n<< >>\nendobj\n2 0 obj\n<< >>\nendobj\nxre";
  const std::string no_objects = "%PDF-1.5\nnothing that ends here at all";
  const std::string lin_ok = linearized(0);
  const std::string lin_bad = linearized(4000);
  const std::string odd_version = with_eof("%PDF-\xff\xfe.0\nstartxref\n0\n");

  const std::vector<Case> cases = {
      {"one revision", text_bytes(one), object(one.size(), true, VS::Valid, ended(1, one.size()))},
      {"two incremental updates", text_bytes(updated),
       object(updated.size(), true, VS::Valid, ended(3, updated.size()))},
      {"a second document right behind", text_bytes(followed),
       object(one.size(), true, VS::Valid, ended(1, one.size()))},
      {"CR LF then foreign bytes", text_bytes(crlf),
       object(one.size() + 1, true, VS::Valid, ended(1, one.size() + 1))},
      {"a comment continues the document", text_bytes(comment),
       object(comment.size(), true, VS::Valid, ended(2, comment.size()))},
      {"no startxref before the end", text_bytes(no_startxref),
       object(no_startxref.size(), true, VS::Damaged, ended(1, no_startxref.size(), false, "1.3"))},
      {"linearized, /L at the end", text_bytes(lin_ok + "trailing junk"),
       object(lin_ok.size(), true, VS::Valid,
              {pass("header", "%PDF-1.6"),
               pass("linearization",
                    fmt::format("/L declares {} bytes and %%EOF sits there", lin_ok.size()))})},
      {"linearized, /L wrong", text_bytes(lin_bad + std::string(5000, ' ')),
       object(lin_bad.size(), true, VS::Damaged,
              {pass("header", "%PDF-1.6"),
               fail("linearization", fmt::format("/L declares {} bytes but no %%EOF is there",
                                                 lin_bad.size() + 4000)),
               pass("trailer", "startxref precedes the final %%EOF"),
               pass("%%EOF", fmt::format("1 revision(s), ends at {} bytes", lin_bad.size()))})},
      {"linearized, /L past the window", text_bytes(linearized(4000)),
       object(lin_bad.size(), true, VS::Valid, ended(1, lin_bad.size(), true, "1.6"))},
      {"truncated: ends at the last endobj", text_bytes(truncated),
       object(truncated.rfind("endobj") + 6, false, VS::Damaged,
              {pass("header", "%PDF-1.5"),
               fail("%%EOF",
                    "no end-of-file marker within the size limit; the document is truncated or "
                    "fragmented")})},
      {"truncated without objects: the window", text_bytes(no_objects + std::string(100, 'x')),
       object(60, false, VS::Damaged,
              {pass("header", "%PDF-1.5"),
               fail("%%EOF",
                    "no end-of-file marker within the size limit; the document is truncated or "
                    "fragmented")}),
       60},
      {"version bytes not UTF-8", text_bytes(odd_version),
       object(odd_version.size(), true, VS::Valid,
              ended(1, odd_version.size(), true, "\uFFFD\uFFFD."))},
      {"not a PDF", text_bytes("%PDF_1.4 nothing"), no_object()},
      {"fewer than 5 bytes", text_bytes("%PDF"), no_object()},
  };
  for (const auto& c : cases) expect_case(validate_pdf, c);
}

// A document with thousands of continuing markers ends after at most 4,096
// of them.
TEST(PdfValidator, MarkerWalkIsBounded) {
  std::string doc = BODY;
  for (int i = 0; i < 5000; ++i) doc += "%%EOF\nxref\n";
  auto got = run_validator(validate_pdf, text_bytes(doc), 0, NO_LIMIT);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->checks.back().detail,
            fmt::format("4096 revision(s), ends at {} bytes", BODY.size() + 4096 * 11 - 5));
  EXPECT_TRUE((*got)->end_found);
}

// The end searches look at borrowed windows and ask the run's cancel check
// once per window, never copying a window per step; a cancel request ends
// the search.
TEST(PdfValidator, EndSearchPollsCancelPerWindowAndReadsNoLargeBuffer) {
  const std::uint64_t size = 8 * 1024 * 1024;
  std::vector<std::uint8_t> bytes = text_bytes("%PDF-1.4\n");
  bytes.resize(size, 'x');
  auto source = std::make_shared<FaultySource>(bytes);
  CountingCancel polls;
  CarveRegionReader reader = new_region_reader(source, &polls);
  auto got = validate_pdf(reader, 0, size);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->length, size);
  EXPECT_FALSE((*got)->end_found);
  // 32 windows for the marker search and 32 for the last-endobj search.
  const std::uint64_t windows = size / REGION_WINDOW;
  EXPECT_GE(polls.polls(), windows);
  EXPECT_LE(polls.polls(), 2 * windows + 4);
  EXPECT_LE(source->largest_read(), REGION_WINDOW);
  EXPECT_LE(reader.fetched_bytes, 2 * size + 2 * REGION_WINDOW);

  CountingCancel stop(5);
  CarveRegionReader stopped = new_region_reader(source, &stop);
  auto cancelled = validate_pdf(stopped, 0, size);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "carving cancelled");
  EXPECT_EQ(stop.polls(), 5u);

  // Cancelled in the last-endobj search, after the marker search is done.
  CountingCancel late(windows + 3);
  CarveRegionReader late_reader = new_region_reader(source, &late);
  auto late_result = validate_pdf(late_reader, 0, size);
  ASSERT_FALSE(late_result.has_value());
  EXPECT_EQ(late_result.error().message(), "carving cancelled");
}

}  // namespace
}  // namespace zephrin::carve
