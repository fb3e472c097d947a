// One recovered file: a row's content streamed into a staged ".partial" in
// the destination, proven by an independent read-back (SHA-256 of what was
// read from the source against SHA-256 of what is on disk), camera RAW files
// checked by the probe, and then published under its final name or left as
// ".partial" when its content is uncertain. Every step that touches the
// destination is fenced again; nothing is ever written to the source.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/output/output_names.h"
#include "engine/output/output_source.h"
#include "engine/output/raw_probe_client.h"
#include "engine/store/candidate_entry.h"
#include "engine/store/content_gates.h"

namespace kld::engine {

struct RecoveryOutcome {
  std::string message;
  std::optional<RawDecode> raw;
  bool written = false;
  bool skipped_existing = false;
  bool duplicate = false;
  bool renamed = false;
  bool overwritten = false;
  // Where the item ended: the published file, the retained partial or the
  // existing file it was skipped for; and, once the read-back matched, the
  // SHA-256 (hex) of the verified bytes.
  std::string path;
  std::optional<std::string> sha256;
};

inline constexpr std::size_t MAX_SUMMARY_MESSAGES = 100;

struct RecoverySummary {
  std::uint64_t raw_decodable = 0;
  std::uint64_t raw_uncertain = 0;
  std::uint64_t raw_decode_failed = 0;
  std::uint64_t jpeg_written = 0;
  std::uint64_t jpeg_failed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t skipped_existing = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t renamed = 0;
  std::uint64_t overwritten = 0;
  std::uint64_t written = 0;
  std::uint64_t directories = 0;
  std::uint64_t partial = 0;
  std::uint64_t failed = 0;
  std::uint64_t not_attempted = 0;  // left once the destination was full
  std::vector<std::string> messages;
};

// What the writer needs beside the row: the source's fences, the content
// gates, and the RAW probe (the tool beside the executable unless replaced).
struct RecoveryContext {
  OutputSource source;
  kld::store::SourceGate gate;
  std::function<bool()> probe_available = raw_probe_available;
  std::function<RawDecode(std::vector<std::uint8_t>)> probe = probe_raw_file;
  // Test seam: sees each chunk read back from the partial before it is
  // hashed (a flipped byte there must fail the verification).
  std::function<void(std::uint64_t offset, std::span<std::uint8_t> chunk)> read_back_seam;
};

// `destination` is the canonical path of an existing folder. An error text
// means nothing usable was produced (a ".partial" may remain).
std::expected<RecoveryOutcome, std::string> write_recovered_file(
    const kld::store::CandidateEntry& row, const std::string& destination, bool preserve,
    bool allow_same_disk, ExistingFilePolicy policy, const AskExistingFile& ask,
    const RecoveryContext& context);

// Whether the bytes read can differ from the file as it was: anything short
// of a complete, plain, readable layout with content that is not damaged.
bool read_layout_risk(const zephrin::fs::RecoveryCandidate& stored,
                      const zephrin::fs::RecoveryCandidate& refreshed);

// The outcome of an item skipped for an existing file ("Skipped existing
// path", "Skipped identical SHA-256"), of one left as its partial, and of a
// published one; `renamed` when the path is not the one asked for.
RecoveryOutcome skipped_outcome(std::string_view kind, const std::string& path);
RecoveryOutcome partial_outcome(const std::string& partial, const std::string& requested,
                                std::optional<RawDecode> verdict, std::string message);
RecoveryOutcome written_outcome(const std::string& final_path, const std::string& requested,
                                bool overwritten, std::optional<RawDecode> verdict,
                                std::string message);

// Whether the folder's file system has no block or no file entry left: an
// item started there would leave only an empty ".partial", so a batch stops
// before it and counts what it did not attempt.
bool destination_full(const std::string& folder);

// The batch message for the items a full destination left.
std::string not_attempted_message(std::uint64_t count);

// Adds one outcome to the summary (`is_jpeg` for embedded-JPEG outputs).
void tally_raw_decode_status(RecoverySummary& summary, const RecoveryOutcome& outcome,
                             bool is_jpeg);

}  // namespace kld::engine
