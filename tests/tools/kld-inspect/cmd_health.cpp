// kld-inspect health FILE: the file's detected type, its checker's result and
// the health verdict, as one JSON object. Only the content is examined: the
// metadata part of the verdict is assumed, as for a deleted entry whose
// metadata record is intact and whose one extent is known, so its metadata
// reasons say nothing of the file; nothing is known of the allocation map or
// the device.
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

constexpr std::string_view USAGE =
    "health FILE (the content is examined; the metadata part is assumed: an intact deleted "
    "record with one known extent)";

void type_value(JsonLine& line, const std::optional<FileTypeDetection>& t) {
  if (!t) {
    line.null();
    return;
  }
  line.begin_object().field("id", t->id).field("name", t->name);
  line.field("extension", t->extension).end_object();
}

void validation_value(JsonLine& line, const std::optional<ValidationResult>& v) {
  if (!v) {
    line.null();
    return;
  }
  line.begin_object().field("status", validation_status_text(v->status));
  line.key("checks").begin_array();
  for (const auto& c : v->checks) {
    line.begin_object().field("name", c.name).field("passed", c.passed);
    line.field("detail", c.detail).end_object();
  }
  line.end_array().end_object();
}

void health_value(JsonLine& line, const RecoveryHealth& h) {
  line.begin_object().field("likelihood", h.likelihood).field("confidence", h.confidence);
  line.field("category", health_category_text(h.category));
  line.key("reasons").begin_array();
  for (const auto& r : h.reasons) {
    line.begin_object().field("positive", r.positive).field("text", r.text).end_object();
  }
  line.end_array().end_object();
}

int run(std::span<const std::string> args) {
  if (args.size() != 1) return fail(std::string("usage: kld-inspect ") + std::string(USAGE));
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

  JsonLine line;
  line.begin_object().field("path", path).field("size", size);
  type_value(line.key("detected_type"), c.detected_type);
  type_value(line.key("expected_type"), c.expected_type);
  validation_value(line.key("validation"), c.validation);
  line.field("zero_block_ratio", c.zero_block_ratio).field("bytes_examined", c.bytes_examined);
  line.field("head_is_zero", c.head_is_zero);
  line.field("zero_assessment", zero_text(c.zero_assessment));
  health_value(line.key("health"), health);
  return line.end_object().print() ? 0 : 1;
}

const Registrar reg{{"health", USAGE, run}};

}  // namespace
}  // namespace kld::inspect
