// The selection summary: its refusals, its figures on hand-made rows, and
// on random selections of 10,000 generated rows against a naive recount.
#include "engine/store/selection_summary.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "engine/store/folder_pages.h"
#include "engine/store/store_test_support.h"

namespace kld::store {
namespace {

using testing::entry_of;
using testing::plain_row;
using Names = std::vector<std::string>;

ResultStore store_of(std::vector<CandidateRow> rows) {
  auto store = testing::store_over(std::move(rows));
  EXPECT_TRUE(store);
  return std::move(*store);
}

// The token is the one from the last change to the holder, and `now` is the stamp that change was
// made under, so passing all four unchanged makes a request that is accepted.
struct Fixture {
  ResultStore store;
  QueryStamp now;
  SelectionHolder holder;
  SelectionToken token;
};

// Checks the ids in a fresh selection of the store.
Fixture selected(std::vector<CandidateRow> rows, const Names& ids) {
  Fixture f{store_of(std::move(rows)), {}, {}, {}};
  // The last field must equal the store's size, or the summary refuses the request as stale.
  f.now = QueryStamp{2, 0, f.store.size()};
  auto state = reset_paged_selection(f.holder, f.store, f.now);
  EXPECT_TRUE(state);
  // Reset issues version 1 and this update version 2, so a fixture made without ids holds a token
  // of version 1.
  if (!ids.empty())
    state =
        update_paged_selection(f.holder, f.store, f.now, state->token, RowsScope{ids}, true, {});
  EXPECT_TRUE(state) << state.error().message();
  f.token = state->token;
  return f;
}

TEST(SelectionSummary, RawNames) {
  // The extension is compared without regard to case, but ".partial" is skipped only in lower
  // case. A dot is required, so "nef" fails, while ".orf" passes with nothing before its dot.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"a.NEF", true},      {"a.nrw", true},   {"a.Cr3", true},   {"a.dng.partial", true},
      {"a.srw", true},      {"a.jpg", false},  {"nef", false},    {"a.nef.PARTIAL", false},
      {"a.partial", false}, {"a.", false},     {"a.tiff", false}, {"a.rw2", true},
      {".orf", true},       {"a.neff", false}, {"a.ne", false},
  };
  for (const auto& [name, raw] : cases) EXPECT_EQ(is_raw_extension(name), raw) << name;
}

TEST(SelectionSummary, Figures) {
  // A directory with a RAW name and a numeric size would show up in raw if the directory test were
  // lost.
  CandidateRow dir = plain_row("dir", "Folder.NEF", "0");
  dir.directory = true;
  dir.folders = {"p", "a"};
  CandidateRow ten = plain_row("ten", "x.cr2", "10");
  ten.folders = {"p", "a", "b"};
  CandidateRow zero = plain_row("zero", "y.txt", "0");
  zero.folders = {"p"};
  // "12a" starts with digits but is not a number, so it must count as unknown and add nothing to
  // the bytes.
  CandidateRow odd = plain_row("odd", "z.nef", "12a");
  odd.folders = {"q"};
  // "odd" and "other" stay unselected, so figures taken over the whole store would differ from the
  // expected ones.
  Fixture f = selected({dir, ten, zero, odd, plain_row("other")}, {"dir", "ten", "zero"});
  QueryTicket ticket{f.now, {}};
  auto s = summarize_paged_selection(f.store, *f.holder.selection, f.now, f.token, ticket, {"p"},
                                     {"a", "b", "c"});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->count, 3u);
  EXPECT_EQ(s->matching, 3u);
  EXPECT_EQ(s->branch, 3u);  // the row in p itself counts in branch only
  // "dir" in p/a and "ten" in p/a/b both count for "a". "b" gets 0 because only the level directly
  // below the parent is compared.
  EXPECT_EQ(s->children, (std::vector<SummaryChild>{{"a", 2}, {"b", 0}, {"c", 0}}));
  EXPECT_EQ(s->known_bytes, "10");  // the directory is not counted, a size 0 is known
  EXPECT_EQ(s->unknown, 0u);
  EXPECT_EQ(s->raw, 1u);  // the directory named like a RAW file is not a file
  EXPECT_EQ(s->token, f.token);
  EXPECT_EQ(s->ticket, ticket);
  EXPECT_EQ(s->parent, Names{"p"});

  // With the odd size selected, and a ticket that matches part of it.
  f = selected({dir, ten, zero, odd, plain_row("other")}, {"ten", "odd"});
  ticket = QueryTicket{f.now, {}};
  // Only the name of "odd" contains this text, so matching drops to 1 while the other figures
  // ignore the query.
  ticket.query.search = "z.nef";
  // An empty parent is a prefix of every folder list, so both rows lie in the branch and the
  // children are top-level folders.
  s = summarize_paged_selection(f.store, *f.holder.selection, f.now, f.token, ticket, {},
                                {"p", "q"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->unknown, 1u);
  // A RAW file of unknown size still counts here: "odd" is in both unknown and raw.
  EXPECT_EQ(s->raw, 2u);
  EXPECT_EQ(s->matching, 1u);
  EXPECT_EQ(s->branch, 2u);
  EXPECT_EQ(s->children, (std::vector<SummaryChild>{{"p", 1}, {"q", 1}}));
}

TEST(SelectionSummary, EmptySelectionAnswersZerosAtOnce) {
  // No ids means only the reset has run: the bitmap exists but has no bit set.
  Fixture f = selected({plain_row("a"), plain_row("b")}, {});
  QueryTicket ticket{f.now, {}};
  ticket.query.search = "nothing matches this";
  auto s = summarize_paged_selection(f.store, *f.holder.selection, f.now, f.token, ticket, {},
                                     {"x", "y"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count, 0u);
  EXPECT_EQ(s->matching, 0u);
  EXPECT_EQ(s->known_bytes, "0");
  // Children are listed with 0 even though no row was visited, because they are filled in before
  // the early return.
  EXPECT_EQ(s->children, (std::vector<SummaryChild>{{"x", 0}, {"y", 0}}));
}

TEST(SelectionSummary, Refusals) {
  // The token is at version 2 here, which makes version 1 in the first case an old one.
  Fixture f = selected({plain_row("a"), plain_row("b")}, {"a"});
  const QueryTicket ticket{f.now, {}};
  QueryTicket invalid = ticket;
  // February has no 30th day, so the query fails its validation although the stamps agree.
  invalid.query.date_from = "2024-02-30";
  Names many;
  // Names c0 to c100 are 101 distinct children, so the refusal comes from the number and not from
  // a repeat.
  for (int i = 0; i < 101; ++i) many.push_back("c" + std::to_string(i));
  // Each case changes one argument of a request that would otherwise be accepted, so the message
  // shows which check refused it.
  struct Case {
    const char* what;
    SelectionToken token;
    QueryTicket ticket;
    Names parent, children;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"old version", SelectionToken{f.now, 1}, ticket, {}, {}, "Stale paged selection"},
      {"other stamp",
       SelectionToken{QueryStamp{2, 1, 2}, f.token.version},
       ticket,
       {},
       {},
       "Stale paged selection"},
      {"stale ticket",
       f.token,
       QueryTicket{QueryStamp{2, 1, 2}, {}},
       {},
       {},
       "Invalid or stale selection summary"},
      {"repeated child", f.token, ticket, {}, {"a", "a"}, "Invalid or stale selection summary"},
      {"101 children", f.token, ticket, {}, many, "Invalid or stale selection summary"},
      {"long child",
       f.token,
       ticket,
       {},
       {std::string(4097, 'c')},
       "Invalid or stale selection summary"},
      {"deep parent", f.token, ticket, Names(129, "p"), {}, "Invalid or stale selection summary"},
      {"invalid query", f.token, invalid, {}, {}, "Invalid candidate query"},
  };
  for (const auto& tc : cases) {
    auto s = summarize_paged_selection(f.store, *f.holder.selection, f.now, tc.token, tc.ticket,
                                       tc.parent, tc.children);
    ASSERT_FALSE(s) << tc.what;
    EXPECT_EQ(s.error().message(), tc.text) << tc.what;
  }
  // Dropping the last name leaves exactly 100, the largest number accepted.
  Names hundred(many.begin(), many.end() - 1);
  EXPECT_TRUE(
      summarize_paged_selection(f.store, *f.holder.selection, f.now, f.token, ticket, {}, hundred));
  // Without a selection the wrapper must answer by itself, since there is no bitmap to pass on.
  SelectionHolder none;
  EXPECT_EQ(
      paged_selection_summary(none, f.store, f.now, f.token, ticket, {}, {}).error().message(),
      "Stale paged selection");
}

TEST(SelectionSummary, SelectedRowThatIsNoLongerAvailable) {
  Fixture f = selected({plain_row("a"), plain_row("b")}, {"a"});
  // A refresh of row 0 that makes it journal-only, with the stamp carried
  // along by hand: the summary must refuse the row, not count it.
  CandidateEntry changed = f.store[0];
  auto j = std::make_shared<JournalNameDisplay>();
  j->journal_only = true;
  changed.row.journal_name = j;
  // The bit of row 0 stays set and `now` is not changed, so the stamp checks pass and the refusal
  // comes from the visit to the row.
  ASSERT_TRUE(f.store.replace_candidate(0, changed));
  auto s = summarize_paged_selection(f.store, *f.holder.selection, f.now, f.token,
                                     QueryTicket{f.now, {}}, {}, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Recovery selection contains unavailable IDs");
}

// Rows are read in batches of selected rows, each asked for a few rows ahead:
// the figures and the first refusal in row order must not depend on where a
// batch ends.
TEST(SelectionSummary, RowsAcrossBatchesAndBitsPastTheStore) {
  // With batches of 256, the rows split into three full batches and a last one of 232.
  constexpr std::size_t N = 1000;
  // Row 700 falls in the third batch, which covers rows 512 to 767.
  constexpr std::size_t LATE = 700;   // past the first batches
  // 1000 rows need 16 words of 64 bits, which leaves room for bits 1000 to 1023 with no row behind
  // them.
  constexpr std::size_t PAST = 1010;  // in the last word, beyond the last row
  struct Case {
    const char* name;
    bool late_unavailable;
    bool past_bit;
    const char* error;  // none: the summary counts every row
  };
  const Case cases[] = {
      {"every row", false, false, nullptr},
      {"a late row unavailable", true, false, "Recovery selection contains unavailable IDs"},
      {"a bit past the store", false, true, "Stale or invalid recovery selection"},
      {"the late row comes first", true, true, "Recovery selection contains unavailable IDs"},
  };
  for (const Case& c : cases) {
    std::vector<CandidateRow> rows;
    for (std::size_t i = 0; i < N; ++i) rows.push_back(plain_row("r" + std::to_string(i)));
    Fixture f = selected(std::move(rows), {});
    // Sets the bits directly instead of through an update, so the version stays at 1 and the
    // fixture's token remains valid.
    for (std::size_t i = 0; i < N; ++i) set_selection_bit(*f.holder.selection, i, true);
    // The last batch gathers rows 768 to 999 and then meets this bit, so the refusal comes only
    // after all those rows were visited.
    if (c.past_bit) set_selection_bit(*f.holder.selection, PAST, true);
    if (c.late_unavailable) {
      // In the case with both faults, row 700 is visited two batches before the walk would reach
      // bit 1010, so its message wins.
      CandidateEntry changed = f.store[LATE];
      auto j = std::make_shared<JournalNameDisplay>();
      j->journal_only = true;
      changed.row.journal_name = j;
      ASSERT_TRUE(f.store.replace_candidate(LATE, changed));
    }
    auto s = summarize_paged_selection(f.store, *f.holder.selection, f.now, f.token,
                                       QueryTicket{f.now, {}}, {}, {});
    if (c.error == nullptr) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().message();
      EXPECT_EQ(s->count, N) << c.name;
      EXPECT_EQ(s->branch, N) << c.name;
      // Each of these rows has a size of 100 bytes, so the 1000 rows add up to 100000.
      EXPECT_EQ(s->known_bytes, std::to_string(N * 100)) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.error) << c.name;
    }
  }
}

TEST(SelectionSummary, RandomSelectionsEqualANaiveRecount) {
  const auto rows = testing::generated_rows(91, 10'000);
  Fixture f{store_of(rows), {}, {}, {}};
  f.now = QueryStamp{2, 0, rows.size()};
  auto state = reset_paged_selection(f.holder, f.store, f.now);
  ASSERT_TRUE(state);
  // A fixed seed draws the same values on each run, so a round number in a failure message can be
  // reproduced.
  std::mt19937_64 rng(13);
  // Written out here so that the recount does not depend on is_raw_extension, which the digest
  // uses.
  const std::set<std::string> raw_exts = {"nef", "nrw", "arw", "cr2", "cr3", "dng",
                                          "raf", "orf", "rw2", "pef", "srw"};
  // The selection carries over from round to round: each update presents the token from the one
  // before, and the bits build up.
  for (int round = 0; round < 40; ++round) {
    // Check a few folder branches and rows.
    const auto& folders = rows[rng() % rows.size()].folders;
    // Takes the first 0 to folders.size() folders of a random row, so the branch can be anything
    // from the empty path to the row's full folder.
    Names branch(folders.begin(),
                 folders.begin() + static_cast<std::ptrdiff_t>(rng() % (folders.size() + 1)));
    // About one round in four unchecks the branch instead, so the counts also fall.
    state = update_paged_selection(f.holder, f.store, f.now, state->token, BranchScope{branch},
                                   rng() % 4 != 0, {});
    ASSERT_TRUE(state);

    // Drawn apart from the branch just changed, so the open folder may hold many selected rows or
    // none.
    const auto& open = rows[rng() % rows.size()].folders;
    Names parent(open.begin(),
                 open.begin() + static_cast<std::ptrdiff_t>(rng() % (open.size() + 1)));
    // The set drops repeats, which the summary would refuse.
    std::set<std::string> names;
    for (const auto& r : rows)
      if (path_has_prefix(r.folders, parent) && r.folders.size() > parent.size())
        names.insert(r.folders[parent.size()]);
    Names children(names.begin(), names.end());
    // Keeps the request within the limit of 100; rows under the names cut off still count in
    // branch.
    if (children.size() > 100) children.resize(100);
    QueryTicket ticket{f.now, {}};
    // Each filter is set in about half the rounds, so the query may have neither, one or both.
    if (rng() % 2) ticket.query.kind = "Photos";
    if (rng() % 2) ticket.query.search = "report";

    auto s = summarize_paged_selection(f.store, *f.holder.selection, f.now, state->token, ticket,
                                       parent, children);
    ASSERT_TRUE(s) << s.error().message();

    // The recount: one plain loop over every row.
    std::uint64_t count = 0, matching = 0, branch_rows = 0, raw = 0, unknown = 0;
    u128 bytes = 0;
    std::vector<std::uint64_t> checked(children.size(), 0);
    const std::string lowered = lower_search(ticket.query);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Asks the bitmap row by row, without the word walk and batches that the summary uses.
      if (!f.holder.selection->is_set(i)) continue;
      const CandidateRow& r = rows[i];
      ++count;
      if (!r.directory) {
        // Up to 19 digits always fit in 64 bits. At exactly 20 the lengths are equal, so comparing
        // as text orders the numbers correctly: 18446744073709551615 is accepted and a final 6 is
        // not.
        const bool digits = !r.size.empty() && r.size.size() <= 20 &&
                            r.size.find_first_not_of("0123456789") == std::string::npos &&
                            (r.size.size() < 20 || r.size <= "18446744073709551615");
        if (digits) {
          // stoull throws when a value is out of range, which the test above rules out.
          bytes += std::stoull(r.size);
        } else {
          ++unknown;
        }
        std::string name = r.name;
        // The suffix has 8 characters: "a.dng.partial" becomes "a.dng", whose extension is "dng".
        if (name.ends_with(".partial")) name.resize(name.size() - 8);
        const auto dot = name.rfind('.');
        std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
        // tolower is undefined for negative values, which a plain char can hold.
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        raw += dot != std::string::npos && raw_exts.contains(ext);
      }
      // The category is compared here as text, where the summary goes through its filter and the
      // row's digest.
      if ((!ticket.query.kind || *ticket.query.kind == r.kind) &&
          candidate_matches_query(ticket.query, r, lowered))
        ++matching;
      if (path_has_prefix(r.folders, parent)) {
        ++branch_rows;
        // A row directly in the parent has no folder at this level and counts in branch_rows only.
        // The names are distinct, so a row adds to one child at most.
        if (r.folders.size() > parent.size())
          for (std::size_t c = 0; c < children.size(); ++c)
            checked[c] += r.folders[parent.size()] == children[c];
      }
    }
    EXPECT_EQ(s->count, count) << round;
    EXPECT_EQ(s->matching, matching) << round;
    EXPECT_EQ(s->branch, branch_rows) << round;
    EXPECT_EQ(s->raw, raw) << round;
    EXPECT_EQ(s->unknown, unknown) << round;
    EXPECT_EQ(s->known_bytes, u128_decimal(bytes)) << round;
    // The summary keeps the children in the order requested, so index c means the same child on
    // both sides.
    for (std::size_t c = 0; c < children.size(); ++c)
      EXPECT_EQ(s->children[c].checked, checked[c]) << round << " " << children[c];
  }
}

}  // namespace
}  // namespace kld::store
