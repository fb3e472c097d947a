#include "engine/store/candidate_id.h"

#include <span>

namespace kld::store {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<u128> canonical_uuid_value(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  u128 value = 0;
  for (std::size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    const int d = hex_digit(text[i]);
    if (d < 0) return std::nullopt;
    value = (value << 4) | static_cast<u128>(d);
  }
  return value;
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
