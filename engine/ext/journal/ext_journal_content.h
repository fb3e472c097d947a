// The content observation of every mapped journal version: an identifier
// over all the evidence its read gates rest on (the journal content
// document), the two gates (digest-verified reading, unverified salvage)
// with the reasons that keep each closed, and the version's bytes counted by
// the current state of their ranges. The gates say only whether a read may
// be attempted; every byte is still checked when it is read.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "engine/ext/history/ext_historical_mapping.h"
#include "engine/ext/journal/ext_journal_ring.h"
#include "engine/ext/journal/ext_version_records.h"
#include "engine/ext/volume/ext_error.h"
#include "engine/ext/volume/ext_owner_index.h"
#include "engine/ext/volume/ext_superblock.h"

namespace kld::engine::ext {

inline constexpr std::string_view JOURNAL_CONTENT_TAG = "kld-ext-journal-content-v1";
inline constexpr std::size_t RANGE_PARTITIONS_MAX = 16'384;

// "Invalid EXT journal content: {}" and "EXT journal content budget reached: {}".
ExtError journal_content_error(std::string_view reason);
ExtError journal_content_budget(std::string_view what);

// One piece of a version's bytes and whether a data revoke covers it.
struct ExtVersionReadRange {
  ExtHistoricalRange range;
  bool data_revoked = false;
  bool operator==(const ExtVersionReadRange&) const = default;
};

// The version's current ranges split at its data revokes, checked to cover
// [0, size) exactly inside the view.
ExtResult<std::vector<ExtVersionReadRange>> build_version_read_ranges(const MappedVersion& version,
                                                                      std::uint64_t size,
                                                                      std::uint64_t view_base,
                                                                      std::uint64_t view_length,
                                                                      const StopCheck& stop);

// Generations of linked, nonempty versions that could not be mapped.
std::set<std::uint32_t> collect_unavailable_generations(std::span<const MappedVersion> versions);

// The name versions at `indexes`, in order.
ExtResult<std::vector<const ExtNameVersion*>> resolve_linked_names(
    std::span<const std::uint32_t> indexes, std::span<const ExtNameVersion> names);

// Sets the content observation of every version of `mapping`.
ExtResult<void> write_ext_journal_content(const ExtSuperblock& sb, std::uint64_t view_base,
                                          std::uint64_t view_length, HistoricalFileMapping& mapping,
                                          const ExtJournalVersions& versions,
                                          std::span<const ExtJournalRejection> rejected,
                                          const StopCheck& stop);

}  // namespace kld::engine::ext
