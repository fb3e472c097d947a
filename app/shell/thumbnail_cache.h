// The session's thumbnail cache: pictures of candidates by (candidate id,
// pixel size), least recently used first, bounded by a byte charge and an
// entry count. Every operation but the clear is constant time (amortised):
// the grid asks for thousands of pictures while a scan runs.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/preview/candidate_preview_record.h"

namespace kld::app {

inline constexpr std::uint64_t THUMBNAIL_CACHE_MIN_MB = 64;
inline constexpr std::uint64_t THUMBNAIL_CACHE_MAX_MB = 512;
inline constexpr std::size_t THUMBNAIL_CACHE_MAX_ENTRIES = 4096;
// Charged per entry beside its data and note.
inline constexpr std::uint64_t THUMBNAIL_ENTRY_OVERHEAD = 256;

using SharedPreview = std::shared_ptr<const engine::CandidatePreview>;

// clamp(cache_mb, 64, 512) MiB in bytes.
std::uint64_t thumbnail_cache_budget(std::uint64_t cache_mb);
// len(data) + len(note) + 256.
std::uint64_t thumbnail_charge(const engine::CandidatePreview& preview);

class ThumbnailCache {
 public:
  // The entry, which becomes the most recent; null on a miss.
  SharedPreview lookup(std::string_view id, std::uint32_t pixels);
  // The largest picture of the id (512, then 256, then 160 pixels).
  SharedPreview lookup_any(std::string_view id);
  // Replaces any entry under the key, makes it the most recent, then drops
  // least recent entries while the charge exceeds the budget and while more
  // than 4096 remain.
  void store(std::string id, std::uint32_t pixels, SharedPreview preview, std::uint64_t cache_mb);
  // Drops least recent entries while the charge exceeds the budget.
  void trim(std::uint64_t cache_mb);
  // The id's entries at 160, 256 and 512 pixels.
  void evict_candidate(std::string_view id);
  void clear();

  std::size_t size() const { return index_.size(); }
  std::uint64_t charge() const { return charge_; }
  bool contains(std::string_view id, std::uint32_t pixels) const;

 private:
  struct Key {
    std::string id;
    std::uint32_t pixels = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Entry {
    Key key;
    SharedPreview preview;
    std::uint64_t charge = 0;
  };
  using Order = std::list<Entry>;

  void drop(Order::iterator it);
  void drop_oldest_while(std::uint64_t budget);

  Order order_;  // least recent first
  std::unordered_map<Key, Order::iterator, KeyHash> index_;
  std::uint64_t charge_ = 0;
};

// The operations under their record's names.
SharedPreview lookup_thumbnail(ThumbnailCache& cache, std::string_view id, std::uint32_t pixels);
SharedPreview lookup_any_thumbnail(ThumbnailCache& cache, std::string_view id);
void store_thumbnail(ThumbnailCache& cache, std::string id, std::uint32_t pixels,
                     SharedPreview preview, std::uint64_t cache_mb);
void trim_thumbnail_cache(ThumbnailCache& cache, std::uint64_t cache_mb);
void evict_candidate_thumbnails(ThumbnailCache& cache, std::string_view id);
// Empties map, queue and charge, giving their memory back.
void clear_thumbnail_cache(ThumbnailCache& cache);

}  // namespace kld::app
