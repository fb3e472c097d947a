// The evidence reply of real EXT volumes (mke2fs, debugfs): its report is
// byte for byte the document `kld-inspect ext-evidence` prints and hashes for
// the same image, and Python reads the whole reply back to the same bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/payloads/ext_replies.h"
#include "engine/ext/review/ext_scan_document.h"
#include "engine/ext/volume/ext_test_support.h"
#include "engine/json/json_test_support.h"

namespace kld::app {
namespace {

using namespace engine::ext;
namespace et = engine::ext::testing;

// Without KLD_FIXTURES the path is relative, so the images are then looked for under the directory
// the test runs in.
std::filesystem::path fixture(const std::string& family, const std::string& name) {
  const char* root = std::getenv("KLD_FIXTURES");
  return std::filesystem::path(root ? root : "build/fixtures") / family / name;
}

// Both texts are copied out of the tool's line, so they stay valid after that line is gone.
struct Printed {
  std::string digest;
  std::string document;
};

// The digest and the document exactly as kld-inspect prints them.
std::optional<Printed> printed_evidence(const std::filesystem::path& image) {
  // ASSERT_* cannot be used in a function that returns a value, so a failure is recorded here and
  // an empty result handed back; the caller's ASSERT_TRUE(printed) then ends the test.
  const char* inspect = std::getenv("KLD_INSPECT");
  if (!inspect) {
    ADD_FAILURE() << "KLD_INSPECT is not set";
    return std::nullopt;
  }
  auto out = et::run_tool(std::string(inspect) + " ext-evidence " + et::quoted(image));
  if (!out) return std::nullopt;
  const std::string prefix = "{\"evidence_digest\":\"";
  const std::string mid = "\",\"document\":";
  std::string line = *out;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // The length is tested ahead of the substr calls, because substr throws when its start lies past
  // the end. The prefix is 20 characters, the digest 64 and the middle 13, so a line under 98
  // characters is refused and the document starts at index 97.
  if (!line.starts_with(prefix) || line.size() < prefix.size() + 64 + mid.size() + 1 ||
      line.substr(prefix.size() + 64, mid.size()) != mid || line.back() != '}') {
    ADD_FAILURE() << "unexpected line: " << line.substr(0, 120);
    return std::nullopt;
  }
  const std::size_t doc = prefix.size() + 64 + mid.size();
  // The last character is the brace that closes the outer object, not part of the document, hence
  // the 1 taken off.
  return Printed{line.substr(prefix.size(), 64), line.substr(doc, line.size() - doc - 1)};
}

TEST(ExtReply, EvidenceReplyOfFixturesIsTheHashedDocument) {
  const std::vector<std::filesystem::path> images = {
      fixture("ext", "ext4-csum.img"), fixture("ext", "census-uninit.img"),
      fixture("ext", "fault-notclean.img"), fixture("ext-history", "hist-deleted.img"),
      fixture("ext-history", "hist-reused.img")};
  // A failed ASSERT leaves the whole test, so later images are not tried, while a failed EXPECT
  // carries on; the trace names the image in either case.
  for (const auto& image : images) {
    SCOPED_TRACE(image.string());
    auto src = zephrin::device::open_image_file(image.string());
    ASSERT_TRUE(src) << src.error().message();
    auto index = build_ext_scan_index(**src, 0, std::nullopt, et::never_stop());
    ASSERT_TRUE(index) << index.error().message();
    auto digest = bind_metadata_evidence(*index);
    ASSERT_TRUE(digest) << digest.error();
    const auto printed = printed_evidence(image);
    ASSERT_TRUE(printed);
    EXPECT_EQ(*digest, printed->digest);

    const std::string review_id = "ext-evidence-v1:" + *digest;
    auto reply = encode_ext_evidence_reply({"image-1", review_id, *digest, *index});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply, "{\"source_id\":\"image-1\",\"review_id\":\"" + review_id +
                          "\",\"evidence_digest\":\"" + *digest +
                          "\",\"report\":" + printed->document + "}");
    EXPECT_NE(printed->document.find("\"schema\":1,"), std::string::npos);
    const auto python = engine::testing::python_canonical({*reply});
    ASSERT_EQ(python.size(), 1u);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole documents; 200
    // characters of Python's answer are shown instead.
    EXPECT_TRUE(python[0] == "ok " + *reply) << python[0].substr(0, 200);
  }
}

}  // namespace
}  // namespace kld::app
