/*
 * Reads the entries of an already loaded cache again and hands them on, either as metadata-only
 * rows or unchanged. Both collecting functions reserve room for the count found by the load, then
 * give import_session_entries a sink that fills their vector. Entries reach the sink before the
 * count and SHA-256 are compared, so a caller with its own sink must discard what it took when the
 * call fails.
 */
#include "engine/cache/cache_import.h"

#include <new>

namespace kld::engine {

namespace {

constexpr std::string_view NO_MEMORY = "Not enough available memory to open the scan cache";

// A count beyond what the vector can ever hold throws length_error, not bad_alloc; both become
// false.
template <class T>
bool try_reserve(std::vector<T>& v, std::uint64_t n) {
  try {
    v.reserve(static_cast<std::size_t>(n));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace

std::expected<void, std::string> import_session_entries(const kld::platform::ReadOnlyFile& file,
                                                        const LoadedSessionCache& loaded,
                                                        const zephrin::block::CancelHook* control,
                                                        const EntrySink& sink) {
  // With a sink the entries are not validated again; the matching digest is what carries the
  // load's validation over to this pass.
  auto pass = read_session_cache(file, control, &sink, CacheReadLimits{}, false);
  if (!pass) return std::unexpected(pass.error());
  if (pass->entries != loaded.entries || pass->sha256 != loaded.sha256)
    return std::unexpected(std::string("Session cache changed during import"));
  return {};
}

std::expected<std::vector<kld::store::CandidateRow>, std::string> import_cached_entries(
    const kld::platform::ReadOnlyFile& file, const LoadedSessionCache& loaded,
    const zephrin::block::CancelHook* control) {
  std::vector<kld::store::CandidateRow> rows;
  if (!try_reserve(rows, loaded.entries)) return std::unexpected(std::string(NO_MEMORY));
  const bool archive = loaded.header.version == 7;
  const EntrySink sink = [&](Entry&& e) -> std::expected<void, std::string> {
    rows.push_back(metadata_only_row(e, archive));
    return {};
  };
  if (auto r = import_session_entries(file, loaded, control, sink); !r)
    return std::unexpected(r.error());
  return rows;
}

std::expected<UsnVerifiedImport, std::string> import_usn_verified_entries(
    const kld::platform::ReadOnlyFile& file, const LoadedSessionCache& loaded,
    const zephrin::block::CancelHook* control) {
  std::vector<Entry> entries;
  if (!try_reserve(entries, loaded.entries)) return std::unexpected(std::string(NO_MEMORY));
  const EntrySink sink = [&](Entry&& e) -> std::expected<void, std::string> {
    entries.push_back(std::move(e));
    return {};
  };
  if (auto r = import_session_entries(file, loaded, control, sink); !r)
    return std::unexpected(r.error());
  return UsnVerifiedImport{clone_session_cache_header(loaded.header), std::move(entries)};
}

}  // namespace kld::engine
