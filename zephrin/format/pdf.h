// PDF: the header, the walk over end-of-file markers that finds where a
// document ends (a linearized length, incremental updates), the last
// "endobj" of a truncated document, and the trailer bytes before an end.
// Objects and cross-reference tables are not parsed.
#pragma once

#include <cstdint>
#include <optional>

#include "zephrin/format/search.h"
#include "zephrin/format/window.h"

namespace zephrin::format {

inline constexpr std::string_view PDF_HEADER = "%PDF-";
inline constexpr auto PDF_EOF_MARKER = needle("%%EOF");
inline constexpr auto PDF_STARTXREF = needle("startxref");
// How far before an end the trailer is looked for.
inline constexpr std::uint64_t PDF_TRAILER_LEN = 2'048;

// The /L value of a linearization dictionary in the head, when there is one.
std::optional<std::uint64_t> pdf_linearized_length(Bytes head);

// After an end-of-file marker: whether the bytes there carry on the same
// document (a cross-reference section, a trailer, a comment other than a new
// header, or the object header of an incremental update).
bool pdf_continues_document(Bytes tail);

struct PdfMarker {
  std::uint64_t offset = 0;  // of "%%EOF"
  std::uint64_t end = 0;     // after it and up to two CR or LF bytes
  bool continues = false;    // the bytes after it carry on the same document
};

class PdfMarkerWalker {
 public:
  // Searches from `from` to the limit end; at most `max_markers` markers.
  PdfMarkerWalker(Window& window, std::uint64_t from, std::uint64_t limit_end,
                  std::uint64_t max_markers)
      : window_(window), position_(from), limit_end_(limit_end), max_markers_(max_markers) {}

  // The next end-of-file marker, or nullopt when there is none before the
  // limit end or max_markers were found. The search goes on from its end.
  WindowResult<std::optional<PdfMarker>> next();

 private:
  Window& window_;
  std::uint64_t position_;
  std::uint64_t limit_end_;
  std::uint64_t max_markers_;
  std::uint64_t markers_ = 0;
};

// The end of the last "endobj" in [from, to), searched in pieces with one stop
// poll each.
WindowResult<std::optional<std::uint64_t>> pdf_last_endobj_end(Window& window, std::uint64_t from,
                                                               std::uint64_t to);

// The bytes before `end`, PDF_TRAILER_LEN at the most and never before
// `start`, and what they hold.
struct PdfTrailer {
  Bytes bytes;  // valid until the next read through the window
  bool eof_marker = false;
  std::optional<std::size_t> last_startxref;  // index in bytes
  // The bytes after the last "startxref" keyword (empty without one).
  Bytes after_startxref() const;
};
WindowResult<PdfTrailer> pdf_trailer(Window& window, std::uint64_t start, std::uint64_t end);

}  // namespace zephrin::format
