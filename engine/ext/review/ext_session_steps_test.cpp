/*
 * Runs a whole save and restore of an EXT review over copied fixture images and pins the file's
 * bytes, the receipt and the refusal texts. A test makes its own folders, scans the image in the
 * lane, binds the index into a digest, hands that review to the writer and gives the written path
 * to the reader. The fixture's topology is passed to each call and decides which disk a folder
 * lies on. In the last test the order matters, because the destination folder must still be empty
 * after the first refusals.
 */
#include "engine/ext/review/ext_session_steps.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/ext/review/ext_lane.h"
#include "engine/ext/review/ext_output_test_support.h"
#include "engine/ext/review/ext_scan_document.h"
#include "engine/ext/volume/ext_test_support.h"
#include "engine/scan/interactive_lane.h"

namespace kld::engine::ext {
namespace {

using testing::DESTINATION_DISK;
using testing::ExtOutputFolders;
using testing::fixture_path;
using testing::read_bytes;
using testing::run_tool;
using testing::write_bytes;

namespace fs = std::filesystem;

const DiskSet DESTINATION{DESTINATION_DISK};

// The review `read_ext_evidence` would register for an image of the folder.
std::expected<ExtReview, std::string> review_of(const ExtOutputFolders& f,
                                                const std::string& name = "disk.img") {
  auto spec = f.source_spec(name);
  if (!spec) return std::unexpected(spec.error());
  const auto control = ScanControl::create();
  // The scan covers the whole image, as the partition is nullopt. The review returned below must
  // carry the same nullopt: saving rebuilds the evidence for the review's partition, and a digest
  // taken from another selection would not match.
  auto index = run_preview_lane(control, EXT_LANE_BUDGET, nullptr, [&] {
    return inspect_ext_metadata(control, control, *spec, std::nullopt);
  });
  if (!index) return std::unexpected(index.error());
  auto digest = bind_metadata_evidence(*index);
  if (!digest) return std::unexpected(digest.error());
  return ExtReview{*spec, *digest, std::nullopt};
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

TEST(ExtSessionSteps, ASavedReviewRestoresTheSameEvidence) {
  ExtOutputFolders f(/*real_source=*/true);
  f.copy_image(fixture_path("census-narrow.img").string());
  auto review = review_of(f);
  ASSERT_TRUE(review) << review.error();
  auto receipt = write_ext_session(*review, f.destination_dir(), DESTINATION, ScanControl::create(),
                                   f.topology());
  ASSERT_TRUE(receipt) << receipt.error();
  // The name carries the first 24 of the digest's 64 hex digits, so the same evidence asks for the
  // same name again; the second save below fails on that.
  const std::string name =
      "kld-ext-" + review->evidence_digest.substr(0, 24) + ".kld-ext-session.json";
  EXPECT_EQ(receipt->path, f.destination(name));
  EXPECT_EQ(receipt->evidence_digest, review->evidence_digest);
  const auto bytes = read_bytes(f.destination(name));
  EXPECT_EQ(receipt->bytes, bytes.size());
  // An outside tool hashes the file, so the receipt is not checked against the code that made it.
  // sha256sum prints the digest first, hence the first 64 characters.
  auto sum = run_tool("sha256sum " + testing::quoted(f.destination(name)));
  ASSERT_TRUE(sum) << "sha256sum failed";
  EXPECT_EQ(sum->substr(0, 64), receipt->sha256);
  auto backing = ext_backing_digest(review->source);
  ASSERT_TRUE(backing);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "{\"format\":\"kld-ext-review\",\"version\":1,\"backing_digest\":\"" + *backing +
                "\",\"evidence_digest\":\"" + review->evidence_digest + "\",\"image_bytes\":\"" +
                std::to_string(*review->source.len) + "\",\"partition_index\":null}");

  auto restored = restore_ext_session(review->source, f.destination(name), DESTINATION,
                                      ScanControl::create(), f.topology());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->evidence_digest, review->evidence_digest);
  EXPECT_EQ(restored->partition, std::nullopt);
  // Binding the returned index again shows that the index and the digest beside it belong
  // together; comparing the digests alone would not.
  EXPECT_EQ(bind_metadata_evidence(restored->index), review->evidence_digest);
  EXPECT_FALSE(restored->index.rows.empty());

  // The same review into the same folder: the name is taken.
  auto again = write_ext_session(*review, f.destination_dir(), DESTINATION, ScanControl::create(),
                                 f.topology());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EXT_OUTPUT_EXISTS);
}

TEST(ExtSessionSteps, ACapitalClaimRestoresAReviewThatSavesAgain) {
  ExtOutputFolders f(/*real_source=*/true);
  f.copy_image(fixture_path("census-narrow.img").string());
  auto review = review_of(f);
  ASSERT_TRUE(review) << review.error();
  auto backing = ext_backing_digest(review->source);
  ASSERT_TRUE(backing);
  // Unlike a claim from the writer, this one has both digests in capitals and no partition_index
  // at all, which reads as no partition.
  const std::string text = "{\"format\":\"kld-ext-review\",\"version\":1,\"backing_digest\":\"" +
                           upper(*backing) + "\",\"evidence_digest\":\"" +
                           upper(review->evidence_digest) + "\",\"image_bytes\":\"" +
                           std::to_string(*review->source.len) + "\"}";
  const std::string path = f.destination("Mine.KLD-EXT-SESSION.JSON");
  write_bytes(path, {text.begin(), text.end()});
  auto restored =
      restore_ext_session(review->source, path, DESTINATION, ScanControl::create(), f.topology());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->evidence_digest, review->evidence_digest);

  fs::create_directory(f.destination("again"));
  // Built from the restored fields alone. Saving compares digests byte for byte, so had the
  // restore passed on the claim's capitals, this save would be refused as changed evidence.
  const ExtReview again{restored->source, restored->evidence_digest, restored->partition};
  auto saved = write_ext_session(again, f.destination("again"), DESTINATION, ScanControl::create(),
                                 f.topology());
  EXPECT_TRUE(saved) << saved.error();
}

TEST(ExtSessionSteps, RefusalsWriteNothing) {
  ExtOutputFolders f(/*real_source=*/true);
  f.copy_image(fixture_path("census-narrow.img").string());
  f.copy_image(fixture_path("census-clean.img").string(), "other.img");
  auto review = review_of(f);
  ASSERT_TRUE(review) << review.error();

  ExtReview stale = *review;
  // Changes the first digit whatever it was: '0' becomes '1', anything else becomes '0'. The
  // digest keeps its form of 64 lower-case hex digits, so the refusal comes from the comparison
  // with the rebuilt evidence.
  stale.evidence_digest[0] = stale.evidence_digest[0] == '0' ? '1' : '0';
  auto changed = write_ext_session(stale, f.destination_dir(), DESTINATION, ScanControl::create(),
                                   f.topology());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "EXT recovery/session refused: metadata evidence changed");
  EXPECT_TRUE(fs::is_empty(f.destination_dir()));

  auto own_disk = write_ext_session(*review, f.source_dir(), *review->source.disks,
                                    ScanControl::create(), f.topology());
  ASSERT_FALSE(own_disk);
  EXPECT_EQ(own_disk.error(),
            "EXT recovery/session refused: select a different physical destination disk");

  const auto cancelled = ScanControl::create();
  // The stop is requested before the save begins. Only the failure and the empty folder are
  // checked, not the wording.
  cancelled->request_stop();
  auto stopped =
      write_ext_session(*review, f.destination_dir(), DESTINATION, cancelled, f.topology());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(fs::is_empty(f.destination_dir()));

  auto receipt = write_ext_session(*review, f.destination_dir(), DESTINATION, ScanControl::create(),
                                   f.topology());
  ASSERT_TRUE(receipt) << receipt.error();
  auto other = f.source_spec("other.img");
  ASSERT_TRUE(other) << other.error();
  // The claim is well formed and lies on an allowed disk; it fails because it was made for
  // disk.img, and other.img has another identity.
  auto foreign =
      restore_ext_session(*other, receipt->path, DESTINATION, ScanControl::create(), f.topology());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "EXT recovery/session refused: session backing identity changed");

  const std::string big = f.destination("big.kld-ext-session.json");
  // One byte over the limit of 4,096. Spaces alone are no claim either, so the size text shows
  // that the length is judged before the contents.
  write_bytes(big, std::vector<std::uint8_t>(4097, ' '));
  auto oversized =
      restore_ext_session(review->source, big, DESTINATION, ScanControl::create(), f.topology());
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error(), EXT_SESSION_SIZE);

  // x.json is never created, yet the refusal is about its name: the suffix is judged before the
  // file is opened.
  auto not_session = restore_ext_session(review->source, f.destination("x.json"), DESTINATION,
                                         ScanControl::create(), f.topology());
  ASSERT_FALSE(not_session);
  EXPECT_EQ(not_session.error(), "EXT recovery/session refused: select EXT reference session file");
}

}  // namespace
}  // namespace kld::engine::ext
