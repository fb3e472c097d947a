/*
 * Asks the user what to do about an output file that already exists, and turns the answer into a
 * policy for the engine. A worker posts a task to the host, which shows the box, and blocks on a
 * future until an answer comes or all holders of the pending answer are gone. Every unclear
 * outcome, including a closed box, counts as skip, so nothing is overwritten without that button.
 */
#include "app/shell/file_conflict.h"

#include <atomic>
#include <future>
#include <memory>
#include <utility>

#include "app/shell/display_path.h"

namespace kld::app {

namespace {

// The answer the waiting worker gets: the first one given, or "closed" when
// every holder (the posted task, the open box) is gone without one.
class PendingAnswer {
 public:
  std::future<QuestionAnswer> future() { return promise_.get_future(); }
  void give(QuestionAnswer answer) {
    // Only the first caller gets through; a second set_value on the same promise would throw.
    if (!given_.exchange(true)) promise_.set_value(std::move(answer));
  }
  // Releases the waiting worker when the task or box is dropped unanswered; after a real answer it
  // does nothing.
  ~PendingAnswer() { give(std::nullopt); }

 private:
  std::promise<QuestionAnswer> promise_;
  std::atomic<bool> given_{false};
};

}  // namespace

QuestionBox file_conflict_box(std::string_view path) {
  std::string text = "A file already exists:\n" + to_display_path(path) +
                     "\n\nKeep both creates a new filename. Overwrite replaces the existing file "
                     "only after the new output passes verification. Skip keeps the existing "
                     "file. If standard Yes/No/Cancel buttons appear, Yes keeps both; No or "
                     "Cancel skips.";
  return QuestionBox{
      std::string(FILE_CONFLICT_TITLE),
      std::move(text),
      {std::string(KEEP_BOTH_BUTTON), std::string(OVERWRITE_BUTTON), std::string(SKIP_BUTTON)}};
}

int file_conflict_answer(const QuestionAnswer& answer) {
  if (!answer) return FILE_CONFLICT_SKIP;
  // "Yes" comes from standard buttons, as the box text explains; "No" and "Cancel" fall through to
  // skip.
  if (*answer == KEEP_BOTH_BUTTON || *answer == "Yes") return FILE_CONFLICT_KEEP_BOTH;
  if (*answer == OVERWRITE_BUTTON) return FILE_CONFLICT_OVERWRITE;
  return FILE_CONFLICT_SKIP;
}

// Blocks until answered, so it must not run on the thread that has to run the posted task.
int ask_file_conflict(ShellHost& host, std::string_view path) {
  auto pending = std::make_shared<PendingAnswer>();
  auto answer = pending->future();
  host.post_main([&host, box = file_conflict_box(path), pending]() mutable {
    host.show_question(std::move(box),
                       [pending](QuestionAnswer given) { pending->give(std::move(given)); });
  });
  // Only the host holds it now: dropping the box unanswered closes it.
  pending.reset();
  // With a reference still held here, a dropped box would never end this wait.
  return file_conflict_answer(answer.get());
}

engine::AskExistingFile ask_existing_file(ShellHost& host) {
  // Keeps a reference to the host, which must outlive the returned function.
  return [&host](const std::string& existing_path) {
    switch (ask_file_conflict(host, existing_path)) {
      case FILE_CONFLICT_KEEP_BOTH:
        return engine::ExistingFilePolicy::Rename;
      case FILE_CONFLICT_OVERWRITE:
        return engine::ExistingFilePolicy::Overwrite;
      default:
        return engine::ExistingFilePolicy::Skip;
    }
  };
}

std::optional<std::string> file_conflict_button(std::string_view word) {
  if (word == "keep") return std::string(KEEP_BOTH_BUTTON);
  if (word == "overwrite") return std::string(OVERWRITE_BUTTON);
  if (word == "skip") return std::string(SKIP_BUTTON);
  return std::nullopt;
}

}  // namespace kld::app
