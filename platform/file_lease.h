// Keeping writers of a file we read in view. The system offers no share mode
// that stops other programs from writing, renaming or deleting a file, so this
// only finds them: a read lease cannot be taken while anyone has the file open
// for writing, and a later open for writing or truncation breaks it, which the
// lease-break signal records for that descriptor. Where no lease can be taken
// (not the owner without CAP_LEASE, NFS) an OFD read lock stands in; it only
// meets writers that lock. Neither stops a change: callers prove the file's
// identity again before they trust what they read.
#pragma once

#include <csignal>
#include <expected>
#include <optional>

#include "platform/file.h"

namespace kld::platform {

// The real-time signal that reports lease breaks (SIGRTMIN + this offset);
// its handler is installed once, before the first lease is asked for.
inline constexpr int LEASE_BREAK_SIGNAL_OFFSET = 4;

// Whether the lease of one descriptor was broken. Owns a slot of the signal
// handler's table; give it up before the descriptor closes.
class LeaseWatch {
 public:
  LeaseWatch(LeaseWatch&& other) noexcept;
  LeaseWatch& operator=(LeaseWatch&& other) noexcept;
  LeaseWatch(const LeaseWatch&) = delete;
  LeaseWatch& operator=(const LeaseWatch&) = delete;
  ~LeaseWatch();

  // True once a writer's open or a truncation broke the lease.
  bool broken() const;

 private:
  friend class ReadLockAccess;
  explicit LeaseWatch(int slot) : slot_(slot) {}
  void release();
  int slot_ = -1;
};

enum class ReadLockKind : std::uint8_t { Lease, OfdLock };

struct ReadLock {
  ReadLockKind kind = ReadLockKind::Lease;
  std::optional<LeaseWatch> watch;  // Lease only
};

// Takes a read lease on a descriptor opened read-only, else an OFD read lock.
// EAGAIN means a writer has the file open (or holds a write lock).
std::expected<ReadLock, IoError> lock_against_writers(const ReadOnlyFile& file);

}  // namespace kld::platform
