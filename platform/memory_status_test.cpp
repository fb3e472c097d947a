// The memory status query over fake /proc and cgroup trees.
#include "platform/memory_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/temp_dir_test_support.h"

namespace kld::platform {
namespace {

constexpr std::uint64_t GIB = 1ull << 30;

class FakeProc {
 public:
  FakeProc() {
    roots_ = MemoryStatusRoots{dir_ / "proc", dir_ / "cgroup"};
    std::filesystem::create_directories(roots_.proc + "/self");
    std::filesystem::create_directories(roots_.proc + "/sys/vm");
  }
  void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
  void meminfo(std::uint64_t available_kb, std::uint64_t swap_free_kb,
               std::uint64_t commit_limit_kb, std::uint64_t committed_kb) {
    write(roots_.proc + "/meminfo",
          "MemTotal:       24678068 kB\n"
          "MemAvailable:   " +
              std::to_string(available_kb) +
              " kB\n"
              "SwapFree:       " +
              std::to_string(swap_free_kb) +
              " kB\n"
              "CommitLimit:    " +
              std::to_string(commit_limit_kb) +
              " kB\nCommitted_AS:   " + std::to_string(committed_kb) + " kB\n");
  }
  const MemoryStatusRoots& roots() const { return roots_; }

 private:
  testing::TempDir dir_;
  MemoryStatusRoots roots_;
};

TEST(MemoryStatus, MeminfoAndOvercommitModes) {
  FakeProc p;
  p.meminfo(8 * 1024 * 1024, 1024 * 1024, 3 * 1024 * 1024, 2 * 1024 * 1024);
  p.write(p.roots().proc + "/sys/vm/overcommit_memory", "0\n");
  auto s = query_memory_status(p.roots());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->available_physical, 8 * GIB);
  EXPECT_EQ(s->available_commit, 9 * GIB);  // available plus free swap
  p.write(p.roots().proc + "/sys/vm/overcommit_memory", "2\n");
  s = query_memory_status(p.roots());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->available_commit, 1 * GIB);  // commit limit less committed
}

TEST(MemoryStatus, CgroupLimitsLowerThePhysicalFigure) {
  FakeProc p;
  p.meminfo(8 * 1024 * 1024, 0, 0, 0);
  p.write(p.roots().proc + "/self/cgroup", "0::/app/job\n");
  p.write(p.roots().cgroup + "/app/job/memory.max", "max\n");
  p.write(p.roots().cgroup + "/app/job/memory.current", "100\n");
  p.write(p.roots().cgroup + "/app/memory.max", std::to_string(3 * GIB) + "\n");
  p.write(p.roots().cgroup + "/app/memory.current", std::to_string(GIB) + "\n");
  auto s = query_memory_status(p.roots());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->available_physical, 2 * GIB);  // the parent's headroom
  EXPECT_EQ(s->available_commit, 2 * GIB);
}

TEST(MemoryStatus, UnreadableIsNone) {
  FakeProc p;
  EXPECT_FALSE(query_memory_status(p.roots()));
  p.write(p.roots().proc + "/meminfo", "MemTotal: 5 kB\n");
  EXPECT_FALSE(query_memory_status(p.roots()));
  p.write(p.roots().proc + "/meminfo", "MemAvailable: 5 kB\n");
  p.write(p.roots().proc + "/sys/vm/overcommit_memory", "2\n");
  EXPECT_FALSE(query_memory_status(p.roots()));  // strict overcommit without its lines
  EXPECT_EQ(meminfo_value("MemAvailableX: 5 kB\nMemAvailable: 7 kB\n", "MemAvailable"), 7 * 1024u);
}

TEST(MemoryStatus, TheRealSystemAnswers) {
  auto s = query_memory_status();
  ASSERT_TRUE(s);
  EXPECT_GT(s->available_physical, 0u);
}

}  // namespace
}  // namespace kld::platform
