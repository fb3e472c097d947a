// The calling thread's interactive scope: the record that foreground work (a
// preview, an inspection, an EXT or reconstruction step) carries down to the
// readers and validators deep below it without passing it as a parameter:
// the operation's run control, a deadline, a byte and a read-request budget
// and the request's own cancel flag. At most one per thread; the slot is
// thread-local and needs no lock.
//
// The same questions asked on a thread without a scope (the scan thread, the
// carving workers) mean the ordinary run control: see continue_check.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/sources/scan_control.h"

namespace kld::engine {

// The limits of one interactive run.
struct LaneBudget {
  std::uint64_t max_bytes = 0;
  std::uint64_t max_reads = 0;
  std::chrono::nanoseconds time_limit{0};
};

// Previews, inspections, comparisons, EXT and reconstruction steps.
inline constexpr LaneBudget FOREGROUND_LANE_BUDGET{100'663'296, 2048, std::chrono::seconds(20)};
// Thumbnails and photo metadata reads.
inline constexpr LaneBudget THUMBNAIL_LANE_BUDGET{16'777'216, 256, std::chrono::seconds(5)};

// A request's own cancel flag; set by whoever cancels the request.
using CancelToken = std::shared_ptr<const std::atomic<bool>>;

struct InteractiveScope {
  std::chrono::steady_clock::time_point deadline;
  ScanControlPtr control;
  std::uint64_t bytes_left = 0;
  std::uint64_t reads_left = 0;
  CancelToken cancel_token;
  // A read charge was refused; stays set until the scope ends.
  bool budget_exhausted = false;
};

// 2 (NoScope) without a scope; 1 (Live) while the scope's control is not
// cancelled, proceeds or has no stop flag, has no stop request, the token is
// absent or clear and the deadline lies ahead; 0 (Ended) otherwise. The
// budgets do not enter: a spent budget refuses reads, it does not end the
// scope.
enum class InteractiveState : std::uint8_t { Ended = 0, Live = 1, NoScope = 2 };

// The calling thread's slot (empty outside a scope).
std::optional<InteractiveScope>& interactive_scope_slot();

// Opens the calling thread's scope (replacing and releasing any open one).
void begin_interactive_scope(ScanControlPtr control, const LaneBudget& budget,
                             CancelToken token = nullptr);
// Empties the slot, releasing the control and the token.
void end_interactive_scope();

InteractiveState interactive_budget_state();
// A scope is open and its deadline has come.
bool interactive_deadline_passed();
// The scope's control, or null.
ScanControlPtr current_interactive_control();
// Takes `bytes` and one read from the scope's budget: true without a scope;
// false, marking the budget exhausted, when the scope has ended, fewer bytes
// are left or no read is.
bool charge_interactive_read(std::uint64_t bytes);

// The scope is live (the state's 1).
bool interactive_scope_live(const InteractiveScope& scope);

}  // namespace kld::engine
