/*
 * Checks the phase's texts word for word, the gate for journal evidence, and the opening of a RAW
 * image. The opening runs over fake steps that log each call, so the tests can tell both the error
 * returned and how far the sequence got before it stopped.
 */
#include "engine/usn/usn_phase.h"

#include <gtest/gtest.h>

#include "engine/usn/usn_opening.h"
#include "zephrin/block/memory.h"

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

// The casts from 0 to 7 tie each text to its numeric value, so reordering the enumerators fails
// here even if the names stay the same.
TEST(UsnPhase, StatusTextsInOrder) {
  const char* texts[] = {"Complete", "Missing",   "Unsupported", "Corrupt",
                         "Limited",  "Cancelled", "Unreadable",  "Ambiguous"};
  for (std::uint8_t i = 0; i < 8; ++i)
    EXPECT_EQ(to_string(static_cast<UsnReadStatus>(i)), texts[i]);
}

TEST(UsnPhase, EvidenceGate) {
  const UsnRequest good{.usn_journal = true, .quick_mode = true, .image = true};
  EXPECT_EQ(admit_usn_evidence(good), true);
  // A default request has no image and no quick mode either, yet gives false and not an error,
  // because evidence wasn't asked for.
  EXPECT_EQ(admit_usn_evidence({}), false);
  // Each entry differs from the admitted request in a single field, so a refusal can be put down
  // to that condition alone.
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

// The opening of a RAW image for journal evidence, over fake source steps
// that record what they were asked.
struct FakeSteps {
  // Filled in call order, with the path where the step gets one, so a test can check the order and
  // count of the steps.
  std::vector<std::string> calls;
  std::expected<void, std::string> verified{};
  std::expected<RawImageFacts, std::string> facts = RawImageFacts{1 << 20, 133'000'000'000'000'000};
  RawUsnIdentity identity{7, {1, 2, 3}, 10, 20};
  std::optional<std::string> lock_error;
  zephrin::block::SharedSource reader =
      std::make_shared<zephrin::block::MemorySource>(std::vector<std::uint8_t>(512, 0));

  // The lambdas capture this fake by pointer, so it must outlive the returned steps. They read its
  // fields when called, not when the steps are made.
  UsnOpeningSteps steps() {
    return {[this](const SourceSpec&) {
              calls.push_back("verify");
              return verified;
            },
            [this](const std::string& path) {
              calls.push_back("facts " + path);
              return facts;
            },
            [this](const std::string& path,
                   const RawImageFacts&) -> std::expected<LockedUsnImage, std::string> {
              calls.push_back("lock " + path);
              if (lock_error) return std::unexpected(*lock_error);
              return LockedUsnImage{reader, identity};
            }};
  }
};

// Length and write time equal the fake's default facts, so the unedited pair opens and each
// refusal comes from the one thing a case changes. No backing identity is set, as before a first
// opening.
SourceSpec recorded_image() {
  SourceSpec s;
  s.path = "/images/disk.img";
  s.image = true;
  s.len = 1 << 20;
  s.modified = 133'000'000'000'000'000;
  return s;
}

TEST(UsnPhase, OpeningRecordsTheLockedImageIdentity) {
  FakeSteps fake;
  SourceSpec spec = recorded_image();
  auto reader = open_usn_raw_image(spec, fake.steps());
  ASSERT_TRUE(reader) << reader.error();
  // Compares with the reader that the fake lock handed out: the opening must pass on the locked
  // one and not open the image again.
  EXPECT_EQ(*reader, fake.reader);
  EXPECT_EQ(spec.usn_backing, fake.identity);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"verify", "facts /images/disk.img",
                                                  "lock /images/disk.img"}));
  // A second scan of the same session finds the same identity.
  EXPECT_TRUE(open_usn_raw_image(spec, fake.steps()));
}

TEST(UsnPhase, OpeningRefusals) {
  struct Case {
    const char* what;
    std::function<void(FakeSteps&, SourceSpec&)> edit;
    std::string text;
    // How many steps ran before the refusal: 1 when verification fails, 2 when the facts are
    // missing or differ, 3 when the lock step was reached.
    std::size_t calls;
  };
  const Case cases[] = {
      {"the source fails its proof",
       [](FakeSteps& f, SourceSpec&) {
         f.verified = std::unexpected(std::string("Source image changed. Start a new scan."));
       },
       "Source image changed. Start a new scan.", 1},
      {"no metadata",
       [](FakeSteps& f, SourceSpec&) {
         f.facts = std::unexpected(std::string("No such file or directory"));
       },
       "No such file or directory", 2},
      {"another length", [](FakeSteps&, SourceSpec& s) { s.len = 4096; }, "Source image changed",
       2},
      {"another write time", [](FakeSteps&, SourceSpec& s) { *s.modified += 1; },
       "Source image changed", 2},
      {"no recorded length", [](FakeSteps&, SourceSpec& s) { s.len.reset(); },
       "Source image changed", 2},
      {"no recorded time", [](FakeSteps&, SourceSpec& s) { s.modified.reset(); },
       "Source image changed", 2},
      {"the lock fails",
       [](FakeSteps& f, SourceSpec&) {
         f.lock_error = "Cannot lock RAW USN image against writes or replacement: busy";
       },
       "Cannot lock RAW USN image against writes or replacement: busy", 3},
      {"another backing file",
       [](FakeSteps&, SourceSpec& s) {
         // Only the middle member differs from the fake's identity, so the whole identity has to
         // be compared. The mismatch can be seen only after locking, hence three calls.
         s.usn_backing = RawUsnIdentity{7, {9, 9, 9}, 10, 20};
       },
       "RAW USN backing file identity changed", 3},
  };
  for (const Case& c : cases) {
    FakeSteps fake;
    SourceSpec spec = recorded_image();
    c.edit(fake, spec);
    // Taken after the edit, so the case that starts with a recorded identity also checks that a
    // refusal doesn't replace it with the locked one.
    const auto before = spec.usn_backing;
    auto got = open_usn_raw_image(spec, fake.steps());
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.text) << c.what;
    EXPECT_EQ(fake.calls.size(), c.calls) << c.what;
    EXPECT_EQ(spec.usn_backing, before) << c.what;
  }
}

}  // namespace
}  // namespace kld::engine
