// For the storage tests: running the real tools (losetup, lsblk, smartctl,
// python3) that make fixtures and serve as oracles.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/sysfs.h"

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

// A loop disk over a file, attached for the test.
struct LoopDisk {
  std::string dir, device, name;
  std::uint32_t major = 0, minor = 0;
  LoopDisk() {
    char tmpl[] = "/tmp/kld-assessloop-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    int rc = -1;
    run_command("head -c 1048576 /dev/zero > " + dir + "/disk.img", &rc);
    if (rc != 0) return;
    device = run_command("losetup -f --show " + dir + "/disk.img", &rc);
    if (rc != 0 || device.empty()) {
      device.clear();
      return;
    }
    device.pop_back();
    name = device.substr(device.rfind('/') + 1);
    auto numbers = kld::platform::read_attribute("/sys/block/" + name + "/dev");
    if (auto n = numbers ? kld::platform::parse_dev_numbers(*numbers) : std::nullopt) {
      major = static_cast<std::uint32_t>(n->first);
      minor = static_cast<std::uint32_t>(n->second);
    }
  }
  ~LoopDisk() {
    if (!device.empty()) run_command("losetup -d " + device);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  bool ready() const { return major != 0; }
  std::uint32_t number() const { return kld::platform::disk_number(major, minor).value_or(0); }
};

}  // namespace kld::engine::testing
