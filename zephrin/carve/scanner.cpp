#include "zephrin/carve/scanner.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/checked.h"
#include "base/diag.h"
#include "base/huge_pages.h"

namespace zephrin::carve {

namespace {

using kld::base::saturating_add;

constexpr const char* LOG_TARGET = "zephrin::carve";

// An unbounded queue between the coordinator and one worker.
template <typename T>
class Channel {
 public:
  // Queues without waking the receiver; wake_if_pending() wakes it. Once
  // closed, nothing more is queued.
  void push(T item) {
    std::lock_guard lock(mutex_);
    if (!closed_) items_.push_back(std::move(item));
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
  // Closes and drops what is queued: for a receiver that never came up.
  void close_and_clear() {
    std::deque<T> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A chunk buffer in huge-page memory (base/huge_pages.h), which the
// reader copies megabytes into out of the page cache.
class ChunkBuffer {
 public:
  ChunkBuffer() = default;
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  ~ChunkBuffer() { kld::base::free_huge_page_buffer(data_); }

  // New bytes are zero.
  void resize(std::size_t n) {
    if (n > capacity_) {
      const std::size_t cap = kld::base::huge_page_capacity(n);
      void* mem = kld::base::allocate_huge_page_buffer(cap);
      std::memset(mem, 0, cap);
      kld::base::free_huge_page_buffer(data_);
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

// What one part of a chunk found.
struct PartResult {
  std::vector<CarveHit> hits;
  std::uint64_t wanted = 0;         // bytes the part's own read asked for
  std::uint64_t got = 0;            // and received
  bool io_failed = false;           // an I/O error, or skipped after another part's
  std::optional<CarveError> error;  // a block error other than I/O
};

struct ScanContext {
  const SignatureIndex& index;
  const zephrin::block::BlockSource& source;
  std::uint64_t step = 0;
  std::uint64_t overlap = 0;  // the longest pattern end minus one
};

// One chunk of a region, split into parts. Each part is handled once, by
// whichever thread claims it first: a worker, or the coordinator when it
// comes to collect the chunk. The hits are the same whoever handles it, and a
// worker that is slow to be scheduled does not hold the chunk up.
//
// A healthy source is read by the parts themselves, each its own bytes
// [start, end + overlap) clipped at `want`, into a buffer of the thread that
// claimed it: the reads run in parallel and stay in that core's cache, so the
// search is not held to what one thread can copy out of the page cache. A
// pattern that starts in a part ends within its overlap, so a part sees the
// same matches as a scan of the whole chunk would. At the first I/O error the
// chunk is read again by the coordinator with the retrying reader, and so is
// every chunk after it: a failing disk gets one careful reader, not one per
// worker. Those chunks carry the coordinator's buffer to the parts.
struct ChunkWork {
  // The search's context, alive until every part is handled: a worker looks
  // at it only for a part it claimed.
  const ScanContext* cx = nullptr;
  std::size_t region = 0;
  std::uint64_t base = 0;   // source offset of the chunk
  std::uint64_t piece = 0;  // region bytes searched
  std::uint64_t want = 0;   // piece + overlap, clipped at the source's end
  bool own_reads = false;   // the parts read their bytes
  bool short_read = false;  // the source ended in this chunk
  Buffer buffer;            // the coordinator's read when not own_reads, cut to what came back
  std::uint64_t parts = 0;
  std::uint64_t part = 0;
  std::vector<PartResult> results;  // per part
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> io_failed{false};
  std::atomic<bool> abandoned{false};  // the search ended: parts not yet claimed are skipped
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable finished;
  std::uint64_t done = 0;  // parts handled, under mutex
};

// A part's read buffer. Its bytes are not zeroed: a part reads into it and
// scans only what the read placed.
class Scratch {
 public:
  std::span<std::uint8_t> room(std::uint64_t n) {
    if (n > size_) {
      bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
      size_ = n;
      // Fault the pages in here, outside the source's lock: faulted in by
      // the read, they would hold up every other part's read behind it.
      for (std::uint64_t at = 0; at < n; at += 4096) bytes_[at] = 0;
    }
    return {bytes_.get(), n};
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::uint64_t size_ = 0;
};

void handle_part(ChunkWork& w, std::uint64_t i, const ScanContext& cx, Scratch& scratch) {
  if (w.abandoned.load(std::memory_order_relaxed)) return;
  const std::uint64_t start = std::min(i * w.part, w.piece);
  const std::uint64_t end = std::min(start + w.part, w.piece);
  PartResult& r = w.results[i];
  if (!w.own_reads) {
    r.hits = scan_job(cx.index, std::as_const(*w.buffer).span(), w.base, start, end, cx.step);
    return;
  }
  if (start >= end) return;
  if (w.io_failed.load(std::memory_order_relaxed)) {
    r.io_failed = true;  // the chunk is read again anyway
    return;
  }
  r.wanted = std::min(saturating_add(end, cx.overlap), w.want) - start;
  auto bytes = scratch.room(r.wanted);
  auto got = read_chunk_once(cx.source, w.base + start, bytes);
  if (!got) {
    r.error = std::move(got.error());
    return;
  }
  r.got = got->count;
  if (got->io_failed) {
    r.io_failed = true;
    w.io_failed.store(true, std::memory_order_relaxed);
    return;
  }
  r.hits = scan_job(cx.index, bytes.first(r.got), w.base + start, 0, end - start, cx.step);
}

void handle_parts(ChunkWork& w, Scratch& scratch) {
  for (;;) {
    const std::uint64_t i = w.next.fetch_add(1);
    if (i >= w.parts) return;
    try {
      handle_part(w, i, *w.cx, scratch);
    } catch (...) {
      w.failed = true;
    }
    std::lock_guard lock(w.mutex);
    if (++w.done == w.parts) w.finished.notify_all();
  }
}

struct Worker {
  Channel<std::shared_ptr<ChunkWork>> jobs;
  std::array<Worker*, 2> next{};  // started, woken and joined by this one
  Scratch scratch;                // this thread's part buffer
  std::jthread thread;            // written and joined by the thread that starts it
};

void run_worker(Worker& w);

// A worker that cannot be started leaves its parts to the coordinator, which
// handles every part no thread has claimed: the hits are the same. Its jobs,
// and those of the workers it would have started, are dropped from then on.
void start_thread(Worker& w) {
  try {
    w.thread = std::jthread([&w] { run_worker(w); });
  } catch (const std::system_error&) {
    std::vector<Worker*> left{&w};
    while (!left.empty()) {
      Worker* n = left.back();
      left.pop_back();
      n->jobs.close_and_clear();
      for (Worker* c : n->next)
        if (c != nullptr) left.push_back(c);
    }
  }
}

void run_worker(Worker& w) {
  // Each worker starts the two after it (a tree), so starting the pool costs
  // the coordinator one thread and the others come up while it works; each
  // joins them before it ends, so the pool's end still waits for all.
  for (Worker* n : w.next)
    if (n != nullptr) start_thread(*n);
  while (auto job = w.jobs.receive()) {
    // The coordinator wakes only the first worker of a chunk, and each worker
    // two more (a tree): waking a sleeping thread is a costly call, and this
    // keeps all but one of them off the coordinator's path.
    for (Worker* n : w.next)
      if (n != nullptr) n->jobs.wake_if_pending();
    handle_parts(**job, w.scratch);
  }
  for (Worker* n : w.next)
    if (n != nullptr && n->thread.joinable()) n->thread.join();
}

}  // namespace

// Worker i wakes workers 2i + 1 and 2i + 2 (see run_worker). A job still
// queued for a chunk whose parts were all handled meanwhile does nothing
// when it comes up.
class HeaderWorkers {
 public:
  explicit HeaderWorkers(std::uint64_t count) {
    pool_.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      auto w = std::make_unique<Worker>();
      Worker& ref = *w;
      pool_.push_back(std::move(w));
      if (i > 0) pool_[(i - 1) / 2]->next[(i - 1) % 2] = &ref;
    }
  }
  HeaderWorkers(const HeaderWorkers&) = delete;
  HeaderWorkers& operator=(const HeaderWorkers&) = delete;
  ~HeaderWorkers() { stop(); }

  std::uint64_t size() const { return pool_.size(); }
  Worker& at(std::uint64_t i) { return *pool_[i]; }

  // Starts the threads the first time; false once stopped.
  bool start() {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    if (!started_ && !pool_.empty()) start_thread(*pool_[0]);
    started_ = true;
    return true;
  }
  // Lets the workers end once they have handled what they were sent.
  void close() {
    for (auto& w : pool_) w->jobs.close();
  }
  // Closes and waits for every thread.
  void stop() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    close();
    // Worker 0 joins the ones it started, and they theirs: all have ended
    // before any worker a thread may wake goes away.
    if (!pool_.empty() && pool_[0]->thread.joinable()) pool_[0]->thread.join();
  }

 private:
  std::vector<std::unique_ptr<Worker>> pool_;
  std::mutex mutex_;
  bool started_ = false;
  bool stopped_ = false;
};

std::shared_ptr<HeaderWorkers> make_header_workers(std::uint64_t worker_count) {
  return std::make_shared<HeaderWorkers>(effective_worker_count(worker_count));
}

void stop_header_workers(HeaderWorkers& workers) { workers.stop(); }

namespace {

// An anchorless signature's first non-empty pattern, looked at before the
// whole signature is: at most positions it already differs.
struct Probe {
  std::uint32_t signature = 0;
  bool any = false;  // the signature has a non-empty pattern
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
  std::uint8_t byte = 0;
};

std::vector<Probe> anchorless_probes(const SignatureIndex& index) {
  std::vector<Probe> probes;
  probes.reserve(index.anchorless.size());
  for (std::uint32_t i : index.anchorless) {
    Probe probe{.signature = i};
    if (i < index.signatures.size()) {
      for (const auto& p : index.signatures[i].patterns) {
        if (p.bytes.empty()) continue;
        probe = Probe{i, true, p.offset, p.end(), p.bytes[0]};
        break;
      }
    }
    probes.push_back(probe);
  }
  return probes;
}

// Whether the signature can still match at `p`: false only where it cannot.
bool probe_passes(const Probe& probe, std::span<const std::uint8_t> buffer, std::uint64_t p) {
  if (!probe.any) return true;
  const std::uint64_t avail = buffer.size() - std::min<std::uint64_t>(p, buffer.size());
  return probe.end <= avail && buffer[p + probe.offset] == probe.byte;
}

// Test one position against its slot and the anchorless list.
void test_position(const SignatureIndex& index, std::span<const Probe> probes,
                   std::span<const std::uint8_t> buffer, std::uint64_t base, std::uint64_t p,
                   std::vector<CarveHit>& out) {
  auto at = buffer.subspan(p);
  if (p < buffer.size()) {
    for (std::uint32_t i : index.first_byte[buffer[p]])
      if (signature_matches(index.signatures[i], at)) out.push_back(CarveHit{base + p, i});
  }
  for (const Probe& probe : probes)
    if (probe_passes(probe, buffer, p) && signature_matches(index.signatures[probe.signature], at))
      out.push_back(CarveHit{base + p, probe.signature});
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
    const auto probes = anchorless_probes(index);
    for (; p < end; p += search_step) test_position(index, probes, buffer, base, p, out);
  } else {
    scan_every_byte(index, buffer, base, start, end, out);
    std::sort(out.begin(), out.end());
  }
  return out;
}

std::optional<std::uint64_t> first_hit(const SignatureIndex& index,
                                       std::span<const std::uint8_t> buffer, std::uint64_t base,
                                       std::uint64_t search_step) {
  if (search_step <= 1) {
    const auto hits = scan_job(index, buffer, base, 0, buffer.size(), search_step);
    if (hits.empty()) return std::nullopt;
    return hits.front().offset - base;
  }
  const std::uint64_t rem = base % search_step;
  std::uint64_t p = rem == 0 ? 0 : search_step - rem;
  const auto probes = anchorless_probes(index);
  std::vector<CarveHit> found;
  for (; p < buffer.size(); p += search_step) {
    test_position(index, probes, buffer, base, p, found);
    if (!found.empty()) return p;
  }
  return std::nullopt;
}

namespace {

// One header search: the signature workers, the chunks in flight (at most
// two, oldest first) and how far the regions have been cut. Runs on the
// caller's thread; the workers only handle the parts they are given.
class HeaderSearcher {
 public:
  HeaderSearcher(const Carver& carver, std::span<const Extent> regions, const ProgressFn& progress,
                 const zephrin::block::CancelHook* cancel, UnreadableList& unreadable)
      : carver_(carver),
        index_(carver.signatures),
        source_(*carver.source),
        regions_(regions),
        progress_(progress),
        cancel_(cancel),
        unreadable_(unreadable),
        cx_{*index_, source_, carver.search_step, overlap_of(*index_)},
        chunk_(effective_chunk_size(carver.chunk_size, cx_.overlap)),
        workers_(effective_worker_count(carver.worker_count)),
        source_len_(source_.len()) {
    for (const auto& r : regions_) record_.eligible = saturating_add(record_.eligible, r.length);
  }
  HeaderSearcher(const HeaderSearcher&) = delete;
  HeaderSearcher& operator=(const HeaderSearcher&) = delete;
  ~HeaderSearcher() { stop_workers(); }

  CarveResult<HeaderSearch> run() {
    start_workers();
    more_ = seek_region(0);
    while (true) {
      if (more_) {
        if (cancel_requested(cancel_)) break;
        if (!dispatch_chunk()) break;
        // Nothing more is sent: the workers end as they finish, not after.
        if (!more_) close_jobs();
      }
      // One chunk stays with the workers while the next is started.
      if (in_flight_.size() >= 2 || (!more_ && !in_flight_.empty())) {
        if (!collect()) break;
        // At the limit with nothing left to search, the search is complete.
        if (out_.hits.size() >= carver_.hit_limit && (more_ || !in_flight_.empty())) {
          limit_stop_ = true;
          break;
        }
        if (cancel_requested(cancel_)) break;
      } else if (!more_) {
        break;
      }
    }
    stop_workers();

    if (limit_stop_) out_.hit_limit_reached = true;
    if (out_.hit_limit_reached) {
      kld::base::diag_event(kld::base::Level::Warn, LOG_TARGET,
                            "hit limit reached; the header search stopped early",
                            {{"hits", std::uint64_t{out_.hits.size()}},
                             {"bytes_searched", record_.bytes_searched},
                             {"eligible", record_.eligible}});
    }
    out_.bytes_searched = record_.bytes_searched;
    if (failure_) return std::unexpected(std::move(*failure_));
    return std::move(out_);
  }

 private:
  static std::uint64_t overlap_of(const SignatureIndex& index) {
    return index.longest_pattern_end == 0 ? 0 : index.longest_pattern_end - 1;
  }

  // The carver's lasting workers when they suit this search, else a pool of
  // its own that ends with it.
  void start_workers() {
    const auto& lasting = carver_.header_workers;
    if (lasting && lasting->size() == workers_ && lasting->start()) {
      pool_ = lasting;
      return;
    }
    pool_ = std::make_shared<HeaderWorkers>(workers_);
    own_pool_ = true;
    pool_->start();
  }

  // An own pool's workers end once they have handled what they were sent; a
  // lasting pool waits for the next search.
  void close_jobs() {
    if (own_pool_) pool_->close();
  }

  void stop_workers() {
    for (auto& w : in_flight_) abandon(*w);  // no part is left using a buffer
    in_flight_.clear();
    if (own_pool_ && pool_) pool_->stop();
    pool_.reset();
  }

  // Handles what no thread has claimed yet and waits for the rest. The
  // buffer comes back for reuse: no part reads it any more.
  void finish(ChunkWork& w) {
    handle_parts(w, scratch_);
    std::unique_lock lock(w.mutex);
    w.finished.wait(lock, [&] { return w.done == w.parts; });
    if (w.buffer) spare_ = std::move(w.buffer);
  }

  void abandon(ChunkWork& w) {
    w.abandoned = true;
    finish(w);
  }

  // The careful read of [pos, pos + want): null when the search ends. A short
  // read lowers `piece` and marks the region's end.
  Buffer careful_read(std::uint64_t pos, std::uint64_t want, std::uint64_t& piece,
                      bool& short_read) {
    Buffer buffer = spare_ ? std::move(spare_) : std::make_shared<ChunkBuffer>();
    spare_.reset();
    buffer->resize(want);
    auto got = read_chunk_with_retry(source_, pos, buffer->span(), unreadable_, 0);
    if (!got) {
      // After a cancel request the error is dropped: the search just ends.
      if (!cancel_requested(cancel_)) failure_ = got.error();
      return nullptr;
    }
    record_.unreadable_bytes = unreadable_total(unreadable_);
    if (*got < want) {
      buffer->resize(*got);
      piece = std::min(piece, *got);
      short_read = true;
    }
    return buffer;
  }

  // The next region with bytes to search, from `from` on.
  bool seek_region(std::size_t from) {
    for (region_ = from; region_ < regions_.size(); ++region_) {
      end_ =
          std::min(saturating_add(regions_[region_].offset, regions_[region_].length), source_len_);
      pos_ = regions_[region_].offset;
      if (pos_ < end_) return true;
    }
    return false;
  }

  // Cuts the next chunk and hands its parts to the workers: false when its
  // careful read ended the search.
  bool dispatch_chunk() {
    auto w = std::make_shared<ChunkWork>();
    w->cx = &cx_;
    std::uint64_t piece = std::min(end_ - pos_, chunk_);
    w->region = region_;
    w->base = pos_;
    w->want = std::min(saturating_add(piece, cx_.overlap), source_len_ - pos_);
    w->own_reads = !careful_;
    if (careful_) {
      w->buffer = careful_read(pos_, w->want, piece, w->short_read);
      if (!w->buffer) return false;
    }
    w->piece = piece;
    if (w->short_read) {
      more_ = seek_region(region_ + 1);
    } else {
      pos_ += piece;
      if (pos_ >= end_) more_ = seek_region(region_ + 1);
    }
    if (piece > 0) {
      w->parts = piece < SPLIT_THRESHOLD ? 1 : workers_;
      w->part = piece / w->parts + (piece % w->parts != 0);
      w->results.resize(w->parts);
      for (std::uint64_t i = 0; i < w->parts; ++i) pool_->at(i).jobs.push(w);
      pool_->at(0).jobs.wake_if_pending();
      in_flight_.push_back(std::move(w));
    } else if (w->buffer) {
      spare_ = std::move(w->buffer);
    }
    return true;
  }

  // The hits of a chunk whose parts read their own bytes: in part order, up to
  // where the source ended, or, after a part's read failed, those of the
  // whole chunk read again with retries. False when the search ends.
  bool gather_own_reads(ChunkWork& w, std::vector<CarveHit>& found) {
    bool reread = false;
    std::uint64_t valid = w.want;
    for (std::uint64_t i = 0; i < w.parts; ++i) {
      const std::uint64_t start = std::min(i * w.part, w.piece);
      if (start >= valid) break;
      const PartResult& r = w.results[i];
      if (r.error) {
        if (!cancel_requested(cancel_)) failure_ = *r.error;
        return false;
      }
      if (r.io_failed) {
        reread = true;
        break;
      }
      found.insert(found.end(), r.hits.begin(), r.hits.end());
      if (r.got < r.wanted) valid = std::min(valid, start + r.got);
    }
    if (reread) {
      careful_ = true;
      found.clear();
      Buffer buffer = careful_read(w.base, w.want, w.piece, w.short_read);
      if (!buffer) return false;
      found =
          scan_job(*index_, std::as_const(*buffer).span(), w.base, 0, w.piece, carver_.search_step);
      spare_ = std::move(buffer);
    } else if (valid < w.want) {
      w.piece = std::min(w.piece, valid);
      w.short_read = true;
    }
    std::erase_if(found, [&](const CarveHit& h) { return h.offset - w.base >= w.piece; });
    return true;
  }

  // Adds the hits that still fit under the hit limit.
  void keep_hits(std::vector<CarveHit>& found) {
    const std::uint64_t room =
        carver_.hit_limit - std::min<std::uint64_t>(carver_.hit_limit, out_.hits.size());
    if (found.size() > room) {
      found.resize(room);
      out_.hit_limit_reached = true;
    }
    out_.hits.insert(out_.hits.end(), found.begin(), found.end());
  }

  // Nothing after a short chunk in its region is searched.
  void end_region_at(const ChunkWork& w) {
    while (!in_flight_.empty() && in_flight_.front()->region == w.region) {
      abandon(*in_flight_.front());
      in_flight_.pop_front();
    }
    if (more_ && region_ == w.region) more_ = seek_region(region_ + 1);
  }

  // The hits of the oldest chunk: false when the search ends.
  bool collect() {
    std::shared_ptr<ChunkWork> w = std::move(in_flight_.front());
    in_flight_.pop_front();
    finish(*w);
    if (w->failed) {
      failure_ = CarveError::invalid_signature(WORKER_STOPPED);
      return false;
    }
    std::vector<CarveHit> found;
    if (w->own_reads) {
      if (!gather_own_reads(*w, found)) return false;
    } else {
      for (auto& r : w->results) found.insert(found.end(), r.hits.begin(), r.hits.end());
    }
    std::sort(found.begin(), found.end());
    keep_hits(found);
    if (w->piece > 0) {
      record_.bytes_searched = saturating_add(record_.bytes_searched, w->piece);
      record_.hits = out_.hits.size();
      if (progress_) progress_(record_);
    }
    if (w->short_read) end_region_at(*w);
    return true;
  }

  const Carver& carver_;
  const SharedSignatureIndex index_;
  const zephrin::block::BlockSource& source_;
  const std::span<const Extent> regions_;
  const ProgressFn& progress_;
  const zephrin::block::CancelHook* const cancel_;
  UnreadableList& unreadable_;
  const ScanContext cx_;
  const std::uint64_t chunk_;
  const std::uint64_t workers_;
  const std::uint64_t source_len_;

  std::shared_ptr<HeaderWorkers> pool_;
  bool own_pool_ = false;
  Scratch scratch_;                                   // the coordinator's part buffer
  std::deque<std::shared_ptr<ChunkWork>> in_flight_;  // at most two, oldest first
  Buffer spare_;
  bool careful_ = false;  // a read failed: the coordinator reads every chunk with retries
  bool limit_stop_ = false;
  std::optional<CarveError> failure_;
  HeaderSearch out_;
  CarveProgress record_;

  // The region being cut, and the next chunk's start and the region's end in it.
  std::size_t region_ = 0;
  std::uint64_t pos_ = 0;
  std::uint64_t end_ = 0;
  bool more_ = false;  // regions are left to search
};

}  // namespace

CarveResult<HeaderSearch> search_headers(const Carver& carver, std::span<const Extent> regions,
                                         const ProgressFn& progress,
                                         const zephrin::block::CancelHook* cancel,
                                         UnreadableList& unreadable) {
  HeaderSearcher searcher(carver, regions, progress, cancel, unreadable);
  return searcher.run();
}

}  // namespace zephrin::carve
