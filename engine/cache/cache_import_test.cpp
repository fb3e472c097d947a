/*
 * Runs the import functions on real files in a temporary directory: a document is written, opened
 * and loaded, then imported through the same open file. One test compares the result with the
 * entries written, the other rewrites the file after the load and expects a refusal.
 */
#include "engine/cache/cache_import.h"

#include <gtest/gtest.h>

#include "engine/cache/cache_test_support.h"

namespace kld::engine {
namespace {

using namespace kld::engine::testing;

SessionCacheHeader archive_header() {
  SessionCacheHeader h = raw_header();
  h.version = 7;
  h.state.usn_journal = true;
  return h;
}

TEST(CacheImport, MetadataOnlyRowsInFileOrder) {
  TempDir dir;
  struct Case {
    SessionCacheHeader header;
    std::string notice;
  } cases[] = {
      {raw_header(), " Source not verified; metadata only. Reopen when the source is available."},
      {archive_header(), " USN historical archive; start a fresh scan to access content"},
  };
  for (const Case& c : cases) {
    const auto list = entries(5);
    write_file(dir / "i.kldscan", document(c.header, list));
    auto opened = open_session_cache_file(dir / "i.kldscan");
    ASSERT_TRUE(opened);
    auto loaded = load_session_cache(opened->file, nullptr);
    ASSERT_TRUE(loaded) << loaded.error();
    auto rows = import_cached_entries(opened->file, *loaded, nullptr);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ((*rows)[i].id, list[i].candidate.id.to_string());
      EXPECT_EQ((*rows)[i].status, "Unavailable");
      EXPECT_FALSE((*rows)[i].recoverable);
      // The notice is appended to the detail the labels produced, so only the end of the text is
      // compared.
      EXPECT_TRUE((*rows)[i].detail.ends_with(c.notice)) << (*rows)[i].detail;
    }
    // The second import uses the same open file and load result, which shows that the first one
    // used up neither.
    auto usn = import_usn_verified_entries(opened->file, *loaded, nullptr);
    ASSERT_TRUE(usn) << usn.error();
    EXPECT_EQ(usn->entries, list);
    EXPECT_EQ(usn->header.version, c.header.version);
  }
}

TEST(CacheImport, FileChangedAfterTheLoad) {
  TempDir dir;
  const std::string path = dir / "i.kldscan";
  write_file(path, document(raw_header(), entries(4)));
  auto opened = open_session_cache_file(path);
  ASSERT_TRUE(opened);
  auto loaded = load_session_cache(opened->file, nullptr);
  ASSERT_TRUE(loaded);
  // Same count, other content, same inode.
  auto list = entries(4);
  // The count stays at 4, so only the SHA-256 comparison can notice this change.
  list[2].candidate.logical_size = 7;
  write_file(path, document(raw_header(), list));
  EXPECT_EQ(import_cached_entries(opened->file, *loaded, nullptr).error(),
            "Session cache changed during import");
  EXPECT_EQ(import_usn_verified_entries(opened->file, *loaded, nullptr).error(),
            "Session cache changed during import");
  // A sink's refusal comes back behind the reader's prefix.
  write_file(path, document(raw_header(), entries(4)));
  // The original content is back in place and matches the load again, so the failure below can
  // come only from the sink.
  const EntrySink refuse = [](Entry&&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no room"));
  };
  // rfind from position 0 that returns 0 is a prefix test; the reader may add text after the
  // sink's message.
  EXPECT_EQ(import_session_entries(opened->file, *loaded, nullptr, refuse)
                .error()
                .rfind(std::string(CACHE_READ_PREFIX) + "no room", 0),
            0u);
}

}  // namespace
}  // namespace kld::engine
