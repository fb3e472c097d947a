// Helpers of the JSON and record tests: the Python reference, reading and
// writing whole texts, and the byte source and canonical re-dump of
// json_walk_test_support.h.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "base/hex.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_walk_test_support.h"
#include "engine/json/json_writer.h"

namespace kld::engine::testing {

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
  return with_reader(text, chunk, run);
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
