// Bringing the entries of a loaded session cache into a session: one more
// bounded pass that must read the very file the load validated, kept either
// as metadata-only rows (the source was not proven) or as the unchanged
// entries a USN verified reconnect starts from.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/cache/cache_loader.h"

namespace kld::engine {

// Hands every entry to `sink`, then proves the pass read the loaded file
// (same entry count and SHA-256), else "Session cache changed during import".
std::expected<void, std::string> import_session_entries(const kld::platform::ReadOnlyFile& file,
                                                        const LoadedSessionCache& loaded,
                                                        const zephrin::block::CancelHook* control,
                                                        const EntrySink& sink);

// The entries as metadata-only rows in file order (a version-7 cache gets
// the historical-archive notice).
std::expected<std::vector<kld::store::CandidateRow>, std::string> import_cached_entries(
    const kld::platform::ReadOnlyFile& file, const LoadedSessionCache& loaded,
    const zephrin::block::CancelHook* control);

struct UsnVerifiedImport {
  SessionCacheHeader header;
  std::vector<Entry> entries;
};

std::expected<UsnVerifiedImport, std::string> import_usn_verified_entries(
    const kld::platform::ReadOnlyFile& file, const LoadedSessionCache& loaded,
    const zephrin::block::CancelHook* control);

}  // namespace kld::engine
