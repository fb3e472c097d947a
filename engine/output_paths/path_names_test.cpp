// The names a path may hold wherever the program names a file: an image
// backing, a Split RAW set and every kind of output. A name this system can
// hold is accepted, whatever other systems reserve; a name that cannot name
// a file here is refused with the path rule's own text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/output_paths/output_path.h"
#include "engine/sources/backing_file.h"
#include "engine/sources/source_file_test_support.h"
#include "engine/sources/split_inventory.h"

namespace kld::engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// One use of a path: where it names a file, the folder that must exist, and
// the file name it takes there.
struct Use {
  std::string label;
  std::function<std::string(const std::string& folder, const std::string& name)> check;
};

// A file of `size` bytes at `path` when its folder exists.
void put_file(const std::string& path, std::size_t size) {
  std::error_code ec;
  if (fs::is_directory(fs::path(path).parent_path(), ec))
    std::ofstream(path, std::ios::binary) << std::string(size, 'k');
}

std::vector<Use> uses() {
  auto output = [](OutputPathUse use, std::string suffix) {
    return [use, suffix](const std::string& folder, const std::string& name) {
      return outcome(check_output_path(folder + "/" + name + suffix, use, nullptr));
    };
  };
  return {
      {"image backing",
       [](const std::string& folder, const std::string& name) {
         const std::string file = folder + "/" + name + ".vhd";
         put_file(file, 4096);
         return outcome(open_image_backing(file, ".vhd", false, nullptr));
       }},
      {"Split RAW set",
       [](const std::string& folder, const std::string& name) {
         const std::string stem = folder + "/" + name;
         put_file(stem + ".001", 1024);
         put_file(stem + ".002", 512);
         return outcome(check_split_raw_segments(stem + ".001", 2, std::nullopt, nullptr));
       }},
      {"acquisition image", output(OutputPathUse::AcquisitionImage, ".kld.img")},
      {"acquisition RAW source", output(OutputPathUse::AcquisitionRawSource, ".img")},
      {"EXT output", output(OutputPathUse::ExtOutput, ".bin")},
  };
}

TEST(PathNames, NamesThisSystemHoldsAreAccepted) {
  ScratchDir d;
  // Device names and characters that only other systems reserve, and the
  // name `date` gives a backup.
  const std::string names[] = {"aux",   "CON.txt", "a:b",  "x?y",  "back\\slash",
                               "\"q\"", "end.",    "end ", "<|*>", "backup 12:00"};
  for (const Use& use : uses()) {
    for (const std::string& name : names) {
      // The name both as a folder on the way and in the file's own name.
      const std::string folder = d / ("in-" + use.label) + "/" + name;
      fs::create_directories(folder);
      EXPECT_EQ(use.check(folder, name), "ok") << use.label << ": " << name;
    }
  }
}

TEST(PathNames, NamesThatCannotNameAFileAreRefused) {
  ScratchDir d;
  fs::create_directories(d / "out");
  const std::string too_long(256, 'n');
  const struct {
    std::string folder;
    std::string text;
  } cases[] = {
      {d / std::string("a\0b", 3), "Unsafe split RAW path component"},
      {d / "out/..", "Unsafe split RAW path component"},
      {d / "out/../out", "Unsafe split RAW path component"},
      {d / too_long, "Split RAW path component or depth exceeds limit"},
      {d / "out/\xC3\x28", "Split RAW path exceeds length limit or is not Unicode"},
  };
  for (const Use& use : uses()) {
    for (const auto& c : cases)
      EXPECT_EQ(use.check(c.folder, "disk"), c.text) << use.label << ": " << c.folder;
    // The file's own name, 256 units long, is over the limit too.
    EXPECT_EQ(use.check(d / "out", too_long), "Split RAW path component or depth exceeds limit")
        << use.label;
  }
}

}  // namespace
}  // namespace kld::engine
