// The partitions a RAW image's own tables still describe, listed for the
// lost-partition search: tolerant (nothing fails the listing; every problem
// is a diagnostic, an incompleteness or both), both GPT copies side by side,
// and an image that begins with a volume has no table at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sources/lost_partition_quota.h"

namespace kld::engine {

enum class PartitionTableSource : std::uint8_t { Mbr = 0, PrimaryGpt = 1, BackupGpt = 2 };
// "Mbr", "PrimaryGpt", "BackupGpt": also the prefix of the GPT diagnostics.
std::string_view partition_table_source_name(PartitionTableSource source);

struct PartitionTableEntry {
  std::optional<std::string> name;  // GPT only
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::uint32_t index = 0;
  PartitionTableSource source = PartitionTableSource::Mbr;
  bool operator==(const PartitionTableEntry&) const = default;
};

inline constexpr std::size_t MAX_TABLE_ENTRIES = 4096;
inline constexpr std::uint32_t MAX_GPT_POLICY_ENTRIES = 2048;
inline constexpr std::uint64_t MAX_GPT_POLICY_BYTES = 4'194'304;

struct PartitionTableListing {
  std::vector<PartitionTableEntry> entries;
  bool complete = true;
};

// Reads through `reader` only; appends every finding to `diagnostics`. The
// listing is complete when nothing was left unexamined and the reader's
// quota (when it has one) recorded no stop.
PartitionTableListing probe_partition_tables(const zephrin::block::BlockSource& reader,
                                             std::vector<std::string>& diagnostics);

}  // namespace kld::engine
