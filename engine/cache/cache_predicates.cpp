#include "engine/cache/cache_predicates.h"

namespace kld::engine {

bool entries_fit_usn_schema(std::span<const Entry> entries) {
  for (const Entry& e : entries) {
    const bool evidence_ok =
        !e.journal_name || (e.journal_name->scope && e.journal_name->scope->generation);
    if (e.base != 0 || e.label != "Volume" ||
        e.candidate.filesystem != zephrin::fs::FileSystemKind::Ntfs || !evidence_ok) {
      return false;
    }
  }
  return true;
}

bool sample_lists_equal(const std::vector<Sample>& a, const std::vector<Sample>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].offset != b[i].offset || a[i].len != b[i].len || a[i].digest != b[i].digest) {
      return false;
    }
  }
  return true;
}

const zephrin::volume::PartitionEntry* next_primary_partition(
    std::span<const zephrin::volume::PartitionEntry> listing, std::size_t& position) {
  using zephrin::volume::PartitionType;
  while (position < listing.size()) {
    const auto& e = listing[position++];
    if (e.partition_type.kind == PartitionType::Kind::Gpt) return &e;
    const std::uint8_t t = e.partition_type.mbr_type;
    if (zephrin::volume::is_extended_mbr_type(t) || t == zephrin::volume::MBR_PROTECTIVE_TYPE) {
      continue;
    }
    return &e;
  }
  return nullptr;
}

}  // namespace kld::engine
