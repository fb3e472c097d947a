// The PDF end walk: linearized length, end-of-file markers and what follows
// them, the last endobj, and the trailer before an end.
#include "zephrin/format/pdf.h"

#include <gtest/gtest.h>

#include "zephrin/format/format_test_support.h"

namespace zephrin::format {
namespace {

using testing::CountingWindow;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PdfWalker, LinearizedLengthAndContinuation) {
  EXPECT_EQ(pdf_linearized_length(bytes_of("<< /Linearized 1 /L 12345 /H")), 12345u);
  EXPECT_FALSE(pdf_linearized_length(bytes_of("<< /L 12345 /Linearized 1 >>")));
  EXPECT_FALSE(pdf_linearized_length(bytes_of("<< /Linearized 1 /L x")));
  EXPECT_FALSE(pdf_linearized_length(bytes_of("/Linearized /L 99999999999999999999")));

  const struct {
    std::string_view tail;
    bool continues;
  } rows[] = {
      {"xref\n0 1", true},
      {"\r\n trailer <<", true},
      {"startxref\n9", true},
      {"% comment", true},
      {"%PDF-1.7", false},
      {"12 0 obj", true},
      {"12  0   obj <<", true},
      {"12 0 R", false},
      {"12\n0 obj", false},
      {"\x01\x02 foreign", false},
      {"", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(pdf_continues_document(bytes_of(r.tail)), r.continues) << r.tail;
}

TEST(PdfWalker, MarkersAndWhatFollowsThem) {
  const std::string doc =
      "%PDF-1.4\nbody\n%%EOF\r\nxref\n%%EOF\n\n\n%%EOF";  // markers at 14, 26, 34
  const auto bytes = bytes_of(doc + "\x01 foreign");
  SpanWindow window(bytes);
  PdfMarkerWalker walker(window, 8, bytes.size(), 10);
  std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>> seen;
  for (;;) {
    auto m = walker.next();
    ASSERT_TRUE(m);
    if (!*m) break;
    seen.emplace_back((*m)->offset, (*m)->end, (*m)->continues);
  }
  EXPECT_EQ(seen, (std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>>{
                      {14, 21, true}, {26, 33, true}, {34, 39, false}}));

  // At most max_markers; a marker at the very end continues nothing.
  PdfMarkerWalker bounded(window, 8, bytes.size(), 1);
  ASSERT_TRUE(*bounded.next());
  EXPECT_FALSE(*bounded.next());
  const auto at_end = bytes_of(doc);
  SpanWindow ew(at_end);
  PdfMarkerWalker last(ew, 30, at_end.size(), 10);
  auto m = last.next();
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->end, at_end.size());
  EXPECT_FALSE((*m)->continues);
}

TEST(PdfWalker, LastEndobjAndTrailer) {
  std::string doc = "%PDF-1.5\n";
  doc += std::string(300, 'x') + "endobj" + std::string(20, 'y') + "endob";
  const auto bytes = bytes_of(doc);
  CountingWindow window(bytes, 100);
  auto last = pdf_last_endobj_end(window, 0, bytes.size());
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, 9u + 300 + 6);
  EXPECT_EQ(window.polls(), 4u);  // pieces of 100 that overlap by 5
  auto none = pdf_last_endobj_end(window, 320, bytes.size());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  CountingWindow stopping(bytes, 100, 2);
  EXPECT_EQ(pdf_last_endobj_end(stopping, 0, bytes.size()).error().kind(),
            WindowError::Kind::Stopped);

  const auto t = bytes_of("startxref\n1\n%%EOF\nstartxref\n 42 junk");
  SpanWindow tw(t);
  auto trailer = pdf_trailer(tw, 0, t.size());
  ASSERT_TRUE(trailer);
  EXPECT_TRUE(trailer->eof_marker);
  EXPECT_EQ(trailer->last_startxref, 18u);
  EXPECT_EQ(std::string(trailer->after_startxref().begin(), trailer->after_startxref().end()),
            "\n 42 junk");
  // Never before the start, PDF_TRAILER_LEN bytes at the most.
  auto from_start = pdf_trailer(tw, 11, t.size());
  ASSERT_TRUE(from_start);
  EXPECT_EQ(from_start->bytes.size(), t.size() - 11);
  EXPECT_EQ(from_start->last_startxref, 7u);
  std::vector<std::uint8_t> big(5'000, ' ');
  SpanWindow bw(big);
  auto tail = pdf_trailer(bw, 0, big.size());
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->bytes.size(), PDF_TRAILER_LEN);
  EXPECT_FALSE(tail->eof_marker);
  EXPECT_FALSE(tail->last_startxref);
  EXPECT_TRUE(tail->after_startxref().empty());
}

}  // namespace
}  // namespace zephrin::format
