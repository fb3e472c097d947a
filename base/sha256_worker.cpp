/*
 * Hashes posted runs on a background thread, or inside post() when none could be started. The
 * mutex guards the queue and the ending flag, and one condition variable signals both new and
 * finished runs. The hash state is touched without the lock, so both digests first wait for an
 * empty queue.
 */
#include "base/sha256_worker.h"

#include <system_error>

namespace kld::base {

Sha256Worker::Sha256Worker() {
  try {
    thread_ = std::jthread([this] { work(); });
  } catch (const std::system_error&) {
    // Hashed in line by post().
  }
}

Sha256Worker::~Sha256Worker() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Sha256Worker::post(std::span<const std::uint8_t> bytes) {
  if (!thread_.joinable()) {
    sha_.update(bytes);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    runs_.push_back(bytes);
  }
  changed_.notify_all();
}

void Sha256Worker::post(std::string_view bytes) {
  post(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Sha256Worker::wait_pending(std::size_t runs) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return runs_.size() <= runs; });
}

Sha256Digest Sha256Worker::digest() {
  wait_pending(0);
  // Finishing a clone leaves the running state open for later posts.
  return sha_.clone().finish();
}

Sha256Digest Sha256Worker::take_digest() {
  wait_pending(0);
  const Sha256Digest digest = sha_.finish();
  sha_.reset();
  return digest;
}

void Sha256Worker::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Every run posted is hashed before the worker ends.
    changed_.wait(lock, [&] { return !runs_.empty() || ending_; });
    if (runs_.empty()) return;
    const std::span<const std::uint8_t> run = runs_.front();
    lock.unlock();
    sha_.update(run);
    lock.lock();
    // Popped only after hashing: an empty queue then means that neither sha_ nor a caller's bytes
    // are still in use.
    runs_.pop_front();
    changed_.notify_all();
  }
}

}  // namespace kld::base
