/*
 * Turns a drive's serial and model into digests that can be compared later, maps its bus to a
 * small class number, and finds which whole disk a source names. Serial and model are trimmed and
 * checked as ASCII before they are hashed, and a later serial check repeats that cleaning so both
 * sides hash the same bytes. Serials too weak to tell drives apart are refused instead of hashed.
 * The functions share no state, so they can be called in any order.
 */
#include "engine/sources/storage_identity.h"

#include <algorithm>
#include <array>

namespace kld::engine {

namespace {

using zephrin::device::BusKind;

// The UTF-8 length of the Unicode White_Space character that `text` begins
// with, or 0.
std::size_t leading_space(std::string_view t) {
  if (t.empty()) return 0;
  // Read as unsigned, because where char is signed the byte 0xC2 would be negative and no
  // multi-byte comparison could match.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
  if (b(0) == ' ' || (b(0) >= '\t' && b(0) <= '\r')) return 1;
  if (t.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (t.size() < 3) return 0;
  // The three bytes are packed as they stand, so the constants are UTF-8 encodings and not code
  // points: U+2003 is E2 80 83, packed as 0xE28083, inside the first range.
  const std::uint32_t cp = (std::uint32_t{b(0)} << 16) | (std::uint32_t{b(1)} << 8) | b(2);
  // U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  if (cp == 0xE19A80 || (cp >= 0xE28080 && cp <= 0xE2808A) || cp == 0xE280A8 || cp == 0xE280A9 ||
      cp == 0xE280AF || cp == 0xE2819F || cp == 0xE38080)
    return 3;
  return 0;
}

// The same for the character `text` ends with.
std::size_t trailing_space(std::string_view t) {
  // The match must fill the whole tail. For a text ending in C2 A0, the tail A0 alone gives 0 and
  // the tail C2 A0 gives 2, so the character is removed whole.
  for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n)
    if (leading_space(t.substr(t.size() - n)) == n) return n;
  return 0;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

kld::base::Sha256Digest tagged_sha256(std::string_view tag, std::string_view text) {
  // The tag keeps equal texts apart by use: a serial and a model that read the same get different
  // digests. Changing a tag makes digests stored under it unmatchable.
  kld::base::Sha256 h;
  h.update(tag).update(text);
  return h.finish();
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::uint8_t bus_class_of(BusKind bus) {
  switch (bus) {
    case BusKind::Nvme:
      return 0;
    case BusKind::Ata:
      return 1;
    case BusKind::Scsi:
      return 2;
    case BusKind::Usb:
      return 3;
    case BusKind::SdMmc:
      return 4;
    case BusKind::Virtual:
      return 5;
    case BusKind::Other:
    case BusKind::Unknown:
      return 6;
  }
  // Reached only by a value outside the enumerators listed above, which have no default case.
  return 6;
}

std::uint8_t bus_class_of_bus_type(std::uint32_t bus_type) {
  switch (bus_type) {
    case 17:
      return 0;
    case 2:
    case 3:
    case 11:
      return 1;
    case 1:
    case 8:
    case 9:
    case 10:
      return 2;
    case 7:
      return 3;
    case 12:
    case 13:
      return 4;
    case 14:
    case 15:
    case 16:
      return 5;
    // Within 0 to 17 this takes 0, 4, 5 and 6.
    default:
      return 6;
  }
}

std::optional<std::string> clean_identity_text(std::string_view text) {
  text = trim_white_space(text);
  // The limit counts bytes after trimming, so 256 characters with spaces around them still pass.
  if (text.empty() || text.size() > 256) return std::nullopt;
  // A byte such as 0xE9 fails whether char is signed (negative, below 0x20) or unsigned (above
  // 0x7E). Spaces inside the text are kept.
  for (char c : text)
    if (c < 0x20 || c > 0x7E || c == '?') return std::nullopt;
  return std::string(text);
}

std::optional<HealthDiskIdentity> hash_disk_identity(std::uint32_t disk,
                                                     const std::optional<std::string>& serial,
                                                     const std::optional<std::string>& model,
                                                     std::uint8_t bus_class) {
  if (!serial || !model || bus_class == NO_BUS_CLASS) return std::nullopt;
  auto s = clean_identity_text(*serial);
  auto m = clean_identity_text(*model);
  if (!s || !m) return std::nullopt;
  // Letters and digits only, in lower case: "AB-12 34" becomes "ab1234". The uniqueness hash
  // therefore ignores case and punctuation, while serial_hash covers the cleaned text exactly.
  std::string normal;
  for (char c : *s)
    if (is_alnum(c)) normal.push_back(ascii_lower(c));
  static constexpr std::array<std::string_view, 6> SERIAL_PLACEHOLDERS = {
      "none", "unknown", "default", "123456789", "1234567890", "notavailable"};
  // "N/A" leaves "na", which is too short; "0000-0000" leaves one repeated digit; "Not Available"
  // leaves a listed placeholder. The length test comes first, so front() is never called on an
  // empty string.
  if (normal.size() < 4 ||
      std::all_of(normal.begin(), normal.end(), [&](char c) { return c == normal.front(); }) ||
      std::find(SERIAL_PLACEHOLDERS.begin(), SERIAL_PLACEHOLDERS.end(), normal) !=
          SERIAL_PLACEHOLDERS.end())
    return std::nullopt;
  // The lower-case copy serves only the placeholder test; the model digest takes the cleaned text
  // with its case.
  std::string lower_model = *m;
  std::transform(lower_model.begin(), lower_model.end(), lower_model.begin(), ascii_lower);
  if (lower_model == "none" || lower_model == "unspecified" || lower_model == "unknown")
    return std::nullopt;
  return HealthDiskIdentity{disk, tagged_sha256("KLD health serial v1:", *s),
                            tagged_sha256("KLD health serial uniqueness v1:", normal),
                            tagged_sha256("KLD health model v1:", *m), bus_class};
}

bool hash_disk_serial(const HealthDiskIdentity& identity, std::string_view serial) {
  auto clean = clean_identity_text(serial);
  // Case and punctuation count here: "AB-1234" does not match an identity made from "ab1234". A
  // serial that cannot be cleaned matches nothing.
  return clean && tagged_sha256("KLD health serial v1:", *clean) == identity.serial_hash;
}

std::optional<std::uint32_t> spec_physical_disk_number(
    const SourceSpec& spec, const std::vector<kld::platform::WholeDisk>& disks) {
  if (spec.image || spec.volume || spec.virtual_partition || spec.split || spec.vhd ||
      spec.vhdx || spec.vmdk || spec.ewf || spec.mapped_acquisition ||
      spec.mapped_acquisition_digest)
    return std::nullopt;
  // As paths are compared as text, a link that leads to a listed disk finds no number.
  for (const auto& disk : disks)
    if (disk.dev_path == spec.path) return disk.number;
  return std::nullopt;
}

std::optional<std::uint32_t> spec_physical_disk_number(const SourceSpec& spec,
                                                       const kld::platform::SysfsRoots& roots) {
  // Lists the disks anew on each call; a caller with many specs can list them once and use the
  // other overload.
  return spec_physical_disk_number(spec, kld::platform::list_whole_disks(roots));
}

}  // namespace kld::engine
