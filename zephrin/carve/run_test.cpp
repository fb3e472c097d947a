// The carving run, carved candidates and the carved candidate source.
#include "zephrin/carve/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "zephrin/carve/candidate.h"
#include "zephrin/carve/candidate_source.h"
#include "zephrin/carve/carve_test_support.h"
#include "zephrin/fs/candidate_source_test_support.h"
#include "zephrin/fs/raw_volume.h"

namespace zephrin::carve {
namespace {

using testing::FakeFileSystem;
using testing::FaultySource;
using testing::jpeg_with_thumbnail;
using testing::make_jpeg;
using testing::put;
using testing::random_bytes;
using namespace zephrin::fs;

constexpr std::uint64_t MIB = 1'048'576;

std::shared_ptr<Carver> carver_over(std::shared_ptr<const FaultySource> src,
                                    SharedFileSystem fs = nullptr) {
  if (!fs) fs = new_raw_volume(*src);
  return new_carver(src, fs, FileSystemKind::Unknown, {});
}

void place(std::vector<std::uint8_t>& b, std::size_t at, const std::vector<std::uint8_t>& what) {
  if (b.size() < at + what.size()) b.resize(at + what.size());
  std::copy(what.begin(), what.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

struct Fixture {
  std::shared_ptr<FaultySource> src;
  std::shared_ptr<Carver> carver;
};

TEST(CarvingRun, NestedHitsAreSkippedOnlyInsideTrustedObjects) {
  for (bool frame : {true, false}) {
    std::vector<std::uint8_t> b(64 * 1024, 0);
    place(b, 0, jpeg_with_thumbnail(10'000, 4'096, frame));
    auto carver = carver_over(std::make_shared<FaultySource>(b));
    std::uint64_t claimed = 0;
    const std::vector<Extent> all = {{0, b.size()}};
    auto r = carve_regions(*carver, all, claimed, nullptr, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->hits, 2u);
    if (frame) {
      EXPECT_EQ(r->nested_skipped, 1u);
      ASSERT_EQ(r->candidates.size(), 1u);
      EXPECT_EQ(r->candidates[0].logical_size, 10'000u);
      EXPECT_EQ(claimed, 10'000u);
    } else {
      EXPECT_EQ(r->nested_skipped, 0u);
      EXPECT_EQ(r->candidates.size(), 2u);  // the damaged outer image's end is not trusted
    }
    EXPECT_EQ(r->candidate_count, r->candidates.size());
  }
}

TEST(CarvingRun, SizeFloors) {
  std::vector<std::uint8_t> b(8'192, 0);
  place(b, 0, {0xFF, 0xD8, 0xFF, 0xD9});  // 4 bytes: below the JPEG minimum of 128
  place(b, 1'024, {'B', 'M'});
  auto carver = carver_over(std::make_shared<FaultySource>(b));
  std::uint64_t claimed = 0;
  const std::vector<Extent> all = {{0, b.size()}};
  auto r = carve_regions(*carver, all, claimed, nullptr, nullptr);
  EXPECT_EQ(r->too_small, 1u);
  EXPECT_TRUE(r->candidates.empty());

  // The carver's floor applies over a signature's smaller one.
  std::vector<CarveSignature> own;
  const StaticPattern bm[] = {{0, "BM"}};
  own.push_back(new_carve_signature("bm", "BM", "bm", bm, 26, 150, ValidatorKind::HeaderOnly));
  auto c2 = carver_with_signatures(
      *carver, std::make_shared<const SignatureIndex>(build_signature_index(std::move(own))));
  c2->min_object_size = 200;
  auto r2 = carve_regions(*c2, all, claimed = 0, nullptr, nullptr);
  EXPECT_EQ(r2->too_small, 1u);
  c2->min_object_size = 0;
  auto r3 = carve_regions(*c2, all, claimed = 0, nullptr, nullptr);
  ASSERT_EQ(r3->candidates.size(), 1u);
  EXPECT_EQ(r3->candidates[0].logical_size, 150u);
}

TEST(CarvingRun, StructuredBudgetEndsTheAssembly) {
  std::vector<std::uint8_t> b(514 * 512, 0);
  for (int i = 0; i < 513; ++i) place(b, i * 512, {0x1F, 0x8B, 0x08});
  auto src = std::make_shared<FaultySource>(b);
  auto carver = carver_over(src);
  const std::vector<std::string> ids = {"gzip"};
  auto sel = select_signatures(build_signature_table(), ids);
  ASSERT_TRUE(sel);
  carver = carver_with_signatures(*carver, std::make_shared<const SignatureIndex>(std::move(*sel)));
  CarveProgress last;
  std::uint64_t claimed = 0;
  const std::vector<Extent> all = {{0, b.size()}};
  auto r = carve_regions(
      *carver, all, claimed, [&](const CarveProgress& p) { last = p; }, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hits, 513u);
  EXPECT_EQ(r->limited, 1u);
  EXPECT_EQ(r->rejected + r->candidate_count + r->too_small, 512u);
  EXPECT_EQ(last.phase, 1);
  EXPECT_EQ(last.processed, 512u);
}

TEST(CarvingRun, CancelDuringTheSearchBuildsNothing) {
  std::vector<std::uint8_t> b(8 * MIB, 0);
  for (std::size_t at = 0; at < b.size(); at += 64 * 1024) place(b, at, make_jpeg(64, 64, 500));
  auto src = std::make_shared<FaultySource>(b);
  auto carver = carver_over(src);
  carver->chunk_size = MIB;
  zephrin::block::FlagCancelHook cancel;
  std::uint64_t claimed = 0;
  const std::vector<Extent> all = {{0, b.size()}};
  auto r = carve_regions(
      *carver, all, claimed,
      [&](const CarveProgress& p) {
        if (p.phase == 0) cancel.cancel();
      },
      &cancel);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_TRUE(r->candidates.empty());
  EXPECT_EQ(r->bytes_searched, MIB);
  EXPECT_EQ(r->eligible, 8 * MIB);
  // The chunk searched and the one being read meanwhile, each part with its overlap.
  EXPECT_LE(src->bytes_read(), 2 * MIB + 2 * effective_worker_count(0) * 564);
}

TEST(CarvingRun, CancelDuringAssemblyKeepsTheCandidatesBuilt) {
  std::vector<std::uint8_t> b(70 * 8'192, 0);
  for (int i = 0; i < 70; ++i) place(b, i * 8'192, make_jpeg(64, 64, 500, true, i));
  auto carver = carver_over(std::make_shared<FaultySource>(b));
  zephrin::block::FlagCancelHook cancel;
  std::uint64_t claimed = 0;
  const std::vector<Extent> all = {{0, b.size()}};
  auto r = carve_regions(
      *carver, all, claimed,
      [&](const CarveProgress& p) {
        if (p.phase == 1 && p.candidates >= 64) cancel.cancel();
      },
      &cancel);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->candidates.size(), 64u);
  EXPECT_EQ(r->hits, 70u);
}

// Cancels once the source has served `budget` more bytes than when armed.
class ReadBudgetCancel final : public zephrin::block::CancelHook {
 public:
  explicit ReadBudgetCancel(const FaultySource& src) : src_(src) {}
  void arm(std::uint64_t budget) { limit_ = src_.bytes_read() + budget; }
  bool cancel_requested() const override { return src_.bytes_read() > limit_; }

 private:
  const FaultySource& src_;
  std::uint64_t limit_ = UINT64_MAX;
};

TEST(CarvingRun, CancelInsideALongValidationIsHonouredWithinOneChunk) {
  // A JPEG whose scan data runs 40 MiB without an end marker, with a stuffed
  // 0xFF every 100 KiB so no window is free of marker bytes.
  std::vector<std::uint8_t> j = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02};
  j.resize(40 * MIB, 0x01);
  for (std::size_t at = 100 * 1024; at + 1 < j.size(); at += 100 * 1024)
    j[at] = 0xFF, j[at + 1] = 0;
  auto src = std::make_shared<FaultySource>(j);
  auto carver = carver_over(src);
  ReadBudgetCancel cancel(*src);
  std::uint64_t claimed = 0;
  const std::vector<Extent> all = {{0, j.size()}};
  std::uint64_t after_search = 0;
  auto r = carve_regions(
      *carver, all, claimed,
      [&](const CarveProgress& p) {
        if (p.phase == 1 && after_search == 0) {
          after_search = src->bytes_read();
          cancel.arm(MIB);
        }
      },
      &cancel);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_TRUE(r->candidates.empty());
  EXPECT_LE(src->bytes_read() - after_search, MIB + DEFAULT_CHUNK_SIZE);
}

TEST(CarvingRun, UnreadableRangeIsZeroFilledReportedAndTheRunGoesOn) {
  std::vector<std::uint8_t> b(2 * MIB, 0);
  auto first = make_jpeg(300, 200, 60'000, true, 4);
  auto second = make_jpeg(300, 200, 20'000, true, 5);
  place(b, 4'096, first);
  place(b, MIB, second);
  // 8 KiB of the first image's scan data cannot be read.
  auto src = std::make_shared<FaultySource>(b, std::vector<FaultySource::Range>{{32'768, 8'192}});
  auto carver = carver_over(src);
  std::uint64_t claimed = 0;
  const std::vector<Extent> all = {{0, b.size()}};
  auto r = carve_regions(*carver, all, claimed, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->unreadable_bytes, 8'192u);
  EXPECT_EQ(r->unreadable_ranges, 1u);
  ASSERT_EQ(r->candidates.size(), 2u);
  const auto& a = r->candidates[0];
  EXPECT_EQ(a.logical_size, first.size());
  EXPECT_EQ(a.evidence.extents.unreadable_bytes, 8'192u);
  EXPECT_THAT(a.evidence.diagnostics,
              ::testing::Contains(RecoveryDiagnostic{
                  DiagnosticSeverity::Warning,
                  "8192 bytes of this file lie in a region the device could not read; they are "
                  "zero-filled"}));
  EXPECT_EQ(r->candidates[1].logical_size, second.size());
  EXPECT_EQ(r->candidates[1].evidence.extents.unreadable_bytes, 0u);
}

TEST(CarvingRun, HitLimitIsReportedAndEmptyRegionsGiveAnEmptyReport) {
  std::vector<std::uint8_t> b(16 * MIB, 0);
  for (int i = 0; i < 10; ++i) place(b, i * MIB + 512, make_jpeg(64, 64, 300, true, i));
  auto carver = carver_over(std::make_shared<FaultySource>(b));
  carver->chunk_size = MIB;
  carver->hit_limit = 3;
  std::uint64_t claimed = 0;
  const std::vector<Extent> all = {{0, b.size()}};
  auto r = carve_regions(*carver, all, claimed, nullptr, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hits, 3u);
  EXPECT_TRUE(r->hit_limit_reached);
  EXPECT_LT(r->bytes_searched, r->eligible);
  EXPECT_EQ(r->candidates.size(), 3u);

  auto empty = carve_regions(*carver, {}, claimed = 0, nullptr, nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->hits + empty->eligible + empty->bytes_searched + empty->candidate_count +
                empty->rejected + empty->nested_skipped + empty->too_small + empty->limited,
            0u);
  EXPECT_FALSE(empty->cancelled || empty->hit_limit_reached);
}

TEST(CarvingRun, SourceCarvesOnlyFreeSpaceWhenThereIsAMap) {
  std::vector<std::uint8_t> b(64 * 4'096, 0);
  place(b, 4 * 4'096, make_jpeg(64, 64, 3'000, true, 1));   // clusters 4.. allocated
  place(b, 20 * 4'096, make_jpeg(64, 64, 3'000, true, 2));  // free
  std::vector<bool> map(64, false);
  for (int c = 0; c < 10; ++c) map[c] = true;
  auto src = std::make_shared<FaultySource>(b);
  auto fs = std::make_shared<FakeFileSystem>(b.size(), 4'096, map);
  auto carver = carver_over(src, fs);
  auto r = carve_source(*carver, nullptr, nullptr);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->candidates.size(), 1u);
  EXPECT_EQ(std::get<CarvedObject>(r->candidates[0].filesystem_object).offset, 20u * 4'096);
  EXPECT_EQ(r->eligible, 54u * 4'096);
  carver->carve_whole_source = true;
  EXPECT_EQ(carve_source(*carver, nullptr, nullptr)->candidates.size(), 2u);
}

TEST(CarvedCandidate, EvidenceOfAValidObject) {
  std::vector<std::uint8_t> b(64 * 1024, 0);
  auto jpeg = jpeg_with_thumbnail(10'000, 2'000);
  place(b, 4'096, jpeg);
  std::vector<bool> map(16, false);
  map[2] = true;  // the object's third cluster is in use
  auto src = std::make_shared<FaultySource>(b);
  auto fs = std::make_shared<FakeFileSystem>(b.size(), 4'096, map);
  auto carver = carver_over(src, fs);
  auto reader = new_region_reader(src, nullptr);
  const auto& sig = carver->signatures->signatures[0];
  auto outcome = make_validator(sig)->validate(reader, 4'096, sig.max_size);
  ASSERT_TRUE(outcome && *outcome);
  ASSERT_EQ((*outcome)->status, ValidationStatus::Valid);
  auto c = build_carved_candidate(*carver, 4'096, sig, **outcome, {});
  EXPECT_EQ(c.filesystem_object, (FileSystemObjectId{CarvedObject{4'096, "jpeg", "jpg"}}));
  EXPECT_EQ(c.logical_size, 10'000u);
  EXPECT_TRUE(c.deleted && c.path_uncertain);
  EXPECT_FALSE(c.original_name || c.original_path);
  EXPECT_EQ(c.source_id, src->id());
  const auto& ev = c.evidence;
  EXPECT_EQ(ev.source, EvidenceSource::FileCarving);
  EXPECT_EQ(ev.extents.layout_start, 4'096u);
  EXPECT_EQ(ev.extents.total_clusters, 3u);
  EXPECT_EQ(ev.extents.expected_clusters, 3u);
  EXPECT_EQ(ev.extents.extent_count, 1u);
  EXPECT_TRUE(ev.extents.layout_contiguous && ev.extents.complete);
  EXPECT_TRUE(ev.metadata.logical_size_available);
  EXPECT_EQ(ev.metadata.logical_size, 10'000u);
  EXPECT_EQ(ev.allocation.clusters_free, 2u);
  EXPECT_EQ(ev.allocation.clusters_allocated, 1u);
  EXPECT_EQ(ev.allocation.clusters_total, 3u);
  EXPECT_TRUE(ev.allocation.map_available);
  ASSERT_EQ(ev.diagnostics.size(), 1u);
  EXPECT_EQ(ev.diagnostics[0], (RecoveryDiagnostic{DiagnosticSeverity::Info,
                                                   "Carved from volume offset 4096: JPEG image "
                                                   "signature"}));
  ASSERT_TRUE(ev.content.expected_type);
  EXPECT_EQ(*ev.content.expected_type, (FileTypeDetection{"jpeg", "JPEG image", "jpg"}));
  ASSERT_TRUE(ev.content.validation);
  // The validator's five checks come first.
  EXPECT_EQ(ev.content.validation->checks.front().name, "SOI");
  EXPECT_GT(ev.content.bytes_examined, 0u);
  EXPECT_NE(c.health.category, HealthCategory::Unknown);

  auto again = build_carved_candidate(*carver, 4'096, sig, **outcome, {});
  EXPECT_NE(again.id, c.id);
}

TEST(CarvedCandidate, OpenEndUnreadableOverlapAndStructuredTypes) {
  std::vector<std::uint8_t> b(64 * 1024, 0x01);
  auto carver = carver_over(std::make_shared<FaultySource>(b));
  const auto& sig = carver->signatures->signatures[0];
  CarveOutcome open_end;
  open_end.checks = {{"SOI", true, "x"}};
  open_end.length = 20'000;
  open_end.status = ValidationStatus::Damaged;
  auto c = build_carved_candidate(*carver, 8'192, sig, open_end, {{4'096, 8'192}});
  EXPECT_EQ(c.logical_size, 20'000u);
  EXPECT_FALSE(c.evidence.metadata.logical_size);
  EXPECT_FALSE(c.evidence.extents.complete);
  EXPECT_EQ(c.evidence.extents.unreadable_bytes, 4'096u);
  ASSERT_GE(c.evidence.diagnostics.size(), 3u);
  EXPECT_EQ(c.evidence.diagnostics[1].message,
            "The end of the file could not be determined; 20000 bytes were carved up to the last "
            "plausible structure or the size limit");
  EXPECT_EQ(c.evidence.diagnostics[2].message,
            "4096 bytes of this file lie in a region the device could not read; they are "
            "zero-filled");

  // A structured signature only samples zeros: the detected type is the
  // carved one and no checker runs.
  auto table = build_signature_table();
  const auto& mp3 = table[22];
  CarveOutcome found;
  found.checks = {{"structure boundary", true, "frames"}};
  found.length = 10'000;
  found.end_found = true;
  found.status = ValidationStatus::MostlyValid;
  auto m = build_carved_candidate(*carver, 0, mp3, found, {});
  EXPECT_EQ(m.evidence.content.detected_type, (FileTypeDetection{"mp3", "MP3 with ID3v2", "mp3"}));
  EXPECT_EQ(m.evidence.content.validation->checks.size(), 1u);
  EXPECT_EQ(m.evidence.content.validation->status, ValidationStatus::MostlyValid);
}

TEST(CarvedCandidate, MergedStatusIsTheWorse) {
  CarveOutcome o;
  o.checks = {{"a", true, ""}};
  auto with = [&](ValidationStatus mine, std::optional<ValidationStatus> theirs) {
    o.status = mine;
    std::optional<ValidationResult> a;
    if (theirs) a = ValidationResult{*theirs, {{"b", true, ""}}};
    return merge_validation(o, a);
  };
  using S = ValidationStatus;
  EXPECT_EQ(with(S::Damaged, S::Valid).status, S::Damaged);
  EXPECT_EQ(with(S::Valid, S::Damaged).status, S::Damaged);
  EXPECT_EQ(with(S::Unknown, S::Damaged).status, S::Damaged);
  EXPECT_EQ(with(S::MostlyValid, S::Unknown).status, S::Unknown);
  EXPECT_EQ(with(S::Invalid, S::Damaged).status, S::Invalid);
  EXPECT_EQ(with(S::Valid, std::nullopt).status, S::Valid);
  EXPECT_EQ(with(S::Valid, S::Valid).checks.size(), 2u);
  EXPECT_EQ(with(S::Valid, std::nullopt).checks.size(), 1u);
}

TEST(CarvedSource, ReferencesAndRefresh) {
  std::vector<std::uint8_t> b(64 * 1024, 0);
  auto carver = carver_over(std::make_shared<FaultySource>(b));
  EXPECT_EQ(carver->parse_reference("c4096:jpeg"),
            (FileSystemObjectId{CarvedObject{4'096, "jpeg", ""}}));
  EXPECT_EQ(carver->parse_reference("c4096"), (FileSystemObjectId{CarvedObject{4'096, "", ""}}));
  // The text is shown quoted and escaped, whatever it holds.
  for (const auto& [text, shown] : std::vector<std::pair<std::string, std::string>>{
           {"x12", "\"x12\""},
           {"", "\"\""},
           {"c1\"; ok", "\"c1\\\"; ok\""},
           {"a\\b\n", "\"a\\\\b\\n\""},
       }) {
    auto bad = carver->parse_reference(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error(), FsError::not_found("invalid carved reference " + shown +
                                              "; expected c<offset> or c<offset>:<type>"));
  }

  RecoveryCandidate ntfs;
  ntfs.filesystem_object = NtfsObject{5, 5, std::nullopt};
  EXPECT_EQ(carver->refresh(ntfs).error(), FsError::not_found("Not a carved object"));
  EXPECT_EQ(zephrin::fs::CandidateSourceTestAccess::open(*carver, ntfs).error(),
            FsError::not_found("ntfs:5-5 is not a carved object"));
  EXPECT_EQ(carver->extents(ntfs).error(), FsError::not_found("ntfs:5-5 is not a carved object"));
  EXPECT_EQ(carver->candidate(ntfs.filesystem_object).error(),
            FsError::not_found("ntfs:5-5 is not a carved object"));

  RecoveryCandidate carved;
  carved.filesystem_object = CarvedObject{60'000, "jpeg", "jpg"};
  EXPECT_EQ(carver->refresh(carved).error(), FsError::not_found("Length unavailable"));
  carved.logical_size = 10'000;
  EXPECT_EQ(carver->refresh(carved).error(),
            FsError::not_found("Recorded carving extent outside volume"));
  carved.logical_size = UINT64_MAX;
  EXPECT_EQ(carver->refresh(carved).error(),
            FsError::not_found("Recorded carving extent outside volume"));
  carved.logical_size = 5'536;
  auto ok = carver->refresh(carved);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->extents, (std::vector<Extent>{{60'000, 5'536}}));

  // A stream whose recorded size runs past the source stops at its end.
  carved.logical_size = 100'000;
  auto s = zephrin::fs::CandidateSourceTestAccess::open(*carver, carved);
  ASSERT_TRUE(s);
  std::vector<std::uint8_t> all;
  ASSERT_TRUE((*s)->read_to_end(all));
  EXPECT_EQ(all.size(), 64u * 1024 - 60'000);
}

TEST(CarvedSource, ReidentifiesAndReopensCarvedObjects) {
  std::vector<std::uint8_t> b(256 * 1024, 0);
  auto jpeg = make_jpeg(120, 80, 9'000, true, 11);
  place(b, 4'096, jpeg);
  auto src = std::make_shared<FaultySource>(b);
  auto carver = carver_over(src);

  auto any = carver->candidate(CarvedObject{4'096, "", ""});
  ASSERT_TRUE(any) << any.error().message();
  EXPECT_EQ(any->filesystem_object, (FileSystemObjectId{CarvedObject{4'096, "jpeg", "jpg"}}));
  EXPECT_EQ(any->logical_size, jpeg.size());
  auto pdf = carver->candidate(CarvedObject{4'096, "pdf", "pdf"});
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error(), FsError::not_found("no pdf signature matches at offset 4096"));
  auto nothing = carver->candidate(CarvedObject{5'000, "", ""});
  EXPECT_EQ(nothing.error(), FsError::not_found("no carving signature matches at offset 5000"));
  EXPECT_FALSE(carver->candidate(CarvedObject{1'000'000, "", ""}));

  // Every candidate of the source reopens through the identity check, and
  // its bytes are the original ones.
  auto it = carver->candidates();
  std::vector<RecoveryCandidate> listed;
  while (auto item = it->next()) {
    ASSERT_TRUE(*item);
    listed.push_back(std::move(**item));
  }
  ASSERT_EQ(listed.size(), 1u);
  auto content = carver->open_verified_layout(listed[0], true);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(content->extents, (std::vector<Extent>{{4'096, jpeg.size()}}));
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(content->stream->read_to_end(bytes));
  EXPECT_EQ(bytes, jpeg);

  // Bytes changed since the scan: the object is no longer the same.
  auto changed = b;
  place(changed, 4'096 + jpeg.size() - 2, {0x00, 0x00, 0xFF, 0xD9});
  auto later = carver_over(std::make_shared<FaultySource>(changed));
  auto refused = later->open_verified(listed[0]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FsError::not_found("File identity changed"));
}

TEST(CarvedSource, UnreadableBytesOfAnUnstructuredObjectAreReported) {
  std::vector<std::uint8_t> b(256 * 1024, 0);
  auto jpeg = make_jpeg(120, 80, 60'000, true, 12);
  place(b, 4'096, jpeg);
  auto carver = carver_over(
      std::make_shared<FaultySource>(b, std::vector<FaultySource::Range>{{20'480, 100}}));
  auto c = carver->candidate(CarvedObject{4'096, "jpeg", "jpg"});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->evidence.extents.unreadable_bytes, 4'096u);
}

TEST(CarvedSource, DerivedTypes) {
  EXPECT_TRUE(signature_stands_for("zip", "docx"));
  EXPECT_TRUE(signature_stands_for("mp4", "heic"));
  EXPECT_TRUE(signature_stands_for("tiff-be", "dng"));
  EXPECT_TRUE(signature_stands_for("mp3-info-36", "mp3"));
  EXPECT_FALSE(signature_stands_for("zip", "doc"));
  EXPECT_FALSE(signature_stands_for("jpeg", "jpg"));
  EXPECT_FALSE(signature_stands_for("mp3", "mp3-xing-13"));
}

TEST(CarvedSource, RealJpegFromTheFixture) {
  auto photo = testing::fixture_file("samples/photo-q85.jpg");
  ASSERT_FALSE(photo.empty()) << "carve fixture missing";
  std::vector<std::uint8_t> b(1024, 0x00);
  place(b, 512, photo);
  b.resize(b.size() + 4'096, 0);
  auto carver = carver_over(std::make_shared<FaultySource>(b));
  auto r = carve_source(*carver, nullptr, nullptr);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->candidates.size(), 1u);
  const auto& c = r->candidates[0];
  EXPECT_EQ(c.logical_size, photo.size());
  EXPECT_EQ(c.evidence.content.validation->status, ValidationStatus::Valid);
  EXPECT_EQ(c.evidence.content.zero_assessment, std::nullopt);
  EXPECT_GE(c.health.likelihood, 60);
}

}  // namespace
}  // namespace zephrin::carve
