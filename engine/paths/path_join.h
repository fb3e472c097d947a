// Path texts put together and taken apart by name, without asking the file
// system: a name joined under a directory, and the folder of a path.
#pragma once

#include <string>
#include <string_view>

namespace kld::engine {

// A directory name joined under a directory path ("/" + "a" is "/a").
std::string join_path(std::string_view directory, std::string_view name);

// The folder a path names its last part in: "." for a bare name, "/" for a
// name right under the root.
std::string parent_folder(const std::string& path);

}  // namespace kld::engine
