/*
 * Builds small FLAC streams in memory, runs them through the validator and compares the described
 * result with the expected text. Subframe writers are functions that put one subframe into a
 * BitWriter; frame and stream place them in frames, and frames joins finished frames behind a
 * STREAMINFO. Refusal cases mostly start from a sound stream and change one thing, with checksums
 * refreshed where a stale one would be reported first. Because the validator reports the first
 * fault it meets, the expected text also pins down the order of its checks.
 */
#include "zephrin/health/validate/flac.h"

#include "zephrin/health/validate/flac_test_support.h"
#include "zephrin/health/validate/validate_test_support.h"

namespace zephrin::health::testing {
namespace {

FlacInfo info(std::uint64_t total, unsigned channels = 1) {
  FlacInfo i;
  i.total = total;
  i.channels = channels;
  return i;
}

// Frames of the given sizes with one subframe writer, fixed blocking.
Bytes stream(const FlacInfo& i, std::vector<unsigned> blocks,
             FlacSubframeWriter sub = flac_constant) {
  return flac_stream(i, blocks, std::move(sub));
}

// Frames written one by one after STREAMINFO (last metadata block).
Bytes frames(const FlacInfo& i, std::initializer_list<Bytes> list) {
  Bytes out = flac_streaminfo(i, true);
  for (const auto& f : list) append(out, f);
  return out;
}
// number is the frame index under fixed blocking and the first sample of the frame when variable
// is set.
Bytes frame(const FlacInfo& i, unsigned block, std::uint64_t number,
            FlacSubframeWriter sub = flac_constant, unsigned assignment = 0,
            bool variable = false) {
  FlacFramePlan f;
  f.block_size = block;
  f.number = number;
  f.sub = std::move(sub);
  f.assignment = assignment;
  f.variable = variable;
  return flac_frame(f, i);
}
// Changes a header byte of a frame (coded number below 128) and refreshes
// both checksums.
Bytes frame_patched(Bytes f, std::size_t at, std::uint8_t value) {
  // The header built here has seven bytes before its CRC-8 at index 7, so at must be below 7. The
  // CRC-8 is renewed first because the CRC-16 covers it.
  f[at] = value;
  f[7] = flac_crc8(std::span<const std::uint8_t>(f).first(7));
  const std::uint16_t c = flac_crc16(std::span<const std::uint8_t>(f).first(f.size() - 2));
  f[f.size() - 2] = static_cast<std::uint8_t>(c >> 8);
  f[f.size() - 1] = static_cast<std::uint8_t>(c);
  return f;
}

// Writes zero warm-up samples, coefficients of 1, then a single Rice partition with parameter 1.
// precision_code is the raw field, so each coefficient takes one bit more than its value.
FlacSubframeWriter lpc(unsigned order, unsigned precision_code, unsigned shift) {
  return [=](BitWriter& w, unsigned block, unsigned bits) {
    w.bits(0, 1);
    w.bits(31 + order, 6);
    w.bits(0, 1);
    for (unsigned k = 0; k < order; ++k) w.bits(0, bits);
    w.bits(precision_code, 4);
    w.bits(shift, 5);
    for (unsigned k = 0; k < order; ++k) w.bits(1, precision_code + 1);
    w.bits(0, 2);
    w.bits(0, 4);
    w.bits(1, 4);
    // The single partition starts after the warm-up samples, so it holds block minus order
    // residuals, each with quotient 0 and low bit 1.
    for (unsigned k = order; k < block; ++k) {
      w.unary(0);
      w.bits(1, 1);
    }
  };
}
// The first partition is escaped with raw values of the given width, the second uses Rice
// parameter 0. This shows that the walk resumes at the right bit after an escape. The block must
// be even: 64 gives 32 residuals in each half.
FlacSubframeWriter escaped(unsigned width) {
  return [=](BitWriter& w, unsigned block, unsigned bits) {
    w.bits(0, 1);
    w.bits(8, 6);  // fixed order 0
    w.bits(0, 1);
    (void)bits;
    w.bits(0, 2);
    w.bits(1, 4);  // two partitions
    w.bits(15, 4);
    w.bits(width, 5);
    for (unsigned k = 0; k < block / 2; ++k) w.bits(0, width);
    w.bits(0, 4);
    for (unsigned k = 0; k < block / 2; ++k) {
      w.unary(1);
    }
  };
}
// A constant subframe whose count of wasted bits is stored as a run of zeros one shorter:
// wasted(3) writes two zeros and a one, then a sample of bits - 3.
FlacSubframeWriter wasted(unsigned w_bits) {
  return [=](BitWriter& w, unsigned, unsigned bits) {
    w.bits(0, 1);
    w.bits(0, 6);
    w.bits(1, 1);
    w.unary(w_bits - 1);
    w.bits(0, bits - w_bits);
  };
}
// Writes just the subframe header: one reserved bit, six type bits and the wasted-bits flag. 0x04
// is type 2 and 0x18 is type 12. No samples follow, so it suits cases refused on the header alone.
FlacSubframeWriter raw_subframe(std::uint32_t first8) {
  return [=](BitWriter& w, unsigned, unsigned) { w.bits(first8, 8); };
}
// One parameter and one run of residuals are written whatever partition_order says, so a nonzero
// order is for cases refused earlier: order 3 asks for 8 partitions, and 100 % 8 is 4. With method
// 1, param 30 and q 4 the first value is 4 << 30 = 2^32.
FlacSubframeWriter residual(unsigned method, unsigned partition_order, unsigned param, unsigned q) {
  return [=](BitWriter& w, unsigned block, unsigned bits) {
    (void)bits;
    w.bits(0, 1);
    w.bits(8, 6);
    w.bits(0, 1);
    w.bits(method, 2);
    w.bits(partition_order, 4);
    w.bits(param, method == 0 ? 4 : 5);
    for (unsigned k = 0; k < block; ++k) {
      w.unary(q);
      w.bits(0, param);
    }
  };
}

TEST(HealthFlac, Checksums) {
  // The usual check string for CRCs; the results depend on the bit order and initial value as well
  // as on the polynomial.
  EXPECT_EQ(flac_crc8(text("123456789")), 0xF4);
  EXPECT_EQ(flac_crc16(text("123456789")), 0xFEE8);
}

TEST(HealthFlac, SoundStreams) {
  // The total equals the blocks 1,024 + 1,024 + 100, so the walk ends exactly with the last frame.
  const FlacInfo mono = info(2'148);
  const Bytes constant = stream(mono, {1'024, 1'024, 100});
  // With both bounds at 1,024, the final block of 10 is below the minimum, which is allowed only
  // for the frame that completes the total.
  FlacInfo fixed_sizes = info(2'058);
  fixed_sizes.min_block = 1'024;
  fixed_sizes.max_block = 1'024;
  const Bytes short_last = stream(fixed_sizes, {1'024, 1'024, 10});
  const Bytes verbatim = stream(info(600), {300, 300}, flac_verbatim);
  const Bytes fixed1 = stream(info(500), {250, 250}, flac_fixed1);
  // Precision code 14 is the largest accepted, giving 15-bit coefficients.
  const Bytes lpc_frames = stream(info(200), {100, 100}, lpc(2, 14, 3));
  const Bytes escape = stream(info(64), {64}, escaped(7));
  const Bytes wasted_bits = stream(info(64), {64}, wasted(3));
  FlacInfo stereo = info(128, 2);
  // Left/side: the side subframe has one more bit per verbatim sample.
  const Bytes side = frames(stereo, {frame(stereo, 128, 0, flac_verbatim, 8)});
  // The second frame carries sample number 1,024 rather than index 1, and its different block size
  // is accepted because blocking is variable.
  const Bytes variable = frames(mono, {frame(mono, 1'024, 0, flac_constant, 0, true),
                                       frame(mono, 1'124, 1'024, flac_constant, 0, true)});
  // The bodies sit at or near the smallest valid lengths: 36 bytes are two seek points, 8 and 4
  // are the minimums of their types. Only the final padding block carries the last flag, so the
  // frames must follow it directly.
  Bytes with_metadata = flac_streaminfo(mono, false);
  append(with_metadata, flac_metadata(3, Bytes(36, 0), false));
  append(with_metadata, flac_metadata(4, Bytes(8, 0), false));
  append(with_metadata, flac_metadata(2, text("TEST"), false));
  append(with_metadata, flac_metadata(1, Bytes(3, 0), true));
  // Two frames of 1,074 samples make up the total of 2,148.
  for (unsigned k = 0; k < 2; ++k) append(with_metadata, frame(mono, 1'074, k));
  expect_cases(StructuredFormat::Flac,
               {
                   {"constant subframes", constant, ok("flac", constant.size())},
                   {"short last frame", short_last, ok("flac", short_last.size())},
                   {"verbatim", verbatim, ok("flac", verbatim.size())},
                   {"fixed predictor", fixed1, ok("flac", fixed1.size())},
                   {"LPC", lpc_frames, ok("flac", lpc_frames.size())},
                   {"escaped partition", escape, ok("flac", escape.size())},
                   {"wasted bits", wasted_bits, ok("flac", wasted_bits.size())},
                   {"left/side", side, ok("flac", side.size())},
                   {"variable blocking", variable, ok("flac", variable.size())},
                   {"metadata blocks", with_metadata, ok("flac", with_metadata.size())},
                   {"bytes after the last frame", cat({constant, Bytes(50, 0xAA)}),
                    ok("flac", constant.size())},
               });
}

TEST(HealthFlac, MetadataRefusals) {
  const FlacInfo mono = info(100);
  // The change reaches both STREAMINFO and the frame builder, so the altered field is the only
  // thing at odds with a sound stream.
  auto streaminfo_with = [&](auto&& change) {
    FlacInfo i = mono;
    change(i);
    return cat({flac_streaminfo(i, true), frame(i, 100, 0)});
  };
  // The block under test is marked last and a sound frame follows it, so the refusal has to come
  // from the block itself.
  auto with_block = [&](std::uint8_t type, const Bytes& body) {
    return cat(
        {flac_streaminfo(mono, false), flac_metadata(type, body, true), frame(mono, 100, 0)});
  };
  expect_cases(
      StructuredFormat::Flac,
      {
          {"padding before STREAMINFO",
           [&] {
             // The builder puts the marker in front of STREAMINFO, so its first four bytes are cut
             // off and written again ahead of the padding block.
             const Bytes si = flac_streaminfo(mono);
             return cat({text("fLaC"), flac_metadata(1, Bytes(4, 0), false),
                         Bytes(si.begin() + 4, si.end())});
           }(),
           "malformed: FLAC STREAMINFO first"},
          {"min block 15", streaminfo_with([](FlacInfo& i) { i.min_block = 15; }),
           "malformed: FLAC STREAMINFO fields"},
          {"max frame below min frame", streaminfo_with([](FlacInfo& i) {
             i.min_frame = 100;
             i.max_frame = 50;
           }),
           "malformed: FLAC STREAMINFO fields"},
          {"no sample count", streaminfo_with([](FlacInfo& i) { i.total = 0; }),
           "unsupported: FLAC unknown sample count; no carving EOF"},
          {"8,388,609 stereo samples",
           [] {
             // Two channels make 16,777,218 channel samples, two above the ceiling.
             FlacInfo i = info(8'388'609, 2);
             return flac_streaminfo(i, false);  // nothing after STREAMINFO is read
           }(),
           "limit"},
          {"seek table of 40 bytes", with_block(3, Bytes(40, 0)),
           "malformed: FLAC metadata envelope"},
          {"reserved type 7", with_block(7, Bytes(4, 0)), "malformed: FLAC metadata envelope"},
          {"second STREAMINFO", with_block(0, Bytes(34, 0)), "malformed: FLAC metadata envelope"},
          {"application of 3 bytes", with_block(2, Bytes(3, 0)),
           "malformed: FLAC metadata envelope"},
          {"padding byte 0x01", with_block(1, Bytes{0, 1, 0}), "malformed: FLAC padding"},
      });
  // 16,777,216 mono samples are within the ceiling: 4,096 frames of 4,096.
  const FlacInfo big = info(16'777'216);
  // Frame numbers run up to 4,095, so this stream also goes through coded numbers of one, two and
  // three bytes.
  const Bytes full = stream(big, std::vector<unsigned>(4'096, 4'096));
  EXPECT_EQ(describe(run(StructuredFormat::Flac, full)), ok("flac", full.size()));
}

TEST(HealthFlac, FrameRefusals) {
  const FlacInfo mono = info(200);
  const Bytes f0 = frame(mono, 100, 0);
  const Bytes f1 = frame(mono, 100, 1);
  // The first frame is sound, so the refusal belongs to the second, and checks against earlier
  // frames have something to compare with.
  auto two = [&](const Bytes& second) { return frames(mono, {f0, second}); };
  // The total is cut to 100 so that this one frame would complete the stream if its subframe were
  // accepted.
  auto one = [&](const Bytes& only) {
    FlacInfo i = mono;
    i.total = 100;
    return frames(i, {only});
  };
  FlacInfo stereo = info(100, 2);
  Bytes bad_crc8 = f1;
  // The CRC-16 is now stale too, but the header checksum is compared first.
  bad_crc8[7] ^= 1;
  Bytes bad_crc16 = f1;
  bad_crc16.back() ^= 1;
  // Coded numbers: two-byte 64 is overlong, continuation must be 10xxxxxx.
  auto coded = [&](Bytes number) {
    // Swaps the one-byte number at index 4 for the given bytes. The checksums stay stale, which is
    // harmless here because a bad number is refused before the CRC-8 is read.
    Bytes f = frame(mono, 100, 0);
    Bytes out(f.begin(), f.begin() + 4);
    append(out, number);
    out.insert(out.end(), f.begin() + 5, f.end());
    return frames(mono, {out});
  };
  FlacInfo bounded = mono;
  // A constant frame takes fewer than 50 bytes and the samples of a verbatim one more than 60, so
  // the same bounds serve both size cases.
  bounded.min_frame = 50;
  bounded.max_frame = 60;
  expect_cases(
      StructuredFormat::Flac,
      {
          {"sync", two(frame_patched(f1, 1, 0xF0)), "malformed: FLAC frame sync"},
          {"bit after the sync", two(frame_patched(f1, 1, 0xFA)), "malformed: FLAC frame sync"},
          {"blocking changes", two(frame(mono, 100, 100, flac_constant, 0, true)),
           "malformed: FLAC blocking strategy changed"},
          {"block size code 0", two(frame_patched(f1, 2, 0x00)),
           "malformed: FLAC frame header flags"},
          {"rate code 15", two(frame_patched(f1, 2, 0x7F)), "malformed: FLAC frame header flags"},
          {"channel assignment 11", two(frame_patched(f1, 3, 0xB0)),
           "malformed: FLAC frame header flags"},
          {"sample size code 3", two(frame_patched(f1, 3, 0x06)),
           "malformed: FLAC frame header flags"},
          {"reserved bit", two(frame_patched(f1, 3, 0x01)), "malformed: FLAC frame header flags"},
          {"number 0x80 lead", coded({0x80}), "malformed: FLAC frame/sample number"},
          {"number 0xFF lead", coded({0xFF}), "malformed: FLAC frame/sample number"},
          {"overlong 64", coded({0xC1, 0x80}), "malformed: FLAC overlong coded number"},
          {"continuation", coded({0xC2, 0x00}), "malformed: FLAC coded number continuation"},
          {"frame number skipped", two(frame(mono, 100, 2)),
           "malformed: FLAC frame/sample sequence"},
          {"block above max",
           [] {
             // Both blocks together match the total, so only the 160 above the maximum of 150 is
             // at fault.
             FlacInfo i = info(200);
             i.max_block = 150;
             return frames(i, {frame(i, 160, 0), frame(i, 40, 1)});
           }(),
           "malformed: FLAC frame disagrees with STREAMINFO"},
          {"past the total", two(frame(mono, 101, 1)),
           "malformed: FLAC frame disagrees with STREAMINFO"},
          {"short frame in the middle",
           [] {
             // The minimum of 100 is what refuses the middle frame; this comparison comes before
             // the fixed-size one, which 50 would also fail.
             FlacInfo i = info(300);
             i.min_block = 100;
             return frames(i, {frame(i, 100, 0), frame(i, 50, 1), frame(i, 150, 2)});
           }(),
           "malformed: FLAC frame disagrees with STREAMINFO"},
          {"channel count", frames(stereo, {frame(stereo, 100, 0)}),
           "malformed: FLAC frame disagrees with STREAMINFO"},
          {"fixed size changes",
           [] {
             FlacInfo i = info(300);
             return frames(i, {frame(i, 100, 0), frame(i, 120, 1), frame(i, 80, 2)});
           }(),
           "malformed: FLAC fixed block size changed"},
          {"last frame longer",
           [] {
             // The final frame may be shorter than the first but not longer, and 120 exceeds 100
             // even though the total is met.
             FlacInfo i = info(220);
             return frames(i, {frame(i, 100, 0), frame(i, 120, 1)});
           }(),
           "malformed: FLAC fixed block size changed"},
          {"header CRC-8", two(bad_crc8), "malformed: FLAC header CRC8"},
          {"frame CRC-16", two(bad_crc16), "malformed: FLAC frame CRC16"},
          {"frame longer than max_frame",
           frames(bounded, {frame(bounded, 100, 0, flac_verbatim), frame(bounded, 100, 1)}),
           "malformed: FLAC frame size bounds"},
          {"frame shorter than min_frame", frames(bounded, {f0, f1}),
           "malformed: FLAC frame size bounds"},
          {"cut inside the last frame",
           [&] {
             // Dropping two bytes removes exactly the last CRC-16, so the data runs out while
             // reading it.
             Bytes b = two(f1);
             b.resize(b.size() - 2);
             return b;
           }(),
           "eof: "},
          {"reserved subframe bit", one(frame(mono, 100, 0, raw_subframe(0x80))),
           "malformed: FLAC subframe reserved bit"},
          {"subframe type 2", one(frame(mono, 100, 0, raw_subframe(0x04))),
           "malformed: FLAC reserved subframe type"},
          {"wasted all bits", one(frame(mono, 100, 0, wasted(16))), "malformed: FLAC wasted bits"},
          {"fixed order beyond the block",
           [] {
             // Type 12 needs four warm-up samples, more than the three in the block. Order 3 would
             // be refused as well, since an equal order leaves no residual.
             FlacInfo i = info(3);
             return frames(i, {frame(i, 3, 0, raw_subframe(0x18))});  // type 12: order 4
           }(),
           "malformed: FLAC fixed predictor order"},
          {"LPC order beyond the block",
           [] {
             FlacInfo i = info(20);
             return frames(i, {frame(i, 20, 0, lpc(32, 3, 0))});
           }(),
           "malformed: FLAC LPC predictor order"},
          {"LPC precision 15", one(frame(mono, 100, 0, lpc(1, 15, 0))),
           "malformed: FLAC LPC precision"},
          {"negative LPC shift", one(frame(mono, 100, 0, lpc(1, 3, 16))),
           "malformed: FLAC negative LPC shift"},
          {"residual method 2", one(frame(mono, 100, 0, residual(2, 0, 0, 0))),
           "malformed: FLAC residual method"},
          {"partitions do not divide", one(frame(mono, 100, 0, residual(0, 3, 0, 0))),
           "malformed: FLAC residual partitions"},
          {"residual 2^32", one(frame(mono, 100, 0, residual(1, 0, 30, 4))),
           "malformed: FLAC residual value"},
          {"nonzero padding",
           [&] {
             // A constant subframe of 16 bits after the 8-bit header bits
             // would end aligned; one of 12 bits leaves 4 padding bits.
             FlacInfo i = info(100);
             i.bits = 12;
             Bytes f = frame(i, 100, 0);
             // The third byte from the end is the last of the subframe, and its low four bits are
             // padding. The CRC-16 is then renewed so that the padding is the only fault.
             f[f.size() - 3] |= 0x01;
             const std::uint16_t c =
                 flac_crc16(std::span<const std::uint8_t>(f).first(f.size() - 2));
             f[f.size() - 2] = static_cast<std::uint8_t>(c >> 8);
             f[f.size() - 1] = static_cast<std::uint8_t>(c);
             return frames(i, {f});
           }(),
           "malformed: FLAC nonzero frame padding"},
      });
}

TEST(HealthFlac, UnaryRunsAreBounded) {
  // A Rice quotient of more than 1,048,576 zero bits.
  const FlacInfo i = info(16);
  Bytes f = frame(i, 16, 0, [](BitWriter& w, unsigned, unsigned) {
    w.bits(0, 1);
    w.bits(8, 6);
    w.bits(0, 1);
    w.bits(0, 2);
    w.bits(0, 4);
    w.bits(0, 4);
    // 131,075 rounds of eight bits give 1,048,600 zeros, 24 above the limit. That is about 131 KB,
    // well below the per-frame byte limit, and few operations, so the run itself is what stops the
    // walk.
    for (int k = 0; k < 1'048'600 / 8; ++k) w.bits(0, 8);
    w.bits(1, 1);
  });
  EXPECT_EQ(describe(run(StructuredFormat::Flac, frames(i, {f}))), "limit");
}

}  // namespace
}  // namespace zephrin::health::testing
