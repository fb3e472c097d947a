#include "base/uuid.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <span>

#include "base/digest.h"
#include "base/hex.h"

namespace kld::base {

std::string Uuid::to_string() const {
  // Written in place: every row of a scan takes its id text from here.
  std::string out(36, '-');
  const std::span<const std::uint8_t> b(bytes);
  static constexpr std::size_t GROUPS[] = {4, 2, 2, 2, 6};
  std::size_t at = 0;
  std::size_t text_at = 0;
  for (const std::size_t group : GROUPS) {
    write_hex(b.subspan(at, group), out.data() + text_at);
    at += group;
    text_at += 2 * group + 1;  // the digits, then the dash
  }
  return out;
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
// Counts the forks of this process (children see a higher count than their
// parent had), so a batch of random bytes drawn before a fork is never
// used again after it.
std::atomic<std::uint64_t> forks{0};
void count_fork() { forks.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t fork_generation() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, count_fork);
    return true;
  }();
  (void)registered;
  return forks.load(std::memory_order_relaxed) + 1;
}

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
  // One system call per batch of ids from the same generator. Each byte is
  // handed out once; a forked child starts a batch of its own, so parent and
  // child never give out the same id.
  struct Batch {
    std::array<std::uint8_t, 16 * 64> bytes{};
    std::size_t used = 0;
    std::uint64_t generation = 0;
  };
  thread_local Batch batch{{}, sizeof(Batch::bytes), 0};
  const std::uint64_t now = fork_generation();
  if (batch.used == batch.bytes.size() || batch.generation != now) {
    if (!try_random_bytes(batch.bytes)) return std::nullopt;
    batch.used = 0;
    batch.generation = now;
  }
  Uuid u;
  std::copy_n(batch.bytes.begin() + static_cast<std::ptrdiff_t>(batch.used), u.bytes.size(),
              u.bytes.begin());
  // Spent bytes are not left behind for a later reader of this memory.
  std::fill_n(batch.bytes.begin() + static_cast<std::ptrdiff_t>(batch.used), u.bytes.size(),
              std::uint8_t{0});
  batch.used += u.bytes.size();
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
