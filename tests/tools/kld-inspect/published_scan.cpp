/*
 * Turns a path into a scan source and runs a scan over it, published into a session of its own.
 * The source is chosen by path prefix, then by extension, then by content. The scan's progress
 * passes through an observer that also collects the phase messages, and the session, control and
 * result are returned together.
 */
#include "tests/tools/kld-inspect/published_scan.h"

#include "app/shell/scan_start.h"
#include "engine/cache/cache_predicates.h"
#include "engine/sources/source_open.h"
#include "tests/tools/kld-inspect/inspect.h"

namespace kld::inspect {

std::expected<kld::engine::SourceSpec, std::string> scan_source_spec(const std::string& path) {
  // A device gets a spec with only its path set; nothing is opened here.
  if (path.starts_with("/dev/")) {
    kld::engine::SourceSpec spec;
    spec.path = path;
    return spec;
  }
  // A container named like a RAW image stays a RAW path, refused as one.
  if (!kld::engine::has_raw_image_extension(path))
    if (auto image = register_image_source(path)) return std::move(*image);
  return kld::engine::open_raw_image_file(path);
}

kld::engine::ScanSettings scan_settings_of(const std::optional<std::string>& formats) {
  kld::engine::ScanSettings settings = kld::engine::default_scan_settings();
  // Without a format list the default formats stay in force.
  if (formats) settings.formats = format_list(*formats);
  return settings;
}

kld::engine::ScanEnvironment program_scan_environment(const kld::platform::DiskTopology& topology) {
  return kld::app::system_scan_environment(topology);
}

PublishedScan run_published_scan(const kld::engine::SourceSpec& spec, kld::engine::ScanMode mode,
                                 const kld::engine::ScanSettings& settings,
                                 const kld::engine::ScanEnvironment& env) {
  auto session = std::make_shared<kld::engine::LiveScanSession>();
  session->state.session = 1;
  session->state.state = "scanning";
  const auto control = kld::engine::ScanControl::create();
  // The number 1 is the one stored in the session state above; the two must agree.
  kld::engine::ScanProgressSink publisher(session, 1, control);
  std::vector<std::string> messages;
  kld::engine::ObservedScanSink sink(publisher, [&messages](const kld::engine::ScanProgress& p) {
    // Only consecutive repeats are dropped: A, A, B, A is kept as A, B, A.
    if (messages.empty() || messages.back() != p.message) messages.push_back(p.message);
  });
  auto result = kld::engine::run_scan(spec, mode, settings, control, sink, env);
  // Must follow the scan, as it reads the limit, cancellation and read failures the run left
  // behind, and must precede the move of result below.
  auto final_state = kld::engine::scan_final_state(
      result, {publisher.limit_raised(), control->state() == kld::engine::RunState::Cancelled,
               control->read_failures()});
  return {session, control, std::move(result), std::move(final_state), std::move(messages)};
}

}  // namespace kld::inspect
