// Equality of stored paths, component by component: a leading "/" is the
// root; "/" alone separates (a backslash is a byte of a file name, so "a\b"
// is one file and "a/b" another); repeated separators, a trailing separator
// and "." after the first component do not count; ".." stays a component;
// names compare byte for byte.
#pragma once

#include <string_view>

namespace kld::engine {

bool same_path(std::string_view a, std::string_view b);

}  // namespace kld::engine
