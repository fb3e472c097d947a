// Scan modes: the six texts, their labels and groups, and what is refused.
#include "engine/scan/scan_mode.h"

#include <gtest/gtest.h>

namespace kld::engine {
namespace {

// Codes are written here as bare numbers, so renumbering the enum fails this test even though the
// table itself would follow the change.
TEST(ScanMode, TextsCodesAndLabels) {
  struct Case {
    const char* text;
    std::uint32_t code;
    const char* label;
    bool quick;
  };
  const Case cases[] = {
      {"quick", 2, "Quick \u00b7 Fast metadata", true},
      {"quick-check", 3, "Quick \u00b7 Metadata check", true},
      {"standard", 4, "Deep \u00b7 Standard", false},
      {"smart", 5, "Deep \u00b7 Smart", false},
      {"deep", 6, "Deep Scan", false},
      {"very-deep", 7, "Deep \u00b7 Very deep", false},
  };
  for (const Case& c : cases) {
    auto m = parse_scan_mode(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(static_cast<std::uint32_t>(m->code), c.code);
    EXPECT_EQ(m->parameter, 0u);
    // The optional is compared with the text itself, so a missing value fails just as a wrong one
    // does.
    EXPECT_EQ(scan_mode_text(m->code), c.text);
    EXPECT_EQ(scan_mode_label(m->code), c.label);
    EXPECT_EQ(is_quick_mode(m->code), c.quick);
    EXPECT_EQ(is_deep_mode(m->code), !c.quick);
    EXPECT_FALSE(is_ext_evidence_mode(m->code));
  }
  // The EXT codes belong to one group only and have neither text nor label.
  for (ScanModeCode ext : {ScanModeCode::ExtWholeImage, ScanModeCode::ExtPartition}) {
    EXPECT_TRUE(is_ext_evidence_mode(ext));
    EXPECT_FALSE(is_quick_mode(ext) || is_deep_mode(ext));
    EXPECT_FALSE(scan_mode_text(ext));
    EXPECT_FALSE(scan_mode_label(ext));
  }
}

// Parsing neither trims, folds case nor accepts prefixes: a trailing space or newline, a capital
// or an underscore for the hyphen each makes a text unknown.
TEST(ScanMode, NearMissesAreUnknown) {
  for (const char* bad : {"very_deep", "Quick", "quick ", " deep", "DEEP", "", "quickcheck",
                          "quick-check\n", "deeper", "ext"}) {
    auto m = parse_scan_mode(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error(), "Unknown scan mode");
  }
}

}  // namespace
}  // namespace kld::engine
