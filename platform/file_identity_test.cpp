// File status, final paths, held directories and read leases, held against
// what stat, lsattr and the kernel's own views say.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/file_lease.h"
#include "platform/file_status.h"
#include "platform/file_test_support.h"
#include "platform/final_path.h"
#include "platform/held_directory.h"
#include "platform/unique_fd.h"

namespace kld::platform {
namespace {

namespace fs = std::filesystem;
using testing::command_output;
using testing::ScratchDir;
using testing::shell_quote;
using testing::WriterProcess;

TEST(FileIdentityStatus, AgreesWithStatAndLsattr) {
  ScratchDir d;
  const std::string f = d.file("a.img", 5000);
  auto st = status_of_path(f, true);
  ASSERT_TRUE(st) << st.error().text;
  // LC_ALL=C keeps the decimal point a full stop, which the sscanf pattern below needs. The nine
  // digits of %.9Y are read as whole nanoseconds: "5.000000123" gives 5 and 123.
  auto stat_says = command_output("LC_ALL=C stat -c '%i %h %s %d %.9Y' " + shell_quote(f));
  ASSERT_TRUE(stat_says);
  // %d is the device number in the kernel's user-space encoding.
  unsigned long long ino = 0, links = 0, size = 0, dev = 0;
  long long mtime = 0;
  unsigned long mtime_ns = 0;
  // All six fields must be read, or the checks below would compare against the zeros set above.
  ASSERT_EQ(std::sscanf(stat_says->c_str(), "%llu %llu %llu %llu %lld.%lu", &ino, &links, &size,
                        &dev, &mtime, &mtime_ns),
            6)
      << *stat_says;
  EXPECT_EQ(st->ino, ino);
  EXPECT_EQ(st->nlink, links);
  EXPECT_EQ(st->size, size);
  EXPECT_EQ(st->mtime.sec, mtime);
  EXPECT_EQ(st->mtime.nsec, mtime_ns);
  // stat prints one combined device number while statx hands out the two halves, so the halves are
  // taken apart here before they are compared.
  EXPECT_EQ(st->dev_major, ::major(dev));
  EXPECT_EQ(st->dev_minor, ::minor(dev));
  EXPECT_EQ(st->kind, FileKind::Regular);

  // lsattr -v prints the generation the file system keeps.
  auto lsattr = command_output("lsattr -v " + shell_quote(f));
  ASSERT_TRUE(lsattr);
  const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  kld::platform::UniqueFd hold(fd);
  // The generation is the text before the first space. std::stoul throws when that is no number,
  // which fails the test.
  EXPECT_EQ(inode_generation(fd), std::stoul(lsattr->substr(0, lsattr->find(' '))));
  // An O_PATH descriptor gets the same answer through a reopen of its inode.
  kld::platform::UniqueFd path_fd(::open(f.c_str(), O_PATH | O_CLOEXEC));
  EXPECT_EQ(inode_generation(path_fd.get()), inode_generation(fd));
  // With -d lsattr lists the directory itself and not its entries.
  auto dir_lsattr = command_output("lsattr -vd " + shell_quote(d.path()));
  ASSERT_TRUE(dir_lsattr);
  kld::platform::UniqueFd dir_fd(::open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(inode_generation(dir_fd.get()),
            std::stoul(dir_lsattr->substr(0, dir_lsattr->find(' '))));
}

TEST(FileIdentityStatus, LinksAreSeenOnlyWhenNotFollowed) {
  ScratchDir d;
  const std::string f = d.file("a.img", 10);
  fs::create_symlink(f, d / "link.img");
  EXPECT_EQ(status_of_path(d / "link.img", false)->kind, FileKind::Symlink);
  EXPECT_EQ(status_of_path(d / "link.img", true)->kind, FileKind::Regular);
  // status_of_path only calls statx and opens nothing, so a FIFO without a writer cannot hold this
  // test up.
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  auto fifo = status_of_path(d / "pipe", true);
  EXPECT_EQ(fifo->kind, FileKind::Other);
  EXPECT_TRUE(fifo->fifo_or_socket);
  EXPECT_EQ(status_of_path(d / "missing", true).error().code, ENOENT);
}

TEST(FileIdentityStatus, FileTimesCountFrom1601) {
  struct Case {
    FileTime t;
    std::uint64_t want;
  };
  // The second row is one second (10,000,000 units) plus 999,999,999 / 100 = 9,999,999 units past
  // 1970. The third and fourth rows both give 0 by different ways: -11,644,473,600 passes the
  // range check and sums to 0, one second less returns early.
  for (const Case& c : {
           Case{{0, 0}, 116'444'736'000'000'000},            // 1970-01-01
           Case{{1, 999'999'999}, 116'444'736'019'999'999},  // 100 ns units, cut not rounded
           Case{{-11'644'473'600, 0}, 0},                    // 1601-01-01 itself
           Case{{-11'644'473'601, 0}, 0},                    // before it
           Case{{1'700'000'000, 123'456'789}, 133'444'736'001'234'567},
       })
    EXPECT_EQ(file_time_100ns(c.t), c.want) << c.t.sec;
}

TEST(FileIdentityFinalPath, FollowsTheObjectNotTheName) {
  ScratchDir d;
  const std::string f = d.file("a.img", 10);
  kld::platform::UniqueFd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
  // Plain equality works because ScratchDir makes its path canonical; a symbolic link in it would
  // not show in the kernel's text.
  EXPECT_EQ(final_path_of_fd(fd.get()).value(), f);
  fs::rename(f, d / "b.img");
  EXPECT_EQ(final_path_of_fd(fd.get()).value(), d / "b.img");
  fs::remove(d / "b.img");
  // The link text is now the old path with " (deleted)" behind it. Nothing has that name, so the
  // lookup in names_the_descriptor fails and the suffix is taken as the kernel's mark.
  EXPECT_EQ(final_path_of_fd(fd.get()).error().kind, FinalPathError::Kind::Deleted);
  // A file truly named so keeps its name.
  const std::string named = d.file("c (deleted)", 10);
  kld::platform::UniqueFd named_fd(::open(named.c_str(), O_RDONLY | O_CLOEXEC));
  // Here the same lookup finds a file with the descriptor's own device and inode, so the suffix
  // counts as part of the name.
  EXPECT_EQ(final_path_of_fd(named_fd.get()).value(), named);
}

TEST(FileIdentityFinalPath, LongPathsTakeASecondReadUpToTheLimit) {
  // The reader answers a text of `length` bytes, cut to the buffer.
  struct Case {
    std::size_t length;
    int reads;
    bool ok;
  };
  // A full buffer cannot be told from a cut text. 1,023 bytes leave one of the first 1,024 free
  // and need one read; 1,024 fill it and ask for a second. 32,767 still leave one byte free in the
  // second buffer, 32,768 do not and are refused.
  for (const Case& c : {Case{1023, 1, true}, Case{1024, 2, true}, Case{32'767, 2, true},
                        Case{32'768, 2, false}, Case{100'000, 2, false}}) {
    int reads = 0;
    LinkReader reader = [&](int, std::span<char> buf) -> std::expected<std::size_t, IoError> {
      ++reads;
      const std::size_t n = std::min(buf.size(), c.length);
      // The text never ends in " (deleted)", so final_path_of_fd has no cause to look at the
      // descriptor and -1 will do.
      std::fill_n(buf.begin(), n, 'x');
      buf[0] = '/';
      return n;
    };
    auto p = final_path_of_fd(-1, reader);
    EXPECT_EQ(reads, c.reads) << c.length;
    if (c.ok) {
      ASSERT_TRUE(p) << c.length;
      EXPECT_EQ(p->size(), c.length);
    } else {
      ASSERT_FALSE(p) << c.length;
      EXPECT_EQ(p.error().kind, FinalPathError::Kind::TooLong);
    }
  }
  LinkReader failing = [](int, std::span<char>) -> std::expected<std::size_t, IoError> {
    return std::unexpected(IoError::from_errno(EBADF));
  };
  auto p = final_path_of_fd(-1, failing);
  EXPECT_EQ(p.error().kind, FinalPathError::Kind::Io);
  EXPECT_EQ(p.error().io.with_code(), "Bad file descriptor (os error 9)");
}

TEST(FileIdentityHeld, WalksOnlyRealDirectories) {
  ScratchDir d;
  fs::create_directories(d / "a/b");
  d.file("a/file", 10);
  // The link leads to a real directory in the same tree, so a refusal below can only be about the
  // link itself.
  fs::create_directory_symlink(d / "a/b", d / "a/link");
  auto root = HeldDirectory::open_root();
  ASSERT_TRUE(root);
  // Down to a/ by names only.
  std::optional<HeldDirectory> at;
  for (const auto& part : fs::path(d / "a")) {
    // An absolute path yields "/" as its first part, and that one is already held as root.
    if (part == "/") continue;
    auto next = (at ? *at : *root).open_child(part.string());
    ASSERT_TRUE(next) << part;
    // The child has been opened through the old directory by now, so the old one can be replaced.
    at = std::move(*next);
  }
  EXPECT_EQ(final_path_of_fd(at->fd()).value(), d / "a");
  EXPECT_TRUE(at->open_child("b"));
  // Linux reports a link refused by open as ELOOP or ENOTDIR, depending on the flags, so either
  // one passes.
  const int link_errno = at->open_child("link").error().code;
  EXPECT_TRUE(link_errno == ELOOP || link_errno == ENOTDIR) << link_errno;
  EXPECT_EQ(at->open_child("file").error().code, ENOTDIR);
  EXPECT_EQ(at->open_child("missing").error().code, ENOENT);
  // These names would stay in place, go up or take more than one step. EINVAL shows that the name
  // itself was refused, even for "b/..", whose first part exists.
  for (const char* bad : {"", ".", "..", "b/.."})
    EXPECT_EQ(at->open_child(bad).error().code, EINVAL) << bad;
  // The explicit length keeps the NUL inside the view. Cut at the NUL, the name would be "b",
  // which exists and would open.
  EXPECT_EQ(at->open_child(std::string_view("b\0x", 3)).error().code, EINVAL);
}

TEST(FileIdentityHeld, OpensOnlyRegularFilesAndNeverAFifo) {
  ScratchDir d;
  d.file("disk.img", 512);
  fs::create_symlink(d / "disk.img", d / "link.img");
  ASSERT_EQ(::mkfifo((d / "pipe.img").c_str(), 0600), 0);
  fs::create_directory(d / "dir.img");
  auto root = HeldDirectory::open_root();
  std::optional<HeldDirectory> at;
  for (const auto& part : fs::path(d.path())) {
    if (part == "/") continue;
    auto next = (at ? *at : *root).open_child(part.string());
    ASSERT_TRUE(next);
    at = std::move(*next);
  }
  EXPECT_TRUE(open_regular_file_at(*at, "disk.img"));
  // Nobody writes to the FIFO: an open would wait for ever.
  for (const char* name : {"link.img", "pipe.img", "dir.img"})
    EXPECT_EQ(open_regular_file_at(*at, name).error().kind, FileOpenError::Kind::NotRegular)
        << name;
  EXPECT_EQ(open_regular_file_at(*at, "missing").error().io.code, ENOENT);
  // The same link opens when it is followed and is refused when it is not, so the kind is judged
  // after `follow` has been applied.
  EXPECT_TRUE(open_regular_file(d / "link.img", true));
  EXPECT_EQ(open_regular_file(d / "link.img", false).error().kind, FileOpenError::Kind::NotRegular);
  EXPECT_EQ(open_regular_file(d / "pipe.img", true).error().kind, FileOpenError::Kind::NotRegular);
  // A character device that can be opened and read: the refusal comes from its kind, not from a
  // failed open.
  EXPECT_EQ(open_regular_file("/dev/zero", true).error().kind, FileOpenError::Kind::NotRegular);
}

// Looks at the flag up to 500 times, 20 ms apart, so a break that never comes fails after about
// ten seconds. A flag already set returns without sleeping.
bool becomes_true(const LeaseWatch& w) {
  // The break arrives as a signal; give it time to be delivered.
  for (int i = 0; i < 500 && !w.broken(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return w.broken();
}

TEST(FileIdentityLease, AWriterRefusesTheLeaseAndALaterOneBreaksIt) {
  ScratchDir d;
  const std::string f = d.file("a.img", 4096);
  {
    // The constructor returns only after the child has reported its open through a pipe, so the
    // file is open for writing before the lease is asked for. The end of this block kills and
    // reaps the child, which frees the file for the lease taken below.
    WriterProcess writer(f, false);
    ASSERT_TRUE(writer.started());
    ASSERT_EQ(writer.open_errno(), 0);
    auto file = ReadOnlyFile::open(f);
    ASSERT_TRUE(file);
    auto lock = lock_against_writers(*file);
    ASSERT_FALSE(lock);
    // EAGAIN is not among the errors that make lock_against_writers fall back to an OFD lock, so
    // it comes straight back to the caller.
    EXPECT_EQ(lock.error().with_code(), "Resource temporarily unavailable (os error 11)");
  }
  auto file = ReadOnlyFile::open(f);
  auto lock = lock_against_writers(*file);
  ASSERT_TRUE(lock) << lock.error().text;
  ASSERT_EQ(lock->kind, ReadLockKind::Lease);
  ASSERT_TRUE(lock->watch);
  EXPECT_FALSE(lock->watch->broken());
  // Readers do not break it.
  auto reader = ReadOnlyFile::open(f);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(lock->watch->broken());
  // The open must not block: a blocking one would wait for the lease to go, and this constructor
  // would wait for the child.
  WriterProcess writer(f, true);
  ASSERT_TRUE(writer.started());
  EXPECT_EQ(writer.open_errno(), EWOULDBLOCK);  // held off, but the break is on its way
  EXPECT_TRUE(becomes_true(*lock->watch));
}

TEST(FileIdentityLease, WithoutTheRightToLeaseAnOfdLockStandsIn) {
  ScratchDir d;
  const std::string f = d.file("a.img", 4096);
  ::chmod(d.path().c_str(), 0755);
  ::chmod(f.c_str(), 0644);
  // A user who does not own the file (and has no CAP_LEASE) may not lease it.
  const pid_t child = ::fork();
  // The child leaves through _exit on every way, so the destructor of ScratchDir does not run in
  // it and remove the folder under the parent. The exit code tells the step that failed: 10
  // changing user, 11 opening, 12 locking, 13 the wrong kind of lock.
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Without the right to switch users at all the child ends with 10.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto file = ReadOnlyFile::open(f);
    if (!file) ::_exit(11);
    auto lock = lock_against_writers(*file);
    if (!lock) ::_exit(12);
    ::_exit(lock->kind == ReadLockKind::OfdLock && !lock->watch ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code below means something only if the child was not ended by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kld::platform
