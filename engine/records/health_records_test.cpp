/*
 * Checks the health and validation records against fixed JSON texts in both directions. The golden
 * test ties one verdict to its exact bytes, and the table-like test goes through the array form,
 * number limits, missing and repeated members, enum texts and nested lists. Errors are compared by
 * their full message, so rewording one breaks these tests.
 */
#include "engine/records/health_records.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/json/json_test_support.h"
#include "engine/json/json_values.h"

namespace kld::engine {
namespace {

using namespace zephrin::fs;
using testing::error_of;
using testing::read_all;
using testing::text_of;

// A verdict not yet assessed has both numbers at 0, category `unknown` and one negative reason
// holding the given text. The same string serves as writer output and reader input, so the two
// sides cannot drift apart together.
TEST(Health, GoldenUnknownVerdict) {
  const auto h = unassessed_health("Metadata only; allocation and content validation deferred");
  const std::string golden =
      R"({"likelihood":0,"confidence":0,"category":"unknown","reasons":[{"positive":false,"text":"Metadata only; allocation and content validation deferred"}]})";
  EXPECT_EQ(text_of(h), golden);
  EXPECT_EQ(read_all(golden, read_recovery_health), h);
}

TEST(Health, ReadingTable) {
  // The array form has no keys, so position alone assigns the values. Writing the result gives the
  // object form again.
  auto h = read_all(R"([90,75,"very_good",[]])", read_recovery_health);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->category, HealthCategory::VeryGood);
  EXPECT_TRUE(h->reasons.empty());
  EXPECT_EQ(text_of(*h),
            R"({"likelihood":90,"confidence":75,"category":"very_good","reasons":[]})");

  // The shared ending is valid, so each case below fails or passes only because of the front it is
  // joined to.
  const std::string tail = R"(,"confidence":1,"category":"good","reasons":[]})";
  // 255 reads and 256 does not: the limit is that of u8, and the reader sets no maximum of 100.
  EXPECT_EQ(error_of(R"({"likelihood":255)" + tail, read_recovery_health), "ok");
  EXPECT_EQ(error_of(R"({"likelihood":256)" + tail, read_recovery_health),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(error_of(R"({"likelihood":-1)" + tail, read_recovery_health),
            "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(error_of(R"({"likelihood":"5")" + tail, read_recovery_health),
            "invalid type: string `5`, expected u8");
  EXPECT_EQ(error_of(R"({"score":5,"likelihood":5)" + tail, read_recovery_health), "ok");
  // A repeated member is refused even when both values are the same.
  EXPECT_EQ(error_of(R"({"likelihood":5,"likelihood":5)" + tail, read_recovery_health),
            "duplicate field `likelihood`");
  EXPECT_EQ(error_of(R"({"likelihood":5,"confidence":1,"reasons":[]})", read_recovery_health),
            "missing field `category`");
  EXPECT_EQ(error_of(R"({"likelihood":5,"confidence":1,"category":"good","reasons":{}})",
                     read_recovery_health),
            "invalid type: map, expected a sequence");
  // The array length must be exactly 4; neither a missing tail nor an extra element is tolerated.
  EXPECT_EQ(error_of(R"([1,2,"good"])", read_recovery_health),
            "invalid length 3, expected struct RecoveryHealth with 4 elements");
  EXPECT_EQ(error_of(R"([1,2,"good",[],5])", read_recovery_health),
            "invalid length 5, expected struct RecoveryHealth with 4 elements");

  const std::string cats =
      "expected one of `unrecoverable`, `very_poor`, `poor`, `good`, `very_good`, `excellent`, "
      "`unknown`";
  EXPECT_EQ(error_of("\"Good\"", deserialize_health_category), "unknown variant `Good`, " + cats);
  // An enum may be a single-key object with a null value. A value other than null or a second key
  // is refused below.
  EXPECT_EQ(read_all("{\"good\":null}", deserialize_health_category), HealthCategory::Good);
  EXPECT_EQ(read_all("{ \"good\" : null }", deserialize_health_category), HealthCategory::Good);
  EXPECT_EQ(error_of("{\"good\":1}", deserialize_health_category),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(error_of("{\"good\":null,\"poor\":null}", deserialize_health_category),
            "expected value");

  EXPECT_EQ(error_of(R"({"name":"PNG signature","passed":true})", read_validation_check),
            "missing field `detail`");
  EXPECT_EQ(error_of(R"({"positive":1,"text":"x"})", read_health_reason),
            "invalid type: integer `1`, expected a boolean");
  // The array form nests: the outer pair is status and checks, and the inner triple is name,
  // passed and detail. Written back, both levels turn into objects with keys.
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

}  // namespace
}  // namespace kld::engine
