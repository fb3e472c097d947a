/*
 * Checks the structure of one cabinet from front to back without decompressing anything. The
 * header gives counts and positions, the folder table gives data starts and block counts, and the
 * file table gives each folder its file extents, which are compared with the block totals at the
 * end. Each region must begin exactly where the previous one stops, and the last block must end at
 * the declared size. The first failing check decides whether the result is malformed, unsupported,
 * a limit or end of data.
 */
#include "zephrin/health/validate/cab.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/checked.h"
#include "zephrin/health/validate/validator_util.h"

namespace zephrin::health {

namespace {

using namespace detail;
using kld::base::checked_add;

// Passing one of the first four maxima ends as a limit result, passing one of the last two as
// malformed.
constexpr std::uint64_t MAX_CABINET = 67'108'864;
constexpr std::uint64_t MAX_FOLDERS = 4'096;
constexpr std::uint64_t MAX_FILES = 32'768;
constexpr std::uint64_t MAX_DATA = 268'435'456;
constexpr std::uint64_t MAX_BLOCK_UNCOMPRESSED = 32'768;
constexpr std::size_t MAX_NAME = 254;

constexpr std::string_view COVERAGE =
    "CAB single-volume folder/file extents and CFDATA bounds/checksums when present; "
    "NONE/MSZIP/LZX structure only, compressed data not decoded";

struct CabFolder {
  std::uint64_t start = 0;
  std::uint64_t block_count = 0;
  std::uint16_t compression = 0;
  // Start and end of each file within the folder's uncompressed data, not within the cabinet.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
};

bool compression_supported(std::uint16_t t) {
  if (t == 0 || t == 1) return true;
  const unsigned window = t >> 8;
  // The high byte holds the window and the mask ignores its low five bits: 0x1503 passes with
  // window 21, 0x1603 fails with 22.
  return (t & 0xE0FF) == 3 && window >= 15 && window <= 21;
}

// Bytes from 0x80 up are left alone, so names differing only in the case of non-ASCII letters
// count as distinct.
std::string ascii_lower(ByteSpan b) {
  std::string s(b.begin(), b.end());
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::uint32_t cab_checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  // The loop stops when fewer than four bytes remain, leaving i at the first of them.
  for (; auto word = kld::base::fixed<4>(bytes, i); i += 4) sum ^= word->le32<0>();
  // The one to three bytes left over, the first one highest.
  return sum ^ static_cast<std::uint32_t>(be_uint(bytes.subspan(i)));
}

StructuredResult<StructuredOutcome> validate_cab(StructuredReader& r) {
  const auto header = SV_TRY(r.read_at(0, 36));
  const auto h = SV_TRY(fixed_at<36>(header));
  if (!has_text_at(header, 0, "MSCF") || h.le32<4>() != 0 || h.le32<12>() != 0 ||
      h.le32<20>() != 0 || h.le16<24>() != 0x0103)
    return malformed("CAB header");
  const std::uint64_t cabinet = h.le32<8>();
  const std::uint64_t coff_files = h.le32<16>();
  const std::uint64_t folder_count = h.le16<26>();
  const std::uint64_t file_count = h.le16<28>();
  const std::uint16_t flags = h.le16<30>();
  const std::uint16_t index = h.le16<34>();
  // 60 is the sum of the 36-byte header, one 8-byte folder record and one 16-byte file record.
  if (coff_files >= cabinet || cabinet < 60 || folder_count == 0 || file_count == 0 || flags > 7)
    return malformed("CAB header counts/size");
  if (cabinet > MAX_CABINET || folder_count > MAX_FOLDERS || file_count > MAX_FILES)
    return limit_reached();
  // Only a source that is too short fails; bytes after the declared end are accepted.
  if (cabinet > r.source_end()) return fail(end_of_data());
  if ((flags & 0x0003) || index != 0) return unsupported("CAB spanning set unsupported");

  std::uint64_t folder_table = 36;
  std::uint64_t folder_reserve = 0;
  std::uint64_t data_reserve = 0;
  if (flags & 0x0004) {
    const auto reserve_bytes = SV_TRY(r.read_at(36, 4));
    const auto reserve = SV_TRY(fixed_at<4>(reserve_bytes));
    const std::uint64_t header_reserve = reserve.le16<0>();
    folder_reserve = reserve.u8<2>();
    data_reserve = reserve.u8<3>();
    if (40 + header_reserve > cabinet) return malformed("CAB header reserve");
    SV_CHECK(r.read_through(40, 40 + header_reserve));
    folder_table = 40 + header_reserve;
  }
  const std::uint64_t folder_record = 8 + folder_reserve;
  const std::uint64_t data_header = 8 + data_reserve;
  // One folder without reserves puts the file table at 36 + 8 = 44, and no other offset is
  // accepted.
  if (coff_files != folder_table + folder_count * folder_record)
    return malformed("CAB folder/file table boundary");

  std::vector<CabFolder> folders;
  folders.reserve(folder_count);
  // Starts at the largest value so that the first folder replaces it; the header check ruled out
  // zero folders.
  std::uint64_t data_start = ~std::uint64_t{0};
  for (std::uint64_t i = 0; i < folder_count; ++i) {
    const auto record = SV_TRY(r.read_at(folder_table + i * folder_record, folder_record));
    const auto f = SV_TRY(fixed_at<8>(record));
    CabFolder folder;
    folder.start = f.le32<0>();
    folder.block_count = f.le16<4>();
    folder.compression = f.le16<6>();
    if (folder.start <= coff_files || folder.start >= cabinet || folder.block_count == 0)
      return malformed("CAB folder offset/count");
    if (!compression_supported(folder.compression))
      return unsupported("CAB unsupported compression method");
    data_start = std::min(data_start, folder.start);
    folders.push_back(std::move(folder));
  }

  std::set<std::string> names;
  std::uint64_t pos = coff_files;
  std::uint64_t declared = 0;
  for (std::uint64_t i = 0; i < file_count; ++i) {
    // 17 is the fixed 16-byte record plus the zero that ends the name.
    if (pos + 17 > data_start) return malformed("CAB file header overlap");
    const auto record = SV_TRY(r.read_at(pos, 16));
    const auto f = SV_TRY(fixed_at<16>(record));
    const std::uint16_t folder = f.le16<8>();
    // Besides refusing special values such as 0xFFFD, this keeps the index into folders below in
    // range.
    if (folder >= folder_count) return unsupported("CAB continued/invalid file folder");
    if (f.le16<14>() & 0xFF18) return malformed("CAB file attributes");
    pos += 16;
    std::vector<std::uint8_t> name;
    for (;;) {
      // Tested before each read, so a name without a terminator cannot run into the data. A name
      // of 254 bytes still gets to read its zero; a 255th byte is refused.
      if (pos >= data_start || name.size() > MAX_NAME) return malformed("CAB file name bounds");
      const std::uint8_t b = SV_TRY(read_u8(r, pos));
      ++pos;
      if (b == 0) break;
      name.push_back(b);
    }
    if (name.empty() || !names.insert(ascii_lower(name)).second)
      return malformed("CAB empty or duplicate name");
    const std::uint64_t size = f.le32<0>();
    const std::uint64_t offset = f.le32<4>();
    // Both values come from 32-bit fields, so the 64-bit sum cannot wrap.
    folders[folder].extents.emplace_back(offset, offset + size);
    declared += size;
    if (declared > MAX_DATA) return limit_reached();
  }
  if (pos != data_start) return malformed("CAB file table/data boundary");

  // Has to follow the file loop, because file records refer to folders by their position in the
  // table.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const CabFolder& a, const CabFolder& b) { return a.start < b.start; });
  std::uint64_t cursor = data_start;
  std::uint64_t total = 0;
  for (CabFolder& folder : folders) {
    // The cursor is where the previous folder's last block ended, so two folders with the same
    // start also fail here. A folder that no file uses is refused too.
    if (cursor != folder.start || folder.extents.empty())
      return malformed("CAB folder gap/overlap");
    std::uint64_t folder_uncompressed = 0;
    for (std::uint64_t b = 0; b < folder.block_count; ++b) {
      auto header_end = checked_add(cursor, data_header);
      if (!header_end) return malformed("length overflow");
      if (*header_end > cabinet) return malformed("CAB data header beyond cabinet");
      const auto dh = SV_TRY(r.read_at(cursor, data_header));
      const auto d = SV_TRY(fixed_at<8>(dh));
      cursor = *header_end;
      const std::uint64_t packed = d.le16<4>();
      const std::uint64_t unpacked = d.le16<6>();
      const bool last = b + 1 == folder.block_count;
      auto data_end = checked_add(cursor, packed);
      if (!data_end) return malformed("length overflow");
      // Every block but the last must be full: 40,100 bytes have to be split into 32,768 and
      // 7,332.
      if (packed == 0 || unpacked == 0 || unpacked > MAX_BLOCK_UNCOMPRESSED ||
          (!last && unpacked != MAX_BLOCK_UNCOMPRESSED) || *data_end > cabinet)
        return malformed("CAB CFDATA lengths");
      auto data = SV_TRY(r.read_at(cursor, packed));
      const bool type_ok = folder.compression == 0   ? packed == unpacked
                           : folder.compression == 1 ? has_text_at(data, 0, "CK")
                                                     : true;  // LZX: not inspected
      if (!type_ok) return malformed("CAB uncompressed/MSZIP block");
      const std::uint32_t stored = d.le32<0>();
      // A stored zero means no checksum was written. Otherwise it covers the data and the block
      // header from byte 4 on, reserve bytes included, each summed separately and then XORed.
      if (stored != 0 && stored != (cab_checksum(data) ^ cab_checksum(ByteSpan(dh).subspan(4))))
        return malformed("CAB CFDATA checksum mismatch");
      folder_uncompressed += unpacked;
      total += unpacked;
      if (total > MAX_DATA) return limit_reached();
      cursor = *data_end;
    }
    // Sorting by start and then end puts an empty file before a longer one at the same offset:
    // (0,10), (10,10), (10,15) form a chain, while (10,15) before (10,10) would look like an
    // overlap.
    std::sort(folder.extents.begin(), folder.extents.end());
    std::uint64_t previous_end = 0;
    for (const auto& [start, end] : folder.extents) {
      if (start != previous_end || end > folder_uncompressed)
        return malformed("CAB file extents overlap or gap");
      previous_end = end;
    }
    if (previous_end != folder_uncompressed)
      return malformed("CAB folder uncompressed size disagreement");
  }
  if (cursor != cabinet) return malformed("CAB declared size differs from data end");
  return StructuredOutcome{"cab",    "Cabinet archive", "cab",
                           COVERAGE, cabinet,           ValidationStatus::MostlyValid};
}

}  // namespace zephrin::health
