/*
 * Establishes where a deleted FAT file starts and how long it is, or returns a text saying why it
 * cannot. research_selected_file first refuses on what the candidate itself says, then walks the
 * parent path for the entry at the same offset. The entry found must pass its own checks and
 * rebuild into the same candidate before the allocation table is consulted. The walk is passed in
 * as a function, while the time budget comes from the interactive scope.
 */
#include "engine/usn/research.h"

#include <variant>

#include "engine/sources/interactive_scope.h"
#include "zephrin/fat/candidates.h"
#include "zephrin/fat/table.h"

namespace kld::engine {

namespace fat = zephrin::fat;
namespace fs = zephrin::fs;

namespace {

constexpr const char* FAT_ONLY =
    "R09.1 selected-file research currently supports deleted FAT entries only";
constexpr const char* IDENTITY_UNCERTAIN = "Deleted file identity is uncertain";
constexpr const char* PARENT_UNAVAILABLE = "Original parent unavailable";
constexpr const char* NOT_FOUND =
    "Selected deleted FAT entry unavailable within metadata lookup budget";
constexpr const char* LOOKUP_BUDGET = "Metadata lookup budget reached";
constexpr const char* NOT_ESTABLISHED =
    "Deleted entry or first cluster is not sufficiently established";
constexpr const char* IDENTITY_CHANGED = "Selected metadata identity changed";
constexpr const char* NO_CONTINUATION =
    "Known chain, changed first cluster or no missing continuation";
// Above this many clusters a FAT32 first cluster needs its high word.
constexpr std::uint32_t LOW_WORD_CLUSTERS = 65'535;

// Without a current scope, and with the state not Ended, the lookup counts as unlimited.
bool lookup_budget_spent() {
  if (interactive_budget_state() == InteractiveState::Ended) return true;
  const auto& scope = interactive_scope_slot();
  return scope && scope->budget_exhausted;
}

// Compares whole components, so "photos2" does not match the prefix "photos". An empty prefix
// matches any path.
bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (path[i] != prefix[i]) return false;
  return true;
}

}  // namespace

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // `at` may equal the size: a trailing separator then yields an empty component, which is
  // dropped. "\photos\trip\img.jpg" gives photos, trip, img.jpg.
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('\\', at), path.size());
    if (end > at) out.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::expected<ResearchResult, std::string> research_selected_file(
    const fat::FatVolume* fat_volume, const fs::RecoveryCandidate& candidate,
    const ScanControl* control, const OpenFatPathWalk& open_walk) {
  const auto* object = std::get_if<fs::FatObject>(&candidate.filesystem_object);
  if (!fat_volume || !object) return std::unexpected(FAT_ONLY);
  if (!candidate.deleted || candidate.path_uncertain) return std::unexpected(IDENTITY_UNCERTAIN);
  if (!candidate.original_path) return std::unexpected(PARENT_UNAVAILABLE);
  std::vector<std::string> parents = path_components(*candidate.original_path);
  // Drops the file's own name. A file in the root leaves an empty filter.
  if (!parents.empty()) parents.pop_back();

  const fat::FatVolume& volume = *fat_volume;
  std::unique_ptr<FatPathWalk> walk = open_walk(volume, parents, control);
  if (!walk) return std::unexpected(NOT_FOUND);
  std::optional<fat::FatWalkEntry> found;
  for (std::uint64_t items = 0; items < RESEARCH_WALK_ITEMS && !found; ++items) {
    auto item = walk->next();
    if (!item) break;
    // Checked after next() and before the item is used, so a match or an error that arrives with
    // the budget spent is reported as the budget.
    if (lookup_budget_spent()) return std::unexpected(LOOKUP_BUDGET);
    if (!*item) return std::unexpected(item->error());
    // The entry's offset decides the match, not its name, since several deleted entries can share
    // a name.
    if ((*item)->entry.entry_offset == object->entry_offset) found = std::move(**item);
  }
  if (!found) return std::unexpected(NOT_FOUND);

  const fat::FatDirEntry& e = found->entry;
  // FAT32 keeps the first cluster in two 16-bit halves, and deletion may clear the high one. On a
  // volume of 65,536 clusters or more a zero there is therefore not believed.
  const bool lost_high_word = volume.boot.fat_type == fat::FatType::Fat32 && e.high_word == 0 &&
                              volume.boot.cluster_count > LOW_WORD_CLUSTERS;
  if (!e.deleted || e.is_directory() || e.is_volume_label() || found->in_deleted_directory ||
      !starts_with(path_components(found->path), parents) || lost_high_word)
    return std::unexpected(NOT_ESTABLISHED);

  fat::FatCandidateSettings settings;
  settings.source_id = candidate.source_id;
  // Rebuilds the candidate from the entry as it reads now. A difference in object, name, path or
  // size means that the selection no longer describes this entry.
  const fs::RecoveryCandidate walked = fat::fat_metadata_candidate(volume, settings, *found);
  if (walked.filesystem_object != candidate.filesystem_object ||
      walked.original_name != candidate.original_name || !walked.original_path ||
      walked.original_path != candidate.original_path ||
      walked.logical_size != candidate.logical_size)
    return std::unexpected(IDENTITY_CHANGED);

  // The cluster number is turned into an offset before its table entry is read, so a number
  // outside the volume ends here with the library's own text.
  auto offset = fat::fat_cluster_offset(volume, e.first_cluster);
  if (!offset) return std::unexpected(offset.error().message());
  const bool free_first =
      fat::read_fat_entry(volume.table, e.first_cluster).kind == fat::FatEntry::Kind::Free;
  const auto& layout_start = candidate.evidence.extents.layout_start;
  // There must be something beyond the first cluster to look for: with 4096-byte clusters a size
  // of 4096 is refused and 4097 passes. The layout start is compared just when the candidate's
  // evidence has one.
  if (!free_first || e.size <= volume.boot.cluster_size ||
      (layout_start && *layout_start != *offset))
    return std::unexpected(NO_CONTINUATION);
  return ResearchResult{*offset, e.size};
}

}  // namespace kld::engine
