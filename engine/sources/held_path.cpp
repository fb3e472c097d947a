/*
 * Opens the directories above a file one by one, each through the handle of the level before, and
 * keeps all the handles. canonical_file_path supplies the names, hold_parent_directories walks
 * them, and after each open the final path is compared with the one expected.
 */
#include "engine/sources/held_path.h"

#include "base/ascii.h"
#include "base/utf16.h"

namespace kld::engine {

namespace {

using K = BackingError::Kind;

// The opened child sits right under `parent` under the name asked for.
bool is_child_of(const std::string& child_path, const std::string& parent_path,
                 std::string_view name) {
  // For "Images" under "/srv", "/srv/images" passes, as the last name ignores ASCII case.
  // "/srv/x/images" fails on the count and "/mnt/images" on the parent's name.
  auto child = check_canonical_path(child_path);
  auto parent = check_canonical_path(parent_path);
  if (!child || !parent || child->components.size() != parent->components.size() + 1) return false;
  for (std::size_t i = 0; i < parent->components.size(); ++i)
    if (child->components[i] != parent->components[i]) return false;
  return kld::base::is_valid_utf8(child->components.back()) &&
         kld::base::equal_ignoring_ascii_case(child->components.back(), name);
}

}  // namespace

BackingResult<void> check_cancel(const CancelHook* cancel) {
  if (auto c = zephrin::block::check_verification_cancel(cancel); !c)
    return std::unexpected(BackingError::cancelled(c.error()));
  return {};
}

BackingResult<CanonicalPath> canonical_file_path(std::string_view path) {
  auto c = check_canonical_path(path);
  if (!c) return std::unexpected(BackingError::path_rule(c.error()));
  if (c->components.empty()) return std::unexpected(BackingError(K::SelectBackingFile));
  return std::move(*c);
}

BackingResult<HeldDirectoryChain> hold_parent_directories(const CanonicalPath& path,
                                                          const CancelHook* cancel) {
  auto root = open_root_directory();
  if (!root) return std::unexpected(root.error());
  auto root_path = check_canonical_path(root->final_path);
  if (!root_path || !root_path->components.empty())
    return std::unexpected(BackingError(K::RootAlias));
  HeldDirectoryChain chain;
  chain.parent_path = root->final_path;
  OpenedDirectory current = std::move(*root);
  // Stops before the file name: "/srv/images/a.vhd" opens "srv" and "images". Writing `i + 1`
  // avoids the unsigned wrap of `size() - 1` on an empty path.
  for (std::size_t i = 0; i + 1 < path.components.size(); ++i) {
    if (auto c = check_cancel(cancel); !c) return std::unexpected(c.error());
    const std::string& name = path.components[i];
    auto child = open_directory_handle(current, name);
    if (!child) return std::unexpected(child.error());
    if (!is_child_of(child->final_path, current.final_path, name))
      return std::unexpected(BackingError(K::DirectoryAlias));
    // The parent's handle moves into the chain only now, because opening and checking the child
    // still needed `current`.
    chain.directories.push_back(std::move(current.handle));
    current = std::move(*child);
  }
  chain.parent_path = current.final_path;
  chain.directories.push_back(std::move(current.handle));
  return chain;
}

}  // namespace kld::engine
