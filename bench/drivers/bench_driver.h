// The timing frame shared by the record benchmark drivers: a document of N
// entries written through the bounded cache writer, and a document read back
// through the bounded, hashing cache reader.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>

#include "engine/cache/bounded_io.h"
#include "engine/cache/cache_document.h"
#include "platform/file.h"
#include "zephrin/block/cancel_hook.h"

namespace kld::engine::bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Creates (or truncates) the output file; -1 once the reason is printed.
inline int create_output(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::perror(path);
  return fd;
}

// Writes the opening and members `head(out)` writes, then `,"entries":[`
// with `entry(out, i)` for i below n, and `]}`; times it and prints
// "write N <noun> BYTES bytes ...". Closes fd; the exit status.
template <class Head, class Entry>
int write_document(int fd, std::uint64_t n, const char* noun, Head&& head, Entry&& entry) {
  const auto t0 = std::chrono::steady_clock::now();
  BoundedCacheWriter out(fd);
  auto fail = [&](const CacheStreamError& e) {
    std::fprintf(stderr, "write failed: %s\n", e.message().c_str());
    ::close(fd);
    return 1;
  };
  if (auto r = head(out); !r) return fail(r.error());
  if (auto r = out.write(",\"entries\":[", 12); !r) return fail(r.error());
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i != 0) {
      if (auto r = out.write(",", 1); !r) return fail(r.error());
    }
    if (auto r = entry(out, i); !r) return fail(r.error());
  }
  if (auto r = out.write("]}", 2); !r) return fail(r.error());
  if (auto r = out.flush(); !r) return fail(r.error());
  const double secs = seconds_since(t0);
  const std::uint64_t bytes = CACHE_TOTAL_LIMIT - out.remaining_budget();
  ::close(fd);
  std::printf("write %llu %s %llu bytes %.3f s %.1f MB/s\n", static_cast<unsigned long long>(n),
              noun, static_cast<unsigned long long>(bytes), secs,
              static_cast<double>(bytes) / secs / 1e6);
  return 0;
}

// Reads the document at `path` with `visitor`, timed from the open file on;
// `done(src, t0)` reports a document read whole. The exit status.
template <class Done>
int read_document(const char* path, CacheDocumentVisitor& visitor, Done&& done) {
  auto file = kld::platform::ReadOnlyFile::open(path);
  if (!file) {
    std::fprintf(stderr, "%s: %s\n", path, file.error().text.c_str());
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  zephrin::block::FlagCancelHook hook;
  BoundedCacheReader src(*file, &hook);
  JsonReader r(src);
  auto doc = read_cache_document(r, visitor);
  if (doc) doc = r.finish();
  if (!doc) {
    std::fprintf(stderr, "Invalid or unsupported session cache: %s\n",
                 doc.error().message().c_str());
    return 1;
  }
  return done(src, t0);
}

}  // namespace kld::engine::bench
