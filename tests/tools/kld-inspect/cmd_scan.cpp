// kld-inspect scan SOURCE [--mode MODE] [--formats F,...] [--usn] [--phases]
// [--save FILE.kldscan]:
// one scan as the program runs it, published into a session's result store;
// one line per stored row {"id","path","name","size","origin","deleted",
// "status","category","volume","directory","object","journal_name",
// "journal_path","journal_reference"} (the object id's text; the journal
// members null without journal evidence), then {"summary":{"state","phase",
// "candidates","note","bytes_read"}}. --phases first prints {"phase": message} for each
// phase message the scan published, in order. A failed scan also prints its
// sentence on standard error and exits 1. --save then saves the session as
// a session cache and prints {"cache":{...}} (session_save.h).
#include <cstdio>

#include "engine/cache/cache_predicates.h"
#include "engine/records/scan_outcome.h"
#include "engine/scan/scan_driver.h"
#include "engine/scan/scan_mode.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/source_open.h"
#include "engine/usn/usn_scan_phase.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/json_line.h"
#include "tests/tools/kld-inspect/scan_rows.h"
#include "tests/tools/kld-inspect/session_save.h"

namespace kld::inspect {

namespace {

constexpr std::string_view USAGE =
    "usage: kld-inspect scan SOURCE [--mode MODE] [--formats F,...] [--usn] [--phases] [--save "
    "FILE.kldscan]";

// The publisher, and the phase messages it was handed.
class RecordingPublisher final : public kld::engine::ScanSink {
 public:
  explicit RecordingPublisher(kld::engine::ScanProgressSink& inner) : inner_(inner) {}
  void publish(kld::engine::ScanProgressUpdate update) override {
    if (const auto* p = std::get_if<kld::engine::ScanProgress>(&update))
      if (messages.empty() || messages.back() != p->message) messages.push_back(p->message);
    inner_.publish(std::move(update));
  }
  std::vector<std::string> messages;

 private:
  kld::engine::ScanProgressSink& inner_;
};

using kld::engine::SourceSpec;

std::expected<SourceSpec, std::string> spec_of(const std::string& path) {
  if (path.starts_with("/dev/")) {
    SourceSpec spec;
    spec.path = path;
    return spec;
  }
  // A container named like a RAW image stays a RAW path, refused as one.
  if (!kld::engine::has_raw_image_extension(path))
    if (auto image = register_image_source(path)) return std::move(*image);
  return kld::engine::open_raw_image_file(path);
}

int run(std::span<const std::string> args) {
  std::vector<std::string> flagged;
  const auto flags = take_flags(args, {"--usn", "--phases"}, flagged);
  std::optional<std::string> mode_text;
  std::optional<std::string> formats;
  std::vector<std::string> valued;
  std::vector<std::string> rest;
  if (!take_value(flagged, "--mode", mode_text, valued)) return fail(USAGE);
  std::optional<std::string> save;
  std::vector<std::string> saving;
  if (!take_value(valued, "--formats", formats, saving)) return fail(USAGE);
  if (!take_value(saving, "--save", save, rest)) return fail(USAGE);
  if (rest.size() != 1 || rest[0].starts_with("--")) return fail(USAGE);

  auto mode = kld::engine::parse_scan_mode(mode_text.value_or("quick"));
  if (!mode) return fail(mode.error());
  kld::engine::ScanSettings settings = kld::engine::default_scan_settings();
  settings.usn_journal = flags[0];
  if (formats) {
    std::string_view list = *formats;
    while (!list.empty()) {
      const auto comma = list.find(',');
      settings.formats.emplace_back(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  auto spec = spec_of(rest[0]);
  if (!spec) return fail(spec.error());

  auto session = std::make_shared<kld::engine::LiveScanSession>();
  session->state.session = 1;
  session->state.state = "scanning";
  const auto control = kld::engine::ScanControl::create();
  kld::engine::ScanProgressSink publisher(session, 1, control);
  RecordingPublisher sink(publisher);
  kld::engine::ScanEnvironment env;
  env.probes.next_primary_partition = kld::engine::next_primary_partition;
  env.gate.verify_session_source = kld::engine::verify_session_source;
  env.journal = kld::engine::usn_scan_steps();

  const auto result = kld::engine::run_scan(*spec, *mode, settings, control, sink, env);
  const auto final_state = kld::engine::scan_final_state(
      result, {publisher.limit_raised(), control->state() == kld::engine::RunState::Cancelled,
               control->read_failures()});

  if (flags[1]) {
    for (const std::string& m : sink.messages) {
      JsonLine line;
      if (!line.begin_object().field("phase", m).end_object().print()) return 1;
    }
  }
  const auto guard = session->mutex.lock();
  const kld::store::ResultStore& rows = *session->store;
  for (std::size_t n = 0; n < rows.size(); ++n)
    if (!print_scan_row(rows[n])) return 1;
  JsonLine summary;
  summary.begin_object()
      .key("summary")
      .begin_object()
      .field("state", final_state.state)
      .field("phase", session->state.phase)
      .field("candidates", static_cast<std::uint64_t>(rows.size()))
      .field("note", final_state.message)
      .field("bytes_read", control->bytes_read())
      .end_object()
      .end_object();
  if (!summary.print()) return 1;
  if (!result) return fail(result.error());
  if (save) {
    session->state.state = final_state.state;
    session->state.message = final_state.message;
    return save_scanned_session(*save, mode_text.value_or("quick"), session->state, rows);
  }
  return 0;
}

const Registrar reg{
    {"scan", "scan SOURCE [--mode MODE] [--formats F,...] [--usn] [--phases] [--save FILE.kldscan]",
     run}};

}  // namespace
}  // namespace kld::inspect
