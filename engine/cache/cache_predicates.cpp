/*
 * Decides whether entries fit the USN form, whether two sample lists match, and which partition to
 * open next. The functions keep no state; the partition walk leaves its place in the caller's
 * position, so repeated calls with the same variable go through the listing once.
 */
#include "engine/cache/cache_predicates.h"

namespace kld::engine {

bool entry_fits_usn_schema(std::string_view label, std::uint64_t base,
                           const zephrin::fs::RecoveryCandidate& candidate,
                           const JournalNameEvidence* journal_name) {
  // Missing evidence passes; scope is tested before it is followed.
  const bool evidence_ok =
      !journal_name || (journal_name->scope && journal_name->scope->generation);
  return base == 0 && label == "Volume" &&
         candidate.filesystem == zephrin::fs::FileSystemKind::Ntfs && evidence_ok;
}

bool entries_fit_usn_schema(std::span<const Entry> entries) {
  for (const Entry& e : entries) {
    if (!entry_fits_usn_schema(e.label, e.base, e.candidate,
                               e.journal_name ? &*e.journal_name : nullptr)) {
      return false;
    }
  }
  return true;
}

bool sample_lists_equal(const std::vector<Sample>& a, const std::vector<Sample>& b) {
  // Comparing sizes first keeps the index within b.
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
    // Moves on before judging, so no entry is visited twice. For types 0x07, 0x0F, 0x0B the calls
    // return the first, then the third, leaving position at 3.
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
