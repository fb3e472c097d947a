// Test builders: FLAC metadata blocks and frames written bit by bit.
#pragma once

#include <functional>

#include "zephrin/health/validate/builders_test_support.h"
#include "zephrin/health/validate/flac.h"

namespace zephrin::health::testing {

// Packs values most significant bit first. A byte reaches out_ only once eight bits have been
// collected, so leftover bits are absent from bytes() until align() pads them with zeros.
class BitWriter {
 public:
  // Writes the low n bits of v and ignores higher ones. For example, bits(0x3FFE, 14) emits 0xFF
  // and leaves the six bits 111110 pending.
  void bits(std::uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      cur_ = static_cast<std::uint8_t>((cur_ << 1) | ((v >> i) & 1));
      if (++used_ == 8) {
        out_.push_back(cur_);
        cur_ = 0;
        used_ = 0;
      }
    }
  }
  void unary(std::uint64_t zeros) {
    for (std::uint64_t i = 0; i < zeros; ++i) bits(0, 1);
    bits(1, 1);
  }
  void align() {
    while (used_ != 0) bits(0, 1);
  }
  Bytes& bytes() { return out_; }

 private:
  Bytes out_;
  std::uint8_t cur_ = 0;
  unsigned used_ = 0;
};

struct FlacInfo {
  std::uint16_t min_block = 16;
  std::uint16_t max_block = 4096;
  std::uint32_t min_frame = 0;
  std::uint32_t max_frame = 0;
  std::uint32_t sample_rate = 44100;
  unsigned channels = 1;
  unsigned bits = 16;
  std::uint64_t total = 0;
};

inline Bytes flac_streaminfo(const FlacInfo& i, bool last = true) {
  Bytes b = text("fLaC");
  b.push_back(last ? 0x80 : 0x00);
  // The body length of 34 is the sum of the fields below: 2 + 2 + 3 + 3 + 8 + 16.
  be(b, 34, 3);
  be(b, i.min_block, 2);
  be(b, i.max_block, 2);
  be(b, i.min_frame, 3);
  be(b, i.max_frame, 3);
  // One 64-bit word holds 20 bits of rate, 3 of channels less one, 5 of sample size less one and
  // 36 of sample total. A total of 2^36 or more would spill into the sample size, and zero
  // channels or bits would wrap.
  be(b,
     (std::uint64_t{i.sample_rate} << 44) | (std::uint64_t{i.channels - 1} << 41) |
         (std::uint64_t{i.bits - 1} << 36) | i.total,
     8);
  b.insert(b.end(), 16, 0);
  return b;
}
inline Bytes flac_metadata(std::uint8_t type, const Bytes& body, bool last) {
  Bytes b{static_cast<std::uint8_t>(type | (last ? 0x80 : 0))};
  be(b, body.size(), 3);
  append(b, body);
  return b;
}

// The subframe writer gets the bit writer and the bits per sample.
using FlacSubframeWriter = std::function<void(BitWriter&, unsigned block_size, unsigned bits)>;
inline void flac_constant(BitWriter& w, unsigned, unsigned bits) {
  w.bits(0, 1);
  w.bits(0, 6);
  w.bits(0, 1);
  w.bits(0, bits);
}
inline void flac_verbatim(BitWriter& w, unsigned block, unsigned bits) {
  w.bits(0, 1);
  w.bits(1, 6);
  w.bits(0, 1);
  for (unsigned i = 0; i < block; ++i) w.bits(i & 1, bits);
}
// Fixed order 1, Rice parameter 2, partition order 0, residuals small.
inline void flac_fixed1(BitWriter& w, unsigned block, unsigned bits) {
  w.bits(0, 1);
  w.bits(9, 6);
  w.bits(0, 1);
  w.bits(0, bits);
  w.bits(0, 2);
  w.bits(0, 4);
  w.bits(2, 4);
  // The first sample was stored whole, so block - 1 residuals follow. For i = 5 the quotient is 2
  // and the remainder 1, giving 2 * 4 + 1 = 9, which unfolds to -5.
  for (unsigned i = 1; i < block; ++i) {
    w.unary(i % 3);
    w.bits(i & 3, 2);
  }
}

struct FlacFramePlan {
  unsigned block_size = 1024;
  std::uint64_t number = 0;  // frame number (fixed) or first sample (variable)
  bool variable = false;
  unsigned assignment = 0;  // channels - 1, or 8/9/10
  FlacSubframeWriter sub = flac_constant;
};

inline Bytes flac_frame(const FlacFramePlan& f, const FlacInfo& info) {
  BitWriter w;
  w.bits(0x3FFE, 14);
  w.bits(0, 1);
  w.bits(f.variable ? 1 : 0, 1);
  // Code 7 announces a 16-bit block size less one, placed after the coded number, so sizes from 1
  // to 65536 fit.
  unsigned size_code = 7;
  w.bits(size_code, 4);
  w.bits(0, 4);  // sample rate from STREAMINFO
  w.bits(f.assignment, 4);
  w.bits(0, 3);  // sample size from STREAMINFO
  w.bits(0, 1);
  // Coded number.
  const std::uint64_t n = f.number;
  // The number is coded like UTF-8, here in at most three bytes, so it must stay below 0x10000.
  // For example, 300 becomes 0xC4 0xAC.
  if (n < 0x80) {
    w.bits(n, 8);
  } else if (n < 0x800) {
    w.bits(0xC0 | (n >> 6), 8);
    w.bits(0x80 | (n & 0x3F), 8);
  } else {
    w.bits(0xE0 | (n >> 12), 8);
    w.bits(0x80 | ((n >> 6) & 0x3F), 8);
    w.bits(0x80 | (n & 0x3F), 8);
  }
  w.bits(f.block_size - 1, 16);
  // The header fields add up to whole bytes, so nothing is pending in the writer and the CRC-8
  // sees all of them.
  w.bits(flac_crc8(w.bytes()), 8);
  const unsigned channels = f.assignment >= 8 ? 2 : f.assignment + 1;
  for (unsigned ch = 0; ch < channels; ++ch) {
    // A side channel holds a difference of two samples and needs one extra bit. It comes second
    // for assignments 8 and 10, and first for 9.
    const bool side =
        (ch == 1 && (f.assignment == 8 || f.assignment == 10)) || (ch == 0 && f.assignment == 9);
    f.sub(w, f.block_size, info.bits + (side ? 1 : 0));
  }
  w.align();
  Bytes out = w.bytes();
  // The CRC-16 covers the whole frame, including the CRC-8 and the alignment padding, so it comes
  // last.
  be(out, flac_crc16(out), 2);
  return out;
}

// STREAMINFO, one padding block, and fixed-blocksize frames.
inline Bytes flac_stream(const FlacInfo& info, const std::vector<unsigned>& blocks,
                         FlacSubframeWriter sub = flac_constant) {
  Bytes out = flac_streaminfo(info, false);
  append(out, flac_metadata(1, Bytes(16, 0), true));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    FlacFramePlan f;
    f.block_size = blocks[i];
    f.number = i;
    f.assignment = info.channels - 1;
    f.sub = sub;
    append(out, flac_frame(f, info));
  }
  return out;
}

}  // namespace zephrin::health::testing
