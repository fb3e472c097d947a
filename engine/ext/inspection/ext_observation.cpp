/*
 * Builds one observation set for a volume: it checks the view range, reads the superblock, then
 * runs just the stage that the requested scope names and moves the result into the matching
 * optional field. Stages that need group descriptors read them first and borrow them by reference,
 * so the descriptors must outlive the stage. A failed stage drops the whole set and returns its
 * error, while an absent journal or unsupported metadata gives a successful but smaller set.
 */
#include "engine/ext/inspection/ext_observation.h"

#include <fmt/format.h>

#include "engine/ext/inspection/ext_inspection.h"
#include "engine/ext/volume/ext_admission.h"

namespace kld::engine::ext {

namespace {

ExtError outside_volume() { return ExtError::bare("EXT group or inode selection outside volume"); }

}  // namespace

ExtResult<ExtObservationSet> build_ext_observations(const zephrin::block::BlockSource& volume,
                                                    std::uint64_t view_base, std::uint32_t scope,
                                                    std::uint32_t argument, const StopCheck& stop) {
  if (auto range = check_view_range(volume, view_base); !range)
    return std::unexpected(range.error());
  auto sb = read_ext_superblock(volume, stop);
  if (!sb) return std::unexpected(sb.error());
  // Two layers are unwrapped here: the outer one carries a read failure, the inner one is empty
  // when no EXT signature was found. Both end the call, but with different errors.
  if (!*sb) return std::unexpected(ExtError::bare("EXT superblock signature absent"));
  ExtObservationSet set;
  set.view_base = decimal_text(view_base);
  set.view_length = decimal_text(volume.len());
  set.superblock = std::move(**sb);
  const ExtSuperblock& s = set.superblock;
  // Unsupported metadata ends the work here whatever scope was asked for, and the call still
  // succeeds. validated_groups stays 0 and the optional fields stay empty, so a caller has to look
  // at the superblock to see why.
  if (scope == static_cast<std::uint32_t>(ExtObservationScope::Superblock) || !s.metadata_supported)
    return set;

  // The enum has a fixed 32-bit underlying type, so casting any raw scope is well defined, and an
  // unlisted number lands in the default branch.
  switch (static_cast<ExtObservationScope>(scope)) {
    case ExtObservationScope::Group: {
      // Groups count from zero, so an argument equal to the group count is already out of range;
      // this also guards the descriptor index below.
      if (argument >= s.groups) return std::unexpected(outside_volume());
      auto groups = read_group_descriptors(volume, s, stop);
      if (!groups) return std::unexpected(groups.error());
      auto group =
          observe_group(volume, s, argument, groups->descriptors[argument], groups->reserved, stop);
      if (!group) return std::unexpected(group.error());
      set.group = std::move(*group);
      break;
    }
    case ExtObservationScope::Inode:
    case ExtObservationScope::InodeMapping: {
      // Inode numbers start at 1, so 0 is refused and the inode count itself is accepted. The
      // lower bound also keeps the subtraction below from wrapping.
      if (argument < 1 || argument > s.inodes) return std::unexpected(outside_volume());
      auto groups = read_group_descriptors(volume, s, stop);
      if (!groups) return std::unexpected(groups.error());
      // With 8192 inodes per group, inode 8192 gives 8191 / 8192 = group 0 and inode 8193 gives
      // group 1.
      const std::uint32_t g = (argument - 1) / s.inodes_per_group;
      const ExtGroupDescriptor& desc = groups->descriptors[g];
      auto group = observe_group(volume, s, g, desc, groups->reserved, stop);
      if (!group) return std::unexpected(group.error());
      std::optional<std::span<const std::uint8_t>> bitmap;
      if (group->inode_bitmap) bitmap = std::span<const std::uint8_t>(*group->inode_bitmap);
      auto inode = decode_ext_inode(volume, s, argument, desc, bitmap, view_base, stop);
      if (!inode) return std::unexpected(inode.error());
      if (scope == static_cast<std::uint32_t>(ExtObservationScope::InodeMapping)) {
        std::optional<std::span<const std::uint8_t>> seed;
        if (group->block_bitmap) seed = std::span<const std::uint8_t>(*group->block_bitmap);
        const ExtMappingInputs in{volume, stop, s, *groups, view_base, g, seed, *inode, false};
        auto mapping = map_ext_inode(in);
        if (!mapping) return std::unexpected(mapping.error());
        set.mapping = std::move(*mapping);
      }
      // The bitmap and seed spans point into group, and the mapping inputs refer to inode, so both
      // are moved out only after decoding and mapping are finished.
      set.group = std::move(*group);
      set.inode = std::move(*inode);
      break;
    }
    case ExtObservationScope::Directories: {
      auto groups = read_group_descriptors(volume, s, stop);
      if (!groups) return std::unexpected(groups.error());
      auto walk = walk_live_directories(volume, view_base, s, *groups, stop);
      if (!walk) return std::unexpected(walk.error());
      set.directory = std::move(*walk);
      break;
    }
    case ExtObservationScope::Journal:
    case ExtObservationScope::JournalRing:
    case ExtObservationScope::JournalVersions: {
      // A missing journal is an observation, not an error. It is settled before any descriptor is
      // read, so validated_groups stays 0 on this path.
      if ((s.compat & COMPAT_HAS_JOURNAL) == 0) {
        set.journal = journal_absent_note();
        return set;
      }
      auto groups = read_group_descriptors(volume, s, stop);
      if (!groups) return std::unexpected(groups.error());
      auto journal = inspect_ext_journal(volume, s, *groups, view_base, stop, scope, argument);
      if (!journal) return std::unexpected(journal.error());
      set.journal = std::move(*journal);
      break;
    }
    case ExtObservationScope::JournalFileInline:
    case ExtObservationScope::JournalFileExternal: {
      // Reserved inodes are refused as well as numbers past the end. The test precedes the journal
      // check, so a bad argument is an error even on a volume without a journal.
      if (argument < s.first_non_reserved_inode || argument > s.inodes)
        return std::unexpected(ExtError::bare("EXT journal file inode selection outside scope"));
      if ((s.compat & COMPAT_HAS_JOURNAL) == 0) {
        set.journal = journal_absent_note();
        return set;
      }
      auto groups = read_group_descriptors(volume, s, stop);
      if (!groups) return std::unexpected(groups.error());
      auto found =
          inspect_journal_file_mapping(volume, s, *groups, view_base, stop, scope, argument);
      if (!found) return std::unexpected(found.error());
      set.journal = std::move(found->journal);
      // A journal read checks the census its mappings were held against.
      set.owner_census = std::move(found->census);
      break;
    }
    case ExtObservationScope::NarrowCensus:
    case ExtObservationScope::NarrowCensusHistory:
    case ExtObservationScope::WideCensus:
    case ExtObservationScope::WideCensusHistory: {
      auto groups = read_group_descriptors(volume, s, stop);
      if (!groups) return std::unexpected(groups.error());
      const auto which = static_cast<ExtObservationScope>(scope);
      // Four scopes fold into two independent choices: the first field is 1 for the history
      // variants, the last is true for the wide ones. WideCensus gives {0, argument, true} and
      // NarrowCensusHistory gives {1, argument, false}.
      const ExtInspectionRequest request{which == ExtObservationScope::NarrowCensusHistory ||
                                                 which == ExtObservationScope::WideCensusHistory
                                             ? 1u
                                             : 0u,
                                         argument,
                                         which == ExtObservationScope::WideCensus ||
                                             which == ExtObservationScope::WideCensusHistory};
      auto census = run_ext_inspection(volume, s, *groups, view_base, stop, request);
      if (!census) return std::unexpected(census.error());
      set.owner_census = std::move(*census);
      break;
    }
    default:
      return std::unexpected(
          ExtError::bare(fmt::format("EXT observation scope {} is not available", scope)));
  }
  // A stop or spent budget noticed only after the last stage still turns the finished set into an
  // error.
  if (auto b = ext_budget_error(stop); !b) return std::unexpected(b.error());
  set.validated_groups = s.groups;
  return set;
}

}  // namespace kld::engine::ext
