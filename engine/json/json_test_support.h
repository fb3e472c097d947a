// Helpers of the JSON and record tests: a byte source that hands out small
// chunks, the Python reference, and a canonical re-dump through the pull
// reader.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "base/hex.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"

namespace kld::engine::testing {

// Hands out a text `chunk` bytes at a time, honouring the bound as the
// session cache reader does.
class ChunkedSource final : public JsonByteSource {
 public:
  ChunkedSource(std::string text, std::size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  std::expected<std::span<const std::uint8_t>, CacheStreamError> next(std::size_t max) override {
    if (bound_ && pos_ >= *bound_) return std::unexpected(CacheStreamError::field_too_large());
    std::size_t n = std::min({chunk_, max, text_.size() - pos_});
    if (bound_) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *bound_ - pos_));
    std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(text_.data()) + pos_,
                                      n);
    pos_ += n;
    return out;
  }
  void set_bound(std::optional<std::uint64_t> end) override { bound_ = end; }

 private:
  std::string text_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  std::optional<std::uint64_t> bound_;
};

// Runs json_oracle.py MODE over the lines (each hex-encoded on the way in).
// An oracle that cannot run, or exits with a failure, fails the test and
// gives no lines.
inline std::vector<std::string> run_oracle(const std::string& mode,
                                           const std::vector<std::string>& lines) {
#ifdef KLD_JSON_ORACLE
  const std::string script = KLD_JSON_ORACLE;
#else
  const char* src = std::getenv("KLD_SOURCE_DIR");
  const std::string script = std::string(src ? src : ".") + "/engine/json/json_oracle.py";
#endif
  char path[] = "/tmp/kld-oracle-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed for the JSON oracle's input";
    return {};
  }
  ::close(fd);
  {
    std::ofstream f(path);
    for (const auto& l : lines) {
      f << kld::base::to_hex(std::span<const std::uint8_t>(
               reinterpret_cast<const std::uint8_t*>(l.data()), l.size()))
        << '\n';
    }
  }
  const std::string cmd = "python3 '" + script + "' " + mode + " '" + path + "'";
  std::vector<std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ::unlink(path);
    ADD_FAILURE() << "could not start the JSON oracle: " << cmd;
    return {};
  }
  std::string cur;
  int c;
  while ((c = std::fgetc(p)) != EOF) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(c));
    }
  }
  const int status = ::pclose(p);
  ::unlink(path);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the JSON oracle failed (status " << status << "): " << cmd;
    return {};
  }
  return out;
}

// Python's compact re-dump of each text ("ok <text>" or "err").
inline std::vector<std::string> python_canonical(const std::vector<std::string>& texts) {
  return run_oracle("validate", texts);
}

// Reads one value and writes it back compactly: keys in text order, numbers
// by their class.
inline std::expected<void, JsonError> dump_value(JsonReader& r, JsonOut& o) {
  auto t = r.peek_token();
  if (!t) return std::unexpected(t.error());
  switch (*t) {
    case JsonToken::Object: {
      if (auto b = r.begin_object(); !b) return b;
      o.raw("{");
      bool first = true;
      for (;;) {
        const bool was_first = first;
        auto k = r.next_key(first);
        if (!k) return std::unexpected(k.error());
        if (!*k) break;
        if (!was_first) o.raw(",");
        o.string(**k).raw(":");
        if (auto v = dump_value(r, o); !v) return v;
      }
      o.raw("}");
      return {};
    }
    case JsonToken::Array: {
      if (auto b = r.begin_array(); !b) return b;
      o.raw("[");
      bool first = true;
      for (;;) {
        const bool was_first = first;
        auto more = r.next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (!was_first) o.raw(",");
        if (auto v = dump_value(r, o); !v) return v;
      }
      o.raw("]");
      return {};
    }
    case JsonToken::String: {
      auto s = r.read_string_view();
      if (!s) return std::unexpected(s.error());
      o.string(*s);
      return {};
    }
    case JsonToken::Number: {
      auto n = r.read_number();
      if (!n) return std::unexpected(n.error());
      if (n->cls == JsonNumber::Class::PosInt) {
        o.u64(n->u);
      } else if (n->cls == JsonNumber::Class::NegInt) {
        o.i64(n->i);
      } else {
        o.f64_or_null(n->f);
      }
      return {};
    }
    case JsonToken::True:
    case JsonToken::False: {
      auto b = r.read_bool();
      if (!b) return std::unexpected(b.error());
      o.boolean(*b);
      return {};
    }
    case JsonToken::Null: {
      if (auto n = r.read_null(); !n) return n;
      o.null();
      return {};
    }
    case JsonToken::End:
      return std::unexpected(r.error(JsonError::Kind::EofValue));
    case JsonToken::Other:
      break;
  }
  return std::unexpected(r.error_taking(JsonError::Kind::ExpectedValue));
}

// The canonical text of a whole document, or the reader's error message.
inline std::expected<std::string, std::string> canonical(JsonReader& r) {
  StringOutput out;
  CacheValueWriter w(out);
  JsonOut o(w);
  auto v = dump_value(r, o);
  if (v) v = r.finish();
  if (!v) return std::unexpected(v.error().message());
  return std::move(out.text());
}

// The compact JSON text of a record, or the error's message.
template <class T>
std::string text_of(const T& v) {
  auto t = json_text([&](JsonOut& o) { write_json(o, v); });
  return t ? *t : "error: " + t.error().message();
}

// Reads a whole text with `reader`: the value, or the error's message.
template <class F>
auto read_all(const std::string& text, F&& reader, std::size_t chunk = 0)
    -> std::expected<typename std::invoke_result_t<F, JsonReader&>::value_type, std::string> {
  auto run = [&](JsonReader& r)
      -> std::expected<typename std::invoke_result_t<F, JsonReader&>::value_type, std::string> {
    auto v = reader(r);
    if (!v) return std::unexpected(v.error().message());
    if (auto f = r.finish(); !f) return std::unexpected(f.error().message());
    return std::move(*v);
  };
  if (chunk == 0) {
    JsonReader r(text);
    return run(r);
  }
  ChunkedSource src(text, chunk);
  JsonReader r(src);
  return run(r);
}

// The error's message without its position, or "ok".
template <class F>
std::string error_of(const std::string& text, F&& reader) {
  auto v = read_all(text, reader);
  if (v) return "ok";
  const std::string& m = v.error();
  const auto at = m.rfind(" at line ");
  return at == std::string::npos ? m : m.substr(0, at);
}

// The record written, re-dumped by Python in its three forms (the first must
// be our very text), and each form read back equal, six bytes at a time.
template <class T, class F>
void expect_forms(const T& v, F&& reader) {
  const std::string text = text_of(v);
  const auto forms = run_oracle("forms", {text});
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_EQ(forms[0], text);
  for (const auto& f : forms) {
    auto back = read_all(f, reader, 6);
    ASSERT_TRUE(back) << f << ": " << back.error();
    EXPECT_EQ(*back, v);
  }
}

}  // namespace kld::engine::testing
