// KldRawProbe: reads one camera RAW file on standard input and prints one
// RawDecode line. Exit code 0 whenever the line was printed.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "raw_probe/library_digest.h"
#include "raw_probe/probe.h"

extern char** environ;

namespace {

bool has_loader_overrides() {
  for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"})
    if (std::getenv(name) != nullptr) return true;
  return false;
}

// The dynamic loader has already honoured loader variables by the time main
// runs, so a probe started with any of them starts itself again with only the
// minimal environment, before it reads a byte.
void restart_with_clean_environment(char** argv) {
  std::vector<std::string> keep = {"OMP_NUM_THREADS=2", "OMP_THREAD_LIMIT=2"};
  for (const char* name : {"PATH", "LANG"})
    if (const char* v = std::getenv(name)) keep.push_back(std::string(name) + "=" + v);
  std::vector<char*> envp;
  for (auto& s : keep) envp.push_back(s.data());
  envp.push_back(nullptr);
  ::execve("/proc/self/exe", argv, envp.data());
  // If the restart fails, go on with the loader variables removed from our
  // own environment; the library is loaded by full path either way.
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("LD_LIBRARY_PATH");
  ::unsetenv("LD_AUDIT");
}

bool write_line(const std::string& line) {
  std::string out = line + "\n";
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string tool_folder(std::string* error) {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) {
    *error = std::strerror(errno);
    return {};
  }
  std::string exe(buf.data(), static_cast<std::size_t>(n));
  auto slash = exe.rfind('/');
  return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

}  // namespace

int main(int, char** argv) {
  using namespace kld::raw_probe;
  if (has_loader_overrides()) restart_with_clean_environment(argv);

  // 1. Read standard input through a limit of 256 MiB + 1.
  std::vector<std::uint8_t> input;
  RawDecode verdict;
  bool decided = false;
  for (;;) {
    if (input.size() > MAX_INPUT_BYTES) break;
    const std::size_t want = std::min<std::size_t>(1 << 20, MAX_INPUT_BYTES + 1 - input.size());
    const std::size_t at = input.size();
    input.resize(at + want);
    ssize_t n = ::read(STDIN_FILENO, input.data() + at, want);
    if (n < 0 && errno == EINTR) {
      input.resize(at);
      continue;
    }
    if (n < 0) {
      verdict = unverified(std::strerror(errno));
      decided = true;
      break;
    }
    input.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  if (!decided && (input.empty() || input.size() > MAX_INPUT_BYTES)) {
    verdict = unverified("RAW input exceeds 256 MiB or is empty");
    decided = true;
  }
  if (!decided) {
    std::string error;
    std::string folder = tool_folder(&error);
    verdict = folder.empty() ? unverified(error) : probe_raw(input, folder, LIBRARY_SHA256);
  }
  if (!write_line(encode_raw_decode(verdict))) return 1;
  return 0;
}
