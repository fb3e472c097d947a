/*
 * Holds the path rules to tables of inputs and exact messages, so a changed wording fails here as
 * well as a changed rule. Most tables carry the text "ok" or the error message as the expected
 * outcome, which lets accepted and refused inputs share one loop. The limits are tried on both
 * sides of their edge, in UTF-16 units and not in bytes.
 */
#include "engine/source_records/canonical_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kld::engine {
namespace {

// Ends the root and every name with "|" so that the split itself is visible: "/a//b/" becomes
// "/|a|b|". A failure becomes its message.
std::string outcome(const std::expected<CanonicalPath, PathRuleError>& r) {
  if (!r) return r.error().message();
  std::string out = r->root + "|";
  for (const auto& c : r->components) out += c + "|";
  return out;
}

TEST(CanonicalPath, SplitsAbsolutePathsAndRefusesTheRest) {
  // The paths are std::string so that one can hold a NUL. That row gives its length, 6, because
  // the literal would otherwise stop after "/a/b". Backslashes and colons are plain characters of
  // a name, so the drive path fails for its missing leading "/".
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"/", "/|"},
      {"/a", "/|a|"},
      {"/a//b/", "/|a|b|"},
      {"/a/./b", "/|a|b|"},
      {"/a/../b", "Unsafe split RAW path component"},
      {"/..", "Unsafe split RAW path component"},
      {"relative/file", "Split RAW requires an absolute local drive path"},
      {"", "Split RAW requires an absolute local drive path"},
      {"C:\\Images\\disk.E01", "Split RAW requires an absolute local drive path"},
      {"/a\\b", "/|a\\b|"},
      {"/a/b:c", "/|a|b:c|"},
      {"/a/con.txt", "/|a|con.txt|"},
      {std::string("/a/b\0c", 6), "Unsafe split RAW path component"},
      {std::string("/a/\xff"), "Split RAW path exceeds length limit or is not Unicode"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(check_canonical_path(c.path)), c.expected) << c.path;
  // The results are used without a check, which is fine for these two inputs because the table
  // above already expects them to pass.
  EXPECT_EQ(check_canonical_path("/a//b/")->joined(), "/a/b");
  EXPECT_EQ(check_canonical_path("/")->joined(), "/");
}

// A path a command is given is judged only for where it leads: it must be
// absolute and hold no ".." step. The names themselves, their length and
// their text are left to whatever then opens or makes the file.
TEST(CanonicalPath, GivenPathsMustBeAbsoluteWithoutParentSteps) {
  // Just the exact name ".." is a parent step, so "...", "..x" and "x.." pass. The name of 300
  // units and the invalid byte 0xFF pass here too, though check_canonical_path refuses both.
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"/", "ok"},
      {"/srv/out", "ok"},
      {"/srv//out/./x/", "ok"},
      {"/srv/...", "ok"},
      {"/srv/..x/x..", "ok"},
      {"/srv/" + std::string(300, 'n'), "ok"},
      {"/srv/\xff", "ok"},
      {"out", "Split RAW requires an absolute local drive path"},
      {"./out", "Split RAW requires an absolute local drive path"},
      {"../out", "Split RAW requires an absolute local drive path"},
      {"", "Split RAW requires an absolute local drive path"},
      {" /srv", "Split RAW requires an absolute local drive path"},
      {"~/out", "Split RAW requires an absolute local drive path"},
      {"/srv/sub/../out", "Unsafe split RAW path component"},
      {"/srv/..", "Unsafe split RAW path component"},
      {"/srv/../", "Unsafe split RAW path component"},
      {"/..", "Unsafe split RAW path component"},
      {"/srv//..//out", "Unsafe split RAW path component"},
  };
  for (const auto& c : cases) {
    auto r = check_given_path(c.path);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected) << c.path;
  }
}

TEST(CanonicalPath, LengthAndDepthLimitsCountUtf16Units) {
  // One character above U+FFFF counts two units.
  EXPECT_EQ(utf16_units("a\xC3\xA9\xF0\x9F\x98\x80"), 4u);
  const std::string name255(255, 'n');
  const std::string name256(256, 'n');
  EXPECT_TRUE(check_canonical_path("/" + name255));
  EXPECT_EQ(outcome(check_canonical_path("/" + name256)),
            "Split RAW path component or depth exceeds limit");
  // 127 four-byte characters plus one more unit: 255 units, 509 bytes.
  std::string wide;
  for (int i = 0; i < 127; ++i) wide += "\xF0\x9F\x98\x80";
  // 127 * 2 + 1 = 255 units fit exactly, and the added "y" makes 256. A limit counted in bytes
  // would have refused the 509 bytes of the first.
  EXPECT_TRUE(check_canonical_path("/" + wide + "x"));
  EXPECT_FALSE(check_canonical_path("/" + wide + "xy"));

  std::string deep;
  // Each "/d" adds one name, so this is the deepest path allowed and one more step is refused.
  for (int i = 0; i < 256; ++i) deep += "/d";
  EXPECT_EQ(check_canonical_path(deep)->components.size(), 256u);
  EXPECT_EQ(outcome(check_canonical_path(deep + "/d")),
            "Split RAW path component or depth exceeds limit");

  std::string long_path;
  while (long_path.size() < 32'767) long_path += "/" + std::string(200, 'p');
  // Each step adds 201 units, so 164 names are needed to reach the limit. That stays under 256
  // names, and each name under 255 units, so the path length alone decides.
  long_path.resize(32'767);
  // A cut that fell right after a separator would leave an empty last name, so the end is made
  // part of a name.
  if (long_path.back() == '/') long_path.back() = 'p';
  EXPECT_NE(outcome(check_canonical_path(long_path)),
            "Split RAW path exceeds length limit or is not Unicode");
  EXPECT_EQ(outcome(check_canonical_path(long_path + "p")),
            "Split RAW path exceeds length limit or is not Unicode");
}

// Any name this system can hold is accepted, also names other systems
// reserve or cannot hold; only what cannot name a file here is refused.
TEST(CanonicalPath, ComponentRules) {
  // The row with U+0085 is split into two literals because a \x escape takes in every hex digit
  // that follows, and "b" is one. In the last row 0x28 is not a continuation byte, so the text is
  // not valid UTF-8.
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"aux", "ok"},
      {"CON.txt", "ok"},
      {"con", "ok"},
      {"COM\xC2\xB9", "ok"},
      {"a:b", "ok"},
      {"x?y", "ok"},
      {"back\\slash", "ok"},
      {"\"q\"", "ok"},
      {"<a|b*>", "ok"},
      {"name.", "ok"},
      {"name ", "ok"},
      {"tab\there", "ok"},
      {"a\xC2\x85"
       "b",
       "ok"},  // U+0085
      {".hidden", "ok"},
      {"backup 12:00.E01", "ok"},
      {"", "Unsafe split RAW path component"},
      {".", "Unsafe split RAW path component"},
      {"..", "Unsafe split RAW path component"},
      {std::string("a\0b", 3), "Unsafe split RAW path component"},
      {"a/b", "Unsafe split RAW path component"},
      {"\xC3\x28", "Split RAW requires valid Unicode paths"},
  };
  for (const auto& c : cases) {
    auto r = check_path_component(c.name);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected) << c.name;
  }
  EXPECT_FALSE(path_component_too_long(std::vector<std::string>{std::string(255, 'a')}));
  EXPECT_TRUE(path_component_too_long(std::vector<std::string>{"a", std::string(256, 'a')}));
  // Invalid text counts as too long, since its units cannot be counted.
  EXPECT_TRUE(path_component_too_long(std::vector<std::string>{"\xff"}));
}

TEST(CanonicalPath, VolumeTextOfADirectory) {
  const std::string guid = "12345678-1234-1234-1234-1234567890AB";
  auto v = volume_guid_path("Volume{" + guid + "}/dir/sub");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "Volume{" + guid + "}");
  // 7 characters of prefix, 36 of GUID and the closing brace. The slash is not part of the result.
  EXPECT_EQ(volume_guid_path("Volume{" + guid + "}/")->size(), 44u);
  // The first two GUIDs have 35 characters, one for a missing digit and one for a missing hyphen.
  // The third has the right length but holds a "G". The last three lack the prefix or the "}/" and
  // so fail before any digit is looked at.
  const struct {
    std::string text;
    std::string expected;
  } bad[] = {
      {"Volume{12345678-1234-1234-1234-1234567890A}/dir", "Invalid Split RAW volume GUID"},
      {"Volume{12345678-1234-12341234-1234567890AB}/dir", "Invalid Split RAW volume GUID"},
      {"Volume{12345678-1234-1234-1234-1234567890AG}/dir", "Invalid Split RAW volume GUID"},
      {"Volume{" + guid + "}", "Split RAW volume GUID is unavailable"},
      {"/srv/dir", "Split RAW volume GUID is unavailable"},
      {"Volume{", "Split RAW volume GUID is unavailable"},
  };
  // error() is read without a check, so every row of the table must be one that fails.
  for (const auto& c : bad) EXPECT_EQ(volume_guid_path(c.text).error().message(), c.expected);
}

TEST(CanonicalPath, PathEqualityAndExtensions) {
  EXPECT_TRUE(paths_equal("/a/b", "/a/b"));
  EXPECT_TRUE(paths_equal("/a//b/", "/a/./b"));
  // The names are the same, and the leading slash alone makes the difference.
  EXPECT_FALSE(paths_equal("/a/b", "a/b"));
  EXPECT_FALSE(paths_equal("/a/B", "/a/b"));
  EXPECT_EQ(path_file_name("/srv/disk.img"), "disk.img");
  EXPECT_EQ(path_file_name("/"), "");
  EXPECT_EQ(file_name_extension("disk.IMG"), "IMG");
  // The last dot counts, so just the outer extension is returned.
  EXPECT_EQ(file_name_extension("disk.img.gz"), "gz");
  EXPECT_EQ(file_name_extension(".img"), std::nullopt);
  EXPECT_EQ(file_name_extension("disk"), std::nullopt);
  EXPECT_EQ(file_name_extension(".."), std::nullopt);
}

TEST(CachePredicates, RawExtensionsIgnoreAsciiCaseOnly) {
  // The answer is the spelling from the list, not the one asked for.
  EXPECT_EQ(find_name_ignore_ascii_case(RAW_IMAGE_EXTENSIONS, "RAW"), "raw");
  EXPECT_EQ(find_name_ignore_ascii_case(RAW_IMAGE_EXTENSIONS, "Img"), "img");
  EXPECT_EQ(find_name_ignore_ascii_case(RAW_IMAGE_EXTENSIONS, "dD"), "dd");
  // The trailing space makes the length 4, which no listed name has. "ima" does match "img" in
  // length and differs in the last two letters, so it reaches the comparison by character.
  EXPECT_EQ(find_name_ignore_ascii_case(RAW_IMAGE_EXTENSIONS, "raw "), std::nullopt);
  EXPECT_EQ(find_name_ignore_ascii_case(RAW_IMAGE_EXTENSIONS, "ima"), std::nullopt);
  EXPECT_EQ(find_name_ignore_ascii_case(RAW_IMAGE_EXTENSIONS, ""), std::nullopt);
}

}  // namespace
}  // namespace kld::engine
