/*
 * Checks that clone_candidate_entry gives a row with its own texts and lists but shared handles,
 * and that the refusal texts keep their exact bytes.
 */
#include "app/command/entry_copy.h"

#include <gtest/gtest.h>

#include "app/command/command_errors.h"

namespace kld::app {
namespace {

TEST(EntryCopy, OwnsItsTextsAndSharesItsHandles) {
  kld::store::CandidateEntry stored;
  stored.row.id = "r1";
  stored.row.name = "before.jpg";
  stored.row.folders = {"DCIM", "100"};
  stored.candidate.original_name = "before.jpg";
  stored.spec = std::make_shared<kld::engine::SourceSpec>();
  auto photo = std::make_shared<kld::engine::PhotoMetadata>();
  stored.row.photo = photo;

  const auto copy = clone_candidate_entry(stored);
  // The stored row is refreshed, as an inspection does; the copy keeps what
  // it was taken with.
  stored.row.name = "after.jpg";
  stored.row.folders.push_back("x");
  stored.candidate.original_name = "after.jpg";
  // This points the stored row at a new object and leaves the old one unchanged, so the copy still
  // holds photo.
  stored.row.photo = std::make_shared<kld::engine::PhotoMetadata>();
  EXPECT_EQ(copy.row.name, "before.jpg");
  EXPECT_EQ(copy.row.folders, (std::vector<std::string>{"DCIM", "100"}));
  EXPECT_EQ(copy.candidate.original_name, "before.jpg");
  EXPECT_EQ(copy.row.photo, photo);
  EXPECT_EQ(copy.spec, stored.spec);
  // The two owners are stored.spec and copy.spec: the handle was copied, not the SourceSpec.
  EXPECT_EQ(stored.spec.use_count(), 2);
}

TEST(EntryCopy, RefusalTextsKeepTheirDashes) {
  // E2 80 93 is the en dash in UTF-8. The literal is split after it because a hex escape takes in
  // every hex digit that follows, so the 16 would become part of it.
  EXPECT_EQ(PHOTO_BATCH_SIZE,
            "Select 1\xE2\x80\x93"
            "16 photos per metadata batch");
  EXPECT_EQ(RAW_BATCH_SIZE,
            "Select 1\xE2\x80\x93"
            "128 RAW files per validation pass");
  EXPECT_EQ(command_error(PREVIEW_LANE_BUSY), "Preview lane busy");
}

}  // namespace
}  // namespace kld::app
