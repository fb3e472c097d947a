// Outputs that would overwrite what a source is read from: by path, through a
// link or a hard link, the managed acquisition's map, a virtual partition
// that cannot be verified.
#include "engine/output_paths/output_aliasing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/source_records/source_records_test_support.h"
#include "engine/sources/source_file_test_support.h"

namespace kld::engine {
namespace {

using testing::image_at;
using testing::outcome;
using testing::ScratchDir;

TEST(PhysicalDisks, OutputsNeverReplaceWhatTheSourceIsReadFrom) {
  ScratchDir dir;
  const std::string image = dir.file("disk.img", 4096);
  const std::string acquired = dir.file("copy.kld.img", 4096);
  dir.file("copy.kld.img.kldmap", 64);
  // Needed for "sub/../disk.img": the kernel resolves ".." only through a folder that exists.
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(image, dir / "link.img");
  ASSERT_EQ(::link(image.c_str(), (dir / "hard.img").c_str()), 0);
  SourceSpec raw = image_at(image);
  SourceSpec mapped = image_at(acquired);
  // The branch for acquisitions tests that a digest is present, not what it holds.
  mapped.mapped_acquisition_digest = Digest32{};
  // Has a path but is not marked as an image, so no branch of the check applies and even an
  // existing image file passes as its output.
  SourceSpec device;
  device.path = "/dev/vda";
  const std::string raw_text(REFUSE_RAW_SOURCE);
  const std::string map_text(REFUSE_ACQUISITION_OUTPUT);
  struct Case {
    const SourceSpec& spec;
    std::string output;
    std::string expected;
  };
  // The RAW image is reached by its own path, a detour, a symlink and a hard link. The acquisition
  // is reached by its image and its map, and the unrelated disk.img passes for it.
  const Case cases[] = {
      {raw, image, raw_text},
      {raw, dir.path() + "/sub/../disk.img", raw_text},
      {raw, dir / "link.img", raw_text},
      {raw, dir / "hard.img", raw_text},
      {raw, dir / "other.img", "ok"},
      {mapped, acquired, map_text},
      {mapped, acquired + ".kldmap", map_text},
      {mapped, dir / "disk.img", "ok"},
      {device, image, "ok"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(check_output_aliasing(c.spec, c.output)), c.expected) << c.output;

  using namespace kld::engine::testing;
  SourceSpec v = spec_for(valid_virtual());
  // Nothing is at "x", so the refusal comes from the virtual partition's own checks, before any
  // path is compared.
  EXPECT_EQ(outcome(check_output_aliasing(v, dir / "x")),
            "Virtual partition requires verified reconnect and disk reservation");
}

}  // namespace
}  // namespace kld::engine
