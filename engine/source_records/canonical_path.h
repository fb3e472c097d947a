// Path texts that image descriptors record: the safe-name rules of one path
// component, the canonical absolute path, and the volume text of a parent
// directory. Pure text checks; nothing here touches the file system.
//
// Paths are POSIX: a canonical path is "/" followed by its names joined with
// single "/" separators. A name is refused only where this system cannot
// name a file by it (NUL, "/", "." and ".."); device names such as "aux" and
// characters such as ":" or "?" are ordinary here. The limits of 255 UTF-16
// units per name, 256 names and 32,767 units per path stand.
//
// A volume is named "Volume{GUID}" (the file system's UUID, or a name-based
// UUID where it has none); a directory on it is that text followed by the
// directory's absolute path, for example "Volume{...}/srv/images".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kld::engine {

class PathRuleError {
 public:
  enum class Kind : std::uint8_t {
    NotUnicodeComponent,    // "Split RAW requires valid Unicode paths"
    UnsafeComponent,        // "Unsafe split RAW path component"
    LengthOrUnicode,        // "Split RAW path exceeds length limit or is not Unicode"
    NotAbsolute,            // "Split RAW requires an absolute local drive path"
    ComponentOrDepth,       // "Split RAW path component or depth exceeds limit"
    VolumeGuidUnavailable,  // "Split RAW volume GUID is unavailable"
    InvalidVolumeGuid,      // "Invalid Split RAW volume GUID"
  };
  explicit PathRuleError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const;
  bool operator==(const PathRuleError&) const = default;

 private:
  Kind kind_;
};

struct CanonicalPath {
  std::string root;                     // "/"
  std::vector<std::string> components;  // empty for the root itself
  // The root followed by the names joined with "/".
  std::string joined() const;
};

inline constexpr std::size_t MAX_PATH_UTF16_UNITS = 32'767;
inline constexpr std::size_t MAX_COMPONENT_UTF16_UNITS = 255;
inline constexpr std::size_t MAX_PATH_COMPONENTS = 256;
inline constexpr std::string_view VOLUME_GUID_PREFIX = "Volume{";

// UTF-16 code units of a valid UTF-8 text (two for a character above U+FFFF).
std::size_t utf16_units(std::string_view utf8);

// One name: valid text, not empty, "." or "..", and neither NUL nor "/".
std::expected<void, PathRuleError> check_path_component(std::string_view name);
// An absolute path split into checked names; empty and "." names are
// skipped, ".." is refused.
std::expected<CanonicalPath, PathRuleError> check_canonical_path(std::string_view path);
// The check every command makes first of a path it is given: the path must
// be absolute (a relative one names a file in whatever folder the program
// runs in) and hold no ".." step (which names a folder other than the one
// the user picked). Nothing else is judged here.
std::expected<void, PathRuleError> check_given_path(std::string_view path);
// True when a name is not valid text or longer than 255 UTF-16 units.
bool path_component_too_long(std::span<const std::string> components);
// The "Volume{GUID}" prefix of a directory's volume text.
std::expected<std::string, PathRuleError> volume_guid_path(std::string_view directory_text);

// Path equality by names: identical texts, or both absolute (or both not)
// with the same names once empty and "." names are dropped.
bool paths_equal(std::string_view a, std::string_view b);
// The last name of a path ("" for the root).
std::string_view path_file_name(std::string_view path);
// The text after the last dot of a file name; none without a dot, when the
// dot is its first character, or for "..".
std::optional<std::string_view> file_name_extension(std::string_view name);

// The extensions of a single-file RAW image.
inline constexpr std::array<std::string_view, 4> RAW_IMAGE_EXTENSIONS = {"img", "raw", "dd", "bin"};

// The first name of the same length that equals the text with ASCII letters
// folded to lower case.
std::optional<std::string_view> find_name_ignore_ascii_case(std::span<const std::string_view> names,
                                                            std::string_view text);

}  // namespace kld::engine
