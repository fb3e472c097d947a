/*
 * Runs one scan from a source spec to a final outcome. run_scan checks the request, opens the
 * source, proves its identity on a working copy of the spec, freezes that copy and hands the
 * listed volumes to VolumeLoop. The loop takes each volume through detection, opening, an optional
 * journal read, the metadata walk and, in the deep modes, carving; entries go to the sink as they
 * are found. Counters and limits gather in one ScanOutcome shared by all volumes, so a limit
 * reached in one ends the loop. The order matters: identity is settled before the spec is shared,
 * and the source is verified again after the last volume.
 */
#include "engine/scan/scan_driver.h"

#include <fmt/format.h>

#include <array>

#include "engine/scan/candidate_provider.h"
#include "engine/scan/deep_scan.h"
#include "engine/scan/lane_aware_reader.h"
#include "engine/scan/metadata_walk.h"
#include "engine/sources/continue_check.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/sampled_identity.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/source_open.h"
#include "engine/store/candidate_row.h"
#include "platform/memory_status.h"
#include "zephrin/block/fingerprint.h"
#include "zephrin/fs/raw_volume.h"

namespace kld::engine {

namespace {

using zephrin::block::SharedSource;
using zephrin::fs::FileSystemKind;
using Failure = std::unexpected<std::string>;

constexpr const char* EXT_EVIDENCE_UNAVAILABLE = "EXT evidence scan is not available in this build";
constexpr const char* USN_EVIDENCE_UNAVAILABLE = "USN evidence is not available in this build";

// Either field alone is enough: a spec that carries just the digest gets the same restrictions as
// one with the map.
bool is_mapped_acquisition(const SourceSpec& s) {
  return s.mapped_acquisition || s.mapped_acquisition_digest;
}

// Mapped acquisitions are not counted here, so callers that mean "plain image or disk" must test
// is_mapped_acquisition as well.
bool has_descriptor(const SourceSpec& s) {
  return s.virtual_partition || s.split || s.vhd || s.vhdx || s.vmdk || s.ewf;
}

// The virtual partition is tested first and therefore names the source even if a container field
// is also set. The last line also answers for a spec with none of these fields, so ask only about
// a source that has a descriptor.
std::string_view descriptor_kind(const SourceSpec& s) {
  if (s.virtual_partition) return "virtual partition";
  if (s.ewf) return "E01";
  if (s.vmdk) return "VMDK";
  if (s.vhdx) return "VHDX";
  if (s.vhd) return "VHD";
  return "Split RAW";
}

// Decides from the spec and settings, before the source is opened, whether the scan may run. The
// value on success is not "admitted" but whether USN evidence is to be gathered; a refusal is the
// error.
std::expected<bool, std::string> admit(const SourceSpec& s, ScanModeCode code,
                                       const ScanSettings& settings) {
  const bool quick = is_quick_mode(code);
  bool usn = false;
  if (is_mapped_acquisition(s)) {
    if (settings.checkpoint || settings.reuse_metadata || settings.usn_journal)
      return Failure(
          "Mapped acquisition scans require a fresh scan; cache, continuation and USN are not "
          "enabled");
  } else if (settings.usn_journal) {
    // For example, a Quick scan of an image with usn_journal set passes, but the same request with
    // a checkpoint is refused here, before the checkpoint rules below are looked at.
    if (!quick || !s.image || s.virtual_partition || settings.checkpoint || settings.reuse_metadata)
      return Failure("USN evidence requires a new Quick or Quick Check scan of a disk image");
    usn = true;
  }
  auto key = source_descriptor_key(s);
  if (!key) return Failure(key.error());
  if (*key) {
    if (!source_reconnect_verified(s))
      return Failure("Image session requires verified reconnect and disk reservation");
    // Descriptor sources resume in non-quick modes only, and the plan id must begin with this
    // source's key. That ties saved coverage to the same descriptor; coverage of another one would
    // mark the wrong ranges as done.
    if (settings.checkpoint && (quick || !settings.checkpoint->plan_id.starts_with(**key)))
      return Failure(fmt::format("Saved scan coverage no longer matches the {} source identity",
                                 descriptor_kind(s)));
  } else if (settings.checkpoint && is_container_checkpoint_prefix(settings.checkpoint->plan_id)) {
    // The reverse case: the source has no descriptor key, so a plan id with a container prefix was
    // saved for a different sort of source.
    return Failure("Container checkpoint cannot resume a single-file RAW or physical source");
  }
  if (settings.reuse_metadata && (!s.image || !s.fingerprint))
    return Failure("Metadata reuse requires an unchanged, verified disk image");
  return usn;
}

// The working copy's identity, read through the non-counting reader.
std::expected<void, std::string> identify(SourceSpec& s, const zephrin::block::BlockSource& reader,
                                          const ScanSettings& settings,
                                          const ScanControl& control) {
  // Three cases in order of strength: a recorded fingerprint must match exactly, else a recorded
  // sampled identity is verified, else this is a first scan and an identity is captured into the
  // spec. A checkpoint is refused in the third case because there is nothing to compare the source
  // with.
  if (s.fingerprint) {
    auto now = zephrin::block::source_fingerprint(reader);
    if (!now) return Failure(now.error().message());
    if (*now != *s.fingerprint) return Failure(FINGERPRINT_CHANGED);
    return {};
  }
  if (s.sampled_identity) return verify_sampled_identity(*s.sampled_identity, reader);
  if (settings.checkpoint) return Failure("Cannot resume without verified source identity");
  auto fingerprint = zephrin::block::source_fingerprint(reader);
  if (fingerprint) {
    s.fingerprint = *fingerprint;
    return {};
  }
  // A failed fingerprint does not end a first scan. The reason is kept in the spec, even if
  // sampling then succeeds, and sampling is tried only for sources that are not images and while
  // the scan may still continue.
  s.fingerprint_error = fingerprint.error().message();
  if (!s.image && scan_may_continue(control)) {
    auto sampled = capture_sampled_identity(reader);
    if (sampled)
      s.sampled_identity = std::move(*sampled);
    else
      s.fingerprint_error = fmt::format("{}; {}", *s.fingerprint_error, sampled.error());
  }
  return {};
}

// What opening hands back: the raw reader, which run_scan wraps twice, and the range set both
// wrappers share. The set is null for a mapped acquisition.
struct Opened {
  SharedSource inner;
  std::shared_ptr<UnreadableRangeSet> ranges;
};

std::expected<Opened, std::string> open_for_scan(SourceSpec& s, bool usn,
                                                 const ScanControlPtr& control,
                                                 const ScanEnvironment& env) {
  Opened opened;
  {
    // The registration lives for this block only, so it covers the disk identity query and the
    // open, and is gone before the cancel check that follows.
    const IoThreadRegistration registration = register_io_thread(control);
    if (!has_descriptor(s) && !is_mapped_acquisition(s)) {
      auto now = env.disk_identity ? env.disk_identity(s) : physical_disk_identity(s);
      // With no disks, fingerprint or sampled identity recorded, this is the first sight of the
      // source: the disks are noted if they can be read, and a failed query is tolerated. Once any
      // of the three is recorded, the query must succeed and equal the recorded disks, so a spec
      // with a fingerprint but no disks is refused.
      if (!s.disks && !s.fingerprint && !s.sampled_identity) {
        if (now) s.disks = std::move(*now);
      } else if (!s.disks || !now || *now != *s.disks) {
        return Failure("Source physical disk identity changed");
      }
    }
    // A USN scan of a plain image goes through the journal's own opener; a USN scan of a container
    // image uses the ordinary reader below.
    if (usn && !has_descriptor(s)) {
      if (!env.journal.open_raw_image) return Failure(USN_EVIDENCE_UNAVAILABLE);
      auto locked = env.journal.open_raw_image(s);
      if (!locked) return Failure(locked.error());
      opened.inner = std::move(*locked);
    } else {
      auto reader = env.open_source ? env.open_source(s, control)
                                    : open_source_reader_cancellable(s, control);
      if (!reader) return Failure(reader.error());
      opened.inner = std::move(*reader);
    }
  }
  if (!scan_may_continue(*control)) return Failure("Scan cancelled while opening source");
  if (!is_mapped_acquisition(s)) {
    // The spec and the readers hold the same set, not copies, so the frozen spec refers to the
    // ranges the scan's readers were given.
    opened.ranges = new_unreadable_range_set();
    s.unreadable_ranges = opened.ranges;
  } else {
    s.unreadable_ranges.reset();
  }
  return opened;
}

// One scan's counters and what it shows.
class VolumeLoop {
 public:
  // Settings, control, sink and environment are kept as references, the control even as a
  // reference to the caller's pointer, so all of them must outlive the loop. The spec is shared
  // and is also held by the published entries.
  VolumeLoop(ScanMode mode, const ScanSettings& settings, const ScanControlPtr& control,
             ScanSink& sink, const ScanEnvironment& env, std::shared_ptr<const SourceSpec> spec,
             bool usn)
      : mode_(mode),
        settings_(settings),
        control_(control),
        sink_(sink),
        env_(env),
        spec_(std::move(spec)),
        usn_(usn),
        include_live_(virtual_partition_includes_live(*spec_)) {}

  // Runs every volume; an error ends the scan.
  std::expected<void, std::string> run(const std::vector<ScanVolume>& volumes) {
    // Set before the first volume, because deep_phase tells the carver whether this is the only
    // volume of the scan.
    volume_count_ = volumes.size();
    for (const ScanVolume& volume : volumes) {
      if (!scan_may_continue(*control_)) break;
      auto next = scan_volume(volume);
      if (!next) return Failure(next.error());
      if (!*next) break;
    }
    return {};
  }

  ScanOutcome& outcome() { return outcome_; }
  std::uint64_t volumes_opened() const { return volumes_opened_; }

 private:
  // The record count is a running total over all volumes; it does not restart with each one.
  void phase(std::string message) {
    publish_scan_phase(sink_, "metadata", std::move(message), records_, outcome_.unreadable_bytes);
  }

  // This tests the same mode as `fast` in walk(). Change the two together, or the progress text
  // will describe checks the walk does not make.
  std::string description() const {
    if (mode_.code == ScanModeCode::QuickCheck)
      return include_live_
                 ? "checking deleted records; live file layout and content verification deferred"
                 : "checking filesystem records and content samples";
    return "fast metadata discovery (content verification deferred)";
  }

  // False when the volume loop ends here.
  std::expected<bool, std::string> scan_volume(const ScanVolume& volume) {
    const FileSystemKind kind = detect_filesystem_kind(*volume.reader);
    const std::string walk_message =
        fmt::format("{} · {} · {}", volume.label, zephrin::fs::to_string(kind), description());
    if (!volume.same_range.empty()) phase(same_range_message(volume));
    phase(walk_message);
    auto opened =
        open_volume_filesystem(volume.reader, kind, volume_storage_evidence(spec_->image));
    if (!scan_may_continue(*control_)) return false;
    const bool quick = is_quick_mode(mode_.code);
    if (!opened) {
      // An unopened volume counts as one skipped item. Quick modes go on to the next volume; deep
      // modes still carve it as a raw volume with the reader's length and logical sector size.
      ++outcome_.skipped_items;
      if (control_->is_stopped()) return false;
      phase(fmt::format("{}: {}", volume.label, opened.error()));
      if (quick) return true;
      const std::uint32_t sector = volume.reader->geometry().logical_sector_size;
      return deep_phase(
          volume, std::make_shared<zephrin::fs::RawVolume>(volume.reader->len(), sector), kind);
    }
    const SharedVolumeFileSystem& fs = *opened;
    // A filesystem that opens but has no walk does not raise volumes_opened_. A quick scan made up
    // only of such volumes therefore ends in run_scan with NO_READABLE_VOLUME.
    if (!fs->walk_kind()) {
      if (quick) ++outcome_.skipped_items;
      return deep_phase(volume, fs->filesystem, kind);
    }
    ++volumes_opened_;
    // The volume already counts as opened, though its walk is skipped and no metadata candidates
    // are published for it.
    if (settings_.reuse_metadata) {
      phase(fmt::format("{} · reused completed metadata from verified image", volume.label));
      return deep_phase(volume, fs->filesystem, kind);
    }
    std::unique_ptr<VolumeJournalEvidence> journal;
    if (usn_ && fs->walk_kind() == WalkKind::Ntfs) {
      phase(fmt::format("{} · Reading bounded NTFS USN Journal", volume.label));
      journal = env_.journal.read_volume(fs, control_);
      phase(fmt::format("{} · {}", volume.label, journal->summary()));
      // Dropped only after its summary has been shown. From here a null journal means that walk()
      // attaches nothing and no assessment follows.
      if (!journal->has_index()) journal.reset();
    }
    walk(volume, fs, walk_message, journal.get());
    // Assessment has to wait for the walk, since entries are attached to the journal one by one in
    // publish(). A walk cut short by a stop or limit is not assessed.
    if (journal && !control_->is_stopped() && !outcome_.limited) {
      const auto assessed = journal->assess(spec_, volume, control_, outcome_, sink_);
      phase(fmt::format("{} · NTFS USN evidence: {} matched, {} historical only{}", volume.label,
                        journal->matched(), assessed.historical_only,
                        assessed.cut_short || journal->limit_reached()
                            ? " (journal result or time limit reached)"
                            : ""));
      // The assessment is given the outcome and the sink, so the count may have grown without
      // passing the ceiling test in publish(); it is tested again here.
      if (outcome_.candidates >= SCAN_CANDIDATE_CEILING) {
        outcome_.limited = true;
        outcome_.limit_message = JOURNAL_CEILING_NOTE;
      }
    }
    return deep_phase(volume, fs->filesystem, kind);
  }

  // The end of a volume: a cancel, a stop or a limit ends the loop. The deep
  // phase of the deep modes belongs here, after the walk (or in place of it
  // for a volume without one); refuse_deep_modes keeps those modes out until
  // it is.
  bool end_of_volume() { return !control_->is_stopped() && !outcome_.limited; }

  // The deep modes carve every volume after its walk, or in place of one;
  // its error ends the scan, a limit it reaches ends the volume loop.
  std::expected<bool, std::string> deep_phase(const ScanVolume& volume,
                                              zephrin::fs::SharedFileSystem filesystem,
                                              FileSystemKind kind) {
    // Quick modes fall through to the plain end-of-volume answer, so scan_volume can finish with
    // this call in any mode. A deep mode whose walk was stopped or limited does not start carving.
    if (!is_deep_mode(mode_.code) || !end_of_volume()) return end_of_volume();
    const DeepVolume deep{volume.reader, std::move(filesystem),
                          kind,          volume_storage_evidence(spec_->image),
                          volume.label,  volume.start};
    const DeepScanContext context{spec_,
                                  mode_,
                                  settings_,
                                  control_,
                                  volume_count_ == 1,
                                  records_,
                                  &env_.gate,
                                  env_.memory_reserve_low};
    // The carver gets the same outcome as the walk, so a limit it sets is seen by the
    // end_of_volume call below.
    if (auto carved = plan_deep_scope(deep, context, outcome_, sink_); !carved) {
      return Failure(carved.error());
    }
    return end_of_volume();
  }

  void walk(const ScanVolume& volume, const SharedVolumeFileSystem& fs,
            const std::string& walk_message, VolumeJournalEvidence* journal) {
    // Only Quick Check asks for the full checks on deleted files; the deep modes walk as fast as
    // Quick does.
    const bool fast = mode_.code != ScanModeCode::QuickCheck;
    auto items = env_.open_walk
                     ? env_.open_walk(fs, control_, fast, include_live_)
                     : open_metadata_walk(fs, control_, std::nullopt, fast, include_live_);
    // Opened once per volume and shared by all its directory entries, whereas each file entry gets
    // a provider of its own.
    const zephrin::fs::SharedCandidateSource directories = open_directory_provider(fs);
    while (auto item = items->next()) {
      // Tested again after next(), which may have waited: an item that arrives after a cancel is
      // dropped, neither counted nor published. Error items do count as records.
      if (!scan_may_continue(*control_)) break;
      ++records_;
      if (!*item) {
        ++outcome_.skipped_items;
      } else if (!publish(volume, fs, directories, std::move(**item), journal)) {
        break;
      }
      if (records_ % PROGRESS_EVERY == 0) phase(walk_message);
    }
  }

  // False when a limit ends the walk.
  bool publish(const ScanVolume& volume, const SharedVolumeFileSystem& fs,
               const zephrin::fs::SharedCandidateSource& directories, WalkCandidate item,
               VolumeJournalEvidence* journal) {
    // The row and the provider are built from item.candidate, so both must come before the move
    // into the entry below. Likewise the journal attaches before the entry is moved into the sink.
    store::CandidateEntry entry;
    if (item.is_directory) {
      entry.row = store::label_deleted_directory(item.candidate, volume.label, volume.start);
      entry.provider = directories;
    } else {
      auto provider = open_candidate_provider(fs, item.candidate, false, include_live_);
      // One entry that cannot be reopened is skipped; it must not end the
      // whole scan.
      if (!provider) {
        ++outcome_.skipped_items;
        return true;
      }
      entry.row = store::candidate_labels(item.candidate, volume.label, volume.start);
      entry.provider = std::move(*provider);
    }
    entry.candidate = std::move(item.candidate);
    entry.label = volume.label;
    entry.spec = spec_;
    entry.base = volume.start;
    entry.directory = item.is_directory;
    store::note_acquisition_gaps(entry, env_.gate);
    if (journal) journal->attach(entry);
    sink_.publish(std::move(entry));
    ++outcome_.candidates;
    // Tested after publishing, so the candidate that reaches the ceiling is still delivered. With
    // a ceiling of 3, the third is published and then the walk ends.
    if (outcome_.candidates >= SCAN_CANDIDATE_CEILING) {
      outcome_.limited = true;
      outcome_.limit_message = CANDIDATE_CEILING_NOTE;
      return false;
    }
    // The memory reserve is looked at once per MEMORY_CHECK_EVERY published candidates, not for
    // each; skipped entries do not advance the count.
    if (outcome_.candidates % MEMORY_CHECK_EVERY == 0 &&
        (env_.memory_reserve_low ? env_.memory_reserve_low()
                                 : kld::platform::check_memory_reserve())) {
      outcome_.limited = true;
      outcome_.limit_message = MEMORY_RESERVE_NOTE;
      return false;
    }
    return true;
  }

  ScanMode mode_;
  const ScanSettings& settings_;
  const ScanControlPtr& control_;
  ScanSink& sink_;
  const ScanEnvironment& env_;
  // Must stay declared above include_live_, whose initializer reads through this pointer; members
  // are initialized in declaration order.
  std::shared_ptr<const SourceSpec> spec_;
  bool usn_ = false;
  bool include_live_ = false;
  std::uint64_t records_ = 0;
  std::uint64_t volumes_opened_ = 0;
  std::size_t volume_count_ = 0;
  ScanOutcome outcome_;
};

}  // namespace

// Matches the prefix with its version and closing dash, so "vhdx-v4-1" is found under its own
// entry and not under "vhd-v3-", while an id with another version number matches none.
bool is_container_checkpoint_prefix(std::string_view plan_id) {
  constexpr std::array<std::string_view, 6> prefixes = {"split-v2-", "vhd-v3-", "vhdx-v4-",
                                                        "vmdk-v5-",  "ewf-v6-", "virtual-v9-"};
  for (std::string_view p : prefixes)
    if (plan_id.starts_with(p)) return true;
  return false;
}

std::expected<ScanOutcome, std::string> run_scan(const SourceSpec& spec, ScanMode mode,
                                                 const ScanSettings& settings,
                                                 const ScanControlPtr& control, ScanSink& sink,
                                                 const ScanEnvironment& env) {
  // Settings are parsed here for validity alone; the result is dropped and the later steps read
  // the settings as passed.
  if (auto parsed = parse_scan_settings(settings); !parsed) return Failure(parsed.error());
  // The EXT evidence road replaces every other phase; the EXT layer brings it.
  if (is_ext_evidence_mode(mode.code)) {
    if (!env.ext_evidence) return Failure(EXT_EVIDENCE_UNAVAILABLE);
    return env.ext_evidence(spec, mode, settings, control, sink);
  }
  auto usn = admit(spec, mode.code, settings);
  if (!usn) return Failure(usn.error());

  if (!scan_may_continue(*control)) return Failure("Scan cancelled before opening source");
  // Opening and identifying write disks, ranges and identity into this copy; the caller's spec is
  // left as it was.
  SourceSpec working = spec;
  auto opened = open_for_scan(working, *usn, control, env);
  if (!opened) return Failure(opened.error());

  {
    const LaneAwareReader identity_reader(opened->inner, control, opened->ranges, false);
    if (auto proven = identify(working, identity_reader, settings, *control); !proven)
      return Failure(proven.error());
  }
  if (!scan_may_continue(*control)) return Failure("Scan cancelled while identifying source");
  // Const from here on, because entries, journal and carver share this one object; changes to the
  // identity must be made before this line.
  const auto frozen = std::make_shared<const SourceSpec>(std::move(working));
  const SharedSource reader =
      std::make_shared<LaneAwareReader>(opened->inner, control, opened->ranges, true);

  publish_scan_phase(sink, "opening", DETECTING_LAYOUT, 0, 0);
  const FileSystemKind kind = detect_filesystem_kind(*reader);
  auto virtual_descriptor = virtual_descriptor_of_spec(*frozen);
  if (!virtual_descriptor) return Failure(virtual_descriptor.error());
  // The descriptor's recorded filesystem must be the one now detected, or the partition no longer
  // holds what it was described as holding.
  if (*virtual_descriptor && (*virtual_descriptor)->view.filesystem != kind)
    return Failure("Virtual partition filesystem evidence changed");
  const auto volumes = list_scan_volumes(reader, kind, frozen->volume, env.probes);
  // Volumes can be counted only after layout detection, so this refusal comes later than the
  // checkpoint checks in admit().
  if (settings.checkpoint && volumes.size() > 1)
    return Failure("Resume is supported for one-volume scans only");

  VolumeLoop loop(mode, settings, control, sink, env, frozen, *usn);
  if (auto ran = loop.run(volumes); !ran) return Failure(ran.error());
  ScanOutcome& outcome = loop.outcome();

  if (env.gate.acquisition_map) {
    // The test keeps the subtraction above zero. The larger figure is taken rather than the sum:
    // with 1000 bytes in the image, 900 copied and 40 already reported unreadable, the result is
    // 100. An earlier limit message is kept.
    if (const auto* map = env.gate.acquisition_map(*frozen);
        map && map->image_size() > map->copied_bytes()) {
      outcome.unreadable_bytes =
          std::max(outcome.unreadable_bytes, map->image_size() - map->copied_bytes());
      outcome.limited = true;
      if (!outcome.limit_message) outcome.limit_message = ACQUISITION_GAPS_NOTE;
    }
  }
  outcome.stopped_early = control->is_stopped();
  // A raised stop flag turns the whole scan into an error, whereas a stop without it is returned
  // as an outcome marked stopped early. That mark also spares a quick scan the no-volume error
  // below.
  if (control->stop_flag()) return Failure(REPEATED_READ_FAILURES);
  if (is_quick_mode(mode.code) && loop.volumes_opened() == 0 && !outcome.stopped_early)
    return Failure(NO_READABLE_VOLUME);
  // The environment's own proof, whose disks are judged as the start judged them.
  auto verified = env.gate.verify_session_source ? env.gate.verify_session_source(*frozen)
                                                 : verify_session_source(*frozen);
  // A failure here replaces the outcome with an error although entries have already gone to the
  // sink, so a receiver must not treat them as final until run_scan returns.
  if (!verified) return Failure(verified.error());
  return outcome;
}

}  // namespace kld::engine
