// The two images derived from a candidate and written beside recovered
// files: a camera RAW file's embedded JPEG and a PNG salvaged from a damaged
// JPEG. Both are made in memory and go through the recovered-file writer's
// fences, names, policy and staging, verified against the bytes in memory.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "engine/output/output_names.h"
#include "engine/output/recovered_file_writer.h"
#include "engine/store/candidate_entry.h"

namespace kld::engine {

inline constexpr std::size_t DERIVED_STEM_CHARS = 110;
inline constexpr const char* EMBEDDED_JPEG_SUFFIX = "embedded.jpg";
inline constexpr const char* SALVAGED_PNG_SUFFIX = "salvaged.png";
inline constexpr const char* JOURNAL_ONLY_RECOVERY = "Journal-only metadata cannot be recovered";

// "{stem}.{suffix}" made safe: the stem of the name's last component cut to
// 110 characters, and further at a character boundary so that the whole
// suffix stays and the name with "_9999.partial" fits 255 bytes.
std::string derived_output_name(std::string_view file_name, std::string_view suffix);

// Writes `bytes` as `name` in `folder` (a prepared output folder) under the
// resolved policy: an identical file already there (smart) is a skip;
// otherwise a staged partial, flushed, read back against the bytes' SHA-256
// and published. A failed write or verification is an error whose text says
// the partial is retained.
std::expected<RecoveryOutcome, std::string> write_generated_output(
    const OutputSource& source, const std::string& folder, std::string_view name,
    std::span<const std::uint8_t> bytes, ExistingFilePolicy policy, bool allow_same_disk,
    std::string_view note);

// The RAW row's largest embedded JPEG as "{stem}.embedded.jpg"; `destination`
// is the canonical path of an existing folder.
std::expected<RecoveryOutcome, std::string> write_embedded_jpeg(
    const kld::store::CandidateEntry& row, const std::string& destination, bool preserve,
    bool allow_same_disk, ExistingFilePolicy policy, const AskExistingFile& ask,
    const RecoveryContext& context);

// A PNG of the JPEG salvaged from the row's bytes as "{stem}.salvaged.png";
// the outcome's message, or the error.
std::expected<std::string, std::string> write_salvaged_image(const kld::store::CandidateEntry& row,
                                                             const std::string& destination,
                                                             bool preserve, bool allow_same_disk,
                                                             ExistingFilePolicy policy,
                                                             const AskExistingFile& ask,
                                                             const RecoveryContext& context);

}  // namespace kld::engine
