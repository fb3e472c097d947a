#include "engine/store/store_error.h"

namespace kld::store {

std::string StoreError::message() const {
  switch (kind_) {
    case Kind::DuplicateCandidateId:
      return "Duplicate candidate ID";
    case Kind::IndexMemory:
      return "Not enough available memory to index scan results";
    case Kind::VerificationCancelled:
      return "Source verification cancelled";
    case Kind::CandidateIndexUnavailable:
      return "Candidate index unavailable";
    case Kind::CandidateIdChanged:
      return "Candidate ID changed";
    case Kind::StaleCandidateQuery:
      return "Stale candidate query";
    case Kind::InvalidCandidateQuery:
      return "Invalid candidate query";
  }
  return "Invalid candidate query";
}

}  // namespace kld::store
