/*
 * Turns the kind held by a StoreError into its fixed English sentence, returned as a new string.
 * The text depends on the kind alone, so errors that compare equal give the same message.
 */
#include "engine/store/store_error.h"

namespace kld::store {

std::string StoreError::message() const {
  // There is no default label, so compilers that check enum switches can warn when a new kind has
  // no sentence here. The wording is repeated beside each enumerator in the header, and the two
  // have to change together.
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
    case Kind::InvalidOrStaleFolderQuery:
      return "Invalid or stale folder query";
    case Kind::StalePagedSelection:
      return "Stale paged selection";
    case Kind::SelectionVersionExhausted:
      return "Selection version exhausted";
    case Kind::SelectionMemory:
      return "Not enough available memory for paged selection";
    case Kind::TooManyProjectionIds:
      return "Too many selection projection IDs";
    case Kind::TooManyExplicitIds:
      return "Too many explicit selection IDs";
    case Kind::SelectionUnavailableId:
      return "Selection contains unavailable ID";
    case Kind::InvalidFolderQuery:
      return "Invalid folder query";
    case Kind::InvalidOrStaleSummary:
      return "Invalid or stale selection summary";
    case Kind::RecoveryUnavailable:
      return "Recovery selection contains unavailable IDs";
    case Kind::StaleRecoverySelection:
      return "Stale or invalid recovery selection";
    case Kind::RecoveryUnavailableOrDuplicate:
      return "Recovery selection contains unavailable or duplicate IDs";
  }
  // Reached only if kind_ holds a value outside the enumerators, for instance after a cast; the
  // text is then the same as for InvalidCandidateQuery.
  return "Invalid candidate query";
}

}  // namespace kld::store
