// Why the result store refuses a request: one fixed sentence per kind, which
// the front end shows and translates.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace kld::store {

class StoreError {
 public:
  enum class Kind : std::uint8_t {
    DuplicateCandidateId,       // "Duplicate candidate ID"
    IndexMemory,                // "Not enough available memory to index scan results"
    VerificationCancelled,      // "Source verification cancelled"
    CandidateIndexUnavailable,  // "Candidate index unavailable"
    CandidateIdChanged,         // "Candidate ID changed"
    StaleCandidateQuery,        // "Stale candidate query"
    InvalidCandidateQuery,      // "Invalid candidate query"
  };

  explicit StoreError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const;
  bool operator==(const StoreError&) const = default;

 private:
  Kind kind_;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

inline std::unexpected<StoreError> store_error(StoreError::Kind kind) {
  return std::unexpected(StoreError(kind));
}

}  // namespace kld::store
