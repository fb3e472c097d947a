/*
 * Fills in the version from the build's macros, checks page calls against the granted operations
 * and joins the directives into the policy text.
 */
#include "app/window/app_context.h"

#include <fmt/format.h>

namespace kld::window {

#ifndef KLD_VERSION_MAJOR
#error "the build passes the program's version"
#endif

std::string SemanticVersion::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

ApplicationContext::ApplicationContext()
    : version{KLD_VERSION_MAJOR, KLD_VERSION_MINOR, KLD_VERSION_PATCH} {}

std::optional<WindowOperation> PermissionSet::check(std::string_view operation,
                                                    std::string_view label,
                                                    std::string_view page_origin) const {
  if (label != window_label || page_origin != PAGE_ORIGIN) return std::nullopt;
  for (const auto& entry : granted) {
    if (entry.name == operation) return entry.operation;
  }
  return std::nullopt;
}

std::string page_policy(std::span<const std::string> script_hashes) {
  std::string text;
  for (const auto& directive : POLICY_DIRECTIVES) {
    if (!text.empty()) text += "; ";
    text += directive.name;
    text += ' ';
    text += directive.sources;
    if (directive.name == "script-src") {
      // Hashes go in unchanged and must bring their own quotes: 'sha256-x' gives "script-src
      // 'self' 'sha256-x'".
      for (const auto& hash : script_hashes) {
        text += ' ';
        text += hash;
      }
    }
  }
  return text;
}

std::string content_security_policy() { return page_policy({}); }

}  // namespace kld::window
