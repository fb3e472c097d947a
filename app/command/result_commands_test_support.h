// A dispatcher over a fresh application state for the command tests: rows
// put into the result store as a finished scan leaves them, calls answered
// synchronously, notifications recorded.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/command/dispatcher.h"
#include "app/shell/scan_start_test_support.h"
#include "app/shell/shell_host.h"
#include "engine/store/store_test_support.h"

namespace kld::app::testing {

struct CommandHarness {
  HeadlessShellHost host;
  std::shared_ptr<RecordingDisplay> display = std::make_shared<RecordingDisplay>();
  std::shared_ptr<CompletionNotifications> notifications =
      std::make_shared<CompletionNotifications>();
  AppState app = app_state_new();
  Dispatcher dispatcher;

  explicit CommandHarness(
      const kld::platform::DiskTopology* topology = &kld::platform::system_disk_topology())
      : dispatcher(CommandContext{app, &host, notifications, display.get(), topology}) {
    app->state.session = 1;
  }

  // Replaces the store with these rows (each with the SourceSpec given) as
  // a settled session.
  void set_rows(std::vector<store::CandidateEntry> rows) {
    auto store = store::ResultStore::index_candidates(std::move(rows), nullptr);
    ASSERT_TRUE(store) << store.error().message();
    auto guard = app->mutex.lock();
    app->store = std::make_shared<store::ResultStore>(std::move(*store));
    app->state.state = "completed";
  }

  CommandReply call(std::string_view name, std::string_view args) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<CommandReply> got;
    const bool handled = dispatcher.dispatch_command(name, args, [&](CommandReply r) {
      std::lock_guard lock(m);
      got = std::move(r);
      cv.notify_all();
    });
    if (!handled) return CommandReply::error(command_not_found_text(name));
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return got.has_value(); });
    return std::move(*got);
  }

  // The stamp of the settled session as its JSON record.
  std::string stamp_json() {
    auto guard = app->mutex.lock();
    return fmt::format(R"({{"session":{},"revision":{},"count":{}}})", app->state.session,
                       app->state.candidate_revision, app->store->size());
  }
};

inline store::CandidateEntry file_entry(std::uint64_t n, std::string name,
                                        std::vector<std::string> folders = {"Original Structure"},
                                        std::string size = "100") {
  auto row =
      store::testing::plain_row(store::testing::id_text(n), std::move(name), std::move(size));
  row.folders = std::move(folders);
  auto e = store::testing::entry_of(std::move(row));
  e.spec = std::make_shared<const engine::SourceSpec>();
  return e;
}

// A row known from the change journal only.
inline store::CandidateEntry journal_only_entry(std::uint64_t n, std::string name,
                                                std::vector<std::string> folders = {
                                                    "Original Structure"}) {
  auto e = file_entry(n, name, std::move(folders));
  auto evidence = std::make_shared<engine::JournalNameEvidence>();
  evidence->name = name;
  auto marks = std::make_shared<store::JournalNameDisplay>();
  marks->evidence = evidence;
  marks->journal_only = true;
  e.row.journal_name = marks;
  return e;
}

inline std::string ok_text(const CommandReply& r) { return r.ok ? r.text : "error: " + r.text; }

}  // namespace kld::app::testing
