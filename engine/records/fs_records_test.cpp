/*
 * Pins down the JSON forms of file system kinds and object ids. Each accepted text is turned into
 * a value and, for ids, written out and read again, while refused texts are matched to their exact
 * error message. An id is a tagged record, so its `filesystem` member selects which other members
 * are needed, wherever that member stands in an object. The last test covers equality and hashing,
 * which must agree with each other for ids to work as table keys.
 */
#include "engine/records/fs_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/json/json_test_support.h"
#include "engine/json/json_values.h"

namespace kld::engine {
namespace {

using namespace zephrin::fs;
using testing::error_of;
using testing::read_all;
using testing::text_of;

// The loop casts each table index to the enum, so FILE_SYSTEM_KIND_TEXTS must stay in the order of
// the enum values. Swapping two texts would pass the loop, since writer and reader share the
// table, but the fixed `ex-fat` and `hfs-plus` lines pin two of the pairs.
TEST(FileSystemKind, TextsAndBothForms) {
  for (std::size_t i = 0; i < FILE_SYSTEM_KIND_TEXTS.size(); ++i) {
    const auto kind = static_cast<FileSystemKind>(i);
    const std::string quoted = "\"" + std::string(FILE_SYSTEM_KIND_TEXTS[i]) + "\"";
    EXPECT_EQ(text_of(kind), quoted);
    EXPECT_EQ(read_all(quoted, read_file_system_kind), kind);
  }
  EXPECT_EQ(read_all("\"ex-fat\"", read_file_system_kind), FileSystemKind::ExFat);
  // A kind can also be an object with one key, the variant, whose value is null. Spaces around the
  // key and the colon do not matter.
  EXPECT_EQ(read_all("{ \"hfs-plus\" : null }", read_file_system_kind), FileSystemKind::HfsPlus);
  const std::string all =
      "expected one of `ntfs`, `fat12`, `fat16`, `fat32`, `ex-fat`, `ext`, `hfs`, `hfs-plus`, "
      "`apfs`, `unknown`";
  // Texts match exactly: neither a dropped hyphen nor another letter case is forgiven, and the
  // error repeats the text as given.
  EXPECT_EQ(error_of("\"exfat\"", read_file_system_kind), "unknown variant `exfat`, " + all);
  EXPECT_EQ(error_of("\"exFAT\"", read_file_system_kind), "unknown variant `exFAT`, " + all);
  EXPECT_EQ(error_of("{\"hfs-plus\":1}", read_file_system_kind),
            "invalid type: integer `1`, expected unit");
  // The object form takes one key only. A second key, an empty object and a bare number end in the
  // same short message.
  EXPECT_EQ(error_of("{\"ntfs\":null,\"fat12\":null}", read_file_system_kind), "expected value");
  EXPECT_EQ(error_of("{}", read_file_system_kind), "expected value");
  EXPECT_EQ(error_of("4", read_file_system_kind), "expected value");
  // Input that stops early reports where it stopped: before a value began, or inside an object
  // left open.
  EXPECT_EQ(error_of("", read_file_system_kind), "EOF while parsing a value");
  EXPECT_EQ(error_of("{\"ntfs\":null", read_file_system_kind), "EOF while parsing an object");
  // The lookup by plain text needs no reader, yet its error text equals the one the JSON reader
  // gives for an unknown variant.
  EXPECT_EQ(file_system_kind_from_text("HFS+").error().text(), "unknown variant `HFS+`, " + all);
}

TEST(ObjectId, WrittenForms) {
  // A missing stream is written as null and not left out, and the tag comes first.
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

// Objects take their members in any order, skip unknown ones and may omit `stream`. Arrays are
// positional, start with the tag and need the exact length, so ["ntfs",5,2] fails with length 3
// while ["ntfs",5,2,null] reads. The count in the message includes the tag: 4 for `ntfs`, 2 for
// `fat`.
TEST(ObjectId, ReadingTable) {
  const FileSystemObjectId ntfs52 = NtfsObject{5, 2, std::nullopt};
  // A row with `want` set must read to that value and leaves `error` null. A row without it must
  // fail with `error`.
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
  // The same rows run with chunk arguments 0, 1 and 5, and the outcome expected of a row does not
  // depend on them.
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
    for (const auto& c : cases) {
      auto got = read_all(c.text, read_file_system_object_id, chunk);
      if (c.want) {
        // The assertion must come before *got is used, since reading the value of a failed result
        // is undefined.
        ASSERT_TRUE(got) << c.text << ": " << got.error();
        EXPECT_EQ(*got, *c.want) << c.text;
        // Every id read back from its written text is equal.
        EXPECT_EQ(read_all(text_of(*got), read_file_system_object_id), *got);
      } else {
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(error_of(c.text, read_file_system_object_id), c.error) << c.text;
      }
    }
  }
}

// The second line is two spaces, `"record":`, a space and then -1, so the minus sign is column 13
// and the digit is column 14. The reported column is that of the last character of the number, not
// of the closing brace where the tag is already known.
TEST(ObjectId, HeldMemberErrorsKeepTheirPosition) {
  // The record member is held until the tag is known, and its error still
  // points into line 2.
  EXPECT_EQ(read_all("{\"sequence\":2,\n  \"record\": -1,\n\"filesystem\":\"ntfs\"}",
                     read_file_system_object_id)
                .error(),
            "invalid value: integer `-1`, expected u64 at line 2 column 14");
}

TEST(ObjectId, EqualityAndHash) {
  const FileSystemObjectId none = NtfsObject{5, 2, std::nullopt};
  const FileSystemObjectId empty = NtfsObject{5, 2, ""};
  // An absent stream and an empty one are different ids, in line with their written forms null and
  // "".
  EXPECT_FALSE(file_system_object_id_eq(none, empty));
  // The kind takes part in equality: offset 512 on `fat` is not offset 512 on `ex-fat`.
  EXPECT_FALSE(file_system_object_id_eq(FatObject{512}, ExFatObject{512}));
  EXPECT_TRUE(file_system_object_id_eq(CarvedObject{1, "a", "b"}, CarvedObject{1, "a", "b"}));
  EXPECT_FALSE(file_system_object_id_eq(CarvedObject{1, "a", "b"}, CarvedObject{1, "a", "c"}));
  // Equal ids whose texts are built apart hash alike, as the tables keyed by
  // them need; each member that tells two ids apart changes the hash.
  const std::string a = std::string(1, 'a'), x = std::string("$DATA").substr(1);
  // On the right, some texts are built at run time; x is "$DATA" without its first character. A
  // hash over addresses instead of characters would tell these equal pairs apart.
  const std::pair<FileSystemObjectId, FileSystemObjectId> equal[] = {
      {CarvedObject{1, "a", "b"}, CarvedObject{1, a, std::string(1, 'b')}},
      {NtfsObject{5, 2, "DATA"}, NtfsObject{5, 2, x}},
      {ExtObject{12, 7}, ExtObject{12, 7}},
  };
  for (const auto& [l, r] : equal) {
    ASSERT_TRUE(file_system_object_id_eq(l, r));
    EXPECT_EQ(hash_file_system_object_id(l), hash_file_system_object_id(r));
  }
  // Ten ids give 45 pairs. Neighbours within a kind mostly differ in one member, so a member
  // dropped from the hash shows up as a collision. The empty and the absent stream are both here,
  // so presence itself must reach the hash.
  const FileSystemObjectId apart[] = {CarvedObject{1, "a", "b"}, CarvedObject{2, "a", "b"},
                                      CarvedObject{1, "b", "b"}, CarvedObject{1, "a", "c"},
                                      NtfsObject{5, 2, "DATA"},  NtfsObject{5, 3, "DATA"},
                                      NtfsObject{5, 2, ""},      none,
                                      ExtObject{12, 7},          ExtObject{12, 8}};
  // Starting j at i + 1 visits each pair once and never compares an id with itself.
  for (std::size_t i = 0; i < std::size(apart); ++i)
    for (std::size_t j = i + 1; j < std::size(apart); ++j)
      EXPECT_NE(hash_file_system_object_id(apart[i]), hash_file_system_object_id(apart[j]))
          << i << " " << j;
  // Both ids hold the single number 512, so only the kind can separate their hashes.
  EXPECT_NE(hash_file_system_object_id(FatObject{512}),
            hash_file_system_object_id(ExFatObject{512}));
  // A cache key is equal only if its object id is, by the same rule that separates an absent
  // stream from an empty one, and a change in its last number alone makes it unequal.
  EXPECT_TRUE(cache_object_key_eq({none, 1, 2}, {none, 1, 2}));
  EXPECT_FALSE(cache_object_key_eq({none, 1, 2}, {none, 1, 3}));
  EXPECT_FALSE(cache_object_key_eq({none, 1, 2}, {empty, 1, 2}));
}

}  // namespace
}  // namespace kld::engine
