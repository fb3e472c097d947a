/*
 * Reads the descriptor text in one pass, line by line, and hands back its CID as eight lowercase
 * digits. The whole area is first checked for padding, encoding, signature and alphabet, so the
 * line loop works on plain ASCII. Extent lines then go to apply_extent and key=value lines to
 * apply_property, and both stop the parse at the first error. Required lines are recorded in a
 * Seen, which is checked only once the text is used up, so their order is free.
 */
#include "zephrin/image/vmdk_descriptor.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include "base/decimal.h"
#include "base/utf16.h"

namespace zephrin::image {
namespace {

// Compared twice: as a prefix of the whole text, then against the complete first line, so extra
// letters after it are still refused.
constexpr std::string_view SIGNATURE = "# Disk DescriptorFile";
constexpr std::string_view ONE_EXTENT =
    "VMDK requires exactly one accessible self-contained sparse extent";
constexpr std::string_view PARENT_CHAIN = "VMDK snapshot/parent chain is not supported";

ImageError malformed(std::string_view message) {
  return ImageError::malformed(ImageFormat::Vmdk, std::string(message));
}
ImageError unsupported(std::string_view text) { return ImageError::unsupported(std::string(text)); }
// The key is echoed in the message. It comes from text that has already passed the ASCII alphabet
// check.
ImageError bad_property(std::string_view key) {
  return ImageError::unsupported(
      fmt::format("VMDK unsupported or invalid descriptor property: {}", key));
}

// ASCII whitespace: space, tab, line feed, form feed, carriage return.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Form feed (12) is missing here although is_space accepts it, so a descriptor holding one is
// refused before any trimming. The parameter is unsigned so that bytes above 0x7F don't compare as
// negative numbers.
bool in_alphabet(unsigned char c) {
  return c == 9 || c == 10 || c == 13 || (c >= 0x20 && c <= 0x7E);
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return trim_end(s);
}

// Splits off the first token; returns it and leaves the rest in `s`.
std::string_view next_token(std::string_view& s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  std::size_t n = 0;
  while (n < s.size() && !is_space(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Keys whose value may be any quoted text; their content is not used.
constexpr std::array<std::string_view, 13> FREE_QUOTED_KEYS = {
    "ddb.uuid",
    "ddb.uuid.image",
    "ddb.uuid.modification",
    "ddb.adapterType",
    "ddb.toolsVersion",
    "ddb.longContentID",
    "ddb.virtualHWVersion",
    "ddb.geometry.heads",
    "ddb.geometry.sectors",
    "ddb.geometry.cylinders",
    "ddb.geometry.biosHeads",
    "ddb.geometry.biosSectors",
    "ddb.geometry.biosCylinders",
};

// What the line loop has met so far. The CID is kept as an optional because its absence has its
// own error message.
struct Seen {
  bool version = false;
  bool parent_cid = false;
  bool create_type = false;
  bool extent = false;
  std::optional<std::string> cid;
};

// Checks one property and records it in seen if it is required. A key that matches no branch is an
// error, so a new key has to be added here or to FREE_QUOTED_KEYS.
ImageResult<void> apply_property(std::string_view key, std::string_view value, Seen& seen) {
  if (key == "version") {
    if (value != "1") return std::unexpected(bad_property(key));
    seen.version = true;
    return {};
  }
  if (key == "CID") {
    // A 32-bit value in hex. Some writers leave out leading zeros, so one
    // to eight digits are read and the text is always eight.
    if (value.empty() || value.size() > 8 || !std::all_of(value.begin(), value.end(), is_hex))
      return std::unexpected(bad_property(key));
    // For a1B2c3D (7 digits) this starts as one zero and ends as 0a1b2c3d. The size check above
    // keeps 8 - size from wrapping around.
    std::string cid(8 - value.size(), '0');
    cid += value;
    std::transform(cid.begin(), cid.end(), cid.begin(), ascii_lower);
    seen.cid = std::move(cid);
    return {};
  }
  if (key == "parentCID") {
    // Eight f digits in either case mean no parent. Any other value, 00000000 included, is treated
    // as a parent chain.
    if (value.size() != 8 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c == 'f' || c == 'F'; }))
      return std::unexpected(unsupported(PARENT_CHAIN));
    seen.parent_cid = true;
    return {};
  }
  if (key == "createType") {
    auto content = unquote_descriptor_value(value);
    if (!content || *content != "monolithicSparse")
      return std::unexpected(unsupported("VMDK only supports uncompressed monolithicSparse v1"));
    seen.create_type = true;
    return {};
  }
  if (key == "encoding") {
    auto content = unquote_descriptor_value(value);
    if (!content || (*content != "US-ASCII" && *content != "UTF-8" && *content != "utf-8"))
      return std::unexpected(bad_property(key));
    return {};
  }
  if (key == "parentFileNameHint") return std::unexpected(unsupported(PARENT_CHAIN));
  // Only the quoting is checked, so ddb.uuid="x" passes while ddb.uuid=1234 and ddb.uuid="" fail.
  if (std::find(FREE_QUOTED_KEYS.begin(), FREE_QUOTED_KEYS.end(), key) != FREE_QUOTED_KEYS.end()) {
    if (!unquote_descriptor_value(value)) return std::unexpected(bad_property(key));
    return {};
  }
  return std::unexpected(bad_property(key));
}

// Expects a line whose first word is RW or RDONLY. The text before the opening quote is split into
// words, the text between the quotes is the file name, and nothing but whitespace may follow.
ImageResult<void> apply_extent(std::string_view line, const std::string& backing_path,
                               std::uint64_t capacity) {
  const std::size_t open = line.find('"');
  if (open == std::string_view::npos)
    return std::unexpected(malformed("extent filename must be quoted"));
  const std::size_t close = line.find('"', open + 1);
  if (close == std::string_view::npos)
    return std::unexpected(malformed("unterminated extent filename"));
  const std::string_view name = line.substr(open + 1, close - open - 1);

  std::string_view head = line.substr(0, open);
  next_token(head);  // the access word, already known
  const std::string_view size = next_token(head);
  const std::string_view type = next_token(head);
  const bool extra = !next_token(head).empty();
  // For RW SPARSE "disk.vmdk" the size becomes SPARSE and the type is empty, so the type test
  // refuses it. A trailing offset, as in "disk.vmdk" 0, is caught by the last test.
  if (size.empty() || type != "SPARSE" || extra || !trim(line.substr(close + 1)).empty())
    return std::unexpected(
        unsupported("VMDK external, flat, compressed, offset or mixed extents are not supported"));

  // Testing for digits first keeps signs away from the number parser, so +2048 is refused. An
  // empty size, for which all_of would be true, was refused above.
  const bool digits =
      std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; });
  auto sectors = digits ? kld::base::parse_u64_decimal(size) : std::nullopt;
  if (!sectors || *sectors != capacity)
    return std::unexpected(malformed("descriptor extent capacity does not match header"));

  // Only the last path component counts, so the directory from which the file was opened has no
  // influence.
  const std::string file_name = std::filesystem::path(backing_path).filename().native();
  if (!is_valid_vmdk_extent_name(name) || !kld::base::is_valid_utf8(file_name) || file_name != name)
    return std::unexpected(
        unsupported("VMDK embedded extent must name the supplied backing file exactly; external "
                    "or renamed backing refused"));
  return {};
}

}  // namespace

std::optional<std::string_view> unquote_descriptor_value(std::string_view value) {
  // The length test stops a lone quote character from serving as both the opening and the closing
  // quote.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  std::string_view inner = value.substr(1, value.size() - 2);
  if (inner.empty() || inner.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
  return inner;
}

bool is_valid_vmdk_extent_name(std::string_view name) {
  // Six bytes is one character plus ".vmdk". It also guarantees that the substr at the end starts
  // inside the name.
  if (name.size() < 6 || name.size() > 255) return false;
  if (name.front() == ' ' || name.front() == '.' || name.back() == ' ') return false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ' ' || c == '(' || c == ')' || c == '-' || c == '.' || c == '_';
    if (!ok) return false;  // also refuses every byte above 0x7F
  }
  // Device names such as con or aux are reserved on other systems only: here
  // con.vmdk is a file like any other.
  return iequals(name.substr(name.size() - 5), ".vmdk");
}

ImageResult<std::string> parse_vmdk_descriptor(std::span<const std::uint8_t> bytes,
                                               const std::string& backing_path,
                                               std::uint64_t capacity) {
  // With no zero byte in the area, nul equals the end, the check below covers an empty range and
  // the whole area is text.
  const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  if (std::any_of(nul, bytes.end(), [](std::uint8_t b) { return b != 0; }))
    return std::unexpected(malformed("nonzero data after descriptor terminator"));
  // All later views (lines, keys, values) point into this copy, so it must outlive the loop.
  const std::string owned(bytes.begin(), nul);
  const std::string_view text = owned;
  if (!kld::base::is_valid_utf8(text))
    return std::unexpected(malformed("invalid descriptor encoding"));
  if (!text.starts_with(SIGNATURE) || !std::all_of(text.begin(), text.end(), [](char c) {
        return in_alphabet(static_cast<unsigned char>(c));
      }))
    return std::unexpected(malformed("invalid descriptor signature or ASCII subset"));

  // Cuts one line off `rest`: its line feed and one carriage return before it go.
  std::string_view rest = text;
  // Without a line feed, lf is npos: the line is everything left and rest becomes empty. The
  // explicit size is needed because remove_prefix must not go past the end.
  auto take_line = [&rest]() {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };

  if (trim_end(take_line()) != SIGNATURE)
    return std::unexpected(malformed("invalid descriptor signature line"));

  Seen seen;
  // The transparent comparator lets contains look up a string_view without building a string.
  std::set<std::string, std::less<>> keys;
  // Blank and comment lines count too. The counter starts at 0, so the 4096th line (counter 4095)
  // passes and the next is refused. A final line feed adds no extra line.
  for (std::size_t counter = 0; !rest.empty(); ++counter) {
    const std::string_view raw = take_line();
    // The length is measured before trimming, so padding spaces count, but the line ending
    // doesn't.
    if (raw.size() > VMDK_DESCRIPTOR_MAX_LINE || counter >= VMDK_DESCRIPTOR_MAX_LINES)
      return std::unexpected(malformed("descriptor line budget exceeded"));
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;

    std::string_view after = line;
    const std::string_view first = next_token(after);
    if (first == "NOACCESS") return std::unexpected(unsupported(ONE_EXTENT));
    if (first == "RW" || first == "RDONLY") {
      if (seen.extent) return std::unexpected(unsupported(ONE_EXTENT));
      if (auto ok = apply_extent(line, backing_path, capacity); !ok)
        return std::unexpected(ok.error());
      seen.extent = true;
      continue;
    }

    // The first equals sign splits the line, so a value may contain more of them.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return std::unexpected(malformed("unrecognized descriptor line"));
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    // Checked before the value is looked at, so a second version=1 is refused even though it
    // agrees with the first. Keys are case-sensitive.
    if (keys.contains(key)) return std::unexpected(malformed("duplicate descriptor property"));
    keys.emplace(key);
    if (auto ok = apply_property(key, value, seen); !ok) return std::unexpected(ok.error());
  }

  if (!seen.version || !seen.parent_cid || !seen.create_type || !seen.extent)
    return std::unexpected(malformed("missing required standalone descriptor fields"));
  if (!seen.cid) return std::unexpected(malformed("missing valid CID"));
  return std::move(*seen.cid);
}

}  // namespace zephrin::image
