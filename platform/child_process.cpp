#include "platform/child_process.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kld::platform {

namespace {

// What the child reports through its error pipe before it gives up.
struct ChildFailure {
  std::int32_t stage;  // 0 start, 1 confine
  std::int32_t code;
};

[[noreturn]] void child_fail(int fd, std::int32_t stage) {
  const ChildFailure f{stage, errno};
  [[maybe_unused]] ssize_t n = ::write(fd, &f, sizeof f);
  ::_exit(127);
}

// The one-process filter as a BPF program, made here in the parent: the
// library allocates, which a child forked from a threaded program must not.
// Answers the errno of what failed.
std::expected<std::vector<sock_filter>, int> one_process_filter() {
  struct Context {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    ~Context() {
      if (ctx) seccomp_release(ctx);
    }
  } f;
  if (!f.ctx) return std::unexpected(ENOMEM);
  // clone3 passes its flags in memory a filter cannot read, so it fails
  // whole; the C library then makes its threads through clone, whose flags
  // tell a thread from a process.
  const std::uint32_t refuse = SCMP_ACT_ERRNO(ENOSYS);
  int rc = seccomp_rule_add(f.ctx, refuse, SCMP_SYS(fork), 0);
  if (rc == 0) rc = seccomp_rule_add(f.ctx, refuse, SCMP_SYS(vfork), 0);
  if (rc == 0) rc = seccomp_rule_add(f.ctx, refuse, SCMP_SYS(clone3), 0);
  if (rc == 0)
    rc = seccomp_rule_add(f.ctx, refuse, SCMP_SYS(clone), 1,
                          SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
  if (rc != 0) return std::unexpected(-rc);
  UniqueFd out(::memfd_create("kld-child-filter", MFD_CLOEXEC));
  if (!out) return std::unexpected(errno);
  if (rc = seccomp_export_bpf(f.ctx, out.get()); rc != 0) return std::unexpected(-rc);
  const off_t size = ::lseek(out.get(), 0, SEEK_END);
  if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0 ||
      size / static_cast<off_t>(sizeof(sock_filter)) > BPF_MAXINSNS)
    return std::unexpected(size < 0 ? errno : EINVAL);
  std::vector<sock_filter> program(static_cast<std::size_t>(size) / sizeof(sock_filter));
  const std::size_t bytes = program.size() * sizeof(sock_filter);
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::pread(out.get(), reinterpret_cast<char*>(program.data()) + done,
                              bytes - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  return program;
}

bool set_limit(int resource, std::uint64_t value) {
  const rlimit r{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  return ::setrlimit(resource, &r) == 0;
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void run_child(const ChildSpec& spec, char* const* argv, char* const* envp,
                            const sock_fprog& filter, pid_t parent, int in_read, int out_write,
                            int null_fd, int err_write) {
  // The pipe ends are all above 2 (the parent's standard streams are open),
  // so the three dup2 calls cannot clobber one another.
  const int ERR_FD = err_write;
  if (::setpgid(0, 0) != 0) child_fail(ERR_FD, 1);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(ERR_FD, 1);
  if (::getppid() != parent) ::_exit(127);  // the parent is gone already
  if (!set_limit(RLIMIT_AS, spec.limits.address_space_bytes) ||
      !set_limit(RLIMIT_CPU, spec.limits.cpu_seconds) ||
      !set_limit(RLIMIT_FSIZE, spec.limits.file_size_bytes) || !set_limit(RLIMIT_CORE, 0))
    child_fail(ERR_FD, 1);
  if (::dup2(in_read, STDIN_FILENO) < 0 || ::dup2(out_write, STDOUT_FILENO) < 0 ||
      ::dup2(null_fd, STDERR_FILENO) < 0)
    child_fail(ERR_FD, 0);
  // Nothing else of the parent's reaches the tool; the error pipe closes on exec.
  if (ERR_FD > 3) ::close_range(3, static_cast<unsigned>(ERR_FD) - 1, 0);
  ::close_range(static_cast<unsigned>(ERR_FD) + 1, ~0U, 0);
  // The parent's threads may block or ignore signals; the child starts clean.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Last before the exec: from here on no second process can be made.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(ERR_FD, 1);
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) child_fail(ERR_FD, 1);
  ::execve(argv[0], argv, envp);
  child_fail(ERR_FD, 0);
}

// Descriptors at 3 or above, so the child's dup2 onto 0-2 never clobbers one
// of its own sources (a parent started with a standard stream closed).
int above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

bool make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = above_standard(fds[0]);
  fds[1] = above_standard(fds[1]);
  if (fds[0] >= 0 && fds[1] >= 0) return true;
  if (fds[0] >= 0) ::close(fds[0]);
  if (fds[1] >= 0) ::close(fds[1]);
  return false;
}

}  // namespace

std::expected<ChildProcess, SpawnError> ChildProcess::spawn(const ChildSpec& spec) {
  auto fail = [](SpawnError::Kind kind, int code) {
    return std::unexpected(SpawnError{kind, IoError::from_errno(code)});
  };
  // Everything the child needs is made before the fork.
  std::string program = spec.program;
  std::vector<std::string> env = spec.env;
  std::vector<char*> argv{program.data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto filter = one_process_filter();
  if (!filter) return fail(SpawnError::Kind::Confine, filter.error());
  const sock_fprog filter_program{static_cast<unsigned short>(filter->size()), filter->data()};

  int in[2], out[2], err[2];
  if (!make_pipe(in)) return fail(SpawnError::Kind::Start, errno);
  UniqueFd in_r(in[0]), in_w(in[1]);
  // Large inputs pass in fewer, larger writes; the default stays if refused.
  ::fcntl(in_w.get(), F_SETPIPE_SZ, 1 << 20);
  if (!make_pipe(out)) return fail(SpawnError::Kind::Start, errno);
  UniqueFd out_r(out[0]), out_w(out[1]);
  if (!make_pipe(err)) return fail(SpawnError::Kind::Start, errno);
  UniqueFd err_r(err[0]), err_w(err[1]);
  UniqueFd null_fd(above_standard(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  if (!null_fd) return fail(SpawnError::Kind::Start, errno);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(SpawnError::Kind::Start, errno);
  if (pid == 0)
    run_child(spec, argv.data(), envp.data(), filter_program, parent, in_r.get(), out_w.get(),
              null_fd.get(), err_w.get());
  ::setpgid(pid, pid);  // also here, so the group exists before any kill
  // A pidfd makes the child's end something to poll; without one the
  // waits sleep their whole interval.
  UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ChildProcess child(pid, std::move(in_w), std::move(out_r), std::move(exit_fd));
  in_r.reset();
  out_w.reset();
  err_w.reset();
  ChildFailure f{};
  ssize_t n;
  do {
    n = ::read(err_r.get(), &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof f)) {
    child.kill_and_reap();
    return fail(f.stage == 1 ? SpawnError::Kind::Confine : SpawnError::Kind::Start, f.code);
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      exit_fd_(std::move(other.exit_fd_)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill_and_reap();
}

std::expected<std::optional<int>, IoError> ChildProcess::try_wait() {
  if (reaped_) return std::unexpected(IoError::from_errno(ECHILD));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(IoError::from_errno(errno));
  if (r == 0) return std::optional<int>();
  reaped_ = true;
  if (WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
  return std::optional<int>(128 + WTERMSIG(status));
}

std::expected<std::optional<int>, IoError> ChildProcess::wait_for(
    std::chrono::milliseconds timeout) {
  auto state = try_wait();
  if (!state || *state) return state;
  if (exit_fd_) {
    pollfd p{exit_fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) < 0 && errno != EINTR)
      return std::unexpected(IoError::from_errno(errno));
  } else {
    std::this_thread::sleep_for(timeout);
  }
  return try_wait();
}

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
}

std::optional<std::string> executable_folder() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf - 1)) return std::nullopt;
  std::string path(buf, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace kld::platform

namespace kld::platform {

std::expected<void, IoError> start_detached(const std::string& program,
                                            const std::vector<std::string>& args) {
  // Everything the children need is built before the fork.
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int code = errno;
    ::close(err[0]);
    ::close(err[1]);
    return std::unexpected(IoError::from_errno(code));
  }
  if (middle == 0) {
    // Only async-signal-safe calls from here on.
    ::close(err[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        const std::int32_t code = errno;
        [[maybe_unused]] ssize_t n = ::write(err[1], &code, sizeof code);
      }
      ::_exit(0);
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
    }
    if (err[1] > 3) ::close_range(3, static_cast<unsigned>(err[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(err[1]) + 1, ~0U, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), environ);
    const std::int32_t code = errno;
    [[maybe_unused]] ssize_t n = ::write(err[1], &code, sizeof code);
    ::_exit(127);
  }
  ::close(err[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on the program's exec, or carries the errno of a failure.
  std::int32_t code = 0;
  ssize_t got = 0;
  do {
    got = ::read(err[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(err[0]);
  if (got == static_cast<ssize_t>(sizeof code)) return std::unexpected(IoError::from_errno(code));
  return {};
}

}  // namespace kld::platform
