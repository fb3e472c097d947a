// Records the journal-evidence, photo-metadata and cached-entry tests share:
// change-journal name evidence with and without its scope, and photo
// metadata with few and with many members.
#pragma once

#include <string>
#include <utility>

#include "engine/records/journal_evidence.h"
#include "engine/records/photo_metadata.h"

namespace kld::engine::testing {

inline JournalScope scope_with_generation() {
  JournalScope s;
  s.volume_serial = 0x1234;
  s.volume_size = 64ULL << 20;  // 64 MiB
  s.root = FileReference{5, 5};
  s.journal = FileReference{40, 1};
  s.coverage_start = 4096;
  s.coverage_end = 65'536;
  s.retained_sha256 = "not even hex";
  s.prefix_omitted = true;
  s.generation = JournalGeneration{32ULL << 20, 4ULL << 20, 0x01D9AABBCCDDEEFF, 4096};
  return s;
}

inline JournalNameEvidence name_evidence(bool with_scope) {
  JournalNameEvidence e;
  if (with_scope) e.scope = scope_with_generation();
  e.reference = FileReference{100, 3};
  e.parent = FileReference{5, 5};
  e.name = "report.docx";
  e.historical_path = "/Documents/report.docx";
  e.event_usn = 8192;
  e.event_filetime = 18'446'744'073'709'551'615u;
  e.reason = 0x80000200;
  e.directory = false;
  return e;
}

inline PhotoMetadata bare_photo(std::string status, std::string source) {
  PhotoMetadata p;
  p.status = std::move(status);
  p.source = std::move(source);
  return p;
}

inline PhotoMetadata photo() {
  PhotoMetadata p;
  p.status = "found";
  p.source = "JPEG EXIF";
  p.date_source = "JPEG EXIF";
  p.date_taken = "2024-02-29T10:00:00";
  p.date_offset = "+05:30";
  p.make = "Maker";
  p.orientation = 6;
  p.width = 4000;
  p.height = 3000;
  p.iso = 200;
  p.aperture = "f/2.80";
  p.shutter = "1/250 s";
  return p;
}

}  // namespace kld::engine::testing
