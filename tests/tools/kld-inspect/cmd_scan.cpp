// kld-inspect scan SOURCE --mode ext [--partition N] [--formats F,...] [--phases]:
// the metadata-only EXT evidence scan (mode code 0, or 1 with partition N)
// through the same driver and publisher; the same lines, and the summary
// also carries the scan state's "message" and the outcome's "limit_message".
//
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
#include "engine/ext/review/ext_evidence_scan.h"
#include "engine/records/scan_outcome.h"
#include "engine/scan/scan_driver.h"
#include "engine/scan/scan_mode.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/source_open.h"
#include "engine/usn/usn_scan_phase.h"
#include "tests/tools/kld-inspect/ext_evidence_spec.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/inspect_topology.h"
#include "tests/tools/kld-inspect/json_line.h"
#include "tests/tools/kld-inspect/published_scan.h"
#include "tests/tools/kld-inspect/scan_rows.h"
#include "tests/tools/kld-inspect/session_save.h"

namespace kld::inspect {

namespace {

constexpr std::string_view USAGE =
    "usage: kld-inspect scan SOURCE [--mode MODE] [--formats F,...] [--usn] [--phases] [--save "
    "FILE.kldscan]";

using kld::engine::SourceSpec;

bool print_phases(const std::vector<std::string>& messages) {
  for (const std::string& m : messages) {
    JsonLine line;
    if (!line.begin_object().field("phase", m).end_object().print()) return false;
  }
  return true;
}

// The EXT evidence road: it publishes no row, so only the summary follows
// the phases.
int run_ext_mode(std::span<const std::string> args, kld::engine::ScanSettings settings,
                 bool phases) {
  std::vector<std::string> rest;
  auto partition = take_partition_option(args, rest);
  if (!partition) return fail(partition.error());
  if (rest.size() != 1 || rest[0].starts_with("--")) return fail(USAGE);
  kld::engine::ScanMode mode;
  mode.code = *partition ? kld::engine::ScanModeCode::ExtPartition
                         : kld::engine::ScanModeCode::ExtWholeImage;
  mode.parameter = partition->value_or(0);
  auto spec = ext_evidence_source(rest[0]);
  if (!spec) return fail(spec.error());
  kld::engine::ScanEnvironment env;
  kld::engine::ext::register_ext_evidence_scan(env);
  const PublishedScan scan = run_published_scan(*spec, mode, settings, env);
  const auto& [session, control, result, final_state, messages] = scan;
  if (phases && !print_phases(messages)) return 1;
  const auto guard = session->mutex.lock();
  JsonLine summary;
  summary.begin_object()
      .key("summary")
      .begin_object()
      .field("state", final_state.state)
      .field("phase", session->state.phase)
      .field("candidates", static_cast<std::uint64_t>(session->store->size()))
      .field("note", final_state.message)
      .field("message", session->state.message)
      .key("limit_message");
  if (result && result->limit_message) {
    summary.value(*result->limit_message);
  } else {
    summary.null();
  }
  summary.field("bytes_read", control->bytes_read()).end_object().end_object();
  if (!summary.print()) return 1;
  if (!result) return fail(result.error());
  return 0;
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
  // The EXT road publishes no row, so there is nothing to save: a --save is left
  // among the arguments and refused by the usage check.
  if (mode_text == "ext") return run_ext_mode(saving, scan_settings_of(formats), flags[1]);
  if (!take_value(saving, "--save", save, rest)) return fail(USAGE);
  if (rest.size() != 1 || rest[0].starts_with("--")) return fail(USAGE);

  auto mode = kld::engine::parse_scan_mode(mode_text.value_or("quick"));
  if (!mode) return fail(mode.error());
  kld::engine::ScanSettings settings = scan_settings_of(formats);
  settings.usn_journal = flags[0];
  auto spec = scan_source_spec(rest[0]);
  if (!spec) return fail(spec.error());

  auto topology = inspect_topology();
  if (!topology) return fail(topology.error());
  const kld::engine::ScanEnvironment env = program_scan_environment(**topology);
  const PublishedScan scan = run_published_scan(*spec, *mode, settings, env);
  const auto& [session, control, result, final_state, messages] = scan;
  if (flags[1] && !print_phases(messages)) return 1;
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

const Registrar reg{{"scan",
                     "scan SOURCE [--mode MODE] [--formats F,...] [--usn] [--phases] "
                     "[--save FILE.kldscan]; "
                     "scan SOURCE --mode ext [--partition N] [--formats F,...] [--phases]",
                     run}};

}  // namespace
}  // namespace kld::inspect
