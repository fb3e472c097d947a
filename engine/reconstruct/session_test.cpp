/*
 * Runs search, preview and comparison against a real disk image, split.img, and changes the
 * session, the volume or the lane between the steps. Fixture finds the deleted picture in the
 * image and supplies services that call test hooks before the real work. AllocationOverlay lets a
 * test mark clusters as used after the search has seen them free. Each refusal is checked by its
 * exact error text, which shows which check caught the change.
 */
#include "engine/reconstruct/session.h"

#include <gtest/gtest.h>

#include "engine/reconstruct/reconstruct_test_support.h"
#include "engine/scan/interactive_lane.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/source_open.h"
#include "engine/store/candidate_row.h"
#include "zephrin/block/fingerprint.h"

namespace kld::engine {
namespace {

namespace fs = zephrin::fs;

// The FAT file system of the fixture with clusters the test allocates on top.
class AllocationOverlay final : public fs::FileSystem {
 public:
  explicit AllocationOverlay(fs::SharedFileSystem inner) : inner_(std::move(inner)) {}
  std::set<std::uint64_t> allocated;  // cluster offsets in the view

  std::uint32_t cluster_size() const override { return inner_->cluster_size(); }
  std::uint64_t size_bytes() const override { return inner_->size_bytes(); }
  bool has_allocation_map() const override { return inner_->has_allocation_map(); }
  std::uint64_t data_offset() const override { return inner_->data_offset(); }
  std::optional<fs::DirectoryOwnerScan> scan_directory_owners(
      std::uint64_t limit, const fs::StopPredicate& stop) const override {
    return inner_->scan_directory_owners(limit, stop);
  }
  std::optional<fs::OwnerQuery> scan_record_owners(const std::vector<fs::Extent>& q,
                                                   const fs::FileSystemObjectId& id,
                                                   std::uint64_t budget, const fs::StopPredicate& a,
                                                   const fs::StopPredicate& b) const override {
    return inner_->scan_record_owners(q, id, budget, a, b);
  }
  // The free list comes straight from the inner file system; clusters in allocated show up through
  // cluster_usage alone.
  fs::FsResult<std::vector<fs::Extent>> free_extents() const override {
    return inner_->free_extents();
  }
  fs::ClusterUsage cluster_usage(std::uint64_t offset, std::uint64_t length) const override {
    // The overlay answers only a query for exactly one cluster at a listed offset. A longer range
    // that covers such a cluster goes to the inner file system and does not show it.
    if (length == cluster_size() && allocated.contains(offset)) return {0, 1, 0};
    return inner_->cluster_usage(offset, length);
  }
  fs::FsResult<std::optional<std::vector<fs::Extent>>> slack_extents() const override {
    return inner_->slack_extents();
  }

 private:
  fs::SharedFileSystem inner_;
};

// The split fixture opened as a scan would leave its row, with services that
// let a test change the world between steps.
struct Fixture {
  std::shared_ptr<SourceSpec> spec;
  CandidateEntry entry;
  // Starts with the default services; the constructor replaces four of them. The replacements
  // capture this, so a Fixture must stay where it was built and outlive every copy of its
  // services.
  ReconstructionServices services = default_reconstruction_services();
  // Null until the first open through the services, so a test can use it only after a search.
  std::shared_ptr<AllocationOverlay> overlay;
  // Both hooks are empty by default and run just before the step they are named for.
  std::function<void()> on_reverify;
  std::function<void()> on_verify;
  ScanControlPtr lane = ScanControl::create();

  // GoogleTest's fatal assertions cannot be used in a constructor, so a failure is recorded and
  // the constructor returns. The test body still runs, with an entry that is not filled in.
  Fixture() {
    auto opened = open_raw_image_file((reconstruct_test::fixtures_dir() / "split.img").string());
    if (!opened) {
      ADD_FAILURE() << opened.error();
      return;
    }
    spec = std::make_shared<SourceSpec>(*opened);
    auto reader = open_source_reader(*spec);
    if (!reader) {
      ADD_FAILURE() << reader.error();
      return;
    }
    if (auto f = zephrin::block::source_fingerprint(**reader)) spec->fingerprint = *f;
    services.source_reconnect_verified = [](const SourceSpec&) { return true; };
    services.verify_session_source =
        [this](const SourceSpec& s) -> std::expected<void, std::string> {
      if (on_verify) on_verify();
      return verify_session_source(s);
    };
    services.reverify_cached_source =
        [this](const CandidateEntry& e,
               const ScanControlPtr&) -> std::expected<zephrin::block::SharedSource, std::string> {
      if (on_reverify) on_reverify();
      // Opens a new reader from the entry's spec on each call.
      return open_source_reader(*e.spec);
    };
    services.open_volume_filesystem =
        [this](zephrin::block::SharedSource view,
               FileSystemKind kind) -> std::expected<SharedVolumeFileSystem, std::string> {
      auto real = open_volume_filesystem(std::move(view), kind, volume_storage_evidence(true));
      if (!real) return real;
      // The volume record is copied so that its file system can be swapped without altering the
      // opened one.
      auto copy = std::make_shared<VolumeFileSystem>(**real);
      // Later opens reuse the first overlay, so clusters allocated between two steps stay
      // allocated. Its inner file system is still the one from the first open.
      if (!overlay) overlay = std::make_shared<AllocationOverlay>(copy->filesystem);
      copy->filesystem = overlay;
      return copy;
    };
    // This calls the free function, not the service above, so the candidates come from the plain
    // file system and no overlay is made yet.
    auto volume = open_volume_filesystem(*reader, detect_filesystem_kind(**reader),
                                         volume_storage_evidence(true));
    if (!volume) {
      ADD_FAILURE() << volume.error();
      return;
    }
    auto provider = (*volume)->candidate_source();
    auto it = provider->candidates();
    while (auto next = it->next()) {
      // Deleting a FAT entry overwrites the first character of its name, hence the question mark.
      // Items that failed to read are skipped, and the first match ends the loop.
      if (!*next || !(*next)->deleted || (*next)->original_name != "?.JPG") continue;
      entry.candidate = **next;
      entry.label = "Volume";
      entry.row = kld::store::candidate_labels(entry.candidate, entry.label, 0);
      entry.provider = provider;
      entry.spec = spec;
      return;
    }
    ADD_FAILURE() << "no deleted ?.JPG in split.img";
  }

  std::expected<SharedReconstructionSession, std::string> search() {
    return start_reconstruction_search(entry, lane, nullptr, services);
  }
};

TEST(ReconstructionSession, SearchThenPreviewThenCompare) {
  Fixture f;
  auto session = f.search();
  ASSERT_TRUE(session) << session.error();
  const ReconstructionReport& report = (*session)->report;
  EXPECT_EQ(report.selected_reference, zephrin::fs::to_string(f.entry.candidate.filesystem_object));
  EXPECT_EQ(report.selected_id, f.entry.row.id);
  ASSERT_EQ(report.hypotheses.size(), 1u);
  const std::string id = report.hypotheses[0].id;
  // The first 64 characters of this file are the hex digest of the reconstructed picture, not of
  // the image.
  const auto digest = reconstruct_test::fixture("split.img.sha256");
  ASSERT_GE(digest.size(), 64u);
  EXPECT_EQ(report.hypotheses[0].sha256, std::string(digest.begin(), digest.begin() + 64));
  auto preview = preview_reconstruction_hypothesis(**session, f.entry, id, nullptr, f.services);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->width, 640u);
  EXPECT_EQ(preview->height, 480u);
  struct Case {
    std::string left, right;
    const char* error;
  };
  // An unknown id and one of 161 characters are refused with different texts. The long one stands
  // on the left, so its error comes before the right id is looked up.
  for (const Case& c :
       {Case{id, id, REVIEW_SAME_ID}, Case{id, "r09-nothing", REFUSE_UNKNOWN_ID_AGAIN},
        Case{std::string(161, 'x'), id, REFUSE_UNKNOWN_ID}}) {
    auto cmp =
        compare_reconstruction_hypotheses(**session, f.entry, c.left, c.right, nullptr, f.services);
    ASSERT_FALSE(cmp);
    EXPECT_EQ(cmp.error(), c.error);
  }
}

TEST(ReconstructionSession, ChangesBetweenSearchAndReview) {
  struct Case {
    const char* what;
    std::function<void(Fixture&, ReconstructionSession&)> change;
    std::string error;
  };
  // Each change is made after a successful search, so the preview has to notice it. Invalidating
  // the session up front fails the admission check, whereas invalidating it from on_reverify
  // happens inside the lane and is reported as a cancel. 4,194,305 is one byte over 4 MiB.
  const std::vector<Case> cases = {
      {"a second-run cluster allocated",
       [](Fixture& f, ReconstructionSession& s) {
         f.overlay->allocated.insert(s.report.hypotheses[0].extents[1].offset);
       },
       REVIEW_ALLOCATED},
      {"the session invalidated", [](Fixture&, ReconstructionSession& s) { s.invalidated = true; },
       REFUSE_INVALIDATED},
      {"invalidated while the allocation is re-established",
       [](Fixture& f, ReconstructionSession& s) { f.on_reverify = [&s] { s.invalidated = true; }; },
       REVIEW_CANCELLED},
      {"another cluster size recorded",
       [](Fixture&, ReconstructionSession& s) { s.report.unit_bytes = "4096"; },
       REFUSE_GEOMETRY_CHANGED},
      {"an empty scope", [](Fixture&, ReconstructionSession& s) { s.scope_length = 0; },
       REFUSE_SCOPE},
      {"a scope over 4 MiB", [](Fixture&, ReconstructionSession& s) { s.scope_length = 4'194'305; },
       REFUSE_SCOPE},
      {"another row", [](Fixture&, ReconstructionSession& s) { s.entry.row.id = "other"; },
       REFUSE_OTHER_ENTRY},
      {"the lane cancelled", [](Fixture& f, ReconstructionSession&) { f.lane->request_stop(); },
       PREVIEW_CANCELLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case, because changes to the lane, the overlay and the session would
    // carry over.
    Fixture f;
    auto session = f.search();
    ASSERT_TRUE(session) << session.error();
    ASSERT_EQ((*session)->report.hypotheses.size(), 1u);
    const std::string id = (*session)->report.hypotheses[0].id;
    c.change(f, **session);
    auto preview = preview_reconstruction_hypothesis(**session, f.entry, id, nullptr, f.services);
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(), c.error);
  }
}

TEST(ReconstructionSession, ComparisonRevalidatesBothLayoutsBeforeReading) {
  Fixture f;
  auto session = f.search();
  ASSERT_TRUE(session) << session.error();
  ASSERT_EQ((*session)->report.hypotheses.size(), 1u);
  // A copy, so the push_back below cannot invalidate it when the vector grows.
  ReconstructionHypothesis moved = (*session)->report.hypotheses[0];
  moved.id = "r09-moved";
  // The second run now starts 2,048 bytes before the end of the scope and, being longer than that,
  // reaches past it. The text form of the offset is changed along with the number so that the two
  // agree.
  moved.extents[1].offset = (*session)->scope_offset + (*session)->scope_length - 2'048;
  moved.source_offsets[1] = std::to_string(moved.extents[1].offset);
  (*session)->report.hypotheses.push_back(moved);
  auto cmp = compare_reconstruction_hypotheses(
      **session, f.entry, (*session)->report.hypotheses[0].id, moved.id, nullptr, f.services);
  ASSERT_FALSE(cmp);
  EXPECT_EQ(cmp.error(), REVIEW_OUTSIDE);
}

TEST(ReconstructionSession, ResearchAfterTheBudgetRanOutIsRefused) {
  Fixture f;
  int calls = 0;
  // The second proof of the source comes after the search: the scope's
  // budget is spent by then.
  f.on_verify = [&] {
    // The slot is the interactive scope of the running lane, so it exists only while the search
    // operation is under way. The finished search is then refused as a whole.
    if (++calls == 2) interactive_scope_slot()->budget_exhausted = true;
  };
  auto session = f.search();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), RESEARCH_STOPPED);
}

TEST(ReconstructionSession, LaneRefusesANestedRun) {
  Fixture f;
  begin_interactive_scope(f.lane, FOREGROUND_LANE_BUDGET);
  auto session = f.search();
  // Ended before the assertions, since a fatal one would return and leave the scope open for the
  // next test.
  end_interactive_scope();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), NESTED_PREVIEW);
}

}  // namespace
}  // namespace kld::engine
