// The JPEG walker's steps in marker segments and scan data, and its rules.
#include "zephrin/format/jpeg.h"

#include <gtest/gtest.h>

#include "zephrin/format/format_test_support.h"

namespace zephrin::format {
namespace {

using testing::Builder;
using testing::CountingWindow;
using S = JpegStep;

struct Seen {
  JpegStep step;
  std::uint64_t offset;
  std::uint8_t code;
  bool operator==(const Seen&) const = default;
};

// Steps until an end of image, an error or a step that ends the walk.
std::vector<Seen> steps(Window& window, std::uint64_t limit_end, JpegRules rules = {},
                        std::uint64_t from = 2) {
  JpegWalker walker(window, from, limit_end, rules);
  std::vector<Seen> out;
  for (int i = 0; i < 100; ++i) {
    auto ev = walker.next();
    EXPECT_TRUE(ev) << ev.error().message();
    if (!ev) break;
    out.push_back({ev->step, ev->offset, ev->code});
    if (ev->step != S::Fill && ev->step != S::Standalone && ev->step != S::Segment &&
        ev->step != S::ScanData && ev->step != S::ScanEnd)
      break;
  }
  return out;
}

Builder image_head() {
  Builder b;
  b.u8(0xFF).u8(0xD8);                                                               // 0
  b.u8(0xFF).u8(0x01);                                                               // 2: TEM
  b.u8(0xFF);                                                                        // 4: fill
  b.u8(0xFF).u8(0xE0).be16(4).u8(0xAA).u8(0xBB);                                     // 5: APP0
  b.u8(0xFF).u8(0xC0).be16(11).u8(8).be16(50).be16(100).u8(1).u8(1).u8(0x11).u8(0);  // 11
  b.u8(0xFF).u8(0xDA).be16(8).u8(1).u8(1).u8(0).u8(0).u8(0x3F).u8(0);                // 24
  return b;  // scan data from 34
}

TEST(JpegWalker, MarkersScanDataAndTheEnd) {
  Builder b = image_head();
  b.u8(0x12).u8(0x34).u8(0xFF).u8(0x00);  // 34: stuffed zero at 36
  b.u8(0x56).u8(0xFF).u8(0xD3);           // 38: restart marker at 39
  b.u8(0xFF).u8(0xFF).u8(0xC4);           // 41: fill bytes at 41, 42; DHT at 42
  b.be16(4).u8(0).u8(0);                  // 44
  b.u8(0xFF).u8(0xDA).be16(2);            // 48: a second scan
  b.u8(0x9A).u8(0xFF).u8(0xD9);           // 52: EOI at 53
  const auto jpeg = b.take();
  EXPECT_TRUE(is_jpeg_start(jpeg));
  SpanWindow window(jpeg);
  EXPECT_EQ(steps(window, jpeg.size()), (std::vector<Seen>{{S::Standalone, 2, 0x01},
                                                           {S::Fill, 4, 0xFF},
                                                           {S::Segment, 5, 0xE0},
                                                           {S::Segment, 11, 0xC0},
                                                           {S::Segment, 24, 0xDA},
                                                           {S::ScanData, 36, 0x00},
                                                           {S::ScanData, 39, 0xD3},
                                                           {S::ScanData, 41, 0xFF},
                                                           {S::ScanEnd, 42, 0xC4},
                                                           {S::Segment, 42, 0xC4},
                                                           {S::Segment, 48, 0xDA},
                                                           {S::EndOfImage, 53, 0xD9}}));

  JpegWalker walker(window, 2, jpeg.size(), {});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(walker.next());
  auto sof = walker.next();
  ASSERT_TRUE(sof);
  EXPECT_TRUE(is_jpeg_start_of_frame(sof->code));
  EXPECT_EQ(sof->length, 11u);
  EXPECT_EQ(walker.position(), 24u);
  auto size = walker.frame_size(*sof);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->height, 50u);
  EXPECT_EQ(size->width, 100u);
  ASSERT_TRUE(walker.next());
  EXPECT_TRUE(walker.in_scan());
  EXPECT_EQ(walker.position(), 34u);

  for (std::uint8_t k : {0xC4, 0xC8, 0xCC, 0xD0, 0xBF}) EXPECT_FALSE(is_jpeg_start_of_frame(k));
  for (std::uint8_t k : {0xC0, 0xC2, 0xC9, 0xCF}) EXPECT_TRUE(is_jpeg_start_of_frame(k));
}

TEST(JpegWalker, FaultsAndRules) {
  // A stray byte, a bad length, an end marker outside scan data.
  const std::vector<std::uint8_t> stray = {0xFF, 0xD8, 0xFF, 0x01, 0x12, 0x34};
  SpanWindow s(stray);
  EXPECT_EQ(steps(s, stray.size()),
            (std::vector<Seen>{{S::Standalone, 2, 0x01}, {S::NotMarker, 4, 0x12}}));
  const std::vector<std::uint8_t> bad_len = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01};
  SpanWindow bl(bad_len);
  JpegWalker bad(bl, 2, bad_len.size(), {});
  auto ev = bad.next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->step, S::BadLength);
  EXPECT_EQ(ev->length, 1u);
  EXPECT_EQ(bad.position(), 2u);

  // An inner SOI: a marker without a length, or a segment with one.
  const std::vector<std::uint8_t> inner = {0xFF, 0xD8, 0xFF, 0xD8, 0x00,
                                           0x04, 0x00, 0x00, 0xFF, 0xD9};
  SpanWindow in(inner);
  EXPECT_EQ(steps(in, inner.size()),
            (std::vector<Seen>{{S::Standalone, 2, 0xD8}, {S::NotMarker, 4, 0x00}}));
  EXPECT_EQ(steps(in, inner.size(), {.inner_start_is_standalone = false}),
            (std::vector<Seen>{{S::Segment, 2, 0xD8}, {S::EndOfImage, 8, 0xD9}}));

  // A marker that cannot follow scan data, and the limit end inside it.
  Builder b = image_head();
  b.u8(0x11).u8(0xFF).u8(0xDB).u8(0x22).u8(0xFF).u8(0xD9);
  const auto scan = b.take();
  SpanWindow sw(scan);
  EXPECT_EQ(steps(sw, scan.size()).back(), (Seen{S::ScanBadMarker, 35, 0xDB}));
  EXPECT_EQ(steps(sw, 36).back(), (Seen{S::ScanPastLimit, 36, 0}));  // FF is the last byte
  EXPECT_EQ(steps(sw, 35).back(), (Seen{S::ScanPastLimit, 35, 0}));  // no FF at all
}

TEST(JpegWalker, ScanDataWithoutMarkerBytesStopsAtAFullPiece) {
  Builder b = image_head();
  b.fill(300, 0x00).u8(0xFF).u8(0xD9);
  const auto jpeg = b.take();
  CountingWindow window(jpeg, 128);
  EXPECT_EQ(steps(window, jpeg.size()).back(), (Seen{S::ScanStopped, 34, 0}));
  // A short last piece is not a reason to stop.
  CountingWindow wide(jpeg, 1'024);
  EXPECT_EQ(steps(wide, jpeg.size()).back(), (Seen{S::EndOfImage, 334, 0xD9}));
  // The search asks the window's stop request once per piece.
  CountingWindow stopped(jpeg, 128, 1);
  JpegWalker scan(stopped, 2, jpeg.size(), {});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(scan.next());
  ASSERT_TRUE(scan.in_scan());
  EXPECT_EQ(stopped.polls(), 0u);  // marker steps never ask
  auto cancelled = scan.next();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), WindowError::Kind::Stopped);
  EXPECT_EQ(stopped.polls(), 1u);
}

}  // namespace
}  // namespace zephrin::format
