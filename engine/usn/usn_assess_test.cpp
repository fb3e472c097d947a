/*
 * Tests both users of the volume's journal: the assessment, which publishes deletions that nothing
 * else represents, and attach_journal_name_evidence, which gives the walk's candidates their
 * journal evidence. Fixture builds a volume image and a journal, then reads the journal into
 * `read`. The two sides meet in read.matched: attaching fills it and the assessment skips what it
 * holds. Several tests put a hook under the volume to count read failures at a chosen moment.
 */
#include "engine/usn/usn_assess.h"

#include <gtest/gtest.h>

#include <atomic>

#include "engine/usn/usn_test_support.h"
#include "zephrin/block/hooked_source_test_support.h"

namespace kld::engine {
namespace {

using namespace testing;

constexpr std::uint32_t CREATE = USN_REASON_FILE_CREATE;
constexpr std::uint32_t DELETE = USN_REASON_FILE_DELETE;

// A source that is its inner source but asks `allow` before each read; a
// false answer fails the read.
zephrin::block::SharedSource read_hook_source(
    zephrin::block::SharedSource inner, std::function<bool(std::uint64_t, std::size_t)> allow) {
  // failing_when asks when to fail and `allow` says when to read on, hence the negation.
  return zephrin::block::testing::failing_when(
      std::move(inner),
      [allow = std::move(allow)](std::uint64_t offset, std::size_t n) { return !allow(offset, n); },
      zephrin::block::BlockError::unavailable());
}

// A volume whose journal creates and deletes the given identities under the
// root, read and indexed.
struct Fixture {
  // Fill the volume and journal first, then call open(). The control is shared by the journal read
  // and the assessment, so a stop or a counted failure reaches both.
  UsnVolume volume;
  JournalBytes journal;
  VolumeJournal read;
  ScanControlPtr control = ScanControl::create();

  // Adds two events for one identity, a create and a delete, which is why the summary test expects
  // two retained events.
  void deleted(std::uint64_t record, std::uint16_t seq, std::u16string name = u"gone.txt",
               std::uint32_t attributes = 0x20) {
    journal.add({.record = record,
                 .sequence = seq,
                 .reason = CREATE,
                 .attributes = attributes,
                 .name = name});
    journal.add({.record = record,
                 .sequence = seq,
                 .reason = DELETE,
                 .attributes = attributes,
                 .name = name});
  }
  void open() {
    // The journal has to be padded and put into the image before the volume is opened and read;
    // events added later would not be in `read`.
    journal.pad_page();
    volume.set_nonresident_journal(journal.bytes());
    read = read_volume_usn_journal(volume.open(), *control);
    ASSERT_TRUE(read.index) << read.summary;
  }
};

// Runs the assessment and collects what reaches the sink. `start_count` stands for candidates the
// scan published earlier, and every run checks that the count grows by exactly the number
// collected.
std::vector<JournalOnlyCandidate> assess(Fixture& f, AssessResult& result,
                                         std::uint64_t start_count = 0,
                                         AssessEnvironment env = {}) {
  std::vector<JournalOnlyCandidate> out;
  std::uint64_t candidates = start_count;
  result = assess_usn_evidence(
      f.read, "Partition 1", 1048576, *f.control, candidates,
      [&](JournalOnlyCandidate c) { out.push_back(std::move(c)); }, env);
  EXPECT_EQ(candidates, start_count + out.size());
  return out;
}

TEST(UsnAssess, PublishesDeletionsTheMftNoLongerRepresents) {
  Fixture f;
  // In the MFT: freed by the deletion itself (s + 1, not in use), still in
  // use, an extension record of the same identity; reused (s + 2, or in use
  // under another sequence); beyond the MFT.
  f.volume.set_file(20, 4, 0);
  f.volume.set_file(21, 3, 1);
  f.volume.image().set_record(22, RecordBuilder(22).sequence(3).flags(0).base(30, 1).build());
  f.volume.set_file(23, 5, 0);
  f.volume.set_file(24, 9, 1);
  // The first five deletions are under sequence 3. Record 20 is free at 4, 21 is still in use at
  // 3, and 22 is an extension record at 3, so these three count as represented. Record 23 at 5 and
  // record 24 at 9 have moved on, and 500 lies past the MFT's end.
  f.deleted(20, 3, u"freed.txt");
  f.deleted(21, 3, u"live.txt");
  f.deleted(22, 3, u"extension.txt");
  f.deleted(23, 3, u"reused-freed.txt");
  f.deleted(24, 3, u"reused-live.txt");
  f.deleted(500, 2, u"beyond.txt");
  f.open();
  AssessResult result;
  auto published = assess(f, result);
  EXPECT_FALSE(result.cut_short);
  EXPECT_EQ(result.historical_only, 3u);
  ASSERT_EQ(published.size(), 3u);
  // These positions rely on the index listing records 23, 24 and 500 in that order.
  EXPECT_EQ(published[0].evidence.name, "reused-freed.txt");
  EXPECT_EQ(published[1].evidence.name, "reused-live.txt");
  EXPECT_EQ(published[2].evidence.name, "beyond.txt");
  const JournalOnlyCandidate& j = published[0];
  EXPECT_EQ(j.volume_label, "Partition 1");
  EXPECT_EQ(j.volume_start, 1048576u);
  // The path from the journal is found here, while original_path in the candidate stays empty.
  EXPECT_EQ(j.evidence.historical_path, "\\reused-freed.txt");
  const zephrin::fs::RecoveryCandidate& c = j.candidate;
  EXPECT_EQ(c.filesystem, zephrin::fs::FileSystemKind::Ntfs);
  // Sequence 3 is the one the journal saw, not the 5 that the record holds now.
  EXPECT_EQ(c.filesystem_object,
            (zephrin::fs::FileSystemObjectId{zephrin::fs::NtfsObject{23, 3, {}}}));
  EXPECT_EQ(c.source_id, f.read.volume->source->id());
  // The high half of byte 6 is the UUID version; 4 means random.
  EXPECT_EQ(c.id.bytes[6] >> 4, 4);
  EXPECT_NE(published[0].candidate.id, published[1].candidate.id);
  EXPECT_EQ(c.original_name, "reused-freed.txt");
  EXPECT_FALSE(c.original_path);
  EXPECT_TRUE(c.path_uncertain);
  EXPECT_TRUE(c.deleted);
  EXPECT_FALSE(c.logical_size);
  EXPECT_EQ(c.timestamps, zephrin::fs::CandidateTimestamps{});
  EXPECT_TRUE(c.evidence.metadata_only);
  EXPECT_EQ(c.evidence.source, zephrin::fs::EvidenceSource::Journal);
  ASSERT_EQ(c.evidence.diagnostics.size(), 1u);
  EXPECT_EQ(c.evidence.diagnostics[0].message,
            "Historical USN deletion event only; no surviving content identity or size verified.");
  EXPECT_EQ(c.evidence.metadata, zephrin::fs::MetadataEvidence{});
  EXPECT_EQ(c.evidence.extents, zephrin::fs::ExtentEvidence{});
  // Zero likelihood together with the Unknown category says that the health was not assessed.
  EXPECT_EQ(c.health.likelihood, 0);
  EXPECT_EQ(c.health.confidence, 0);
  EXPECT_EQ(c.health.category, zephrin::fs::HealthCategory::Unknown);
  ASSERT_EQ(c.health.reasons.size(), 1u);
  EXPECT_FALSE(c.health.reasons[0].positive);
  EXPECT_EQ(c.health.reasons[0].text, "Journal evidence does not establish recoverable content.");
}

TEST(UsnAssess, WalkMatchesAreSkippedBeforeAnyLimit) {
  Fixture f;
  f.deleted(500, 2);
  f.open();
  // Has to follow open(), which assigns `read` anew and would drop the entry.
  f.read.matched.insert({500, 2});
  AssessResult result;
  // Starting at the ceiling would cut the run short at the first unmatched identity. The single
  // one here is matched, so the limit is not reached.
  EXPECT_TRUE(assess(f, result, SESSION_CANDIDATE_CEILING).empty());
  EXPECT_FALSE(result.cut_short);
}

// Every case holds one identity beyond the MFT, which would be published if nothing stopped it. An
// empty result with cut_short set therefore shows the limit at work. A time limit of zero counts
// as used up at the first check.
TEST(UsnAssess, LimitsCutTheAssessmentShort) {
  struct Case {
    const char* what;
    std::uint64_t candidates;
    AssessEnvironment env;
    bool stop_control;
  } cases[] = {
      {"session at the candidate ceiling", SESSION_CANDIDATE_CEILING, {}, false},
      {"memory reserve low",
       0,
       {.memory_reserve_low = [] { return std::optional<bool>(true); }},
       false},
      {"no random bytes", 0, {.new_id = [] { return std::optional<kld::base::Uuid>(); }}, false},
      {"no time", 0, {.time_limit = std::chrono::nanoseconds(0)}, false},
      {"cancelled", 0, {}, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.deleted(500, 2);
    f.open();
    // Requested after open(), because the journal is read under the same control.
    if (c.stop_control) f.control->request_stop();
    AssessResult result;
    EXPECT_TRUE(assess(f, result, c.candidates, c.env).empty()) << c.what;
    EXPECT_TRUE(result.cut_short) << c.what;
  }
  // A memory query that cannot answer passes.
  Fixture f;
  f.deleted(500, 2);
  f.open();
  AssessResult result;
  // Compared with the "memory reserve low" case above, the query's answer is the difference:
  // nullopt lets the candidate through.
  EXPECT_EQ(
      assess(f, result, 0, {.memory_reserve_low = [] { return std::optional<bool>(); }}).size(),
      1u);
  EXPECT_FALSE(result.cut_short);
}

TEST(UsnAssess, AtMost8192ResolutionsPerVolume) {
  Fixture f;
  // The `<=` makes 8193 identities, one more than the budget, so the last is still waiting when
  // the limit is tested.
  for (std::uint64_t r = 0; r <= ASSESS_RESOLUTIONS; ++r) f.deleted(1000 + r, 1, u"f");
  f.open();
  AssessResult result;
  // An hour keeps the default limit of two seconds from ending the run before the resolution count
  // does.
  auto published = assess(f, result, 0, {.time_limit = std::chrono::hours(1)});
  EXPECT_EQ(published.size(), ASSESS_RESOLUTIONS);
  EXPECT_TRUE(result.cut_short);
}

TEST(UsnAssess, UnreadableRecordCutsShortWhenItCountsAFailure) {
  Fixture f;
  f.deleted(50, 2);
  f.journal.pad_page();
  f.volume.set_nonresident_journal(f.journal.bytes());
  // File records take 1024 bytes here, so record 50 begins 51,200 bytes after the start of the
  // MFT.
  const std::uint64_t record_at = VolumeImage::kMftLcn * VolumeImage::kCluster + 50 * 1024;
  // Reads of the record fail once armed, counted as the scan's reader counts.
  std::atomic<bool> armed{false};
  auto source =
      read_hook_source(f.volume.image().source(), [&](std::uint64_t offset, std::size_t n) {
        // Lets a read through unless its range, from `offset` up to but not including `offset +
        // n`, covers the record's first byte. Nothing fails before arming, so opening the volume
        // and reading the journal succeed.
        if (!armed || offset > record_at || record_at >= offset + n) return true;
        f.control->count_read_started();
        // This count is what the assessment compares before and after its read. A record that
        // could not be had without a counted failure would be published instead.
        f.control->count_read_failed();
        return false;
      });
  // Done by hand instead of through Fixture::open(), so that the hooked source lies under the
  // volume.
  auto volume = zephrin::ntfs::open_ntfs_volume(source);
  ASSERT_TRUE(volume);
  f.read = read_volume_usn_journal(*volume, *f.control);
  ASSERT_TRUE(f.read.index) << f.read.summary;
  armed = true;
  AssessResult result;
  EXPECT_TRUE(assess(f, result).empty());
  EXPECT_TRUE(result.cut_short);
}

// The walk's side: matches are counted and evidence is answered for deleted
// unnamed streams whose name, kind and path agree with the journal.
zephrin::fs::RecoveryCandidate walked(std::uint64_t record, std::uint16_t seq,
                                      std::optional<std::string> name,
                                      std::optional<std::string> path = std::nullopt) {
  zephrin::fs::RecoveryCandidate c;
  c.filesystem = zephrin::fs::FileSystemKind::Ntfs;
  c.filesystem_object = zephrin::fs::NtfsObject{record, seq, {}};
  c.original_name = std::move(name);
  c.original_path = std::move(path);
  c.deleted = true;
  // Set because evidence is refused for a candidate without a valid record, as the attachment test
  // shows.
  c.evidence.metadata.valid_record = true;
  return c;
}

TEST(UsnAssess, AttachmentMatchesAndAgreement) {
  Fixture f;
  f.deleted(70, 2, u"a.txt");
  f.deleted(71, 2, u"dir", 0x10);
  // No delete event follows, so the journal knows this identity without calling it deleted.
  f.journal.add({.record = 72, .sequence = 2, .name = u"live.txt"});
  f.open();
  // `dir` says that the candidate is a directory, `has` that it already carries evidence.
  auto attach = [&](const zephrin::fs::RecoveryCandidate& c, bool dir = false, bool has = false) {
    return attach_journal_name_evidence(f.read, {c, dir, has});
  };
  // Name, path, kind and identity all agree with the journal, which is the base that the refusals
  // below vary.
  auto e = attach(walked(70, 2, "a.txt", "\\a.txt"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->historical_path, "\\a.txt");
  // The journal gave this one attribute 0x10, a directory; the same candidate passed as a file is
  // refused below.
  EXPECT_TRUE(attach(walked(71, 2, "dir"), true));
  // Counted as matched, no evidence.
  EXPECT_FALSE(attach(walked(70, 2, "b.txt")));                // another name
  EXPECT_FALSE(attach(walked(70, 2, "a.txt", "\\x\\a.txt")));  // another path
  EXPECT_TRUE(attach([&] {
    auto c = walked(70, 2, "a.txt", "\\x\\a.txt");
    c.path_uncertain = true;  // an uncertain path is not compared
    return c;
  }()));
  EXPECT_FALSE(attach(walked(71, 2, "dir"), false));          // not a directory here
  EXPECT_FALSE(attach(walked(70, 2, "a.txt"), false, true));  // has evidence already
  EXPECT_FALSE(attach(walked(72, 2, "live.txt")));            // not deleted in the journal
  auto stream = walked(70, 2, "a.txt");
  // A named stream of the same record: its identity is in the journal, but evidence is given for
  // the unnamed stream.
  stream.filesystem_object = zephrin::fs::NtfsObject{70, 2, "ads"};
  EXPECT_FALSE(attach(stream));
  auto live = walked(70, 2, "a.txt");
  live.deleted = false;
  EXPECT_FALSE(attach(live));
  auto invalid = walked(70, 2, "a.txt");
  invalid.evidence.metadata.valid_record = false;
  EXPECT_FALSE(attach(invalid));
  // Not matched: no events, or not NTFS.
  EXPECT_FALSE(attach(walked(80, 1, "x")));
  auto fat = walked(70, 2, "a.txt");
  fat.filesystem_object = zephrin::fs::FatObject{4096};
  EXPECT_FALSE(attach(fat));
  // The set holds identities, so the many tries on 70-2 count once, beside 71-2 and 72-2. Record
  // 80 has no events and the FAT object no NTFS identity, so neither adds one.
  EXPECT_EQ(f.read.matched.size(), 3u);
  EXPECT_FALSE(f.read.limit_reached);
}

TEST(UsnAssess, AttachmentFindsAFreedRecordUnderItsLiveSequence) {
  // Deleting the file wrote sequence 3 into record 70; the journal knows it
  // as 70-2. Sequence 1 comes back from 0xFFFF.
  Fixture f;
  f.deleted(70, 2, u"a.txt");
  f.deleted(71, 0xFFFF, u"b.txt");
  f.open();
  auto e = attach_journal_name_evidence(f.read, {walked(70, 3, "a.txt", "\\a.txt"), false, false});
  ASSERT_TRUE(e);
  // The evidence names the journal's identity 70-2, not the 70-3 that the walk found in the
  // record.
  EXPECT_EQ(e->reference, (FileReference{70, 2}));
  EXPECT_TRUE(attach_journal_name_evidence(f.read, {walked(71, 1, "b.txt"), false, false}));
  EXPECT_TRUE(f.read.matched.contains({70, 2}));
  EXPECT_TRUE(f.read.matched.contains({71, 0xFFFF}));
  // A live record is only looked for under its own sequence.
  auto live = walked(70, 3, "a.txt");
  live.deleted = false;
  // Emptied so that the next check can show that the live candidate added nothing.
  f.read.matched.clear();
  EXPECT_FALSE(attach_journal_name_evidence(f.read, {live, false, false}));
  EXPECT_TRUE(f.read.matched.empty());
  // The assessment then skips the file the walk matched.
  AssessResult result;
  // Restores what was cleared, in the journal's sequences: the assessment looks identities up as
  // 70-2 and 71-65535, not as 70-3 and 71-1.
  f.read.matched.insert({70, 2});
  f.read.matched.insert({71, 0xFFFF});
  EXPECT_TRUE(assess(f, result).empty());
}

TEST(UsnAssess, AttachmentBudgetIs8192Resolutions) {
  Fixture f;
  f.deleted(70, 2, u"a.txt");
  f.open();
  // Starts at 1, so it makes 8191 calls and leaves one resolution. The candidate is the same each
  // time, yet every call spends one.
  for (std::uint64_t i = 1; i < JOURNAL_ATTACH_RESOLUTIONS; ++i)
    ASSERT_TRUE(attach_journal_name_evidence(f.read, {walked(70, 2, "a.txt"), false, false}));
  EXPECT_EQ(f.read.resolutions, JOURNAL_ATTACH_RESOLUTIONS - 1);
  // The 8,192nd is made; the 8,193rd is refused and raises the flag.
  EXPECT_TRUE(attach_journal_name_evidence(f.read, {walked(70, 2, "a.txt"), false, false}));
  EXPECT_FALSE(f.read.limit_reached);
  EXPECT_FALSE(attach_journal_name_evidence(f.read, {walked(70, 2, "a.txt"), false, false}));
  EXPECT_TRUE(f.read.limit_reached);
  // The refused call was not added to the count.
  EXPECT_EQ(f.read.resolutions, JOURNAL_ATTACH_RESOLUTIONS);
  // Refused resolutions still count the match.
  EXPECT_FALSE(attach_journal_name_evidence(f.read, {walked(70, 2, "other"), false, false}));
  // All calls concerned 70-2, so the set holds a single identity.
  EXPECT_EQ(f.read.matched.size(), 1u);
  // Time spent counts the same way.
  Fixture g;
  g.deleted(70, 2, u"a.txt");
  g.open();
  // Sets the time spent straight to the limit, which shows that reaching it exactly is already
  // enough to refuse.
  g.read.resolution_time = JOURNAL_ATTACH_TIME;
  EXPECT_FALSE(attach_journal_name_evidence(g.read, {walked(70, 2, "a.txt"), false, false}));
  EXPECT_TRUE(g.read.limit_reached);
}

TEST(UsnAssess, JournalOfTheVolumeAndItsSummary) {
  Fixture f;
  f.deleted(70, 2);
  f.open();
  // The size includes the padding that open() added, so "Complete" covers the whole journal
  // stream.
  EXPECT_EQ(f.read.summary, fmt::format("NTFS USN Journal: Complete; {} bytes, 2 retained events",
                                        f.journal.bytes().size()));

  UsnVolume missing;
  auto control = ScanControl::create();
  VolumeJournal none = read_volume_usn_journal(missing.open(), *control);
  EXPECT_FALSE(none.index);
  EXPECT_EQ(none.summary, "NTFS USN Journal: Missing; 0 bytes, 0 retained events");

  // An index that cannot be built replaces the summary.
  UsnVolume crowded;
  JournalBytes j;
  // One event more than an identity may have, all on 70-2, so building the index is refused.
  for (std::size_t i = 0; i <= JOURNAL_IDENTITY_EVENTS; ++i)
    j.add({.record = 70, .sequence = 2, .reason = 0x2, .name = u"a"});
  crowded.set_nonresident_journal(j.bytes(), 0, std::nullopt);
  VolumeJournal refused = read_volume_usn_journal(crowded.open(), *control);
  EXPECT_FALSE(refused.index);
  EXPECT_EQ(refused.summary, "NTFS USN Journal: Journal history limit reached");
}

TEST(UsnAssess, ReadErrorsDuringTheReadShowAsUnreadable) {
  Fixture f;
  f.deleted(70, 2);
  f.journal.pad_page();
  f.volume.set_nonresident_journal(f.journal.bytes());
  // One failed read counted on the control during the journal read; the
  // bytes themselves read as the image holds them.
  std::atomic<bool> armed{false};
  auto source = read_hook_source(f.volume.image().source(), [&](std::uint64_t, std::size_t) {
    // exchange() disarms the hook on its first call, so exactly one failure is counted and that
    // read still returns its bytes.
    if (armed.exchange(false)) {
      f.control->count_read_started();
      f.control->count_read_failed();
    }
    return true;
  });
  auto volume = zephrin::ntfs::open_ntfs_volume(source);
  ASSERT_TRUE(volume);
  // Armed after the volume is open, so the failure falls within the journal read and not the
  // opening.
  armed = true;
  VolumeJournal j = read_volume_usn_journal(*volume, *f.control);
  EXPECT_FALSE(j.index);
  // The bytes were intact, so the counted failure alone makes the journal unreadable, and nothing
  // of it is reported as read.
  EXPECT_EQ(j.summary, "NTFS USN Journal: Unreadable; 0 bytes, 0 retained events");
}

}  // namespace
}  // namespace kld::engine
