#include "engine/usn/usn_phase.h"

#include <gtest/gtest.h>

namespace kld::engine {
namespace {

TEST(UsnPhase, Texts) {
  EXPECT_EQ(usn_read_summary(UsnReadStatus::Complete, 1048576, 12, false),
            "NTFS USN Journal: Complete; 1048576 bytes, 12 retained events");
  EXPECT_EQ(usn_read_summary(UsnReadStatus::Complete, 67108864, 100000, true),
            "NTFS USN Journal: Complete; 67108864 bytes, 100000 retained events (older prefix "
            "omitted)");
  EXPECT_EQ(usn_read_summary(UsnReadStatus::Ambiguous, 0, 0, false),
            "NTFS USN Journal: Ambiguous; 0 bytes, 0 retained events");
  EXPECT_EQ(usn_index_failure_summary("Journal indexing time limit reached"),
            "NTFS USN Journal: Journal indexing time limit reached");
  EXPECT_EQ(usn_reading_message("Partition 2"),
            "Partition 2 \u00b7 Reading bounded NTFS USN Journal");
  EXPECT_EQ(usn_summary_message("Volume", "NTFS USN Journal: Missing; 0 bytes, 0 retained events"),
            "Volume \u00b7 NTFS USN Journal: Missing; 0 bytes, 0 retained events");
  EXPECT_EQ(usn_evidence_message("Volume", 3, 7, false),
            "Volume \u00b7 NTFS USN evidence: 3 matched, 7 historical only");
  EXPECT_EQ(usn_evidence_message("Volume", 8192, 0, true),
            "Volume \u00b7 NTFS USN evidence: 8192 matched, 0 historical only (journal result or "
            "time limit reached)");
}

TEST(UsnPhase, StatusTextsInOrder) {
  const char* texts[] = {"Complete", "Missing",   "Unsupported", "Corrupt",
                         "Limited",  "Cancelled", "Unreadable",  "Ambiguous"};
  for (std::uint8_t i = 0; i < 8; ++i)
    EXPECT_EQ(to_string(static_cast<UsnReadStatus>(i)), texts[i]);
}

TEST(UsnPhase, EvidenceGate) {
  const UsnRequest good{.usn_journal = true, .quick_mode = true, .image = true};
  EXPECT_EQ(admit_usn_evidence(good), true);
  EXPECT_EQ(admit_usn_evidence({}), false);
  const std::pair<const char*, UsnRequest> refused[] = {
      {"deep mode", {.usn_journal = true, .quick_mode = false, .image = true}},
      {"a device", {.usn_journal = true, .quick_mode = true, .image = false}},
      {"a virtual partition",
       {.usn_journal = true, .quick_mode = true, .image = true, .virtual_partition = true}},
      {"a checkpoint",
       {.usn_journal = true, .quick_mode = true, .image = true, .checkpoint = true}},
      {"reused metadata",
       {.usn_journal = true, .quick_mode = true, .image = true, .reuse_metadata = true}},
  };
  for (const auto& [what, request] : refused) {
    const auto got = admit_usn_evidence(request);
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error(), "USN evidence requires a new Quick or Quick Check scan of a disk image")
        << what;
  }
}

}  // namespace
}  // namespace kld::engine
