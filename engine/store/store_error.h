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
    DuplicateCandidateId,            // "Duplicate candidate ID"
    IndexMemory,                     // "Not enough available memory to index scan results"
    VerificationCancelled,           // "Source verification cancelled"
    CandidateIndexUnavailable,       // "Candidate index unavailable"
    CandidateIdChanged,              // "Candidate ID changed"
    StaleCandidateQuery,             // "Stale candidate query"
    InvalidCandidateQuery,           // "Invalid candidate query"
    InvalidOrStaleFolderQuery,       // "Invalid or stale folder query"
    StalePagedSelection,             // "Stale paged selection"
    SelectionVersionExhausted,       // "Selection version exhausted"
    SelectionMemory,                 // "Not enough available memory for paged selection"
    TooManyProjectionIds,            // "Too many selection projection IDs"
    TooManyExplicitIds,              // "Too many explicit selection IDs"
    SelectionUnavailableId,          // "Selection contains unavailable ID"
    InvalidFolderQuery,              // "Invalid folder query"
    InvalidOrStaleSummary,           // "Invalid or stale selection summary"
    RecoveryUnavailable,             // "Recovery selection contains unavailable IDs"
    StaleRecoverySelection,          // "Stale or invalid recovery selection"
    RecoveryUnavailableOrDuplicate,  // "Recovery selection contains unavailable or duplicate IDs"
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
