/*
 * Compares the storage-health encoders with exact JSON text, then feeds them a source id that is
 * not valid UTF-8. Two fixture contexts, a volume with few values set and a disk with most of them
 * set, go through both the context encoder and the reply encoder. The expected replies are built
 * from the expected contexts, so a changed member order or default in the context writer shows up
 * in several cases at once.
 */
#include "app/payloads/health_replies.h"

#include <gtest/gtest.h>

#include "app/payloads/payloads_test_support.h"

namespace kld::app {
namespace {

using engine::HealthObservationState;
using engine::ReadErrorRisk;
using testing::expect_reply_goldens;

// What a risk record writes when nobody has touched it; volume_context() leaves its risk that way.
constexpr const char* EMPTY_RISK =
    R"({"status":"Unavailable","risk":"Unknown","observed_at_ms":null,"age_ms":null,)"
    R"("read_requests":null,"read_errors":null,"unreadable_bytes":null})";

// Sets texts only. The schema, the flags and the disk number keep the record's defaults, so the
// volume's expected text also pins those: schema 1, live_enabled true, disk_number null.
engine::StorageHealthContext volume_context() {
  engine::StorageHealthContext c;
  c.source_id = "volume-sda1";
  c.inventory_revision = "3";
  c.session = "0";
  c.mapped_disk_source_id = "physical-8388608";
  return c;
}

engine::StorageHealthContext disk_context() {
  engine::StorageHealthContext c;
  c.source_id = "physical-8388608";
  // The largest unsigned 64-bit value. It travels as a string because many JSON readers hold
  // numbers as doubles, which are exact only up to 2^53.
  c.inventory_revision = "18446744073709551615";
  c.session = "12";
  c.physical_disk = c.registration_available = c.query_allowed = true;
  c.disk_number = 8388608;
  c.risk.status = HealthObservationState::Observed;
  c.risk.risk = ReadErrorRisk::ReadErrorsObserved;
  c.risk.observed_at_ms = "1766900000123";
  // unreadable_bytes stays unset below, so even the observed evidence has one null to write.
  c.risk.age_ms = 299999;
  c.risk.read_requests = "40";
  c.risk.read_errors = "2";
  return c;
}

// Keys always present, nulls where a context has no value; the reply wraps
// the context and the drive's report in their order.
TEST(HealthReply, ContextsAndReplies) {
  engine::StorageHealthReply cancelled;
  cancelled.context = disk_context();
  cancelled.request = "6f1c2f9e-3b7a-4c55-9a44-2d6a1e0b9c11";
  cancelled.observed_at_ms = "1766900000456";
  cancelled.report =
      engine::empty_drive_health_report(8388608, engine::HealthAvailability::Cancelled);
  cancelled.caution = engine::HealthCaution::MinimizeReadsConsiderImaging;
  // Copied once every field is set, so this reply keeps the request and the report of the first.
  // Its report still names disk 8388608 although the context becomes a volume's.
  engine::StorageHealthReply untimed = cancelled;
  untimed.context = volume_context();
  untimed.observed_at_ms.reset();
  untimed.caution = engine::HealthCaution::NoSafetyGuarantee;

  const std::string disk =
      R"({"schema":1,"source_id":"physical-8388608","inventory_revision":"18446744073709551615",)"
      R"("session":"12","physical_disk":true,"mapped_disk_source_id":null,"disk_number":8388608,)"
      R"("registration_available":true,"live_enabled":true,"query_allowed":true,)"
      R"("risk":{"status":"Observed","risk":"ReadErrorsObserved","observed_at_ms":"1766900000123",)"
      R"("age_ms":299999,"read_requests":"40","read_errors":"2","unreadable_bytes":null}})";
  const std::string volume =
      R"({"schema":1,"source_id":"volume-sda1","inventory_revision":"3","session":"0",)"
      R"("physical_disk":false,"mapped_disk_source_id":"physical-8388608","disk_number":null,)"
      R"("registration_available":false,"live_enabled":true,"query_allowed":false,"risk":)" +
      std::string(EMPTY_RISK) + "}";
  const std::string report =
      R"({"schema":1,"disk_number":8388608,"bus":"Unknown","method":null,)"
      R"("availability":"Cancelled","assessment":"Unknown","warnings":[],"limitations":[],)"
      R"("nvme":null,"ata":null,"predicted_failure":null,"os_error":null,"completed_queries":0})";
  expect_reply_goldens({
      {"disk context", encode_storage_health_context(disk_context()), disk},
      {"volume context", encode_storage_health_context(volume_context()), volume},
      {"reply", encode_storage_health_reply(cancelled),
       R"({"context":)" + disk +
           R"(,"request":"6f1c2f9e-3b7a-4c55-9a44-2d6a1e0b9c11","observed_at_ms":"1766900000456",)"
           R"("report":)" +
           report + R"(,"caution":"MinimizeReadsConsiderImaging"})"},
      {"reply without a time", encode_storage_health_reply(untimed),
       R"({"context":)" + volume +
           R"(,"request":"6f1c2f9e-3b7a-4c55-9a44-2d6a1e0b9c11","observed_at_ms":null,)"
           R"("report":)" +
           report + R"(,"caution":"NoSafetyGuarantee"})"},
  });
}

// A disk-borne text never breaks the reply: a source id is the front end's,
// but the writer's reply mode holds for every text.
TEST(HealthReply, IllFormedTextsStayValidJson) {
  auto c = volume_context();
  // The hex escape ends at the backslash, so the id holds the byte 0xFF, a quote and an x. 0xFF
  // cannot occur in UTF-8.
  c.source_id = std::string("volume-\xff\"x");
  auto text = encode_storage_health_context(c);
  ASSERT_TRUE(text);
  // The bad byte is replaced by U+FFFD, which is EF BF BD in UTF-8, and the quote is escaped.
  EXPECT_NE(text->find("\"source_id\":\"volume-\xEF\xBF\xBD\\\"x\""), std::string::npos) << *text;
  // The keys are read from the whole text, so this also shows that no member after the damaged id
  // was lost or moved.
  EXPECT_EQ(testing::python_keys(*text),
            (std::vector<std::string>{"schema", "source_id", "inventory_revision", "session",
                                      "physical_disk", "mapped_disk_source_id", "disk_number",
                                      "registration_available", "live_enabled", "query_allowed",
                                      "risk"}));
}

}  // namespace
}  // namespace kld::app
