/*
 * Runs the search, staging and publishing against real files in temporary folders, checking both
 * the returned paths and what is left on disk. The search tests cover which candidates are
 * skipped, hashed or end the walk. The staging tests cover the names chosen per policy, the
 * refusals and the end of the numbering. The publishing tests change the destination between
 * staging and publishing, then check that the partial and the other file both survive the refusal.
 */
#include "engine/output/staged_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/output/output_test_support.h"
#include "platform/temp_dir_test_support.h"

namespace kld::engine {
namespace {

using kld::platform::testing::TempDir;
using testing::BytesStream;
using testing::read_text;
using testing::write_text;

using P = ExistingFilePolicy;

// The default source raises no aliasing refusal, so tests that need one, or a scanned image, build
// their own. Each test gets a new fixture object and with it a folder of its own.
class output_names_staging : public ::testing::Test {
 protected:
  OutputSource source = testing::unaliased_source();
  TempDir dir;
};

// The wanted content is 19 bytes. The first file has 23 and photo_2.jpg has 5, so both drop out on
// length; photo_1.jpg has 19 and is ruled out only by its digest. Reaching photo_3.jpg thus needs
// the content's digest twice from a stream that is read once.
TEST_F(output_names_staging, SmartFindsTheIdenticalCollisionName) {
  const std::string want = "the recovered bytes";
  write_text(dir / "photo.jpg", "other bytes of same len");
  write_text(dir / "photo_1.jpg", "the recovered bytez");  // same size, other bytes
  write_text(dir / "photo_2.jpg", "short");
  write_text(dir / "photo_3.jpg", want);
  BytesStream stream(want);
  auto found = find_identical_existing(dir.path(), "photo.jpg", want.size(), source, stream);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->path, dir / "photo_3.jpg");
  EXPECT_TRUE(found->stream_read);
}

// In the first half photo_1.jpg is free with no partial beside it, so the walk ends there and the
// match at photo_3.jpg stays unseen.
TEST_F(output_names_staging, SmartSearchStopsAtTheFirstFreeName) {
  const std::string want = "the recovered bytes";
  write_text(dir / "photo.jpg", "other");
  write_text(dir / "photo_3.jpg", want);
  BytesStream stream(want);
  auto found = find_identical_existing(dir.path(), "photo.jpg", want.size(), source, stream);
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(found->path);
  EXPECT_FALSE(found->stream_read);  // photo.jpg differs in size; photo_3.jpg never compared

  // A partial left at the free name keeps the search going.
  write_text(dir / "photo_1.jpg.partial", "");
  write_text(dir / "photo_2.jpg", want);
  BytesStream again(want);
  found = find_identical_existing(dir.path(), "photo.jpg", want.size(), source, again);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->path, dir / "photo_2.jpg");
}

// The link leads to a file with exactly the wanted bytes, yet it must not count, since links are
// not followed. The folder a_1.bin is passed over too, and the free name a_2.bin then ends the
// search without a result.
TEST_F(output_names_staging, SmartNeverTakesALinkOrFolderAsTheDuplicate) {
  const std::string want = "content";
  write_text(dir / "real.bin", want);
  std::filesystem::create_symlink(dir / "real.bin", dir / "a.bin");
  std::filesystem::create_directory(dir / "a_1.bin");
  BytesStream stream(want);
  auto found = find_identical_existing(dir.path(), "a.bin", want.size(), source, stream);
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(found->path);
}

TEST_F(output_names_staging, SmartSearchErrors) {
  write_text(dir / "photo.jpg", "0123456789");
  // A stream that fails (or ends early) while it is hashed ends the search.
  BytesStream short_stream("01234");
  // The existing file is 10 bytes long, as the size passed in claims, so it is hashed and the
  // stream is then asked for 10 bytes. It holds only 5, and that failure is an error rather than a
  // plain "no match".
  auto r = find_identical_existing(dir.path(), "photo.jpg", 10, source, short_stream);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Short read during duplicate comparison");
  // The aliasing refusal of a candidate file is the search's answer.
  OutputSource refusing = testing::refusing_source(
      dir / "photo.jpg", "Refusing to replace the VHD source backing file");
  BytesStream stream("0123456789");
  // This stream would match the file in full, so the refusal has to come before the comparison for
  // this result.
  r = find_identical_existing(dir.path(), "photo.jpg", 10, refusing, stream);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Refusing to replace the VHD source backing file");
}

// Since photo_1.jpg is taken in every case, a taken target pushes the partial to number 2. The
// last row is the one where partial and final name differ: the partial is numbered, but publishing
// goes to the original name.
TEST_F(output_names_staging, StagingNamesPerPolicy) {
  struct Case {
    P policy;
    bool target_taken;
    std::string partial;
    std::string final_name;
    bool replaces;
  };
  const Case cases[] = {
      {P::Smart, false, "photo.jpg.partial", "photo.jpg", false},
      {P::Smart, true, "photo_2.jpg.partial", "photo_2.jpg", false},
      {P::Rename, false, "photo.jpg.partial", "photo.jpg", false},
      {P::Rename, true, "photo_2.jpg.partial", "photo_2.jpg", false},
      {P::Overwrite, false, "photo.jpg.partial", "photo.jpg", false},
      {P::Overwrite, true, "photo_2.jpg.partial", "photo.jpg", true},
  };
  for (const auto& c : cases) {
    // A fresh folder per case keeps one case's partial from shifting the names of the next.
    TempDir d;
    if (c.target_taken) write_text(d / "photo.jpg", "old");
    write_text(d / "photo_1.jpg", "taken");
    auto staged = stage_partial_output(d.path(), "photo.jpg", c.policy, source);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->partial_path, d / c.partial);
    EXPECT_EQ(staged->final_path, d / c.final_name);
    EXPECT_EQ(staged->requested_path, d / "photo.jpg");
    // The stamp is present only when publishing is meant to replace a file; callers pass it on as
    // it is.
    EXPECT_EQ(staged->existing.has_value(), c.replaces);
    EXPECT_TRUE(staged->handle);
    // Created new and empty; nothing existing was opened or changed.
    EXPECT_EQ(read_text(d / c.partial), "");
    if (c.target_taken) {
      EXPECT_EQ(read_text(d / "photo.jpg"), "old");
    }
  }
}

TEST_F(output_names_staging, StagingRefusals) {
  // A folder and a symlink both exist but are not regular files, so Overwrite must refuse them,
  // even though the link's target is an ordinary file.
  std::filesystem::create_directory(dir / "folder.jpg");
  auto r = stage_partial_output(dir.path(), "folder.jpg", P::Overwrite, source);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Refusing to overwrite a directory, link or reparse point");
  write_text(dir / "real.jpg", "x");
  std::filesystem::create_symlink(dir / "real.jpg", dir / "link.jpg");
  r = stage_partial_output(dir.path(), "link.jpg", P::Overwrite, source);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Refusing to overwrite a directory, link or reparse point");

  // The scanned image itself, by its path or through a hard link.
  write_text(dir / "disk.img", "image");
  ::link((dir / "disk.img").c_str(), (dir / "hard.img").c_str());
  OutputSource image = testing::unaliased_source(dir / "disk.img", /*image=*/true);
  for (std::string name : {"disk.img", "hard.img"}) {
    r = stage_partial_output(dir.path(), name, P::Overwrite, image);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Refusing to replace the source image") << name;
  }
  OutputSource refusing =
      testing::refusing_source(dir / "new.jpg", "Output aliases virtual partition backing");
  // The aliasing question is put before anything is created, which the check for a missing partial
  // confirms.
  r = stage_partial_output(dir.path(), "new.jpg", P::Smart, refusing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Output aliases virtual partition backing");
  EXPECT_FALSE(std::filesystem::exists(dir / "new.jpg.partial"));
}

// Fills the numbers 0 to 9998, which leaves 9999 as the last one staging tries. It also shows that
// the shortened name leaves room for the longest suffix, as creating that partial would otherwise
// fail.
TEST_F(output_names_staging, CollisionsRunUpToTheLastNameWithTheLongestSafeName) {
  // The longest name a hostile 150-character CJK name becomes still fits
  // with "_9999.partial".
  std::string cjk;
  // Three bytes each make 450 bytes, well past the 255 that common Linux file systems allow for a
  // name, so safe_output_name has to shorten it.
  for (int i = 0; i < 150; ++i) cjk += "\xE6\xBC\xA2";
  const std::string name = safe_output_name(cjk + ".jpg");
  for (std::uint32_t i = 0; i < STAGING_NAMES - 1; ++i)
    write_text(dir / collision_name(name, i), "");
  auto staged = stage_partial_output(dir.path(), name, P::Smart, source);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->final_path, dir / collision_name(name, 9999));
  EXPECT_EQ(staged->partial_path, dir / (collision_name(name, 9999) + ".partial"));
  // That partial now holds the last name.
  auto none = stage_partial_output(dir.path(), name, P::Smart, source);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Too many output filename collisions");
}

TEST_F(output_names_staging, PublishingOntoAFreeNameNeverReplaces) {
  auto staged = stage_partial_output(dir.path(), "a.txt", P::Smart, source);
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_EQ(::write(staged->handle.get(), "new", 3), 3);
  // Another writer takes the name after staging.
  write_text(dir / "a.txt", "theirs");
  // No stamp is passed, so the rename must fail on the taken name instead of replacing it.
  auto r = publish_staged_output(staged->partial_path, staged->final_path, std::nullopt, source);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Cannot publish output: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with("; partial retained")) << r.error();
  EXPECT_EQ(read_text(dir / "a.txt"), "theirs");
  EXPECT_EQ(read_text(staged->partial_path), "new");

  // The failed attempt left the partial usable, so the same call succeeds once the name is free
  // again.
  std::filesystem::remove(dir / "a.txt");
  r = publish_staged_output(staged->partial_path, staged->final_path, std::nullopt, source);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(dir / "a.txt"), "new");
  EXPECT_FALSE(std::filesystem::exists(staged->partial_path));
}

// Equal size and bytes are not enough to allow a replacement: a new last-write time alone makes
// the stamp differ.
TEST_F(output_names_staging, ReplacingChecksTheStampAgain) {
  write_text(dir / "a.txt", "old");
  auto staged = stage_partial_output(dir.path(), "a.txt", P::Overwrite, source);
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_TRUE(staged->existing);
  ASSERT_EQ(::write(staged->handle.get(), "new", 3), 3);
  // The existing file's last-write time changes (the same size and bytes).
  const std::string touch = "touch -d '2001-02-03 04:05:06' '" + (dir / "a.txt") + "'";
  ASSERT_EQ(std::system(touch.c_str()), 0);
  auto r =
      publish_staged_output(staged->partial_path, staged->final_path, staged->existing, source);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Existing destination changed; verified partial retained");
  EXPECT_EQ(read_text(dir / "a.txt"), "old");
  EXPECT_EQ(read_text(staged->partial_path), "new");

  // Unchanged since staging: replaced by the one rename.
  auto again = stage_partial_output(dir.path(), "a.txt", P::Overwrite, source);
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(::write(again->handle.get(), "newer", 5), 5);
  r = publish_staged_output(again->partial_path, again->final_path, again->existing, source);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(dir / "a.txt"), "newer");
  EXPECT_EQ(read_text(staged->partial_path), "new");  // the earlier partial stays
}

}  // namespace
}  // namespace kld::engine
