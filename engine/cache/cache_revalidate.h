// The rebuilding of a reopened session's entries once its source is proven:
// each cached entry is found again on its volume, its volume's file system or
// carving source reopened once per volume and kind, and the row the result
// store keeps is rebuilt from the cached candidate. The cached records are
// reused unchanged; their content is rechecked when it is accessed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/cache/cached_entry.h"
#include "engine/scan/source_reconnect.h"
#include "engine/scan/volume_probe.h"
#include "engine/source_records/source_spec.h"
#include "engine/sources/scan_control.h"
#include "engine/store/candidate_entry.h"

namespace kld::engine {

inline constexpr const char* CACHED_METADATA_NOTICE =
    " Cached metadata; file identity and content will be rechecked on access.";
inline constexpr const char* CONTAINER_PARTITION_GONE =
    "Cached container partition is no longer present";
inline constexpr const char* CONTAINER_EXTENT_EXCEEDS =
    "Cached container carved extent exceeds logical partition";
inline constexpr const char* CACHED_PARTITION_GONE = "Cached partition is no longer present";
inline constexpr const char* CACHED_FILESYSTEM_UNREADABLE = "Cached filesystem is not readable";

// One pass over a reopened session's entries.
struct RevalidationContext {
  ScanControlPtr control;  // may be null
  std::shared_ptr<const SourceSpec> spec;
  const VolumeViews* volumes = nullptr;
  std::map<VolumeKey, SharedVolumeFileSystem> filesystems;
  // (volume, carved, directory, deleted) -> provider.
  std::map<std::tuple<VolumeKey, bool, bool, bool>, zephrin::fs::SharedCandidateSource> providers;
  std::vector<store::CandidateEntry> rows;
};

// The verification check when a control is given; passes without one.
std::expected<void, std::string> check_optional_cancel(const ScanControlPtr& control);

// Rebuilds one entry into `context.rows`; an error ends the whole pass. The
// second form takes the entry's candidate, label and photo into the row.
std::expected<void, std::string> revalidate_cached_entries(RevalidationContext& context,
                                                           const Entry& entry);
std::expected<void, std::string> revalidate_cached_entries(RevalidationContext& context,
                                                           Entry&& entry);

// The receiver of one entry of a pass, in file order; it may take the
// entry's members.
using CachedEntrySink = std::function<std::expected<void, std::string>(Entry&&)>;
// One bounded pass over the opened cache's entries, bound to that cache: the
// session cache's import.
using CachedEntryPass =
    std::function<std::expected<void, std::string>(const ScanControlPtr&, const CachedEntrySink&)>;

// The reconnect's import of a session whose source is proven: one pass with
// revalidate_cached_entries as its sink.
class RevalidatingImport final : public CachedEntryImport {
 public:
  explicit RevalidatingImport(CachedEntryPass pass) : pass_(std::move(pass)) {}
  bool reserve(std::uint64_t count) override;
  std::expected<void, std::string> import(const ScanControlPtr& control, const SourceSpec& spec,
                                          const VolumeViews& views) override;
  // The rebuilt rows in entry order, after a successful import.
  std::vector<store::CandidateEntry> take_rows() { return std::move(rows_); }

 private:
  CachedEntryPass pass_;
  std::vector<store::CandidateEntry> rows_;
};

}  // namespace kld::engine
