/*
 * Checks the drive rows, the storage identity hashes and the name order against literal values.
 * The drive cases start from one helper with fixed number, size, serial and model, so a case
 * varies just the path, name, access or bus.
 */
#include "engine/sources/source_rows.h"

#include <gtest/gtest.h>

#include "base/digest.h"

namespace kld::engine {
namespace {

using zephrin::device::BusKind;
using zephrin::device::PhysicalDriveInfo;

PhysicalDriveInfo drive(std::string path, std::string name, bool accessible = true) {
  PhysicalDriveInfo d;
  d.path = std::move(path);
  d.name = std::move(name);
  d.accessible = accessible;
  // 8 * 1,048,576 = 8,388,608, the number expected at the end of the row id.
  d.number = 8u << 20;
  d.length = 500'107'862'016;
  d.serial = "  AB12-CD34EF  ";
  d.product = "SAMSUNG X";
  d.bus = BusKind::Ata;
  return d;
}

TEST(SourceRows, DriveRows) {
  struct Case {
    PhysicalDriveInfo drive;
    std::string name, filesystem, kind;
  };
  auto usb = drive("/dev/sdb", "");
  usb.bus = BusKind::Usb;
  const Case cases[] = {
      {drive("/dev/sda", "SAMSUNG X"), "Disk sda \u00b7 SAMSUNG X", "Physical disk", "disk"},
      {drive("/dev/sda", "/dev/sda"), "Physical Disk sda", "Physical disk", "disk"},
      {drive("/dev/nvme0n1", "/dev/nvme0n1", false), "Physical Disk nvme0n1", "Access restricted",
       "disk"},
      {usb, "Physical Disk sdb", "Physical disk", "usb"},
  };
  for (const Case& c : cases) {
    const auto row = physical_disk_source_row(c.drive);
    EXPECT_EQ(row.row.name, c.name);
    EXPECT_EQ(row.row.id, "physical-8388608");
    EXPECT_EQ(row.row.filesystem, c.filesystem);
    EXPECT_EQ(row.row.kind, c.kind);
    EXPECT_EQ(row.row.total, "500107862016");
    EXPECT_FALSE(row.row.free);
    EXPECT_FALSE(row.row.image);
    // A scan of the row takes the identity then.
    SourceSpec bare;
    bare.path = c.drive.path;
    // Equality with a spec that holds just the path shows that the row sets no other field.
    EXPECT_EQ(row.spec, bare);
    EXPECT_EQ(row.storage_identity.has_value(), c.drive.accessible);
  }
}

TEST(SourceRows, StorageIdentityHashesTheCleanedTexts) {
  auto id = hash_disk_identity(3, "  AB12-CD34EF  ", "SAMSUNG X", 1);
  ASSERT_TRUE(id);
  // The serial hash drops the outer blanks but keeps case and hyphen; the uniqueness hash also
  // lowers the letters and drops the hyphen.
  EXPECT_EQ(id->serial_hash, kld::base::sha256("KLD health serial v1:AB12-CD34EF"));
  EXPECT_EQ(id->serial_uniqueness_hash,
            kld::base::sha256("KLD health serial uniqueness v1:ab12cd34ef"));
  EXPECT_EQ(id->model_hash, kld::base::sha256("KLD health model v1:SAMSUNG X"));
  EXPECT_EQ(id->disk, 3u);
  // Each pair has a serial or a model that yields no identity. The literal with the control
  // character is split because \x takes in all hex digits that follow, so "1234" would join the
  // escape.
  const std::pair<const char*, const char*> none[] = {
      {"0000", "M"},
      {"ABC", "M"},
      {"Unknown", "M"},
      {"Not Available", "M"},
      {"12345-6789", "M"},
      {"AB?12345", "M"},
      {"AB\x01"
       "1234",
       "M"},
      {"AB12CD", " unknown "},
      {"AB12CD", "UNSPECIFIED"},
  };
  for (const auto& [serial, model] : none)
    EXPECT_FALSE(hash_disk_identity(3, serial, model, 1)) << serial << " / " << model;
  // A placeholder model is matched as a whole text, not as a prefix: "unknown" fails above,
  // "Unknown Drive" passes.
  EXPECT_TRUE(hash_disk_identity(3, "To be filled", "Unknown Drive", 1));
  EXPECT_FALSE(hash_disk_identity(3, "AB12CD", "M", NO_BUS_CLASS));
  EXPECT_FALSE(hash_disk_identity(3, std::nullopt, "M", 1));
}

TEST(SourceRows, SortByNameIsByteOrderAndStable) {
  auto row = [](std::string name, std::string id) {
    Source s;
    s.name = std::move(name);
    s.id = std::move(id);
    return s;
  };
  std::vector<Source> rows = {row("Disk 2", "a"), row("Disk 10", "b"),     row("Disk 1", "c"),
                              row("Disk 1", "d"), row("Disk \u00b7", "e"), row("Disk", "f")};
  sort_source_rows_by_name(rows);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  // "Disk 10" precedes "Disk 2" because '1' is below '2'; c and d share a name and keep their
  // order; the middle dot starts with byte 0xC2, above ASCII when unsigned, so e comes last.
  EXPECT_EQ(ids, (std::vector<std::string>{"f", "c", "d", "b", "a", "e"}));
}

}  // namespace
}  // namespace kld::engine
