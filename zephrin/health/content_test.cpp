#include "zephrin/health/content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crc.h"

namespace zephrin::health {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A stream of `length` bytes that are all zero except for a given head,
// recording every position it is read from.
class VirtualStream final : public ByteStream {
 public:
  VirtualStream(std::uint64_t length, Bytes head = {}) : length_(length), head_(std::move(head)) {}
  std::vector<std::uint64_t> reads;
  bool fail = false;

  StreamResult<std::uint64_t> read(std::span<std::uint8_t> buf) override {
    if (fail) return std::unexpected(StreamError::other("read refused"));
    if (pos_ >= length_) return 0;
    reads.push_back(pos_);
    std::uint64_t n = std::min<std::uint64_t>(buf.size(), length_ - pos_);
    for (std::uint64_t i = 0; i < n; ++i) buf[i] = pos_ + i < head_.size() ? head_[pos_ + i] : 0;
    pos_ += n;
    return n;
  }
  StreamResult<std::uint64_t> seek(SeekFrom to) override {
    pos_ = to.offset;
    return pos_;
  }

 private:
  std::uint64_t length_;
  Bytes head_;
  std::uint64_t pos_ = 0;
};

TEST(HealthContent, EmptyContentReadsNothing) {
  VirtualStream s(0);
  s.fail = true;
  auto e = assess_content(s, 0, 1 << 20, 64);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, ContentEvidence{});
  auto z = assess_zero_content(s, 0, 64);
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, ContentEvidence{});
}

TEST(HealthContent, SmallZeroFileSamplesEveryBlock) {
  VirtualStream s(10'000);
  auto e = assess_content(s, 10'000, 1 << 20, 64);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->detected_type);
  EXPECT_FALSE(e->validation);
  EXPECT_EQ(e->zero_block_ratio, 1.0);
  EXPECT_TRUE(e->head_is_zero);
  EXPECT_EQ(e->bytes_examined, 10'000u);
  // The head, then blocks 1 and 2 (block 0 is the head, not read again).
  EXPECT_EQ(s.reads, (std::vector<std::uint64_t>{0, 4'096, 8'192}));
  EXPECT_FALSE(e->expected_type);
  EXPECT_FALSE(e->zero_assessment);
}

TEST(HealthContent, LargeFileSamplesSpreadEvenly) {
  const std::uint64_t gib = 1ull << 30;
  VirtualStream s(gib, Bytes{1});
  auto e = assess_zero_content(s, gib, 64);
  ASSERT_TRUE(e);
  ASSERT_EQ(s.reads.size(), 64u);
  for (std::uint64_t i = 1; i < 64; ++i) EXPECT_EQ(s.reads[i], 4'096 * (262'144 * i / 64));
  EXPECT_EQ(e->zero_block_ratio, 63.0 / 64.0);
  EXPECT_FALSE(e->head_is_zero);
  EXPECT_EQ(e->bytes_examined, 262'144u);
}

TEST(HealthContent, ZeroSampleCountOfZeroActsAsOne) {
  VirtualStream zero(100'000);
  auto a = assess_zero_content(zero, 100'000, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->zero_block_ratio, 1.0);
  EXPECT_EQ(zero.reads.size(), 1u);  // the head only
  VirtualStream data(100'000, Bytes{7});
  auto b = assess_zero_content(data, 100'000, 0);
  EXPECT_EQ(b->zero_block_ratio, 0.0);
  EXPECT_EQ(b->bytes_examined, 4'096u);
}

TEST(HealthContent, SamplingPastTheStreamFails) {
  // A PNG signature with nothing behind it: the checker reports damage, but
  // the content cannot deliver the promised length for zero sampling.
  Bytes png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  png.resize(5'000, 0x11);
  SpanStream s(png);
  auto e = assess_content(s, 20'000, 20'000, 64);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), StreamError::Kind::UnexpectedEof);
  VirtualStream failing(100);
  failing.fail = true;
  EXPECT_EQ(assess_content(failing, 100, 100, 4).error(), StreamError::other("read refused"));
}

Bytes with_magic(std::initializer_list<std::uint8_t> magic, std::size_t size = 600,
                 std::size_t at = 0) {
  Bytes b(size, 0x33);
  std::copy(magic.begin(), magic.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}

TEST(HealthContent, CheckerChoiceByDetectedType) {
  struct Case {
    const char* name;
    Bytes content;
    std::string detected;
    std::optional<ValidationStatus> status;
    std::string first_check;
  } cases[] = {
      {"gif", with_magic({'G', 'I', 'F', '8', '9', 'a'}), "gif", std::nullopt, ""},
      {"bmp", with_magic({'B', 'M'}), "bmp", std::nullopt, ""},
      {"tiff", with_magic({'I', 'I', 0x2A, 0}), "tiff", std::nullopt, ""},
      {"sqlite",
       with_magic({'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0}),
       "sqlite", std::nullopt, ""},
      {"pdf", with_magic({'%', 'P', 'D', 'F', '-', '1', '.', '4'}), "pdf",
       ValidationStatus::Damaged, "PDF header"},
      {"png", with_magic({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), "png",
       ValidationStatus::Damaged, "PNG signature"},
      {"jpeg", with_magic({0xFF, 0xD8, 0xFF, 0xE0}), "jpeg", ValidationStatus::Damaged,
       "SOI marker"},
      {"zip", with_magic({'P', 'K', 3, 4}), "zip", ValidationStatus::Damaged, "ZIP signature"},
      // The structured validators refuse these broken bodies; a refused
      // structure keeps the detected type.
      {"ebml keeps its type", with_magic({0x1A, 0x45, 0xDF, 0xA3}), "ebml",
       ValidationStatus::Damaged, "structure"},
      {"psd keeps its type", with_magic({'8', 'B', 'P', 'S', 0, 1}), "psd",
       ValidationStatus::Damaged, "structure"},
      {"psb is checked as psd", with_magic({'8', 'B', 'P', 'S', 0, 2}), "psb",
       ValidationStatus::Damaged, "structure"},
      {"nothing", with_magic({}), "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpanStream s(c.content);
    auto e = assess_content(s, c.content.size(), 1 << 20, 64);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->detected_type ? e->detected_type->id : "", c.detected);
    ASSERT_EQ(e->validation.has_value(), c.status.has_value());
    if (c.status) {
      EXPECT_EQ(e->validation->status, *c.status);
      EXPECT_EQ(e->validation->checks.front().name, c.first_check);
      EXPECT_EQ(e->bytes_examined, c.content.size());
    } else {
      EXPECT_EQ(e->bytes_examined, c.content.size());  // the head and the samples
    }
  }
  for (const char* id : {"odf", "jar", "docx", "xlsx", "pptx"})
    EXPECT_EQ(checker_for_type(id).checker->format_id(), "zip") << id;
  EXPECT_EQ(checker_for_type("psb").checker->format_id(), "psd");
  EXPECT_EQ(checker_for_type("mpeg-ts").refining, StructuredFormat::MpegTs);
  EXPECT_FALSE(checker_for_type("ogg").refining);
  for (const char* id :
       {"gif", "bmp", "tiff", "rar", "7z", "sqlite", "mp4", "riff", "elf", "pe", "xml"})
    EXPECT_EQ(checker_for_type(id).checker, nullptr) << id;
}

// A stored ZIP whose names make it a DOCX package.
Bytes docx_zip() {
  Bytes out, dir;
  auto put16 = [](Bytes& b, std::uint16_t v) {
    b.insert(b.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
  };
  auto put32 = [&](Bytes& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v));
    put16(b, static_cast<std::uint16_t>(v >> 16));
  };
  std::uint16_t n = 0;
  for (std::string name : {"[Content_Types].xml", "word/document.xml"}) {
    std::string data = "<x/>";
    std::uint32_t crc = kld::base::crc32(
        std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    std::uint32_t at = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034B50), put16(out, 20), put16(out, 0), put16(out, 0), put32(out, 0);
    put32(out, crc), put32(out, 4), put32(out, 4),
        put16(out, static_cast<std::uint16_t>(name.size())), put16(out, 0);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
    put32(dir, 0x02014B50), put16(dir, 20), put16(dir, 20), put16(dir, 0), put16(dir, 0),
        put32(dir, 0);
    put32(dir, crc), put32(dir, 4), put32(dir, 4),
        put16(dir, static_cast<std::uint16_t>(name.size()));
    put16(dir, 0), put16(dir, 0), put16(dir, 0), put16(dir, 0), put32(dir, 0), put32(dir, at);
    dir.insert(dir.end(), name.begin(), name.end());
    ++n;
  }
  std::uint32_t dir_at = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), dir.begin(), dir.end());
  put32(out, 0x06054B50), put16(out, 0), put16(out, 0), put16(out, n), put16(out, n);
  put32(out, static_cast<std::uint32_t>(dir.size())), put32(out, dir_at), put16(out, 0);
  return out;
}

TEST(HealthContent, ZipPackageIsRefinedAndChecked) {
  Bytes z = docx_zip();
  SpanStream s(z);
  auto e = assess_content(s, z.size(), 1 << 20, 64);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->detected_type, (FileTypeDetection{"docx", "Word document (DOCX)", "docx"}));
  ASSERT_TRUE(e->validation);
  EXPECT_EQ(e->validation->status, ValidationStatus::Valid);
  EXPECT_EQ(e->validation->checks.back().detail, "2 stored entries verified");
  EXPECT_EQ(e->zero_block_ratio, 0.0);
  EXPECT_EQ(e->bytes_examined, z.size());
}

TEST(HealthContent, BytesExaminedFollowsTheLimit) {
  Bytes pdf = with_magic({'%', 'P', 'D', 'F', '-', '1', '.', '4'}, 100'000);
  SpanStream s(pdf);
  auto e = assess_content(s, pdf.size(), 50'000, 8);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->bytes_examined, 50'000u);
  SpanStream s2(pdf);
  e = assess_content(s2, pdf.size(), 100, 2);
  EXPECT_EQ(e->bytes_examined, 8'192u);  // head, then two sampled blocks
}

TEST(HealthClassifyZeroPattern, Table) {
  using V = ValidationStatus;
  using Z = ZeroAssessment;
  struct Row {
    std::optional<double> ratio;
    bool head_zero, detected, expected;
    std::optional<V> validation;
    bool sparse;
    std::optional<Z> want;
  } rows[] = {
      {0.25, false, true, false, V::Damaged, false, Z::Suspicious},
      {0.6, false, true, false, V::Damaged, false, Z::ContradictsFormat},
      {0.6, false, false, false, std::nullopt, false, Z::Ambiguous},
      {0.0, true, false, true, std::nullopt, false, Z::ContradictsFormat},
      {0.2, false, false, true, std::nullopt, false, Z::Suspicious},
      {0.5, false, false, true, std::nullopt, false, Z::ContradictsFormat},
      {0.2, false, false, false, std::nullopt, false, Z::Plausible},
      {0.0, false, true, true, V::Damaged, false, std::nullopt},
      {std::nullopt, false, true, true, V::Damaged, false, std::nullopt},
      {std::nullopt, true, true, false, std::nullopt, false, Z::Plausible},
      {0.9, false, true, false, std::nullopt, false, Z::Suspicious},
      {0.9, false, true, false, V::Unknown, false, Z::Suspicious},
      {0.4, false, true, false, V::Unknown, false, Z::Plausible},
      {0.9, false, true, false, V::Valid, false, Z::Plausible},
      {0.9, false, true, false, V::MostlyValid, false, Z::Plausible},
      {0.3, false, true, false, V::Invalid, false, Z::Suspicious},
      {0.5, false, true, false, V::Invalid, false, Z::ContradictsFormat},
      {0.3, false, false, false, std::nullopt, true, Z::Expected},
      {0.0, true, false, false, std::nullopt, true, Z::Expected},
      {0.0, false, false, false, std::nullopt, true, std::nullopt},
  };
  int i = 0;
  for (const auto& r : rows) {
    EXPECT_EQ(
        classify_zero_pattern(r.ratio, r.head_zero, r.detected, r.expected, r.validation, r.sparse),
        r.want)
        << "row " << i;
    ++i;
  }
}

}  // namespace
}  // namespace zephrin::health
