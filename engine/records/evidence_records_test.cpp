#include "engine/records/evidence_records.h"

#include <gtest/gtest.h>

#include <cmath>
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

ExtentEvidence plain_extents() {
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
  ExtentEvidence e = plain_extents();
  const std::string fifteen =
      R"({"layout_start":4096,"layout_contiguous":false,"resident":false,"complete":true,"extent_count":1,"total_clusters":3,"expected_clusters":3,"sparse":false,"compressed":false,"encrypted":false,"chain_known":true,"heuristic":false,"start_inferred":false,"stale":false,"unreadable_bytes":0})";
  EXPECT_EQ(text_of(e), fifteen);
  EXPECT_EQ(read_all(fifteen, read_extent_evidence), e);
  e.compressed = true;
  e.lznt1_layout = LayoutDigest{};
  for (std::size_t i = 0; i < 32; ++i) (*e.lznt1_layout)[i] = static_cast<std::uint8_t>(i * 8);
  e.lznt1_read_error = true;
  e.unsupported_encoding = true;
  const std::string eighteen = text_of(e);
  EXPECT_NE(
      eighteen.find(
          R"("compressed":true,"lznt1_layout":[0,8,16,24,32,40,48,56,64,72,80,88,96,104,112,120,128,136,144,152,160,168,176,184,192,200,208,216,224,232,240,248],"lznt1_read_error":true,"unsupported_encoding":true,"encrypted":false)"),
      std::string::npos)
      << eighteen;
  EXPECT_EQ(read_all(eighteen, read_extent_evidence), e);

  EXPECT_EQ(
      read_all(
          R"({"lznt1_layout":null,"resident":true,"complete":true,"extent_count":0,"sparse":false,"compressed":false,"encrypted":false,"chain_known":false,"heuristic":false,"start_inferred":false})",
          read_extent_evidence)
          ->lznt1_layout,
      std::nullopt);
  EXPECT_EQ(error_of(R"({"lznt1_read_error":null,"resident":true})", read_extent_evidence),
            "invalid type: null, expected a boolean");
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
  EXPECT_EQ(
      read_all(
          R"([null,false,true,true,0,null,null,false,false,null,false,false,false,false,false,false,true,7])",
          read_extent_evidence)
          ->unreadable_bytes,
      7u);
  EXPECT_EQ(error_of(R"({"extent_count":4294967296})", read_extent_evidence),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(
      error_of(
          R"({"resident":true,"complete":true,"extent_count":4294967295,"sparse":false,"compressed":false,"encrypted":false,"chain_known":false,"heuristic":false,"start_inferred":false})",
          read_extent_evidence),
      "ok");
  EXPECT_EQ(error_of(R"({"lznt1_layout":[1,2]})", read_extent_evidence),
            "invalid length 2, expected an array of 32 bytes");
  for (int n : {31, 33}) {
    std::string t = "{\"lznt1_layout\":[0";
    for (int i = 1; i < n; ++i) t += ",0";
    EXPECT_EQ(error_of(t + "]}", read_extent_evidence),
              "invalid length " + std::to_string(n) + ", expected an array of 32 bytes");
  }
  std::string big = "{\"lznt1_layout\":[256";
  for (int i = 0; i < 31; ++i) big += ",0";
  EXPECT_EQ(error_of(big + "]}", read_extent_evidence),
            "invalid value: integer `256`, expected u8");
}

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
  EXPECT_EQ(error_of(text.substr(0, text.find(",\"diagnostics\"")) + "}", read_recovery_evidence),
            "missing field `diagnostics`");
  EXPECT_EQ(error_of(R"({"metadata_only":null})", read_recovery_evidence),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(error_of(R"({"source":null})", read_recovery_evidence), "expected value");

  const std::string parts = text_of(e.metadata) + "," + text_of(e.extents) + "," +
                            text_of(e.allocation) + "," + text_of(e.content) + "," +
                            text_of(e.storage);
  EXPECT_EQ(read_all("[false,\"filesystem_metadata\"," + parts + ",[]]", read_recovery_evidence),
            e);
  EXPECT_EQ(error_of("[" + parts + "]", read_recovery_evidence),
            "invalid type: map, expected a boolean");
  EXPECT_EQ(error_of("[false,\"journal\"," + text_of(e.metadata) + "," + text_of(e.extents) + "]",
                     read_recovery_evidence),
            "invalid length 4, expected struct RecoveryEvidence with 8 elements");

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
  auto s =
      read_all(R"({"device_kind":"block_device","trim_state_known":true})", read_storage_evidence);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s,
            (StorageEvidence{StorageDeviceKind::BlockDevice, std::nullopt, std::nullopt, true}));
  EXPECT_EQ(
      text_of(*s),
      R"({"device_kind":"block_device","rotational":null,"trim_supported":null,"trim_state_known":true})");

  auto c = read_all(R"({"zero_block_ratio":1,"bytes_examined":0,"head_is_zero":false})",
                    read_content_evidence);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->zero_block_ratio, 1.0);
  EXPECT_EQ(read_all(R"([null,null,null,null,0,false,null])", read_content_evidence),
            ContentEvidence{});
  EXPECT_EQ(error_of(R"([null,null,null,null,0,false])", read_content_evidence),
            "invalid length 6, expected struct ContentEvidence with 7 elements");
  ContentEvidence nan;
  nan.zero_block_ratio = std::nan("");
  EXPECT_NE(text_of(nan).find("\"zero_block_ratio\":null"), std::string::npos);
  ContentEvidence full;
  full.detected_type = FileTypeDetection{"png", "PNG image", "png"};
  full.validation = ValidationResult{ValidationStatus::Valid, {{"PNG signature", true, "present"}}};
  full.zero_block_ratio = 0.015625;
  full.bytes_examined = 262144;
  full.zero_assessment = ZeroAssessment::ContradictsFormat;
  EXPECT_EQ(
      text_of(full),
      R"({"detected_type":{"id":"png","name":"PNG image","extension":"png"},"expected_type":null,"validation":{"status":"valid","checks":[{"name":"PNG signature","passed":true,"detail":"present"}]},"zero_block_ratio":0.015625,"bytes_examined":262144,"head_is_zero":false,"zero_assessment":"contradicts_format"})");
  EXPECT_EQ(read_all(text_of(full), read_content_evidence), full);
}

}  // namespace
}  // namespace kld::engine
