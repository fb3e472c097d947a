#include "zephrin/carve/scanner.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/checked.h"
#include "base/diag.h"

namespace zephrin::carve {

namespace {

using kld::base::saturating_add;

constexpr const char* LOG_TARGET = "zephrin::carve";

// An unbounded queue between the coordinator and one worker.
template <typename T>
class Channel {
 public:
  // Queues without waking the receiver; wake_if_pending() wakes it.
  void push(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  void wake_if_pending() {
    bool pending;
    {
      std::lock_guard lock(mutex_);
      pending = !items_.empty();
    }
    if (pending) ready_.notify_one();
  }
  // nullopt once closed and drained.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A chunk buffer in 2 MiB-aligned memory that asks for huge pages: copying
// megabytes out of the page cache into 4 KiB pages costs the reader about as
// much in TLB misses as in the copy itself.
class ChunkBuffer {
 public:
  static constexpr std::size_t ALIGN = 2 * 1024 * 1024;
  ChunkBuffer() = default;
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  ~ChunkBuffer() { std::free(data_); }

  // New bytes are zero.
  void resize(std::size_t n) {
    if (n > capacity_) {
      const std::size_t cap = (n + ALIGN - 1) / ALIGN * ALIGN;
      void* mem = std::aligned_alloc(ALIGN, cap);
      if (mem == nullptr) throw std::bad_alloc();
      ::madvise(mem, cap, MADV_HUGEPAGE);
      std::memset(mem, 0, cap);
      std::free(data_);
      data_ = static_cast<std::uint8_t*>(mem);
      capacity_ = cap;
    } else if (n > size_) {
      std::memset(data_ + size_, 0, n - size_);
    }
    size_ = n;
  }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

using Buffer = std::shared_ptr<ChunkBuffer>;

// One chunk split into parts. Each part is scanned once, by whichever thread
// claims it first: the worker it was sent to, another worker, or the
// coordinator itself when it comes to collect the chunk. The hits are the
// same whoever scans; a worker that is slow to be scheduled then no longer
// holds up the chunk reads.
struct ChunkWork {
  Buffer buffer;
  std::uint64_t valid = 0;  // bytes of the buffer that hold source data
  std::uint64_t base = 0;
  std::uint64_t piece = 0;
  std::uint64_t parts = 0;
  std::uint64_t part = 0;
  std::vector<std::vector<CarveHit>> hits;  // per part
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable finished;
  std::uint64_t done = 0;  // parts scanned, under mutex
};

void scan_parts(ChunkWork& work, const SignatureIndex& index, std::uint64_t step) {
  for (;;) {
    const std::uint64_t i = work.next.fetch_add(1);
    if (i >= work.parts) return;
    const std::uint64_t start = std::min(i * work.part, work.piece);
    const std::uint64_t end = std::min(start + work.part, work.piece);
    try {
      auto bytes = std::as_const(*work.buffer).span().first(work.valid);
      work.hits[i] = scan_job(index, bytes, work.base, start, end, step);
    } catch (...) {
      work.failed = true;
    }
    std::lock_guard lock(work.mutex);
    if (++work.done == work.parts) work.finished.notify_all();
  }
}

struct Worker {
  Channel<std::shared_ptr<ChunkWork>> jobs;
  std::array<Worker*, 2> next{};  // woken by this one when they have a job
  std::jthread thread;
};

void run_worker(Worker& w, const SignatureIndex& index, std::uint64_t step) {
  while (auto job = w.jobs.receive()) {
    // The coordinator wakes only the first worker of a chunk, and each worker
    // two more (a tree): waking a sleeping thread is a costly call, and this
    // keeps all but one of them off the path of the chunk reads.
    for (Worker* n : w.next)
      if (n != nullptr) n->jobs.wake_if_pending();
    scan_parts(**job, index, step);
  }
}

// Test one position against its slot and the anchorless list.
void test_position(const SignatureIndex& index, std::span<const std::uint8_t> buffer,
                   std::uint64_t base, std::uint64_t p, std::vector<CarveHit>& out) {
  auto at = buffer.subspan(p);
  if (p < buffer.size()) {
    for (std::uint32_t i : index.first_byte[buffer[p]])
      if (signature_matches(index.signatures[i], at)) out.push_back(CarveHit{base + p, i});
  }
  for (std::uint32_t i : index.anchorless)
    if (signature_matches(index.signatures[i], at)) out.push_back(CarveHit{base + p, i});
}

// Every byte tested, one signature at a time: its longest pattern is looked
// for with a substring search and each occurrence is checked in full.
void scan_every_byte(const SignatureIndex& index, std::span<const std::uint8_t> buffer,
                     std::uint64_t base, std::uint64_t start, std::uint64_t end,
                     std::vector<CarveHit>& out) {
  const std::uint64_t n = buffer.size();
  for (std::uint32_t si = 0; si < index.signatures.size(); ++si) {
    const auto& sig = index.signatures[si];
    const MagicPattern* key = nullptr;
    for (const auto& p : sig.patterns)
      if (!p.bytes.empty() && (key == nullptr || p.bytes.size() >= key->bytes.size())) key = &p;
    if (key == nullptr) {
      // Only empty patterns: matches wherever they fit, so test each place.
      for (std::uint64_t p = start; p < end && p <= n; ++p)
        if (signature_matches(sig, buffer.subspan(p))) out.push_back(CarveHit{base + p, si});
      continue;
    }
    const std::uint64_t len = key->bytes.size();
    const std::uint64_t from = start + key->offset;
    // The last occurrence start that implies a position below `end`.
    const std::uint64_t to = std::min(n, saturating_add(end + key->offset, len - 1));
    std::uint64_t q = from;
    while (q < to && to - q >= len) {
      const void* hit = memmem(buffer.data() + q, to - q, key->bytes.data(), len);
      if (hit == nullptr) break;
      const auto occ =
          static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - buffer.data());
      const std::uint64_t p = occ - key->offset;
      if (p >= start && p < end && signature_matches(sig, buffer.subspan(p)))
        out.push_back(CarveHit{base + p, si});
      q = occ + 1;
    }
  }
}

}  // namespace

std::vector<CarveHit> scan_job(const SignatureIndex& index, std::span<const std::uint8_t> buffer,
                               std::uint64_t base, std::uint64_t start, std::uint64_t end,
                               std::uint64_t search_step) {
  std::vector<CarveHit> out;
  end = std::min<std::uint64_t>(end, buffer.size() + 1);
  if (start >= end) return out;
  if (search_step > 1) {
    const std::uint64_t first_abs = saturating_add(base, start);
    const std::uint64_t rem = first_abs % search_step;
    std::uint64_t p = rem == 0 ? start : start + (search_step - rem);
    for (; p < end; p += search_step) test_position(index, buffer, base, p, out);
  } else {
    scan_every_byte(index, buffer, base, start, end, out);
    std::sort(out.begin(), out.end());
  }
  return out;
}

CarveResult<HeaderSearch> search_headers(const Carver& carver, std::span<const Extent> regions,
                                         const ProgressFn& progress, const CarveCancel* cancel,
                                         UnreadableList& unreadable) {
  const SharedSignatureIndex index = carver.signatures;
  const zephrin::block::BlockSource& source = *carver.source;
  const std::uint64_t overlap =
      index->longest_pattern_end == 0 ? 0 : index->longest_pattern_end - 1;
  const std::uint64_t chunk = effective_chunk_size(carver.chunk_size, overlap);
  const std::uint64_t workers = effective_worker_count(carver.worker_count);
  const std::uint64_t step = carver.search_step;

  HeaderSearch out;
  CarveProgress record;
  for (const auto& r : regions) record.eligible = saturating_add(record.eligible, r.length);

  std::vector<std::unique_ptr<Worker>> pool;
  pool.reserve(workers);
  for (std::uint64_t i = 0; i < workers; ++i) {
    auto w = std::make_unique<Worker>();
    Worker& ref = *w;
    pool.push_back(std::move(w));
    if (i > 0) pool[(i - 1) / 2]->next[(i - 1) % 2] = &ref;
  }
  for (auto& w : pool) {
    Worker& ref = *w;
    w->thread = std::jthread([&ref, index, step] { run_worker(ref, *index, step); });
  }

  std::shared_ptr<ChunkWork> in_flight;
  Buffer spare;
  bool limit_stop = false;
  bool cancelled = false;
  std::optional<CarveError> failure;

  // Scans what no worker has claimed yet and waits for the rest. The buffer
  // comes back for reuse: no part reads it any more.
  auto finish = [&](ChunkWork& work) {
    scan_parts(work, *index, step);
    std::unique_lock lock(work.mutex);
    work.finished.wait(lock, [&] { return work.done == work.parts; });
    spare = std::move(work.buffer);
  };

  // Collects the chunk with the workers: false when a worker stopped.
  auto collect = [&]() -> bool {
    std::shared_ptr<ChunkWork> work = std::move(in_flight);
    finish(*work);
    if (work->failed) return false;
    std::vector<CarveHit> found;
    for (auto& part : work->hits) found.insert(found.end(), part.begin(), part.end());
    std::sort(found.begin(), found.end());
    const std::uint64_t room =
        carver.hit_limit - std::min<std::uint64_t>(carver.hit_limit, out.hits.size());
    if (found.size() > room) {
      found.resize(room);
      out.hit_limit_reached = true;
    }
    out.hits.insert(out.hits.end(), found.begin(), found.end());
    record.bytes_searched = saturating_add(record.bytes_searched, work->piece);
    record.hits = out.hits.size();
    if (progress) progress(record);
    return true;
  };

  const std::uint64_t source_len = source.len();
  for (const auto& region : regions) {
    if (failure || limit_stop) break;
    const std::uint64_t end = std::min(saturating_add(region.offset, region.length), source_len);
    std::uint64_t pos = region.offset;
    bool stop = false;
    while (pos < end) {
      if (cancel_requested(cancel)) {
        cancelled = stop = true;
        break;
      }
      std::uint64_t piece = std::min(end - pos, chunk);
      const std::uint64_t want = std::min(saturating_add(piece, overlap), source_len - pos);
      Buffer buffer = spare ? std::move(spare) : std::make_shared<ChunkBuffer>();
      spare.reset();
      buffer->resize(want);
      auto got = read_chunk_with_retry(source, pos, buffer->span(), unreadable, 0);
      if (!got) {
        if (cancel_requested(cancel)) {
          cancelled = true;
        } else {
          failure = got.error();
        }
        stop = true;
        break;
      }
      record.unreadable_bytes = unreadable_total(unreadable);
      const bool short_read = *got < want;
      if (short_read) {
        buffer->resize(*got);
        piece = std::min(piece, *got);
      }
      if (in_flight) {
        if (!collect()) {
          failure = CarveError::invalid_signature(WORKER_STOPPED);
          stop = true;
          break;
        }
        if (out.hits.size() >= carver.hit_limit) {
          limit_stop = true;
          stop = true;
          break;
        }
        if (cancel_requested(cancel)) {
          cancelled = stop = true;
          break;
        }
      }
      if (piece == 0) break;
      auto work = std::make_shared<ChunkWork>();
      work->parts = piece < SPLIT_THRESHOLD ? 1 : workers;
      work->part = piece / work->parts + (piece % work->parts != 0);
      work->valid = buffer->size();
      work->base = pos;
      work->piece = piece;
      work->hits.resize(work->parts);
      work->buffer = std::move(buffer);
      for (std::uint64_t i = 0; i < work->parts; ++i) pool[i]->jobs.push(work);
      pool[0]->jobs.wake_if_pending();
      in_flight = std::move(work);
      if (short_read) break;
      pos += piece;
    }
    if (stop) break;
  }
  if (in_flight && !failure && !cancelled) {
    if (!collect()) failure = CarveError::invalid_signature(WORKER_STOPPED);
  } else if (in_flight) {
    finish(*in_flight);  // no part is left reading the buffer
  }
  for (auto& w : pool) w->jobs.close();
  for (auto& w : pool) w->thread.join();  // before any worker a thread may wake goes away
  pool.clear();

  if (limit_stop) out.hit_limit_reached = true;
  if (out.hit_limit_reached) {
    kld::base::diag_event(kld::base::Level::Warn, LOG_TARGET,
                          "hit limit reached; the header search stopped early",
                          {{"hits", std::uint64_t{out.hits.size()}},
                           {"bytes_searched", record.bytes_searched},
                           {"eligible", record.eligible}});
  }
  out.bytes_searched = record.bytes_searched;
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

}  // namespace zephrin::carve
