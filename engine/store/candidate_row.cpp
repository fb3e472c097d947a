/*
 * Turns a recovery candidate into the row shown for it: status, explanatory notes, path, position,
 * size and folder placement. A few facts worked out first, such as whether the object is carved,
 * recoverable or intact, steer the later steps. The name is settled before the notes, the category
 * and the folders, because they read it. A deleted directory goes through the same labelling and
 * then has the fields that make sense only for content overwritten. Row comparison follows shared
 * metadata by value, so separately built rows can be equal.
 */
#include "engine/store/candidate_row.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <variant>

#include "base/checked.h"
#include "engine/store/file_category.h"
#include "engine/store/text_lower.h"
#include "zephrin/fs/candidate_name.h"
#include "zephrin/fs/path_components.h"

namespace kld::store {

namespace {

using zephrin::fs::CarvedObject;
using zephrin::fs::EvidenceSource;
using zephrin::fs::ValidationStatus;

// Two days: a modification time further ahead than this is not a clock skew.
constexpr std::int64_t FUTURE_TOLERANCE_SECONDS = 172'800;
// Applies to the diagnostics and to the health reasons separately; items after the eighth of a
// list are left out of the detail.
constexpr std::size_t MAX_NOTED_ITEMS = 8;

// Two nulls are equal and a null differs from any object. The same pointer settles it without
// comparing content.
template <class T>
bool same_pointee(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  if (!a || !b) return !a && !b;
  return a == b || *a == *b;
}

std::int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether any code point of the text satisfies `test`; bytes that are not
// UTF-8 are handed over as U+FFFD, which is what a lossy decoder shows.
template <class Test>
bool any_code_point(std::string_view text, Test&& test) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  // U8_NEXT works with 32-bit positions, so a longer text is examined only up to INT32_MAX bytes.
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    // Moves i past one code point and gives a negative c for ill-formed bytes, which the next line
    // maps to U+FFFD.
    U8_NEXT(s, i, n, c);
    if (test(c < 0 ? 0xFFFD : c)) return true;
  }
  return false;
}

// Control characters (C0, DEL, C1) and U+FFFD.
bool has_suspicious_character(std::string_view text) {
  // ASCII holds neither C1 nor U+FFFD: a byte test suffices.
  if (is_ascii(text))
    return std::any_of(text.begin(), text.end(), [](char c) { return c <= 0x1F || c == 0x7F; });
  return any_code_point(
      text, [](UChar32 c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xFFFD; });
}

// True for the empty text too, as it has no code point that is not white space. Ill-formed bytes
// become U+FFFD and so count as visible.
bool is_blank(std::string_view text) {
  return !any_code_point(text, [](UChar32 c) { return !u_isUWhiteSpace(c); });
}

std::string decimal(std::uint64_t v) { return fmt::format_int(v).str(); }

// Removes a whole run of leading separators of both kinds; a path made only of separators becomes
// empty.
std::string_view without_leading_separators(std::string_view path) {
  while (!path.empty() && (path.front() == '\\' || path.front() == '/')) path.remove_prefix(1);
  return path;
}

}  // namespace

// The view points into the evidence and is valid only as long as that is; without evidence the
// name is empty.
std::string_view JournalNameDisplay::name() const {
  return evidence ? std::string_view(evidence->name) : std::string_view();
}

const std::optional<std::string>& JournalNameDisplay::historical_path() const {
  // The function returns a reference, so the empty answer needs an object that outlives the call.
  static const std::optional<std::string> none;
  return evidence ? evidence->historical_path : none;
}

// Goes through the accessors and not the evidence pointers, so missing evidence equals evidence
// with an empty name and no historical path.
bool JournalNameDisplay::operator==(const JournalNameDisplay& o) const {
  return same_pointee(scope, o.scope) && name() == o.name() &&
         historical_path() == o.historical_path() && original_name == o.original_name &&
         reference == o.reference && parent == o.parent && event_usn == o.event_usn &&
         event_filetime == o.event_filetime && reason == o.reason && directory == o.directory &&
         journal_only == o.journal_only;
}

// Photo and journal data are compared by content, so two rows with separate but equal copies are
// equal. A member added to the row has to be added here as well, or changes to it go unnoticed.
bool CandidateRow::operator==(const CandidateRow& o) const {
  return id == o.id && name == o.name && path == o.path && kind == o.kind && size == o.size &&
         offset == o.offset && physical_start == o.physical_start &&
         physical_view == o.physical_view && physical_contiguous == o.physical_contiguous &&
         metadata_suspect == o.metadata_suspect && created == o.created && modified == o.modified &&
         same_pointee(photo, o.photo) && status == o.status && detail == o.detail &&
         deletion == o.deletion && recoverable == o.recoverable &&
         integrity_only == o.integrity_only && folders == o.folders &&
         path_uncertain == o.path_uncertain && directory == o.directory &&
         same_pointee(journal_name, o.journal_name) && generated_name == o.generated_name;
}

CandidateRow candidate_labels(const RecoveryCandidate& candidate, std::string_view volume_label,
                              std::uint64_t volume_offset) {
  // The clock is read in this overload alone; passing the time to the other one makes the result
  // repeatable.
  return candidate_labels(candidate, volume_label, volume_offset, system_now());
}

CandidateRow candidate_labels(const RecoveryCandidate& candidate, std::string_view volume_label,
                              std::uint64_t volume_offset, std::int64_t now) {
  const auto& evidence = candidate.evidence;
  const auto& ext = evidence.extents;
  // Null for anything but a carved object, and the rest of the function takes that to mean a file
  // system object.
  const auto* carved = std::get_if<CarvedObject>(&candidate.filesystem_object);
  const bool fs_object = carved == nullptr;
  const bool journal = evidence.source == EvidenceSource::Journal;

  // Compressed data counts as decodable only on NTFS, with complete extents and a known LZNT1
  // layout; other compressed data makes the row unrecoverable below.
  const bool lznt1_decoded = ext.compressed && ext.complete && ext.lznt1_layout.has_value() &&
                             candidate.filesystem == zephrin::fs::FileSystemKind::Ntfs;
  const bool recoverable = !journal && candidate.logical_size.has_value() &&
                           !ext.unsupported_encoding && !ext.encrypted &&
                           (!ext.compressed || lznt1_decoded);
  // Stays empty when no validation took place. An empty value differs from Damaged and Invalid, so
  // unchecked content can still count as intact.
  const std::optional<ValidationStatus> validation =
      evidence.content.validation ? std::optional(evidence.content.validation->status)
                                  : std::nullopt;
  const bool intact = ext.complete && !ext.lznt1_read_error && ext.unreadable_bytes == 0 &&
                      validation != ValidationStatus::Damaged &&
                      validation != ValidationStatus::Invalid;
  const auto& alloc = evidence.allocation;

  CandidateRow row;
  row.id = candidate.id.to_string();
  row.name = zephrin::fs::fallback_name(candidate);

  // Status label: the first matching row of the table wins.
  if (!recoverable) {
    // Comes before the other labels, so a candidate that can't be recovered shows no better status
    // even if its structure validated.
    row.status = "Unavailable";
  } else if (!intact) {
    row.status = evidence.metadata_only ? "Unverified" : "Partial";
  } else if (evidence.metadata_only) {
    row.status = "Unverified";
  } else if (candidate.deleted && alloc.clusters_allocated > 0) {
    // A deleted file whose clusters are allocated may have been overwritten by their new owner.
    // This is tested before validation, so a valid structure does not hide the risk.
    row.status = "At risk";
  } else if (!candidate.deleted && fs_object && alloc.clusters_free > 0) {
    // The reverse case: a live file should own its clusters, so free ones contradict its metadata.
    // Carved objects are exempt.
    row.status = "At risk";
  } else if (ext.heuristic || ext.stale) {
    row.status = "At risk";
  } else if (validation == ValidationStatus::Valid) {
    row.status = "Structure valid";
  } else if (ext.resident) {
    // Resident data has no clusters of its own, so it is settled before the cluster map is
    // consulted.
    row.status = "Possible";
  } else if (alloc.map_available && ext.chain_known && alloc.clusters_unknown == 0) {
    // Without validation this label needs a cluster map, a known chain and no cluster in an
    // unknown state; if one is missing, the row falls to "Unverified".
    row.status = "Possible";
  } else {
    row.status = "Unverified";
  }

  // The notes are gathered first, then written one space apart into a
  // detail given their whole size at once. There are at most 21: the noted
  // items of both lists and five fixed notes.
  std::array<std::string_view, 2 * MAX_NOTED_ITEMS + 5> noted;
  std::size_t notes = 0;
  // Keeps views and copies no text, so the candidate's strings must stay unchanged until the
  // detail has been written.
  auto note = [&noted, &notes](std::string_view text) {
    if (notes < noted.size()) noted[notes++] = text;
  };
  for (std::size_t i = 0; i < evidence.diagnostics.size() && i < MAX_NOTED_ITEMS; ++i)
    note(evidence.diagnostics[i].message);
  for (std::size_t i = 0; i < candidate.health.reasons.size() && i < MAX_NOTED_ITEMS; ++i)
    note(candidate.health.reasons[i].text);
  if (lznt1_decoded) {
    note(
        "NTFS LZNT1: logical content is decoded from validated compression units; original bytes "
        "are not guaranteed.");
  }
  if (ext.lznt1_read_error) note("NTFS LZNT1 sample could not be decoded or read.");
  if (fs_object && candidate.path_uncertain) {
    note("Original path could not be verified.");
  } else if (!fs_object) {
    note("Found by signature; original name and deletion state unknown.");
  }
  if (!journal && evidence.metadata_only) {
    if (fs_object && !candidate.deleted) {
      note("Live metadata only; Preview and Analyze revalidate the current file layout.");
    } else {
      note(
          "Metadata only; Preview may show a readable image, but Analyze or Rescan is needed to "
          "assess recoverability.");
    }
  } else if (notes == 0) {
    // Reached only if nothing was noted so far. The check for a suspicious name or time runs
    // later, so its note can follow this one.
    note("Content has not been independently verified.");
  }
  if (fs_object) {
    const auto modified = candidate.timestamps.modified;
    // With now at 1,700,000,000, a time of 1,700,172,800 is still tolerated and one second more is
    // not. A clock value of zero or less turns the test off, and requiring both values to be
    // positive keeps the subtraction from overflowing.
    const bool future =
        now > 0 && modified && *modified > 0 && *modified - now > FUTURE_TOLERANCE_SECONDS;
    // A name that exists but is empty or blank is suspicious; a missing name is not, and is
    // recorded in generated_name instead.
    const bool bad_name = candidate.original_name &&
                          (candidate.original_name->empty() || is_blank(*candidate.original_name));
    if (has_suspicious_character(row.name) || bad_name || future) {
      note(
          "Suspicious original name or future modification timestamp; metadata may be damaged or "
          "the original clock incorrect.");
      row.metadata_suspect = true;
    }
  }
  std::size_t detail_size = 0;
  // Counts one space before each note but the first: notes of 10 and 20 bytes need 31.
  for (std::size_t i = 0; i < notes; ++i) detail_size += (i != 0) + noted[i].size();
  row.detail.reserve(detail_size);
  for (std::size_t i = 0; i < notes; ++i) {
    if (i != 0) row.detail.push_back(' ');
    row.detail.append(noted[i]);
  }

  if (fs_object) {
    row.path =
        fmt::format("{} / {}", volume_label,
                    candidate.original_path ? without_leading_separators(*candidate.original_path)
                                            : std::string_view("(unknown path)"));
  } else {
    row.path = fmt::format("{} / Carved files", volume_label);
  }

  if (carved) {
    // The offset text is written even when the sum does not fit in 64 bits; physical_start is then
    // left unset.
    row.offset = decimal(kld::base::saturating_add(volume_offset, carved->offset));
    if (auto start = kld::base::checked_add(volume_offset, carved->offset))
      row.physical_start = decimal(*start);
  } else if (ext.layout_start) {
    if (auto start = kld::base::checked_add(volume_offset, *ext.layout_start))
      row.physical_start = decimal(*start);
  }
  row.physical_view = decimal(volume_offset);
  // Extents are taken as one readable run only if nothing has to be decoded or filled in. The
  // layout flag matters for file system objects alone.
  row.physical_contiguous = !ext.resident && !ext.sparse && !ext.compressed && !ext.encrypted &&
                            !ext.unsupported_encoding && (!fs_object || ext.layout_contiguous);

  row.created = candidate.timestamps.created_iso;
  row.modified = candidate.timestamps.modified_iso;
  if (journal) {
    row.size = "Unknown";
  } else {
    // A missing size is shown as "0", but such a row has already been marked as not recoverable.
    row.size = candidate.logical_size ? decimal(*candidate.logical_size) : "0";
  }
  // Carved objects are tested first, as their deletion state can't be known; name_evidence_matches
  // relies on this "Unknown".
  row.deletion = carved ? "Unknown" : candidate.deleted ? "Deleted" : "Live";
  row.recoverable = recoverable;
  row.path_uncertain = carved || !candidate.original_path || candidate.path_uncertain;
  // For this carved type the category is fixed and the one derived from the name is not used.
  row.kind = carved && carved->type_id == "mpeg-ts" ? std::string("Videos")
                                                    : std::string(candidate_category(row.name));

  // The label "Volume" adds no folder level, while another label becomes the top folder.
  if (volume_label != "Volume") row.folders.emplace_back(volume_label);
  if (fs_object) {
    row.folders.emplace_back(candidate.original_path && !candidate.path_uncertain
                                 ? "Original Structure"
                                 : "Unknown Path");
    if (candidate.original_path) {
      const auto parts = zephrin::fs::path_components(*candidate.original_path);
      // The last component is the file itself and is left out: "\Users\Ana\a.txt" adds "Users" and
      // "Ana". Writing i + 1 on the left keeps an empty list from wrapping below zero.
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) row.folders.emplace_back(parts[i]);
    }
  } else {
    row.folders.emplace_back("Carved Files");
    row.folders.emplace_back(candidate_category(row.name));
  }
  row.generated_name = !candidate.original_name.has_value();
  return row;
}

CandidateRow label_deleted_directory(const RecoveryCandidate& candidate,
                                     std::string_view volume_label, std::uint64_t volume_offset) {
  return label_deleted_directory(candidate, volume_label, volume_offset, system_now());
}

// Starts from the ordinary labels and replaces the parts about content; name, path, dates and the
// path_uncertain and metadata_suspect flags are kept.
CandidateRow label_deleted_directory(const RecoveryCandidate& candidate,
                                     std::string_view volume_label, std::uint64_t volume_offset,
                                     std::int64_t now) {
  CandidateRow row = candidate_labels(candidate, volume_label, volume_offset, now);
  row.directory = true;
  row.kind = "Folders";
  row.size = "0";
  row.physical_start.reset();
  row.physical_view.reset();
  row.physical_contiguous = false;
  // Replaces a status that was judged from file content and clusters; for a directory only the
  // certainty of its path counts.
  row.status = row.path_uncertain ? "Unverified" : "Possible";
  row.detail =
      "Deleted directory metadata; this recreates the directory, not its historical contents.";
  // Recreating a directory needs a recorded name, so a generated one is not enough, and journal
  // evidence alone does not qualify.
  row.recoverable =
      candidate.evidence.source != EvidenceSource::Journal && candidate.original_name.has_value();
  // The directory's own name closes its folder list. The folder filter depends on this to tell a
  // listed folder from its children.
  row.folders.push_back(row.name);
  return row;
}

}  // namespace kld::store
