/*
 * Drives the storage-health gate against a fake sysfs tree holding one disk and one volume on it.
 * The fixture commits a first listing, so the tests start at inventory revision 1 and session 0,
 * and each further listing moves the revision by one, whether or not it commits. From there they
 * follow contexts, the mutual exclusion of listings and reads, cancelling, and the evidence a scan
 * leaves behind. The revision texts in the calls depend on that count, so adding or removing a
 * listing shifts the ones after it.
 */
#include "app/shell/health_request.h"

#include <gtest/gtest.h>

#include <limits>

#include "app/shell/health_listing_test_support.h"
#include "platform/fake_sysfs_test_support.h"

namespace kld::app {
namespace {

using kld::platform::testing::FakeSysfsTree;

constexpr const char* SOURCE_CHANGED =
    "Storage health source changed; refresh sources and reopen review";

// A listed disk in a fake sysfs tree: its node and number are the tree's.
struct ListedDisk {
  FakeSysfsTree tree;
  AppState app = app_state_new();
  // The number packs major and minor: for 8:16, 8 * 1048576 + 16 = 8388624, so the id is
  // "physical-8388624". It has to agree with the "8:16" given to the tree, because the gate works
  // the number out again from the node.
  std::string id = "physical-" + std::to_string((8u << 20) | 16u);
  ListedDisk() {
    tree.add_disk("sdb", "8:16", "/devices/pci0000:00/ata2/host1/target1:0:0/1:0:0:0/block/sdb");
    auto identity = engine::hash_disk_identity((8u << 20) | 16u, "WD-ABC123", "Disk X", 1);
    testing::ListedSource volume;
    volume.row.id = "volume-sdb1";
    volume.spec.path = tree.roots().dev + "/sdb1";
    volume.spec.volume = true;
    // Links the volume to its disk; the volume itself gets no identity, which is why it can never
    // be queried.
    volume.on_disk = id;
    EXPECT_TRUE(testing::commit_listing(
        app,
        {testing::listed_disk((8u << 20) | 16u, tree.roots().dev + "/sdb", identity), volume}));
  }
  // "1" is the revision of the fixture's own listing; a test that lists again must pass the new
  // one.
  std::expected<engine::StorageHealthContext, std::string> context(
      const std::string& source, std::optional<std::string> revision = "1") {
    return storage_health_context_body(source, revision, app, tree.roots());
  }
};

TEST(HealthGateAdmission, ContextsOfListedSources) {
  ListedDisk l;
  auto disk = l.context(l.id);
  ASSERT_TRUE(disk) << disk.error();
  EXPECT_TRUE(disk->physical_disk);
  EXPECT_TRUE(disk->query_allowed && disk->registration_available);
  EXPECT_EQ(disk->disk_number, (8u << 20) | 16u);
  EXPECT_EQ(disk->inventory_revision, "1");
  auto volume = l.context("volume-sdb1");
  ASSERT_TRUE(volume) << volume.error();
  // A volume gets a context of its own but no permission to read; it only points to the disk it
  // lies on.
  EXPECT_FALSE(volume->physical_disk || volume->query_allowed);
  EXPECT_EQ(volume->disk_number, std::nullopt);
  EXPECT_EQ(volume->mapped_disk_source_id, l.id);
  // Without a revision a listed row is not vouched for; texts that do not
  // read back to the revision, a stale one, or an unknown id, neither.
  for (const auto& [source, revision] :
       std::vector<std::pair<std::string, std::optional<std::string>>>{
           {l.id, std::nullopt},
           {l.id, "01"},
           {l.id, "+1"},
           {l.id, ""},
           {l.id, "0"},
           {"physical-1", "1"},
           {"physical_1", "1"},
           {std::string(129, 'a'), "1"}}) {
    // All the refusals share one text, whichever check fails: the revision, the lookup or the form
    // of the id.
    auto c = l.context(source, revision);
    EXPECT_EQ(c ? std::string("context") : c.error(), SOURCE_CHANGED)
        << source << " " << revision.value_or("(none)");
  }
}

// A source listing and a read exclude each other; the revision moves once
// per listing and a failed listing leaves no refresh mark behind.
TEST(HealthGateAdmission, ListingsAndReadsExcludeEachOther) {
  ListedDisk l;
  {
    auto refresh = advance_storage_inventory(l.app);
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->revision(), 2u);
    EXPECT_TRUE(l.app->storage_inventory_busy);
    EXPECT_TRUE(l.app->storage_disk_map.empty() && l.app->volume_disk_map.empty());
    // The first refresh is still alive and holds the mark, so the second is refused without moving
    // the revision.
    auto second = advance_storage_inventory(l.app);
    EXPECT_EQ(second ? std::string("admitted") : second.error(),
              "Wait for the current storage health operation to finish");
    // The revision "2" is right and the session matches, yet the refresh mark alone refuses the
    // read. It counts as a changed source, not as a busy application.
    auto read = storage_health_request(l.app, l.id, "2", "0", "r1", l.tree.roots());
    EXPECT_EQ(read ? std::string("admitted") : read.error(), SOURCE_CHANGED);
  }  // the listing failed before its commit
  EXPECT_FALSE(l.app->storage_inventory_busy);
  // Revision 2 was never committed and the last commit is at 1, so clearing the mark does not
  // bring the old listing back into force.
  EXPECT_FALSE(storage_listing_published(*l.app));

  ASSERT_TRUE(testing::commit_listing(
      l.app, {testing::listed_disk(
                 (8u << 20) | 16u, l.tree.roots().dev + "/sdb",
                 engine::hash_disk_identity((8u << 20) | 16u, "WD-ABC123", "Disk X", 1))}));
  // Revision 3: the fixture made 1, the failed listing 2 and the commit just above 3.
  auto read = storage_health_request(l.app, l.id, "3", "0", "r1", l.tree.roots());
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(l.app->storage_health_request && l.app->source_operation && l.app->state.cache_busy);
  auto listing = advance_storage_inventory(l.app);
  EXPECT_EQ(listing ? std::string("admitted") : listing.error(),
            "Wait for the current storage health operation to finish");
  {
    auto guard = lock_app(*l.app);
    // Finishing only checks; the slot, the request and `cache_busy` stay held until the admission
    // is dropped below.
    EXPECT_TRUE(finish_storage_health_request(*read, *l.app, l.tree.roots()));
  }
  // Assigning an error destroys the admission held in `read`. Its destructor takes the lock, so
  // the guard above sits in a block of its own that has already ended.
  read = std::unexpected(std::string("dropped"));  // the admission's drop gives all back
  EXPECT_FALSE(l.app->storage_health_request || l.app->source_operation || l.app->state.cache_busy);
  // The refresh returned here is a temporary that dies with the statement and clears its mark.
  // Otherwise the next call would be refused as busy before it reached the exhaustion check.
  EXPECT_TRUE(advance_storage_inventory(l.app));

  l.app->storage_inventory_revision = std::numeric_limits<std::uint64_t>::max();
  auto exhausted = advance_storage_inventory(l.app);
  EXPECT_EQ(exhausted ? std::string("admitted") : exhausted.error(),
            "Storage inventory generation exhausted");
}

TEST(HealthGateAdmission, CancelIsForTheRunningReadOnly) {
  ListedDisk l;
  EXPECT_EQ(cancel_storage_health_request(std::string(129, 'a'), l.app).error(),
            "Invalid storage health request");
  // A well-formed id with no read running is an answer of false, not an error.
  EXPECT_EQ(cancel_storage_health_request("r1", l.app), false);
  auto read = storage_health_request(l.app, l.id, "1", "0", "r1", l.tree.roots());
  ASSERT_TRUE(read) << read.error();
  // A different id leaves the running read untouched, as the control shows on the next line.
  EXPECT_EQ(cancel_storage_health_request("r2", l.app), false);
  EXPECT_FALSE(read->control->is_stopped());
  EXPECT_EQ(cancel_storage_health_request("r1", l.app), true);
  EXPECT_TRUE(read->control->is_stopped());
  // Declared after `read`, so the lock is released before the admission's destructor asks for it.
  auto guard = lock_app(*l.app);
  EXPECT_EQ(finish_storage_health_request(*read, *l.app, l.tree.roots()).error(),
            "Storage health request cancelled");
}

// The scan's hooks: armed at a scan of a listed source, observed at its end,
// shown in that source's context, dropped by the next listing.
TEST(ScanReadEvidenceHooks, ObservedAfterTheScanOfTheListedSource) {
  struct Case {
    const char* what;
    bool with_outcome;
    std::string unreadable;
    std::uint64_t errors;
    engine::HealthObservationState status;
    engine::ReadErrorRisk risk;
  };
  // The first and last rows carry the same "0" and differ only in whether the scan had an outcome:
  // with one it means no read errors, without one the risk is unknown.
  const Case cases[] = {
      {"clean scan", true, "0", 0, engine::HealthObservationState::Observed,
       engine::ReadErrorRisk::NoReadErrorsObserved},
      {"unreadable bytes", true, "4096", 0, engine::HealthObservationState::Observed,
       engine::ReadErrorRisk::ReadErrorsObserved},
      {"no outcome: count unknown", false, "0", 0, engine::HealthObservationState::Observed,
       engine::ReadErrorRisk::Unknown},
  };
  for (const Case& c : cases) {
    // A new fixture for each row puts the revision back to 1, so the listing at the end of the row
    // is always "2".
    ListedDisk l;
    auto control = engine::ScanControl::create();
    // Three reads begun and completed, which the context must later report as "3" requests.
    for (int i = 0; i < 3; ++i) {
      control->count_read_started();
      control->count_read_succeeded(512);
    }
    {
      auto guard = lock_app(*l.app);
      AppStateInner& a = *l.app;
      // Both pointers are set as for a running scan. Only `scan_control` is reset below, so at
      // recording time the scan is still identified by its progress control while no worker counts
      // as running.
      a.scan_control = a.scan_progress_control = control;
      a.state.source = engine::Source{};
      a.state.source->id = l.id;
      begin_storage_read_evidence(a, l.id, a.state.session, control);
      a.scan_control.reset();  // the worker ends
      a.state.unreadable = c.unreadable;
      record_storage_read_evidence(a, control, c.with_outcome);
    }
    // Taking the context locks the record, so the guard's block has to be closed first.
    auto ctx = l.context(l.id);
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->risk.status, c.status) << c.what;
    EXPECT_EQ(ctx->risk.risk, c.risk) << c.what;
    EXPECT_EQ(ctx->risk.read_requests, "3") << c.what;
    // Without an outcome the byte count must be absent, not shown as zero.
    EXPECT_EQ(ctx->risk.unreadable_bytes.has_value(), c.with_outcome) << c.what;
    // Another source's context never shows it.
    EXPECT_EQ(l.context("volume-sdb1")->risk.status, engine::HealthObservationState::Unavailable);
    // A new listing drops it.
    ASSERT_TRUE(testing::commit_listing(
        l.app, {testing::listed_disk(
                   (8u << 20) | 16u, l.tree.roots().dev + "/sdb",
                   engine::hash_disk_identity((8u << 20) | 16u, "WD-ABC123", "Disk X", 1))}));
    // The disk is the same and is listed again with the same identity, yet the evidence is gone:
    // it belongs to a revision, not to a disk.
    EXPECT_EQ(l.context(l.id, "2")->risk.status, engine::HealthObservationState::Unavailable)
        << c.what;
  }
}

}  // namespace
}  // namespace kld::app
