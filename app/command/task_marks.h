// The busy marks a command raises under the application lock for the time of
// its body: a foreground read (`candidate_reads`, with the request made
// current in its slot) or a candidate batch (`candidate_work`). A mark is
// owned by the command's task and lowered on every way out: by the command
// when it takes the lock again after its body, or, when the body ended by an
// exception, by the mark itself as the task unwinds. Left raised, the
// program would refuse every later read until restart.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "app/shell/app_state.h"

namespace kld::app {

using RequestSlotMember = std::optional<RequestSlot> AppStateInner::*;

class ReadMark {
 public:
  // Under the lock: one more foreground read, and `request` the current one
  // of `slot` (replacing any earlier) when a slot is given.
  ReadMark(AppState app, AppStateInner& locked, RequestSlotMember slot = nullptr,
           RequestSlot request = {})
      : app_(std::move(app)), slot_(slot), request_id_(request.id) {
    locked.candidate_reads += 1;
    if (slot_) locked.*slot_ = std::move(request);
  }
  ReadMark(const ReadMark&) = delete;
  ReadMark& operator=(const ReadMark&) = delete;
  ~ReadMark() {
    if (!app_) return;
    auto guard = lock_app(*app_);
    if (guard) release(*app_);
  }

  // Under the lock: one read fewer (never below zero), and the slot cleared
  // when it still carries this request.
  void release(AppStateInner& locked) {
    if (!app_) return;
    app_.reset();
    if (locked.candidate_reads > 0) locked.candidate_reads -= 1;
    if (slot_ && locked.*slot_ && (locked.*slot_)->id == request_id_) (locked.*slot_).reset();
  }

 private:
  AppState app_;  // null once released
  RequestSlotMember slot_;
  std::string request_id_;
};

class BatchMark {
 public:
  // Under the lock: the batch flag set.
  BatchMark(AppState app, AppStateInner& locked) : app_(std::move(app)) {
    locked.candidate_work = true;
  }
  BatchMark(const BatchMark&) = delete;
  BatchMark& operator=(const BatchMark&) = delete;
  ~BatchMark() {
    if (!app_) return;
    auto guard = lock_app(*app_);
    if (guard) release(*app_);
  }
  // Under the lock.
  void release(AppStateInner& locked) {
    if (!app_) return;
    app_.reset();
    locked.candidate_work = false;
  }

 private:
  AppState app_;
};

}  // namespace kld::app
