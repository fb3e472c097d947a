#include "base/uuid.h"

#include "base/digest.h"
#include "base/hex.h"

namespace kld::base {

std::string Uuid::to_string() const {
  std::string hex = to_hex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return std::nullopt;
  std::string compact;
  compact.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != 8 && i != 13 && i != 18 && i != 23) compact.push_back(text[i]);
  auto raw = from_hex(compact);
  if (!raw) return std::nullopt;
  Uuid u;
  std::copy(raw->begin(), raw->end(), u.bytes.begin());
  return u;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

namespace {
Uuid stamp_v4(Uuid u) {
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}
}  // namespace

Uuid uuid_v4() {
  Uuid u;
  random_bytes(u.bytes);
  return stamp_v4(u);
}

std::optional<Uuid> try_uuid_v4() {
  Uuid u;
  if (!try_random_bytes(u.bytes)) return std::nullopt;
  return stamp_v4(u);
}

Uuid uuid_v5(const Uuid& name_space, std::string_view name) {
  Sha1 h;
  h.update(name_space.bytes);
  h.update(name);
  auto d = h.finish();
  Uuid u;
  std::copy(d.begin(), d.begin() + 16, u.bytes.begin());
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x50);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

}  // namespace kld::base
