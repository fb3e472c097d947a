// Naming of ZIP packages by their entry names (Office, OpenDocument, Java).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zephrin::carve {

struct PackageKind {
  std::string type_id;
  std::string description;
  std::string extension;
  bool operator==(const PackageKind&) const = default;
};

// Exact, case-sensitive rules over the names collected by the ZIP walk.
std::optional<PackageKind> package_kind_from_names(const std::vector<std::string>& names);

}  // namespace zephrin::carve
