// The walk from "/" down to a file's parent directory that image backings
// and output paths share: every level opened by name under the level above
// and held, each proved to be the very child it was asked for (no link, no
// other name, no place outside its parent).
#pragma once

#include <string>
#include <vector>

#include "engine/source_records/canonical_path.h"
#include "engine/sources/backing_error.h"
#include "engine/sources/handle_identity.h"
#include "zephrin/block/cancel_hook.h"

namespace kld::engine {

using zephrin::block::CancelHook;

struct HeldDirectoryChain {
  // The root first, the file's parent last; never empty.
  std::vector<HeldDirectory> directories;
  // The parent's final path.
  std::string parent_path;
};

// The cancel check of a long source operation: nullptr always passes.
BackingResult<void> check_cancel(const CancelHook* cancel);

// The canonical path of a file below "/": its names (the last is the file
// name), or "Select a regular image backing file" for "/" itself.
BackingResult<CanonicalPath> canonical_file_path(std::string_view path);

// Holds "/" and every directory of `path` but its last name; asks the cancel
// check before each level. On failure every handle opened so far is closed.
BackingResult<HeldDirectoryChain> hold_parent_directories(const CanonicalPath& path,
                                                          const CancelHook* cancel);

}  // namespace kld::engine
