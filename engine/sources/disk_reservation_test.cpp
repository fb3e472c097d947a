/*
 * Checks disk and folder reservations against real lock files in a temporary folder. Contention
 * from another process comes from flock(1), run either as a one-shot probe whose exit status tells
 * whether a file is locked, or as a holder that stays until it is killed. Contention within the
 * process comes from a second reservation, made with or without the first one as held. Refusals
 * are compared by their message text, so a change of wording in ReservationError shows up here.
 */
#include "engine/sources/disk_reservation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/sources/run_control_test_support.h"

extern char** environ;

namespace kld::engine {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string IDENTITY_UNAVAILABLE = "Physical disk identity unavailable";

// The small numbers used here are minors of major 0, which no block device
// has: the texts name them by the kernel's alias form, never as a number.
std::string reserved_text(std::uint32_t n) {
  return "Physical disk /dev/block/0:" + std::to_string(n) +
         " is reserved by another Keldara session or output operation. Choose another disk or "
         "close that session.";
}

// A reservation passed in as a temporary is dropped at the end of the calling statement, so
// outcome(reserve({3})) leaves disk 3 free again even when it answers ok.
std::string outcome(const std::expected<DiskReservation, ReservationError>& r) {
  return r ? "ok" : r.error().message();
}

// A private lock folder, as the per-user one is.
class DiskReservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_ / "locks";
    // The mode matters: a lock folder open to other users is refused, as a later test shows.
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  }
  std::expected<DiskReservation, ReservationError> reserve(std::vector<std::uint32_t> disks,
                                                           const DiskReservation* held = nullptr) {
    return lock_physical_disk(disks, held, folder_);
  }
  std::string lock_file(std::uint32_t n) const {
    return folder_ + "/" + kld::platform::disk_lock_file_name(n);
  }
  TempDir dir_;
  std::string folder_;
};

// Starts a program found on PATH and gives its pid, or -1 when it could not be started. With
// own_group the child leads a new process group whose id equals its pid, which FlockHolder::kill9
// relies on.
pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions,
            bool own_group) {
  std::vector<char*> argv;
  // posix_spawnp wants non-const pointers; they point into args, which has to outlive the call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// flock(1) run by itself: its exit status (0 when it got the lock).
int flock_now(const std::string& file) {
  // With -n a taken lock makes flock exit with 1 at once instead of waiting. A file that does not
  // exist yet is created by flock, so probing an untouched disk gives 0.
  const pid_t pid = spawn({"flock", "-n", file, "true"}, nullptr, false);
  // Failures to run the probe give -1, which matches neither the 0 nor the 1 that the tests
  // expect.
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Another process holding a disk's lock file with flock(1), in its own
// process group so that kill -9 takes the shell and sleep it runs as well.
class FlockHolder {
 public:
  explicit FlockHolder(const std::string& file) {
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 action gives it the write end as
    // its stdout, without that flag. If no pipe can be made, the holder stays unlocked and the
    // test's assertion reports it.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The 30 seconds bound how long a holder can outlive a test process that ends before calling
    // kill9.
    pid_ = spawn({"flock", "-n", file, "-c", "echo locked; exec sleep 30"}, &actions, true);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Wait for the holder to say it has the lock.
    pollfd p{out[0], POLLIN, 0};
    // The read leaves out the last byte of this zeroed buffer, so the text in it is always
    // terminated.
    char buf[16] = {};
    // The wait is at most 10 seconds. A child that fails to get the lock exits without writing,
    // the read gives 0 and locked_ stays false.
    if (pid_ > 0 && ::poll(&p, 1, 10'000) == 1 && ::read(out[0], buf, sizeof buf - 1) > 0)
      locked_ = std::string(buf) == "locked\n";
    ::close(out[0]);
  }
  ~FlockHolder() { kill9(); }
  bool locked() const { return locked_; }
  // The signal reaches the whole group but only its leader is waited for, so the lock may last a
  // moment longer than this call; the tests retry for that reason.
  void kill9() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second call, such as the destructor's after an explicit kill9, do nothing instead of
    // signalling a pid that may be in use again.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST(DiskReservation, MutexNames) {
  EXPECT_EQ(physical_disk_mutex_name(0), "Local\\Keldara-PhysicalDisk-0");
  EXPECT_EQ(physical_disk_mutex_name(12), "Local\\Keldara-PhysicalDisk-12");
  // The largest 32-bit number shows that the name is formatted as unsigned.
  EXPECT_EQ(physical_disk_mutex_name(4'294'967'295u), "Local\\Keldara-PhysicalDisk-4294967295");
  EXPECT_EQ(kld::platform::disk_lock_file_name(12), "Keldara-PhysicalDisk-12");
}

TEST(DiskReservation, DefaultLockFolder) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string fallback = "/tmp/keldara-" + std::to_string(::geteuid());
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(kld::platform::default_disk_lock_folder(), "/run/user/1000/keldara");
  ::setenv("XDG_RUNTIME_DIR", "run/user/1000", 1);
  // A relative value counts as none: the folder is the same as with the variable unset.
  EXPECT_EQ(kld::platform::default_disk_lock_folder(), fallback);
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(kld::platform::default_disk_lock_folder(), fallback);
  if (saved != nullptr) ::setenv("XDG_RUNTIME_DIR", saved, 1);
}

TEST_F(DiskReservationTest, EmptySetHasNoIdentity) {
  EXPECT_EQ(outcome(reserve({})), IDENTITY_UNAVAILABLE);
}

TEST_F(DiskReservationTest, AnotherProcessHoldsADisk) {
  FlockHolder holder(lock_file(3));
  ASSERT_TRUE(holder.locked()) << "flock(1) did not take " << lock_file(3);
  // Disk 1 is taken first and given back when disk 3 is refused.
  EXPECT_EQ(outcome(reserve({3, 1})), reserved_text(3));
  EXPECT_EQ(flock_now(lock_file(1)), 0);

  {
    // The reservation lives until the end of this block, so the same probe gives 1 inside it and 0
    // after it.
    auto two = reserve({2});
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ(flock_now(lock_file(2)), 1);
  }
  EXPECT_EQ(flock_now(lock_file(2)), 0);

  holder.kill9();
  // The kernel drops the lock once the killed processes are gone.
  std::string last;
  // Up to 100 tries with 50 ms between them, about 5 seconds, before the test fails.
  for (int i = 0; i < 100 && last != "ok"; ++i) {
    last = outcome(reserve({3}));
    if (last != "ok") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(last, "ok");
}

TEST_F(DiskReservationTest, InProcessSharingOnlyThroughHeld) {
  // Held in optionals so that each reservation can be dropped at a chosen point with reset.
  std::optional<DiskReservation> first;
  std::optional<DiskReservation> shared;
  if (auto r = reserve({2, 7})) first = std::move(*r);
  ASSERT_TRUE(first);
  EXPECT_EQ(outcome(reserve({2})), reserved_text(2));
  // Through `held`: the common disk is shared, the new one locked anew.
  if (auto r = reserve({2, 9}, &*first)) shared = std::move(*r);
  ASSERT_TRUE(shared);
  // Equal pointers prove one lock with two owners, not two separate locks on the disk.
  EXPECT_EQ(shared->holds().at(2), first->holds().at(2));
  EXPECT_EQ(ids_of_optional_set(*shared), (std::vector<std::uint32_t>{2, 9}));
  EXPECT_EQ(ids_of_optional_set(*first), (std::vector<std::uint32_t>{2, 7}));
  // Dropping one holder keeps the shared disk reserved.
  first.reset();
  EXPECT_EQ(flock_now(lock_file(2)), 1);
  // Disk 7 belonged to first alone, so nothing keeps it locked any more.
  EXPECT_EQ(flock_now(lock_file(7)), 0);
  shared.reset();
  EXPECT_EQ(flock_now(lock_file(2)), 0);
  EXPECT_EQ(flock_now(lock_file(9)), 0);
}

TEST_F(DiskReservationTest, ARefusalDropsTheSharesItTook) {
  auto held = reserve({4});
  ASSERT_TRUE(held);
  auto other = reserve({5});
  ASSERT_TRUE(other);
  EXPECT_EQ(outcome(reserve({4, 5}, &*held)), reserved_text(5));
  // The refused call had already shared disk 4 before it failed at disk 5. A count of 1 shows that
  // this share went away with its unfinished reservation.
  EXPECT_EQ(held->holds().at(4).use_count(), 1);
}

TEST_F(DiskReservationTest, ASourceInMemoryReservesNothing) {
  auto none = reserve_source_disks({}, nullptr, folder_);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->holds().empty());
  EXPECT_FALSE(none->holds_folder());
  auto one = reserve_source_disks(std::vector<std::uint32_t>{6}, nullptr, folder_);
  ASSERT_TRUE(one);
  EXPECT_EQ(flock_now(lock_file(6)), 1);
}

// A folder that lies on no disk is held by a lock file in it, there only
// while it is held.
TEST_F(DiskReservationTest, AMemoryFolderIsHeldItself) {
  const std::string out = dir_ / "out";
  ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
  const std::string file = out + "/" + std::string(kld::platform::FOLDER_LOCK_NAME);
  const std::string taken =
      "Physical disk " + out +
      " is reserved by another Keldara session or output operation. Choose another disk or close "
      "that session.";
  {
    std::optional<DiskReservation> first;
    if (auto r = lock_memory_folder(out)) first = std::move(*r);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->holds_folder());
    EXPECT_TRUE(first->holds().empty());
    EXPECT_EQ(flock_now(file), 1);
    EXPECT_EQ(outcome(lock_memory_folder(out)), taken);
    // Copies share the hold.
    DiskReservation copy = *first;
    first.reset();
    EXPECT_EQ(outcome(lock_memory_folder(out)), taken);
  }
  // The last share, copy, ended with the block, and its release removed the file.
  EXPECT_FALSE(std::filesystem::exists(file));
  {
    FlockHolder holder(file);
    ASSERT_TRUE(holder.locked());
    EXPECT_EQ(outcome(lock_memory_folder(out)), taken);
    // Killed, it leaves its file, which the next taker takes and removes.
    holder.kill9();
    std::string last;
    for (int i = 0; i < 100 && last != "ok"; ++i) {
      last = outcome(lock_memory_folder(out));
      if (last != "ok") std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(last, "ok");
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  // The end of this message is the system's own error text, so only its start is compared; rfind
  // from position 0 gives 0 only for a matching prefix.
  EXPECT_EQ(outcome(lock_memory_folder(out + "/missing"))
                .rfind("Cannot reserve physical disk " + out + "/missing: ", 0),
            0u);
}

// Each folder in the table is refused with its own text. The two missing folders differ by their
// parent: no/such has none and fails, while fresh lies in an existing folder and is created.
TEST_F(DiskReservationTest, UnsafeLockFoldersAreRefused) {
  // The link's target is itself a private folder, so the refusal can only come from the link.
  const std::string real = dir_ / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const std::string link = dir_ / "link";
  std::filesystem::create_directory_symlink(real, link);
  const std::string foreign = dir_ / "foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  // Changing a folder's owner needs root, so an ordinary user's run stops here.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0) << "the tests run as root";
  const std::string wide = dir_ / "wide";
  ASSERT_EQ(::mkdir(wide.c_str(), 0700), 0);
  // The umask can narrow the mode given to mkdir but not the one given to chmod, so the 0755 in
  // the expected text is exact.
  ASSERT_EQ(::chmod(wide.c_str(), 0755), 0);
  const std::string file = dir_ / "file";
  { std::ofstream(file) << "x"; }

  struct Case {
    std::string folder;
    std::string error;
  };
  const Case cases[] = {
      {link, "lock folder " + link + " is a symbolic link"},
      {foreign, "lock folder " + foreign + " belongs to another user"},
      {wide, "lock folder " + wide + " is open to other users (mode 0755)"},
      {file, "Not a directory"},
      {dir_ / "no/such", "No such file or directory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.folder);
    EXPECT_EQ(outcome(lock_physical_disk(std::vector<std::uint32_t>{5}, nullptr, k.folder)),
              "Cannot reserve physical disk /dev/block/0:5: " + k.error);
  }
  // A missing folder is made private.
  const std::string fresh = dir_ / "fresh";
  EXPECT_EQ(outcome(lock_physical_disk(std::vector<std::uint32_t>{5}, nullptr, fresh)), "ok");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, which must be clear
  // as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace kld::engine
