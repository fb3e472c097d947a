/*
 * Builds small RIFF and ISO media byte strings in memory and states the exact outcome expected
 * from validate_riff and validate_iso_media for them. Each test fills a table of Case rows,
 * pairing input bytes with an expected object or no_object and sometimes a size limit, then hands
 * the rows to expect_case one by one. The riff function and the Boxes class write the inputs,
 * while riff_object and iso_checks assemble the expected checks. The check texts repeat the
 * validators' wording, so a message changed there must be changed here too.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zephrin/carve/assemble/case_table_test_support.h"
#include "zephrin/carve/assemble/formats.h"

namespace zephrin::carve {
namespace {

using namespace zephrin::carve::testing;
using VS = ValidationStatus;

// ---- RIFF ----

std::vector<std::uint8_t> riff(std::string_view form, std::string_view chunk, std::uint32_t payload,
                               std::size_t actual) {
  // payload is what the size field claims and actual is the real length, so the two can disagree.
  // The chunk size is payload less 12 bytes for the form and the chunk header. The final resize
  // may cut into the 20 header bytes, as the 15-byte row needs.
  ByteWriter w;
  w.text("RIFF").le32(payload).text(form).text(chunk).le32(payload - 12);
  w.pad_to(actual);
  w.bytes().resize(actual);
  return w.take();
}

// id is passed twice, as type and as extension, because RIFF names use one string for both.
Expected riff_object(std::uint64_t length, bool end_found, VS status, std::string form,
                     std::string chunk, ValidationCheck size, std::string id,
                     std::string description) {
  return object(length, end_found, status,
                {pass("header", "RIFF form " + form), pass("first chunk", chunk), size}, id,
                description, id);
}

TEST(RiffValidator, EveryEndingAndRefusal) {
  // Each altered buffer differs from a good one in one byte: byte 9 lies in the form, byte 15 ends
  // the first chunk's type, and byte 3 ends "RIFF". 0x7F is the first value above the printable
  // range.
  auto odd_form = riff("WAVE", "fmt ", 100, 200);
  odd_form[9] = 0x01;
  auto odd_chunk = riff("WAVE", "fmt ", 100, 200);
  odd_chunk[15] = 0x7F;
  auto not_riff = riff("WAVE", "fmt ", 100, 200);
  not_riff[3] = 'X';
  // A row's optional fourth value is the size limit. In the webp row a field of 1000 gives 1008,
  // and the other 192 of the 1200 bytes are ignored. The avi row has 6000 bytes, but its limit of
  // 1000 cuts the declared 5008.
  const std::vector<Case> cases = {
      {"webp", riff("WEBP", "VP8X", 1000, 1200),
       riff_object(1008, true, VS::Valid, "WEBP", "VP8X", pass("declared size", "1008 bytes"),
                   "webp", "WebP image")},
      {"wave cut short", riff("WAVE", "fmt ", 5000, 3000),
       riff_object(3000, false, VS::Damaged, "WAVE", "fmt ",
                   fail("declared size", "5008 bytes declared, only 3000 readable"), "wav",
                   "WAVE audio")},
      {"avi at the size limit", riff("AVI ", "LIST", 5000, 6000),
       riff_object(1000, false, VS::Damaged, "AVI ", "LIST",
                   fail("declared size", "5008 bytes declared, only 1000 readable"), "avi",
                   "AVI video"),
       1000},
      {"other form", riff("CDXA", "fmt ", 100, 108),
       riff_object(108, true, VS::Valid, "CDXA", "fmt ", pass("declared size", "108 bytes"), "riff",
                   "RIFF container")},
      {"non-printable form byte", odd_form, no_object()},
      {"non-printable chunk byte", odd_chunk, no_object()},
      {"fewer than 16 bytes", riff("WAVE", "fmt ", 100, 15), no_object()},
      {"not RIFF", not_riff, no_object()},
  };
  for (const auto& c : cases) expect_case(validate_riff, c);
}

// ---- ISO base media ----

class Boxes {
 public:
  // Always 20 bytes with a four-character brand, the first term in the length sums of the table.
  Boxes& ftyp(std::string_view brand) {
    w_.be32(20).text("ftyp").text(brand).be32(0).text(brand);
    return *this;
  }
  // size includes the 8-byte header, so box("wide", 8) is an empty box. Below 8 the fill count is
  // held at 0 instead of wrapping.
  Boxes& box(std::string_view type, std::uint32_t size) {
    w_.be32(size).text(type).fill(size >= 8 ? size - 8 : 0, 0x11);
    return *this;
  }
  // size must be at least 16, the length of this longer header, or the fill count would wrap.
  Boxes& large(std::string_view type, std::uint64_t size) {
    w_.be32(1).text(type).be64(size).fill(size - 16, 0x22);
    return *this;
  }
  // Writes no payload, so the declared size need not match what follows; raw supplies the real
  // bytes.
  Boxes& head(std::string_view type, std::uint32_t size) {
    w_.be32(size).text(type);
    return *this;
  }
  Boxes& raw(std::string_view bytes) {
    w_.text(bytes);
    return *this;
  }
  std::size_t size() const { return w_.size(); }
  // Returns a copy, so one Boxes can feed several rows and odd_brand can be altered without
  // touching mp4.
  std::vector<std::uint8_t> bytes() { return w_.bytes(); }

 private:
  ByteWriter w_;
};

// sizes comes right after ftyp because the walk records a size failure before finish adds the
// summary checks.
std::vector<ValidationCheck> iso_checks(std::string_view brand, std::uint64_t boxes, bool moov,
                                        bool mdat, std::optional<ValidationCheck> sizes = {}) {
  std::vector<ValidationCheck> out = {pass("ftyp", fmt::format("brand {}", brand))};
  if (sizes) out.push_back(*sizes);
  out.push_back(pass("boxes", fmt::format("{} top-level box(es)", boxes)));
  out.push_back(moov ? pass("moov", "movie header present")
                     : fail("moov", "no movie header (moov) box"));
  out.push_back(mdat ? pass("mdat", "media data present")
                     : fail("mdat", "no media data (mdat) box"));
  return out;
}

TEST(IsoMediaValidator, EveryEndingAndRefusal) {
  Boxes mp4;
  mp4.ftyp("isom").box("moov", 100).box("mdat", 400);
  Boxes reordered;
  reordered.ftyp("mp42").box("mdat", 400).box("free", 16).box("moov", 100);
  Boxes qt;
  qt.ftyp("qt  ").box("wide", 8).box("moov", 64).head("mdat", 0).raw("rest of the file");
  Boxes heif;
  heif.ftyp("mif1").box("meta", 120).box("mdat", 300);
  Boxes cr3;
  cr3.ftyp("crx ").box("moov", 200).box("uuid", 48).box("mdat", 500);
  Boxes cr3_open;
  cr3_open.ftyp("crx ").box("moov", 200);
  Boxes foreign;
  foreign.ftyp("isom").box("moov", 40).box("mdat", 40);
  // Taken before the foreign bytes are added, so it is the expected end: 20 + 40 + 40 = 100.
  const std::size_t foreign_len = foreign.size();
  // The explicit length keeps the leading zero bytes, at which a plain C string would end.
  foreign.raw(std::string("\0\0\0\x10zzzz", 8) + "foreign data");
  Boxes bad_size;
  bad_size.ftyp("avif").box("meta", 40).head("mdat", 5).raw("xxxxxxxxxxxxxx");
  Boxes past_limit;
  past_limit.ftyp("M4A ").box("moov", 40).head("mdat", 10000).raw("only a little data");
  Boxes large;
  large.ftyp("3gp4").box("moov", 40).large("mdat", 1000);
  Boxes cut_large;
  // Only 2 of the 8 bytes of the 64-bit size exist, so the read fails and finish never runs. The
  // row therefore expects no summary checks and no names.
  cut_large.ftyp("heic").box("moov", 40).head("mdat", 1).raw(std::string("\0\0", 2));
  Boxes max_boxes;
  max_boxes.ftyp("isom");
  // ftyp is the first of the 100,000 boxes allowed, so 99,999 free boxes fit and two are left
  // over: 20 + 8 * 99,999 = 800,012 bytes.
  for (int i = 0; i < 100'001; ++i) max_boxes.box("free", 8);
  auto odd_brand = mp4.bytes();
  odd_brand[10] = 0x7F;

  // Lengths are sums of box sizes, such as 20 + 100 + 400 = 520. The bad-size row counts mdat as
  // its third box but ends before it, at 20 + 40 = 60. In the 12-byte row the literal is split
  // after \x14 because the "f" of "ftyp" is a hex digit and would join the escape.
  const std::vector<Case> cases = {
      {"mp4 with moov and mdat", mp4.bytes(),
       object(520, true, VS::Valid, iso_checks("isom", 3, true, true), "mp4", "MPEG-4 video",
              "mp4")},
      {"mdat before moov, a free box", reordered.bytes(),
       object(536, true, VS::Valid, iso_checks("mp42", 4, true, true), "mp4", "MPEG-4 video",
              "mp4")},
      {"quicktime, last box of size 0", qt.bytes(),
       object(qt.size(), false, VS::Damaged,
              iso_checks("qt  ", 4, true, true,
                         fail("box sizes",
                              "a box declares size 0 (to end of file); the end cannot be "
                              "determined")),
              "mov", "QuickTime movie", "mov")},
      {"heif still image", heif.bytes(),
       object(440, true, VS::MostlyValid, iso_checks("mif1", 3, false, true), "heic", "HEIF image",
              "heic")},
      {"canon cr3", cr3.bytes(),
       [&] {
         // The sensor check is appended last because finish adds it after the moov and mdat
         // checks.
         auto e = object(768, false, VS::Unknown, iso_checks("crx ", 4, true, true), "cr3",
                         "Canon CR3 RAW container candidate", "cr3");
         e.outcome.checks.push_back(
             fail("RAW sensor data",
                  "ISO box extent only; Canon sensor payload and original end are not decoded"));
         return e;
       }()},
      {"canon cr3 without media data", cr3_open.bytes(),
       [&] {
         auto e = object(220, false, VS::Damaged, iso_checks("crx ", 2, true, false), "cr3",
                         "Canon CR3 RAW container candidate", "cr3");
         e.outcome.checks.push_back(
             fail("RAW sensor data",
                  "ISO box extent only; Canon sensor payload and original end are not decoded"));
         return e;
       }()},
      {"foreign box after mdat", foreign.bytes(),
       object(foreign_len, true, VS::Valid, iso_checks("isom", 3, true, true), "mp4",
              "MPEG-4 video", "mp4")},
      {"box size below 8", bad_size.bytes(),
       object(60, false, VS::Damaged,
              iso_checks("avif", 3, false, true,
                         fail("box sizes", "box mdat declares an invalid size")),
              "avif", "AVIF image", "avif")},
      {"box past the size limit", past_limit.bytes(),
       object(past_limit.size(), false, VS::Damaged,
              iso_checks("M4A ", 3, true, true,
                         fail("box sizes", "box mdat runs past the size limit")),
              "m4a", "MPEG-4 audio", "m4a")},
      {"64-bit box size", large.bytes(),
       object(1060, true, VS::Valid, iso_checks("3gp4", 3, true, true), "3gp", "3GPP video",
              "3gp")},
      {"64-bit size cut by the region end", cut_large.bytes(),
       object(cut_large.size(), false, VS::Damaged,
              {pass("ftyp", "brand heic"),
               fail("region end", "the structure runs past the end of the scanned region")})},
      {"box count bounded", max_boxes.bytes(),
       object(20 + 8 * 99'999, true, VS::MostlyValid, iso_checks("isom", 100'000, false, false),
              "mp4", "MPEG-4 video", "mp4")},
      {"size limit inside the first box", mp4.bytes(),
       object(0, true, VS::MostlyValid, iso_checks("isom", 0, false, false), "mp4", "MPEG-4 video",
              "mp4"),
       7},
      {"non-printable brand", odd_brand, no_object()},
      {"no ftyp", text_bytes(std::string("\0\0\0\x14moovisom\0\0\0\0", 16)), no_object()},
      {"fewer than 16 bytes",
       text_bytes(std::string("\0\0\0\x14"
                              "ftypisom",
                              12)),
       no_object()},
  };
  for (const auto& c : cases) expect_case(validate_iso_media, c);
}

}  // namespace
}  // namespace zephrin::carve
