#include "zephrin/fs/path_components.h"

#include <algorithm>

namespace zephrin::fs {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::vector<std::string> parent_components(std::string_view path) {
  auto parts = path_components(path);
  std::vector<std::string> out;
  if (parts.empty()) return out;
  out.reserve(parts.size() - 1);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) out.emplace_back(parts[i]);
  return out;
}

namespace {
bool first_equal(const std::vector<std::string_view>& parts, std::span<const std::string> filter,
                 std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (parts[i] != filter[i]) return false;
  return true;
}
}  // namespace

bool path_starts_with(std::string_view path, std::span<const std::string> filter, std::size_t n) {
  n = std::min(n, filter.size());
  const auto parts = path_components(path);
  return parts.size() >= n && first_equal(parts, filter, n);
}

bool path_prefix_compatible(std::string_view path, std::span<const std::string> filter,
                            std::size_t n) {
  n = std::min(n, filter.size());
  const auto parts = path_components(path);
  return first_equal(parts, filter, std::min(parts.size(), n));
}

}  // namespace zephrin::fs
