/*
 * Tests the descriptor parser on text alone, then the image reader on complete VMDK files built in
 * memory. make_vmdk turns a VmdkSpec into file bytes together with the guest disk they should
 * yield, so a test can damage one field, open the result and compare the error text or the data
 * read. qemu-img confirms that the builder's files mean what the tests assume, and a fixture file
 * gives a second reference. The remaining tests cover the mapping digest, cancellation and the
 * small range and field helpers.
 */
#include "zephrin/image/vmdk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "base/bytes.h"
#include "zephrin/block/memory.h"
#include "zephrin/block/read.h"
#include "zephrin/device/device_path.h"
#include "zephrin/image/image_test_support.h"
#include "zephrin/image/vmdk_descriptor.h"

namespace zephrin::image {
namespace {

using kld::base::put_le;
using testing::CountingHook;
using testing::error_text;
using testing::expect_ranges_read;
using testing::family_fixture_dir;
using testing::json_number;
using testing::random_data;
using testing::read_all;
using testing::run;
using testing::SparseSource;
using zephrin::block::BlockError;
using zephrin::block::BlockResult;
using zephrin::block::MAX_READ_BYTES;
using zephrin::block::MemorySource;
using zephrin::block::SharedSource;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// ---------------------------------------------------------------------------
// Descriptor grammar

std::string descriptor_text(std::string_view extra = {},
                            std::string_view extent = "RW 2048 SPARSE \"disk.vmdk\"") {
  // The mixed-case CID shows that the parser lowercases it. The default text has 16 lines after
  // the signature and fits in one sector.
  std::string t =
      "# Disk DescriptorFile\n"
      "version=1\n"
      "CID=0a1B2c3D\n"
      "parentCID=ffffffff\n"
      "createType=\"monolithicSparse\"\n"
      "\n"
      "# Extent description\n";
  t += extent;
  t += "\n\n# The Disk Data Base\n#DDB\n\n"
       "ddb.virtualHWVersion = \"4\"\n"
       "ddb.geometry.cylinders = \"2\"\n"
       "ddb.geometry.heads = \"16\"\n"
       "ddb.geometry.sectors = \"63\"\n"
       "ddb.adapterType = \"ide\"\n";
  // The addition goes after the last complete line, so a test can append a whole property, or
  // repeat an existing key to provoke the duplicate error.
  t += extra;
  return t;
}

// The descriptor padded with zeros to whole sectors, as it sits in the file.
std::vector<std::uint8_t> area(std::string_view text, std::size_t sectors = 0) {
  std::vector<std::uint8_t> v = bytes_of(text);
  // Without a sector count there is always at least one zero after the text: 512 bytes of text
  // give 1024. The max below keeps a text that is too long from being cut.
  const std::size_t size = sectors ? sectors * 512 : (v.size() / 512 + 1) * 512;
  v.resize(std::max(size, v.size()), 0);
  return v;
}

std::string parse_result(std::string_view text, const std::string& path = "/images/disk.vmdk",
                         std::uint64_t capacity = 2048) {
  // Success and failure are folded into one string, so a table row needs just one expected value.
  auto r = parse_vmdk_descriptor(area(text), path, capacity);
  return r ? "cid " + *r : r.error().message();
}

std::string replace(std::string s, std::string_view from, std::string_view to) {
  const std::size_t at = s.find(from);
  // A pattern that is absent fails the test. Otherwise a row could pass on text that was never
  // changed. Only the first occurrence is replaced.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(VmdkDescriptor, Grammar) {
  const std::string ok = "cid 0a1b2c3d";
  const std::string property = "unsupported: VMDK unsupported or invalid descriptor property: ";
  const std::string ascii = "malformed VMDK image: invalid descriptor signature or ASCII subset";
  const std::string budget = "malformed VMDK image: descriptor line budget exceeded";
  const std::string capacity =
      "malformed VMDK image: descriptor extent capacity does not match header";
  const std::string shape =
      "unsupported: VMDK external, flat, compressed, offset or mixed extents are not supported";
  const std::string one =
      "unsupported: VMDK requires exactly one accessible self-contained sparse extent";
  const std::string parent = "unsupported: VMDK snapshot/parent chain is not supported";
  const std::string base = descriptor_text();
  std::string crlf;
  for (char c : base) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The hash sign plus 4095 letters makes exactly 4096 bytes, the longest line allowed. The next
  // string is one byte longer.
  std::string long_ok = base + "#" + std::string(4095, 'x') + "\n";
  std::string long_bad = base + "#" + std::string(4096, 'x') + "\n";
  auto with_lines = [&](std::size_t total) {
    // `total` lines after the signature line, the real ones included.
    std::string t = base;
    // One is taken off for the signature line, which the line limit doesn't count. For the default
    // text this is 17 - 1 = 16, so a total of 4096 adds 4080 lines.
    const std::size_t have =
        static_cast<std::size_t>(std::count(base.begin(), base.end(), '\n')) - 1;
    // Blank lines and comments alternate, which shows that both kinds use up the line budget.
    for (std::size_t i = have; i < total; ++i) t += (i % 2) ? "\n" : "# c\n";
    return t;
  };

  // Each row changes one thing in a text that is otherwise accepted, so the expected message can
  // be tied to that change.
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"accepted", base, ok},
      {"no final line feed", base.substr(0, base.size() - 1), ok},
      {"CRLF lines", crlf, ok},
      {"signature then spaces and CR", replace(base, "File\n", "File   \r\n"), ok},
      {"leading space", " " + base, ascii},
      {"signature then a letter", replace(base, "File\n", "Filex\n"),
       "malformed VMDK image: invalid descriptor signature line"},
      {"DEL byte", base + "# \x7f\n", ascii},
      {"form feed", base + "\f\n", ascii},
      {"UTF-8 letter", base + "# \xc3\xa9\n", ascii},
      {"broken UTF-8", base + "# \xc3\n", "malformed VMDK image: invalid descriptor encoding"},
      {"line of 4096 bytes", long_ok, ok},
      {"line of 4097 bytes", long_bad, budget},
      {"4096 lines", with_lines(4096), ok},
      {"4097 lines", with_lines(4097), budget},
      {"CID fffffffe", replace(base, "CID=0a1B2c3D", "CID=FFFFFFFE"), "cid fffffffe"},
      {"CID non-hex", replace(base, "CID=0a1B2c3D", "CID=0a1B2c3G"), property + "CID"},
      {"CID of 9 digits", replace(base, "CID=0a1B2c3D", "CID=0a1B2c3D0"), property + "CID"},
      {"CID of 7 digits", replace(base, "CID=0a1B2c3D", "CID=a1B2c3D"), "cid 0a1b2c3d"},
      {"CID of 1 digit", replace(base, "CID=0a1B2c3D", "CID=7"), "cid 00000007"},
      {"CID empty", replace(base, "CID=0a1B2c3D", "CID="), property + "CID"},
      {"CID quoted", replace(base, "CID=0a1B2c3D", "CID=\"0a1B2c3D\""), property + "CID"},
      {"parentCID FFFFFFFF", replace(base, "parentCID=ffffffff", "parentCID=FFFFFFFF"), ok},
      {"parentCID 00000000", replace(base, "parentCID=ffffffff", "parentCID=00000000"), parent},
      {"parentFileNameHint", base + "parentFileNameHint=\"base.vmdk\"\n", parent},
      {"createType unquoted", replace(base, "\"monolithicSparse\"", "monolithicSparse"),
       "unsupported: VMDK only supports uncompressed monolithicSparse v1"},
      {"createType flat", replace(base, "monolithicSparse", "monolithicFlat"),
       "unsupported: VMDK only supports uncompressed monolithicSparse v1"},
      {"version 2", replace(base, "version=1", "version=2"), property + "version"},
      {"version twice", base + "version=1\n",
       "malformed VMDK image: duplicate descriptor property"},
      {"spaced key", base + "  encoding = \"UTF-8\" \n", ok},
      {"encoding latin1", base + "encoding=\"windows-1252\"\n", property + "encoding"},
      {"ddb value unquoted", base + "ddb.uuid=1234\n", property + "ddb.uuid"},
      {"ddb value with backslash", base + "ddb.uuid=\"a\\b\"\n", property + "ddb.uuid"},
      {"ddb value empty", base + "ddb.uuid=\"\"\n", property + "ddb.uuid"},
      {"unknown key", base + "ddb.comment=\"x\"\n", property + "ddb.comment"},
      {"no equals sign", base + "hello world\n",
       "malformed VMDK image: unrecognized descriptor line"},
      {"RDONLY extent", descriptor_text({}, "RDONLY 2048 SPARSE \"disk.vmdk\""), ok},
      {"offset extent", descriptor_text({}, "RW 2048 SPARSE \"disk.vmdk\" 0"), shape},
      {"flat extent", descriptor_text({}, "RW 2048 FLAT \"disk.vmdk\""), shape},
      {"no size", descriptor_text({}, "RW SPARSE \"disk.vmdk\""), shape},
      {"unquoted name", descriptor_text({}, "RW 2048 SPARSE disk.vmdk"),
       "malformed VMDK image: extent filename must be quoted"},
      {"unterminated name", descriptor_text({}, "RW 2048 SPARSE \"disk.vmdk"),
       "malformed VMDK image: unterminated extent filename"},
      {"size 2047", descriptor_text({}, "RW 2047 SPARSE \"disk.vmdk\""), capacity},
      {"size +2048", descriptor_text({}, "RW +2048 SPARSE \"disk.vmdk\""), capacity},
      {"size past 64 bits", descriptor_text({}, "RW 18446744073709551616 SPARSE \"disk.vmdk\""),
       capacity},
      {"other file name", descriptor_text({}, "RW 2048 SPARSE \"Disk.vmdk\""),
       "unsupported: VMDK embedded extent must name the supplied backing file exactly; external or "
       "renamed backing refused"},
      {"second extent", base + "RW 2048 SPARSE \"disk.vmdk\"\n", one},
      {"NOACCESS extent", base + "NOACCESS 2048 SPARSE \"disk.vmdk\"\n", one},
      {"no CID", replace(base, "CID=0a1B2c3D\n", ""), "malformed VMDK image: missing valid CID"},
      {"no extent", replace(base, "RW 2048 SPARSE \"disk.vmdk\"", ""),
       "malformed VMDK image: missing required standalone descriptor fields"},
      {"no parentCID", replace(base, "parentCID=ffffffff\n", ""),
       "malformed VMDK image: missing required standalone descriptor fields"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_result(c.text), c.expected) << c.what;

  // Zero padding after the text is fine; one stray byte after it is not.
  auto padded = area(base, 4);
  // The area is 2048 bytes and the text far shorter, so the last byte lies well behind the first
  // zero. Setting it to x breaks the rule that only zeros may follow the terminator.
  EXPECT_TRUE(parse_vmdk_descriptor(padded, "disk.vmdk", 2048));
  padded.back() = 'x';
  EXPECT_EQ(parse_vmdk_descriptor(padded, "disk.vmdk", 2048).error().message(),
            "malformed VMDK image: nonzero data after descriptor terminator");
  // The backing file name is compared byte for byte, case included.
  const std::string renamed =
      "unsupported: VMDK embedded extent must name the supplied backing file exactly; "
      "external or renamed backing refused";
  // The name in the text is still disk.vmdk, so only the capital D in the path differs.
  EXPECT_EQ(parse_result(base, "/images/Disk.vmdk"), renamed);
  EXPECT_EQ(parse_result(base, "disk.vmdk"), ok);
  // Names that other systems keep for devices name a file here; the extent
  // must still be the supplied file.
  for (const std::string name : {"con.vmdk", "AUX.vmdk", "nul.vmdk", "lpt1.vmdk"}) {
    // Three combinations are tried for each name: text and path agree, only the text uses the
    // name, and only the path uses it. Just the first may open.
    const std::string ours = replace(base, "\"disk.vmdk\"", "\"" + name + "\"");
    EXPECT_EQ(parse_result(ours, "/images/" + name), ok) << name;
    EXPECT_EQ(parse_result(ours, "/images/disk.vmdk"), renamed) << name;
    EXPECT_EQ(parse_result(base, "/images/" + name), renamed) << name;
  }
}

TEST(VmdkDescriptor, ExtentNameRule) {
  for (const char* good : {"a.vmdk", "disk 1.vmdk", "disk(1).VMDK", "my_disk-2.vmdk", "coms.vmdk",
                           "con.vmdk", "Com0.vmdk", "LPT9.x.vmdk", "nul.vmdk", "aux.VMDK"})
    EXPECT_TRUE(is_valid_vmdk_extent_name(good)) << good;
  // 251 letters plus 5 for the extension give 256 bytes, one over the limit. Dropping the first
  // letter at the end of the test gives 255, which must pass.
  const std::string long_name = std::string(251, 'a') + ".vmdk";
  // The last entry passes its length of 9 explicitly (3 + 1 + 5), because a plain C string would
  // end at the embedded zero and become "con". "..vmdk" is long enough, but fails on its leading
  // dot.
  for (const std::string& bad :
       {std::string(".vmdk"), std::string(" disk.vmdk"), std::string("disk.vmdk "),
        std::string("disk+1.vmdk"), std::string("disk.vmdk.bak"), long_name,
        std::string("d\xc3\xa9.vmdk"), std::string(".disk.vmdk"), std::string("CONIN$.vmdk"),
        std::string("con"), std::string("a/con.vmdk"), std::string("..vmdk"),
        std::string("con\0.vmdk", 9)})
    EXPECT_FALSE(is_valid_vmdk_extent_name(bad)) << bad;
  EXPECT_TRUE(is_valid_vmdk_extent_name(long_name.substr(1)));
}

TEST(VmdkDescriptor, Unquote) {
  EXPECT_EQ(unquote_descriptor_value("\"ide\""), "ide");
  // The second entry is a single quote character, which must not count as an empty quoted value.
  for (const char* bad : {"ide", "\"", "\"\"", "\"a\"b\"", "\"a\\b\"", "\"ide", "ide\""})
    EXPECT_EQ(unquote_descriptor_value(bad), std::nullopt) << bad;
}

// ---------------------------------------------------------------------------
// Container

struct VmdkSpec {
  // With the defaults the disk is 1 MiB in 8 KiB grains, which makes 128 grains and one grain
  // table.
  std::uint64_t capacity = 2048;  // sectors
  std::uint64_t grain = 16;       // sectors
  // Bit 0 turns on the newline check in the header, and bit 1 says that a redundant directory and
  // tables are present.
  std::uint32_t flags = 3;
  std::uint64_t descriptor_sectors = 2;
  std::string descriptor;                // default: descriptor_text() for the capacity
  // A grain listed here must belong to a table that exists. Otherwise the builder puts its data
  // into guest while the opened image reads zeros there.
  std::vector<std::uint64_t> allocated;  // grain indices, in file order
  std::vector<bool> tables;              // which grain tables exist (default all)
  std::uint32_t seed = 7;
};

// A monolithic sparse VMDK laid out as qemu-img lays one out: header,
// descriptor, redundant directory and tables, directory and tables, grains.
struct Vmdk {
  VmdkSpec spec;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> guest;
  // A redundant_at of 0 means that the file has no redundant directory. Sector 0 holds the header,
  // so it can't be a real position.
  std::uint64_t descriptor_at = 1, redundant_at = 0, directory_at = 0, overhead = 0;  // sectors
  std::vector<std::uint64_t> table_at, redundant_table_at;                            // sectors
  std::vector<std::uint64_t> grain_at;  // sector of each grain, 0 when unallocated

  void h32(std::size_t off, std::uint32_t v) { put_le<std::uint32_t>(std::span(bytes), off, v); }
  void h64(std::size_t off, std::uint64_t v) { put_le<std::uint64_t>(std::span(bytes), off, v); }
  // The index counts 4-byte entries from the start of the sector and may run on into later
  // sectors, so this serves directories and four-sector tables alike.
  void put32(std::uint64_t sector, std::size_t index, std::uint32_t v) {
    put_le<std::uint32_t>(std::span(bytes), sector * 512 + 4 * index, v);
  }
  // Grain-table entry j of table t, in both copies.
  void entry(std::size_t t, std::size_t j, std::uint32_t v) {
    // Both copies get the same value, so the change isn't refused as a table mismatch. Tests that
    // want the copies to differ call put32 directly.
    put32(table_at[t], j, v);
    if (!redundant_table_at.empty()) put32(redundant_table_at[t], j, v);
  }
  SharedSource source() const { return std::make_shared<MemorySource>(bytes, "disk.vmdk"); }
};

// Places the metadata first, then appends the grains. With the default spec the descriptor takes
// sectors 1-2, the redundant directory 3, its table 4-7, the directory 8 and its table 9-12. The
// metadata therefore ends at 13 and the overhead is rounded up to 16.
Vmdk make_vmdk(VmdkSpec spec) {
  Vmdk v;
  v.spec = spec;
  // These three divisions round up: a partial last grain still needs an entry, a table holds 512
  // entries, and a directory sector holds 128 table offsets of 4 bytes.
  const std::uint64_t grains = (spec.capacity + spec.grain - 1) / spec.grain;
  const std::uint64_t tables = (grains + 511) / 512;
  const std::uint64_t dir_sectors = (tables + 127) / 128;
  // Only the local spec is filled in. The copy in v.spec keeps an empty list, which
  // expected_digest reads as all tables present.
  if (spec.tables.empty()) spec.tables.assign(tables, true);
  const bool redundant = (spec.flags & 2) != 0;
  std::uint64_t next = 1 + spec.descriptor_sectors;
  if (redundant) {
    v.redundant_at = next;
    next += dir_sectors;
    // Space is reserved for every table, even one the directory will not point to, so positions
    // depend only on the table count.
    for (std::uint64_t t = 0; t < tables; ++t, next += 4) v.redundant_table_at.push_back(next);
  }
  v.directory_at = next;
  next += dir_sectors;
  for (std::uint64_t t = 0; t < tables; ++t, next += 4) v.table_at.push_back(next);
  // The overhead must be a multiple of the grain size. This also puts the first grain on a grain
  // boundary.
  v.overhead = (next + spec.grain - 1) / spec.grain * spec.grain;
  v.bytes.assign(v.overhead * 512, 0);

  std::copy_n("KDMV", 4, v.bytes.begin());
  v.h32(4, 1);
  v.h32(8, spec.flags);
  v.h64(12, spec.capacity);
  v.h64(20, spec.grain);
  v.h64(28, v.descriptor_at);
  v.h64(36, spec.descriptor_sectors);
  v.h32(44, 512);
  v.h64(48, v.redundant_at);
  v.h64(56, v.directory_at);
  v.h64(64, v.overhead);
  // These four bytes sit at offsets 73 to 76, between the unclean-shutdown byte at 72 and the
  // compression field at 77.
  const std::uint8_t newline[4] = {0x0A, 0x20, 0x0D, 0x0A};
  std::copy_n(newline, 4, v.bytes.begin() + 73);

  // The extent line must state the same capacity as the header, so the default text is adapted to
  // it. A descriptor supplied in the spec is used as it stands.
  const std::string text = spec.descriptor.empty() ? replace(descriptor_text(), "RW 2048",
                                                             "RW " + std::to_string(spec.capacity))
                                                   : spec.descriptor;
  std::copy(text.begin(), text.end(), v.bytes.begin() + 512);
  for (std::uint64_t t = 0; t < tables; ++t) {
    // The slot stays 0 for a table that doesn't exist, in the redundant directory as well.
    if (!spec.tables[t]) continue;
    v.put32(v.directory_at, t, static_cast<std::uint32_t>(v.table_at[t]));
    if (redundant) v.put32(v.redundant_at, t, static_cast<std::uint32_t>(v.redundant_table_at[t]));
  }

  const std::uint64_t grain_bytes = spec.grain * 512;
  v.guest.assign(spec.capacity * 512, 0);
  v.grain_at.assign(grains, 0);
  for (std::size_t k = 0; k < spec.allocated.size(); ++k) {
    const std::uint64_t g = spec.allocated[k];
    // The next grain starts at the current end of the file. The overhead is grain-aligned and
    // whole grains are appended, so the sector is aligned too: 16, 32, 48 and so on by default.
    const std::uint64_t sector = v.bytes.size() / 512;
    v.grain_at[g] = sector;
    v.entry(g / 512, g % 512, static_cast<std::uint32_t>(sector));
    // A separate seed for each grain gives them different contents, so a reader that mixes up two
    // grains is noticed.
    auto data = random_data(grain_bytes, spec.seed + static_cast<std::uint32_t>(k));
    v.bytes.insert(v.bytes.end(), data.begin(), data.end());
    const std::uint64_t start = g * grain_bytes;
    // The file holds the last grain in full, but the guest disk may end inside it. With 2043
    // sectors, grain 127 starts at sector 2032 and only 11 of its 16 sectors are copied.
    std::copy_n(data.begin(), std::min(grain_bytes, v.guest.size() - start),
                v.guest.begin() + static_cast<std::ptrdiff_t>(start));
  }
  return v;
}

VmdkSpec standard() {
  VmdkSpec s;
  // Grains 5, 6 and 7 are neighbours both on the disk and in the file. Grain 40 is stored after
  // 127, so file order differs from guest order.
  s.allocated = {0, 5, 6, 7, 127, 40};
  return s;
}

std::vector<std::uint8_t> slurp(const std::string& path) {
  auto raw = zephrin::device::open_image_file(path);
  EXPECT_TRUE(raw) << path;
  return raw ? read_all(**raw) : std::vector<std::uint8_t>{};
}

// The builder is trusted because qemu-img reads it as we mean it.
TEST(VmdkBuilder, QemuReadsWhatTheBuilderMeant) {
  // A random folder name keeps test processes that run at the same time out of each other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("kld-vmdk-" + kld::base::uuid_v4().to_string());
  std::filesystem::create_directories(dir);
  VmdkSpec partial = standard();
  // 10243 sectors make 641 grains. Grain 640 is the last and has 3 guest sectors, and its entry is
  // number 128 of the second table.
  partial.capacity = 2048 + 16 * 512 + 3;  // two tables, the last grain partly past the end
  partial.allocated = {0, 3, 512, 640, 129, 600};
  partial.tables = {true, true};
  VmdkSpec big_grain;
  // 8192 sectors in grains of 128 give 64 grains, so grain 63 is the last. Flags 1 leaves out the
  // redundant copies.
  big_grain.capacity = 8192;
  big_grain.grain = 128;
  big_grain.allocated = {63, 1, 2};
  big_grain.flags = 1;
  for (const VmdkSpec& spec : {standard(), partial, big_grain}) {
    const Vmdk v = make_vmdk(spec);
    // The file has to be called disk.vmdk, the name in the descriptor's extent line.
    const std::string path = (dir / "disk.vmdk").string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(v.bytes.data(), 1, v.bytes.size(), f), v.bytes.size());
    // Closing the file flushes it, so qemu-img sees all the bytes.
    std::fclose(f);
    auto info = run("qemu-img info --output=json -f vmdk " + path);
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_EQ(json_number(info.out, "virtual-size"), spec.capacity * 512);
    EXPECT_EQ(json_number(info.out, "cluster-size"), spec.grain * 512);
    EXPECT_EQ(json_number(info.out, "cid"), 0x0a1b2c3du);
    auto convert = run("qemu-img convert -f vmdk -O raw " + path + " " + path + ".raw");
    ASSERT_EQ(convert.status, 0) << convert.out;
    // The disk converted by qemu-img must equal the guest bytes that the builder computed. The
    // reader is then held to those same bytes.
    EXPECT_TRUE(slurp(path + ".raw") == v.guest);
    auto image = vmdk_reader_open(v.source(), path);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_TRUE(read_all(**image) == v.guest);
  }
  std::filesystem::remove_all(dir);
}

// The fixture family's folder, built privately when the fixture step has not run.
std::string fixture(const std::string& name) {
  // Being static, the folder is worked out on the first call and reused by later ones in the same
  // process.
  static const std::string dir = family_fixture_dir("vmdk");
  return dir + "/" + name;
}

TEST(VmdkOpen, QemuFixtureDescribesItself) {
  const std::string path = fixture("sparse.vmdk");
  auto backing = zephrin::device::open_image_file(path);
  ASSERT_TRUE(backing) << backing.error().message();
  auto image = vmdk_reader_open(*backing, path);
  ASSERT_TRUE(image) << image.error().message();
  const ImageInfo& info = (*image)->info();
  EXPECT_EQ(info.format, ImageFormat::Vmdk);
  EXPECT_EQ(info.variant, "monolithicSparse");
  EXPECT_EQ(info.segments, std::vector<std::string>{path});
  EXPECT_TRUE(info.warnings.empty());
  EXPECT_EQ(info.compression, "none");
  ASSERT_TRUE(info.identifier);
  EXPECT_EQ(info.identifier->size(), 8u);
  EXPECT_EQ(info.identifier->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(info.details, std::nullopt);
  EXPECT_EQ(info.block_size, 64 * KiB);
  EXPECT_EQ(info.size, 5 * MiB);
  EXPECT_EQ(info.logical_sector_size, 512u);
  EXPECT_EQ((*image)->description(), path);
  EXPECT_EQ((*image)->geometry(), zephrin::block::BlockGeometry{});
  // 5 MiB in grains of 64 KiB makes 80 entries.
  EXPECT_EQ((*image)->grain_map().size(), 80u);
  EXPECT_TRUE(read_all(**image) == slurp(fixture("mixed-5m.raw")));
}

// One row per validation rule, each with its exact display text.
TEST(VmdkOpen, ValidationErrors) {
  const std::string flags =
      "unsupported: VMDK compressed, marker, zero-grain or unknown flags are not supported";
  const std::string geometry = "malformed VMDK image: invalid logical capacity or grain size";
  const std::string overhead = "malformed VMDK image: invalid metadata overhead";
  const std::string descriptor = "unsupported: VMDK embedded descriptor missing or exceeds budget";
  const std::string outside = "malformed VMDK image: metadata range outside overhead";
  const std::string overlap = "malformed VMDK image: overlapping metadata ranges";
  const std::string grain_range =
      "malformed VMDK image: allocated grain range outside backing or overlaps metadata";
  const std::string big = "integer overflow";
  // 2^55 sectors of 512 bytes are 2^64 bytes, the first count that no longer fits in 64 bits.
  constexpr std::uint64_t TOO_BIG = std::uint64_t{1} << 55;
  // The rows rely on the default layout: overhead 16 and a single table, so directory slots 1 to
  // 127 are padding. A two-sector descriptor at sector 15 ends at 17, past the overhead. A
  // capacity of 2^37 sectors is itself allowed, but in 16-sector grains it needs 2^33 map entries.
  struct Case {
    const char* what;
    std::function<void(Vmdk&)> mutate;
    std::string expected;
  } cases[] = {
      {"length not sector-sized", [](Vmdk& v) { v.bytes.push_back(0); },
       "malformed VMDK image: invalid backing length"},
      {"511 bytes", [](Vmdk& v) { v.bytes.resize(511); },
       "malformed VMDK image: invalid backing length"},
      {"no magic", [](Vmdk& v) { v.bytes[0] = 'k'; },
       "unsupported: VMDK standalone embedded sparse header required"},
      {"version 2", [](Vmdk& v) { v.h32(4, 2); },
       "unsupported: VMDK unsupported sparse header version"},
      {"flags 4", [](Vmdk& v) { v.h32(8, 4 | 3); }, flags},
      {"compressed flag", [](Vmdk& v) { v.h32(8, (1 << 16) | 3); }, flags},
      {"marker flag", [](Vmdk& v) { v.h32(8, (1 << 17) | 3); }, flags},
      {"compression", [](Vmdk& v) { v.bytes[77] = 1; }, flags},
      {"unclean", [](Vmdk& v) { v.bytes[72] = 1; },
       "unsupported: VMDK unclean shutdown requires consistency repair"},
      {"newline bytes", [](Vmdk& v) { v.bytes[75] = 0x0A; },
       "malformed VMDK image: newline check failed"},
      {"reserved byte", [](Vmdk& v) { v.bytes[511] = 1; },
       "malformed VMDK image: nonzero reserved header bytes"},
      {"capacity overflows", [&](Vmdk& v) { v.h64(12, TOO_BIG); }, big},
      {"grain overflows", [&](Vmdk& v) { v.h64(20, TOO_BIG); }, big},
      {"capacity 0", [](Vmdk& v) { v.h64(12, 0); }, geometry},
      {"capacity 2^37 + 1", [](Vmdk& v) { v.h64(12, (std::uint64_t{1} << 37) + 1); }, geometry},
      {"grain 8", [](Vmdk& v) { v.h64(20, 8); }, geometry},
      {"grain 24", [](Vmdk& v) { v.h64(20, 24); }, geometry},
      {"grain 65536", [](Vmdk& v) { v.h64(20, 65536); }, geometry},
      {"256 entries per table", [](Vmdk& v) { v.h32(44, 256); },
       "unsupported: VMDK only supports 512 entries per grain table"},
      {"grains over budget", [](Vmdk& v) { v.h64(12, std::uint64_t{1} << 37); },
       "unsupported: VMDK grain map budget exceeded"},
      {"overhead overflows", [&](Vmdk& v) { v.h64(64, TOO_BIG); }, big},
      {"overhead 0", [](Vmdk& v) { v.h64(64, 0); }, overhead},
      {"overhead past the file", [](Vmdk& v) { v.h64(64, v.bytes.size() / 512 + 16); }, overhead},
      {"overhead not grain-sized", [](Vmdk& v) { v.h64(64, v.overhead - 1); }, overhead},
      {"descriptor size overflows", [&](Vmdk& v) { v.h64(36, TOO_BIG); }, big},
      {"descriptor size 0", [](Vmdk& v) { v.h64(36, 0); }, descriptor},
      {"descriptor of 2049 sectors", [](Vmdk& v) { v.h64(36, 2049); }, descriptor},
      {"descriptor at sector 0", [](Vmdk& v) { v.h64(28, 0); }, outside},
      {"descriptor past overhead", [](Vmdk& v) { v.h64(28, v.overhead - 1); }, outside},
      {"descriptor offset overflows", [&](Vmdk& v) { v.h64(28, TOO_BIG); }, big},
      {"directory at sector 0", [](Vmdk& v) { v.h64(56, 0); }, outside},
      {"redundant directory at 0", [](Vmdk& v) { v.h64(48, 0); }, outside},
      {"redundant offset without flag", [](Vmdk& v) { v.h32(8, 1); },
       "malformed VMDK image: unexpected redundant directory offset"},
      {"directory over the descriptor", [](Vmdk& v) { v.h64(56, 2); }, overlap},
      {"redundant directory over the directory", [](Vmdk& v) { v.h64(48, v.directory_at); },
       overlap},
      {"directory padding", [](Vmdk& v) { v.put32(v.directory_at, 100, 1); },
       "malformed VMDK image: nonzero grain directory padding"},
      {"redundant padding", [](Vmdk& v) { v.put32(v.redundant_at, 127, 1); },
       "malformed VMDK image: nonzero grain directory padding"},
      {"one directory without the table", [](Vmdk& v) { v.put32(v.directory_at, 0, 0); },
       "malformed VMDK image: redundant grain directory allocation mismatch"},
      {"table past overhead",
       [](Vmdk& v) { v.put32(v.directory_at, 0, static_cast<std::uint32_t>(v.overhead - 2)); },
       outside},
      {"table over the descriptor", [](Vmdk& v) { v.put32(v.directory_at, 0, 1); }, overlap},
      {"table copies differ", [](Vmdk& v) { v.put32(v.table_at[0], 5, 0); },
       "malformed VMDK image: redundant grain table mismatch"},
      {"entry past the capacity",
       [](Vmdk& v) {
         // The disk has 128 grains, so entry 128 is the first one past its end and was already
         // zero. Entry 511, the last in the table, is the one that triggers the error.
         v.entry(0, 128, 0);
         v.entry(0, 511, 1);
       },
       "malformed VMDK image: nonzero grain table entries beyond logical capacity"},
      {"grain in the metadata", [](Vmdk& v) { v.entry(0, 1, 8); }, grain_range},
      {"grain unaligned",
       [](Vmdk& v) { v.entry(0, 1, static_cast<std::uint32_t>(v.grain_at[0] + 1)); }, grain_range},
      {"grain past the file",
       [](Vmdk& v) { v.entry(0, 1, static_cast<std::uint32_t>(v.bytes.size() / 512)); },
       grain_range},
      {"grain used twice",
       [](Vmdk& v) { v.entry(0, 1, static_cast<std::uint32_t>(v.grain_at[5])); },
       "malformed VMDK image: duplicate or overlapping allocated grains"},
      {"descriptor refused", [](Vmdk& v) { v.bytes[512 + 22] = 'X'; },
       "unsupported: VMDK unsupported or invalid descriptor property: Xersion"},
  };
  for (const auto& c : cases) {
    // The file is built anew for each row, so changes don't add up. The last row hits byte 22 of
    // the descriptor, right after the 21-character signature and its line feed, and turns version
    // into Xersion.
    Vmdk v = make_vmdk(standard());
    c.mutate(v);
    EXPECT_EQ(error_text(vmdk_reader_open(v.source(), "/x/disk.vmdk")), c.expected) << c.what;
  }

  // A backing of 2 TiB + 512 bytes is refused before anything is read.
  auto huge = std::make_shared<SparseSource>(VMDK_MAX_BACKING + 512,
                                             std::map<std::uint64_t, std::vector<std::uint8_t>>{});
  // The extra 512 bytes keep the length a multiple of the sector size, so it is the size limit
  // that refuses it.
  EXPECT_EQ(error_text(vmdk_reader_open(huge, "disk.vmdk")),
            "malformed VMDK image: invalid backing length");
}

TEST(VmdkOpen, AcceptedShapes) {
  struct Case {
    const char* what;
    // spec runs before the file is built and may change its layout. mutate runs afterwards and
    // patches the finished bytes.
    std::function<void(VmdkSpec&)> spec;
    std::function<void(Vmdk&)> mutate;
  } cases[] = {
      {"flags 0", [](VmdkSpec& s) { s.flags = 0; }, [](Vmdk& v) { v.bytes[75] = 0x55; }},
      {"flags 1", [](VmdkSpec& s) { s.flags = 1; }, [](Vmdk&) {}},
      {"flags 2 skips the newline check", [](VmdkSpec& s) { s.flags = 2; },
       [](Vmdk& v) { v.bytes[75] = 0x55; }},
      {"grain 16 sectors", [](VmdkSpec&) {}, [](Vmdk&) {}},
      {"grain 32768 sectors",
       [](VmdkSpec& s) {
         // Grains of 32768 sectors are 16 MiB, the largest size accepted. The disk has two of
         // them, and the metadata is padded to a full grain as well.
         s.grain = 32768;
         s.capacity = 65536;
         s.allocated = {1};
       },
       [](Vmdk&) {}},
      {"descriptor of 1 sector", [](VmdkSpec& s) { s.descriptor_sectors = 1; }, [](Vmdk&) {}},
      {"descriptor of 2048 sectors", [](VmdkSpec& s) { s.descriptor_sectors = 2048; },
       [](Vmdk&) {}},
      {"a missing table",
       [](VmdkSpec& s) {
         // 24576 sectors make 1536 grains in three tables. Grain 1030 is entry 6 of the third
         // table, while grains 512 to 1023 have no table and must read as zeros.
         s.capacity = 16 * 512 * 3;
         s.tables = {true, false, true};
         s.allocated = {1, 1030};
       },
       [](Vmdk&) {}},
  };
  for (const auto& c : cases) {
    VmdkSpec s = standard();
    c.spec(s);
    Vmdk v = make_vmdk(s);
    c.mutate(v);
    auto image = vmdk_reader_open(v.source(), "disk.vmdk");
    ASSERT_TRUE(image) << c.what << ": " << image.error().message();
    EXPECT_TRUE(read_all(**image) == v.guest) << c.what;
  }
}

TEST(VmdkOpen, LargestGrainMapWithoutAllocatingTheDisk) {
  // 64 TiB in 16 MiB grains: exactly 4,194,304 grains, 8192 absent tables.
  const std::uint64_t capacity = std::uint64_t{1} << 37;
  std::vector<std::uint8_t> header(512);
  std::copy_n("KDMV", 4, header.begin());
  put_le<std::uint32_t>(std::span(header), 4, 1);
  // The flags at offset 8 stay 0, so neither newline bytes nor a redundant directory is needed.
  put_le<std::uint64_t>(std::span(header), 12, capacity);
  put_le<std::uint64_t>(std::span(header), 20, 32768);
  put_le<std::uint64_t>(std::span(header), 28, 1);
  put_le<std::uint64_t>(std::span(header), 36, 2);
  put_le<std::uint32_t>(std::span(header), 44, 512);
  // The directory follows the two descriptor sectors. Its 8192 entries take 64 sectors, which fits
  // easily in the overhead of 32768 sectors.
  put_le<std::uint64_t>(std::span(header), 56, 3);
  put_le<std::uint64_t>(std::span(header), 64, 32768);
  const std::string text = replace(descriptor_text(), "RW 2048", "RW " + std::to_string(capacity));
  // The backing is 16 MiB, exactly the overhead, so there is no room for a grain. Only the header
  // and the descriptor text are given contents.
  auto backing = std::make_shared<SparseSource>(
      16 * MiB,
      std::map<std::uint64_t, std::vector<std::uint8_t>>{{0, header}, {512, bytes_of(text)}});
  auto image = vmdk_reader_open(backing, "disk.vmdk");
  ASSERT_TRUE(image) << image.error().message();
  // The map is exactly at its limit, so this disk must still open.
  EXPECT_EQ((*image)->grain_map().size(), MAX_MAP_ENTRIES);
  EXPECT_EQ((*image)->len(), capacity * 512);
  // Filled with a nonzero byte first, so the zeros found later must have been written by the read.
  std::vector<std::uint8_t> tail(100, 0xAA);
  ASSERT_TRUE(zephrin::block::read_exact_into(**image, capacity * 512 - 100, tail));
  EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](auto b) { return b == 0; }));
}

TEST(VmdkRead, GrainsZerosAndLimits) {
  VmdkSpec s = standard();
  s.capacity = 2048 - 5;  // the last grain ends past the disk
  // Grains 0 to 2 form a run, grain 3 is a hole, and grain 64 stands alone with holes on both
  // sides.
  s.allocated = {0, 1, 2, 4, 127, 64};
  const Vmdk v = make_vmdk(s);
  auto image = vmdk_reader_open(v.source(), "disk.vmdk");
  ASSERT_TRUE(image) << image.error().message();
  const auto& img = **image;
  const std::uint64_t len = s.capacity * 512;
  const std::uint64_t g = 8 * KiB;
  EXPECT_TRUE(read_all(img) == v.guest);
  // The pairs are offset and length. They cover a run of grains, a two-byte read across a
  // boundary, a hole between two grains, a hole followed by data and another hole, the shortened
  // last grain (11 sectors) and the very last byte.
  expect_ranges_read(img, v.guest,
                     {{0, 3 * g},
                      {g - 1, 2},
                      {2 * g + 100, 2 * g},
                      {4 * g - 7, g + 14},
                      {63 * g, 3 * g},
                      {127 * g, len - 127 * g},
                      {len - 1, 1},
                      {5, len - 10}});
  // Grain 3 is unallocated, grain 4 allocated: the file's bytes, then zeros.
  EXPECT_TRUE(
      std::all_of(v.guest.begin() + 3 * g, v.guest.begin() + 4 * g, [](auto b) { return b == 0; }));
  // An empty read exactly at the end of the disk is allowed and returns 0, while two bytes
  // starting at the last byte are out of bounds.
  EXPECT_EQ(img.read_at(len, std::span<std::uint8_t>()).value(), 0u);
  std::vector<std::uint8_t> two(2), big(MAX_READ_BYTES + 1);
  EXPECT_EQ(img.read_at(len - 1, two).error(), BlockError::out_of_bounds(len - 1, 2, len));
  EXPECT_EQ(img.read_at(0, big).error(), BlockError::request_too_large(MAX_READ_BYTES + 1));
}

// Recomputes the mapping digest from the builder's own positions. The order is fixed: tag and zero
// byte, file length, header, descriptor, directory, redundant directory, then each table followed
// by its copy.
kld::base::Sha256Digest expected_digest(const Vmdk& v) {
  kld::base::Sha256 h;
  const std::uint8_t zero = 0;
  h.update("KLD-VMDK-sparse-map-v1").update(std::span(&zero, 1));
  h.update_u64_le(v.bytes.size()).update(std::span(v.bytes).first(512));
  auto add = [&](std::uint64_t sector, std::uint64_t length) {
    // Position and length go in before the bytes, so the same contents at another place give
    // another digest.
    h.update_u64_le(sector * 512).update_u64_le(length);
    h.update(std::span(v.bytes).subspan(sector * 512, length));
  };
  const std::uint64_t dir_bytes = ((v.table_at.size() + 127) / 128) * 512;
  add(v.descriptor_at, v.spec.descriptor_sectors * 512);
  add(v.directory_at, dir_bytes);
  if (v.redundant_at) add(v.redundant_at, dir_bytes);
  for (std::size_t t = 0; t < v.table_at.size(); ++t) {
    // An empty list means that all tables exist. An absent table adds nothing to the digest.
    if (!v.spec.tables.empty() && !v.spec.tables[t]) continue;
    // A table is 512 entries of 4 bytes, so 2048 bytes.
    add(v.table_at[t], 2048);
    if (v.redundant_at) add(v.redundant_table_at[t], 2048);
  }
  return h.finish();
}

TEST(VmdkDigest, StableAcrossOpensAndPinned) {
  VmdkSpec two_tables = standard();
  // 16384 sectors make 1024 grains in two full tables. Grain 600 is entry 88 of the second.
  two_tables.capacity = 16 * 512 * 2;
  two_tables.allocated = {3, 600, 2};
  struct Case {
    Vmdk v;
    // The fixed value catches a change that alters the reader and expected_digest in the same way.
    // Grain data isn't hashed, but a change to the builder's layout or default descriptor would
    // alter it.
    const char* golden;
  } cases[] = {
      {make_vmdk(standard()), "894cc1b7c2f2f05816dd84565f68f7069c4fa3bd9a6bb55c0addb2513a21f66d"},
      {make_vmdk(two_tables), "a79c2efb2fb746b1350c4c1828ec2d7ba4c05d777f5cd366610e8e181dfe6ad5"},
  };
  for (const auto& c : cases) {
    auto a = vmdk_reader_open(c.v.source(), "disk.vmdk");
    // The other folder must leave the mapping digest unchanged, since only file contents go into
    // it, while the image id has to differ.
    auto b = vmdk_reader_open(c.v.source(), "/other/disk.vmdk");
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)->mapping_digest(), (*b)->mapping_digest());
    EXPECT_NE((*a)->id(), (*b)->id());
    EXPECT_EQ((*a)->mapping_digest(), expected_digest(c.v));
    EXPECT_EQ(to_hex_lower((*a)->mapping_digest()), c.golden);
  }
}

TEST(VmdkDigest, FollowsTheMappingNotTheData) {
  const Vmdk base = make_vmdk(standard());
  auto digest_of = [](const Vmdk& v) {
    auto image = vmdk_reader_open(v.source(), "disk.vmdk");
    EXPECT_TRUE(image) << image.error().message();
    return image ? (*image)->mapping_digest() : kld::base::Sha256Digest{};
  };
  const auto original = digest_of(base);
  Vmdk data = base;
  // Flips one bit inside the stored data of grain 5. No metadata changes, so the digest must stay
  // the same.
  data.bytes[data.grain_at[5] * 512 + 9] ^= 1;
  EXPECT_EQ(digest_of(data), original);
  Vmdk unmapped = base;
  // entry clears the slot in both table copies. With only one cleared, the file would not open and
  // there would be no digest to compare.
  unmapped.entry(0, 6, 0);
  EXPECT_NE(digest_of(unmapped), original);
  Vmdk swapped = base;
  // Both values are taken from base, so the second line isn't affected by the first. Each grain is
  // still used once, so the file stays valid.
  swapped.entry(0, 6, static_cast<std::uint32_t>(base.grain_at[7]));
  swapped.entry(0, 7, static_cast<std::uint32_t>(base.grain_at[6]));
  EXPECT_NE(digest_of(swapped), original);
  Vmdk ddb = base;
  const std::string_view ide = "\"ide\"";
  // The descriptor comes before the grains in the file, so the first match is the adapter type in
  // its text. Its value is free, so the changed text still parses.
  const auto at = std::search(ddb.bytes.begin(), ddb.bytes.end(), ide.begin(), ide.end());
  ASSERT_NE(at, ddb.bytes.end());
  at[1] = 'I';  // any descriptor byte counts
  EXPECT_NE(digest_of(ddb), original);
  Vmdk longer = base;
  // One whole sector is added, which keeps the length valid. The digest changes because the file
  // length is part of it.
  longer.bytes.resize(longer.bytes.size() + 512);
  EXPECT_NE(digest_of(longer), original);
}

TEST(VmdkOpen, CancellationAtEveryCheckPoint) {
  // Start, descriptor, both directories, one table and its copy, after the
  // table pass, before building.
  const Vmdk v = make_vmdk(standard());
  // One check at the start, one for the descriptor, two for the directories, two for the table and
  // its copy, and two at the end make 8. More tables would mean more checks.
  constexpr int checks = 8;
  for (int k = 1; k <= checks; ++k) {
    // The hook cancels at its k-th call. The call count afterwards shows that the open stopped
    // there and asked no further.
    CountingHook hook(k);
    EXPECT_EQ(error_text(vmdk_reader_open(v.source(), "disk.vmdk", hook)),
              "unsupported: Source verification cancelled")
        << k;
    EXPECT_EQ(hook.calls(), k);
  }
  // With 0 the hook doesn't cancel, so the open runs through and the total number of checks can be
  // confirmed.
  CountingHook never(0);
  EXPECT_TRUE(vmdk_reader_open(v.source(), "disk.vmdk", never));
  EXPECT_EQ(never.calls(), checks);
}

TEST(VmdkRanges, Rules) {
  // Sector 1 is byte 512, and 512 more bytes end at 1024. An end equal to the limit is allowed.
  EXPECT_EQ(vmdk_metadata_range(1, 512, 1024).value(), (VmdkRange{512, 1024}));
  // The four pairs fail for different reasons: offset 0, length 0, a length that isn't
  // sector-sized, and an end at 1536, past the limit of 1024.
  for (auto [o, l] : {std::pair<std::uint64_t, std::uint64_t>{0, 512}, {1, 0}, {1, 100}, {2, 512}})
    EXPECT_EQ(vmdk_metadata_range(o, l, 1024).error().message(),
              "malformed VMDK image: metadata range outside overhead");
  // The limit is the largest 64-bit value, so it can't be what refuses the range. The offset alone
  // overflows when turned into bytes.
  EXPECT_EQ(vmdk_metadata_range(VMDK_SECTOR_COUNT_LIMIT, 512, ~std::uint64_t{0}).error(),
            ImageError::integer_overflow());
  std::vector<VmdkRange> touching = {{1024, 2048}, {0, 512}, {512, 1024}};
  EXPECT_TRUE(check_metadata_overlap(touching));
  // The ranges are sorted in place, so the caller's vector has changed order after the check.
  EXPECT_EQ(touching.front(), (VmdkRange{0, 512}));
  // The second range ends at 1025 and the first starts at 1024, so they share a single byte.
  std::vector<VmdkRange> overlapping = {{1024, 2048}, {0, 1025}};
  EXPECT_EQ(check_metadata_overlap(overlapping).error().message(),
            "malformed VMDK image: overlapping metadata ranges");
  std::vector<std::uint8_t> three(3);
  // Three bytes are too few for a u32 or a u64. The u16 at offset 2 would need bytes 2 and 3, and
  // only byte 2 exists.
  EXPECT_EQ(field_u32(three, 0).error().message(), "malformed VMDK image: missing u32");
  EXPECT_EQ(field_u16(three, 2).error().message(), "malformed VMDK image: missing u16");
  EXPECT_EQ(field_u64(three, 0).error().message(), "malformed VMDK image: missing u64");
}

}  // namespace
}  // namespace zephrin::image
