/*
 * Feeds crafted bytes, fixture images and misbehaving streams to the preview builder and checks
 * the kind, data, note, metadata and error text that come back. Most cases pass bytes and a
 * subject to the preview helper, which puts them in a memory stream and calls
 * preview_content_stream. Read errors, early ends and slow reads need a stream of their own, so
 * those cases call the builder directly, and the timing test does so inside a preview lane. The
 * tests share no mutable state and can run in any order.
 */
#include "engine/preview/candidate_preview.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/base64.h"
#include "engine/preview/candidate_preview_test_support.h"
#include "engine/preview/image_decode.h"
#include "engine/preview/image_encoder.h"
#include "engine/preview/photo_test_support.h"
#include "engine/preview/preview_test_support.h"
#include "engine/scan/interactive_lane.h"

namespace kld::engine {
namespace {

using preview_test::MemoryStream;
using namespace std::string_view_literals;

// The view's length decides what is copied. A bare literal stops at its first NUL, so inputs with
// embedded zeros have to come as sv literals or as std::string with an explicit length.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The defaults are chosen to stay neutral: status "Good" adds no caveat to the note, and the null
// photo means no stored metadata overrides what the bytes hold.
PreviewSubject subject(std::string name, std::string category = "Documents",
                       std::string status = "Good") {
  return {std::move(name), std::move(category), std::move(status), nullptr};
}

// The stream lives only for this call, and the result stays usable because CandidatePreview holds
// its strings by value.
std::expected<CandidatePreview, std::string> preview(std::vector<std::uint8_t> bytes,
                                                     const PreviewSubject& s, bool binary = false) {
  MemoryStream stream(std::move(bytes));
  return preview_content_stream(stream, s, binary);
}

// Grows the content with trailing zeros to hit an exact size. A size below the current one would
// cut the bytes instead.
std::vector<std::uint8_t> padded(std::vector<std::uint8_t> bytes, std::size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

// Width and height of the PNG a preview carries.
std::pair<std::uint32_t, std::uint32_t> png_size(const CandidatePreview& p) {
  // An undecodable PNG gives 0 x 0, so the caller's size comparison fails rather than the helper
  // reading an absent image.
  const auto png = preview_test::base64_bytes(p.data);
  auto image = decode_image_bytes(png);
  if (!image) return {0, 0};
  return {image->width, image->height};
}

// Each row pairs bytes with a name and category, since the same bytes can lead to different kinds:
// the ftyp bytes are video by default but audio in the Audio category.
TEST(CandidatePreview, DispatchByHeadNameAndCategory) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    PreviewSubject subject;
    std::string kind;  // empty: the no-signature error
    std::optional<std::string> mime;
  };
  // The literal is split because a hex escape takes every hex digit that follows, and the f of
  // ftyp would join \x1C. The length 12 covers the four size bytes and the eight letters, and
  // keeps the leading NULs.
  auto ftyp = bytes_of(std::string("\0\0\0\x1C"
                                   "ftypavif",
                                   12) +
                       std::string(40, 'x'));
  auto mov = bytes_of(std::string("\0\0\0\x08"
                                  "wide",
                                  8) +
                      std::string(40, 'x'));
  // The 0xFF byte can never occur in UTF-8, so when the name does not select a video type these
  // bytes cannot pass as text either. The MP3 and Ogg samples carry 0xFF and 0xFE to the same end.
  auto ebml = bytes_of(std::string("\x1A\x45\xDF\xA3\x01\x02\x03\x00\xFF", 9));
  auto mp3 = bytes_of(std::string("\xFF\xFB\x90\x00\x01\x00\xFE", 7));
  auto ogg = bytes_of(std::string("OggS\0\x02\0\0\xFF\xFE", 10));
  const Case cases[] = {
      {"PDF", bytes_of("%PDF-1.4 body"), subject("a.bin"), "pdf", "application/pdf"},
      {"AVIF brand is MP4 video", ftyp, subject("a.avif"), "video", "video/mp4"},
      {"cr3 in Audio is MP4 audio", ftyp, subject("a.cr3", "Audio"), "audio", "audio/mp4"},
      {"mov with a wide atom", mov, subject("clip.MOV"), "video", "video/mp4"},
      {"the same atom outside .mov", mov, subject("clip.bin"), "", {}},
      {"AVI", bytes_of("RIFF\x10\0\0\0AVI LIST"sv), subject("a"), "video", "video/x-msvideo"},
      {"WAVE", bytes_of("RIFF\x10\0\0\0WAVEfmt "sv), subject("a"), "audio", "audio/wav"},
      {"FLAC", bytes_of("fLaC\0\0\0\x22"sv), subject("a"), "audio", "audio/flac"},
      {"ID3", bytes_of("ID3\x04\0\0\0\0\0\x01\xFF"sv), subject("a.bin"), "audio", "audio/mpeg"},
      {".MP3 frame sync in any case", mp3, subject("SONG.Mp3"), "audio", "audio/mpeg"},
      {"frame sync under another name", mp3, subject("song.mp2"), "", {}},
      {"Ogg in Audio", ogg, subject("a.ogg", "Audio"), "audio", "audio/ogg"},
      {"Ogg elsewhere", ogg, subject("a.ogg", "Videos"), "", {}},
      {"EBML as webm", ebml, subject("a.WEBM"), "video", "video/webm"},
      {"EBML as mkv", ebml, subject("a.mkv"), "video", "video/x-matroska"},
      {"EBML otherwise", ebml, subject("a.mka"), "", {}},
      {"plain text", bytes_of("hello\n"), subject("a.txt"), "text", {}},
      {"empty content", {}, subject("empty"), "text", {}},
  };
  for (const auto& c : cases) {
    auto got = preview(c.bytes, c.subject);
    // A row without a kind expects the error text built from its own display name, and there is no
    // preview to look at after that.
    if (c.kind.empty()) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), no_signature_text(c.subject.name)) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(got->kind, c.kind) << c.what;
    EXPECT_EQ(got->mime, c.mime) << c.what;
    EXPECT_FALSE(got->photo) << c.what;
    EXPECT_FALSE(got->truncated) << c.what;
    // Rows with a MIME type carry the whole content as Base64. The text rows have none, as their
    // data is the text itself.
    if (c.mime) {
      std::vector<std::uint8_t> copy = c.bytes;
      EXPECT_EQ(got->data, base::encode_base64(copy)) << c.what;
    }
  }
  // Empty content is a valid empty text, not a missing signature.
  EXPECT_EQ(preview({}, subject("empty"))->data, "");
}

// The same 5000 zero bytes are refused in the normal view but shown in the binary one, so the
// zero-filled check must not run ahead of the hex request.
TEST(CandidatePreview, ZeroHeadHexCapsAndCaveat) {
  auto zeros = preview(std::vector<std::uint8_t>(5000, 0), subject("z.bin"));
  ASSERT_FALSE(zeros);
  EXPECT_EQ(zeros.error(), PREVIEW_ZERO_FILLED);
  auto hex = preview(std::vector<std::uint8_t>(5000, 0), subject("z.bin"), true);
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->kind, "hex");
  EXPECT_EQ(hex->note, PREVIEW_HEX_NOTE);
  EXPECT_FALSE(hex->mime);
  EXPECT_TRUE(hex->data.starts_with("00000000  00 00"));
  // The dump holds 4096 bytes, so that size is shown whole and one byte more sets the flag.
  for (const auto& [size, truncated] :
       std::vector<std::pair<std::size_t, bool>>{{4096, false}, {4097, true}})
    EXPECT_EQ(preview(std::vector<std::uint8_t>(size, 'a'), subject("a"), true)->truncated,
              truncated)
        << size;

  struct Status {
    const char* status;
    std::string note;
  };
  // The status is matched with its exact case: "Partial" brings the caveat, while "partial" leaves
  // the note empty.
  for (const auto& s : {Status{"Partial", PREVIEW_CAVEAT}, Status{"partial", ""},
                        Status{"Unverified", PREVIEW_CAVEAT}, Status{"At risk", PREVIEW_CAVEAT},
                        Status{"Good", ""}}) {
    auto got = preview(bytes_of("text"), subject("a.txt", "Documents", s.status));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->note, s.note) << s.status;
  }
}

TEST(CandidatePreview, TextHeadCutAndWholeReads) {
  // A long text whose 64 KiB head cuts a Cyrillic letter is still text.
  std::string cyr;
  while (cyr.size() < 200'000) cyr += "Жизнь ";
  // One repeat is 11 bytes, five two-byte letters and a space. After "ab" the head has 65,534
  // bytes left, which is 5957 repeats and 7 bytes: three letters and the first half of a fourth.
  // Dropping that half leaves 65,535 bytes.
  std::string odd = "ab" + cyr;  // the head ends inside a letter
  auto got = preview(bytes_of(odd), subject("long.txt"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->truncated);
  EXPECT_EQ(got->data.size(), PREVIEW_HEAD_BYTES - 1);
  // The same bytes ending within the head: a whole text with a broken end.
  auto whole = bytes_of(odd.substr(0, PREVIEW_HEAD_BYTES));
  // Here the content ends exactly where the head does, so the half letter is the file's real end
  // and not a cut made by the reader, and it is not forgiven.
  auto refused = preview(whole, subject("short.txt"));
  ASSERT_FALSE(refused);

  // A read error ends the call with its own text; so does media past 64 MiB.
  MemoryStream failing(padded(bytes_of("%PDF-1.7"), 100'000), 70'000);
  // The error starts at byte 70,000, past the 65,536-byte head, so the PDF is recognised first and
  // the failure comes while the rest is read.
  auto read_error = preview_content_stream(failing, subject("a.pdf"), false);
  ASSERT_FALSE(read_error);
  EXPECT_EQ(read_error.error(), "injected read error");
  auto large = preview(padded(bytes_of("%PDF-1.7"), PREVIEW_WHOLE_LIMIT + 1), subject("a.pdf"));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), PREVIEW_MEDIA_TOO_LARGE);
  // Office content over the limit has its own message, so the name and the ZIP signature must be
  // considered before the general media text is chosen.
  auto office =
      preview(padded(bytes_of("PK\x03\x04"sv), PREVIEW_WHOLE_LIMIT + 1), subject("a.docx"));
  ASSERT_FALSE(office);
  EXPECT_EQ(office.error(), PREVIEW_OFFICE_TOO_LARGE);
}

// A stream that claims `claimed` bytes and ends after its own.
class EndingEarly final : public zephrin::fs::ByteStream {
 public:
  EndingEarly(std::vector<std::uint8_t> bytes, std::uint64_t claimed)
      : inner_(std::move(bytes)), claimed_(claimed) {}
  zephrin::fs::StreamResult<std::uint64_t> read(std::span<std::uint8_t> buf) override {
    return inner_.read(buf);
  }
  // Only a seek to the end is answered with the claimed size, and it leaves the inner position
  // where it was. A reader that measures the stream this way then runs out of bytes before
  // reaching that size.
  zephrin::fs::StreamResult<std::uint64_t> seek(zephrin::fs::SeekFrom target) override {
    if (target.base == zephrin::fs::SeekFrom::Base::End) return claimed_;
    return inner_.seek(target);
  }

 private:
  MemoryStream inner_;
  std::uint64_t claimed_;
};

// Gives repeatable bytes that differ from size to size, as the size is the seed. The shift takes
// the generator's higher bits because the lowest ones repeat after a few steps. The size must be
// at least 8 to hold the signature.
std::vector<std::uint8_t> pdf_noise(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = static_cast<std::uint32_t>(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 23);
  const std::string_view magic = "%PDF-1.7";
  std::copy(magic.begin(), magic.end(), bytes.begin());
  return bytes;
}

// A whole media file is encoded as it is read, piece by piece: the text
// decodes to the file for sizes around the head and the pieces up to the
// 64 MiB limit, and a failure after some of it was encoded still ends in the
// failure's text.
TEST(CandidatePreview, WholeMediaEncodedAsItIsRead) {
  // The piece is 786,432 bytes, a multiple of three, so it encodes to 1,048,576 characters without
  // padding. The sizes one and two bytes above it end in two and one padding characters, which
  // must appear only at the end of the text.
  constexpr std::size_t PIECE = std::size_t{3} << 18;
  for (const std::size_t size :
       {std::size_t{9}, PREVIEW_HEAD_BYTES, PREVIEW_HEAD_BYTES + 1, PIECE, PIECE + 1, PIECE + 2,
        3 * PIECE + PREVIEW_HEAD_BYTES + 1, std::size_t{PREVIEW_WHOLE_LIMIT}}) {
    const auto bytes = pdf_noise(size);
    auto got = preview(bytes, subject("a.pdf"));
    ASSERT_TRUE(got) << size << ": " << got.error();
    EXPECT_EQ(got->kind, "pdf");
    // Base64 turns each started group of three bytes into four characters: 9 bytes give 12, and
    // 65,536 bytes give 87,384.
    EXPECT_EQ(got->data.size(), (size + 2) / 3 * 4) << size;
    EXPECT_TRUE(preview_test::base64_bytes(got->data) == bytes) << size;
  }
  struct Fault {
    std::size_t size;
    std::size_t fails_at;  // a read error from here on; 0: the stream ends early instead
    // Bytes the stream really holds while it claims the full size; read only when fails_at is 0.
    std::size_t ends_at;
    std::string_view text;
  };
  // The faults fall well after the head, and the last one is the smallest possible shortfall:
  // 786,439 bytes claimed and 786,438 present.
  for (const Fault& f : {Fault{3 * PIECE, 2 * PIECE + 5, 0, "injected read error"},
                         Fault{3 * PIECE, PIECE, 0, "injected read error"},
                         Fault{3 * PIECE, 0, 2 * PIECE + 5, PREVIEW_SHORT_READ},
                         Fault{PIECE + 7, 0, PIECE + 6, PREVIEW_SHORT_READ}}) {
    auto bytes = pdf_noise(f.size);
    // A default expected holds a value, so the check below fails unless a branch stores an error
    // here.
    std::expected<CandidatePreview, std::string> got;
    if (f.fails_at != 0) {
      MemoryStream failing(std::move(bytes), f.fails_at);
      got = preview_content_stream(failing, subject("a.pdf"), false);
    } else {
      bytes.resize(f.ends_at);
      EndingEarly early(std::move(bytes), f.size);
      got = preview_content_stream(early, subject("a.pdf"), false);
    }
    ASSERT_FALSE(got) << f.size << " " << f.fails_at << " " << f.ends_at;
    EXPECT_EQ(got.error(), f.text);
  }
}

TEST(CandidatePreview, ImagesFitTheBoxAtTheWholeFileLimit) {
  const auto png = preview_test::fixture("png-rgb.png");
  ASSERT_FALSE(png.empty());
  struct Case {
    std::size_t size;
    bool decoded;
  };
  // Zeros after the end of the PNG do not disturb decoding, so padding can test the limit itself:
  // 67,108,864 bytes still decode and one more is refused.
  for (const Case c : {Case{png.size(), true}, Case{PREVIEW_WHOLE_LIMIT, true},
                       Case{PREVIEW_WHOLE_LIMIT + 1, false}}) {
    auto got = preview(padded(png, c.size), subject("p.png", "Photos", "Partial"));
    if (!c.decoded) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), PREVIEW_IMAGE_TOO_LARGE);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->kind, "image");
    EXPECT_EQ(got->mime, "image/png");
    EXPECT_EQ(got->note, PREVIEW_CAVEAT);
    ASSERT_TRUE(got->photo);  // read from the bytes: no EXIF in a plain PNG
    EXPECT_EQ(got->photo->status, "unsupported container");
    const auto header = decode_image_bytes(png);
    ASSERT_TRUE(header);
    const auto [w, h] = png_size(*got);
    // The smaller ratio makes the image fit the 1280 x 900 box in both directions. It is not
    // capped at 1, so an image smaller than the box is expected to be enlarged.
    const double f = std::min(1280.0 / header->width, 900.0 / header->height);
    EXPECT_EQ(w, static_cast<std::uint32_t>(std::lround(header->width * f)));
    EXPECT_EQ(h, static_cast<std::uint32_t>(std::lround(header->height * f)));
  }
  // A 4000 x 3000 JPEG shrinks to 1200 x 900.
  auto big = preview(preview_test::fixture("size-4000x3000.jpg"), subject("b.jpg"));
  ASSERT_TRUE(big) << big.error();
  // The ratios are 1280 / 4000 = 0.32 and 900 / 3000 = 0.3, so the height decides.
  EXPECT_EQ(png_size(*big), (std::pair<std::uint32_t, std::uint32_t>{1200, 900}));
  // Damaged bytes behind a PNG signature.
  auto broken = preview(padded(bytes_of("\x89PNG\r\n\x1a\n"sv), 200), subject("x.png"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), PREVIEW_DECODE_FAILED);
}

TEST(CandidatePreview, TiffTakesTheRawRouteOnlyUnderARawName) {
  const auto tiff = photo_test::photo_fixture("tagged.tif");
  ASSERT_FALSE(tiff.empty());
  auto raster = preview(tiff, subject("tagged.tif", "Photos"));
  ASSERT_TRUE(raster) << raster.error();
  EXPECT_EQ(raster->kind, "image");
  EXPECT_FALSE(raster->truncated);
  // The bytes are the ones that just decoded as a raster image; only the extension differs. The
  // RAW route looks for an embedded JPEG and does not fall back to the raster decoder.
  auto raw = preview(tiff, subject("tagged.nef", "Photos"));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), PREVIEW_RAW_NOTHING);

  const auto nef = photo_test::photo_fixture("IMG_0001.nef");
  ASSERT_FALSE(nef.empty());
  auto embedded = preview(nef, subject("IMG_0001.nef", "Photos", "Unverified"));
  ASSERT_TRUE(embedded) << embedded.error();
  // An embedded JPEG is only part of the RAW file, so the flag is set even though the picture is
  // complete.
  EXPECT_TRUE(embedded->truncated);
  // The byte offset depends on the fixture, so only the text on both sides of it is fixed.
  EXPECT_TRUE(embedded->note.starts_with("Embedded RAW JPEG at logical byte "));
  EXPECT_TRUE(embedded->note.ends_with("; original sensor data not verified. " +
                                       std::string(PREVIEW_CAVEAT)));
  ASSERT_TRUE(embedded->photo);
  EXPECT_EQ(embedded->photo->make, "NIKON CORPORATION");
  EXPECT_EQ(embedded->photo->date_source, "Embedded JPEG EXIF");

  // Stored metadata wins over whatever the file holds.
  PreviewSubject stored = subject("IMG_0001.nef", "Photos");
  auto record = std::make_shared<PhotoMetadata>();
  record->status = "found";
  record->source = "stored";
  record->make = "Stored Make";
  stored.photo = record;
  auto kept = preview(nef, stored);
  ASSERT_TRUE(kept);
  // Compares the whole record, so a single field merged in from the file's own metadata would fail
  // here.
  EXPECT_EQ(kept->photo, *record);
}

// Reads that each take longer than the lane's whole time budget.
class SlowStream final : public zephrin::fs::ByteStream {
 public:
  explicit SlowStream(std::vector<std::uint8_t> bytes) : inner_(std::move(bytes)) {}
  zephrin::fs::StreamResult<std::uint64_t> read(std::span<std::uint8_t> buf) override {
    // One read already outlasts the one-second budget by 100 ms, so the test does not depend on
    // how many reads the builder makes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    return inner_.read(buf);
  }
  zephrin::fs::StreamResult<std::uint64_t> seek(zephrin::fs::SeekFrom target) override {
    return inner_.seek(target);
  }

 private:
  MemoryStream inner_;
};

TEST(CandidatePreview, DecodeOutlivingTheLaneBudgetIsDropped) {
  const auto png = preview_test::fixture("png-rgb.png");
  ASSERT_FALSE(png.empty());
  // Both runs use this control, so the second also shows that running out of time does not leave
  // it stopped.
  const auto control = ScanControl::create();
  // Only the time is shortened. The byte and read limits stay at the foreground values, so the two
  // runs differ in time alone.
  const LaneBudget one_second{FOREGROUND_LANE_BUDGET.max_bytes, FOREGROUND_LANE_BUDGET.max_reads,
                              std::chrono::seconds(1)};
  auto got = run_preview_lane(control, one_second, nullptr, [&] {
    SlowStream stream(png);
    return preview_content_stream(stream, subject("p.png", "Photos"), false);
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), PREVIEW_TIME_EXCEEDED);
  // The same run within the budget answers the preview.
  auto fast = run_preview_lane(control, FOREGROUND_LANE_BUDGET, nullptr, [&] {
    MemoryStream stream(png);
    return preview_content_stream(stream, subject("p.png", "Photos"), false);
  });
  ASSERT_TRUE(fast) << fast.error();
}

}  // namespace
}  // namespace kld::engine
