#include "engine/ext/review/ext_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/digest.h"
#include "base/hex.h"
#include "engine/ext/review/ext_output_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::DESTINATION_DISK;
using testing::ExtOutputFolders;
using testing::read_bytes;
using testing::SOURCE_DISK;
using testing::write_bytes;

namespace fs = std::filesystem;

const DiskSet DESTINATION{DESTINATION_DISK};

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xFF);
  return v;
}

// An image in the source folder and the place of "out.bin" beside it.
std::expected<ExtOutputLocation, std::string> prepared(const ExtOutputFolders& f) {
  f.write_image(pattern(4096));
  auto spec = f.source_spec();
  if (!spec) return std::unexpected(spec.error());
  return prepare_ext_output(*spec, f.destination("out.bin"), DESTINATION, {}, f.topology());
}

TEST(ExtPublication, WritesReadsBackAndRenamesWithoutAPartialLeft) {
  for (std::size_t size :
       {std::size_t{1}, std::size_t{65'536}, std::size_t{65'537}, std::size_t{3 * 65'536 + 5}}) {
    ExtOutputFolders f;
    auto location = prepared(f);
    ASSERT_TRUE(location) << location.error();
    const auto bytes = pattern(size);
    auto published = publish_ext_output(*location, bytes, DESTINATION, {}, f.topology());
    ASSERT_TRUE(published) << size << ": " << published.error();
    EXPECT_EQ(published->final_path, f.destination("out.bin"));
    EXPECT_EQ(read_bytes(f.destination("out.bin")), bytes) << size;
    EXPECT_EQ(published->sha256, kld::base::sha256_hex(bytes));
    EXPECT_FALSE(fs::exists(f.destination("out.bin.partial"))) << size;
    struct stat st {};
    ASSERT_EQ(::stat(f.destination("out.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
  }
}

TEST(ExtPublication, RefusesTheSourceDiskBeforeOpeningAnything) {
  ExtOutputFolders f;
  f.write_image(pattern(4096));
  auto spec = f.source_spec();
  ASSERT_TRUE(spec) << spec.error();
  SourceSpec unreserved = *spec;
  unreserved.disks.reset();
  struct Case {
    const char* what;
    const SourceSpec* source;
    DiskSet destination;
    std::string expected;
  };
  const Case cases[] = {
      {"the source's disk",
       &*spec,
       {SOURCE_DISK},
       "EXT recovery/session refused: select a different physical destination disk"},
      {"one disk in common",
       &*spec,
       {3, SOURCE_DISK},
       "EXT recovery/session refused: select a different physical destination disk"},
      {"no destination disk",
       &*spec,
       {},
       "EXT recovery/session refused: select a different physical destination disk"},
      {"no source reservation", &unreserved, DESTINATION,
       "EXT recovery/session refused: no source reservation"},
  };
  int walks = 0;
  const ExtGuard counting = [&]() -> std::expected<void, std::string> {
    ++walks;
    return {};
  };
  for (const Case& c : cases) {
    // The folder does not exist: any open would fail with another text.
    auto out = prepare_ext_output(*c.source, f.destination("missing/out.bin"), c.destination,
                                  counting, f.topology());
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error(), c.expected) << c.what;
  }
  EXPECT_EQ(walks, 0);
}

TEST(ExtPublication, NeverReplacesAnExistingNameOrPartial) {
  struct Case {
    const char* what;
    std::function<void(const ExtOutputFolders&)> make;
  };
  const Case cases[] = {
      {"the final name",
       [](const ExtOutputFolders& f) {
         write_bytes(f.destination("out.bin"), {1, 2});
       }},
      {"the partial name",
       [](const ExtOutputFolders& f) {
         write_bytes(f.destination("out.bin.partial"), {1, 2});
       }},
      {"a dangling link",
       [](const ExtOutputFolders& f) {
         fs::create_symlink(f.destination("nowhere"), f.destination("out.bin"));
       }},
      {"a folder",
       [](const ExtOutputFolders& f) { fs::create_directory(f.destination("out.bin")); }},
  };
  for (const Case& c : cases) {
    ExtOutputFolders f;
    auto location = prepared(f);
    ASSERT_TRUE(location) << location.error();
    c.make(f);
    const auto before = fs::symlink_status(f.destination("out.bin")).type();
    auto published = publish_ext_output(*location, pattern(10), DESTINATION, {}, f.topology());
    ASSERT_FALSE(published) << c.what;
    EXPECT_EQ(published.error(), EXT_OUTPUT_EXISTS) << c.what;
    EXPECT_EQ(fs::symlink_status(f.destination("out.bin")).type(), before) << c.what;
  }
}

TEST(ExtPublication, AFailureAfterThePartialExistsNamesItAndLeavesIt) {
  // The guard runs before every stage and chunk; fail it at each of the
  // first calls in turn, and once make the final name appear meanwhile.
  for (int fail_at = 1; fail_at <= 6; ++fail_at) {
    ExtOutputFolders f;
    auto location = prepared(f);
    ASSERT_TRUE(location) << location.error();
    int calls = 0;
    const ExtGuard guard = [&]() -> std::expected<void, std::string> {
      if (++calls == fail_at) return std::unexpected(std::string("stopped here"));
      return {};
    };
    auto published =
        publish_ext_output(*location, pattern(2 * 65'536 + 7), DESTINATION, guard, f.topology());
    ASSERT_FALSE(published) << fail_at;
    EXPECT_FALSE(fs::exists(f.destination("out.bin"))) << fail_at;
    if (fail_at == 1) {
      EXPECT_EQ(published.error(), "stopped here");
      EXPECT_FALSE(fs::exists(f.destination("out.bin.partial")));
    } else {
      EXPECT_EQ(published.error(),
                "stopped here; owned partial may remain at " + f.destination("out.bin.partial"));
      EXPECT_TRUE(fs::is_regular_file(f.destination("out.bin.partial"))) << fail_at;
    }
  }

  ExtOutputFolders f;
  auto location = prepared(f);
  ASSERT_TRUE(location) << location.error();
  int calls = 0;
  const ExtGuard intruder = [&]() -> std::expected<void, std::string> {
    if (++calls == 3) write_bytes(f.destination("out.bin"), {9});
    return {};
  };
  auto published = publish_ext_output(*location, pattern(100), DESTINATION, intruder, f.topology());
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(), std::string(EXT_OUTPUT_EXISTS) + "; owned partial may remain at " +
                                   f.destination("out.bin.partial"));
  EXPECT_EQ(read_bytes(f.destination("out.bin")), std::vector<std::uint8_t>{9});
}

TEST(ExtPublication, TheRenameRefusesAnExistingTargetAndAnotherFileUnderTheName) {
  ExtOutputFolders f;
  kld::platform::UniqueFd dir(::open(f.destination_dir().c_str(), O_RDONLY | O_DIRECTORY));
  kld::platform::UniqueFd fd(
      ::openat(dir.get(), "a.partial", O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  write_bytes(f.destination("a"), {7});
  auto taken = rename_without_replace(dir.get(), fd.get(), "a.partial", "a");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(),
            "Cannot publish EXT output without replacement: File exists (os error 17)");
  EXPECT_EQ(read_bytes(f.destination("a")), std::vector<std::uint8_t>{7});

  // The partial's name now stands for another file: nothing is moved.
  fs::remove(f.destination("a.partial"));
  write_bytes(f.destination("a.partial"), {8});
  auto swapped = rename_without_replace(dir.get(), fd.get(), "a.partial", "b");
  ASSERT_FALSE(swapped);
  EXPECT_FALSE(fs::exists(f.destination("b")));
}

TEST(ExtPublication, RechecksTheDisksAndTheFolderAtEveryStage) {
  ExtOutputFolders f;
  auto location = prepared(f);
  ASSERT_TRUE(location) << location.error();
  for (const DiskSet& other : {DiskSet{}, DiskSet{DESTINATION_DISK, 11}, DiskSet{11}}) {
    auto v = verify_output_location(*location, other, f.topology());
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), EXT_OUTPUT_DISK_CHANGED);
  }
  auto space = check_output_space(*location, DESTINATION, UINT64_MAX, f.topology());
  ASSERT_FALSE(space);
  EXPECT_EQ(space.error(), EXT_CAPACITY);

  // The folder replaced by another of the same name.
  fs::rename(f.destination_dir(), f.destination_dir() + ".old");
  fs::create_directory(f.destination_dir());
  auto moved = publish_ext_output(*location, pattern(10), DESTINATION, {}, f.topology());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Split RAW parent path changed");
  EXPECT_FALSE(fs::exists(f.destination("out.bin.partial")));
  EXPECT_FALSE(fs::exists(f.destination_dir() + ".old/out.bin.partial"));
}

TEST(ExtPublication, RefusesAFolderReachedThroughALink) {
  ExtOutputFolders f;
  f.write_image(pattern(4096));
  auto spec = f.source_spec();
  ASSERT_TRUE(spec) << spec.error();
  const std::string link = fs::path(f.source_dir()).parent_path().string() + "/link";
  fs::create_directory_symlink(f.destination_dir(), link);
  auto out = prepare_ext_output(*spec, link + "/x.bin", DESTINATION, {}, f.topology());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Split RAW requires regular files and non-reparse directory components");
}

TEST(ExtPublication, TheImageFolderAndFileArePinnedAgainstTheirIdentity) {
  ExtOutputFolders f;
  f.write_image(pattern(4096));
  auto spec = f.source_spec();
  ASSERT_TRUE(spec) << spec.error();
  auto backing = reopen_ext_backing(*spec, {}, {}, f.topology());
  ASSERT_TRUE(backing) << backing.error();
  EXPECT_TRUE(check_source_reservation(*backing, *spec, {}, f.topology()));

  SourceSpec unbound = *spec;
  unbound.usn_backing.reset();
  auto no_identity = reopen_ext_backing(unbound, {}, {}, f.topology());
  ASSERT_FALSE(no_identity);
  EXPECT_EQ(no_identity.error(), "EXT recovery/session refused: no bound identity");

  SourceSpec unreserved = *spec;
  unreserved.disks.reset();
  auto missing = check_source_reservation(*backing, unreserved, {}, f.topology());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "EXT recovery/session refused: missing source reservation");

  const ExtGuard refusing = [] { return std::expected<void, std::string>(std::unexpected("src")); };
  auto guarded = check_source_reservation(*backing, *spec, refusing, f.topology());
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error(), "src");

  // Another file moved over the image's name: the pinned file is no longer
  // the one the name stands for.
  write_bytes(f.source_dir() + "/other.img", pattern(4096));
  fs::rename(f.source_dir() + "/other.img", f.image_path());
  EXPECT_FALSE(check_source_reservation(*backing, *spec, {}, f.topology()));
  EXPECT_FALSE(reopen_ext_backing(*spec, {}, {}, f.topology()));
}

TEST(ExtPublication, SessionFileReadsAreBoundedAndRefuseSpecialFiles) {
  struct Case {
    const char* what;
    std::size_t size;
    std::string expected;  // empty: read
  };
  const Case cases[] = {
      {"empty", 0, std::string(EXT_SESSION_SIZE)},
      {"one byte", 1, ""},
      {"at the limit", 4096, ""},
      {"one over", 4097, std::string(EXT_SESSION_SIZE)},
  };
  ExtOutputFolders f;
  f.write_image(pattern(4096));
  auto spec = f.source_spec();
  ASSERT_TRUE(spec) << spec.error();
  for (const Case& c : cases) {
    write_bytes(f.destination("s.kld-ext-session.json"), pattern(c.size));
    auto location = prepare_ext_output(*spec, f.destination("s.kld-ext-session.json"), DESTINATION,
                                       {}, f.topology());
    ASSERT_TRUE(location) << location.error();
    auto bytes = read_ext_session_file(*location, DESTINATION, 4096, {}, f.topology());
    if (c.expected.empty()) {
      ASSERT_TRUE(bytes) << c.what << ": " << bytes.error();
      EXPECT_EQ(*bytes, pattern(c.size)) << c.what;
    } else {
      ASSERT_FALSE(bytes) << c.what;
      EXPECT_EQ(bytes.error(), c.expected) << c.what;
    }
  }

  // A FIFO under the name would block a plain open until a writer came.
  ASSERT_EQ(::mkfifo(f.destination("f.kld-ext-session.json").c_str(), 0600), 0);
  auto fifo_location = prepare_ext_output(*spec, f.destination("f.kld-ext-session.json"),
                                          DESTINATION, {}, f.topology());
  ASSERT_TRUE(fifo_location) << fifo_location.error();
  auto fifo = read_ext_session_file(*fifo_location, DESTINATION, 4096, {}, f.topology());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "Split RAW requires regular files and non-reparse directory components");

  write_bytes(f.destination("real.json"), pattern(10));
  fs::create_symlink(f.destination("real.json"), f.destination("l.kld-ext-session.json"));
  auto link_location = prepare_ext_output(*spec, f.destination("l.kld-ext-session.json"),
                                          DESTINATION, {}, f.topology());
  ASSERT_TRUE(link_location) << link_location.error();
  EXPECT_FALSE(read_ext_session_file(*link_location, DESTINATION, 4096, {}, f.topology()));

  write_bytes(f.destination("h.kld-ext-session.json"), pattern(10));
  fs::create_hard_link(f.destination("h.kld-ext-session.json"), f.destination("h2"));
  auto linked_location = prepare_ext_output(*spec, f.destination("h.kld-ext-session.json"),
                                            DESTINATION, {}, f.topology());
  ASSERT_TRUE(linked_location) << linked_location.error();
  EXPECT_FALSE(read_ext_session_file(*linked_location, DESTINATION, 4096, {}, f.topology()));
}

}  // namespace
}  // namespace kld::engine::ext
