// Candidate paths as the readers build them: components joined with "\" from
// the volume root. Comparisons split at both "\" and "/", drop empty
// components and compare the rest as exact bytes.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::fs {

std::vector<std::string_view> path_components(std::string_view path);

// The components of the path without its last one (the parent folder's).
std::vector<std::string> parent_components(std::string_view path);

// The path has at least n components and its first n are the filter's first
// n (n is held to the filter's length).
bool path_starts_with(std::string_view path, std::span<const std::string> filter, std::size_t n);

// The first min(path components, n) components agree: one of the two is a
// prefix of the other.
bool path_prefix_compatible(std::string_view path, std::span<const std::string> filter,
                            std::size_t n);

}  // namespace zephrin::fs
