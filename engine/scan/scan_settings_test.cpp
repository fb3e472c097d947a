// Scan settings: format aliases against the built-in signature table, the
// default selection, the two refusal texts and the profile rows.
#include "engine/scan/scan_settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zephrin/carve/signature.h"
#include "zephrin/carve/signature_index.h"

namespace kld::engine {
namespace {

// A refusal is recorded as a test failure and turned into an empty list, so the caller's own
// comparison still runs without touching a missing index.
std::vector<std::string> selected_ids(const ScanSettings& s) {
  auto index = select_scan_signatures(s);
  EXPECT_TRUE(index) << (index ? "" : index.error());
  return index ? zephrin::carve::signature_ids(index->signatures) : std::vector<std::string>{};
}

ScanSettings with_formats(std::vector<std::string> formats) {
  ScanSettings s;
  s.formats = std::move(formats);
  return s;
}

TEST(ScanSettings, AliasesExpandIntoTheirSignatures) {
  struct Case {
    std::vector<std::string> formats;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {{"photoshop"}, {"psd", "psb"}},     {{"rar"}, {"rar4", "rar5"}},
      {{"dxf"}, {"dxf-lf", "dxf-crlf"}},   {{"tiff"}, {"tiff-le", "tiff-be"}},
      {{"mpeg-ts"}, {"ts-pat", "ts-sdt"}}, {{"jpeg", "psd"}, {"jpeg", "psd"}},
  };
  for (const Case& c : cases) {
    // The expansion is compared in order, while the selection below is sorted on both sides first,
    // so only its set of ids is held, not the order in which select_scan_signatures lists them.
    EXPECT_EQ(expand_format_aliases(c.formats), c.ids) << c.formats.front();
    auto got = selected_ids(with_formats(c.formats));
    auto want = c.ids;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.formats.front();
  }
  // An alias can share its name with one of its own signatures: mp3 expands to seven ids, led by
  // mp3 itself.
  const auto mp3 = expand_format_aliases({"mp3"});
  ASSERT_EQ(mp3.size(), 7u);
  EXPECT_EQ(mp3.front(), "mp3");
  EXPECT_EQ(selected_ids(with_formats({"mp3"})).size(), 7u);
}

TEST(ScanSettings, UnknownFormatNamesEveryKnownSignature) {
  const auto table = zephrin::carve::build_signature_table();
  const auto known = zephrin::carve::signature_ids(table);
  // The count is pinned on purpose: a signature added to the table has to be counted here, and in
  // the 14 of the default selection if it belongs there.
  ASSERT_EQ(known.size(), 34u);
  const std::string list = fmt::format("{}", fmt::join(known, ", "));
  // Names must match exactly, with no case folding or trimming: "Photoshop" differs from the alias
  // photoshop by one capital, " psd" from psd by a space. The valid "psd" put ahead of each shows
  // that the message names the entry that failed, not the first one.
  for (const std::string& bad : {std::string("Photoshop"), std::string(""), std::string(" psd")}) {
    auto r = select_scan_signatures(with_formats({"psd", bad}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown signature " + bad + "; known: " + list);
    EXPECT_EQ(parse_scan_settings(with_formats({bad})).error(), r.error());
  }
  // The format is checked before the profile.
  ScanSettings both = with_formats({"Photoshop"});
  both.performance_profile = "Fast";
  EXPECT_TRUE(parse_scan_settings(both).error().starts_with("unknown signature Photoshop;"));
}

TEST(ScanSettings, DefaultSelectionIsTheUnstructuredSignatures) {
  const auto ids = selected_ids(ScanSettings{});
  std::vector<std::string> low_kinds;
  for (const auto& s : zephrin::carve::build_signature_table()) {
    // This relies on the numeric order of the validator enumeration, so an enumerator inserted at
    // or below 11 changes which ids are expected.
    if (static_cast<int>(s.validator) <= 11) low_kinds.push_back(s.id);
    if (s.structured()) {
      EXPECT_EQ(std::count(ids.begin(), ids.end(), s.id), 0) << s.id;
    }
  }
  // Neither side is sorted, so the default selection must also keep the order of the signature
  // table.
  EXPECT_EQ(ids, low_kinds);
  EXPECT_EQ(ids.size(), 14u);
}

TEST(ScanSettings, ProfilesValidateAndResolve) {
  for (const char* ok : {"fast", "balanced", "gentle"}) {
    ScanSettings s;
    s.performance_profile = ok;
    EXPECT_TRUE(parse_scan_settings(s)) << ok;
  }
  for (const char* bad : {"Fast", "", "fast ", "turbo"}) {
    ScanSettings s;
    s.performance_profile = bad;
    EXPECT_EQ(parse_scan_settings(s).error(), "Unknown performance profile") << bad;
  }
  constexpr std::uint64_t MIB = 1'048'576;
  struct Case {
    const char* profile;
    std::uint64_t processors;
    ProfileLimits limits;
  };
  // The middle number follows the processor count within the bounds of the profile: fast turns 0
  // into 2, keeps 12 and cuts 64 to 16, while balanced cuts 64 to 8. The name is not validated at
  // this point, so "whatever" gets the balanced sizes.
  const std::vector<Case> cases = {
      {"fast", 0, {16 * MIB, 2, 128 * MIB}},   {"fast", 12, {16 * MIB, 12, 128 * MIB}},
      {"fast", 64, {16 * MIB, 16, 128 * MIB}}, {"balanced", 0, {8 * MIB, 2, 64 * MIB}},
      {"balanced", 4, {8 * MIB, 4, 64 * MIB}}, {"balanced", 64, {8 * MIB, 8, 64 * MIB}},
      {"gentle", 64, {4 * MIB, 2, 32 * MIB}},  {"whatever", 3, {8 * MIB, 3, 64 * MIB}},
  };
  for (const Case& c : cases) {
    ScanSettings s;
    s.performance_profile = c.profile;
    EXPECT_EQ(resolve_performance_profile(s, c.processors), c.limits)
        << c.profile << " " << c.processors;
  }
  // No processor count is given here, so only a lower bound can be asserted.
  EXPECT_GE(resolve_performance_profile(ScanSettings{}).workers, 1u);
}

TEST(ScanSettings, DefaultSettingsAreFreshAndValid) {
  const ScanSettings d = default_scan_settings();
  EXPECT_TRUE(d.formats.empty());
  EXPECT_EQ(d.performance_profile, "balanced");
  EXPECT_FALSE(d.checkpoint);
  EXPECT_FALSE(d.reuse_metadata);
  EXPECT_FALSE(d.usn_journal);
  EXPECT_TRUE(parse_scan_settings(d));
}

}  // namespace
}  // namespace kld::engine
