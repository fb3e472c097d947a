// For the storage tests: running the real tools (losetup, lsblk, smartctl,
// python3) that make fixtures and serve as oracles.
#pragma once

#include <cstdio>
#include <string>

namespace kld::engine::testing {

// Everything the command prints on standard output, also when it fails (for
// the failure's message); its exit status in `status` when asked for.
inline std::string run_command(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

}  // namespace kld::engine::testing
