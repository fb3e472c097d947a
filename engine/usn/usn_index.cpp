#include "engine/usn/usn_index.h"

#include <algorithm>
#include <array>

#include "engine/sources/continue_check.h"
#include "zephrin/ntfs/volume.h"

namespace kld::engine {

namespace {

constexpr const char* COVERAGE_UNAVAILABLE = "Journal coverage is unavailable";
constexpr const char* ROOT_UNAVAILABLE = "Root identity unavailable";
constexpr const char* INVALID_BOUNDS = "Invalid journal index bounds";
constexpr const char* CANCELLED = "Journal indexing cancelled";
constexpr const char* TIME_LIMIT = "Journal indexing time limit reached";
constexpr const char* INVALID_EVENT = "Invalid journal event order or identity";
constexpr const char* HISTORY_LIMIT = "Journal history limit reached";

bool has(std::uint32_t reason, std::uint32_t bit) { return (reason & bit) != 0; }

bool conflicting_reason(std::uint32_t r) {
  return has(r, USN_REASON_HARD_LINK_CHANGE) ||
         (has(r, USN_REASON_FILE_CREATE) && has(r, USN_REASON_FILE_DELETE)) ||
         (has(r, USN_REASON_RENAME_OLD_NAME) &&
          (has(r, USN_REASON_RENAME_NEW_NAME) || has(r, USN_REASON_FILE_CREATE) ||
           has(r, USN_REASON_FILE_DELETE)));
}

// Whether `e` may follow `p` in one identity's history.
bool consistent_succession(const JournalEvent& p, const JournalEvent& e) {
  const bool same = same_journal_name(p, e);
  if (has(p.reason, USN_REASON_FILE_DELETE)) return has(e.reason, USN_REASON_FILE_DELETE) && same;
  if (has(e.reason, USN_REASON_FILE_CREATE)) return has(p.reason, USN_REASON_FILE_CREATE) && same;
  if (!has(p.reason, USN_REASON_RENAME_OLD_NAME))
    return same || has(e.reason, USN_REASON_RENAME_NEW_NAME);
  return has(e.reason, USN_REASON_RENAME_NEW_NAME) ||
         (has(e.reason, USN_REASON_RENAME_OLD_NAME) && same);
}

bool names_nothing(std::uint32_t r) {
  return has(r, USN_REASON_FILE_DELETE) || has(r, USN_REASON_RENAME_OLD_NAME) ||
         has(r, USN_REASON_HARD_LINK_CHANGE);
}

// A history that can be trusted and ends in a deletion.
bool trusted_deletion(std::uint64_t record, const JournalIdentity& id) {
  return record > JOURNAL_SYSTEM_RECORDS && !id.conflict && !id.events.empty() &&
         has(id.events.back().reason, USN_REASON_FILE_DELETE);
}

// The identity's trusted history ending in a deletion, or null.
const JournalIdentity* deleted_identity(const JournalIndex& index, std::uint64_t record,
                                        std::uint16_t sequence) {
  const JournalIdentity* id = index.identity(record, sequence);
  return id && trusted_deletion(record, *id) ? id : nullptr;
}

// The last element whose usn is not above `usn`, by bisection.
template <typename T, typename Usn>
const T* last_not_above(std::span<const T> list, std::uint64_t usn, Usn usn_of) {
  auto it = std::upper_bound(list.begin(), list.end(), usn,
                             [&](std::uint64_t u, const T& item) { return u < usn_of(item); });
  if (it == list.begin()) return nullptr;
  return &*std::prev(it);
}

std::optional<std::string> historical_path(const JournalIndex& index, const JournalEvent& d) {
  // Kept between calls, so a resolution allocates only its path.
  thread_local std::vector<std::string_view> components;
  thread_local std::vector<IdentityKey> visited;
  components.assign(1, d.name.view());
  visited.assign(1, IdentityKey{d.reference.record, d.reference.sequence});
  std::uint64_t length = 1 + utf16_length(d.name);
  FileReference current = d.parent;
  std::size_t depth = 0;
  for (;;) {
    if (current == index.root) {
      std::size_t size = components.size();
      for (const std::string_view c : components) size += c.size();
      std::string path;
      path.reserve(size);
      for (auto it = components.rbegin(); it != components.rend(); ++it) {
        path += '\\';
        path += *it;
      }
      return path;
    }
    if (current.record == zephrin::ntfs::ROOT_DIRECTORY_RECORD) return std::nullopt;
    const IdentityKey key{current.record, current.sequence};
    if (std::find(visited.begin(), visited.end(), key) != visited.end() || index.sequences.empty())
      return std::nullopt;
    visited.push_back(key);
    const std::span<const SequencePair> seqs = index.record_sequences(current.record);
    if (seqs.empty()) return std::nullopt;
    const SequencePair* pair =
        last_not_above(seqs, d.usn, [](const SequencePair& p) { return p.usn; });
    if (!pair || pair->sequence != current.sequence) return std::nullopt;
    const JournalIdentity* parent = index.identity(current.record, current.sequence);
    if (!parent || parent->conflict) return std::nullopt;
    const JournalEvent* e =
        last_not_above(parent->events, d.usn, [](const JournalEvent& ev) { return ev.usn; });
    if (!e) return std::nullopt;
    const auto at = static_cast<std::size_t>(e - parent->events.data());
    if (!e->is_directory() || names_nothing(e->reason) || !parent->established[at])
      return std::nullopt;
    length += 1 + utf16_length(e->name);
    if (length > JOURNAL_PATH_UNITS) return std::nullopt;
    components.push_back(e->name.view());
    current = e->parent;
    if (++depth >= JOURNAL_PATH_DEPTH) return std::nullopt;
  }
}

// The read's own checks before any event is looked at: a complete read, the
// true root, and no more events than an index holds.
std::expected<void, std::string> check_read_bounds(const UsnJournalRead& read) {
  if (read.status != UsnReadStatus::Complete) return std::unexpected(COVERAGE_UNAVAILABLE);
  if (!read.root) return std::unexpected(ROOT_UNAVAILABLE);
  if (read.root->record != zephrin::ntfs::ROOT_DIRECTORY_RECORD || read.root->sequence == 0 ||
      read.events.size() > USN_MAX_EVENTS)
    return std::unexpected(INVALID_BOUNDS);
  return {};
}

// Whether an event that keeps an identity's name establishes a current name.
bool establishes_name(const JournalEvent& e, const JournalEvent* p, bool p_established) {
  if (names_nothing(e.reason)) return false;
  if (has(e.reason, USN_REASON_FILE_CREATE) || has(e.reason, USN_REASON_RENAME_NEW_NAME))
    return true;
  return p && same_journal_name(*p, e) && p_established;
}

// Builds the index over the read's own event store: one pass in USN order
// judges every event against the one before it in its identity; the events
// and the records' sequence pairs are grouped afterwards.
class IndexBuilder {
 public:
  IndexBuilder(JournalIndex& index, std::vector<JournalEvent>& events)
      : index_(index),
        events_(events),
        n_(events.size()),
        slot_of_(n_, SKIPPED),
        established_(n_, 0) {
    // Most journals hold a few events per file; the tables grow past that.
    index_.identity_slots = SlotTable<IdentityKey, IdentityKeyHash>(n_ / 2);
    index_.record_slots = SlotTable<std::uint64_t, RecordKeyHash>(n_ / 2);
    building_.reserve(n_ / 2);
    index_.keys.reserve(n_ / 2);
    for (std::size_t j = 0; j < AHEAD; ++j) look_ahead(j);
  }

  std::expected<void, std::string> judge_events(bool names_checked, const ScanControl& control,
                                                std::chrono::nanoseconds time_limit) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::optional<std::uint64_t> previous_usn;
    for (std::size_t i = 0; i < n_; ++i) {
      const JournalEvent& e = events_[i];
      const Ahead hashes = ahead_[i % AHEAD];
      look_ahead(i + AHEAD);
      if (!scan_may_continue(control)) return std::unexpected(CANCELLED);
      // The clock is asked every few events: reading it costs more than an
      // event's indexing.
      if (i % JOURNAL_INDEX_CLOCK_EVERY == 0 && Clock::now() - start >= time_limit)
        return std::unexpected(TIME_LIMIT);
      if (previous_usn && e.usn <= *previous_usn) return std::unexpected(INVALID_EVENT);
      previous_usn = e.usn;
      auto indexed = event_is_indexed(e, names_checked);
      if (!indexed) return std::unexpected(indexed.error());
      if (!*indexed) continue;
      if (auto added = add_event(i, hashes); !added) return added;
    }
    if (!scan_may_continue(control)) return std::unexpected(CANCELLED);
    return {};
  }

  // The events grouped by identity, each group in USN order. Each event
  // moves to its place in the read's own store (the events left out go last
  // and are dropped): no second copy of the journal.
  void group_events() {
    std::vector<std::uint32_t> next(building_.size());
    std::uint32_t total = 0;
    for (std::size_t s = 0; s < building_.size(); ++s) {
      next[s] = total;
      total += building_[s].count;
    }
    std::vector<std::uint8_t>& grouped = index_.established;
    grouped.assign(total, 0);
    std::vector<std::uint32_t>& place = slot_of_;
    std::uint32_t dropped = total;
    for (std::size_t i = 0; i < n_; ++i) {
      if (slot_of_[i] == SKIPPED) {
        place[i] = dropped++;
        continue;
      }
      place[i] = next[slot_of_[i]]++;
      grouped[place[i]] = established_[i];
    }
    for (std::size_t i = 0; i < n_; ++i) {
      while (place[i] != i) {
        const std::uint32_t to = place[i];
        std::swap(events_[i], events_[to]);
        std::swap(place[i], place[to]);
      }
    }
    events_.resize(total);
    index_.events = std::move(events_);
    index_.identities.reserve(building_.size());
    for (std::uint32_t s = 0, begin = 0; s < building_.size(); begin += building_[s].count, ++s) {
      JournalIdentity& id = index_.identities.emplace_back();
      id.conflict = building_[s].conflict;
      id.events = std::span<const JournalEvent>(index_.events).subspan(begin, building_[s].count);
      id.established = std::span<const std::uint8_t>(grouped).subspan(begin, building_[s].count);
    }
  }

  // The sequence pairs grouped by record, each group in USN order.
  void group_sequences() {
    index_.record_spans.assign(record_last_.size(), {});
    for (const std::uint32_t r : pair_record_) ++index_.record_spans[r].count;
    std::uint32_t offset = 0;
    for (JournalIndex::Span& span : index_.record_spans) {
      span.begin = offset;
      offset += span.count;
      span.count = 0;
    }
    index_.sequences.resize(pairs_.size());
    for (std::size_t k = 0; k < pairs_.size(); ++k) {
      JournalIndex::Span& span = index_.record_spans[pair_record_[k]];
      index_.sequences[span.begin + span.count++] = pairs_[k];
    }
  }

 private:
  static constexpr std::uint32_t SKIPPED = UINT32_MAX;
  static constexpr std::size_t AHEAD = 8;

  // One identity while the pass runs.
  struct Building {
    bool conflict = false;
    std::uint32_t count = 0;
    std::uint32_t last = 0;    // the identity's latest event so far
    std::uint32_t record = 0;  // the slot of its record
  };

  // The table entries of an event a few places on, hashed and asked for
  // early, so each insert finds its memory at hand. An event of the file of
  // the event before needs no look-up.
  struct Ahead {
    std::size_t identity = 0;
    std::size_t record = 0;
    bool hashed = false;
  };

  void look_ahead(std::size_t j) {
    Ahead& a = ahead_[j % AHEAD];
    a.hashed = false;
    if (j >= n_ || (j > 0 && events_[j - 1].reference == events_[j].reference)) return;
    const FileReference& r = events_[j].reference;
    a.identity = decltype(index_.identity_slots)::hash(IdentityKey{r.record, r.sequence});
    a.record = decltype(index_.record_slots)::hash(r.record);
    a.hashed = true;
    index_.identity_slots.prefetch(a.identity);
    index_.record_slots.prefetch(a.record);
  }

  // False for an event the index leaves out (the root's "." and the system
  // records); an event no journal writes is an error.
  std::expected<bool, std::string> event_is_indexed(const JournalEvent& e,
                                                    bool names_checked) const {
    if (e.name == "." && e.reference == index_.root) return false;
    // The reader checked its names as it decoded them; "." is no name here.
    const bool portable = names_checked && e.name != "." ? true : is_portable_file_name(e.name);
    if (e.reference.sequence == 0 || e.parent.sequence == 0 || !portable || e.reason == 0)
      return std::unexpected(INVALID_EVENT);
    return e.reference.record > JOURNAL_SYSTEM_RECORDS;
  }

  // The slot of the event's identity, and whether it was created. A file's
  // events mostly follow each other: the identity of the event before is
  // known without a look-up.
  std::pair<std::uint32_t, bool> identity_slot(const IdentityKey& key, const Ahead& hashes) {
    const auto next_slot = static_cast<std::uint32_t>(building_.size());
    const auto [slot, created] =
        last_key_ && *last_key_ == key ? std::pair<std::uint32_t, bool>{last_slot_, false}
        : hashes.hashed ? index_.identity_slots.insert_hashed(key, hashes.identity, next_slot)
                        : index_.identity_slots.insert(key, next_slot);
    last_key_ = key;
    last_slot_ = slot;
    if (created) {
      building_.emplace_back();
      index_.keys.push_back(key);
    }
    return {slot, created};
  }

  // Notes a new sequence of the identity's record with the USN where it
  // began. A known identity knows its record's slot.
  void note_sequence(Building& id, bool created, const IdentityKey& key, std::uint64_t usn,
                     const Ahead& hashes) {
    bool new_record = false;
    if (created) {
      const auto next_record = static_cast<std::uint32_t>(record_last_.size());
      const auto [r, added] =
          hashes.hashed ? index_.record_slots.insert_hashed(key.record, hashes.record, next_record)
                        : index_.record_slots.insert(key.record, next_record);
      if (added) record_last_.push_back(0);
      id.record = r;
      new_record = added;
    }
    const std::uint32_t record = id.record;
    if (new_record || record_last_[record] != key.sequence) {
      record_last_[record] = key.sequence;
      pairs_.push_back({usn, key.sequence});
      pair_record_.push_back(record);
      // A sequence coming back: the record's history cannot be told apart.
      if (!created) id.conflict = true;
    }
  }

  std::expected<void, std::string> add_event(std::size_t i, const Ahead& hashes) {
    const JournalEvent& e = events_[i];
    const IdentityKey key{e.reference.record, e.reference.sequence};
    const auto [slot, created] = identity_slot(key, hashes);
    Building& id = building_[slot];
    note_sequence(id, created, key, e.usn, hashes);
    if (id.count >= JOURNAL_IDENTITY_EVENTS) return std::unexpected(HISTORY_LIMIT);
    if (conflicting_reason(e.reason)) id.conflict = true;
    const JournalEvent* p = id.count == 0 ? nullptr : &events_[id.last];
    if (p && (p->is_directory() != e.is_directory() || !consistent_succession(*p, e)))
      id.conflict = true;
    established_[i] = establishes_name(e, p, p && established_[id.last] != 0);
    slot_of_[i] = slot;
    id.last = static_cast<std::uint32_t>(i);
    ++id.count;
    return {};
  }

  JournalIndex& index_;
  std::vector<JournalEvent>& events_;
  const std::size_t n_;
  std::vector<Building> building_;
  std::vector<std::uint32_t> slot_of_;
  std::vector<std::uint8_t> established_;
  std::vector<std::uint16_t> record_last_;  // the latest sequence of each record
  std::vector<std::uint32_t> pair_record_;  // the record slot of each sequence pair
  std::vector<SequencePair> pairs_;
  std::array<Ahead, AHEAD> ahead_{};
  std::optional<IdentityKey> last_key_;
  std::uint32_t last_slot_ = 0;
};

}  // namespace

const JournalIdentity* JournalIndex::identity(std::uint64_t record, std::uint16_t sequence) const {
  const std::uint32_t slot = identity_slots.find(IdentityKey{record, sequence});
  return slot == identity_slots.NONE ? nullptr : &identities[slot];
}

std::span<const SequencePair> JournalIndex::record_sequences(std::uint64_t record) const {
  const std::uint32_t slot = record_slots.find(record);
  if (slot == record_slots.NONE) return {};
  const Span& s = record_spans[slot];
  return std::span<const SequencePair>(sequences).subspan(s.begin, s.count);
}

bool same_journal_name(const JournalEvent& a, const JournalEvent& b) {
  return a.name == b.name && a.parent == b.parent && a.is_directory() == b.is_directory();
}

std::expected<JournalIndex, std::string> index_usn_journal(UsnJournalRead read,
                                                           const ScanControl& control,
                                                           std::chrono::nanoseconds time_limit) {
  if (auto bounds = check_read_bounds(read); !bounds) return std::unexpected(bounds.error());
  JournalIndex index;
  index.root = *read.root;
  index.scope = std::move(read.scope);
  index.prefix_omitted = read.prefix_omitted;
  index.names = std::move(read.names);
  IndexBuilder builder(index, read.events);
  if (auto judged = builder.judge_events(read.names_checked, control, time_limit); !judged)
    return std::unexpected(judged.error());
  builder.group_events();
  builder.group_sequences();
  return index;
}

std::vector<IdentityKey> journal_index_entries(const JournalIndex& index) {
  std::vector<IdentityKey> out;
  for (std::size_t s = 0; s < index.keys.size(); ++s)
    if (trusted_deletion(index.keys[s].record, index.identities[s])) out.push_back(index.keys[s]);
  // Files are mostly named in the order of their records: often nothing to sort.
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  return out;
}

std::optional<JournalNameEvidence> resolve_journal_path(const JournalIndex& index,
                                                        std::uint64_t record,
                                                        std::uint16_t sequence) {
  const JournalIdentity* id = deleted_identity(index, record, sequence);
  if (!id) return std::nullopt;
  const JournalEvent& d = id->events.back();
  JournalNameEvidence evidence;
  evidence.scope = index.scope;
  evidence.reference = {record, sequence};
  evidence.parent = d.parent;
  evidence.name = std::string(d.name.view());
  evidence.historical_path = historical_path(index, d);
  evidence.event_usn = d.usn;
  evidence.event_filetime = static_cast<std::uint64_t>(d.timestamp);
  evidence.reason = d.reason;
  evidence.directory = d.is_directory();
  return evidence;
}

}  // namespace kld::engine
