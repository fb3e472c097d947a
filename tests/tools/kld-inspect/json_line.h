// One JSON line of kld-inspect, written with the engine's JSON writer: the
// writer escapes every string and spells every number; this only places the
// braces, brackets and separators.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json/json_io.h"
#include "engine/json/json_writer.h"

namespace kld::inspect {

// The text of one line as it is written. The driver prints many lines: the
// lines' outputs are kept and lent again (json_line.cpp), so a line costs
// no allocation.
class LineOutput final : public kld::engine::OutputBuffer {
 public:
  // Room for a line of long names, so the writer's in-place paths take it.
  static constexpr std::size_t CAPACITY = 64 * 1024;
  LineOutput() : OutputBuffer(CAPACITY, std::numeric_limits<std::uint64_t>::max()) {}
  // The text written so far.
  const std::string& text();
  // Forgets the text, keeping the room.
  void clear();

 private:
  std::expected<void, kld::engine::CacheStreamError> drain(std::span<const char> bytes) override {
    text_.append(bytes.data(), bytes.size());
    return {};
  }
  std::string text_;
};

class JsonLine {
 public:
  JsonLine();
  ~JsonLine();
  JsonLine(const JsonLine&) = delete;
  JsonLine& operator=(const JsonLine&) = delete;

  JsonLine& begin_object() { return open("{"); }
  JsonLine& end_object() { return close("}"); }
  JsonLine& begin_array() { return open("["); }
  JsonLine& end_array() { return close("]"); }
  // A member's key inside an object; its value comes next.
  JsonLine& key(std::string_view name);

  // A text that is not UTF-8 (a raw name off a damaged disk) has its bad
  // bytes replaced, so the line stays one a JSON reader takes.
  JsonLine& value(std::string_view text);
  JsonLine& value(const char* text) { return value(std::string_view(text)); }
  JsonLine& value(const std::string& text) { return value(std::string_view(text)); }
  JsonLine& value(bool v);
  // The shortest text that reads back to the value; null when not finite.
  JsonLine& value(double v);
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) JsonLine& value(T v) { return unsigned_value(v); }
  template <std::signed_integral T>
  JsonLine& value(T v) {
    return signed_value(v);
  }
  template <class T>
  JsonLine& value(const std::optional<T>& v) {
    if (!v) return null();
    return value(*v);
  }
  // A list of texts as an array.
  JsonLine& value(std::span<const std::string> texts);
  JsonLine& value(const std::vector<std::string>& texts) {
    return value(std::span<const std::string>(texts));
  }
  JsonLine& null();
  // A value that a reply writer writes on the line's own output, so a record
  // has one member order whoever prints it.
  template <class Writer>
  JsonLine& record(Writer&& write) {
    before_value();
    write(json_);
    return *this;
  }

  template <class T>
  JsonLine& field(std::string_view name, const T& v) {
    return key(name).value(v);
  }

  // Appends the text and a newline to `out`; false, with the reason on
  // standard error, when the writer failed.
  bool append_to(std::string& out);
  // Writes the text and a newline to standard output (buffered with the
  // other lines); false, with the reason on standard error, when the writer
  // or the write failed.
  bool print();

 private:
  JsonLine& open(std::string_view bracket);
  JsonLine& close(std::string_view bracket);
  // Ends the line; false, with the reason on standard error, when the writer
  // failed.
  bool finish();
  JsonLine& unsigned_value(std::uint64_t v);
  JsonLine& signed_value(std::int64_t v);
  // The separator before a value: none right after a key or first in a
  // container.
  void before_value();

  std::unique_ptr<LineOutput> out_;
  kld::engine::CacheValueWriter writer_;
  kld::engine::JsonOut json_;
  // Per open container, innermost in the lowest bit: whether it holds a
  // member or element already. The driver's lines nest a few levels only.
  static constexpr int MAX_DEPTH = 64;
  std::uint64_t filled_ = 0;
  int depth_ = 0;
  bool after_key_ = false;
};

}  // namespace kld::inspect
