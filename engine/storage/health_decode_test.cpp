/*
 * Feeds hand-built pages to each public decoder and compares the fields, warnings, limitations and
 * verdicts that come back. The pages come from the builders of the test support, and a test then
 * overwrites the bytes it is about. Where a byte is changed after building, the page is either
 * sealed again, so that a later check has to catch it, or left unsealed to make the checksum fail.
 * The report decoders get a fresh report per case, because they add to what it already holds.
 */
#include "engine/storage/health_decode.h"

#include <gtest/gtest.h>

#include "engine/storage/health_test_support.h"

namespace kld::engine {
namespace {

using namespace kld::engine::testing;
using HW = HealthWarning;
using HL = HealthLimitation;

// Starts as Observed because the decoders give NoWarningReported only from that availability; with
// another one the quiet cases would end as Unknown.
DriveHealthReport observed(BusKind bus = BusKind::Nvme) {
  auto r = empty_drive_health_report(3, HealthAvailability::Observed);
  r.bus = bus;
  return r;
}

// Each row sets the first six bytes of the log, and the counters stay as nvme_health_log() made
// them. The first row therefore also shows that those counters raise no warning or limitation by
// themselves.
TEST(HealthDecode, NvmeLogEdgeCases) {
  struct Case {
    const char* name;
    std::uint8_t critical;
    std::uint16_t temperature;
    std::uint8_t spare, threshold, used;
    std::vector<HW> warnings;
    std::vector<HL> limitations;
    HealthAvailability availability;
    HealthAssessment assessment;
  };
  // The 0x21 row is the mixed one: 0x21 = 33 has bit 0, a known warning, and bit 5, an unknown
  // one. The unknown bit adds a limitation and makes the report Partial, yet the verdict is
  // WarningReported, as warnings outrank Unknown. The two spare rows differ only in bit 0 and
  // expect the same single warning.
  const Case cases[] = {
      {"clean",
       0,
       300,
       100,
       10,
       3,
       {},
       {},
       HealthAvailability::Observed,
       HealthAssessment::NoWarningReported},
      {"no temperature, spare unknown",
       0,
       0,
       255,
       10,
       3,
       {},
       {HL::TemperatureUnavailable, HL::SpareUnavailable},
       HealthAvailability::Partial,
       HealthAssessment::Unknown},
      {"temperature 65535, threshold unknown",
       0,
       65535,
       50,
       101,
       3,
       {},
       {HL::TemperatureUnavailable, HL::SpareThresholdUnavailable},
       HealthAvailability::Partial,
       HealthAssessment::Unknown},
      {"0x21",
       0x21,
       300,
       100,
       10,
       3,
       {HW::SpareBelowThreshold, HW::UnrecognizedCriticalWarning},
       {HL::UnrecognizedCriticalBits},
       HealthAvailability::Partial,
       HealthAssessment::WarningReported},
      {"spare below threshold",
       0,
       300,
       5,
       10,
       3,
       {HW::SpareBelowThreshold},
       {},
       HealthAvailability::Observed,
       HealthAssessment::WarningReported},
      {"spare below threshold and bit 0",
       1,
       300,
       5,
       10,
       3,
       {HW::SpareBelowThreshold},
       {},
       HealthAvailability::Observed,
       HealthAssessment::WarningReported},
      {"all five bits",
       0x1F,
       300,
       100,
       10,
       3,
       {HW::SpareBelowThreshold, HW::TemperatureThreshold, HW::ReliabilityDegraded,
        HW::MediaReadOnly, HW::VolatileBackupFailed},
       {},
       HealthAvailability::Observed,
       HealthAssessment::WarningReported},
      {"worn out",
       0,
       300,
       100,
       10,
       255,
       {HW::EnduranceEstimateConsumed},
       {},
       HealthAvailability::Observed,
       HealthAssessment::WarningReported},
  };
  for (const auto& c : cases) {
    Page log = nvme_health_log();
    log[0] = c.critical;
    put16(log, 1, c.temperature);
    log[3] = c.spare;
    log[4] = c.threshold;
    log[5] = c.used;
    auto report = observed();
    // A failed assertion ends the whole test, so the row name is printed to tell which case
    // stopped it.
    ASSERT_TRUE(decode_nvme_health_log(log, report)) << c.name;
    EXPECT_EQ(report.warnings, c.warnings) << c.name;
    EXPECT_EQ(report.limitations, c.limitations) << c.name;
    EXPECT_EQ(report.availability, c.availability) << c.name;
    EXPECT_EQ(report.assessment, c.assessment) << c.name;
    ASSERT_TRUE(report.nvme);
    // Holds for the 255 row as well: wear above 100 is reported as read, not cut off or dropped.
    EXPECT_EQ(report.nvme->percentage_used, c.used);
    // Both markers for an unknown temperature, 0 and 65535, must leave the field empty instead of
    // showing as a number.
    EXPECT_EQ(report.nvme->temperature_kelvin.has_value(),
              c.temperature != 0 && c.temperature != 65535);
    EXPECT_EQ(report.nvme->available_spare_percent.has_value(), c.spare <= 100) << c.name;
    EXPECT_EQ(report.nvme->spare_threshold_percent.has_value(), c.threshold <= 100) << c.name;
  }
}

// Counter i starts at byte 32 + 16 * i with its low half first, so power-on hours (6) are at 128
// and media errors (8) at 160.
TEST(HealthDecode, NvmeCountersAndMediaErrors) {
  Page log = nvme_health_log();
  put64(log, 32, ~0ULL);
  put64(log, 40, ~0ULL);  // data units read saturated
  // With a low half of 0, a decoder that looked at 64 bits only would miss these errors.
  put64(log, 160, 0);
  put64(log, 168, 1);                   // media errors: 2^64
  put64(log, 128, 0x35C9ADC5DEA00000);  // power-on hours: 10^21
  // 0x36 is 54, and 54 * 2^64 plus the low half above makes exactly 10^21.
  put64(log, 136, 0x36);
  auto report = observed();
  ASSERT_TRUE(decode_nvme_health_log(log, report));
  EXPECT_EQ(report.nvme->data_units_read, "340282366920938463463374607431768211455");
  EXPECT_EQ(report.nvme->media_errors, "18446744073709551616");
  EXPECT_EQ(report.nvme->power_on_hours, "1000000000000000000000");
  // This counter was not overwritten; it lies right before the power-on hours and shows that
  // writing those left it intact.
  EXPECT_EQ(report.nvme->power_cycles, "1005");
  EXPECT_EQ(report.warnings, (std::vector<HW>{HW::HistoricalMediaErrors}));
  // A counter at its maximum is a limit on what is known, not a warning, but it does make the
  // report Partial.
  EXPECT_EQ(report.limitations, (std::vector<HL>{HL::CounterMaximumReported}));
  EXPECT_EQ(report.availability, HealthAvailability::Partial);
  EXPECT_EQ(report.assessment, HealthAssessment::WarningReported);
}

TEST(HealthDecode, MalformedNvmeLogLeavesTheReportAlone) {
  // The first two have the right size and fail as filler. The 511 and 513 byte pages hold ones, so
  // only their size can refuse them.
  const Page cases[] = {Page(512, 0), Page(512, 0xFF), Page(511, 1), Page(513, 1), Page{}};
  for (const auto& log : cases) {
    auto report = observed();
    // The whole report is compared with this copy, so a write made before the refusal would show.
    const auto before = report;
    auto r = decode_nvme_health_log(log, report);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), HealthAvailability::Malformed);
    EXPECT_EQ(report, before);
  }
}

TEST(HealthDecode, SmartDataPage) {
  // Id 5 before id 1 comes back in id order; raw is 48 bits.
  auto data = decode_smart_data_page(smart_data_page(
      {{5, 0x0033, 100, 99, 0xFFFFFFFFFFFF}, {1, 0x000F, 117, 99, 0x0A0B0C0D0E0F}}));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->revision, 16);
  ASSERT_EQ(data->attributes.size(), 2u);
  EXPECT_EQ(data->attributes[0], (AtaAttribute{1, 0x000F, 117, 99, "11042563100175"}));
  EXPECT_EQ(data->attributes[1], (AtaAttribute{5, 0x0033, 100, 99, "281474976710655"}));

  struct Bad {
    const char* name;
    Page page;
  };
  // Each page of this group breaks one rule. Those changed inside the slot table are sealed again,
  // so that the slot checks and not the checksum refuse them.
  Page stray = smart_data_page({{1, 0x000F, 100, 100, 7}});
  // Byte 20 is the seventh byte of the second slot, whose id at byte 14 stays 0.
  stray[2 + 12 + 6] = 1;  // a byte inside the empty second slot
  seal_checksum(stray);
  Page bad_sum = smart_data_page({{1, 0x000F, 100, 100, 7}});
  // Flipping one bit of the last byte moves the sum by one and touches no slot.
  bad_sum[511] ^= 1;
  Page all_ff = smart_data_page({});
  // Bytes 2 to 361 are the whole slot table; the revision before it stays valid, so id 255 is what
  // is refused.
  for (std::size_t i = 2; i < 362; ++i) all_ff[i] = 0xFF;
  seal_checksum(all_ff);
  const Bad bad[] = {
      {"stray byte in an empty slot", stray},
      {"bad checksum", bad_sum},
      {"repeated id", smart_data_page({{1, 0, 1, 1, 0}, {1, 0, 1, 1, 0}})},
      {"id 255", smart_data_page({{1, 0, 1, 1, 0}, {255, 0, 1, 1, 0}})},
      {"every id 0xFF", all_ff},
      {"no attribute", smart_data_page({})},
      {"revision 0", smart_data_page({{1, 0, 1, 1, 0}}, 0)},
      {"revision 0xFFFF", smart_data_page({{1, 0, 1, 1, 0}}, 0xFFFF)},
      {"short", Page(511, 0)},
  };
  for (const auto& b : bad) EXPECT_FALSE(decode_smart_data_page(b.page)) << b.name;
}

TEST(HealthDecode, SmartThresholdPage) {
  const auto data =
      decode_smart_data_page(smart_data_page({{1, 0, 100, 100, 0}, {5, 0, 100, 100, 0}}));
  ASSERT_TRUE(data);
  // One of three entries survives: 254 for id 5 is above the accepted 253, and id 9 is not among
  // the attributes.
  auto t = decode_smart_threshold_page(smart_threshold_page({{5, 254}, {1, 6}, {9, 3}}), data);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (std::vector<AtaThreshold>{{1, 6}}));
  t = decode_smart_threshold_page(smart_threshold_page({{5, 36}, {1, 6}}), data);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (std::vector<AtaThreshold>{{1, 6}, {5, 36}}));
  // Both entries are well formed, but neither id is in the data, so the result is none and not an
  // empty list.
  EXPECT_FALSE(decode_smart_threshold_page(smart_threshold_page({{9, 3}, {10, 4}}), data));
  EXPECT_FALSE(decode_smart_threshold_page(smart_threshold_page({{1, 6}, {1, 6}}), data));
  EXPECT_FALSE(decode_smart_threshold_page(smart_threshold_page({{1, 6}, {255, 6}}), data));
  // Without decoded attributes there is nothing to match, so even a good page gives none.
  EXPECT_FALSE(decode_smart_threshold_page(smart_threshold_page({{1, 6}}), std::nullopt));
  Page bad = smart_threshold_page({{1, 6}});
  // Byte 100 lies in an empty slot (the one starting at 98), and the threshold decoder does not
  // inspect those, so only the checksum can notice the change.
  bad[100] ^= 1;
  EXPECT_FALSE(decode_smart_threshold_page(bad, data));
}

TEST(HealthDecode, FailurePrediction) {
  // Builds the 516-byte reply: the 32-bit flag, then the 512 bytes of the page.
  auto reply = [](std::uint32_t predict, const Page& page) {
    Page r(4, 0);
    put32(r, 0, predict);
    r.insert(r.end(), page.begin(), page.end());
    return r;
  };
  // Every row sends this same valid page, so whether it is decoded depends on the bus and the
  // identity alone.
  const Page page = smart_data_page({{194, 0x22, 36, 50, 36}});
  struct Case {
    BusKind bus;
    bool identity;
    std::uint32_t predict;
    bool ata;
    std::vector<HL> limitations;
    std::vector<HW> warnings;
    HealthAssessment assessment;
  };
  const std::vector<HL> decoded = {HL::DriverReportedOnly, HL::AtaAttributeMeaningsVendorSpecific,
                                   HL::AtaThresholdsUnavailable};
  const std::vector<HL> undecoded = {HL::DriverReportedOnly,
                                     HL::VendorSpecificAttributesNotDecoded};
  // The two Usb rows differ only in the identity, which switches the decoding of the page on. The
  // Ata row sends 7 to show that a flag other than 1 also counts as a prediction.
  const Case cases[] = {
      {BusKind::Sas, false, 0, false, undecoded, {}, HealthAssessment::NoWarningReported},
      {BusKind::Sas,
       false,
       1,
       false,
       undecoded,
       {HW::FailurePredicted},
       HealthAssessment::WarningReported},
      {BusKind::Sata, false, 0, true, decoded, {}, HealthAssessment::NoWarningReported},
      {BusKind::Ata,
       false,
       7,
       true,
       decoded,
       {HW::FailurePredicted},
       HealthAssessment::WarningReported},
      {BusKind::Usb, false, 0, false, undecoded, {}, HealthAssessment::NoWarningReported},
      {BusKind::Usb, true, 0, true, decoded, {}, HealthAssessment::NoWarningReported},
  };
  for (const auto& c : cases) {
    auto report = observed(c.bus);
    // An empty identity is enough, as the decoder asks only whether one is present.
    if (c.identity) report.protocol = AtaIdentity{};
    ASSERT_TRUE(decode_failure_prediction(reply(c.predict, page), report));
    EXPECT_EQ(report.ata.has_value(), c.ata);
    EXPECT_EQ(report.limitations, c.limitations);
    EXPECT_EQ(report.warnings, c.warnings);
    EXPECT_EQ(report.assessment, c.assessment);
    EXPECT_EQ(report.predicted_failure, c.predict != 0);
    // The limitations listed here do not turn the report Partial, unlike those of the NVMe log.
    EXPECT_EQ(report.availability, HealthAvailability::Observed);
  }
  // A Sata disk whose vendor bytes are no SMART page: no data, undecoded.
  auto report = observed(BusKind::Sata);
  // This filler gets past the page test: 512 * 0x11 = 8704 = 34 * 256, and the revision is 0x1111.
  // It fails at the second slot, where id 0x11 comes up again.
  ASSERT_TRUE(decode_failure_prediction(reply(0, Page(512, 0x11)), report));
  EXPECT_FALSE(report.ata);
  EXPECT_EQ(report.limitations, undecoded);
  for (const Page& bad : {Page(516, 0xFF), Page(515, 0), Page(517, 0)}) {
    auto r = observed(BusKind::Sata);
    EXPECT_FALSE(decode_failure_prediction(bad, r));
    // The form is checked before the flag is read, so a refused reply leaves no prediction behind.
    EXPECT_FALSE(r.predicted_failure);
  }
}

TEST(HealthDecode, AtaIdentify) {
  // 0x010E has bits 1 to 3 and 8 (speeds up to 3, NCQ), 0x0006 >> 1 is 3, and 0x07F0 tops out at
  // bit 10. 0x0021 has bits 0 and 5 (SMART, write cache), which count because word 83 is 0x4000.
  auto id = decode_identify_data(ata_identify({{76, 0x010E},
                                               {77, 0x0006},
                                               {80, 0x07F0},
                                               {82, 0x0021},
                                               {83, 0x4000},
                                               {169, 0x0001},
                                               {217, 7200}}),
                                 IdentifyKind::Ata);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->standard, "ACS-3");
  EXPECT_EQ(id->sata_max, 3);
  EXPECT_EQ(id->ncq_supported, true);
  EXPECT_EQ(id->sata_current, 3);
  EXPECT_EQ(id->smart_supported, true);
  EXPECT_EQ(id->write_cache_supported, true);
  EXPECT_EQ(id->trim_supported, true);
  EXPECT_EQ(id->rotation_rpm, 7200);

  // Unset words give nulls; a solid-state rate of 1 gives no rotation.
  id = decode_identify_data(ata_identify({{76, 0xFFFF},
                                          {77, 0xFFFF},
                                          {80, 0xFFFF},
                                          {82, 0x0021},
                                          {83, 0x0000},
                                          {169, 0xFFFF},
                                          {217, 1}}),
                            IdentifyKind::Ata);
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->standard);
  EXPECT_FALSE(id->sata_max);
  EXPECT_FALSE(id->ncq_supported);
  EXPECT_FALSE(id->sata_current);
  // Word 82 claims SMART here too, but word 83 lacks its 01 mark, so the claim is ignored.
  EXPECT_FALSE(id->smart_supported);
  EXPECT_FALSE(id->trim_supported);
  EXPECT_FALSE(id->rotation_rpm);

  struct Standard {
    std::uint16_t word80;
    std::optional<std::string> text;
  };
  // 0x0FF0 has bits 4 to 11 set and must give the newest, "ACS-4". 0x000E has bits 1 to 3 only,
  // which name no listed standard.
  const Standard standards[] = {{1u << 12, "ACS-5"},
                                {0x0FF0, "ACS-4"},
                                {1u << 4, "ATA/ATAPI-4"},
                                {0x000E, std::nullopt},
                                {0, std::nullopt}};
  for (const auto& s : standards) {
    auto i = decode_identify_data(ata_identify({{80, s.word80}}), IdentifyKind::Ata);
    // An unknown standard empties one field; the identity itself is still returned.
    ASSERT_TRUE(i);
    EXPECT_EQ(i->standard, s.text) << s.word80;
  }

  Page bad_sum = ata_identify({{80, 0x0100}});
  bad_sum[20] ^= 1;
  // Word 0 is set through the builder and not patched afterwards, so the page is refused for its
  // word 0 and not for its sum.
  Page word0_neg = ata_identify({{0, 0x8000}});
  Page word0_zero = ata_identify({{0, 0}});
  EXPECT_FALSE(decode_identify_data(bad_sum, IdentifyKind::Ata));
  EXPECT_FALSE(decode_identify_data(word0_neg, IdentifyKind::Ata));
  EXPECT_FALSE(decode_identify_data(word0_zero, IdentifyKind::Ata));
  // Without the integrity signature the checksum is not asked for.
  Page plain = ata_identify({{80, 0x0100}}, false);
  // Changes the sum just as in bad_sum, but this page has no signature, so it is accepted.
  plain[20] = 7;
  EXPECT_TRUE(decode_identify_data(plain, IdentifyKind::Ata));
  EXPECT_FALSE(decode_identify_data(Page(512, 0), IdentifyKind::Ata));
  EXPECT_FALSE(decode_identify_data(Page(512, 0xFF), IdentifyKind::Ata));
  // Neither filler nor empty: it is the NVMe size that is wrong for the ATA kind.
  EXPECT_FALSE(decode_identify_data(Page(4096, 1), IdentifyKind::Ata));
}

TEST(HealthDecode, NvmeIdentify) {
  // Sets just the five fields the decoder reads and leaves the other bytes 0.
  auto controller = [](std::uint16_t vid, std::uint32_t ver, std::uint32_t nn, std::uint16_t oncs,
                       std::uint8_t vwc) {
    Page p(4096, 0);
    put16(p, 0, vid);
    put32(p, 80, ver);
    put32(p, 516, nn);
    put16(p, 520, oncs);
    p[525] = vwc;
    return p;
  };
  // 0x0004 is bit 2, the one read for trim, and the version splits into 1, 4 and 0.
  auto id =
      decode_identify_data(controller(0x144D, 0x00010400, 1, 0x0004, 0x01), IdentifyKind::Nvme);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->standard, "NVMe 1.4.0");
  EXPECT_EQ(id->trim_supported, true);
  EXPECT_EQ(id->write_cache_supported, true);
  EXPECT_EQ(id->smart_supported, true);
  // The NVMe decoder does not set the ATA-only fields, so they stay empty instead of false.
  EXPECT_FALSE(id->ncq_supported);
  EXPECT_FALSE(id->rotation_rpm);
  // Version 0 and all-ones feature fields mean "not reported": the identity is returned with those
  // fields empty.
  id = decode_identify_data(controller(0x144D, 0, 1, 0xFFFF, 0xFF), IdentifyKind::Nvme);
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->standard);
  EXPECT_FALSE(id->trim_supported);
  EXPECT_FALSE(id->write_cache_supported);
  EXPECT_EQ(decode_identify_data(controller(1, 0x00020001, 1, 0, 0), IdentifyKind::Nvme)->standard,
            "NVMe 2.0.1");
  // A major version past 255 is no version.
  EXPECT_FALSE(
      decode_identify_data(controller(1, 0x01000000, 1, 0, 0), IdentifyKind::Nvme)->standard);
  // Each of these three calls spoils one field, the vendor id or the namespace count, which is
  // enough to refuse the data.
  EXPECT_FALSE(decode_identify_data(controller(0, 0x00010400, 1, 0, 0), IdentifyKind::Nvme));
  EXPECT_FALSE(decode_identify_data(controller(0xFFFF, 0x00010400, 1, 0, 0), IdentifyKind::Nvme));
  EXPECT_FALSE(decode_identify_data(controller(0x144D, 0x00010400, 0, 0, 0), IdentifyKind::Nvme));
  EXPECT_FALSE(decode_identify_data(Page(512, 1), IdentifyKind::Nvme));
}

}  // namespace
}  // namespace kld::engine
