#include "zephrin/health/file_type.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zephrin::health {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes with(std::size_t size, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
  Bytes b(size, 0);
  std::size_t i = at;
  for (auto x : bytes) b[i++] = x;
  return b;
}

std::string detected(const Bytes& head) {
  const FileTypeEntry* e = detect_file_type(head);
  return e ? std::string(e->id) + "/" + std::string(e->name) : "none";
}

TEST(HealthFileTypeTable, HasTheRowsInSearchOrder) {
  auto t = file_type_table();
  ASSERT_EQ(t.size(), 31u);
  std::vector<std::string> ids;
  for (const auto& e : t) ids.emplace_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "psd",     "psb",     "ogg",  "dxf",  "dxf", "jpeg", "png",  "gif",
                     "bmp",     "tiff",    "tiff", "pdf",  "zip", "zip",  "rar",  "7z",
                     "gzip",    "sqlite",  "ole",  "ebml", "mp4", "riff", "flac", "cab",
                     "mpeg-ts", "mpeg-ts", "mp3",  "elf",  "pe",  "xml",  "tar"}));
  EXPECT_EQ(t[13].name, "ZIP archive (empty)");
  EXPECT_EQ(t[20].offset, 4u);
  EXPECT_EQ(t[30].offset, 257u);
  EXPECT_EQ(t[3].magic.size(), 23u);
  EXPECT_EQ(t[4].magic.size(), 27u);
}

TEST(HealthDetectFileType, MagicRows) {
  struct Case {
    Bytes head;
    std::string want;
  } cases[] = {
      {with(16, 0, {0x50, 0x4B, 0x05, 0x06}), "zip/ZIP archive (empty)"},
      {with(16, 0, {0x50, 0x4B, 0x03, 0x04}), "zip/ZIP archive"},
      {with(16, 0, {0x38, 0x42, 0x50, 0x53, 0x00, 0x02}), "psb/Photoshop large document"},
      {with(16, 0, {0xFF, 0xD8, 0xFF, 0xE0}), "jpeg/JPEG image"},
      {with(16, 0, {0x42, 0x4D}), "bmp/BMP image"},
      {with(16, 0, {0x4D, 0x53, 0x43, 0x46, 0, 0, 0, 0}), "cab/Microsoft cabinet"},
      // "MSCF" with a non-zero reserved word is no cabinet; nothing else matches.
      {with(16, 0, {0x4D, 0x53, 0x43, 0x46, 1, 0, 0, 0}), "none"},
      {with(16, 4, {0x66, 0x74, 0x79, 0x70}), "mp4/MP4/MOV video"},
      {with(16, 0, {0xAB, 0xCD, 0xEF, 0x01, 0x66, 0x74, 0x79, 0x70}), "mp4/MP4/MOV video"},
      {with(262, 257, {'u', 's', 't', 'a', 'r'}), "tar/tar archive"},
      {with(261, 257, {'u', 's', 't', 'a'}), "none"},
      {with(260, 0, {}), "none"},
      {Bytes{}, "none"},
      {with(2, 0, {0x1F, 0x8B}), "gzip/gzip archive"},
      {with(1, 0, {0x1F}), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(detected(c.head), c.want);
}

TEST(HealthDetectFileType, TransportStreamNeedsFourPackets) {
  Bytes ts(400, 0);
  ts[0] = 0x47, ts[1] = 0x40, ts[2] = 0x00, ts[188] = 0x47, ts[376] = 0x47;
  EXPECT_EQ(detected(ts), "none");
  ts.resize(565, 0);
  EXPECT_EQ(detected(ts), "none");  // no sync at 564 yet
  ts[564] = 0x47;
  EXPECT_EQ(detected(ts), "mpeg-ts/MPEG transport stream");
  ts[2] = 0x11;  // SDT packet first
  EXPECT_EQ(detected(ts), "mpeg-ts/MPEG transport stream");
  ts.resize(564);
  EXPECT_EQ(detected(ts), "none");  // must be longer than 564 bytes
}

TEST(HealthDetectFileType, MpegAudioInfoFrame) {
  auto frame = [](std::uint8_t b1, std::uint8_t b3, std::size_t tag_at, const char* tag) {
    Bytes b(64, 0);
    b[0] = 0xFF, b[1] = b1, b[2] = 0x90, b[3] = b3;
    std::copy_n(tag, 4, b.begin() + static_cast<std::ptrdiff_t>(tag_at));
    return b;
  };
  EXPECT_EQ(detected(frame(0xFB, 0x44, 36, "Xing")), "mp3/MP3 audio (ID3)");
  EXPECT_EQ(detected(frame(0xFB, 0x44, 21, "Info")), "none");  // stereo MPEG-1 wants 36
  EXPECT_EQ(detected(frame(0xFB, 0xC4, 21, "Info")), "mp3/MP3 audio (ID3)");  // mono MPEG-1
  EXPECT_EQ(detected(frame(0xF3, 0xC0, 13, "Xing")), "mp3/MP3 audio (ID3)");  // MPEG-2 mono
  EXPECT_EQ(detected(frame(0xF3, 0xC0, 21, "Xing")), "none");
  EXPECT_EQ(detected(frame(0xF3, 0x40, 21, "Info")), "mp3/MP3 audio (ID3)");  // MPEG-2 stereo
  EXPECT_EQ(detected(frame(0xE3, 0x40, 21, "Info")), "mp3/MP3 audio (ID3)");  // MPEG-2.5
  EXPECT_EQ(detected(frame(0xEB, 0x40, 21, "Info")), "none");                 // reserved version
  EXPECT_EQ(detected(frame(0xFA, 0x44, 36, "Xing")), "mp3/MP3 audio (ID3)");  // protection bit
  EXPECT_EQ(detected(frame(0xFD, 0x44, 36, "Xing")), "none");                 // Layer II
  EXPECT_EQ(detected(Bytes{0xFF, 0xFB, 0x90}), "none");
  Bytes cut = frame(0xFB, 0x44, 36, "Xing");
  cut.resize(39);
  EXPECT_EQ(detected(cut), "none");  // tag runs past the head
}

TEST(HealthFileTypeDetection, CopiesTheTexts) {
  const FileTypeEntry* e =
      detect_file_type(with(8, 0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(file_type_detection_from_entry(*e),
            (FileTypeDetection{"ole", "OLE compound file", "cfb"}));
}

TEST(HealthExpectedFormat, Table) {
  struct Case {
    const char* name;
    std::optional<FileTypeDetection> want;
  } cases[] = {
      {"Photo.JPG", FileTypeDetection{"jpeg", "JPEG image", "jpg"}},
      {"a.jpe", FileTypeDetection{"jpeg", "JPEG image", "jpg"}},
      {"archive.tar.gz", FileTypeDetection{"gzip", "gzip archive", "gz"}},
      {"x.tgz", FileTypeDetection{"gzip", "gzip archive", "gz"}},
      {"report.ODS", FileTypeDetection{"odf", "OpenDocument", "ods"}},
      {"notes.odt", FileTypeDetection{"odf", "OpenDocument", "odt"}},
      {".png", FileTypeDetection{"png", "PNG image", "png"}},
      {"lib.DLL", FileTypeDetection{"pe", "Windows executable", "exe"}},
      {"a.jar", FileTypeDetection{"zip", "ZIP archive", "zip"}},
      {"a.ole", FileTypeDetection{"ole", "OLE compound file", "cfb"}},
      {"a.tif", FileTypeDetection{"tiff", "TIFF image", "tif"}},
      {"a.dxf", FileTypeDetection{"dxf", "ASCII DXF drawing", "dxf"}},
      {"a.webp", FileTypeDetection{"riff", "RIFF container (WAV/AVI/WebP)", "riff"}},
      {"a.opus", FileTypeDetection{"ogg", "Ogg audio container", "ogg"}},
      {"a.db", FileTypeDetection{"sqlite", "SQLite database", "sqlite"}},
      {"a.mov", FileTypeDetection{"mp4", "MP4/MOV video", "mp4"}},
      {"a.mp3", FileTypeDetection{"mp3", "MP3 audio (ID3)", "mp3"}},
      {"a.doc", FileTypeDetection{"doc", "Word-like compound document", "doc"}},
      {"a.xls", FileTypeDetection{"xls", "Excel-like compound workbook", "xls"}},
      {"a.ppt", FileTypeDetection{"ppt", "PowerPoint-like compound presentation", "ppt"}},
      {"a.MKV", FileTypeDetection{"mkv", "Matroska media", "mkv"}},
      {"a.webm", FileTypeDetection{"webm", "WebM media", "webm"}},
      {"a.docx", FileTypeDetection{"docx", "Word document (DOCX)", "docx"}},
      {"a.xlsx", FileTypeDetection{"xlsx", "Excel workbook (XLSX)", "xlsx"}},
      {"a.pptx", FileTypeDetection{"pptx", "PowerPoint presentation (PPTX)", "pptx"}},
      {"name.", std::nullopt},
      {"noextension", std::nullopt},
      {"", std::nullopt},
      {"clip.ts", std::nullopt},
      {"feed.xml", std::nullopt},
      {"prog.elf", std::nullopt},
      {"a.ebml", std::nullopt},
      {"a.jpg ", std::nullopt},
      {"a.J\xC3\x89G", std::nullopt},  // only ASCII letters are folded
  };
  for (const auto& c : cases) EXPECT_EQ(expected_format_from_name(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace zephrin::health
