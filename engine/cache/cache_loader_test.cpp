/*
 * Drives the session cache reader over real files: a test writes a document to a scratch folder,
 * opens it, loads it and compares the error text, entry count or digest. Tests that need only a
 * verdict go through load_path and outcome, which join opening and loading; those with a control,
 * a sink or limits of their own open the file once and pass the descriptor to several calls.
 * Errors met while parsing carry PREFIX, while refusals at opening and a mismatch between passes
 * come without it, so the expected texts also show which stage refused. Size and count bounds are
 * tried at the limit and one past it.
 */
#include "engine/cache/cache_loader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "base/hex.h"
#include "engine/cache/cache_test_support.h"

namespace kld::engine {
namespace {

using namespace kld::engine::testing;
// Held as a std::string so that the expected texts can be joined with +.
const std::string PREFIX(CACHE_READ_PREFIX);

// An opening error is returned unchanged, so a caller can't tell from the type which step failed,
// only from the text. The descriptor lives in opened until the load has returned, which lets both
// passes read through it.
std::expected<LoadedSessionCache, std::string> load_path(const std::string& path,
                                                         const CacheReadLimits& limits = {},
                                                         const BetweenPassesHook& between = {}) {
  auto opened = open_session_cache_file(path);
  if (!opened) return std::unexpected(opened.error());
  return load_session_cache(opened->file, nullptr, limits, between);
}

// Folds success and failure into one string, so that a table of cases can hold "ok" beside error
// texts. A document that loads never shows its entry count here.
std::string outcome(const std::string& path) {
  auto r = load_path(path);
  return r ? "ok" : r.error();
}

TEST(CacheLoad, OnePassForHeaderFirstAndItsDigestIsTheFiles) {
  TempDir dir;
  const auto list = entries(5);
  write_file(dir / "a.kldscan", document(raw_header(), list));
  auto loaded = load_path(dir / "a.kldscan");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->entries, 5u);
  EXPECT_EQ(loaded->header.version, 1u);
  EXPECT_EQ(loaded->header.spec, raw_spec());
  EXPECT_EQ(loaded->header.source, raw_source());
  // An outside program hashes the same file, so the loader's digest has to cover all its bytes and
  // not just the parsed members. The first 64 characters of the output are the hex digest; the
  // file name follows them.
  const std::string sum = run("sha256sum " + (dir / "a.kldscan"));
  ASSERT_GE(sum.size(), 64u) << "sha256sum failed";
  EXPECT_EQ(kld::base::to_hex(loaded->sha256), sum.substr(0, 64));
}

TEST(CacheLoad, EntriesFirstTakesTwoPassesThatMustAgree) {
  TempDir dir;
  const auto list = entries(4);
  // With entries in front, the header that decides how they are validated is not yet known when
  // they are read, which is what makes a second pass necessary.
  const std::vector<std::string> order = {"entries", "spec",    "state", "mode",
                                          "source",  "version", "format"};
  const std::string path = dir / "b.kldscan";
  write_file(path, document(raw_header(), list, order));
  int passes = 0;
  auto loaded = load_path(path, {}, [&] { ++passes; });
  ASSERT_TRUE(loaded) << loaded.error();
  // The hook runs between passes, so one call means two passes were made.
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(loaded->entries, 4u);

  // Rewritten in place between the passes.
  auto changed =
      load_path(path, {}, [&] { write_file(path, document(raw_header(), entries(3), order)); });
  // The first pass read 4 entries and the hook then leaves 3 in the file, so the passes can't
  // agree. The text has no PREFIX because the document itself parsed well both times.
  EXPECT_EQ(changed.error(), "Session cache changed during validation");

  // A bad entry behind the header is caught by the second pass.
  auto dup = list;
  // The copy of the first entry goes last, so the repeat shows only once the whole list has been
  // walked.
  dup.push_back(list[0]);
  write_file(path, document(raw_header(), dup, order));
  EXPECT_EQ(outcome(path).rfind(PREFIX + "Invalid scan cache: duplicate candidate IDs", 0), 0u)
      << outcome(path);
}

TEST(CacheLoad, ARepeatedIdComesBeforeALaterBrokenEntry) {
  TempDir dir;
  const std::string path = dir / "r.kldscan";
  const std::string DUP = PREFIX + "Invalid scan cache: duplicate candidate IDs";
  const std::vector<std::string> entries_first = {"entries", "spec",    "state", "mode",
                                                  "source",  "version", "format"};
  // Both lists get the same broken tail below; only the repeated one holds an ID twice, and that
  // repeat stands before the tail.
  auto list = entries(4);
  auto repeated = list;
  repeated.push_back(list[1]);
  for (bool header_first : {true, false}) {
    for (bool repeat : {true, false}) {
      const auto& chosen = repeat ? repeated : list;
      std::string text = header_first ? document(raw_header(), chosen)
                                      : document(raw_header(), chosen, entries_first);
      // An entry after the others that is no cached entry.
      const std::string array = entries_text(chosen);
      const auto at = text.find(array);
      ASSERT_NE(at, std::string::npos);
      // Drops the array's closing bracket and adds an empty object as last element, so "[a,b]"
      // becomes "[a,b,{}]". The JSON stays well formed and only the entry is wrong.
      text.replace(at, array.size(), array.substr(0, array.size() - 1) + ",{}]");
      write_file(path, text);
      const std::string got = outcome(path);
      const auto where = ::testing::Message()
                         << "header first " << header_first << " repeat " << repeat << ": " << got;
      // The error met first in file order must win, whichever side the header is on. Without a
      // repeat the broken entry has to be reported, and the text must not speak of duplicates.
      if (repeat)
        EXPECT_EQ(got.rfind(DUP, 0), 0u) << where;
      else
        EXPECT_TRUE(got.starts_with(PREFIX) && got.find("duplicate") == std::string::npos) << where;
    }
  }
}

TEST(CacheLoad, UnsafeFilesAreRefusedWithoutHanging) {
  TempDir dir;
  write_file(dir / "real.kldscan", document(raw_header(), entries(1)));
  std::filesystem::create_symlink(dir / "real.kldscan", dir / "link.kldscan");
  std::filesystem::create_directory(dir / "dir.kldscan");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a reader that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo.kldscan").c_str(), 0600), 0);
  // A device is known by what it is, a file in a memory folder under /dev by
  // what it is too.
  ASSERT_EQ(::mknod((dir / "block.kldscan").c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
  // The process ID in the name keeps test processes running at the same time from sharing this
  // file, which lies outside the scratch folder and is therefore removed by hand at the end.
  const std::string in_shm = "/dev/shm/kld-loader-" + std::to_string(::getpid()) + ".kldscan";
  write_file(in_shm, document(raw_header(), entries(1)));
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = dir / "sock.kldscan";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // Binding is enough to create the socket's node in the folder; nothing needs to listen.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir / "real.kldscan", "ok"},
      {dir / "link.kldscan", "Unsafe session cache file"},
      {dir / "dir.kldscan", "Unsafe session cache file"},
      {dir / "fifo.kldscan", "Unsafe session cache file"},
      {sock, "Unsafe session cache file"},
      {"/dev/null", "Select a regular session cache file"},
      {dir / "block.kldscan", "Select a regular session cache file"},
      {in_shm, "ok"},
      {dir / "absent.kldscan", "No such file or directory"},
  };
  for (const Case& c : cases) {
    const std::string got = outcome(c.path);
    // Compares only as many characters as the expected text has, so a system error may go on after
    // its message.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.path << ": " << got;
  }
  ::close(s);
  std::filesystem::remove(in_shm);
}

TEST(CacheLoad, WholeFileBound) {
  TempDir dir;
  for (std::uint64_t size : {CACHE_TOTAL_LIMIT, CACHE_TOTAL_LIMIT + 1}) {
    const std::string path = dir / "big.kldscan";
    // On the first round the file doesn't exist yet, so ENOENT is accepted. On the second the old
    // length is cut away first.
    ASSERT_EQ(::truncate(path.c_str(), 0) == 0 || errno == ENOENT, true);
    write_file(path, "");
    // Extends the empty file to its full length without writing data, so a file at the size limit
    // costs almost no disk space on file systems with sparse files.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    auto opened = open_session_cache_file(path);
    if (size == CACHE_TOTAL_LIMIT) {
      EXPECT_TRUE(opened) << opened.error();
    } else {
      EXPECT_EQ(opened.error(), "Cache exceeds size limit");
    }
  }
  // The reader's own bound, for a file that grows after it was probed.
  const std::string doc = document(raw_header(), entries(2));
  // The four trailing spaces are valid JSON whitespace but still count towards the total. A limit
  // of the document's size plus 4 equals the file size and passes; plus 3 is one byte short and
  // fails.
  write_file(dir / "c.kldscan", doc + "    ");
  auto opened = open_session_cache_file(dir / "c.kldscan");
  ASSERT_TRUE(opened);
  CacheReadLimits at;
  at.total = doc.size() + 4;
  EXPECT_TRUE(load_session_cache(opened->file, nullptr, at));
  CacheReadLimits under;
  under.total = doc.size() + 3;
  EXPECT_EQ(load_session_cache(opened->file, nullptr, under).error(),
            PREFIX + "Cache exceeds size limit");
}

// The document with an unknown member placed first.
std::string with_member(const std::string& key, const std::string& value) {
  // substr(1) drops the document's own opening brace, which the new text supplies. Key and value
  // go in unescaped, so they must already be valid JSON.
  std::string doc = document(raw_header(), entries(1));
  return "{\"" + key + "\":" + value + "," + doc.substr(1);
}

TEST(CacheLoad, KeyHeaderValueAndEntryWindows) {
  TempDir dir;
  const std::string path = dir / "w.kldscan";
  const std::string FIELD = PREFIX + "Cache record or header field exceeds size limit";
  // The key window spans the opening brace's end through the colon.
  const std::size_t key_at = CACHE_KEY_WINDOW - 3;  // quotes and colon
  // The header value window spans the value after the colon.
  const std::size_t value_at = CACHE_HEADER_WINDOW - 2;  // the string's quotes
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"key at bound", with_member(std::string(key_at, 'k'), "0"), true},
      {"key past bound", with_member(std::string(key_at + 1, 'k'), "0"), false},
      {"value at bound", with_member("x", "\"" + std::string(value_at, 'v') + "\""), true},
      {"value past bound", with_member("x", "\"" + std::string(value_at + 1, 'v') + "\""), false},
  };
  for (const Case& c : cases) {
    write_file(path, c.text);
    const std::string got = outcome(path);
    if (c.ok) {
      EXPECT_EQ(got, "ok") << c.what;
    } else {
      EXPECT_EQ(got, FIELD) << c.what;
    }
  }
  // An entry's window covers its separator and the element; whitespace
  // inside it counts.
  const Entry one = entry_of(0);
  const Entry two = entry_of(1);
  const std::string first = json_text(one);
  const std::string second = json_text(two);
  const std::string doc = document(raw_header(), {});
  const std::string head = doc.substr(0, doc.size() - 3);  // up to "[", without "]}"
  // The comma, the padding and the second entry make up the window. The first padding gives 1 +
  // pad + size = the window exactly, the second gives one byte more.
  for (std::size_t pad :
       {CACHE_ENTRY_WINDOW - 1 - second.size(), CACHE_ENTRY_WINDOW - second.size()}) {
    write_file(path, head + "[" + first + "," + std::string(pad, ' ') + second + "]}");
    const std::string got = outcome(path);
    if (pad + 1 + second.size() <= CACHE_ENTRY_WINDOW) {
      EXPECT_EQ(got, "ok") << pad;
    } else {
      EXPECT_EQ(got, FIELD) << pad;
    }
  }
}

TEST(CacheLoad, EntryCountBoundInACountingPass) {
  TempDir dir;
  const std::string doc = document(raw_header(), {});
  // Cuts "[]}" off the empty document, so that an array of any length can be put in its place.
  const std::string head = doc.substr(0, doc.size() - 3);
  for (std::uint64_t n : {CACHE_ENTRY_LIMIT, CACHE_ENTRY_LIMIT + 1}) {
    std::string text = head + "[";
    text.reserve(text.size() + 2 * n + 2);
    // Bare zeros are no cached entries, but a pass without a sink only counts elements. That keeps
    // the file near two bytes per element even at the limit.
    for (std::uint64_t i = 0; i < n; ++i) text += i ? ",0" : "0";
    text += "]}";
    write_file(dir / "n.kldscan", text);
    auto opened = open_session_cache_file(dir / "n.kldscan");
    ASSERT_TRUE(opened);
    // The null sink and the false header_pass together make this a counting pass; validation would
    // refuse the zeros before the limit was reached.
    auto pass = read_session_cache(opened->file, nullptr, nullptr, {}, false);
    if (n == CACHE_ENTRY_LIMIT) {
      ASSERT_TRUE(pass) << pass.error();
      EXPECT_EQ(pass->entries, n);
    } else {
      ASSERT_FALSE(pass);
      EXPECT_EQ(
          pass.error().rfind(PREFIX + "Cache candidate count exceeds limit at line 1 column ", 0),
          0u)
          << pass.error();
    }
  }
}

TEST(CacheLoad, DocumentRules) {
  TempDir dir;
  const auto h = raw_header();
  const auto list = entries(1);
  const std::string doc = document(h, list);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = doc;
    // Changes the first match only. If the text is not found, replace throws on the npos position,
    // so a case can't pass by testing an unchanged document.
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The outer object is one level, so 126 nested arrays reach level 127 and are accepted, while
  // 127 arrays reach level 128 and are refused.
  const std::string deep_ok = std::string(126, '[') + std::string(126, ']');
  const std::string deep_bad = std::string(127, '[') + std::string(127, ']');
  struct Case {
    const char* what;
    std::string text;
    std::string want;  // prefix of the error after PREFIX; "ok" for success
  } cases[] = {
      {"leading and trailing whitespace", " \n" + doc + " \r\n\t", "ok"},
      {"trailing text", doc + "x", "trailing characters"},
      {"array", "[]", "invalid type: sequence, expected a release scan session object"},
      {"unknown member", with_member("extra", "{\"a\":[1,2]}"), "ok"},
      {"127 levels, the outer object included", with_member("deep", deep_ok), "ok"},
      {"128 levels", with_member("deep", deep_bad), "recursion limit exceeded"},
      {"format with a trailing space", replaced("\"keldara.session\"", "\"keldara.session \""),
       "Unsupported session cache format"},
      {"version 0", replaced("\"version\":1", "\"version\":0"),
       "Unsupported session cache version"},
      {"version 10", replaced("\"version\":1", "\"version\":10"),
       "Unsupported session cache version"},
      {"negative version", replaced("\"version\":1", "\"version\":-1"), "invalid value"},
      {"duplicate", replaced("\"version\":1", "\"version\":1,\"mode\":\"quick\""),
       "duplicate field `mode`"},
      {"missing", replaced(",\"mode\":\"quick\"", ""), "missing field `mode`"},
      {"entries not an array", replaced("\"entries\":[", "\"entries\":{\"a\":[") + "}",
       "invalid type: map, expected a bounded candidate array"},
      {"entry not a record", replaced("\"entries\":[", "\"entries\":[7,"),
       "invalid type: integer `7`, expected struct Entry"},
      {"empty entries", document(h, {}), "Unsupported or empty scan cache"},
  };
  const std::string path = dir / "d.kldscan";
  for (const Case& c : cases) {
    write_file(path, c.text);
    const std::string got = outcome(path);
    if (c.want == "ok") {
      EXPECT_EQ(got, "ok") << c.what;
    } else {
      // Checks the start of the error only, since a position in the document may follow the
      // message.
      EXPECT_EQ(got.rfind(PREFIX + c.want, 0), 0u) << c.what << ": " << got;
    }
  }
}

TEST(CacheLoad, CancellationAndMemory) {
  TempDir dir;
  const std::string path = dir / "m.kldscan";
  // Entries come first so that a load needs both passes, and there are 1,100 of them so that the
  // checks made at steps within a pass get their turn.
  write_file(path, document(raw_header(), entries(1100),
                            {"entries", "format", "version", "source", "mode", "state", "spec"}));
  auto opened = open_session_cache_file(path);
  ASSERT_TRUE(opened);
  zephrin::block::FlagCancelHook before;
  before.cancel();
  // A control cancelled before the load gives the bare text; cancelled inside a pass, as below, it
  // gives the same text behind PREFIX.
  EXPECT_EQ(load_session_cache(opened->file, &before).error(), "Source verification cancelled");

  zephrin::block::FlagCancelHook during;
  std::uint64_t seen = 0;
  // The sink sets the flag but still accepts the entry, so the pass can end only because it asks
  // the control itself.
  const EntrySink cancel_at_first = [&](Entry&&) -> std::expected<void, std::string> {
    if (++seen == 1) during.cancel();
    return {};
  };
  auto pass = read_session_cache(opened->file, &during, &cancel_at_first, {}, false);
  EXPECT_EQ(pass.error(), PREFIX + "Source verification cancelled");

  // 1.5 GiB available: a pass that keeps entries stops, a counting pass does not.
  TempDir fake;
  std::filesystem::create_directories(fake / "proc");
  write_file(fake / "proc/meminfo",
             "MemTotal: 16000000 kB\nMemFree: 1000000 kB\nMemAvailable: 1572864 kB\n"
             "SwapFree: 0 kB\nCommitLimit: 8000000 kB\nCommitted_AS: 1000 kB\n");
  CacheReadLimits low;
  // Both memory roots point into the fake tree, so the result doesn't depend on the machine
  // running the test. No cgroup folder is made there, which leaves meminfo as the only source of
  // figures.
  low.memory.proc = fake / "proc";
  low.memory.cgroup = fake / "cgroup";
  // Stores nothing: the presence of a sink is enough for the pass to check memory.
  const EntrySink keep = [](Entry&&) -> std::expected<void, std::string> { return {}; };
  auto kept = read_session_cache(opened->file, nullptr, &keep, low, false);
  EXPECT_EQ(kept.error().rfind(PREFIX + "Not enough available memory to open the scan cache", 0),
            0u)
      << kept.error();
  auto counted = read_session_cache(opened->file, nullptr, nullptr, low, false);
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(counted->entries, 1100u);
  // The same file and limits passed as a counting pass, so the refusal shows that a full load
  // checks memory as well.
  EXPECT_EQ(load_session_cache(opened->file, nullptr, low)
                .error()
                .rfind(PREFIX + "Not enough available memory to open the scan cache", 0),
            0u);
}

TEST(CacheLoad, MetadataOnlyRows) {
  Entry e = entry_of(3);
  const auto unverified = metadata_only_row(e, false);
  const auto archive = metadata_only_row(e, true);
  // Both kinds of row must be unrecoverable and keep the entry's name; they differ only in the
  // reason appended to the detail.
  for (const auto* row : {&unverified, &archive}) {
    EXPECT_EQ(row->status, "Unavailable");
    EXPECT_FALSE(row->recoverable);
    EXPECT_EQ(row->name, "file3.txt");
  }
  EXPECT_TRUE(unverified.detail.ends_with(
      " Source not verified; metadata only. Reopen when the source is available."));
  EXPECT_TRUE(
      archive.detail.ends_with(" USN historical archive; start a fresh scan to access content"));
  // The directory flag has to come from the entry and not from a fixed default.
  e.directory = true;
  EXPECT_TRUE(metadata_only_row(e, false).directory);
}

}  // namespace
}  // namespace kld::engine
