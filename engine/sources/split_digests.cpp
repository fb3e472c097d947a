/*
 * Computes one sampled digest per segment, reading on the calling thread and hashing on worker
 * threads. The reader takes a free buffer, fills it with a segment's samples and queues a job; a
 * worker hashes it into the segment's slot of the result and hands the buffer back. The fixed set
 * of buffers bounds memory and holds the reader to the pace of hashing. Short lists, or a system
 * that starts no thread, take a plain loop instead. The result may be read only after the workers
 * are joined.
 */
#include "engine/sources/split_digests.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/sources/backing_file.h"

namespace kld::engine {

namespace {

struct Job {
  std::size_t segment = 0;
  std::size_t buffer = 0;
  DigestSamples samples;
};

// Sample buffers that the reading thread fills and the workers hash and hand
// back; the reader waits while every buffer is in flight.
class HashQueue {
 public:
  // No buffer is resized later, so spans from buffer() stay valid while other buffers are in use.
  HashQueue(std::size_t buffers, std::vector<Digest32>& out)
      : buffers_(buffers, std::vector<std::uint8_t>(3 * SAMPLED_DIGEST_BYTES)), out_(out) {
    for (std::size_t i = 0; i < buffers; ++i) free_.push_back(i);
  }

  std::size_t acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return !free_.empty(); });
    const std::size_t b = free_.back();
    free_.pop_back();
    return b;
  }
  void release(std::size_t b) {
    {
      const std::lock_guard lock(mutex_);
      free_.push_back(b);
    }
    freed_.notify_one();
  }
  std::span<std::uint8_t> buffer(std::size_t b) { return buffers_[b]; }

  void submit(Job job) {
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    queued_.notify_one();
  }
  // No more jobs: the workers finish what is queued and return.
  void close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    queued_.notify_all();
  }

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        queued_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        // Tests the queue, not closed_, so jobs queued before close() are still hashed.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The buffer belongs to this job until release(), so its bytes are read without the lock.
      const auto bytes = std::span<const std::uint8_t>(buffers_[job.buffer])
                             .first(static_cast<std::size_t>(job.samples.total()));
      // Each job writes its own slot; the join orders it before any use.
      out_[job.segment] = sampled_sha256_of(job.samples, bytes);
      release(job.buffer);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_, queued_;
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::vector<std::size_t> free_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  std::vector<Digest32>& out_;
};

}  // namespace

BackingResult<std::vector<Digest32>> compute_segment_digests(
    std::span<const std::shared_ptr<const zephrin::block::RawSource>> segments,
    const CancelHook* cancel, unsigned workers) {
  std::vector<Digest32> out(segments.size());
  const auto serial = [&]() -> BackingResult<std::vector<Digest32>> {
    for (std::size_t i = 0; i < segments.size(); ++i) {
      auto digest = compute_sampled_sha256(*segments[i], cancel);
      if (!digest) return std::unexpected(digest.error());
      out[i] = *digest;
    }
    return std::move(out);
  };
  // At least two segments per worker: 5 segments allow 2 workers, and 0 or 1 segment gives 0, the
  // serial form.
  workers = std::min(workers, static_cast<unsigned>(segments.size() / 2));
  if (workers == 0) return serial();

  HashQueue queue(std::size_t{workers} * SPLIT_DIGEST_BUFFERS_PER_WORKER, out);
  std::optional<BackingError> failed;
  {
    // Closed and joined on every way out, an exception's too.
    struct Pool {
      HashQueue& queue;
      std::vector<std::jthread> threads;
      // close() must come first: clear() joins the threads, and a worker waiting on an open, empty
      // queue would never return.
      ~Pool() {
        queue.close();
        threads.clear();
      }
    } pool{queue, {}};
    for (unsigned w = 0; w < workers; ++w) {
      try {
        pool.threads.emplace_back([&queue] { queue.work(); });
      } catch (const std::system_error&) {
        break;  // fewer workers; none at all is the serial form below
      }
    }
    // With no worker, acquire() would block for good once the buffers ran out.
    if (pool.threads.empty()) return serial();
    for (std::size_t i = 0; i < segments.size(); ++i) {
      DigestSamples samples = sampled_digest_samples(segments[i]->len());
      const std::size_t b = queue.acquire();
      const auto into = queue.buffer(b).first(static_cast<std::size_t>(samples.total()));
      if (auto r = read_digest_samples(*segments[i], samples, into, cancel); !r) {
        queue.release(b);
        // Jobs already queued are still hashed before the join; their digests are then dropped
        // with out.
        failed = r.error();
        break;
      }
      queue.submit(Job{i, b, std::move(samples)});
    }
  }  // the workers joined
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

}  // namespace kld::engine
