/*
 * Tests the DXF validator with drawings written out as lists of lines. Most helpers put a fixed,
 * valid HEADER before the caller's fragment, so a case states only what it varies; drawing serves
 * the cases where the HEADER itself is under test. Accepted inputs state the length to be
 * reported, refused ones the expected error text. Value rules are also tested directly through
 * check_group_value, without a reader. The last two tests cover ends that don't depend on the
 * drawing's grammar: the pair ceiling and a stop request.
 */
#include "zephrin/health/validate/dxf.h"

#include "zephrin/health/validate/dxf_test_support.h"
#include "zephrin/health/validate/validate_test_support.h"

namespace zephrin::health::testing {
namespace {

// A drawing made of these section bodies (item per line), HEADER first.
Bytes drawing(std::initializer_list<std::string_view> items) { return dxf_lines(items); }

// A complete HEADER of five pairs, ending on its ENDSEC, so whatever is appended starts at a
// section boundary. Initialising the list directly gives its backing array static lifetime too; a
// copy of some shorter-lived list would not.
const std::initializer_list<std::string_view> HEADER = {
    "  0", "SECTION", "  2", "HEADER", "  9", "$ACADVER", "  1", "AC1009", "  0", "ENDSEC"};

// Adds no ENDSEC or EOF. A fragment meant to be accepted has to bring its own, while a refused one
// may stop at the offending pair.
Bytes with_header(std::initializer_list<std::string_view> rest) {
  Bytes out = dxf_lines(HEADER);
  append(out, dxf_lines(rest));
  return out;
}
// Closes the section and the file after the body. In some cases the closing lines do the work:
// with only SEQEND in the body, it is the ENDSEC that brings out the empty drawing.
Bytes entities(std::initializer_list<std::string_view> body) {
  Bytes out = dxf_lines(HEADER);
  append(out, dxf_lines({"  0", "SECTION", "  2", "ENTITIES"}));
  append(out, dxf_lines(body));
  append(out, dxf_lines({"  0", "ENDSEC", "  0", "EOF"}));
  return out;
}
// The pair under test is also the one group that LINE needs, so an accepted value leaves a
// complete drawing.
Bytes value(std::string_view code, std::string_view v) {
  return entities({"  0", "LINE", code, v});
}

// The full drawing uses all seven sections in order, along with the looser rules in them: a
// comment before the first entity, SEQEND and ENDBLK without groups, and a thumbnail whose groups
// have no record.
TEST(HealthDxf, SoundDrawings) {
  const Bytes minimal = dxf_minimal();
  const Bytes crlf = dxf_minimal("\r\n");
  const Bytes full = with_header({"  0", "SECTION",
                                  "  2", "CLASSES",
                                  "  0", "CLASS",
                                  "  1", "X",
                                  "  0", "ENDSEC",
                                  "  0", "SECTION",
                                  "  2", "TABLES",
                                  "  0", "TABLE",
                                  "  2", "LAYER",
                                  "  0", "LAYER",
                                  "  2", "0",
                                  "  0", "ENDTAB",
                                  "  0", "ENDSEC",
                                  "  0", "SECTION",
                                  "  2", "BLOCKS",
                                  "  0", "BLOCK",
                                  "  2", "B",
                                  "  0", "LINE",
                                  "  8", "0",
                                  "  0", "ENDBLK",
                                  "  0", "ENDSEC",
                                  "  0", "SECTION",
                                  "  2", "ENTITIES",
                                  "999", "a comment",
                                  "  0", "POLYLINE",
                                  "  8", "0",
                                  "  0", "VERTEX",
                                  " 10", "1.5",
                                  "  0", "SEQEND",
                                  "  0", "ENDSEC",
                                  "  0", "SECTION",
                                  "  2", "OBJECTS",
                                  "  0", "DICTIONARY",
                                  "  5", "C",
                                  "  0", "ENDSEC",
                                  "  0", "SECTION",
                                  "  2", "THUMBNAILIMAGE",
                                  " 90", "4",
                                  "310", "0A0B",
                                  "  0", "ENDSEC",
                                  "  0", "EOF"});
  // The length matters as much as acceptance. With text after EOF the expected size is still that
  // of the minimal drawing, since validation ends at the EOF line. The " 10 " case shows that
  // codes are trimmed on both sides.
  expect_cases(
      StructuredFormat::Dxf,
      {
          {"minimal", minimal, ok("dxf", minimal.size())},
          {"CRLF", crlf, ok("dxf", crlf.size())},
          {"every section", full, ok("dxf", full.size())},
          {"bytes after EOF", cat({minimal, text("garbage\n")}), ok("dxf", minimal.size())},
          {"code line with spaces", value(" 10 ", "1.0"), ok("dxf", value(" 10 ", "1.0").size())},
      });
}

// Calls the type check alone, so no line rule can interfere. Integer rows sit at the limits: for
// code 70, 32767 and -32768 pass and 32768 fails. Reals differ by direction, as 1e-999 rounds to
// zero and passes while 1e999 overflows and fails. Codes 80 and 1006 lie in gaps between the known
// ranges, so their values are never examined.
TEST(HealthDxf, GroupValues) {
  struct Row {
    std::uint16_t code;
    std::string_view value;
    std::string want;  // "" accepted
  } rows[] = {
      {10, "1.5", ""},
      {10, "-2.", ""},
      {10, ".5e+3", ""},
      {10, " 1e-999 ", ""},
      {10, "1e999", "malformed: DXF group value encoding"},
      {10, "inf", "malformed: DXF group value encoding"},
      {10, "nan", "malformed: DXF group value encoding"},
      {10, "1.2.3", "malformed: DXF group value encoding"},
      {10, "1e", "malformed: DXF group value encoding"},
      {70, "32767", ""},
      {70, "-32768", ""},
      {70, "+7", ""},
      {70, "32768", "malformed: DXF group value encoding"},
      {70, "1.0", "malformed: DXF group value encoding"},
      {90, "-2147483648", ""},
      {90, "2147483648", "malformed: DXF group value encoding"},
      {160, "9223372036854775807", ""},
      {160, "9223372036854775808", "malformed: DXF group value encoding"},
      {160, "99999999999999999999999999", "malformed: DXF group value encoding"},
      {290, "1", ""},
      {290, "2", "malformed: DXF group value encoding"},
      {5, "FFFFFFFFFFFFFFFF", ""},
      {5, "FFFFFFFFFFFFFFFFF", "malformed: DXF group value encoding"},
      {5, "", "malformed: DXF group value encoding"},
      {310, "0a0B", ""},
      {310, "ABC", "malformed: DXF group value encoding"},
      {1, "anything at all", ""},
      {80, "1", "unsupported: reserved DXF group code"},
      {1006, "1", "unsupported: reserved DXF group code"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.code) + " " + std::string(r.value));
    auto got = check_group_value(r.code, r.value);
    // A success has no error to describe, so it maps to the marker that accepted rows use. An
    // error is wrapped in std::unexpected again for describe, which puts the kind of failure in
    // front of the message.
    EXPECT_EQ(got ? std::string() : describe(std::unexpected(got.error())), r.want);
  }
}

// Each row expects the first error met. Many inputs stop at the offending pair; if the rule didn't
// fire there, the reader would run out of lines and the row would fail with an end-of-data error
// instead. Such rows therefore pin down when a rule is applied, not just whether it is.
TEST(HealthDxf, EveryRefusal) {
  Bytes mixed = dxf_minimal();
  const std::size_t at =
      std::search(mixed.begin(), mixed.end(), std::begin("LINE\n"), std::begin("LINE\n") + 5) -
      mixed.begin();
  // Lands between LINE and its line feed, so that one line ends in CRLF in a file whose first line
  // ended in LF.
  mixed.insert(mixed.begin() + static_cast<std::ptrdiff_t>(at + 4), '\r');
  Bytes high = value("  1", "caf\xE9");
  // One byte over MAX_LINE. The reader answers with a limit, which is not a verdict that the file
  // is malformed.
  Bytes long_line = value("  1", std::string(4'097, 'x'));
  // The code 00010 has the value 10 but is still refused, because length is tested before value;
  // 1072 passes the length test and fails the range. SECTION and AC1009 with a trailing space fail
  // because those strings are compared untrimmed, unlike codes and typed values.
  expect_cases(
      StructuredFormat::Dxf,
      {
          {"mixed endings", mixed, "malformed: mixed DXF line endings"},
          {"byte 0xE9", high, "unsupported: non-ASCII DXF line"},
          {"line of 4,097 bytes", long_line, "limit"},
          {"code with a minus", value("-1", "x"), "malformed: DXF group code"},
          {"code of five digits", value("00010", "1"), "malformed: DXF group code"},
          {"code 1072", value("1072", "1"), "malformed: DXF group code range"},
          {"code 1006", value("1006", "1"), "unsupported: reserved DXF group code"},
          {"real 1e999", value(" 10", "1e999"), "malformed: DXF group value encoding"},
          {"handle of 17 digits", value("  5", "12345678901234567"),
           "malformed: DXF group value encoding"},
          {"binary of 3 digits", value("310", "ABC"), "malformed: DXF group value encoding"},
          {"comment before the first section", cat({dxf_lines({"999", "hello"}), dxf_minimal()}),
           "malformed: DXF section boundary"},
          {"SECTION with a space", dxf_lines({"  0", "SECTION ", "  2", "HEADER"}),
           "malformed: DXF section boundary"},
          {"section name code", dxf_lines({"  0", "SECTION", "  3", "HEADER"}),
           "malformed: DXF section name"},
          {"unknown section", dxf_lines({"  0", "SECTION", "  2", "ACDSDATA"}),
           "unsupported: nonstandard DXF section"},
          {"no HEADER",
           dxf_lines({"  0", "SECTION", "  2", "ENTITIES", "  0", "LINE", "  8", "0", "  0",
                      "ENDSEC", "  0", "EOF"}),
           "malformed: DXF duplicate or unordered section"},
          {"TABLES before CLASSES",
           with_header({"  0", "SECTION", "  2", "TABLES", "  0", "ENDSEC", "  0", "SECTION", "  2",
                        "CLASSES"}),
           "malformed: DXF duplicate or unordered section"},
          {"ENTITIES twice",
           with_header({"  0", "SECTION", "  2", "ENTITIES", "  0", "LINE", "  8", "0", "  0",
                        "ENDSEC", "  0", "SECTION", "  2", "ENTITIES"}),
           "malformed: DXF duplicate or unordered section"},
          {"EOF without entities", with_header({"  0", "EOF"}),
           "malformed: DXF lacks version or entity records"},
          {"version AC1010",
           drawing({"  0", "SECTION", "  2", "HEADER", "  9", "$ACADVER", "  1", "AC1010"}),
           "unsupported: DXF version"},
          {"version with a space",
           drawing({"  0", "SECTION", "  2", "HEADER", "  9", "$ACADVER", "  1", "AC1009 "}),
           "unsupported: DXF version"},
          {"version twice",
           drawing({"  0", "SECTION", "  2", "HEADER", "  9", "$ACADVER", "  1", "AC1009", "  9",
                    "$ACADVER"}),
           "malformed: duplicate DXF version"},
          {"no version",
           drawing({"  0", "SECTION", "  2", "HEADER", "  9", "$X", " 70", "1", "  0", "ENDSEC"}),
           "malformed: DXF missing ACADVER"},
          {"variable without a value",
           drawing({"  0", "SECTION", "  2", "HEADER", "  9", "$X", "  9", "$Y"}),
           "malformed: DXF header variable"},
          {"variable name", drawing({"  0", "SECTION", "  2", "HEADER", "  9", "$lower"}),
           "malformed: DXF header variable"},
          {"group before a variable", drawing({"  0", "SECTION", "  2", "HEADER", " 70", "1"}),
           "malformed: DXF header group"},
          {"record in HEADER", drawing({"  0", "SECTION", "  2", "HEADER", "  0", "LINE"}),
           "malformed: DXF header group"},
          {"unfinished variable",
           drawing({"  0", "SECTION", "  2", "HEADER", "  9", "$ACADVER", "  0", "ENDSEC"}),
           "malformed: DXF unfinished record or container"},
          {"group outside a record", entities({"  8", "0"}), "malformed: DXF group outside record"},
          {"nested SECTION", entities({"  0", "SECTION"}),
           "malformed: DXF nested section or premature EOF"},
          {"EOF inside a section", entities({"  0", "EOF"}),
           "malformed: DXF nested section or premature EOF"},
          {"lower-case record", entities({"  0", "line"}),
           "malformed: DXF nested section or premature EOF"},
          {"empty record", entities({"  0", "LINE", "  0", "CIRCLE", "  8", "0"}),
           "malformed: DXF empty record"},
          {"only SEQEND", entities({"  0", "SEQEND"}), "unsupported: empty DXF drawing"},
          {"container in ENTITIES", entities({"  0", "BLOCK", "  8", "0"}),
           "malformed: DXF container in entities"},
          {"class record", with_header({"  0", "SECTION", "  2", "CLASSES", "  0", "LINE"}),
           "malformed: DXF class record"},
          {"table inside a table",
           with_header(
               {"  0", "SECTION", "  2", "TABLES", "  0", "TABLE", "  2", "L", "  0", "TABLE"}),
           "malformed: DXF table nesting"},
          {"ENDTAB alone", with_header({"  0", "SECTION", "  2", "TABLES", "  0", "ENDTAB"}),
           "malformed: DXF table nesting"},
          {"entry outside a table",
           with_header({"  0", "SECTION", "  2", "TABLES", "  0", "LAYER"}),
           "malformed: DXF entry outside table"},
          {"group after ENDTAB",
           with_header({"  0", "SECTION", "  2", "TABLES", "  0", "TABLE", "  2", "L", "  0",
                        "ENDTAB", "  5", "1"}),
           "malformed: DXF group outside record"},
          {"table left open",
           with_header(
               {"  0", "SECTION", "  2", "TABLES", "  0", "TABLE", "  2", "L", "  0", "ENDSEC"}),
           "malformed: DXF unfinished record or container"},
          {"block inside a block",
           with_header(
               {"  0", "SECTION", "  2", "BLOCKS", "  0", "BLOCK", "  2", "B", "  0", "BLOCK"}),
           "malformed: DXF block nesting"},
          {"ENDBLK alone", with_header({"  0", "SECTION", "  2", "BLOCKS", "  0", "ENDBLK"}),
           "malformed: DXF block nesting"},
          {"entity outside a block",
           with_header({"  0", "SECTION", "  2", "BLOCKS", "  0", "LINE"}),
           "malformed: DXF entity outside block"},
          {"record in the thumbnail",
           with_header({"  0", "SECTION", "  2", "THUMBNAILIMAGE", "  0", "LINE"}),
           "malformed: DXF thumbnail record"},
          {"EOF without a line feed",
           [] {
             Bytes b = dxf_minimal();
             // Removes the line feed after EOF. The word is all there, but a line is complete only
             // once its line feed is read, so the reader asks for more and meets the end of the
             // source.
             b.pop_back();
             return b;
           }(),
           "eof: "},
      });
}

TEST(HealthDxf, PairsAreBounded) {
  // 262,145 pairs: the ceiling ends the walk before any section rule.
  Bytes b = dxf_lines(HEADER);
  // HEADER has five pairs and these add three. A LINE may hold any number of groups, so no section
  // rule gets in the way of the filler.
  append(b, dxf_lines({"  0", "SECTION", "  2", "ENTITIES", "  0", "LINE"}));
  // Pairs 9 to 262,144 are read, which takes 262,136 of these; the next one is refused before its
  // lines are read, so the closing lines are not reached.
  for (int i = 0; i < 262'140; ++i) append(b, text("8\n0\n"));
  append(b, dxf_lines({"  0", "ENDSEC", "  0", "EOF"}));
  EXPECT_EQ(describe(run(StructuredFormat::Dxf, b)), "limit");
}

TEST(HealthDxf, StopRequestEndsTheWalk) {
  const Bytes b = dxf_minimal();
  // The drawing itself is acceptable, so the stop has to be what produces this result. The reader
  // asks stop_check before each line, the first one included.
  StoppingSource src(b, 0);
  EXPECT_EQ(describe(validate_structured(StructuredFormat::Dxf, b.size(), FULL_BUDGET, src)),
            "interrupted");
}

}  // namespace
}  // namespace zephrin::health::testing
