/*
 * Checks the argument decoders against exact records and exact error messages. Tables of JSON and
 * message pairs cover the refusals, and separate tests cover the accepted forms, hostile input,
 * and lists and texts at and just past their bounds. A last test writes random records with the
 * reply encoders and decodes them again, which ties both directions together. The messages are
 * compared word for word, so a change to a field table or an expected text in the decoders shows
 * up here.
 */
#include "app/payloads/argument_records.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>
#include <vector>

#include "app/payloads/ext_requests_decode.h"
#include "app/payloads/page_replies.h"
#include "engine/store/candidate_query.h"
#include "engine/store/folder_pages.h"

namespace kld::app {
namespace {

// Gives "decoded" for a success, so that input accepted by mistake fails the comparison with a
// readable difference and error() is not called on a value.
template <class T>
std::string error_of(const ArgResult<T>& r) {
  return r ? std::string("decoded") : r.error().text();
}

// One refused input and the whole message it must give, without any position.
struct Refusal {
  std::string json;
  std::string message;
};

// Follows the rows of the decoder's query table one by one; a member added or moved there has to
// be added or moved here.
const std::string QUERY_KEYS =
    "expected one of `search`, `kind`, `origin`, `status`, `folder`, `recursive`, `sort`, "
    "`descending`, `name_evidence`, `date_from`, `date_to`, `unknown_date`, `relation`";

// Two orders are at work in these cases. With several bad values the smallest key is reported, but
// with several absent members the first in the table is: `{}` names `session`, although `count`
// sorts before it. A number written as `1.0` or `1e3` counts as floating point even though its
// value is whole. Arrays that are too short name the record, and those that are too long do not.
TEST(ArgDecode, StampRefusals) {
  const std::vector<Refusal> cases = {
      {R"({"session":-1,"revision":0,"count":0})", "invalid value: integer `-1`, expected u64"},
      {R"({"session":1.0,"revision":0,"count":0})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"session":1e3,"revision":0,"count":0})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"session":"7","revision":0,"count":0})", "invalid type: string \"7\", expected u64"},
      // Past 2^64 - 1 a number is read as a floating point one.
      {R"({"session":0,"revision":0,"count":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      // Members are examined in key order: `count` comes before `session`.
      {R"({"session":"x","count":"y"})", "invalid type: string \"y\", expected u64"},
      {R"({"session":1,"count":2})", "missing field `revision`"},
      {R"({})", "missing field `session`"},
      {R"([1,2])", "invalid length 2, expected struct QueryStamp with 3 elements"},
      {R"([1,2,3,4])", "invalid length 4, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct QueryStamp with 3 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct QueryStamp"},
      {R"(null)", "invalid type: null, expected struct QueryStamp"},
      {R"(true)", "invalid type: boolean `true`, expected struct QueryStamp"},
      {R"(5)", "invalid type: integer `5`, expected struct QueryStamp"},
      {R"({"session":null,"revision":0,"count":0})", "invalid type: null, expected u64"},
  };
  // Printing the JSON tells which row of the table failed.
  for (const Refusal& c : cases)
    EXPECT_EQ(error_of(decode_query_stamp(c.json)), c.message) << c.json;
}

TEST(ArgDecode, StampForms) {
  // 2^64 - 1, the largest value the members hold; one more is refused in StampRefusals. It sits in
  // one member so that a mix-up of positions would also show.
  const store::QueryStamp max{18446744073709551615ULL, 2, 3};
  // Comparing the result with a plain record also checks for success, since an error is unequal to
  // any value.
  EXPECT_EQ(decode_query_stamp(R"({"session":18446744073709551615,"revision":2,"count":3})"), max);
  EXPECT_EQ(decode_query_stamp(R"([18446744073709551615,2,3])"), max);
  // Extra members are ignored, whatever their value.
  EXPECT_EQ(
      decode_query_stamp(
          R"({"count":3,"extra":[{"deep":"x"}],"revision":2,"session":18446744073709551615})"),
      max);
  // The token and the stamp inside it choose their forms independently: an object around an array
  // here, an array around an object in the next check.
  EXPECT_EQ(decode_selection_token(R"({"stamp":[1,2,3],"version":4,"more":null})"),
            (store::SelectionToken{{1, 2, 3}, 4}));
  EXPECT_EQ(decode_selection_token(R"([{"session":1,"revision":2,"count":3},4])"),
            (store::SelectionToken{{1, 2, 3}, 4}));
  // The ticket lets the unknown `other` pass, and its empty `query` gives the default query,
  // written `{}` in the expected value.
  EXPECT_EQ(decode_query_ticket(R"({"stamp":[1,2,3],"query":{},"other":1})"),
            (store::QueryTicket{{1, 2, 3}, {}}));
}

// `{"version":"v","stamp":"s"}` has two bad members and is refused for `stamp`, the smaller key,
// though `version` is written first. A nested stamp that is too short gives the same message as
// one standing alone.
TEST(ArgDecode, TokenAndTicketRefusals) {
  const std::vector<Refusal> tokens = {
      {R"([[1,2,3]])", "invalid length 1, expected struct SelectionToken with 2 elements"},
      {R"([[1,2,3],4,5])", "invalid length 3, expected fewer elements in array"},
      {R"({"stamp":[1,2,3]})", "missing field `version`"},
      {R"({"version":"v","stamp":"s"})", "invalid type: string \"s\", expected struct QueryStamp"},
      {R"({"stamp":[1,2],"version":1})",
       "invalid length 2, expected struct QueryStamp with 3 elements"},
      {R"({"stamp":[1,2,3],"version":-5})", "invalid value: integer `-5`, expected u64"},
      {R"([])", "invalid length 0, expected struct SelectionToken with 2 elements"},
      {R"(false)", "invalid type: boolean `false`, expected struct SelectionToken"},
  };
  for (const Refusal& c : tokens)
    EXPECT_EQ(error_of(decode_selection_token(c.json)), c.message) << c.json;
  // A ticket that is too long says "fewer elements in array" here. The same ticket inside a scope
  // says "2 elements in sequence", which ScopeRefusals checks. `"query":null` is refused, as a
  // nested record has no null form.
  const std::vector<Refusal> tickets = {
      {R"({"stamp":[1,2,3]})", "missing field `query`"},
      {R"({"query":{}})", "missing field `stamp`"},
      {R"([[1,2,3]])", "invalid length 1, expected struct QueryTicket with 2 elements"},
      {R"([[1,2,3],{},0])", "invalid length 3, expected fewer elements in array"},
      {R"({"stamp":[1,2,3],"query":null})", "invalid type: null, expected struct CandidateQuery"},
      {R"("t")", "invalid type: string \"t\", expected struct QueryTicket"},
  };
  for (const Refusal& c : tickets)
    EXPECT_EQ(error_of(decode_query_ticket(c.json)), c.message) << c.json;
}

// Absent members, null in an optional member and a short array must all come to the default
// values, while an unknown key is still refused.
TEST(ArgDecode, QueryDefaultsAndForms) {
  EXPECT_EQ(decode_candidate_query("{}"), store::CandidateQuery{});
  EXPECT_EQ(decode_candidate_query("[]"), store::CandidateQuery{});
  // An array of two fills the first two members in table order and leaves the other eleven at
  // their defaults.
  store::CandidateQuery two;
  two.search = "cat";
  two.kind = "photo";
  EXPECT_EQ(decode_candidate_query(R"(["cat","photo"])"), two);
  store::CandidateQuery folder;
  // A present but empty folder list, which is unequal to the default query, where `folder` has no
  // value.
  folder.folder.emplace();
  EXPECT_EQ(decode_candidate_query(R"({"folder":[]})"), folder);
  // The null members are accepted, so the unknown `size` is what remains to be reported.
  EXPECT_EQ(decode_candidate_query(R"({"folder":null,"kind":null,"size":null})").error().text(),
            "unknown field `size`, " + QUERY_KEYS);
  EXPECT_EQ(decode_candidate_query(R"({"folder":null,"kind":null})"), store::CandidateQuery{});
  // A sort column may be a plain string or a map with that one key and null as its value; both
  // spellings must give the same record.
  store::CandidateQuery sorted;
  sorted.sort = store::SortColumn::Taken;
  EXPECT_EQ(decode_candidate_query(R"({"sort":"taken"})"), sorted);
  EXPECT_EQ(decode_candidate_query(R"({"sort":{"taken":null}})"), sorted);
}

// `{"zzz":1,"recursive":"x"}` shows that an unknown key takes its turn by name among the known
// ones: `recursive` comes before `zzz`, so its type error is reported. With `aaa` the unknown key
// comes first. The long array holds thirteen good values and a fourteenth, hence length 14. `sort`
// and the flags refuse null, since they are not optional.
TEST(ArgDecode, QueryRefusals) {
  const std::string sorts = "expected one of `name`, `size`, `modified`, `taken`";
  const std::vector<Refusal> cases = {
      {R"({"sort":"Name"})", "unknown variant `Name`, " + sorts},
      {R"({"sort":null})", "invalid type: null, expected string or map"},
      {R"({"sort":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"sort":{}})", "invalid value: map, expected map with a single key"},
      {R"({"sort":{"name":null,"size":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"sort":{"Size":null}})", "unknown variant `Size`, " + sorts},
      {R"({"sort":{"size":1}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"search":null})", "invalid type: null, expected a string"},
      {R"({"recursive":null})", "invalid type: null, expected a boolean"},
      {R"({"descending":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"unknown_date":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"folder":"a/b"})", "invalid type: string \"a/b\", expected a sequence"},
      {R"({"folder":["a",2]})", "invalid type: integer `2`, expected a string"},
      {R"({"kind":5})", "invalid type: integer `5`, expected a string"},
      {R"({"zzz":1,"recursive":"x"})", "invalid type: string \"x\", expected a boolean"},
      {R"({"recursive":true,"aaa":1})", "unknown field `aaa`, " + QUERY_KEYS},
      {R"(["",null,null,null,null,false,"name",false,null,null,null,false,null,0])",
       "invalid length 14, expected fewer elements in array"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
      {R"("q")", "invalid type: string \"q\", expected struct CandidateQuery"},
  };
  for (const Refusal& c : cases)
    EXPECT_EQ(error_of(decode_candidate_query(c.json)), c.message) << c.json;
}

// A good scope in object and array form for each variant, with the body placed before `kind` in
// one of them.
TEST(ArgDecode, ScopeForms) {
  using store::SelectionScope;
  // A clear scope carries nothing to compare, so the alternative held is all that is checked.
  auto is_clear = [](const ArgResult<SelectionScope>& r) {
    return r && std::holds_alternative<store::ClearScope>(*r);
  };
  // The unknown `x` and the badly typed `ids` would each be refused in a rows scope; a clear scope
  // in object form ignores both.
  EXPECT_TRUE(is_clear(decode_selection_scope(R"({"kind":"clear","x":1,"ids":"no"})")));
  EXPECT_TRUE(is_clear(decode_selection_scope(R"(["clear"])")));
  // `ids` comes before `kind`, so the decoder has to keep the list until it learns which variant
  // it belongs to.
  auto rows = decode_selection_scope(R"({"ids":["a","b"],"kind":"rows"})");
  // ASSERT ends the test here if the scope is not a rows scope, for std::get on another
  // alternative would throw.
  ASSERT_TRUE(rows && std::holds_alternative<store::RowsScope>(*rows));
  EXPECT_EQ(std::get<store::RowsScope>(*rows).ids, (std::vector<std::string>{"a", "b"}));
  auto rows_array = decode_selection_scope(R"(["rows",["c"]])");
  ASSERT_TRUE(rows_array && std::holds_alternative<store::RowsScope>(*rows_array));
  EXPECT_EQ(std::get<store::RowsScope>(*rows_array).ids, (std::vector<std::string>{"c"}));
  // An empty list is a valid parent and differs from an absent one, which is refused.
  auto branch = decode_selection_scope(R"(["branch",[]])");
  ASSERT_TRUE(branch && std::holds_alternative<store::BranchScope>(*branch));
  EXPECT_TRUE(std::get<store::BranchScope>(*branch).parent.empty());
  // Three levels in one input: an object scope, a ticket as an array, and in it a stamp and a
  // query as arrays. `["x"]` is a query with just its first member, `search`, set.
  auto query = decode_selection_scope(R"({"kind":"query","ticket":[[1,2,3],["x"]]})");
  ASSERT_TRUE(query && std::holds_alternative<store::QueryScope>(*query));
  store::QueryTicket ticket{{1, 2, 3}, {}};
  ticket.query.search = "x";
  EXPECT_EQ(std::get<store::QueryScope>(*query).ticket, ticket);
  // The same ticket with the forms turned round, an array outside and an object within; it must
  // equal the one above.
  auto query_array = decode_selection_scope(R"(["query",{"stamp":[1,2,3],"query":["x"]}])");
  ASSERT_TRUE(query_array && std::holds_alternative<store::QueryScope>(*query_array));
  EXPECT_EQ(std::get<store::QueryScope>(*query_array).ticket, ticket);
}

// Lengths in array form leave out the `kind` element: `["clear",1]` has length 1 and
// `["rows",[],[]]` has length 2. `{"kind":"branch","parent":[],"ids":[]}` is refused although
// `ids` is well formed, because it belongs to another variant. Inside a scope a record that is too
// long names the count it takes, while one that is too short keeps its usual message, as the two
// stamps of length 4 and 2 show.
TEST(ArgDecode, ScopeRefusals) {
  const std::string kinds = "expected one of `rows`, `query`, `branch`, `clear`";
  const std::vector<Refusal> cases = {
      {R"(["clear",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["clear",1,2])", "invalid length 2, expected 0 elements in sequence"},
      {R"({"ids":[]})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":"Rows","ids":[]})", "unknown variant `Rows`, " + kinds},
      {R"({"kind":"rows","ids":[],"check":true})", "unknown field `check`, expected `ids`"},
      {R"({"kind":"rows"})", "missing field `ids`"},
      {R"({"kind":"rows","ids":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"([1])", "invalid type: integer `1`, expected variant identifier"},
      {R"(["rows"])",
       "invalid length 0, expected struct variant SelectionScope::Rows with 1 element"},
      {R"(["query"])",
       "invalid length 0, expected struct variant SelectionScope::Query with 1 element"},
      {R"(["branch"])",
       "invalid length 0, expected struct variant SelectionScope::Branch with 1 element"},
      {R"(["rows",[],[]])", "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"branch","parent":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"kind":"branch","parent":[],"ids":[]})", "unknown field `ids`, expected `parent`"},
      {R"({"kind":"query","ticket":null})", "invalid type: null, expected struct QueryTicket"},
      {R"({"kind":"query"})", "missing field `ticket`"},
      // A record nested in a query scope names the elements it takes.
      {R"({"kind":"query","ticket":[[1,2,3],{},7]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"(["query",[[1,2,3,4],{}]])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["query",[[1,2],{}]])", "invalid length 2, expected struct QueryStamp with 3 elements"},
      {R"("clear")",
       "invalid type: string \"clear\", expected internally tagged enum SelectionScope"},
      {R"(null)", "invalid type: null, expected internally tagged enum SelectionScope"},
  };
  for (const Refusal& c : cases)
    EXPECT_EQ(error_of(decode_selection_scope(c.json)), c.message) << c.json;
}

TEST(ArgDecode, HostileValuesGiveOneMessage) {
  // Nesting past the reader's limit, inside a member that is otherwise ignored.
  std::string deep = R"({"session":1,"revision":2,"count":3,"x":)";
  // Two hundred nested arrays under a key the stamp ignores: an ignored value is still read
  // through, so the nesting limit applies to it as well.
  deep += std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(error_of(decode_query_stamp(deep)), "recursion limit exceeded");
  // A list inside `ids` is also a type error, since a string is expected there. The nesting error
  // is the one reported, because the value is read on after a type error.
  std::string deep_scope = R"(["rows",)" + std::string(200, '[') + std::string(200, ']') + "]";
  EXPECT_EQ(error_of(decode_selection_scope(deep_scope)), "recursion limit exceeded");
  // A huge text is quoted cut short.
  const std::string huge(1 << 20, 'a');
  // The text is 1048576 bytes long, yet the message must stay under 200, so the quoted part has to
  // be cut while the ending "expected u64" survives.
  auto r = decode_query_stamp(R"({"session":")" + huge + R"(","revision":0,"count":0})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("invalid type: string \"aaaa")) << r.error().text();
  EXPECT_TRUE(r.error().text().ends_with(", expected u64"));
  EXPECT_LT(r.error().text().size(), 200u);
  // A huge key is named cut short too.
  auto k = decode_candidate_query(R"({")" + huge + R"(":1})");
  ASSERT_FALSE(k);
  EXPECT_TRUE(k.error().text().starts_with("unknown field `aaaa")) << k.error().text();
  // The limit is wider than for the huge value, because the list of thirteen accepted keys follows
  // the shortened one.
  EXPECT_LT(k.error().text().size(), 400u);
  // Malformed text and trailing bytes are refused.
  EXPECT_FALSE(decode_query_stamp(R"({"session":1,)"));
  // Malformed text after a member that would fail is still named as such.
  EXPECT_EQ(error_of(decode_query_stamp(R"({"count":"x","session":tru})")), "expected ident");
  // The stamp itself is complete; the text after it is what makes the argument fail.
  EXPECT_FALSE(decode_query_stamp(R"([1,2,3] x)"));
}

// A JSON array of `n` equal strings of `bytes` letters each: strings(2, 3) gives `["nnn","nnn"]`,
// and strings(0, 1) gives `[]`. The letter needs no escaping, so the decoded size of a string
// equals `bytes`.
std::string strings(std::size_t n, std::size_t bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ',';
    out += '"' + std::string(bytes, 'n') + '"';
  }
  return out + "]";
}

// What a decoding gave: "decoded", or the message told after the argument's
// prefix.
template <class T>
std::string outcome_of(const ArgResult<T>& r) {
  if (r) return "decoded";
  return r.error().text();
}

// The pieces are joined as they are; with a piece ending in a comma the caller must add one more
// element to keep the list well formed.
std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A list or text past its bound decodes: nothing past the bound is kept but
// one empty text marking the rest (a text is kept cut a little past it), so
// the command's own check refuses it in its turn.
TEST(ArgDecode, ListsAndTextsPastTheirBoundsKeepOnlyTheMark) {
  // EXPECT is used because ASSERT cannot stand in a lambda that returns a value. After a failed
  // decoding an empty list is returned, so the variant is not opened.
  auto rows_ids = [](const std::string& body) {
    auto s = decode_selection_scope(body);
    EXPECT_TRUE(s) << outcome_of(s);
    return s ? std::get<store::RowsScope>(*s).ids : std::vector<std::string>{};
  };
  auto parent_of = [](const std::string& list) {
    auto s = decode_selection_scope(R"({"kind":"branch","parent":)" + list + "}");
    EXPECT_TRUE(s) << outcome_of(s);
    return s ? std::get<store::BranchScope>(*s).parent : std::vector<std::string>{};
  };
  auto query_of = [](const std::string& members) {
    auto q = decode_candidate_query("{" + members + "}");
    EXPECT_TRUE(q) << outcome_of(q);
    return q ? *q : store::CandidateQuery{};
  };
  // The list that strings(bound, 1) should decode to while it stays within the bound.
  auto over = [](std::size_t bound) { return std::vector<std::string>(bound, "n"); };

  // Exactly 500 ids are within the bound, so there is no mark after them.
  EXPECT_EQ(rows_ids(R"({"kind":"rows","ids":)" + strings(500, 36) + "}").size(), 500u);
  std::vector<std::string> marked = over(500);
  // The empty text that stands for whatever came after the five hundredth id.
  marked.emplace_back();
  EXPECT_EQ(rows_ids(R"({"kind":"rows","ids":)" + strings(501, 1) + "}"), marked);
  // Fifteen thousand ids give the same result as 501: one mark, however many are left out.
  EXPECT_EQ(rows_ids(R"(["rows",)" + strings(15000, 1) + "]"), marked);
  // With `ids` first, the bound must hold while the variant is still unknown.
  EXPECT_EQ(rows_ids(R"({"ids":)" + strings(502, 1) + R"(,"kind":"rows"})"), marked);

  // The largest parent allowed: 128 names of 4096 bytes are 524288 bytes, well below the total for
  // one argument.
  EXPECT_EQ(parent_of(strings(128, 4096)).size(), 128u);
  // The mark makes 128 names into 129 entries, one too many for the command's check, so a
  // shortened list cannot pass for a complete one.
  EXPECT_FALSE(store::parent_path_fits(parent_of(strings(129, 1))));
  EXPECT_EQ(parent_of(strings(129, 1)).size(), 129u);
  // A name past 4096 bytes is kept cut after it, never inside a character.
  const std::string euro = "\u20ac";  // three bytes, cut before them
  // The second name is 4099 letters and then a character of three bytes. A cut at 4100 would fall
  // inside that character, so the name must end at 4099. Both kept sizes lie above 4096, and the
  // check therefore still refuses them.
  for (const std::string& name : {std::string(100000, 'n'), std::string(4099, 'n') + euro + "n"}) {
    const auto kept = parent_of(R"([")" + name + R"("])");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_GT(kept[0].size(), 4096u);
    EXPECT_LE(kept[0].size(), 4100u);
    EXPECT_FALSE(store::parent_path_fits(kept));
  }

  // A query's folder is marked in the same way as a branch's parent: 128 names and the empty one.
  EXPECT_EQ(query_of(R"("folder":)" + strings(129, 1)).folder->size(), 129u);
  EXPECT_TRUE(store::validate_candidate_query(query_of(R"("folder":)" + strings(128, 4096))));
  const std::string search(100000, 's');
  const store::CandidateQuery long_search = query_of(R"("search":")" + search + "\"");
  // 4100 is the bound of 4096 and four bytes more, enough to show that the text was too long.
  EXPECT_EQ(long_search.search.size(), 4100u);
  // Each entry goes past one limit, some by the smallest step: 4097 bytes of search, 129 folder
  // names, a folder name of 4097 bytes, and 129 bytes for `kind`. They all decode and are refused
  // by the validation alone.
  for (const std::string& members :
       {R"("search":")" + search + "\"", R"("search":")" + std::string(4097, 's') + "\"",
        R"("folder":)" + strings(129, 1), R"("folder":)" + strings(1, 4097),
        R"("kind":")" + std::string(129, 'k') + "\"",
        R"("relation":")" + std::string(100000, 'r') + "\""}) {
    // The members run to 100000 bytes, so a failure prints just the start, which holds the key.
    EXPECT_FALSE(store::validate_candidate_query(query_of(members))) << members.substr(0, 20);
  }
  // The other side of the edge: 4096 bytes pass where 4097 above do not.
  EXPECT_TRUE(
      store::validate_candidate_query(query_of(R"("search":")" + std::string(4096, 's') + "\"")));

  // Members are still examined in key order: `kind` comes before `search`.
  EXPECT_EQ(outcome_of(decode_candidate_query(R"({"search":")" + search + R"(","kind":5})")),
            "invalid type: integer `5`, expected a string");
  // Past the bound every element must still be a string.
  EXPECT_EQ(
      outcome_of(decode_selection_scope(R"(["rows",[)" + repeated(R"("n",)", 600) + R"(5,"n"]])")),
      "invalid type: integer `5`, expected a string");
  // Malformed text after a list past its bound is named as such.
  EXPECT_EQ(outcome_of(decode_selection_scope(R"({"kind":"rows","ids":)" + strings(501, 1) + ",}")),
            "trailing comma");
}

TEST(ArgDecode, ARecordKeepsAtMostItsBoundOfText) {
  // 4 MiB of text across the members of one record: EXT texts have no bound
  // of their own.
  const std::string big(2 << 20, 'd');
  // 2097152 bytes in one member and one byte less in the other make 4194303, just within the limit
  // of 4194304. Either text alone is far below it, so the sum is what counts.
  auto fits = decode_ext_preview_selection(R"({"evidence_digest":")" + big + R"(","row_id":")" +
                                           big.substr(0, big.size() - 1) + "\"}");
  EXPECT_TRUE(fits) << outcome_of(fits);
  // The same first member with 2097153 bytes in the second comes to 4194305, one past the limit.
  // The message quotes the `d` text that did not fit.
  auto over = decode_ext_preview_selection(R"({"evidence_digest":")" + big + R"(","row_id":")" +
                                           big + "d\"}");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().text().starts_with("invalid value: string \"dddd")) << outcome_of(over);
  EXPECT_TRUE(
      over.error().text().ends_with("expected at most 4194304 bytes of text in one argument"));
  // Five hundred long ids are past it too.
  EXPECT_TRUE(outcome_of(decode_selection_scope(R"(["rows",)" + strings(500, 10000) + "]"))
                  .starts_with("invalid value: string \"nnnn"));
}

// Texts with quotes, escapes, control and non-ASCII characters.
std::string random_text(std::mt19937_64& rng) {
  // Each piece is a whole character, the longer ones being sequences of two, three and four bytes.
  // Pieces can therefore be joined in any order and still form valid UTF-8. The quote, the
  // backslash and the control characters make the writer escape them.
  static const std::vector<std::string> pieces = {"a",
                                                  "Z",
                                                  " ",
                                                  "\"",
                                                  "\\",
                                                  "/",
                                                  "\n",
                                                  "\t",
                                                  std::string(1, '\x01'),
                                                  "\xc3\xa9",
                                                  "\xe2\x82\xac",
                                                  "\xf0\x9f\x93\xb7",
                                                  "`",
                                                  "{"};
  std::string out;
  // Between 0 and 11 pieces, so empty texts occur too.
  const std::size_t n = rng() % 12;
  for (std::size_t i = 0; i < n; ++i) out += pieces[rng() % pieces.size()];
  return out;
}

// No value in about one case of three; an empty text can also come out and must stay distinct from
// it.
std::optional<std::string> maybe_text(std::mt19937_64& rng) {
  if (rng() % 3 == 0) return std::nullopt;
  return random_text(rng);
}

// Zero and 2^64 - 1 each come up about a quarter of the time. The other values are shifted right
// by 0 to 63 bits, which spreads them over all lengths and stays below a shift by 64, which the
// language leaves undefined.
std::uint64_t random_u64(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return 0;
    case 1:
      return ~std::uint64_t{0};
    default:
      return rng() >> (rng() % 64);
  }
}

store::QueryStamp random_stamp(std::mt19937_64& rng) {
  // Braces evaluate their elements from left to right, so a given seed always puts the same
  // numbers in the same members.
  return {random_u64(rng), random_u64(rng), random_u64(rng)};
}

store::CandidateQuery random_query(std::mt19937_64& rng) {
  store::CandidateQuery q;
  q.search = random_text(rng);
  q.kind = maybe_text(rng);
  q.origin = maybe_text(rng);
  q.status = maybe_text(rng);
  if (rng() % 3 != 0) {
    // 0 to 3 levels: the empty list is among them and must not come back as an absent folder.
    std::vector<std::string> folder(rng() % 4);
    for (auto& level : folder) level = random_text(rng);
    q.folder = folder;
  }
  q.recursive = rng() % 2;
  // Covers the four sort columns, numbered from 0. If a column is added, the 4 has to grow with
  // it, or the new one is not tried.
  q.sort = static_cast<store::SortColumn>(rng() % 4);
  q.descending = rng() % 2;
  q.name_evidence = maybe_text(rng);
  q.date_from = maybe_text(rng);
  q.date_to = maybe_text(rng);
  q.unknown_date = rng() % 2;
  q.relation = maybe_text(rng);
  return q;
}

// The record as the reply writer wrote it decodes to an equal record; the
// written text is handed back for further use.
template <class T, class Encode, class Decode>
std::string expect_round_trip(const T& value, Encode encode, Decode decode) {
  auto text = encode(value);
  EXPECT_TRUE(text);
  // A failed encoding is recorded by the EXPECT above; returning here avoids reading a result that
  // is not there, and the empty text tells the caller.
  if (!text) return {};
  // The written text is printed on failure, so the record that broke can be decoded again by
  // itself.
  EXPECT_EQ(decode(*text, engine::JsonPosition{}), value) << *text;
  return *text;
}

TEST(ArgDecode, WrittenRecordsDecodeToEqualRecords) {
  // The decoders of a whole argument's text.
  const auto stamp = [](std::string_view j, engine::JsonPosition at) {
    // The lambda picks the overload: decode_query_stamp also has a version taking a reader, so its
    // bare name could not be deduced as the Decode parameter.
    return decode_query_stamp(j, at);
  };
  const auto token = [](std::string_view j, engine::JsonPosition at) {
    return decode_selection_token(j, at);
  };
  const auto query = [](std::string_view j, engine::JsonPosition at) {
    return decode_candidate_query(j, at);
  };
  const auto ticket_of = [](std::string_view j, engine::JsonPosition at) {
    return decode_query_ticket(j, at);
  };
  // The fixed seed makes the 300 rounds use the same records in each run, so a failure can be
  // repeated.
  std::mt19937_64 rng(68);
  for (int i = 0; i < 300; ++i) {
    expect_round_trip(random_stamp(rng), encode_query_stamp, stamp);
    expect_round_trip(store::SelectionToken{random_stamp(rng), random_u64(rng)},
                      encode_selection_token, token);
    expect_round_trip(random_query(rng), encode_candidate_query, query);
    const store::QueryTicket ticket{random_stamp(rng), random_query(rng)};
    const std::string ticket_text = expect_round_trip(ticket, encode_query_ticket, ticket_of);
    // Without a text from the encoder the scope below could not be built, so the test stops here.
    ASSERT_FALSE(ticket_text.empty());

    // A written ticket sent back inside a query scope.
    auto scope = decode_selection_scope(R"({"kind":"query","ticket":)" + ticket_text + "}");
    ASSERT_TRUE(scope && std::holds_alternative<store::QueryScope>(*scope)) << ticket_text;
    // The reply's text goes into the scope unchanged and must give the same ticket there, where
    // the decoder reads it as a nested record.
    EXPECT_EQ(std::get<store::QueryScope>(*scope).ticket, ticket);
  }
}

}  // namespace
}  // namespace kld::app
