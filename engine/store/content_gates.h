// The gates every read of a stored candidate's content passes (previews,
// thumbnails, photo metadata, RAW checks, comparisons, inspections,
// recovery) and the one a deleted directory passes before it is recreated:
// each proves that the session's source is still the scanned one, that the
// row may be read at all, and that the candidate found again is the same
// object, before a stream is handed out. Gates read through the candidate's
// own read-only candidate source and never change the entry.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "engine/store/candidate_entry.h"
#include "zephrin/fs/fs_error.h"
#include "zephrin/fs/interfaces.h"
#include "zephrin/fs/stream.h"

namespace kld::store {

// The bad-range map of a managed acquisition image, as far as the gates use
// it.
class AcquisitionMapView {
 public:
  virtual ~AcquisitionMapView() = default;
  // [offset, offset + length) lies wholly inside ranges marked copied; an
  // empty range needs only its offset within the image.
  virtual bool range_copied(std::uint64_t offset, std::uint64_t length) const = 0;
  virtual std::uint64_t copied_bytes() const = 0;
  virtual std::uint64_t image_size() const = 0;
};

// What the gates need of the sources of a session.
struct SourceGate {
  // Whether the SourceSpec still denotes the scanned source: nothing, or
  // the one sentence that says why not.
  std::function<std::expected<void, std::string>(const SourceSpec&)> verify_session_source;
  // The acquisition map the SourceSpec carries, or null.
  std::function<const AcquisitionMapView*(const SourceSpec&)> acquisition_map;
};

class GateError {
 public:
  enum class Kind : std::uint8_t {
    JournalOnlyContent,    // "Journal-only metadata has no verified content"
    ContentUnavailable,    // "File content is unavailable"
    LiveFileScope,         // "Live file requires explicit virtual partition scope"
    AcquisitionGap,        // "Acquisition map marks part of the file range missing"
    ContentLengthChanged,  // "Content length changed since scan"
    SizePastVolume,        // "Recorded file size exceeds the volume"
    JournalOnlyDirectory,  // "Journal-only metadata cannot recreate a directory"
    DirectoryChanged,      // "Directory metadata changed since scan"
    Source,                // the source verification's own sentence
    FileSystem,            // the candidate source's error
    Stream,                // the content stream's error
  };

  explicit GateError(Kind kind) : kind_(kind) {}
  static GateError source(std::string text) {
    GateError e(Kind::Source);
    e.text_ = std::move(text);
    return e;
  }
  static GateError file_system(zephrin::fs::FsError error) {
    GateError e(Kind::FileSystem);
    e.fs_ = std::move(error);
    return e;
  }
  static GateError stream(const zephrin::fs::StreamError& error) {
    GateError e(Kind::Stream);
    e.text_ = error.message();
    return e;
  }

  Kind kind() const { return kind_; }
  const std::optional<zephrin::fs::FsError>& fs_error() const { return fs_; }
  std::string message() const;

 private:
  Kind kind_;
  std::string text_;
  std::optional<zephrin::fs::FsError> fs_;
};

template <class T>
using GateResult = std::expected<T, GateError>;

// The candidate found again, its content stream, and its extents relative
// to the volume (empty unless asked for).
GateResult<zephrin::fs::VerifiedContent> check_candidate_content(const CandidateEntry& entry,
                                                                 bool want_extents,
                                                                 const SourceGate& gate);

// The content stream, whose length must be the candidate's logical size.
GateResult<zephrin::fs::BoxedStream> check_preview_content(const CandidateEntry& entry,
                                                           const SourceGate& gate);

// The candidate found again and its stream, whose length must be the
// candidate's logical size (no extents).
GateResult<zephrin::fs::VerifiedContent> check_recovery_content(const CandidateEntry& entry,
                                                                const SourceGate& gate);

// Success when the deleted directory found again is the stored one.
GateResult<void> check_directory_recreation(const CandidateEntry& entry, const SourceGate& gate);

// On a managed acquisition image (the entry's SourceSpec carries its
// map), marks a row whose bytes fall into ranges the image did not copy,
// before the entry is published. Never fails.
void note_acquisition_gaps(CandidateEntry& entry, const SourceGate& gate);

}  // namespace kld::store
