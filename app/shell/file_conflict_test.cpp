/*
 * Checks the question about an existing output file from both ends: the box's wording and the code
 * each answer maps to, then the round trip in which a worker asks and the test thread runs the
 * host's main tasks. The test thread has to play the main thread, because the asking worker blocks
 * until the box is answered, closed or dropped. Results are read only after the worker has been
 * joined.
 */
#include "app/shell/file_conflict.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kld::app {
namespace {

const std::string EXPECTED_TEXT =
    "A file already exists:\n/out/photo.jpg\n\nKeep both creates a new filename. Overwrite "
    "replaces the existing file only after the new output passes verification. Skip keeps the "
    "existing file. If standard Yes/No/Cancel buttons appear, Yes keeps both; No or Cancel skips.";

TEST(FileConflict, TheBoxNamesThePathAsTextAndOffersThreeButtons) {
  const QuestionBox box = file_conflict_box("/out/photo.jpg");
  EXPECT_EQ(box.title, "Recovery file already exists");
  EXPECT_EQ(box.text, EXPECTED_TEXT);
  EXPECT_EQ(box.buttons, (std::vector<std::string>{"Keep both", "Overwrite", "Skip"}));
  // Bytes that are not UTF-8 show as U+FFFD, never raw.
  EXPECT_NE(file_conflict_box("/out/a\xff.jpg").text.find("/out/a\xEF\xBF\xBD.jpg\n"),
            std::string::npos);
}

TEST(FileConflict, AnswersMapToSkipKeepBothOrOverwrite) {
  struct Case {
    QuestionAnswer answer;
    int code;
    engine::ExistingFilePolicy policy;
  };
  using P = engine::ExistingFilePolicy;
  const Case cases[] = {
      {"Keep both", 2, P::Rename}, {"Yes", 2, P::Rename},     {"Overwrite", 3, P::Overwrite},
      {"Skip", 1, P::Skip},        {"No", 1, P::Skip},        {"Cancel", 1, P::Skip},
      {"Ok", 1, P::Skip},          {"overwrite", 1, P::Skip}, {"", 1, P::Skip},
      {std::nullopt, 1, P::Skip},
  };
  // Every row is checked twice: directly, and through the host, where the code and the writer's
  // policy must agree.
  for (const Case& c : cases) {
    const std::string what = c.answer.value_or("(closed)");
    EXPECT_EQ(file_conflict_answer(c.answer), c.code) << what;
    // Through a host that answers so, from a worker, the main thread running the box.
    HeadlessShellHost host;
    host.set_question_answer(c.answer);
    int code = 0;
    // Smart appears in no row, just as 0 is no answer code, so a question that never wrote its
    // result fails the comparison.
    engine::ExistingFilePolicy policy = P::Smart;
    std::atomic<bool> done{false};
    std::jthread worker([&] {
      code = ask_file_conflict(host, "/out/photo.jpg");
      policy = ask_existing_file(host)("/out/photo.jpg");
      // Set before the wake-up task is posted; in the other order the loop could run that task,
      // still see false and wait with nothing left to wake it.
      done = true;
      host.post_main([] {});  // wakes the main loop for its last look
    });
    while (!done) host.wait_and_run_main_tasks();
    worker.join();
    EXPECT_EQ(code, c.code) << what;
    EXPECT_EQ(policy, c.policy) << what;
    const auto asked = host.questions();
    // One question comes from each of the worker's two calls.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], file_conflict_box("/out/photo.jpg"));
  }
}

TEST(FileConflict, TheMainThreadShowsTheBoxWithoutWaitingForTheAnswer) {
  HeadlessShellHost host;
  host.hold_questions(true);
  std::atomic<bool> returned{false};
  int code = 0;
  std::jthread worker([&] {
    code = ask_file_conflict(host, "/out/photo.jpg");
    returned = true;
  });
  // The task shows the box and returns while the box stays open.
  host.wait_and_run_main_tasks();
  ASSERT_EQ(host.questions().size(), 1u);
  // The box is on record but unanswered, so the worker must still be waiting.
  EXPECT_FALSE(returned);
  ASSERT_TRUE(host.close_question("Overwrite"));
  worker.join();
  EXPECT_EQ(code, 3);
}

TEST(FileConflict, ABoxTheHostDropsUnansweredSkips) {
  int code = 0;
  {
    // Locals are destroyed in reverse order: the host goes first and releases the worker, then
    // this thread joins. Declared after the host, the thread would join while its box was still
    // open and hang.
    std::jthread worker;  // joined after the host is gone
    HeadlessShellHost host;
    host.hold_questions(true);
    worker = std::jthread([&] { code = ask_file_conflict(host, "/out/photo.jpg"); });
    host.wait_and_run_main_tasks();
    ASSERT_EQ(host.questions().size(), 1u);
    // The host goes with the box still open: the worker is released.
  }
  EXPECT_EQ(code, 1);
}

TEST(FileConflict, ScriptedAnswersByWord) {
  EXPECT_EQ(file_conflict_button("keep"), "Keep both");
  EXPECT_EQ(file_conflict_button("overwrite"), "Overwrite");
  EXPECT_EQ(file_conflict_button("skip"), "Skip");
  // The words match by exact case.
  EXPECT_EQ(file_conflict_button("Keep"), std::nullopt);
  EXPECT_EQ(file_conflict_button(""), std::nullopt);
}

}  // namespace
}  // namespace kld::app
