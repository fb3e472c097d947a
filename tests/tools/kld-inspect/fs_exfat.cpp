// The exFAT driver of kld-inspect ls and cat: every entry set the tree walk
// finds, with its path and cluster plan, and the bytes of one entry (deleted
// ones through the candidate source).
#include <fmt/format.h>

#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/exfat/candidate_source.h"
#include "zephrin/exfat/chain.h"
#include "zephrin/exfat/probe.h"
#include "zephrin/exfat/volume.h"
#include "zephrin/exfat/walk.h"
#include "zephrin/fs/extent_reader.h"

namespace kld::inspect {
namespace {

using namespace zephrin::exfat;

bool accepts(const zephrin::block::SharedSource& volume) {
  return is_best_match(probe_exfat(*volume));
}

void plan_member(JsonLine& line, const ExFatVolume& volume, const ExFatFileEntry& e) {
  line.key("plan");
  if (e.is_directory()) {
    line.null();
    return;
  }
  auto plan = exfat_cluster_chain(volume, e);
  if (!plan) {
    line.value(plan.error().message());
    return;
  }
  line.begin_object();
  line.field("clusters", plan->chosen.size()).field("fragments", plan->fragments);
  line.field("skipped", plan->skipped.size()).field("from_metadata", plan->from_metadata);
  line.field("heuristic", plan->heuristic).field("complete", plan->complete);
  line.end_object();
}

int list(const zephrin::block::SharedSource& source, const ListOptions& options) {
  auto opened = open_exfat_volume(source);
  if (!opened) return fail(opened.error().message());
  const ExFatVolume& volume = **opened;
  for (const ExFatWalkEntry& w : walk_exfat_tree(volume)) {
    const ExFatFileEntry& e = w.entry;
    // An entry is gone when its set is deleted or its folder is.
    const bool gone = e.deleted || w.under_deleted_directory;
    if (gone != options.deleted) continue;
    print_entry(fmt::format("exfat:{}", e.entry_offset), e.name, w.path, e.data_length, gone,
                [&](JsonLine& line) {
                  line.field("directory", e.is_directory()).field("entry_deleted", e.deleted);
                  line.field("under_deleted_directory", w.under_deleted_directory);
                  line.field("no_fat_chain", e.no_fat_chain());
                  line.field("first_cluster", e.first_cluster);
                  line.field("checksum_valid", e.checksum_valid);
                  plan_member(line, volume, e);
                });
  }
  return 0;
}

int cat(const zephrin::block::SharedSource& source, const std::string& text) {
  auto offset = offset_id(text, "exfat:");
  if (!offset) return fail(fmt::format("invalid exFAT object id {}", text));
  auto opened = open_exfat_volume(source);
  if (!opened) return fail(opened.error().message());
  // Deleted entries are read the way recovery reads them: the candidate
  // rebuilt from the volume, then its content after the identity check.
  // An offset that holds no deleted entry is a live file, read below.
  auto candidates = ExFatCandidateSource::create(source->id(), *opened, {}, {}, false);
  if (auto candidate = candidates->candidate(zephrin::fs::ExFatObject{*offset})) {
    auto stream = candidates->open_verified(*candidate);
    if (!stream) return fail(stream.error().message());
    return copy_to_stdout(**stream);
  }
  for (const ExFatWalkEntry& w : walk_exfat_tree(**opened)) {
    const ExFatFileEntry& e = w.entry;
    if (e.entry_offset != *offset || e.is_directory()) continue;
    auto layout = exfat_file_extents(**opened, e);
    if (!layout) return fail(layout.error().message());
    zephrin::fs::ExtentReader reader(layout->source, layout->extents, layout->logical_length);
    return copy_to_stdout(reader);
  }
  return fail(fmt::format("no exFAT file entry at offset {}", *offset));
}

std::expected<CarveTarget, std::string> carve_target(const zephrin::block::SharedSource& source) {
  auto volume = open_exfat_volume(source);
  if (!volume) return std::unexpected(volume.error().message());
  return CarveTarget{ExFatCandidateSource::create(source->id(), *volume, {}, {}, false),
                     zephrin::fs::FileSystemKind::ExFat};
}

struct Register {
  Register() { register_fs_driver({"exfat", accepts, list, cat, carve_target}); }
} const registered;

}  // namespace
}  // namespace kld::inspect
