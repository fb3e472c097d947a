/*
 * Turns a name found on a disk into one component that can be created in the destination folder,
 * and settles what happens when that name is already taken. safe_output_name sanitizes, cuts by
 * bytes, trims and then tests for device names, in that order, because each step can change what
 * the next one sees. collision_name builds numbered variants of the result, and
 * resolve_existing_policy reduces the user's policy to a concrete one that skip_existing_target
 * can act on. The existence checks do not follow links and hand back system errors as text, so a
 * failed check is not mistaken for a free name.
 */
#include "engine/output/output_names.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <array>
#include <cerrno>

#include "base/ascii.h"
#include "base/utf16.h"
#include "engine/paths/path_join.h"

namespace kld::engine {

namespace {

// The length in bytes of the character that starts with lead byte `b` of
// well-formed UTF-8.
std::size_t utf8_width(unsigned char b) {
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

// Masks the length bits off the lead byte, then shifts in six bits from each further byte: C2 85
// gives 0x02, then 0x02 << 6 | 0x05 = 0x85. `ch` must hold one whole character, since ch[0] is
// read unchecked.
char32_t utf8_code_point(std::string_view ch) {
  const auto b = static_cast<unsigned char>(ch[0]);
  char32_t cp = ch.size() == 1
                    ? b
                    : (ch.size() == 2 ? (b & 0x1F) : (ch.size() == 3 ? (b & 0x0F) : (b & 0x07)));
  for (std::size_t i = 1; i < ch.size(); ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(ch[i]) & 0x3F);
  return cp;
}

// `text` (well-formed UTF-8) cut to at most `max_bytes` without splitting a
// character.
void cut_at_character(std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return;
  // text[end] is the first byte to be dropped. If it is a continuation byte, the cut falls inside
  // a character, so `end` moves back to that character's lead byte: three-byte characters cut at
  // 242 end at 240.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

void trim_trailing_dots_and_blanks(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

// The names are also written to file systems that other systems read, so a
// recovered file never takes a name that one of them cannot hold: no
// control, none of < > : " / \ | ? *, and no device name as its stem.
//
// The device names: CON, PRN, AUX, NUL, CONIN$, CONOUT$, or COM/LPT and one digit 0-9 or
// superscript one to three, ASCII case ignored.
bool is_reserved_device_name(std::string_view stem) {
  using kld::base::equal_ignoring_ascii_case;
  static constexpr std::array<std::string_view, 6> PLAIN = {"CON", "PRN",    "AUX",
                                                            "NUL", "CONIN$", "CONOUT$"};
  for (auto r : PLAIN) {
    if (equal_ignoring_ascii_case(stem, r)) return true;
  }
  // Also keeps plain "COM" and "LPT" out, which are ordinary names without a digit.
  if (stem.size() < 4) return false;
  const std::string_view head = stem.substr(0, 3);
  if (!equal_ignoring_ascii_case(head, "COM") && !equal_ignoring_ascii_case(head, "LPT"))
    return false;
  // The tail is measured in bytes: a digit is one, a superscript digit two. "COM10" leaves the
  // tail "10", which matches neither form, so it stays an ordinary name.
  const std::string_view tail = stem.substr(3);
  if (tail.size() == 1) return tail[0] >= '0' && tail[0] <= '9';
  // The superscript digits one to three (U+00B9, U+00B2, U+00B3).
  return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
}

// Controls (U+0000-U+001F, U+007F-U+009F) and < > : " / \ | ? *.
bool is_forbidden_name_character(char32_t cp) {
  // The test works on code points because U+0080 to U+009F take two bytes in UTF-8, and the second
  // of them also occurs inside ordinary letters.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case U'"':
    case U'<':
    case U'>':
    case U':':
    case U'/':
    case U'\\':
    case U'|':
    case U'?':
    case U'*':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::expected<ExistingFilePolicy, std::string> parse_existing_file_policy(std::string_view text) {
  if (text == "smart") return ExistingFilePolicy::Smart;
  if (text == "skip") return ExistingFilePolicy::Skip;
  if (text == "rename") return ExistingFilePolicy::Rename;
  if (text == "overwrite") return ExistingFilePolicy::Overwrite;
  if (text == "ask") return ExistingFilePolicy::Ask;
  return std::unexpected(std::string("Invalid existing file policy"));
}

std::string sanitize_file_name(std::string_view name, std::size_t max_chars) {
  // From here on the text is well-formed UTF-8, which utf8_width and utf8_code_point depend on.
  const std::string valid = kld::base::utf8_lossy(name);
  std::string out;
  out.reserve(valid.size());
  std::size_t pos = 0;
  // `kept` counts characters while `pos` counts bytes. A replaced character uses up one of
  // `max_chars` too, so the two-byte control C2 85 becomes a single "_".
  for (std::size_t kept = 0; kept < max_chars && pos < valid.size(); ++kept) {
    const std::size_t n =
        std::min(utf8_width(static_cast<unsigned char>(valid[pos])), valid.size() - pos);
    const std::string_view ch(valid.data() + pos, n);
    if (is_forbidden_name_character(utf8_code_point(ch)))
      out.push_back('_');
    else
      out.append(ch);
    pos += n;
  }
  return out;
}

std::string safe_output_name(std::string_view name) {
  std::string s = sanitize_file_name(name, MAX_SAFE_NAME_CHARS);
  cut_at_character(s, MAX_SAFE_NAME_BYTES);
  // Trimming has to follow the cut, which can leave a dot or blank at the new end.
  trim_trailing_dots_and_blanks(s);
  if (s.empty()) return "recovered";
  // The stem ends at the first dot, not the last, so "con.tar.gz" is caught as well. Blanks before
  // that dot are dropped for the comparison only: "con .txt" is tested as "con" but returned as
  // "_con .txt".
  std::string_view stem = std::string_view(s).substr(0, s.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // An empty stem means a leading dot, as in ".con", which is no device name.
  if (stem.empty() || !is_reserved_device_name(stem)) return s;
  std::string out = "_" + s;
  // The "_" may push a long name over the limit again; the stem stays.
  cut_at_character(out, MAX_SAFE_NAME_BYTES);
  // The second cut can again end on a dot or blank. The leading "_" keeps the result from becoming
  // empty.
  trim_trailing_dots_and_blanks(out);
  return out;
}

std::string collision_name(std::string_view name, std::uint32_t i) {
  if (i == 0) return std::string(name);
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 starts a hidden name rather than an extension, so the number goes to the
  // end.
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{}_{}", name, i);
  return fmt::format("{}_{}{}", name.substr(0, dot), i, name.substr(dot));
}

ExistingFileStamp stamp_of(const kld::platform::FileStatus& status) {
  return ExistingFileStamp{status.size, status.btime, status.mtime};
}

std::expected<bool, std::string> path_exists(const std::string& path) {
  auto st = kld::platform::status_of_path(path, /*follow=*/false);
  if (st) return true;
  // Only "not found" counts as free. Any other error goes to the caller, because the path may well
  // be occupied.
  if (st.error().is_not_found()) return false;
  return std::unexpected(st.error().with_code());
}

std::expected<std::optional<ExistingFileStamp>, std::string> regular_file_metadata(
    const std::string& path) {
  auto st = kld::platform::status_of_path(path, /*follow=*/false);
  if (!st) {
    if (st.error().is_not_found()) return std::optional<ExistingFileStamp>();
    return std::unexpected(st.error().with_code());
  }
  // The empty result is the same as for a missing file; a caller that must tell the two apart
  // needs path_exists.
  if (st->kind != kld::platform::FileKind::Regular) return std::optional<ExistingFileStamp>();
  return std::optional<ExistingFileStamp>(stamp_of(*st));
}

std::expected<ExistingFilePolicy, std::string> resolve_existing_policy(const std::string& folder,
                                                                       std::string_view name,
                                                                       ExistingFilePolicy policy,
                                                                       const AskExistingFile& ask) {
  // Tested before the policy, so even Skip and Overwrite become Rename here and the user is not
  // asked.
  if (kld::base::ends_with_ignoring_ascii_case(name, ".partial")) return ExistingFilePolicy::Rename;
  if (policy != ExistingFilePolicy::Ask) return policy;
  const std::string target = join_path(folder, name);
  auto exists = path_exists(target);
  if (!exists) return std::unexpected(exists.error());
  // Nothing is there to ask about. Smart still keeps both files if one appears at the path before
  // the write.
  if (!*exists) return ExistingFilePolicy::Smart;
  // Without a way to ask, nothing existing is touched.
  const ExistingFilePolicy choice = ask ? ask(target) : ExistingFilePolicy::Skip;
  // The result is never Ask, so later steps need no case for it.
  return choice == ExistingFilePolicy::Ask ? ExistingFilePolicy::Skip : choice;
}

std::expected<bool, std::string> skip_existing_target(const std::string& folder,
                                                      std::string_view name,
                                                      ExistingFilePolicy resolved) {
  // Other policies return without touching the file system, so they cannot fail here.
  if (resolved != ExistingFilePolicy::Skip) return false;
  return path_exists(join_path(folder, name));
}

std::expected<std::string, std::string> resolved_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result itself, and it must be released with free.
  char* p = ::realpath(path.c_str(), nullptr);
  if (p == nullptr) return std::unexpected(kld::platform::IoError::from_errno(errno).with_code());
  std::string out(p);
  ::free(p);
  return out;
}

}  // namespace kld::engine
