// Whether one row of the EXT scan document may be read, and how: the
// evidence is rebuilt and must still bind to the digest the request names;
// then only a live regular-file record (the current file) or one exact
// retained journal version of a regular file admits a read plan. Everything
// else is a verdict without a plan, never a read.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ext/history/ext_historical_mapping.h"
#include "engine/ext/inspection/ext_observation.h"
#include "engine/ext/review/ext_requests.h"
#include "engine/ext/review/ext_scan_index.h"
#include "engine/ext/volume/ext_census.h"

namespace kld::engine::ext {

enum class ExtAdmissionKind : std::uint8_t { Current, Journal, Unsupported };
inline constexpr std::array<std::string_view, 3> EXT_ADMISSION_KIND_TEXTS = {"Current", "Journal",
                                                                             "Unsupported"};
std::string_view ext_admission_kind_text(ExtAdmissionKind k);

// The verdict, in the order of its reply.
struct ExtPreviewAdmission {
  ExtPreviewSelection selection;
  std::string volume_uuid_hex;
  std::string view_base;
  std::string view_bytes;
  std::optional<std::uint32_t> partition_index;
  ExtAdmissionKind kind = ExtAdmissionKind::Unsupported;
  std::optional<std::uint32_t> inode;
  std::optional<std::uint32_t> generation;
  std::optional<std::uint32_t> sequence;
  std::optional<std::string> logical_bytes;
  std::optional<std::string> observation_id;
  bool current_gate_open = false;
  std::optional<ExtContentObservation> journal;
  std::vector<std::string> blockers;
  // historical_identity_proven, recover_admitted, session_admitted and
  // payload_read_admitted are always false in a verdict.
};

// What a read of an admitted verdict needs; none when not admitted.
struct ExtCurrentPlan {
  ExtSuperblock superblock;
  ExtOwnerCensus census;
};
struct ExtJournalPlan {
  ExtObservationSet observations;
};

struct ExtSelection {
  ExtPreviewAdmission admission;
  std::optional<ExtCurrentPlan> current;
  std::optional<ExtJournalPlan> journal;
};

// The volume `volume` at `view_base` of the image, for the partition the
// review names.
std::expected<ExtSelection, std::string> select_ext_observation(
    const zephrin::block::BlockSource& volume, std::uint64_t view_base,
    ExtPartitionSelection partition, const ExtPreviewSelection& selection, const StopCheck& stop);

void write_json(JsonOut& o, const ExtPreviewAdmission& v);

}  // namespace kld::engine::ext
