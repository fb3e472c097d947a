/*
 * Tests the MP3 header parser directly and the whole validator through byte streams built in
 * memory. Most cases start from a valid stream made by the support builders, change one field, and
 * give expect_cases a name, the bytes and the expected outcome text. A success is written with ok
 * and the accepted length, so it also checks where the validator stops; a refusal gives the error
 * kind and message. Because the validator checks in a fixed order, a changed stream has to stay
 * valid up to the check it aims at, or another message would come first.
 */
#include "zephrin/health/validate/mp3.h"

#include "zephrin/health/validate/mp3_test_support.h"
#include "zephrin/health/validate/validate_test_support.h"

namespace zephrin::health::testing {
namespace {

// Writes n bits of value at bit position `bit` of the side information.
void side_bits(Bytes& frame, std::size_t bit, unsigned n, std::uint32_t value) {
  // Bits go in most significant first, as Layer III side information stores them, and zeros are
  // written as well as ones, so earlier contents of the field do not matter. Bit 0 is the first
  // bit after the 4-byte header: bit 20 lands at b = 52, which is byte 6 with mask 0x08.
  for (unsigned i = 0; i < n; ++i) {
    const std::size_t b = 4 * 8 + bit + i;
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (b % 8));
    if ((value >> (n - 1 - i)) & 1)
      frame[b / 8] |= mask;
    else
      frame[b / 8] &= static_cast<std::uint8_t>(~mask);
  }
}

// MPEG-1 stereo, granule 0, channel 0 fields.
constexpr std::size_t GR0 = 20;
// Offsets count from the start of the side information. The first 20 bits are shared by the whole
// frame: 9 for the reach back into the reservoir, 3 private and 8 for scale factor sharing. TABLE0
// and REGION0 hold only while the window switching bit is clear, because a set bit gives the bits
// after it another layout.
constexpr std::size_t PART23 = GR0, BIG_VALUES = GR0 + 12, WINDOW_SWITCHING = GR0 + 33;
constexpr std::size_t TABLE0 = GR0 + 34, REGION0 = GR0 + 49;

// Puts an Info frame in front of the given frames and declares the true byte total, starting from
// the 417 bytes of the Info frame itself. The frame count is passed through unchecked, so the
// caller has to keep it in step with the list: three audio frames go with 4, or with 3 if the Info
// frame is left out.
Bytes stream_with_audio(std::initializer_list<Bytes> frames, std::uint32_t declared) {
  std::uint32_t bytes = 417;
  for (const auto& f : frames) bytes += static_cast<std::uint32_t>(f.size());
  Bytes out = xing_frame(declared, bytes);
  for (const auto& f : frames) append(out, f);
  return out;
}

// Applies the change to a fresh default frame, so no case can affect another. The change must keep
// the length at 417 for the rest of the stream to stay aligned.
Bytes frame_with(auto&& change) {
  Bytes f = mp3_frame();
  change(f);
  return f;
}

// The expected lengths are whole-number divisions. MPEG-1 gives 144 * 128,000 / 44,100 = 417, and
// the padding bit in 0x92 adds one byte for 418; MPEG-2 uses the factor 72, so 72 * 64,000 /
// 24,000 = 192. Each refusal below changes one byte of the valid header FF FB 90 44 or drops its
// last byte.
TEST(HealthMp3, FrameHeaders) {
  auto h = parse_mp3_frame_header(Bytes{0xFF, 0xFB, 0x90, 0x44});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->frame_length, 417u);
  EXPECT_EQ(h->sample_rate, 44'100u);
  EXPECT_EQ(h->side_info_length, 32u);
  EXPECT_EQ(parse_mp3_frame_header(Bytes{0xFF, 0xFB, 0x92, 0x44})->frame_length, 418u);
  auto mono2 = parse_mp3_frame_header(Bytes{0xFF, 0xF3, 0x84, 0xC4});  // MPEG-2, 64 kbit/s, 24 kHz
  ASSERT_TRUE(mono2);
  EXPECT_EQ(mono2->sample_rate, 24'000u);
  EXPECT_EQ(mono2->side_info_length, 9u);
  EXPECT_EQ(mono2->frame_length, 192u);
  EXPECT_EQ(parse_mp3_frame_header(Bytes{0xFF, 0xE3, 0x84, 0xC4})->sample_rate, 12'000u);  // 2.5
  // Turns either result into text. A header that parses by mistake shows up as "parsed" in the
  // failed comparison, and the error is never read from a successful result.
  auto fail = [](Bytes b) {
    auto r = parse_mp3_frame_header(b);
    return r ? std::string("parsed") : describe(std::unexpected(r.error()));
  };
  EXPECT_EQ(fail({0xFF, 0xFB, 0x90}), "malformed: MP3 Layer III sync");
  EXPECT_EQ(fail({0xFF, 0xFD, 0x90, 0x44}), "malformed: MP3 Layer III sync");          // Layer II
  EXPECT_EQ(fail({0xFF, 0xEB, 0x90, 0x44}), "malformed: MP3 reserved header fields");  // version 01
  EXPECT_EQ(fail({0xFF, 0xFB, 0xF0, 0x44}), "malformed: MP3 reserved header fields");  // bitrate 15
  EXPECT_EQ(fail({0xFF, 0xFB, 0x9C, 0x44}), "malformed: MP3 reserved header fields");  // rate 3
  EXPECT_EQ(fail({0xFF, 0xFB, 0x90, 0x46}), "malformed: MP3 reserved header fields");  // emphasis 2
  EXPECT_EQ(fail({0xFF, 0xFA, 0x90, 0x44}), "unsupported: MP3 free-format or protected frame");
  EXPECT_EQ(fail({0xFF, 0xFB, 0x00, 0x44}), "unsupported: MP3 free-format or protected frame");
  // MPEG-2.5 at 8 kbit/s and 12 kHz: 48 bytes, room for 9 + 4.
  EXPECT_TRUE(parse_mp3_frame_header(Bytes{0xFF, 0xE3, 0x18, 0xC4}));
}

TEST(HealthMp3, StreamsAndTheirEnds) {
  // Both streams hold one Info frame and 20 audio frames. The first declares 21 and the second 20,
  // and both have to pass, since the count may include the Info frame or leave it out.
  const Bytes counted = mp3_stream(20);        // declaration counts the Xing frame
  const Bytes uncounted = mp3_stream(20, 20);  // or not
  const Bytes tagged =
      cat({id3v2(3, {id3_frame("TIT2", text("\x03title")), id3_frame("TXXX", Bytes(128, 'x'))}, 50),
           mp3_stream(5)});
  const Bytes tagged4 =
      cat({id3v2(4, {id3_frame("TIT2", text("\x03title"), 4)}, 0), mp3_stream(5)});
  // The declared size covers the 128-byte trailer while the count of 6 covers only the frames, so
  // the walk has to recognise the trailer by its "TAG" and not try to parse it as a frame.
  Bytes with_v1 = xing_frame(6, 417 * 6 + 128);
  for (int i = 0; i < 5; ++i) append(with_v1, mp3_frame());
  append(with_v1, cat({text("TAG"), Bytes(125, ' ')}));
  // Padding makes the frame length vary within one stream: 417 + 418 + 417 + 418 = 1,670 bytes.
  // The walk must take each length from that frame's own header; steps of 417 would lose sync
  // after the first padded frame.
  const Bytes padded = stream_with_audio(
      {mp3_frame(MP3_B1, 0x92, MP3_B3, 418), mp3_frame(), mp3_frame(MP3_B1, 0x92, MP3_B3, 418)}, 4);
  // The case with 300 trailing bytes expects the length of the declared stream and not of the
  // source, because the declaration decides where the file ends.
  expect_cases(
      StructuredFormat::Mp3,
      {
          {"Xing counted", counted, ok("mp3", counted.size())},
          {"Xing not counted", uncounted, ok("mp3", uncounted.size())},
          {"ID3v2.3 with padding", tagged, ok("mp3", tagged.size())},
          {"ID3v2.4", tagged4, ok("mp3", tagged4.size())},
          {"ID3v1 inside the extent", with_v1, ok("mp3", with_v1.size())},
          {"bytes after the extent", cat({counted, Bytes(300, 0xAB)}), ok("mp3", counted.size())},
          {"no TOC",
           [] {
             Bytes b = xing_frame(3, 417 * 3, false);
             append(b, mp3_frame());
             append(b, mp3_frame());
             return b;
           }(),
           ok("mp3", 417 * 3)},
          {"padded frames", padded, ok("mp3", padded.size())},
      });
}

TEST(HealthMp3, DeclarationAndWalkRefusals) {
  // The Info tag starts at 36, after the 4-byte header and 32 bytes of side information. Field 4
  // holds the flags, 8 the frame count, 12 the byte count, and the TOC starts at 16. The stream is
  // taken by value, so each case edits its own copy.
  auto set_xing = [](Bytes b, std::size_t field, std::uint32_t v) {
    put_be32(b, 36 + field, v);
    return b;
  };
  // The byte total always matches the frames really present, so only the frame count can disagree.
  // With 100 declared, 99 and 100 audio frames are both accepted, 98 and 101 miss the total, and
  // 102 is refused with the overrun message instead.
  auto n_frames = [](std::size_t audio, std::uint32_t declared) {
    Bytes out = xing_frame(declared, static_cast<std::uint32_t>(417 * (audio + 1)));
    for (std::size_t i = 0; i < audio; ++i) append(out, mp3_frame());
    return out;
  };
  Bytes no_xing;
  for (int i = 0; i < 4; ++i) append(no_xing, mp3_frame());
  Bytes side_set = mp3_stream(3);
  // Byte 10 lies within the side information, which has to be all zero in a frame that only
  // carries the declaration.
  side_set[10] = 1;
  Bytes bad_toc = mp3_stream(3);
  // Entry 50 drops to 0 after entry 49, which the builder set to 98, so the table decreases once.
  bad_toc[36 + 16 + 50] = 0;
  // The declared extent leaves 3 bytes after the last whole frame, one too few for a header. They
  // are a valid header start, so the shortage itself is what gets refused.
  Bytes short_tail = xing_frame(3, 417 * 2 + 3);
  append(short_tail, mp3_frame());
  append(short_tail, Bytes{0xFF, 0xFB, 0x90});
  // 0x94 selects 48 kHz while the other frames have 44.1 kHz. Such a frame needs 384 bytes and 835
  // are there, so the refusal comes from the changed rate and not from a lack of data.
  Bytes disagree = stream_with_audio({mp3_frame(), mp3_frame(MP3_B1, 0x94, MP3_B3, 835)}, 3);
  // The second audio frame is complete in the source, but the declaration ends 200 bytes into it.
  // This shows that frames are bounded by the declared end and not by the end of the source.
  Bytes overlong = xing_frame(3, 417 * 2 + 200);
  append(overlong, mp3_frame());
  append(overlong, mp3_frame());
  expect_cases(
      StructuredFormat::Mp3,
      {
          {"plain frames", no_xing,
           "unsupported: MP3 requires a first-frame Xing/Info length declaration"},
          {"first frame side information set", side_set,
           "unsupported: MP3 requires a first-frame Xing/Info length declaration"},
          {"frames flag only", set_xing(mp3_stream(3), 4, 0x01),
           "unsupported: MP3 Xing/Info requires both frames and bytes"},
          {"unknown flag", set_xing(mp3_stream(3), 4, 0x13),
           "unsupported: MP3 Xing/Info requires both frames and bytes"},
          {"one declared frame", set_xing(mp3_stream(3), 8, 1), "malformed: MP3 Xing/Info fields"},
          {"declared bytes within the first frame", set_xing(mp3_stream(3), 12, 417),
           "malformed: MP3 Xing/Info fields"},
          {"TOC decreasing", bad_toc, "malformed: MP3 Xing nonmonotonic TOC"},
          {"65,537 declared frames", set_xing(mp3_stream(3), 8, 65'537), "limit"},
          {"declared bytes past the source", set_xing(mp3_stream(3), 12, 417 * 4 + 1), "eof: "},
          {"99 frames of 100", n_frames(99, 100), ok("mp3", 417 * 100)},
          {"100 frames of 100", n_frames(100, 100), ok("mp3", 417 * 101)},
          {"98 frames of 100", n_frames(98, 100), "malformed: MP3 Xing byte/frame totals mismatch"},
          {"101 frames of 100", n_frames(101, 100),
           "malformed: MP3 Xing byte/frame totals mismatch"},
          {"102 frames of 100", n_frames(102, 100), "malformed: MP3 frame count overrun"},
          {"no frame after the Xing frame", xing_frame(2, 418), "eof: "},
          {"three bytes left", short_tail, "malformed: MP3 incomplete frame"},
          {"sample rate changes", disagree, "malformed: MP3 frame disagreement or truncation"},
          {"frame past the declared end", overlong,
           "malformed: MP3 frame disagreement or truncation"},
          {"128 bytes that are no tag",
           [] {
             // The last 128 bytes have the size of an ID3v1 tag but do not begin with "TAG", so
             // they must be read as a frame and fail on the sync.
             Bytes b = xing_frame(3, 417 * 2 + 128);
             append(b, mp3_frame());
             append(b, Bytes(128, 0x20));
             return b;
           }(),
           "malformed: MP3 Layer III sync"},
      });
}

TEST(HealthMp3, SideInformation) {
  // The changed frame comes first or second after the Info frame. The position matters for the
  // reservoir: the first audio frame may not reach back at all, so the Info frame adds nothing to
  // it.
  auto one = [](const Bytes& frame) { return stream_with_audio({frame, mp3_frame()}, 3); };
  auto two = [](const Bytes& second) { return stream_with_audio({mp3_frame(), second}, 3); };
  // After one 417-byte frame the reservoir holds 417 - 32 - 4 = 381 bytes.
  const Bytes reach_381 = two(frame_with([](Bytes& f) { side_bits(f, 0, 9, 381); }));
  // The limits are tested from both sides where possible. Main data may fill the 381 bytes left in
  // the frame, 381 * 8 = 3,048 bits, and 3,049 is refused. The four bits written at
  // WINDOW_SWITCHING are the flag, two bits of block type and the mixed flag, so 0b1101 means type
  // 2, short blocks, not mixed.
  expect_cases(
      StructuredFormat::Mp3,
      {
          {"first frame reaches back", one(frame_with([](Bytes& f) { side_bits(f, 0, 9, 1); })),
           "malformed: MP3 reservoir points before stream"},
          {"second frame reaches back 381", reach_381, ok("mp3", reach_381.size())},
          {"second frame reaches back 382",
           two(frame_with([](Bytes& f) { side_bits(f, 0, 9, 382); })),
           "malformed: MP3 reservoir points before stream"},
          {"big_values 289", one(frame_with([](Bytes& f) { side_bits(f, BIG_VALUES, 9, 289); })),
           "malformed: MP3 big_values"},
          {"switched block type 0",
           one(frame_with([](Bytes& f) { side_bits(f, WINDOW_SWITCHING, 1, 1); })),
           "malformed: MP3 switched block type"},
          {"mixed block of type 1",
           one(frame_with([](Bytes& f) { side_bits(f, WINDOW_SWITCHING, 4, 0b1011); })),
           "malformed: MP3 switched block type"},
          {"short blocks",
           one(frame_with([](Bytes& f) { side_bits(f, WINDOW_SWITCHING, 4, 0b1101); })),
           ok("mp3", 417 * 3)},
          {"Huffman table 4", one(frame_with([](Bytes& f) { side_bits(f, TABLE0, 5, 4); })),
           "malformed: MP3 reserved Huffman table"},
          {"Huffman table 14", one(frame_with([](Bytes& f) { side_bits(f, TABLE0 + 10, 5, 14); })),
           "malformed: MP3 reserved Huffman table"},
          {"region counts 21", one(frame_with([](Bytes& f) {
             // 15 is the most the 4-bit field holds, so the sum of 21 needs 6 in the 3-bit field
             // that follows.
             side_bits(f, REGION0, 4, 15);
             side_bits(f, REGION0 + 4, 3, 6);
           })),
           "malformed: MP3 region count"},
          {"main data past the frame",
           one(frame_with([](Bytes& f) { side_bits(f, PART23, 12, 3'049); })),
           "malformed: MP3 main data bounds"},
          {"main data to the frame's end",
           one(frame_with([](Bytes& f) { side_bits(f, PART23, 12, 3'048); })), ok("mp3", 417 * 3)},
      });
}

TEST(HealthMp3, Id3Refusals) {
  const Bytes audio = mp3_stream(3);
  auto tag = [&](Bytes t) { return cat({t, audio}); };
  Bytes v2 = id3v2(3, {id3_frame("TIT2", text("x"))}, 0);
  Bytes version2 = v2;
  // Bytes 3 to 9 of the tag are the version, the revision, the flags and four size bytes of seven
  // bits each. The edits below address them directly.
  version2[3] = 2;
  Bytes flagged = v2;
  flagged[5] = 0x40;
  Bytes size_bit = v2;
  size_bit[9] |= 0x80;
  Bytes big = v2;
  // The size becomes 2 * 2^21 + 1 = 4,194,305 bytes, one over 4 MiB. The source is far shorter, so
  // the expected "limit" also shows that the cap is tested before the tag is looked for in the
  // source.
  big[6] = 0x02;  // 4 MiB + ...
  big[9] = 0x01;
  // A frame size byte 0x80: a plain size in 2.3, not synchsafe in 2.4.
  const Bytes sized128 = id3v2(3, {id3_frame("TXXX", Bytes(128, 'x'), 3)}, 0);
  // Only the version byte changes, so the same size bytes 00 00 00 80 are read under the other
  // rule.
  Bytes sized128_v4 = sized128;
  sized128_v4[3] = 4;
  expect_cases(
      StructuredFormat::Mp3,
      {
          {"ID3v2.2", tag(version2),
           "unsupported: MP3 ID3 extended/unsynchronised/unsupported tag"},
          {"ID3 flags", tag(flagged),
           "unsupported: MP3 ID3 extended/unsynchronised/unsupported tag"},
          {"tag size not synchsafe", tag(size_bit), "malformed: ID3 non-synchsafe length"},
          {"tag above 4 MiB", tag(big), "limit"},
          {"frame size 0x80 in 2.3", tag(sized128), ok("mp3", sized128.size() + audio.size())},
          {"frame size 0x80 in 2.4", tag(sized128_v4), "malformed: ID3 non-synchsafe length"},
          {"padding not zero", tag([] {
             Bytes t = id3v2(3, {id3_frame("TIT2", text("x"))}, 20);
             t.back() = 1;
             return t;
           }()),
           "malformed: ID3 nonzero padding"},
          {"lower-case frame id", tag(id3v2(3, {id3_frame("tit2", text("x"))}, 0)),
           "malformed: ID3 frame id"},
          {"frame header cut by the tag end", tag([] {
             Bytes t = id3v2(3, {}, 0);
             append(t, text("TIT2\0\0"));  // 6 bytes: no room for a 10-byte header
             // The builder wrote size 0 for the empty body, so the size has to be set by hand to
             // cover the appended bytes.
             t[9] = 6;
             return t;
           }()),
           "malformed: ID3 frame id"},
          {"frame flags", tag([] {
             Bytes t = id3v2(3, {id3_frame("TIT2", text("x"))}, 0);
             // Offset 10 skips the tag header, and byte 9 of the frame header is the second flag
             // byte, where 0x40 marks encryption in ID3v2.3.
             t[10 + 9] = 0x40;
             return t;
           }()),
           "unsupported: MP3 ID3 transformed frame"},
          {"frame size 0", tag(id3v2(3, {id3_frame("TIT2", Bytes{})}, 0)),
           "malformed: ID3 frame length"},
          {"frame past the tag", tag([] {
             Bytes t = id3v2(3, {id3_frame("TIT2", text("abc"))}, 0);
             // Byte 7 is the low byte of the frame size. It claims 9 bytes where the tag holds 3,
             // and since audio follows, only the end of the tag can stop it, not the end of the
             // source.
             t[10 + 7] = 9;
             return t;
           }()),
           "malformed: ID3 frame length"},
          {"source shorter than 10 bytes", Bytes{0xFF, 0xFB, 0x90, 0x44},
           "eof: structure exceeds source"},
      });
}

}  // namespace
}  // namespace zephrin::health::testing
