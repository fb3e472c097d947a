/*
 * Walks the live directory tree of a FAT volume breadth-first and lists which byte extents belong
 * to which file. run() first checks the volume as a whole, then takes directories from a queue,
 * follows their chains with owner_chain() and hands each cluster to scan_region(). That parses the
 * slots, queues subdirectories and passes files to scan_file(), which records an owner only when
 * the whole chain fits the file size. Doubtful items are skipped and mark the report incomplete.
 * The budgets, the visited set and the report are shared by the whole walk, so an OwnerScan object
 * serves one run.
 */
#include "zephrin/fat/owner_scan.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "base/checked.h"
#include "zephrin/block/read.h"
#include "zephrin/fat/directory.h"
#include "zephrin/fat/table.h"
#include "zephrin/fs/extent.h"

namespace zephrin::fat {

using zephrin::fs::Extent;

// Compares all 11 name bytes, so "." has to be followed by ten spaces, and then requires the slot
// to point at the given cluster.
bool matches_dot_entry(std::span<const std::uint8_t, 32> slot, std::string_view dots,
                       std::uint32_t cluster) {
  const ShortSlot f = short_slot(kld::base::fixed_head<32>(slot));
  for (std::size_t i = 0; i < 11; ++i) {
    const char want = i < dots.size() ? dots[i] : ' ';
    if (f.name[i] != static_cast<std::uint8_t>(want)) return false;
  }
  // The mask demands the directory bit and forbids the label bit and the two top bits. Attributes
  // such as hidden do not matter: 0x12 passes, 0x18 fails.
  if ((f.attributes & 0xD8) != 0x10 || f.size != 0) return false;
  return f.first_cluster == cluster;
}

namespace {

// Largest cluster number (exclusive) a strict scan accepts per type.
std::uint32_t cluster_ceiling(FatType type) {
  // From these values on, entries are reserved, bad-cluster or end-of-chain marks and cannot name
  // a cluster.
  switch (type) {
    case FatType::Fat12:
      return 0xFF0;
    case FatType::Fat16:
      return 0xFFF0;
    case FatType::Fat32:
      return 0x0FFFFFF0;
  }
  return 0xFF0;
}

bool valid_name_byte(std::uint8_t b) {
  static constexpr std::string_view FORBIDDEN = "\"*+,./:;<=>?[\\]|";
  // Space is refused here as well; scan_region() allows it separately as padding after the first
  // byte. Bytes from 0x80 up pass.
  return b > 0x20 && b != 0x7F && FORBIDDEN.find(static_cast<char>(b)) == std::string_view::npos;
}

// A directory waiting to be read. With root_region set it is the fixed FAT12/16 root and cluster
// is not followed; parent is the cluster its ".." slot must name.
struct QueueItem {
  bool root_region = false;
  std::uint32_t cluster = 0;
  std::uint32_t parent = 0;
  std::uint32_t depth = 0;
};

class OwnerScan {
 public:
  // The volume and the stop predicate are held by reference and must outlive the scan. If the
  // declared size overflows, volume_size_ stays empty and the source length is the sole bound.
  OwnerScan(const FatVolume& v, std::uint64_t limit, const StopPredicate& stop)
      : v_(v), stop_(stop), entry_budget_(std::min(limit, OWNER_SCAN_MAX_SLOTS)) {
    volume_size_ =
        kld::base::checked_mul<std::uint64_t>(v.boot.bytes_per_sector, v.boot.total_sectors);
    source_len_ = v.source->len();
  }

  DirectoryOwnerScan run();

 private:
  bool stopped() const { return stop_ && stop_(); }
  void refuse() {
    ++report_.skipped;
    report_.incomplete = true;
  }
  // An end that passes the declared volume (when it is known) or the source.
  bool past_end(std::uint64_t end) const {
    // The end is exclusive, so a range that finishes exactly at the limit still fits.
    return (volume_size_ && end > *volume_size_) || end > source_len_;
  }
  bool scan_region(std::uint64_t p, std::uint64_t length, std::uint32_t depth,
                   std::uint32_t dir_cluster, bool check_dots, std::uint32_t parent);
  std::optional<std::vector<std::uint32_t>> owner_chain(std::uint32_t c, bool exact,
                                                        std::uint64_t expected);
  void scan_file(const DirSlot& slot, std::uint64_t slot_offset, std::uint32_t c,
                 std::uint32_t size);

  const FatVolume& v_;
  const StopPredicate& stop_;
  DirectoryOwnerScan report_;
  std::uint64_t entry_budget_;
  std::uint64_t chain_budget_ = OWNER_SCAN_CHAIN_READS;
  std::uint64_t byte_budget_ = OWNER_SCAN_MAX_BYTES;
  std::optional<std::uint64_t> volume_size_;
  std::uint64_t source_len_ = 0;
  std::deque<QueueItem> queue_;
  // Counts every directory put in the queue during the scan and is not lowered when one is taken
  // out.
  std::uint64_t queued_ = 0;
  std::unordered_set<std::uint32_t> visited_;
};

// Follows a chain from c and returns its clusters, or nothing at the first doubt. Files pass exact
// and need precisely the expected number of clusters; directories accept any length up to the end
// mark.
std::optional<std::vector<std::uint32_t>> OwnerScan::owner_chain(std::uint32_t c, bool exact,
                                                                 std::uint64_t expected) {
  // Gives up before the first read if the budget cannot cover the chain: with 3 reads left, 3
  // clusters are allowed and 4 are not. expected is at least 1 here, since empty files do not
  // reach scan_file().
  if (exact && chain_budget_ <= expected - 1) return std::nullopt;
  const FatTable& t = v_.table;
  const std::uint32_t ceiling = cluster_ceiling(t.fat_type);
  std::vector<std::uint32_t> list;
  std::unordered_set<std::uint32_t> seen;
  for (;;) {
    if (stopped() || chain_budget_ == 0) return std::nullopt;
    --chain_budget_;
    // The test against 2 comes first so that c - 2 cannot wrap. A repeated cluster means a loop.
    if (c < 2 || c >= ceiling || c - 2 >= t.cluster_count || !seen.insert(c).second)
      return std::nullopt;
    list.push_back(c);
    const auto v = raw_fat_entry(t, c);
    if (!v) return std::nullopt;
    if (*v < 2 || *v == fat_bad_marker(t.fat_type)) return std::nullopt;
    // Has to precede the range check below, because end marks lie beyond the cluster count and
    // would be refused as bad links.
    if (*v >= fat_end_of_chain_min(t.fat_type)) {
      if (!exact || list.size() == expected) return list;
      return std::nullopt;
    }
    if (*v - 2 >= t.cluster_count) return std::nullopt;
    if (exact && list.size() == expected) return std::nullopt;  // longer than the file
    c = *v;
  }
}

void OwnerScan::scan_file(const DirSlot& slot, std::uint64_t slot_offset, std::uint32_t c,
                          std::uint32_t size) {
  const std::uint64_t cs = v_.boot.cluster_step();
  // Rounds up: 10000 bytes in steps of 4096 need 3 clusters.
  const std::uint64_t needed = (std::uint64_t{size} + cs - 1) / cs;
  auto chain = owner_chain(c, true, needed);
  if (!chain) return refuse();
  std::vector<Extent> extents;
  extents.reserve(chain->size());
  for (std::uint32_t cluster : *chain) {
    if (stopped()) return refuse();
    auto off = fat_cluster_offset(v_, cluster);
    if (!off) return refuse();
    auto end = kld::base::checked_add<std::uint64_t>(*off, v_.boot.cluster_size);
    // One cluster outside the bounds drops the whole file; the owner is added after the loop, so
    // no partial extent list is reported.
    if (!end || past_end(*end)) return refuse();
    extents.push_back(Extent{*off, v_.boot.cluster_size});
  }
  report_.owners.push_back(zephrin::fs::OwnerEntry{
      zephrin::fs::normalize_extents(std::move(extents)), fat_short_name(slot.bytes<0, 32>()),
      zephrin::fs::FatObject{slot_offset}});
}

// Returns true only if the region was read in full without meeting the end mark, which tells run()
// to go on with the directory's next cluster.
bool OwnerScan::scan_region(std::uint64_t p, std::uint64_t length, std::uint32_t depth,
                            std::uint32_t dir_cluster, bool check_dots, std::uint32_t parent) {
  const std::uint64_t slots_left =
      report_.examined < entry_budget_ ? entry_budget_ - report_.examined : 0;
  // Cuts the read to what the slot and byte budgets allow, in whole slots: with 100 slots left, a
  // 4096-byte cluster is read as 3200 bytes.
  const std::uint64_t n = std::min({length, slots_left * 32, byte_budget_ / 32 * 32});
  const auto end = kld::base::checked_add(p, n);
  if (n == 0 || n % 32 != 0 || stopped() || !end || past_end(*end)) {
    refuse();
    return false;
  }
  byte_budget_ -= n;
  std::vector<std::uint8_t> bytes(n);
  if (!zephrin::block::read_exact_into(*v_.source, p, bytes) || stopped()) {
    refuse();
    return false;
  }
  const std::span<const std::uint8_t> b = bytes;
  if (check_dots && (n < 64 || !matches_dot_entry(b.first<32>(), ".", dir_cluster) ||
                     !matches_dot_entry(b.subspan(32).first<32>(), "..", parent))) {
    refuse();
    return false;
  }
  // A ".." slot pointing to the root holds 0, even on FAT32 where the root has a cluster number of
  // its own.
  const std::uint32_t child_parent = depth == 0 ? 0 : dir_cluster;
  const FatType type = v_.table.fat_type;
  for (std::uint64_t pos = 0; const auto slot = kld::base::fixed<32>(b, pos); pos += 32) {
    if (stopped() || report_.examined >= entry_budget_) {
      report_.incomplete = true;
      return false;
    }
    ++report_.examined;
    const ShortSlot fields = short_slot(*slot);
    const auto name = fields.name;
    const std::uint8_t attr = fields.attributes;
    // A zero first byte ends the directory. This is a normal finish, so false is returned without
    // marking the report incomplete.
    if (name[0] == 0x00) return false;
    if (name[0] == 0xE5 || attr == 0x0F) continue;
    if (attr >= 0x40 || (attr & 0x18) == 0x18) {
      refuse();
      continue;
    }
    if (name[0] == 0x2E || (attr & ATTR_VOLUME_LABEL) != 0) continue;
    // 0x05 stands for a real first byte of 0xE5, which would otherwise read as a deleted slot.
    bool name_ok = name[0] == 0x05 || valid_name_byte(name[0]);
    for (std::size_t i = 1; i < 11 && name_ok; ++i)
      name_ok = name[i] == 0x20 || valid_name_byte(name[i]);
    if (!name_ok) {
      refuse();
      continue;
    }
    // Cluster numbers are 28 bits wide: the high word's top nibble is unused.
    const std::uint16_t high = fields.high_word;
    if (high >= 0x1000 || (type != FatType::Fat32 && high != 0)) {
      refuse();
      continue;
    }
    const std::uint32_t c = fields.first_cluster;
    const std::uint32_t size = fields.size;
    if ((attr & ATTR_DIRECTORY) != 0) {
      // visited_ holds directories already expanded, so a link back to one is refused. Two slots
      // can still queue the same unread cluster; run() catches the second when it is taken out.
      if (depth < OWNER_SCAN_MAX_DEPTH && size == 0 && c > 1 && c < cluster_ceiling(type) &&
          c - 2 < v_.table.cluster_count && !visited_.contains(c) &&
          queued_ < OWNER_SCAN_MAX_QUEUED) {
        queue_.push_back(QueueItem{false, c, child_parent, depth + 1});
        ++queued_;
      } else {
        refuse();
      }
      continue;
    }
    if (size == 0) {
      // An empty file owns no clusters, so a start cluster on it is a contradiction.
      if (c != 0) refuse();
      continue;
    }
    scan_file(*slot, p + pos, c, size);
  }
  // The slots that were read are used, but a budget cut off the rest of the region.
  if (n < length) {
    report_.incomplete = true;
    return false;
  }
  return true;
}

DirectoryOwnerScan OwnerScan::run() {
  const FatBootSector& boot = v_.boot;
  // A short source or FAT copies not known to be equal make any ownership doubtful, so nothing is
  // scanned. With a single FAT there is no mirror to compare.
  if (source_len_ < boot.volume_size() ||
      (boot.fat_count > 1 && v_.table.mirror != FatMirrorState::Equal)) {
    refuse();
    return report_;
  }
  queue_.push_back(QueueItem{boot.fat_type != FatType::Fat32, boot.root_cluster, 0, 0});
  ++queued_;
  const std::uint64_t cs = boot.cluster_size;
  while (!queue_.empty()) {
    const QueueItem item = queue_.front();
    queue_.pop_front();
    if (stopped() || report_.examined >= entry_budget_) {
      report_.incomplete = true;
      break;
    }
    if (item.root_region) {
      const std::uint64_t size = std::uint64_t{boot.root_entries} * 32;
      const auto end = kld::base::checked_add(boot.root_dir_offset, size);
      // The fixed root must end before the data area, or its slots would be read from file
      // content.
      if (boot.root_entries != 0 && end && *end <= boot.data_offset)
        scan_region(boot.root_dir_offset, size, 0, 0, false, 0);
      else
        refuse();
      continue;
    }
    auto chain = owner_chain(item.cluster, false, 0);
    if (!chain) {
      refuse();
      continue;
    }
    std::vector<std::uint64_t> offsets;
    bool ok = true;
    for (std::uint32_t c : *chain) {
      auto off = fat_cluster_offset(v_, c);
      const auto end = off ? kld::base::checked_add(*off, cs) : std::nullopt;
      // The whole chain is checked before a slot is read, so a directory sharing a cluster with an
      // expanded one is refused entirely.
      if (visited_.contains(c) || !end || past_end(*end)) {
        ok = false;
        break;
      }
      offsets.push_back(*off);
    }
    if (!ok) {
      refuse();
      continue;
    }
    // Marked before scanning, so a slot inside this directory that points back to it is already
    // refused.
    visited_.insert(chain->begin(), chain->end());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      // The dot slots stand at the start of the first cluster, and a root directory has none.
      const bool dots = i == 0 && item.depth > 0;
      if (!scan_region(offsets[i], cs, item.depth, item.cluster, dots, item.parent)) break;
    }
  }
  return report_;
}

}  // namespace

DirectoryOwnerScan scan_fat_owners(const FatVolume& volume, std::uint64_t limit,
                                   const StopPredicate& stop) {
  OwnerScan scan(volume, limit, stop);
  return scan.run();
}

}  // namespace zephrin::fat
