/*
 * Runs three commands through a fully wired dispatcher and checks both the reply text and the
 * state left behind. Jobs and reports are put into the app state directly under its lock, while
 * the commands go in by name with JSON arguments. Each test builds its own state and dispatcher,
 * so nothing carries over between them.
 */
#include "app/command/program_commands.h"

#include <gtest/gtest.h>

#include <vector>

namespace kld::app {
namespace {

// Stands in for the desktop's notifier by counting calls; what would be shown is dropped.
class RecordingDisplay final : public kld::platform::NotificationDisplay {
 public:
  void show(std::string, std::string, std::function<bool()>) override { ++shown; }
  void remove() override { ++removed; }
  int shown = 0;
  int removed = 0;
};

// Works for commands that reply before dispatch_command returns: the callback writes to the local
// `got` by reference, and a later reply would arrive after it is gone.
CommandReply call(Dispatcher& d, std::string_view name, std::string_view args) {
  CommandReply got;
  EXPECT_TRUE(d.dispatch_command(name, args, [&](CommandReply r) { got = std::move(r); }));
  return got;
}

TEST(Dispatcher, CompletionNotificationSettings) {
  // Declared before the dispatcher, whose context holds a plain pointer to it, so it is destroyed
  // after the dispatcher.
  RecordingDisplay display;
  auto notifications = std::make_shared<CompletionNotifications>();
  Dispatcher d(CommandContext{app_state_new(), nullptr, notifications, &display});
  wire_program_commands(d);
  struct Case {
    const char* args;
    std::size_t language;
    bool enabled;
  };
  // The cases run in order against one settings object: the second and third depend on the 8 that
  // "de" left behind. Codes match by case, so "id" gives 15 while "ID" falls back to 0.
  const Case cases[] = {
      {R"({"enabled":true,"language":"de"})", 8, true},
      // No language keeps the stored one.
      {R"({"enabled":true})", 8, true},
      {R"({"enabled":true,"language":null})", 8, true},
      // Sixteen codes; any other, Portuguese among them, is English.
      {R"({"enabled":true,"language":"zh-Hant"})", 2, true},
      {R"({"enabled":true,"language":"pt"})", 0, true},
      {R"({"enabled":true,"language":"ID"})", 0, true},
      {R"({"enabled":false,"language":"id"})", 15, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(call(d, "set_completion_notifications", c.args), CommandReply::value("null"));
    EXPECT_EQ(notifications->language.load(), c.language);
    EXPECT_EQ(notifications->enabled.load(), c.enabled);
  }
  EXPECT_GE(display.removed, 1);  // switching off removes what is shown
  EXPECT_EQ(call(d, "set_completion_notifications", R"({"language":"de"})"),
            CommandReply::error("invalid args `enabled` for command "
                                "`set_completion_notifications`: command "
                                "set_completion_notifications missing required key enabled"));
}

TEST(Dispatcher, AcquisitionStatusAnswersOnlyItsJob) {
  const AppState app = app_state_new();
  Dispatcher d(CommandContext{app, nullptr, nullptr, nullptr});
  wire_program_commands(d);
  const CommandReply changed = CommandReply::error("Acquisition job changed");
  EXPECT_EQ(call(d, "acquisition_status", R"({"ticket":"1"})"), changed);
  {
    auto guard = lock_app(*app);
    ASSERT_TRUE(guard);
    AcquisitionJob job;
    job.status.ticket = "2";
    job.status.path = "/mnt/other/disk.kld.img";
    job.status.state = "running";
    // An empty object rather than null, which is why the expected reply ends in "progress":{}.
    job.status.progress = engine::JsonValue(engine::JsonValue::Object{});
    app->acquisition_job = std::move(job);
  }
  EXPECT_EQ(call(d, "acquisition_status", R"({"ticket":"1"})"), changed);
  // Equal to the job's ticket as a number but not as text, so it is refused like any other ticket.
  EXPECT_EQ(call(d, "acquisition_status", R"({"ticket":"02"})"), changed);
  EXPECT_EQ(call(d, "acquisition_status", R"({"ticket":"2"})"),
            CommandReply::value(R"({"ticket":"2","path":"/mnt/other/disk.kld.img","state":)"
                                R"("running","stop":null,"error":"","progress":{}})"));
}

TEST(Dispatcher, PartitionReportIsDroppedByItsOwnTicketOnly) {
  const AppState app = app_state_new();
  Dispatcher d(CommandContext{app, nullptr, nullptr, nullptr});
  wire_program_commands(d);
  // No report at all: still null.
  EXPECT_EQ(call(d, "discard_partition_report", R"({"ticket":"5"})"), CommandReply::value("null"));
  {
    auto guard = lock_app(*app);
    ASSERT_TRUE(guard);
    app->partition_report.emplace();
    app->partition_report->ticket = 5;
  }
  // Takes the lock for the length of one check, so no guard is held while the commands run.
  auto kept = [&] {
    auto guard = lock_app(*app);
    return guard && app->partition_report.has_value();
  };
  // A ticket that does not match still answers null, so only the state can show that the report
  // survived.
  for (const char* other : {R"({"ticket":"05"})", R"({"ticket":"6"})", R"({"ticket":" 5"})"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(call(d, "discard_partition_report", other), CommandReply::value("null"));
    EXPECT_TRUE(kept());
  }
  EXPECT_EQ(call(d, "discard_partition_report", R"({"ticket":"5"})"), CommandReply::value("null"));
  EXPECT_FALSE(kept());
}

}  // namespace
}  // namespace kld::app
