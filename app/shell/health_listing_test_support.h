// For tests and the driver: a committed source listing of chosen disks, made
// through the inventory advance and commit a source listing makes, so the
// storage-health gate meets what it meets after list_sources.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/shell/health_request.h"

namespace kld::app::testing {

struct ListedSource {
  engine::Source row;
  engine::SourceSpec spec;
  std::optional<engine::HealthDiskIdentity> identity;  // physical disks with a usable one
  std::optional<std::string> on_disk;                  // a volume's physical source id
};

// Drops every registry entry that is not an image, enters the rows and
// commits their disk maps at a new inventory revision (answered).
inline std::expected<std::uint64_t, std::string> commit_listing(
    const AppState& app, const std::vector<ListedSource>& listed) {
  auto refresh = advance_storage_inventory(app);
  if (!refresh) return std::unexpected(refresh.error());
  auto guard = lock_app(*app);
  if (!guard) return std::unexpected(guard.error());
  std::erase_if(app->sources, [](const auto& e) { return !e.second.row.image; });
  std::unordered_map<std::string, engine::HealthDiskIdentity> disks;
  std::unordered_map<std::string, std::string> volumes;
  for (const ListedSource& s : listed) {
    app->sources[s.row.id] = RegisteredSource{s.row, s.spec};
    if (s.identity) disks[s.row.id] = *s.identity;
    if (s.on_disk) volumes[s.row.id] = *s.on_disk;
  }
  if (auto c = commit_storage_inventory(*app, *refresh, std::move(disks), std::move(volumes)); !c)
    return std::unexpected(c.error());
  return refresh->revision();
}

// The row and spec of a physical disk at `node`.
inline ListedSource listed_disk(std::uint32_t number, const std::string& node,
                                std::optional<engine::HealthDiskIdentity> identity) {
  ListedSource s;
  s.row.id = "physical-" + std::to_string(number);
  s.row.name = "Physical Disk " + node;
  s.row.filesystem = "Physical disk";
  s.row.kind = "disk";
  s.spec.path = node;
  s.identity = identity;
  return s;
}

}  // namespace kld::app::testing
