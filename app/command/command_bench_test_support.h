// A dispatcher over a session of stand-in rows, for the command tests: the
// replies awaited one by one or held as futures, a latch a stand-in step
// waits on, and rows of the kinds the preview pane and the batches select.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/command/dispatcher.h"

namespace kld::app::testing {

// A step waits in enter() until the test opens the latch; the test waits
// until the step has entered.
class Latch {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    wake_.notify_all();
    wake_.wait(lock, [&] { return open_; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool entered_ = false;
  bool open_ = false;
};

inline std::future<CommandReply> start(Dispatcher& d, std::string_view name,
                                       std::string_view args) {
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto future = promise->get_future();
  const bool handled = d.dispatch_command(
      name, args, [promise](CommandReply r) { promise->set_value(std::move(r)); });
  EXPECT_TRUE(handled) << name;
  return future;
}

inline CommandReply call(Dispatcher& d, std::string_view name, std::string_view args) {
  return start(d, name, args).get();
}

inline CommandReply refused(std::string_view text) {
  return CommandReply::error(std::string(text));
}

// A stored row: `name` decides its kind ("Photos" for .jpg and .png).
inline kld::store::CandidateEntry row_entry(std::uint64_t n, std::string name,
                                            std::string kind = "Photos") {
  kld::store::CandidateEntry e;
  e.row.id = fmt::format("00000000-0000-4000-8000-{:012x}", n);
  e.row.name = name;
  e.row.kind = std::move(kind);
  e.row.size = "100";
  e.row.status = "Possible";
  e.row.recoverable = true;
  e.candidate.original_name = name;
  e.candidate.original_path = "\\" + name;
  e.candidate.logical_size = 100;
  e.candidate.filesystem_object = zephrin::fs::FatObject{4096 + 32 * n};
  e.label = "Volume";
  return e;
}

inline std::string id_of(std::uint64_t n) { return row_entry(n, "x").row.id; }

}  // namespace kld::app::testing
