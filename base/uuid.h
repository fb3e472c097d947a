// Version 4 (random) and version 5 (SHA-1 name-based) UUIDs.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kld::base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Canonical lowercase 8-4-4-4-12 text.
  std::string to_string() const;
  static std::optional<Uuid> parse(std::string_view text);
  bool is_nil() const;
  auto operator<=>(const Uuid&) const = default;
};

// Aborts when the system has no random bytes to give (see random_bytes).
Uuid uuid_v4();
// None when the system has no random bytes to give: never a constant id.
std::optional<Uuid> try_uuid_v4();
Uuid uuid_v5(const Uuid& name_space, std::string_view name);

// The RFC 4122 name spaces.
inline constexpr Uuid kNamespaceDns{{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4,
                                     0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr Uuid kNamespaceUrl{{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4,
                                     0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr Uuid kNamespaceOid{{0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4,
                                     0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};

}  // namespace kld::base

template <>
struct std::hash<kld::base::Uuid> {
  std::size_t operator()(const kld::base::Uuid& u) const noexcept {
    std::size_t h = 0;
    for (auto b : u.bytes) h = h * 131 + b;
    return h;
  }
};
