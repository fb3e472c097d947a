// Lower-casing for the candidate search: the full Unicode mapping of the root
// locale (final sigma included), so a search finds what the user typed in any
// case on both sides.
#pragma once

#include <string>
#include <string_view>

namespace kld::store {

bool is_ascii(std::string_view text);

// Appends the lower-cased text to `out`. ASCII text maps A-Z only; any other
// text goes through ICU, since the full mapping can turn it into ASCII
// (U+212A KELVIN SIGN gives "k"). When ICU fails on a text, that text is
// lower-cased ASCII-only: a search never fails over one odd name.
void append_lower(std::string_view text, std::string& out);

std::string lower_text(std::string_view text);

// A-Z to a-z, every other byte unchanged.
void append_ascii_lower(std::string_view text, std::string& out);

}  // namespace kld::store
