// Helpers of the backing, RAW lock and output-path tests: what stat, lsattr,
// findmnt and lsblk say about a file, and outcomes as texts.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "engine/source_records/source_identity.h"
#include "engine/source_records/source_spec.h"
#include "engine/sources/backing_error.h"
#include "platform/file_lease.h"
#include "platform/file_test_support.h"

namespace kld::engine::testing {

using kld::platform::testing::command_output;
using kld::platform::testing::ScratchDir;
using kld::platform::testing::shell_quote;
using kld::platform::testing::WriterProcess;

template <class T>
std::string outcome(const BackingResult<T>& r) {
  return r ? std::string("ok") : r.error().message();
}
// The same for the layers whose errors are the user's sentences.
template <class T>
std::string outcome(const std::expected<T, std::string>& r) {
  return r ? std::string("ok") : r.error();
}

// A single-file image source at `path`.
inline SourceSpec image_at(const std::string& path) {
  SourceSpec s;
  s.path = path;
  s.image = true;
  return s;
}

// The identity stat and lsattr give: volume serial from %d, the inode and
// the generation.
inline FileIdentity stat_identity(const std::string& path) {
  FileIdentity id;
  auto st = command_output("stat -c '%d %i' " + shell_quote(path));
  auto gen = command_output("lsattr -vd " + shell_quote(path));
  if (!st || !gen) return id;
  unsigned long long dev = 0, ino = 0;
  std::sscanf(st->c_str(), "%llu %llu", &dev, &ino);
  const std::uint64_t generation = std::stoull(gen->substr(0, gen->find(' ')));
  id.volume_serial = (static_cast<std::uint64_t>(::major(dev)) << 32) | ::minor(dev);
  for (int i = 0; i < 8; ++i) id.file_id[i] = static_cast<std::uint8_t>(ino >> (8 * i));
  for (int i = 0; i < 4; ++i) id.file_id[8 + i] = static_cast<std::uint8_t>(generation >> (8 * i));
  return id;
}

// A time stat prints as "SECONDS.NANOSECONDS" (in the C locale: another may
// write a comma), in 100 ns units since 1601; 0 for "0" or "-" (a birth time
// the file system does not keep).
inline std::uint64_t stat_file_time(const std::string& path, char format) {
  auto text = command_output(std::string("LC_ALL=C stat -c %.9") + format + " " + shell_quote(path));
  if (!text || text->empty() || (*text)[0] == '-' || *text == "0") return 0;
  long long sec = 0;
  unsigned long nsec = 0;
  if (std::sscanf(text->c_str(), "%lld.%lu", &sec, &nsec) != 2) return 0;
  if (sec == 0 && nsec == 0) return 0;
  return static_cast<std::uint64_t>(sec + 11'644'473'600LL) * 10'000'000 + nsec / 100;
}

// lsblk's whole disks under findmnt's source of a path, as disk numbers.
inline DiskSet lsblk_disks_of(const std::string& path) {
  auto source = command_output("findmnt -n -o SOURCE -T " + shell_quote(path));
  if (!source) return {};
  auto tree = command_output("lsblk -s -n -r -o MAJ:MIN,TYPE " + shell_quote(*source));
  if (!tree) return {};
  std::set<std::uint32_t> disks;
  std::istringstream in(*tree);
  std::string numbers, type;
  while (in >> numbers >> type) {
    const auto colon = numbers.find(':');
    if (type == "disk")
      disks.insert(static_cast<std::uint32_t>((std::stoul(numbers.substr(0, colon)) << 20) |
                                              std::stoul(numbers.substr(colon + 1))));
  }
  return DiskSet(disks.begin(), disks.end());
}

// A lease break arrives as a signal: give it time to be delivered.
template <class Watch>
bool writer_comes_to_light(const Watch& w) {
  for (int i = 0; i < 500 && !w.writer_seen(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return w.writer_seen();
}

// python3 opening the file for writing without waiting: the open fails, the
// lease breaks.
inline void python_opens_for_writing(const std::string& path) {
  const std::string cmd =
      "python3 -c \"import os,sys\ntry: os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK)\n"
      "except BlockingIOError: pass\" " +
      shell_quote(path);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The descriptors this process has open.
inline std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The sampled digest as Python's hashlib computes it over the same bytes.
inline std::string python_sampled_digest(const std::string& file) {
  const std::string script =
      "import hashlib,struct,sys\n"
      "b=open(sys.argv[1],'rb').read(); n=len(b); s=min(n,65536); d=n-s\n"
      "offs=[0] if d==0 else ([0,1] if d==1 else [0,d//2,d])\n"
      "h=hashlib.sha256(struct.pack('<Q',n))\n"
      "for o in offs: h.update(struct.pack('<QQ',o,s)+b[o:o+s])\n"
      "print(h.hexdigest())\n";
  return command_output("python3 -c " + shell_quote(script) + " " + shell_quote(file))
      .value_or("python3 failed");
}

}  // namespace kld::engine::testing
