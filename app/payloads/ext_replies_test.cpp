// The EXT review replies around their records, and the three request
// decoders with the refusals the front end reads.
#include "app/payloads/ext_replies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/payloads/ext_requests_decode.h"
#include "app/payloads/payloads_test_support.h"

namespace kld::app {
namespace {

using namespace engine::ext;

// Unwraps an encoded reply. A refused one is recorded as a failure with its message and becomes an
// empty text, so the caller's comparison goes on without touching a missing value.
std::string text(const engine::ReplyText& t) {
  EXPECT_TRUE(t) << (t ? "" : t.error().message());
  return t.value_or("");
}

// Writes the admission with its own writer, so the expected replies below can embed it whole and
// need no change when its members do.
std::string admission_json(const ExtPreviewAdmission& a) {
  auto t = canonical_json([&](engine::JsonOut& o) { write_json(o, a); });
  EXPECT_TRUE(t);
  return t.value_or("");
}

// Pins the preview range reply member by member: the four mode numbers with nothing else filled
// in, then a current range with segments, then a historical report.
TEST(ExtReply, RangeReplyForms) {
  ExtPreviewAdmission admission;
  admission.selection = {std::string(64, 'c'), "ext-evidence-v1:x"};
  const std::string adm = admission_json(admission);

  struct Case {
    const char* name;
    std::uint8_t mode;
    const char* mode_text;
  };
  for (const Case& c : {Case{"current", 0, "Current"}, Case{"digest", 1, "DigestVerified"},
                        Case{"salvage", 2, "UnverifiedSalvage"},
                        Case{"catch-all", 7, "UnverifiedSalvage"}}) {
    // With no current range, no report and no segments, the members are still present, as null,
    // null and an empty array, so a reader finds the same keys in each form.
    ExtPreviewRangeReply bare{"s1", "ext-evidence-v1:r", admission, c.mode, {}, nullptr, {}};
    EXPECT_EQ(text(encode_ext_preview_range_reply(bare)),
              std::string("{\"source_id\":\"s1\",\"review_id\":\"ext-evidence-v1:r\",\"admission\":") +
                  adm + ",\"mode\":\"" + c.mode_text +
                  "\",\"current\":null,\"historical\":null,\"segments\":[]}")
        << c.name;
  }

  // A current range and three segments: requested_bytes bare, the other
  // counts quoted; segments joined by single commas.
  const std::vector<std::uint8_t> bytes = {0x00, 0xab, 0xff};
  // The optional is filled with an empty range here so that the assignments below have an object
  // to write through; dereferencing an empty optional is undefined.
  ExtPreviewRangeReply full{"s1", "r", admission, 0, ExtCurrentRange{}, nullptr, {}};
  full.current->logical_bytes = "10000";
  full.current->logical_offset = "4096";
  full.current->requested_bytes = 4096;
  full.current->initialized_bytes_read = "4096";
  full.current->logical_zero_bytes = "0";
  full.current->complete_current_stream = false;
  full.current->sha256 = std::string(64, 'd');
  // The three segments share one span over `bytes`, which must therefore outlive the encoding.
  // Offsets 0, 3 and 6 follow from the three bytes in each segment. The digest "e" is no real
  // hash: the encoder is expected to write the text it is given.
  for (std::uint64_t at : {0u, 3u, 6u}) full.segments.push_back({at, "Current", "e", bytes});
  const std::string t = text(encode_ext_preview_range_reply(full));
  EXPECT_NE(t.find("\"current\":{\"logical_bytes\":\"10000\",\"logical_offset\":\"4096\","
                   "\"requested_bytes\":4096,\"initialized_bytes_read\":\"4096\","
                   "\"logical_zero_bytes\":\"0\",\"complete_current_stream\":false,\"sha256\":\"" +
                   std::string(64, 'd') + "\"},\"historical\":null,"),
            std::string::npos)
      << t;
  // Byte 0x00 must come out as two digits, so the three bytes read 00abff; the closing brackets in
  // the expected text also show that nothing follows the segments.
  EXPECT_NE(t.find("\"segments\":[{\"logical_offset\":\"0\",\"integrity\":\"Current\","
                   "\"sha256\":\"e\",\"hex_data\":\"00abff\"},{\"logical_offset\":\"3\","
                   "\"integrity\":\"Current\",\"sha256\":\"e\",\"hex_data\":\"00abff\"},"
                   "{\"logical_offset\":\"6\",\"integrity\":\"Current\",\"sha256\":\"e\","
                   "\"hex_data\":\"00abff\"}]}"),
            std::string::npos)
      << t;
  // Python parses the reply and writes it out again; an equal text after "ok " means that the
  // reply is valid JSON and already in the compact form Python gives back.
  const auto python = kld::engine::testing::python_canonical({t});
  ASSERT_EQ(python.size(), 1u);
  EXPECT_EQ(python[0], "ok " + t);

  // A historical read is the read report's own object.
  ExtContentReadEvidence report;
  // The reply keeps a pointer to `report`, not a copy, so the report has to stay alive until the
  // encoding below is done.
  ExtPreviewRangeReply hist{"s1", "r", admission, 2, {}, &report, {}};
  auto report_json = canonical_json([&](engine::JsonOut& o) { write_json(o, report); });
  ASSERT_TRUE(report_json);
  EXPECT_NE(text(encode_ext_preview_range_reply(hist))
                .find(",\"current\":null,\"historical\":" + *report_json + ",\"segments\":[]}"),
            std::string::npos);
}

// Takes the other way into the reply: the record is built from a preview read by
// ext_preview_range_reply, then encoded, so the conversion of counts to text and the borrowed
// segment are both exercised.
TEST(ExtReply, RangeReplyFromRead) {
  ExtPreviewRead read;
  read.current = ExtContentRead{};
  read.current->bytes = std::vector<std::uint8_t>(65'536, 0x5a);
  read.current->digest = std::string(64, 'f');
  read.current->logical_offset = 65'536;
  read.current->logical_size = 200'000;
  // The two parts add up to the range: 60,000 bytes read and 5,536 zero bytes make the 65,536
  // returned. The range ends at 131,072, short of the logical size of 200,000.
  read.current->read_bytes = 60'000;
  read.current->zero_bytes = 5'536;
  // The segment in the reply borrows its bytes and digest from `read`, which stays in scope until
  // the text has been encoded.
  const ExtPreviewRangeReply reply = ext_preview_range_reply("s", "r", ExtReadMode::Current, read);
  ASSERT_TRUE(reply.current);
  EXPECT_EQ(reply.current->requested_bytes, 65'536u);
  EXPECT_EQ(reply.current->initialized_bytes_read, "60000");
  EXPECT_EQ(reply.current->logical_zero_bytes, "5536");
  ASSERT_EQ(reply.segments.size(), 1u);
  const std::string t = text(encode_ext_preview_range_reply(reply));
  std::string hex;
  // Each byte gives two digits, so the expected hex is 131,072 characters long. The quote before
  // it and the closing marks after it in the search text make a shortened or lengthened segment
  // fail.
  for (int i = 0; i < 65'536; ++i) hex += "5a";
  EXPECT_NE(t.find("\"hex_data\":\"" + hex + "\"}]}"), std::string::npos);
}

TEST(ExtReply, IdsEscapedNeverCut) {
  ExtPreviewAdmission admission;
  // A hex escape runs on for as long as hex digits follow, so the letter after \x01 must not be
  // one: with z the byte ends there, while an a would be drawn into it. The id holds a quote, a
  // backslash and a control byte, each of which JSON has to escape.
  const std::string id = "a\"b\\c\x01z";
  const std::string t = text(encode_ext_preview_admission({id, id, admission}));
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test; the admission's own members are left out of it.
  EXPECT_EQ(t.rfind(R"({"source_id":"a\"b\\c\u0001z","review_id":"a\"b\\c\u0001z","admission":{)", 0),
            0u)
      << t;
  // The two entry points, one taking a record and one taking separate arguments, must give the
  // same text.
  EXPECT_EQ(t, text(encode_ext_admission_reply(id, id, admission)));
  // Bytes that are not UTF-8 take the reply mode's replacement.
  const std::string bad = "x\xff";
  // The lone 0xff becomes U+FFFD, three bytes in UTF-8. The opening up to x is 15 bytes, the
  // replacement 3, the quote and comma 2, which gives the 20 compared.
  EXPECT_EQ(text(encode_ext_preview_admission({bad, "r", admission})).substr(0, 20),
            "{\"source_id\":\"x\xef\xbf\xbd\",");
}

TEST(ExtReply, ReceiptReplies) {
  // The values go in by position, with the file's own hash ahead of the byte count, while the
  // reply writes stored_bytes before sha256. The two hashes use different letters so that a swap
  // would show.
  ExtSessionReceipt session{"/d/kld-ext-1.kld-ext-session.json", std::string(64, 'a'),
                            std::string(64, 'b'), 321};
  // The session receipt writes stored_bytes as a bare number; the recovery receipt further down
  // writes its count of the same name as a quoted decimal.
  EXPECT_EQ(text(encode_ext_review_session_reply("s", "r", session)),
            "{\"source_id\":\"s\",\"review_id\":\"r\",\"receipt\":{\"path\":\"/d/kld-ext-1.kld-"
            "ext-session.json\",\"evidence_digest\":\"" +
                std::string(64, 'a') + "\",\"stored_bytes\":321,\"sha256\":\"" +
                std::string(64, 'b') + "\"}}");
  ExtRecoveryReceipt recovery;
  recovery.outcome = ExtRecoveryOutcome::CurrentCopy;
  recovery.logical_bytes = 5;
  recovery.returned_bytes = 5;
  recovery.stored_bytes = 5;
  recovery.path = "/d/out.bin";
  recovery.output_sha256 = std::string(64, 'c');
  const std::string t = text(encode_ext_recover_reply("s", "r", recovery));
  // The expected receipt comes from the recovery module's own writer, so the reply has to embed
  // that text unchanged.
  auto receipt = write_recovery_receipt(recovery);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(t, "{\"source_id\":\"s\",\"review_id\":\"r\",\"receipt\":" + *receipt + "}");
  // Checked literally as well, since the comparison above would still hold if the writer and the
  // reply both changed to a bare number.
  EXPECT_NE(t.find("\"stored_bytes\":\"5\""), std::string::npos);
}

// ---------------------------------------------------------------------------
// Decoders

const std::string SEL = R"({"evidence_digest":"d","row_id":"ext-evidence-v1:x"})";

// Builds a preview request in object form with one member changed. The value is raw JSON, so a
// text needs its own quotes, and "<drop>" leaves the member out. The unchanged members all decode,
// so a refusal comes from the one replaced. A key that matches none leaves the request as it was.
std::string preview_with(const std::string& replace_key, const std::string& value) {
  std::vector<std::pair<std::string, std::string>> members = {
      {"selection", SEL},       {"observation_id", "\"o\""},  {"mode", "\"Current\""},
      {"logical_offset", "\"0\""}, {"length", "4096"},        {"expected_sha256", "null"},
      {"acknowledge_unverified", "false"}};
  std::string out = "{";
  for (auto& [k, v] : members) {
    std::string val = v;
    if (k == replace_key) {
      if (value == "<drop>") continue;
      val = value;
    }
    // The comma depends on what has been written, not on the loop position, so dropping the first
    // member, `selection`, does not leave a comma right after the opening brace.
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + val;
  }
  return out + "}";
}

// Gives the refusal's text, or a marker when the request decoded, so a case that wrongly succeeds
// shows up as a readable mismatch.
template <class T>
std::string error_of(const ArgResult<T>& r) {
  return r ? std::string("<decoded>") : r.error().text();
}

TEST(ExtRequestDecode, PreviewRequestRefusals) {
  struct Case {
    const char* key;
    const char* value;
    const char* error;  // nullptr: decodes
  };
  // Each row changes one member. For `length`, 4294967295 is the largest u32 and decodes; one
  // more, or -1, is an integer out of range and reads "invalid value", while 1.0 and a quoted
  // number are of the wrong type and read "invalid type". Offsets and digests are texts that are
  // not checked for content here, so "not digits" and "abc" pass.
  const std::vector<Case> cases = {
      {"logical_offset", "0", "invalid type: integer `0`, expected a string"},
      {"logical_offset", "\"not digits\"", nullptr},
      {"logical_offset", "\"\"", nullptr},
      {"length", "4294967295", nullptr},
      {"length", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"length", "-1", "invalid value: integer `-1`, expected u32"},
      {"length", "1.0", "invalid type: floating point `1.0`, expected u32"},
      {"length", "\"4096\"", "invalid type: string \"4096\", expected u32"},
      {"expected_sha256", "<drop>", nullptr},
      {"expected_sha256", "\"abc\"", nullptr},
      {"acknowledge_unverified", "<drop>", "missing field `acknowledge_unverified`"},
      {"acknowledge_unverified", "null", "invalid type: null, expected a boolean"},
      {"mode", "\"current\"",
       "unknown variant `current`, expected one of `Current`, `DigestVerified`, "
       "`UnverifiedSalvage`"},
      {"mode", "{\"DigestVerified\":null}", nullptr},
      {"mode", "3", "invalid type: integer `3`, expected string or map"},
      {"selection", R"({"evidence_digest":"d","row_id":"r","extra":1})",
       "unknown field `extra`, expected `evidence_digest` or `row_id`"},
      {"selection", R"(["d","r"])", nullptr},
      {"selection", R"(["d"])", "invalid length 1, expected struct ExtPreviewSelection with 2 elements"},
      {"selection", "<drop>", "missing field `selection`"},
      {"selection", "\"d\"", "invalid type: string \"d\", expected struct ExtPreviewSelection"},
  };
  for (const Case& c : cases) {
    const auto r = decode_ext_preview_request(preview_with(c.key, c.value));
    // The null pointer has to be tested first, as comparing a string with a null character pointer
    // is undefined.
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.key << "=" << c.value << ": " << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.key << "=" << c.value;
    }
  }
  // The values of a good one, and the missing expected digest read as none.
  auto ok = decode_ext_preview_request(preview_with("length", "4294967295"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->length, 4294967295u);
  EXPECT_EQ(ok->selection.row_id, "ext-evidence-v1:x");
  EXPECT_FALSE(ok->expected_sha256);
  auto dropped = decode_ext_preview_request(preview_with("expected_sha256", "<drop>"));
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->expected_sha256);
  // The object form of a mode, its name as key with null as value, must give the same mode as the
  // plain text.
  auto mode = decode_ext_preview_request(preview_with("mode", "{\"DigestVerified\":null}"));
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->mode, ExtReadMode::DigestVerified);
}

TEST(ExtRequestDecode, PositionalForms) {
  // An array carries the members in table order, without names: selection, observation id, mode,
  // offset, length, expected digest, consent. The selection inside it may be an array too.
  const std::string seven = R"([["d","r"],"o","UnverifiedSalvage","12",5,null,true])";
  auto p = decode_ext_preview_request(seven);
  ASSERT_TRUE(p) << error_of(p);
  EXPECT_EQ(p->mode, ExtReadMode::UnverifiedSalvage);
  EXPECT_EQ(p->logical_offset, "12");
  EXPECT_EQ(p->length, 5u);
  EXPECT_TRUE(p->acknowledge_unverified);
  // Here the null is the sixth element and counts as one, so the missing element is the consent;
  // the message gives the number found, not the name of what is missing. The next case also leaves
  // out the null and is refused with 5.
  EXPECT_EQ(error_of(decode_ext_preview_request(R"([["d","r"],"o","Current","12",5,null])")),
            "invalid length 6, expected struct ExtPreviewRequest with 7 elements");
  EXPECT_EQ(error_of(decode_ext_preview_request(R"([["d","r"],"o","Current","12",5])")),
            "invalid length 5, expected struct ExtPreviewRequest with 7 elements");
  EXPECT_EQ(error_of(decode_ext_preview_request("7")),
            "invalid type: integer `7`, expected struct ExtPreviewRequest");

  // The recovery form has six elements: one number, logical_bytes, stands where the preview form
  // has the offset text and the length.
  auto six = decode_ext_recover_request(R"([["d","r"],"o","Current",9,"ab",false])");
  ASSERT_TRUE(six) << error_of(six);
  EXPECT_EQ(six->logical_bytes, 9u);
  EXPECT_EQ(six->expected_sha256, "ab");
  EXPECT_EQ(error_of(decode_ext_recover_request(R"([["d","r"],"o","Current",9,"ab"])")),
            "invalid length 5, expected struct ExtRecoverRequest with 6 elements");

  auto sel = decode_ext_preview_selection(R"(["d","r"])");
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->evidence_digest, "d");
  // Too many elements give another message than too few: three here read "expected fewer elements
  // in array", while one element is answered with the record's name and its count of 2.
  EXPECT_EQ(error_of(decode_ext_preview_selection(R"(["d","r","x"])")),
            "invalid length 3, expected fewer elements in array");
}

TEST(ExtRequestDecode, RecoverRequestAndSelection) {
  // The closing brace is left off so that each case can append members of its own before ending
  // the object.
  const std::string base =
      R"({"selection":["d","r"],"observation_id":"o","mode":"Current","logical_bytes":4294967295,"acknowledge_unverified":false)";
  auto ok = decode_ext_recover_request(base + "}");
  ASSERT_TRUE(ok) << error_of(ok);
  EXPECT_EQ(ok->logical_bytes, 4294967295u);
  EXPECT_FALSE(ok->expected_sha256);
  // `length` belongs to the preview request alone. The members listed in the message follow the
  // order of the recovery table.
  EXPECT_EQ(error_of(decode_ext_recover_request(base + ",\"length\":1}")),
            "unknown field `length`, expected one of `selection`, `observation_id`, `mode`, "
            "`logical_bytes`, `expected_sha256`, `acknowledge_unverified`");
  EXPECT_EQ(error_of(decode_ext_recover_request(
                R"({"selection":["d","r"],"observation_id":"o","mode":"Current","logical_bytes":"1","acknowledge_unverified":false})")),
            "invalid type: string \"1\", expected u32");
  // Missing members are named in table order.
  EXPECT_EQ(error_of(decode_ext_recover_request("{}")), "missing field `selection`");
  // Three required members are absent here, observation_id, logical_bytes and
  // acknowledge_unverified; the one that stands earliest in the table is reported.
  EXPECT_EQ(error_of(decode_ext_recover_request(R"({"selection":["d","r"],"mode":"Current"})")),
            "missing field `observation_id`");
  EXPECT_EQ(error_of(decode_ext_preview_selection(R"({"row_id":"r"})")),
            "missing field `evidence_digest`");
  EXPECT_EQ(error_of(decode_ext_preview_selection(R"({"evidence_digest":"d","row_id":"r","x":0})")),
            "unknown field `x`, expected `evidence_digest` or `row_id`");
  // Any text is taken as it is: the checks come later.
  auto any = decode_ext_preview_selection(R"({"evidence_digest":"","row_id":"\u0000"})");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->row_id, std::string(1, '\0'));
  // Malformed text is refused as such, and nothing is kept.
  EXPECT_FALSE(decode_ext_preview_selection(R"({"evidence_digest":"d",)"));
}

}  // namespace
}  // namespace kld::app
