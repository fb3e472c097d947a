/*
 * Plants known bytes under chosen file names, passes them through check_candidate_signature and
 * compares both the displayed texts and the evidence stored in the returned entry. A table covers
 * the pairings of name and content; separate tests pin the exact stored checks, zero-filled
 * content, live files and the error kinds. Most tests reach the function through row_of and check,
 * which build the row and pass it through the content gate first. The live-file and length tests
 * set up the content by hand, because they need a state which that path does not give.
 */
#include "engine/inspect/signature_check.h"

#include <gtest/gtest.h>

#include "engine/inspect/inspect_test_support.h"

namespace kld::engine {
namespace {

using inspect::testing::FakeVolume;
using inspect::testing::fixture_file;
using inspect::testing::Row;
using inspect::testing::trusted_candidate;
using zephrin::fs::ValidationStatus;
using zephrin::fs::ZeroAssessment;

// The note texts are written out again here instead of being shared with the checker, so a change
// of wording there fails these tests until both sides agree.
const char* NOTE_ALWAYS =
    "Allocation evidence is based on the opened volume map; it is not proof that old bytes were "
    "overwritten. Content checks use newly read bytes.";
const char* NOTE_HEAD_ONLY =
    "Only the first 64 KiB was read; complete validation was not performed (file exceeds 64 MiB).";
const char* NOTE_ZERO_HEAD =
    "Header is zero-filled. TRIM, overwriting, or legitimate zeros are possible; this is not proof "
    "of the cause.";
const char* NOTE_MISSING =
    "The original file may be damaged or replaced by other data. Hex bytes alone do not establish "
    "recoverability.";

// Uses one gate for both the content check and the signature check. The message after EXPECT_TRUE
// is evaluated only on failure, so content.error() is not touched while content holds a value.
std::expected<SignatureCheck, SignatureError> check(Row& row) {
  const auto gate = inspect::testing::passing_gate();
  auto content = kld::store::check_candidate_content(row.entry, true, gate);
  EXPECT_TRUE(content) << content.error().message();
  return check_candidate_signature(row.entry, *content, gate);
}

Row row_of(const std::string& name, std::string bytes) {
  // The size is taken before bytes is moved. Reading it inside the call would depend on the order
  // in which arguments are evaluated, which C++ leaves open.
  const auto size = bytes.size();
  // The last volume argument rounds so that it is at least 1, even for empty content: 149 bytes
  // give 1, 5000 give 2 and 8192 give 3.
  return Row(trusted_candidate(name, size), std::move(bytes), {{0, size}},
             std::make_shared<FakeVolume>(4096, 0, 1 + size / 4096));
}

// One pairing of name and bytes with its expected outcome. The displayed validation and the stored
// one are separate members because they can differ on purpose.
struct Case {
  const char* name;     // the candidate's file name
  const char* fixture;  // the planted file whose bytes it holds
  std::string signature;
  std::string validation;
  // Only the tail is compared, so checkers may put lines of their own before it; an empty list
  // accepts any checks.
  std::vector<std::string> last_checks;  // the checks' closing lines
  std::vector<std::string> notes;
  std::optional<ValidationStatus> stored;  // nullopt: no stored validation
  // Empty means that the full fixture size is expected.
  std::string bytes_examined;
};

TEST(SignatureCheck, VerdictsChecksAndStoredEvidenceFollowNameAndBytes) {
  // Each row reaches a different outcome. The docx shows "Valid" but stores nothing, since only
  // its container was recognized. The PNG named .jpg shows "Valid" but stores Invalid, as the name
  // conflict wins. The 100 MB video takes the head-only path. The wide JPEG passes the structure
  // checks but not the decoder. The NEF has no expected type and takes the RAW path. The GIF has
  // no checker status, so the decoder's success becomes the stored Valid.
  const std::vector<Case> cases = {
      {"empty.jpg", "empty.jpg", "Empty file", "Empty file", {}, {NOTE_ALWAYS}, std::nullopt, "0"},
      {"plain.docx",
       "plain.docx",
       "Container matches; subtype not verified",
       "Valid",
       {},
       {NOTE_ALWAYS},
       std::nullopt,
       "149"},
      {"png-inside.jpg",
       "png-inside.jpg",
       "Signature differs from filename",
       "Valid",
       {"PASS Image decoder produced a bounded thumbnail"},
       {NOTE_ALWAYS},
       ValidationStatus::Invalid,
       ""},
      {"large-100m.mp4",
       "large-100m.mp4",
       "Expected signature matches",
       "Not verified",
       {},
       {NOTE_ALWAYS, NOTE_HEAD_ONLY},
       std::nullopt,
       "65536"},
      {"wide-8193.jpg",
       "wide-8193.jpg",
       "Expected signature matches",
       "Structure passed; decode failed",
       {"FAIL Image decoder rejected the content or exceeded image limits"},
       {NOTE_ALWAYS},
       ValidationStatus::Invalid,
       ""},
      {"nojpeg.nef",
       "nojpeg.nef",
       "Signature detected; filename type unknown",
       "RAW data not verified",
       {"PASS TIFF-based RAW container header (not camera model or sensor-data verification)",
        "FAIL Embedded JPEG unavailable"},
       {NOTE_ALWAYS},
       std::nullopt,
       ""},
      {"plain.gif",
       "plain.gif",
       "Expected signature matches",
       "Decodable image",
       {"PASS Image decoder produced a bounded thumbnail"},
       {NOTE_ALWAYS},
       ValidationStatus::Valid,
       ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string bytes = fixture_file(k.fixture);
    // Only empty.jpg is meant to hold no bytes. For any other case empty content is reported as a
    // missing fixture, not as a string of wrong verdicts.
    ASSERT_TRUE(!bytes.empty() || std::string(k.fixture) == "empty.jpg") << "missing fixture";
    Row row = row_of(k.name, bytes);
    auto got = check(row);
    ASSERT_TRUE(got) << got.error().text;
    const auto& i = got->inspection;
    EXPECT_EQ(i.signature, k.signature);
    EXPECT_EQ(i.validation, k.validation);
    // Has to stop the test on failure, since the subtraction below would otherwise step in front
    // of the first check.
    ASSERT_GE(i.checks.size(), k.last_checks.size());
    EXPECT_EQ(std::vector<std::string>(i.checks.end() - static_cast<long>(k.last_checks.size()),
                                       i.checks.end()),
              k.last_checks);
    EXPECT_EQ(i.notes, k.notes);
    EXPECT_EQ(i.size, std::to_string(bytes.size()));
    EXPECT_EQ(i.bytes_examined,
              k.bytes_examined.empty() ? std::to_string(bytes.size()) : k.bytes_examined);
    EXPECT_FALSE(i.integrity);
    const auto& stored = got->entry.candidate.evidence.content.validation;
    // Presence is compared first; the status is looked at only when both sides have one, so a
    // mismatch is reported without reading an empty optional.
    EXPECT_EQ(stored.has_value(), k.stored.has_value());
    if (stored && k.stored) {
      EXPECT_EQ(stored->status, *k.stored);
    }
  }
}

TEST(SignatureCheck, HeaderTextAndStoredChecksOfAMisnamedAndADecodedImage) {
  Row misnamed = row_of("png-inside.jpg", fixture_file("png-inside.jpg"));
  auto got = check(misnamed);
  ASSERT_TRUE(got);
  // Sixteen bytes are shown although the file is longer, starting with the eight-byte PNG magic
  // that contradicts the .jpg name.
  EXPECT_EQ(got->inspection.header_hex, "89 50 4E 47 0D 0A 1A 0A 00 00 00 0D 49 48 44 52");
  EXPECT_EQ(got->inspection.expected, "JPEG image");
  EXPECT_EQ(got->inspection.detected, "PNG image");
  // Comparing the whole result proves that the single signature check replaced the checkers' list
  // instead of being added to it.
  EXPECT_EQ(
      got->entry.candidate.evidence.content.validation,
      (zephrin::fs::ValidationResult{ValidationStatus::Invalid,
                                     {{"Signature", false, "Signature differs from filename"}}}));

  Row gif = row_of("plain.gif", fixture_file("plain.gif"));
  got = check(gif);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->entry.candidate.evidence.content.validation,
            (zephrin::fs::ValidationResult{
                ValidationStatus::Valid, {{"Image decoder", true, "Bounded thumbnail decoded"}}}));
  EXPECT_EQ(got->entry.candidate.evidence.content.expected_type->id, "gif");
}

TEST(SignatureCheck, AZeroHeaderWhereAFormatIsExpectedContradictsIt) {
  // Zeros carry no signature while the name expects one, so the zero-header note and the
  // missing-signature note both appear, in that order. All 8192 bytes are zero, which gives the
  // ratio of 1.0.
  Row row = row_of("report.pdf", std::string(8192, '\0'));
  auto got = check(row);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->inspection.signature, "Expected signature missing");
  EXPECT_EQ(got->inspection.notes,
            (std::vector<std::string>{NOTE_ALWAYS, NOTE_ZERO_HEAD, NOTE_MISSING}));
  EXPECT_EQ(got->entry.candidate.evidence.content.zero_assessment,
            ZeroAssessment::ContradictsFormat);
  EXPECT_EQ(got->inspection.zero_ratio, 1.0);
}

// The table stores Valid for this same GIF, so the missing health estimate here comes from the
// live state and not from the content.
TEST(SignatureCheck, ALiveFileGetsNoHealthVerdictWhateverItHolds) {
  const std::string bytes = fixture_file("plain.gif");
  Row row = row_of("plain.gif", bytes);
  row.entry.candidate.deleted = false;
  // A live file's content comes through its own verification, not the
  // deleted-file gate.
  zephrin::fs::VerifiedContent content{
      row.entry.candidate, {{0, bytes.size()}}, std::make_unique<testing::BytesStream>(bytes)};
  auto got = check_candidate_signature(row.entry, content, inspect::testing::passing_gate());
  ASSERT_TRUE(got);
  const auto& h = got->entry.candidate.health;
  EXPECT_EQ(h.category, zephrin::fs::HealthCategory::Unknown);
  EXPECT_EQ(h.likelihood, 0);
  EXPECT_EQ(h.reasons, (std::vector<zephrin::fs::HealthReason>{
                           {false, "Live file; allocation is expected, see content checks"}}));
}

TEST(SignatureCheck, LengthChangesAndShortOrFailedReadsAreErrorsOfTheirKind) {
  Row changed = row_of("a.bin", "0123456789");
  // Source and entry both claim 11 bytes while the content holds ten, so the gate accepts the row
  // and the mismatch appears only when the stream is measured.
  changed.source->current.logical_size = 11;
  changed.entry.candidate.logical_size = 11;
  changed.source->bytes = "0123456789";
  auto gate = inspect::testing::passing_gate();
  auto content = kld::store::check_candidate_content(changed.entry, true, gate);
  ASSERT_TRUE(content);
  // Set between the two calls, which is why this test does not use check(). The stream's end is at
  // 10, so the comparison with 11 fails before any content is read.
  content->candidate.logical_size = 11;
  auto got = check_candidate_signature(changed.entry, *content, gate);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SignatureError::Kind::LengthChanged);
  EXPECT_EQ(got.error().text, "Content length changed");
  EXPECT_FALSE(got.error().read_error());

  Row failing = row_of("a.bin", std::string(5000, 'x'));
  // The failure lies inside the 5000 bytes, so the full read must hit it. The stream's own text is
  // expected to come through unchanged.
  failing.source->fail_at = 4096;
  got = check(failing);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().read_error());
  EXPECT_EQ(got.error().text, "injected read failure");
}

}  // namespace
}  // namespace kld::engine
