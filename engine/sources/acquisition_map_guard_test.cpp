// The managed-image guard on its own: names and map files beside the image.
#include "engine/sources/acquisition_map_guard.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/sources/source_file_test_support.h"

namespace kld::engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(acquisition_map_guard, RequiresTheMapForManagedImages) {
  ScratchDir d;
  d.file("plain.raw", 1);
  d.file("mapped.raw", 1);
  d.file("mapped.raw.kldmap", 1);
  d.file("not-a-folder", 1);
  fs::create_symlink(d / "nonexistent", d / "dangling.raw.kldmap");
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"plain.raw", true},
      {"absent.raw", true},
      {"X.KLD.IMG", false},
      {"disk.Kld.Img", false},
      {"disk.kld.img", false},
      {"mapped.raw", false},
      // A link that leads nowhere still names a map.
      {"dangling.raw", false},
      // Nothing can exist below a file: no map, and the open itself fails.
      {"not-a-folder/x.raw", true},
      {"disk.kld.img.raw", true},
  };
  for (const auto& c : cases) {
    auto r = require_acquisition_map(d / c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(),
                "Managed acquisition image requires its verified bad-range map")
          << c.name;
    }
  }
}

}  // namespace
}  // namespace kld::engine
