#include "engine/usn/usn_index.h"

#include <algorithm>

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

// The identity's trusted history ending in a deletion, or null.
const JournalIdentity* deleted_identity(const JournalIndex& index, std::uint64_t record,
                                        std::uint16_t sequence) {
  if (record <= JOURNAL_SYSTEM_RECORDS) return nullptr;
  const JournalIdentity* id = index.identity(record, sequence);
  if (!id || id->conflict || id->events.empty() ||
      !has(id->events.back().reason, USN_REASON_FILE_DELETE))
    return nullptr;
  return id;
}

// The last element whose usn is not above `usn`, by bisection.
template <typename T, typename Usn>
const T* last_not_above(const std::vector<T>& list, std::uint64_t usn, Usn usn_of) {
  auto it = std::upper_bound(list.begin(), list.end(), usn,
                             [&](std::uint64_t u, const T& item) { return u < usn_of(item); });
  if (it == list.begin()) return nullptr;
  return &*std::prev(it);
}

std::optional<std::string> historical_path(const JournalIndex& index, const JournalEvent& d) {
  std::vector<const std::string*> components{&d.name};
  std::uint64_t length = 1 + utf16_length(d.name);
  std::vector<IdentityKey> visited{{d.reference.record, d.reference.sequence}};
  FileReference current = d.parent;
  std::size_t depth = 0;
  for (;;) {
    if (current == index.root) {
      std::string path;
      for (auto it = components.rbegin(); it != components.rend(); ++it) {
        path += '\\';
        path += **it;
      }
      return path;
    }
    if (current.record == zephrin::ntfs::ROOT_DIRECTORY_RECORD) return std::nullopt;
    const IdentityKey key{current.record, current.sequence};
    if (std::find(visited.begin(), visited.end(), key) != visited.end() || index.sequences.empty())
      return std::nullopt;
    visited.push_back(key);
    const auto seqs = index.sequences.find(current.record);
    if (seqs == index.sequences.end()) return std::nullopt;
    const SequencePair* pair =
        last_not_above(seqs->second, d.usn, [](const SequencePair& p) { return p.usn; });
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
    components.push_back(&e->name);
    current = e->parent;
    if (++depth >= JOURNAL_PATH_DEPTH) return std::nullopt;
  }
}

}  // namespace

const JournalIdentity* JournalIndex::identity(std::uint64_t record, std::uint16_t sequence) const {
  const auto it = identities.find(IdentityKey{record, sequence});
  return it == identities.end() ? nullptr : &it->second;
}

bool same_journal_name(const JournalEvent& a, const JournalEvent& b) {
  return a.name == b.name && a.parent == b.parent && a.is_directory() == b.is_directory();
}

std::expected<JournalIndex, std::string> index_usn_journal(UsnJournalRead read,
                                                           const ScanControl& control,
                                                           std::chrono::nanoseconds time_limit) {
  using Clock = std::chrono::steady_clock;
  if (read.status != UsnReadStatus::Complete) return std::unexpected(COVERAGE_UNAVAILABLE);
  if (!read.root) return std::unexpected(ROOT_UNAVAILABLE);
  if (read.root->record != zephrin::ntfs::ROOT_DIRECTORY_RECORD || read.root->sequence == 0 ||
      read.events.size() > USN_MAX_EVENTS)
    return std::unexpected(INVALID_BOUNDS);
  JournalIndex index;
  // Most journals hold a few events per file: room for one identity per two
  // events saves the rehashing.
  index.identities.reserve(read.events.size() / 2);
  index.sequences.reserve(read.events.size() / 2);
  index.root = *read.root;
  index.scope = std::move(read.scope);
  index.prefix_omitted = read.prefix_omitted;
  const auto start = Clock::now();
  std::optional<std::uint64_t> previous_usn;
  std::uint64_t seen = 0;
  for (JournalEvent& e : read.events) {
    if (!scan_may_continue(control)) return std::unexpected(CANCELLED);
    // The clock is asked every few events: reading it costs more than an
    // event's indexing.
    if (seen++ % JOURNAL_INDEX_CLOCK_EVERY == 0 && Clock::now() - start >= time_limit)
      return std::unexpected(TIME_LIMIT);
    if (previous_usn && e.usn <= *previous_usn) return std::unexpected(INVALID_EVENT);
    previous_usn = e.usn;
    if (e.name == "." && e.reference == index.root) continue;
    // The reader checked its names as it decoded them; "." is no name here.
    const bool portable =
        read.names_checked && e.name != "." ? true : is_portable_file_name(e.name);
    if (e.reference.sequence == 0 || e.parent.sequence == 0 || !portable || e.reason == 0)
      return std::unexpected(INVALID_EVENT);
    if (e.reference.record <= JOURNAL_SYSTEM_RECORDS) continue;

    const IdentityKey key{e.reference.record, e.reference.sequence};
    auto [slot, created] = index.identities.try_emplace(key);
    JournalIdentity& id = slot->second;
    if (created) {
      // A file's history is mostly its creation and its deletion.
      id.events.reserve(2);
      id.established.reserve(2);
    }
    std::vector<SequencePair>& seqs = index.sequences[key.record];
    if (seqs.empty() || seqs.back().sequence != key.sequence) {
      seqs.push_back({e.usn, key.sequence});
      // A sequence coming back: the record's history cannot be told apart.
      if (!created) id.conflict = true;
    }
    if (id.events.size() >= JOURNAL_IDENTITY_EVENTS) return std::unexpected(HISTORY_LIMIT);
    if (conflicting_reason(e.reason)) id.conflict = true;
    const JournalEvent* p = id.events.empty() ? nullptr : &id.events.back();
    if (p && (p->is_directory() != e.is_directory() || !consistent_succession(*p, e)))
      id.conflict = true;
    bool established = false;
    if (names_nothing(e.reason))
      established = false;
    else if (has(e.reason, USN_REASON_FILE_CREATE) || has(e.reason, USN_REASON_RENAME_NEW_NAME))
      established = true;
    else if (p && same_journal_name(*p, e))
      established = id.established.back();
    id.established.push_back(established);
    id.events.push_back(std::move(e));
  }
  if (!scan_may_continue(control)) return std::unexpected(CANCELLED);
  return index;
}

std::vector<IdentityKey> journal_index_entries(const JournalIndex& index) {
  std::vector<IdentityKey> out;
  for (const auto& [key, id] : index.identities)
    if (deleted_identity(index, key.record, key.sequence)) out.push_back(key);
  std::sort(out.begin(), out.end());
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
  evidence.name = d.name;
  evidence.historical_path = historical_path(index, d);
  evidence.event_usn = d.usn;
  evidence.event_filetime = static_cast<std::uint64_t>(d.timestamp);
  evidence.reason = d.reason;
  evidence.directory = d.is_directory();
  return evidence;
}

}  // namespace kld::engine
