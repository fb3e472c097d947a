// A SHA-256 taken on a thread of its own over byte runs handed to it in
// order, so a reader hashes what it read while it decodes it and reads on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "base/digest.h"

namespace kld::base {

// Runs are hashed in the order they are posted. A posted run's bytes must
// stay as they are until the worker is done with it: the caller waits with
// `wait_pending` before it writes over or moves them. With no thread to be
// had, every run is hashed in line as it is posted.
class Sha256Worker {
 public:
  Sha256Worker();
  ~Sha256Worker();  // waits for the runs posted, then ends the thread
  Sha256Worker(const Sha256Worker&) = delete;
  Sha256Worker& operator=(const Sha256Worker&) = delete;

  // Every post is one run, an empty one too.
  void post(std::span<const std::uint8_t> bytes);
  void post(std::string_view bytes);
  // Returns once at most `runs` posted runs are still to be hashed.
  void wait_pending(std::size_t runs);
  // The digest of every byte posted so far; posting may go on afterwards.
  Sha256Digest digest();
  // The digest of every byte posted since the worker was made or a digest
  // was last taken this way; the runs posted next start a new digest.
  Sha256Digest take_digest();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::span<const std::uint8_t>> runs_;  // posted, not yet hashed
  bool ending_ = false;
  Sha256 sha_;  // the worker's alone while a run is pending
  std::jthread thread_;  // last: started after, and joined before, the rest
};

}  // namespace kld::base
