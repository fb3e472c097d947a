/*
 * Keeps at most one interactive budget per thread, made of a deadline, a byte allowance and a read
 * count, together with the control and token that can end it early. Reads are charged against the
 * scope begun on the same thread; another thread sees no scope and is not limited. Beginning a
 * scope replaces the current one, so scopes do not nest.
 */
#include "engine/sources/interactive_scope.h"

namespace kld::engine {

namespace {
thread_local std::optional<InteractiveScope> tls_scope;

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // A negative limit gives a scope that is over at once, because a live scope needs the present
  // time to be before its deadline.
  if (limit.count() < 0) return now;
  // A limit past the clock's end never passes.
  if (limit > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}
}  // namespace

std::optional<InteractiveScope>& interactive_scope_slot() { return tls_scope; }

void begin_interactive_scope(ScanControlPtr control, const LaneBudget& budget, CancelToken token) {
  tls_scope.reset();
  tls_scope.emplace(InteractiveScope{deadline_after(budget.time_limit), std::move(control),
                                     budget.max_bytes, budget.max_reads, std::move(token), false});
}

void end_interactive_scope() { tls_scope.reset(); }

bool interactive_scope_live(const InteractiveScope& scope) {
  const ScanControl& c = *scope.control;
  const RunState s = c.state();
  if (s == RunState::Cancelled) return false;
  if (s != RunState::Proceed && c.stop_flag()) return false;
  if (c.stop_requested()) return false;
  if (scope.cancel_token && scope.cancel_token->load(std::memory_order_acquire)) return false;
  return std::chrono::steady_clock::now() < scope.deadline;
}

InteractiveState interactive_budget_state() {
  if (!tls_scope) return InteractiveState::NoScope;
  return interactive_scope_live(*tls_scope) ? InteractiveState::Live : InteractiveState::Ended;
}

bool interactive_deadline_passed() {
  return tls_scope && std::chrono::steady_clock::now() >= tls_scope->deadline;
}

ScanControlPtr current_interactive_control() { return tls_scope ? tls_scope->control : nullptr; }

bool charge_interactive_read(std::uint64_t bytes) {
  if (!tls_scope) return true;
  InteractiveScope& scope = *tls_scope;
  // A refused read takes nothing from the allowance but marks the scope exhausted. With 100 bytes
  // left, a charge of 150 fails and a later one of 100 can still pass.
  if (!interactive_scope_live(scope) || scope.bytes_left < bytes || scope.reads_left == 0) {
    scope.budget_exhausted = true;
    return false;
  }
  scope.bytes_left -= bytes;
  scope.reads_left -= 1;
  return true;
}

}  // namespace kld::engine
