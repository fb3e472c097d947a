// The guarded reconnect of a journal session over the USN fixture (mkntfs,
// ntfscp, ntfs-3g): a saved quick scan with journal evidence reconnects
// only when its rescan finds every cached entry unchanged, under exactly the
// reserved disks. The disks come from a topology that can renumber them
// between checks; a failing range (placed on $J by istat) stands for a disk
// read error.
#include "engine/cache/usn_reconnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "engine/cache/cache_reopen_test_support.h"
#include "engine/sources/physical_disks.h"
#include "engine/store/candidate_row.h"
#include "engine/usn/usn_scan_phase.h"
#include "zephrin/block/failing_range_test_support.h"

namespace kld::engine {
namespace {

using namespace testing;

// Disk 7, or disk 8 once renumbered.
class RenumberingTopology final : public kld::platform::DiskTopology {
 public:
  // The arguments are ignored: the answer depends on the flag alone, so a test can move the disk
  // without touching the image.
  std::expected<kld::platform::PhysicalDisks, kld::platform::TopologyError> disks_of(
      int, std::string_view) const override {
    return kld::platform::PhysicalDisks::on({renumbered ? 8u : 7u});
  }
  std::expected<std::string, kld::platform::TopologyError> volume_guid_of(
      int fd, std::string_view shown) const override {
    // Only disk numbers are faked; volume questions go to the real system.
    return kld::platform::system_disk_topology().volume_guid_of(fd, shown);
  }
  // The next scan's own disk question renumbers the disk once answered.
  bool renumber_after_scan = false;
  bool renumbered = false;
};

// One instance serves the scan environment and the reconnect's own checks, so a flag set during
// the scan is seen by the check after it. It also outlives each test, so a test that sets a flag
// has to put it back.
RenumberingTopology& topology() {
  static RenumberingTopology t;
  return t;
}

ScanEnvironment environment() {
  ScanEnvironment env;
  env.probes = session_probes();
  env.journal = usn_scan_steps();
  // The answer is worked out before the flag flips: the scan that asks still sees disk 7, and
  // whoever asks next sees disk 8.
  env.disk_identity = [](const SourceSpec& s) {
    auto disks = physical_disk_identity(s, topology());
    if (topology().renumber_after_scan) topology().renumbered = true;
    return disks;
  };
  return env;
}

const std::string& image() {
  static const std::string path = fixture_path("usn", "usn.img");
  return path;
}

// The scan runs once, on first use, and its result is shared; tests copy the entries before
// editing them.
const SavedScan& saved() {
  static const SavedScan scan = save_quick_scan(image(), environment(), true);
  return scan;
}

// Takes the entries by value, so a case can pass an altered list while the header keeps describing
// the real image.
UsnVerifiedSession session(std::vector<Entry> entries) {
  UsnVerifiedSession s;
  s.header.version = 8;
  s.header.mode = "quick";
  s.header.state = default_scan_state();
  s.header.spec = saved().spec;
  s.entries = std::move(entries);
  return s;
}

UsnReconnectSteps steps(ScanEnvironment env = environment()) {
  UsnReconnectSteps s;
  // Accepts everything, so that edited entries reach the reconnect's own checks and are not turned
  // away beforehand.
  s.validate = [](const UsnVerifiedSession&) -> std::expected<void, std::string> { return {}; };
  s.environment = std::move(env);
  s.topology = &topology();
  return s;
}

// Default arguments are evaluated at each call, so every reconnect that names no control gets a
// fresh one with no failures counted.
std::string reconnect(const UsnVerifiedSession& s, const DiskSet& reserved = {7},
                      const UsnReconnectSteps& how = steps(),
                      ScanControlPtr control = ScanControl::create()) {
  return outcome(reconnect_usn_verified_session(s, reserved, control, how));
}

// Picks an entry that the cases can edit: the modified time has to be present because one of them
// dereferences it, and the file must come from the walk, not the journal.
std::size_t deleted_walked_file() {
  const auto& entries = saved().entries;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].candidate.deleted && !entries[i].directory &&
        entries[i].candidate.evidence.source != zephrin::fs::EvidenceSource::Journal &&
        entries[i].candidate.timestamps.modified)
      return i;
  // Records a failure but does not stop the caller, which goes on with index 0.
  ADD_FAILURE() << "no deleted file was walked";
  return 0;
}

TEST(UsnReconnect, UnchangedSessionKeepsItsIdsAndJournalOnlyRows) {
  const SavedScan& s = saved();
  ASSERT_FALSE(s.entries.empty());
  // The saved spec has to name the fake topology's disk, or the reservation {7} used below would
  // be refused before any rescan.
  ASSERT_EQ(s.spec.disks, DiskSet{7});
  ASSERT_TRUE(s.spec.usn_backing);
  auto rows =
      reconnect_usn_verified_session(session(s.entries), {7}, ScanControl::create(), steps());
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), s.entries.size());
  bool journal_only = false;
  // Compares by position, which also proves that the rows keep the saved order.
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ((*rows)[i].candidate.id, s.entries[i].candidate.id) << i;
    EXPECT_EQ((*rows)[i].row.id, s.rows[i].row.id) << i;
    EXPECT_EQ((*rows)[i].row.name, s.rows[i].row.name) << i;
    // At least one row must rest on the journal alone; otherwise the test would pass without
    // covering such entries.
    journal_only = journal_only || store::is_journal_only((*rows)[i].row);
  }
  EXPECT_TRUE(journal_only);
}

// The image stays as it is and the cached side is edited instead, so a deletion missing from the
// cache plays the part of a new one on disk.
TEST(UsnReconnect, ChangedEvidenceFallsBackToMetadataOnly) {
  const std::vector<Entry>& cached = saved().entries;
  const std::size_t file = deleted_walked_file();
  struct Case {
    const char* name;
    std::function<void(std::vector<Entry>&)> edit;
  };
  const Case cases[] = {
      // The rescan finds a deletion the cache does not hold.
      {"one more deletion", [](std::vector<Entry>& e) { e.pop_back(); }},
      // The cache holds a deletion the rescan no longer finds.
      {"one entry undeleted",
       [file](std::vector<Entry>& e) {
         // Shifting the record number gives an identity the rescan does not meet. It is left over
         // in the refresher's map, which is enough to refuse.
         Entry gone = e[file];
         std::get<zephrin::fs::NtfsObject>(gone.candidate.filesystem_object).record += 4096;
         e.push_back(gone);
       }},
      {"a deleted record's time one second later",
       [file](std::vector<Entry>& e) { *e[file].candidate.timestamps.modified += 1; }},
      {"its name changed",
       [file](std::vector<Entry>& e) { e[file].candidate.original_name = "renamed.txt"; }},
  };
  for (const Case& c : cases) {
    std::vector<Entry> entries = cached;
    c.edit(entries);
    EXPECT_EQ(reconnect(session(entries)), USN_EVIDENCE_CHANGED) << c.name;
  }
}

// Each case breaks one precondition and expects the message of the check that catches it, which
// also pins down how far the reconnect got.
TEST(UsnReconnect, ReservationIdentityAndSchemaRefusals) {
  const std::vector<Entry>& cached = saved().entries;
  const std::size_t file = deleted_walked_file();
  std::vector<Entry> duplicate = cached;
  // The object identity leaves the journal name out, so the entry and its copy share a key even
  // without evidence to tell them apart.
  duplicate[file].journal_name.reset();
  duplicate.push_back(duplicate[file]);
  std::vector<Entry> as_directory = cached;
  // The directory flag makes the key distinct, so the duplicate check lets the entry through. The
  // rescan then finds no such directory, and the refusal comes from the evidence check.
  as_directory.push_back(cached[file]);
  as_directory.back().directory = true;
  UsnVerifiedSession archive = session(cached);
  // The accepting validator lets this header pass, so the refusal has to come from the reconnect's
  // own version test.
  archive.header.version = 7;
  UsnReconnectSteps refusing = steps();
  // Its text must reach the caller unchanged.
  refusing.validate = [](const UsnVerifiedSession&) -> std::expected<void, std::string> {
    return std::unexpected("Invalid or unsupported session cache: bad entry");
  };
  UsnVerifiedSession no_disks = session(cached);
  no_disks.header.spec.disks.reset();
  auto cancelled = ScanControl::create();
  // Validation and version still pass with this control; the first cancellation check then stops
  // the reconnect before disks are compared.
  cancelled->request_stop();
  struct Case {
    const char* name;
    UsnVerifiedSession session;
    DiskSet reserved;
    UsnReconnectSteps how;
    ScanControlPtr control;
    std::string expected;
  };
  const Case cases[] = {
      {"an extra reserved disk",
       session(cached),
       {7, 9},
       steps(),
       ScanControl::create(),
       USN_RESERVATION_MISMATCH},
      {"no reservation",
       session(cached),
       {},
       steps(),
       ScanControl::create(),
       USN_RESERVATION_MISMATCH},
      {"spec without disks",
       no_disks,
       {7},
       steps(),
       ScanControl::create(),
       USN_RESERVATION_MISMATCH},
      {"two evidence-free entries of one object",
       session(duplicate),
       {7},
       steps(),
       ScanControl::create(),
       USN_DUPLICATE_IDENTITY},
      {"once as a directory passes the identity check",
       session(as_directory),
       {7},
       steps(),
       ScanControl::create(),
       USN_EVIDENCE_CHANGED},
      {"schema 7", archive, {7}, steps(), ScanControl::create(), USN_SCHEMA_REQUIRED},
      {"validator refusal",
       session(cached),
       {7},
       refusing,
       ScanControl::create(),
       "Invalid or unsupported session cache: bad entry"},
      {"cancelled", session(cached), {7}, steps(), cancelled, "Source verification cancelled"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reconnect(c.session, c.reserved, c.how, c.control), c.expected) << c.name;
}

TEST(UsnReconnect, DiskRenumberedBeforeTheLastCheck) {
  // Also makes the shared scan run now. Were `saved()` first called after the flag is set, the
  // saving scan itself would run under it.
  ASSERT_FALSE(saved().entries.empty());
  // Renumbered between the rescan's own check and the final one.
  topology().renumber_after_scan = true;
  // The disk check before the rescan sees 7, the rescan's own question is answered with 7 and
  // flips the flag, and the last check gets 8 against the reserved {7}.
  auto rows =
      reconnect_usn_verified_session(session(saved().entries), {7}, ScanControl::create(), steps());
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), USN_TOPOLOGY_CHANGED);
  EXPECT_TRUE(topology().renumbered);
  // The topology is shared by all tests here, so both flags go back to disk 7 for those that
  // follow.
  topology().renumber_after_scan = topology().renumbered = false;
}

TEST(UsnReconnect, OneCountedReadErrorRefuses) {
  // $J's clusters as istat lists them, past the fingerprint's first MiB.
  auto first = command_output("r=$(ifind -n '/$Extend/$UsnJrnl' " + shell_quote(image()) +
                              ") && istat " + shell_quote(image()) +
                              " \"$r\" | awk '/Name: \\$J/ { getline; print $1 * 4096; exit }'");
  // Both assertions stand before `stoull`, which throws on text without a number.
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->empty());
  const std::uint64_t offset = std::stoull(*first);
  // The offset is a cluster number times 4096, so cluster 256 gives exactly 1,048,576 and is
  // refused, and 257 is the first that passes.
  ASSERT_GT(offset, 1'048'576u);
  ScanEnvironment env = environment();
  // The original step is copied before the member is replaced; the new one calls this copy and not
  // itself.
  auto open = env.journal.open_raw_image;
  env.journal.open_raw_image =
      [open,
       offset](SourceSpec& working) -> std::expected<zephrin::block::SharedSource, std::string> {
    auto reader = open(working);
    if (!reader) return reader;
    // Wraps the real reader so that 512 bytes at the start of the journal data fail while the rest
    // of the image reads normally.
    return std::make_shared<zephrin::block::testing::FailingRange>(*reader, offset, 512);
  };
  const ScanControlPtr control = ScanControl::create();
  EXPECT_EQ(reconnect(session(saved().entries), {7}, steps(env), control), USN_EVIDENCE_CHANGED);
  // Shows that the refusal came with a counted read failure, since altered evidence gives the same
  // message.
  EXPECT_GT(control->read_failures(), 0u);
}

TEST(UsnReconnect, AFailedReadRefusesEvenWhenEveryEntryIsRediscovered) {
  ASSERT_FALSE(saved().entries.empty());
  // A counted read that failed while the rescan still found every entry as
  // cached: only the control's count tells it.
  const ScanControlPtr control = ScanControl::create();
  ScanEnvironment env = environment();
  auto open = env.journal.open_raw_image;
  env.journal.open_raw_image = [open, control](SourceSpec& working) {
    // Only the count is raised; the reader returned is the real one, so the entries match and the
    // comparison of counts alone decides. The control captured here has to be the one passed to
    // the reconnect.
    control->count_read_failed();
    return open(working);
  };
  EXPECT_EQ(reconnect(session(saved().entries), {7}, steps(env), control), USN_EVIDENCE_CHANGED);
  // Exactly one, so the rescan added no failure of its own to the one counted here.
  EXPECT_EQ(control->read_failures(), 1u);
  // The same rescan without the failed read reconnects.
  EXPECT_EQ(reconnect(session(saved().entries)), "ok");
}

}  // namespace
}  // namespace kld::engine
