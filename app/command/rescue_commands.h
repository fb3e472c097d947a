#pragma once
// The source page's two rescue tools as commands: the lost-partition search
// of a RAW image with its kept report and the selection of one found volume
// as a virtual partition; and disk imaging: the destination check, the start
// of a new or resumed image, and pause, resume and stop of the running job.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/command/dispatcher.h"
#include "app/shell/app_state.h"
#include "engine/output/acquisition_runner.h"

namespace kld::app {

inline constexpr std::string_view INVALID_PARTITION_SEARCH_DEPTH = "Invalid partition search depth";
inline constexpr std::string_view INVALID_PARTITION_BYTE_OFFSET = "Invalid partition byte offset";
inline constexpr std::string_view UNSUPPORTED_SECTOR_GEOMETRY = "Unsupported sector geometry";
inline constexpr std::string_view PARTITION_REPORT_CHANGED =
    "Partition search report changed; search again";
inline constexpr std::string_view ACQUISITION_NO_LONGER_RUNNING =
    "Acquisition is no longer running";
inline constexpr std::string_view INVALID_ACQUISITION_CONTROL = "Invalid acquisition control";

// The limits of every search; fixed here, never taken from a request.
inline constexpr std::uint64_t SEARCH_READ_LIMIT = 536'870'912;
inline constexpr std::uint64_t SEARCH_CANDIDATE_LIMIT = 512;
inline constexpr std::uint64_t SEARCH_HIT_LIMIT = 4'096;
inline constexpr std::uint64_t SEARCH_TIME_LIMIT = 60;

// Only the canonical decimal form of an unsigned 64-bit number: no sign, no
// leading zero, no space, no overflow.
std::expected<std::uint64_t, std::string> parse_partition_byte_offset(std::string_view text);

// A copy of a registry entry; the SourceSpec's descriptors and readers are
// shared, not copied. None stays none.
inline engine::SourceSpec clone_source_spec(const engine::SourceSpec& spec) { return spec; }
inline std::optional<RegisteredSource> clone_listed_source(const RegisteredSource* entry) {
  if (entry == nullptr) return std::nullopt;
  return RegisteredSource{entry->row, clone_source_spec(entry->spec)};
}

// What tests change in the surroundings of an acquisition (free space,
// clock, lock folder); the machine's own when empty.
struct RescueHooks {
  std::function<void(engine::AcquisitionEnvironment&)> acquisition_env;
};

// find_lost_partitions, select_lost_partition, check_acquisition_destination,
// start_acquisition, control_acquisition.
void wire_rescue_commands(Dispatcher& dispatcher, RescueHooks hooks = {});

}  // namespace kld::app
