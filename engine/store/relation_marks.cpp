#include "engine/store/relation_marks.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "engine/store/candidate_id.h"
#include "engine/store/file_category.h"

namespace kld::store {

namespace {

constexpr std::string_view LEGACY_VIEW = "legacy-unknown";

// One row with a physical span. `view` is the rank of its view key in byte
// order, so spans sort by (view key, start, row) with integer compares.
struct Span {
  std::uint32_t view = 0;
  std::uint64_t start = 0;
  u128 end = 0;  // start + size never wraps
  std::size_t row = 0;
  bool contiguous = false;
  bool raw = false;   // a contiguous RAW container
  bool jpeg = false;  // a carved contiguous JPEG
};

bool span_before(const Span& a, const Span& b) {
  if (a.view != b.view) return a.view < b.view;
  if (a.start != b.start) return a.start < b.start;
  return a.row < b.row;
}

// The bytes after the last "." with A-Z lower-cased; empty without a "." or
// after a trailing one.
std::string row_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return ext;
}

bool needs_marks(const CandidateQuery& query) {
  if (!query.relation) return false;
  const std::string& w = *query.relation;
  return w == "overlap" || w == "embedded" || w == "duplicates" || w == "no_overlap";
}

}  // namespace

template <class Row>
std::vector<std::uint8_t> compute_relation_marks(const CandidateQuery& query,
                                                 const RowStore<Row>& rows) {
  if (!needs_marks(query)) return {};
  std::vector<std::uint8_t> marks(rows.size(), 0);

  std::map<std::string_view, std::uint32_t> views;  // view key -> order of first sight
  std::vector<Span> spans;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CandidateRow& row = row_of(rows[i]);
    if (row.directory || !row.physical_start) continue;
    const auto start = parse_row_size(*row.physical_start);
    const auto size = parse_row_size(row.size);
    if (!start || !size || *size == 0) continue;
    const std::string_view key =
        row.physical_view ? std::string_view(*row.physical_view) : LEGACY_VIEW;
    const auto it = views.try_emplace(key, static_cast<std::uint32_t>(views.size())).first;
    Span s;
    s.view = it->second;
    s.start = *start;
    s.end = static_cast<u128>(*start) + *size;
    s.row = i;
    s.contiguous = row.physical_contiguous;
    if (s.contiguous) {
      const std::string ext = row_extension(row.name);
      s.raw = is_raw_container_extension(ext);
      s.jpeg = row.deletion == "Unknown" && (ext == "jpg" || ext == "jpeg");
    }
    spans.push_back(s);
  }
  // Ranks in byte order of the keys.
  std::vector<std::uint32_t> rank(views.size());
  std::uint32_t next = 0;
  for (const auto& [key, first_seen] : views) rank[first_seen] = next++;
  for (Span& s : spans) s.view = rank[s.view];
  std::sort(spans.begin(), spans.end(), span_before);

  // Duplicate starts: every row of a run with the same (view, start).
  for (std::size_t a = 0; a < spans.size();) {
    std::size_t b = a + 1;
    while (b < spans.size() && spans[b].view == spans[a].view && spans[b].start == spans[a].start)
      ++b;
    if (b - a > 1)
      for (std::size_t k = a; k < b; ++k) marks[spans[k].row] |= MARK_DUPLICATE_START;
    a = b;
  }

  std::vector<const Span*> contiguous, raw, jpeg;
  for (const Span& s : spans) {
    if (!s.contiguous) continue;
    contiguous.push_back(&s);
    if (s.raw) raw.push_back(&s);
    if (s.jpeg) jpeg.push_back(&s);
  }

  // Embedded JPEGs: the RAW container that starts before the JPEG on its
  // view and reaches furthest must reach at least to the JPEG's end.
  std::size_t cursor = 0;
  const Span* best = nullptr;
  for (const Span* j : jpeg) {
    if (best && best->view != j->view) best = nullptr;
    while (cursor < raw.size() &&
           (raw[cursor]->view < j->view ||
            (raw[cursor]->view == j->view && raw[cursor]->start < j->start))) {
      const Span* r = raw[cursor++];
      if (r->view == j->view && (!best || r->end > best->end)) best = r;
    }
    if (best && best->view == j->view && best->end >= j->end && best->row != j->row)
      marks[j->row] |= MARK_EMBEDDED_JPEG;
  }

  // Overlapping spans: each span against the one that reaches furthest so
  // far on its view.
  const Span* reach = nullptr;
  for (const Span* s : contiguous) {
    if (!reach || s->view != reach->view) {
      reach = s;
    } else if (reach->end > s->start) {
      marks[reach->row] |= MARK_OVERLAP;
      marks[s->row] |= MARK_OVERLAP;
      if (s->end > reach->end) reach = s;
    } else {
      reach = s;
    }
  }
  return marks;
}

template std::vector<std::uint8_t> compute_relation_marks<CandidateEntry>(const CandidateQuery&,
                                                                          const ResultStore&);
template std::vector<std::uint8_t> compute_relation_marks<CandidateRow>(const CandidateQuery&,
                                                                        const LiveRowList&);

bool relation_allows(const CandidateQuery& query, const CandidateRow& row, std::uint8_t mark) {
  if (!query.relation) return true;
  const std::string& w = *query.relation;
  if (w == "carved") return row.deletion == "Unknown";
  if (w == "overlap") return (mark & MARK_OVERLAP) != 0;
  if (w == "suspect") return row.metadata_suspect;
  if (w == "embedded") return (mark & MARK_EMBEDDED_JPEG) != 0;
  if (w == "duplicates")
    return (mark & MARK_DUPLICATE_START) != 0 && (mark & MARK_EMBEDDED_JPEG) == 0;
  if (w == "no_overlap") return (mark & (MARK_DUPLICATE_START | MARK_EMBEDDED_JPEG)) == 0;
  // Validation refuses every other word.
  return false;
}

}  // namespace kld::store
