// TIFF headers and directories read in both byte orders, against libtiff's
// own dump of files its tools wrote, and the short reads that must fail.
#include "zephrin/format/tiff.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "platform/file_test_support.h"
#include "zephrin/format/format_test_support.h"

namespace zephrin::format {
namespace {

using testing::Builder;

using kld::platform::testing::command_output;
using kld::platform::testing::ScratchDir;

std::vector<std::uint8_t> slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The directories as text: "directory <offset> next <link>" then one line
// "<tag> <type> <count>[ = <value>]" per entry, the value for single SHORT
// and LONG entries.
std::string describe_ours(std::span<const std::uint8_t> file) {
  const auto header = parse_tiff_header(file);
  if (!header) return "no header";
  const TiffOrder order = header->order();
  std::ostringstream out;
  std::set<std::uint32_t> seen;
  for (std::uint32_t at = header->first_directory; at != 0 && seen.insert(at).second;) {
    const auto count = order.u16(file, at);
    if (!count) return out.str() + "short count";
    const auto body = kld::base::sub(file, at + 2, tiff_directory_body_len(*count, true));
    if (!body) return out.str() + "short directory";
    const auto table = read_tiff_directory(*body, *count, order, true);
    if (!table) return out.str() + "unread directory";
    out << "directory " << at << " next " << *table->next << "\n";
    for (const TiffEntry& e : table->entries) {
      out << e.tag << " " << e.type << " " << e.count;
      if (e.count == 1 && e.type == 3) out << " = " << *order.u16(e.inline_value);
      if (e.count == 1 && e.type == 4) out << " = " << tiff_value_offset(e, order);
      out << "\n";
    }
    at = *table->next;
  }
  return out.str();
}

// The same text from tiffdump's listing: "Directory 0: offset 8 (0x8) next
// 0 (0)" and "ImageWidth (256) SHORT (3) 1<3>".
std::string describe_dump(const std::string& dump) {
  std::ostringstream out;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);) {
    unsigned long offset = 0, next = 0;
    if (std::sscanf(line.c_str(), "Directory %*u: offset %lu (%*[^)]) next %lu", &offset, &next) ==
        2) {
      out << "directory " << offset << " next " << next << "\n";
      continue;
    }
    const auto tag_at = line.find(" (");
    const auto type_at = tag_at == std::string::npos ? tag_at : line.find(" (", tag_at + 2);
    const auto values_at = line.find('<');
    const auto values_end = line.rfind('>');
    if (type_at == std::string::npos || values_at == std::string::npos ||
        values_end == std::string::npos || values_end < values_at)
      continue;
    unsigned tag = 0, type = 0;
    unsigned long count = 0;
    if (std::sscanf(line.c_str() + tag_at, " (%u)", &tag) != 1 ||
        std::sscanf(line.c_str() + type_at, " (%u) %lu<", &type, &count) != 2)
      continue;
    out << tag << " " << type << " " << count;
    if (count == 1 && (type == 3 || type == 4))
      out << " = " << line.substr(values_at + 1, values_end - values_at - 1);
    out << "\n";
  }
  return out.str();
}

TEST(TiffDirectory, ReadsWhatLibtiffWroteInBothByteOrders) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string ppm = dir / "a.ppm";
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n3 2\n255\n" << std::string(18, '\x40');
  }
  ASSERT_TRUE(command_output("ppm2tiff " + ppm + " " + (dir / "a.tif") + " 2>&1"));
  // Big-endian with one directory, little-endian with two.
  ASSERT_TRUE(command_output("tiffcp -B " + (dir / "a.tif") + " " + (dir / "mm.tif") + " 2>&1"));
  ASSERT_TRUE(command_output("tiffcp -L " + (dir / "a.tif") + " " + (dir / "a.tif") + " " +
                             (dir / "ii.tif") + " 2>&1"));
  for (const std::string name : {"mm.tif", "ii.tif"}) {
    const std::string file = dir / name;
    const auto dump = command_output("tiffdump " + file);
    ASSERT_TRUE(dump) << "tiffdump failed on " << name;
    const std::string expected = describe_dump(*dump);
    ASSERT_NE(expected.find("directory"), std::string::npos) << "tiffdump listed nothing\n"
                                                             << *dump;
    ASSERT_NE(expected.find("\n256 3 1 = 3\n"), std::string::npos) << expected;
    const auto bytes = slurp(file);
    EXPECT_EQ(parse_tiff_header(bytes)->little_endian, name == "ii.tif") << name;
    EXPECT_EQ(describe_ours(bytes), expected) << name;
  }
}

TEST(TiffDirectory, HeaderNeedsBothMarksAndEightBytes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint32_t> first;
  };
  const Case cases[] = {
      {{0x49, 0x49, 0x2A, 0x00, 0x10, 0, 0, 0}, 0x10},
      {{0x4D, 0x4D, 0x00, 0x2A, 0, 0, 0, 0x10}, 0x10},
      {{0x49, 0x49, 0x00, 0x2A, 0x10, 0, 0, 0}, std::nullopt},  // marks of two orders
      {{0x4D, 0x4D, 0x2A, 0x00, 0, 0, 0, 0x10}, std::nullopt},
      {{0x49, 0x49, 0x2A, 0x00, 0x10, 0, 0}, std::nullopt},  // seven bytes
  };
  for (const Case& c : cases) {
    const auto h = parse_tiff_header(c.bytes);
    EXPECT_EQ(h ? std::optional(h->first_directory) : std::nullopt, c.first);
  }
  EXPECT_TRUE(starts_tiff_header(std::vector<std::uint8_t>{0x4D, 0x4D, 0x00, 0x2A}));
  EXPECT_FALSE(starts_tiff_header(std::vector<std::uint8_t>{0x4D, 0x4D, 0x00}));
}

TEST(TiffDirectory, ShortReadsAreErrorsNotZeros) {
  const std::vector<std::uint8_t> three = {0x12, 0x34, 0x56};
  for (const bool little : {true, false}) {
    const TiffOrder order{little};
    EXPECT_TRUE(order.u16(three, 1));
    EXPECT_FALSE(order.u16(three, 2)) << little;
    EXPECT_FALSE(order.u16(three, 4)) << little;
    EXPECT_FALSE(order.u32(three)) << little;
  }
  EXPECT_EQ(TiffOrder{true}.u16(three, 1), 0x5634);
  EXPECT_EQ(TiffOrder{false}.u16(three, 1), 0x3456);

  // Two entries and a link: one byte less fails, whichever part it cuts.
  Builder b;
  b.le16(256).le16(3).le32(1).le16(7).le16(0);
  b.le16(273).le16(4).le32(1).le32(0x1234);
  b.le32(0x40);
  const auto bytes = b.take();
  const auto whole = read_tiff_directory(bytes, 2, TiffOrder{true}, true);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->entries.size(), 2u);
  EXPECT_EQ(whole->next, 0x40u);
  EXPECT_EQ(tiff_value_offset(whole->entries[1], TiffOrder{true}), 0x1234u);
  const std::span<const std::uint8_t> all(bytes);
  EXPECT_FALSE(read_tiff_directory(all.first(bytes.size() - 1), 2, TiffOrder{true}, true));
  EXPECT_FALSE(read_tiff_directory(all.first(23), 2, TiffOrder{true}, false));
  const auto without_link = read_tiff_directory(all.first(24), 2, TiffOrder{true}, false);
  ASSERT_TRUE(without_link);
  EXPECT_FALSE(without_link->next);
}

}  // namespace
}  // namespace zephrin::format
