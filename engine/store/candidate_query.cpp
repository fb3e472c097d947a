/*
 * Checks a candidate query once and then decides row by row whether a candidate passes it.
 * Validation bounds the sizes, the dates and the fixed words, and the row filters lean on it:
 * dates are compared as plain text, which is right only for well-formed ones. The row test runs
 * the field filters first and the text search last, against text that is either made on the spot
 * or handed in by the caller. The search must be lower-cased beforehand with lower_search, because
 * matching itself is a byte comparison.
 */
#include "engine/store/candidate_query.h"

#include <cstring>

#include "engine/store/text_lower.h"

namespace kld::store {

namespace {

constexpr std::string_view NAME_EVIDENCE_WORDS[] = {"usn",       "no_usn",    "original",
                                                    "suggested", "generated", "journal_only"};
constexpr std::string_view RELATION_WORDS[] = {"carved",   "overlap",    "suspect",
                                               "embedded", "duplicates", "no_overlap"};

// The array is taken by reference so that its length is deduced; a word added to a list needs no
// count changed elsewhere.
template <std::size_t N>
bool one_of(const std::string_view (&words)[N], std::string_view text) {
  for (std::string_view w : words)
    if (w == text) return true;
  return false;
}

bool digit(char c) { return c >= '0' && c <= '9'; }
// Both characters must already be known to be digits and at + 1 must be inside the text; the
// callers check this first.
unsigned two_digits(std::string_view t, std::size_t at) {
  return static_cast<unsigned>(t[at] - '0') * 10 + static_cast<unsigned>(t[at + 1] - '0');
}

// An unset filter is never too long, and a text of exactly the limit is accepted.
bool too_long(const std::optional<std::string>& text, std::size_t limit) {
  return text && text->size() > limit;
}

// Compares bytes, so both sides must have gone through the same lower-casing.
bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// Needs query.folder to be set. A directory row ends its folders with its own name, so it sits one
// level deeper than a file in the same folder.
bool folder_matches(const CandidateQuery& query, const CandidateRow& row) {
  const auto& folder = *query.folder;
  const std::size_t n = folder.size();
  const std::size_t have = row.folders.size();
  if (have < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (row.folders[i] != folder[i]) return false;
  // The directory row of the listed folder itself.
  if (row.directory && have == n) return false;
  // For the folder {"A"}, a file with folders {"A"} and a directory with {"A", "B"} are direct
  // children; a file with {"A", "B"} passes only when the query is recursive.
  if (!query.recursive && have != (row.directory ? n + 1 : n)) return false;
  return true;
}

// Looks at photo rows alone: a document that carries a capture time fails, and so does a directory
// row.
bool dates_match(const CandidateQuery& query, const CandidateRow& row) {
  if (row.directory || row.kind != "Photos") return false;
  const auto taken = photo_taken_time(row);
  // A capture time that is missing or malformed counts as unknown. Validation refuses this flag
  // together with a bound, so returning here skips no bound.
  if (query.unknown_date) return !taken;
  if (!taken) return false;
  // The first ten bytes are the date. Fixed width and leading zeros make byte order equal calendar
  // order, and both bounds are inclusive.
  const std::string_view date = taken->substr(0, 10);
  if (query.date_from && date < std::string_view(*query.date_from)) return false;
  if (query.date_to && date > std::string_view(*query.date_to)) return false;
  return true;
}

// The words overlap: a row with a journal name that is not journal-only and has no original name
// answers to "usn" and "suggested", and also to "original" unless its name is generated.
bool name_evidence_matches(std::string_view word, const CandidateRow& row) {
  const bool has_journal = row.journal_name != nullptr;
  const bool journal_only = is_journal_only(row);
  // candidate_labels writes the deletion text "Unknown" for carved objects, so they count as
  // generated even without the flag.
  const bool generated = row.generated_name || row.deletion == "Unknown";
  if (word == "usn") return has_journal;
  if (word == "no_usn") return !has_journal;
  if (word == "original") return !journal_only && !generated;
  if (word == "suggested")
    return has_journal && !row.journal_name->journal_only && !row.journal_name->original_name;
  if (word == "generated") return generated;
  if (word == "journal_only") return journal_only;
  return false;
}

// The path form is absent for paths without an extended-length prefix; then the plain text alone
// decides.
bool search_matches(std::string_view lowered_search, const RowSearchText& texts) {
  if (contains(texts.text, lowered_search)) return true;
  return texts.path_form && contains(*texts.path_form, lowered_search);
}

// Every filter before the search.
bool row_filters_match(const CandidateQuery& query, const CandidateRow& row) {
  if (query.origin && row.deletion != *query.origin) return false;
  if (query.status && row.status != *query.status) return false;
  if (query.folder && !folder_matches(query, row)) return false;
  // Unset date members must skip dates_match entirely, because it turns away whatever is not a
  // photo.
  if ((query.date_from || query.date_to || query.unknown_date) && !dates_match(query, row))
    return false;
  if (query.name_evidence && !name_evidence_matches(*query.name_evidence, row)) return false;
  return true;
}

}  // namespace

StoreResult<void> validate_candidate_query(const CandidateQuery& q) {
  // The same error is returned for whichever rule breaks, so a caller can't tell from it which
  // member was wrong.
  const auto invalid = store_error(StoreError::Kind::InvalidCandidateQuery);
  if (q.search.size() > MAX_SEARCH_BYTES) return invalid;
  if (too_long(q.kind, MAX_FILTER_BYTES) || too_long(q.origin, MAX_FILTER_BYTES) ||
      too_long(q.status, MAX_FILTER_BYTES) || too_long(q.name_evidence, MAX_FILTER_BYTES)) {
    return invalid;
  }
  if (q.folder) {
    if (q.folder->size() > MAX_FOLDER_NAMES) return invalid;
    for (const auto& name : *q.folder)
      if (name.size() > MAX_FOLDER_NAME_BYTES) return invalid;
  }
  if (q.date_from && !is_iso_date(*q.date_from)) return invalid;
  if (q.date_to) {
    if (!is_iso_date(*q.date_to)) return invalid;
    // Both dates have passed is_iso_date by now, so comparing them as text is sound; equal bounds
    // select a single day.
    if (q.date_from && *q.date_from > *q.date_to) return invalid;
  }
  if ((q.date_from || q.date_to) && q.unknown_date) return invalid;
  if (q.relation && !one_of(RELATION_WORDS, *q.relation)) return invalid;
  if (q.name_evidence && !one_of(NAME_EVIDENCE_WORDS, *q.name_evidence)) return invalid;
  return {};
}

bool is_iso_date(std::string_view t) {
  // The length test comes first because the fixed positions read afterwards exist only in a
  // ten-byte text.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!digit(t[i])) return false;
  const unsigned year = two_digits(t, 0) * 100 + two_digits(t, 2);
  const unsigned month = two_digits(t, 5);
  const unsigned day = two_digits(t, 8);
  if (year == 0 || month < 1 || month > 12 || day < 1) return false;
  unsigned days = 31;
  if (month == 4 || month == 6 || month == 9 || month == 11) {
    days = 30;
  } else if (month == 2) {
    // 1900 divides by 100 but not by 400 and has 28 days in February; 2000 divides by 400 and has
    // 29.
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    days = leap ? 29 : 28;
  }
  return day <= days;
}

// The result is a view into the row's photo metadata and must not be used after that metadata is
// gone.
std::optional<std::string_view> photo_taken_time(const CandidateRow& row) {
  if (!row.photo || !row.photo->date_taken) return std::nullopt;
  const std::string_view t = *row.photo->date_taken;
  if (t.size() != 19 || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  if (!is_iso_date(t.substr(0, 10))) return std::nullopt;
  for (std::size_t i : {11, 12, 14, 15, 17, 18})
    if (!digit(t[i])) return std::nullopt;
  // Hours end at 23 and seconds at 59, so "24:00:00" and a leap second "23:59:60" give no usable
  // time.
  if (two_digits(t, 11) > 23 || two_digits(t, 14) > 59 || two_digits(t, 17) > 59)
    return std::nullopt;
  return t;
}

std::optional<std::uint64_t> parse_row_size(std::string_view size) {
  if (size.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : size) {
    if (!digit(c)) return std::nullopt;
    // For "18446744073709551616" the product 18446744073709551610 still fits, but adding 6 passes
    // the 64-bit maximum, so there is no number.
    if (__builtin_mul_overflow(v, 10, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

// Works in two passes over the lower-cased path. The UNC prefix has to go first: it begins with
// the shorter prefix, which the second pass would otherwise see and keep.
std::optional<std::string> search_path_form(std::string_view path) {
  constexpr std::string_view PREFIX = "\\\\?\\";
  constexpr std::string_view UNC_PREFIX = "\\\\?\\unc\\";
  // The shorter prefix has no letters, so it can be looked for before the cost of lower-casing is
  // paid.
  if (path.find(PREFIX) == std::string_view::npos) return std::nullopt;
  const std::string lowered = lower_text(path);
  std::string unc;
  unc.reserve(lowered.size());
  for (std::size_t i = 0; i < lowered.size();) {
    if (std::string_view(lowered).substr(i, UNC_PREFIX.size()) == UNC_PREFIX) {
      unc += "\\\\";
      i += UNC_PREFIX.size();
    } else {
      unc.push_back(lowered[i++]);
    }
  }
  std::string out;
  out.reserve(unc.size());
  for (std::size_t i = 0; i < unc.size();) {
    const std::string_view rest = std::string_view(unc).substr(i);
    if (rest.substr(0, PREFIX.size()) != PREFIX) {
      out.push_back(unc[i++]);
      continue;
    }
    // A drive root after the prefix ("c:\") loses the prefix; any other
    // prefix (a volume GUID path) stays.
    const bool drive_root =
        rest.size() >= 7 &&
        ((rest[4] >= 'a' && rest[4] <= 'z') || (rest[4] >= 'A' && rest[4] <= 'Z')) &&
        rest[5] == ':' && rest[6] == '\\';
    // In "\\?\1:\x" a digit stands where the drive letter should be, so the prefix is copied
    // through. Either way the scan moves past it, which keeps the loop advancing.
    if (!drive_root) out += PREFIX;
    i += PREFIX.size();
  }
  return out;
}

std::string lower_search(const CandidateQuery& query) { return lower_text(query.search); }

bool candidate_matches_query(const CandidateQuery& query, const CandidateRow& row,
                             std::string_view lowered_search) {
  if (!row_filters_match(query, row)) return false;
  if (lowered_search.empty()) return true;
  // The text is made only for a row that passed every other filter, and
  // the path form only when the text does not hold the search.
  thread_local std::string text;
  // The buffer is one string per thread that outlives the call; its content must not be relied on
  // after another row is tested on the same thread.
  lowered_search_text(row, text);
  if (contains(text, lowered_search)) return true;
  const auto form = search_path_form(row.path);
  return form && contains(*form, lowered_search);
}

// The texts must belong to this same row and match its present content, since they are searched in
// place of the row's own fields.
bool candidate_matches_query(const CandidateQuery& query, const CandidateRow& row,
                             std::string_view lowered_search, const RowSearchText& texts) {
  if (!row_filters_match(query, row)) return false;
  return lowered_search.empty() || search_matches(lowered_search, texts);
}

}  // namespace kld::store
