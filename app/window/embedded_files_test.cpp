/*
 * Compares the embedded front end with the dist directory it was built from, using outside tools
 * as the reference: python3 for script hashes, sha256sum for contents and the brotli program for
 * the stored form. The fixture reads the built-in table, while the last test builds small tables
 * of its own to reach the two error kinds. Files needed by the tools go through fixed names in the
 * temporary directory, so two runs of these tests at the same time would share them.
 */
#include "app/window/embedded_files.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "app/window/app_context.h"

namespace kld::window {
namespace {

namespace fs = std::filesystem;

// KLD_UI_DIST comes from the build as a string literal and must name the same dist that the table
// was generated from, or the comparisons fail.
const fs::path DIST = KLD_UI_DIST;

// Output of a shell command; the test fails when the command does.
std::string run(const std::string& command) {
  // The checks in here are EXPECT and not ASSERT, because a fatal assertion can only be used in a
  // function returning void; a failed command therefore still returns whatever it printed.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  // pclose returns the command's wait status, so a command that exits with an error fails the test
  // even when it produced output.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

class EmbeddedFilesTest : public ::testing::Test {
 protected:
  // Default construction selects built_in_table(), which is what ties these tests to the dist.
  EmbeddedFiles files;
};

// The policy as the configured text, with python's hashes after 'self'.
std::string expected_policy(const std::string& hashes) {
  return "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob: data:; "
         "worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; script-src 'self'" +
         (hashes.empty() ? std::string() : " " + hashes) +
         "; connect-src 'none'; font-src 'self'; object-src 'none'; base-uri 'none'; "
         "frame-src 'none'; form-action 'none'";
}

TEST_F(EmbeddedFilesTest, RootAndEmptyPathAnswerTheIndexPageUnderThePolicy) {
  // The script hashes each .js and .mjs file in sorted path order and prints the results on one
  // line without a newline, ready to be placed in the policy. Since the whole policy is compared,
  // the order of the hashes counts as well as their values.
  const std::string script =
      "import base64,hashlib,pathlib,sys\n"
      "d=pathlib.Path(sys.argv[1])\n"
      "fs=sorted(p.relative_to(d).as_posix() for p in d.rglob('*') if p.is_file())\n"
      "print(' '.join(\"'sha256-\"+base64.b64encode(hashlib.sha256((d/f).read_bytes()).digest())"
      ".decode()+\"'\" for f in fs if f.endswith(('.js','.mjs'))),end='')\n";
  const fs::path script_file = fs::temp_directory_path() / "kld_script_hashes.py";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before python opens it.
  std::ofstream(script_file) << script;
  const std::string hashes = run("python3 " + script_file.string() + " " + DIST.string());
  fs::remove(script_file);
  ASSERT_FALSE(hashes.empty()) << "python found no script in the dist";
  const std::string index = read_file(DIST / "index.html");
  ASSERT_FALSE(index.empty());
  for (const std::string_view request : {"", "/"}) {
    auto answer = answer_request(files, request);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->path, "index.html");
    EXPECT_EQ(text_of(answer->body), index);
    EXPECT_EQ(answer->content_type, "text/html; charset=utf-8");
    ASSERT_TRUE(answer->policy);
    EXPECT_EQ(*answer->policy, expected_policy(hashes));
  }
}

TEST_F(EmbeddedFilesTest, RequestsAnswerTheirFileOrTheIndexPage) {
  std::string css;
  for (const auto& p : files.paths()) {
    if (p.ends_with(".css")) css = p;
  }
  ASSERT_FALSE(css.empty()) << "the dist has no style sheet";
  struct Case {
    std::string request;
    std::string answered;
    std::string_view type;
    bool policy;
  };
  // The first two requests fall through to the index page, "/index" is found by adding ".html",
  // and "/index.html/" by dropping the slash. In the escaped request %69 is 6 * 16 + 9 = 105, "i",
  // and %2E is 46, the dot.
  const Case cases[] = {
      {"/assets/none.js", "index.html", "text/html; charset=utf-8", true},
      {"/deep/link", "index.html", "text/html; charset=utf-8", true},
      {"/index", "index.html", "text/html; charset=utf-8", true},
      {"/index.html/", "index.html", "text/html; charset=utf-8", true},
      {"/favicon.png", "favicon.png", "image/png", false},
      {"/fav%69con%2Epng", "favicon.png", "image/png", false},
      {css, css.substr(1), "text/css; charset=utf-8", false},
  };
  for (const auto& c : cases) {
    auto answer = answer_request(files, c.request);
    ASSERT_TRUE(answer) << c.request << ": " << answer.error().message();
    EXPECT_EQ(answer->path, c.answered) << c.request;
    EXPECT_EQ(answer->content_type, c.type) << c.request;
    EXPECT_EQ(answer->policy.has_value(), c.policy) << c.request;
    EXPECT_EQ(text_of(answer->body), read_file(DIST / c.answered)) << c.request;
  }
}

TEST_F(EmbeddedFilesTest, EveryFileMatchesTheDistByDigestAndDecompresses) {
  // sha256sum over the dist is the reference for both the list and the bytes.
  const std::string listing = run(
      "cd " + DIST.string() + " && find . -type f -printf '%P\\0' | sort -z | xargs -0 sha256sum");
  std::map<std::string, std::string> dist;
  std::istringstream lines(listing);
  std::string digest, path;
  while (lines >> digest >> path) dist["/" + path] = digest;
  ASSERT_FALSE(dist.empty());
  std::map<std::string, std::string> embedded;
  for (const auto& p : files.paths()) {
    auto bytes = files.get(p.substr(1));
    // Two conditions are checked: the outer value says that decompression worked, the inner one
    // that the path exists.
    ASSERT_TRUE(bytes && *bytes) << p;
    const std::string body = text_of(**bytes);
    const fs::path tmp = fs::temp_directory_path() / "kld_embedded_file";
    std::ofstream(tmp, std::ios::binary) << body;
    // sha256sum prints the digest first, as 64 hex digits, followed by the file name, which is cut
    // off here.
    embedded[p] = run("sha256sum " + tmp.string()).substr(0, 64);
    // The stored form is plain Brotli: the reference decoder reads it.
    const EmbeddedEntry* entry = files.find(p.substr(1));
    ASSERT_NE(entry, nullptr);
    const fs::path stored = fs::temp_directory_path() / "kld_embedded_file.br";
    std::ofstream(stored, std::ios::binary)
        .write(reinterpret_cast<const char*>(entry->stored.data()),
               static_cast<std::streamsize>(entry->stored.size()));
    EXPECT_EQ(run("brotli -d -c " + stored.string()), body) << p;
    fs::remove(tmp);
    fs::remove(stored);
  }
  // Comparing whole maps catches a file present on one side only as well as a differing digest.
  EXPECT_EQ(embedded, dist);
}

TEST_F(EmbeddedFilesTest, ScriptHashesOfThePageAreTheGlobalOnesForTheIndex) {
  const auto hashes = files.script_hashes("/index.html");
  std::size_t scripts = 0;
  // Each comparison adds 0 or 1, so this counts the script files. Equality with the hash count
  // means that the index page has no inline script hashes beyond the global ones.
  for (const auto& p : files.paths()) scripts += p.ends_with(".js") || p.ends_with(".mjs");
  EXPECT_EQ(hashes.size(), scripts);
  for (const auto& h : hashes) {
    // The length is the 8 characters of 'sha256- with its opening quote, 44 for the Base64 of a
    // 32-byte digest, and the closing quote: 53.
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("'") && h.size() == 8 + 44 + 1) << h;
  }
}

TEST(EmbeddedFilesPercentDecode, DecodesEscapesAndKeepsBrokenOnes) {
  // The cases cover escapes cut off by the end of the text, non-hex digits, and upper and lower
  // case digits mixed in one multi-byte character.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a%20b", "a b"},   {"%41%42", "AB"}, {"%4", "%4"},
      {"%", "%"},         {"%zz", "%zz"},   {"%e2%82%AC", "\xe2\x82\xac"},
      {"plain", "plain"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(EmbeddedFilesTable, AMissingIndexFailsAndDamagedBytesFailToDecompress) {
  // A real encoder's output for the good entry; the damaged one is cut short.
  const fs::path plain = fs::temp_directory_path() / "kld_embed_plain.txt";
  std::ofstream(plain) << "<!doctype html><title>t</title>" << std::string(500, 'x');
  const std::string compressed = run("brotli -c " + plain.string());
  fs::remove(plain);
  ASSERT_FALSE(compressed.empty());
  const std::vector<std::uint8_t> good(compressed.begin(), compressed.end());
  const std::vector<std::uint8_t> cut(good.begin(),
                                      good.begin() + static_cast<long>(good.size() / 2));
  // The recorded size is that of the plain text: 31 characters of markup plus 500 of filler make
  // 531. The arrays and the table are named locals because EmbeddedFiles and the spans only point
  // at them.
  const EmbeddedEntry no_index_entries[] = {{"other.html", good, 531}};
  const EmbeddedTable no_index{no_index_entries, {}, {}};
  auto missing = answer_request(EmbeddedFiles(no_index), "/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EmbedError::Kind::NoIndex);
  const EmbeddedEntry damaged_entries[] = {{"index.html", cut, 531}};
  const EmbeddedTable damaged{damaged_entries, {}, {}};
  auto broken = answer_request(EmbeddedFiles(damaged), "/");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, EmbedError::Kind::Corrupt);
  const EmbeddedEntry good_entries[] = {{"index.html", good, 531}};
  const EmbeddedTable intact{good_entries, {}, {}};
  auto fine = answer_request(EmbeddedFiles(intact), "/");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body.size(), 531u);
  // With no script hashes in the table, the page's policy has to equal the unextended one.
  EXPECT_EQ(*fine->policy, content_security_policy());
}

}  // namespace
}  // namespace kld::window
