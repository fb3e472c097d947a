// A copy of an EXT fixture registered as a RAW image, for the lane and the
// evidence scan tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/ext/review/ext_lane.h"
#include "engine/ext/volume/ext_test_support.h"
#include "engine/sources/raw_image_lock.h"
#include "engine/sources/source_open.h"
#include "zephrin/block/fingerprint.h"

namespace kld::engine::ext::testing {

// A copy of a fixture registered as a RAW image: length, time, locked
// identity and fingerprint recorded.
class ExtLaneImage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ext-lane-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string copy(const std::string& fixture, const std::string& name = "image.img") {
    const auto to = dir_ / name;
    std::filesystem::copy_file(testing::fixture_path(fixture), to,
                               std::filesystem::copy_options::overwrite_existing);
    return to.string();
  }
  static SourceSpec registered(const std::string& path) {
    auto spec = open_raw_image_file(path);
    EXPECT_TRUE(spec) << (spec ? "" : spec.error());
    auto view = file_view_of_path(path);
    EXPECT_TRUE(view);
    auto locked = lock_raw_image(path, *view);
    EXPECT_TRUE(locked) << (locked ? "" : locked.error().message());
    spec->usn_backing = locked->identity;
    auto fp = zephrin::block::source_fingerprint(*locked->reader);
    EXPECT_TRUE(fp);
    spec->fingerprint = *fp;
    return *spec;
  }
  static std::string inspect(const SourceSpec& spec, ExtPartitionSelection partition = {}) {
    auto index = start_ext_metadata_inspection(spec, partition, ScanControl::create(), nullptr);
    return index ? "ok:" + index->view_base : index.error();
  }
  std::filesystem::path dir_;
};

}  // namespace kld::engine::ext::testing
