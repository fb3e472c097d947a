#include "engine/store/content_gates.h"

#include <variant>

#include "base/checked.h"
#include "engine/source_records/source_checks.h"

namespace kld::store {

namespace {

using zephrin::fs::BoxedStream;
using zephrin::fs::CarvedObject;
using zephrin::fs::EvidenceSource;
using zephrin::fs::SeekFrom;
using zephrin::fs::VerifiedContent;

bool journal_only(const CandidateEntry& entry) {
  return entry.candidate.evidence.source == EvidenceSource::Journal;
}

bool carved(const RecoveryCandidate& c) {
  return std::holds_alternative<CarvedObject>(c.filesystem_object);
}

const AcquisitionMapView* map_of(const SourceGate& gate, const SourceSpec& spec) {
  return gate.acquisition_map ? gate.acquisition_map(spec) : nullptr;
}

// Read through its map, whether or not that map was handed over.
bool mapped_acquisition(const SourceSpec& spec) {
  return spec.mapped_acquisition != nullptr || spec.mapped_acquisition_digest.has_value();
}

GateResult<void> verify_source(const SourceGate& gate, const SourceSpec& spec) {
  if (!gate.verify_session_source) return {};
  auto verified = gate.verify_session_source(spec);
  if (!verified) return std::unexpected(GateError::source(std::move(verified.error())));
  return {};
}

// The checks before any read of content: not journal-only, the source is
// the scanned one, the row may be read, and a live file is read only inside
// the explicit scope of a virtual partition that admits live files.
GateResult<void> admit_content(const CandidateEntry& entry, const SourceGate& gate) {
  if (journal_only(entry)) return std::unexpected(GateError(GateError::Kind::JournalOnlyContent));
  // An entry is always built with its session's SourceSpec and origin.
  if (!entry.spec || !entry.provider)
    return std::unexpected(GateError(GateError::Kind::ContentUnavailable));
  if (auto verified = verify_source(gate, *entry.spec); !verified) return verified;
  if (entry.directory || !entry.row.recoverable)
    return std::unexpected(GateError(GateError::Kind::ContentUnavailable));
  const RecoveryCandidate& c = entry.candidate;
  if (!c.deleted && !carved(c)) {
    const auto& view = entry.spec->virtual_partition;
    if (!view || !view->include_live || !engine::check_virtual_descriptor(*view, *entry.spec))
      return std::unexpected(GateError(GateError::Kind::LiveFileScope));
  }
  return {};
}

// The identity-checked open, and on an acquisition image the map's word on
// every extent.
GateResult<VerifiedContent> open_content(const CandidateEntry& entry, bool want_extents,
                                         const SourceGate& gate) {
  const AcquisitionMapView* map = map_of(gate, *entry.spec);
  const bool extents = want_extents || map != nullptr || mapped_acquisition(*entry.spec);
  auto content = entry.provider->open_verified_layout(entry.candidate, extents);
  if (!content) return std::unexpected(GateError::file_system(std::move(content.error())));
  if (map) {
    for (const auto& e : content->extents) {
      const auto start = kld::base::checked_add(entry.base, e.offset);
      if (!start || !kld::base::checked_add(*start, e.length) ||
          !map->range_copied(*start, e.length))
        return std::unexpected(GateError(GateError::Kind::AcquisitionGap));
    }
  }
  if (!want_extents) content->extents.clear();
  return std::move(*content);
}

// The stream's length as found now must be the length recorded at scan
// time; the stream is left at its start. A recorded size that the volume
// cannot hold is named as such: the stream is cut short by the volume, not
// by a change of the source.
GateResult<void> same_length(zephrin::fs::ByteStream& stream, const CandidateEntry& entry) {
  const RecoveryCandidate& c = entry.candidate;
  auto length = stream.seek(SeekFrom::end(0));
  if (!length) return std::unexpected(GateError::stream(length.error()));
  if (auto back = stream.rewind(); !back) return std::unexpected(GateError::stream(back.error()));
  if (c.logical_size && *c.logical_size == *length) return {};
  const auto filesystem = entry.provider ? entry.provider->filesystem() : nullptr;
  if (c.logical_size && filesystem && *c.logical_size > *length &&
      *c.logical_size > filesystem->size_bytes())
    return std::unexpected(GateError(GateError::Kind::SizePastVolume));
  return std::unexpected(GateError(GateError::Kind::ContentLengthChanged));
}

}  // namespace

std::string GateError::message() const {
  switch (kind_) {
    case Kind::JournalOnlyContent:
      return "Journal-only metadata has no verified content";
    case Kind::ContentUnavailable:
      return "File content is unavailable";
    case Kind::LiveFileScope:
      return "Live file requires explicit virtual partition scope";
    case Kind::AcquisitionGap:
      return "Acquisition map marks part of the file range missing";
    case Kind::ContentLengthChanged:
      return "Content length changed since scan";
    case Kind::SizePastVolume:
      return "Recorded file size exceeds the volume";
    case Kind::JournalOnlyDirectory:
      return "Journal-only metadata cannot recreate a directory";
    case Kind::DirectoryChanged:
      return "Directory metadata changed since scan";
    case Kind::Source:
    case Kind::Stream:
      return text_;
    case Kind::FileSystem:
      return fs_ ? fs_->message() : std::string();
  }
  return text_;
}

GateResult<VerifiedContent> check_candidate_content(const CandidateEntry& entry, bool want_extents,
                                                    const SourceGate& gate) {
  if (auto admitted = admit_content(entry, gate); !admitted)
    return std::unexpected(admitted.error());
  return open_content(entry, want_extents, gate);
}

GateResult<BoxedStream> check_preview_content(const CandidateEntry& entry, const SourceGate& gate) {
  if (auto admitted = admit_content(entry, gate); !admitted)
    return std::unexpected(admitted.error());
  BoxedStream stream;
  if (map_of(gate, *entry.spec) || mapped_acquisition(*entry.spec)) {
    auto content = open_content(entry, false, gate);
    if (!content) return std::unexpected(content.error());
    stream = std::move(content->stream);
  } else {
    auto opened = entry.provider->open_verified(entry.candidate);
    if (!opened) return std::unexpected(GateError::file_system(std::move(opened.error())));
    stream = std::move(*opened);
  }
  if (auto same = same_length(*stream, entry); !same) return std::unexpected(same.error());
  return stream;
}

GateResult<VerifiedContent> check_recovery_content(const CandidateEntry& entry,
                                                   const SourceGate& gate) {
  auto content = check_candidate_content(entry, false, gate);
  if (!content) return content;
  if (auto same = same_length(*content->stream, entry); !same) return std::unexpected(same.error());
  return content;
}

GateResult<void> check_directory_recreation(const CandidateEntry& entry, const SourceGate& gate) {
  if (journal_only(entry)) return std::unexpected(GateError(GateError::Kind::JournalOnlyDirectory));
  if (!entry.spec || !entry.provider)
    return std::unexpected(GateError(GateError::Kind::DirectoryChanged));
  if (auto verified = verify_source(gate, *entry.spec); !verified) return verified;
  auto rebuilt = entry.provider->candidate(entry.candidate.filesystem_object);
  if (!rebuilt) return std::unexpected(GateError::file_system(std::move(rebuilt.error())));
  const RecoveryCandidate& stored = entry.candidate;
  // The object id compares its kind and every field (NTFS record, sequence
  // and stream; FAT and exFAT entry offset; EXT inode and generation;
  // carved offset, type and extension).
  if (!entry.directory || !rebuilt->deleted ||
      rebuilt->filesystem_object != stored.filesystem_object ||
      rebuilt->original_name != stored.original_name ||
      rebuilt->original_path != stored.original_path ||
      rebuilt->path_uncertain != stored.path_uncertain)
    return std::unexpected(GateError(GateError::Kind::DirectoryChanged));
  return {};
}

void note_acquisition_gaps(CandidateEntry& entry, const SourceGate& gate) {
  if (!entry.spec || entry.directory) return;
  const AcquisitionMapView* map = map_of(gate, *entry.spec);
  if (!map) return;
  const RecoveryCandidate& c = entry.candidate;
  CandidateRow& row = entry.row;
  // The bytes to test, absolute in the source: a carved object whole; a
  // file-system object from its layout start, whole when contiguous, else
  // its first byte only.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  if (c.logical_size) {
    if (const auto* object = std::get_if<CarvedObject>(&c.filesystem_object)) {
      if (auto start = kld::base::checked_add(entry.base, object->offset))
        range.emplace(*start, *c.logical_size);
    } else if (const auto& layout = c.evidence.extents.layout_start) {
      if (auto start = kld::base::checked_add(entry.base, *layout)) {
        const std::uint64_t length = c.evidence.extents.layout_contiguous ? *c.logical_size
                                     : *c.logical_size == 0               ? 0
                                                                          : 1;
        range.emplace(*start, length);
      }
    }
  }
  if (range && !map->range_copied(range->first, range->second)) {
    row.status = "Unavailable";
    row.recoverable = false;
    row.detail += " Acquisition map marks part of the file range missing.";
  } else if (map->copied_bytes() < map->image_size()) {
    row.detail +=
        " Acquisition image is incomplete; unreadable ranges are not zero-filled content.";
  }
  row.integrity_only = !row.recoverable && !journal_only(entry) && c.logical_size.has_value();
}

}  // namespace kld::store
