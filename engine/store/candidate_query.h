// The query the front end sends to narrow the candidates of a session, its
// validation, and the row predicate of its row filters.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/candidate_row.h"
#include "engine/store/row_digest.h"
#include "engine/store/store_error.h"

namespace kld::store {

enum class SortColumn : std::uint8_t { Name, Size, Modified, Taken };
// Read and written as these texts.
inline constexpr std::array<std::string_view, 4> SORT_COLUMN_TEXTS = {"name", "size", "modified",
                                                                      "taken"};

inline constexpr std::size_t MAX_SEARCH_BYTES = 4096;
inline constexpr std::size_t MAX_FILTER_BYTES = 128;
inline constexpr std::size_t MAX_FOLDER_NAMES = 128;
inline constexpr std::size_t MAX_FOLDER_NAME_BYTES = 4096;

// A missing member takes the default below. Equality tests are exact byte
// comparisons; only the search is case-insensitive.
struct CandidateQuery {
  std::string search;
  std::optional<std::string> kind;    // the row's category, applied after the counts
  std::optional<std::string> origin;  // the row's deletion text
  std::optional<std::string> status;
  std::optional<std::vector<std::string>> folder;
  bool recursive = false;
  SortColumn sort = SortColumn::Name;
  bool descending = false;
  // "usn", "no_usn", "original", "suggested", "generated", "journal_only"
  std::optional<std::string> name_evidence;
  std::optional<std::string> date_from;  // YYYY-MM-DD, inclusive
  std::optional<std::string> date_to;
  bool unknown_date = false;
  // "carved", "overlap", "suspect", "embedded", "duplicates", "no_overlap"
  std::optional<std::string> relation;
  bool operator==(const CandidateQuery&) const = default;
};

// Every operation that takes a query calls this once, before it reads any
// row: "Invalid candidate query" for the first rule broken.
StoreResult<void> validate_candidate_query(const CandidateQuery& query);

// A real calendar date "YYYY-MM-DD" (year 1 onward).
bool is_iso_date(std::string_view text);

// The row's usable capture time: the 19-byte "YYYY-MM-DDTHH:MM:SS" of its
// photo metadata when that is a real date and time; none otherwise.
std::optional<std::string_view> photo_taken_time(const CandidateRow& row);

// The row's size text as an unsigned 64-bit number: one or more ASCII digits
// without overflow. Signs, spaces and the empty text are not numbers.
std::optional<std::uint64_t> parse_row_size(std::string_view size);

// The lower-cased path without its extended-length prefixes ("\\?\UNC\" to
// "\\", "\\?\" before a drive root dropped); none for a path without "\\?\".
std::optional<std::string> search_path_form(std::string_view path);

// The query's search lower-cased once per request, with the same mapping as
// the row texts.
std::string lower_search(const CandidateQuery& query);

// The origin, status, folder, date, name-evidence and search filters, in
// that order. Neither `kind` (the caller applies it after counting) nor
// `relation` (relation_allows) is tested here. Never fails.
bool candidate_matches_query(const CandidateQuery& query, const CandidateRow& row,
                             std::string_view lowered_search);
// The same with the row's search texts already made: a store keeps them
// beside its rows (RowStore::search_text).
bool candidate_matches_query(const CandidateQuery& query, const CandidateRow& row,
                             std::string_view lowered_search, const RowSearchText& texts);

}  // namespace kld::store
