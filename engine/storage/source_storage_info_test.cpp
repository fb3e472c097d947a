/*
 * Checks the storage block from inventory text to output JSON, and besides it the bus number maps
 * and the disk identity digests. Inventories are written as small JSON documents, so
 * parse_storage_inventory is exercised along the way; some tests then change the parsed rows and
 * ask again. Table-driven cases print their input on failure, which tells which row broke. The
 * digest test at the end runs python3 and fails on a machine without it.
 */
#include "engine/storage/source_storage_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/sources/storage_identity.h"
#include "engine/storage/storage_test_support.h"

namespace kld::engine {
namespace {

using Words = std::vector<std::string>;

// A document that does not parse is recorded as a failure and replaced by an empty inventory, so
// the test runs on without reading a missing value.
Inventory parse(std::string_view doc) {
  auto inv = parse_storage_inventory(doc);
  EXPECT_TRUE(inv) << doc;
  return inv ? *inv : Inventory{};
}

// Filled by position: id, path, image, filesystem, is_volume. The builder finds a volume by its id
// and does not read the path.
StorageSourceRow volume(std::string kname, std::string fs = "ext4") {
  return {"volume-" + kname, "/dev/" + kname, false, std::move(fs), true};
}
// The reverse of a volume: the disk is found by its path, and the "disk-" id plays no part.
StorageSourceRow disk_row(std::string kname, std::string fs = "") {
  return {"disk-" + kname, "/dev/" + kname, false, std::move(fs), false};
}

std::string json_of(const SourceStorageInfo& info) {
  auto text = json_text([&](JsonOut& o) {
    // The encoder begins with a comma, so a first member has to be there for the text to be valid
    // JSON.
    o.raw("{\"id\":\"x\"");
    encode_source_storage_info_members(o, info);
    o.raw("}");
  });
  EXPECT_TRUE(text);
  return text ? *text : std::string{};
}

// With two rows named "sda1" the partition is ambiguous, and with it the disk number. So even the
// disk's "GPT" stays out, and "Active" from the first row must not show up.
TEST(SourceStorageInfo, TwoPartitionsWithTheVolumeNameGiveNothing) {
  auto inv = parse(R"({"disks":[{"Number":1,"UniqueId":"sda","PartitionStyle":"GPT"}],)"
                   R"("partitions":[{"DiskNumber":1,"KernelName":"sda1","IsActive":true},)"
                   R"({"DiskNumber":1,"KernelName":"sda1"}]})");
  auto info = build_source_storage_info(inv, volume("sda1"));
  EXPECT_FALSE(info.partition_type);
  EXPECT_FALSE(info.media_type);
  EXPECT_TRUE(info.status.empty());
}

// " Unknown " trims to a placeholder and counts as missing. The disk row has nothing else to go
// by, while the volume row learns "GPT" from its partition type. The GUID in braces and upper case
// also has to reach the lower-case table.
TEST(SourceStorageInfo, UnknownStyleFallsBackToThePartitionType) {
  auto inv = parse(R"({"disks":[{"Number":1,"UniqueId":"sda","PartitionStyle":" Unknown "}],)"
                   R"("partitions":[{"DiskNumber":1,"KernelName":"sda1",)"
                   R"("GptType":"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}"}]})");
  EXPECT_FALSE(build_source_storage_info(inv, disk_row("sda")).partition_type);
  auto info = build_source_storage_info(inv, volume("sda1"));
  EXPECT_EQ(info.partition_type, "GPT");
  EXPECT_EQ(info.partition_style, "Basic Data");
}

TEST(SourceStorageInfo, PartitionTypeNames) {
  struct Case {
    const char* member;
    const char* style;
    const char* table;
  };
  // There are no disks in these inventories, so the table style comes from the partition alone.
  // Covered are a GUID outside the table, a text too short to be a GUID, and MBR numbers on both
  // sides of the two-digit width: 8 is padded to 0x08 and 256 is not cut to a byte.
  const Case cases[] = {
      {R"("GptType":"0FC63DAF-8483-4772-8E79-3D69D8477DE4")", "Linux Filesystem", "GPT"},
      {R"("GptType":"12345678-1234-1234-1234-1234567890AB")",
       "GPT 12345678-1234-1234-1234-1234567890ab", "GPT"},
      {R"("GptType":"{abc}")", "GPT abc", "GPT"},
      {R"("MbrType":222)", "MBR 0xDE", "MBR"},
      {R"("MbrType":8)", "MBR 0x08", "MBR"},
      {R"("MbrType":7)", "IFS (0x07)", "MBR"},
      {R"("MbrType":133)", "Extended", "MBR"},
      {R"("MbrType":256)", "MBR 0x100", "MBR"},
  };
  for (const auto& c : cases) {
    auto inv = parse(std::string(R"({"partitions":[{"KernelName":"sdb1",)") + c.member + "}]}");
    auto info = build_source_storage_info(inv, volume("sdb1"));
    EXPECT_EQ(info.partition_style, c.style) << c.member;
    EXPECT_EQ(info.partition_type, c.table) << c.member;
  }
}

TEST(SourceStorageInfo, StatusWords) {
  struct Case {
    const char* doc;
    StorageSourceRow row;
    Words status;
  };
  // The cases come in near pairs that differ by one flag. A disk with IsOffline false is "Online",
  // but without that member it has no word; a partition with six false flags is "None", but with
  // five it has no word. The restricted rows show that default words are replaced, that "System"
  // is kept, and that an empty inventory still yields the restricted text. The full rows fix the
  // word order.
  const Case cases[] = {
      {R"({"disks":[{"Number":1,"UniqueId":"sda","IsSystem":false,"IsBoot":false,)"
       R"("IsReadOnly":false,"IsOffline":false}]})",
       disk_row("sda"),
       {"Online"}},
      {R"({"disks":[{"Number":1,"UniqueId":"sda","IsSystem":false,"IsBoot":false,)"
       R"("IsReadOnly":false}]})",
       disk_row("sda"),
       {}},
      {R"({"disks":[{"Number":1,"UniqueId":"sda","IsSystem":true,"IsBoot":true,)"
       R"("IsReadOnly":true,"IsOffline":true}]})",
       disk_row("sda"),
       {"System", "Boot", "Offline", "Read-only"}},
      {R"({"disks":[{"Number":1,"UniqueId":"sda","IsOffline":false}]})",
       disk_row("sda", "Access restricted"),
       {"Access restricted"}},
      {R"({"disks":[{"Number":1,"UniqueId":"sda","IsSystem":true}]})",
       disk_row("sda", "Access restricted"),
       {"System", "Access restricted"}},
      {"{}", disk_row("sda", "Access restricted"), {"Access restricted"}},
      {R"({"partitions":[{"KernelName":"p","IsActive":false,"IsSystem":false,"IsBoot":false,)"
       R"("IsHidden":false,"IsOffline":false,"IsReadOnly":false}]})",
       volume("p"),
       {"None"}},
      {R"({"partitions":[{"KernelName":"p","IsActive":false,"IsSystem":false,"IsBoot":false,)"
       R"("IsHidden":false,"IsOffline":false}]})",
       volume("p"),
       {}},
      {R"({"partitions":[{"KernelName":"p","IsActive":false,"IsSystem":false,"IsBoot":false,)"
       R"("IsHidden":false,"IsOffline":false,"IsReadOnly":false}]})",
       volume("p", "Access restricted"),
       {"Access restricted"}},
      {R"({"partitions":[{"KernelName":"p","IsActive":true,"IsSystem":true,"IsBoot":true,)"
       R"("IsHidden":true,"IsOffline":true,"IsReadOnly":true}]})",
       volume("p"),
       {"Active", "System", "Boot", "Hidden", "Offline", "Read-only"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_source_storage_info(parse(c.doc), c.row).status, c.status) << c.doc;
}

TEST(SourceStorageInfo, MediaRotationAndHealth) {
  struct Case {
    const char* physical;
    const char* legacy;
    const char* bus;
    std::optional<std::string> media;
    std::optional<std::uint32_t> rpm;
    std::optional<std::string> health;
  };
  // The number 4294967295 is 0xFFFFFFFF, which gives no speed, and an SSD with 7200 gives none
  // either. The two "Flash Memory" rows differ only in the blank before USB: the bus text is
  // compared untrimmed, so the second has no media type. "healthy" in lower case is not accepted
  // as a health word.
  const Case cases[] = {
      {R"("MediaType":"SSD","SpindleSpeed":0)", "", "SATA", "SSD", std::nullopt, std::nullopt},
      {R"("MediaType":"hdd","SpindleSpeed":4294967295)", "", "SATA", "HDD", std::nullopt,
       std::nullopt},
      {R"("MediaType":"HDD","SpindleSpeed":7200,"HealthStatus":"Healthy")", "", "SATA", "HDD", 7200,
       "Healthy"},
      {R"("MediaType":"SSD","SpindleSpeed":7200,"HealthStatus":"healthy")", "", "SATA", "SSD",
       std::nullopt, std::nullopt},
      {R"("MediaType":"usb flash")", "", "SATA", "USB Flash", std::nullopt, std::nullopt},
      {R"("MediaType":"Unspecified")", R"(,"MediaType":"Flash Memory")", "USB", "USB Flash",
       std::nullopt, std::nullopt},
      {R"("MediaType":"Unspecified")", R"(,"MediaType":"Flash Memory")", " USB", std::nullopt,
       std::nullopt, std::nullopt},
      {R"("HealthStatus":"Warning")", R"(,"MediaType":"Removable Media")", "USB", "Removable media",
       std::nullopt, "Warning"},
  };
  for (const auto& c : cases) {
    // The legacy text brings its own leading comma because it follows the Index member; an empty
    // one leaves a row with nothing but its index.
    auto doc = std::string(R"({"disks":[{"Number":2,"UniqueId":"sdc","BusType":")") + c.bus +
               R"("}],"media":[{"UniqueId":"sdc",)" + c.physical + R"(}],"legacy":[{"Index":2)" +
               c.legacy + "}]}";
    auto info = build_source_storage_info(parse(doc), disk_row("sdc"));
    EXPECT_EQ(info.media_type, c.media) << doc;
    // Has to stop the test here, since the next checks look inside device_info.
    ASSERT_TRUE(info.device_info) << doc;
    EXPECT_EQ(info.device_info->rotation_rpm, c.rpm) << doc;
    EXPECT_EQ(info.device_info->windows_health, c.health) << doc;
  }
}

TEST(SourceStorageInfo, TwoLegacyRowsGiveNoLinksNorFallbacks) {
  auto inv = parse(R"({"disks":[{"Number":2,"UniqueId":"nvme0n1","BusType":"NVMe"}],)"
                   R"("legacy":[{"Index":2,"Model":"L"},{"Index":2,"Model":"L2"}]})");
  // The link text is put straight into the parsed row. With two rows of index 2 it must not reach
  // the result, nor may either model.
  inv.legacy[0].pcie_current = "PCIe 4.0 x4";
  auto info = build_source_storage_info(inv, disk_row("nvme0n1"));
  ASSERT_TRUE(info.device_info);
  EXPECT_FALSE(info.device_info->model);
  EXPECT_FALSE(info.device_info->pcie_current);
  // One row is left, so the same lookup is now unique and both the model and the link appear.
  inv.legacy.pop_back();
  info = build_source_storage_info(inv, disk_row("nvme0n1"));
  EXPECT_EQ(info.device_info->model, "L");
  EXPECT_EQ(info.device_info->pcie_current, "PCIe 4.0 x4");
}

TEST(SourceStorageInfo, PhysicalRowByIdThenBySerial) {
  // Serial shared by two disks: no physical row at all.
  auto inv = parse(R"({"disks":[{"Number":1,"UniqueId":"a","SerialNumber":"S1"},)"
                   R"({"Number":2,"UniqueId":"b","SerialNumber":"s1"}],)"
                   R"("media":[{"UniqueId":"z","SerialNumber":"S1","Model":"P"}]})");
  // "S1" and "s1" are the same serial once case is ignored, so the media row cannot be given to
  // either disk.
  EXPECT_EQ(find_physical_row(inv, inv.disks[0]), nullptr);
  // With the second serial changed, "S1" belongs to one disk only. The ids "a" and "z" still
  // differ, so this match comes from the serial.
  inv.disks[1].serial_number = "S2";
  EXPECT_EQ(find_physical_row(inv, inv.disks[0]), &inv.media[0]);
  // " A " equals "a" after trimming and ignoring case, so the id now answers before the serial is
  // looked at. The other disk matches by neither.
  inv.media[0].unique_id = " A ";
  EXPECT_EQ(find_physical_row(inv, inv.disks[0]), &inv.media[0]);
  EXPECT_EQ(find_physical_row(inv, inv.disks[1]), nullptr);
}

TEST(SourceStorageInfo, DeviceInfoJsonHasExactKeysAndOrder) {
  // Each odd value has its trace in the expected text. No-break spaces fall off the serial, the
  // blank model gives way to "Phys", and a physical sector size of 0 becomes null. "/mnt/b" is
  // listed by two partitions but appears once, after "/mnt/a". A disk row has no partition type
  // name, so partitionStyle is null.
  auto inv = parse(
      R"({"disks":[{"Number":7340032,"UniqueId":"loop0","SerialNumber":"\u00a0SER\u00a0",)"
      R"("Model":" ","LogicalSectorSize":512,"PhysicalSectorSize":0,"PartitionStyle":"GPT",)"
      R"("BusType":"File Backed Virtual","IsSystem":false,"IsOffline":false}],)"
      R"("partitions":[{"DiskNumber":7340032,"KernelName":"loop0p1","MountPoints":["/mnt/b"]},)"
      R"({"DiskNumber":7340032,"KernelName":"loop0p2","MountPoints":["/mnt/a","/mnt/b"]}],)"
      R"("media":[{"UniqueId":"loop0","MediaType":"Unspecified","IsWriteCacheEnabled":true,)"
      R"("Model":"Phys"}]})");
  auto info = build_source_storage_info(inv, disk_row("loop0"));
  info.health_revision = "12";
  EXPECT_EQ(json_of(info),
            R"({"id":"x","partitionType":"GPT","partitionStyle":null,"status":["Online"],)"
            R"("mediaType":null,"busType":"File Backed Virtual","deviceInfo":{"model":"Phys",)"
            R"("serialNumber":"SER","firmware":null,"logicalSectorSize":512,)"
            R"("physicalSectorSize":null,"rotationRpm":null,"writeCacheEnabled":true,)"
            R"("driveLetters":["/mnt/a","/mnt/b"],"pcieCurrent":null,"pcieMax":null,)"
            R"("windowsHealth":null},"healthRevision":"12"})");
  // The same inventory with an image row: no disk data may leak in, and the deviceInfo key is gone
  // instead of null.
  SourceStorageInfo image = build_source_storage_info(inv, {"img", "/x.img", true, "ntfs", false});
  image.health_revision = "12";
  EXPECT_EQ(json_of(image),
            R"({"id":"x","partitionType":null,"partitionStyle":null,"status":[],"mediaType":null,)"
            R"("busType":null,"healthRevision":"12"})");
}

TEST(SourceStorageInfo, TrimTextDropsPlaceholders) {
  struct Case {
    std::optional<std::string> in, out;
  };
  // The escapes are UTF-8: no-break space, ideographic space, em space and line separator are
  // trimmed. The last case shares its lead byte 0xC2 with the no-break space but is a visible
  // character, so trimming single bytes instead of whole characters would damage it. Inner blanks
  // stay.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"UNKNOWN", std::nullopt},
      {" unSpecified ", std::nullopt},
      {"\xc2\xa0 X \xe3\x80\x80", "X"},
      {"\xe2\x80\x83Y\xe2\x80\xa8", "Y"},
      {"a b", "a b"},
      {"\xc2\xa1", "\xc2\xa1"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_text(c.in), c.out) << c.in.value_or("<none>");
}

TEST(BusType, BusNumbersMapToKinds) {
  // Besides the named kinds this takes numbers from the gaps (2, 9, 13) and one past the end (18),
  // which must all be Other and not Unknown.
  const std::pair<std::uint32_t, BusKind> cases[] = {
      {0, BusKind::Unknown},  {1, BusKind::Scsi},   {2, BusKind::Other},    {3, BusKind::Ata},
      {7, BusKind::Usb},      {8, BusKind::Raid},   {9, BusKind::Other},    {10, BusKind::Sas},
      {11, BusKind::Sata},    {13, BusKind::Other}, {14, BusKind::Virtual}, {15, BusKind::Virtual},
      {16, BusKind::Virtual}, {17, BusKind::Nvme},  {18, BusKind::Other},
  };
  for (auto [n, kind] : cases) EXPECT_EQ(bus_kind_of_bus_number(n), kind) << n;
}

TEST(BusType, BusTypesMapToIdentityClasses) {
  // A separate mapping from the bus kinds above: 0 and 18 share class 6 here, although one is
  // Unknown and the other Other there. All numbers from 0 to 18 are covered.
  const std::pair<std::uint32_t, std::uint8_t> cases[] = {
      {17, 0}, {2, 1},  {3, 1},  {11, 1}, {1, 2}, {8, 2}, {9, 2}, {10, 2}, {7, 3},  {12, 4},
      {13, 4}, {14, 5}, {15, 5}, {16, 5}, {0, 6}, {4, 6}, {5, 6}, {6, 6},  {18, 6},
  };
  for (auto [type, cls] : cases) EXPECT_EQ(bus_class_of_bus_type(type), cls) << type;
}

// The identity digests are SHA-256 over tag and text, as python3's hashlib
// computes them.
TEST(DiskIdentity, DigestsEqualPython) {
  // Serial and model come padded, so the digests match only if the padding is removed before
  // hashing.
  auto id =
      hash_disk_identity(5, std::string("\xc2\xa0 WD-ABC123 \xc2\xa0"), std::string(" Disk X "), 1);
  ASSERT_TRUE(id);
  // Starts at a failing value, so a command that never reports its status cannot pass for a
  // success.
  int status = -1;
  // The hashed texts show the rules: the serial keeps its case and hyphen, its uniqueness form is
  // "wdabc123" in lower case without the hyphen, and the model is only trimmed. Each has its own
  // tag, so equal texts in different roles give different digests.
  const std::string out = kld::engine::testing::run_command(
      "python3 -c \"import hashlib;"
      "print(hashlib.sha256(b'KLD health serial v1:WD-ABC123').hexdigest());"
      "print(hashlib.sha256(b'KLD health serial uniqueness v1:wdabc123').hexdigest());"
      "print(hashlib.sha256(b'KLD health model v1:Disk X').hexdigest())\"",
      &status);
  ASSERT_EQ(status, 0);
  auto hex = [](const kld::base::Sha256Digest& d) {
    std::string s;
    for (auto b : d) {
      // Two hex digits and the terminating null. The width of two in the format keeps leading
      // zeros, without which the digest would come out too short.
      char h[3];
      std::snprintf(h, sizeof h, "%02x", b);
      s += h;
    }
    return s;
  };
  // Three lines of 64 hex digits and a newline each, 195 characters in all. A wrong length stops
  // here and prints what python3 wrote.
  ASSERT_EQ(out.size(), 3u * 65u) << out;
  EXPECT_EQ(out, hex(id->serial_hash) + "\n" + hex(id->serial_uniqueness_hash) + "\n" +
                     hex(id->model_hash) + "\n");
}

}  // namespace
}  // namespace kld::engine
