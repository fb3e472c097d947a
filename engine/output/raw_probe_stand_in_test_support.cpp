// A stand-in for KldRawProbe in the client's tests, started exactly as the
// tool is (no arguments, the probe's environment, inside the child's
// confinement). What it does is read from the file named like it with
// ".steps" added, one step a line:
//   drain            read standard input to its end
//   print PATH       copy the file PATH to standard output
//   say TEXT         write TEXT and a line feed to standard output
//   exit N           end with exit code N
//   kill             end by SIGKILL
//   hang             never end
//   fork|vfork|setsid|clone|clone3|spawn MARKER
//                    try to start a second process in that way; one that
//                    starts writes its process id to MARKER (before the
//                    attempt is reported) and then stays, detached from the
//                    group after setsid
//   mark PATH        create the empty file PATH (it ran at all)
//   write PATH       try to overwrite the first byte of the existing file PATH
//   alloc BYTES      try to reserve BYTES of memory
//   threads          run a thread and a two-thread OpenMP region
//   report           answer a "RAW Unverified" verdict whose note tells the
//                    outcome of each attempt, the limits, the group, where
//                    standard error goes and the environment, as
//                    "key=value" fields separated by ";"
#include <fcntl.h>
#include <omp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::vector<std::string> fields;

void note(const std::string& key, const std::string& value) { fields.push_back(key + "=" + value); }

std::string error_name(int code) {
  switch (code) {
    case ENOSYS:
      return "ENOSYS";
    case EPERM:
      return "EPERM";
    case EAGAIN:
      return "EAGAIN";
    case EFBIG:
      return "EFBIG";
    case ENOMEM:
      return "ENOMEM";
    default:
      return "errno " + std::to_string(code);
  }
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// In a second process that was started after all: leave its id in the
// marker, tell the stand-in it did, and stay.
[[noreturn]] void stay(const std::string& marker, int told, bool detach) {
  if (detach) ::setsid();
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    write_all(fd, std::to_string(::getpid()));
    ::close(fd);
  }
  if (told >= 0) {
    write_all(told, "x");
    ::close(told);
  }
  for (;;) ::pause();
}

// The outcome of one attempt: "ran" once the new process has left its marker.
void attempt(const std::string& how, const std::string& marker) {
  int told[2];
  if (::pipe2(told, O_CLOEXEC) != 0) {
    note(how, "no pipe");
    return;
  }
  long pid = -1;
  if (how == "fork" || how == "setsid") {
    pid = ::fork();
    if (pid == 0) stay(marker, told[1], how == "setsid");
  } else if (how == "vfork") {
    // The child only records itself and ends: all a vfork child may do.
    pid = ::vfork();
    if (pid == 0) {
      const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::close(fd);
      ::_exit(0);
    }
  } else if (how == "clone") {
    pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) stay(marker, told[1], false);
  } else if (how == "clone3") {
    struct {
      std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
    } args{0, 0, 0, 0, SIGCHLD, 0, 0, 0};
    pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) stay(marker, told[1], false);
  } else if (how == "spawn") {
    const std::string script = "echo $$ > '" + marker + "'; exec sleep 613";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t spawned = -1;
    const int rc = ::posix_spawn(&spawned, "/bin/sh", nullptr, nullptr,
                                 const_cast<char* const*>(argv), environ);
    errno = rc;
    pid = rc == 0 ? spawned : -1;
  }
  const int code = errno;
  ::close(told[1]);
  if (pid < 0) {
    note(how, error_name(code));
  } else {
    if (how != "vfork" && how != "spawn") {
      char c;
      while (::read(told[0], &c, 1) < 0 && errno == EINTR) {
      }
    }
    note(how, "ran");
  }
  ::close(told[0]);
}

void overwrite(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    note("write", error_name(errno));
    return;
  }
  const ssize_t n = ::pwrite(fd, "!", 1, 0);
  note("write", n == 1 ? "written" : error_name(errno));
  ::close(fd);
}

void threads() {
  std::atomic<int> ran{0};
  std::thread([&] { ran = 1; }).join();
  note("thread", ran.load() == 1 ? "ran" : "not run");
  int team = 0;
#pragma omp parallel
  {
#pragma omp single
    team = omp_get_num_threads();
  }
  note("omp", std::to_string(team));
}

std::string json_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out;
}

void report() {
  rlimit r{};
  ::getrlimit(RLIMIT_AS, &r);
  note("as", std::to_string(r.rlim_cur));
  ::getrlimit(RLIMIT_FSIZE, &r);
  note("fsize", std::to_string(r.rlim_cur));
  ::getrlimit(RLIMIT_CORE, &r);
  note("core", std::to_string(r.rlim_cur));
  char target[256] = {};
  [[maybe_unused]] ssize_t n = ::readlink("/proc/self/fd/2", target, sizeof target - 1);
  note("stderr", target);
  note("pgrp", std::to_string(::getpgrp()));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::sort(env.begin(), env.end());
  std::string joined;
  for (const auto& e : env) joined += (joined.empty() ? "" : " ") + e;
  note("env", joined);
  std::string text;
  for (const auto& f : fields) text += (text.empty() ? "" : ";") + f;
  write_all(STDOUT_FILENO,
            "{\"status\":\"RAW Unverified\",\"width\":0,\"height\":0,\"data_errors\":0,"
            "\"layout_checked\":false,\"note\":\"" +
                json_text(text) + "\"}\n");
}

}  // namespace

int main(int, char** argv) {
  // A write past the file-size limit fails with EFBIG instead of ending us.
  ::signal(SIGXFSZ, SIG_IGN);
  std::ifstream steps(std::string(argv[0]) + ".steps");
  if (!steps) return 3;
  std::string line;
  while (std::getline(steps, line)) {
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (word == "drain") {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
      }
    } else if (word == "print") {
      std::ifstream in(arg, std::ios::binary);
      std::stringstream all;
      all << in.rdbuf();
      write_all(STDOUT_FILENO, all.str());
    } else if (word == "say") {
      write_all(STDOUT_FILENO, arg + "\n");
    } else if (word == "exit") {
      return std::atoi(arg.c_str());
    } else if (word == "kill") {
      ::kill(::getpid(), SIGKILL);
    } else if (word == "hang") {
      for (;;) ::pause();
    } else if (word == "mark") {
      const int fd = ::open(arg.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    } else if (word == "write") {
      overwrite(arg);
    } else if (word == "alloc") {
      void* p = std::malloc(std::strtoull(arg.c_str(), nullptr, 10));
      note("alloc", p ? "reserved" : "refused");
      std::free(p);
    } else if (word == "threads") {
      threads();
    } else if (word == "report") {
      report();
    } else {
      attempt(word, arg);
    }
  }
  return 0;
}
