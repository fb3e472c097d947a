/*
 * Walks the directory tree of an exFAT volume breadth first and reports which byte extents its
 * in-use files own. The volume is checked first, up to the allocation bitmap and root directory;
 * if that fails, no owners are reported. Each queued directory is then read, parsed and sorted
 * into pending files and further directories, with all steps sharing one ScanState that holds the
 * limits, the claimed clusters and the report. Pending files become owners once the queue is done.
 * Whatever is turned down counts as skipped and marks the report incomplete.
 */
#include "zephrin/exfat/owner_scan.h"

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/utf16.h"
#include "zephrin/block/read.h"
#include "zephrin/exfat/boot.h"
#include "zephrin/exfat/chain.h"
#include "zephrin/exfat/entries.h"
#include "zephrin/exfat/volume.h"

namespace zephrin::exfat {

using zephrin::fs::DirectoryOwnerScan;
using zephrin::fs::Extent;
using zephrin::fs::OwnerEntry;
using zephrin::fs::StopPredicate;

namespace {

constexpr std::uint32_t FAT_END = 0xFFFFFFFF;
// Values above this are no cluster numbers. As a link, FAT_END closes a chain, while 0xFFFFFFF7 to
// 0xFFFFFFFE make the whole chain invalid.
constexpr std::uint32_t LAST_DATA_CLUSTER = 0xFFFFFFF6;

struct Item {
  std::array<std::uint8_t, ENTRY_SIZE> bytes{};
  // Byte offset of the entry in the volume. For a file entry it becomes the identity of the
  // reported owner.
  std::uint64_t offset = 0;
};

// An in-use file set that passed accept_file_set(). Its clusters have not been looked at yet;
// process_owner_items() does that.
struct Owner {
  std::string name;
  std::uint64_t entry_offset = 0;
  std::uint64_t data_length = 0;
  std::uint32_t first_cluster = 0;
  bool no_fat_chain = false;
  bool directory = false;
};

struct SystemRun {
  std::uint32_t first_cluster = 0;
  std::uint64_t length = 0;
};

// What one directory yields. The two system runs can be filled only for the root, because
// elsewhere such entries make the parse fail.
struct ParsedDirectory {
  std::optional<SystemRun> bitmap;
  std::optional<SystemRun> upcase;
  std::vector<Owner> owners;
};

// Keeps the cluster numbers beside the finished entry, because the last pass compares clusters and
// the entry holds only extents.
struct PendingFile {
  OwnerEntry entry;
  std::vector<std::uint32_t> clusters;
};

// Its clusters were read, checked against the bitmap and claimed before queueing. The depth is 1
// for a directory listed in the root.
struct QueuedDirectory {
  std::vector<std::uint32_t> clusters;
  std::uint32_t depth = 0;
};

// Initialised by position in scan_exfat_owners(), so a field added or moved here needs the same
// change there.
struct ScanState {
  const ExFatVolume& volume;
  const StopPredicate& stop;
  DirectoryOwnerScan report;
  std::vector<PendingFile> pending;
  // Clusters of files accepted so far in the whole scan. A directory that touches one of them is
  // refused.
  std::unordered_set<std::uint32_t> pending_clusters;
  std::deque<QueuedDirectory> queue;
  ExFatBitmap bitmap;
  // Clusters held by the root, the bitmap, the up-case table and each queued directory.
  std::unordered_set<std::uint32_t> claimed;
  std::uint64_t entry_limit = 0;
  // Shared by all chains of the scan. Each visited cluster costs one, even when its chain is
  // refused later, so the total work stays bounded.
  std::uint64_t cluster_budget = OWNER_SCAN_CLUSTER_BUDGET;
  // min(source length, volume bytes): no cluster the scan reads may end past it.
  std::uint64_t readable_end = 0;

  // An empty predicate means that the scan cannot be cancelled.
  bool cancelled() const { return stop && stop(); }
  void reject() {
    ++report.skipped;
    report.incomplete = true;
  }
  // The cluster's byte offset when it lies in the heap and ends inside the
  // readable range.
  std::optional<std::uint64_t> readable_cluster(std::uint64_t c) const {
    if (c < 2 || c > LAST_DATA_CLUSTER || !volume.in_heap(c)) return std::nullopt;
    const auto offset = volume.cluster_offset(c);
    if (!offset) return std::nullopt;
    // The addition is checked so that an offset near the top of the 64-bit range cannot wrap and
    // pass as readable.
    const auto end = kld::base::checked_add<std::uint64_t>(*offset, volume.cluster_size());
    if (!end || *end > readable_end) return std::nullopt;
    return offset;
  }
};

// Returns the clusters from first on, or nothing if a single step is wrong; a partial chain is
// never returned. With exact the chain must have count clusters. Without it the FAT alone decides
// the end, as for the root, which has no recorded length.
std::optional<std::vector<std::uint32_t>> read_owner_chain(ScanState& st, std::uint32_t first,
                                                           bool exact, std::uint64_t count,
                                                           bool contiguous) {
  // Refuses a count above the remaining budget before walking: with 10 left, a count of 10 passes
  // and 11 does not. Testing for zero first keeps count - 1 from wrapping.
  if (exact && (count == 0 || count - 1 >= st.cluster_budget)) return std::nullopt;
  // A contiguous run has no end marker, so without a count nothing would say where it stops.
  if (!exact && contiguous) return std::nullopt;
  std::vector<std::uint32_t> list;
  std::unordered_set<std::uint32_t> seen;
  std::uint64_t c = first;
  for (;;) {
    if (st.cancelled() || st.cluster_budget == 0) return std::nullopt;
    if (!st.readable_cluster(c)) return std::nullopt;
    const auto c32 = static_cast<std::uint32_t>(c);
    // A cluster seen twice means that the chain loops.
    if (!seen.insert(c32).second) return std::nullopt;
    --st.cluster_budget;
    list.push_back(c32);
    if (contiguous) {
      if (list.size() == count) return list;
      ++c;
      continue;
    }
    const auto next = st.volume.fat.entry(c);
    if (!next) return std::nullopt;
    if (*next == FAT_END) {
      // For a count of 3, an end after two clusters is refused here, and a link onward from the
      // third is refused by the size check below.
      if (exact && list.size() != count) return std::nullopt;
      return list;
    }
    if (*next < 2 || *next > LAST_DATA_CLUSTER || !st.volume.in_heap(*next)) return std::nullopt;
    if (exact && list.size() >= count) return std::nullopt;
    c = *next;
  }
}

// Returns the entries up to the end marker or the end of the last cluster. The result is the whole
// directory or nothing, so a directory cut off by a limit, a read error or a stop is never parsed
// in part.
std::optional<std::vector<Item>> read_owner_directory(ScanState& st,
                                                      const std::vector<std::uint32_t>& clusters) {
  std::vector<Item> items;
  const std::uint64_t cs = st.volume.cluster_size();
  for (std::uint32_t c : clusters) {
    // Also guarantees that the subtraction for budget_bytes below cannot wrap.
    if (st.cancelled() || st.report.examined >= st.entry_limit) return std::nullopt;
    const auto offset = st.readable_cluster(c);
    if (!offset) return std::nullopt;
    const std::uint64_t budget_bytes = ENTRY_SIZE * (st.entry_limit - st.report.examined);
    const std::uint64_t take = std::min(budget_bytes, cs);
    auto bytes = zephrin::block::read_exact_at(*st.volume.source, *offset, take);
    if (!bytes || st.cancelled()) return std::nullopt;
    for (std::size_t p = 0; bytes->size() - p >= ENTRY_SIZE; p += ENTRY_SIZE) {
      ++st.report.examined;
      // A zero type byte ends the directory; what follows it is ignored, later clusters included.
      // The marker itself counts as examined.
      if ((*bytes)[p] == 0) return items;
      Item item;
      std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(p), ENTRY_SIZE, item.bytes.begin());
      item.offset = *offset + p;
      items.push_back(item);
    }
    // The entry limit cut this cluster short and no end marker was found. With 512 entries left
    // and 32768-byte clusters, only 16384 bytes are read, and the rest of the directory is
    // unknown.
    if (take < cs) return std::nullopt;
  }
  return items;
}

// The checks an in-use file set must pass to become an owner.
std::optional<Owner> accept_file_set(const std::vector<Item>& items, std::size_t k,
                                     std::size_t secondaries) {
  // The caller has made sure that secondaries is at least 2 and that all the set's entries are
  // present, so the indexes up to k + secondaries are valid.
  const auto file_entry = kld::base::fixed<ENTRY_SIZE>(items[k].bytes);
  const auto stream_entry = kld::base::fixed<ENTRY_SIZE>(items[k + 1].bytes);
  if (!file_entry || !stream_entry) return std::nullopt;
  const ExFatFileFields file = exfat_file_fields(*file_entry);
  const ExFatStreamFields stream = exfat_stream_fields(*stream_entry);
  const std::uint8_t stream_flags = stream.flags;
  // The stream must come first after the file entry, with flags 1 for a file linked through the
  // FAT or 3 for a contiguous one.
  if (stream_entry->u8<0>() != 0xC0 || (stream_flags != 1 && stream_flags != 3))
    return std::nullopt;
  const std::uint16_t attributes = file.attributes;
  if ((attributes & ~0x37u) != 0) return std::nullopt;
  const std::uint8_t name_length = stream.name_length;
  // The number of name entries must fit the length exactly: 20 units need (20 + 14) / 15 = 2
  // entries, so 3 secondaries with the stream.
  if (name_length == 0 || secondaries != 1 + (name_length + 14u) / 15u) return std::nullopt;
  std::vector<std::uint8_t> set;
  set.reserve((secondaries + 1) * ENTRY_SIZE);
  for (std::size_t i = 0; i <= secondaries; ++i) {
    set.insert(set.end(), items[k + i].bytes.begin(), items[k + i].bytes.end());
  }
  if (exfat_entry_set_checksum(set, false) != file.set_checksum) return std::nullopt;
  std::vector<std::uint8_t> units;
  for (std::size_t i = 2; i <= secondaries; ++i) {
    const auto name = kld::base::fixed<ENTRY_SIZE>(items[k + i].bytes);
    if (!name || name->u8<0>() != 0xC1 || name->u8<1>() != 0) return std::nullopt;
    const auto piece = exfat_name_units(*name);
    units.insert(units.end(), piece.begin(), piece.end());
  }
  // Two bytes per unit. A name of 20 units keeps 40 bytes, which drops the unused tail of the last
  // name entry.
  units.resize(2 * std::size_t{name_length});
  auto decoded = kld::base::utf16le_to_utf8(units);
  if (!decoded || *decoded == "." || *decoded == ".." || has_forbidden_name_char(*decoded)) {
    return std::nullopt;
  }
  const std::uint64_t valid_length = stream.valid_data_length;
  const std::uint32_t first_cluster = stream.first_cluster;
  const std::uint64_t data_length = stream.data_length;
  // Length and first cluster must be zero together: an empty file points nowhere, and a file with
  // data has to start somewhere.
  if (valid_length > data_length || (data_length == 0) != (first_cluster == 0)) {
    return std::nullopt;
  }
  const bool directory = (attributes & ATTR_DIRECTORY) != 0;
  // A directory has at least one cluster, and its valid length covers all of it.
  if (directory && (data_length == 0 || data_length != valid_length)) return std::nullopt;
  return Owner{std::move(*decoded), items[k].offset,   data_length,
               first_cluster,       stream_flags == 3, directory};
}

// Distinguishes two levels of damage. A broken layout, where the position of the next set is in
// doubt, gives up the whole directory by returning nothing. A well-formed set that fails its own
// checks costs just that file.
std::optional<ParsedDirectory> parse_owner_directory(ScanState& st, const std::vector<Item>& items,
                                                     bool is_root) {
  ParsedDirectory out;
  std::size_t k = 0;
  while (k < items.size()) {
    if (st.cancelled()) return std::nullopt;
    const auto& e = items[k].bytes;
    const std::uint8_t t = e[0];
    if (t == 0x81 || t == 0x82) {
      auto& slot = t == 0x81 ? out.bitmap : out.upcase;
      // System entries belong in the root, once each. A bitmap entry with a nonzero flag byte is
      // refused as well.
      if (!is_root || slot || (t == 0x81 && e[1] != 0)) return std::nullopt;
      const auto entry = kld::base::fixed<ENTRY_SIZE>(e);
      if (!entry) return std::nullopt;
      const ExFatRun run = exfat_system_run(*entry);
      slot = SystemRun{run.first_cluster, run.data_length};
      ++k;
    } else if (t == 0x83) {
      if (!is_root) return std::nullopt;
      ++k;
    } else if (t == 0x85 || t == 0x05) {
      const std::size_t s = e[1];
      // A set has one stream and 1 to 17 name entries, 17 being what 255 units need. It must also
      // end inside the directory: with 4 items left, s can be at most 3.
      if (s < 2 || s > 18 || s >= items.size() - k) return std::nullopt;
      const std::uint8_t stream_type = t == 0x85 ? 0xC0 : 0x40;
      // Deleted sets have to show the same layout as live ones, with the in-use bit clear
      // throughout; a mix of both refuses the directory. They are then stepped over without
      // becoming owners.
      for (std::size_t i = 1; i <= s; ++i) {
        const std::uint8_t st2 = items[k + i].bytes[0];
        if (st2 != stream_type && st2 != stream_type + 1) return std::nullopt;
      }
      if (t == 0x85) {
        if (auto owner = accept_file_set(items, k, s)) {
          out.owners.push_back(std::move(*owner));
        } else {
          st.reject();
        }
      }
      k += s + 1;
    } else if ((t & 0x80) != 0) {
      // An in-use entry of another type could own clusters this scan would not know about, so the
      // directory is refused.
      return std::nullopt;
    } else {
      // Any other entry that is not in use is stepped over singly.
      ++k;
    }
  }
  return out;
}

std::optional<ExFatBitmap> read_scan_bitmap(ScanState& st,
                                            const std::vector<std::uint32_t>& clusters,
                                            std::uint64_t length) {
  ExFatBitmap bitmap;
  bitmap.cluster_count = st.volume.cluster_count();
  bitmap.bytes.reserve(static_cast<std::size_t>(length));
  const std::uint64_t cs = st.volume.cluster_size();
  for (std::uint32_t c : clusters) {
    if (st.cancelled()) return std::nullopt;
    // The last cluster is read only as far as the bitmap goes: 8 bytes of a 4096-byte cluster for
    // a volume of 64 clusters.
    const std::uint64_t take = std::min<std::uint64_t>(cs, length - bitmap.bytes.size());
    if (take == 0) break;
    const auto offset = st.readable_cluster(c);
    if (!offset) return std::nullopt;
    const std::size_t at = bitmap.bytes.size();
    bitmap.bytes.resize(at + static_cast<std::size_t>(take));
    if (!zephrin::block::read_exact_into(*st.volume.source, *offset,
                                         std::span(bitmap.bytes).subspan(at))) {
      return std::nullopt;
    }
  }
  if (bitmap.bytes.size() != length) return std::nullopt;
  return bitmap;
}

bool all_allocated(const ExFatBitmap& bitmap, const std::vector<std::uint32_t>& clusters) {
  return std::all_of(clusters.begin(), clusters.end(),
                     [&](std::uint32_t c) { return bitmap.allocated(c).value_or(false); });
}

// Resolves the owners of one directory to clusters. Files go to pending and directories to the
// queue; depth is that of the directory being processed, 0 for the root. Needs st.bitmap to be
// loaded.
void process_owner_items(ScanState& st, std::vector<Owner> owners, std::uint32_t depth) {
  const std::uint64_t cs = st.volume.cluster_size();
  // Holding the directories back makes the result independent of entry order: a file listed after
  // a directory still blocks it when both use the same cluster.
  std::vector<std::vector<std::uint32_t>> held;  // directories, until the files are known
  for (Owner& o : owners) {
    if (st.cancelled()) {
      st.reject();
      return;
    }
    // An empty file owns no bytes, so it is neither reported nor counted as skipped.
    if (o.data_length == 0) continue;
    if (o.directory && (depth > OWNER_SCAN_MAX_DEPTH || o.data_length % cs != 0)) {
      st.reject();
      continue;
    }
    auto clusters = read_owner_chain(st, o.first_cluster, true,
                                     clusters_for_length(o.data_length, st.volume.cluster_size()),
                                     o.no_fat_chain);
    if (!clusters || !all_allocated(st.bitmap, *clusters) ||
        std::any_of(clusters->begin(), clusters->end(),
                    [&](std::uint32_t c) { return st.claimed.contains(c); })) {
      st.reject();
      continue;
    }
    if (o.directory) {
      held.push_back(std::move(*clusters));
      continue;
    }
    std::vector<Extent> extents;
    extents.reserve(clusters->size());
    bool readable = true;
    for (std::uint32_t c : *clusters) {
      const auto offset = st.readable_cluster(c);
      if (!offset) {
        readable = false;
        break;
      }
      // The whole cluster is owned, slack included: 5000 bytes of data on 4096-byte clusters give
      // 8192 bytes.
      extents.push_back({*offset, cs});
    }
    if (!readable) {
      st.reject();
      continue;
    }
    for (std::uint32_t c : *clusters) st.pending_clusters.insert(c);
    st.pending.push_back({OwnerEntry{zephrin::fs::normalize_extents(std::move(extents)),
                                     std::move(o.name), zephrin::fs::ExFatObject{o.entry_offset}},
                          std::move(*clusters)});
  }
  for (auto& clusters : held) {
    // Claims are tested again because this loop adds to them: of two sibling directories that
    // share a cluster, the first is queued and the second refused.
    const bool shared = std::any_of(clusters.begin(), clusters.end(), [&](std::uint32_t c) {
      return st.pending_clusters.contains(c) || st.claimed.contains(c);
    });
    if (shared) {
      st.reject();
      continue;
    }
    // Claiming before queueing keeps a directory from being walked twice. An entry that points
    // back to a parent directory meets claimed clusters and is refused, so the walk ends.
    for (std::uint32_t c : clusters) st.claimed.insert(c);
    st.queue.push_back({std::move(clusters), depth + 1});
  }
}

// Steps up to the root's owners; false means the scan stops with nothing.
bool check_volume(ScanState& st) {
  const ExFatVolume& v = st.volume;
  const ExFatBootSector& b = v.boot;
  const std::uint64_t source_len = v.source->len();
  const auto volume_bytes =
      kld::base::checked_mul<std::uint64_t>(b.volume_length, b.bytes_per_sector);
  const auto fat_end = kld::base::checked_mul<std::uint64_t>(
      std::uint64_t{b.fat_offset} + b.fat_length, b.bytes_per_sector);
  const auto heap_bytes = kld::base::checked_mul<std::uint64_t>(b.cluster_count, b.cluster_size);
  const auto heap_end =
      heap_bytes ? kld::base::checked_add(b.cluster_heap_offset_bytes, *heap_bytes) : std::nullopt;
  // The regions must follow one another, with the FAT ending before the heap and the heap inside
  // the volume. The FAT also needs four bytes per cluster plus two reserved entries, 264 bytes for
  // 64 clusters.
  if (b.fat_count != 1 || b.revision_major != 1 || b.revision_minor != 0 || b.volume_flags != 0 ||
      v.boot_checksum != BootChecksumState::Match || !volume_bytes || source_len < *volume_bytes ||
      !fat_end || b.cluster_heap_offset_bytes < *fat_end ||
      std::uint64_t{b.fat_length} * b.bytes_per_sector < 4 * std::uint64_t{b.cluster_count} + 8 ||
      !heap_end || *heap_end > *volume_bytes || st.cancelled()) {
    return false;
  }
  // Starts at zero, which makes every cluster unreadable, so this has to be set before the first
  // chain is read.
  st.readable_end = std::min(source_len, *volume_bytes);

  const std::uint64_t bps = b.bytes_per_sector;
  // Reads the boot region again, so a source whose boot sector no longer matches the opened volume
  // stops the scan.
  auto region = zephrin::block::read_exact_at(*v.source, 0, 12 * bps);
  if (!region) return false;
  auto parsed = parse_exfat_boot_sector(std::span(*region).first(512));
  if (!parsed || *parsed != b) return false;
  const std::uint32_t sum = exfat_boot_checksum(*region, b.bytes_per_sector);
  // Each word of the checksum sector must hold the sum; one differing copy is enough to stop.
  for (std::uint64_t p = 11 * bps; p < 12 * bps; p += 4) {
    const auto stored = kld::base::fixed<4>(*region, static_cast<std::size_t>(p));
    if (!stored || stored->le32<0>() != sum) return false;
  }

  auto root = read_owner_chain(st, b.root_cluster, false, 0, false);
  if (!root) return false;
  auto items = read_owner_directory(st, *root);
  if (!items) return false;
  auto dir = parse_owner_directory(st, *items, true);
  if (!dir || !dir->bitmap || !dir->upcase) return false;
  const std::uint64_t bitmap_len = (std::uint64_t{b.cluster_count} + 7) / 8;
  if (dir->bitmap->length != bitmap_len || bitmap_len > OWNER_SCAN_MAX_BITMAP_BYTES ||
      dir->upcase->length == 0 || dir->upcase->length > OWNER_SCAN_MAX_UPCASE_BYTES) {
    return false;
  }
  auto bitmap_clusters =
      read_owner_chain(st, dir->bitmap->first_cluster, true,
                       clusters_for_length(dir->bitmap->length, b.cluster_size), false);
  if (!bitmap_clusters) return false;
  auto upcase_clusters =
      read_owner_chain(st, dir->upcase->first_cluster, true,
                       clusters_for_length(dir->upcase->length, b.cluster_size), false);
  if (!upcase_clusters) return false;
  // The three lists must not overlap. A cluster found in two of them makes the second insert fail.
  for (const auto* list : {&*root, &*bitmap_clusters, &*upcase_clusters}) {
    for (std::uint32_t c : *list) {
      if (!st.claimed.insert(c).second) return false;
    }
  }
  auto bitmap = read_scan_bitmap(st, *bitmap_clusters, dir->bitmap->length);
  if (!bitmap) return false;
  st.bitmap = std::move(*bitmap);
  // The bitmap has to mark its own clusters and those of the root and up-case table as allocated;
  // otherwise it cannot serve to judge files.
  if (!all_allocated(st.bitmap, *root) || !all_allocated(st.bitmap, *bitmap_clusters) ||
      !all_allocated(st.bitmap, *upcase_clusters)) {
    return false;
  }
  process_owner_items(st, std::move(dir->owners), 0);
  return true;
}

}  // namespace

// Works on UTF-8 bytes. The ASCII values tested here never occur inside a longer sequence, so each
// byte can be judged alone except for the C2 pair.
bool has_forbidden_name_char(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(name[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<std::uint8_t>(name[i + 1]);
      // U+0085, stored as C2 85, is refused, while U+00A9, stored as C2 A9, passes.
      if (next >= 0x80 && next <= 0x9F) return true;
    }
    switch (b) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        return true;
      default:
        break;
    }
  }
  return false;
}

// The limit counts directory entries over the whole tree, root included, and is capped by
// OWNER_SCAN_MAX_ENTRIES. After a stop or a reached limit, the files accepted so far are still
// reported, with incomplete set.
DirectoryOwnerScan scan_exfat_owners(const ExFatVolume& volume, std::uint64_t limit,
                                     const StopPredicate& stop) {
  ScanState st{volume,
               stop,
               {},
               {},
               {},
               {},
               {},
               {},
               std::min(limit, OWNER_SCAN_MAX_ENTRIES),
               OWNER_SCAN_CLUSTER_BUDGET,
               0};
  st.report.walk_started = true;
  if (!check_volume(st)) {
    st.reject();
    st.report.owners.clear();
    return st.report;
  }
  while (!st.queue.empty()) {
    // Directories still waiting here are given up together and counted as one skip.
    if (st.cancelled() || st.report.examined >= st.entry_limit) {
      st.reject();
      break;
    }
    QueuedDirectory dir = std::move(st.queue.front());
    st.queue.pop_front();
    auto items = read_owner_directory(st, dir.clusters);
    if (!items) {
      // Only this directory and what lies below it are lost; the rest of the queue goes on.
      st.reject();
      continue;
    }
    auto parsed = parse_owner_directory(st, *items, false);
    if (!parsed) {
      st.reject();
      continue;
    }
    process_owner_items(st, std::move(parsed->owners), dir.depth);
  }
  for (PendingFile& f : st.pending) {
    const bool claimed = std::any_of(f.clusters.begin(), f.clusters.end(),
                                     [&](std::uint32_t c) { return st.claimed.contains(c); });
    if (claimed) {
      st.reject();
    } else {
      st.report.owners.push_back(std::move(f.entry));
    }
  }
  return st.report;
}

}  // namespace zephrin::exfat
