// The retrying chunk reader, the region reader and its searches, and the
// validators tied to no single format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zephrin/carve/carve_test_support.h"
#include "zephrin/carve/chunk_reader.h"
#include "zephrin/carve/region_reader.h"
#include "zephrin/carve/validator.h"

namespace zephrin::carve {
namespace {

using testing::FaultySource;
using testing::random_bytes;
using zephrin::health::StructuredFormat;

constexpr std::uint64_t MIB = 1'048'576;

// Wraps the bytes in a source whose reads fail with an I/O error where they touch a `bad` range;
// without ranges it reads normally.
std::shared_ptr<FaultySource> faulty(std::vector<std::uint8_t> bytes,
                                     std::vector<FaultySource::Range> bad = {}) {
  return std::make_shared<FaultySource>(std::move(bytes), std::move(bad));
}

TEST(UnreadableRanges, PushAndMerge) {
  UnreadableList l;
  push_unreadable_range(l, 100, 10);
  push_unreadable_range(l, 110, 5);  // touches: lengthened
  // The list ends at 115 here, so a range at 200 leaves a gap and starts an entry of its own.
  push_unreadable_range(l, 200, 1);
  EXPECT_EQ(l, (UnreadableList{{100, 15}, {200, 1}}));

  // Unsorted on purpose. {0, 20} and {15, 10} overlap and end at 25; {50, 10} and {60, 1} touch.
  // The empty range at 100 has no neighbour to join and survives, and the last one keeps its
  // length of 10 although its end saturates.
  UnreadableList m{{50, 10}, {0, 20}, {15, 10}, {60, 1}, {100, 0}, {UINT64_MAX - 2, 10}};
  merge_unreadable_ranges(m);
  EXPECT_EQ(m, (UnreadableList{{0, 25}, {50, 11}, {100, 0}, {UINT64_MAX - 2, 10}}));
  // The range covers 4,096 to 12,288, of which the first 4,096 bytes lie before the end at 8,192.
  EXPECT_EQ(unreadable_overlap({{4096, 8192}}, 0, 8192), 4096u);
  // Five bytes from each range: 5 to 10 and 20 to 25.
  EXPECT_EQ(unreadable_overlap({{0, 10}, {20, 10}}, 5, 25), 10u);
}

TEST(ChunkReader, UnreadableSixtyFourKibIsZeroFilledAndRecordedOnce) {
  auto bytes = random_bytes(2 * MIB, 7);
  // The bad range is exactly one aligned 64 KiB piece, so the pieces on both sides of it succeed
  // on the first retry level.
  auto src = faulty(bytes, {{MIB, 65'536}});
  // Filled with 0xAA so that zeros found later must have been written by the reader.
  std::vector<std::uint8_t> buf(2 * MIB, 0xAA);
  UnreadableList l;
  auto got = read_chunk_with_retry(*src, 0, buf, l, 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 2 * MIB);
  // Merging makes the expected list independent of how many pushes recorded the area.
  merge_unreadable_ranges(l);
  EXPECT_EQ(l, (UnreadableList{{MIB, 65'536}}));
  EXPECT_TRUE(std::all_of(buf.begin() + MIB, buf.begin() + MIB + 65'536,
                          [](std::uint8_t b) { return b == 0; }));
  // The good bytes before and after the bad piece must be the source's own, at their original
  // positions.
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + MIB, bytes.begin()));
  EXPECT_TRUE(std::equal(buf.begin() + MIB + 65'536, buf.end(), bytes.begin() + MIB + 65'536));
}

TEST(ChunkReader, SmallBadSectorCostsOnlyItsFourKib) {
  auto bytes = random_bytes(MIB, 8);
  // One bad byte fails the whole read, then the 64 KiB piece from 262,144, then the 4 KiB block
  // from 299,008 (73 * 4,096). The neighbouring blocks are read normally.
  auto src = faulty(bytes, {{300'000, 1}});
  std::vector<std::uint8_t> buf(MIB);
  UnreadableList l;
  ASSERT_TRUE(read_chunk_with_retry(*src, 0, buf, l, 0));
  merge_unreadable_ranges(l);
  EXPECT_EQ(l, (UnreadableList{{299'008, 4'096}}));  // the 4 KiB block holding it
}

TEST(ChunkReader, DeadAreaIsWrittenOffAfterFourWhollyUnreadablePieces) {
  // All 64 pieces of 64 KiB are dead; the first four are tried and the other 60 are zeroed unread.
  auto src = faulty(random_bytes(4 * MIB, 9), {{0, 4 * MIB}});
  std::vector<std::uint8_t> buf(4 * MIB, 0xAA);
  UnreadableList l;
  auto got = read_chunk_with_retry(*src, 0, buf, l, 0);
  ASSERT_TRUE(got);
  // Unreadable bytes count as placed, so the result is the full length and not a short read.
  EXPECT_EQ(*got, 4 * MIB);
  merge_unreadable_ranges(l);
  EXPECT_EQ(l, (UnreadableList{{0, 4 * MIB}}));
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0; }));
  // The whole chunk; four 64 KiB pieces, each read whole and then in four
  // 4 KiB blocks before the rest of the piece is written off; then nothing:
  // the cost does not grow with the size of the dead area.
  EXPECT_EQ(src->reads(), 1u + 4u * (1u + 4u));
}

TEST(ChunkReader, ReadsGoInPiecesOfAtMostSixteenMib) {
  auto bytes = random_bytes(40 * MIB, 10);
  auto src = faulty(bytes);
  // The buffer is larger than one source read may be, so fill has to loop and join the pieces
  // without a gap.
  std::vector<std::uint8_t> buf(40 * MIB);
  UnreadableList l;
  auto got = read_chunk_with_retry(*src, 0, buf, l, 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 40 * MIB);
  EXPECT_LE(src->largest_read(), zephrin::block::MAX_READ_BYTES);
  // A split made for size is not a retry and must leave no unreadable range.
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(buf, bytes);
}

TEST(ChunkReader, OtherBlockErrorsEndTheRead) {
  // The third argument marks a byte at 4,096 that is refused with permission denied instead of an
  // I/O error.
  auto src = std::make_shared<FaultySource>(
      random_bytes(MIB, 1), std::vector<FaultySource::Range>{}, FaultySource::Range{4096, 1});
  std::vector<std::uint8_t> buf(MIB);
  UnreadableList l;
  auto got = read_chunk_with_retry(*src, 0, buf, l, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CarveError::Kind::Block);
  // The block error's text must come through unchanged, so that the caller sees the real cause.
  EXPECT_EQ(got.error().message(), zephrin::block::BlockError::permission_denied().message());
  // Past the end the source answers out of bounds: also not retried.
  std::vector<std::uint8_t> past(10);
  EXPECT_FALSE(read_chunk_with_retry(*src, MIB - 5, past, l, 0));
  EXPECT_TRUE(l.empty());
}

TEST(RegionReader, BoundsAtTheRegionEnd) {
  auto src = faulty(random_bytes(10'000, 2));
  auto r = new_region_reader(src, nullptr);
  EXPECT_EQ(r.region_end, 10'000u);
  // An empty read right at the end is allowed: 10,000 + 0 does not pass the region end. One byte
  // more, below, does.
  auto empty = region_read_at(r, 10'000, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto past = region_read_at(r, 10'000, 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), CarveError::region_end(10'000, 1, 10'000));
  auto last = region_read_at(r, 9'990, 10);
  ASSERT_TRUE(last);
  EXPECT_TRUE(std::equal(last->begin(), last->end(), src->bytes().begin() + 9'990));
  // A wrapping sum would give 1 and pass the bounds check; the saturated one stays above
  // region_end.
  EXPECT_FALSE(region_read_at(r, UINT64_MAX, 2));  // saturating end
  // Clipped to the 5 bytes between 9,995 and the end at 10,000.
  auto most = read_at_most(r, 9'995, 100);
  ASSERT_TRUE(most);
  EXPECT_EQ(most->size(), 5u);
  // An offset past the end gives an empty result, not an error, and the remaining length must not
  // wrap below zero.
  EXPECT_TRUE(read_at_most(r, 20'000, 100)->empty());
}

TEST(RegionReader, WindowIsSharedAndLargeReadsBypassIt) {
  auto src = faulty(random_bytes(2 * MIB, 3));
  auto r = new_region_reader(src, nullptr);
  // This 16-byte read fills a whole window from 1,000 on, and the next one, at 2,000, is answered
  // from it.
  ASSERT_TRUE(region_read_at(r, 1'000, 16));
  ASSERT_TRUE(region_read_at(r, 2'000, 16));
  EXPECT_EQ(src->reads(), 1u);
  EXPECT_EQ(r.window_start, 1'000u);
  EXPECT_EQ(r.window.size(), REGION_WINDOW);
  EXPECT_EQ(r.fetched_bytes, REGION_WINDOW);
  // 500 lies before the window's start, so the window is refilled from there even though most of
  // the bytes were cached.
  ASSERT_TRUE(region_read_at(r, 500, 16));
  EXPECT_EQ(src->reads(), 2u);
  EXPECT_EQ(r.window_start, 500u);
  // 300,000 bytes exceed the window of 262,144, so they go straight into the result's own buffer
  // and leave the window as it was.
  auto big = region_read_at(r, 600'000, 300'000);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 300'000u);
  EXPECT_TRUE(std::equal(big->begin(), big->end(), src->bytes().begin() + 600'000));
  EXPECT_EQ(r.window_start, 500u);  // untouched
  // Two window fills plus the direct read; fetched_bytes counts what was fetched, not the few
  // bytes asked for.
  EXPECT_EQ(r.fetched_bytes, 2 * REGION_WINDOW + 300'000);
  // The same two bytes in both orders: big-endian takes the byte at 500 as the high half,
  // little-endian the one at 501.
  auto u16 = region_fixed<2>(r, 500);
  ASSERT_TRUE(u16);
  EXPECT_EQ(u16->be16<0>(), (src->bytes()[500] << 8) | src->bytes()[501]);
  EXPECT_EQ(u16->le16<0>(), (src->bytes()[501] << 8) | src->bytes()[500]);
}

// Bytes the source holds whole become the window without a read and count as
// fetched all the same; a window reaching past them is read.
TEST(RegionReader, BytesTheSourceHoldsAreLookedAtInPlace) {
  auto bytes = faulty(random_bytes(2 * MIB, 8));
  // Three windows' worth are held from 100,000 on. Windows start at the requested offset, so a
  // request at 100,010 still ends well inside.
  bytes->hold({100'000, 3 * REGION_WINDOW});
  auto r = new_region_reader(bytes, nullptr);
  auto view = region_view_at(r, 100'000 + 10, 64);
  ASSERT_TRUE(view);
  // Equal addresses show that the view points into the source's memory and not at a copy.
  EXPECT_EQ(view->data(), bytes->bytes().data() + 100'010);
  EXPECT_EQ(bytes->reads(), 0u);
  EXPECT_EQ(r.fetched_bytes, REGION_WINDOW);
  // Just past the first window: the next one is held too.
  const std::uint64_t second = 100'010 + REGION_WINDOW;
  // `second` is the first offset the window from 100,010 no longer covers, which forces a new
  // window.
  auto fixed = region_fixed<4>(r, second);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->u8<0>(), bytes->bytes()[second]);
  EXPECT_EQ(bytes->reads(), 0u);
  EXPECT_EQ(r.fetched_bytes, 2 * REGION_WINDOW);
  // The window from here would end past what is held: read.
  const std::uint64_t third = 100'000 + 3 * REGION_WINDOW - REGION_WINDOW / 2;
  // This window starts half a window before the end of the held bytes, so held_at can't supply all
  // of it and the reader's own buffer is filled.
  auto past = region_read_at(r, third, 1000);
  ASSERT_TRUE(past);
  EXPECT_TRUE(std::equal(past->begin(), past->end(), bytes->bytes().begin() + third));
  EXPECT_EQ(bytes->reads(), 1u);
  EXPECT_EQ(r.fetched_bytes, 3 * REGION_WINDOW);
  // A moved reader keeps its window.
  CarveRegionReader moved = std::move(r);
  // The window is now a span over `filled`. Moving the vector hands over its heap buffer, so the
  // span still points at live bytes and no new read is needed.
  auto again = region_view_at(moved, third, 1000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::equal(again->begin(), again->end(), past->begin()));
  EXPECT_EQ(bytes->reads(), 1u);
}

TEST(RegionReader, UnreadableBytesReadAsZerosAndAreListed) {
  // 100 bad bytes at the start of a 4 KiB block cost the whole block, 8,192 to 12,288.
  auto src = faulty(random_bytes(MIB, 4), {{8192, 100}});
  auto r = new_region_reader(src, nullptr);
  auto b = region_read_at(r, 4096, 8192);
  ASSERT_TRUE(b);
  // The request starts at 4,096, so the bad block is the second half of the result.
  EXPECT_TRUE(std::all_of(b->begin() + 4096, b->end(), [](std::uint8_t x) { return x == 0; }));
  merge_unreadable_ranges(r.unreadable);
  EXPECT_EQ(r.unreadable, (UnreadableList{{8192, 4096}}));
}

TEST(FindForward, WindowsBordersZerosAndCancel) {
  std::vector<std::uint8_t> bytes(3 * REGION_WINDOW, 0x11);
  const std::uint8_t needle[] = {'E', 'O', 'F', '!'};
  // Straddles the first window border (windows overlap by 3 bytes).
  std::copy(std::begin(needle), std::end(needle), bytes.begin() + REGION_WINDOW - 2);
  auto src = faulty(bytes);
  auto r = new_region_reader(src, nullptr);
  auto f = find_forward(r, needle, 0, UINT64_MAX, is_all_zero);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (FindResult{FindResult::Kind::Found, REGION_WINDOW - 2}));
  // A match that ends past `to` is not one.
  auto cut = find_forward(r, needle, 0, REGION_WINDOW + 1, is_all_zero);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->kind, FindResult::Kind::NotFound);
  // A needle longer than what is left: not found.
  auto tail = find_forward(r, needle, 3 * REGION_WINDOW - 2, UINT64_MAX, is_all_zero);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->kind, FindResult::Kind::NotFound);
  // An empty needle would match everywhere; it has to be reported as not found.
  const std::uint8_t none[1] = {};
  EXPECT_EQ(find_forward(r, std::span(none, 0), 0, UINT64_MAX, is_all_zero)->kind,
            FindResult::Kind::NotFound);

  std::vector<std::uint8_t> zeros(100 + 2 * REGION_WINDOW, 0);
  // The only byte that isn't zero lies before the search start at 100. The first window is
  // therefore all zeros and the stop check ends the search at its start.
  zeros[50] = 7;
  auto zsrc = faulty(zeros);
  auto zr = new_region_reader(zsrc, nullptr);
  auto stopped = find_forward(zr, needle, 100, UINT64_MAX, is_all_zero);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, (FindResult{FindResult::Kind::Stopped, 100}));

  // Cancelled before the search begins. No stop check is passed, so the error can come from the
  // cancel hook alone.
  zephrin::block::FlagCancelHook cancel;
  cancel.cancel();
  auto cr = new_region_reader(zsrc, &cancel);
  auto c = find_forward(cr, needle, 0, UINT64_MAX, nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), CarveError::with_message(SEARCH_CANCELLED));
}

TEST(FindForward, FollowsTheCachedWindowInsteadOfRefillingPerMatch) {
  // One 0x01 every 1,000 bytes over 2 MiB: each search starts just past the
  // previous match; the bytes are fetched about once, not once per match.
  std::vector<std::uint8_t> bytes(2 * MIB, 0);
  for (std::size_t i = 0; i < bytes.size(); i += 1000) bytes[i] = 1;
  auto src = faulty(bytes);
  auto r = new_region_reader(src, nullptr);
  const std::uint8_t one[] = {1};
  std::uint64_t pos = 0, found = 0;
  for (;;) {
    auto f = find_forward(r, one, pos, UINT64_MAX, nullptr);
    ASSERT_TRUE(f);
    if (f->kind != FindResult::Kind::Found) break;
    EXPECT_EQ(f->position % 1000, 0u);
    ++found;
    // One past the match, so that the same byte isn't found again.
    pos = f->position + 1;
  }
  // Rounded up because offset 0 has a match too: 2,097,152 bytes give 2,098 matches, the last at
  // 2,097,000.
  EXPECT_EQ(found, (2 * MIB + 999) / 1000);
  // A refill for each match would read about 2,098 windows of 256 KiB, far above this bound.
  EXPECT_LT(src->bytes_read(), 3 * 2 * MIB);
}

TEST(GenericValidators, HeaderOnlyAndHeaderFooter) {
  auto src = faulty(random_bytes(1'000, 5));
  auto r = new_region_reader(src, nullptr);
  auto h = validate_header_only(r, 990, 100);
  ASSERT_TRUE(h && *h);
  // The limit is 100, but just 10 bytes remain after 990. Below, the limit of 4 is the smaller
  // one, and an offset past the end gives length 0.
  EXPECT_EQ((*h)->length, 10u);
  EXPECT_EQ((*h)->status, ValidationStatus::Unknown);
  EXPECT_FALSE((*h)->end_found);
  EXPECT_EQ((*validate_header_only(r, 990, 4))->length, 4u);
  EXPECT_EQ((*validate_header_only(r, 2'000, 4))->length, 0u);

  std::vector<std::uint8_t> bytes(600'000, 0x22);
  const std::uint8_t footer[] = {'E', 'N', 'D'};
  std::copy(std::begin(footer), std::end(footer), bytes.begin() + 5'000);
  auto fsrc = faulty(bytes);
  auto fr = new_region_reader(fsrc, nullptr);
  auto found = validate_header_footer(fr, 1'000, 1'000'000, footer, 4);
  ASSERT_TRUE(found && *found);
  // The footer's own three bytes belong to the object: 5,000 + 3 - 1,000.
  EXPECT_EQ((*found)->length, 4'003u);
  EXPECT_EQ((*found)->status, ValidationStatus::Valid);
  EXPECT_EQ((*found)->checks[1].detail, "footer found 4003 bytes in");
  // The footer starts 4,000 bytes in, beyond the limit of 3,000, so the object is cut at the limit
  // and marked damaged.
  auto limited = validate_header_footer(fr, 1'000, 3'000, footer, 4);
  EXPECT_EQ((*limited)->length, 3'000u);
  EXPECT_EQ((*limited)->checks[1].detail, "footer not found within the size limit");
  EXPECT_EQ((*limited)->status, ValidationStatus::Damaged);

  std::vector<std::uint8_t> wiped(1'000'000, 0);
  // The data ends at 10,000, but the first window still holds some of it and isn't all zeros; the
  // stop comes one window later, and the reported length includes the zeros between.
  std::fill(wiped.begin(), wiped.begin() + 10'000, 0x33);
  auto wsrc = faulty(wiped);
  auto wr = new_region_reader(wsrc, nullptr);
  auto z = validate_header_footer(wr, 0, 900'000, footer, 4);
  ASSERT_TRUE(z && *z);
  // Windows of 256 KiB from offset 4, overlapping by 2 bytes: the second one
  // is all zeros.
  EXPECT_EQ((*z)->length, 4 + REGION_WINDOW - 2);
  EXPECT_FALSE((*z)->checks[1].passed);
  EXPECT_EQ((*z)->checks[1].detail,
            "the data becomes zero-filled 262146 bytes in, before any footer: the file ends there");
}

TEST(GenericValidators, FinishAtRegionEnd) {
  ValidatorResult past = std::unexpected(CarveError::region_end(10, 20, 25));
  // No check passed yet, so nothing identifies an object and the result is "none" rather than an
  // error.
  EXPECT_EQ(finish_at_region_end(past, 5, 25, {}), ValidatorResult(std::nullopt));
  auto damaged = finish_at_region_end(past, 5, 25, {{"SOI", true, "x"}});
  ASSERT_TRUE(damaged && *damaged);
  // From the object's start at 5 to the region end at 25.
  EXPECT_EQ((*damaged)->length, 20u);
  EXPECT_EQ((*damaged)->status, ValidationStatus::Damaged);
  EXPECT_EQ((*damaged)->checks.back(),
            (ValidationCheck{"region end", false,
                             "the structure runs past the end of the scanned region"}));
  // An error other than the region end must come back unchanged, even with checks already
  // recorded.
  ValidatorResult other = std::unexpected(CarveError::overflow());
  EXPECT_EQ(finish_at_region_end(other, 5, 25, {{"SOI", true, "x"}}), other);
}

TEST(StructuredBridge, CarveBindingRefusesUnreadableBytesAndClipsAtTheEnd) {
  auto src = faulty(random_bytes(MIB, 6), {{100'000, 10}});
  auto r = new_region_reader(src, nullptr);
  CarveStructuredSource s(r, 90'000);
  // Offsets in this binding count from the object's start, so its end is the source's length less
  // 90,000.
  EXPECT_EQ(s.source_end(), MIB - 90'000);
  auto ok = s.fetch(0, 100);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(std::equal(ok->begin(), ok->end(), src->bytes().begin() + 90'000));
  // The chunk reader returned zeros for the bad sector; the binding refuses
  // any read that touches the range nonetheless.
  auto bad = s.fetch(10'000, 8'000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().io_error().message(), "Unreadable structured format range");
  auto past = s.fetch(MIB, 1);
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().is_unexpected_end());

  // A start past the source's end must give a length of 0, not a wrapped difference.
  CarveStructuredSource beyond(r, 2 * MIB);
  EXPECT_EQ(beyond.source_end(), 0u);
  zephrin::health::StructuredReader reader(beyond, beyond.source_end(), 1'000);
  auto first = reader.read_at(0, 1);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "structure exceeds source");
}

TEST(ValidatorRegistry, KindsMapToTheirValidators) {
  auto table = build_signature_table();
  // All zeros, shared by the loop and the two generic validators below.
  auto r = new_region_reader(faulty(std::vector<std::uint8_t>(1'000, 0)), nullptr);
  for (const auto& s : table) {
    auto v = make_validator(s);
    ASSERT_NE(v, nullptr) << s.id;
    // Zeros are no object of any built-in type.
    auto out = v->validate(r, 0, s.max_size);
    ASSERT_TRUE(out) << s.id << ": " << out.error().message();
    // "No object" is a success without a value; an error here would mean that the validator failed
    // to run.
    EXPECT_FALSE(out->has_value()) << s.id;
  }
  EXPECT_NE(format_validator(ValidatorKind::Jpeg), nullptr);
  // HeaderOnly has no format validator of its own, yet make_validator still builds one for it, as
  // the next lines show.
  EXPECT_EQ(format_validator(ValidatorKind::HeaderOnly), nullptr);
  auto header_only = new_carve_signature("h", "H", "h", {}, 0, 50, ValidatorKind::HeaderOnly);
  auto v = make_validator(header_only)->validate(r, 980, 50);
  // The limit is 50, but the source ends 20 bytes after 980.
  EXPECT_EQ((*v)->length, 20u);
  auto footer = new_carve_signature("f", "F", "f", {}, 0, 50, ValidatorKind::HeaderFooter);
  // A one-byte zero footer matches the very first byte of the zeros, giving the shortest object,
  // of length 1.
  footer.footer = std::vector<std::uint8_t>{0};
  auto fv = make_validator(footer)->validate(r, 0, 50);
  ASSERT_TRUE(fv && *fv);
  EXPECT_EQ((*fv)->length, 1u);
}

}  // namespace
}  // namespace zephrin::carve
