// Structured diagnostics: a level, a target naming the module, a fixed
// message and named fields. Silent unless KLD_LOG names a level
// ("trace", "debug", "info", "warn"); events go to standard error.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kld::base {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3 };

struct Field {
  std::string_view name;
  std::string value;
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, std::uint64_t v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, std::int64_t v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, int v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, unsigned v) : name(n), value(std::to_string(v)) {}
};

// Cheap check callers make before building fields.
bool diag_enabled(Level level);

void diag_event(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields = {});

}  // namespace kld::base
