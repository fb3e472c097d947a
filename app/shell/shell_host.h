// What the shell asks of the window host: tasks run on the main thread,
// events sent to the front end, the main window and the native dialogs. The
// windowed program implements it over its toolkit; HeadlessShellHost serves
// the tests and the command driver.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kld::app {

class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Queues a task for the main thread.
  virtual void post_main(std::function<void()> task) = 0;
  // Sends an event with a JSON payload to every listener; false when the
  // host refused it.
  virtual bool emit(std::string_view event, std::string_view json_payload) = 0;
  virtual bool has_main_window() const = 0;
  // The main window's native look (square corners, no border colour); a
  // host without such controls does nothing.
  virtual void style_main_window() = 0;
  virtual void destroy_main_window() = 0;
  // Native dialogs: the chosen path, or none when cancelled.
  virtual std::optional<std::string> pick_file(std::string_view title) = 0;
  virtual std::optional<std::string> pick_folder(std::string_view title) = 0;
  virtual void show_message(std::string_view title, std::string_view text) = 0;
};

// Records what the shell asked for; tasks wait until run_main_tasks().
class HeadlessShellHost final : public ShellHost {
 public:
  struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
  };

  void post_main(std::function<void()> task) override { tasks_.push_back(std::move(task)); }
  bool emit(std::string_view event, std::string_view json_payload) override {
    events_.push_back({std::string(event), std::string(json_payload)});
    return true;
  }
  bool has_main_window() const override { return window_; }
  void style_main_window() override { ++styled_; }
  void destroy_main_window() override { window_ = false; }
  std::optional<std::string> pick_file(std::string_view) override { return next_answer(); }
  std::optional<std::string> pick_folder(std::string_view) override { return next_answer(); }
  void show_message(std::string_view title, std::string_view text) override {
    messages_.emplace_back(std::string(title), std::string(text));
  }

  // Runs the queued tasks, those they queue included.
  void run_main_tasks() {
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }
  // The dialogs answer these in order, then none.
  void queue_dialog_answer(std::optional<std::string> answer) {
    answers_.push_back(std::move(answer));
  }
  void set_main_window(bool present) { window_ = present; }

  const std::vector<Event>& events() const { return events_; }
  int styled() const { return styled_; }
  const std::vector<std::pair<std::string, std::string>>& messages() const { return messages_; }

 private:
  std::optional<std::string> next_answer() {
    if (answers_.empty()) return std::nullopt;
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }
  std::deque<std::function<void()>> tasks_;
  std::vector<Event> events_;
  std::deque<std::optional<std::string>> answers_;
  std::vector<std::pair<std::string, std::string>> messages_;
  bool window_ = true;
  int styled_ = 0;
};

}  // namespace kld::app
