// The journal index: for every file identity (record, sequence) the ordered
// history of its journal events with a conflict mark and, per event, whether
// it establishes a current name; the deleted identities; and the historical
// path of one, rebuilt by walking its parent directories back in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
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
  std::span<const JournalEvent> events;  // USN order, in the index's event store
  // One per event, nonzero where it establishes a current name; in the
  // index's mark store.
  std::span<const std::uint8_t> established;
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

// An open-addressed table from keys to slot numbers, filled once while the
// index is built: no allocation per key, and at most half full.
template <typename Key, typename Hash>
class SlotTable {
 public:
  static constexpr std::uint32_t NONE = UINT32_MAX;

  SlotTable() = default;
  // Room for about `expected` keys before it grows.
  explicit SlotTable(std::size_t expected) { entries_.assign(room_for(expected), Entry{}); }
  // The key's slot, or NONE.
  std::uint32_t find(const Key& key) const {
    if (entries_.empty()) return NONE;
    for (std::size_t i = start(key);; i = (i + 1) & (entries_.size() - 1)) {
      const Entry& e = entries_[i];
      if (e.slot == NONE || e.key == key) return e.slot;
    }
  }
  // The key's slot, given `slot` when it is new; true when it was.
  std::pair<std::uint32_t, bool> insert(const Key& key, std::uint32_t slot) {
    return insert_hashed(key, hash(key), slot);
  }
  // The same, with the key's `hash` taken earlier.
  std::pair<std::uint32_t, bool> insert_hashed(const Key& key, std::size_t hash,
                                               std::uint32_t slot) {
    if (2 * (used_ + 1) > entries_.size()) grow();
    for (std::size_t i = hash & (entries_.size() - 1);; i = (i + 1) & (entries_.size() - 1)) {
      Entry& e = entries_[i];
      if (e.slot == NONE) {
        e = {key, slot};
        ++used_;
        return {slot, true};
      }
      if (e.key == key) return {e.slot, false};
    }
  }
  static std::size_t hash(const Key& key) { return Hash{}(key); }
  // Asks for the memory of the first entry a key of `hash` looks at, ahead
  // of its insert: a large table's look-up otherwise waits on it.
  void prefetch(std::size_t hash) const {
    if (!entries_.empty()) __builtin_prefetch(&entries_[hash & (entries_.size() - 1)], 1);
  }

 private:
  struct Entry {
    Key key{};
    std::uint32_t slot = NONE;
  };
  static std::size_t room_for(std::size_t keys) {
    std::size_t n = 16;
    while (n < 2 * keys) n *= 2;
    return n;
  }
  std::size_t start(const Key& key) const { return Hash{}(key) & (entries_.size() - 1); }
  void grow() {
    std::vector<Entry> old(room_for(used_ + 1) * 2, Entry{});
    old.swap(entries_);
    for (const Entry& e : old) {
      if (e.slot == NONE) continue;
      std::size_t i = start(e.key);
      while (entries_[i].slot != NONE) i = (i + 1) & (entries_.size() - 1);
      entries_[i] = e;
    }
  }
  std::vector<Entry> entries_;
  std::size_t used_ = 0;
};

struct JournalIndex {
  JournalIndex() = default;
  // The identities view the index's own event store.
  JournalIndex(const JournalIndex&) = delete;
  JournalIndex& operator=(const JournalIndex&) = delete;
  JournalIndex(JournalIndex&&) = default;
  JournalIndex& operator=(JournalIndex&&) = default;

  FileReference root;
  std::optional<JournalScope> scope;
  bool prefix_omitted = false;
  // Every indexed event, grouped by identity; their names live in `names`.
  std::vector<JournalEvent> events;
  // Per event of `events`, whether it establishes a current name.
  std::vector<std::uint8_t> established;
  std::shared_ptr<const JournalNameArena> names;
  // The identities in the order the journal first named them, with their keys.
  std::vector<IdentityKey> keys;
  std::vector<JournalIdentity> identities;
  SlotTable<IdentityKey, IdentityKeyHash> identity_slots;
  // For each record, the sequences it took and the USN where each began, in
  // USN order: `sequences[record_spans[slot]]`.
  struct Span {
    std::uint32_t begin = 0;
    std::uint32_t count = 0;
  };
  std::vector<SequencePair> sequences;
  std::vector<Span> record_spans;
  SlotTable<std::uint64_t, RecordKeyHash> record_slots;

  const JournalIdentity* identity(std::uint64_t record, std::uint16_t sequence) const;
  // The record's sequence history (empty when the journal never named it).
  std::span<const SequencePair> record_sequences(std::uint64_t record) const;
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
