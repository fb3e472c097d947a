// kld-inspect reconstruct SOURCE --id ID [--preview H]... [--compare H1 H2]
// [--wait]: searches two-run hypotheses of one deleted FAT JPEG or PNG row of
// a RAW image and reviews them in the same process, which keeps the session.
// One line per step: {"step":"search","report":{...}} (or "error"), then
// {"step":"preview","id":H,"preview":{...}} per --preview and
// {"step":"compare","left":H1,"right":H2,"comparison":{...}}. --wait reads one
// line from standard input between the search and the review. ID is the
// row's id or its object text ("fat:NNN"). Until the scan driver exists the
// rows are those the volume's FAT candidate source lists.

#include "app/payloads/reconstruction_replies.h"
#include "engine/reconstruct/session.h"
#include "engine/scan/lane_aware_reader.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/source_open.h"
#include "engine/store/candidate_row.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/inspect_topology.h"
#include "zephrin/block/fingerprint.h"

namespace kld::inspect {

namespace {

using namespace kld::engine;
using kld::store::CandidateEntry;

constexpr std::string_view USAGE =
    "usage: kld-inspect reconstruct SOURCE --id ID [--preview H]... [--compare H1 H2] [--wait]";

struct Options {
  std::string source;
  std::string id;
  std::vector<std::string> previews;
  std::optional<std::pair<std::string, std::string>> compare;
  bool wait = false;
};

std::expected<Options, std::string> parse(std::span<const std::string> args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool more = i + 1 < args.size();
    if (a == "--id" && more) {
      o.id = args[++i];
    } else if (a == "--preview" && more) {
      o.previews.push_back(args[++i]);
    } else if (a == "--compare" && i + 2 < args.size()) {
      o.compare = std::pair{args[i + 1], args[i + 2]};
      i += 2;
    } else if (a == "--wait") {
      o.wait = true;
    } else if (!a.starts_with("--") && o.source.empty()) {
      o.source = a;
    } else {
      return std::unexpected(std::string(USAGE));
    }
  }
  if (o.source.empty() || o.id.empty()) return std::unexpected(std::string(USAGE));
  return o;
}

// The row's volume again: the image reopened, its fingerprint proven equal to
// the recorded one, then read through the lane of `control`.
std::expected<zephrin::block::SharedSource, std::string> reopen_volume(
    const CandidateEntry& entry, const ScanControlPtr& control) {
  auto reader = open_source_reader_cancellable(*entry.spec, control);
  if (!reader) return std::unexpected(reader.error());
  if (!entry.spec->fingerprint)
    return std::unexpected(std::string("Source identity unavailable. A new scan is required."));
  auto now = zephrin::block::source_fingerprint(**reader);
  if (!now) return std::unexpected(now.error().message());
  if (!(*now == *entry.spec->fingerprint))
    return std::unexpected(std::string("Source fingerprint changed. Rescan first."));
  if (control && control->is_stopped())
    return std::unexpected(std::string("Stopped before reopening source"));
  return std::make_shared<LaneAwareReader>(*reader, control, nullptr, false);
}

std::expected<CandidateEntry, std::string> find_row(const zephrin::block::SharedSource& volume,
                                                    std::shared_ptr<const SourceSpec> spec,
                                                    const std::string& id) {
  auto opened = open_volume_filesystem(volume, detect_filesystem_kind(*volume),
                                       volume_storage_evidence(true));
  if (!opened) return std::unexpected(opened.error());
  if (!(*opened)->fat) return std::unexpected(std::string("the volume is not FAT"));
  auto provider = (*opened)->candidate_source();
  auto it = provider->candidates();
  while (auto next = it->next()) {
    if (!*next) return std::unexpected(next->error().message());
    CandidateEntry e;
    e.candidate = **next;
    e.label = "Volume";
    e.row = kld::store::candidate_labels(e.candidate, e.label, 0);
    if (e.row.id != id && zephrin::fs::to_string(e.candidate.filesystem_object) != id) continue;
    e.provider = provider;
    e.spec = spec;
    return e;
  }
  return std::unexpected(std::string("no row ") + id);
}

int run(std::span<const std::string> args) {
  auto options = parse(args);
  if (!options) return fail(options.error());
  auto topology = inspect_topology();
  if (!topology) return fail(topology.error());
  auto opened = open_raw_image_file(options->source);
  if (!opened) return fail(opened.error());
  auto spec = std::make_shared<SourceSpec>(*opened);
  auto reader = open_source_reader(*spec);
  if (!reader) return fail(reader.error());
  auto fingerprint = zephrin::block::source_fingerprint(**reader);
  if (!fingerprint) return fail(fingerprint.error().message());
  spec->fingerprint = *fingerprint;
  // The disks the source is on, recorded as a scan records them.
  if (auto disks = physical_disk_identity(*spec, **topology)) spec->disks = *disks;
  auto row = find_row(*reader, spec, options->id);
  if (!row) return fail(row.error());

  ReconstructionServices services = default_reconstruction_services();
  services.reverify_cached_source = reopen_volume;
  const ScanControlPtr lane = ScanControl::create();

  auto session = start_reconstruction_search(*row, lane, nullptr, services);
  {
    JsonLine line;
    line.begin_object().field("step", "search");
    if (session) {
      line.key("report").record(
          [&](engine::JsonOut& o) { app::write_reconstruction_report(o, (*session)->report); });
    } else {
      line.field("error", session.error());
    }
    line.end_object().print();
  }
  std::fflush(stdout);
  if (!session) return 0;
  if (options->wait) wait_for_input_line();
  for (const std::string& id : options->previews) {
    auto preview = preview_reconstruction_hypothesis(**session, *row, id, nullptr, services);
    JsonLine line;
    line.begin_object().field("step", "preview").field("id", id);
    if (preview) {
      line.key("preview").record(
          [&](engine::JsonOut& o) { app::write_hypothesis_preview(o, *preview); });
    } else {
      line.field("error", preview.error());
    }
    line.end_object().print();
  }
  if (options->compare) {
    const auto& [left, right] = *options->compare;
    auto comparison =
        compare_reconstruction_hypotheses(**session, *row, left, right, nullptr, services);
    JsonLine line;
    line.begin_object().field("step", "compare").field("left", left).field("right", right);
    if (comparison) {
      line.key("comparison").record([&](engine::JsonOut& o) {
        app::write_reconstruction_comparison(o, *comparison);
      });
    } else {
      line.field("error", comparison.error());
    }
    line.end_object().print();
  }
  return 0;
}

const Registrar reg{{"reconstruct", USAGE, run}};

}  // namespace
}  // namespace kld::inspect
