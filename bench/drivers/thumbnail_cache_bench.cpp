// Benchmark driver of bench/preview_cmd.sh's cache figure.
//   thumbnail-cache N OPS: a cache holding N thumbnails of 24 KiB; OPS
//   operations, each a store that replaces one entry and a lookup of
//   another, cycling over the N keys. Prints "N ns_per_operation".
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/thumbnail_cache.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kld-thumbnail-cache-bench N OPS\n");
    return 2;
  }
  const std::size_t n = std::strtoull(argv[1], nullptr, 10);
  const std::size_t ops = std::strtoull(argv[2], nullptr, 10);
  if (n == 0 || n > kld::app::THUMBNAIL_CACHE_MAX_ENTRIES || ops == 0) return 2;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i)
    ids.push_back(fmt::format("00000000-0000-4000-8000-{:012x}", i));
  auto picture = std::make_shared<kld::engine::CandidatePreview>();
  picture->kind = "image";
  picture->data.assign(24 * 1024, 'A');
  const kld::app::SharedPreview shared = picture;
  kld::app::ThumbnailCache cache;
  for (const auto& id : ids) cache.store(id, 256, shared, 512);
  std::size_t hits = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < ops; ++i) {
    cache.store(ids[i % n], 256, shared, 512);
    if (cache.lookup(ids[(i * 7 + 3) % n], 256)) ++hits;
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  if (hits != ops || cache.size() != n) {
    std::fprintf(stderr, "the cache lost entries: %zu hits, %zu entries\n", hits, cache.size());
    return 1;
  }
  std::printf("%zu %.1f\n", n, ns / static_cast<double>(ops));
  return 0;
}
