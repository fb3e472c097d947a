/*
 * Checks the meminfo parser on text alone, then the whole status on a temporary tree whose files
 * are rewritten between expectations, and last the real system. The steps of the tree test build
 * on each other, so the meminfo written early still supplies the numbers for the later overcommit
 * and cgroup cases.
 */
#include "platform/memory_status.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace kld::platform {
namespace {

constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;

// Amounts are in kB, as in the real file, so a GiB is passed as 1024 * 1024.
std::string meminfo(std::uint64_t available_kb, std::uint64_t swap_kb, std::uint64_t limit_kb,
                    std::uint64_t committed_kb) {
  return "MemTotal:       16000000 kB\nMemFree:          123456 kB\n"
         "MemAvailable:   " +
         std::to_string(available_kb) +
         " kB\n"
         "SwapFree:       " +
         std::to_string(swap_kb) +
         " kB\n"
         "CommitLimit:    " +
         std::to_string(limit_kb) +
         " kB\n"
         "Committed_AS:   " +
         std::to_string(committed_kb) + " kB\n";
}

// A /proc and a cgroup tree of our own.
class FakeMemoryTree {
 public:
  FakeMemoryTree() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/kld-memory-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) root_ = tmpl;
    roots_ = MemoryRoots{root_ + "/proc", root_ + "/cgroup"};
    std::filesystem::create_directories(roots_.proc + "/self");
    std::filesystem::create_directories(roots_.proc + "/sys/vm");
    std::filesystem::create_directories(roots_.cgroup);
  }
  ~FakeMemoryTree() {
    // The error_code overload reports a failed removal through ec, so the destructor does not
    // throw for it.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // next read. Earlier content is replaced.
    std::ofstream(path) << text;
  }
  const MemoryRoots& roots() const { return roots_; }

 private:
  std::string root_;
  MemoryRoots roots_;
};

TEST(MemoryStatus, ReadsMeminfoFields) {
  const std::string text = meminfo(3 * 1024 * 1024, 10, 20, 5);
  EXPECT_EQ(meminfo_field(text, "MemAvailable"), 3 * GiB);
  EXPECT_EQ(meminfo_field(text, "SwapFree"), 10240u);
  // "Mem" begins several lines but is no whole key.
  EXPECT_EQ(meminfo_field(text, "Mem"), std::nullopt);
  EXPECT_EQ(meminfo_field(text, "Missing"), std::nullopt);
  // No unit, so no scaling; a zero is a value, not a missing field.
  EXPECT_EQ(meminfo_field("HugePages_Total:       0\n", "HugePages_Total"), 0u);
  EXPECT_EQ(meminfo_field("MemAvailable: x kB\n", "MemAvailable"), std::nullopt);
}

TEST(MemoryStatus, PhysicalCommitAndCgroupLimits) {
  FakeMemoryTree tree;
  const auto& roots = tree.roots();
  // The tree has no meminfo yet.
  EXPECT_EQ(read_memory_status(roots), std::nullopt);
  EXPECT_FALSE(check_memory_reserve(roots));  // unknown does not stop work

  tree.write(roots.proc + "/meminfo",
             meminfo(4 * 1024 * 1024, 1024 * 1024, 6 * 1024 * 1024, 5 * 1024 * 1024));
  tree.write(roots.proc + "/sys/vm/overcommit_memory", "0\n");
  // Commit is 4 GiB available plus 1 GiB swap; the 6 GiB CommitLimit is ignored in mode 0.
  EXPECT_EQ(read_memory_status(roots), (MemoryStatus{4 * GiB, 5 * GiB}));
  EXPECT_FALSE(check_memory_reserve(roots));

  // Strict overcommit: only the commit limit counts.
  tree.write(roots.proc + "/sys/vm/overcommit_memory", "2\n");
  // 6 GiB limit less 5 GiB committed leaves 1 GiB, below the 2 GiB reserve even though physical
  // memory is ample.
  EXPECT_EQ(read_memory_status(roots), (MemoryStatus{4 * GiB, 1 * GiB}));
  EXPECT_TRUE(check_memory_reserve(roots));
  tree.write(roots.proc + "/sys/vm/overcommit_memory", "0\n");

  // A cgroup limit above this process lowers what is available.
  tree.write(roots.proc + "/self/cgroup", "0::/box/job\n");
  tree.write(roots.cgroup + "/box/job/memory.max", "max\n");
  tree.write(roots.cgroup + "/box/job/memory.current", "100\n");
  tree.write(roots.cgroup + "/box/memory.max", std::to_string(3 * GiB) + "\n");
  tree.write(roots.cgroup + "/box/memory.current", std::to_string(2 * GiB) + "\n");
  // The job itself is unlimited, but its parent has 3 - 2 = 1 GiB left. Commit becomes 1 + 1 = 2
  // GiB, which just meets the reserve, so the physical side alone makes the next check true.
  EXPECT_EQ(read_memory_status(roots), (MemoryStatus{1 * GiB, 2 * GiB}));
  EXPECT_TRUE(check_memory_reserve(roots));
  // Usage of 4 GiB over a 3 GiB limit must give 0, not a wrapped difference.
  tree.write(roots.cgroup + "/box/memory.current", std::to_string(4 * GiB) + "\n");
  EXPECT_EQ(read_memory_status(roots)->available_physical, 0u);
}

TEST(MemoryStatus, TheSystemAnswers) {
  // Uses the default roots, so this needs a host with a readable /proc/meminfo.
  auto status = read_memory_status();
  ASSERT_TRUE(status);
  EXPECT_GT(status->available_physical, 0u);
}

}  // namespace
}  // namespace kld::platform
