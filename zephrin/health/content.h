// Content assessment: what a candidate's bytes are, whether their structure
// holds, and how much of them is zero-filled.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zephrin/fs/candidate.h"
#include "zephrin/health/checker.h"
#include "zephrin/health/stream.h"

namespace zephrin::health {

using zephrin::fs::ContentEvidence;
using zephrin::fs::ValidationStatus;
using zephrin::fs::ZeroAssessment;

inline constexpr std::uint64_t CONTENT_HEAD_LEN = 4'096;
inline constexpr std::uint64_t ZERO_BLOCK_LEN = 4'096;

// The checker for a detected type id and whether its structured outcome
// refines the detected type; null for types without a checker.
struct CheckerChoice {
  const HealthChecker* checker = nullptr;
  std::optional<StructuredFormat> refining;
};
CheckerChoice checker_for_type(std::string_view id);

// Detection, validation by the type's checker and zero sampling.
// expected_type and zero_assessment are left for the caller.
StreamResult<ContentEvidence> assess_content(ByteStream& stream, std::uint64_t content_len,
                                             std::uint64_t limit, std::uint64_t max_zero_blocks);

// Zero sampling only (content validation switched off).
StreamResult<ContentEvidence> assess_zero_content(ByteStream& stream, std::uint64_t content_len,
                                                  std::uint64_t max_zero_blocks);

// The first min(content_len, 4,096) bytes.
StreamResult<std::vector<std::uint8_t>> read_content_head(ByteStream& stream,
                                                          std::uint64_t content_len);

// Fills zero_block_ratio, head_is_zero and bytes_examined of `evidence`.
StreamResult<void> sample_zero_blocks(ByteStream& stream, std::uint64_t content_len,
                                      std::uint64_t max_zero_blocks,
                                      std::span<const std::uint8_t> head,
                                      ContentEvidence& evidence);

// What the sampled zeros mean for this content; `sparse` only for NTFS
// streams with sparse runs.
std::optional<ZeroAssessment> classify_zero_pattern(std::optional<double> zero_block_ratio,
                                                    bool head_is_zero, bool detected_present,
                                                    bool expected_present,
                                                    std::optional<ValidationStatus> validation,
                                                    bool sparse);

}  // namespace zephrin::health
