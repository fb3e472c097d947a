// kld-inspect ext-evidence IMG [--partition N] [--reopen]: the bounded EXT
// evidence of the volume, built in the interactive lane over the registered
// image, as one line {"evidence_digest","document"} (the document exactly as
// it is hashed). With --reopen the source is registered, the evidence
// printed, and after a line on standard input (the test changes the image
// meanwhile) it is built again from the same registration: a second line, or
// the refusal on standard error and exit 1.

#include "engine/ext/review/ext_lane.h"
#include "engine/ext/review/ext_requests.h"
#include "engine/ext/review/ext_scan_document.h"
#include "engine/sources/raw_image_lock.h"
#include "engine/sources/source_open.h"
#include "tests/tools/kld-inspect/ext_evidence_spec.h"
#include "tests/tools/kld-inspect/ext_inspect.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/block/fingerprint.h"
#include "zephrin/device/device_path.h"

namespace kld::inspect {

using kld::engine::SourceSpec;

std::expected<SourceSpec, std::string> ext_evidence_source(const std::string& path) {
  if (auto image = register_image_source(path)) return std::move(*image);
  if (zephrin::device::is_device_path(path) || zephrin::device::is_device_node(path)) {
    SourceSpec s;
    s.path = path;
    return s;
  }
  auto spec = kld::engine::open_raw_image_file(path);
  if (!spec) return std::unexpected(spec.error());
  auto view = kld::engine::file_view_of_path(spec->path);
  if (!view) return std::unexpected(view.error().message());
  auto locked = kld::engine::lock_raw_image(spec->path, *view);
  if (!locked) return std::unexpected(locked.error().message());
  spec->usn_backing = locked->identity;
  auto fingerprint = zephrin::block::source_fingerprint(*locked->reader);
  if (!fingerprint) return std::unexpected(fingerprint.error().message());
  spec->fingerprint = *fingerprint;
  return std::move(*spec);
}

namespace {

using namespace kld::engine::ext;

constexpr std::string_view USAGE = "usage: kld-inspect ext-evidence IMG [--partition N] [--reopen]";

int print_evidence(const SourceSpec& spec, ExtPartitionSelection partition) {
  auto index =
      start_ext_metadata_inspection(spec, partition, kld::engine::ScanControl::create(), nullptr);
  if (!index) return fail(index.error());
  auto bound = bind_metadata_evidence_document(*index);
  if (!bound) return fail(ext_preview_refusal(bound.error()));
  return print_json_line([&](kld::engine::JsonOut& o) {
    o.raw("{\"evidence_digest\":").string(bound->evidence_digest).raw(",\"document\":");
    o.raw(bound->document).raw("}");
  });
}

int run(std::span<const std::string> args) {
  std::vector<std::string> flagged;
  const auto flags = take_flags(args, {"--reopen"}, flagged);
  std::vector<std::string> rest;
  auto partition = take_partition_option(flagged, rest);
  if (!partition) return fail(partition.error());
  if (rest.size() != 1 || rest[0].starts_with("--")) return fail(USAGE);
  auto spec = ext_evidence_source(rest[0]);
  if (!spec) return fail(spec.error());
  if (const int rc = print_evidence(*spec, *partition); rc != 0 || !flags[0]) return rc;
  wait_for_input_line();
  return print_evidence(*spec, *partition);
}

const Registrar reg{{"ext-evidence", USAGE, run}};

}  // namespace
}  // namespace kld::inspect
