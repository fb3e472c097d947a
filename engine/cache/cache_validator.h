// The one validator every session cache passes before anything in it is
// trusted: on save (the header about to be written and every row), on load
// (the header, then every entry) and on a USN reconnect. It reads nothing of
// the source; it compares records with each other and with the limits.
// Called as begin, once per entry, finish, on one thread; the first error
// ends the validation.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "base/uuid.h"
#include "engine/cache/candidate_id_set.h"
#include "engine/cache/cache_format.h"

namespace kld::engine {

// What one entry shows the validator, from a cached Entry or a store row.
struct CacheEntryView {
  const zephrin::fs::RecoveryCandidate& candidate;
  std::string_view label;  // "Volume", "RAW source" or "Partition {n}"
  std::uint64_t base = 0;
  const PhotoMetadata* photo = nullptr;
  const JournalNameEvidence* journal_name = nullptr;
  bool directory = false;
};

CacheEntryView entry_view(const Entry& entry);

struct UsnBaseRecord {
  std::string label;
  JournalScope scope;
  std::uint64_t journal_only = 0;
  std::uint64_t other = 0;
};

class CacheValidator {
 public:
  const SessionCacheHeader& header() const { return *header_; }

 private:
  friend std::expected<CacheValidator, std::string> begin_cache_validation(
      const SessionCacheHeader& header);
  friend std::expected<void, std::string> validate_session_cache(CacheValidator& v,
                                                                 const CacheEntryView& entry);
  friend std::expected<std::uint64_t, std::string> finish_cache_validation(CacheValidator v);
  friend std::optional<std::string> earlier_duplicate_refusal(CacheValidator& v);

  explicit CacheValidator(const SessionCacheHeader& header) : header_(&header) {}

  const SessionCacheHeader* header_;
  std::optional<std::string> plan_scope_;
  CandidateIdSet seen_ids_;
  std::map<std::uint64_t, UsnBaseRecord> usn_bases_;
  std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint16_t>> usn_objects_;
  std::uint64_t count_ = 0;
  bool journal_evidence_seen_ = false;
  bool container_ = false;
  bool carved_bound_ = false;
  bool volume_identity_ = false;
  std::optional<std::uint64_t> logical_length_;
};

// The header checks; the validator refers to `header`, which the caller keeps.
std::expected<CacheValidator, std::string> begin_cache_validation(const SessionCacheHeader& header);
// Counts the entry, then checks it.
std::expected<void, std::string> validate_session_cache(CacheValidator& v,
                                                        const CacheEntryView& entry);
// The number of entries validated.
std::expected<std::uint64_t, std::string> finish_cache_validation(CacheValidator v);
// A repeated id among the entries validated so far, which a caller failing
// for another reason reports first (the repeat came earlier); none if all
// ids differ.
std::optional<std::string> earlier_duplicate_refusal(CacheValidator& v);

}  // namespace kld::engine
