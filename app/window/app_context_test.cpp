/*
 * Pins the fixed start-up values of the window: the content security policy, the
 * ApplicationContext with its WindowSettings, and the operations that PermissionSet grants. The
 * tests take default-constructed values or plain call results and compare them largely with
 * literals spelled out here, so a deliberate change of a default has to be made in both places.
 * Two helpers cover what has no literal: the version text is rebuilt from its numbers, and the
 * identifier is checked for its form.
 */
#include "app/window/app_context.h"

#include <gtest/gtest.h>

#include <cctype>

namespace kld::window {
namespace {

std::string fmt_version(const SemanticVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

// Two or more dot-separated labels of letters and digits, each starting with a letter.
bool reverse_domain(std::string_view id) {
  int labels = 0;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing dot still yields a last, empty label: for "a." the
  // second pass starts at 2, equal to the size, and returns false. For "a.b" the passes take "a"
  // and "b", start becomes 4 and the loop ends with two labels.
  while (start <= id.size()) {
    const std::size_t end = std::min(id.find('.', start), id.size());
    const std::string_view label = id.substr(start, end - start);
    // The cast matters because isalpha is undefined for negative char values other than EOF.
    if (label.empty() || !std::isalpha(static_cast<unsigned char>(label[0]))) return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    ++labels;
    start = end + 1;
  }
  return labels >= 2;
}

TEST(AppContext, PolicyIsTheTwelveDirectivesInOrder) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob: data:; "
            "worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
            "connect-src 'none'; font-src 'self'; object-src 'none'; base-uri 'none'; "
            "frame-src 'none'; form-action 'none'");
  const std::vector<std::string> hashes{"'sha256-a'", "'sha256-b'"};
  const std::string page = page_policy(hashes);
  // Including the neighbouring separators in the search shows that the hashes follow 'self' in the
  // given order and that nothing else landed in the directive.
  EXPECT_NE(page.find("; script-src 'self' 'sha256-a' 'sha256-b'; connect-src"), std::string::npos)
      << page;
  EXPECT_NE(page.find("style-src 'self' 'unsafe-inline';"), std::string::npos) << page;
}

TEST(AppContext, OneFramelessTransparentWindowOfFixedSizes) {
  const ApplicationContext context;
  EXPECT_EQ(context.product_name, "Keldara");
  EXPECT_EQ(context.version.text(), fmt_version(context.version));
  EXPECT_TRUE(reverse_domain(context.identifier)) << context.identifier;
  EXPECT_TRUE(context.author.empty());
  EXPECT_TRUE(context.description.empty());
  const WindowSettings& w = context.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Keldara");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.inner_size, (LogicalSize{1440, 940}));
  EXPECT_EQ(w.min_inner_size, (LogicalSize{980, 650}));
  EXPECT_FALSE(w.max_size);
  EXPECT_FALSE(w.native_frame);
  EXPECT_TRUE(w.transparent);
  EXPECT_TRUE(w.centred && w.resizable && w.maximisable && w.minimisable && w.visible);
  EXPECT_FALSE(w.maximised || w.fullscreen || w.zoom_keys || w.file_drops);
  EXPECT_EQ(context.permissions.name, "main-window");
}

TEST(AppContext, PermissionSetGrantsEightOperationsToTheMainWindowsOwnPage) {
  const PermissionSet set;
  const std::pair<std::string_view, std::optional<WindowOperation>> cases[] = {
      {"dialog.open", WindowOperation::DialogOpen},
      {"event.listen", WindowOperation::EventListen},
      {"event.unlisten", WindowOperation::EventUnlisten},
      {"window.minimize", WindowOperation::Minimize},
      {"window.toggle_maximize", WindowOperation::ToggleMaximize},
      {"window.is_maximized", WindowOperation::IsMaximized},
      {"window.start_dragging", WindowOperation::StartDragging},
      {"window.internal_toggle_maximize", WindowOperation::InternalToggleMaximize},
      {"window.close", std::nullopt},
      {"window.set_title", std::nullopt},
      {"window.hide", std::nullopt},
      {"dialog.message", std::nullopt},
      {"dialog.save", std::nullopt},
      {"event.emit", std::nullopt},
      {"", std::nullopt},
      {"WINDOW.MINIMIZE", std::nullopt},
  };
  // For a refused operation the three checks inside expect the same nullopt; they tell something
  // new for the granted ones, where both the window label and the origin have to match.
  for (const auto& [op, expected] : cases) {
    EXPECT_EQ(set.check(op, "main", PAGE_ORIGIN), expected) << op;
    // Another window or another page gets nothing.
    EXPECT_EQ(set.check(op, "other", PAGE_ORIGIN), std::nullopt) << op;
    EXPECT_EQ(set.check(op, "main", "http://127.0.0.1:8080"), std::nullopt) << op;
    EXPECT_EQ(set.check(op, "main", "file://"), std::nullopt) << op;
  }
}

}  // namespace
}  // namespace kld::window
