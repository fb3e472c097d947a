// The continue check: how long work decides whether to go on. The calling
// thread's interactive scope is asked first: an ended scope stops the work;
// a live one never waits on a pause (foreground work is not held by it);
// without a scope the check sleeps in 80 ms steps while the control is
// paused. Then the work may go on unless the control is cancelled or its stop
// flag is raised while not proceeding.
#pragma once

#include <expected>
#include <string>

#include "engine/sources/scan_control.h"

namespace kld::engine {

inline constexpr const char* SPLIT_VERIFICATION_STOPPED =
    "Stopped while verifying Split RAW source";

// The rule; with `wait_while_paused` false it answers at once and a pause
// reads as "go on" (the library's cheap question between chunks and hits).
bool run_may_continue(const ScanControl& control, bool wait_while_paused);

// The scan loops' form.
inline bool scan_may_continue(const ScanControl& control) {
  return run_may_continue(control, /*wait_while_paused=*/true);
}

// The verification checks' form: "Source verification cancelled".
std::expected<void, std::string> check_verification_cancel(const ScanControl& control);
// The Split RAW checks' form: "Stopped while verifying Split RAW source".
std::expected<void, std::string> check_split_verification_cancel(const ScanControl& control);
// The command bodies' name for the verification check.
inline std::expected<void, std::string> check_not_cancelled(const ScanControl& control) {
  return check_verification_cancel(control);
}

}  // namespace kld::engine
