/*
 * Builds and copies carvers and turns their raw settings into bounded worker counts and chunk
 * sizes. A new carver gets its own signature index, while a copy shares the source, file system
 * and workers of the one it came from.
 */
#include "zephrin/carve/carver.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "base/checked.h"

namespace zephrin::carve {

std::shared_ptr<Carver> new_carver(zephrin::block::SharedSource source,
                                   zephrin::fs::SharedFileSystem filesystem,
                                   zephrin::fs::FileSystemKind kind,
                                   zephrin::fs::StorageEvidence storage) {
  auto c = std::make_shared<Carver>();
  // Read the id before the next line moves the pointer away and leaves `source` null.
  c->source_id = source->id();
  c->source = std::move(source);
  c->filesystem_view = std::move(filesystem);
  c->signatures =
      std::make_shared<const SignatureIndex>(build_signature_index(build_signature_table()));
  c->filesystem_kind = kind;
  c->storage = storage;
  return c;
}

std::shared_ptr<Carver> carver_with_signatures(const Carver& carver, SharedSignatureIndex index) {
  auto c = std::make_shared<Carver>(carver);
  c->signatures = std::move(index);
  return c;
}

std::uint64_t processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors granted to this process; hardware_concurrency may
  // answer 0, which effective_worker_count turns into 2.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint64_t>(n);
  }
  return std::thread::hardware_concurrency();
}

std::uint64_t effective_worker_count(std::uint64_t worker_count) {
  if (worker_count != 0) return std::min(worker_count, MAX_WORKER_COUNT);
  const std::uint64_t n = processor_count();
  if (n == 0) return 2;
  return std::min(n, AUTO_WORKER_CAP);
}

std::uint64_t effective_chunk_size(std::uint64_t chunk_size, std::uint64_t overlap) {
  const std::uint64_t floor = kld::base::saturating_add(overlap, std::uint64_t{4'096});
  // The floor is applied last, so it beats the ceiling: chunk_size 0 with overlap 100 gives 4,196.
  return std::max(std::min(chunk_size, MAX_CHUNK_SIZE), floor);
}

}  // namespace zephrin::carve
