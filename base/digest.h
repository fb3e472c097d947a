// SHA-256 and SHA-1 (OpenSSL's accelerated implementations) and random bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kld::base {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

// Streaming digest state. Movable, not copyable (use clone() to fork a state).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::span<const std::uint8_t> data);
  Sha256& update(std::string_view text);
  Sha256& update_u64_le(std::uint64_t v);
  Sha256& update_u32_le(std::uint32_t v);
  Sha256 clone() const;
  Sha256Digest finish();
  // Starts a new digest in the same state (cheaper than a new Sha256 when
  // many short inputs are hashed one after another).
  Sha256& reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(Sha1&&) noexcept;
  Sha1& operator=(Sha1&&) noexcept;
  Sha1& update(std::span<const std::uint8_t> data);
  Sha1& update(std::string_view text);
  Sha1Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view text);
// The SHA-256 as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view text);
Sha1Digest sha1(std::span<const std::uint8_t> data);

// Fills the buffer from the system's cryptographic random source; aborts if
// the source fails (there is no sensible way to go on without it).
void random_bytes(std::span<std::uint8_t> out);
// The same, for callers that can go on without: false when the source
// fails, and the buffer then holds nothing to rely on.
[[nodiscard]] bool try_random_bytes(std::span<std::uint8_t> out);

}  // namespace kld::base
