/*
 * Checks the name rules and the policy choice against tables of inputs and expected results. Very
 * long names are mostly checked by their properties instead: valid UTF-8, a staged form within 255
 * bytes, and no more cut off than needed. The last two tests work on real files and links in a
 * temporary folder, because the difference between a link and its target only shows there.
 */
#include "engine/output/output_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/utf16.h"
#include "platform/temp_dir_test_support.h"

namespace kld::engine {
namespace {

using kld::platform::testing::TempDir;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), since each character has exactly
// one such byte: "a" followed by C2 A0 is three bytes but two characters.
std::size_t characters(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(output_names, SafeNameTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Several rows sit on the edge of a rule. C2 9F is the last control and is replaced, while C2 A0
  // right after it stays. "COM10" and "auxiliary" only begin like device names. "../../etc/passwd"
  // keeps its leading dots, since only trailing ones are trimmed. The row with a NUL gives its
  // length, because the literal would otherwise end there.
  const Case cases[] = {
      {"photo.jpg", "photo.jpg"},
      {". . ..  .", "recovered"},
      {"", "recovered"},
      {"..", "recovered"},
      {"name. ", "name"},
      {"aux.log", "_aux.log"},
      {"con.txt", "_con.txt"},
      {"CON", "_CON"},
      {"con .txt", "_con .txt"},
      {"CONIN$.dat", "_CONIN$.dat"},
      {"conout$", "_conout$"},
      {"COM0.txt", "_COM0.txt"},
      {"lpt9", "_lpt9"},
      {"lpt\xC2\xB3", "_lpt\xC2\xB3"},
      {"auxiliary.log", "auxiliary.log"},
      {"COM10.txt", "COM10.txt"},
      {"COMA.txt", "COMA.txt"},
      {".con", ".con"},
      {"a/b", "a_b"},
      {"a\\b", "a_b"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {std::string("x\0y", 3), "x_y"},
      {"tab\there\x1f\x7f", "tab_here__"},
      {"c1\xC2\x85\xC2\x9F\xC2\xA0", "c1__\xC2\xA0"},
      {"<>:\"|?*", "_______"},
      {"bad\xFF.jpg", "bad\xEF\xBF\xBD.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_output_name(c.in), c.out) << c.in;
}

TEST(output_names, LongNamesAreCutAtACharacterSoTheLongestStagedNameFits) {
  // 200 ASCII characters: the first 150 stay.
  EXPECT_EQ(safe_output_name(repeat("a", 200)), repeat("a", 150));
  // Replaced characters count toward the 150 just like kept ones.
  EXPECT_EQ(safe_output_name(repeat("*", 200)), repeat("_", 150));
  // 150 CJK characters are 450 bytes: cut whole characters to fit.
  for (const std::string& name :
       {repeat("\xE6\xBC\xA2", 150), repeat("\xF0\x9F\x98\x80", 150),
        "a" + repeat("\xE6\xBC\xA2", 150), "con" + repeat("\xE6\xBC\xA2", 150),
        "con." + repeat("\xE6\xBC\xA2", 150)}) {
    const std::string safe = safe_output_name(name);
    EXPECT_TRUE(kld::base::is_valid_utf8(safe)) << safe;
    // 9999 is the longest number allowed for: 242 bytes, 5 for "_9999" and 8 for ".partial" make
    // exactly 255.
    EXPECT_LE((collision_name(safe, 9999) + ".partial").size(), 255u) << safe;
    // Guards against cutting too much. A cut inside a four-byte character gives up at most three
    // bytes, so these names must still reach at least 238 of the 242 bytes.
    EXPECT_GE(safe.size() + 4, MAX_SAFE_NAME_BYTES) << safe;
    EXPECT_LE(characters(safe), MAX_SAFE_NAME_CHARS);
  }
  // Here the first cut leaves "con." and 79 three-byte characters, 241 bytes. The "_" brings that
  // to 242, which just fits, so the second cut removes nothing.
  EXPECT_EQ(safe_output_name("con." + repeat("\xE6\xBC\xA2", 150)).substr(0, 5), "_con.");
}

TEST(output_names, CollisionNames) {
  struct Case {
    std::string name;
    std::uint32_t i;
    std::string out;
  };
  // "trail." has its last dot at the end, so the extension is "." alone and the number goes in
  // front of it.
  const Case cases[] = {
      {"photo.jpg", 0, "photo.jpg"},
      {"photo.jpg", 1, "photo_1.jpg"},
      {"archive.tar.gz", 2, "archive.tar_2.gz"},
      {".profile", 3, ".profile_3"},
      {"README", 1, "README_1"},
      {"photo.jpg", 9999, "photo_9999.jpg"},
      {"trail.", 4, "trail_4."},
  };
  for (const auto& c : cases) EXPECT_EQ(collision_name(c.name, c.i), c.out) << c.name;
}

TEST(output_names, PolicyTexts) {
  EXPECT_EQ(parse_existing_file_policy("smart"), ExistingFilePolicy::Smart);
  EXPECT_EQ(parse_existing_file_policy("skip"), ExistingFilePolicy::Skip);
  EXPECT_EQ(parse_existing_file_policy("rename"), ExistingFilePolicy::Rename);
  EXPECT_EQ(parse_existing_file_policy("overwrite"), ExistingFilePolicy::Overwrite);
  EXPECT_EQ(parse_existing_file_policy("ask"), ExistingFilePolicy::Ask);
  // Near misses: the match is exact, so other letter case and a trailing blank are refused.
  for (std::string_view bad : {"Smart", "SKIP", "", "smart ", "replace"})
    EXPECT_EQ(parse_existing_file_policy(bad).error(), "Invalid existing file policy") << bad;
}

TEST(output_names, ExistenceNeverFollowsLinks) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  std::filesystem::create_directory(dir / "folder");
  // "gone" is never created, so following this link would report "not found", although the name
  // itself is taken.
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  for (std::string name : {"file", "folder", "dangling", "link"})
    EXPECT_EQ(path_exists(dir / name), true) << name;
  EXPECT_EQ(path_exists(dir / "missing"), false);
  EXPECT_EQ(path_exists(dir / "file/below"), false);  // a file as a folder: nothing there

  auto plain = regular_file_metadata(dir / "file");
  // The first test is for an error, the second for an empty result; both must pass before the
  // stamp is read.
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->size, 1u);
  for (std::string name : {"folder", "dangling", "link", "missing"}) {
    auto m = regular_file_metadata(dir / name);
    // Finding no regular file is a success with an empty stamp, not an error.
    ASSERT_TRUE(m) << name;
    EXPECT_FALSE(m->has_value()) << name;
  }
}

TEST(output_names, ResolvingThePolicy) {
  TempDir dir;
  std::ofstream(dir / "taken.jpg") << "x";
  std::ofstream(dir / "notes.partial") << "x";
  std::vector<std::string> asked;
  // Builds a callback that records the path it is asked about and gives a fixed answer. `asked` is
  // shared by all callbacks and cleared before each case, so its size shows whether the user was
  // asked.
  auto answer = [&](ExistingFilePolicy choice) {
    return [&asked, choice](const std::string& path) {
      asked.push_back(path);
      return choice;
    };
  };
  using P = ExistingFilePolicy;
  struct Case {
    std::string name;
    P policy;
    P choice;  // what the user answers when asked
    P resolved;
    bool asks;
  };
  // The answer for "free.jpg" is Overwrite, yet Smart is expected, which shows that the callback's
  // answer plays no part when the name is free. In the last row the user answers Ask, which has to
  // end as Skip.
  const Case cases[] = {
      {"notes.partial", P::Overwrite, P::Skip, P::Rename, false},
      {"NOTES.PARTIAL", P::Smart, P::Skip, P::Rename, false},
      {"taken.jpg", P::Overwrite, P::Skip, P::Overwrite, false},
      {"taken.jpg", P::Skip, P::Skip, P::Skip, false},
      {"free.jpg", P::Ask, P::Overwrite, P::Smart, false},
      {"taken.jpg", P::Ask, P::Rename, P::Rename, true},
      {"taken.jpg", P::Ask, P::Overwrite, P::Overwrite, true},
      {"taken.jpg", P::Ask, P::Ask, P::Skip, true},
  };
  for (const auto& c : cases) {
    asked.clear();
    auto r = resolve_existing_policy(dir.path(), c.name, c.policy, answer(c.choice));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.resolved) << c.name;
    EXPECT_EQ(asked.size(), c.asks ? 1u : 0u) << c.name;
    if (c.asks) {
      EXPECT_EQ(asked[0], dir / c.name);
    }
  }
  EXPECT_EQ(skip_existing_target(dir.path(), "taken.jpg", P::Skip), true);
  EXPECT_EQ(skip_existing_target(dir.path(), "free.jpg", P::Skip), false);
  // The file exists, but only Skip may lead to skipping.
  EXPECT_EQ(skip_existing_target(dir.path(), "taken.jpg", P::Rename), false);
}

}  // namespace
}  // namespace kld::engine
