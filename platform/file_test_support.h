// For tests of file identity and locking: a scratch folder on the build
// tree's own file system (a block device, so topology resolves), the output
// of an independent tool, and another process that opens a file for writing.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kld::platform::testing {

class ScratchDir {
 public:
  // Under the working folder (the build tree), or under `folder`.
  explicit ScratchDir(const std::string& folder = ".") {
    std::string tmpl = folder + "/kld-identity-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = std::filesystem::canonical(tmpl).string();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // A file of `size` patterned bytes; its path.
  std::string file(const std::string& name, std::size_t size, char seed = 'k') const {
    const std::string p = *this / name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + (i >> 10));
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return p;
  }

 private:
  std::string path_;
};

// Single quotes around a text for sh.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// What a command prints on standard output, its last line end removed;
// nullopt when it fails.
inline std::optional<std::string> command_output(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) return std::nullopt;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Another process that opens a file for writing and keeps it open until this
// object goes. With `nonblocking` the open does not wait for a lease holder
// (it fails with EWOULDBLOCK after breaking the lease).
class WriterProcess {
 public:
  WriterProcess(const std::string& path, bool nonblocking) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const int fd = ::open(path.c_str(), O_WRONLY | (nonblocking ? O_NONBLOCK : 0));
      const int e = fd < 0 ? errno : 0;
      (void)!::write(fds[1], &e, sizeof e);
      ::close(fds[1]);
      ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    if (pid_ > 0 && ::read(fds[0], &open_errno_, sizeof open_errno_) != sizeof open_errno_)
      open_errno_ = -1;
    ::close(fds[0]);
  }
  ~WriterProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  WriterProcess(const WriterProcess&) = delete;
  WriterProcess& operator=(const WriterProcess&) = delete;

  bool started() const { return pid_ > 0 && open_errno_ >= 0; }
  // 0 when the child has the file open for writing.
  int open_errno() const { return open_errno_; }

 private:
  pid_t pid_ = -1;
  int open_errno_ = -1;
};

}  // namespace kld::platform::testing
