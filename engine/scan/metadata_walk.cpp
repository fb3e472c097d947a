#include "engine/scan/metadata_walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "base/checked.h"
#include "engine/sources/continue_check.h"
#include "zephrin/exfat/chain.h"
#include "zephrin/exfat/undelete.h"
#include "zephrin/fat/candidates.h"
#include "zephrin/fat/walk.h"
#include "zephrin/ntfs/candidate_source.h"
#include "zephrin/ntfs/scan_support.h"
#include "zephrin/ntfs/undelete.h"

namespace kld::engine {

using zephrin::fs::WalkFilter;

bool WalkContinueHook::cancel_requested() const { return !scan_may_continue(*control_); }

std::uint64_t MetadataWalk::skip(std::uint64_t n) {
  std::uint64_t done = 0;
  while (done < n && next()) ++done;
  return done;
}

std::optional<WalkItem> MetadataWalk::nth(std::uint64_t n) {
  if (skip(n) < n) return std::nullopt;
  return next();
}

RecoveryCandidate mark_live_metadata(RecoveryCandidate c) {
  c.deleted = false;
  auto& ev = c.evidence;
  ev.metadata_only = true;
  ev.allocation = zephrin::fs::AllocationEvidence{};
  std::erase_if(ev.diagnostics, [](const zephrin::fs::RecoveryDiagnostic& d) {
    return d.message == INCOMPLETE_NAME_NOTE;
  });
  ev.diagnostics.push_back({zephrin::fs::DiagnosticSeverity::Info, LIVE_METADATA_NOTE});
  c.health = zephrin::fs::unassessed_health(LIVE_METADATA_REASON);
  return c;
}

RecoveryCandidate mark_deleted_directory(RecoveryCandidate c) {
  c.logical_size.reset();
  c.health = zephrin::fs::unassessed_health(DELETED_DIRECTORY_REASON);
  return c;
}

bool exfat_length_plausible(const zephrin::exfat::ExFatVolume& volume,
                            const zephrin::exfat::ExFatFileEntry& e) {
  const std::uint64_t count = volume.cluster_count();
  const std::uint64_t need =
      zephrin::exfat::clusters_for_length(e.data_length, volume.cluster_size());
  if (need > count || e.data_length > volume.source->len()) return false;
  if (need > 0 && e.no_fat_chain()) {
    if (e.first_cluster < 2) return false;
    if (need + (e.first_cluster - 2) > count) return false;
  }
  return true;
}

namespace {

bool outside_filter(const std::optional<WalkFilter>& filter, std::string_view path) {
  return filter && !path_starts_with(path, filter->components, filter->components.size());
}

std::optional<WalkFilter> walk_filter(const std::optional<std::vector<std::string>>& components) {
  if (!components) return std::nullopt;
  return WalkFilter{*components, true};
}

// The walk of a volume without metadata.
class EmptyWalk final : public MetadataWalk {
 public:
  std::optional<WalkItem> next() override { return std::nullopt; }
  WalkSizeHint size_hint() const override { return {0, 0}; }
};

struct WalkOptions {
  std::optional<WalkFilter> filter;
  bool fast = false;
  bool include_live = false;
};

// The hook a walk hands to the library, or none without a control.
class OptionalHook {
 public:
  explicit OptionalHook(ScanControlPtr control) {
    if (control) hook_.emplace(std::move(control));
  }
  const zephrin::block::CancelHook* get() const { return hook_ ? &*hook_ : nullptr; }

 private:
  std::optional<WalkContinueHook> hook_;
};

class FatMetadataWalk final : public MetadataWalk {
 public:
  FatMetadataWalk(SharedVolumeFileSystem volume, ScanControlPtr control, WalkOptions options)
      : volume_(std::move(volume)),
        hook_(std::move(control)),
        options_(std::move(options)),
        walk_(zephrin::fat::fat_tree_walk(volume_->fat->volume(), options_.filter, hook_.get())) {}

  std::optional<WalkItem> next() override {
    while (auto step = walk_.next()) {
      if (auto* bad = std::get_if<zephrin::fat::FatTreeWalk::Unreadable>(&*step))
        return WalkItem(std::unexpected(zephrin::fat::fat_error_to_fs_error(bad->error)));
      if (auto item = candidate_of(std::get<zephrin::fat::FatTreeWalk::Listed>(*step))) return item;
    }
    return std::nullopt;
  }

 private:
  std::optional<WalkItem> candidate_of(zephrin::fat::FatTreeWalk::Listed& listed) {
    const zephrin::fat::FatCandidateSource& source = *volume_->fat;
    const zephrin::fat::FatDirEntry& e = listed.entry;
    const bool live = !e.deleted && !listed.under_deleted;
    if (options_.include_live && live) {
      if (e.is_directory() || outside_filter(options_.filter, listed.path)) return std::nullopt;
      return WalkCandidate{mark_live_metadata(zephrin::fat::fat_metadata_candidate(
                               source.volume(), source.settings(), walked(listed))),
                           false};
    }
    if (!e.deleted || outside_filter(options_.filter, listed.path)) return std::nullopt;
    if (e.is_directory()) {
      return WalkCandidate{mark_deleted_directory(zephrin::fat::fat_metadata_candidate(
                               source.volume(), source.settings(), walked(listed))),
                           true};
    }
    if (options_.fast)
      return WalkCandidate{
          zephrin::fat::fat_metadata_candidate(source.volume(), source.settings(), walked(listed)),
          false};
    return WalkCandidate{
        zephrin::fat::fat_deleted_candidate(source.volume(), source.settings(), walked(listed)),
        false};
  }

  static zephrin::fat::FatWalkEntry walked(zephrin::fat::FatTreeWalk::Listed& listed) {
    return zephrin::fat::FatWalkEntry{std::move(listed.entry), std::move(listed.path),
                                      listed.under_deleted};
  }

  SharedVolumeFileSystem volume_;
  OptionalHook hook_;
  WalkOptions options_;
  zephrin::fat::FatTreeWalk walk_;
};

class ExFatMetadataWalk final : public MetadataWalk {
 public:
  ExFatMetadataWalk(SharedVolumeFileSystem volume, ScanControlPtr control, WalkOptions options)
      : volume_(std::move(volume)),
        hook_(std::move(control)),
        options_(std::move(options)),
        walk_(zephrin::exfat::exfat_tree_walk(*volume_->exfat->volume(), options_.filter,
                                              hook_.get())) {}

  std::optional<WalkItem> next() override {
    while (auto step = walk_.next()) {
      if (auto* bad = std::get_if<zephrin::exfat::ExFatTreeWalk::Unreadable>(&*step))
        return WalkItem(std::unexpected(zephrin::exfat::exfat_error_to_fs_error(bad->error)));
      if (auto item = candidate_of(std::get<zephrin::exfat::ExFatTreeWalk::Listed>(*step)))
        return item;
    }
    return std::nullopt;
  }

 private:
  std::optional<WalkItem> candidate_of(zephrin::exfat::ExFatTreeWalk::Listed& listed) {
    const zephrin::exfat::ExFatCandidateSource& source = *volume_->exfat;
    const zephrin::exfat::ExFatVolume& volume = *source.volume();
    zephrin::exfat::ExFatWalkEntry w{std::move(listed.entry), std::move(listed.path),
                                     listed.under_deleted};
    zephrin::exfat::ExFatFileEntry& e = w.entry;
    const bool live = !e.deleted && !w.under_deleted_directory;
    if (options_.include_live && live) {
      if (e.is_directory() || !e.checksum_valid || !exfat_length_plausible(volume, e) ||
          outside_filter(options_.filter, w.path))
        return std::nullopt;
      return WalkCandidate{mark_live_metadata(zephrin::exfat::exfat_metadata_candidate(source, w)),
                           false};
    }
    if (!e.deleted || outside_filter(options_.filter, w.path)) return std::nullopt;
    if (e.is_directory()) {
      e.data_length = 0;
      e.valid_data_length = 0;
      return WalkCandidate{
          mark_deleted_directory(zephrin::exfat::exfat_metadata_candidate(source, w)), true};
    }
    if (!exfat_length_plausible(volume, e)) {
      return WalkItem(std::unexpected(FsError::malformed(
          "exFAT file length", fmt::format("Invalid file length in {}", w.path))));
    }
    if (options_.fast)
      return WalkCandidate{zephrin::exfat::exfat_metadata_candidate(source, w), false};
    return WalkCandidate{zephrin::exfat::exfat_deleted_candidate(source, w), false};
  }

  SharedVolumeFileSystem volume_;
  OptionalHook hook_;
  WalkOptions options_;
  zephrin::exfat::ExFatTreeWalk walk_;
};

// "\$Extend\": the metadata files' folder, never offered as live files.
constexpr std::string_view EXTEND_PREFIX = "\\$Extend\\";

bool has_unnamed_stream(const zephrin::ntfs::NtfsFile& f) {
  return std::any_of(f.streams.begin(), f.streams.end(),
                     [](const zephrin::ntfs::DataStream& s) { return !s.name || s.name->empty(); });
}

bool names_stream(const RecoveryCandidate& c) {
  const auto* id = std::get_if<zephrin::fs::NtfsObject>(&c.filesystem_object);
  return id == nullptr || (id->stream && !id->stream->empty());
}

class NtfsMetadataWalk final : public MetadataWalk {
 public:
  NtfsMetadataWalk(SharedVolumeFileSystem volume, ScanControlPtr control, WalkOptions options)
      : volume_(std::move(volume)),
        hook_(std::move(control)),
        options_(std::move(options)),
        records_(volume_->ntfs->volume()) {}

  std::optional<WalkItem> next() override {
    while (pending_.empty()) {
      auto file = records_.next(hook_.get());
      if (!file) return std::nullopt;
      // A record that could not be read is an error item, so the scan
      // counts it instead of taking a cut MFT for an empty one.
      if (!*file)
        return WalkItem(std::unexpected(zephrin::ntfs::ntfs_error_to_fs_error(file->error())));
      take(**file);
    }
    WalkItem item = std::move(pending_.front());
    pending_.pop_front();
    return item;
  }

  WalkSizeHint size_hint() const override {
    WalkSizeHint h{pending_.size(), std::nullopt};
    if (records_.exhausted()) h.upper = pending_.size();
    return h;
  }

 private:
  bool filtered_out(const zephrin::ntfs::NtfsPath& path) const {
    return options_.filter &&
           (path.uncertain || path.path.empty() || outside_filter(options_.filter, path.path));
  }

  void take(const zephrin::ntfs::NtfsFile& f) {
    const zephrin::ntfs::NtfsUndeleteSource& source = *volume_->ntfs;
    const bool named = !f.file_names.empty();
    if (!f.in_use && f.is_base_record && f.is_directory && named) {
      const auto path = records_.path(f);
      if (filtered_out(path)) return;
      pending_.push_back(WalkCandidate{mark_deleted_directory(zephrin::ntfs::ntfs_deleted_candidate(
                                           source, f, path, nullptr, true)),
                                       true});
      return;
    }
    if (options_.include_live && f.in_use && f.is_base_record && !f.is_directory &&
        f.record_number >= 16 && f.sequence != 0 && named && has_unnamed_stream(f)) {
      const auto path = records_.path(f);
      if (path.uncertain || path.through_deleted_directory ||
          path.path.starts_with(EXTEND_PREFIX) || filtered_out(path))
        return;
      for (auto& c : zephrin::ntfs::ntfs_record_candidates(source, f, path, true)) {
        if (!c.evidence.metadata.valid_record || names_stream(c)) continue;
        pending_.push_back(WalkCandidate{mark_live_metadata(std::move(c)), false});
      }
      return;
    }
    if (zephrin::ntfs::is_deleted_file(f)) {
      const auto path = records_.path(f);
      if (options_.filter && (path.uncertain || outside_filter(options_.filter, path.path))) return;
      for (auto& c : zephrin::ntfs::ntfs_record_candidates(source, f, path, options_.fast)) {
        if (options_.filter && (c.path_uncertain || !c.original_path ||
                                outside_filter(options_.filter, *c.original_path)))
          continue;
        pending_.push_back(WalkCandidate{std::move(c), false});
      }
    }
  }

  SharedVolumeFileSystem volume_;
  OptionalHook hook_;
  WalkOptions options_;
  zephrin::ntfs::MftRecordWalk records_;
  std::deque<WalkItem> pending_;
};

class FilteredWalk final : public MetadataWalk {
 public:
  FilteredWalk(BoxedMetadataWalk inner, bool directories)
      : inner_(std::move(inner)), directories_(directories) {}
  std::optional<WalkItem> next() override {
    while (auto item = inner_->next()) {
      if (!*item || item->value().is_directory == directories_) return item;
    }
    return std::nullopt;
  }
  WalkSizeHint size_hint() const override { return {0, inner_->size_hint().upper}; }

 private:
  BoxedMetadataWalk inner_;
  bool directories_;
};

class WalkCandidates final : public zephrin::fs::CandidateIterator {
 public:
  explicit WalkCandidates(BoxedMetadataWalk walk) : walk_(std::move(walk)) {}
  std::optional<zephrin::fs::FsResult<RecoveryCandidate>> next() override {
    auto item = walk_->next();
    if (!item) return std::nullopt;
    if (!*item) return zephrin::fs::FsResult<RecoveryCandidate>(std::unexpected(item->error()));
    return zephrin::fs::FsResult<RecoveryCandidate>(std::move(item->value().candidate));
  }

 private:
  BoxedMetadataWalk walk_;
};

}  // namespace

BoxedMetadataWalk open_metadata_walk(SharedVolumeFileSystem volume, ScanControlPtr control,
                                     std::optional<std::vector<std::string>> path_filter,
                                     bool fast_metadata, bool include_live) {
  WalkOptions options{walk_filter(path_filter), fast_metadata, include_live};
  const auto kind = volume ? volume->walk_kind() : std::nullopt;
  if (!kind) return std::make_unique<EmptyWalk>();
  switch (*kind) {
    case WalkKind::Ntfs:
      return std::make_unique<NtfsMetadataWalk>(std::move(volume), std::move(control),
                                                std::move(options));
    case WalkKind::Fat:
      return std::make_unique<FatMetadataWalk>(std::move(volume), std::move(control),
                                               std::move(options));
    case WalkKind::ExFat:
      return std::make_unique<ExFatMetadataWalk>(std::move(volume), std::move(control),
                                                 std::move(options));
  }
  return std::make_unique<EmptyWalk>();
}

BoxedMetadataWalk file_only_walk(BoxedMetadataWalk walk) {
  return std::make_unique<FilteredWalk>(std::move(walk), false);
}

BoxedMetadataWalk directory_only_walk(BoxedMetadataWalk walk) {
  return std::make_unique<FilteredWalk>(std::move(walk), true);
}

zephrin::fs::BoxedCandidateIterator walk_candidates(BoxedMetadataWalk walk) {
  return std::make_unique<WalkCandidates>(std::move(walk));
}

}  // namespace kld::engine
