// The FAT driver of kld-inspect ls and cat: every walked entry with its path
// (deleted ones with their cluster plan), the bytes of one entry, and
// `fat-info PATH`, the boot sector, FAT mirror state and probe as one JSON
// object.
#include <fmt/format.h>

#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/fat/candidate_source.h"
#include "zephrin/fat/owner_scan.h"
#include "zephrin/fat/plan.h"
#include "zephrin/fat/probe.h"
#include "zephrin/fat/walk.h"
#include "zephrin/fs/extent_reader.h"

namespace kld::inspect {

namespace {

using namespace zephrin::fat;

bool accepts(const zephrin::block::SharedSource& volume) {
  return is_best_match(probe_fat(*volume));
}

// What the cluster plan of a deleted file says, as JSON members.
void plan_members(JsonLine& line, const FatVolume& volume, const FatDirEntry& e) {
  auto plan = plan_fat_clusters(volume, e);
  if (!plan) {
    // A failed plan is reported inside the entry's own line, so one file that cannot be planned
    // does not end the listing.
    line.field("plan_error", plan.error().message());
    return;
  }
  const FatClusterPlan& p = *plan;
  line.key("start_cluster");
  // A plan may choose no cluster at all; front() on an empty list is undefined, so the member is
  // null then.
  if (p.clusters.empty()) {
    line.null();
  } else {
    line.value(p.clusters.front());
  }
  line.field("clusters", p.clusters.size()).field("skipped", p.skipped.size());
  line.field("fragments", p.fragments).field("chain_used", p.chain_used);
  line.field("complete", p.complete).field("start_inferred", p.inference.took_place());
}

// Prints from inside the tree walk: each visited entry is filtered and printed at once, and the
// visitor returns true in both cases so the walk goes on. If the walk fails, the lines already
// printed stay and the exit code is 1.
int list(const zephrin::block::SharedSource& source, const ListOptions& options) {
  auto opened = open_fat_volume(source);
  if (!opened) return fail(opened.error().message());
  const FatVolume& volume = **opened;
  auto walked = visit_fat_tree(volume, [&](const FatWalk& walk, std::size_t index) {
    const FatWalk::Item& item = walk.items()[index];
    const FatDirEntry& e = item.entry;
    // Everything below a deleted directory is gone too.
    if (options.deleted != (e.deleted || item.in_deleted_directory)) return true;
    // The deleted member is the entry's own flag. A file not marked deleted inside a deleted
    // folder is therefore listed among the deleted ones with deleted false and
    // in_deleted_directory true.
    print_entry(fmt::format("fat:{}", e.entry_offset), e.name(), walk.path(item), e.size, e.deleted,
                [&](JsonLine& line) {
                  line.field("short_name", e.short_name);
                  line.field("long_name_unverified", e.long_name_unverified);
                  line.field("directory", e.is_directory()).field("attributes", e.attributes);
                  line.field("first_cluster", e.first_cluster);
                  line.field("in_deleted_directory", item.in_deleted_directory);
                  line.field("modified", e.modified);
                  // Cluster plans are made only for plain files that are themselves deleted; a
                  // directory, or a file gone only through its folder, gets no plan members.
                  if (options.deleted && e.deleted && e.is_plain_file()) {
                    plan_members(line, volume, e);
                  }
                });
    return true;
  });
  if (!walked) return fail(walked.error().message());
  return 0;
}

// Walks the tree for the entry at the id's offset, then reads it by one of two routes chosen by
// its own deleted flag: the candidate source for a deleted entry, its extents for the rest,
// including a file not marked deleted below a deleted folder.
int cat(const zephrin::block::SharedSource& source, const std::string& text) {
  auto offset = offset_id(text, "fat:");
  if (!offset) return fail(fmt::format("invalid FAT object id {}", text));
  auto opened = open_fat_volume(source);
  if (!opened) return fail(opened.error().message());
  std::optional<FatWalkEntry> found;
  auto walked = visit_fat_tree(**opened, [&](const FatWalk& walk, std::size_t index) {
    if (walk.items()[index].entry.entry_offset != *offset) return true;
    // The entry is kept in found because the walk is at hand only inside the visitor; returning
    // false then ends the visit early.
    found = walk.entry(index);
    return false;
  });
  // A failed walk is told apart from a finished one that met no such offset, so a read error is
  // not reported as a missing entry.
  if (!walked) return fail(walked.error().message());
  if (!found) return fail(fmt::format("no FAT entry at offset {}", *offset));
  if (found->entry.deleted) {
    // Deleted files are read the way recovery reads them: the candidate
    // rebuilt from the volume, then its content after the identity check.
    auto candidates = FatCandidateSource::create(*opened, FatCandidateSettings{});
    auto candidate = candidates->candidate(zephrin::fs::FatObject{*offset});
    if (!candidate) return fail(candidate.error().message());
    auto stream = candidates->open_verified(*candidate);
    if (!stream) return fail(stream.error().message());
    return copy_to_stdout(**stream);
  }
  auto layout = fat_file_extents(**opened, found->entry);
  if (!layout) return fail(layout.error().message());
  zephrin::fs::ExtentReader stream(layout->source, layout->extents, layout->length);
  return copy_to_stdout(stream);
}

// The final return answers for a value outside the three enumerators. The switch has no default,
// so compilers that warn on unhandled enumerators can point at a new one.
const char* mirror_name(FatMirrorState s) {
  switch (s) {
    case FatMirrorState::Differ:
      return "differ";
    case FatMirrorState::Equal:
      return "equal";
    case FatMirrorState::NotCompared:
      return "not_compared";
  }
  return "not_compared";
}

int info(std::span<const std::string> args) {
  auto source = volume_argument(args, "usage: kld-inspect fat-info PATH [--partition N]");
  if (!source) return fail(source.error());
  // Unlike accepts, this command sets no lower bound on the confidence: a weak probe is still
  // printed with its findings, as long as the volume opens.
  auto probe = probe_fat(**source);
  if (!probe) return fail(probe.error().message());
  auto opened = open_fat_volume(*source);
  if (!opened) return fail(opened.error().message());
  const FatBootSector& b = (*opened)->boot;
  auto owners = scan_fat_owners(**opened, 512, {});
  JsonLine line;
  line.begin_object();
  line.field("type", to_string(b.fat_type)).field("bytes_per_sector", b.bytes_per_sector);
  line.field("cluster_size", b.cluster_size).field("reserved_sectors", b.reserved_sectors);
  line.field("fat_count", b.fat_count).field("fat_offset", b.fat_offset);
  line.field("fat_size", b.fat_size).field("root_dir_offset", b.root_dir_offset);
  line.field("root_entries", b.root_entries).field("data_offset", b.data_offset);
  line.field("cluster_count", b.cluster_count).field("total_sectors", b.total_sectors);
  line.field("media_descriptor", b.media_descriptor).field("root_cluster", b.root_cluster);
  line.field("volume_label", b.volume_label).field("oem_name", b.oem_name);
  line.field("mirror", mirror_name((*opened)->table.mirror));
  line.field("probe_confidence", probe->confidence);
  line.key("probe_findings").begin_array();
  for (const auto& f : probe->findings) {
    line.begin_object().field("text", f.text).field("supports", f.supports).end_object();
  }
  line.end_array();
  line.field("owners", owners.owners.size()).field("owners_incomplete", owners.incomplete);
  // The object is printed only here, so the failures above leave no partial JSON behind; a failed
  // print also gives exit code 1.
  return line.end_object().print() ? 0 : 1;
}

std::expected<CarveTarget, std::string> carve_target(const zephrin::block::SharedSource& source) {
  auto volume = open_fat_volume(source);
  if (!volume) return std::unexpected(volume.error().message());
  FatCandidateSettings settings;
  settings.source_id = source->id();
  const auto kind = filesystem_kind((*volume)->boot.fat_type);
  return CarveTarget{FatCandidateSource::create(*volume, settings), kind};
}

struct Register {
  // Constructing the object below during static initialisation enters the driver. The language
  // does not fix the order between source files, so nothing may depend on which driver registers
  // first.
  Register() { register_fs_driver({"fat", accepts, list, cat, carve_target}); }
} const registered;

const Registrar reg{{"fat-info", "fat-info PATH [--partition N]", info}};

}  // namespace
}  // namespace kld::inspect
