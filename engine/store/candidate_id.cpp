#include "engine/store/candidate_id.h"

#include <array>
#include <span>

namespace kld::store {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The value of each lower-case hex digit; 0xFF for every other byte.
constexpr std::array<std::uint8_t, 256> HEX_VALUE = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  return t;
}();

// The sixteen digits at `at` as one number; any byte that is not a digit
// sets a bit above 0x0F in `bad`.
std::uint64_t hex_digits(std::string_view text, const std::array<std::size_t, 16>& at,
                         unsigned& bad) {
  std::uint64_t v = 0;
  for (const std::size_t i : at) {
    const std::uint8_t d = HEX_VALUE[static_cast<unsigned char>(text[i])];
    bad |= d;
    v = (v << 4) | (d & 0x0F);
  }
  return v;
}

}  // namespace

std::optional<u128> canonical_uuid_value(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  // The digits of each half: the dashes sit at 8, 13, 18 and 23.
  static constexpr std::array<std::size_t, 16> HIGH = {0, 1,  2,  3,  4,  5,  6,  7,
                                                       9, 10, 11, 12, 14, 15, 16, 17};
  static constexpr std::array<std::size_t, 16> LOW = {19, 20, 21, 22, 24, 25, 26, 27,
                                                      28, 29, 30, 31, 32, 33, 34, 35};
  unsigned bad = 0;
  const std::uint64_t high = hex_digits(text, HIGH, bad);
  const std::uint64_t low = hex_digits(text, LOW, bad);
  if ((bad & 0xF0) != 0) return std::nullopt;
  return (static_cast<u128>(high) << 64) | low;
}

CandidateId CandidateId::from_text(std::string_view text) {
  if (auto v = canonical_uuid_value(text)) return CandidateId{*v};
  return CandidateId{std::string(text)};
}

IdHasher::IdHasher() : key_(kld::base::random_hash_key()) {}

std::uint64_t IdHasher::operator()(std::string_view id) const {
  if (auto v = canonical_uuid_value(id)) {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(*v >> (8 * i));
    return kld::base::keyed_hash(key_, 1, bytes);
  }
  return kld::base::keyed_hash(key_, 0, as_bytes(id));
}

std::uint64_t IdHasher::bytes(std::string_view data) const {
  return kld::base::keyed_hash(key_, 2, as_bytes(data));
}

}  // namespace kld::store
