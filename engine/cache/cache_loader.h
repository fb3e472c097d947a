// Opening a session cache file without following links and reading it in
// bounded, hashed passes: every byte counted against the limits and hashed,
// the run control asked at fixed steps, memory checked while entries are
// handed on, and every pass of one load required to read the same.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/digest.h"
#include "engine/cache/bounded_io.h"
#include "engine/cache/cache_format.h"
#include "engine/store/candidate_row.h"
#include "platform/file.h"
#include "platform/memory_status.h"
#include "zephrin/block/cancel_hook.h"

namespace kld::engine {

inline constexpr std::string_view CACHE_READ_PREFIX = "Invalid or unsupported session cache: ";

// The bounds of one read pass; the defaults are the format's.
struct CacheReadLimits {
  std::uint64_t total = CACHE_TOTAL_LIMIT;
  std::uint64_t entry_window = CACHE_ENTRY_WINDOW;
  std::uint64_t header_window = CACHE_HEADER_WINDOW;
  std::uint64_t key_window = CACHE_KEY_WINDOW;
  std::uint64_t entries = CACHE_ENTRY_LIMIT;
  // Where the memory reserve is read (tests point it at a fake tree).
  kld::platform::MemoryRoots memory;
};

// Takes each entry in file order; a text refuses it and ends the pass.
using EntrySink = std::function<std::expected<void, std::string>(Entry&&)>;

struct CachePass {
  SessionCacheHeader header;
  std::uint64_t entries = 0;
  bool validated = false;  // the entries went through the validator in this pass
  kld::base::Sha256Digest sha256{};
};

struct LoadedSessionCache {
  SessionCacheHeader header;
  std::uint64_t entries = 0;
  kld::base::Sha256Digest sha256{};
};

// A cache file opened for reading: the descriptor and the identity the probe
// and the descriptor agreed on.
struct OpenedCacheFile {
  kld::platform::ReadOnlyFile file;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

std::expected<OpenedCacheFile, std::string> open_session_cache_file(const std::string& path);

// Only a regular file of at most 2 GiB is a cache.
std::expected<void, std::string> check_cache_file_attributes(kld::platform::FileKind kind,
                                                             std::uint64_t size);

// One pass from the first byte. A header pass without a sink validates the
// entries itself when the header came first.
std::expected<CachePass, std::string> read_session_cache(const kld::platform::ReadOnlyFile& file,
                                                         const zephrin::block::CancelHook* control,
                                                         const EntrySink* sink,
                                                         const CacheReadLimits& limits,
                                                         bool header_pass);

// Test hook: runs between the two passes of a load that needs both.
using BetweenPassesHook = std::function<void()>;

std::expected<LoadedSessionCache, std::string> load_session_cache(
    const kld::platform::ReadOnlyFile& file, const zephrin::block::CancelHook* control,
    const CacheReadLimits& limits = {}, const BetweenPassesHook& between = {});

std::expected<void, std::string> validate_saved_cache_file(const kld::platform::ReadOnlyFile& file);

// The row of an entry reopened without content access.
kld::store::CandidateRow metadata_only_row(const Entry& entry, bool historical_archive);

}  // namespace kld::engine
