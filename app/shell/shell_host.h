// What the shell asks of the window host: tasks run on the main thread,
// events sent to the front end, the main window and the native dialogs. The
// windowed program implements it over its toolkit; HeadlessShellHost serves
// the tests and the command driver.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kld::app {

// A message box asking the user to choose: a warning with the buttons in
// order, the text plain (never markup).
struct QuestionBox {
  std::string title;
  std::string text;
  std::vector<std::string> buttons;
  bool operator==(const QuestionBox&) const = default;
};
// The pressed button's text, a standard answer ("Yes", "No", "Cancel", "Ok")
// where the system shows those instead, or none when the box was closed.
using QuestionAnswer = std::optional<std::string>;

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
  // On the main thread: shows the box and returns at once; `answered` is
  // called once, on the main thread, when the box is closed.
  virtual void show_question(QuestionBox box, std::function<void(QuestionAnswer)> answered) = 0;
};

// Records what the shell asked for; tasks wait until run_main_tasks(). Tasks
// and questions may come from any thread.
class HeadlessShellHost final : public ShellHost {
 public:
  struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
  };

  void post_main(std::function<void()> task) override {
    // Notified under the lock: the host may go as soon as its task ran.
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    queued_.notify_all();
  }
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
  // Answers with the set answer at once, or keeps the box open for
  // close_question() when told to hold.
  void show_question(QuestionBox box, std::function<void(QuestionAnswer)> answered) override {
    QuestionAnswer answer;
    {
      std::lock_guard lock(mutex_);
      questions_.push_back(std::move(box));
      if (hold_questions_) {
        open_questions_.push_back(std::move(answered));
        return;
      }
      answer = question_answer_;
    }
    answered(std::move(answer));
  }

  // Runs the queued tasks, those they queue included.
  void run_main_tasks() {
    while (auto task = take_task()) (*task)();
  }
  // Waits until a task is queued, then runs the queue as run_main_tasks().
  void wait_and_run_main_tasks() {
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [&] { return !tasks_.empty(); });
    }
    run_main_tasks();
  }
  // The answer every question gets (none: the box closed); by default none.
  void set_question_answer(QuestionAnswer answer) {
    std::lock_guard lock(mutex_);
    question_answer_ = std::move(answer);
  }
  // Questions stay open until close_question().
  void hold_questions(bool hold) {
    std::lock_guard lock(mutex_);
    hold_questions_ = hold;
  }
  // Closes the oldest open question with `answer`; false when none is open.
  bool close_question(QuestionAnswer answer) {
    std::function<void(QuestionAnswer)> answered;
    {
      std::lock_guard lock(mutex_);
      if (open_questions_.empty()) return false;
      answered = std::move(open_questions_.front());
      open_questions_.pop_front();
    }
    answered(std::move(answer));
    return true;
  }
  std::vector<QuestionBox> questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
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
  std::optional<std::function<void()>> take_task() {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return std::nullopt;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }
  std::optional<std::string> next_answer() {
    if (answers_.empty()) return std::nullopt;
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }
  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> tasks_;
  std::vector<QuestionBox> questions_;
  std::deque<std::function<void(QuestionAnswer)>> open_questions_;
  QuestionAnswer question_answer_;
  bool hold_questions_ = false;
  std::vector<Event> events_;
  std::deque<std::optional<std::string>> answers_;
  std::vector<std::pair<std::string, std::string>> messages_;
  bool window_ = true;
  int styled_ = 0;
};

}  // namespace kld::app
