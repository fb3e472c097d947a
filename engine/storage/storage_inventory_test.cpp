/*
 * Checks the inventory parser and the PCIe text through their public functions alone, with
 * documents written inline and no disk or tool needed. The parser tests cover what is kept, what
 * stays empty, what fails the whole document and where the size and row limits cut. The last test
 * runs a table of speeds and widths through format_pcie_link.
 */
#include "engine/storage/storage_inventory.h"

#include <gtest/gtest.h>

#include <string>

namespace kld::engine {
namespace {

TEST(StorageInventory, OnlyDisksGivesEmptyOtherLists) {
  auto inv = parse_storage_inventory(
      R"( {"disks":[{"Number":3,"UniqueId":"sda","LogicalSectorSize":512,"IsBoot":false}]} )");
  ASSERT_TRUE(inv) << inv.error().message();
  ASSERT_EQ(inv->disks.size(), 1u);
  EXPECT_EQ(inv->disks[0].number, 3u);
  EXPECT_EQ(inv->disks[0].unique_id, "sda");
  EXPECT_EQ(inv->disks[0].logical_sector_size, 512u);
  // Compares the optional with false, so it also proves that a value is present; the next check is
  // the opposite case, an absent key that leaves no value.
  EXPECT_EQ(inv->disks[0].is_boot, false);
  EXPECT_FALSE(inv->disks[0].is_system);
  EXPECT_TRUE(inv->partitions.empty());
  EXPECT_TRUE(inv->media.empty());
  EXPECT_TRUE(inv->legacy.empty());
}

TEST(StorageInventory, NullAndAbsentMembersStayEmpty) {
  auto inv = parse_storage_inventory(
      R"({"disks":[{"Number":null},{"Model":"M"}],"legacy":[{"Model":"X"}],)"
      R"("partitions":[{"KernelName":"loop0p1","MountPoints":["/b","/a","/b"],"Extra":{"x":[1]}}]})");
  ASSERT_TRUE(inv) << inv.error().message();
  ASSERT_EQ(inv->disks.size(), 2u);
  EXPECT_FALSE(inv->disks[0].number);
  EXPECT_FALSE(inv->disks[1].number);
  ASSERT_EQ(inv->legacy.size(), 1u);
  EXPECT_EQ(inv->legacy[0].index, 0u);
  EXPECT_FALSE(inv->legacy[0].pcie_current);
  ASSERT_EQ(inv->partitions.size(), 1u);
  EXPECT_EQ(inv->partitions[0].mount_points, (std::vector<std::string>{"/a", "/b"}));
}

// Each of these makes the whole document invalid.
TEST(StorageInventory, BadDocumentsAreRefusedWhole) {
  // 4294967296 is one more than a std::uint32_t holds, and the last case puts a byte in a string
  // that is not valid UTF-8.
  const char* cases[] = {
      R"({"disks":[{"LogicalSectorSize":"512"}]})",
      R"({"disks":[{"Number":-1}]})",
      R"({"disks":[{"Number":1.5}]})",
      R"({"disks":[{"Number":4294967296}]})",
      R"({"disks":[{"IsBoot":"true"}]})",
      R"({"disks":[{"Model":5}]})",
      R"({"disks":[{"Number":1,"Number":1}]})",
      R"({"disks":[],"disks":[]})",
      R"({"disks":{}})",
      R"({"disks":[5]})",
      R"({"legacy":[{"Index":null}]})",
      R"({"disks":[]} x)",
      R"({"disks":[]}{})",
      R"([])",
      R"({"disks":[)",
      "",
      "{\"disks\":[{\"Model\":\"\xff\"}]}",
  };
  for (const char* doc : cases) EXPECT_FALSE(parse_storage_inventory(doc)) << doc;
}

TEST(StorageInventory, OversizedDocumentIsRefused) {
  std::string doc = R"({"disks":[],"pad":")";
  // "pad" is an unknown key that would otherwise be skipped. The text around the filler adds 21
  // bytes, so the document is 4194325 bytes long, just over the limit.
  doc.append(MAX_INVENTORY_DOCUMENT_BYTES, 'a');
  doc += "\"}";
  EXPECT_FALSE(parse_storage_inventory(doc));
}

TEST(StorageInventory, KeepsTheFirstRowsPastTheCeiling) {
  std::string doc = R"({"disks":[)";
  // Writes 69 rows numbered 0 to 68, so the last one kept must be number 63; a parser that kept
  // the latest rows would end with 68.
  for (std::size_t i = 0; i < MAX_INVENTORY_DISKS + 5; ++i) {
    if (i) doc += ",";
    doc += "{\"Number\":" + std::to_string(i) + "}";
  }
  doc += "]}";
  auto inv = parse_storage_inventory(doc);
  ASSERT_TRUE(inv);
  ASSERT_EQ(inv->disks.size(), MAX_INVENTORY_DISKS);
  EXPECT_EQ(inv->disks.back().number, MAX_INVENTORY_DISKS - 1);
}

TEST(PcieLink, FormatsOnlyKnownSpeedsAndWidths) {
  struct Case {
    std::optional<std::uint32_t> speed, width;
    std::optional<std::string> text;
  };
  // Holds both ends of the speed range, the values just outside it, a width between two allowed
  // ones and each argument missing in turn.
  const Case cases[] = {
      {4, 4, "PCIe 4.0 x4"},
      {1, 1, "PCIe 1.0 x1"},
      {6, 32, "PCIe 6.0 x32"},
      {3, 12, "PCIe 3.0 x12"},
      {7, 4, std::nullopt},
      {0, 4, std::nullopt},
      {4, 3, std::nullopt},
      {4, 0, std::nullopt},
      {std::nullopt, 4, std::nullopt},
      {4, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_pcie_link(c.speed, c.width), c.text)
        << c.speed.value_or(99) << " " << c.width.value_or(99);
}

}  // namespace
}  // namespace kld::engine
