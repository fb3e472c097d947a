#pragma once
// The first check of every command that takes a path: a relative path, or
// one with a ".." step, is refused with the path rule's own text before
// anything is locked, opened, reserved or written.

#include <expected>
#include <optional>
#include <string>

#include "engine/source_records/canonical_path.h"

namespace kld::app {

inline std::expected<void, std::string> check_command_path(const std::string& path) {
  if (auto c = engine::check_given_path(path); !c) return std::unexpected(c.error().message());
  return {};
}

// An optional path (a folder left to the program's choice) passes when absent.
inline std::expected<void, std::string> check_command_path(const std::optional<std::string>& path) {
  if (!path) return {};
  return check_command_path(*path);
}

}  // namespace kld::app
