#include "zephrin/fs/probe.h"

#include <algorithm>

#include "base/diag.h"

namespace zephrin::fs {

ProbeReport probe_filesystems(std::span<const FileSystemProbe* const> probes,
                              const zephrin::block::BlockSource& source) {
  ProbeReport report;
  for (const FileSystemProbe* probe : probes) {
    if (probe == nullptr) continue;
    auto match = probe->probe(source);
    if (!match) {
      kld::base::diag_event(
          kld::base::Level::Warn, "zephrin_fs::probe", "probe failed",
          {{"filesystem", to_string(probe->kind())}, {"error", match.error().message()}});
      continue;
    }
    report.matches.push_back(std::move(*match));
  }
  std::stable_sort(
      report.matches.begin(), report.matches.end(),
      [](const ProbeMatch& a, const ProbeMatch& b) { return a.confidence > b.confidence; });
  if (!report.matches.empty() && report.matches.front().confidence >= PROBE_BEST_CONFIDENCE) {
    report.best = report.matches.front();
  }
  return report;
}

}  // namespace zephrin::fs
