/*
 * Formats each event as one line of text and writes it to standard error if its level reaches a
 * threshold taken from the environment.
 */
#include "base/diag.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kld::base {

namespace {

int threshold() {
  // Read once, on the first call; later changes to the variable have no effect.
  static const int value = [] {
    const char* env = std::getenv("KLD_LOG");
    // 99 is above Warn (3), so every level stays silent; an unknown or upper-case name ends the
    // same way.
    if (env == nullptr) return 99;
    std::string_view v(env);
    if (v == "trace") return 0;
    if (v == "debug") return 1;
    if (v == "info") return 2;
    if (v == "warn") return 3;
    return 99;
  }();
  return value;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
  }
  return "?";
}

}  // namespace

bool diag_enabled(Level level) { return static_cast<int>(level) >= threshold(); }

void diag_event(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields) {
  if (!diag_enabled(level)) return;
  std::string line = std::string(level_name(level)) + " " + std::string(target) + ": " +
                     std::string(message);
  for (const auto& f : fields) {
    line += " ";
    line += f.name;
    line += "=";
    line += f.value;
  }
  line += "\n";
  static std::mutex m;
  // The line is built before the lock is taken, so threads wait only for each other's writes.
  std::lock_guard lock(m);
  std::fputs(line.c_str(), stderr);
}

}  // namespace kld::base
