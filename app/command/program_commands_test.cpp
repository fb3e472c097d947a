#include "app/command/program_commands.h"

#include <gtest/gtest.h>

#include <vector>

namespace kld::app {
namespace {

class RecordingDisplay final : public kld::platform::NotificationDisplay {
 public:
  void show(std::string, std::string, std::function<bool()>) override { ++shown; }
  void remove() override { ++removed; }
  int shown = 0;
  int removed = 0;
};

CommandReply call(Dispatcher& d, std::string_view name, std::string_view args) {
  CommandReply got;
  EXPECT_TRUE(d.dispatch_command(name, args, [&](CommandReply r) { got = std::move(r); }));
  return got;
}

TEST(Dispatcher, CompletionNotificationSettings) {
  RecordingDisplay display;
  auto notifications = std::make_shared<CompletionNotifications>();
  Dispatcher d(CommandContext{app_state_new(), nullptr, notifications, &display});
  wire_program_commands(d);
  struct Case {
    const char* args;
    std::size_t language;
    bool enabled;
  };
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

}  // namespace
}  // namespace kld::app
