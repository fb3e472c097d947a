// Candidate ids as the result store keys them, and the keyed hash of its
// index. Ids come from disks and cache files, so the hash is keyed with a
// random seed per store: a crafted set of ids cannot pile onto one bucket
// (libstdc++ hashes integers by identity).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kld::store {

using u128 = unsigned __int128;

// The 128-bit value of a canonical lowercase UUID text (36 bytes, "-" at
// 8, 13, 18 and 23, lowercase hex digits elsewhere); none for any other text.
std::optional<u128> canonical_uuid_value(std::string_view text);

// The key of the id index: a canonical UUID as its value, any other text
// (upper-case digits, other lengths, the empty text) as the text. A value
// never equals a text. Since the value form is one-to-one, two keys are
// equal exactly when their id texts are byte-equal.
struct CandidateId {
  std::variant<u128, std::string> key;

  static CandidateId from_text(std::string_view text);
  bool operator==(const CandidateId&) const = default;
};

// SipHash-1-3 keyed with 128 random bits.
class IdHasher {
 public:
  IdHasher();  // a fresh seed from the system's random source
  explicit IdHasher(const std::array<std::uint64_t, 2>& seed) : seed_(seed) {}
  std::uint64_t operator()(std::string_view id) const;
  // Any bytes, for the hashed sets of one request.
  std::uint64_t bytes(std::string_view data) const;

 private:
  std::array<std::uint64_t, 2> seed_;
};

}  // namespace kld::store
