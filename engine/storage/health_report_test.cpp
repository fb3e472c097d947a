/*
 * Fixes the exact JSON of the report, comparing whole texts so that a changed key order, a missing
 * null or a stray space fails. Reports are built from the empty one, filled in by hand and encoded
 * through json_of. One test instead sends a batch of texts to an outside checker and looks for the
 * expected enum texts in its answers.
 */
#include "engine/storage/health_report.h"

#include <gtest/gtest.h>

#include "engine/json/json_test_support.h"

namespace kld::engine {
namespace {

std::string json_of(const DriveHealthReport& r) {
  auto t = json_text([&](JsonOut& o) { encode_drive_health_report(o, r); });
  EXPECT_TRUE(t);
  // On a failed encoding the failure is noted above and an empty text returned, so the caller goes
  // on without reading a missing value.
  return t ? *t : std::string{};
}

// Holds the edge values: a used percentage of 255, a missing threshold and a first counter of
// 2^128 - 1. The other counters are all different, so two swapped keys would show.
NvmeHealthInfo nvme_info() {
  NvmeHealthInfo n;
  n.critical_warning = 0;
  n.temperature_kelvin = 310;
  n.available_spare_percent = 100;
  n.spare_threshold_percent = std::nullopt;
  n.percentage_used = 255;
  n.data_units_read = "340282366920938463463374607431768211455";
  n.data_units_written = "1";
  n.host_read_commands = "2";
  n.host_write_commands = "3";
  n.controller_busy_minutes = "4";
  n.power_cycles = "5";
  n.power_on_hours = "6";
  n.unsafe_shutdowns = "7";
  n.media_errors = "0";
  n.error_log_entries = "9";
  return n;
}

// Nvme and ata appear as null, while protocol and windows do not appear at all.
TEST(HealthReport, CancelledBeforeOpeningIsTheEmptyReport) {
  EXPECT_EQ(
      json_of(empty_drive_health_report(7, HealthAvailability::Cancelled)),
      R"({"schema":1,"disk_number":7,"bus":"Unknown","method":null,"availability":"Cancelled",)"
      R"("assessment":"Unknown","warnings":[],"limitations":[],"nvme":null,"ata":null,)"
      R"("predicted_failure":null,"os_error":null,"completed_queries":0})");
}

TEST(HealthReport, FullReportInKeyOrder) {
  auto r = empty_drive_health_report(4194304, HealthAvailability::Partial);
  r.bus = BusKind::Nvme;
  r.method = HealthMethod::NvmeHealthLog;
  r.assessment = HealthAssessment::WarningReported;
  // The lists are expected back in exactly this order; the encoder does not sort them.
  r.warnings = {HealthWarning::EnduranceEstimateConsumed, HealthWarning::FailurePredicted};
  r.limitations = {HealthLimitation::SpareThresholdUnavailable,
                   HealthLimitation::CounterMaximumReported};
  r.nvme = nvme_info();
  // The raw value is 2^48 - 1, the largest that 48 bits hold.
  r.ata = AtaSmartData{16, {{1, 15, 117, 99, "281474976710655"}}};
  // The values are matched to members by position, so reordering the members of AtaIdentity
  // changes what this line says. It mixes true, false and empty to tell the three apart in the
  // output.
  r.protocol = AtaIdentity{"NVMe 1.4.0", std::nullopt, std::nullopt, true,
                           std::nullopt, true,         false,        std::nullopt};
  // False must come out as false, not as null.
  r.predicted_failure = false;
  r.os_error = 22;
  r.completed_queries = 6;
  EXPECT_EQ(
      json_of(r),
      R"({"schema":1,"disk_number":4194304,"bus":"Nvme","method":"NvmeHealthLog",)"
      R"("availability":"Partial","assessment":"WarningReported",)"
      R"("warnings":["EnduranceEstimateConsumed","FailurePredicted"],)"
      R"("limitations":["SpareThresholdUnavailable","CounterMaximumReported"],)"
      R"("nvme":{"critical_warning":0,"temperature_kelvin":310,"available_spare_percent":100,)"
      R"("spare_threshold_percent":null,"percentage_used":255,)"
      R"("data_units_read":"340282366920938463463374607431768211455","data_units_written":"1",)"
      R"("host_read_commands":"2","host_write_commands":"3","controller_busy_minutes":"4",)"
      R"("power_cycles":"5","power_on_hours":"6","unsafe_shutdowns":"7","media_errors":"0",)"
      R"("error_log_entries":"9"},)"
      R"("ata":{"revision":16,"attributes":[{"id":1,"flags":15,"current":117,"worst":99,)"
      R"("raw":"281474976710655"}]},)"
      R"("protocol":{"standard":"NVMe 1.4.0","sata_current":null,"sata_max":null,)"
      R"("trim_supported":true,"ncq_supported":null,"smart_supported":true,)"
      R"("write_cache_supported":false,"rotation_rpm":null},)"
      R"("predicted_failure":false,"os_error":22,"completed_queries":6})");
}

TEST(HealthReport, WindowsBlockWithoutProtocolAndEmptyCounters) {
  auto r = empty_drive_health_report(1, HealthAvailability::Observed);
  // A block with nothing known is still written in full, with nulls and an empty threshold list,
  // and the protocol key stays out.
  r.windows = WindowsHealth{};
  EXPECT_EQ(
      json_of(r),
      R"({"schema":1,"disk_number":1,"bus":"Unknown","method":null,"availability":"Observed",)"
      R"("assessment":"Unknown","warnings":[],"limitations":[],"nvme":null,"ata":null,)"
      R"("windows":{"status":null,"predicted_failure":null,"counters":{"temperature":null,)"
      R"("temperature_max":null,"wear":null,"power_on_hours":null,"start_stop_cycles":null,)"
      R"("read_errors":null,"read_uncorrected":null,"write_errors":null,)"
      R"("write_uncorrected":null},"ata":null,"thresholds":[]},)"
      R"("predicted_failure":null,"os_error":null,"completed_queries":0})");
  r.windows->status = WindowsHealthStatus::Warning;
  r.windows->counters.temperature = 41;
  // The largest 64-bit count must survive as a text, digit for digit.
  r.windows->counters.read_errors = "18446744073709551615";
  r.windows->thresholds = {{1, 6}, {5, 36}};
  const auto text = json_of(r);
  EXPECT_NE(text.find(R"("windows":{"status":"Warning",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("counters":{"temperature":41,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("read_errors":"18446744073709551615")"), std::string::npos) << text;
  // The closing brace in the fragment also shows that thresholds is the last key of the windows
  // block.
  EXPECT_NE(text.find(R"("thresholds":[{"id":1,"value":6},{"id":5,"value":36}]})"),
            std::string::npos)
      << text;
}

TEST(HealthReport, EveryVariantTextReadsBackThroughPython) {
  std::vector<std::string> texts;
  // One index drives three enums, so the warning and limitation tables must have at least as many
  // entries as the availability table.
  for (std::size_t a = 0; a < HEALTH_AVAILABILITY_TEXTS.size(); ++a) {
    auto r = empty_drive_health_report(static_cast<std::uint32_t>(a),
                                       static_cast<HealthAvailability>(a));
    // The remainder keeps the bus index inside its own table, whatever the two sizes are.
    r.bus = static_cast<BusKind>(a % BUS_KIND_TEXTS.size());
    r.warnings.push_back(static_cast<HealthWarning>(a));
    r.limitations.push_back(static_cast<HealthLimitation>(a));
    r.nvme = nvme_info();
    // Empty blocks are enough to bring the two optional keys into the checked text.
    r.protocol = AtaIdentity{};
    r.windows = WindowsHealth{};
    texts.push_back(json_of(r));
  }
  const auto lines = kld::engine::testing::run_oracle("validate", texts);
  // The loop below uses one index for both vectors, so a lost answer must stop the test here.
  ASSERT_EQ(lines.size(), texts.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[i].rfind("ok ", 0), 0u) << texts[i];
    EXPECT_NE(lines[i].find(std::string("\"availability\":\"") +
                            std::string(HEALTH_AVAILABILITY_TEXTS[i]) + "\""),
              std::string::npos);
    // The closing bracket right after the text shows that the list holds this one warning and no
    // other.
    EXPECT_NE(lines[i].find(std::string("\"warnings\":[\"") + std::string(HEALTH_WARNING_TEXTS[i]) +
                            "\"]"),
              std::string::npos);
    EXPECT_NE(lines[i].find(std::string("\"limitations\":[\"") +
                            std::string(HEALTH_LIMITATION_TEXTS[i]) + "\"]"),
              std::string::npos);
  }
}

TEST(HealthReport, WarningsAreAddedOnce) {
  auto r = empty_drive_health_report(1, HealthAvailability::Observed);
  add_health_warning(r, HealthWarning::SpareBelowThreshold);
  add_health_warning(r, HealthWarning::MediaReadOnly);
  // The repeat comes after a different warning, so a check against only the last entry would not
  // catch it.
  add_health_warning(r, HealthWarning::SpareBelowThreshold);
  EXPECT_EQ(r.warnings, (std::vector<HealthWarning>{HealthWarning::SpareBelowThreshold,
                                                    HealthWarning::MediaReadOnly}));
}

}  // namespace
}  // namespace kld::engine
