// Golden replies as table rows: each row's text must be the exact bytes,
// and Python's strict reading of them, dumped again compactly with the keys
// in their order, must give those very bytes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/json/json_test_support.h"
#include "engine/json/reply_writer.h"

namespace kld::app::testing {

struct ReplyGolden {
  std::string what;
  engine::ReplyText got;
  std::string text;
};

inline std::string text_or_error(const engine::ReplyText& t) {
  return t ? *t : "error: " + t.error().message();
}

inline void expect_reply_goldens(const std::vector<ReplyGolden>& goldens) {
  std::vector<std::string> texts;
  for (const ReplyGolden& g : goldens) {
    texts.push_back(text_or_error(g.got));
    EXPECT_EQ(texts.back(), g.text) << g.what;
  }
  const auto python = engine::testing::python_canonical(texts);
  ASSERT_EQ(python.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(python[i], "ok " + texts[i]) << goldens[i].what;
  }
}

// The keys of a reply object, in their order, as Python reads them.
inline std::vector<std::string> python_keys(const std::string& text) {
  const auto lines = engine::testing::run_oracle("keys", {text});
  EXPECT_EQ(lines.size(), 1u) << text;
  if (lines.size() != 1) return {};
  std::vector<std::string> keys;
  // The keys are plain ASCII names: ["a","b"].
  std::size_t at = 0;
  while ((at = lines[0].find('"', at)) != std::string::npos) {
    const std::size_t end = lines[0].find('"', at + 1);
    keys.push_back(lines[0].substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return keys;
}

}  // namespace kld::app::testing
