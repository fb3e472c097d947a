/*
 * Forwards the shell's requests to a GTK window through tasks queued on the main loop. attach
 * supplies the window pointer, which the queued tasks check when they run, and an atomic open flag
 * that other threads can read. Emitting, closing and showing a message return once their task is
 * queued, while the choosers block their caller on a future until the main loop delivers a result.
 * A question reports through a callback, with button positions serving as GTK response ids.
 */
#include "app/window/window_shell_host.h"

#include <future>
#include <memory>
#include <utility>

namespace kld::window {

namespace {

// True while the calling thread owns the default main context, as the thread running the GTK loop
// does.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

GtkWindow* parent_of(WindowHost* window) {
  return window != nullptr ? window->gtk_window() : nullptr;
}

}  // namespace

// Negative responses are GTK's own, such as a closed dialog. With two buttons, 1 gives the second
// label, while 2 or -4 gives none.
kld::app::QuestionAnswer question_response(const kld::app::QuestionBox& box, int response) {
  if (response < 0 || static_cast<std::size_t>(response) >= box.buttons.size()) {
    return std::nullopt;
  }
  return box.buttons[static_cast<std::size_t>(response)];
}

void WindowShellHost::attach(WindowHost* window) {
  window_ = window;
  // A snapshot: if the window closes later, the flag keeps its value until the next attach.
  window_open_ = window != nullptr && window->is_open();
}

void WindowShellHost::post_main(std::function<void()> task) {
  WindowHost::post_task(std::move(task));
}

// True means the event was queued, not delivered: the window may close before the task runs, and
// the event is then dropped.
bool WindowShellHost::emit(std::string_view event, std::string_view json_payload) {
  if (!window_open_) return false;
  // The views may dangle by the time the task runs, so it owns copies.
  WindowHost::post_task([this, event = std::string(event), payload = std::string(json_payload)] {
    if (window_ != nullptr && window_->is_open()) window_->emit(event, payload);
  });
  return true;
}

void WindowShellHost::destroy_main_window() {
  WindowHost::post_task([this] {
    if (window_ != nullptr) window_->close();
  });
}

std::optional<std::string> WindowShellHost::pick(bool directory, std::string_view title) {
  // Waiting here on the main thread would block the loop that has to run the task below, and the
  // future would never be ready.
  if (on_main_thread()) return std::nullopt;
  // Shared because both the queued task and the chooser's callback need the promise after this
  // scope hands it on.
  auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = chosen->get_future();
  WindowHost::post_task([this, chosen, directory, title = std::string(title)] {
    if (window_ == nullptr) {
      chosen->set_value(std::nullopt);
      return;
    }
    PickRequest request;
    request.directory = directory;
    request.title = title;
    window_->pick(request, [chosen](PickResult result) {
      // A failed or empty result becomes none; of several paths only the first is returned.
      if (result && !result->empty()) {
        chosen->set_value(result->front());
      } else {
        chosen->set_value(std::nullopt);
      }
    });
  });
  return answer.get();
}

std::optional<std::string> WindowShellHost::pick_file(std::string_view title) {
  return pick(false, title);
}

std::optional<std::string> WindowShellHost::pick_folder(std::string_view title) {
  return pick(true, title);
}

void WindowShellHost::show_message(std::string_view title, std::string_view text) {
  WindowHost::post_task([this, title = std::string(title), text = std::string(text)] {
    GtkWidget* dialog =
        gtk_message_dialog_new(parent_of(window_), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // Nobody waits for this box, so any response simply destroys it.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  });
}

void WindowShellHost::show_question(kld::app::QuestionBox box,
                                    std::function<void(kld::app::QuestionAnswer)> answered) {
  struct Open {
    kld::app::QuestionBox box;
    std::function<void(kld::app::QuestionAnswer)> answered;
  };
  // The text goes in as an argument of "%s", never as markup.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent_of(window_),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", box.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
  for (std::size_t i = 0; i < box.buttons.size(); ++i) {
    // The button's index is its response id, which lets question_response map it back to the
    // label.
    gtk_dialog_add_button(GTK_DIALOG(dialog), box.buttons[i].c_str(), static_cast<gint>(i));
  }
  // Moved only now, since the text, title and labels were read from box above.
  auto* open = new Open{std::move(box), std::move(answered)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto* o = static_cast<Open*>(data);
        // Answered once: destroying the box below releases `o` unanswered.
        auto answer = std::exchange(o->answered, nullptr);
        if (answer) answer(question_response(o->box, response));
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      open,
      +[](gpointer data, GClosure*) {
        auto* o = static_cast<Open*>(data);
        // A box destroyed without an answer (its window went) still answers.
        if (o->answered) o->answered(std::nullopt);
        // The single release of the state, reached whether or not a button was pressed.
        delete o;
      },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
}

}  // namespace kld::window
