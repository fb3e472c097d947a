// Benchmark driver of bench/selection.sh: a store of N generated rows
// (default 2,000,000), then p50 and p99 of the root folder page, a folder
// page three levels down, a Branch and a Query update, a summary with 100
// children and the recovery selection of 1,000,000 set bits with its copies.
// Each is measured against a floor, not a peer: the same rows read once in
// this process (a bare loop over the same row members), the least any
// implementation must do. The floors count what they read, and each
// operation's answer (rows and eligible rows under a folder, the rows
// selected, the rows handed to the recovery) must be the floor's count, or
// the driver fails before it prints a ratio.
//   kld-selection-bench [N] [RUNS]
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "engine/store/folder_pages.h"
#include "engine/store/recovery_selection.h"
#include "engine/store/selection_summary.h"
#include "engine/store/store_test_support.h"

namespace {

using namespace kld::store;
using testing::Percentiles;
using testing::timed;

bool ok = true;

// The operation's answer against the floor's count of the same rows.
void agree(const char* what, std::uint64_t ours, std::uint64_t floor) {
  if (ours != floor) {
    std::fprintf(stderr, "%s: the operation gives %llu, the floor counts %llu\n", what,
                 static_cast<unsigned long long>(ours), static_cast<unsigned long long>(floor));
    ok = false;
    return;
  }
  std::printf("agreement: %s %llu\n", what, static_cast<unsigned long long>(ours));
}

// A ratio is printed only while every answer so far agreed.
void report(const char* what, const Percentiles& op, const Percentiles& floor) {
  if (!ok) return;
  std::printf("%s: p50 %.1f ms p99 %.1f ms; floor p50 %.1f ms; ratio %.2f (goal <= 3)\n", what,
              op.p50, op.p99, floor.p50, floor.p50 > 0 ? op.p50 / floor.p50 : 0.0);
}

template <class T>
void must(const StoreResult<T>& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    ok = false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2'000'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 25;

  auto built = testing::generated_store(42, n);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message().c_str());
    return 1;
  }
  const ResultStore& store = *built;
  const QueryStamp now{1, 0, store.size()};
  std::printf("rows %zu\n", store.size());

  std::vector<std::string> deep;  // the folder three levels down most rows lie under
  for (std::size_t i = 0; i < store.size() && deep.empty(); ++i)
    if (store[i].row.folders.size() > 3)
      deep.assign(store[i].row.folders.begin(), store[i].row.folders.begin() + 3);

  // The floor of a folder walk under `parent`: every row's list, its names
  // down to the parent's depth, and the rows (and the available rows) under
  // it counted.
  std::uint64_t sink = 0;
  std::uint64_t under = 0, under_available = 0;
  auto folder_floor = [&](std::span<const std::string> parent) {
    return timed(runs, [&] {
      under = under_available = 0;
      for (std::size_t i = 0; i < store.size(); ++i) {
        const auto& folders = store[i].row.folders;
        if (folders.size() < parent.size()) continue;
        bool inside = true;
        for (std::size_t d = 0; d < parent.size() && inside; ++d) inside = folders[d] == parent[d];
        if (!inside) continue;
        ++under;
        under_available += store.digest(i).available;
      }
    });
  };
  auto folder_case = [&](const char* what, const std::vector<std::string>& parent) {
    StoreResult<FolderPage> page = store_folder_page(store, now, parent, 0, 200);
    must(page);
    const Percentiles floor = folder_floor(parent);
    if (!page) return;
    agree((std::string(what) + ": rows under the folder").c_str(), page->total, under);
    agree((std::string(what) + ": eligible rows under the folder").c_str(), page->eligible,
          under_available);
    report(what, timed(runs, [&] { must(store_folder_page(store, now, parent, 0, 200)); }), floor);
  };
  folder_case("root folder page", {});
  std::printf("  (three levels down: /%s/%s/%s)\n", deep.at(0).c_str(), deep.at(1).c_str(),
              deep.at(2).c_str());
  folder_case("folder page three levels down", deep);

  SelectionHolder holder;
  auto state = reset_paged_selection(holder, store, now);
  must(state);
  bool check = true;
  const std::vector<std::string> branch = {deep.at(0), deep.at(1)};
  report("Branch update",
         timed(runs,
               [&] {
                 state = update_paged_selection(holder, store, now, state->token,
                                                BranchScope{branch}, check = !check, {});
                 must(state);
               }),
         folder_floor(branch));
  QueryTicket photos{now, {}};
  photos.query.kind = "Photos";
  report("Query update (category Photos)",
         timed(runs,
               [&] {
                 state = update_paged_selection(holder, store, now, state->token,
                                                QueryScope{photos}, check = !check, {});
                 must(state);
               }),
         timed(runs, [&] {
           for (std::size_t i = 0; i < store.size(); ++i)
             sink += store.digest(i).available + store.digest(i).kind;
         }));

  // 1,000,000 set bits: the first available rows.
  auto million = new_selection_bitmap(now, holder.version_counter + 1);
  must(million);
  std::uint64_t set = 0;
  for (std::size_t i = 0; i < store.size() && set < 1'000'000; ++i) {
    if (!store.digest(i).available) continue;
    set_selection_bit(*million, i, true);
    ++set;
  }
  holder.selection = *million;
  holder.version_counter = million->version();
  const SelectionToken token = million->token();
  std::printf("selected %llu rows\n", static_cast<unsigned long long>(million->selected()));
  std::uint64_t visited = 0;

  // The selected rows, as the summary and the recovery visit them.
  auto selected_floor = [&](auto&& read) {
    return timed(runs, [&] {
      visited = 0;
      const auto words = holder.selection->words();
      for (std::size_t w = 0; w < words.size(); ++w)
        for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1, ++visited)
          read(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
    });
  };
  std::vector<std::string> children;
  {
    std::set<std::string> names;
    for (std::size_t i = 0; i < store.size(); ++i)
      if (!store[i].row.folders.empty()) names.insert(store[i].row.folders[0]);
    children.assign(names.begin(), names.end());
    for (int i = 0; children.size() < 100; ++i) children.push_back("folder " + std::to_string(i));
  }
  report("summary with 100 children",
         timed(runs,
               [&] {
                 must(paged_selection_summary(holder, store, now, token, photos, {}, children));
               }),
         selected_floor([&](std::size_t i) {
           const CandidateRow& r = store[i].row;
           const RowDigest& d = store.digest(i);
           sink += d.available + d.size + d.kind + d.directory + d.raw_name + r.folders.size() +
                   static_cast<unsigned char>(r.folders.empty() ? 0 : r.folders[0][0]);
         }));
  if (auto summary = paged_selection_summary(holder, store, now, token, photos, {}, children)) {
    agree("rows the summary counts", summary->count, visited);
    agree("rows the summary counts under the root", summary->branch, visited);
  } else {
    must(summary);
  }
  std::uint64_t handed = 0;
  const Percentiles recovery = timed(runs, [&] {
    auto rows = recovery_selection_from_paged(store, *holder.selection, now, token, set);
    must(rows);
    if (rows) handed = clone_selected_candidates(std::move(*rows)).size();
  });
  const Percentiles recovery_floor =
      selected_floor([&](std::size_t i) { sink += store[i].row.recoverable; });
  agree("rows handed to the recovery", handed, visited);
  report("recovery selection of 1,000,000 rows with copies", recovery, recovery_floor);
  std::printf("(%llu)\n", static_cast<unsigned long long>(sink % 7));
  return ok ? 0 : 1;
}
