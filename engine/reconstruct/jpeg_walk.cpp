/*
 * Checks a baseline JPEG in two passes without computing a coefficient. The header pass reads
 * segments in file order into one JpegHeaderState, and order matters: the scan reader looks up the
 * frame, quantiser flags and Huffman tables that earlier segments stored. A segment reader that
 * fails may leave the state half filled, so the header walk then returns nothing of it. The
 * entropy pass takes the finished state unchanged, runs one bit reader over the coded bytes and
 * throws away each code and its magnitude bits.
 */
#include "engine/reconstruct/jpeg_walk.h"

#include <algorithm>

#include "base/bytes.h"

namespace kld::engine {

namespace {

constexpr std::uint32_t MAX_SIDE = 4'096;
// Both limits apply: 4,096 by 1,024 is exactly 4,194,304 pixels and passes, while 4,096 by 1,025
// fails though each side is allowed.
constexpr std::uint64_t MAX_PIXELS = 4'194'304;

using kld::base::fixed;

// Counts, symbols and the canonical codes they assign; false when the codes
// do not fit with the all-ones code left unused or the symbols break the
// class's rules.
bool build_table(JpegHuffmanTable& t, bool ac) {
  std::uint32_t total = 0;
  std::uint64_t s = 0;
  for (std::uint32_t k = 1; k <= 16; ++k) {
    // s counts the codes of length k already spent, a shorter code counting once for each of its
    // extensions. Two codes of length 1 give s = 2, above the cap of 1; one of length 1 and one of
    // length 2 give 3, which just fits and leaves 11 free.
    s = 2 * s + t.counts[k - 1];
    if (s > (std::uint64_t{1} << k) - 1) return false;
    total += t.counts[k - 1];
  }
  if (total < 1 || total > 256 || total != t.symbols.size()) return false;
  std::array<bool, 256> seen{};
  for (std::uint8_t sym : t.symbols) {
    if (seen[sym]) return false;
    seen[sym] = true;
    if (!ac && sym > 11) return false;
    // 0x00 (end of block) and 0xF0 (16 zeros) are the only AC symbols allowed without magnitude
    // bits.
    if (ac && sym != 0x00 && sym != 0xF0) {
      const std::uint8_t size = sym & 0x0F;
      if (size < 1 || size > 10) return false;
    }
  }
  t.fast_length.fill(0);
  t.fast_symbol.fill(0);
  std::int32_t code = 0;
  std::int32_t index = 0;
  for (std::uint32_t len = 1; len <= 16; ++len) {
    const std::int32_t n = t.counts[len - 1];
    if (n == 0) {
      // Codes are never negative, so -1 makes the comparison in decode_from fail at this length.
      t.max_code[len] = -1;
      t.value_offset[len] = 0;
    } else {
      // With one code of length 1 and two of length 3, the length 3 codes are 4 and 5 and their
      // first symbol has index 1. The offset is 1 - 4 = -3, so code 5 finds symbol 2.
      t.value_offset[len] = index - code;
      for (std::int32_t i = 0; i < n; ++i, ++code, ++index) {
        if (len <= static_cast<std::uint32_t>(JPEG_LOOKAHEAD_BITS)) {
          // A short code owns every 11-bit prefix that begins with it: code 5 of length 9 fills
          // entries 20 to 23. The cap on s above keeps these ranges inside the table.
          const std::uint32_t first = static_cast<std::uint32_t>(code)
                                      << (JPEG_LOOKAHEAD_BITS - len);
          const std::uint32_t span = 1u << (JPEG_LOOKAHEAD_BITS - len);
          for (std::uint32_t p = first; p < first + span; ++p) {
            t.fast_length[p] = static_cast<std::uint8_t>(len);
            t.fast_symbol[p] = t.symbols[static_cast<std::size_t>(index)];
          }
        }
      }
      t.max_code[len] = code - 1;
    }
    code <<= 1;
  }
  t.defined = true;
  return true;
}

bool read_huffman_segment(JpegHeaderState& st, std::span<const std::uint8_t> seg) {
  std::size_t at = 0;
  if (seg.empty()) return false;
  while (at < seg.size()) {
    // One segment may hold several tables back to back, each with a class and id byte, 16 counts
    // and then its symbols.
    if (seg.size() - at < 17) return false;
    const std::uint8_t cls = seg[at] >> 4;
    const std::uint8_t id = seg[at] & 0x0F;
    if (cls > 1 || id > 3) return false;
    JpegHuffmanTable& t = cls == 0 ? st.dc[id] : st.ac[id];
    if (t.defined) return false;
    std::uint32_t total = 0;
    for (std::size_t k = 0; k < 16; ++k) {
      t.counts[k] = seg[at + 1 + k];
      total += t.counts[k];
    }
    at += 17;
    if (total < 1 || total > 256 || seg.size() - at < total) return false;
    t.symbols.assign(seg.begin() + static_cast<std::ptrdiff_t>(at),
                     seg.begin() + static_cast<std::ptrdiff_t>(at + total));
    at += total;
    if (!build_table(t, cls == 1)) return false;
  }
  return true;
}

bool read_quant_segment(JpegHeaderState& st, std::span<const std::uint8_t> seg) {
  if (seg.empty() || seg.size() % 65 != 0) return false;
  for (std::size_t at = 0; at < seg.size(); at += 65) {
    const std::uint8_t precision = seg[at] >> 4;
    const std::uint8_t id = seg[at] & 0x0F;
    if (precision != 0 || id > 3 || st.quant_defined[id]) return false;
    // The divisors are checked for zero but not kept, since the walk only needs to know that the
    // table exists.
    for (std::size_t i = 1; i <= 64; ++i)
      if (seg[at + i] == 0) return false;
    st.quant_defined[id] = true;
  }
  return true;
}

bool read_frame(JpegHeaderState& st, std::span<const std::uint8_t> seg) {
  // seg holds the segment after its length field.
  const auto head = fixed<6>(seg);
  if (!head) return false;
  if (head->u8<0>() != 8) return false;
  const std::uint32_t height = head->be16<1>();
  const std::uint32_t width = head->be16<3>();
  if (width < 1 || width > MAX_SIDE || height < 1 || height > MAX_SIDE) return false;
  if (std::uint64_t{width} * height > MAX_PIXELS) return false;
  const std::uint8_t count = head->u8<5>();
  if (count != 1 && count != 3) return false;
  // seg lacks the two length bytes, hence the + 2: the full length is 11 for one component and 17
  // for three. The loop below indexes seg on the strength of this check.
  if (seg.size() + 2 != 8u + 3u * count) return false;
  std::uint32_t blocks = 0;
  for (std::uint8_t i = 0; i < count; ++i) {
    JpegFrameComponent c;
    c.id = seg[6 + 3 * i];
    c.h = seg[7 + 3 * i] >> 4;
    c.v = seg[7 + 3 * i] & 0x0F;
    c.quant = seg[8 + 3 * i];
    if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.quant > 3) return false;
    for (const JpegFrameComponent& other : st.frame)
      if (other.id == c.id) return false;
    blocks += std::uint32_t{c.h} * c.v;
    st.frame.push_back(c);
  }
  // A scan of one component has one block per MCU whatever its factors say. Insisting on 1 by 1
  // lets the same MCU count and block loop serve both cases.
  if (count == 1 && (st.frame[0].h != 1 || st.frame[0].v != 1)) return false;
  if (blocks > 10) return false;
  st.width = width;
  st.height = height;
  return true;
}

bool read_scan(JpegHeaderState& st, std::span<const std::uint8_t> seg) {
  if (st.frame.empty() || seg.empty()) return false;
  const std::uint8_t count = seg[0];
  if (count != st.frame.size() || seg.size() + 2 != 6u + 2u * count) return false;
  // The length check above leaves at least six bytes here, so the subtraction cannot wrap.
  const std::size_t tail = seg.size() - 3;
  if (seg[tail] != 0x00 || seg[tail + 1] != 0x3F || seg[tail + 2] != 0x00) return false;
  std::uint8_t hmax = 1;
  std::uint8_t vmax = 1;
  for (const JpegFrameComponent& c : st.frame) {
    if (!st.quant_defined[c.quant]) return false;
    hmax = std::max(hmax, c.h);
    vmax = std::max(vmax, c.v);
  }
  // This needs its own loop because hmax and vmax are final only after all components have been
  // seen.
  for (const JpegFrameComponent& c : st.frame)
    if (hmax % c.h != 0 || vmax % c.v != 0) return false;
  std::array<bool, 4> named{};
  for (std::uint8_t i = 0; i < count; ++i) {
    const std::uint8_t id = seg[1 + 2 * i];
    const std::uint8_t dc = seg[2 + 2 * i] >> 4;
    const std::uint8_t ac = seg[2 + 2 * i] & 0x0F;
    auto it = std::find_if(st.frame.begin(), st.frame.end(),
                           [&](const JpegFrameComponent& c) { return c.id == id; });
    if (it == st.frame.end()) return false;
    const auto index = static_cast<std::size_t>(it - st.frame.begin());
    // The count equals the frame's and repeats fail, so every frame component is named exactly
    // once, in whatever order the scan lists them.
    if (named[index]) return false;
    named[index] = true;
    if (dc > 3 || ac > 3 || !st.dc[dc].defined || !st.ac[ac].defined) return false;
    st.scan.push_back({static_cast<std::uint8_t>(index), dc, ac});
  }
  // Rounds up, as a partly covered MCU is still coded whole. With largest factors of 2, 800 by 600
  // gives 50 across and 38 down, or 1,900 MCUs.
  const std::uint64_t across = (st.width + 8u * hmax - 1) / (8u * hmax);
  const std::uint64_t down = (st.height + 8u * vmax - 1) / (8u * vmax);
  st.mcu_count = across * down;
  return true;
}

// The entropy-coded bits: bytes taken in order, FF 00 read as FF; a marker
// or the end blocks further loading and fails only a read that needs it.
// Codes resolve by table where the lookahead allows and bit by bit (most
// significant first) beyond it, which is the same canonical decoding.
class EntropyBits {
 public:
  EntropyBits(std::span<const std::uint8_t> bytes, std::size_t start)
      : bytes_(bytes), pos_(start) {}

  // Loads whole bytes while the buffer has room and the bytes allow.
  void refill() {
    // At 56 bits one more byte still fits in the 64-bit buffer; the shift then pushes out only
    // bits already taken.
    while (bits_ <= 56 && !blocked_) {
      if (pos_ >= bytes_.size()) {
        blocked_ = true;
        break;
      }
      const std::uint8_t b = bytes_[pos_];
      if (b == 0xFF) {
        // pos_ stays on the FF, which is where ends_cleanly looks for the end marker.
        if (pos_ + 1 >= bytes_.size() || bytes_[pos_ + 1] != 0x00) {
          blocked_ = true;
          break;
        }
        pos_ += 2;
      } else {
        pos_ += 1;
      }
      buf_ = (buf_ << 8) | b;
      bits_ += 8;
    }
  }

  std::optional<std::uint8_t> decode(const JpegHuffmanTable& t) {
    // 16 is the longest code, so fewer bits than that after a refill means that loading is
    // blocked. The slower walk from zero then still decodes a short code near the end.
    if (bits_ < 16) refill();
    if (bits_ >= JPEG_LOOKAHEAD_BITS) {
      const auto prefix = static_cast<std::uint32_t>(buf_ >> (bits_ - JPEG_LOOKAHEAD_BITS)) &
                          ((1u << JPEG_LOOKAHEAD_BITS) - 1);
      if (const std::uint8_t len = t.fast_length[prefix]; len != 0) {
        take(len);
        return t.fast_symbol[prefix];
      }
      // A longer code: canonical codes put its prefixes above every code of
      // their length, so the bit-by-bit walk goes on from the lookahead.
      return decode_from(t, static_cast<std::int32_t>(prefix), JPEG_LOOKAHEAD_BITS);
    }
    return decode_from(t, 0, 0);
  }

  // The bit-by-bit walk with `known` bits of `code` already taken.
  std::optional<std::uint8_t> decode_from(const JpegHuffmanTable& t, std::int32_t code, int known) {
    take(known);
    for (int len = known + 1; len <= 16; ++len) {
      if (bits_ < 1) return std::nullopt;
      code = (code << 1) | static_cast<std::int32_t>((buf_ >> (bits_ - 1)) & 1);
      take(1);
      // A value above the largest code of its length can only be the start of a longer one, so the
      // first length that fits is the right one.
      if (code <= t.max_code[static_cast<std::size_t>(len)])
        return t.symbols[static_cast<std::size_t>(t.value_offset[static_cast<std::size_t>(len)] +
                                                  code)];
    }
    return std::nullopt;
  }

  bool skip(int n) {
    if (bits_ < n) refill();
    if (bits_ < n) return false;
    take(n);
    return true;
  }

  // Bits read so far.
  std::uint64_t counted() const { return counted_; }

  // After the last MCU: only one-bits pad the current byte and exactly FF D9
  // follows it at the end of the bytes.
  bool ends_cleanly() const {
    // No refill is needed first: a byte not yet loaded leaves pos_ short of the final FF D9 and
    // fails the last test.
    if (bits_ >= 8) return false;
    const std::uint64_t mask = (std::uint64_t{1} << bits_) - 1;
    if ((buf_ & mask) != mask) return false;
    return pos_ + 2 == bytes_.size() && bytes_[pos_] == 0xFF && bytes_[pos_ + 1] == 0xD9;
  }

 private:
  // Does not check the supply; callers make sure that n bits are buffered.
  void take(int n) {
    bits_ -= n;
    counted_ += static_cast<std::uint64_t>(n);
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_;
  // Bits already taken stay above the low bits_ bits, so each reader must mask them off.
  std::uint64_t buf_ = 0;
  int bits_ = 0;
  bool blocked_ = false;
  std::uint64_t counted_ = 0;
};

bool walk_block(EntropyBits& bits, const JpegHuffmanTable& dc, const JpegHuffmanTable& ac) {
  auto dc_size = bits.decode(dc);
  if (!dc_size || !bits.skip(*dc_size)) return false;
  std::uint32_t k = 1;
  while (k < 64) {
    auto sym = bits.decode(ac);
    if (!sym) return false;
    if (*sym == 0x00) break;
    if (*sym == 0xF0) {
      // From k = 48 a run of 16 zeros fills positions 48 to 63 exactly and ends the block; from 49
      // it would overrun.
      if (k > 48) return false;
      k += 16;
      continue;
    }
    // The high half is the run of zeros before the coefficient. At k = 60, 0x31 lands on 63 and
    // completes the block without an end code, while 0x41 would land on 64 and fail.
    k += *sym >> 4;
    if (k > 63) return false;
    if (!bits.skip(*sym & 0x0F)) return false;
    k += 1;
  }
  return true;
}

}  // namespace

std::optional<JpegHeaderState> walk_baseline_jpeg_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
  JpegHeaderState st;
  // Starts at 1 for the FF of the opening marker. The budget is shared by the whole header, not
  // renewed for each segment.
  std::uint32_t prefixes = 1;
  bool frame_seen = false;
  std::size_t at = 2;
  for (;;) {
    if (at >= bytes.size() || bytes[at] != 0xFF) return std::nullopt;
    while (at < bytes.size() && bytes[at] == 0xFF) {
      if (++prefixes > JPEG_MAX_MARKER_PREFIXES) return std::nullopt;
      ++at;
    }
    if (at >= bytes.size()) return std::nullopt;
    const std::uint8_t marker = bytes[at++];
    const auto length_field = fixed<2>(bytes, at);
    if (!length_field) return std::nullopt;
    const std::uint32_t length = length_field->be16<0>();
    // The length includes its own two bytes, so less than 2 would make the subspan size below
    // wrap.
    if (length < 2 || bytes.size() - at < length) return std::nullopt;
    const auto seg = bytes.subspan(at + 2, length - 2);
    const std::size_t next = at + length;
    if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE) {
      // Application data and comments carry nothing the walk needs.
    } else if (marker == 0xC0) {
      if (frame_seen || !read_frame(st, seg)) return std::nullopt;
      frame_seen = true;
    } else if (marker == 0xC4) {
      if (!read_huffman_segment(st, seg)) return std::nullopt;
    } else if (marker == 0xDB) {
      if (!read_quant_segment(st, seg)) return std::nullopt;
    } else if (marker == 0xDA) {
      if (!read_scan(st, seg)) return std::nullopt;
      st.entropy_start = next;
      return st;
    } else {
      return std::nullopt;
    }
    at = next;
  }
}

bool walk_baseline_jpeg_entropy(const JpegHeaderState& header, std::span<const std::uint8_t> bytes,
                                const ReconstructionStop& stop) {
  if (header.entropy_start > bytes.size()) return false;
  EntropyBits bits(bytes, header.entropy_start);
  std::uint64_t polled = 0;
  for (std::uint64_t m = 0; m < header.mcu_count; ++m) {
    for (const JpegScanComponent& sc : header.scan) {
      const JpegFrameComponent& fc = header.frame[sc.frame_index];
      const std::uint32_t blocks = std::uint32_t{fc.h} * fc.v;
      for (std::uint32_t b = 0; b < blocks; ++b) {
        if (!walk_block(bits, header.dc[sc.dc_table], header.ac[sc.ac_table])) return false;
        // A block reads at most 27 + 63 * 26 = 1,665 bits, so it can pass only one multiple of
        // 4,096 and none is missed. A stop gives the same false as broken data.
        if (const std::uint64_t mark = bits.counted() / JPEG_STOP_POLL_BITS; mark != polled) {
          polled = mark;
          if (stop && stop()) return false;
        }
      }
    }
  }
  return bits.ends_cleanly();
}

}  // namespace kld::engine
