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
std::string plan_members(const FatVolume& volume, const FatDirEntry& e) {
  auto plan = plan_fat_clusters(volume, e);
  if (!plan) return fmt::format(",\"plan_error\":{}", json_string(plan.error().message()));
  const FatClusterPlan& p = *plan;
  return fmt::format(
      ",\"start_cluster\":{},\"clusters\":{},\"skipped\":{},\"fragments\":{},\"chain_used\":{},"
      "\"complete\":{},\"start_inferred\":{}",
      p.clusters.empty() ? std::string("null") : std::to_string(p.clusters.front()),
      p.clusters.size(), p.skipped.size(), p.fragments, p.chain_used, p.complete,
      p.inference.took_place());
}

int list(const zephrin::block::SharedSource& source, const ListOptions& options) {
  auto opened = open_fat_volume(source);
  if (!opened) return fail(opened.error().message());
  const FatVolume& volume = **opened;
  auto walked = visit_fat_tree(volume, [&](const FatWalk& walk, std::size_t index) {
    const FatWalk::Item& item = walk.items()[index];
    const FatDirEntry& e = item.entry;
    // Everything below a deleted directory is gone too.
    if (options.deleted != (e.deleted || item.in_deleted_directory)) return true;
    std::string extra = fmt::format(
        "\"short_name\":{},\"long_name_unverified\":{},\"directory\":{},\"attributes\":{},"
        "\"first_cluster\":{},\"in_deleted_directory\":{},\"modified\":{}",
        json_string(e.short_name), e.long_name_unverified, e.is_directory(), e.attributes,
        e.first_cluster, item.in_deleted_directory,
        e.modified ? std::to_string(*e.modified) : std::string("null"));
    if (options.deleted && e.deleted && e.is_plain_file()) extra += plan_members(volume, e);
    print_entry(fmt::format("fat:{}", e.entry_offset), e.name(), walk.path(item), e.size, e.deleted,
                extra);
    return true;
  });
  if (!walked) return fail(walked.error().message());
  return 0;
}

int cat(const zephrin::block::SharedSource& source, const std::string& text) {
  auto offset = offset_id(text, "fat:");
  if (!offset) return fail(fmt::format("invalid FAT object id {}", text));
  auto opened = open_fat_volume(source);
  if (!opened) return fail(opened.error().message());
  std::optional<FatWalkEntry> found;
  auto walked = visit_fat_tree(**opened, [&](const FatWalk& walk, std::size_t index) {
    if (walk.items()[index].entry.entry_offset != *offset) return true;
    found = walk.entry(index);
    return false;
  });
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
  auto probe = probe_fat(**source);
  if (!probe) return fail(probe.error().message());
  std::string findings = "[";
  for (const auto& f : probe->findings) {
    if (findings.size() > 1) findings += ",";
    findings += fmt::format("{{\"text\":{},\"supports\":{}}}", json_string(f.text), f.supports);
  }
  findings += "]";
  auto opened = open_fat_volume(*source);
  if (!opened) return fail(opened.error().message());
  const FatBootSector& b = (*opened)->boot;
  auto owners = scan_fat_owners(**opened, 512, {});
  std::string line = fmt::format(
      "{{\"type\":\"{}\",\"bytes_per_sector\":{},\"cluster_size\":{},\"reserved_sectors\":{},"
      "\"fat_count\":{},\"fat_offset\":{},\"fat_size\":{},\"root_dir_offset\":{},"
      "\"root_entries\":{},\"data_offset\":{},\"cluster_count\":{},\"total_sectors\":{},"
      "\"media_descriptor\":{},\"root_cluster\":{},\"volume_label\":{},\"oem_name\":{},"
      "\"mirror\":\"{}\",\"probe_confidence\":{},\"probe_findings\":{},\"owners\":{},"
      "\"owners_incomplete\":{}}}\n",
      to_string(b.fat_type), b.bytes_per_sector, b.cluster_size, b.reserved_sectors, b.fat_count,
      b.fat_offset, b.fat_size, b.root_dir_offset, b.root_entries, b.data_offset, b.cluster_count,
      b.total_sectors, b.media_descriptor, b.root_cluster, json_string(b.volume_label),
      json_string(b.oem_name), mirror_name((*opened)->table.mirror), probe->confidence, findings,
      owners.owners.size(), owners.incomplete);
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

struct Register {
  Register() { register_fs_driver({"fat", accepts, list, cat}); }
} const registered;

const Registrar reg{{"fat-info", "fat-info PATH [--partition N]", info}};

}  // namespace
}  // namespace kld::inspect
