#include "engine/sources/storage_identity.h"

#include <algorithm>
#include <array>

namespace kld::engine {

namespace {

using zephrin::device::BusKind;

kld::base::Sha256Digest tagged_sha256(std::string_view tag, std::string_view text) {
  kld::base::Sha256 h;
  h.update(tag).update(text);
  return h.finish();
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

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
  return 6;
}

std::optional<std::string> clean_identity_text(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty() || text.size() > 256) return std::nullopt;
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
  std::string normal;
  for (char c : *s)
    if (is_alnum(c)) normal.push_back(ascii_lower(c));
  static constexpr std::array<std::string_view, 6> SERIAL_PLACEHOLDERS = {
      "none", "unknown", "default", "123456789", "1234567890", "notavailable"};
  if (normal.size() < 4 ||
      std::all_of(normal.begin(), normal.end(), [&](char c) { return c == normal.front(); }) ||
      std::find(SERIAL_PLACEHOLDERS.begin(), SERIAL_PLACEHOLDERS.end(), normal) !=
          SERIAL_PLACEHOLDERS.end())
    return std::nullopt;
  std::string lower_model = *m;
  std::transform(lower_model.begin(), lower_model.end(), lower_model.begin(), ascii_lower);
  if (lower_model == "none" || lower_model == "unspecified" || lower_model == "unknown")
    return std::nullopt;
  return HealthDiskIdentity{disk, tagged_sha256("KLD health serial v1:", *s),
                            tagged_sha256("KLD health serial uniqueness v1:", normal),
                            tagged_sha256("KLD health model v1:", *m), bus_class};
}

}  // namespace kld::engine
