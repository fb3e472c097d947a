// A scripted source for the scan readers' tests: patterned bytes, a record
// of every read it answered, and chosen faults (an error or a short answer
// for reads starting at a given offset, an answer longer than asked).
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/sources/scan_control.h"
#include "zephrin/block/block_source.h"

namespace kld::engine::testing {

using zephrin::block::BlockError;
using zephrin::block::BlockResult;

// The first term alone would repeat every 256 bytes; the second changes every 2048, so data taken
// from the wrong block shows up. Offsets 0 and 256 both give 0, but 2048 gives 0 ^ 1 = 1. The
// whole pattern repeats after 512 KiB.
inline std::uint8_t pattern_byte(std::uint64_t offset) {
  return static_cast<std::uint8_t>((offset * 131) ^ (offset >> 11));
}

class ScriptedSource final : public zephrin::block::BlockSource {
 public:
  explicit ScriptedSource(std::uint64_t len) : len_(len) {}

  kld::base::Uuid id() const override { return id_; }
  std::uint64_t len() const override { return len_; }
  const zephrin::block::BlockGeometry& geometry() const override { return geometry_; }
  std::string description() const override { return "scripted"; }
  BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                     std::span<std::uint8_t> buf) const override {
    // The read is logged before any fault is applied, so failed reads appear in reads() too.
    // Faults match the exact starting offset: a read that begins earlier and runs across it is
    // answered normally. An error wins over a short answer at the same offset.
    std::lock_guard lock(mutex_);
    reads_.emplace_back(offset, buf.size());
    if (auto it = errors_.find(offset); it != errors_.end()) return std::unexpected(it->second);
    std::uint64_t n = buf.size();
    if (auto it = short_.find(offset); it != short_.end()) n = std::min(n, it->second);
    for (std::uint64_t i = 0; i < n; ++i) buf[i] = pattern_byte(offset + i);
    // Only the reported count is raised, never the bytes written: a full read of 512 fills 512 and
    // answers 513.
    return oversize_ ? n + 1 : n;
  }

  void fail_at(std::uint64_t offset, BlockError error) {
    std::lock_guard lock(mutex_);
    errors_.insert_or_assign(offset, std::move(error));
  }
  // Short answers set with short_at stay in force.
  void clear_failures() {
    std::lock_guard lock(mutex_);
    errors_.clear();
  }
  void short_at(std::uint64_t offset, std::uint64_t answer) {
    std::lock_guard lock(mutex_);
    short_[offset] = answer;
  }
  void answer_more_than_asked() { oversize_ = true; }
  // (offset, length) of every read, in order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads() const {
    // The copy is made under the lock, so a test may look at the log while other threads are
    // reading.
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::uint64_t len_;
  kld::base::Uuid id_ = kld::base::uuid_v4();
  zephrin::block::BlockGeometry geometry_;
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> reads_;
  std::map<std::uint64_t, BlockError> errors_;
  std::map<std::uint64_t, std::uint64_t> short_;
  bool oversize_ = false;
};

// A background chunk read that holds the control's lane lock until released.
class LaneHolder {
 public:
  // The constructor returns only after the thread has the lock, so whatever the test does next is
  // certain to find the lane taken.
  explicit LaneHolder(const ScanControl& control)
      : thread_([this, &control] {
          auto guard = control.lane_lock().lock();
          held_.set_value();
          release_.get_future().wait();
        }) {
    held_.get_future().wait();
  }
  ~LaneHolder() { release(); }
  // May be called again, as the destructor does after an explicit release: the joinable test
  // prevents a second set_value, which would throw. The join means the guard is gone by the time
  // this returns.
  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  // Declared before thread_ because members are built in this order and the thread uses both
  // promises as soon as it starts.
  std::promise<void> held_, release_;
  std::thread thread_;
};

inline bool has_pattern(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  for (std::uint64_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] != pattern_byte(offset + i)) return false;
  return true;
}

}  // namespace kld::engine::testing
