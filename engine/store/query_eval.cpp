/*
 * Evaluates a candidate query in one pass over a row source and returns its totals, category
 * counts and one sorted window of rows. Both public functions pass their source to the same
 * template, which refuses a wrong count or an invalid query before it builds the filter, since the
 * filter relies on a valid query. Matches are kept as small records pointing at their rows, so the
 * source must stay unchanged during the call, and only the rows of the window are copied out.
 */
#include "engine/store/query_eval.h"

#include <algorithm>
#include <array>
#include <map>
#include <new>

#include "engine/store/sort_order.h"

namespace kld::store {

namespace {

// Rows per category: by the store's category numbers, and by text for the
// rows past the table's end.
class CategoryTally {
 public:
  // The text map's keys are views into the rows' own category strings, so the rows must outlive
  // the tally.
  void add(std::uint8_t number, const CandidateRow& row) {
    if (number != OTHER_KIND) {
      ++by_number_[number];
    } else {
      ++by_text_[row.kind];
    }
  }

  // Merges both tallies. The numbered counts are added with += so that a text already present gets
  // one total, and the map's string_view order is the byte order the page promises.
  std::vector<std::pair<std::string, std::uint64_t>> sorted(const KindTable& kinds) const {
    std::map<std::string_view, std::uint64_t> all(by_text_);
    for (std::size_t n = 0; n < by_number_.size(); ++n)
      if (by_number_[n] != 0) all[kinds.text(static_cast<std::uint8_t>(n))] += by_number_[n];
    std::vector<std::pair<std::string, std::uint64_t>> out;
    out.reserve(all.size());
    for (const auto& [kind, count] : all) out.emplace_back(std::string(kind), count);
    return out;
  }

 private:
  std::array<std::uint64_t, OTHER_KIND> by_number_{};
  std::map<std::string_view, std::uint64_t> by_text_;
};

template <class Row>
StoreResult<CandidatePage> evaluate(const RowStore<Row>& store, const QueryStamp& expected,
                                    const CandidateQuery& query, std::uint64_t start,
                                    std::uint64_t limit) {
  const RowStore<Row>& rows = store;
  if (expected.count != rows.size()) return store_error(StoreError::Kind::StaleCandidateQuery);
  if (auto valid = validate_candidate_query(query); !valid) return std::unexpected(valid.error());

  const TicketFilter filter(query, store);
  const SortColumn column = query.sort;

  CategoryTally tally;
  // The sums are 128 bits wide so that many large sizes cannot wrap them.
  u128 session_bytes = 0;
  u128 known_bytes = 0;
  std::uint64_t eligible = 0;
  std::vector<QueryMatch> matches;
  if (filter.keeps_every_row()) {
    // Every row is kept: room for all at once (without the memory, the
    // list grows as it goes).
    try {
      matches.reserve(rows.size());
    } catch (const std::bad_alloc&) {
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CandidateRow& row = row_of(rows[i]);
    const RowDigest& digest = store.digest(i);
    // Added before any filter, because the session total covers the whole source.
    if (digest.size_known) session_bytes += digest.size;
    if (!filter.passes_row_filters(row, i)) continue;
    // Counted before the category test, so the other categories keep their counts while one is
    // chosen.
    tally.add(digest.kind, row);
    if (!filter.kind_matches(row, i)) continue;
    if (digest.available) ++eligible;
    if (digest.size_known) known_bytes += digest.size;
    matches.push_back(make_query_match(row, digest, column));
  }

  CandidatePage page;
  page.ticket = QueryTicket{expected, query};
  page.total = matches.size();
  page.eligible = eligible;
  page.known_bytes = u128_decimal(known_bytes);
  page.session_known_bytes = u128_decimal(session_bytes);
  page.counts = tally.sorted(store.kinds());

  const std::uint64_t total = matches.size();
  // Clamping the start first makes a start past the end an empty window and keeps the addition
  // from overflowing. With 10 matches, start 8 and limit 5, a is 8, b is 13 and c is 10, which
  // gives two rows.
  const std::uint64_t a = std::min(start, total);
  const std::uint64_t b = a + std::min(limit, MAX_PAGE_ROWS);
  const std::uint64_t c = std::min(b, total);
  if (a < c) {
    const auto less = [&](const QueryMatch& x, const QueryMatch& y) {
      return compare_by_sort_column(column, query.descending, x, y) < 0;
    };
    // A selection at a, then the smallest of the rest sorted into the
    // window: only the window is ever sorted. The order is total for
    // distinct ids, so this gives what a full sort would.
    const auto first = matches.begin();
    const auto at = [&](std::uint64_t k) { return first + static_cast<std::ptrdiff_t>(k); };
    // Puts the a smallest matches in front of the window, in no particular order. At a = 0 there
    // is nothing to put there.
    if (a > 0) std::nth_element(first, at(a), matches.end(), less);
    std::partial_sort(at(a), at(c), matches.end(), less);
    page.rows.reserve(c - a);
    for (std::uint64_t k = a; k < c; ++k) page.rows.push_back(*matches[k].row);
  }
  return page;
}

}  // namespace

std::string u128_decimal(u128 value) {
  if (value == 0) return "0";
  // The largest 128-bit value has 39 digits, so the buffer is big enough. Digits come out lowest
  // first and are reversed below.
  char buf[40];
  std::size_t n = 0;
  while (value != 0) {
    buf[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  std::string out(n, '0');
  for (std::size_t i = 0; i < n; ++i) out[i] = buf[n - 1 - i];
  return out;
}

StoreResult<CandidatePage> query_store_candidates(const ResultStore& store,
                                                  const QueryStamp& expected,
                                                  const CandidateQuery& query, std::uint64_t start,
                                                  std::uint64_t limit) {
  return evaluate(store, expected, query, start, limit);
}

StoreResult<CandidatePage> query_live_candidates(const LiveRowList& rows,
                                                 const QueryStamp& expected,
                                                 const CandidateQuery& query, std::uint64_t start,
                                                 std::uint64_t limit) {
  return evaluate(rows, expected, query, start, limit);
}

}  // namespace kld::store
