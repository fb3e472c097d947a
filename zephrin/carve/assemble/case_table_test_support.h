// Test helpers for the per-format validators: a byte writer for hand-built
// structures, and a table row that runs one validator over a few bytes and
// states its outcome, refusal or exact error text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zephrin/block/memory.h"
#include "zephrin/carve/validator.h"
#include "zephrin/health/validate/validate_test_support.h"

namespace zephrin::carve::testing {

// Appending calls return the writer itself so that a structure can be written as one chain. The
// set_ calls overwrite at an absolute position instead, for fields such as sizes that are known
// after later bytes are written.
class ByteWriter {
 public:
  ByteWriter& u8(unsigned v) {
    b_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  ByteWriter& le16(unsigned v) { return le(v, 2); }
  ByteWriter& le32(std::uint64_t v) { return le(v, 4); }
  ByteWriter& le64(std::uint64_t v) { return le(v, 8); }
  ByteWriter& be16(unsigned v) { return be(v, 2); }
  ByteWriter& be32(std::uint64_t v) { return be(v, 4); }
  ByteWriter& be64(std::uint64_t v) { return be(v, 8); }
  ByteWriter& text(std::string_view t) {
    for (char c : t) b_.push_back(static_cast<std::uint8_t>(c));
    return *this;
  }
  ByteWriter& raw(const std::vector<std::uint8_t>& bytes) {
    b_.insert(b_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Appends n bytes, whereas pad_to counts from the start of the buffer and leaves a longer buffer
  // alone.
  ByteWriter& fill(std::size_t n, std::uint8_t v = 0) {
    b_.insert(b_.end(), n, v);
    return *this;
  }
  // Pads with zeros up to an absolute size.
  ByteWriter& pad_to(std::size_t size) {
    if (b_.size() < size) b_.resize(size);
    return *this;
  }
  void set_le16(std::size_t at, unsigned v) { set(at, v, 2, false); }
  void set_le32(std::size_t at, std::uint64_t v) { set(at, v, 4, false); }
  void set_be32(std::size_t at, std::uint64_t v) { set(at, v, 4, true); }
  std::size_t size() const { return b_.size(); }
  // Gives direct access to the buffer, so a caller can also shorten it, which the appending calls
  // cannot do.
  std::vector<std::uint8_t>& bytes() { return b_; }
  // Moves the buffer out. Read size() before this call, because the writer's contents are not to
  // be relied on afterwards.
  std::vector<std::uint8_t> take() { return std::move(b_); }

 private:
  // Lowest byte first: le16(0x1234) appends 34 12. Bits above the n bytes written are dropped.
  ByteWriter& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Highest byte first: be16(0x1234) appends 12 34.
  ByteWriter& be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Grows the buffer when the field would cross its end. On a 6-byte buffer, set_be32(4,
  // 0x01020304) resizes to 8 and leaves 01 02 03 04 in bytes 4 to 7.
  void set(std::size_t at, std::uint64_t v, int n, bool big) {
    if (b_.size() < at + n) b_.resize(at + n);
    for (int i = 0; i < n; ++i)
      b_[at + i] = static_cast<std::uint8_t>(v >> (8 * (big ? n - 1 - i : i)));
  }
  std::vector<std::uint8_t> b_;
};

inline std::vector<std::uint8_t> text_bytes(std::string_view t) {
  return ByteWriter().text(t).take();
}

inline ValidationCheck pass(std::string name, std::string detail) {
  return ValidationCheck{std::move(name), true, std::move(detail)};
}
inline ValidationCheck fail(std::string name, std::string detail) {
  return ValidationCheck{std::move(name), false, std::move(detail)};
}

// What a row expects: no object, an error with its display text, or an
// outcome compared field by field.
struct Expected {
  // Selects which other field expect_case reads: error for Error, outcome for Object, neither for
  // NoObject.
  enum class Kind { NoObject, Error, Object };
  Kind kind = Kind::NoObject;
  std::string error;
  CarveOutcome outcome;
};

// Relies on the default kind being NoObject.
inline Expected no_object() { return Expected{}; }
inline Expected error_text(std::string text) {
  return Expected{Expected::Kind::Error, std::move(text), {}};
}
// An omitted type_id is still compared, so the validator must leave it unset too. An omitted
// description or extension is not compared at all.
inline Expected object(std::uint64_t length, bool end_found, ValidationStatus status,
                       std::vector<ValidationCheck> checks,
                       std::optional<std::string> type_id = std::nullopt,
                       std::optional<std::string> description = std::nullopt,
                       std::optional<std::string> extension = std::nullopt) {
  Expected e;
  e.kind = Expected::Kind::Object;
  e.outcome.checks = std::move(checks);
  e.outcome.length = length;
  e.outcome.end_found = end_found;
  e.outcome.status = status;
  e.outcome.type_id = std::move(type_id);
  e.outcome.description = std::move(description);
  e.outcome.extension = std::move(extension);
  return e;
}

// Large but finite, so adding it to a small offset does not overflow 64 bits.
inline constexpr std::uint64_t NO_LIMIT = 1ull << 40;

// The two defaulted fields come last so that a row can stop after its expectation, or add just a
// size limit.
struct Case {
  std::string name;
  std::vector<std::uint8_t> bytes;
  Expected want;
  std::uint64_t max_size = NO_LIMIT;
  std::uint64_t offset = 0;  // of the hit inside the bytes
};

// Builds a new source and reader on each call, so rows do not share a reader.
inline ValidatorResult run_validator(FormatValidateFn fn, const std::vector<std::uint8_t>& bytes,
                                     std::uint64_t offset, std::uint64_t max_size,
                                     const zephrin::block::CancelHook* cancel = nullptr) {
  auto source = std::make_shared<const zephrin::block::MemorySource>(bytes);
  CarveRegionReader reader = new_region_reader(source, cancel);
  return fn(reader, offset, max_size);
}

// Turns the status into text, so a mismatch in expect_case prints words instead of an enum value.
inline std::string status_name(ValidationStatus s) {
  return zephrin::health::testing::status_word(s);
}

// A failed ASSERT returns from this function alone, so the caller's loop goes on to the next row.
// The trace adds the row name to each failure message.
inline void expect_case(FormatValidateFn fn, const Case& c) {
  SCOPED_TRACE(c.name);
  auto got = run_validator(fn, c.bytes, c.offset, c.max_size);
  switch (c.want.kind) {
    case Expected::Kind::NoObject:
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // The streamed length is evaluated when the expectation fails, which is exactly when an
      // outcome exists to dereference.
      EXPECT_FALSE(got->has_value()) << "length " << (*got)->length;
      break;
    case Expected::Kind::Error:
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want.error);
      break;
    case Expected::Kind::Object: {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_TRUE(got->has_value()) << "no object";
      // The first star unwraps the expected, the second the optional; both were asserted just
      // above.
      const CarveOutcome& o = **got;
      const CarveOutcome& w = c.want.outcome;
      EXPECT_EQ(o.length, w.length);
      EXPECT_EQ(o.end_found, w.end_found);
      EXPECT_EQ(status_name(o.status), status_name(w.status));
      EXPECT_EQ(o.type_id, w.type_id);
      if (w.description) {
        EXPECT_EQ(o.description, w.description);
      }
      if (w.extension) {
        EXPECT_EQ(o.extension, w.extension);
      }
      // A count mismatch is reported without stopping, so the loop runs to the shorter list and
      // still shows the first check that differs. The order of the checks matters.
      EXPECT_EQ(o.checks.size(), w.checks.size());
      for (std::size_t i = 0; i < std::min(o.checks.size(), w.checks.size()); ++i) {
        EXPECT_EQ(o.checks[i].name, w.checks[i].name) << "check " << i;
        EXPECT_EQ(o.checks[i].passed, w.checks[i].passed) << "check " << i;
        EXPECT_EQ(o.checks[i].detail, w.checks[i].detail) << "check " << i;
      }
      break;
    }
  }
}

// Counts the run's cancel polls and answers yes from poll `fire_at` on
// (never when it is 0).
class CountingCancel final : public zephrin::block::CancelHook {
 public:
  // With fire_at = 3 the first two polls answer no and the third and later ones yes.
  explicit CountingCancel(std::uint64_t fire_at = 0) : fire_at_(fire_at) {}
  bool cancel_requested() const override {
    ++polls_;
    // Without the zero test a fire_at of 0 would cancel at the first poll, since polls_ is at
    // least 0.
    return fire_at_ != 0 && polls_ >= fire_at_;
  }
  std::uint64_t polls() const { return polls_; }

 private:
  std::uint64_t fire_at_;
  // Mutable because cancel_requested is const yet has to count.
  mutable std::uint64_t polls_ = 0;
};

}  // namespace zephrin::carve::testing
