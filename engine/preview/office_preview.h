// The text of an Office Open XML document (Word, Excel, PowerPoint): the ZIP
// directory proved by the guard, the archive's headers checked against it,
// the archive reader's entries proved to be the guard's, then the
// text-bearing parts read within fixed part, byte and output caps.
// No layout is rendered.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/preview/candidate_preview_record.h"

namespace kld::engine {

inline constexpr std::size_t OFFICE_MAX_PARTS = 80;
inline constexpr std::uint64_t OFFICE_MAX_PART_BYTES = 8'388'608;
inline constexpr std::uint64_t OFFICE_MAX_TOTAL_BYTES = 33'554'432;
inline constexpr std::size_t OFFICE_MAX_OUTPUT_BYTES = 65'536;
inline constexpr std::size_t OFFICE_MAX_SHARED_STRINGS = 100'000;

inline constexpr const char* OFFICE_NO_PARTS = "No readable Office document parts";
inline constexpr const char* OFFICE_NO_TEXT =
    "No readable text was recovered from the Office document.";
inline constexpr const char* OFFICE_AMBIGUOUS = "Office ZIP contains ambiguous part names";
inline constexpr const char* OFFICE_OVERLAPPING = "Office ZIP contains overlapping entries";
inline constexpr const char* OFFICE_IDENTITY = "Office ZIP directory identity mismatch";
inline constexpr const char* OFFICE_ENCODING = "Unsupported Office ZIP part encoding";
inline constexpr const char* OFFICE_SIZE_MISMATCH = "Office ZIP part size mismatch";
inline constexpr const char* OFFICE_DOCTYPE = "Office XML document types are not supported";
inline constexpr const char* OFFICE_XML_PREFIX = "Office XML could not be decoded: ";
inline constexpr const char* OFFICE_DAMAGED_PREFIX = "Office container damaged: ";
inline constexpr const char* OFFICE_HEADERS_PREFIX = "Office ZIP headers disagree: ";

// A part name and its entry index in the archive.
using OfficePart = std::pair<std::string, std::uint64_t>;

// The pairs whose text is extracted for the lower-cased extension `ext`, in
// their order: the Word main document, the PowerPoint slides, or the Excel
// shared strings and worksheets.
std::vector<OfficePart> select_office_text_parts(std::vector<OfficePart> parts,
                                                 std::string_view ext);

// Two neighbours of the sorted list share a name.
bool has_adjacent_duplicate_names(std::span<const OfficePart> sorted);

// The document's text as a "text" preview, or the refusal. `ext` is the
// lower-cased extension that chose the Office rule; `caveat` ends the note.
std::expected<CandidatePreview, std::string> build_office_preview(
    std::span<const std::uint8_t> bytes, std::string_view ext, std::string_view caveat);

}  // namespace kld::engine
