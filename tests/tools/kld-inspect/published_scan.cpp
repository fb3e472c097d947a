#include "tests/tools/kld-inspect/published_scan.h"

#include "engine/cache/cache_predicates.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/source_open.h"
#include "engine/usn/usn_scan_phase.h"
#include "tests/tools/kld-inspect/inspect.h"

namespace kld::inspect {

namespace {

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

}  // namespace

std::expected<kld::engine::SourceSpec, std::string> scan_source_spec(const std::string& path) {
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
  if (formats) settings.formats = format_list(*formats);
  return settings;
}

kld::engine::ScanEnvironment program_scan_environment() {
  kld::engine::ScanEnvironment env;
  env.probes.next_primary_partition = kld::engine::next_primary_partition;
  env.gate.verify_session_source = kld::engine::verify_session_source;
  env.journal = kld::engine::usn_scan_steps();
  return env;
}

PublishedScan run_published_scan(const kld::engine::SourceSpec& spec, kld::engine::ScanMode mode,
                                 const kld::engine::ScanSettings& settings,
                                 const kld::engine::ScanEnvironment& env) {
  auto session = std::make_shared<kld::engine::LiveScanSession>();
  session->state.session = 1;
  session->state.state = "scanning";
  const auto control = kld::engine::ScanControl::create();
  kld::engine::ScanProgressSink publisher(session, 1, control);
  RecordingPublisher sink(publisher);
  auto result = kld::engine::run_scan(spec, mode, settings, control, sink, env);
  auto final_state = kld::engine::scan_final_state(
      result, {publisher.limit_raised(), control->state() == kld::engine::RunState::Cancelled,
               control->read_failures()});
  return {session, control, std::move(result), std::move(final_state), std::move(sink.messages)};
}

}  // namespace kld::inspect
