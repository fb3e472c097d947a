#include "zephrin/health/content.h"

#include <algorithm>

#include "zephrin/health/file_type.h"
#include "zephrin/health/validate/validator_util.h"

namespace zephrin::health {

namespace {

using detail::all_zero;

const ZipChecker ZIP;
const PdfChecker PDF;
const PngChecker PNG;
const JpegChecker JPEG;
const StructuredChecker STRUCTURED[STRUCTURED_FORMAT_COUNT] = {
    StructuredChecker(StructuredFormat::Psd),    StructuredChecker(StructuredFormat::Ogg),
    StructuredChecker(StructuredFormat::Gzip),   StructuredChecker(StructuredFormat::Tar),
    StructuredChecker(StructuredFormat::Ole),    StructuredChecker(StructuredFormat::Flac),
    StructuredChecker(StructuredFormat::Ebml),   StructuredChecker(StructuredFormat::Mp3),
    StructuredChecker(StructuredFormat::MpegTs), StructuredChecker(StructuredFormat::Cab),
    StructuredChecker(StructuredFormat::Dxf),
};

const StructuredChecker* structured(StructuredFormat f) {
  return &STRUCTURED[static_cast<std::size_t>(f)];
}

}  // namespace

CheckerChoice checker_for_type(std::string_view id) {
  struct Row {
    std::string_view id;
    StructuredFormat format;
    bool refining;
  };
  static constexpr Row STRUCTURED_ROWS[] = {
      {"ole", StructuredFormat::Ole, true},   {"mp3", StructuredFormat::Mp3, true},
      {"cab", StructuredFormat::Cab, true},   {"flac", StructuredFormat::Flac, true},
      {"ebml", StructuredFormat::Ebml, true}, {"mpeg-ts", StructuredFormat::MpegTs, true},
      {"psd", StructuredFormat::Psd, false},  {"psb", StructuredFormat::Psd, false},
      {"ogg", StructuredFormat::Ogg, false},  {"gzip", StructuredFormat::Gzip, false},
      {"tar", StructuredFormat::Tar, false},  {"dxf", StructuredFormat::Dxf, false},
  };
  for (const auto& row : STRUCTURED_ROWS)
    if (row.id == id)
      return {structured(row.format), row.refining ? std::optional(row.format) : std::nullopt};
  static constexpr std::string_view ZIP_IDS[] = {"zip", "odf", "jar", "docx", "xlsx", "pptx"};
  if (std::find(std::begin(ZIP_IDS), std::end(ZIP_IDS), id) != std::end(ZIP_IDS))
    return {&ZIP, std::nullopt};
  if (id == "pdf") return {&PDF, std::nullopt};
  if (id == "png") return {&PNG, std::nullopt};
  if (id == "jpeg") return {&JPEG, std::nullopt};
  return {};
}

StreamResult<std::vector<std::uint8_t>> read_content_head(ByteStream& stream,
                                                          std::uint64_t content_len) {
  return read_stream_at(stream, 0, std::min(content_len, CONTENT_HEAD_LEN));
}

StreamResult<void> sample_zero_blocks(ByteStream& stream, std::uint64_t content_len,
                                      std::uint64_t max_zero_blocks,
                                      std::span<const std::uint8_t> head,
                                      ContentEvidence& evidence) {
  const std::uint64_t m = std::max<std::uint64_t>(1, max_zero_blocks);
  const std::uint64_t blocks = content_len / ZERO_BLOCK_LEN + (content_len % ZERO_BLOCK_LEN != 0);
  const std::uint64_t n = std::min(m, blocks);
  evidence.head_is_zero = all_zero(head);
  if (content_len == 0) return {};
  std::vector<std::uint8_t> buf(ZERO_BLOCK_LEN);
  std::uint64_t zero = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    // blocks * i / n, in 128 bits so the product cannot wrap.
    std::uint64_t index =
        m < blocks ? static_cast<std::uint64_t>((static_cast<unsigned __int128>(blocks) * i) / n)
                   : i;
    if (index == 0) {
      zero += evidence.head_is_zero;
      continue;
    }
    std::uint64_t at = index * ZERO_BLOCK_LEN;
    std::size_t len = static_cast<std::size_t>(std::min(ZERO_BLOCK_LEN, content_len - at));
    if (auto s = seek_to(stream, at); !s) return std::unexpected(s.error());
    auto block = std::span(buf).first(len);
    if (auto r = stream.read_exact(block); !r) return std::unexpected(r.error());
    zero += all_zero(block);
  }
  evidence.zero_block_ratio = static_cast<double>(zero) / static_cast<double>(n);
  std::uint64_t sampled = n > UINT64_MAX / ZERO_BLOCK_LEN ? UINT64_MAX : n * ZERO_BLOCK_LEN;
  evidence.bytes_examined = std::min(content_len, std::max(evidence.bytes_examined, sampled));
  return {};
}

StreamResult<ContentEvidence> assess_zero_content(ByteStream& stream, std::uint64_t content_len,
                                                  std::uint64_t max_zero_blocks) {
  ContentEvidence evidence;
  if (content_len == 0) return evidence;
  auto head = read_content_head(stream, content_len);
  if (!head) return std::unexpected(head.error());
  evidence.bytes_examined = head->size();
  if (auto z = sample_zero_blocks(stream, content_len, max_zero_blocks, *head, evidence); !z)
    return std::unexpected(z.error());
  return evidence;
}

StreamResult<ContentEvidence> assess_content(ByteStream& stream, std::uint64_t content_len,
                                             std::uint64_t limit, std::uint64_t max_zero_blocks) {
  ContentEvidence evidence;
  if (content_len == 0) return evidence;
  auto head = read_content_head(stream, content_len);
  if (!head) return std::unexpected(head.error());
  evidence.bytes_examined = head->size();

  if (const FileTypeEntry* entry = detect_file_type(*head)) {
    std::optional<FileTypeDetection> package;
    if (entry->id == "zip") package = identify_zip_package(stream, content_len);
    evidence.detected_type = package ? std::move(*package) : file_type_detection_from_entry(*entry);

    CheckerChoice choice = checker_for_type(evidence.detected_type->id);
    if (choice.checker) {
      if (choice.refining) {
        auto r = check_structured(*choice.refining, stream, content_len, limit);
        if (!r) return std::unexpected(r.error());
        evidence.validation = std::move(r->result);
        if (r->detection) evidence.detected_type = std::move(*r->detection);
      } else {
        if (auto s = seek_to(stream, 0); !s) return std::unexpected(s.error());
        auto r = choice.checker->check(stream, content_len, limit);
        if (!r) return std::unexpected(r.error());
        evidence.validation = std::move(*r);
      }
      evidence.bytes_examined = std::max<std::uint64_t>(head->size(), std::min(limit, content_len));
    }
  }

  if (auto z = sample_zero_blocks(stream, content_len, max_zero_blocks, *head, evidence); !z)
    return std::unexpected(z.error());
  return evidence;
}

std::optional<ZeroAssessment> classify_zero_pattern(std::optional<double> zero_block_ratio,
                                                    bool head_is_zero, bool detected_present,
                                                    bool expected_present,
                                                    std::optional<ValidationStatus> validation,
                                                    bool sparse) {
  const double r = zero_block_ratio.value_or(0.0);
  const bool high = r >= 0.5;
  if (sparse) {
    if (r > 0.0 || head_is_zero) return ZeroAssessment::Expected;
    return std::nullopt;
  }
  if (!(r > 0.0) && !head_is_zero) return std::nullopt;
  if (detected_present) {
    if (!validation || *validation == ValidationStatus::Unknown)
      return high ? ZeroAssessment::Suspicious : ZeroAssessment::Plausible;
    if (*validation == ValidationStatus::Valid || *validation == ValidationStatus::MostlyValid)
      return ZeroAssessment::Plausible;
    return high ? ZeroAssessment::ContradictsFormat : ZeroAssessment::Suspicious;
  }
  if (!expected_present) return high ? ZeroAssessment::Ambiguous : ZeroAssessment::Plausible;
  return (high || head_is_zero) ? ZeroAssessment::ContradictsFormat : ZeroAssessment::Suspicious;
}

}  // namespace zephrin::health
