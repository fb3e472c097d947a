// What the NTFS change journal says of a deleted file's name, with the scope
// of the journal it was taken from.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"

namespace kld::engine {

struct FileReference {
  std::uint64_t record = 0;    // low 48 bits of the NTFS file reference
  std::uint16_t sequence = 0;  // high 16 bits
  bool operator==(const FileReference&) const = default;
};

// The four values of the journal's $Max stream.
struct JournalGeneration {
  std::uint64_t maximum_size = 0;
  std::uint64_t allocation_delta = 0;
  std::uint64_t journal_id = 0;
  std::uint64_t lowest_valid_usn = 0;
  bool operator==(const JournalGeneration&) const = default;
};

struct JournalScope {
  std::uint64_t volume_serial = 0;
  std::uint64_t volume_size = 0;
  FileReference root;
  FileReference journal;
  std::uint64_t coverage_start = 0;
  std::uint64_t coverage_end = 0;
  std::string retained_sha256;  // a text, not checked
  bool prefix_omitted = false;
  std::optional<JournalGeneration> generation;
  bool operator==(const JournalScope&) const = default;
};

struct JournalNameEvidence {
  std::optional<JournalScope> scope;
  FileReference reference;
  FileReference parent;
  std::string name;
  std::optional<std::string> historical_path;
  std::uint64_t event_usn = 0;
  std::uint64_t event_filetime = 0;
  std::uint32_t reason = 0;
  bool directory = false;
  bool operator==(const JournalNameEvidence&) const = default;
};

std::expected<FileReference, JsonError> read_file_reference(JsonReader& r);
std::expected<JournalGeneration, JsonError> read_journal_generation(JsonReader& r);
std::expected<JournalScope, JsonError> read_journal_scope(JsonReader& r);
std::expected<JournalNameEvidence, JsonError> read_journal_name_evidence(JsonReader& r);
std::expected<std::optional<JournalGeneration>, JsonError> deserialize_option_journal_generation(
    JsonReader& r);
std::expected<std::optional<JournalScope>, JsonError> deserialize_option_journal_scope(
    JsonReader& r);
std::expected<std::optional<JournalNameEvidence>, JsonError>
deserialize_option_journal_name_evidence(JsonReader& r);

// Closed records: the member's position or the unknown-field error.
std::expected<std::size_t, JsonError> journal_scope_field(std::string_view key);
std::expected<std::size_t, JsonError> journal_generation_field(std::string_view key);
std::expected<std::size_t, JsonError> journal_name_evidence_field(std::string_view key);

void write_json(JsonOut& o, const FileReference& v);
void write_json(JsonOut& o, const JournalGeneration& v);
// "generation" left out when none.
void write_json(JsonOut& o, const JournalScope& v);
// "scope" and "historical_path" written as null when none.
void write_json(JsonOut& o, const JournalNameEvidence& v);
std::expected<void, CacheStreamError> serialize_file_reference(const FileReference& v,
                                                               CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_journal_generation(const JournalGeneration& v,
                                                                   CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_journal_scope(const JournalScope& v,
                                                              CacheValueWriter& w);
std::expected<void, CacheStreamError> serialize_journal_name_evidence(const JournalNameEvidence& v,
                                                                      CacheValueWriter& w);

}  // namespace kld::engine
