#include "engine/usn/usn_scan_phase.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "engine/sources/source_open.h"

namespace kld::engine {
namespace {

namespace fs = std::filesystem;

std::string usn_fixture() {
  const char* dir = std::getenv("KLD_FIXTURES");
  return std::string(dir ? dir : "build/fixtures") + "/usn/usn.img";
}

// The image is opened locked and its identity recorded; the same path
// naming another file of the same length and last-write time, or a changed
// file, is refused.
TEST(UsnScanPhase, OpensTheImageItRecorded) {
  char pattern[] = "/tmp/kld-usn-scan-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path image = dir / "disk.img";
  fs::copy_file(usn_fixture(), image);
  auto spec = open_raw_image_file(image.string());
  ASSERT_TRUE(spec) << spec.error();
  const JournalEvidenceSteps steps = usn_scan_steps();

  SourceSpec first = *spec;
  auto reader = steps.open_raw_image(first);
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_TRUE(first.usn_backing);
  EXPECT_EQ((*reader)->len(), fs::file_size(image));
  reader->reset();

  // Another file in its place: same bytes, length and time, another identity.
  const auto when = fs::last_write_time(image);
  fs::copy_file(image, dir / "other.img");
  fs::rename(dir / "other.img", image);
  fs::last_write_time(image, when);
  SourceSpec again = first;
  again.unreadable_ranges.reset();
  auto replaced = steps.open_raw_image(again);
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().find("identity changed"), std::string::npos) << replaced.error();

  // A longer file is a changed image.
  fs::resize_file(image, fs::file_size(image) + 512);
  SourceSpec grown = *spec;
  auto changed = steps.open_raw_image(grown);
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().find("image changed"), std::string::npos) << changed.error();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kld::engine
