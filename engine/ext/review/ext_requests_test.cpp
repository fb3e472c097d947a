// The EXT review request checks: the decimal offset reader, the selection
// and binding rules, the mode, consent and bound rules of preview and
// recovery requests, the run-control guards and the source guards on a
// real image file.
#include "engine/ext/review/ext_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "engine/sources/physical_disks.h"
#include "engine/sources/source_open.h"

namespace kld::engine::ext {
namespace {

// Valid lowercase hex, used both as a request digest and as the review's digest in the binding
// cases.
const std::string DIGEST(64, 'a');
const std::string ROW = "ext-evidence-v1:uuid:0:directory:3";

// Turns a check into text so that one comparison covers both admission and the exact refusal
// wording. The error is read only when there is one, since reading it from a successful result is
// undefined.
std::string outcome(const ExtCheck& c) { return c ? "ok" : c.error(); }

TEST(ExtRequests, LogicalOffsetReader) {
  const std::string invalid = "EXT preview refused: invalid decimal logical offset";
  const std::string overflow = "EXT preview refused: logical offset overflow";
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
    std::string error;
  };
  // A row without a value must be refused with its error text. Twenty digits get as far as the
  // arithmetic and overflow, while twenty-one are refused by length as invalid. Signs, spaces and
  // exponents fail as non-digits, and leading zeros fail so that each number has one spelling.
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"7", 7, ""},
      {"4096", 4096, ""},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), ""},
      {"18446744073709551616", std::nullopt, overflow},
      {"99999999999999999999", std::nullopt, overflow},
      {"00", std::nullopt, invalid},
      {"007", std::nullopt, invalid},
      {"+5", std::nullopt, invalid},
      {"-1", std::nullopt, invalid},
      {" 5", std::nullopt, invalid},
      {"5 ", std::nullopt, invalid},
      {"", std::nullopt, invalid},
      {"100000000000000000000", std::nullopt, invalid},  // 21 digits
      {"1e3", std::nullopt, invalid},
  };
  for (const Case& c : cases) {
    auto v = parse_logical_offset(c.text);
    if (c.value) {
      // The message is evaluated only when the assertion fails, so the error is not read from a
      // result that holds a value.
      ASSERT_TRUE(v) << c.text << ": " << v.error();
      EXPECT_EQ(*v, *c.value) << c.text;
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error(), c.error) << c.text;
    }
  }
}

TEST(ExtRequests, SelectionAndBinding) {
  const std::string refused = "EXT preview refused: invalid evidence selection";
  struct Case {
    std::string digest;
    std::string row;
    bool admitted;
  };
  // Digest lengths 63 and 65 bracket the required 64, and the mixed-case row is 22 plus 42
  // characters. The prefix has 16, so 184 more reach the limit of 200 and 185 exceed it. Byte 0x80
  // is the first one outside ASCII.
  const std::vector<Case> cases = {
      {DIGEST, ROW, true},
      {std::string(64, 'F'), ROW, true},
      {"0123456789abcdefABCDEF" + std::string(42, '0'), ROW, true},
      {std::string(63, 'a'), ROW, false},
      {std::string(65, 'a'), ROW, false},
      {std::string(63, 'a') + "g", ROW, false},
      {DIGEST, "ext-evidence-v1:", true},
      {DIGEST, "ext-evidence-v1", false},
      {DIGEST, "ext-evidence-v2:uuid", false},
      {DIGEST, "ext-evidence-v1:" + std::string(184, 'x'), true},  // 200 bytes
      {DIGEST, "ext-evidence-v1:" + std::string(185, 'x'), false},
      {DIGEST, "ext-evidence-v1:\x80", false},
      {DIGEST, "ext-evidence-v1:caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    const auto r = check_ext_evidence_selection({c.digest, c.row});
    EXPECT_EQ(outcome(r), c.admitted ? "ok" : refused) << c.digest << " " << c.row;
  }
  // Capitals in the request still bind to the lowercase review digest.
  EXPECT_TRUE(check_evidence_binding(DIGEST, {std::string(64, 'A'), ROW}));
  // Both digests are well formed and differ in the last character only, so the selection check
  // passes and the comparison has to refuse.
  EXPECT_EQ(outcome(check_evidence_binding(DIGEST, {std::string(63, 'a') + "b", ROW})),
            "EXT preview refused: metadata evidence binding changed");
  // The digest matches here, so this refusal shows that the binding check examines the row id too.
  EXPECT_EQ(outcome(check_evidence_binding(DIGEST, {DIGEST, "bad"})), refused);
}

// Builds a request that is valid for the given mode: a digest only for DigestVerified, consent
// only for UnverifiedSalvage. A case that then changes one field is refused for that field alone.
ExtPreviewRequest preview(ExtReadMode mode) {
  ExtPreviewRequest r;
  r.selection = {DIGEST, ROW};
  r.observation_id = std::string(64, 'b');
  r.mode = mode;
  r.logical_offset = "0";
  r.length = 4096;
  if (mode == ExtReadMode::DigestVerified) r.expected_sha256 = std::string(64, 'c');
  r.acknowledge_unverified = mode == ExtReadMode::UnverifiedSalvage;
  return r;
}

TEST(ExtRequests, PreviewRequest) {
  const std::string refused =
      "EXT preview refused: invalid mode, consent, digest or bounded logical range";
  using Change = std::function<void(ExtPreviewRequest&)>;
  struct Case {
    const char* what;
    ExtReadMode mode;
    Change change;
    std::string result;
  };
  // The rows cross each mode with a surplus and a missing input, then walk the length limits and
  // the end of the 64-bit range. The last two rows break two rules at once and pin which refusal
  // wins.
  const std::vector<Case> cases = {
      {"current", ExtReadMode::Current, [](auto&) {}, "ok"},
      {"digest verified", ExtReadMode::DigestVerified, [](auto&) {}, "ok"},
      {"salvage", ExtReadMode::UnverifiedSalvage, [](auto&) {}, "ok"},
      {"current with digest", ExtReadMode::Current,
       [](auto& r) { r.expected_sha256 = std::string(64, 'c'); }, refused},
      {"current with consent", ExtReadMode::Current,
       [](auto& r) { r.acknowledge_unverified = true; }, refused},
      {"verified with consent", ExtReadMode::DigestVerified,
       [](auto& r) { r.acknowledge_unverified = true; }, refused},
      {"verified without digest", ExtReadMode::DigestVerified,
       [](auto& r) { r.expected_sha256.reset(); }, refused},
      {"verified with short digest", ExtReadMode::DigestVerified,
       [](auto& r) { r.expected_sha256 = std::string(63, 'c'); }, refused},
      {"salvage with digest", ExtReadMode::UnverifiedSalvage,
       [](auto& r) { r.expected_sha256 = std::string(64, 'c'); }, refused},
      {"salvage without consent", ExtReadMode::UnverifiedSalvage,
       [](auto& r) { r.acknowledge_unverified = false; }, refused},
      {"observation not hex", ExtReadMode::Current,
       [](auto& r) { r.observation_id = std::string(63, 'b') + "z"; }, refused},
      {"length 65536", ExtReadMode::Current, [](auto& r) { r.length = 65'536; }, "ok"},
      {"length 65537", ExtReadMode::Current, [](auto& r) { r.length = 65'537; }, refused},
      {"length 0", ExtReadMode::Current, [](auto& r) { r.length = 0; }, refused},
      {"last byte reachable", ExtReadMode::Current,
       [](auto& r) {
         r.logical_offset = "18446744073709551606";  // 2^64 - 10
         // The sum is 2^64 - 1, the largest end that is admitted.
         r.length = 9;
       },
       "ok"},
      {"one past the last byte", ExtReadMode::Current,
       [](auto& r) {
         r.logical_offset = "18446744073709551606";
         // One more byte makes the sum 2^64, which 64 bits cannot hold.
         r.length = 10;
       },
       refused},
      // The offset is read before the mode is looked at.
      {"leading zero before a bad mode", ExtReadMode::Current,
       [](auto& r) {
         r.logical_offset = "007";
         r.acknowledge_unverified = true;
       },
       "EXT preview refused: invalid decimal logical offset"},
      {"selection first", ExtReadMode::Current,
       [](auto& r) {
         // Row id and offset are both bad; the selection's refusal must come first.
         r.selection.row_id = "x";
         r.logical_offset = "007";
       },
       "EXT preview refused: invalid evidence selection"},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh request, so a change cannot leak into the next one.
    ExtPreviewRequest r = preview(c.mode);
    c.change(r);
    EXPECT_EQ(outcome(check_ext_preview_request(r)), c.result) << c.what;
  }
}

TEST(ExtRequests, RecoverRequest) {
  const std::string refused =
      "EXT recovery/session refused: invalid mode, consent, full-file size or digest";
  struct Case {
    ExtReadMode mode;
    std::uint32_t bytes;
    bool acknowledge;
    std::optional<std::string> sha;
    std::string result;
  };
  // 8,388,608 equals EXT_RECOVER_BYTES_MAX and passes, while one byte more and zero are both
  // refused. The other rows repeat the mode rules, since recovery shares them with preview.
  const std::vector<Case> cases = {
      {ExtReadMode::Current, 1, false, std::nullopt, "ok"},
      {ExtReadMode::Current, 8'388'608, false, std::nullopt, "ok"},
      {ExtReadMode::Current, 8'388'609, false, std::nullopt, refused},
      {ExtReadMode::Current, 0, false, std::nullopt, refused},
      {ExtReadMode::DigestVerified, 100, false, std::string(64, 'd'), "ok"},
      {ExtReadMode::DigestVerified, 100, true, std::string(64, 'd'), refused},
      {ExtReadMode::UnverifiedSalvage, 100, true, std::nullopt, "ok"},
      {ExtReadMode::UnverifiedSalvage, 100, true, std::string(64, 'd'), refused},
  };
  for (const Case& c : cases) {
    // The initializer is positional and follows the struct, where the digest comes before consent.
    // Case lists them the other way round, so a swap here is easy to make.
    ExtRecoverRequest r{{DIGEST, ROW}, std::string(64, 'b'), c.mode, c.bytes, c.sha, c.acknowledge};
    EXPECT_EQ(outcome(check_ext_recover_request(r)), c.result)
        << ext_read_mode_text(c.mode) << " " << c.bytes;
  }
  // The size of zero is a fault as well, but the selection is checked first. Its refusal keeps the
  // preview wording although this is a recovery request.
  ExtRecoverRequest bad{{DIGEST, "nope"}, std::string(64, 'b'), ExtReadMode::Current, 0, {}, false};
  EXPECT_EQ(outcome(check_ext_recover_request(bad)),
            "EXT preview refused: invalid evidence selection");
}

TEST(ExtRequests, ReadModeTexts) {
  for (ExtReadMode m :
       {ExtReadMode::Current, ExtReadMode::DigestVerified, ExtReadMode::UnverifiedSalvage})
    EXPECT_EQ(ext_read_mode_from_text(ext_read_mode_text(m)), m);
  // Texts are matched by exact case, so a lowercase spelling is no mode.
  EXPECT_FALSE(ext_read_mode_from_text("current"));
}

TEST(ExtRequests, RunControlGuards) {
  struct Case {
    std::function<void(ScanControl&)> set;
    bool admitted;
  };
  // The untouched control is admitted, so a newly created one counts as running. Pausing and a
  // stop request must each be enough to refuse.
  const std::vector<Case> cases = {
      {[](ScanControl&) {}, true},
      {[](ScanControl& c) { c.pause(); }, false},
      {[](ScanControl& c) { c.request_stop(); }, false},
  };
  for (const Case& c : cases) {
    // A new control for each row, so that a pause or stop request from one case does not reach the
    // next.
    auto control = ScanControl::create();
    c.set(*control);
    EXPECT_EQ(outcome(check_ext_cancel(*control)),
              c.admitted ? "ok" : "EXT recovery/session refused: cancelled");
  }
}

// Gives each test a real 64 KiB image file and the SourceSpec that open_raw_image_file makes for
// it, since the source guards compare a record with the file on disk. The process id in the folder
// name keeps test processes running side by side apart.
class ExtRequestsSource : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ext-requests-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "image.img").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened below.
    std::ofstream(path_, std::ios::binary) << std::string(65'536, 'x');
    auto spec = open_raw_image_file(path_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // spec_. TearDown still removes the folder.
    ASSERT_TRUE(spec) << spec.error();
    spec_ = *spec;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::string path_;
  SourceSpec spec_;
};

TEST_F(ExtRequestsSource, RegisteredSource) {
  const std::string changed = "EXT preview refused: registered source changed";
  EXPECT_EQ(outcome(check_registered_source(spec_, spec_)), "ok");
  struct Case {
    const char* what;
    std::function<void(SourceSpec&)> change;
  };
  // Each row alters one field of the registered copy, while the stored copy still matches the
  // file. The refusal therefore comes from comparing the records. A missing length counts as
  // different from a recorded one.
  const std::vector<Case> cases = {
      {"a volume", [](SourceSpec& s) { s.volume = true; }},
      {"not an image", [](SourceSpec& s) { s.image = false; }},
      {"other length", [](SourceSpec& s) { s.len = *s.len + 1; }},
      {"no length", [](SourceSpec& s) { s.len.reset(); }},
      {"other time", [](SourceSpec& s) { s.modified = *s.modified + 1; }},
      {"other path", [](SourceSpec& s) { s.path += ".other"; }},
  };
  for (const Case& c : cases) {
    SourceSpec registered = spec_;
    c.change(registered);
    EXPECT_EQ(outcome(check_registered_source(spec_, registered)), changed) << c.what;
  }
  // Both records agree, but the file changed under them: the re-proof says so.
  std::ofstream(path_, std::ios::binary | std::ios::app) << "y";
  // The same record on both sides makes every comparison agree, which leaves verify_session_source
  // as the only step that can notice the added byte.
  const auto reproved = check_registered_source(spec_, spec_);
  ASSERT_FALSE(reproved);
  // The wording belongs to verify_session_source, so the test asks only that it is not the text
  // for differing records.
  EXPECT_NE(reproved.error(), changed);
}

TEST_F(ExtRequestsSource, SourceGuard) {
  auto control = ScanControl::create();
  // No recorded disks: the topology cannot be proven the same.
  EXPECT_EQ(outcome(check_ext_source(spec_, control)),
            "EXT recovery/session refused: source disk topology changed");
  // A recorded set that differs from the present one is refused with the same text as a missing
  // set.
  SourceSpec with_disks = spec_;
  with_disks.disks = DiskSet{0xFFFF'FFF0u};
  EXPECT_EQ(outcome(check_ext_source(with_disks, control)),
            "EXT recovery/session refused: source disk topology changed");
  // The disks the source lies on now, recorded: the guard passes.
  auto disks = physical_disk_identity(spec_);
  ASSERT_TRUE(disks) << disks.error();
  SourceSpec bound = spec_;
  bound.disks = *disks;
  // Passing here also requires that the set recorded through physical_disk_identity equals the one
  // the guard looks up again.
  EXPECT_EQ(outcome(check_ext_source(bound, control)), "ok");
  control->pause();
  // spec_ has no disks and would be refused for its topology, so this text shows that the control
  // is looked at first.
  EXPECT_EQ(outcome(check_ext_source(spec_, control)),
            "EXT recovery/session refused: cancelled or inactive");
}

}  // namespace
}  // namespace kld::engine::ext
