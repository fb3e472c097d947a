// For tests and kld-inspect: a disk topology that answers chosen disks for
// chosen folders, so that a machine with one disk can show an output on
// "another" disk. Everything outside the chosen folders gets the real
// answer.
//
// The description is "FOLDER=DISKS[;FOLDER=DISKS...]" with DISKS a comma list
// of disk numbers, "memory" (a folder in memory) or "none" (a file system
// without a block device). A folder stands for itself and everything below it
// (by final path); the longest one that holds an object decides.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/decimal.h"
#include "base/uuid.h"
#include "platform/disk_topology.h"
#include "platform/final_path.h"

namespace kld::platform::testing {

class FakeDiskTopology final : public DiskTopology {
 public:
  struct Entry {
    std::string folder;
    enum class Answer { Disks, Memory, NoBlockDevice } answer = Answer::Disks;
    std::vector<std::uint32_t> disks;
  };

  explicit FakeDiskTopology(std::vector<Entry> entries,
                            const DiskTopology& base = system_disk_topology())
      : entries_(std::move(entries)), base_(&base) {}

  // nullopt for a description that does not parse.
  static std::optional<FakeDiskTopology> parse(std::string_view text,
                                               const DiskTopology& base = system_disk_topology()) {
    std::vector<Entry> entries;
    while (!text.empty()) {
      const std::size_t end = std::min(text.find(';'), text.size());
      const std::string_view item = text.substr(0, end);
      text = end < text.size() ? text.substr(end + 1) : std::string_view{};
      if (item.empty()) continue;
      const std::size_t eq = item.rfind('=');
      if (eq == std::string_view::npos || eq == 0 || item[0] != '/') return std::nullopt;
      Entry e;
      e.folder = std::string(item.substr(0, eq));
      while (e.folder.size() > 1 && e.folder.back() == '/') e.folder.pop_back();
      std::string_view answer = item.substr(eq + 1);
      if (answer == "memory") {
        e.answer = Entry::Answer::Memory;
      } else if (answer == "none") {
        e.answer = Entry::Answer::NoBlockDevice;
      } else {
        while (!answer.empty()) {
          const std::size_t comma = std::min(answer.find(','), answer.size());
          auto n = kld::base::parse_u64_decimal(answer.substr(0, comma));
          if (!n || *n > UINT32_MAX) return std::nullopt;
          e.disks.push_back(static_cast<std::uint32_t>(*n));
          answer = comma < answer.size() ? answer.substr(comma + 1) : std::string_view{};
        }
        std::sort(e.disks.begin(), e.disks.end());
        e.disks.erase(std::unique(e.disks.begin(), e.disks.end()), e.disks.end());
        if (e.disks.empty()) return std::nullopt;
      }
      entries.push_back(std::move(e));
    }
    return FakeDiskTopology(std::move(entries), base);
  }

  std::expected<PhysicalDisks, TopologyError> disks_of(int fd,
                                                       std::string_view shown) const override {
    const Entry* e = entry_of(fd);
    if (e == nullptr) return base_->disks_of(fd, shown);
    switch (e->answer) {
      case Entry::Answer::Memory:
        return PhysicalDisks::memory_only();
      case Entry::Answer::NoBlockDevice:
        return std::unexpected(TopologyError::no_block_device(std::string(shown)));
      case Entry::Answer::Disks:
        break;
    }
    return PhysicalDisks::on(e->disks);
  }

  std::expected<std::string, TopologyError> volume_guid_of(int fd,
                                                           std::string_view shown) const override {
    const Entry* e = entry_of(fd);
    if (e == nullptr) return base_->volume_guid_of(fd, shown);
    return kld::base::uuid_v5(kld::base::kNamespaceOid, "fake-volume:" + e->folder).to_string();
  }

 private:
  const Entry* entry_of(int fd) const {
    auto path = final_path_of_fd(fd);
    if (!path) return nullptr;
    const Entry* best = nullptr;
    for (const auto& e : entries_) {
      const bool inside = *path == e.folder || e.folder == "/" ||
                          (path->starts_with(e.folder) && (*path)[e.folder.size()] == '/');
      if (inside && (best == nullptr || e.folder.size() > best->folder.size())) best = &e;
    }
    return best;
  }

  std::vector<Entry> entries_;
  const DiskTopology* base_;
};

}  // namespace kld::platform::testing
