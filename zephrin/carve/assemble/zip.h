// Naming of ZIP packages by their entry names (Office, OpenDocument, Java):
// the shared rules of the ZIP walker.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zephrin/format/zip.h"

namespace zephrin::carve {

using PackageKind = zephrin::format::ZipPackage;

// Exact, case-sensitive rules over the names collected by the ZIP walk.
inline std::optional<PackageKind> package_kind_from_names(const std::vector<std::string>& names) {
  return zephrin::format::zip_package(names);
}

}  // namespace zephrin::carve
