#pragma once
// The scan's commands: starting one, pausing, resuming and stopping it,
// polling its state, and paging the candidates it has found. The bodies are
// plain functions over the shared record so that their rules can be driven
// with a chosen clock; the wired commands use the steady clock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/command/dispatcher.h"
#include "app/payloads/page_replies.h"
#include "app/shell/app_state.h"
#include "engine/records/scan_state.h"
#include "engine/store/candidate_pages.h"

namespace kld::app {

inline constexpr std::string_view NO_RUNNING_SCAN = "No running scan";
inline constexpr std::string_view NO_PAUSED_SCAN = "No paused scan";
inline constexpr std::string_view SCAN_SESSION_CHANGED = "Scan session changed";
inline constexpr std::string_view STOP_REQUESTED_TEXT =
    "Stop requested. Releasing scan resources; results already found will be retained.";
// The most rows of one list_candidates page, of one live page, and the most
// change-log entries one list_candidate_updates call visits.
inline constexpr std::uint64_t CANDIDATE_PAGE_LIMIT = 4000;
inline constexpr std::uint64_t LIVE_PAGE_LIMIT = 500;
inline constexpr std::uint64_t CANDIDATE_UPDATES_LIMIT = 4000;

using SteadyTime = std::chrono::steady_clock::time_point;

// Each takes the record's lock itself.
std::expected<void, std::string> pause_scan_body(AppStateInner& app);
std::expected<void, std::string> resume_scan_body(AppStateInner& app);
std::expected<void, std::string> cancel_scan_body(AppStateInner& app, SteadyTime now);
std::expected<engine::ScanState, std::string> scan_state_body(AppStateInner& app, SteadyTime now);

std::expected<std::vector<kld::store::CandidateRow>, std::string> list_candidates_body(
    AppStateInner& app, std::uint64_t session, std::uint64_t start, std::uint64_t limit);
std::expected<kld::store::LivePage, std::string> live_candidate_page_body(AppStateInner& app,
                                                                          std::uint64_t session,
                                                                          std::uint64_t start,
                                                                          std::uint64_t limit);
std::expected<CandidateUpdates, std::string> candidate_updates_body(AppStateInner& app,
                                                                    std::uint64_t session,
                                                                    std::uint64_t since);

// start_scan, pause_scan, resume_scan, cancel_scan, get_scan_state,
// list_candidates, live_candidate_page, list_candidate_updates.
void wire_scan_commands(Dispatcher& dispatcher);

}  // namespace kld::app
