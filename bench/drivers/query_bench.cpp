// Benchmark driver of bench/query.sh: a store of N generated rows (default
// 2,000,000), then p50 and p99 of three queries: no filter sorted by name at
// start 1,000,000 (beside the same query with a full std::sort of every
// match), an ASCII search and a non-ASCII search. Writes the five-part search
// texts one per line to DUMP for grep.
//   kld-store-bench DUMP [N] [RUNS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/store/query_eval.h"
#include "engine/store/sort_order.h"
#include "engine/store/store_test_support.h"

namespace {

using namespace kld::store;
using testing::Percentiles;
using testing::timed;

// The same page with every match sorted: the reference the two partial
// selections are held against.
std::size_t full_sort_page(const ResultStore& store, const CandidateQuery& q, std::uint64_t start,
                           std::uint64_t limit) {
  std::vector<QueryMatch> matches;
  for (std::size_t i = 0; i < store.size(); ++i) {
    const CandidateRow& row = store[i].row;
    if (!candidate_matches_query(q, row, "", store.search_text(i))) continue;
    matches.push_back(make_query_match(row, store.digest(i), q.sort));
  }
  std::sort(matches.begin(), matches.end(), [&](const QueryMatch& a, const QueryMatch& b) {
    return compare_by_sort_column(q.sort, q.descending, a, b) < 0;
  });
  std::vector<CandidateRow> rows;
  for (std::uint64_t i = start; i < std::min<std::uint64_t>(start + limit, matches.size()); ++i)
    rows.push_back(*matches[i].row);
  return rows.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kld-store-bench DUMP [N] [RUNS]\n");
    return 2;
  }
  const std::size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2'000'000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 25;

  auto built = testing::generated_store(42, n);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message().c_str());
    return 1;
  }
  const ResultStore& store = *built;
  const QueryStamp stamp{1, 0, store.size()};
  {
    std::ofstream dump(argv[1], std::ios::binary);
    for (std::size_t i = 0; i < store.size(); ++i) {
      const CandidateRow& r = store[i].row;
      dump << r.name << ' ' << r.path << ' ' << r.kind << ' '
           << (r.journal_name ? r.journal_name->name() : "") << ' '
           << (r.journal_name && r.journal_name->historical_path()
                   ? *r.journal_name->historical_path()
                   : "")
           << '\n';
    }
  }

  bool ok = true;
  auto page = [&](const CandidateQuery& q, std::uint64_t start) {
    auto p = query_store_candidates(store, stamp, q, start, 4000);
    if (!p) {
      std::fprintf(stderr, "%s\n", p.error().message().c_str());
      ok = false;
      return std::uint64_t{0};
    }
    return p->total;
  };

  // The memory-walk floor: one pass reading the members every query reads.
  std::uint64_t sink = 0;
  const Percentiles floor = timed(runs, [&] {
    for (std::size_t i = 0; i < store.size(); ++i) {
      const CandidateRow& r = store[i].row;
      sink += r.size.size() + static_cast<unsigned char>(r.kind.empty() ? 0 : r.kind[0]) +
              static_cast<unsigned char>(r.name.empty() ? 0 : r.name[0]) + r.recoverable +
              (r.journal_name != nullptr);
    }
  });
  std::printf("bare pass over the rows: p50 %.1f ms p99 %.1f ms (%llu)\n", floor.p50, floor.p99,
              static_cast<unsigned long long>(sink % 10));

  CandidateQuery by_name;
  const std::uint64_t start = std::min<std::uint64_t>(1'000'000, store.size() / 2);
  const Percentiles first = timed(runs, [&] { page(by_name, start); });
  const Percentiles full = timed(std::max(3, runs / 5), [&] {
    if (full_sort_page(store, by_name, start, 4000) !=
        std::min<std::uint64_t>(4000, store.size() - start))
      ok = false;
  });
  std::printf("rows %zu\n", store.size());
  std::printf("no filter, sorted by name, start %llu, limit 4000: p50 %.1f ms p99 %.1f ms\n",
              static_cast<unsigned long long>(start), first.p50, first.p99);
  std::printf(
      "  the same with a full std::sort: p50 %.1f ms p99 %.1f ms; speed-up %.2fx (goal >= 3)\n",
      full.p50, full.p99, full.p50 / first.p50);

  for (const char* text : {"holiday", "οδος"}) {
    CandidateQuery q;
    q.search = text;
    std::uint64_t total = 0;
    const Percentiles p = timed(runs, [&] { total = page(q, 0); });
    std::printf("search \"%s\": p50 %.1f ms p99 %.1f ms (%llu matches)\n", text, p.p50, p.p99,
                static_cast<unsigned long long>(total));
  }
  return ok ? 0 : 1;
}
