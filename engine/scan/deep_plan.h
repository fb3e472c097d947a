// The deep scan's plan of one volume: which byte ranges the mode carves
// (free space, the remaining space, or the whole volume), cut into windows
// that bound one carving run, and the identity of the plan that a saved
// checkpoint must match before a scan may resume from it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/scan/scan_mode.h"
#include "engine/scan/scan_settings.h"
#include "zephrin/carve/signature_index.h"
#include "zephrin/fs/extent.h"
#include "zephrin/fs/interfaces.h"

namespace kld::engine {

using zephrin::fs::Extent;

// The area of a volume a window belongs to; the value is the byte the plan
// digest hashes.
enum class DeepScope : std::uint8_t {
  FreeSpace = 0,
  RemainingSpace = 1,
  WholeVolume = 2,
};

// "free space", "remaining space", "whole volume".
std::string_view deep_scope_label(DeepScope scope);

// One scope's ordered byte ranges, relative to the volume.
struct DeepRegions {
  DeepScope scope = DeepScope::WholeVolume;
  std::vector<Extent> ranges;
  bool operator==(const DeepRegions&) const = default;
};

// A window holds at most this many pieces; a plan has fewer windows than
// DEEP_WINDOW_LIMIT.
inline constexpr std::uint64_t DEEP_WINDOW_PIECE_LIMIT = 16'384;
inline constexpr std::uint64_t DEEP_WINDOW_LIMIT = 1'000'000;
inline constexpr const char* WINDOW_BUDGET_EXCEEDED = "Scan plan exceeds window safety budget";
inline constexpr const char* EXT_NO_CARVING_CHECKPOINT =
    "EXT metadata scan has no carving checkpoint";

// One window: its pieces are plan.pieces[first_piece, first_piece +
// piece_count), in volume order.
struct DeepWindow {
  std::size_t first_piece = 0;
  std::size_t piece_count = 0;
  std::uint64_t bytes = 0;
  DeepScope scope = DeepScope::WholeVolume;
  bool operator==(const DeepWindow&) const = default;
};

// The windows of one volume in plan order, their pieces held in one list so a
// plan of many tiny windows stays small.
struct DeepPlan {
  std::vector<Extent> pieces;
  std::vector<DeepWindow> windows;
  std::uint64_t total = 0;  // sum of the window bytes, saturating

  std::span<const Extent> pieces_of(const DeepWindow& w) const {
    return std::span<const Extent>(pieces).subspan(w.first_piece, w.piece_count);
  }
};

// Standard and smart over a file system with an allocation map: its free
// extents, clipped to the volume and merged (smart adds the gaps between
// them as remaining space); every other case one whole-volume range. A
// failing free-extent query answers the file system's error text.
std::expected<std::vector<DeepRegions>, std::string> build_deep_plan(
    ScanModeCode mode, const zephrin::fs::FileSystem* filesystem, std::uint64_t volume_len);

// Appends the scope's windows of at most `window_size` bytes and
// DEEP_WINDOW_PIECE_LIMIT pieces to the plan, splitting ranges that do not
// fit; a window never spans two scopes. A window closed as the plan's
// millionth (or a zero window size) fails with WINDOW_BUDGET_EXCEEDED.
std::expected<void, std::string> split_into_windows(const DeepRegions& regions,
                                                    std::uint64_t window_size, DeepPlan& plan);

// Compact JSON of the selection: one object per signature with "id", "name",
// "extension", "headers", "footer", "min_size", "max_size" and "assembler".
std::expected<std::string, std::string> write_signature_set_json(
    const zephrin::carve::SignatureIndex& selection);

// SHA-256 (lowercase hex) over the tag "KLD-deep-window-v1", the mode, the
// profile text, the volume length, the step, the selection's JSON and every
// window's scope, piece count and pieces. EXT evidence modes have none.
std::expected<std::string, std::string> deep_plan_digest(
    ScanModeCode mode, const ScanSettings& settings, const DeepPlan& plan, std::uint64_t volume_len,
    std::uint64_t step, const zephrin::carve::SignatureIndex& selection);

// The descriptor key (empty for a plain source), then "{start}:{label}:{digest}".
std::string deep_plan_id(std::string_view descriptor_key, std::uint64_t volume_start,
                         std::string_view volume_label, std::string_view digest);

// The bytes of each window, in plan order (what a checkpoint's byte counts
// are checked against).
std::vector<std::uint64_t> window_sizes(const DeepPlan& plan);

}  // namespace kld::engine
