// The structured validators' tests: a result written as one short line, so
// tables of cases compare whole outcomes and exact error texts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "zephrin/health/validate/builders_test_support.h"

namespace zephrin::health::testing {

inline std::string status_word(ValidationStatus s) {
  switch (s) {
    case ValidationStatus::Valid:
      return "valid";
    case ValidationStatus::MostlyValid:
      return "mostly_valid";
    case ValidationStatus::Damaged:
      return "damaged";
    case ValidationStatus::Invalid:
      return "invalid";
    case ValidationStatus::Unknown:
      return "unknown";
  }
  return "?";
}

// "ok ID LENGTH STATUS", "malformed: TEXT", "unsupported: TEXT", "limit",
// "eof: MESSAGE", "interrupted" or "io: MESSAGE".
inline std::string describe(const StructuredResult<StructuredOutcome>& r) {
  if (r)
    return "ok " + std::string(r->id) + " " + std::to_string(r->length) + " " +
           status_word(r->status);
  const StructuredError& e = r.error();
  switch (e.tag()) {
    case StructuredError::Tag::Malformed:
      return "malformed: " + std::string(e.text());
    case StructuredError::Tag::Unsupported:
      return "unsupported: " + std::string(e.text());
    case StructuredError::Tag::LimitReached:
      return "limit";
    case StructuredError::Tag::Io:
      if (e.is_unexpected_end()) return "eof: " + e.io_error().message();
      if (e.io_error().kind() == StreamError::Kind::Interrupted) return "interrupted";
      return "io: " + e.io_error().message();
  }
  return "?";
}

inline std::string ok(std::string_view id, std::uint64_t length,
                      std::string_view status = "mostly_valid") {
  return "ok " + std::string(id) + " " + std::to_string(length) + " " + std::string(status);
}

struct Case {
  std::string name;
  Bytes bytes;
  std::string want;
  std::uint64_t limit = FULL_BUDGET;
};

inline void expect_cases(StructuredFormat format, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(run(format, c.bytes, c.limit)), c.want);
  }
}

// A source that asks the validator to stop after `reads` reads.
class StoppingSource final : public StructuredSource {
 public:
  StoppingSource(const Bytes& b, std::uint64_t reads) : bytes_(b), left_(reads) {}
  bool stop_requested() override { return left_ == 0; }
  StructuredResult<Bytes> fetch(std::uint64_t offset, std::uint64_t len) override {
    if (left_ > 0) --left_;
    return Bytes(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(offset + len));
  }

 private:
  const Bytes& bytes_;
  std::uint64_t left_;
};

}  // namespace zephrin::health::testing
