// For tests: a throw-away sysfs, /dev and udev tree in a temporary folder,
// laid out as the kernel does (device folders under devices/, symlinks from
// block/, class/block/ and dev/block/), with regular files as device nodes.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/sysfs.h"

namespace kld::platform::testing {

class FakeSysfsTree {
 public:
  FakeSysfsTree() {
    char tmpl[] = "/tmp/kld-sysfs-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) root_ = tmpl;
    ::chmod(root_.c_str(), 0755);  // listed by an unprivileged child too
    roots_ = SysfsRoots{root_ + "/sys", root_ + "/dev", root_ + "/udev"};
    for (const auto& d : {roots_.sysfs + "/block", roots_.sysfs + "/class/block",
                          roots_.sysfs + "/dev/block", roots_.dev, roots_.udev_data})
      std::filesystem::create_directories(d);
  }
  ~FakeSysfsTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakeSysfsTree(const FakeSysfsTree&) = delete;
  FakeSysfsTree& operator=(const FakeSysfsTree&) = delete;

  const SysfsRoots& roots() const { return roots_; }
  const std::string& root() const { return root_; }

  // A disk at sys<devpath> (devpath ends in /block/<name>) with "dev" set to
  // `numbers` and the given attributes (paths relative to its folder).
  void add_disk(const std::string& name, const std::string& numbers, const std::string& devpath,
                const std::map<std::string, std::string>& attributes = {}) {
    const std::string dir = roots_.sysfs + devpath;
    std::filesystem::create_directories(dir);
    write_file(dir + "/dev", numbers + "\n");
    for (const auto& [rel, text] : attributes) write_file(dir + "/" + rel, text);
    std::filesystem::create_symlink(dir, roots_.sysfs + "/block/" + name);
    std::filesystem::create_symlink(dir, roots_.sysfs + "/class/block/" + name);
    std::filesystem::create_symlink(dir, roots_.sysfs + "/dev/block/" + numbers);
  }

  // A device node (a regular file) of `size` patterned bytes under dev/.
  std::string add_node(const std::string& name, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + (i >> 9));
    const std::string path = roots_.dev + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_file(path, bytes);
    return path;
  }

  void add_udev_record(const std::string& numbers, const std::string& text) {
    write_file(roots_.udev_data + "/b" + numbers, text);
  }

  static void write_file(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  }

 private:
  std::string root_;
  SysfsRoots roots_;
};

}  // namespace kld::platform::testing
