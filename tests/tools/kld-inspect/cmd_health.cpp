// kld-inspect health FILE: the file's detected type, its checker's result and
// the health verdict, as one JSON object. The file is judged as a deleted
// entry whose metadata is intact and whose one extent is known; nothing is
// known of the allocation map or the device.
#include <fmt/format.h>

#include <filesystem>

#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/device/device_path.h"
#include "zephrin/fs/extent_reader.h"
#include "zephrin/health/content.h"
#include "zephrin/health/file_type.h"
#include "zephrin/health/verdict.h"

namespace kld::inspect {
namespace {

using namespace zephrin::fs;
using namespace zephrin::health;

// The candidate inspection's validation limit and zero sample count.
constexpr std::uint64_t INSPECT_LIMIT = 67'108'864;
constexpr std::uint64_t INSPECT_ZERO_BLOCKS = 64;

std::string type_json(const std::optional<FileTypeDetection>& t) {
  if (!t) return "null";
  return fmt::format("{{\"id\":{},\"name\":{},\"extension\":{}}}", json_string(t->id),
                     json_string(t->name), json_string(t->extension));
}

std::string validation_json(const std::optional<ValidationResult>& v) {
  if (!v) return "null";
  std::string checks;
  for (const auto& c : v->checks) {
    if (!checks.empty()) checks += ",";
    checks += fmt::format("{{\"name\":{},\"passed\":{},\"detail\":{}}}", json_string(c.name),
                          c.passed, json_string(c.detail));
  }
  return fmt::format("{{\"status\":\"{}\",\"checks\":[{}]}}", validation_status_text(v->status),
                     checks);
}

std::string health_json(const RecoveryHealth& h) {
  std::string reasons;
  for (const auto& r : h.reasons) {
    if (!reasons.empty()) reasons += ",";
    reasons += fmt::format("{{\"positive\":{},\"text\":{}}}", r.positive, json_string(r.text));
  }
  return fmt::format("{{\"likelihood\":{},\"confidence\":{},\"category\":\"{}\",\"reasons\":[{}]}}",
                     h.likelihood, h.confidence, health_category_text(h.category), reasons);
}

int run(std::span<const std::string> args) {
  if (args.size() != 1) return fail("usage: kld-inspect health FILE");
  const std::string& path = args[0];
  auto source = zephrin::device::open_image_file(path);
  if (!source) return fail(source.error().message());
  const std::uint64_t size = (*source)->len();

  RecoveryEvidence evidence;
  evidence.source = EvidenceSource::FilesystemMetadata;
  evidence.metadata = {true, true, true, true, true, size, true};
  evidence.extents.complete = true;
  evidence.extents.chain_known = true;
  evidence.extents.layout_contiguous = true;
  evidence.extents.extent_count = 1;

  // Read as the candidate builders read content: through an extent stream.
  zephrin::fs::ExtentReader stream(
      *source, std::make_shared<const std::vector<Extent>>(std::vector<Extent>{{0, size}}), size);
  auto content = assess_content(stream, size, INSPECT_LIMIT, INSPECT_ZERO_BLOCKS);
  if (!content) return fail("Content could not be examined: " + content.error().message());
  evidence.content = std::move(*content);
  const std::string name = std::filesystem::path(path).filename().string();
  evidence.content.expected_type = expected_format_from_name(name);
  const auto& c = evidence.content;
  evidence.content.zero_assessment = classify_zero_pattern(
      c.zero_block_ratio, c.head_is_zero, c.detected_type.has_value(), c.expected_type.has_value(),
      c.validation ? std::optional(c.validation->status) : std::nullopt, false);
  RecoveryHealth health = assess_recovery_health(evidence, HealthPolicy{});

  fmt::print(
      "{{\"path\":{},\"size\":{},\"detected_type\":{},\"expected_type\":{},\"validation\":{},"
      "\"zero_block_ratio\":{},\"bytes_examined\":{},\"head_is_zero\":{},\"zero_assessment\":{},"
      "\"health\":{}}}\n",
      json_string(path), size, type_json(c.detected_type), type_json(c.expected_type),
      validation_json(c.validation),
      c.zero_block_ratio ? fmt::format("{}", *c.zero_block_ratio) : "null", c.bytes_examined,
      c.head_is_zero,
      c.zero_assessment ? fmt::format("\"{}\"", zero_assessment_text(*c.zero_assessment)) : "null",
      health_json(health));
  return 0;
}

const Registrar reg{{"health", "health FILE", run}};

}  // namespace
}  // namespace kld::inspect
