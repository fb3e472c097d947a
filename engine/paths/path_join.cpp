/*
 * Handles paths purely as text split at `/`; join_path adds a slash only when the directory does
 * not end in one, so an empty directory gives a name under the root.
 */
#include "engine/paths/path_join.h"

namespace kld::engine {

std::string join_path(std::string_view directory, std::string_view name) {
  std::string out(directory);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

std::string parent_folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace kld::engine
