/*
 * Turns cached entries back into result rows that can reach their content again. Each entry is
 * matched to one of the reopened volume views, given a provider from a file system or a carver on
 * that volume, and appended to the rows of a shared context. That context also holds the file
 * systems and providers opened so far, so later entries build on what earlier ones opened.
 * RevalidatingImport drives it: `reserve` sizes the row vector, `import` lends it to a fresh
 * context for one pass, and `take_rows` hands out the result of a successful pass.
 */
#include "engine/cache/cache_revalidate.h"

#include <new>
#include <optional>
#include <utility>

#include "base/checked.h"
#include "engine/scan/candidate_provider.h"
#include "engine/sources/continue_check.h"
#include "engine/sources/source_open.h"
#include "engine/store/candidate_row.h"
#include "zephrin/carve/carver.h"
#include "zephrin/fs/raw_volume.h"

namespace kld::engine {

namespace {

using Failure = std::unexpected<std::string>;
using zephrin::fs::CarvedObject;
using zephrin::fs::SharedCandidateSource;

// Image containers whose volumes are the container's logical bytes.
bool has_container(const SourceSpec& s) {
  return s.virtual_partition || s.vhd || s.vhdx || s.vmdk || s.ewf;
}

// A "Volume" or "RAW source" view stands at byte 0; a partition at its start.
const VolumeViews::value_type* find_volume(const VolumeViews& views, const std::string& label,
                                           std::uint64_t base) {
  // Label and base must both match, and a view without a start counts as 0: a cached "RAW source"
  // at base 512 does not match such a view, though the label is the same.
  for (const auto& view : views)
    if (view.first.first == label && view.first.second.value_or(0) == base) return &view;
  return nullptr;
}

std::expected<void, std::string> check_container_extent(const Entry& entry,
                                                        const zephrin::block::BlockSource& volume) {
  // Carved entries alone are measured here; an entry with file system metadata passes at once.
  const auto* carved = std::get_if<CarvedObject>(&entry.candidate.filesystem_object);
  if (!carved) return {};
  const auto size = entry.candidate.logical_size;
  if (entry.directory || !size || *size == 0) return Failure(CONTAINER_EXTENT_EXCEEDS);
  // The sum is checked because a huge offset could wrap to a small end. In a volume of 10,000
  // bytes, 5904 + 4096 = 10,000 still fits, while 8192 + 4096 = 12,288 is refused.
  const auto end = kld::base::checked_add<std::uint64_t>(carved->offset, *size);
  if (!end || *end > volume.len()) return Failure(CONTAINER_EXTENT_EXCEEDS);
  return {};
}

}  // namespace

std::expected<void, std::string> check_optional_cancel(const ScanControlPtr& control) {
  if (!control) return {};
  return check_verification_cancel(*control);
}

namespace {

// The rebuild of one entry; `owned` is the entry itself when the caller
// gives it up, so its candidate, label and photo move into the row instead
// of being copied.
std::expected<void, std::string> rebuild_entry(RevalidationContext& ctx, const Entry& entry,
                                               Entry* owned) {
  if (auto c = check_optional_cancel(ctx.control); !c) return c;
  const SourceSpec& spec = *ctx.spec;
  const zephrin::fs::RecoveryCandidate& c = entry.candidate;
  const bool carved = std::holds_alternative<CarvedObject>(c.filesystem_object);
  // Null is no error yet for a source that is not a container: it fails further down, when a
  // provider has to be opened.
  const VolumeViews::value_type* volume = find_volume(*ctx.volumes, entry.label, entry.base);
  if (has_container(spec)) {
    if (!volume) return Failure(CONTAINER_PARTITION_GONE);
    if (auto e = check_container_extent(entry, *volume->second); !e) return e;
  }
  const bool include_live = virtual_partition_includes_live(spec);
  // The view's own key is used when there is one, since its start may be unset where the entry
  // says 0; both spellings would otherwise fill separate slots in the maps.
  const VolumeKey key = volume ? volume->first : VolumeKey{entry.label, entry.base};

  SharedCandidateSource provider;
  const auto opened_fs = volume ? ctx.filesystems.find(key) : ctx.filesystems.end();
  const auto provider_key = std::make_tuple(key, carved, entry.directory, c.deleted);
  // A file on an already opened file system gets a provider call with its own candidate, and the
  // result is not put in the map. Carved entries and directories go to the map first and share one
  // provider per key.
  if (!carved && !entry.directory && opened_fs != ctx.filesystems.end()) {
    auto p = open_candidate_provider(opened_fs->second, c, false, include_live);
    if (!p) return Failure(p.error());
    provider = std::move(*p);
  } else if (auto cached = ctx.providers.find(provider_key); cached != ctx.providers.end()) {
    provider = cached->second;
  } else {
    if (!volume) return Failure(CACHED_PARTITION_GONE);
    const zephrin::block::SharedSource& reader = volume->second;
    const FileSystemKind kind = detect_filesystem_kind(*reader);
    const zephrin::fs::StorageEvidence storage = volume_storage_evidence(spec.image);
    auto fs = open_volume_filesystem(reader, kind, storage);
    if (!carved) {
      // A volume that no longer shows its file system cannot hold the
      // entry's metadata, whether it failed to open or now reads as raw.
      if (!fs || !(*fs)->walk_kind()) return Failure(CACHED_FILESYSTEM_UNREADABLE);
      // Stored so that later file entries of this volume take the first branch; emplace leaves a
      // file system already stored under the key in place.
      ctx.filesystems.emplace(key, *fs);
      auto p = open_candidate_provider(*fs, c, entry.directory, include_live);
      if (!p) return Failure(p.error());
      provider = std::move(*p);
    } else {
      // Carving needs no readable file system, so a failed open falls back to a raw volume of the
      // same length and sector size instead of refusing the entry.
      zephrin::fs::SharedFileSystem view =
          fs ? (*fs)->filesystem
             : std::make_shared<zephrin::fs::RawVolume>(reader->len(),
                                                        reader->geometry().logical_sector_size);
      provider = zephrin::carve::new_carver(reader, std::move(view), kind, storage);
    }
    ctx.providers.emplace(provider_key, provider);
  }

  // The labels must be built before the moves below: `c` refers to the entry's own candidate, the
  // very object that is moved from when `owned` is set. Every refusal has returned by now, so a
  // refused entry keeps its members.
  store::CandidateEntry row;
  row.row = entry.directory ? store::label_deleted_directory(c, entry.label, entry.base)
                            : store::candidate_labels(c, entry.label, entry.base);
  row.row.detail += CACHED_METADATA_NOTICE;
  row.provider = std::move(provider);
  row.spec = ctx.spec;
  row.base = entry.base;
  row.directory = entry.directory;
  if (owned) {
    if (owned->photo)
      row.row.photo = std::make_shared<const PhotoMetadata>(std::move(*owned->photo));
    row.candidate = std::move(owned->candidate);
    row.label = std::move(owned->label);
  } else {
    if (entry.photo) row.row.photo = std::make_shared<const PhotoMetadata>(*entry.photo);
    row.candidate = c;
    row.label = entry.label;
  }
  ctx.rows.push_back(std::move(row));
  return {};
}

}  // namespace

std::expected<void, std::string> revalidate_cached_entries(RevalidationContext& ctx,
                                                           const Entry& entry) {
  return rebuild_entry(ctx, entry, nullptr);
}

std::expected<void, std::string> revalidate_cached_entries(RevalidationContext& ctx,
                                                           Entry&& entry) {
  // Both arguments name the same object: the reference is read from, the pointer permits the
  // moves.
  return rebuild_entry(ctx, entry, &entry);
}

bool RevalidatingImport::reserve(std::uint64_t count) {
  try {
    rows_.reserve(static_cast<std::size_t>(count));
  } catch (const std::length_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::expected<void, std::string> RevalidatingImport::import(const ScanControlPtr& control,
                                                            const SourceSpec& spec,
                                                            const VolumeViews& views) {
  RevalidationContext ctx;
  ctx.control = control;
  ctx.spec = std::make_shared<const SourceSpec>(spec);
  ctx.volumes = &views;
  // The vector travels into the context to bring its reserved capacity along; clear drops old rows
  // but keeps that capacity.
  ctx.rows = std::move(rows_);
  ctx.rows.clear();
  auto passed = pass_(
      control, [&ctx](Entry&& entry) { return revalidate_cached_entries(ctx, std::move(entry)); });
  // On failure the partly filled rows are dropped with the context and never reach `rows_`.
  if (!passed) return passed;
  rows_ = std::move(ctx.rows);
  return {};
}

}  // namespace kld::engine
