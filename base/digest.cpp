#include "base/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/hex.h"

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace kld::base {

namespace {
// Every use of libcrypto starts it here first, without its clean-up at
// exit: a worker thread still ending (its thread-local state freed by its
// own end) while the process exits would otherwise lose that state to a
// library already torn down. The process's end returns the rest.
void start_crypto() {
  static const bool started = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  if (!started) std::abort();
}
EVP_MD_CTX* new_ctx(const EVP_MD* md) {
  start_crypto();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) std::abort();
  return ctx;
}
const std::uint8_t* as_bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}
}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(new State{new_ctx(EVP_sha256())}) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
  if (!data.empty()) EVP_DigestUpdate(state_->ctx, data.data(), data.size());
  return *this;
}
Sha256& Sha256::update(std::string_view text) {
  return update(std::span<const std::uint8_t>(as_bytes(text), text.size()));
}
Sha256& Sha256::update_u64_le(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return update(b);
}
Sha256& Sha256::update_u32_le(std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return update(b);
}
Sha256 Sha256::clone() const {
  Sha256 copy;
  if (EVP_MD_CTX_copy_ex(copy.state_->ctx, state_->ctx) != 1) std::abort();
  return copy;
}
Sha256& Sha256::reset() {
  if (EVP_DigestInit_ex2(state_->ctx, nullptr, nullptr) != 1) std::abort();
  return *this;
}
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return out;
}

struct Sha1::State {
  EVP_MD_CTX* ctx;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha1::Sha1() : state_(new State{new_ctx(EVP_sha1())}) {}
Sha1::~Sha1() = default;
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;
Sha1& Sha1::update(std::span<const std::uint8_t> data) {
  if (!data.empty()) EVP_DigestUpdate(state_->ctx, data.data(), data.size());
  return *this;
}
Sha1& Sha1::update(std::string_view text) {
  return update(std::span<const std::uint8_t>(as_bytes(text), text.size()));
}
Sha1Digest Sha1::finish() {
  Sha1Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) { return Sha256().update(data).finish(); }
Sha256Digest sha256(std::string_view text) { return Sha256().update(text).finish(); }
std::string sha256_hex(std::span<const std::uint8_t> data) { return to_hex(sha256(data)); }
std::string sha256_hex(std::string_view text) { return to_hex(sha256(text)); }
Sha1Digest sha1(std::span<const std::uint8_t> data) { return Sha1().update(data).finish(); }

bool try_random_bytes(std::span<std::uint8_t> out) {
#if defined(__linux__)
  // The kernel's generator directly: OpenSSL's first RAND_bytes in a process
  // seeds its own generator from this same source and costs milliseconds,
  // which every image open (a fresh source id) would pay.
  std::size_t at = 0;
  while (at < out.size()) {
    const ssize_t n = getrandom(out.data() + at, out.size() - at, 0);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
#else
  start_crypto();
  // RAND_bytes takes an int length: larger buffers go in pieces.
  constexpr std::size_t PIECE = 1 << 30;
  for (std::size_t at = 0; at < out.size(); at += PIECE) {
    const std::size_t n = std::min(PIECE, out.size() - at);
    if (RAND_bytes(out.data() + at, static_cast<int>(n)) != 1) return false;
  }
  return true;
#endif
}

void random_bytes(std::span<std::uint8_t> out) {
  if (!try_random_bytes(out)) std::abort();
}

}  // namespace kld::base
