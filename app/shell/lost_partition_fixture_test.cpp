// The report of a search on the lostparts disk with its MBR wiped (made by
// sfdisk, mkfs.fat, mkntfs and mkfs.exfat), row by row against what
// kld-inspect lostparts finds on the same image.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/payloads/payloads_test_support.h"
#include "app/shell/json_value_test_support.h"
#include "app/shell/lost_partition_report.h"
#include "zephrin/block/memory.h"

namespace kld::app {
namespace {

using engine::JsonValue;
using testing::member;

// Without KLD_FIXTURES the path is relative to the working directory, so "wiped.img" becomes
// fixtures/lostparts/wiped.img.
std::string fixture(const std::string& name) {
  const char* dir = std::getenv("KLD_FIXTURES");
  return std::string(dir ? dir : "fixtures") + "/lostparts/" + name;
}

// Reads to end of file before pclose, which waits for the child: a child with more output than the
// pipe holds could otherwise block. If popen fails the text is empty, and the caller's count of
// lines then fails.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

// std::get throws when the value holds no string, so a start or length written as a JSON number
// fails the test instead of being converted.
std::string text_of(const JsonValue& v) { return std::get<std::string>(v.value); }

TEST(LostPartReport, RowsOfTheWipedDiskEqualTheInspectorsCandidates) {
  const std::string image = fixture("wiped.img");
  ASSERT_TRUE(std::filesystem::exists(image)) << image;
  const char* inspect = std::getenv("KLD_INSPECT");
  ASSERT_NE(inspect, nullptr);

  // The oracle's candidate lines as "start length filesystem".
  const std::string lines =
      run("'" + std::string(inspect) + "' lostparts '" + image +
          "' --depth thorough | python3 -c 'import json, sys\n"
          "for line in sys.stdin:\n"
          "    row = json.loads(line)\n"
          "    if \"search\" not in row:\n"
          "        print(row[\"start\"], row[\"length\"], row[\"filesystem\"])\n'");
  std::vector<std::string> expected;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) expected.push_back(line);
  // Guards the comparison below: a command that printed nothing gives 0 lines and stops here, with
  // its output in the message.
  ASSERT_EQ(expected.size(), 3u) << lines;

  std::ifstream file(image, std::ios::binary);
  std::vector<std::uint8_t> bytes(std::filesystem::file_size(image));
  // The buffer has the file's exact size, so a short read sets the stream's fail state and the
  // next assertion catches it.
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file);
  const auto source = std::make_shared<zephrin::block::MemorySource>(std::move(bytes), "wiped", [] {
    zephrin::block::BlockGeometry g;
    g.logical_sector_size = 512;
    return g;
  }());
  engine::PartitionSearchRequest request;
  // The same depth as the command line's "--depth thorough", so both sides search alike.
  request.depth = engine::SearchDepth::Thorough;
  auto report = engine::discover_lost_partitions(source, request, engine::ScanControl::create());
  ASSERT_TRUE(report) << report.error();
  const JsonValue reply = lost_partition_report_json(*report, 5);

  // The inspector names file systems by their record texts.
  const std::map<std::string, std::string> record_text = {
      {"NTFS", "ntfs"}, {"FAT32", "fat32"}, {"exFAT", "ex-fat"}};
  const auto& rows = std::get<JsonValue::Array>(member(reply, "candidates").value);
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string fs = text_of(member(rows[i], "filesystem"));
    // Checked before record_text.at, which throws for a name outside the map; this way the message
    // shows the name.
    ASSERT_TRUE(record_text.contains(fs)) << fs;
    // Rebuilds the inspector's line from one row: "1048576", "41943040" and "FAT32" give "1048576
    // 41943040 fat32". Rows are matched by position, so both sides must list the candidates in the
    // same order.
    EXPECT_EQ(text_of(member(rows[i], "start")) + " " + text_of(member(rows[i], "length")) + " " +
                  record_text.at(fs),
              expected[i])
        << i;
    // The index is a JSON number, unlike the decimal text of start and length.
    EXPECT_EQ(member(rows[i], "index"), JsonValue(std::uint64_t{i}));
  }
  auto text = engine::encode_reply([&](engine::JsonOut& o) {
    engine::write_json(o, reply);
    return engine::reply_status(o);
  });
  ASSERT_TRUE(text);
  const auto keys = testing::python_keys(*text);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 11u);
  EXPECT_EQ(member(reply, "ticket"), JsonValue("5"));
}

}  // namespace
}  // namespace kld::app
