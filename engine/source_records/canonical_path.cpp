/*
 * Checks and splits path texts without touching the file system, and reports a refusal as a
 * PathRuleError whose kind gives a fixed message. The strict check turns an absolute path into a
 * list of names and applies the name rules, then the length and depth limits. The lighter check
 * and the equality test share a plain splitter that judges nothing. Text must be proven valid
 * UTF-8 before its UTF-16 length is counted, so the validity test stands first in each condition
 * that needs both.
 */
#include "engine/source_records/canonical_path.h"

#include "base/utf16.h"

namespace kld::engine {

std::string PathRuleError::message() const {
  switch (kind_) {
    case Kind::NotUnicodeComponent:
      return "Split RAW requires valid Unicode paths";
    case Kind::UnsafeComponent:
      return "Unsafe split RAW path component";
    case Kind::LengthOrUnicode:
      return "Split RAW path exceeds length limit or is not Unicode";
    case Kind::NotAbsolute:
      return "Split RAW requires an absolute local drive path";
    case Kind::ComponentOrDepth:
      return "Split RAW path component or depth exceeds limit";
    case Kind::VolumeGuidUnavailable:
      return "Split RAW volume GUID is unavailable";
    case Kind::InvalidVolumeGuid:
      return "Invalid Split RAW volume GUID";
  }
  // Every kind returns inside the switch. This line covers a value outside the enum and gives the
  // function a return on all paths.
  return "Unsafe split RAW path component";
}

std::string CanonicalPath::joined() const {
  std::string out = root;
  for (std::size_t i = 0; i < components.size(); ++i) {
    // The root already ends in "/", so the first name gets no separator: "/" with a and b gives
    // "/a/b", and no names give "/".
    if (i != 0) out.push_back('/');
    out += components[i];
  }
  return out;
}

std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // A lead byte of 0xF0 or more starts a four-byte character, which UTF-16 writes as a surrogate
    // pair. "a", a two-byte letter and such a character make 1 + 1 + 2 = 4 units.
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::expected<void, PathRuleError> check_path_component(std::string_view name) {
  using K = PathRuleError::Kind;
  if (!kld::base::is_valid_utf8(name))
    return std::unexpected(PathRuleError(K::NotUnicodeComponent));
  // The explicit length 2 keeps the NUL in the search set, since a plain literal would end at it.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("\0/", 2)) != std::string_view::npos) {
    return std::unexpected(PathRuleError(K::UnsafeComponent));
  }
  return {};
}

std::expected<CanonicalPath, PathRuleError> check_canonical_path(std::string_view path) {
  using K = PathRuleError::Kind;
  // The length is taken from the text as given, so doubled slashes and "." names count towards the
  // limit although they are dropped later.
  if (!kld::base::is_valid_utf8(path) || utf16_units(path) > MAX_PATH_UTF16_UNITS) {
    return std::unexpected(PathRuleError(K::LengthOrUnicode));
  }
  if (path.empty() || path.front() != '/') return std::unexpected(PathRuleError(K::NotAbsolute));
  CanonicalPath out;
  out.root = "/";
  std::size_t pos = 1;
  // pos may equal the size, where substr gives an empty name. For "/" that happens at once: the
  // name is skipped, pos becomes 2 and the loop ends with no components.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view name = path.substr(pos, next - pos);
    pos = next + 1;
    if (name.empty() || name == ".") continue;
    // Refused and not resolved: dropping the name before it could lead elsewhere when that name is
    // a symbolic link.
    if (name == "..") return std::unexpected(PathRuleError(K::UnsafeComponent));
    if (auto c = check_path_component(name); !c) return std::unexpected(c.error());
    // The depth is tested before the name is added, so 256 names pass and the 257th fails.
    if (utf16_units(name) > MAX_COMPONENT_UTF16_UNITS ||
        out.components.size() >= MAX_PATH_COMPONENTS) {
      return std::unexpected(PathRuleError(K::ComponentOrDepth));
    }
    out.components.emplace_back(name);
  }
  return out;
}

bool path_component_too_long(std::span<const std::string> components) {
  for (const auto& c : components) {
    if (!kld::base::is_valid_utf8(c) || utf16_units(c) > MAX_COMPONENT_UTF16_UNITS) return true;
  }
  return false;
}

std::expected<std::string, PathRuleError> volume_guid_path(std::string_view text) {
  using K = PathRuleError::Kind;
  if (!kld::base::is_valid_utf8(text) || !text.starts_with(VOLUME_GUID_PREFIX)) {
    return std::unexpected(PathRuleError(K::VolumeGuidUnavailable));
  }
  // The slash after the brace is required, so a bare "Volume{...}" counts as unavailable, not as
  // invalid.
  const std::size_t close = text.find("}/", VOLUME_GUID_PREFIX.size());
  if (close == std::string_view::npos) {
    return std::unexpected(PathRuleError(K::VolumeGuidUnavailable));
  }
  const std::string_view guid =
      text.substr(VOLUME_GUID_PREFIX.size(), close - VOLUME_GUID_PREFIX.size());
  // 32 hex digits and 4 hyphens, in groups of 8, 4, 4, 4 and 12. A wrong length skips the loop
  // below.
  bool good = guid.size() == 36;
  for (std::size_t i = 0; good && i < guid.size(); ++i) {
    const char c = guid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      good = c == '-';
    } else {
      good = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
  }
  if (!good) return std::unexpected(PathRuleError(K::InvalidVolumeGuid));
  // The digits keep the case they came in. The result has 7 + 36 + 1 = 44 characters.
  return std::string(VOLUME_GUID_PREFIX) + std::string(guid) + "}";
}

namespace {

// The views point into path, which must outlive them. Relative paths are split as well, ".." is
// kept as a name, and the text need not be valid UTF-8.
std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view name = path.substr(pos, next - pos);
    if (!name.empty() && name != ".") out.push_back(name);
    pos = next + 1;
  }
  return out;
}

}  // namespace

std::expected<void, PathRuleError> check_given_path(std::string_view path) {
  using K = PathRuleError::Kind;
  if (!path.starts_with('/')) return std::unexpected(PathRuleError(K::NotAbsolute));
  for (std::string_view name : path_names(path))
    if (name == "..") return std::unexpected(PathRuleError(K::UnsafeComponent));
  return {};
}

bool paths_equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // The splitter drops the leading slash, so without this test "/a" and "a" would compare equal.
  if (a.starts_with('/') != b.starts_with('/')) return false;
  return path_names(a) == path_names(b);
}

// Trailing slashes go first, so "/a/b/" gives "b" and "/" gives an empty view. The result points
// into the argument.
std::string_view path_file_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string_view> file_name_extension(std::string_view name) {
  // Without this case the dot at index 1 would yield an empty extension. A name such as "name."
  // does yield one, which differs from having none.
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string_view> find_name_ignore_ascii_case(std::span<const std::string_view> names,
                                                            std::string_view text) {
  // Folds just A to Z, whatever the locale. Bytes of non-ASCII characters are compared as they
  // are.
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::string_view name : names) {
    // Rules out prefix matches and keeps the index below within both texts.
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < name.size(); ++i) same = fold(name[i]) == fold(text[i]);
    if (same) return name;
  }
  return std::nullopt;
}

}  // namespace kld::engine
