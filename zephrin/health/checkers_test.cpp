// The ZIP, PDF, PNG and JPEG checkers on small hand-made files; the samples
// test runs them on files made by real tools.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crc.h"
#include "zephrin/health/checker.h"

namespace zephrin::health {
namespace {

using Bytes = std::vector<std::uint8_t>;
using zephrin::fs::ValidationStatus;

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}
void put32be(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::vector<std::string> rendered(const ValidationResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.checks) out.push_back(c.name + (c.passed ? " + " : " - ") + c.detail);
  return out;
}

ValidationResult run(const HealthChecker& checker, const Bytes& content,
                     std::uint64_t limit = 1 << 30) {
  SpanStream stream(content);
  auto r = checker.check(stream, content.size(), limit);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : ValidationResult{};
}

// ---------------------------------------------------------------- ZIP

struct ZipEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
};

struct ZipOptions {
  std::string comment;
  std::optional<std::uint16_t> comment_len;
  std::optional<std::uint16_t> declared;
  std::optional<std::uint32_t> local_offset_of_last;
};

ZipOptions comment(std::string text, std::optional<std::uint16_t> len = std::nullopt) {
  ZipOptions o;
  o.comment = std::move(text);
  o.comment_len = len;
  return o;
}
ZipOptions declared(std::uint16_t n) {
  ZipOptions o;
  o.declared = n;
  return o;
}
ZipOptions last_local_offset(std::uint32_t at) {
  ZipOptions o;
  o.local_offset_of_last = at;
  return o;
}

Bytes make_zip(const std::vector<ZipEntry>& entries, const ZipOptions& opt = {}) {
  Bytes out, dir;
  std::vector<std::uint32_t> offsets;
  for (const auto& e : entries) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    std::uint32_t crc = kld::base::crc32(bytes_of(e.data));
    put32(out, 0x04034B50);
    put16(out, 20), put16(out, 0), put16(out, e.method), put16(out, 0), put16(out, 0);
    put32(out, crc), put32(out, static_cast<std::uint32_t>(e.data.size()));
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put16(out, static_cast<std::uint16_t>(e.name.size())), put16(out, 0);
    append(out, e.name);
    append(out, e.data);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::uint32_t crc = kld::base::crc32(bytes_of(e.data));
    put32(dir, 0x02014B50);
    put16(dir, 20), put16(dir, 20), put16(dir, 0), put16(dir, e.method), put16(dir, 0),
        put16(dir, 0);
    put32(dir, crc), put32(dir, static_cast<std::uint32_t>(e.data.size()));
    put32(dir, static_cast<std::uint32_t>(e.data.size()));
    put16(dir, static_cast<std::uint16_t>(e.name.size())), put16(dir, 0), put16(dir, 0);
    put16(dir, 0), put16(dir, 0), put32(dir, 0);
    put32(dir, i + 1 == entries.size() && opt.local_offset_of_last ? *opt.local_offset_of_last
                                                                   : offsets[i]);
    append(dir, e.name);
  }
  std::uint32_t dir_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), dir.begin(), dir.end());
  auto n = static_cast<std::uint16_t>(entries.size());
  put32(out, 0x06054B50);
  put16(out, 0), put16(out, 0), put16(out, n), put16(out, opt.declared.value_or(n));
  put32(out, static_cast<std::uint32_t>(dir.size())), put32(out, dir_offset);
  put16(out, opt.comment_len.value_or(static_cast<std::uint16_t>(opt.comment.size())));
  append(out, opt.comment);
  return out;
}

TEST(HealthZipChecker, Archives) {
  ZipChecker zip;
  std::vector<ZipEntry> three{{"a.txt", "alpha"}, {"b.txt", "bravo bravo"}, {"c.txt", "charlie"}};
  Bytes good = make_zip(three);
  EXPECT_EQ(rendered(run(zip, good)),
            (std::vector<std::string>{
                "ZIP signature + local file header signature present",
                "End of central directory + found at offset " + std::to_string(good.size() - 22),
                "Central directory + 3 entries",
                "Local headers + every checked entry has a valid local header",
                "Entry CRC32 + 3 stored entries verified"}));
  EXPECT_EQ(run(zip, good).status, ValidationStatus::Valid);

  Bytes overwritten = good;
  overwritten[30 + 5 + 2] ^= 0xFF;  // a byte of the first entry's data
  auto r = run(zip, overwritten);
  EXPECT_EQ(r.status, ValidationStatus::Damaged);
  EXPECT_EQ(r.checks.back().detail, "1 of 3 stored entries have CRC mismatches");

  Bytes tiny{0x50, 0x4B, 0x03};
  r = run(zip, tiny);
  EXPECT_EQ(rendered(r), std::vector<std::string>{"ZIP signature - missing PK signature"});
  EXPECT_EQ(r.status, ValidationStatus::Invalid);

  Bytes empty = make_zip({});
  ASSERT_EQ(empty.size(), 22u);
  r = run(zip, empty);
  EXPECT_EQ(rendered(r),
            (std::vector<std::string>{
                "ZIP signature + local file header signature present",
                "End of central directory + found at offset 0", "Central directory + 0 entries",
                "Local headers + every checked entry has a valid local header"}));
  EXPECT_EQ(r.status, ValidationStatus::Valid);

  r = run(zip, make_zip(three, comment("0123456789", 9)));
  EXPECT_EQ(r.checks.back().detail, "not found near the end of the file (truncated?)");
  EXPECT_EQ(r.status, ValidationStatus::Damaged);
  r = run(zip, make_zip(three, comment("0123456789")));
  EXPECT_EQ(r.status, ValidationStatus::Valid);

  r = run(zip, make_zip(three, declared(65'535)));
  EXPECT_EQ(r.checks[2].detail, "3 entries");
  EXPECT_TRUE(r.checks[2].passed);
  r = run(zip, make_zip(three, declared(4)));
  EXPECT_EQ(r.checks[2].detail, "3 entries found, 4 declared");
  EXPECT_EQ(r.status, ValidationStatus::Damaged);

  r = run(zip, make_zip(three, last_local_offset(7)));
  EXPECT_EQ(r.checks[3].detail, "1 entries have missing or invalid local headers");
  EXPECT_EQ(r.checks[4].detail, "2 stored entries verified");
  r = run(zip, make_zip(three, last_local_offset(0xFFFFFFF0)));
  EXPECT_EQ(r.checks[3].detail, "1 entries have missing or invalid local headers");

  // A deflated entry is never checksummed, so no CRC check is made.
  r = run(zip, make_zip({{"d.bin", "not really deflate", 8}}));
  EXPECT_EQ(r.checks.size(), 4u);
  EXPECT_EQ(r.status, ValidationStatus::Valid);

  // The checksum budget: entries that do not fit are skipped, not failed.
  r = run(zip, good, 10);
  EXPECT_EQ(r.checks.back().detail, "1 stored entries verified");

  // A central directory whose size runs past the content.
  Bytes bad_dir = good;
  bad_dir[bad_dir.size() - 22 + 12] = 0xFF;
  bad_dir[bad_dir.size() - 22 + 13] = 0xFF;
  r = run(zip, bad_dir);
  EXPECT_EQ(r.checks.back().name + ": " + r.checks.back().detail,
            "Central directory: unreadable or inconsistent");
}

TEST(HealthZipChecker, OnlyTheFirst512LocalHeadersAreRead) {
  std::vector<ZipEntry> many;
  for (int i = 0; i < 600; ++i) many.push_back({"f" + std::to_string(i), ""});
  // The last entry's local header offset is wrong, but it lies beyond 512.
  Bytes z = make_zip(many, last_local_offset(3));
  auto r = run(ZipChecker{}, z);
  EXPECT_EQ(r.checks[2].detail, "600 entries");
  EXPECT_TRUE(r.checks[3].passed);
  EXPECT_EQ(r.status, ValidationStatus::Valid);
}

TEST(HealthZipPackage, Identification) {
  auto identify = [](std::vector<std::string> names) -> std::string {
    std::vector<ZipEntry> entries;
    for (auto& n : names) entries.push_back({n, "x"});
    Bytes z = make_zip(entries);
    SpanStream s(z);
    auto id = identify_zip_package(s, z.size());
    return id ? id->id + "/" + id->name + "/" + id->extension : "none";
  };
  EXPECT_EQ(identify({"[Content_Types].xml", "xl/workbook.xml", "word/document.xml"}),
            "docx/Word document (DOCX)/docx");
  EXPECT_EQ(identify({"[Content_Types].xml", "xl/workbook.xml"}),
            "xlsx/Excel workbook (XLSX)/xlsx");
  EXPECT_EQ(identify({"[Content_Types].xml", "ppt/presentation.xml"}),
            "pptx/PowerPoint presentation (PPTX)/pptx");
  EXPECT_EQ(identify({"[Content_Types].xml", "other/x.xml"}), "none");
  EXPECT_EQ(identify({"mimetype", "content.xml"}), "odf/OpenDocument/odt");
  EXPECT_EQ(identify({"mimetype", "META-INF/MANIFEST.MF"}), "jar/Java archive (JAR)/jar");
  EXPECT_EQ(identify({"word/document.xml"}), "none");
  Bytes junk(100, 0x50);
  SpanStream s(junk);
  EXPECT_FALSE(identify_zip_package(s, junk.size()));
  // An I/O error is dropped: the content is shorter than claimed.
  Bytes z = make_zip({{"mimetype", "x"}, {"content.xml", "y"}});
  SpanStream cut{std::span<const std::uint8_t>(z).first(z.size() - 1)};
  EXPECT_FALSE(identify_zip_package(cut, z.size()));
}

// ---------------------------------------------------------------- PDF

Bytes make_pdf(std::string_view header, std::string_view startxref_token,
               std::string_view xref_text = "xref\n0 1\n0000000000 65535 f \n",
               std::string_view trailer_end = "\n%%EOF\n") {
  std::string s(header);
  s += "\n1 0 obj\n<< /Type /Catalog >>\nendobj\n";
  std::size_t xref_at = s.size();
  s += xref_text;
  s += "trailer\n<< /Root 1 0 R >>\nstartxref\n";
  s += startxref_token.empty() ? std::to_string(xref_at) : std::string(startxref_token);
  s += trailer_end;
  return bytes_of(s);
}

TEST(HealthPdfChecker, Documents) {
  PdfChecker pdf;
  auto r = run(pdf, make_pdf("%PDF-1.4", ""));
  EXPECT_EQ(rendered(r).size(), 3u);
  EXPECT_EQ(rendered(r)[0], "PDF header + %PDF-1.4");
  EXPECT_EQ(rendered(r)[1], "End-of-file marker + %%EOF present near the end");
  EXPECT_EQ(r.checks[2].detail.substr(0, 10), "startxref ");
  EXPECT_TRUE(r.checks[2].passed);
  EXPECT_EQ(r.status, ValidationStatus::Valid);

  r = run(pdf, make_pdf("%PDF-1.4", "99999"));
  EXPECT_EQ(rendered(r)[2], "Cross-reference - startxref 99999 lies beyond the file");
  EXPECT_EQ(r.status, ValidationStatus::Damaged);

  r = run(pdf, make_pdf("%PDF-3.0", ""));
  EXPECT_EQ(rendered(r), std::vector<std::string>{"PDF header - missing %PDF- header"});
  EXPECT_EQ(r.status, ValidationStatus::Invalid);

  r = run(pdf, make_pdf("%PDF-2.0", "-5"));
  EXPECT_EQ(rendered(r)[2], "Cross-reference - startxref not found");

  // Only the first token counts: a comment after it on the same line is fine.
  Bytes commented = make_pdf("%PDF-1.7", "");
  std::string text(commented.begin(), commented.end());
  text.insert(text.rfind("\n%%EOF"), " % generated");
  r = run(pdf, bytes_of(text));
  EXPECT_TRUE(r.checks[2].passed) << r.checks[2].detail;

  r = run(pdf, make_pdf("%PDF-1.5", "", "12 0 obj\n<< /Type /XRef >>\n"));
  EXPECT_TRUE(r.checks[2].passed);
  r = run(pdf, make_pdf("%PDF-1.5", "", "12 0 objx\n"));
  EXPECT_EQ(r.checks[2].detail.find("does not point at xref data") != std::string::npos, true);
  EXPECT_FALSE(r.checks[2].passed);

  r = run(pdf, make_pdf("%PDF-1.4", "", "xref\n", "\n"));
  EXPECT_EQ(rendered(r)[1],
            "End-of-file marker - %%EOF not found in the last 2 KiB; the tail is missing");

  // The marker must be within the last 2,048 bytes.
  Bytes padded = make_pdf("%PDF-1.4", "");
  padded.insert(padded.end(), 2'048, ' ');
  r = run(pdf, padded);
  EXPECT_FALSE(r.checks[1].passed);
  EXPECT_FALSE(r.checks[2].passed);  // startxref is gone from the tail too

  // A header of exactly seven bytes; white space around the version is trimmed.
  r = run(pdf, bytes_of("%PDF-1."));
  EXPECT_EQ(rendered(r)[0], "PDF header + %PDF-1.");
  r = run(pdf, bytes_of("%PDF-1.\t\n"));
  EXPECT_EQ(rendered(r)[0], "PDF header + %PDF-1.");
  r = run(pdf, bytes_of("%PDF-1"));
  EXPECT_EQ(r.status, ValidationStatus::Invalid);
}

// ---------------------------------------------------------------- PNG

Bytes chunk(std::string_view type, const Bytes& data, bool bad_crc = false) {
  Bytes c;
  put32be(c, static_cast<std::uint32_t>(data.size()));
  append(c, type);
  c.insert(c.end(), data.begin(), data.end());
  std::uint32_t crc = kld::base::crc32(std::span(c).subspan(4));
  put32be(c, bad_crc ? ~crc : crc);
  return c;
}

Bytes make_png(std::uint32_t w, std::uint32_t h, bool bad_idat_crc = false) {
  Bytes png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  put32be(ihdr, w), put32be(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  for (const Bytes& c :
       {chunk("IHDR", ihdr), chunk("IDAT", Bytes(40, 0x5A), bad_idat_crc), chunk("IEND", {})})
    png.insert(png.end(), c.begin(), c.end());
  return png;
}

TEST(HealthPngChecker, Images) {
  PngChecker png;
  auto r = run(png, make_png(2, 3));
  EXPECT_EQ(rendered(r),
            (std::vector<std::string>{
                "PNG signature + present", "IHDR + 2\u00D73 pixels", "Chunk sequence + 3 chunks",
                "Chunk CRC32 + all verified chunks match", "IEND + present"}));
  EXPECT_EQ(r.status, ValidationStatus::Valid);

  Bytes cut = make_png(2, 3);
  cut.resize(33 + 20);  // inside IDAT, which starts at 33
  r = run(png, cut);
  EXPECT_EQ(rendered(r)[2], "Chunk sequence - chunk at offset 33 extends beyond the file");
  EXPECT_EQ(rendered(r)[4], "IEND - missing; the file is truncated");
  EXPECT_EQ(r.status, ValidationStatus::Damaged);

  r = run(png, make_png(0, 3));
  EXPECT_EQ(rendered(r)[1], "IHDR - missing or zero-sized image header");

  r = run(png, make_png(2, 3, true));
  EXPECT_EQ(rendered(r)[3], "Chunk CRC32 - 1 chunks have CRC mismatches");

  r = run(png, Bytes{0x89, 0x50, 0x4E, 0x47});
  EXPECT_EQ(rendered(r), std::vector<std::string>{"PNG signature - missing"});
  EXPECT_EQ(r.status, ValidationStatus::Invalid);

  // A limit short of the content ends the walk there: a chunk header that
  // does not fit stops it, a chunk body that does not fit is broken.
  r = run(png, make_png(2, 3), 40);
  EXPECT_EQ(rendered(r)[2], "Chunk sequence + 1 chunks");
  EXPECT_EQ(rendered(r)[4], "IEND - missing; the file is truncated");
  r = run(png, make_png(2, 3), 60);
  EXPECT_EQ(rendered(r)[2], "Chunk sequence - chunk at offset 33 extends beyond the file");
}

TEST(HealthPngChecker, HugeChunkIsCountedButNotChecksummed) {
  Bytes png = make_png(2, 3);
  png.erase(png.end() - 12, png.end());  // drop IEND
  std::size_t at = png.size();
  const std::uint32_t len = PNG_MAX_CHECKSUMMED_CHUNK + 1;
  put32be(png, len);
  append(png, "zTXt");
  png.insert(png.end(), len, 0);
  put32be(png, 0xDEADBEEF);  // wrong, but never compared
  Bytes iend = chunk("IEND", {});
  png.insert(png.end(), iend.begin(), iend.end());
  auto r = run(PngChecker{}, png);
  EXPECT_EQ(r.status, ValidationStatus::Valid) << at;
  EXPECT_EQ(r.checks[2].detail, "4 chunks");
}

// ---------------------------------------------------------------- JPEG

Bytes segment(std::uint8_t marker, const Bytes& body) {
  Bytes s{0xFF, marker};
  std::uint16_t len = static_cast<std::uint16_t>(body.size() + 2);
  s.push_back(static_cast<std::uint8_t>(len >> 8));
  s.push_back(static_cast<std::uint8_t>(len));
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

Bytes make_jpeg(std::uint16_t w, std::uint16_t h, const Bytes& scan, std::size_t comments = 0,
                bool with_frame = true) {
  Bytes j{0xFF, 0xD8};
  auto add = [&](const Bytes& s) { j.insert(j.end(), s.begin(), s.end()); };
  add(segment(0xE0, bytes_of("JFIF\0\1\1\0\0\1\0\1\0\0")));
  for (std::size_t i = 0; i < comments; ++i) add(segment(0xFE, bytes_of("c")));
  add(segment(0xDB, Bytes(65, 1)));
  if (with_frame)
    add(segment(0xC0,
                {8, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h),
                 static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w), 1, 1, 0x11, 0}));
  j.insert(j.end(), {0xFF, 0xFF});  // a fill byte before the next marker
  add(segment(0xDA, {1, 1, 0, 0, 63, 0}));
  j.insert(j.end(), scan.begin(), scan.end());
  j.insert(j.end(), {0xFF, 0xD9});
  return j;
}

Bytes noisy(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(1 + (i * 37) % 250);
  return b;
}

TEST(HealthJpegChecker, Images) {
  JpegChecker jpeg;
  auto r = run(jpeg, make_jpeg(640, 480, noisy(5'000)));
  EXPECT_EQ(rendered(r),
            (std::vector<std::string>{
                "SOI marker + FF D8 present", "Frame header + 640\u00D7480 pixels",
                "Segment sequence + 4 segments up to SOS", "EOI marker + FF D9 present at the end",
                "Entropy data + scan data looks like compressed content"}));
  EXPECT_EQ(r.status, ValidationStatus::Valid);

  r = run(jpeg, make_jpeg(640, 480, Bytes(5'000, 0)));
  EXPECT_EQ(rendered(r).back(), "Entropy data - scan data is mostly zero");
  EXPECT_EQ(r.status, ValidationStatus::Damaged);

  Bytes half = noisy(4'096);
  for (std::size_t i = 0; i < half.size(); i += 2) half[i] = 0;
  r = run(jpeg, make_jpeg(640, 480, half));
  EXPECT_EQ(rendered(r).back(), "Entropy data - scan data is mostly zero");

  r = run(jpeg, make_jpeg(0, 480, noisy(100)));
  EXPECT_EQ(rendered(r)[1], "Frame header - zero dimensions");
  r = run(jpeg, make_jpeg(10, 10, noisy(100), 0, false));
  EXPECT_EQ(rendered(r)[1], "Frame header - no SOF segment before scan data");

  // More than 1,023 header segments before the scan.
  r = run(jpeg, make_jpeg(10, 10, noisy(100), 1'100));
  EXPECT_EQ(rendered(r)[2],
            "Segment sequence - no SOS marker found; header segments are broken or truncated");
  EXPECT_EQ(r.checks.size(), 4u);  // no entropy check without a scan

  Bytes trailing = make_jpeg(10, 10, noisy(100));
  trailing.insert(trailing.end(), 62, 0x20);
  EXPECT_TRUE(run(jpeg, trailing).checks[3].passed);
  trailing.push_back(0x20);
  r = run(jpeg, trailing);
  EXPECT_EQ(rendered(r)[3],
            "EOI marker - missing; the file appears truncated or its tail was overwritten");

  r = run(jpeg, Bytes{0xFF, 0xD9});
  EXPECT_EQ(rendered(r), std::vector<std::string>{"SOI marker - missing"});
  EXPECT_EQ(r.status, ValidationStatus::Invalid);
}

// ------------------------------------------------------- stream errors

// A stream that holds fewer bytes than the caller says: the checkers report
// an I/O error instead of a verdict.
TEST(HealthCheckers, ShortStreamIsAnError) {
  const HealthChecker* checkers[] = {new ZipChecker, new PdfChecker, new PngChecker,
                                     new JpegChecker};
  Bytes samples[] = {make_zip({{"a", "b"}}), make_pdf("%PDF-1.4", ""), make_png(1, 1),
                     make_jpeg(1, 1, noisy(10))};
  for (int i = 0; i < 4; ++i) {
    // The stream ends 20 bytes before the content length the caller gives.
    SpanStream s{std::span<const std::uint8_t>(samples[i]).first(samples[i].size() - 20)};
    auto r = checkers[i]->check(s, samples[i].size(), 1 << 20);
    EXPECT_FALSE(r.has_value()) << checkers[i]->format_id();
    if (!r) {
      EXPECT_EQ(r.error().kind(), StreamError::Kind::UnexpectedEof);
    }
    delete checkers[i];
  }
}

}  // namespace
}  // namespace zephrin::health
