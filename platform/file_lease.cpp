#include "platform/file_lease.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

namespace kld::platform {

namespace {

// One entry per leased descriptor. The handler only reads and writes these
// lock-free atomics, which keeps it async-signal-safe.
struct Slot {
  std::atomic<bool> used{false};
  std::atomic<int> fd{-1};
  std::atomic<bool> broken{false};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// More leases than this at once (a Split RAW set holds up to 999) fall back
// to OFD locks.
constexpr std::size_t SLOT_COUNT = 4096;
std::array<Slot, SLOT_COUNT> g_slots;

void on_lease_break(int, siginfo_t* info, void*) {
  const int fd = info->si_fd;
  for (auto& s : g_slots) {
    if (s.used.load(std::memory_order_acquire) && s.fd.load(std::memory_order_acquire) == fd)
      s.broken.store(true, std::memory_order_release);
  }
}

int lease_signal() { return SIGRTMIN + LEASE_BREAK_SIGNAL_OFFSET; }

bool install_handler() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_lease_break;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    installed = ::sigaction(lease_signal(), &sa, nullptr) == 0;
  });
  return installed;
}

int acquire_slot(int fd) {
  for (std::size_t i = 0; i < g_slots.size(); ++i) {
    bool expected = false;
    if (g_slots[i].used.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      g_slots[i].broken.store(false, std::memory_order_release);
      g_slots[i].fd.store(fd, std::memory_order_release);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void free_slot(int slot) {
  g_slots[static_cast<std::size_t>(slot)].fd.store(-1, std::memory_order_release);
  g_slots[static_cast<std::size_t>(slot)].used.store(false, std::memory_order_release);
}

bool is_lease_refusal(int e) { return e == EACCES || e == EPERM || e == EINVAL || e == ENOLCK; }

std::expected<ReadLock, IoError> ofd_read_lock(int fd) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file, however it grows
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    const int e = errno;
    // A conflicting lock means a writer: the same answer as a refused lease.
    return std::unexpected(IoError::from_errno(e == EACCES ? EAGAIN : e));
  }
  return ReadLock{ReadLockKind::OfdLock, std::nullopt};
}

}  // namespace

// Builds watches for lock_against_writers only.
class ReadLockAccess {
 public:
  static LeaseWatch watch(int slot) { return LeaseWatch(slot); }
};

LeaseWatch::LeaseWatch(LeaseWatch&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}

LeaseWatch& LeaseWatch::operator=(LeaseWatch&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

LeaseWatch::~LeaseWatch() { release(); }

void LeaseWatch::release() {
  if (slot_ >= 0) free_slot(slot_);
  slot_ = -1;
}

bool LeaseWatch::broken() const {
  return slot_ >= 0 &&
         g_slots[static_cast<std::size_t>(slot_)].broken.load(std::memory_order_acquire);
}

std::expected<ReadLock, IoError> lock_against_writers(const ReadOnlyFile& file) {
  const int fd = file.fd();
  // Without our handler a break would raise SIGIO, whose default ends the
  // process: no lease then, only the lock.
  const int slot = install_handler() ? acquire_slot(fd) : -1;
  if (slot >= 0) {
    if (::fcntl(fd, F_SETSIG, lease_signal()) == 0) {
      if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
        return ReadLock{ReadLockKind::Lease, ReadLockAccess::watch(slot)};
      const int e = errno;
      free_slot(slot);
      if (!is_lease_refusal(e)) return std::unexpected(IoError::from_errno(e));
    } else {
      free_slot(slot);
    }
  }
  return ofd_read_lock(fd);
}

}  // namespace kld::platform
