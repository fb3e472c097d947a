/*
 * Holds preview pictures in a recency list and finds them through a hash index whose values are
 * iterators into that list. A store or a hit puts an entry at the back, and evictions take from
 * the front. List, index and charge total must change together, which is why single removals go
 * through drop. Even a lookup rewrites the order and nothing here locks, so concurrent calls need
 * a lock outside.
 */
#include "app/shell/thumbnail_cache.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace kld::app {

namespace {
// Both lookup_any and evict_candidate walk this list, so a size must stand here to be found or
// evicted by id alone.
constexpr std::uint32_t SIZES_LARGEST_FIRST[] = {512, 256, 160};
}

// Clamping comes before multiplying, so even UINT64_MAX gives 512 * 1048576 = 536870912 and cannot
// overflow.
std::uint64_t thumbnail_cache_budget(std::uint64_t cache_mb) {
  return std::clamp(cache_mb, THUMBNAIL_CACHE_MIN_MB, THUMBNAIL_CACHE_MAX_MB) * 1'048'576;
}

std::uint64_t thumbnail_charge(const engine::CandidatePreview& preview) {
  return preview.data.size() + preview.note.size() + THUMBNAIL_ENTRY_OVERHEAD;
}

std::size_t ThumbnailCache::KeyHash::operator()(const Key& k) const {
  const std::size_t h = std::hash<std::string_view>{}(k.id);
  return h ^ (static_cast<std::size_t>(k.pixels) * 0x9E3779B97F4A7C15ull);
}

SharedPreview ThumbnailCache::lookup(std::string_view id, std::uint32_t pixels) {
  auto it = index_.find(Key{std::string(id), pixels});
  if (it == index_.end()) return nullptr;
  // Splicing relinks the node without copying it, and its iterator stays valid, so the index needs
  // no update.
  order_.splice(order_.end(), order_, it->second);
  return it->second->preview;
}

SharedPreview ThumbnailCache::lookup_any(std::string_view id) {
  for (std::uint32_t pixels : SIZES_LARGEST_FIRST)
    if (auto hit = lookup(id, pixels)) return hit;
  return nullptr;
}

bool ThumbnailCache::contains(std::string_view id, std::uint32_t pixels) const {
  return index_.contains(Key{std::string(id), pixels});
}

void ThumbnailCache::drop(Order::iterator it) {
  charge_ -= std::min(charge_, it->charge);
  // The key lives in the list node, so the index entry must go before the node does.
  index_.erase(it->key);
  order_.erase(it);
}

void ThumbnailCache::drop_oldest_while(std::uint64_t budget) {
  while (charge_ > budget && !order_.empty()) drop(order_.begin());
}

void ThumbnailCache::store(std::string id, std::uint32_t pixels, SharedPreview preview,
                           std::uint64_t cache_mb) {
  if (!preview) return;
  Key key{std::move(id), pixels};
  if (auto old = index_.find(key); old != index_.end()) drop(old->second);
  const std::uint64_t charge = thumbnail_charge(*preview);
  order_.push_back(Entry{key, std::move(preview), charge});
  index_.emplace(std::move(key), std::prev(order_.end()));
  charge_ += charge;
  // A picture that alone exceeds the budget goes too: storing 70 MiB under 64 MiB leaves the cache
  // empty.
  drop_oldest_while(thumbnail_cache_budget(cache_mb));
  while (index_.size() > THUMBNAIL_CACHE_MAX_ENTRIES) drop(order_.begin());
}

void ThumbnailCache::trim(std::uint64_t cache_mb) {
  drop_oldest_while(thumbnail_cache_budget(cache_mb));
}

void ThumbnailCache::evict_candidate(std::string_view id) {
  for (std::uint32_t pixels : SIZES_LARGEST_FIRST) {
    auto it = index_.find(Key{std::string(id), pixels});
    if (it != index_.end()) drop(it->second);
  }
}

void ThumbnailCache::clear() {
  // Fresh containers, not cleared ones: they give up their buckets.
  Order().swap(order_);
  std::unordered_map<Key, Order::iterator, KeyHash>().swap(index_);
  charge_ = 0;
}

SharedPreview lookup_thumbnail(ThumbnailCache& cache, std::string_view id, std::uint32_t pixels) {
  return cache.lookup(id, pixels);
}
SharedPreview lookup_any_thumbnail(ThumbnailCache& cache, std::string_view id) {
  return cache.lookup_any(id);
}
void store_thumbnail(ThumbnailCache& cache, std::string id, std::uint32_t pixels,
                     SharedPreview preview, std::uint64_t cache_mb) {
  cache.store(std::move(id), pixels, std::move(preview), cache_mb);
}
void trim_thumbnail_cache(ThumbnailCache& cache, std::uint64_t cache_mb) { cache.trim(cache_mb); }
void evict_candidate_thumbnails(ThumbnailCache& cache, std::string_view id) {
  cache.evict_candidate(id);
}
void clear_thumbnail_cache(ThumbnailCache& cache) { cache.clear(); }

}  // namespace kld::app
