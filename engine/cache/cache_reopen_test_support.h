// Saved sessions as the reopen tests need them: a quick scan of a fixture
// image by the scan driver, its rows turned into cached entries, and a pass
// over those entries in memory standing for the session cache's import.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/cache/cache_predicates.h"
#include "engine/cache/cache_revalidate.h"
#include "engine/cache/cached_entry.h"
#include "engine/scan/scan_driver.h"
#include "engine/sources/source_open.h"
#include "platform/file_test_support.h"

namespace kld::engine::testing {

using kld::platform::testing::command_output;
using kld::platform::testing::ScratchDir;
using kld::platform::testing::shell_quote;

class RecordingSink final : public ScanSink {
 public:
  void publish(ScanProgressUpdate update) override {
    if (auto* e = std::get_if<store::CandidateEntry>(&update)) rows.push_back(std::move(*e));
  }
  std::vector<store::CandidateEntry> rows;
};

inline VolumeProbes session_probes() { return VolumeProbes{next_primary_partition}; }

inline std::string fixture_path(const std::string& family, const std::string& name) {
  const char* root = std::getenv("KLD_FIXTURES");
  return std::string(root ? root : "fixtures") + "/" + family + "/" + name;
}

inline bool run(const std::string& command) {
  return command_output(command + " >/dev/null 2>&1 && echo ok").value_or("") == "ok";
}

inline Entry entry_of(const store::CandidateEntry& row) {
  Entry e;
  e.candidate = row.candidate;
  e.label = row.label;
  e.base = row.base;
  e.directory = row.directory;
  if (row.journal_evidence) e.journal_name = *row.journal_evidence;
  return e;
}

// What a save keeps of a scan: the frozen SourceSpec and the entries.
struct SavedScan {
  SourceSpec spec;
  std::vector<store::CandidateEntry> rows;
  std::vector<Entry> entries;
};

inline SavedScan save_quick_scan(const std::string& path, ScanEnvironment env = {},
                                 bool usn = false) {
  SavedScan saved;
  auto spec = open_raw_image_file(path);
  EXPECT_TRUE(spec) << (spec ? "" : spec.error());
  if (!spec) return saved;
  env.probes = session_probes();
  ScanSettings settings = default_scan_settings();
  settings.usn_journal = usn;
  RecordingSink sink;
  auto outcome =
      run_scan(*spec, ScanMode{ScanModeCode::Quick, 0}, settings, ScanControl::create(), sink, env);
  EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
  EXPECT_FALSE(sink.rows.empty());
  if (!outcome || sink.rows.empty()) return saved;
  saved.spec = *sink.rows.front().spec;
  saved.rows = std::move(sink.rows);
  for (const auto& row : saved.rows) saved.entries.push_back(entry_of(row));
  return saved;
}

// The import's pass over entries held in memory.
inline CachedEntryPass pass_over(std::vector<Entry> entries) {
  return
      [entries = std::move(entries)](
          const ScanControlPtr&, const CachedEntrySink& sink) -> std::expected<void, std::string> {
        for (Entry e : entries)
          if (auto r = sink(std::move(e)); !r) return r;
        return {};
      };
}

// The reopen fixture's disk and its saved quick scan, made once per test
// process.
inline const std::string& reopen_image() {
  static const std::string path = fixture_path("reopen", "reopen.img");
  return path;
}
inline const SavedScan& saved_reopen_scan() {
  static const SavedScan scan = save_quick_scan(reopen_image());
  return scan;
}

template <class T>
std::string outcome(const std::expected<T, std::string>& r) {
  return r ? std::string("ok") : r.error();
}

}  // namespace kld::engine::testing
