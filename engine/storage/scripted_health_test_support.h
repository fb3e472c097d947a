// For tests and the driver: a scripted disk for storage-health reads. A real
// whole block device (a loop disk) is seen through a throw-away sysfs tree as
// an NVMe namespace with its model, serial and hwmon temperatures, and the
// disk's answers come from a script: per request kind a reply, an errno or a
// delay before the answer. Everything else of the read is the real road.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/health_assess.h"
#include "engine/storage/os_health.h"
#include "platform/fake_sysfs_test_support.h"
#include "platform/health_device.h"
#include "platform/sysfs.h"

namespace kld::engine::testing {

// The answer to one kind of request.
struct ScriptedAnswer {
  std::vector<std::uint8_t> reply;  // copied into the request's buffer
  int error = 0;                    // an errno instead of a reply
  std::chrono::milliseconds delay{0};
};

// NVMe admin requests by opcode: 0x02 the health log, 0x06 Identify.
class ScriptedNvmeIoctls final : public kld::platform::HealthIoctls {
 public:
  std::map<std::uint8_t, ScriptedAnswer> answers;
  mutable std::atomic<unsigned> calls{0};

  int sg_io(int, const kld::platform::SgRequest&, std::span<std::uint8_t>, std::uint32_t,
            kld::platform::SgReply&) const override {
    return -EINVAL;  // an NVMe namespace takes no SCSI pass-through
  }
  int nvme_admin(int, const kld::platform::NvmeAdminRequest& r, std::span<std::uint8_t> data,
                 std::uint32_t) const override {
    ++calls;
    const auto it = answers.find(r.opcode);
    if (it == answers.end()) return -ENOTTY;
    const ScriptedAnswer& a = it->second;
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    if (a.error != 0) return -a.error;
    std::fill(data.begin(), data.end(), 0);
    std::copy_n(a.reply.begin(), std::min(a.reply.size(), data.size()), data.begin());
    return 0;
  }
};

inline constexpr const char* SCRIPTED_NVME_DEVPATH =
    "/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1";

// The fake tree around the block device `device`: its numbers are the
// device's, so the disk number and every open are the real ones.
class ScriptedHealthDisk {
 public:
  ScriptedHealthDisk(const std::string& device, const std::string& serial, const std::string& model,
                     const std::map<std::string, std::string>& hwmon = {}) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return;
    major_ = ::major(st.st_rdev);
    minor_ = ::minor(st.st_rdev);
    const std::string numbers = std::to_string(major_) + ":" + std::to_string(minor_);
    std::map<std::string, std::string> attributes = {{"size", "2048\n"},
                                                     {"device/model", model + "\n"},
                                                     {"device/serial", serial + "\n"},
                                                     {"device/firmware_rev", "1.0\n"}};
    for (const auto& [name, text] : hwmon) attributes["device/hwmon0/" + name] = text + "\n";
    tree_.add_disk("nvme0n1", numbers, SCRIPTED_NVME_DEVPATH, attributes);
    node_ = tree_.roots().dev + "/nvme0n1";
    std::filesystem::create_symlink(device, node_);
    ioctls_ = std::make_shared<ScriptedNvmeIoctls>();
  }
  bool ready() const { return ioctls_ != nullptr; }
  std::uint32_t number() const { return kld::platform::disk_number(major_, minor_).value_or(0); }
  // The disk's node as a source names it.
  const std::string& node() const { return node_; }
  const kld::platform::SysfsRoots& roots() const { return tree_.roots(); }
  kld::platform::testing::FakeSysfsTree& tree() { return tree_; }
  ScriptedNvmeIoctls& ioctls() { return *ioctls_; }

  // The read's whole environment: the device stage and the system's view
  // both over this tree and these answers.
  std::shared_ptr<const HealthRunEnvironment> environment() const {
    auto env = std::make_shared<HealthRunEnvironment>();
    env->roots = tree_.roots();
    env->ioctls = ioctls_;
    env->os_reader = system_disk_health_probe(tree_.roots(), ioctls_);
    return env;
  }

 private:
  kld::platform::testing::FakeSysfsTree tree_;
  std::string node_;
  std::uint32_t major_ = 0, minor_ = 0;
  std::shared_ptr<ScriptedNvmeIoctls> ioctls_;
};

}  // namespace kld::engine::testing
