// The journal index: for every file identity (record, sequence) the ordered
// history of its journal events with a conflict mark and, per event, whether
// it establishes a current name; the deleted identities; and the historical
// path of one, rebuilt by walking its parent directories back in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/keyed_hash.h"
#include "engine/records/journal_evidence.h"
#include "engine/sources/scan_control.h"
#include "engine/usn/usn_reader.h"

namespace kld::engine {

inline constexpr std::uint64_t JOURNAL_SYSTEM_RECORDS = 15;  // records 0..15 are not indexed
inline constexpr std::size_t JOURNAL_IDENTITY_EVENTS = 4096;
inline constexpr std::chrono::nanoseconds JOURNAL_INDEX_TIME_LIMIT = std::chrono::seconds(2);
inline constexpr std::uint64_t JOURNAL_INDEX_CLOCK_EVERY = 64;
inline constexpr std::size_t JOURNAL_PATH_DEPTH = 64;
inline constexpr std::uint64_t JOURNAL_PATH_UNITS = 4096;

struct JournalIdentity {
  bool conflict = false;
  std::vector<JournalEvent> events;  // USN order
  std::vector<bool> established;     // one per event
};

struct IdentityKey {
  std::uint64_t record = 0;
  std::uint16_t sequence = 0;
  bool operator==(const IdentityKey&) const = default;
  auto operator<=>(const IdentityKey&) const = default;
};

struct RecordKeyHash {
  std::size_t operator()(std::uint64_t record) const {
    return kld::base::keyed_hash_words(kld::base::process_hash_key(), record, 0);
  }
};
struct IdentityKeyHash {
  std::size_t operator()(const IdentityKey& k) const {
    return kld::base::keyed_hash_words(kld::base::process_hash_key(), k.record,
                                       std::uint64_t{k.sequence} | (std::uint64_t{1} << 32));
  }
};

struct SequencePair {
  std::uint64_t usn = 0;
  std::uint16_t sequence = 0;
};

struct JournalIndex {
  FileReference root;
  std::optional<JournalScope> scope;
  bool prefix_omitted = false;
  std::unordered_map<std::uint64_t, std::vector<SequencePair>, RecordKeyHash> sequences;
  std::unordered_map<IdentityKey, JournalIdentity, IdentityKeyHash> identities;

  const JournalIdentity* identity(std::uint64_t record, std::uint16_t sequence) const;
};

// Consumes the read. The time limit is fixed for callers; tests shorten it.
std::expected<JournalIndex, std::string> index_usn_journal(
    UsnJournalRead read, const ScanControl& control,
    std::chrono::nanoseconds time_limit = JOURNAL_INDEX_TIME_LIMIT);

// The identities whose history can be trusted and ends in a deletion,
// ascending by record, then sequence.
std::vector<IdentityKey> journal_index_entries(const JournalIndex& index);

// The name evidence of a deleted identity, with its historical path when the
// parent chain can be rebuilt; nothing for any other identity.
std::optional<JournalNameEvidence> resolve_journal_path(const JournalIndex& index,
                                                        std::uint64_t record,
                                                        std::uint16_t sequence);

// Same name (bytes), same parent, same directory bit.
bool same_journal_name(const JournalEvent& a, const JournalEvent& b);

}  // namespace kld::engine
