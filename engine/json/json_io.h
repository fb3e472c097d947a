// The byte streams the record reader pulls from and the record writers push
// into. The session cache implements them over its file; tests and embedded
// JSON texts use the in-memory forms here.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/json/json_error.h"

namespace kld::engine {

// Where the pull reader gets its bytes. `next` hands out the following bytes
// (an empty span at the end of the input); they count as consumed and stay
// valid until the next call. A bound is an absolute position the source must
// not hand out bytes at or past; reaching it is the source's error.
class JsonByteSource {
 public:
  virtual ~JsonByteSource() = default;
  virtual std::expected<std::span<const std::uint8_t>, CacheStreamError> next(std::size_t max) = 0;
  virtual void set_bound(std::optional<std::uint64_t> end) = 0;
};

// A buffered output with a total budget. The fast path copies into the
// buffer; `drain` (the subclass) takes the bytes when it is full.
class OutputBuffer {
 public:
  virtual ~OutputBuffer() = default;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Writes all bytes or nothing of them: a write longer than the remaining
  // total budget fails with "Cache exceeds size limit".
  std::expected<void, CacheStreamError> write(const char* data, std::size_t n) {
    if (write_buffered(data, n)) return {};
    if (n > budget_) return std::unexpected(CacheStreamError::size_limit());
    return write_slow(data, n);
  }
  // The fast path of write: the bytes copied into the buffer when they fit
  // there and in the budget; false, with nothing written, otherwise.
  bool write_buffered(const char* data, std::size_t n) {
    if (n > budget_ || n > capacity_ - used_) return false;
    if (n == 0) return true;  // `data` may then point nowhere
    std::memcpy(buffer_ + used_, data, n);
    used_ += n;
    budget_ -= n;
    return true;
  }
  // Room for up to n bytes written in place: the buffer's free part when n
  // fits there and in the budget, else nullptr. Nothing counts as written
  // until commit(k), k at most the n claimed.
  char* claim(std::size_t n) {
    if (n > budget_ || n > capacity_ - used_) return nullptr;
    return buffer_ + used_;
  }
  void commit(std::size_t k) {
    used_ += k;
    budget_ -= k;
  }
  // Hands every buffered byte to the subclass.
  std::expected<void, CacheStreamError> flush();
  std::uint64_t remaining_budget() const { return budget_; }

 protected:
  OutputBuffer(std::size_t capacity, std::uint64_t budget)
      : storage_(std::make_unique_for_overwrite<char[]>(capacity)),
        buffer_(storage_.get()),
        capacity_(capacity),
        budget_(budget) {}
  // Takes all of the bytes (or fails).
  virtual std::expected<void, CacheStreamError> drain(std::span<const char> bytes) = 0;

 private:
  std::expected<void, CacheStreamError> write_slow(const char* data, std::size_t n);
  std::unique_ptr<char[]> storage_;
  char* buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::uint64_t budget_;
};

// An unbounded in-memory text (embedded JSON, digest inputs, tests).
class StringOutput final : public OutputBuffer {
 public:
  StringOutput() : OutputBuffer(4096, std::numeric_limits<std::uint64_t>::max()) {}
  // With room for about `expected_bytes` reserved, so a large text is not
  // copied as it grows.
  explicit StringOutput(std::size_t expected_bytes) : StringOutput() {
    text_.reserve(expected_bytes);
  }
  // The text written so far.
  std::string& text();

 private:
  std::expected<void, CacheStreamError> drain(std::span<const char> bytes) override {
    text_.append(bytes.data(), bytes.size());
    return {};
  }
  std::string text_;
};

// Budgets of the session-cache values: 32 MiB and 8 MiB, each less 16.
inline constexpr std::uint64_t CACHE_HEADER_VALUE_BUDGET = 33'554'416;
inline constexpr std::uint64_t CACHE_ENTRY_BUDGET = 8'388'592;

// A view of an output with a byte budget of its own: one session-cache value
// (or an unbounded text).
class CacheValueWriter {
 public:
  CacheValueWriter(OutputBuffer& out, std::uint64_t budget) : out_(&out), remaining_(budget) {}
  explicit CacheValueWriter(OutputBuffer& out)
      : CacheValueWriter(out, std::numeric_limits<std::uint64_t>::max()) {}

  std::expected<void, CacheStreamError> write(std::string_view bytes) {
    if (bytes.size() > remaining_) return std::unexpected(CacheStreamError::size_limit());
    auto r = out_->write(bytes.data(), bytes.size());
    if (r) remaining_ -= bytes.size();
    return r;
  }
  // The fast path of write: false, with nothing written, when the bytes do
  // not fit in the budget or in the output's buffer.
  bool write_buffered(std::string_view bytes) {
    if (bytes.size() > remaining_ || !out_->write_buffered(bytes.data(), bytes.size())) {
      return false;
    }
    remaining_ -= bytes.size();
    return true;
  }
  // The in-place write of OutputBuffer::claim / commit, inside this budget.
  char* claim(std::size_t n) { return n > remaining_ ? nullptr : out_->claim(n); }
  void commit(std::size_t k) {
    remaining_ -= k;
    out_->commit(k);
  }
  std::uint64_t remaining() const { return remaining_; }
  OutputBuffer& output() { return *out_; }

 private:
  OutputBuffer* out_;
  std::uint64_t remaining_;
};

// The write-all of a value writer: everything or, past the budget, nothing.
inline std::expected<void, CacheStreamError> bounded_write_all(
    CacheValueWriter& w, std::span<const std::uint8_t> bytes) {
  return w.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kld::engine
