/*
 * Builds small cabinets from plans, damages copies of them, and compares each validation result as
 * a short text. The sound cases fix which variants are accepted and with what length, and the
 * refusal cases name the exact message expected. A damaged cabinet therefore has to pass every
 * check that comes before the one it is aimed at, or it would report something else.
 */
#include "zephrin/health/validate/cab.h"

#include "zephrin/health/validate/cab_test_support.h"
#include "zephrin/health/validate/validate_test_support.h"

namespace zephrin::health::testing {
namespace {

// Changes the plan before the cabinet is built, so the built bytes agree with the change. The plan
// is taken by value, which leaves the caller's copy usable for other cases.
CabPlan with(CabPlan s, auto&& change) {
  change(s);
  return s;
}
// Changes the finished bytes instead, so checksums and offsets already written are not adjusted.
Bytes changed(Bytes b, auto&& change) {
  change(b);
  return b;
}

// Offset of the file table and of the first file's name.
std::size_t files_at(const Bytes& b) { return get_le32(b, 16); }

TEST(HealthCab, Checksum) {
  EXPECT_EQ(cab_checksum(Bytes{}), 0u);
  EXPECT_EQ(cab_checksum(Bytes{1, 2, 3, 4}), 0x04030201u);
  // One whole little-endian word, then three bytes left over that are read with the first one
  // highest.
  EXPECT_EQ(cab_checksum(Bytes{1, 2, 3, 4, 5, 6, 7}), 0x04030201u ^ 0x050607u);
  EXPECT_EQ(cab_checksum(Bytes{9, 8}), 0x0908u);
  EXPECT_EQ(cab_checksum(Bytes{7}), 7u);
}

TEST(HealthCab, SoundCabinets) {
  const Bytes simple = cab_file(cab_simple({{"a.txt", 32'768}, {"b.bin", 100}}));
  // With the files laid end to end the extents are (0,0), (0,10), (10,10) and (10,15), so the
  // empty ones fit between their neighbours.
  const Bytes zero_files = cab_file(cab_simple({{"empty", 0}, {"a", 10}, {"mid", 0}, {"b", 5}}));
  const Bytes no_sums =
      cab_file(with(cab_simple({{"a", 10}}), [](CabPlan& s) { s.checksums = false; }));
  // The three reserve sizes differ, so mixing them up in the offsets would not go unnoticed.
  const Bytes reserved = cab_file(with(cab_simple({{"a", 10}}), [](CabPlan& s) {
    s.reserve = true;
    s.header_reserve = 6;
    s.folder_reserve = 2;
    s.data_reserve = 3;
  }));
  // Only the leading CK is inspected, so filler after it passes although it is no real compressed
  // stream. The file's 400 bytes must equal the block's declared uncompressed size.
  CabPlan zip;
  zip.folders.push_back({1, {{cat({text("CK"), Bytes(20, 1)}), 400}}});
  zip.files.push_back({"z", 0, 0, 400, 0x21});
  // 0x1503 is method 3 with window 21, the largest accepted. The block's content is not looked at,
  // and attribute 0x80 lies outside the refused bits.
  CabPlan lzx;
  lzx.folders.push_back({0x1503, {{Bytes(30, 1), 900}}});
  lzx.files.push_back({"x", 0, 0, 900, 0x80});
  // Two folders whose table order is the reverse of their data order.
  CabPlan two;
  two.folders.push_back({0, {{Bytes(10, 1), 0}}});
  two.folders.push_back({0, {{Bytes(20, 2), 0}}});
  two.files.push_back({"one", 0, 0, 10, 0x20});
  two.files.push_back({"two", 1, 0, 20, 0x20});
  Bytes swapped = cab_file(two);
  // Exchanges the two 8-byte folder records at 36 and 44 and leaves the data where it is.
  std::swap_ranges(swapped.begin() + 36, swapped.begin() + 44, swapped.begin() + 44);
  const std::size_t f = files_at(swapped);
  // The file records must follow the exchange, or each file's size would be compared with the
  // wrong folder.
  put_le16(swapped, f + 8, 1);
  // The second record starts after the first one's 16 fixed bytes and the 4 bytes of "one" with
  // its zero; the folder index is 8 bytes into it.
  put_le16(swapped, f + 16 + 4 + 8, 0);
  expect_cases(
      StructuredFormat::Cab,
      {
          {"32,768 and 100 bytes", simple, ok("cab", simple.size())},
          {"zero-length files", zero_files, ok("cab", zero_files.size())},
          {"no checksums", no_sums, ok("cab", no_sums.size())},
          {"reserve areas", reserved, ok("cab", reserved.size())},
          {"MSZIP", cab_file(zip), ok("cab", cab_file(zip).size())},
          {"LZX window 21", cab_file(lzx), ok("cab", cab_file(lzx).size())},
          {"folders out of order", swapped, ok("cab", swapped.size())},
          {"bytes after the cabinet", cat({simple, Bytes(77, 1)}), ok("cab", simple.size())},
      });
}

TEST(HealthCab, EveryRefusal) {
  // The files total 40,100 bytes, more than one block holds, so the folder has a full block of
  // 32,768 and a last one of 7,332.
  const CabPlan base = cab_simple({{"a.txt", 40'000}, {"b.bin", 100}});
  const Bytes good = cab_file(base);
  const std::size_t files = files_at(good);
  // The first folder record sits at 36 only because this plan has no reserve areas.
  const std::size_t data = get_le32(good, 36);  // the folder's first block
  auto name_of = [](std::size_t n) { return std::string(n, 'n'); };
  // The first block holds 100 bytes and is not the last, so it breaks the rule that earlier blocks
  // are full.
  CabPlan bad_order;
  bad_order.folders.push_back({0, {{Bytes(100, 1), 0}, {Bytes(50, 2), 0}}});
  bad_order.files.push_back({"a", 0, 0, 150, 0x20});
  CabPlan zip_bad;
  zip_bad.folders.push_back({1, {{Bytes(20, 1), 400}}});
  zip_bad.files.push_back({"z", 0, 0, 400, 0x20});
  // An uncompressed block must have equal sizes, but this one packs 20 bytes and declares 30.
  CabPlan stored_bad;
  stored_bad.folders.push_back({0, {{Bytes(20, 1), 30}}});
  stored_bad.files.push_back({"s", 0, 0, 30, 0x20});
  // Some edits rest on arithmetic. The second file record follows 16 fixed bytes and the 6 of
  // "a.txt" with its zero; moving its offset to 40,001 leaves a gap of one byte, and a size of 99
  // ends at 40,099, one short of the folder. A count of three files finds no room because two
  // records already reach the data. 65,536 bytes fill two blocks, so a third header would start at
  // the cabinet's end. 0x10000001 is one above the data limit.
  expect_cases(
      StructuredFormat::Cab,
      {
          {"signature", changed(good, [](Bytes& b) { b[3] = 'G'; }), "malformed: CAB header"},
          {"reserved field", changed(good, [](Bytes& b) { b[12] = 1; }), "malformed: CAB header"},
          {"version 1.2", changed(good, [](Bytes& b) { b[24] = 2; }), "malformed: CAB header"},
          {"no files", changed(good, [](Bytes& b) { put_le16(b, 28, 0); }),
           "malformed: CAB header counts/size"},
          {"flag 8", changed(good, [](Bytes& b) { put_le16(b, 30, 8); }),
           "malformed: CAB header counts/size"},
          {"4,097 folders", changed(good, [](Bytes& b) { put_le16(b, 26, 4'097); }), "limit"},
          {"cabinet longer than the source", Bytes(good.begin(), good.end() - 1), "eof: "},
          {"next cabinet", changed(good, [](Bytes& b) { put_le16(b, 30, 2); }),
           "unsupported: CAB spanning set unsupported"},
          {"second of a set", changed(good, [](Bytes& b) { put_le16(b, 34, 1); }),
           "unsupported: CAB spanning set unsupported"},
          {"reserve past the cabinet",
           changed(cab_file(with(base, [](CabPlan& s) { s.reserve = true; })),
                   [](Bytes& b) { put_le16(b, 36, 60'000); }),
           "malformed: CAB header reserve"},
          {"file table offset", changed(good, [](Bytes& b) { put_le32(b, 16, 45); }),
           "malformed: CAB folder/file table boundary"},
          {"folder inside the file table", changed(good, [](Bytes& b) { put_le32(b, 36, 44); }),
           "malformed: CAB folder offset/count"},
          {"folder of no blocks", changed(good, [](Bytes& b) { put_le16(b, 40, 0); }),
           "malformed: CAB folder offset/count"},
          {"Quantum", changed(good, [](Bytes& b) { put_le16(b, 42, 2); }),
           "unsupported: CAB unsupported compression method"},
          {"LZX window 22", changed(good, [](Bytes& b) { put_le16(b, 42, 0x1603); }),
           "unsupported: CAB unsupported compression method"},
          {"continued file", changed(good, [&](Bytes& b) { put_le16(b, files + 8, 0xFFFD); }),
           "unsupported: CAB continued/invalid file folder"},
          {"attribute 0x08", changed(good, [&](Bytes& b) { put_le16(b, files + 14, 0x08); }),
           "malformed: CAB file attributes"},
          {"name of 254 bytes", cab_file(cab_simple({{name_of(254), 10}})),
           ok("cab", cab_file(cab_simple({{name_of(254), 10}})).size())},
          {"name of 255 bytes", cab_file(cab_simple({{name_of(255), 10}})),
           "malformed: CAB file name bounds"},
          {"name into the data", changed(good, [&](Bytes& b) { b[data - 1] = 'x'; }),
           "malformed: CAB file name bounds"},
          {"empty name", cab_file(cab_simple({{"", 10}})),
           "malformed: CAB empty or duplicate name"},
          {"names differing in case", cab_file(cab_simple({{"Readme", 5}, {"README", 5}})),
           "malformed: CAB empty or duplicate name"},
          {"file table ends early", changed(good, [&](Bytes& b) { put_le16(b, 28, 1); }),
           "malformed: CAB file table/data boundary"},
          {"no room for a file header", changed(good, [](Bytes& b) { put_le16(b, 28, 3); }),
           "malformed: CAB file header overlap"},
          {"block count past the data",
           changed(cab_file(cab_simple({{"a", 65'536}})), [](Bytes& b) { put_le16(b, 40, 3); }),
           "malformed: CAB data header beyond cabinet"},
          {"short block before another", cab_file(bad_order), "malformed: CAB CFDATA lengths"},
          {"block of 0 bytes", changed(good, [&](Bytes& b) { put_le16(b, data + 4, 0); }),
           "malformed: CAB CFDATA lengths"},
          {"stored block sizes differ", cab_file(stored_bad),
           "malformed: CAB uncompressed/MSZIP block"},
          {"MSZIP block without CK", cab_file(zip_bad), "malformed: CAB uncompressed/MSZIP block"},
          {"one data bit flipped", changed(good, [&](Bytes& b) { b[data + 8 + 100] ^= 0x10; }),
           "malformed: CAB CFDATA checksum mismatch"},
          {"flipped without a checksum",
           changed(cab_file(with(base, [](CabPlan& s) { s.checksums = false; })),
                   [&](Bytes& b) { b[data + 8 + 100] ^= 0x10; }),
           ok("cab", good.size())},
          {"gap between files",
           changed(good, [&](Bytes& b) { put_le32(b, files + 16 + 6 + 4, 40'001); }),
           "malformed: CAB file extents overlap or gap"},
          {"files short of the folder",
           changed(good, [&](Bytes& b) { put_le32(b, files + 16 + 6, 99); }),
           "malformed: CAB folder uncompressed size disagreement"},
          {"declared size past the data",
           [&] {
             // The extra bytes alone would pass as data after the cabinet, so the declared size at
             // byte 8 is raised to take them in. The blocks then end 10 bytes before it.
             Bytes b = cat({good, Bytes(10, 0)});
             put_le32(b, 8, static_cast<std::uint32_t>(b.size()));
             return b;
           }(),
           "malformed: CAB declared size differs from data end"},
          {"file data above 256 MiB",
           changed(good, [&](Bytes& b) { put_le32(b, files, 0x10000001); }), "limit"},
      });
}

}  // namespace
}  // namespace zephrin::health::testing
