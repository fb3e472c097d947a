/*
 * Checks the JSON records of recovery candidates: their exact written text, the forms the reader
 * takes and the wording of its errors. Most tests write a value with text_of, read it back with
 * read_all and compare, or pass a faulty text to error_of, which answers "ok" when the reading
 * succeeds. Helpers build sample records that several tests share, so changing a helper changes
 * the texts expected of it. Generated candidates and file times are also compared with answers
 * from a Python oracle. The last test checks the byte budgets of cache values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/records/candidate_records.h"
#include "engine/records/evidence_records.h"
#include "engine/records/fs_records.h"
#include "engine/records/health_records.h"
#include "engine/records/json_values.h"
#include "engine/records/test_support.h"

namespace kld::engine {
namespace {

using namespace zephrin::fs;
using testing::ChunkedSource;
using testing::error_of;
using testing::read_all;
using testing::run_oracle;
using testing::text_of;

// ---------------------------------------------------------------------------
// File-system kind and object id

TEST(FileSystemKind, TextsAndBothForms) {
  // The index is cast to the enum, so this holds only while FILE_SYSTEM_KIND_TEXTS lists the texts
  // in the order of the enum's values.
  for (std::size_t i = 0; i < FILE_SYSTEM_KIND_TEXTS.size(); ++i) {
    const auto kind = static_cast<FileSystemKind>(i);
    const std::string quoted = "\"" + std::string(FILE_SYSTEM_KIND_TEXTS[i]) + "\"";
    EXPECT_EQ(text_of(kind), quoted);
    EXPECT_EQ(read_all(quoted, read_file_system_kind), kind);
  }
  // The loop takes its texts from the table and would accept a misspelled one. These literals pin
  // the spelling itself. The second shows the other form of a plain variant: an object with the
  // variant as its one key and null as its value.
  EXPECT_EQ(read_all("\"ex-fat\"", read_file_system_kind), FileSystemKind::ExFat);
  EXPECT_EQ(read_all("{ \"hfs-plus\" : null }", read_file_system_kind), FileSystemKind::HfsPlus);
  const std::string all =
      "expected one of `ntfs`, `fat12`, `fat16`, `fat32`, `ex-fat`, `ext`, `hfs`, `hfs-plus`, "
      "`apfs`, `unknown`";
  // Names match exactly: neither a missing hyphen nor another case is forgiven, and the error
  // quotes the text as it was given.
  EXPECT_EQ(error_of("\"exfat\"", read_file_system_kind), "unknown variant `exfat`, " + all);
  EXPECT_EQ(error_of("\"exFAT\"", read_file_system_kind), "unknown variant `exFAT`, " + all);
  EXPECT_EQ(error_of("{\"hfs-plus\":1}", read_file_system_kind),
            "invalid type: integer `1`, expected unit");
  // The object form takes exactly one key. Two keys, no key or a bare number give the same short
  // error, while input that ends too early is reported as an EOF.
  EXPECT_EQ(error_of("{\"ntfs\":null,\"fat12\":null}", read_file_system_kind), "expected value");
  EXPECT_EQ(error_of("{}", read_file_system_kind), "expected value");
  EXPECT_EQ(error_of("4", read_file_system_kind), "expected value");
  EXPECT_EQ(error_of("", read_file_system_kind), "EOF while parsing a value");
  EXPECT_EQ(error_of("{\"ntfs\":null", read_file_system_kind), "EOF while parsing an object");
  EXPECT_EQ(file_system_kind_from_text("HFS+").error().text(), "unknown variant `HFS+`, " + all);
}

// The tag `filesystem` comes first in the written text, and the members after it depend on the
// variant. An NTFS id without a stream still writes "stream":null. Stored ids depend on these
// texts staying as they are.
TEST(ObjectId, WrittenForms) {
  EXPECT_EQ(text_of(FileSystemObjectId{NtfsObject{5, 2, std::nullopt}}),
            R"({"filesystem":"ntfs","record":5,"sequence":2,"stream":null})");
  EXPECT_EQ(text_of(FileSystemObjectId{NtfsObject{5, 2, "Zone.Identifier"}}),
            R"({"filesystem":"ntfs","record":5,"sequence":2,"stream":"Zone.Identifier"})");
  EXPECT_EQ(text_of(FileSystemObjectId{FatObject{512}}),
            R"({"filesystem":"fat","entry_offset":512})");
  EXPECT_EQ(text_of(FileSystemObjectId{ExFatObject{96}}),
            R"({"filesystem":"ex-fat","entry_offset":96})");
  EXPECT_EQ(text_of(FileSystemObjectId{ExtObject{12, 7}}),
            R"({"filesystem":"ext","inode":12,"generation":7})");
  EXPECT_EQ(text_of(FileSystemObjectId{CarvedObject{4096, "jpeg", "jpg"}}),
            R"({"filesystem":"carved","offset":4096,"type_id":"jpeg","extension":"jpg"})");
}

// Runs one table of accepted and refused texts. In an object the tag may stand anywhere, even
// last, and unknown members are skipped. In an array the tag comes first and counts as an element,
// so `ntfs` needs 4 and `fat` 2. `stream` may be missing from an object, but not from an array.
TEST(ObjectId, ReadingTable) {
  const FileSystemObjectId ntfs52 = NtfsObject{5, 2, std::nullopt};
  // A row sets either `want` or `error`. With `want` set, `error` is nullptr and is not looked at.
  struct Case {
    const char* text;
    std::optional<FileSystemObjectId> want;
    const char* error;
  } cases[] = {
      {R"({"record":5,"sequence":2,"filesystem":"ntfs"})", ntfs52, nullptr},
      {R"(["ntfs",5,2,null])", ntfs52, nullptr},
      {R"(["ntfs",5,2,"s"])", NtfsObject{5, 2, "s"}, nullptr},
      {R"({"filesystem":"ntfs","record":5,"sequence":2,"stream":""})", NtfsObject{5, 2, ""},
       nullptr},
      {R"(["ntfs",5,2])", std::nullopt,
       "invalid length 3, expected `ntfs` object id with 4 elements"},
      {R"(["ntfs",5,2,null,0])", std::nullopt,
       "invalid length 5, expected `ntfs` object id with 4 elements"},
      {"[]", std::nullopt, "missing field `filesystem`"},
      {R"(["fat"])", std::nullopt, "invalid length 1, expected `fat` object id with 2 elements"},
      {R"(["fat",512])", FatObject{512}, nullptr},
      {R"(["ex-fat",512])", ExFatObject{512}, nullptr},
      {R"(["ext",1,2])", ExtObject{1, 2}, nullptr},
      {R"(["carved",1,"png","png"])", CarvedObject{1, "png", "png"}, nullptr},
      {R"([5,"ntfs"])", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"filesystem":"ntfs","filesystem":"ntfs","record":5,"sequence":2})", std::nullopt,
       "duplicate field `filesystem`"},
      {R"({"filesystem":"NTFS","record":5,"sequence":2})", std::nullopt,
       "unknown variant `NTFS`, expected one of `ntfs`, `fat`, `ex-fat`, `ext`, `carved`"},
      {R"({"filesystem":"exfat","entry_offset":0})", std::nullopt,
       "unknown variant `exfat`, expected one of `ntfs`, `fat`, `ex-fat`, `ext`, `carved`"},
      {R"({"entry_offset":512})", std::nullopt, "missing field `filesystem`"},
      {R"("ntfs:5-2")", std::nullopt,
       "invalid type: string `ntfs:5-2`, expected a file-system object id"},
      {"null", std::nullopt, "invalid type: null, expected a file-system object id"},
      {R"({"filesystem":"fat","entry_offset":512,"inode":7,"note":{"a":[1]}})", FatObject{512},
       nullptr},
      {R"({"note":{"a":[1,{"b":null}]},"inode":7,"entry_offset":512,"filesystem":"fat"})",
       FatObject{512}, nullptr},
      {R"({"filesystem":"fat","entry_offset":512,"entry_offset":512})", std::nullopt,
       "duplicate field `entry_offset`"},
      {R"({"entry_offset":512,"entry_offset":512,"filesystem":"fat"})", std::nullopt,
       "duplicate field `entry_offset`"},
      {R"({"filesystem":"ntfs","record":5,"sequence":65536})", std::nullopt,
       "invalid value: integer `65536`, expected u16"},
      {R"({"filesystem":"ext","inode":4294967296,"generation":0})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"filesystem":"ntfs","record":-1,"sequence":0})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"filesystem":"carved","offset":5.0,"type_id":"","extension":""})", std::nullopt,
       "invalid type: floating point `5.0`, expected u64"},
      {R"({"filesystem":"carved","offset":0,"type_id":"","extension":""})", CarvedObject{0, "", ""},
       nullptr},
      {R"({"filesystem":"carved","offset":0,"type_id":""})", std::nullopt,
       "missing field `extension`"},
      {R"({"filesystem":"ntfs","sequence":2})", std::nullopt, "missing field `record`"},
      {R"({"filesystem":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"filesystem":"ntfs","record":5,"sequence":2,"stream":7})", std::nullopt,
       "invalid type: integer `7`, expected a string"},
  };
  // Repeats the table with the input handed over in different chunk sizes, since the result must
  // not depend on where a text happens to be split.
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
    for (const auto& c : cases) {
      auto got = read_all(c.text, read_file_system_object_id, chunk);
      if (c.want) {
        // Stops before *got is used, which would be undefined on a failed read.
        ASSERT_TRUE(got) << c.text << ": " << got.error();
        EXPECT_EQ(*got, *c.want) << c.text;
        // Every id read back from its written text is equal.
        EXPECT_EQ(read_all(text_of(*got), read_file_system_object_id), *got);
      } else {
        ASSERT_FALSE(got) << c.text;
        // got.error() also carries the line and column, as the next test shows, so the bare
        // message comes from error_of. That call gets no chunk size; for a refused row the chunked
        // read above checks the refusal itself.
        EXPECT_EQ(error_of(c.text, read_file_system_object_id), c.error) << c.text;
      }
    }
  }
}

TEST(ObjectId, HeldMemberErrorsKeepTheirPosition) {
  // The record member is held until the tag is known, and its error still
  // points into line 2.
  EXPECT_EQ(read_all("{\"sequence\":2,\n  \"record\": -1,\n\"filesystem\":\"ntfs\"}",
                     read_file_system_object_id)
                .error(),
            "invalid value: integer `-1`, expected u64 at line 2 column 14");
}

TEST(ObjectId, EqualityAndHash) {
  // A missing stream and an empty one are different ids. They must stay apart in the written text,
  // in the comparison and in cache keys.
  const FileSystemObjectId none = NtfsObject{5, 2, std::nullopt};
  const FileSystemObjectId empty = NtfsObject{5, 2, ""};
  EXPECT_FALSE(file_system_object_id_eq(none, empty));
  // The same offset in FAT and exFAT names two different objects, so the variant takes part in the
  // comparison and, below, in the hash.
  EXPECT_FALSE(file_system_object_id_eq(FatObject{512}, ExFatObject{512}));
  EXPECT_TRUE(file_system_object_id_eq(CarvedObject{1, "a", "b"}, CarvedObject{1, "a", "b"}));
  EXPECT_FALSE(file_system_object_id_eq(CarvedObject{1, "a", "b"}, CarvedObject{1, "a", "c"}));
  // Equal ids must hash alike, or a hash lookup would miss them. Unequal hashes are no general
  // promise; the next check pins them for this one pair, which differs in the variant alone.
  EXPECT_EQ(hash_file_system_object_id(CarvedObject{1, "a", "b"}),
            hash_file_system_object_id(CarvedObject{1, "a", "b"}));
  EXPECT_NE(hash_file_system_object_id(FatObject{512}),
            hash_file_system_object_id(ExFatObject{512}));
  // Both numbers and the object id take part in the comparison; the two unequal cases change one
  // part at a time.
  EXPECT_TRUE(cache_object_key_eq({none, 1, 2}, {none, 1, 2}));
  EXPECT_FALSE(cache_object_key_eq({none, 1, 2}, {none, 1, 3}));
  EXPECT_FALSE(cache_object_key_eq({none, 1, 2}, {empty, 1, 2}));
}

// ---------------------------------------------------------------------------
// Health, validation, type

TEST(Health, GoldenUnknownVerdict) {
  // The verdict given before any assessment: likelihood and confidence 0, category "unknown", and
  // the given text as its one reason, marked as not positive. It is compared as exact text and
  // then read back.
  const auto h = unassessed_health("Metadata only; allocation and content validation deferred");
  const std::string golden =
      R"({"likelihood":0,"confidence":0,"category":"unknown","reasons":[{"positive":false,"text":"Metadata only; allocation and content validation deferred"}]})";
  EXPECT_EQ(text_of(h), golden);
  EXPECT_EQ(read_all(golden, read_recovery_health), h);
}

TEST(Health, ReadingTable) {
  // The array form goes by position: likelihood, confidence, category, reasons. Writing the value
  // again gives the object form, so the array is accepted as input but not produced here.
  auto h = read_all(R"([90,75,"very_good",[]])", read_recovery_health);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->category, HealthCategory::VeryGood);
  EXPECT_TRUE(h->reasons.empty());
  EXPECT_EQ(text_of(*h),
            R"({"likelihood":90,"confidence":75,"category":"very_good","reasons":[]})");

  // Holds the other members and the closing brace, so that the cases below vary the start of the
  // object only and any error comes from there.
  const std::string tail = R"(,"confidence":1,"category":"good","reasons":[]})";
  // 255 is accepted: the reader checks that the number fits u8, not that it is a sensible
  // percentage. 256 and -1 fall just outside.
  EXPECT_EQ(error_of(R"({"likelihood":255)" + tail, read_recovery_health), "ok");
  EXPECT_EQ(error_of(R"({"likelihood":256)" + tail, read_recovery_health),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(error_of(R"({"likelihood":-1)" + tail, read_recovery_health),
            "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(error_of(R"({"likelihood":"5")" + tail, read_recovery_health),
            "invalid type: string `5`, expected u8");
  // An unknown key is skipped, whereas a known key given twice is an error even when both values
  // agree.
  EXPECT_EQ(error_of(R"({"score":5,"likelihood":5)" + tail, read_recovery_health), "ok");
  EXPECT_EQ(error_of(R"({"likelihood":5,"likelihood":5)" + tail, read_recovery_health),
            "duplicate field `likelihood`");
  EXPECT_EQ(error_of(R"({"likelihood":5,"confidence":1,"reasons":[]})", read_recovery_health),
            "missing field `category`");
  EXPECT_EQ(error_of(R"({"likelihood":5,"confidence":1,"category":"good","reasons":{}})",
                     read_recovery_health),
            "invalid type: map, expected a sequence");
  // Three and five elements both fail: an array must match the member count exactly, and the error
  // states the length it found.
  EXPECT_EQ(error_of(R"([1,2,"good"])", read_recovery_health),
            "invalid length 3, expected struct RecoveryHealth with 4 elements");
  EXPECT_EQ(error_of(R"([1,2,"good",[],5])", read_recovery_health),
            "invalid length 5, expected struct RecoveryHealth with 4 elements");

  // Variant names are lower case with underscores here, unlike the hyphens of the file-system
  // kinds. The error lists them in this order.
  const std::string cats =
      "expected one of `unrecoverable`, `very_poor`, `poor`, `good`, `very_good`, `excellent`, "
      "`unknown`";
  EXPECT_EQ(error_of("\"Good\"", deserialize_health_category), "unknown variant `Good`, " + cats);
  EXPECT_EQ(read_all("{\"good\":null}", deserialize_health_category), HealthCategory::Good);
  EXPECT_EQ(read_all("{ \"good\" : null }", deserialize_health_category), HealthCategory::Good);
  EXPECT_EQ(error_of("{\"good\":1}", deserialize_health_category),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(error_of("{\"good\":null,\"poor\":null}", deserialize_health_category),
            "expected value");

  EXPECT_EQ(error_of(R"({"name":"PNG signature","passed":true})", read_validation_check),
            "missing field `detail`");
  // A number does not stand in for a boolean, not even 1.
  EXPECT_EQ(error_of(R"({"positive":1,"text":"x"})", read_health_reason),
            "invalid type: integer `1`, expected a boolean");
  // The array form also works for nested records: the outer pair is status and checks, and the
  // inner triple is name, passed and detail. The text written afterwards uses objects at both
  // levels.
  auto v = read_all(R"(["damaged",[["Chunk CRC32",false,"mismatch"]]])", read_validation_result);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v,
            (ValidationResult{ValidationStatus::Damaged, {{"Chunk CRC32", false, "mismatch"}}}));
  EXPECT_EQ(
      text_of(*v),
      R"({"status":"damaged","checks":[{"name":"Chunk CRC32","passed":false,"detail":"mismatch"}]})");
  EXPECT_EQ(text_of(FileTypeDetection{"jpeg", "JPEG image", "jpg"}),
            R"({"id":"jpeg","name":"JPEG image","extension":"jpg"})");
}

// ---------------------------------------------------------------------------
// Evidence

ExtentEvidence plain_extents() {
  // A complete, known layout of one extent with three clusters at offset 4096. The evidence tests
  // build on it, and its written text is spelled out in the next test, so a new value here has to
  // be carried over there.
  ExtentEvidence e;
  e.layout_start = 4096;
  e.resident = false;
  e.complete = true;
  e.extent_count = 1;
  e.total_clusters = 3;
  e.expected_clusters = 3;
  e.chain_known = true;
  return e;
}

TEST(Evidence, ExtentKeysAndTheirLeftOutMembers) {
  // Fifteen keys are written for plain extents. Three more, lznt1_layout, lznt1_read_error and
  // unsupported_encoding, appear only when they are set, which keeps the common text short. The
  // read back shows that leaving them out loses nothing.
  ExtentEvidence e = plain_extents();
  const std::string fifteen =
      R"({"layout_start":4096,"layout_contiguous":false,"resident":false,"complete":true,"extent_count":1,"total_clusters":3,"expected_clusters":3,"sparse":false,"compressed":false,"encrypted":false,"chain_known":true,"heuristic":false,"start_inferred":false,"stale":false,"unreadable_bytes":0})";
  EXPECT_EQ(text_of(e), fifteen);
  EXPECT_EQ(read_all(fifteen, read_extent_evidence), e);
  e.compressed = true;
  e.lznt1_layout = LayoutDigest{};
  // Fills the digest with 0, 8, 16 and so on up to 31 * 8 = 248. The 32 values differ and fit a
  // byte, so swapped or lost elements would show.
  for (std::size_t i = 0; i < 32; ++i) (*e.lznt1_layout)[i] = static_cast<std::uint8_t>(i * 8);
  e.lznt1_read_error = true;
  e.unsupported_encoding = true;
  // The three extra keys stand between "compressed" and "encrypted"; the search below covers that
  // whole stretch and so pins their place.
  const std::string eighteen = text_of(e);
  EXPECT_NE(
      eighteen.find(
          R"("compressed":true,"lznt1_layout":[0,8,16,24,32,40,48,56,64,72,80,88,96,104,112,120,128,136,144,152,160,168,176,184,192,200,208,216,224,232,240,248],"lznt1_read_error":true,"unsupported_encoding":true,"encrypted":false)"),
      std::string::npos)
      << eighteen;
  EXPECT_EQ(read_all(eighteen, read_extent_evidence), e);

  // A null digest reads as none. The text also leaves out members such as layout_start, stale and
  // unreadable_bytes, which shows that the reader supplies defaults for them.
  EXPECT_EQ(
      read_all(
          R"({"lznt1_layout":null,"resident":true,"complete":true,"extent_count":0,"sparse":false,"compressed":false,"encrypted":false,"chain_known":false,"heuristic":false,"start_inferred":false})",
          read_extent_evidence)
          ->lznt1_layout,
      std::nullopt);
  // A member with a default may be missing, but once it is present it needs a real boolean; null
  // is not taken as the default.
  EXPECT_EQ(error_of(R"({"lznt1_read_error":null,"resident":true})", read_extent_evidence),
            "invalid type: null, expected a boolean");
  // An array gives the three optional keys fixed places: the null after the ninth element is the
  // digest, followed by its two flags. Only the last two members, stale and unreadable_bytes, may
  // be left off, hence 16 to 18 elements.
  const std::string sixteen =
      R"([null,false,true,true,0,null,null,false,false,null,false,false,false,false,false,false])";
  auto a = read_all(sixteen, read_extent_evidence);
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(a->stale);
  EXPECT_EQ(a->unreadable_bytes, 0u);
  EXPECT_EQ(
      error_of(
          R"([null,false,true,true,0,null,null,false,false,null,false,false,false,false,false])",
          read_extent_evidence),
      "invalid length 15, expected struct ExtentEvidence with 16 to 18 elements");
  // With 18 elements the last two are read: stale is true and unreadable_bytes is 7.
  EXPECT_EQ(
      read_all(
          R"([null,false,true,true,0,null,null,false,false,null,false,false,false,false,false,false,true,7])",
          read_extent_evidence)
          ->unreadable_bytes,
      7u);
  // 4294967296 is 2^32, one more than u32 holds. The object lacks required members too, yet the
  // bad value is what gets reported, because it is met before the object ends. The largest u32
  // passes in the next case.
  EXPECT_EQ(error_of(R"({"extent_count":4294967296})", read_extent_evidence),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(
      error_of(
          R"({"resident":true,"complete":true,"extent_count":4294967295,"sparse":false,"compressed":false,"encrypted":false,"chain_known":false,"heuristic":false,"start_inferred":false})",
          read_extent_evidence),
      "ok");
  EXPECT_EQ(error_of(R"({"lznt1_layout":[1,2]})", read_extent_evidence),
            "invalid length 2, expected an array of 32 bytes");
  // The text starts with one 0 and the loop adds n - 1 more, giving 31 and 33 elements: one too
  // few and one too many for the digest.
  for (int n : {31, 33}) {
    std::string t = "{\"lznt1_layout\":[0";
    for (int i = 1; i < n; ++i) t += ",0";
    EXPECT_EQ(error_of(t + "]}", read_extent_evidence),
              "invalid length " + std::to_string(n) + ", expected an array of 32 bytes");
  }
  // Here the count is right, 256 and 31 zeros making 32, so the error can only come from the value
  // that does not fit a byte.
  std::string big = "{\"lznt1_layout\":[256";
  for (int i = 0; i < 31; ++i) big += ",0";
  EXPECT_EQ(error_of(big + "]}", read_extent_evidence),
            "invalid value: integer `256`, expected u8");
}

// A base record for a file known from file-system metadata. The braced lists go by member order:
// 100 is the logical size, and the allocation's 3, 3, 0, 0 are total, free, allocated and unknown
// clusters, matching the three clusters of plain_extents. Reordering members of the same type
// would silently change what is set.
RecoveryEvidence sample_evidence() {
  RecoveryEvidence e;
  e.metadata = {true, true, true, true, true, 100, true};
  e.extents = plain_extents();
  e.allocation = {3, 3, 0, 0, true};
  e.content.bytes_examined = 100;
  e.storage = {StorageDeviceKind::Image, std::nullopt, std::nullopt, false};
  return e;
}

TEST(Evidence, DefaultsEnumsAndArrays) {
  const RecoveryEvidence e = sample_evidence();
  std::string text = text_of(e);
  EXPECT_TRUE(
      text.starts_with(R"({"metadata_only":false,"source":"filesystem_metadata","metadata":)"));
  // Without the two members with defaults it reads the same.
  const std::string without = "{" + text.substr(text.find("\"metadata\":"));
  EXPECT_EQ(read_all(without, read_recovery_evidence), e);
  // `diagnostics` is the last member, so cutting from its comma and adding a brace gives a
  // well-formed object that lacks just this key. An empty list has to be written out; it is not
  // assumed.
  EXPECT_EQ(error_of(text.substr(0, text.find(",\"diagnostics\"")) + "}", read_recovery_evidence),
            "missing field `diagnostics`");
  // Null is refused for both members with defaults, but with different messages: the boolean names
  // the type it got, while the enum reports the general "expected value".
  EXPECT_EQ(error_of(R"({"metadata_only":null})", read_recovery_evidence),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(error_of(R"({"source":null})", read_recovery_evidence), "expected value");

  // The five middle records in their written order, joined by commas, for use in the array forms
  // below.
  const std::string parts = text_of(e.metadata) + "," + text_of(e.extents) + "," +
                            text_of(e.allocation) + "," + text_of(e.content) + "," +
                            text_of(e.storage);
  // The full array has 8 elements: the two leading members, the five records and an empty
  // diagnostics list. The nested records may stay objects inside an array.
  EXPECT_EQ(read_all("[false,\"filesystem_metadata\"," + parts + ",[]]", read_recovery_evidence),
            e);
  // In an array the defaults cannot be skipped. Without the two leading members, the metadata
  // object lands in the place of the boolean metadata_only and is refused there.
  EXPECT_EQ(error_of("[" + parts + "]", read_recovery_evidence),
            "invalid type: map, expected a boolean");
  EXPECT_EQ(error_of("[false,\"journal\"," + text_of(e.metadata) + "," + text_of(e.extents) + "]",
                     read_recovery_evidence),
            "invalid length 4, expected struct RecoveryEvidence with 8 elements");

  // The severity is read in both enum forms, as a string and as a one-key object. A shortened or
  // capitalised name is refused.
  EXPECT_EQ(read_all(R"({"severity":"warning","message":"m"})", read_recovery_diagnostic)->severity,
            DiagnosticSeverity::Warning);
  EXPECT_EQ(read_all(R"({"severity":{"warning":null},"message":"m"})", read_recovery_diagnostic)
                ->severity,
            DiagnosticSeverity::Warning);
  EXPECT_EQ(error_of(R"({"severity":"warn","message":"m"})", read_recovery_diagnostic),
            "unknown variant `warn`, expected one of `info`, `warning`");
  EXPECT_EQ(error_of(R"({"severity":"Warning","message":"m"})", read_recovery_diagnostic),
            "unknown variant `Warning`, expected one of `info`, `warning`");
  EXPECT_EQ(
      error_of(R"({"device_kind":"block-device","trim_state_known":false})", read_storage_evidence),
      "unknown variant `block-device`, expected one of `image`, `block_device`, `unknown`");
  // Absent `rotational` and `trim_supported` read as none, which differs from false: the device's
  // answer is unknown. Writing brings both keys back as null.
  auto s =
      read_all(R"({"device_kind":"block_device","trim_state_known":true})", read_storage_evidence);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s,
            (StorageEvidence{StorageDeviceKind::BlockDevice, std::nullopt, std::nullopt, true}));
  EXPECT_EQ(
      text_of(*s),
      R"({"device_kind":"block_device","rotational":null,"trim_supported":null,"trim_state_known":true})");

  // A whole number is accepted for the ratio and becomes 1.0, although the integer members refuse
  // 5.0 in the other direction.
  auto c = read_all(R"({"zero_block_ratio":1,"bytes_examined":0,"head_is_zero":false})",
                    read_content_evidence);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->zero_block_ratio, 1.0);
  // Five optional members may be null here, yet all seven places must be filled; the next case
  // drops the last null and fails on the length.
  EXPECT_EQ(read_all(R"([null,null,null,null,0,false,null])", read_content_evidence),
            ContentEvidence{});
  EXPECT_EQ(error_of(R"([null,null,null,null,0,false])", read_content_evidence),
            "invalid length 6, expected struct ContentEvidence with 7 elements");
  // JSON has no NaN, so the writer puts null in its place and the text stays valid.
  ContentEvidence nan;
  nan.zero_block_ratio = std::nan("");
  EXPECT_NE(text_of(nan).find("\"zero_block_ratio\":null"), std::string::npos);
  ContentEvidence full;
  full.detected_type = FileTypeDetection{"png", "PNG image", "png"};
  full.validation = ValidationResult{ValidationStatus::Valid, {{"PNG signature", true, "present"}}};
  // 0.015625 is 1/64 and exact in binary, so its decimal text needs no rounding and can be
  // compared literally.
  full.zero_block_ratio = 0.015625;
  full.bytes_examined = 262144;
  full.zero_assessment = ZeroAssessment::ContradictsFormat;
  EXPECT_EQ(
      text_of(full),
      R"({"detected_type":{"id":"png","name":"PNG image","extension":"png"},"expected_type":null,"validation":{"status":"valid","checks":[{"name":"PNG signature","passed":true,"detail":"present"}]},"zero_block_ratio":0.015625,"bytes_examined":262144,"head_is_zero":false,"zero_assessment":"contradicts_format"})");
  EXPECT_EQ(read_all(text_of(full), read_content_evidence), full);
}

// ---------------------------------------------------------------------------
// The candidate

RecoveryCandidate carved_candidate() {
  // The candidate behind the golden text and the edits in the reading tests. The offset 1048576
  // stands in the object id, the layout start and the diagnostic, and the size 20480 in the
  // candidate and its metadata. A change here must be made in the golden text and in the strings
  // that the tests search for.
  RecoveryCandidate c;
  c.id = *parse_uuid_text("0f5e6d7c-8b9a-4a1b-8c2d-3e4f5a6b7c8d");
  c.source_id = *parse_uuid_text("11111111-2222-4333-8444-555555555555");
  c.filesystem = FileSystemKind::Ntfs;
  c.filesystem_object = CarvedObject{1048576, "jpeg", "jpg"};
  c.path_uncertain = true;
  c.logical_size = 20480;
  c.deleted = true;
  c.evidence.source = EvidenceSource::FileCarving;
  c.evidence.metadata.logical_size_available = true;
  c.evidence.metadata.logical_size = 20480;
  c.evidence.extents.layout_start = 1048576;
  c.evidence.extents.layout_contiguous = true;
  c.evidence.extents.complete = true;
  c.evidence.extents.extent_count = 1;
  c.evidence.diagnostics.push_back(
      {DiagnosticSeverity::Info, "Carved from volume offset 1048576: JPEG signature"});
  c.health.likelihood = 72;
  c.health.confidence = 60;
  c.health.category = HealthCategory::Good;
  c.health.reasons.push_back({true, "The size was determined from the file structure"});
  return c;
}

// Pins the whole nested text of a candidate, key order and nulls included. The reader must then
// rebuild an equal candidate from it at several chunk sizes.
TEST(Candidate, GoldenCarvedCandidate) {
  const std::string golden =
      R"({"id":"0f5e6d7c-8b9a-4a1b-8c2d-3e4f5a6b7c8d","source_id":"11111111-2222-4333-8444-555555555555","filesystem":"ntfs","filesystem_object":{"filesystem":"carved","offset":1048576,"type_id":"jpeg","extension":"jpg"},"original_name":null,"original_path":null,"path_uncertain":true,"logical_size":20480,"deleted":true,"timestamps":{"created":null,"modified":null,"accessed":null,"created_iso":null,"modified_iso":null,"accessed_iso":null},"evidence":{"metadata_only":false,"source":"file_carving","metadata":{"valid_record":false,"filename_available":false,"original_parent_available":false,"parent_reference_valid":false,"logical_size_available":true,"logical_size":20480,"timestamps_available":false},"extents":{"layout_start":1048576,"layout_contiguous":true,"resident":false,"complete":true,"extent_count":1,"total_clusters":null,"expected_clusters":null,"sparse":false,"compressed":false,"encrypted":false,"chain_known":false,"heuristic":false,"start_inferred":false,"stale":false,"unreadable_bytes":0},"allocation":{"clusters_total":0,"clusters_free":0,"clusters_allocated":0,"clusters_unknown":0,"map_available":false},"content":{"detected_type":null,"expected_type":null,"validation":null,"zero_block_ratio":null,"bytes_examined":0,"head_is_zero":false,"zero_assessment":null},"storage":{"device_kind":"unknown","rotational":null,"trim_supported":null,"trim_state_known":false},"diagnostics":[{"severity":"info","message":"Carved from volume offset 1048576: JPEG signature"}]},"health":{"likelihood":72,"confidence":60,"category":"good","reasons":[{"positive":true,"text":"The size was determined from the file structure"}]}})";
  const RecoveryCandidate c = carved_candidate();
  EXPECT_EQ(text_of(c), golden);
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{13}}) {
    EXPECT_EQ(read_all(golden, read_recovery_candidate, chunk), c);
  }
}

TEST(Candidate, ReadingTable) {
  const RecoveryCandidate c = carved_candidate();
  const std::string text = text_of(c);
  auto without = [&](std::initializer_list<const char*> keys) {
    // Drops members from the top-level object (their values hold no commas
    // at the top level for these keys).
    std::string t = text;
    // A key is found together with the comma in front of it, so the first member, `id`, cannot be
    // dropped this way. For original_name the erased part is the comma, the key and its null, up
    // to the next comma and quote.
    for (const char* k : keys) {
      const std::string key = std::string(",\"") + k + "\":";
      const auto at = t.find(key);
      const auto end = t.find(",\"", at + key.size());
      t.erase(at, end - at);
    }
    return t;
  };
  // These three members are optional and read as none when their keys are missing.
  EXPECT_EQ(
      read_all(without({"original_name", "original_path", "logical_size"}), read_recovery_candidate)
          ->logical_size,
      std::nullopt);
  EXPECT_EQ(error_of(without({"deleted"}), read_recovery_candidate), "missing field `deleted`");
  // With two required members gone, the error names `source_id`, which comes before `deleted` in
  // the record.
  EXPECT_EQ(error_of(without({"deleted", "source_id"}), read_recovery_candidate),
            "missing field `source_id`");
  EXPECT_EQ(error_of(without({"timestamps"}), read_recovery_candidate),
            "missing field `timestamps`");

  // Replaces the first match only, and that matters: "logical_size":20480 also occurs later in the
  // evidence, and the edit should hit the candidate's own member. `from` must occur in the text,
  // as replace throws when given npos.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string id_text = "\"id\":\"0f5e6d7c-8b9a-4a1b-8c2d-3e4f5a6b7c8d\"";
  // Upper case, no hyphens, braces and the urn prefix name the same UUID. Writing returns to the
  // lower-case hyphenated form, so the text afterwards equals the original whichever spelling came
  // in.
  for (const char* form : {"\"id\":\"0F5E6D7C-8B9A-4A1B-8C2D-3E4F5A6B7C8D\"",
                           "\"id\":\"0f5e6d7c8b9a4a1b8c2d3e4f5a6b7c8d\"",
                           "\"id\":\"{0f5e6d7c-8b9a-4a1b-8c2d-3e4f5a6b7c8d}\"",
                           "\"id\":\"urn:uuid:0f5e6d7c-8b9a-4a1b-8c2d-3e4f5a6b7c8d\""}) {
    auto got = read_all(replaced(id_text, form), read_recovery_candidate);
    ASSERT_TRUE(got) << form << got.error();
    EXPECT_EQ(*got, c);
    EXPECT_EQ(text_of(*got), text);
  }
  // The last group is one digit short. Text that is no UUID is an invalid value, whereas the
  // number in the next case is an invalid type.
  EXPECT_EQ(error_of(replaced(id_text, "\"id\":\"0f5e6d7c-8b9a-4a1b-8c2d-3e4f5a6b7c8\""),
                     read_recovery_candidate),
            "invalid value: string `0f5e6d7c-8b9a-4a1b-8c2d-3e4f5a6b7c8`, expected a UUID string");
  EXPECT_EQ(error_of(replaced(id_text, "\"id\":7"), read_recovery_candidate),
            "invalid type: integer `7`, expected a UUID string");
  EXPECT_EQ(
      error_of(replaced("\"logical_size\":20480", "\"logical_size\":-1"), read_recovery_candidate),
      "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(
      error_of(replaced("\"logical_size\":20480", "\"logical_size\":1.5"), read_recovery_candidate),
      "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(error_of(replaced("\"deleted\":true", "\"deleted\":true,\"deleted\":true"),
                     read_recovery_candidate),
            "duplicate field `deleted`");
  // Sets timestamps to null and moves the old object under the unknown key "x", so that the rest
  // of the text still parses. The record must be an object or an array; null does not mean an
  // empty one.
  EXPECT_EQ(error_of(replaced("\"timestamps\":{\"created\":null",
                              "\"timestamps\":null,\"x\":{\"created\":null"),
                     read_recovery_candidate),
            "invalid type: null, expected struct CandidateTimestamps");
  EXPECT_EQ(read_all(replaced("\"deleted\":true", "\"score\":5,\"deleted\":true"),
                     read_recovery_candidate),
            c);
  EXPECT_EQ(error_of(replaced("\"filesystem\":\"ntfs\"", "\"filesystem\":\"NTFS\""),
                     read_recovery_candidate),
            "unknown variant `NTFS`, expected one of `ntfs`, `fat12`, `fat16`, `fat32`, `ex-fat`, "
            "`ext`, `hfs`, `hfs-plus`, `apfs`, `unknown`");
  // Escaped key letters match; another case does not.
  EXPECT_EQ(read_all(replaced("\"deleted\"", "\"d\\u0065leted\""), read_recovery_candidate), c);
  EXPECT_EQ(error_of(replaced("\"deleted\"", "\"Deleted\""), read_recovery_candidate),
            "missing field `deleted`");

  // The six timestamps are optional, so an empty object gives the default record.
  auto ts = read_all(R"({})", read_candidate_timestamps);
  EXPECT_EQ(ts, CandidateTimestamps{});
  // Zero is a real time and must not be confused with none, and times before the epoch are
  // negative, so the type is i64.
  auto ts0 =
      read_all(R"({"created":0,"created_iso":null,"modified":-1})", read_candidate_timestamps);
  ASSERT_TRUE(ts0);
  EXPECT_EQ(ts0->created, 0);
  EXPECT_EQ(ts0->modified, -1);
  EXPECT_EQ(
      text_of(*ts0),
      R"({"created":0,"modified":-1,"accessed":null,"created_iso":null,"modified_iso":null,"accessed_iso":null})");
  EXPECT_EQ(error_of(R"({"created":1.5})", read_candidate_timestamps),
            "invalid type: floating point `1.5`, expected i64");
  // An array still needs six elements, though each of them may be null.
  EXPECT_EQ(error_of(R"([null,null,null,null,null])", read_candidate_timestamps),
            "invalid length 5, expected struct CandidateTimestamps with 6 elements");
}

TEST(Candidate, UnknownKeyNestingCountsFromTheOutermostValue) {
  const std::string text = text_of(carved_candidate());
  // Removes the final brace, adds an unknown member with nested empty arrays and closes the object
  // again. 126 arrays inside the candidate make 127 levels and pass; 127 make 128 and are refused.
  // Skipped values therefore count towards the depth as well.
  auto with_future = [&](int levels) {
    // The candidate is level 1; the skipped value adds `levels` more.
    return text.substr(0, text.size() - 1) + ",\"future\":" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  EXPECT_EQ(error_of(with_future(126), read_recovery_candidate), "ok");
  EXPECT_EQ(error_of(with_future(127), read_recovery_candidate), "recursion limit exceeded");
}

// ---------------------------------------------------------------------------
// Round trips of generated candidates, checked against Python.

std::string random_text(std::mt19937_64& rng) {
  // Pieces that stress the string writer: quotes, backslashes, control characters, DEL and
  // characters of two, three and four bytes. The pieces are whole characters, so any sequence of
  // them is valid UTF-8.
  static const char* pieces[] = {"a",
                                 "Photo",
                                 " ",
                                 "\"",
                                 "\\",
                                 "/",
                                 "\n",
                                 "\t",
                                 "\x01",
                                 "\x7f",
                                 "\xc3\xa9",
                                 "\xe2\x82\xac",
                                 "\xf0\x9f\x98\x80",
                                 ".jpg",
                                 "C:",
                                 "\\Users\\",
                                 "\x1f"};
  std::string s;
  // 0 to 7 pieces; with 0 the text is empty, which must stay different from an absent one.
  const int n = static_cast<int>(rng() % 8);
  for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
  return s;
}

// Builds a candidate with random members that need not make sense together; only the round trip
// matters. With all_present set, the optional members are filled, so that the longest form is
// covered too. Adding or moving a draw from rng changes every value drawn after it.
RecoveryCandidate random_candidate(std::mt19937_64& rng, bool all_present) {
  // coin decides whether an optional member is present, and all_present forces it. flag gives a
  // plain boolean its value and stays random in both modes.
  auto coin = [&] { return all_present || rng() % 2 == 0; };
  auto flag = [&] { return rng() % 2 == 0; };
  RecoveryCandidate c;
  // The ids do not come from rng, so the fixed seed does not determine them.
  c.id = kld::base::uuid_v4();
  c.source_id = kld::base::uuid_v4();
  // The divisor is the number of kinds, ten. Such divisors must follow their enums: one too large
  // would produce a value without a text, and one too small would leave a variant untested.
  c.filesystem = static_cast<FileSystemKind>(rng() % 10);
  switch (rng() % 5) {
    case 0:
      c.filesystem_object =
          NtfsObject{rng(), static_cast<std::uint16_t>(rng()),
                     coin() ? std::optional<std::string>(random_text(rng)) : std::nullopt};
      break;
    case 1:
      c.filesystem_object = FatObject{rng()};
      break;
    case 2:
      c.filesystem_object = ExFatObject{rng()};
      break;
    case 3:
      c.filesystem_object =
          ExtObject{static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng())};
      break;
    default:
      c.filesystem_object = CarvedObject{rng(), random_text(rng), random_text(rng)};
      break;
  }
  if (coin()) c.original_name = random_text(rng);
  if (coin()) c.original_path = random_text(rng);
  c.path_uncertain = flag();
  if (coin()) c.logical_size = rng();
  c.deleted = flag();
  // Sets the seconds and the ISO text as a pair, or neither of them. `| 1` keeps the file time
  // from being 0, as the result is used without a check.
  auto time = [&](std::optional<std::int64_t>& s, std::optional<std::string>& iso) {
    if (!coin()) return;
    auto t = candidate_time_from_file_time(rng() | 1);
    s = t->seconds;
    iso = t->iso;
  };
  time(c.timestamps.created, c.timestamps.created_iso);
  time(c.timestamps.modified, c.timestamps.modified_iso);
  time(c.timestamps.accessed, c.timestamps.accessed_iso);
  RecoveryEvidence& e = c.evidence;
  e.metadata_only = flag();
  e.source = static_cast<EvidenceSource>(rng() % 6);
  e.metadata = {flag(), flag(), flag(), flag(), flag(), std::nullopt, flag()};
  if (coin()) e.metadata.logical_size = rng();
  ExtentEvidence& x = e.extents;
  if (coin()) x.layout_start = rng();
  x.layout_contiguous = flag();
  x.resident = flag();
  x.complete = flag();
  x.extent_count = static_cast<std::uint32_t>(rng());
  if (coin()) x.total_clusters = rng();
  if (coin()) x.expected_clusters = rng();
  x.sparse = flag();
  x.compressed = flag();
  if (coin()) {
    LayoutDigest d;
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    x.lznt1_layout = d;
  }
  // These two keys are written only when true, so all_present has to turn them on to get them into
  // the text.
  x.lznt1_read_error = all_present || flag();
  x.unsupported_encoding = all_present || flag();
  x.encrypted = flag();
  x.chain_known = flag();
  x.heuristic = flag();
  x.start_inferred = flag();
  x.stale = flag();
  // About one value in three is 0, so that the default turns up as well as large numbers.
  x.unreadable_bytes = rng() % 3 == 0 ? 0 : rng();
  e.allocation = {rng(), rng(), rng(), rng(), flag()};
  ContentEvidence& ct = e.content;
  if (coin())
    ct.detected_type = FileTypeDetection{random_text(rng), random_text(rng), random_text(rng)};
  if (coin()) ct.expected_type = FileTypeDetection{"jpeg", "JPEG image", "jpg"};
  if (coin()) {
    ValidationResult v{static_cast<ValidationStatus>(rng() % 5), {}};
    const int n = static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) v.checks.push_back({random_text(rng), flag(), random_text(rng)});
    ct.validation = v;
  }
  if (coin()) {
    // The list mixes exact fractions with values such as 1/3, 1e-7 and 2.5e-5, whose texts need
    // many digits or an exponent. The other branch gives k/64 for k from 0 to 64, which is exact
    // in binary.
    static const double ratios[] = {0.0, 1.0, 0.5, 0.015625, 1.0 / 3, 1e-7, 0.1, 2.5e-5};
    ct.zero_block_ratio =
        rng() % 2 ? ratios[rng() % std::size(ratios)] : static_cast<double>(rng() % 65) / 64.0;
  }
  ct.bytes_examined = rng();
  ct.head_is_zero = flag();
  if (coin()) ct.zero_assessment = static_cast<ZeroAssessment>(rng() % 5);
  e.storage.device_kind = static_cast<StorageDeviceKind>(rng() % 3);
  if (coin()) e.storage.rotational = flag();
  if (coin()) e.storage.trim_supported = flag();
  e.storage.trim_state_known = flag();
  const int nd = static_cast<int>(rng() % 3);
  for (int i = 0; i < nd; ++i) {
    e.diagnostics.push_back({static_cast<DiagnosticSeverity>(rng() % 2), random_text(rng)});
  }
  c.health.likelihood = static_cast<std::uint8_t>(rng());
  c.health.confidence = static_cast<std::uint8_t>(rng());
  c.health.category = static_cast<HealthCategory>(rng() % 7);
  const int nr = static_cast<int>(rng() % 3);
  for (int i = 0; i < nr; ++i) c.health.reasons.push_back({flag(), random_text(rng)});
  return c;
}

// Sends 302 candidates to the oracle: the carved sample, a default one and 300 random ones, of
// which every third has its optional members filled. The default candidate covers the record with
// nothing set.
TEST(Candidate, RoundTripsInEveryFormAgainstPython) {
  std::mt19937_64 rng(2024);
  std::vector<RecoveryCandidate> cands;
  cands.push_back(carved_candidate());
  cands.push_back(RecoveryCandidate{});
  for (int i = 0; i < 300; ++i) cands.push_back(random_candidate(rng, i % 3 == 0));
  std::vector<std::string> texts;
  for (const auto& c : cands) texts.push_back(text_of(c));
  const auto forms = run_oracle("forms", texts);
  // The oracle returns three forms for one text, 906 here, stored side by side at 3 * i, 3 * i + 1
  // and 3 * i + 2. The count is asserted first, because the loop indexes without further checks.
  ASSERT_EQ(forms.size(), 3 * texts.size());
  for (std::size_t i = 0; i < cands.size(); ++i) {
    const auto& c = cands[i];
    // Python re-dumps our text byte for byte: compact, escaped as written.
    EXPECT_EQ(forms[3 * i], texts[i]);
    // Our own text and the two other forms must all read back to the same candidate, whole or in
    // chunks of 7. The failing text is printed, since a random candidate is hard to find again
    // otherwise.
    for (std::size_t chunk : {std::size_t{0}, std::size_t{7}}) {
      EXPECT_EQ(read_all(texts[i], read_recovery_candidate, chunk), c) << texts[i];
      auto arr = read_all(forms[3 * i + 1], read_recovery_candidate, chunk);
      ASSERT_TRUE(arr) << forms[3 * i + 1] << "\n" << arr.error();
      EXPECT_EQ(*arr, c);
      auto rev = read_all(forms[3 * i + 2], read_recovery_candidate, chunk);
      ASSERT_TRUE(rev) << forms[3 * i + 2] << "\n" << rev.error();
      EXPECT_EQ(*rev, c);
    }
  }
}

// Infinity has no JSON form either, so it is written as null and comes back as none. This is a
// case where the value read differs from the one written, which is why just the ratio is compared.
TEST(Candidate, NonFiniteRatioComesBackAsNone) {
  RecoveryCandidate c = carved_candidate();
  c.evidence.content.zero_block_ratio = HUGE_VAL;
  auto back = read_all(text_of(c), read_recovery_candidate);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->evidence.content.zero_block_ratio, std::nullopt);
}

TEST(CandidateTime, IsoTextsAgreeWithPython) {
  // Edge values first. 116444736000000000 is the Unix epoch as a Windows file time in 100 ns
  // steps, and the value before it is the last step of 1969, where the rounding of negative
  // seconds matters. 9'999'999 is one step short of a full second, and ~0 is the largest input.
  std::vector<std::uint64_t> times = {1,
                                      9'999'999,
                                      116444735999999999ULL,
                                      116444736000000000ULL,
                                      132'000'000'000'000'000ULL,
                                      ~0ULL,
                                      ~0ULL - 9'999'999};
  std::mt19937_64 rng(5);
  // Shifting by 0 to 19 bits spreads the values over several magnitudes. The left operand of >> is
  // evaluated first since C++17, so the seed gives the same times on each run.
  for (int i = 0; i < 500; ++i) times.push_back(rng() >> (rng() % 20));
  std::vector<std::string> lines;
  for (std::uint64_t t : times) {
    // Packs the time into 8 bytes, highest first: b = 0 takes the top byte with a shift of 56, and
    // b = 7 the lowest with 0. The time 1 becomes seven zero bytes and a 1, so the string is
    // created with its length and may hold NULs.
    std::string bytes(8, '\0');
    for (int b = 0; b < 8; ++b) bytes[b] = static_cast<char>(t >> (56 - 8 * b));
    lines.push_back(bytes);
  }
  const auto ref = run_oracle("filetime", lines);
  ASSERT_EQ(ref.size(), times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    auto t = candidate_time_from_file_time(times[i]);
    ASSERT_TRUE(t);
    // The oracle answers with the seconds, a blank and the ISO text, so one comparison covers both
    // results.
    EXPECT_EQ(std::to_string(t->seconds) + " " + t->iso, ref[i]) << times[i];
  }
}

// ---------------------------------------------------------------------------
// Budgets of one session-cache value

TEST(Budgets, ValueAtTheLimitIsWrittenOneByteMoreIsNot) {
  // Runs the same check for both budgets, padding the name until the text fits exactly.
  for (std::uint64_t budget : {CACHE_ENTRY_BUDGET, CACHE_HEADER_VALUE_BUDGET}) {
    RecoveryCandidate c = carved_candidate();
    // Empty and not absent: the two quotes are then part of the base length, while null would add
    // four characters instead. An "n" needs no escape, so each one adds one byte and base +
    // (budget - base) hits the budget. The budget must be larger than the base, or the unsigned
    // difference would wrap.
    c.original_name = "";
    const std::size_t base = text_of(c).size();
    c.original_name = std::string(budget - base, 'n');
    {
      // The output and writer live in their own block, because the writer counts down its budget
      // and the second attempt needs a fresh pair.
      StringOutput out;
      CacheValueWriter w(out, budget);
      ASSERT_TRUE(serialize_recovery_candidate(c, w));
      EXPECT_EQ(out.text().size(), budget);
      EXPECT_EQ(w.remaining(), 0u);
    }
    // One more byte must make the write fail with the size error, so the limit itself is still
    // allowed and budget + 1 is not.
    c.original_name->push_back('n');
    StringOutput out;
    CacheValueWriter w(out, budget);
    auto r = serialize_recovery_candidate(c, w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Cache exceeds size limit");
  }
}

}  // namespace
}  // namespace kld::engine
