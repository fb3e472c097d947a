// The candidate query: its validation limits and words, calendar dates and
// capture times, and each row filter in turn.
#include "engine/store/candidate_query.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/store/store_test_support.h"
#include "engine/store/text_lower.h"

namespace kld::store {
namespace {

using testing::plain_row;

// Reduces validation to yes or no for tests that don't look at the error.
bool valid(const CandidateQuery& q) { return validate_candidate_query(q).has_value(); }

TEST(CandidateQuery, EmptyQueryIsValidAndMatchesEveryRow) {
  const CandidateQuery q;
  EXPECT_TRUE(valid(q));
  EXPECT_EQ(q.sort, SortColumn::Name);
  EXPECT_FALSE(q.descending);
  CandidateRow dir = plain_row("d", "Dir");
  dir.directory = true;
  // Includes a directory row and a default-built row, so an unset filter is shown to reject
  // neither unusual nor empty fields.
  for (const CandidateRow& row : {plain_row("a"), dir, CandidateRow{}})
    EXPECT_TRUE(candidate_matches_query(q, row, ""));
}

TEST(CandidateQuery, ValidationLimitsAndWords) {
  struct Case {
    const char* what;
    // Applied to a fresh default query, so a refusal can come only from the members this function
    // sets.
    std::function<void(CandidateQuery&)> set;
    bool ok;
  };
  // Exactly the longest accepted search and folder name; the cases add one byte to step over the
  // limit.
  const std::string k4096(4096, 'k');
  const std::vector<Case> cases = {
      {"search 4096", [&](auto& q) { q.search = k4096; }, true},
      {"search 4097", [&](auto& q) { q.search = k4096 + "k"; }, false},
      {"kind 128", [](auto& q) { q.kind = std::string(128, 'k'); }, true},
      {"kind 129", [](auto& q) { q.kind = std::string(129, 'k'); }, false},
      {"origin 129", [](auto& q) { q.origin = std::string(129, 'o'); }, false},
      {"status 129", [](auto& q) { q.status = std::string(129, 's'); }, false},
      {"empty kind", [](auto& q) { q.kind = ""; }, true},
      {"128 folders", [](auto& q) { q.folder = std::vector<std::string>(128, "f"); }, true},
      {"129 folders", [](auto& q) { q.folder = std::vector<std::string>(129, "f"); }, false},
      {"folder name 4096", [&](auto& q) { q.folder = std::vector<std::string>{k4096}; }, true},
      {"folder name 4097", [&](auto& q) { q.folder = std::vector<std::string>{k4096 + "k"}; },
       false},
      {"empty folder list", [](auto& q) { q.folder = std::vector<std::string>{}; }, true},
      {"leap day", [](auto& q) { q.date_from = "2024-02-29"; }, true},
      {"not a leap day", [](auto& q) { q.date_from = "2023-02-29"; }, false},
      {"1900 not a leap year", [](auto& q) { q.date_to = "1900-02-29"; }, false},
      {"2000 a leap year", [](auto& q) { q.date_to = "2000-02-29"; }, true},
      {"year 0", [](auto& q) { q.date_from = "0000-01-01"; }, false},
      {"month 13", [](auto& q) { q.date_from = "2024-13-01"; }, false},
      {"April 31", [](auto& q) { q.date_from = "2024-04-31"; }, false},
      {"day 0", [](auto& q) { q.date_from = "2024-04-00"; }, false},
      {"9 bytes", [](auto& q) { q.date_from = "2024-4-01"; }, false},
      {"slashes", [](auto& q) { q.date_from = "2024/04/01"; }, false},
      {"from after to",
       [](auto& q) {
         // The later date is the lower bound, so both dates are valid alone and just their order
         // is refused.
         q.date_from = "2024-05-02";
         q.date_to = "2024-05-01";
       },
       false},
      {"equal bounds",
       [](auto& q) {
         // A range of one day is accepted because the bounds are inclusive.
         q.date_from = "2024-05-01";
         q.date_to = "2024-05-01";
       },
       true},
      {"unknown date with a bound",
       [](auto& q) {
         // The flag asks for photos without a usable date, which contradicts a bound; a single
         // bound is enough for the refusal.
         q.unknown_date = true;
         q.date_to = "2024-05-01";
       },
       false},
      {"unknown date alone", [](auto& q) { q.unknown_date = true; }, true},
      {"relation word", [](auto& q) { q.relation = "no_overlap"; }, true},
      {"other relation word", [](auto& q) { q.relation = "overlaps"; }, false},
      {"relation empty", [](auto& q) { q.relation = ""; }, false},
      {"name-evidence word", [](auto& q) { q.name_evidence = "journal_only"; }, true},
      {"other name-evidence word", [](auto& q) { q.name_evidence = "USN"; }, false},
      {"name evidence 129", [](auto& q) { q.name_evidence = std::string(129, 'u'); }, false},
  };
  for (const auto& tc : cases) {
    CandidateQuery q;
    tc.set(q);
    const auto r = validate_candidate_query(q);
    EXPECT_EQ(r.has_value(), tc.ok) << tc.what;
    if (!r) {
      // Every refused case must carry the same message, whichever rule it broke.
      EXPECT_EQ(r.error().message(), "Invalid candidate query") << tc.what;
    }
  }
}

// Covers wrong separators, values just out of range, a date that does not exist, one byte too few,
// one byte too many and a letter among the digits.
TEST(CandidateQuery, CaptureTimes) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"2024-05-01T10:20:30", true},  {"2024-05-01T24:00:00", false},
      {"2024-05-01 10:20:30", false}, {"2024-05-01T23:60:00", false},
      {"2024-05-01T23:59:60", false}, {"2023-02-29T10:00:00", false},
      {"2024-05-01T10:20:3", false},  {"2024-05-01T10:20:30Z", false},
      {"2024-05-01T1a:20:30", false}, {std::nullopt, false},
  };
  for (const auto& [taken, usable] : cases) {
    CandidateRow row = plain_row("p", "a.jpg");
    auto photo = std::make_shared<engine::PhotoMetadata>();
    photo->date_taken = taken;
    row.photo = photo;
    // The usable flag in the table says whether a time comes back; the text itself is not compared
    // here.
    EXPECT_EQ(photo_taken_time(row).has_value(), usable) << taken.value_or("(none)");
  }
  // Without photo metadata at all there is no time either, which is a separate path from metadata
  // whose date is unset.
  EXPECT_FALSE(photo_taken_time(plain_row("p", "a.jpg")));
}

// The name "a.jpg" puts the row among the photos, which the date filter requires; an unset time
// still leaves photo metadata attached.
CandidateRow photo(std::string id, std::optional<std::string> taken) {
  CandidateRow row = plain_row(std::move(id), "a.jpg");
  auto p = std::make_shared<engine::PhotoMetadata>();
  p->date_taken = std::move(taken);
  row.photo = p;
  return row;
}

TEST(CandidateQuery, DateFilterKeepsOnlyPhotos) {
  // One day as both bounds: the first and last second of that day pass, while the neighbouring
  // days fail on either side.
  CandidateQuery day;
  day.date_from = "2024-05-01";
  day.date_to = "2024-05-01";
  EXPECT_TRUE(candidate_matches_query(day, photo("a", "2024-05-01T00:00:00"), ""));
  EXPECT_TRUE(candidate_matches_query(day, photo("a", "2024-05-01T23:59:59"), ""));
  EXPECT_FALSE(candidate_matches_query(day, photo("a", "2024-05-02T00:00:00"), ""));
  EXPECT_FALSE(candidate_matches_query(day, photo("a", "2024-04-30T23:59:59"), ""));
  // A photo without a date can't satisfy a bound; it is found through unknown_date instead.
  EXPECT_FALSE(candidate_matches_query(day, photo("a", std::nullopt), ""));

  // With the upper bound unset, a date years later still passes.
  CandidateQuery from;
  from.date_from = "2024-05-01";
  EXPECT_TRUE(candidate_matches_query(from, photo("a", "2030-01-01T00:00:00"), ""));
  // The date part lies on the bound, but hour 24 makes the whole time unusable, so the row is
  // treated as undated.
  EXPECT_FALSE(candidate_matches_query(from, photo("a", "2024-05-01T24:00:00"), ""));

  // Not photos: a document with photo metadata, a directory row.
  CandidateRow doc = photo("d", "2024-05-01T10:00:00");
  // The capture time would match the day; the changed category alone turns the row away.
  doc.kind = "Documents";
  EXPECT_FALSE(candidate_matches_query(day, doc, ""));
  CandidateRow dir = photo("d", "2024-05-01T10:00:00");
  // The directory flag is tested apart from the category, so this row fails although its category
  // is still photos.
  dir.directory = true;
  EXPECT_FALSE(candidate_matches_query(day, dir, ""));

  CandidateQuery unknown;
  unknown.unknown_date = true;
  EXPECT_TRUE(candidate_matches_query(unknown, photo("a", std::nullopt), ""));
  // A space in place of the "T" makes the time malformed, which counts as unknown and not as an
  // error.
  EXPECT_TRUE(candidate_matches_query(unknown, photo("a", "2024-05-01 10:00:00"), ""));
  // A photo row with no metadata object is undated as well.
  EXPECT_TRUE(candidate_matches_query(unknown, plain_row("a", "b.png"), ""));
  EXPECT_FALSE(candidate_matches_query(unknown, photo("a", "2024-05-01T10:00:00"), ""));
  // A text file has no capture time either, but it is not a photo and stays out.
  EXPECT_FALSE(candidate_matches_query(unknown, plain_row("a", "b.txt"), ""));
}

TEST(CandidateQuery, FolderFilter) {
  // Builds a row from the two members the folder filter reads, its folder list and its directory
  // flag.
  auto row = [](std::vector<std::string> folders, bool directory) {
    CandidateRow r = plain_row("r");
    r.folders = std::move(folders);
    r.directory = directory;
    return r;
  };
  struct Case {
    CandidateRow row;
    // The expected answer when recursive is off, and below it the one when recursive is on.
    bool flat;
    bool deep;
  };
  // Against the folder "A", in order: a file in it, a directory in it, "A" itself, a file one
  // level down, a directory one level down, a file at the root, a name in other case, and the same
  // names in another order.
  const std::vector<Case> cases = {
      {row({"A"}, false), true, true},           {row({"A", "B"}, true), true, true},
      {row({"A"}, true), false, false},          {row({"A", "B"}, false), false, true},
      {row({"A", "B", "C"}, true), false, true}, {row({}, false), false, false},
      {row({"a"}, false), false, false},         {row({"B", "A"}, false), false, false},
  };
  CandidateQuery q;
  q.folder = std::vector<std::string>{"A"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The query is shared by the whole loop, so recursive has to be set anew before each half of a
    // case.
    q.recursive = false;
    EXPECT_EQ(candidate_matches_query(q, cases[i].row, ""), cases[i].flat) << i;
    q.recursive = true;
    EXPECT_EQ(candidate_matches_query(q, cases[i].row, ""), cases[i].deep) << i;
  }
  // The empty list is the root of the tree.
  CandidateQuery root;
  // With no names to compare, depth alone decides: a file needs zero folders and a directory row
  // exactly one, its own name.
  root.folder = std::vector<std::string>{};
  EXPECT_TRUE(candidate_matches_query(root, row({}, false), ""));
  EXPECT_TRUE(candidate_matches_query(root, row({"A"}, true), ""));
  EXPECT_FALSE(candidate_matches_query(root, row({"A"}, false), ""));
}

TEST(CandidateQuery, OriginStatusAndNameEvidence) {
  CandidateRow carved = plain_row("c");
  // This deletion text alone makes the row count as generated in the table below, without the
  // generated_name flag.
  carved.deletion = "Unknown";
  CandidateRow empty_origin = plain_row("e");
  empty_origin.deletion = "";
  CandidateRow generated = plain_row("g");
  generated.generated_name = true;
  // The two arguments are what tells journal rows apart for the filter: journal-only or not, and
  // with or without an original name.
  auto with_journal = [](bool journal_only, std::optional<std::string> original) {
    CandidateRow r = plain_row("j");
    auto j = std::make_shared<JournalNameDisplay>();
    j->journal_only = journal_only;
    j->original_name = std::move(original);
    r.journal_name = j;
    return r;
  };
  const CandidateRow suggested = with_journal(false, std::nullopt);
  const CandidateRow confirmed = with_journal(false, "x.txt");
  const CandidateRow journal_only = with_journal(true, std::nullopt);
  const CandidateRow plain = plain_row("p");

  CandidateQuery q;
  // An empty text is a set filter and not an absent one: it matches the row whose origin is empty
  // and refuses the others.
  q.origin = "";
  EXPECT_TRUE(candidate_matches_query(q, empty_origin, ""));
  EXPECT_FALSE(candidate_matches_query(q, plain, ""));
  q.origin = "deleted";  // exact bytes
  EXPECT_FALSE(candidate_matches_query(q, plain, ""));
  // Clears the origin, which would otherwise go on rejecting rows while the status is being
  // tested.
  q = {};
  q.status = "Possible";
  EXPECT_TRUE(candidate_matches_query(q, plain, ""));
  q.status = "possible";
  EXPECT_FALSE(candidate_matches_query(q, plain, ""));

  struct Case {
    const char* word;
    std::vector<bool> expected;  // plain, carved, generated, suggested, confirmed, journal-only
  };
  // The order must stay that of the expected columns, because they are matched by index.
  const std::vector<const CandidateRow*> rows = {&plain,     &carved,    &generated,
                                                 &suggested, &confirmed, &journal_only};
  // The words are not exclusive: the suggested row also counts as "usn" and "original", since its
  // name is neither generated nor journal-only.
  const std::vector<Case> cases = {
      {"usn", {false, false, false, true, true, true}},
      {"no_usn", {true, true, true, false, false, false}},
      {"original", {true, false, false, true, true, false}},
      {"suggested", {false, false, false, true, false, false}},
      {"generated", {false, true, true, false, false, false}},
      {"journal_only", {false, false, false, false, false, true}},
  };
  for (const auto& tc : cases) {
    // Starts from an empty query so that a single word is in force at a time.
    q = {};
    q.name_evidence = tc.word;
    for (std::size_t i = 0; i < rows.size(); ++i)
      EXPECT_EQ(candidate_matches_query(q, *rows[i], ""), tc.expected[i]) << tc.word << " " << i;
  }
}

TEST(CandidateQuery, SearchIsCaseInsensitiveOverFiveParts) {
  CandidateRow row = plain_row("s", "Holiday.JPG");
  // The five parts are the name, path, category, journal name and historical path, joined in that
  // order by single spaces.
  row.path = "Volume / Users\\Ana\\Holiday.JPG";
  row.kind = "Photos";
  auto j = std::make_shared<JournalNameDisplay>();
  auto evidence = std::make_shared<engine::JournalNameEvidence>();
  // In this name a letter follows the sigma after the dot, so it lowers to the ordinary form and
  // not the final one, as the searches below expect.
  evidence->name = "ΟΔΟΣ.dat";
  evidence->historical_path = "\\Ärger\\ΟΔΟΣ.dat";
  j->evidence = std::move(evidence);
  row.journal_name = j;
  struct Case {
    const char* search;
    bool found;
  };
  // Several searches cross from one part into the next and so fix both the order and the single
  // space; two trailing spaces therefore find nothing.
  const std::vector<Case> cases = {
      {"holiday", true},         {"HOLIDAY.jpg", true},
      {"jpg volume /", true},     // across the name/path boundary
      {"photos holiday", false},  // the name comes first
      {".jpg photos", true},      // end of the path, then the category
      {"photos οδοσ.dat", true}, {"ärger\\οδοσ", true},
      {"ÄRGER", true},           {"users\\ana\\holiday.jpg photos", true},
      {"holiday.jpg  ", false},  {"missing", false},
  };
  for (const auto& tc : cases) {
    CandidateQuery q;
    q.search = tc.search;
    // The search goes through lower_search as in a real request; the predicate itself would not
    // lower it.
    EXPECT_EQ(candidate_matches_query(q, row, lower_search(q)), tc.found) << tc.search;
  }
}

TEST(CandidateQuery, FullLowerCaseMapping) {
  struct Case {
    const char* text;
    const char* lowered;
  };
  const std::vector<Case> cases = {
      {"ABC def", "abc def"},
      {"ΟΔΟΣ", "οδος"},         // final sigma at the end
      {"ΟΔΟΣ ΣΑ", "οδος σα"},   // final before a space, not before a letter
      {"ΣΑΣ.txt", "σασ.txt"},   // "." is case-ignorable: a letter follows
      {"\u212A", "k"},          // KELVIN SIGN to ASCII
      {"\u0130X", "i\u0307x"},  // dotted capital I: full mapping, two code points
      {"Straße ẞ", "straße ß"},
      {"ǅ", "ǆ"},
      {"bad\xFF"
       "BYTE",
       "bad\xFF"
       "byte"},  // not UTF-8: left as it is, letters mapped
  };
  for (const auto& tc : cases) EXPECT_EQ(lower_text(tc.text), tc.lowered) << tc.text;
}

// Every byte value at every place of texts around the sixteen-byte steps,
// after text already in the output: only A-Z change, every byte from 0x80 up
// stays as it is.
TEST(CandidateQuery, AsciiLowerCaseOfEveryByteAtEveryPlace) {
  // Lengths just below, at and just above multiples of sixteen exercise full blocks, the bytes
  // left over and the change from one to the other.
  for (const std::size_t length : {1, 15, 16, 17, 31, 32, 33, 47}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (int b = 0; b < 256; ++b) {
        // The filler is a capital letter, so the bytes around the tested one have to change too; a
        // skipped place would show as a "Q".
        std::string text(length, 'Q');
        text[at] = static_cast<char>(b);
        // Text already in the output must survive, which shows that the function appends and does
        // not overwrite.
        std::string expected = "kept";
        // The expectation is built one byte at a time, independent of the block steps under test.
        for (const char c : text)
          expected.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        std::string out = "kept";
        append_ascii_lower(text, out);
        ASSERT_EQ(out, expected) << length << " " << at << " " << b;
      }
    }
  }
}

TEST(CandidateQuery, ExtendedLengthPaths) {
  struct Case {
    const char* path;
    std::optional<std::string> form;
  };
  // The fifth path holds two prefixes away from its start, and both are rewritten: the UNC one
  // becomes two backslashes and the one before the drive is dropped.
  const std::vector<Case> cases = {
      {"Volume / a\\b.txt", std::nullopt},
      {"\\\\?\\UNC\\Server\\Share\\f.txt", "\\\\server\\share\\f.txt"},
      {"\\\\?\\C:\\Users\\f.txt", "c:\\users\\f.txt"},
      {"\\\\?\\Volume{0A}\\f.txt", "\\\\?\\volume{0a}\\f.txt"},
      {"x \\\\?\\unc\\S\\t and \\\\?\\d:\\y", "x \\\\s\\t and d:\\y"},
      {"\\\\?\\", "\\\\?\\"},
      {"\\\\?\\1:\\x", "\\\\?\\1:\\x"},
  };
  for (const auto& tc : cases) EXPECT_EQ(search_path_form(tc.path), tc.form) << tc.path;

  CandidateRow row = plain_row("u", "f.txt");
  row.path = "\\\\?\\UNC\\Server\\Share\\f.txt";
  // The first two searches match only the shortened path, where two backslashes stand right before
  // the server; the third matches only the path as stored, which still has "unc".
  for (const char* search : {"\\\\SERVER\\share", "\\\\server\\SHARE\\f", "unc\\server"}) {
    CandidateQuery q;
    q.search = search;
    EXPECT_TRUE(candidate_matches_query(q, row, lower_search(q))) << search;
  }
  // Changing the path on the same row is enough, since this overload makes its search text from
  // the row on each call.
  row.path = "\\\\?\\C:\\Users\\f.txt";
  CandidateQuery drive;
  drive.search = "C:\\USERS";
  EXPECT_TRUE(candidate_matches_query(drive, row, lower_search(drive)));
}

TEST(CandidateQuery, RowSizes) {
  // The largest 64-bit value passes and the next one fails in the final addition; the 21-digit
  // number fails earlier, when its first 20 digits are multiplied by ten.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"12", 12},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"123456789012345678901", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"+3", std::nullopt},
      {"-3", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"Unknown", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_row_size(text), value) << text;
}

}  // namespace
}  // namespace kld::store
