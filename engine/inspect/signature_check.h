// What a candidate's name promises against what its freshly read bytes
// show: the signature verdict, the format checkers' findings, a bounded
// decode of images and RAW previews, and the candidate refreshed with that
// content evidence and its health.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "engine/inspect/inspection_records.h"
#include "engine/store/candidate_entry.h"
#include "engine/store/content_gates.h"
#include "zephrin/fs/interfaces.h"

namespace kld::engine {

inline constexpr std::uint64_t WHOLE_READ_LIMIT = 67'108'864;
inline constexpr std::uint64_t HEAD_READ_BYTES = 65'536;

inline constexpr const char* CONTENT_LENGTH_CHANGED = "Content length changed";
inline constexpr const char* SHORT_CONTENT_READ = "Short read during content analysis";

struct SignatureError {
  enum class Kind : std::uint8_t { LengthChanged, ShortRead, Read, Assessment };
  Kind kind;
  std::string text;
  // Reading the content failed (the stream's error or a short read).
  bool read_error() const { return kind == Kind::ShortRead || kind == Kind::Read; }
};

struct SignatureCheck {
  CandidateInspection inspection;  // integrity null
  kld::store::CandidateEntry entry;
};

// `content` is what the content gate gave for `entry`; its stream is read
// from the start.
std::expected<SignatureCheck, SignatureError> check_candidate_signature(
    const kld::store::CandidateEntry& entry, zephrin::fs::VerifiedContent& content,
    const kld::store::SourceGate& gate);

}  // namespace kld::engine
