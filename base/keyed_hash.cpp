/*
 * Computes SipHash over bytes or whole 64-bit words and draws the 128-bit keys it runs under. Each
 * public hash function builds a Sip of its own, feeds it in message order and finishes it once,
 * since finishing changes the state. Keys are made from random bytes; the process key falls back
 * to the clock and an address when none are to be had.
 */
#include "base/keyed_hash.h"

#include <array>
#include <bit>
#include <chrono>

#include "base/digest.h"

namespace kld::base {

namespace {

// C compression rounds per word, D finalization rounds.
template <int C, int D>
class Sip {
 public:
  explicit Sip(const HashKey& k)
      : v0_(k.k0 ^ 0x736f6d6570736575ULL),
        v1_(k.k1 ^ 0x646f72616e646f6dULL),
        v2_(k.k0 ^ 0x6c7967656e657261ULL),
        v3_(k.k1 ^ 0x7465646279746573ULL) {}

  // Goes past tail_ and length_, so a caller that uses it directly must have no bytes waiting in
  // the tail and must give finish() the length itself.
  void word(std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) round();
    v0_ ^= m;
  }
  // Bytes in message order; whole words go to word().
  void byte(std::uint8_t b) {
    // The first byte lands lowest: 01 then 02 leaves 0x0201.
    tail_ |= std::uint64_t{b} << (8 * fill_);
    ++length_;
    if (++fill_ == 8) {
      word(tail_);
      tail_ = 0;
      fill_ = 0;
    }
  }
  void bytes(std::span<const std::uint8_t> data) {
    for (const std::uint8_t b : data) byte(b);
  }
  // The last word carries the low byte of the message length.
  std::uint64_t finish(std::size_t length) {
    // At most seven bytes wait in the tail, so the top byte is free for the length; 300 bytes put
    // 300 & 0xFF = 44 there.
    word(tail_ | (std::uint64_t{length & 0xFF} << 56));
    v2_ ^= 0xFF;
    for (int i = 0; i < D; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }
  std::uint64_t finish() { return finish(length_); }

 private:
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  int fill_ = 0;
  std::size_t length_ = 0;
};

// The ORs rely on HashKey starting at zero.
HashKey key_of(const std::array<std::uint8_t, 16>& bytes) {
  HashKey key;
  for (int i = 0; i < 8; ++i) {
    key.k0 |= std::uint64_t{bytes[i]} << (8 * i);
    key.k1 |= std::uint64_t{bytes[8 + i]} << (8 * i);
  }
  return key;
}

HashKey draw_process_key() {
  std::array<std::uint8_t, 16> bytes{};
  if (try_random_bytes(bytes)) return key_of(bytes);
  static const int anchor = 0;
  return HashKey{static_cast<std::uint64_t>(
                     std::chrono::high_resolution_clock::now().time_since_epoch().count()),
                 reinterpret_cast<std::uintptr_t>(&anchor) ^ 0x9E3779B97F4A7C15ULL};
}

}  // namespace

HashKey random_hash_key() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  return key_of(bytes);
}

const HashKey& process_hash_key() {
  // Initialized once even when several threads make the first call.
  static const HashKey key = draw_process_key();
  return key;
}

std::uint64_t siphash24(const HashKey& key, std::span<const std::uint8_t> bytes) {
  Sip<2, 4> s(key);
  s.bytes(bytes);
  return s.finish();
}

std::uint64_t siphash13(const HashKey& key, std::span<const std::uint8_t> bytes) {
  Sip<1, 3> s(key);
  s.bytes(bytes);
  return s.finish();
}

std::uint64_t keyed_hash(const HashKey& key, std::uint8_t domain,
                         std::span<const std::uint8_t> bytes) {
  Sip<1, 3> s(key);
  // The domain counts in the length: eight bytes of data finish as nine.
  s.byte(domain);
  s.bytes(bytes);
  return s.finish();
}

std::uint64_t keyed_hash_words(const HashKey& key, std::uint64_t a, std::uint64_t b) {
  Sip<1, 3> s(key);
  s.word(a);
  s.word(b);
  return s.finish(16);
}

}  // namespace kld::base
