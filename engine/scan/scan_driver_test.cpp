/*
 * Drives run_scan over disk-image fixtures and checks both the result it returns and the updates
 * it publishes on the way. Most tests go through scan(), which supplies a control, an environment
 * and a recording sink, then hands back the result and the recording together. Where a condition
 * is hard to produce for real, such as two million candidates, low memory, a failing disk or a
 * change journal, the test replaces one step of ScanEnvironment and leaves the rest of the driver
 * in place. A hook called from inside publish lets a test act at an exact point of a running scan.
 */
#include "engine/scan/scan_driver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "engine/scan/walks_test_support.h"
#include "engine/sources/source_open.h"
#include "zephrin/block/hooked_source_test_support.h"

namespace kld::engine {
namespace {

namespace fs = std::filesystem;
using testing::fixture;

// Every phase event and every candidate, in order; `on_publish` runs after
// each update is recorded.
class RecordingSink final : public ScanSink {
 public:
  void publish(ScanProgressUpdate update) override {
    if (auto* p = std::get_if<ScanProgress>(&update)) {
      phases.push_back(*p);
    } else if (auto* e = std::get_if<store::CandidateEntry>(&update)) {
      ++candidates;
      // The entry is moved out of the update, so with keep_entries off it is dropped here and the
      // count above is its one trace.
      if (keep_entries) entries.push_back(std::move(*e));
    }
    // Runs last so that the hook sees the update already in phases or candidates; a hook that
    // tests phases.size() == 1 therefore fires on the first phase itself.
    if (on_publish) on_publish(*this);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& p : phases) out.push_back(p.message);
    return out;
  }

  std::vector<ScanProgress> phases;
  std::vector<store::CandidateEntry> entries;
  std::uint64_t candidates = 0;
  // Turned off for runs of millions of candidates, where keeping each entry would cost far more
  // memory than the test needs.
  bool keep_entries = true;
  std::function<void(RecordingSink&)> on_publish;
};

// Every entry of the table, in order: the disks here hold no extended
// container.
ScanEnvironment environment() {
  ScanEnvironment env;
  // The partition rule has no system default, so each environment must bring one. This one returns
  // a pointer into the caller's table and moves the cursor past it; null ends the listing and
  // leaves the cursor at the table's size.
  env.probes.next_primary_partition =
      [](std::span<const zephrin::volume::PartitionEntry> entries,
         std::size_t& at) -> const zephrin::volume::PartitionEntry* {
    return at < entries.size() ? &entries[at++] : nullptr;
  };
  // Replaces the system's memory status, so that a machine short of memory does not cut these
  // scans at a reserve check.
  env.memory_reserve_low = [] { return false; };
  return env;
}

// Uses EXPECT because the ASSERT macros need a function that returns void. On failure the caller
// gets an empty spec and its own checks fail next.
SourceSpec image_spec(const std::string& path) {
  auto spec = open_raw_image_file(path);
  EXPECT_TRUE(spec) << path << ": " << (spec ? "" : spec.error());
  return spec ? *spec : SourceSpec{};
}

// Reading error() from an expected that holds a value is undefined, so a success becomes a text
// that matches no expected sentence and shows up plainly in the failure output.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string("(no error)") : r.error();
}

// A checkpoint with nothing but its plan id set, enough for the checks that look at how the id
// begins.
DeepCheckpoint plan(std::string id) {
  DeepCheckpoint c;
  c.plan_id = std::move(id);
  return c;
}

std::string disk(const std::string& name) { return fixture("scan", name); }

// Keeps the sink beside the result, because a refused scan has no outcome and its phases are then
// the evidence of how far it got.
struct ScanRun {
  std::expected<ScanOutcome, std::string> result;
  RecordingSink sink;
};

// Each call without a control gets a fresh one, so a stop or a failure count from one run cannot
// reach the next. A caller that passes its own can stop the scan before or during the run.
ScanRun scan(const SourceSpec& spec, ScanModeCode code = ScanModeCode::Quick,
             ScanSettings settings = default_scan_settings(), ScanControlPtr control = nullptr,
             const ScanEnvironment& env = environment()) {
  if (!control) control = ScanControl::create();
  // The placeholder error gives the expected a value until run_scan assigns the real one; seeing
  // "not run" in a failure means that assignment did not happen.
  ScanRun run{std::unexpected(std::string("not run")), {}};
  run.result = run_scan(spec, {code, 0}, settings, control, run.sink, env);
  return run;
}

// The path does not exist, so a request that got as far as opening the source would fail with some
// other text. The exact sentence and the empty phase list together show that the refusal came
// first.
TEST(ScanDriver, RefusesRequestsBeforeOpeningTheSource) {
  SourceSpec device;
  device.path = "/nonexistent/device";
  SourceSpec image = device;
  image.image = true;
  SourceSpec mapped = image;
  mapped.mapped_acquisition_digest = Digest32{};
  // A device that does carry a fingerprint, so that its reuse case fails for being a device and
  // not for lacking an identity. The image without a fingerprint tests the other half of the same
  // rule.
  SourceSpec fingerprinted_device = device;
  fingerprinted_device.fingerprint = zephrin::block::SourceFingerprint{};

  struct Case {
    const char* what;
    SourceSpec spec;
    ScanModeCode code;
    std::function<void(ScanSettings&)> tune;
    std::string error;
  };
  const std::string usn_refused =
      "USN evidence requires a new Quick or Quick Check scan of a disk image";
  // Several rows break more than one rule, and the expected text fixes which check speaks first.
  // The mapped image with reuse has no fingerprint either, yet must get the mapped-acquisition
  // sentence; USN with reuse must get the USN sentence.
  const Case cases[] = {
      {"unknown profile", image, ScanModeCode::Quick,
       [](ScanSettings& s) { s.performance_profile = "turbo"; }, "Unknown performance profile"},
      {"USN in a deep mode", image, ScanModeCode::Standard,
       [](ScanSettings& s) { s.usn_journal = true; }, usn_refused},
      {"USN on a device", device, ScanModeCode::Quick,
       [](ScanSettings& s) { s.usn_journal = true; }, usn_refused},
      {"USN with metadata reuse", image, ScanModeCode::QuickCheck,
       [](ScanSettings& s) {
         s.usn_journal = true;
         s.reuse_metadata = true;
       },
       usn_refused},
      {"mapped acquisition with reuse", mapped, ScanModeCode::Quick,
       [](ScanSettings& s) { s.reuse_metadata = true; },
       "Mapped acquisition scans require a fresh scan; cache, continuation and USN are not "
       "enabled"},
      {"container checkpoint on a device", device, ScanModeCode::Deep,
       [](ScanSettings& s) { s.checkpoint = plan("vhdx-v4-00:"); },
       "Container checkpoint cannot resume a single-file RAW or physical source"},
      {"reuse on a device", fingerprinted_device, ScanModeCode::Quick,
       [](ScanSettings& s) { s.reuse_metadata = true; },
       "Metadata reuse requires an unchanged, verified disk image"},
      {"reuse without fingerprint", image, ScanModeCode::Quick,
       [](ScanSettings& s) { s.reuse_metadata = true; },
       "Metadata reuse requires an unchanged, verified disk image"},
      {"EXT evidence", image, ScanModeCode::ExtPartition, [](ScanSettings&) {},
       "EXT evidence scan is not available in this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScanSettings settings = default_scan_settings();
    c.tune(settings);
    const ScanRun run = scan(c.spec, c.code, settings);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), c.error);
    EXPECT_TRUE(run.sink.phases.empty());
  }

  // The same missing image with valid settings: the stop requested beforehand has to be noticed
  // before the open is tried, or the error would be about the path.
  auto cancelled = ScanControl::create();
  cancelled->request_stop();
  const ScanRun run = scan(image, ScanModeCode::Quick, default_scan_settings(), cancelled);
  EXPECT_EQ(error_of(run.result), "Scan cancelled before opening source");
}

TEST(ScanDriver, PhaseTextsAndProgressEvery64Records) {
  const SourceSpec spec = image_spec(disk("mbr-mixed.img"));
  for (const auto code : {ScanModeCode::Quick, ScanModeCode::QuickCheck}) {
    SCOPED_TRACE(static_cast<int>(code));
    const ScanRun run = scan(spec, code);
    ASSERT_TRUE(run.result) << run.result.error();
    // The two modes differ in this tail of the volume text, while the volumes and their order must
    // be the same.
    const std::string how = code == ScanModeCode::Quick
                                ? "fast metadata discovery (content verification deferred)"
                                : "checking filesystem records and content samples";
    const auto& phases = run.sink.phases;
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases[0].phase, "opening");
    EXPECT_EQ(phases[0].message, "Detecting filesystem and partition layout");
    EXPECT_EQ(phases[0].records, 0u);
    const std::vector<std::string> heads = {"Partition 1 · FAT32 · " + how,
                                            "Partition 2 · NTFS · " + how,
                                            "Partition 3 · exFAT · " + how};
    std::vector<std::string> distinct;
    // Starts at 1 because the opening phase, checked above, has another phase name and no volume
    // in its message.
    for (std::size_t i = 1; i < phases.size(); ++i) {
      EXPECT_EQ(phases[i].phase, "metadata");
      EXPECT_EQ(phases[i].scanned, 0u);
      EXPECT_EQ(phases[i].total, 0u);
      EXPECT_FALSE(phases[i].progress);
      // A message that differs from the last distinct one announces a new volume and may come at
      // any record count. The same message again must be a periodic report, so it falls on 64,
      // 128, 192 and so on.
      if (distinct.empty() || distinct.back() != phases[i].message) {
        distinct.push_back(phases[i].message);
      } else {
        // A repeat within a volume is the throttled progress report.
        EXPECT_EQ(phases[i].records % 64, 0u) << phases[i].records;
      }
      // The record count runs on across volumes and does not restart at zero for the next
      // partition.
      EXPECT_GE(phases[i].records, phases[i - 1].records);
    }
    EXPECT_EQ(distinct, heads);
    EXPECT_EQ(run.result->candidates, run.sink.candidates);
    EXPECT_EQ(run.result->skipped_items, 0u);
    EXPECT_FALSE(run.result->limited);
    EXPECT_FALSE(run.result->stopped_early);
    // Every candidate shares one frozen copy that carries the identity.
    ASSERT_FALSE(run.sink.entries.empty());
    const auto& frozen = run.sink.entries.front().spec;
    ASSERT_TRUE(frozen);
    EXPECT_TRUE(frozen->fingerprint);
    EXPECT_TRUE(frozen->unreadable_ranges);
    for (const auto& e : run.sink.entries) {
      // Compares the shared pointers, not the contents: equal copies of the spec would fail here.
      EXPECT_EQ(e.spec, frozen);
      EXPECT_TRUE(e.provider);
      EXPECT_EQ(e.row.id, e.candidate.id.to_string());
    }
    EXPECT_FALSE(spec.fingerprint) << "the caller's spec must not change";
  }
}

// An unrecognised volume is announced and counted as skipped. It becomes an error when no other
// volume can be read: ext4-only.img fails, while gpt-ext-fat.img goes on to its FAT32 partition
// and succeeds with one skip.
TEST(ScanDriver, VolumesThatGiveNoWalk) {
  struct Case {
    const char* image;
    std::optional<std::string> error;
    std::uint64_t skipped;
    std::vector<std::string> volume_messages;  // the phase texts after the opening
  };
  const std::string fast = " · fast metadata discovery (content verification deferred)";
  const Case cases[] = {
      {"random.img", NO_READABLE_VOLUME, 1, {"RAW source · Unknown" + fast}},
      {"ext4-only.img", NO_READABLE_VOLUME, 1, {"Partition 1 · Unknown" + fast}},
      {"gpt-ext-fat.img",
       std::nullopt,
       1,
       {"Partition 1 · Unknown" + fast, "Partition 2 · FAT32" + fast}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    const ScanRun run = scan(image_spec(disk(c.image)));
    std::vector<std::string> messages = run.sink.messages();
    ASSERT_FALSE(messages.empty());
    messages.erase(messages.begin());
    // std::unique joins neighbouring repeats, which removes the periodic progress reports but
    // would still show a volume announced again after another one.
    messages.erase(std::unique(messages.begin(), messages.end()), messages.end());
    EXPECT_EQ(messages, c.volume_messages);
    // An error carries no outcome, so the skipped and candidate counts are compared in the other
    // branch.
    if (c.error) {
      EXPECT_EQ(error_of(run.result), *c.error);
    } else {
      ASSERT_TRUE(run.result) << run.result.error();
      EXPECT_EQ(run.result->skipped_items, c.skipped);
      EXPECT_GT(run.result->candidates, 0u);
    }
  }
}

// A GPT table that names one FAT16 volume in N identical entries
// (build-hostile.sh): one walk, its rows once under the first entry, the
// others named in one phase text; the volume messages as with one entry.
TEST(ScanDriver, DuplicateEntriesAreOneVolume) {
  const std::string fast = " · fast metadata discovery (content verification deferred)";
  // The image with a single entry sets the candidate count that the duplicated tables must
  // reproduce; walking each entry would multiply it by 128 or 4000.
  const ScanRun one = scan(image_spec(fixture("hostile", "gpt-dup-1.img")));
  ASSERT_TRUE(one.result) << one.result.error();
  ASSERT_GT(one.result->candidates, 0u);
  struct Case {
    std::uint32_t entries;
    std::string named;
  };
  const Case cases[] = {
      {128, "Partition 1 · partitions 2-128 name the same range; scanned once here"},
      {4000, "Partition 1 · partitions 2-4000 name the same range; scanned once here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    const ScanRun run =
        scan(image_spec(fixture("hostile", fmt::format("gpt-dup-{}.img", c.entries))));
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.result->candidates, one.result->candidates);
    // The duplicate entries are not failures, so they must not raise the skipped count.
    EXPECT_EQ(run.result->skipped_items, 0u);
    std::set<std::string> labels;
    for (const auto& e : run.sink.entries) labels.insert(e.label);
    // A set reduces the labels to the distinct ones, so a row published under any later entry
    // would add a second name.
    EXPECT_EQ(labels, std::set<std::string>{"Partition 1"});
    std::vector<std::string> messages = run.sink.messages();
    ASSERT_FALSE(messages.empty());
    messages.erase(messages.begin());
    messages.erase(std::unique(messages.begin(), messages.end()), messages.end());
    EXPECT_EQ(messages, (std::vector<std::string>{c.named, "Partition 1 · FAT16" + fast}));
  }
}

// One entry's list of the others, runs of indexes joined.
TEST(ScanDriver, SameRangeMessage) {
  ScanVolume v;
  v.label = "Partition 3";
  // One index takes the singular, "partition 7 names"; more than one takes "partitions ... name".
  v.same_range = {7};
  EXPECT_EQ(same_range_message(v),
            "Partition 3 · partition 7 names the same range; scanned once here");
  // Covers a run, a lone index and a pair: 4, 5, 6 become 4-6, 9 stands alone, and 11, 12 are
  // joined as 11-12 even though they are just two.
  v.same_range = {4, 5, 6, 9, 11, 12};
  EXPECT_EQ(same_range_message(v),
            "Partition 3 · partitions 4-6, 9, 11-12 name the same range; scanned once here");
}

TEST(ScanDriver, BrokenNtfsPartitionIsASkippedVolume) {
  // Zeroed, the boot sector names no file system; with its $MFT records
  // zeroed, it is NTFS that does not open and says why.
  for (const char* image : {"mbr-zeroed-ntfs.img", "mbr-bad-mft.img"}) {
    SCOPED_TRACE(image);
    const ScanRun run = scan(image_spec(disk(image)));
    ASSERT_TRUE(run.result) << run.result.error();
    // One bad partition costs one skip and leaves the scan a success.
    EXPECT_EQ(run.result->skipped_items, 1u);
    const auto messages = run.sink.messages();
    const bool zeroed = std::string_view(image) == "mbr-zeroed-ntfs.img";
    // The two failures are worded differently. A volume of unknown type gets the usual phase text,
    // while one that was recognised but did not open gets its label, a colon and the reason.
    const std::string prefix = zeroed ? "Partition 2 · Unknown · " : "Partition 2: ";
    const auto hit = std::find_if(messages.begin(), messages.end(),
                                  [&](const std::string& m) { return m.starts_with(prefix); });
    ASSERT_NE(hit, messages.end());
    if (!zeroed) {
      // Longer than the prefix means that a reason follows the colon; its wording is left open.
      EXPECT_GT(hit->size(), prefix.size());
    }
    std::set<std::string> labels;
    for (const auto& e : run.sink.entries) labels.insert(e.label);
    // Partition 3 lies after the broken one, so its rows show that the walk went on past the
    // failure.
    EXPECT_EQ(labels, (std::set<std::string>{"Partition 1", "Partition 3"}));
  }
}

// A walk of `count` deleted directories; nothing is read.
class FakeWalk final : public MetadataWalk {
 public:
  explicit FakeWalk(std::uint64_t count) : left_(count) {}
  // Counts down and then returns nullopt, which ends the walk. A count of 3 gives the objects at
  // 64, 32 and 0, so no two items share a filesystem object, and each gets a new id.
  std::optional<WalkItem> next() override {
    if (left_ == 0) return std::nullopt;
    --left_;
    zephrin::fs::RecoveryCandidate c;
    c.id = kld::base::uuid_v4();
    c.filesystem = zephrin::fs::FileSystemKind::Fat32;
    c.filesystem_object = zephrin::fs::FatObject{left_ * 32};
    c.original_name = "d";
    c.original_path = "\\d";
    c.deleted = true;
    return WalkItem(WalkCandidate{std::move(c), true});
  }

 private:
  std::uint64_t left_;
};

TEST(ScanDriver, CandidateCeilingAndMemoryReserve) {
  // This image has one volume that can be walked, so the fake walk's items are the whole scan.
  // With three such volumes, 3000 items would arrive as 9000.
  const SourceSpec spec = image_spec(disk("gpt-ext-fat.img"));
  struct Case {
    const char* what;
    std::uint64_t walk_items;
    bool memory_low;
    std::uint64_t want_candidates;
    std::optional<std::string> note;
  };
  // The ceiling row offers ten items more than the limit, so the walk really is cut and the note
  // is due. The memory row stops at 1024 of 5000, the first point where the reserve is asked
  // about.
  const Case cases[] = {
      {"ceiling", SCAN_CANDIDATE_CEILING + 10, false, SCAN_CANDIDATE_CEILING,
       CANDIDATE_CEILING_NOTE},
      {"memory reserve", 5000, true, 1024, MEMORY_RESERVE_NOTE},
      {"under both", 3000, false, 3000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScanEnvironment env = environment();
    std::uint64_t memory_queries = 0;
    env.memory_reserve_low = [&] {
      ++memory_queries;
      return c.memory_low;
    };
    // Ignores the volume and the flags; the driver still opens and detects the real image before
    // it asks for this walk.
    env.open_walk = [&](SharedVolumeFileSystem, ScanControlPtr, bool, bool) -> BoxedMetadataWalk {
      return std::make_unique<FakeWalk>(c.walk_items);
    };
    RecordingSink sink;
    sink.keep_entries = false;
    auto result = run_scan(spec, {ScanModeCode::Quick, 0}, default_scan_settings(),
                           ScanControl::create(), sink, env);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(sink.candidates, c.want_candidates);
    EXPECT_EQ(result->candidates, c.want_candidates);
    EXPECT_EQ(result->limited, c.note.has_value());
    EXPECT_EQ(result->limit_message, c.note);
    // Asked once per 1024 candidates, never per candidate.
    EXPECT_EQ(memory_queries, c.memory_low ? 1u : c.want_candidates / 1024);
  }
}

TEST(ScanDriver, CancelKeepsPublishedRows) {
  const SourceSpec spec = image_spec(disk("mbr-mixed.img"));
  auto session = std::make_shared<LiveScanSession>();
  session->state.session = 7;
  const auto control = ScanControl::create();
  // Takes the same session number as the state above, 7, and shares the control with the scan, so
  // that one stop reaches both.
  ScanProgressSink publisher(session, 7, control);
  // Forwards to the publisher and cancels once ten rows are in.
  class CancellingSink final : public ScanSink {
   public:
    CancellingSink(ScanProgressSink& inner, ScanControlPtr control)
        : inner_(inner), control_(std::move(control)) {}
    void publish(ScanProgressUpdate update) override {
      // Looked at before the move below, so that nothing is asked of a moved-from update.
      const bool candidate = std::holds_alternative<store::CandidateEntry>(update);
      // Passed on before the stop is requested, so the tenth row is already in the store when the
      // scan is cancelled.
      inner_.publish(std::move(update));
      // The short circuit keeps phase updates out of the count, and the comparison with 10
      // requests the stop once.
      if (candidate && ++seen_ == 10) control_->request_stop();
    }

   private:
    ScanProgressSink& inner_;
    ScanControlPtr control_;
    int seen_ = 0;
  } sink(publisher, control);
  auto result = run_scan(spec, {ScanModeCode::Quick, 0}, default_scan_settings(), control, sink,
                         environment());
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->stopped_early);
  // Exactly ten: the driver has to notice the stop before it publishes an eleventh candidate. The
  // store and the session's found count must agree with the outcome.
  EXPECT_EQ(result->candidates, 10u);
  EXPECT_EQ(session->store->size(), 10u);
  EXPECT_EQ(session->state.found, 10u);
  // A cancelled scan still returns an outcome, so the final state cannot come from the result
  // alone; the control's Cancelled state is passed in with it.
  const auto final_state =
      scan_final_state(result, {publisher.limit_raised(), control->state() == RunState::Cancelled,
                                control->read_failures()});
  EXPECT_EQ(final_state.state, "cancelled");
}

TEST(ScanDriver, RepeatedReadFailuresEndTheScan) {
  const SourceSpec spec = image_spec(disk("mbr-mixed.img"));
  // The second round calls finish() on the control before the scan starts; the failure streak must
  // still set the stop flag and give the same error.
  for (const bool proceed : {false, true}) {
    SCOPED_TRACE(proceed);
    const auto control = ScanControl::create();
    if (proceed) control->finish();
    ScanEnvironment env = environment();
    // The source fails every read once the layout is being detected.
    auto armed = std::make_shared<std::atomic<bool>>(false);
    // Wraps the real reader, so opening and identifying the source work as usual and reads fail
    // only after the flag is set.
    env.open_source =
        [&](const SourceSpec& s,
            const ScanControlPtr& c) -> std::expected<zephrin::block::SharedSource, std::string> {
      auto inner = open_source_reader_cancellable(s, c);
      if (!inner) return inner;
      return zephrin::block::testing::failing_when(
          *inner, [armed](std::uint64_t, std::size_t) { return armed->load(); },
          zephrin::block::BlockError::unavailable());
    };
    RecordingSink sink;
    sink.on_publish = [&](RecordingSink& s) {
      // True right after the opening phase is recorded, which places the failures between
      // identifying the source and detecting its volumes.
      if (s.phases.size() == 1) {
        *armed = true;
        // The detection reads fewer blocks than the streak needs; the rest
        // of the run's counted reads are these.
        for (std::uint64_t i = 0; i < FAILURE_STREAK_LIMIT; ++i) control->count_read_failed();
      }
    };
    auto result =
        run_scan(spec, {ScanModeCode::Quick, 0}, default_scan_settings(), control, sink, env);
    EXPECT_TRUE(control->stop_flag());
    EXPECT_EQ(error_of(result), REPEATED_READ_FAILURES);
  }
}

TEST(ScanDriver, ChangedLastMegabyteIsAChangedFingerprint) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char pattern[] = "/tmp/kld-scan-driver-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path copy = dir / "disk.img";
  fs::copy_file(disk("mbr-mixed.img"), copy);
  const ScanRun first = scan(image_spec(copy.string()));
  ASSERT_TRUE(first.result) << first.result.error();
  ASSERT_FALSE(first.sink.entries.empty());
  // Taken from a published candidate because the driver puts the fingerprint in its own copy; the
  // caller's spec has none to compare against on a later scan.
  const SourceSpec frozen = *first.sink.entries.front().spec;

  // The same scan again passes; then one byte 1000 bytes before the end
  // changes and the file keeps its length and last-write time.
  EXPECT_TRUE(scan(frozen).result);
  // Saved before the write, which would move the time forward. With time and length restored, the
  // content is all that can give the change away.
  const auto when = fs::last_write_time(copy);
  const auto size = fs::file_size(copy);
  {
    // Opening for both input and output keeps the existing content, and the closing brace flushes
    // and closes the stream before the time is set back; a later flush would change it again.
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - 1000));
    f.put('\x5a');
  }
  fs::last_write_time(copy, when);
  const ScanRun second = scan(frozen);
  EXPECT_EQ(error_of(second.result), FINGERPRINT_CHANGED);
  // The mismatch has to be found before any volume is walked, so no row of the changed image
  // reaches the sink.
  EXPECT_EQ(second.sink.candidates, 0u);
  fs::remove_all(dir);
}

// Journal evidence that answers what it is told to and counts what it is
// asked.
struct FakeJournal {
  // The first two fields are answers set by the test; the others count the calls made by the
  // driver.
  bool index = true;
  bool limit = false;
  int opened = 0;
  int volumes = 0;
  int attached = 0;
  int assessed = 0;
};

// The steps and the evidence they create hold a reference to the state, so it must outlive the
// scan that uses them.
JournalEvidenceSteps fake_journal_steps(FakeJournal& state) {
  class Evidence final : public VolumeJournalEvidence {
   public:
    explicit Evidence(FakeJournal& s) : s_(s) {}
    std::string summary() const override { return "NTFS USN Journal: Complete; 1 bytes"; }
    bool has_index() const override { return s_.index; }
    void attach(store::CandidateEntry& entry) override {
      ++s_.attached;
      // Partition 2 is the one NTFS volume of mbr-mixed.img; entries of the FAT32 and exFAT
      // partitions must not be offered to the journal.
      EXPECT_EQ(entry.label, "Partition 2");
    }
    // Publishes one journal-only candidate and adds it to the outcome itself, as the interface
    // requires; without that the outcome would fall one short of the sink's count.
    Assessment assess(const std::shared_ptr<const SourceSpec>& spec, const ScanVolume& volume,
                      const ScanControlPtr&, ScanOutcome& outcome, ScanSink& sink) override {
      ++s_.assessed;
      store::CandidateEntry entry;
      entry.candidate.id = kld::base::uuid_v4();
      entry.row.id = entry.candidate.id.to_string();
      entry.label = volume.label;
      entry.spec = spec;
      sink.publish(std::move(entry));
      ++outcome.candidates;
      // One historical candidate, not cut short. The limit wording in the second case therefore
      // comes from limit_reached() alone.
      return {1, false};
    }
    // Treats each attached entry as a match, so the 28 in the evidence message is the number of
    // entries attached.
    std::uint64_t matched() const override { return static_cast<std::uint64_t>(s_.attached); }
    bool limit_reached() const override { return s_.limit; }

   private:
    FakeJournal& s_;
  };
  JournalEvidenceSteps steps;
  // Counted to show that a USN scan opens its image through this step, and does so once.
  steps.open_raw_image = [&state](SourceSpec& working) {
    ++state.opened;
    return open_source_reader(working);
  };
  steps.read_volume = [&state](const SharedVolumeFileSystem& volume,
                               const ScanControlPtr&) -> std::unique_ptr<VolumeJournalEvidence> {
    ++state.volumes;
    EXPECT_EQ(volume->walk_kind(), WalkKind::Ntfs);
    return std::make_unique<Evidence>(state);
  };
  return steps;
}

TEST(ScanDriver, JournalPhaseOnNtfsVolumesOnly) {
  const SourceSpec spec = image_spec(disk("mbr-mixed.img"));
  ScanSettings settings = default_scan_settings();
  settings.usn_journal = true;
  struct Case {
    bool index;
    bool limit;
    std::vector<std::string> journal_messages;
  };
  // Without an index the summary is still shown, but the evidence line, the attaching and the
  // assessment all drop out. The limit adds a remark to the evidence line and changes none of the
  // counts.
  const Case cases[] = {
      {true,
       false,
       {"Partition 2 · Reading bounded NTFS USN Journal",
        "Partition 2 · NTFS USN Journal: Complete; 1 bytes",
        "Partition 2 · NTFS USN evidence: 28 matched, 1 historical only"}},
      {true,
       true,
       {"Partition 2 · Reading bounded NTFS USN Journal",
        "Partition 2 · NTFS USN Journal: Complete; 1 bytes",
        "Partition 2 · NTFS USN evidence: 28 matched, 1 historical only (journal result or time "
        "limit reached)"}},
      {false,
       false,
       {"Partition 2 · Reading bounded NTFS USN Journal",
        "Partition 2 · NTFS USN Journal: Complete; 1 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.index << c.limit);
    // A new state for each case, declared before the environment that refers to it, so the
    // counters start at zero and stay valid throughout the run.
    FakeJournal state{.index = c.index, .limit = c.limit};
    ScanEnvironment env = environment();
    env.journal = fake_journal_steps(state);
    const ScanRun run = scan(spec, ScanModeCode::Quick, settings, nullptr, env);
    ASSERT_TRUE(run.result) << run.result.error();
    std::vector<std::string> journal;
    // Picks out the journal's texts by the word USN, which leaves the order among them to be
    // compared and ignores the ordinary volume messages.
    for (const auto& m : run.sink.messages())
      if (m.find("USN") != std::string::npos) journal.push_back(m);
    EXPECT_EQ(journal, c.journal_messages);
    EXPECT_EQ(state.opened, 1);
    EXPECT_EQ(state.volumes, 1);
    EXPECT_EQ(state.attached, c.index ? 28 : 0);
    EXPECT_EQ(state.assessed, c.index ? 1 : 0);
    // With an index the total includes the journal-only row, so this checks that walked and
    // assessed candidates are added into one count.
    EXPECT_EQ(run.result->candidates, run.sink.candidates);
  }
}

}  // namespace
}  // namespace kld::engine
