/*
 * Proves that a source is still the scanned one before cached entries lead to its content. For a
 * whole session, `check_reopened_source` matches the reserved disks against the source, marks the
 * proof on a copy of its SourceSpec, and lets the reconnect rebuild the rows through a
 * RevalidatingImport. For a single stored row, `reverify_cached_source` opens the source again,
 * compares its content identity, and only then finds the row's partition. In both, the proof has
 * to come first, since what follows relies on it.
 */
#include "engine/cache/cache_reverify.h"

#include <fmt/format.h>

#include <optional>
#include <span>

#include "engine/scan/lane_aware_reader.h"
#include "engine/source_records/source_checks.h"
#include "engine/sources/continue_check.h"
#include "engine/sources/interactive_scope.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/sampled_identity.h"
#include "engine/sources/source_open.h"
#include "zephrin/block/fingerprint.h"
#include "zephrin/volume/detect.h"

namespace kld::engine {

namespace {

using Failure = std::unexpected<std::string>;

// Sources for which this holds skip the direct comparison of physical disks when a single row is
// reverified.
bool has_descriptor(const SourceSpec& s) {
  return s.virtual_partition || s.split || s.vhd || s.vhdx || s.vmdk || s.ewf;
}

// A descriptor its SourceSpec agrees with, whose backing disks are exactly the
// reserved ones, gets its kind's flag.
template <class Descriptor, class DisksOf>
std::expected<void, std::string> flag_descriptor(
    const std::expected<std::shared_ptr<const Descriptor>, DescriptorError>& descriptor,
    DisksOf disks_of, const DiskSet& reserved, const char* refusal, bool& flag) {
  if (!descriptor) return Failure(descriptor.error().message());
  // Equality, not inclusion: a reservation with one disk too many is refused just like one with a
  // disk missing.
  if (disks_of(**descriptor) != reserved) return Failure(refusal);
  flag = true;
  return {};
}

// The first descriptor the SourceSpec carries decides which disks the
// reservation must equal; the match sets that kind's flag.
std::expected<void, std::string> prove_reservation(SourceSpec& s, const DiskSet& reserved) {
  const auto backing = [](const auto& d) -> const DiskSet& { return d.backing.stamp.disks; };
  // The order of these checks matters when several descriptors are set: the first match returns,
  // and the later ones are neither checked nor flagged.
  if (s.virtual_partition) {
    if (auto c = check_virtual_descriptor(*s.virtual_partition, s); !c)
      return Failure(c.error().message());
    if (!s.disks || *s.disks != reserved)
      return Failure("Virtual partition reservation does not match backing");
    s.virtual_reconnect_verified = true;
    return {};
  }
  if (s.ewf)
    return flag_descriptor(ewf_descriptor_of_spec(s), backing, reserved,
                           "E01 physical disk reservation does not cover the exact backing set",
                           s.ewf_reconnect_verified);
  if (s.vmdk)
    return flag_descriptor(vmdk_descriptor_of_spec(s), backing, reserved,
                           "VMDK physical disk reservation does not cover the exact backing set",
                           s.vmdk_reconnect_verified);
  if (s.vhdx)
    return flag_descriptor(vhdx_descriptor_of_spec(s), backing, reserved,
                           "VHDX physical disk reservation does not cover the exact backing set",
                           s.vhdx_reconnect_verified);
  if (s.vhd)
    return flag_descriptor(vhd_descriptor_of_spec(s), backing, reserved,
                           "VHD physical disk reservation does not cover the exact backing set",
                           s.vhd_reconnect_verified);
  if (s.split)
    return flag_descriptor(
        split_descriptor_of_spec(s), [](const SplitDescriptor& d) { return d.physical_disks; },
        reserved, "Split RAW physical disk reservation does not cover the exact backing set",
        s.split_reconnect_verified);
  // A source without a descriptor has no flag to set, so equality is the whole proof. Unset disks
  // are refused, while a set but empty DiskSet equals an empty reservation.
  if (!s.disks || *s.disks != reserved)
    return Failure("Source disk identity changed or cannot be verified");
  return {};
}

std::expected<void, std::string> prove_row_identity(const SourceSpec& s,
                                                    const zephrin::block::BlockSource& reader) {
  // The fingerprint takes precedence: once it is present its verdict is final, and the sampled
  // identity is consulted only without one. A source with neither cannot be proven and is refused.
  if (s.fingerprint) {
    auto now = zephrin::block::source_fingerprint(reader);
    if (!now) return Failure(now.error().message());
    if (*now != *s.fingerprint) return Failure("Source fingerprint changed. Rescan first.");
    return {};
  }
  if (s.sampled_identity) return verify_sampled_identity(*s.sampled_identity, reader);
  return Failure("Source identity unavailable. A new scan is required.");
}

// Foreground work whose budget is spent stops here as well as a cancel.
bool may_reopen(const ScanControl& control) {
  // The budget counts only while the interactive state is live; other callers are held back by the
  // run control alone, which also waits out a pause.
  if (interactive_budget_state() == InteractiveState::Live) {
    const auto& scope = interactive_scope_slot();
    if (scope && scope->budget_exhausted) return false;
  }
  return run_may_continue(control, /*wait_while_paused=*/true);
}

}  // namespace

std::expected<std::vector<store::CandidateEntry>, std::string> check_reopened_source(
    const ReopenedCache& cache, const DiskSet& reserved, const ScanControlPtr& control,
    const VolumeProbes& probes, const kld::platform::DiskTopology& topology) {
  // The control is dereferenced unchecked here, unlike in the rebuild of entries, so callers must
  // pass one.
  if (auto c = check_verification_cancel(*control); !c) return Failure(c.error());
  if (cache.version == USN_VERIFIED_CACHE_VERSION)
    return Failure("USN verified session requires explicit guarded reconnect");
  if (cache.version == USN_ARCHIVE_CACHE_VERSION)
    return Failure("USN historical archive; start a fresh scan to access content");
  // The flags are set on this copy, so the caller's cache keeps its SourceSpec as it was stored.
  SourceSpec copy = cache.spec;
  // Only a source in memory, which lies on no disk, reserves none.
  const bool in_memory = copy.disks && copy.disks->empty();
  // Disks that are unset do not count as in memory: with an empty reservation they are refused
  // here, before any descriptor is looked at.
  if (reserved.empty() && !in_memory) return Failure(MISSING_DISK_RESERVATION);
  // Must precede the reconnect, which receives the copy with the flag set by this proof.
  if (auto proven = prove_reservation(copy, reserved); !proven) return Failure(proven.error());
  RevalidatingImport import(cache.entries);
  if (auto r = reconnect_cached_source(cache.version, std::move(copy), control, cache.entry_count,
                                       import, probes, topology);
      !r)
    return Failure(r.error());
  // Reached only after a successful reconnect, so a caller never sees a partial list of rows.
  return import.take_rows();
}

std::expected<zephrin::block::SharedSource, std::string> reverify_cached_source(
    const store::CandidateEntry& row, const ScanControlPtr& control, const VolumeProbes& probes,
    const kld::platform::DiskTopology& topology) {
  if (!row.spec) return Failure("Source identity unavailable. A new scan is required.");
  const SourceSpec& s = *row.spec;
  std::shared_ptr<LaneAwareReader> reader;
  {
    // Released once the reader is open or the open failed.
    std::optional<IoThreadRegistration> registration;
    if (control->state() != RunState::Proceed) registration.emplace(register_io_thread(control));
    if (!has_descriptor(s)) {
      // A disk set missing from the SourceSpec, a failed lookup and a changed set all end in the
      // same refusal, before the source is opened.
      auto now = physical_disk_identity(s, topology);
      if (!s.disks || !now || *now != *s.disks)
        return Failure("Source disk identity changed or cannot be verified. Rescan first.");
    }
    auto opened = open_source_reader_cancellable(s, control, topology);
    // A read broken by a cancel reports the cancel, not the broken read.
    if (!opened) {
      if (auto c = check_verification_cancel(*control); !c) return Failure(c.error());
      return Failure(opened.error());
    }
    // Everything below reads through this one reader: the identity check, the partition table and
    // the volume handed back. The bytes proven and the bytes returned thus come from the same open
    // source.
    reader = std::make_shared<LaneAwareReader>(std::move(*opened), control, nullptr, false);
  }
  if (auto p = prove_row_identity(s, *reader); !p) {
    // The identity check reads the source, so a cancel can surface as a failed proof; asking the
    // control first keeps it from being reported as a changed source.
    if (auto c = check_verification_cancel(*control); !c) return Failure(c.error());
    return Failure(p.error());
  }
  // Asked after the proof, which may have used up the budget, and before the partition table is
  // read.
  if (!may_reopen(*control)) return Failure("Stopped before reopening source");
  // These labels stand for the whole source, so no partition table is needed and the proven reader
  // is returned as it is.
  if (row.label == "RAW source" || row.label == "Volume") return reader;

  auto table = zephrin::volume::detect_partition_table(*reader);
  if (!table) return Failure(table.error().message());
  // The span only borrows the entries, so `table` has to outlive the loop.
  const std::span<const zephrin::volume::PartitionEntry> entries = table->entries;
  std::size_t position = 0;
  while (const auto* entry = probes.next_primary_partition(entries, position)) {
    // Offset and number must both agree. A row labelled "Partition 2" at 1,048,576 is not matched
    // by an entry with index 3 at that offset, nor by index 2 at another one.
    if (entry->offset != row.base || fmt::format("Partition {}", entry->index) != row.label)
      continue;
    auto slice = zephrin::volume::open_partition(*entry, reader);
    if (!slice) return Failure(slice.error().message());
    return zephrin::block::SharedSource(std::move(*slice));
  }
  // The source is proven by now, so this says only that none of the partitions offered by the
  // probe fits the row.
  return Failure(PARTITION_GONE);
}

}  // namespace kld::engine
