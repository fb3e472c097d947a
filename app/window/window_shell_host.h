// The shell's host in the windowed program: main-thread tasks on the
// toolkit's loop, events to the page of the window, and the native message
// and question boxes. Callable from any thread; what touches the window runs
// on the main loop, and finds nothing to touch once the window is gone.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/shell_host.h"
#include "app/window/window_host.h"

namespace kld::window {

class WindowShellHost final : public kld::app::ShellHost {
 public:
  // On the main thread: the window whose page hears events (none: the
  // window is gone, events are dropped and dialogs have no parent).
  void attach(WindowHost* window);

  void post_main(std::function<void()> task) override;
  bool emit(std::string_view event, std::string_view json_payload) override;
  bool has_main_window() const override { return window_open_.load(); }
  // The window is frameless and draws its own corners: nothing to change.
  void style_main_window() override {}
  void destroy_main_window() override;
  // A native chooser, waited for; from the main thread itself it answers
  // none, since the loop that would run the chooser is the caller's.
  std::optional<std::string> pick_file(std::string_view title) override;
  std::optional<std::string> pick_folder(std::string_view title) override;
  void show_message(std::string_view title, std::string_view text) override;
  void show_question(kld::app::QuestionBox box,
                     std::function<void(kld::app::QuestionAnswer)> answered) override;

 private:
  std::optional<std::string> pick(bool directory, std::string_view title);

  // Read and written on the main thread only.
  WindowHost* window_ = nullptr;
  std::atomic<bool> window_open_{false};
};

// The box's button that `response` names, or none when the box was closed
// without one.
kld::app::QuestionAnswer question_response(const kld::app::QuestionBox& box, int response);

}  // namespace kld::window
