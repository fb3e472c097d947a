// Saving the rows of a session as one session cache file: refusals of
// sessions that cannot be described faithfully, the same validation a read
// applies, the cache kept off the source's disks, a temporary file beside
// the target, and a commit that replaces only a cache of the same source
// that did not change since it was checked.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "engine/cache/cache_format.h"
#include "engine/sources/disk_reservation.h"
#include "engine/store/candidate_entry.h"
#include "platform/file.h"

namespace kld::engine {

struct SavedSessionCache {
  std::string path;
  std::string identity;
  bool verified_reconnect = false;  // version 8
  CacheIdentityKind kind = CacheIdentityKind::Unavailable;
  std::uint32_t version = 0;
};

// What the save asks of the layers above: whether a folder lies on a disk
// of the source (the output layer's destination check), whether a path
// aliases a file the source is read from, the reservation of the folder's
// disks, and a test hook run once the temporary file is complete, before the
// commit.
struct CacheSaveChecks {
  std::function<std::expected<bool, std::string>(const SourceSpec&, const std::string& folder)>
      destination_disk;
  std::function<std::expected<void, std::string>(const SourceSpec&, const std::string& path)>
      output_aliasing;
  // Taken once the folder is known to lie off the source's disks, so that a
  // folder on the source's own disk is refused for the overlap and not for
  // the reservation the session holds there; held until the save ends.
  // Empty: nothing is reserved.
  std::function<std::expected<DiskReservation, std::string>(const std::string& folder)>
      reserve_folder;
  std::function<void()> before_commit;
};

std::expected<SavedSessionCache, std::string> write_session_cache(
    const Source& source, std::string_view mode, const ScanState& state,
    std::span<const kld::store::CandidateEntry* const> rows, const std::string& folder,
    std::string_view name, const CacheSaveChecks& checks);

// The text a refused save shows: "Cache not saved: {reason}. Results remain in
// RAM; choose safe storage and Save session.", or the reason alone where it
// is already a whole "Cache not saved: ..." sentence.
std::string cache_not_saved_text(std::string_view reason);

// SHA-256 of a cache file from its first byte, at most 2 GiB.
std::expected<kld::base::Sha256Digest, std::string> hash_cache_file(
    const kld::platform::ReadOnlyFile& file);

// Same version, same source, equal fingerprint, samples and USN backing.
bool same_cache_source(const SessionCacheHeader& loaded, const SessionCacheHeader& fresh);

}  // namespace kld::engine
