// One element of a session cache's "entries": a candidate row of the result
// store with what the store keeps beside the candidate.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "engine/records/journal_evidence.h"
#include "engine/records/photo_metadata.h"
#include "zephrin/fs/candidate.h"

namespace kld::engine {

struct Entry {
  zephrin::fs::RecoveryCandidate candidate;
  std::string label;       // "Volume", "Partition N" or "RAW source"
  std::uint64_t base = 0;  // byte offset of that area in the source
  bool directory = false;
  std::optional<PhotoMetadata> photo;
  std::optional<JournalNameEvidence> journal_name;
  bool operator==(const Entry&) const = default;
};

// An object, or an array of 5 or 6 elements (journal_name may be left off).
std::expected<Entry, JsonError> read_cache_entry(JsonReader& r);

void write_json(JsonOut& o, const Entry& v);
// The member "photo" (separator, key, colon, value or null).
void serialize_entry_photo_field(JsonOut& o, const std::optional<PhotoMetadata>& photo);
// The member "journal_name"; called only when there is evidence.
void serialize_entry_journal_name_field(JsonOut& o, const JournalNameEvidence& evidence);
// One entry under the entry budget (8 MiB less 16).
std::expected<void, CacheStreamError> write_cache_entry(OutputBuffer& out, const Entry& v);

}  // namespace kld::engine
