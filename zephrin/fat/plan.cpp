#include "zephrin/fat/plan.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/checked.h"
#include "base/diag.h"
#include "zephrin/block/read.h"
#include "zephrin/fat/table.h"
#include "zephrin/health/file_type.h"

namespace zephrin::fat {

std::string_view to_string(InferenceEvidence evidence) {
  switch (evidence) {
    case InferenceEvidence::ExpectedType:
      return "ExpectedType";
    case InferenceEvidence::KnownType:
      return "KnownType";
    case InferenceEvidence::NonZero:
      return "NonZero";
  }
  return "NonZero";
}

std::uint64_t fat_clusters_needed(const FatVolume& volume, const FatDirEntry& entry) {
  const std::uint64_t cs = volume.boot.cluster_step();
  return (std::uint64_t{entry.size} + cs - 1) / cs;
}

namespace {

// Office and archive names all carry one of the two container types.
std::string normalised_type_id(std::string id) {
  if (id == "odf" || id == "jar" || id == "docx" || id == "xlsx" || id == "pptx") return "zip";
  if (id == "doc" || id == "xls" || id == "ppt") return "ole";
  return id;
}

bool is_table_type(std::string_view id) {
  for (const auto& row : zephrin::health::file_type_table())
    if (row.id == id) return true;
  return false;
}

bool entry_is_zero(const FatTable& table, std::uint64_t c) {
  return c <= UINT32_MAX && raw_fat_entry(table, static_cast<std::uint32_t>(c)) == 0u;
}

}  // namespace

StartClusterInference infer_fat_start_cluster(const FatVolume& volume, const FatDirEntry& entry,
                                              std::uint32_t recorded, std::uint64_t needed) {
  StartClusterInference none;
  if (needed == 0) return none;
  const FatBootSector& boot = volume.boot;
  const FatTable& table = volume.table;
  const std::string& name = entry.name();
  std::optional<std::string> expected;
  if (auto e = zephrin::health::expected_format_from_name(name))
    expected = normalised_type_id(e->id);
  const bool expected_in_table = expected && is_table_type(*expected);

  std::uint8_t recorded_state = 0;
  if (boot.cluster_in_volume(recorded) && !entry_is_zero(table, recorded)) recorded_state = 1;

  const std::uint64_t head_len = std::min<std::uint64_t>(boot.cluster_size, INFERENCE_HEAD_BYTES);
  const std::uint64_t last_high = (std::uint64_t{boot.cluster_count} + 1) / 65'536;
  std::uint32_t candidates = 0;
  std::optional<std::uint32_t> best;
  int best_score = 0;
  for (std::uint64_t h = 0; h <= last_high; ++h) {
    const std::uint64_t c = h * 65'536 + recorded;
    if (!boot.cluster_in_volume(c) || !entry_is_zero(table, c)) continue;
    if (candidates != UINT32_MAX) ++candidates;
    auto off = fat_cluster_offset(boot, c);
    if (!off) continue;
    auto head = zephrin::block::read_exact_at(*volume.source, *off, head_len);
    if (!head) continue;
    const auto* detected = zephrin::health::detect_file_type(*head);
    const bool non_zero =
        std::any_of(head->begin(), head->end(), [](std::uint8_t b) { return b != 0; });
    int score = 0;
    if (!expected) {
      score = detected ? 2 : (non_zero ? 1 : 0);
    } else if (detected) {
      score = detected->id == *expected ? 3 : 0;
    } else {
      score = expected_in_table ? 0 : (non_zero ? 1 : 0);
    }
    if (score == 0) continue;
    if (!best || score > best_score || (score == best_score && *best != recorded)) {
      best = static_cast<std::uint32_t>(c);
      best_score = score;
    }
  }
  if (!best || *best == recorded) return none;
  StartClusterInference r;
  r.recorded = recorded;
  r.chosen = *best;
  r.candidates = candidates;
  r.evidence = best_score == 3   ? InferenceEvidence::ExpectedType
               : best_score == 2 ? InferenceEvidence::KnownType
                                 : InferenceEvidence::NonZero;
  r.recorded_state = recorded_state;
  kld::base::diag_event(kld::base::Level::Debug, "zephrin_fat", "start cluster inferred",
                        {{"name", name},
                         {"recorded", std::uint64_t{r.recorded}},
                         {"chosen", std::uint64_t{r.chosen}},
                         {"candidates", std::uint64_t{r.candidates}},
                         {"evidence", to_string(r.evidence)}});
  return r;
}

FatResult<FatClusterPlan> plan_fat_clusters(const FatVolume& volume, const FatDirEntry& entry) {
  const FatBootSector& boot = volume.boot;
  const FatTable& table = volume.table;
  const std::uint64_t needed = fat_clusters_needed(volume, entry);
  FatClusterPlan plan;
  if (needed == 0) {
    plan.chain_used = true;
    plan.complete = true;
    return plan;
  }
  std::uint32_t start = 0;
  if (boot.fat_type == FatType::Fat32) {
    start = entry.first_cluster;
    if (entry.deleted && entry.high_word == 0 && boot.cluster_count >= INFERENCE_MIN_CLUSTERS) {
      plan.inference = infer_fat_start_cluster(volume, entry, entry.first_cluster, needed);
      if (plan.inference.took_place()) start = plan.inference.chosen;
    }
  } else {
    start = entry.first_cluster & 0xFFFF;
  }
  if (!boot.cluster_in_volume(start))
    return std::unexpected(
        FatError::invalid_chain(fmt::format("first cluster {} is outside the volume", start)));

  if (!plan.inference.took_place()) {
    if (auto chain = fat_cluster_chain(table, start);
        chain && chain->size() >= needed && (!entry.deleted || chain->size() == needed)) {
      chain->resize(needed);
      plan.clusters = std::move(*chain);
      plan.span = plan.clusters;
      plan.chain_used = true;
      plan.complete = true;
      plan.fragments = count_cluster_runs(plan.clusters);
      return plan;
    }
  }

  // No chain proves the file: assume it was written into the next free
  // clusters, passing over those now allocated to other data.
  const std::uint64_t end = std::uint64_t{boot.cluster_count} + 2;
  for (std::uint64_t c = start; c < end && plan.clusters.size() < needed; ++c) {
    const auto cluster = static_cast<std::uint32_t>(c);
    if (plan.span.size() < needed) plan.span.push_back(cluster);
    if (raw_fat_entry(table, cluster) == 0u) {
      plan.clusters.push_back(cluster);
    } else {
      plan.skipped.push_back(cluster);
      if (plan.skipped.size() >= MAX_SKIPPED_CLUSTERS) {
        plan.search_exhausted = true;
        break;
      }
    }
  }
  plan.complete = plan.clusters.size() == needed;
  plan.fragments = count_cluster_runs(plan.clusters);
  return plan;
}

FatResult<FatFileExtents> fat_file_extents(const FatVolume& volume, const FatDirEntry& entry) {
  auto plan = plan_fat_clusters(volume, entry);
  if (!plan) return std::unexpected(plan.error());
  auto extents = fat_extents_from_clusters(volume, plan->clusters, entry.size);
  if (!extents) return std::unexpected(extents.error());
  std::uint64_t total = 0;
  for (const auto& e : *extents) total = kld::base::saturating_add(total, e.length);
  const std::uint64_t length = std::min<std::uint64_t>(entry.size, total);
  return FatFileExtents{
      volume.source, std::make_shared<const std::vector<zephrin::fs::Extent>>(std::move(*extents)),
      length};
}

}  // namespace zephrin::fat
