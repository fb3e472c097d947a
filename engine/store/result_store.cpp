/*
 * Sizes, grows and clears the slot table behind the id-to-row index, and tells whether a photo
 * reading has descriptive members. Reserving and growing both end in one rebuild, which fills a
 * fresh table and swaps it in only when complete, so a failed allocation leaves the old one
 * usable. Capacities stay powers of two because probes mask the tag to get a position.
 */
#include "engine/store/result_store.h"

#include <bit>

namespace kld::store {

namespace {

// The smallest power-of-two capacity that holds n ids at most 7/8 full.
std::optional<std::size_t> capacity_for(std::size_t n) {
  if (n > IdIndex::MAX_ROWS) return std::nullopt;
  const std::size_t needed = n + n / 7 + 1;
  const std::size_t cap = std::max<std::size_t>(16, std::bit_ceil(needed));
  // Slot positions come from the 32-bit tag.
  if (cap > (std::size_t{1} << 32)) return std::nullopt;
  return cap;
}

}  // namespace

bool IdIndex::reserve(std::size_t n) {
  const auto cap = capacity_for(n);
  if (!cap) return false;
  if (*cap <= slots_.size()) return true;
  return rebuild(*cap);
}

void IdIndex::reset() {
  std::vector<Slot>().swap(slots_);
  size_ = 0;
  // A new hasher is valid only with the slots gone, since their tags came from the old one.
  hasher_ = IdHasher();
}

bool IdIndex::grow() {
  const std::size_t cap = slots_.empty() ? 16 : slots_.size() * 2;
  // Slot positions come from the 32-bit tag.
  if (cap > (std::size_t{1} << 32)) return false;
  return rebuild(cap);
}

bool IdIndex::rebuild(std::size_t capacity) {
  std::vector<Slot> fresh;
  try {
    fresh.resize(capacity);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  const std::size_t mask = capacity - 1;
  for (const Slot& s : slots_) {
    if (s.row == 0) continue;
    // The stored tag is enough to place a slot again, so no id is read or hashed here.
    std::size_t at = s.tag & mask;
    while (fresh[at].row != 0) at = (at + 1) & mask;
    fresh[at] = s;
  }
  slots_.swap(fresh);
  return true;
}

bool has_descriptive_photo_members(const PhotoMetadata& p) {
  return p.date_taken || p.date_digitized || p.exif_modified || p.make || p.model || p.lens ||
         p.aperture || p.shutter || p.orientation || p.width || p.height || p.iso;
}

}  // namespace kld::store
