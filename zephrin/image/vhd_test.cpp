/*
 * Builds fixed and dynamic VHD files in memory, changes chosen fields, and checks what
 * vhd_reader_open and the resulting disk make of them. The builders return a Vhd that pairs the
 * file's bytes with the guest content a correct reader must deliver. A test that edits the footer
 * or header calls reseal() afterwards, unless the mismatch itself is under test; the block table
 * and the sector bitmaps carry no checksum and can be edited directly. The builders are themselves
 * checked against qemu-img, and disks made by the fixture step give a second source of expected
 * content. Sizes up to 2040 GiB run on sparse sources that are given the metadata alone.
 */
#include "zephrin/image/vhd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "base/bytes.h"
#include "zephrin/block/hooked_source_test_support.h"
#include "zephrin/block/memory.h"
#include "zephrin/block/read.h"
#include "zephrin/device/device_path.h"
#include "zephrin/image/image_test_support.h"

namespace zephrin::image {
namespace {

using kld::base::put_be;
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

// A 64-bit type keeps size products from overflowing int: 32768 * 512 * KiB is 16 GiB, computed in
// 64 bits from the last factor on.
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;

// A backing whose reads fail from `fail_from` on, for error pass-through.
zephrin::block::SharedSource failing_from(SharedSource inner, std::uint64_t fail_from) {
  // Taken before inner is moved into the wrapper, since the predicate needs the length on later
  // reads.
  const std::uint64_t len = inner->len();
  return zephrin::block::testing::failing_when(
      std::move(inner),
      [fail_from, len](std::uint64_t offset, std::size_t n) {
        // The last 512 bytes stay readable so that the opener can still load the final footer.
        // With fail_from at 3 MiB, a read of [0, 2 MiB) passes and one of [2 MiB, 4 MiB) fails,
        // because its end passes the mark.
        return offset + n > fail_from && offset < len - 512;
      },
      zephrin::block::invalid_data_error("disk on fire"));
}

// A minimal valid VHD with knobs; reseal() recomputes both checksums and the
// leading footer copy after a field has been changed.
struct Vhd {
  // The whole image file; its last 512 bytes are the footer.
  std::vector<std::uint8_t> bytes;
  // What the guest disk must read as. Stays empty for dynamic disks above 64 MiB, which tests must
  // therefore not compare.
  std::vector<std::uint8_t> guest;
  // Makes reseal() also refresh the leading footer copy and the header checksum.
  bool dynamic = false;
  // Where the builder really put the header. Changing the offset stored in the footer does not
  // move this, so header() and reseal() keep working on the real header while the reader is sent
  // elsewhere.
  std::uint64_t header_at = 512;
  std::uint64_t bat_at = 1536;
  std::vector<std::uint64_t> block_at;  // bitmap offset of each BAT slot, 0 when unallocated

  // Computed from the current size on each call, so it follows a resize; a span kept from before a
  // resize may dangle. The file must hold at least 512 bytes.
  std::span<std::uint8_t> footer() { return std::span(bytes).last(512); }
  std::span<std::uint8_t> header() { return std::span(bytes).subspan(header_at, 1024); }
  void footer32(std::size_t off, std::uint32_t v) { put_be<std::uint32_t>(footer(), off, v); }
  void footer64(std::size_t off, std::uint64_t v) { put_be<std::uint64_t>(footer(), off, v); }
  void header32(std::size_t off, std::uint32_t v) { put_be<std::uint32_t>(header(), off, v); }
  void header64(std::size_t off, std::uint64_t v) { put_be<std::uint64_t>(header(), off, v); }
  // Writes a sector number, not a byte offset, into slot i. No reseal() is needed, as neither
  // checksum covers the table.
  void bat(std::size_t i, std::uint32_t v) {
    put_be<std::uint32_t>(std::span(bytes), bat_at + 4 * i, v);
  }
  // Stores the one's complement of the byte sum, big-endian, at offset field. A sum of 0x1000 is
  // stored as 0xFFFFEFFF. The largest input here is 1024 bytes, so the sum stays far below 32
  // bits.
  static void seal(std::span<std::uint8_t> s, std::size_t field) {
    // The field has to count as zero in the sum; otherwise sealing twice would mix the old
    // checksum into the new one.
    put_be<std::uint32_t>(s, field, 0);
    std::uint32_t sum = 0;
    for (auto b : s) sum += b;
    put_be<std::uint32_t>(s, field, ~sum);
  }
  // The footer is sealed before it is copied, so the leading copy carries the same checksum. Any
  // deliberate damage to a checksum or to the leading copy must come after this call, or it is
  // overwritten.
  void reseal() {
    seal(footer(), 64);
    if (dynamic) {
      std::copy(footer().begin(), footer().end(), bytes.begin());
      seal(header(), 36);
    }
  }
  SharedSource source() const { return std::make_shared<MemorySource>(bytes, "test.vhd"); }
};

// Fills a 512-byte footer with big-endian fields and leaves the checksum at zero, so the caller
// must seal it. Types used here are 2 for fixed and 3 for dynamic disks.
void write_footer(std::span<std::uint8_t> f, std::uint32_t type, std::uint64_t size,
                  std::uint64_t data_offset) {
  std::fill(f.begin(), f.end(), std::uint8_t{0});
  std::copy_n("conectix", 8, f.begin());
  put_be<std::uint32_t>(f, 8, 2);
  put_be<std::uint32_t>(f, 12, 0x00010000);
  put_be<std::uint64_t>(f, 16, data_offset);
  // A constant stamp, like the constant identifier below, keeps the footer reproducible; the
  // mapping digest covers the footer, so the golden digests depend on it.
  put_be<std::uint32_t>(f, 24, 0x2d2d2d2d);
  // With this creator code qemu-img takes the disk size from the current-size field instead of the
  // cylinder geometry. For 3 MiB + 4096 bytes the geometry rounds down to 6 cylinders, or
  // 3,096,576 bytes, which would not match the 3,149,824 the test expects.
  std::copy_n("qem2", 4, f.begin() + 28);
  put_be<std::uint32_t>(f, 32, 0x00050003);
  std::copy_n("Wi2k", 4, f.begin() + 36);
  put_be<std::uint64_t>(f, 40, size);
  put_be<std::uint64_t>(f, 48, size);
  // One cylinder is 16 * 63 * 512 = 516,096 bytes. The cap is needed for the 16-bit field: 2040
  // GiB would give more than four million cylinders.
  const std::uint64_t cylinders = std::min<std::uint64_t>(size / (16 * 63 * 512), 65535);
  put_be<std::uint16_t>(f, 56, static_cast<std::uint16_t>(cylinders));
  f[58] = 16;
  f[59] = 63;
  put_be<std::uint32_t>(f, 60, type);
  // Bytes a0 to af in order, so the identifier test can tell from the text whether any byte was
  // moved.
  for (std::size_t i = 0; i < 16; ++i) f[68 + i] = static_cast<std::uint8_t>(0xa0 + i);
}

Vhd make_fixed(std::uint64_t size, std::uint32_t seed = 1) {
  Vhd v;
  v.guest = random_data(size, seed);
  v.bytes = v.guest;
  // Appends 512 zero bytes behind the guest data to make room for the footer.
  v.bytes.resize(size + 512);
  // A fixed disk has no dynamic header, which the all-ones data offset says; the reader rejects
  // another value here.
  write_footer(v.footer(), 2, size, ~std::uint64_t{0});
  v.reseal();
  return v;
}

// A dynamic VHD: footer copy, header at 512, BAT at 1536, then the blocks
// marked in `allocated`, in slot order, with every bitmap bit set.
Vhd make_dynamic(std::uint64_t size, std::uint32_t block_size, std::vector<bool> allocated,
                 std::uint32_t seed = 2) {
  Vhd v;
  v.dynamic = true;
  // Rounds up so that a partial last block gets a slot: 3 MiB + 4096 bytes in 512 KiB blocks needs
  // 7 entries, the last covering 4096 bytes.
  const std::uint64_t entries = (size + block_size - 1) / block_size;
  // A short list is padded with unallocated slots and a long one is cut to the table's size.
  allocated.resize(entries, false);
  // The table takes whole sectors: 7 entries are 28 bytes and occupy 512. The first block then
  // starts at 1536 + 512 = 2048, which is sector 4.
  const std::uint64_t bat_bytes = (entries * 4 + 511) / 512 * 512;
  std::uint64_t at = v.bat_at + bat_bytes;
  v.bytes.assign(at, 0);
  // Disks larger than this are only opened, never compared.
  if (size <= 64 * MiB) v.guest.assign(size, 0);
  std::vector<std::uint32_t> table(entries, VHD_UNALLOCATED);
  v.block_at.assign(entries, 0);
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (!allocated[i]) continue;
    // The entry points at the block's bitmap, with the data one sector behind it. Byte 2048 is
    // stored as sector 4.
    table[i] = static_cast<std::uint32_t>(at / 512);
    v.block_at[i] = at;
    // The seed changes with the slot so that blocks differ and a reader that mixes up two slots
    // fails the comparison.
    auto data = random_data(block_size, seed + static_cast<std::uint32_t>(i));
    // One sector of bitmap is enough for both supported block sizes: 2 MiB is 4096 sectors, which
    // is exactly 512 bytes of bits, and 512 KiB needs 128 bytes of it.
    v.bytes.insert(v.bytes.end(), 512, 0xFF);
    v.bytes.insert(v.bytes.end(), data.begin(), data.end());
    const std::uint64_t start = i * block_size;
    // The file always stores a full block, but the guest sees just the part inside the disk.
    // Without the minimum, the last block would be copied past the end of guest.
    if (!v.guest.empty())
      std::copy_n(data.begin(), std::min<std::uint64_t>(block_size, size - start),
                  v.guest.begin() + static_cast<std::ptrdiff_t>(start));
    at += 512 + block_size;
  }
  v.bytes.resize(at + 512);
  write_footer(v.footer(), 3, size, v.header_at);
  // Taken after the last resize, because growing the vector may move its storage and leave an
  // earlier span dangling.
  auto h = v.header();
  std::copy_n("cxsparse", 8, h.begin());
  put_be<std::uint64_t>(h, 8, ~std::uint64_t{0});
  put_be<std::uint64_t>(h, 16, v.bat_at);
  put_be<std::uint32_t>(h, 24, 0x00010000);
  put_be<std::uint32_t>(h, 28, static_cast<std::uint32_t>(entries));
  put_be<std::uint32_t>(h, 32, block_size);
  // Fills the table's padding as well as its entries; the padding up to the sector end is part of
  // the mapping digest.
  std::fill_n(v.bytes.begin() + static_cast<std::ptrdiff_t>(v.bat_at), bat_bytes, 0xFF);
  for (std::uint64_t i = 0; i < entries; ++i) v.bat(i, table[i]);
  v.reseal();
  return v;
}

// Lowercase 8-4-4-4-12 hexadecimal groups.
bool is_uuid_text(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Owns a uniquely named folder that is deleted with its contents on destruction, so parallel runs
// do not collide. Paths returned by write() are useless once the object is gone.
class TempDir {
 public:
  TempDir() {
    path_ =
        std::filesystem::temp_directory_path() / ("kld-vhd-" + kld::base::uuid_v4().to_string());
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const std::string p = (path_ / name).string();
    std::FILE* f = std::fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    // A fatal gtest assertion cannot be used in a function that returns a value, so the failure is
    // recorded above and the null handle is kept away from fwrite here.
    if (f == nullptr) return p;
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    return p;
  }
  std::vector<std::uint8_t> slurp(const std::string& name) const {
    // A file that cannot be opened yields an empty vector, which then fails the caller's
    // comparison with a nonempty disk.
    std::ifstream in(path_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::filesystem::path path_;
};

// The fixture family's folder, built privately when the fixture step has not run.
std::string fixture(const std::string& name) {
  // A function-local static, so the folder is resolved once, on first use, and shared by later
  // calls in the process.
  static const std::string dir = family_fixture_dir("vhd");
  return dir + "/" + name;
}

// The builders are trusted because qemu-img reads them as we mean them.
TEST(VhdBuilder, QemuReadsWhatTheBuilderMeant) {
  TempDir dir;
  // Covers a fixed disk, a dynamic disk with a partial last block, and one whose 2 MiB blocks do
  // not divide 5 MiB evenly; both dynamic disks have unallocated slots too.
  const std::vector<Vhd> images = {
      make_fixed(3 * MiB + 4096),
      make_dynamic(3 * MiB + 4096, 512 * KiB, {true, false, true, true, false, false, true}),
      make_dynamic(5 * MiB, 2 * MiB, {false, true, true}),
  };
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::string name = "b" + std::to_string(i) + ".vhd";
    const std::string path = dir.write(name, images[i].bytes);
    // The format is forced because a fixed VHD begins with guest data, not with a cookie, so
    // probing its first bytes would not recognise it. qemu calls the format vpc.
    auto info = run("qemu-img info --output=json -f vpc " + path);
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_EQ(json_number(info.out, "virtual-size"), images[i].guest.size()) << name;
    auto convert = run("qemu-img convert -f vpc -O raw " + path + " " + path + ".raw");
    ASSERT_EQ(convert.status, 0) << convert.out;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of bytes.
    EXPECT_TRUE(dir.slurp(name + ".raw") == images[i].guest) << name;
    auto image = vhd_reader_open(images[i].source(), path);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_TRUE(read_all(**image) == images[i].guest) << name;
  }
}

TEST(VhdOpen, QemuFixturesDescribeThemselves) {
  // The raw file is the expected content of both VHD fixtures, so the reader is judged against
  // data that did not pass through it.
  const auto raw = zephrin::device::open_image_file(fixture("mixed-5m.raw"));
  ASSERT_TRUE(raw) << raw.error().message();
  const auto expected = read_all(**raw);
  struct Case {
    const char* name;
    const char* variant;
    std::optional<std::uint32_t> block_size;
  } cases[] = {{"fixed.vhd", "fixed", std::nullopt}, {"dynamic.vhd", "dynamic", 2 * MiB}};
  for (const auto& c : cases) {
    const std::string path = fixture(c.name);
    auto backing = zephrin::device::open_image_file(path);
    ASSERT_TRUE(backing) << backing.error().message();
    auto image = vhd_reader_open(*backing, path);
    ASSERT_TRUE(image) << image.error().message();
    const ImageInfo& info = (*image)->info();
    EXPECT_EQ(info.format, ImageFormat::Vhd);
    EXPECT_EQ(info.variant, c.variant);
    EXPECT_EQ(info.segments, std::vector<std::string>{path});
    EXPECT_TRUE(info.warnings.empty());
    EXPECT_EQ(info.compression, std::nullopt);
    EXPECT_EQ(info.details, "created by qem2");
    // Fatal, because the next check dereferences the optional.
    ASSERT_TRUE(info.identifier);
    EXPECT_TRUE(is_uuid_text(*info.identifier)) << *info.identifier;
    EXPECT_EQ(info.block_size, c.block_size);
    EXPECT_EQ(info.size, 5 * MiB);
    EXPECT_EQ(info.logical_sector_size, 512u);
    EXPECT_EQ((*image)->len(), 5 * MiB);
    EXPECT_EQ((*image)->description(), path);
    EXPECT_EQ((*image)->geometry(), zephrin::block::BlockGeometry{});
    EXPECT_EQ((*image)->bat().has_value(), std::string(c.variant) == "dynamic");
    EXPECT_TRUE(read_all(**image) == expected) << c.name;
  }
}

TEST(VhdOpen, IdentifierAndCreatorTexts) {
  auto v = make_fixed(4096);
  auto image = vhd_reader_open(v.source(), "x.vhd");
  ASSERT_TRUE(image);
  EXPECT_EQ((*image)->info().identifier, "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  // Zero bytes are dropped from the creator at either end, and four of them give no details at
  // all, while a trailing space is kept. A byte that is not valid UTF-8 becomes U+FFFD, written as
  // ef bf bd; the literal is split there because the compiler would read the following "abc" as
  // more hex digits.
  struct Case {
    std::array<std::uint8_t, 4> creator;
    std::optional<std::string> details;
  } cases[] = {
      {{0, 0, 0, 0}, std::nullopt},
      {{'t', 'a', 'p', 0}, "created by tap"},
      {{0, 'w', 'i', 'n'}, "created by win"},
      {{'v', 'p', 'c', ' '}, "created by vpc "},
      {{0xff, 'a', 'b', 'c'},
       "created by \xef\xbf\xbd"
       "abc"},
  };
  for (const auto& c : cases) {
    std::copy(c.creator.begin(), c.creator.end(), v.footer().begin() + 28);
    v.reseal();
    auto opened = vhd_reader_open(v.source(), "x.vhd");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ((*opened)->info().details, c.details);
  }
}

// One row per validation rule, each with its exact display text.
TEST(VhdOpen, ValidationErrors) {
  const std::string sector_text =
      "malformed VHD image: expected sector-aligned file with a 512-byte final footer (legacy "
      "511-byte footer unsupported)";
  const std::string range_text =
      "malformed VHD image: unaligned or out-of-bounds metadata/data range";
  const std::string bat_overlap = "malformed VHD image: BAT overlaps header/footer";
  const std::string block_overlap = "malformed VHD image: allocated VHD block overlaps metadata";
  const std::string duplicate =
      "malformed VHD image: overlapping or duplicate allocated VHD blocks";
  const std::string header_ext =
      "unsupported: VHD dynamic header extension, parent or reserved fields";
  const std::string bat_count =
      "malformed VHD image: BAT count differs from logical capacity or exceeds limit";
  const std::string temp =
      "unsupported: VHD footer version or features (temporary disks unsupported)";
  const std::string size_text = "malformed VHD image: invalid or unsupported logical size";
  const std::string fixed_text =
      "malformed VHD image: fixed VHD data length or offset differs from footer";

  // A row gets a fresh valid image, so its mutation is the one departure from it. Most rows that
  // edit the footer or header reseal, which lets the reader get past the checksum to the rule
  // under test.
  struct Case {
    const char* what;
    bool dynamic;
    std::function<void(Vhd&)> mutate;
    std::string expected;
  } cases[] = {
      {"1023-byte file", false, [](Vhd& v) { v.bytes.resize(1023); }, sector_text},
      {"512-byte file", false, [](Vhd& v) { v.bytes.erase(v.bytes.begin(), v.bytes.end() - 512); },
       sector_text},
      {"legacy 511-byte footer", false, [](Vhd& v) { v.bytes.erase(v.bytes.begin()); },
       sector_text},
      {"no cookie", false,
       [](Vhd& v) {
         // Resealed, so the checksum is right and the cookie's case alone causes the refusal.
         v.footer()[0] = 'C';
         v.reseal();
       },
       "malformed VHD image: valid final footer required; no backup-footer recovery"},
      {"footer checksum", false, [](Vhd& v) { v.footer()[30] ^= 1; },
       "malformed VHD image: footer checksum mismatch"},
      {"temporary disk", false,
       [](Vhd& v) {
         v.footer32(8, 3);
         v.reseal();
       },
       temp},
      {"footer version", false,
       [](Vhd& v) {
         v.footer32(12, 0x00020000);
         v.reseal();
       },
       temp},
      {"saved state", false,
       [](Vhd& v) {
         v.footer()[84] = 1;
         v.reseal();
       },
       "unsupported: VHD saved state or reserved footer fields"},
      {"reserved footer byte", false,
       [](Vhd& v) {
         v.footer()[511] = 1;
         v.reseal();
       },
       "unsupported: VHD saved state or reserved footer fields"},
      {"current size unaligned", false,
       [](Vhd& v) {
         v.footer64(48, 4097);
         v.reseal();
       },
       size_text},
      {"current size zero", false,
       [](Vhd& v) {
         v.footer64(48, 0);
         v.reseal();
       },
       size_text},
      {"original size too large", false,
       [](Vhd& v) {
         // The current size at offset 48 stays valid, which shows that the original size is
         // checked in its own right.
         v.footer64(40, VHD_MAX_SIZE + 512);
         v.reseal();
       },
       size_text},
      {"fixed size differs", false,
       [](Vhd& v) {
         // 3584 is 7 * 512, aligned and within limits, but the file has 4096 bytes ahead of its
         // footer.
         v.footer64(48, 3584);
         v.reseal();
       },
       fixed_text},
      {"fixed data offset", false,
       [](Vhd& v) {
         v.footer64(16, 512);
         v.reseal();
       },
       fixed_text},
      {"differencing", false,
       [](Vhd& v) {
         v.footer32(60, 4);
         v.reseal();
       },
       "unsupported: differencing VHD requires a parent; parent chains are not supported"},
      {"unknown type", false,
       [](Vhd& v) {
         v.footer32(60, 5);
         v.reseal();
       },
       "unsupported: VHD disk type 5"},
      {"footer copies disagree", true,
       [](Vhd& v) {
         // Reseals first to make the copies equal, then flips a bit in the leading one. In the
         // other order the copy made by reseal() would undo the flip.
         v.reseal();
         v.bytes[40] ^= 1;
       },
       "malformed VHD image: dynamic VHD footer copies disagree"},
      {"header offset unaligned", true,
       [](Vhd& v) {
         v.footer64(16, 513);
         v.reseal();
       },
       range_text},
      {"header past the data", true,
       [](Vhd& v) {
         // The 1024-byte header would end exactly at the end of the file, over the final footer.
         // It is refused because data must end where that footer starts.
         v.footer64(16, v.bytes.size() - 1024);
         v.reseal();
       },
       range_text},
      {"header overflows", true,
       [](Vhd& v) {
         // This is 2^64 - 512, a multiple of 512, so alignment does not reject it; adding the
         // header's 1024 bytes wraps around to 512.
         v.footer64(16, ~std::uint64_t{0} - 511);
         v.reseal();
       },
       "integer overflow"},
      {"header at 0", true,
       [](Vhd& v) {
         v.footer64(16, 0);
         v.reseal();
       },
       "malformed VHD image: dynamic header overlaps leading footer"},
      {"header cookie", true,
       [](Vhd& v) {
         v.header()[0] = 'X';
         v.reseal();
       },
       "malformed VHD image: dynamic header cookie or checksum mismatch"},
      {"header checksum", true,
       [](Vhd& v) {
         // Byte 37 lies inside the checksum field at 36, so the flip must follow reseal(), which
         // would recompute it.
         v.reseal();
         v.header()[37] ^= 1;
       },
       "malformed VHD image: dynamic header cookie or checksum mismatch"},
      {"header data offset", true,
       [](Vhd& v) {
         v.header64(8, 0);
         v.reseal();
       },
       header_ext},
      {"header version", true,
       [](Vhd& v) {
         v.header32(24, 0x00010001);
         v.reseal();
       },
       header_ext},
      {"parent name", true,
       [](Vhd& v) {
         v.header()[64] = 'p';
         v.reseal();
       },
       header_ext},
      {"reserved header byte", true,
       [](Vhd& v) {
         v.header()[1023] = 1;
         v.reseal();
       },
       header_ext},
      {"block size 1 MiB", true,
       [](Vhd& v) {
         // With 1 MiB blocks the disk would need 4 entries and the header still says 7, so the
         // expected text also shows that the block size is judged before the count.
         v.header32(32, 1 << 20);
         v.reseal();
       },
       "unsupported: VHD dynamic block size (only 512 KiB and 2 MiB)"},
      {"BAT count short", true,
       [](Vhd& v) {
         // Six blocks of 512 KiB cover 3 MiB, 4096 bytes short of the disk, which needs 7.
         v.header32(28, 6);
         v.reseal();
       },
       bat_count},
      {"BAT count zero", true,
       [](Vhd& v) {
         v.header32(28, 0);
         v.reseal();
       },
       bat_count},
      {"BAT count over limit", true,
       [](Vhd& v) {
         v.header32(28, 4'194'305);
         v.reseal();
       },
       bat_count},
      {"BAT at 0", true,
       [](Vhd& v) {
         v.header64(16, 0);
         v.reseal();
       },
       bat_overlap},
      {"BAT over the header", true,
       [](Vhd& v) {
         // The header occupies [512, 1536), so a table at 1024 is aligned and in bounds but lies
         // in its second half.
         v.header64(16, 1024);
         v.reseal();
       },
       bat_overlap},
      {"BAT unaligned", true,
       [](Vhd& v) {
         v.header64(16, 1537);
         v.reseal();
       },
       range_text},
      {"BAT past the data", true,
       [](Vhd& v) {
         // This is the final footer's own sector, which is outside the range allowed for metadata.
         v.header64(16, v.bytes.size() - 512);
         v.reseal();
       },
       range_text},
      {"block at sector 0", true, [](Vhd& v) { v.bat(0, 0); }, block_overlap},
      {"block in the BAT", true, [](Vhd& v) { v.bat(1, 3); }, block_overlap},
      {"block over the header", true, [](Vhd& v) { v.bat(1, 2); }, block_overlap},
      {"block past the data", true,
       [](Vhd& v) { v.bat(1, static_cast<std::uint32_t>(v.bytes.size() / 512 - 2)); }, range_text},
      {"two slots, one block", true,
       [](Vhd& v) { v.bat(1, static_cast<std::uint32_t>(v.block_at[0] / 512)); }, duplicate},
      {"blocks overlap by a sector", true,
       [](Vhd& v) { v.bat(2, static_cast<std::uint32_t>(v.block_at[3] / 512 - 1)); }, duplicate},
  };
  for (const auto& c : cases) {
    // A block takes 1 bitmap sector and 1024 data sectors, so slots 0, 2, 3 and 4 sit at sectors
    // 4, 1029, 2054 and 3079. Sectors 0, 2 and 3 used by the table rows are the leading footer,
    // the header and the table. The last row moves slot 2 to sector 2053, where its 1025 sectors
    // run into slot 3.
    Vhd v = c.dynamic ? make_dynamic(3 * MiB + 4096, 512 * KiB, {true, false, true, true, true})
                      : make_fixed(4096);
    c.mutate(v);
    EXPECT_EQ(error_text(vhd_reader_open(v.source(), "t.vhd")), c.expected) << c.what;
  }
}

TEST(VhdOpen, SizeLimitsWithoutAllocatingTheDisk) {
  // Gives the source the footer's bytes and just a length for the rest, as a disk of 2040 GiB
  // could not be held in memory.
  auto fixed_of = [](std::uint64_t size) {
    std::vector<std::uint8_t> footer(512);
    write_footer(footer, 2, size, ~std::uint64_t{0});
    Vhd::seal(footer, 64);
    return std::make_shared<SparseSource>(
        size + 512, std::map<std::uint64_t, std::vector<std::uint8_t>>{{size, footer}});
  };
  auto largest = vhd_reader_open(fixed_of(VHD_MAX_SIZE), "big.vhd");
  ASSERT_TRUE(largest) << largest.error().message();
  EXPECT_EQ((*largest)->len(), VHD_MAX_SIZE);
  EXPECT_EQ(error_text(vhd_reader_open(fixed_of(VHD_MAX_SIZE + 512), "big.vhd")),
            "malformed VHD image: invalid or unsupported logical size");

  // A dynamic disk of 2040 GiB in 512 KiB blocks: 4,177,920 BAT entries,
  // all unallocated, read in 64 KiB chunks.
  const std::uint64_t entries = VHD_MAX_SIZE / (512 * KiB);
  // 4,177,920 entries take 16,711,680 bytes, exactly 32,640 sectors, so this table needs no
  // padding and the footer can follow it directly.
  std::vector<std::uint8_t> footer(512), header(1024), table(entries * 4, 0xFF);
  write_footer(footer, 3, VHD_MAX_SIZE, 512);
  Vhd::seal(footer, 64);
  std::copy_n("cxsparse", 8, header.begin());
  put_be<std::uint64_t>(std::span(header), 8, ~std::uint64_t{0});
  put_be<std::uint64_t>(std::span(header), 16, 1536);
  put_be<std::uint32_t>(std::span(header), 24, 0x00010000);
  put_be<std::uint32_t>(std::span(header), 28, static_cast<std::uint32_t>(entries));
  put_be<std::uint32_t>(std::span(header), 32, 512 * KiB);
  Vhd::seal(header, 36);
  const std::uint64_t file_len = 1536 + entries * 4 + 512;
  auto dyn = std::make_shared<SparseSource>(
      file_len, std::map<std::uint64_t, std::vector<std::uint8_t>>{
                    {0, footer}, {512, header}, {1536, table}, {file_len - 512, footer}});
  auto image = vhd_reader_open(dyn, "big.vhd");
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ((*image)->bat()->size(), entries);
  // Prefilled with a nonzero byte, so the check below passes only if the read really writes zeros
  // for unallocated blocks.
  std::vector<std::uint8_t> tail(4096, 0xAA);
  ASSERT_TRUE(zephrin::block::read_exact_into(**image, VHD_MAX_SIZE - 4096, tail));
  EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](auto b) { return b == 0; }));
}

TEST(VhdRead, SectorBitmapsDecideWhatIsData) {
  const std::uint64_t bs = 512 * KiB;
  Vhd v = make_dynamic(4 * bs, static_cast<std::uint32_t>(bs), {true, true, false, true});
  // Block 0: only sector 0 holds data. Block 1: alternating runs of 1, 2, 3
  // ... sectors set and clear. Block 3 stays fully set.
  std::vector<bool> bits(bs / 512, false);
  bits[0] = true;
  std::vector<std::vector<bool>> maps = {bits, {}};
  maps[1].assign(bs / 512, false);
  // Sets sector 0, clears 1 and 2, sets 3 to 5, clears 6 to 9, and so on. The step adds the run
  // just written before lengthening it, and the inner minimum clips the last run at the block's
  // end. The growing runs start and stop at varied bit positions within bitmap bytes.
  for (std::size_t s = 0, run = 1, on = 1; s < maps[1].size(); s += run, ++run, on ^= 1)
    for (std::size_t k = s; k < std::min(maps[1].size(), s + run); ++k) maps[1][k] = on != 0;
  // Slot 2 is unallocated and slot 3 keeps the builder's full bitmap, so the first two slots are
  // the ones rewritten.
  for (std::size_t b = 0; b < 2; ++b) {
    auto bitmap = std::span(v.bytes).subspan(v.block_at[b], 512);
    std::fill(bitmap.begin(), bitmap.end(), std::uint8_t{0});
    for (std::size_t s = 0; s < maps[b].size(); ++s) {
      // The highest bit of a byte is its first sector: sector 10 is bit 0x20 of byte 1. For a
      // clear bit, zeros are expected although the file still holds random data there, so a reader
      // that ignores the bitmap is caught.
      if (maps[b][s])
        bitmap[s / 8] |= static_cast<std::uint8_t>(0x80 >> (s % 8));
      else
        std::fill_n(v.guest.begin() + static_cast<std::ptrdiff_t>(b * bs + s * 512), 512, 0);
    }
  }
  auto image = vhd_reader_open(v.source(), "t.vhd");
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_TRUE(read_all(**image) == v.guest);
  // First sector's data then zeros to the end of block 0.
  EXPECT_TRUE(std::any_of(v.guest.begin(), v.guest.begin() + 512, [](auto b) { return b != 0; }));
  EXPECT_TRUE(
      std::all_of(v.guest.begin() + 512, v.guest.begin() + bs, [](auto b) { return b == 0; }));
  // Reads that start and end inside sectors, across runs and block edges.
  expect_ranges_read(**image, v.guest,
                     {{1, 1},
                      {511, 2},
                      {bs - 100, 300},
                      {bs + 700, 5000},
                      {2 * bs - 3, 7},
                      {3 * bs - 10, 20},
                      {bs / 2, 2 * bs}});
}

TEST(VhdRead, RequestLimitsAndBackingErrors) {
  Vhd v = make_dynamic(20 * MiB, 2 * MiB, std::vector<bool>(10, true));
  auto image = vhd_reader_open(v.source(), "t.vhd");
  ASSERT_TRUE(image);
  const auto& img = **image;
  std::vector<std::uint8_t> big(MAX_READ_BYTES + 1);
  EXPECT_EQ(img.read_at(0, big).error(), BlockError::request_too_large(MAX_READ_BYTES + 1));
  std::vector<std::uint8_t> two(2);
  EXPECT_EQ(img.read_at(20 * MiB - 1, two).error(),
            BlockError::out_of_bounds(20 * MiB - 1, 2, 20 * MiB));
  // Offset plus length wraps around to 1 here, so a plain end-against-size comparison would let
  // the request through.
  EXPECT_EQ(img.read_at(~std::uint64_t{0}, two).error(),
            BlockError::out_of_bounds(~std::uint64_t{0}, 2, 20 * MiB));
  // An empty read exactly at the end of the disk succeeds with 0 bytes and is not out of bounds.
  EXPECT_EQ(img.read_at(20 * MiB, std::span<std::uint8_t>()).value(), 0u);
  std::vector<std::uint8_t> one(1);
  ASSERT_EQ(img.read_at(20 * MiB - 1, one).value(), 1u);
  EXPECT_EQ(one[0], v.guest.back());
  std::vector<std::uint8_t> whole(MAX_READ_BYTES);
  // The largest permitted request, started in the middle of the first 2 MiB block.
  ASSERT_EQ(img.read_at(MiB, whole).value(), MAX_READ_BYTES);
  EXPECT_TRUE(std::equal(whole.begin(), whole.end(), v.guest.begin() + MiB));

  for (bool dynamic : {false, true}) {
    Vhd w = dynamic ? make_dynamic(4 * MiB, 2 * MiB, {true, true}) : make_fixed(4 * MiB);
    // The first 2 MiB of the guest lie below the mark in both layouts; in the dynamic file they
    // end at 2 MiB + 2560 bytes. The second 2 MiB cross it, and the backing's error must come out
    // unchanged.
    auto failing = failing_from(w.source(), 3 * MiB);
    auto opened = vhd_reader_open(failing, "t.vhd");
    ASSERT_TRUE(opened) << opened.error().message();
    std::vector<std::uint8_t> buf(2 * MiB);
    EXPECT_EQ((*opened)->read_at(0, buf).value(), 2 * MiB);
    EXPECT_EQ((*opened)->read_at(2 * MiB, buf).error(),
              zephrin::block::invalid_data_error("disk on fire"));
  }
}

// Rebuilds the digest from the file's bytes: tag, a zero byte, file length, final footer, and for
// dynamic disks the header's offset, the header and the table with its padding. Bitmaps and guest
// data are left out.
kld::base::Sha256Digest expected_digest(const Vhd& v) {
  kld::base::Sha256 h;
  const std::uint8_t zero = 0;
  h.update("KLD-VHD-map-v1").update(std::span(&zero, 1));
  h.update_u64_le(v.bytes.size()).update(std::span(v.bytes).last(512));
  if (v.dynamic) {
    kld::base::ByteReader header(v.bytes);
    // Read from the image itself, so the table length follows the stored count: 7 entries hash 512
    // bytes.
    const std::uint64_t entries = header.be32(v.header_at + 28);
    EXPECT_TRUE(header.ok()) << "no dynamic header at " << v.header_at;
    h.update_u64_le(v.header_at).update(std::span(v.bytes).subspan(v.header_at, 1024));
    h.update(std::span(v.bytes).subspan(v.bat_at, (entries * 4 + 511) / 512 * 512));
  }
  return h.finish();
}

TEST(VhdDigest, StableAcrossOpensAndPinned) {
  // Golden values pin the stored composition; the recomputation shows what it is.
  struct Case {
    Vhd v;
    const char* golden;
  } cases[] = {
      {make_fixed(64 * KiB), "d5b2228f4a09af73191ff8b3ef10099bcb424397da177df4d4e4c6108e73aa52"},
      {make_dynamic(3 * MiB + 4096, 512 * KiB, {true, false, true, true, false, false, true}),
       "f1f554f93670b715305dbe3cb7cd39ecef52737ad40a12354d9857cc8762cb48"},
  };
  for (const auto& c : cases) {
    auto a = vhd_reader_open(c.v.source(), "a.vhd");
    auto b = vhd_reader_open(c.v.source(), "b.vhd");
    ASSERT_TRUE(a && b);
    // The two opens use different path names, so equality also shows that the path does not enter
    // the digest, whereas the id differs per open.
    EXPECT_EQ((*a)->mapping_digest(), (*b)->mapping_digest());
    EXPECT_NE((*a)->id(), (*b)->id());
    EXPECT_EQ((*a)->mapping_digest(), expected_digest(c.v));
    EXPECT_EQ(to_hex_lower((*a)->mapping_digest()), c.golden);
  }
}

TEST(VhdDigest, FollowsTheMappingNotTheData) {
  const Vhd base =
      make_dynamic(3 * MiB + 4096, 512 * KiB, {true, false, true, true, false, false, true});
  auto digest_of = [](const Vhd& v) {
    auto image = vhd_reader_open(v.source(), "t.vhd");
    EXPECT_TRUE(image) << image.error().message();
    // Returns a default digest after a failed open, which has already been recorded, rather than
    // dereferencing an error.
    return image ? (*image)->mapping_digest() : kld::base::Sha256Digest{};
  };
  const auto original = digest_of(base);
  Vhd data = base;
  data.bytes[data.block_at[2] + 512 + 77] ^= 1;  // guest data, not mapping
  EXPECT_EQ(digest_of(data), original);
  Vhd unmapped = base;
  // The block stays in the file with no slot pointing to it, which the opener accepts.
  unmapped.bat(3, VHD_UNALLOCATED);
  EXPECT_NE(digest_of(unmapped), original);
  Vhd swapped = base;
  // The same two blocks remain allocated but trade slots, so the digest has to depend on the order
  // of entries, not just on their set.
  swapped.bat(2, static_cast<std::uint32_t>(base.block_at[3] / 512));
  swapped.bat(3, static_cast<std::uint32_t>(base.block_at[2] / 512));
  EXPECT_NE(digest_of(swapped), original);
  Vhd stamped = base;
  stamped.footer32(24, 0x01020304);  // time stamp: any footer byte counts
  // Needed for the open to succeed: the edit breaks the footer checksum and the match with the
  // leading copy.
  stamped.reseal();
  EXPECT_NE(digest_of(stamped), original);
  Vhd bitmap = base;
  bitmap.bytes[bitmap.block_at[0]] = 0x7F;  // bitmaps are read per guest read
  EXPECT_EQ(digest_of(bitmap), original);
}

TEST(VhdOpen, CancellationAtEveryCheckPoint) {
  // Fixed: start, before building. Dynamic with a 2-chunk BAT and 3 blocks:
  // start, leading footer, header, 2 BAT chunks, sort, walk, first pair, build.
  const Vhd fixed = make_fixed(4096);
  // 32768 entries take 128 KiB, which makes the two 64 KiB chunks. The 16 GiB disk has three
  // allocated blocks, so the file stays under 2 MiB.
  std::vector<bool> alloc(32768, false);
  alloc[0] = alloc[5] = alloc[32767] = true;
  const Vhd dynamic = make_dynamic(32768 * 512 * KiB, 512 * KiB, alloc);
  for (const auto& [v, checks] : {std::pair{&fixed, 2}, std::pair{&dynamic, 9}}) {
    // Cancels at the k-th check. The call count must then equal k, which shows that the open stops
    // there and asks no further.
    for (int k = 1; k <= checks; ++k) {
      CountingHook hook(k);
      EXPECT_EQ(error_text(vhd_reader_open(v->source(), "t.vhd", hook)),
                "unsupported: Source verification cancelled")
          << k;
      EXPECT_EQ(hook.calls(), k);
    }
    // An argument of 0 never cancels, so the count afterwards is the full number of checks; adding
    // or removing one in the opener changes it.
    CountingHook never(0);
    EXPECT_TRUE(vhd_reader_open(v->source(), "t.vhd", never));
    EXPECT_EQ(never.calls(), checks);
  }
}

TEST(VhdRange, Rules) {
  // An end equal to the limit is allowed.
  EXPECT_EQ(vhd_range(0, 512, 512).value(), (VhdRange{0, 512}));
  EXPECT_EQ(vhd_range(512, 1024, 2048).value(), (VhdRange{512, 1536}));
  // In turn: zero length, unaligned offset, unaligned length, and an end of 1536 beyond a limit of
  // 1024.
  for (auto [o, l, lim] :
       {std::tuple{0, 0, 512}, {1, 512, 2048}, {512, 100, 2048}, {512, 1024, 1024}})
    EXPECT_EQ(vhd_range(o, l, lim).error().message(),
              "malformed VHD image: unaligned or out-of-bounds metadata/data range");
  // Offset and length are unaligned as well, so the expected error shows that overflow is reported
  // ahead of alignment.
  EXPECT_EQ(vhd_range(~std::uint64_t{0}, 2, ~std::uint64_t{0}).error(),
            ImageError::integer_overflow());
}

}  // namespace
}  // namespace zephrin::image
