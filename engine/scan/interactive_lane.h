// The interactive lane of a run control: foreground work the user waits for
// (previews, thumbnails, photo metadata, inspections and comparisons, EXT
// review steps, reconstruction runs, the scan's own EXT inspection) runs on
// it one at a time per control, inside an interactive scope with its budget,
// while background readers of the same control (LaneAwareReader) hold back.
// Every kind of work answers with the lane's "Preview" texts.
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include "engine/sources/interactive_scope.h"
#include "engine/sources/scan_control.h"

namespace kld::engine {

inline constexpr const char* NESTED_PREVIEW = "Nested preview not supported";
inline constexpr const char* PREVIEW_LANE_BUSY = "Preview lane busy";
inline constexpr const char* READ_LANE_UNAVAILABLE = "Read lane unavailable";
inline constexpr const char* PREVIEW_CANCELLED = "Preview cancelled";
inline constexpr const char* PREVIEW_TIME_EXCEEDED = "Preview time budget exceeded";

// One run's hold on the lane, from admission to release (the lane runner's
// frame; use run_preview_lane).
class LaneRun {
 public:
  LaneRun(const ScanControlPtr& control, const LaneBudget& budget, CancelToken token);
  ~LaneRun();
  LaneRun(const LaneRun&) = delete;
  LaneRun& operator=(const LaneRun&) = delete;

  // Why the run was not admitted; empty when its scope is open.
  const std::optional<std::string>& refusal() const { return refusal_; }
  // After the operation: empty while the scope is still live, else the
  // lane's answer in place of the operation's.
  std::optional<std::string> verdict() const;

 private:
  ScanControlPtr control_;
  bool owns_busy_ = false;
  std::optional<LaneLock::Guard> lock_;
  bool scope_open_ = false;
  std::optional<std::string> refusal_;
};

// Runs `operation` (a callable answering std::expected<T, E>, E made from an
// error text) on the control's lane: refused at once when the thread is in a
// scope already or another run owns the lane; waits for a background chunk to
// end (watching the token and the control meanwhile); answers the
// operation's own result only when its scope stayed live, else "Preview time
// budget exceeded" or "Preview cancelled". An operation that throws poisons
// the lane for the life of the control.
template <typename Operation>
requires requires(Operation& op) { typename std::invoke_result_t<Operation&>::error_type; }
std::invoke_result_t<Operation&> run_preview_lane(const ScanControlPtr& control,
                                                  const LaneBudget& budget, CancelToken token,
                                                  Operation&& operation) {
  using Result = std::invoke_result_t<Operation&>;
  using Error = typename Result::error_type;
  LaneRun run(control, budget, std::move(token));
  if (run.refusal()) return std::unexpected(Error(*run.refusal()));
  Result result = operation();
  if (auto verdict = run.verdict()) return std::unexpected(Error(std::move(*verdict)));
  return result;
}

}  // namespace kld::engine
