// Checked integer arithmetic for sizes and offsets that come from a disk.
#pragma once

#include <bit>
#include <concepts>
#include <optional>

namespace kld::base {

template <std::unsigned_integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  if (b > a) return std::nullopt;
  return static_cast<T>(a - b);
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return static_cast<T>(~T{0});
  return r;
}

template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return static_cast<T>(~T{0});
  return r;
}

// Sizes read from disk (sectors, clusters, blocks) must be powers of two.
template <std::unsigned_integral T>
constexpr bool is_power_of_two(T v) {
  return std::has_single_bit(v);
}

}  // namespace kld::base
