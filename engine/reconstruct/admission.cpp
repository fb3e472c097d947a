/*
 * Decides whether a selected row may be reconstructed, and turns an accepted row into a volume
 * view, a first-cluster offset and a scope to search. The checks are stacked: the scope and
 * allocation checks start with the request check, and the session check ends with the scope check,
 * so a change to the request rules reaches them all. A refusal is returned as text, and the first
 * failing test picks it, so reordering tests changes what a caller reports. Work on the source
 * goes through the functions in ReconstructionServices, which a caller can replace.
 */
#include "engine/reconstruct/admission.h"

#include <variant>

#include "engine/sources/interactive_scope.h"
#include "engine/sources/session_verify.h"
#include "zephrin/device/device_path.h"
#include "zephrin/fat/fat_error.h"
#include "zephrin/fat/walk.h"

namespace kld::engine {

namespace {

using zephrin::fs::EvidenceSource;
using zephrin::fs::FatObject;

// The spec's own fields and path are tested first, and the reconnect service is asked last, for a
// spec that passed them. An empty service counts as a refusal.
bool plain_raw_image(const SourceSpec& spec, const ReconstructionServices& services) {
  if (!spec.image || spec.volume) return false;
  // A link to a device counts as the device.
  if (zephrin::device::is_device_node(spec.path)) return false;
  // One of these being set is enough to refuse. A further kind of wrapped source added to
  // SourceSpec would pass as a plain image until it is listed here.
  if (spec.usn_backing || spec.mapped_acquisition || spec.mapped_acquisition_digest) return false;
  if (spec.virtual_partition || spec.split || spec.vhd || spec.vhdx || spec.vmdk || spec.ewf)
    return false;
  return services.source_reconnect_verified && services.source_reconnect_verified(spec);
}

// Adapts the tree walk's steps to the FatPathWalk interface. The outer optional is empty at the
// end of the walk, while an unreadable step comes back as an error inside it, so a caller can tell
// the two apart. An error does not end the walk here: the next call asks walk_ again.
class FatTreePathWalk final : public FatPathWalk {
 public:
  FatTreePathWalk(const zephrin::fat::FatVolume& volume, const std::vector<std::string>& filter,
                  const ScanControl* control)
      : walk_(
            zephrin::fat::fat_tree_walk(volume, zephrin::fs::WalkFilter{filter, false}, control)) {}
  std::optional<std::expected<zephrin::fat::FatWalkEntry, std::string>> next() override {
    auto step = walk_.next();
    if (!step) return std::nullopt;
    if (auto* bad = std::get_if<zephrin::fat::FatTreeWalk::Unreadable>(&*step))
      return std::unexpected(zephrin::fat::fat_error_to_fs_error(bad->error).message());
    auto& listed = std::get<zephrin::fat::FatTreeWalk::Listed>(*step);
    return zephrin::fat::FatWalkEntry{std::move(listed.entry), std::move(listed.path),
                                      listed.under_deleted};
  }

 private:
  zephrin::fat::FatTreeWalk walk_;
};

}  // namespace

// v & (v - 1) clears the lowest set bit, which leaves 0 for 4096 but 2048 for 3072. Zero needs its
// own test because it would also give 0.
bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

OpenFatPathWalk fat_path_walk() {
  return [](const zephrin::fat::FatVolume& volume, const std::vector<std::string>& filter,
            const ScanControl* control) -> std::unique_ptr<FatPathWalk> {
    return std::make_unique<FatTreePathWalk>(volume, filter, control);
  };
}

// The members can be overwritten after this returns, which is how a caller supplies
// reverify_cached_source. Until it does, check_reconstruction_allocation stops with an error at
// that step.
ReconstructionServices default_reconstruction_services(
    const kld::platform::DiskTopology& topology) {
  ReconstructionServices s;
  s.verify_session_source = session_source_check(topology);
  s.source_reconnect_verified = [](const SourceSpec& spec) {
    return source_reconnect_verified(spec);
  };
  s.detect_filesystem_kind = [](const zephrin::block::BlockSource& view) {
    return detect_filesystem_kind(view);
  };
  s.open_volume_filesystem = [](zephrin::block::SharedSource view, FileSystemKind kind) {
    return open_volume_filesystem(std::move(view), kind, volume_storage_evidence(true));
  };
  s.open_fat_walk = fat_path_walk();
  return s;
}

std::optional<ReconstructionFormat> reconstruction_format_of_name(std::string_view name) {
  const auto dot = name.rfind('.');
  // A name without a dot is taken whole, so "png" counts as a PNG, while "dot." leaves an empty
  // extension that matches nothing. Spaces are not trimmed.
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (ext == "jpg" || ext == "jpeg") return ReconstructionFormat::Jpeg;
  if (ext == "png") return ReconstructionFormat::Png;
  return std::nullopt;
}

ReconstructionResult check_reconstruction_request(const CandidateEntry& entry,
                                                  const ReconstructionServices& services) {
  const auto& c = entry.candidate;
  // The null test on entry.spec has to stay first, since the next operand dereferences it.
  // check_reconstruction_allocation also dereferences it on the strength of this test.
  const bool admitted = entry.spec && plain_raw_image(*entry.spec, services) && !entry.directory &&
                        c.evidence.source != EvidenceSource::Journal && c.deleted &&
                        std::holds_alternative<FatObject>(c.filesystem_object) &&
                        !c.evidence.extents.start_inferred && !c.evidence.extents.stale;
  if (!admitted) return std::unexpected(std::string(REFUSE_NOT_ADMITTED));
  if (!c.original_name) return std::unexpected(std::string(REFUSE_NO_NAME));
  auto format = reconstruction_format_of_name(*c.original_name);
  if (!format) return std::unexpected(std::string(REFUSE_FORMAT));
  if (!c.logical_size || *c.logical_size < 1 || *c.logical_size > RECONSTRUCTION_MAX_BYTES)
    return std::unexpected(std::string(REFUSE_LENGTH));
  return *format;
}

bool reconstruction_request_admissible(const CandidateEntry& entry,
                                       const ReconstructionServices& services) {
  return check_reconstruction_request(entry, services).has_value();
}

bool reconstruction_scope_valid(std::uint64_t offset, std::uint64_t length) {
  // Comparing with UINT64_MAX - length avoids computing offset + length, which could wrap. A
  // length of 11 allows offsets up to UINT64_MAX - 11.
  return length >= 1 && length <= RECONSTRUCTION_MAX_SCOPE && offset <= UINT64_MAX - length;
}

ReconstructionResult check_reconstruction_scope(const CandidateEntry& entry, std::uint64_t offset,
                                                std::uint64_t length,
                                                const ReconstructionServices& services) {
  auto format = check_reconstruction_request(entry, services);
  if (!format) return format;
  if (!reconstruction_scope_valid(offset, length))
    return std::unexpected(std::string(REFUSE_SCOPE));
  return format;
}

std::expected<ReconstructionScope, std::string> reconstruction_scope_window(
    std::uint64_t first_offset, std::uint64_t cluster_size, std::uint64_t data_offset,
    std::uint64_t end) {
  const std::uint64_t g = first_offset;
  const std::uint64_t c = cluster_size;
  const std::uint64_t d = data_offset;
  // The order guards the arithmetic: c is known to be nonzero before the modulo, g >= d before the
  // subtraction, and g + c is formed after the wrap test. What passes has at least one whole
  // cluster between d and end, so total is 1 or more.
  if (!is_power_of_two(c) || c < RECONSTRUCTION_MIN_CLUSTER || c > RECONSTRUCTION_MAX_CLUSTER ||
      g < d || (g - d) % c != 0 || g > UINT64_MAX - c || g + c > end)
    return std::unexpected(std::string(REFUSE_GEOMETRY));
  // With 32,768-byte clusters the window is 128 clusters, and index 500,000 starts it at 499,936.
  // A partial cluster at the end is dropped by the division.
  const std::uint64_t total = (end - d) / c;
  const std::uint64_t window = std::min(RECONSTRUCTION_MAX_SCOPE / c, total);
  const std::uint64_t index = (g - d) / c;
  std::uint64_t start = index >= window / 2 ? index - window / 2 : 0;
  // Near the end the window slides back instead of shrinking: with 1,000,000 clusters, index
  // 999,990 gives 999,926, cut to 999,872. The subtraction cannot underflow because window is at
  // most total, and the first cluster stays inside the window.
  start = std::min(start, total - window);
  return ReconstructionScope{d + start * c, window * c};
}

// Works inwards from the row's rules to the source, the view, the filesystem and the file's own
// entry, and stops at the first failure. verify_session_source, detect_filesystem_kind and
// open_volume_filesystem are called without a test, so they must be set.
std::expected<ReconstructionAllocation, std::string> check_reconstruction_allocation(
    const CandidateEntry& entry, std::optional<ReconstructionScope> scope,
    const ScanControlPtr& lane, const ReconstructionServices& services) {
  auto format = check_reconstruction_request(entry, services);
  if (!format) return std::unexpected(format.error());
  if (auto v = services.verify_session_source(*entry.spec); !v) return std::unexpected(v.error());
  if (!services.reverify_cached_source)
    return std::unexpected(std::string("Source identity unavailable. A new scan is required."));
  auto view = services.reverify_cached_source(entry, lane);
  if (!view) return std::unexpected(view.error());
  // The kind is detected again from the view, so a volume that now holds another kind of
  // filesystem is refused before it is opened as the old one.
  const FileSystemKind kind = services.detect_filesystem_kind(**view);
  if (kind != entry.candidate.filesystem) return std::unexpected(std::string(REFUSE_FS_CHANGED));
  auto opened = services.open_volume_filesystem(*view, kind);
  if (!opened) return std::unexpected(opened.error());
  if (!(*opened)->fat || !(*opened)->filesystem)
    return std::unexpected(std::string(REFUSE_NO_ALLOCATION));
  auto found = research_selected_file(&(*opened)->fat->volume(), entry.candidate, lane.get(),
                                      services.open_fat_walk);
  if (!found) return std::unexpected(found.error());

  const zephrin::fs::FileSystem& fs = *(*opened)->filesystem;
  ReconstructionAllocation a;
  a.view = *view;
  a.filesystem = (*opened)->filesystem;
  // The first offset and size come from the entry just found on the volume, not from the row's
  // stored values.
  a.first_offset = found->first_cluster_offset;
  a.expected_bytes = found->size;
  a.view_base = entry.base;
  a.format = *format;
  // A given scope is taken as it stands; its range rules live in check_reconstruction_scope.
  if (scope) {
    a.scope_offset = scope->offset;
    a.scope_length = scope->length;
  } else {
    // The shorter of view and filesystem bounds the window, so an image cut short does not get a
    // scope past its last byte.
    const std::uint64_t end = std::min((*view)->len(), fs.size_bytes());
    auto window =
        reconstruction_scope_window(a.first_offset, fs.cluster_size(), fs.data_offset(), end);
    if (!window) return std::unexpected(window.error());
    a.scope_offset = window->offset;
    a.scope_length = window->length;
  }
  return a;
}

ReconstructionResult check_reconstruction_session(const ReconstructionSession& session,
                                                  const CandidateEntry& entry,
                                                  const ReconstructionServices& services) {
  if (session.invalidated.load(std::memory_order_acquire))
    return std::unexpected(std::string(REFUSE_INVALIDATED));
  const CandidateEntry& kept = session.entry;
  const auto& a = kept.candidate;
  const auto& b = entry.candidate;
  // The row's source and volume are the SourceSpec and the content provider
  // it was scanned with: the same objects, not equal copies.
  const bool same = kept.spec == entry.spec && kept.provider == entry.provider &&
                    kept.label == entry.label && kept.base == entry.base &&
                    kept.row.id == entry.row.id && kept.directory == entry.directory &&
                    a.filesystem == b.filesystem && a.filesystem_object == b.filesystem_object &&
                    a.original_path == b.original_path && a.original_name == b.original_name &&
                    a.logical_size == b.logical_size && a.deleted == b.deleted &&
                    a.evidence.extents.layout_start == b.evidence.extents.layout_start;
  if (!same) return std::unexpected(std::string(REFUSE_OTHER_ENTRY));
  // The row's rules run again, as the reconnect service may now answer differently, and the scope
  // tested is the one the session kept.
  return check_reconstruction_scope(entry, session.scope_offset, session.scope_length, services);
}

std::expected<void, std::string> check_reconstruction_geometry(
    const ReconstructionAllocation& allocation, const ReconstructionReport& report) {
  // The report keeps these numbers as decimal text, so the allocation's values are formatted the
  // same way and compared as strings. The scope is kept as numbers.
  const bool same = allocation.format == report.format &&
                    std::to_string(allocation.view_base) == report.view_base &&
                    std::to_string(allocation.first_offset) == report.first_offset &&
                    std::to_string(allocation.expected_bytes) == report.expected_bytes &&
                    std::to_string(allocation.filesystem->cluster_size()) == report.unit_bytes &&
                    allocation.scope_offset == report.scope.offset &&
                    allocation.scope_length == report.scope.length;
  if (!same) return std::unexpected(std::string(REFUSE_GEOMETRY_CHANGED));
  return {};
}

// An id of 160 characters is still searched for; a longer one is refused before the list is read.
// The pointer returned points into the session's report, so the session must outlive it and its
// hypotheses must not be changed meanwhile.
std::expected<const ReconstructionHypothesis*, std::string> find_reconstruction_hypothesis(
    const ReconstructionSession& session, std::string_view id) {
  if (id.size() > RECONSTRUCTION_MAX_ID) return std::unexpected(std::string(REFUSE_UNKNOWN_ID));
  for (const ReconstructionHypothesis& h : session.report.hypotheses)
    if (h.id == id) return &h;
  return std::unexpected(std::string(REFUSE_UNKNOWN_ID_AGAIN));
}

bool reconstruction_lane_stopped(const ScanControlPtr& lane) {
  if (lane) {
    const RunState state = lane->state();
    // Cancelled is a stop by itself. Another state that is not Proceed counts only with the stop
    // flag raised.
    if (state == RunState::Cancelled || (state != RunState::Proceed && lane->stop_flag()))
      return true;
  }
  if (interactive_budget_state() == InteractiveState::Ended) return true;
  // The slot is empty when no interactive scope is open, and then it adds no reason to stop.
  const auto& slot = interactive_scope_slot();
  return slot && slot->budget_exhausted;
}

bool reconstruction_stop_requested(const ReconstructionSession& session) {
  if (session.invalidated.load(std::memory_order_acquire)) return true;
  return reconstruction_lane_stopped(session.lane);
}

// Sets the reason and clears the exhaustive claim together, so a report that carries a stop reason
// from here cannot also claim a complete search.
void set_search_stop_reason(ReconstructionReport& report, std::string text) {
  report.stop_reason = std::move(text);
  report.exhaustive_within_two_run_model = false;
}

}  // namespace kld::engine
