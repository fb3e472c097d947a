// fuzz-deps: zephrin_health
// The whole content assessment and the verdict over it: detection, the
// chosen checker, zero sampling and the reasons, on hostile bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "zephrin/health/content.h"
#include "zephrin/health/verdict.h"

using namespace zephrin::fs;
using namespace zephrin::health;

// Spends the first two input bytes as knobs and assesses the rest as file content. The other
// evidence fields are then set straight from those two bytes, so metadata and extents may
// contradict the content. The zero pattern is classified again with flag bits mixed in before the
// verdict is scored, and a likelihood or confidence above 100 traps.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t knob = data[0], flags = data[1];
  std::span<const std::uint8_t> content(data + 2, size - 2);
  SpanStream stream(content);
  // With bit 0 set the claim overshoots the stream: 10 content bytes are announced as 4106.
  const std::uint64_t claimed = content.size() + ((knob & 0x01) ? 4'096 : 0);
  auto evidence = assess_content(stream, claimed, (knob & 0x02) ? 64 : UINT64_MAX, knob >> 2);
  RecoveryEvidence e;
  // A failed assessment leaves the default content in place, and the verdict still runs.
  if (evidence) e.content = *evidence;
  e.source = static_cast<EvidenceSource>(flags % 6);
  e.metadata.valid_record = flags & 0x08;
  e.metadata.logical_size_available = flags & 0x10;
  e.metadata.logical_size = (flags & 0x20) ? std::optional<std::uint64_t>(knob) : std::nullopt;
  e.extents.resident = flags & 0x40;
  e.extents.complete = flags & 0x80;
  e.extents.total_clusters = knob;
  e.extents.expected_clusters = flags;
  e.extents.extent_count = knob * 1000u;
  e.extents.unreadable_bytes = knob;
  e.allocation = {flags, 0, knob, static_cast<std::uint64_t>(knob) * 3, (knob & 1) != 0};
  e.content.zero_assessment = classify_zero_pattern(
      e.content.zero_block_ratio, e.content.head_is_zero, e.content.detected_type.has_value(),
      (flags & 1) != 0,
      e.content.validation ? std::optional(e.content.validation->status) : std::nullopt,
      (flags & 2) != 0);
  RecoveryHealth h = assess_recovery_health(e, HealthPolicy{});
  if (h.likelihood > 100 || h.confidence > 100) __builtin_trap();
  return 0;
}
