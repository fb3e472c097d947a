// A confined child process fed and read through pipes: started from an
// absolute path without a shell, with a chosen environment, in its own
// process group, killed when the parent dies, and held to resource limits
// that are set before it runs a single instruction of its own. The owner
// kills the whole group and reaps the child on every path.
//
// The child is also held to one process: with no new privileges, a seccomp
// filter fails fork, vfork, clone without CLONE_THREAD and clone3 with
// ENOSYS (the C library then starts its threads through clone), so it runs
// its own threads but can never start a second process, in its group or
// out of it. execve stays allowed: the filter is in place before the
// program is executed, and what it executes keeps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/unique_fd.h"

namespace kld::platform {

struct ChildLimits {
  std::uint64_t address_space_bytes = 1ull << 30;
  std::uint64_t cpu_seconds = 60;
  std::uint64_t file_size_bytes = 0;  // the child creates nothing
};

struct ChildSpec {
  std::string program;           // absolute path
  std::vector<std::string> env;  // "NAME=value", the whole environment
  ChildLimits limits;
};

struct SpawnError {
  enum class Kind : std::uint8_t {
    Start,    // the pipes, the fork or the exec failed
    Confine,  // a limit, the group, the parent-death signal or the one-process filter
              // could not be set
  };
  Kind kind = Kind::Start;
  IoError io;
};

class ChildProcess {
 public:
  // Standard input and output are pipes; standard error is /dev/null.
  static std::expected<ChildProcess, SpawnError> spawn(const ChildSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  // Kills the group and reaps the child if that has not happened yet.
  ~ChildProcess();

  // The parent's pipe ends, each taken once.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }

  // The child's exit code once it has ended (128 + signal when a signal
  // ended it), nullopt while it runs. Never blocks.
  std::expected<std::optional<int>, IoError> try_wait();
  // The same after waiting up to `timeout` for the child to end: an exit
  // ends the wait at once.
  std::expected<std::optional<int>, IoError> wait_for(std::chrono::milliseconds timeout);
  // SIGKILL to the whole group, then waits for the child itself.
  void kill_and_reap();

  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd exit_fd)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), exit_fd_(std::move(exit_fd)) {}
  pid_t pid_ = -1;
  bool reaped_ = false;
  UniqueFd stdin_;
  UniqueFd stdout_;
  // Readable once the child has ended (a pidfd); none on kernels without.
  UniqueFd exit_fd_;
};

// Starts `program` (an absolute path, no shell) with `args`, the caller's
// environment and its standard streams on /dev/null, in a session of its
// own, and leaves it running: the intermediate child that forks it is reaped
// at once and the program itself is adopted by init, which reaps it. Answers
// once the program was executed, or the error of its start.
std::expected<void, IoError> start_detached(const std::string& program,
                                            const std::vector<std::string>& args);

// The folder of the running executable (/proc/self/exe), nullopt when it
// cannot be read.
std::optional<std::string> executable_folder();

}  // namespace kld::platform
