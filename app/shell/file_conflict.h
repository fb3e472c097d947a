// The question a recovery asks when an output file already exists: a
// warning box with "Keep both", "Overwrite" and "Skip", shown on the main
// thread while the asking worker waits for the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/shell/shell_host.h"
#include "engine/output/output_names.h"

namespace kld::app {

inline constexpr std::string_view FILE_CONFLICT_TITLE = "Recovery file already exists";
inline constexpr std::string_view KEEP_BOTH_BUTTON = "Keep both";
inline constexpr std::string_view OVERWRITE_BUTTON = "Overwrite";
inline constexpr std::string_view SKIP_BUTTON = "Skip";

// Answer codes: skip (keep the existing file), keep both (a new name),
// overwrite (after the new output passed verification).
inline constexpr int FILE_CONFLICT_SKIP = 1;
inline constexpr int FILE_CONFLICT_KEEP_BOTH = 2;
inline constexpr int FILE_CONFLICT_OVERWRITE = 3;

// The box for the existing file at `path`, shown as display text.
QuestionBox file_conflict_box(std::string_view path);

// "Keep both" or "Yes": keep both; "Overwrite": overwrite; any other answer
// or none (the box closed): skip.
int file_conflict_answer(const QuestionAnswer& answer);

// Asks through the host's main thread and waits for the answer. Never call
// it on the main thread. A box the host drops unanswered counts as closed.
int ask_file_conflict(ShellHost& host, std::string_view path);

// The recovery writer's question, asked through the host.
engine::AskExistingFile ask_existing_file(ShellHost& host);

// The button a scripted host presses for "keep", "overwrite" or "skip";
// none for any other word.
std::optional<std::string> file_conflict_button(std::string_view word);

}  // namespace kld::app
