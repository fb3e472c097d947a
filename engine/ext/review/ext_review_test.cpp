/*
 * Runs the EXT review steps on fixture images and compares their verdicts, bytes and refusal texts
 * with the files the images were made from. Reviewed registers a copy of an image and reads its
 * evidence; a test then picks a row, asks for its admission verdict, and puts the verdict's
 * observation id into a preview or recovery request. That order matters, because a request needs
 * both the evidence digest and the observation id. Refusals are compared by their exact text, so a
 * changed message fails here too.
 */
#include "engine/ext/review/ext_review.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/digest.h"
#include "base/hex.h"
#include "engine/ext/inspection/ext_observation.h"
#include "engine/ext/review/ext_output_test_support.h"
#include "engine/ext/review/ext_recovery_steps.h"
#include "engine/ext/volume/ext_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::DESTINATION_DISK;
using testing::ExtOutputFolders;
using testing::fixture_path;
using testing::history_path;
using testing::read_bytes;

namespace fs = std::filesystem;

// The disks named as the recovery destination. They must differ from the source's disks, since
// recovery onto the source's own disks is refused, as the last case of the current-file recovery
// test shows.
const DiskSet DESTINATION{DESTINATION_DISK};

std::string sha_hex(std::span<const std::uint8_t> bytes) {
  return kld::base::sha256_hex(bytes);
}

// One image registered and read for review, as read_ext_evidence leaves it.
struct Reviewed {
  // Kept as a member because tests go back to the copied image and its destination folder long
  // after the constructor has returned.
  ExtOutputFolders folders{/*real_source=*/true};
  // The binding that later steps check requests against: the source, the evidence digest and no
  // partition. Tests copy it and alter one field to provoke a refusal.
  ExtReview review;
  ExtScanIndex index;

  // A constructor cannot return an error, so a failed step records a test failure and leaves the
  // index without rows. row() then returns null and the test's own ASSERT_NE stops it before a
  // missing row is used.
  explicit Reviewed(const fs::path& image) {
    folders.copy_image(image.string());
    auto spec = folders.source_spec();
    if (!spec) {
      ADD_FAILURE() << spec.error();
      return;
    }
    auto read = ext_review_metadata_evidence(*spec, std::nullopt, ScanControl::create());
    if (!read) {
      ADD_FAILURE() << read.error();
      return;
    }
    review = ExtReview{*spec, read->evidence_digest, std::nullopt};
    index = std::move(read->index);
  }
  // The first row of that origin whose path (or name) is `text`.
  const ExtScanRow* row(ExtScanRowOrigin origin, const std::string& text) const {
    // The pointer returned points into index.rows, so it holds only while this object lives and
    // its rows stay unchanged. A row with neither display text set matches nothing, and no match
    // gives null.
    for (const ExtScanRow& r : index.rows) {
      if (r.origin != origin) continue;
      if (r.path_display == text || r.name_display == text) return &r;
    }
    return nullptr;
  }
  // Pairs the digest of the evidence with the row's id. The refusal cases spoil one half at a time
  // to show which check answers.
  ExtPreviewSelection selection(const ExtScanRow& r) const {
    return {review.evidence_digest, r.id};
  }
};

// The expected bytes come from the tree beside the image and not from the image, so an error in
// the EXT reader cannot hide in both sides of a comparison.
std::vector<std::uint8_t> source_tree_file(const std::string& name) {
  return read_bytes(fixture_path("census-narrow.src").string() + "/" + name);
}

// Builds a request that is well formed for the Current and UnverifiedSalvage modes. DigestVerified
// also needs expected_sha256, which the caller fills in afterwards.
ExtPreviewRequest preview(const ExtPreviewSelection& s, const std::string& observation,
                          ExtReadMode mode, std::uint64_t offset, std::uint32_t length) {
  ExtPreviewRequest r;
  r.selection = s;
  r.observation_id = observation;
  r.mode = mode;
  // The offset travels as decimal text, the length as a number: offset 4096 becomes "4096".
  r.logical_offset = std::to_string(offset);
  r.length = length;
  // Consent is given for salvage alone, so no other mode is admitted here merely because the flag
  // was set.
  r.acknowledge_unverified = mode == ExtReadMode::UnverifiedSalvage;
  return r;
}

// Checks the verdict of a live file in three ways: against the size of its source file, against an
// observation id obtained by another route, and against the JSON it is written as.
TEST(ExtAdmissionVerdict, ALiveFileIsCurrentWithItsCensusObservation) {
  Reviewed r(fixture_path("census-narrow.img"));
  const ExtScanRow* row = r.row(ExtScanRowOrigin::DirectoryLiveRecord, "/folder0/file00.bin");
  ASSERT_NE(row, nullptr);
  auto v = ext_metadata_evidence(r.review, r.selection(*row), ScanControl::create());
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->kind, ExtAdmissionKind::Current);
  EXPECT_TRUE(v->current_gate_open);
  EXPECT_FALSE(v->journal);
  EXPECT_EQ(v->logical_bytes, std::to_string(source_tree_file("folder0/file00.bin").size()));

  // The narrow census of the observation scopes names the same observation.
  auto image = zephrin::device::open_image_file(r.folders.image_path());
  ASSERT_TRUE(image);
  // Builds the observations directly from the image, without the review steps, so the id compared
  // below does not come from the code being tested.
  auto set = build_ext_observations(**image, 0,
                                    static_cast<std::uint32_t>(ExtObservationScope::NarrowCensus),
                                    0, testing::never_stop());
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_TRUE(set->owner_census);
  // Stays unset unless a census candidate has the row's inode number. The ASSERT below then stops
  // the test, since two unset ids would otherwise compare equal.
  std::optional<std::string> oracle;
  for (const auto& c : set->owner_census->candidates)
    if (c.inode == row->inode) oracle = c.observation_id;
  ASSERT_TRUE(oracle);
  EXPECT_EQ(v->observation_id, oracle);

  // The commas inside the searched texts tie each match to a whole member, and they show that an
  // absent journal is written as null and not left out.
  auto json = canonical_json([&](JsonOut& o) { write_json(o, *v); });
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(",\"kind\":\"Current\","), std::string::npos);
  EXPECT_NE(json->find(",\"journal\":null,"), std::string::npos);
  // The closing brace in this text requires the four false flags to be the last members of the
  // object, in this order.
  EXPECT_NE(json->find("\"historical_identity_proven\":false,\"recover_admitted\":false,"
                       "\"session_admitted\":false,\"payload_read_admitted\":false}"),
            std::string::npos);
}

// Each case spoils one thing in a request that is otherwise accepted, so the error text shows
// which check refused it.
TEST(ExtAdmissionVerdict, RefusalsAndBlockers) {
  Reviewed r(fixture_path("census-narrow.img"));
  const ExtScanRow* file = r.row(ExtScanRowOrigin::DirectoryLiveRecord, "/folder0/file00.bin");
  const ExtScanRow* folder = r.row(ExtScanRowOrigin::DirectoryLiveRecord, "/folder0");
  ASSERT_NE(file, nullptr);
  ASSERT_NE(folder, nullptr);

  // The digest is compared without regard to letter case, so an all-capitals copy is still
  // accepted.
  ExtPreviewSelection capitals = r.selection(*file);
  for (char& c : capitals.evidence_digest) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(ext_metadata_evidence(r.review, capitals, ScanControl::create()));

  ExtPreviewSelection stale = r.selection(*file);
  // Swaps one hex digit for a different one: 'a' becomes 'b' and anything else becomes 'a'. The
  // digest keeps its length and its hex form, so only its value can be the cause of the refusal.
  stale.evidence_digest[5] = stale.evidence_digest[5] == 'a' ? 'b' : 'a';
  EXPECT_EQ(ext_metadata_evidence(r.review, stale, ScanControl::create()).error(),
            "EXT preview refused: metadata evidence binding changed");
  // The same stale digest held by the review too: the rebuilt evidence
  // refuses it.
  ExtReview stale_review = r.review;
  stale_review.evidence_digest = stale.evidence_digest;
  EXPECT_EQ(ext_metadata_evidence(stale_review, stale, ScanControl::create()).error(),
            "EXT preview refused: metadata evidence changed; read metadata again");

  // The digest is right here, so the request passes the binding check and fails at the search for
  // the row.
  ExtPreviewSelection absent{r.review.evidence_digest, "ext-evidence-v1:nothing"};
  EXPECT_EQ(ext_metadata_evidence(r.review, absent, ScanControl::create()).error(),
            "EXT preview refused: selected observation absent");

  // A directory is not an error. The verdict is returned with kind Current, but its gate is closed
  // and the reason stands last among the blockers, so callers must look at the gate and not only
  // at the kind.
  auto dir = ext_metadata_evidence(r.review, r.selection(*folder), ScanControl::create());
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(dir->kind, ExtAdmissionKind::Current);
  EXPECT_FALSE(dir->current_gate_open);
  ASSERT_FALSE(dir->blockers.empty());
  EXPECT_EQ(dir->blockers.back(),
            "Only a live regular-file directory record admits current preview");

  // A paused control is refused at once; the step does not wait for it to resume.
  const auto paused = ScanControl::create();
  paused->pause();
  EXPECT_EQ(ext_metadata_evidence(r.review, r.selection(*file), paused).error(),
            "EXT preview refused: cancelled or inactive control");
  ExtReview volume = r.review;
  volume.source.volume = true;
  EXPECT_EQ(ext_metadata_evidence(volume, r.selection(*file), ScanControl::create()).error(),
            EXT_ORDINARY_RAW_REQUIRED);
}

// The name c.bin is looked up among the journal rows, as the file is deleted in this image. Its
// verdict carries a journal part and keeps the current gate closed.
TEST(ExtAdmissionVerdict, ADeletedFilesJournalNameIsJournal) {
  Reviewed r(history_path("hist-deleted.img"));
  const ExtScanRow* row = r.row(ExtScanRowOrigin::JournalNameVersion, "c.bin");
  ASSERT_NE(row, nullptr);
  auto v = ext_metadata_evidence(r.review, r.selection(*row), ScanControl::create());
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->kind, ExtAdmissionKind::Journal);
  EXPECT_FALSE(v->current_gate_open);
  ASSERT_TRUE(v->journal);
  // A request made from v->observation_id therefore names the journal observation. The journal
  // read and recovery tests rely on that.
  EXPECT_EQ(v->observation_id, v->journal->observation_id);
}

// Reads one large range from the middle of a file, then tries ranges and ids at the edges of what
// is served.
TEST(ExtPreviewRead, CurrentBytesAreTheFilesBytesWithinItsSize) {
  Reviewed r(fixture_path("census-narrow.img"));
  const ExtScanRow* big = r.row(ExtScanRowOrigin::DirectoryLiveRecord, "/big.bin");
  const ExtScanRow* small = r.row(ExtScanRowOrigin::DirectoryLiveRecord, "/folder0/file00.bin");
  ASSERT_NE(big, nullptr);
  ASSERT_NE(small, nullptr);
  auto vb = ext_metadata_evidence(r.review, r.selection(*big), ScanControl::create());
  auto vs = ext_metadata_evidence(r.review, r.selection(*small), ScanControl::create());
  ASSERT_TRUE(vb && vs);
  const auto big_bytes = source_tree_file("big.bin");
  const auto small_bytes = source_tree_file("folder0/file00.bin");
  // The cases below start at n - 2 and the served bytes are compared with the last two, so the
  // file must hold at least that many.
  ASSERT_GT(small_bytes.size(), 2u);

  // Observation ids, like evidence digests, are accepted in capitals.
  std::string upper = *vb->observation_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The range runs from 4,096 up to 69,632, with the longest length this test sees served; one
  // byte more is refused in the first case below.
  auto read = ext_preview_metadata_evidence(
      r.review, preview(r.selection(*big), upper, ExtReadMode::Current, 4096, 65'536),
      ScanControl::create());
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->current);
  EXPECT_EQ(read->current->bytes,
            std::vector<std::uint8_t>(big_bytes.begin() + 4096, big_bytes.begin() + 4096 + 65'536));
  auto rows = canonical_json([&](JsonOut& o) { write_preview_segments(o, *read); });
  ASSERT_TRUE(rows);
  // 48 is the length of the expected text, so only the start of the first segment is compared. A
  // change to the text needs a new count.
  EXPECT_EQ(rows->substr(0, 48), "[{\"logical_offset\":\"4096\",\"integrity\":\"Current\",");

  struct Case {
    const char* what;
    ExtPreviewRequest request;
    std::string expected;  // empty: served
  };
  const std::uint64_t n = small_bytes.size();
  const std::string id = *vs->observation_id;
  // The cases also fix the order of the checks. The first pairs the big file with the small file's
  // id and still gets the range error, so the length bound is tested before the observation. For
  // the end of the file, take n = 100: offset 98 with length 2 ends at 100 and is served, while
  // offset 99 with length 2 ends at 101 and is refused.
  const Case cases[] = {
      {"65,537 bytes", preview(r.selection(*big), id, ExtReadMode::Current, 0, 65'537),
       "EXT preview refused: invalid mode, consent, digest or bounded logical range"},
      {"to the end", preview(r.selection(*small), id, ExtReadMode::Current, n - 2, 2), ""},
      {"one past the end", preview(r.selection(*small), id, ExtReadMode::Current, n - 1, 2),
       "EXT preview refused: requested range outside logical EOF"},
      {"another observation",
       preview(r.selection(*small), *vb->observation_id, ExtReadMode::Current, 0, 1),
       "EXT preview refused: content observation changed or absent"},
      {"a historical mode",
       [&] {
         // A digest of the proper length is supplied so that the request is well formed and the
         // refusal comes from the mode not being admitted for this row.
         auto q = preview(r.selection(*small), id, ExtReadMode::DigestVerified, 0, 1);
         q.expected_sha256 = std::string(64, 'a');
         return q;
       }(),
       "EXT preview refused: selected content mode not admitted"},
  };
  for (const Case& c : cases) {
    auto got = ext_preview_metadata_evidence(r.review, c.request, ScanControl::create());
    if (c.expected.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(got->current->bytes,
                std::vector<std::uint8_t>(small_bytes.end() - 2, small_bytes.end()));
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), c.expected) << c.what;
    }
  }
}

// The copy of c.bin beside the image holds the bytes the journal version must give back.
TEST(ExtPreviewRead, AJournalVersionIsReadThroughItsDigestGate) {
  Reviewed r(history_path("hist-deleted.img"));
  const ExtScanRow* row = r.row(ExtScanRowOrigin::JournalNameVersion, "c.bin");
  ASSERT_NE(row, nullptr);
  auto v = ext_metadata_evidence(r.review, r.selection(*row), ScanControl::create());
  ASSERT_TRUE(v && v->journal);
  ASSERT_TRUE(v->journal->digest_mapping_gate_open);
  const auto c_bin = read_bytes(history_path("c.bin").string());
  ASSERT_GE(c_bin.size(), 4096u);
  auto q = preview(r.selection(*row), *v->observation_id, ExtReadMode::DigestVerified, 0, 4096);
  // The digest covers exactly the requested range, here the first 4,096 bytes, and not the whole
  // file.
  q.expected_sha256 = sha_hex(std::span(c_bin).first(4096));
  auto read = ext_preview_metadata_evidence(r.review, q, ScanControl::create());
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->historical);
  ASSERT_EQ(read->historical->segments.size(), 1u);
  EXPECT_EQ(read->historical->segments[0].bytes,
            std::vector<std::uint8_t>(c_bin.begin(), c_bin.begin() + 4096));
  auto rows = canonical_json([&](JsonOut& o) { write_preview_segments(o, *read); });
  ASSERT_TRUE(rows);
  EXPECT_NE(rows->find("\"integrity\":\"DigestMatched\""), std::string::npos);

  // The gates work both ways: a journal version cannot be read in Current mode, even with its
  // right observation id.
  auto current = preview(r.selection(*row), *v->observation_id, ExtReadMode::Current, 0, 1);
  EXPECT_EQ(ext_preview_metadata_evidence(r.review, current, ScanControl::create()).error(),
            "EXT preview refused: selected content mode not admitted");
}

// A recovery request has no offset, as it takes the whole file; bytes must equal the file's full
// size or the request is refused.
ExtRecoverRequest recover(const ExtPreviewSelection& s, const std::string& observation,
                          ExtReadMode mode, std::uint32_t bytes) {
  ExtRecoverRequest q;
  q.selection = s;
  q.observation_id = observation;
  q.mode = mode;
  q.logical_bytes = bytes;
  q.acknowledge_unverified = mode == ExtReadMode::UnverifiedSalvage;
  return q;
}

// Goes through a refused size, a good copy, a repeat of it and a forbidden destination. The order
// counts, since the repeat needs the output of the copy before it.
TEST(ExtRecoverySteps, TheCurrentFileIsCopiedOnceAndOnlyAtItsSize) {
  Reviewed r(fixture_path("census-narrow.img"));
  const ExtScanRow* row = r.row(ExtScanRowOrigin::DirectoryLiveRecord, "/folder1/file07.bin");
  ASSERT_NE(row, nullptr);
  auto v = ext_metadata_evidence(r.review, r.selection(*row), ScanControl::create());
  ASSERT_TRUE(v) << v.error();
  const auto bytes = source_tree_file("folder1/file07.bin");
  const auto size = static_cast<std::uint32_t>(bytes.size());
  ASSERT_GT(size, 0u);

  // One byte short of the real size is enough for a refusal, and the empty folder below shows that
  // the refusal left no output behind.
  auto shorter = recover(r.selection(*row), *v->observation_id, ExtReadMode::Current, size - 1);
  EXPECT_EQ(recover_ext_file(r.review, shorter, r.folders.destination_dir(), DESTINATION,
                             ScanControl::create(), r.folders.topology())
                .error(),
            "EXT recovery/session refused: selected observation or full-file size changed");
  EXPECT_TRUE(fs::is_empty(r.folders.destination_dir()));

  auto q = recover(r.selection(*row), *v->observation_id, ExtReadMode::Current, size);
  auto receipt = recover_ext_file(r.review, q, r.folders.destination_dir(), DESTINATION,
                                  ScanControl::create(), r.folders.topology());
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->outcome, ExtRecoveryOutcome::CurrentCopy);
  // The name is derived from the selection and the observation id, so the same request leads to
  // the same file name. That is why the second attempt below ends with EXT_OUTPUT_EXISTS and does
  // not make another copy.
  auto id = ext_output_name_id(q.selection, q.observation_id);
  ASSERT_TRUE(id);
  EXPECT_EQ(receipt->path, r.folders.destination("kld-ext-" + *id + "-current.bin"));
  EXPECT_EQ(read_bytes(*receipt->path), bytes);
  EXPECT_EQ(receipt->output_sha256, sha_hex(bytes));

  auto again = recover_ext_file(r.review, q, r.folders.destination_dir(), DESTINATION,
                                ScanControl::create(), r.folders.topology());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EXT_OUTPUT_EXISTS);

  // The same request again, now with the source's own folder and disks as its destination. The
  // error names the disk and not an existing output.
  auto own = recover_ext_file(r.review, q, r.folders.source_dir(), *r.review.source.disks,
                              ScanControl::create(), r.folders.topology());
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(),
            "EXT recovery/session refused: select a different physical destination disk");
}

// Recovers one journal version twice, first proven by its digest and then as unverified salvage.
TEST(ExtRecoverySteps, AJournalVersionIsRecoveredByDigestOrAsABundle) {
  Reviewed r(history_path("hist-deleted.img"));
  const ExtScanRow* row = r.row(ExtScanRowOrigin::JournalNameVersion, "c.bin");
  ASSERT_NE(row, nullptr);
  auto v = ext_metadata_evidence(r.review, r.selection(*row), ScanControl::create());
  ASSERT_TRUE(v && v->journal);
  const auto c_bin = read_bytes(history_path("c.bin").string());
  const auto size = static_cast<std::uint32_t>(c_bin.size());

  // Here the digest covers the whole file, because recovery takes all of it. It is given in
  // capitals to show that case does not matter for this field either.
  auto digest = recover(r.selection(*row), *v->observation_id, ExtReadMode::DigestVerified, size);
  std::string capital = sha_hex(c_bin);
  for (char& c : capital) c = static_cast<char>(std::toupper(c));
  digest.expected_sha256 = capital;
  auto copied = recover_ext_file(r.review, digest, r.folders.destination_dir(), DESTINATION,
                                 ScanControl::create(), r.folders.topology());
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->outcome, ExtRecoveryOutcome::DigestMatchedCopy);
  ASSERT_TRUE(copied->path);
  EXPECT_TRUE(copied->path->ends_with("-digest.bin"));
  EXPECT_EQ(read_bytes(*copied->path), c_bin);
  EXPECT_TRUE(copied->historical_json);

  // Uses the same destination folder as the digest copy. Both outputs can stand there because
  // their names end differently.
  auto salvage =
      recover(r.selection(*row), *v->observation_id, ExtReadMode::UnverifiedSalvage, size);
  auto bundled = recover_ext_file(r.review, salvage, r.folders.destination_dir(), DESTINATION,
                                  ScanControl::create(), r.folders.topology());
  ASSERT_TRUE(bundled) << bundled.error();
  EXPECT_EQ(bundled->outcome, ExtRecoveryOutcome::UnverifiedBundle);
  ASSERT_TRUE(bundled->path);
  EXPECT_TRUE(bundled->path->ends_with("-unverified.kld-ext-salvage.json"));
  // python3 joins the bundle's hex segments.
  auto joined = testing::run_tool(
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
      "sys.stdout.write(\"\".join(s[\"hex_data\"] for s in "
      "d[\"segments\"]))' " +
      testing::quoted(*bundled->path));
  // Comparing the joined hex with that of the whole file also proves that the segments are in
  // order, with no gap and no overlap.
  ASSERT_TRUE(joined) << "python3 could not read the bundle";
  EXPECT_EQ(*joined, kld::base::to_hex(c_bin));
}

}  // namespace
}  // namespace kld::engine::ext
