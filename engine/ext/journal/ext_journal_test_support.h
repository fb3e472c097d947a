// A JBD2 ring built in memory for the journal tests: descriptor blocks with
// tags of every layout (8 to 16 bytes), data blocks (escaped where they begin
// with the magic), revoke and commit blocks, the superblock, and every
// checksum the journal's features call for, computed here bit by bit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "engine/ext/journal/ext_journal_ring.h"

namespace kld::engine::ext::testing {

// CRC-32C bit by bit: reflected 0x82F63B78, register seeded, no final complement.
inline std::uint32_t bit_crc32c(std::span<const std::uint8_t> data, std::uint32_t crc) {
  for (std::uint8_t byte : data) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return crc;
}

// Ring block i lies at volume block RING_FIRST_BLOCK + i.
inline constexpr std::uint64_t RING_FIRST_BLOCK = 900'000;

inline constexpr std::array<std::uint8_t, 16> RING_UUID = {
    0x4b, 0x1d, 0x0e, 0x3a, 0x5c, 0x6f, 0x4a, 0x7b, 0x8c, 0x9d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d};

struct RingTag {
  std::uint64_t target = 0;
  std::vector<std::uint8_t> data;  // one block; zero-filled when empty
  std::uint32_t extra_flags = 0;   // OR-ed into the tag's flags
  bool explicit_uuid = false;      // write a UUID even after the first tag
  std::optional<std::array<std::uint8_t, 16>> uuid = std::nullopt;  // default: the ring's
  bool bad_checksum = false;
  bool keep_magic = false;  // leave a leading magic unescaped
  bool skip_data = false;   // write no data block (its slot keeps what it holds)
  std::optional<std::uint32_t> high_word = std::nullopt;    // the word at 8 of a 16-byte tag
  std::optional<std::uint16_t> legacy_word = std::nullopt;  // the u16 at 4 of a plain tag
};

class RingBuilder {
 public:
  RingBuilder(std::uint32_t block_size, std::uint32_t max_blocks, std::uint32_t incompat,
              std::uint32_t sequence)
      : bs_(block_size),
        max_(max_blocks),
        incompat_(incompat),
        sequence_(sequence),
        blocks_(max_blocks, std::vector<std::uint8_t>(block_size, 0)) {}

  std::uint32_t first() const { return first_; }
  std::uint32_t next_slot() const { return next_; }
  void at(std::uint32_t slot) { next_ = slot; }
  std::vector<std::uint8_t>& block(std::uint32_t i) { return blocks_[i]; }
  std::size_t tag_size() const {
    if (v3()) return 16;
    return 8 + (wide() ? 4 : 0) + (v2() ? 2 : 0);
  }

  // A descriptor at the next slot and its data blocks after it (wrapping at
  // the end of the log); returns the descriptor's slot.
  std::uint32_t descriptor(std::uint32_t seq, const std::vector<RingTag>& tags,
                           bool last_tag = true) {
    const std::uint32_t f = take();
    std::vector<std::uint8_t>& b = blocks_[f];
    header(b, 1, seq);
    std::size_t o = 12;
    for (std::size_t t = 0; t < tags.size(); ++t) {
      const RingTag& tag = tags[t];
      std::vector<std::uint8_t> data = tag.data;
      data.resize(bs_, 0);
      std::uint32_t flags = tag.extra_flags;
      if (!tag.keep_magic && kld::base::detail::load_be<std::uint32_t>(data.data()) == JBD2_MAGIC) {
        flags |= JBD2_FLAG_ESCAPE;
        std::fill(data.begin(), data.begin() + 4, 0);
      }
      const bool with_uuid =
          (t == 0 || tag.explicit_uuid) && (tag.extra_flags & JBD2_FLAG_SAME_UUID) == 0;
      if (!with_uuid) flags |= JBD2_FLAG_SAME_UUID;
      if (last_tag && t + 1 == tags.size()) flags |= JBD2_FLAG_LAST_TAG;
      std::array<std::uint8_t, 4> seq_be{};
      kld::base::put_be<std::uint32_t>(seq_be, 0, seq);
      std::uint32_t sum = bit_crc32c(data, bit_crc32c(seq_be, seed()));
      if (tag.bad_checksum) sum ^= 1;
      const auto high = static_cast<std::uint32_t>(tag.target >> 32);
      if (o + tag_size() > bs_) break;  // no room: the tag is left out
      put32(b, o, static_cast<std::uint32_t>(tag.target));
      if (v3()) {
        put32(b, o + 4, flags);
        put32(b, o + 8, tag.high_word.value_or(wide() ? high : 0));
        put32(b, o + 12, sum);
      } else {
        put16(b, o + 4, v2() ? static_cast<std::uint16_t>(sum) : tag.legacy_word.value_or(0));
        put16(b, o + 6, static_cast<std::uint16_t>(flags));
        if (wide()) put32(b, o + 8, high);
      }
      o += tag_size();
      if (with_uuid) {
        // A UUID past the block's end is left out (a descriptor that cannot hold it).
        const auto& u = tag.uuid ? *tag.uuid : RING_UUID;
        if (o + 16 <= bs_)
          std::copy(u.begin(), u.end(), b.begin() + static_cast<std::ptrdiff_t>(o));
        o += 16;
      }
      const std::uint32_t d = take();
      if (!tag.skip_data) blocks_[d] = std::move(data);
    }
    tail(b);
    return f;
  }
  std::uint32_t revoke(std::uint32_t seq, const std::vector<std::uint64_t>& targets) {
    const std::uint32_t f = take();
    std::vector<std::uint8_t>& b = blocks_[f];
    header(b, 5, seq);
    const std::size_t size = wide() ? 8 : 4;
    std::size_t o = 16;
    for (std::uint64_t t : targets) {
      if (wide()) {
        put32(b, o, static_cast<std::uint32_t>(t >> 32));
        put32(b, o + 4, static_cast<std::uint32_t>(t));
      } else {
        put32(b, o, static_cast<std::uint32_t>(t));
      }
      o += size;
    }
    put32(b, 12, static_cast<std::uint32_t>(o));
    tail(b);
    return f;
  }
  std::uint32_t commit(std::uint32_t seq) {
    const std::uint32_t f = take();
    std::vector<std::uint8_t>& b = blocks_[f];
    header(b, 2, seq);
    put32(b, 48, 0);
    put32(b, 52, 1'700'000'000);
    put32(b, 56, 5);  // nanoseconds
    if (v2() || v3()) put32(b, 16, bit_crc32c(b, seed()));
    return f;
  }
  // One whole transaction: a descriptor with its tags (when any), a revoke
  // block (when any targets), the commit; returns the first slot.
  // Tags that do not fit one descriptor go on in the next.
  std::uint32_t transaction(std::uint32_t seq, const std::vector<RingTag>& tags,
                            const std::vector<std::uint64_t>& revokes = {}) {
    const std::uint32_t start = next_;
    const std::size_t usable = bs_ - (v2() || v3() ? 4 : 0);
    const std::size_t per_block = (usable - 12 - 16) / tag_size();
    for (std::size_t at = 0; at < tags.size(); at += per_block)
      descriptor(seq, std::vector<RingTag>(tags.begin() + static_cast<std::ptrdiff_t>(at),
                                           tags.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                              tags.size(), at + per_block))));
    if (!revokes.empty()) revoke(seq, revokes);
    commit(seq);
    return start;
  }

  // The journal superblock in block 0 (for an image's journal).
  std::vector<std::uint8_t> superblock(std::uint32_t start, std::uint32_t sequence) const {
    std::vector<std::uint8_t> b(bs_, 0);
    put32(b, 0, JBD2_MAGIC);
    put32(b, 4, 4);
    put32(b, 12, bs_);
    put32(b, 16, max_);
    put32(b, 20, first_);
    put32(b, 24, sequence);
    put32(b, 28, start);
    put32(b, 40, incompat_);
    std::copy(RING_UUID.begin(), RING_UUID.end(), b.begin() + 48);
    put32(b, 64, 1);
    if (v2() || v3()) {
      b[80] = 4;
      put32(b, 252, bit_crc32c(std::span<const std::uint8_t>(b).first(1024), 0xFFFFFFFFu));
    }
    return b;
  }

  // The ring as the scan reads it: ring block i at volume block
  // RING_FIRST_BLOCK + i of a 1,000,000-block volume.
  JournalRing ring() const {
    JournalRing r;
    r.block_size = bs_;
    r.max_blocks = max_;
    r.first = first_;
    r.sequence = sequence_;
    r.incompat = incompat_;
    r.uuid = RING_UUID;
    r.target_first = 1;
    r.target_end = 1'000'000;
    r.view_base = 1 << 20;
    const std::vector<std::uint8_t> head = superblock(0, sequence_);
    r.bytes.assign(head.begin(), head.end());
    for (std::uint32_t i = 1; i < max_; ++i)
      r.bytes.insert(r.bytes.end(), blocks_[i].begin(), blocks_[i].end());
    for (std::uint32_t i = 0; i < max_; ++i) {
      r.block_offsets.push_back((RING_FIRST_BLOCK + i) * bs_);
      r.journal_blocks.push_back(RING_FIRST_BLOCK + i);
    }
    return r;
  }

 private:
  bool v2() const { return (incompat_ & JBD2_INCOMPAT_CSUM_V2) != 0; }
  bool v3() const { return (incompat_ & JBD2_INCOMPAT_CSUM_V3) != 0; }
  bool wide() const { return (incompat_ & JBD2_INCOMPAT_64BIT) != 0; }
  std::uint32_t seed() const { return bit_crc32c(RING_UUID, 0xFFFFFFFFu); }
  std::uint32_t take() {
    const std::uint32_t slot = next_;
    next_ = next_ + 1 == max_ ? first_ : next_ + 1;
    return slot;
  }
  static void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    kld::base::put_be<std::uint32_t>(b, at, v);
  }
  static void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    kld::base::put_be<std::uint16_t>(b, at, v);
  }
  static void header(std::vector<std::uint8_t>& b, std::uint32_t type, std::uint32_t seq) {
    std::fill(b.begin(), b.end(), 0);
    put32(b, 0, JBD2_MAGIC);
    put32(b, 4, type);
    put32(b, 8, seq);
  }
  // The 4-byte checksum tail of descriptor and revoke blocks.
  void tail(std::vector<std::uint8_t>& b) const {
    if (!(v2() || v3())) return;
    put32(b, bs_ - 4, 0);
    put32(b, bs_ - 4, bit_crc32c(b, seed()));
  }

  std::uint32_t bs_, max_, incompat_, sequence_;
  std::uint32_t first_ = 1;
  std::uint32_t next_ = 1;
  std::vector<std::vector<std::uint8_t>> blocks_;
};

}  // namespace kld::engine::ext::testing
