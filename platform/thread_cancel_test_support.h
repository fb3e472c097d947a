// Test helpers for blocked reads: whether a thread of this process sleeps in
// the kernel, and how long something took.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace kld::platform::testing {

// The kernel's scheduling state of a thread of this process ('S' while it
// sleeps interruptibly, as in a blocked read).
inline char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return '?';
  return line[close + 2];
}

// Waits (up to 10 s) until the thread sleeps in the kernel, seen twice 20 ms
// apart.
inline bool wait_until_asleep(pid_t tid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (thread_state(tid) == 'S') {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (thread_state(tid) == 'S') return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline std::chrono::milliseconds elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since);
}

}  // namespace kld::platform::testing
