#include "zephrin/health/file_type.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/bytes.h"

namespace zephrin::health {

namespace {

template <std::size_t N>
using Magic = std::array<std::uint8_t, N>;

constexpr Magic<6> PSD{0x38, 0x42, 0x50, 0x53, 0x00, 0x01};
constexpr Magic<6> PSB{0x38, 0x42, 0x50, 0x53, 0x00, 0x02};
constexpr Magic<5> OGG{0x4F, 0x67, 0x67, 0x53, 0x00};
// "  0\nSECTION\n  2\nHEADER\n" and its CR LF twin.
constexpr Magic<23> DXF_LF{0x20, 0x20, 0x30, 0x0A, 0x53, 0x45, 0x43, 0x54, 0x49, 0x4F, 0x4E, 0x0A,
                           0x20, 0x20, 0x32, 0x0A, 0x48, 0x45, 0x41, 0x44, 0x45, 0x52, 0x0A};
constexpr Magic<27> DXF_CRLF{0x20, 0x20, 0x30, 0x0D, 0x0A, 0x53, 0x45, 0x43, 0x54,
                             0x49, 0x4F, 0x4E, 0x0D, 0x0A, 0x20, 0x20, 0x32, 0x0D,
                             0x0A, 0x48, 0x45, 0x41, 0x44, 0x45, 0x52, 0x0D, 0x0A};
constexpr Magic<3> JPEG{0xFF, 0xD8, 0xFF};
constexpr Magic<8> PNG{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr Magic<4> GIF{0x47, 0x49, 0x46, 0x38};
constexpr Magic<2> BMP{0x42, 0x4D};
constexpr Magic<4> TIFF_LE{0x49, 0x49, 0x2A, 0x00};
constexpr Magic<4> TIFF_BE{0x4D, 0x4D, 0x00, 0x2A};
constexpr Magic<5> PDF{0x25, 0x50, 0x44, 0x46, 0x2D};
constexpr Magic<4> ZIP{0x50, 0x4B, 0x03, 0x04};
constexpr Magic<4> ZIP_EMPTY{0x50, 0x4B, 0x05, 0x06};
constexpr Magic<6> RAR{0x52, 0x61, 0x72, 0x21, 0x1A, 0x07};
constexpr Magic<6> SEVEN_Z{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
constexpr Magic<2> GZIP{0x1F, 0x8B};
constexpr Magic<16> SQLITE{0x53, 0x51, 0x4C, 0x69, 0x74, 0x65, 0x20, 0x66,
                           0x6F, 0x72, 0x6D, 0x61, 0x74, 0x20, 0x33, 0x00};
constexpr Magic<8> OLE{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr Magic<4> EBML{0x1A, 0x45, 0xDF, 0xA3};
constexpr Magic<4> FTYP{0x66, 0x74, 0x79, 0x70};
constexpr Magic<4> RIFF{0x52, 0x49, 0x46, 0x46};
constexpr Magic<4> FLAC{0x66, 0x4C, 0x61, 0x43};
constexpr Magic<8> CAB{0x4D, 0x53, 0x43, 0x46, 0x00, 0x00, 0x00, 0x00};
constexpr Magic<3> TS_PAT{0x47, 0x40, 0x00};
constexpr Magic<3> TS_SDT{0x47, 0x40, 0x11};
constexpr Magic<3> ID3{0x49, 0x44, 0x33};
constexpr Magic<4> ELF{0x7F, 0x45, 0x4C, 0x46};
constexpr Magic<2> MZ{0x4D, 0x5A};
constexpr Magic<5> XML{0x3C, 0x3F, 0x78, 0x6D, 0x6C};
constexpr Magic<5> USTAR{0x75, 0x73, 0x74, 0x61, 0x72};

constexpr std::array<FileTypeEntry, FILE_TYPE_COUNT> TABLE{{
    {"psd", "Photoshop document", "psd", PSD, 0},
    {"psb", "Photoshop large document", "psb", PSB, 0},
    {"ogg", "Ogg audio container", "ogg", OGG, 0},
    {"dxf", "ASCII DXF drawing", "dxf", DXF_LF, 0},
    {"dxf", "ASCII DXF drawing", "dxf", DXF_CRLF, 0},
    {"jpeg", "JPEG image", "jpg", JPEG, 0},
    {"png", "PNG image", "png", PNG, 0},
    {"gif", "GIF image", "gif", GIF, 0},
    {"bmp", "BMP image", "bmp", BMP, 0},
    {"tiff", "TIFF image", "tif", TIFF_LE, 0},
    {"tiff", "TIFF image", "tif", TIFF_BE, 0},
    {"pdf", "PDF document", "pdf", PDF, 0},
    {"zip", "ZIP archive", "zip", ZIP, 0},
    {"zip", "ZIP archive (empty)", "zip", ZIP_EMPTY, 0},
    {"rar", "RAR archive", "rar", RAR, 0},
    {"7z", "7-Zip archive", "7z", SEVEN_Z, 0},
    {"gzip", "gzip archive", "gz", GZIP, 0},
    {"sqlite", "SQLite database", "sqlite", SQLITE, 0},
    {"ole", "OLE compound file", "cfb", OLE, 0},
    {"ebml", "EBML container", "ebml", EBML, 0},
    {"mp4", "MP4/MOV video", "mp4", FTYP, 4},
    {"riff", "RIFF container (WAV/AVI/WebP)", "riff", RIFF, 0},
    {"flac", "FLAC audio", "flac", FLAC, 0},
    {"cab", "Microsoft cabinet", "cab", CAB, 0},
    {"mpeg-ts", "MPEG transport stream", "ts", TS_PAT, 0},
    {"mpeg-ts", "MPEG transport stream", "ts", TS_SDT, 0},
    {"mp3", "MP3 audio (ID3)", "mp3", ID3, 0},
    {"elf", "ELF executable", "elf", ELF, 0},
    {"pe", "Windows executable", "exe", MZ, 0},
    {"xml", "XML document", "xml", XML, 0},
    {"tar", "tar archive", "tar", USTAR, 257},
}};

bool magic_matches(const FileTypeEntry& e, std::span<const std::uint8_t> head) {
  if (e.magic.size() > UINT64_MAX - e.offset) return false;
  std::uint64_t end = e.offset + e.magic.size();
  if (end > head.size()) return false;
  return std::equal(e.magic.begin(), e.magic.end(),
                    head.begin() + static_cast<std::ptrdiff_t>(e.offset));
}

// Three more 188-byte packets must start with the sync byte.
bool transport_packets_follow(std::span<const std::uint8_t> head) {
  const auto f = kld::base::fixed<565>(head);
  return f && f->u8<188>() == 0x47 && f->u8<376>() == 0x47 && f->u8<564>() == 0x47;
}

// A Layer III frame header followed by a Xing or Info header frame's tag.
bool mpeg_audio_info_frame(std::span<const std::uint8_t> head) {
  const auto f = kld::base::fixed<4>(head);
  if (!f || f->u8<0>() != 0xFF || (f->u8<1>() & 0xE6) != 0xE2) return false;
  unsigned version = (f->u8<1>() >> 3) & 0x03;
  if (version == 0x01) return false;
  bool mono = f->u8<3>() >= 0xC0;
  std::size_t pos = version == 0x03 ? (mono ? 21 : 36) : (mono ? 13 : 21);
  if (pos + 4 > head.size()) return false;
  auto tag = head.subspan(pos, 4);
  static constexpr Magic<4> XING{'X', 'i', 'n', 'g'};
  static constexpr Magic<4> INFO{'I', 'n', 'f', 'o'};
  return std::equal(tag.begin(), tag.end(), XING.begin()) ||
         std::equal(tag.begin(), tag.end(), INFO.begin());
}

const FileTypeEntry* first_with_id(std::string_view id) {
  for (const auto& e : TABLE)
    if (e.id == id) return &e;
  return nullptr;
}

}  // namespace

std::span<const FileTypeEntry, FILE_TYPE_COUNT> file_type_table() { return TABLE; }

const FileTypeEntry* detect_file_type(std::span<const std::uint8_t> head) {
  for (const auto& e : TABLE) {
    if (!magic_matches(e, head)) continue;
    if (e.id == "mpeg-ts" && !transport_packets_follow(head)) continue;
    return &e;
  }
  if (mpeg_audio_info_frame(head)) return first_with_id("mp3");
  return nullptr;
}

FileTypeDetection file_type_detection_from_entry(const FileTypeEntry& entry) {
  return FileTypeDetection{std::string(entry.id), std::string(entry.name),
                           std::string(entry.extension)};
}

std::optional<FileTypeDetection> expected_format_from_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  struct Alias {
    std::string_view ext;
    std::string_view table_id;
  };
  static constexpr Alias ALIASES[] = {
      {"7z", "7z"},    {"gz", "gzip"},   {"tgz", "gzip"},  {"db", "sqlite"}, {"sqlite", "sqlite"},
      {"jpg", "jpeg"}, {"jpe", "jpeg"},  {"jpeg", "jpeg"}, {"png", "png"},   {"gif", "gif"},
      {"bmp", "bmp"},  {"tif", "tiff"},  {"tiff", "tiff"}, {"psd", "psd"},   {"psb", "psb"},
      {"ogg", "ogg"},  {"oga", "ogg"},   {"opus", "ogg"},  {"pdf", "pdf"},   {"zip", "zip"},
      {"jar", "zip"},  {"rar", "rar"},   {"cfb", "ole"},   {"ole", "ole"},   {"mp4", "mp4"},
      {"m4a", "mp4"},  {"mov", "mp4"},   {"wav", "riff"},  {"avi", "riff"},  {"webp", "riff"},
      {"mp3", "mp3"},  {"cab", "cab"},   {"dxf", "dxf"},   {"exe", "pe"},    {"dll", "pe"},
      {"tar", "tar"},  {"flac", "flac"},
  };
  for (const auto& a : ALIASES)
    if (a.ext == ext) {
      if (const FileTypeEntry* e = first_with_id(a.table_id))
        return file_type_detection_from_entry(*e);
      return std::nullopt;
    }

  struct Fixed {
    std::string_view ext;
    std::string_view id;
    std::string_view name;
  };
  static constexpr Fixed FIXED[] = {
      {"odt", "odf", "OpenDocument"},
      {"ods", "odf", "OpenDocument"},
      {"odp", "odf", "OpenDocument"},
      {"doc", "doc", "Word-like compound document"},
      {"xls", "xls", "Excel-like compound workbook"},
      {"ppt", "ppt", "PowerPoint-like compound presentation"},
      {"mkv", "mkv", "Matroska media"},
      {"webm", "webm", "WebM media"},
      {"docx", "docx", "Word document (DOCX)"},
      {"xlsx", "xlsx", "Excel workbook (XLSX)"},
      {"pptx", "pptx", "PowerPoint presentation (PPTX)"},
  };
  // The extension of each fixed result is the name's own (lowercased) one.
  for (const auto& f : FIXED)
    if (f.ext == ext) return FileTypeDetection{std::string(f.id), std::string(f.name), ext};
  return std::nullopt;
}

}  // namespace zephrin::health
