#include "engine/cache/candidate_id_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace kld::engine {
namespace {

using kld::base::Uuid;

Uuid random_id(std::mt19937_64& rng) {
  Uuid id;
  for (std::size_t i = 0; i < 16; i += 8) {
    const std::uint64_t w = rng();
    for (std::size_t j = 0; j < 8; ++j) id.bytes[i + j] = static_cast<std::uint8_t>(w >> (8 * j));
  }
  return id;
}

// What the set concluded: the index at which `add` was certain of a repeat,
// or past the end when only `settle` (or nothing) said so.
struct Verdict {
  bool repeated = false;
  std::size_t at = 0;
  bool exhausted = false;
};

Verdict run(CandidateIdSet& set, const std::vector<Uuid>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    switch (set.add(ids[i])) {
      case CandidateIdSet::Added::Fresh:
        break;
      case CandidateIdSet::Added::Repeated:
        return {true, i, false};
      case CandidateIdSet::Added::Exhausted:
        return {false, i, true};
    }
  }
  switch (set.settle()) {
    case CandidateIdSet::Settled::Unique:
      return {false, ids.size(), false};
    case CandidateIdSet::Settled::Repeated:
      return {true, ids.size(), false};
    case CandidateIdSet::Settled::Exhausted:
      break;
  }
  return {false, ids.size(), true};
}

// The index of the first id seen before, by an exact set; size when none.
std::size_t first_repeat(const std::vector<Uuid>& ids) {
  std::set<Uuid> seen;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (!seen.insert(ids[i]).second) return i;
  return ids.size();
}

TEST(CacheValidatorIds, AgreesWithAnExactSetWhateverTheOrder) {
  // Filter sizes from one that answers "maybe" for nearly every id to the
  // default; batches from one id per scratch write to none written at all.
  struct Shape {
    unsigned bits_log2;
    std::size_t batch;
  } shapes[] = {{6, 1},
                {6, 7},
                {10, 64},
                {16, 1000},
                {CandidateIdSet::DEFAULT_FILTER_BITS_LOG2, 5},
                {CandidateIdSet::DEFAULT_FILTER_BITS_LOG2, CandidateIdSet::DEFAULT_BATCH}};
  // Where a repeat falls, as (position of the first copy, of the second),
  // in 3,000 ids: none, neighbours, far apart, first and last, the copy
  // before its original in sorted order, and three copies.
  struct Layout {
    const char* what;
    std::vector<std::pair<std::size_t, std::size_t>> copies;
  } layouts[] = {
      {"all unique", {}},
      {"neighbours", {{10, 11}}},
      {"far apart", {{5, 2900}}},
      {"first and last", {{0, 2999}}},
      {"two repeats", {{100, 200}, {50, 2500}}},
      {"three copies", {{7, 1500}, {7, 2998}}},
  };
  std::mt19937_64 rng(20261227);
  for (const Shape& shape : shapes) {
    for (const Layout& layout : layouts) {
      std::vector<Uuid> ids(3000);
      for (auto& id : ids) id = random_id(rng);
      for (auto [from, to] : layout.copies) ids[to] = ids[from];
      // Sorted and reversed orders too: no order of the writer is assumed.
      for (int order = 0; order < 3; ++order) {
        if (order == 1) std::sort(ids.begin(), ids.end());
        if (order == 2) std::reverse(ids.begin(), ids.end());
        CandidateIdSet set(shape.bits_log2, shape.batch);
        const Verdict v = run(set, ids);
        const std::size_t want = first_repeat(ids);
        const auto where = ::testing::Message() << layout.what << " order " << order << " bits "
                                                << shape.bits_log2 << " batch " << shape.batch;
        ASSERT_FALSE(v.exhausted) << where;
        EXPECT_EQ(v.repeated, want < ids.size()) << where;
        // A repeat is never claimed before it happens.
        if (v.repeated && v.at < ids.size()) {
          EXPECT_GE(v.at, want) << where;
        }
      }
    }
  }
}

TEST(CacheValidatorIds, SettlesWithoutForgettingAndKeepsCounting) {
  // A settle in the middle (a later fault asks) leaves the set usable.
  CandidateIdSet set(6, 3);
  std::mt19937_64 rng(7);
  std::vector<Uuid> ids(200);
  for (auto& id : ids) id = random_id(rng);
  for (const Uuid& id : ids) ASSERT_EQ(set.add(id), CandidateIdSet::Added::Fresh);
  EXPECT_EQ(set.settle(), CandidateIdSet::Settled::Unique);
  EXPECT_EQ(set.settle(), CandidateIdSet::Settled::Unique);
  const CandidateIdSet::Added again = set.add(ids[42]);
  ASSERT_NE(again, CandidateIdSet::Added::Exhausted);
  // Moved, it still knows what it saw.
  CandidateIdSet moved = std::move(set);
  if (again == CandidateIdSet::Added::Fresh) {
    EXPECT_EQ(moved.settle(), CandidateIdSet::Settled::Repeated);
  } else {
    EXPECT_EQ(moved.add(ids[42]), CandidateIdSet::Added::Repeated);
  }
}

}  // namespace
}  // namespace kld::engine
