// EXT work in the lane and the EXT evidence scan road on copies of real
// images: the ordinary-image rule, the partition choice, every change
// between registration and inspection (touch, a late byte with its time put
// back, a file moved over), the lane's own time limit, and the scan road's
// settings, control checkpoints and publication.
#include "engine/ext/ext_lane.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/ext/ext_evidence_scan.h"
#include "engine/ext/ext_scan_document.h"
#include "engine/ext/ext_test_support.h"
#include "engine/scan/interactive_lane.h"
#include "engine/sources/raw_image_lock.h"
#include "engine/sources/source_open.h"
#include "zephrin/block/fingerprint.h"

namespace kld::engine::ext {
namespace {

using testing::fixture_path;
using zephrin::volume::PartitionEntry;
using zephrin::volume::PartitionType;

// Each entry starts at its index in MiB, so a found offset tells which index was picked: entry 5
// lies at 5 * 1,048,576 = 5,242,880.
PartitionEntry entry(std::uint32_t index, PartitionType type) {
  PartitionEntry e;
  e.index = index;
  e.partition_type = type;
  e.offset = index * 1'048'576ull;
  return e;
}

// An index that exists in the table can still be refused. The MBR extended containers (0x05, 0x0F,
// 0x85) and the protective GPT entry (0xEE) give nothing, while 0x83 and a GPT entry are found.
// Index 5 is listed twice with equal offsets and must still be found; 7 and 0 match no entry.
TEST(ExtLane, FindPartitionEntry) {
  const std::vector<PartitionEntry> entries = {
      entry(1, PartitionType::mbr(0x05)), entry(2, PartitionType::mbr(0x0F)),
      entry(3, PartitionType::mbr(0x85)), entry(4, PartitionType::mbr(0xEE)),
      entry(5, PartitionType::mbr(0x83)), entry(6, PartitionType::gpt(kld::base::Uuid{})),
      entry(5, PartitionType::mbr(0x0C))};
  struct Case {
    std::uint32_t index;
    std::optional<std::uint64_t> offset;
  };
  const std::vector<Case> cases = {{1, std::nullopt}, {2, std::nullopt},     {3, std::nullopt},
                                   {4, std::nullopt}, {5, 5 * 1'048'576ull}, {6, 6 * 1'048'576ull},
                                   {7, std::nullopt}, {0, std::nullopt}};
  for (const Case& c : cases) {
    const auto found = find_partition_entry(entries, c.index);
    // Presence is asserted before the offsets are compared, so `*c.offset` below is read when both
    // sides hold a value.
    ASSERT_EQ(found.has_value(), c.offset.has_value()) << c.index;
    if (found) {
      EXPECT_EQ(found->offset, *c.offset) << c.index;
    }
  }
}

// A copy of a fixture registered as a RAW image: length, time, locked
// identity and fingerprint recorded.
class ExtLaneImage : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ext-lane-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Overwriting lets a test loop reuse the default name and start each round from the untouched
  // fixture bytes.
  std::string copy(const std::string& fixture, const std::string& name = "image.img") {
    const auto to = dir_ / name;
    std::filesystem::copy_file(fixture_path(fixture), to,
                               std::filesystem::copy_options::overwrite_existing);
    return to.string();
  }
  // Builds the record that the later inspection is compared with. The image is opened, viewed and
  // locked in that order, because the lock needs the view, and the identity and the fingerprint
  // are both taken from the locked image. The spec is returned by value, so tests can alter their
  // own copy.
  static SourceSpec registered(const std::string& path) {
    auto spec = open_raw_image_file(path);
    EXPECT_TRUE(spec) << (spec ? "" : spec.error());
    auto view = file_view_of_path(path);
    EXPECT_TRUE(view);
    auto locked = lock_raw_image(path, *view);
    EXPECT_TRUE(locked) << (locked ? "" : locked.error().message());
    // This recorded identity is what exposes a file moved over the path when its size, time and
    // bytes all agree.
    spec->usn_backing = locked->identity;
    auto fp = zephrin::block::source_fingerprint(*locked->reader);
    EXPECT_TRUE(fp);
    spec->fingerprint = *fp;
    return *spec;
  }
  // Folds both outcomes into one string so that a table can hold the expected result. The "ok:"
  // prefix keeps a view base apart from an error text: partition 1 of the MBR fixture gives
  // "ok:1048576".
  static std::string inspect(const SourceSpec& spec, ExtPartitionSelection partition = {}) {
    auto index = start_ext_metadata_inspection(spec, partition, ScanControl::create(), nullptr);
    return index ? "ok:" + index->view_base : index.error();
  }
  std::filesystem::path dir_;
};

// Sets a file's access and modification times back to what they were.
void restore_times(const std::string& path, const struct stat& st) {
  // The nanosecond fields are used because a time rounded to seconds could itself look like a
  // changed time.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Each changed row must be caught by a different recorded value: the file time, then the
// fingerprint with the time restored, then the identity with size, time and bytes all equal. The
// expected texts differ, so a row stopped by the wrong check fails.
TEST_F(ExtLaneImage, ChangesBetweenRegistrationAndInspection) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const std::string&) {}, "ok:0"},
      {"touched",
       [](const std::string& p) {
         // The bytes stay as they were; a time five seconds later is enough for the refusal.
         const auto t = std::filesystem::last_write_time(p);
         std::filesystem::last_write_time(p, t + std::chrono::seconds(5));
       },
       std::string(EXT_IMAGE_CHANGED)},
      {"last MiB byte, time put back",
       [](const std::string& p) {
         // The times are read before the write, since the write itself moves the modification
         // time.
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(st.st_size - 100);
         f.put('\x5a');
         // The stream is closed before the times go back. A buffered byte written later would set
         // a new modification time, and the row would end at the time check and not at the
         // fingerprint.
         f.close();
         restore_times(p, st);
       },
       std::string(EXT_IMAGE_FINGERPRINT_CHANGED)},
      {"another file moved over, same size and time",
       [this](const std::string& p) {
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         // The second file is a copy of the same fixture, so its bytes and length equal the
         // registered ones and the fingerprint cannot tell them apart.
         const std::string other = copy("census-clean.img", "other.img");
         restore_times(other, st);
         // A rename within the directory keeps the modification time just set but puts a different
         // inode behind the path.
         std::filesystem::rename(other, p);
       },
       std::string(EXT_IMAGE_IDENTITY_CHANGED)},
  };
  for (const Case& c : cases) {
    // The image is copied and registered again for each row, because the previous change is still
    // in the file.
    const std::string path = copy("census-clean.img");
    const SourceSpec spec = registered(path);
    c.change(path);
    EXPECT_EQ(inspect(spec), c.result) << c.what;
  }
}

// Without a selection the view begins at byte 0, where this image has a partition table and no EXT
// superblock. Partition 1 begins at 1 MiB, which the view base reports as 1048576. Indexes 9 and 0
// are refused and do not fall back to the whole image.
TEST_F(ExtLaneImage, PartitionSelection) {
  const SourceSpec spec = registered(copy("mbr-ext4.img"));
  EXPECT_EQ(inspect(spec), "No EXT superblock in selected RAW view");
  EXPECT_EQ(inspect(spec, 1), "ok:1048576");
  EXPECT_EQ(inspect(spec, 9), EXT_PARTITION_UNAVAILABLE);
  EXPECT_EQ(inspect(spec, 0), EXT_PARTITION_UNAVAILABLE);
}

// The rule is tested through the predicate and again through the inspection, so the two cannot
// drift apart. Each row alters one property of a spec that passes, which shows that this property
// alone is enough for the refusal.
TEST_F(ExtLaneImage, OrdinaryRawImageRule) {
  const SourceSpec plain = registered(copy("census-clean.img"));
  EXPECT_TRUE(is_ordinary_raw_image(plain));
  struct Case {
    const char* what;
    std::function<void(SourceSpec&)> change;
  };
  const std::vector<Case> cases = {
      {"a volume", [](SourceSpec& s) { s.volume = true; }},
      {"a device", [](SourceSpec& s) { s.image = false; }},
      {"a device path", [](SourceSpec& s) { s.path = "/dev/loop0"; }},
      {"a device node", [](SourceSpec& s) { s.path = "/dev/null"; }},
      {"a mapped acquisition", [](SourceSpec& s) { s.mapped_acquisition_digest = Digest32{}; }},
  };
  for (const Case& c : cases) {
    // Starting from the accepted spec keeps the change of one row out of the next.
    SourceSpec spec = plain;
    c.change(spec);
    EXPECT_FALSE(is_ordinary_raw_image(spec)) << c.what;
    EXPECT_EQ(inspect(spec), EXT_ORDINARY_RAW_REQUIRED) << c.what;
  }
}

// Two limits end the same work with different texts. When the lane's time runs out, its own
// message must replace whatever the step returned; when the reads run out, the step's stop text
// must come through.
TEST_F(ExtLaneImage, LaneTimeLimitWinsOverTheStepsStop) {
  const SourceSpec spec = registered(copy("census-clean.img"));
  const auto control = ScanControl::create();
  // Bytes and reads keep their normal limits, so the one millisecond of time is what runs out.
  const LaneBudget short_lane{EXT_LANE_BUDGET.max_bytes, EXT_LANE_BUDGET.max_reads,
                              std::chrono::milliseconds(1)};
  auto r = run_preview_lane(control, short_lane, nullptr, [&] {
    // The deadline passes before the step asks its first stop check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return inspect_ext_metadata(control, control, spec, std::nullopt);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PREVIEW_TIME_EXCEEDED);
  // A read budget the EXT code runs out of answers its own stop text.
  const LaneBudget few{EXT_LANE_BUDGET.max_bytes, 3, EXT_LANE_BUDGET.time_limit};
  auto f = run_preview_lane(control, few, nullptr, [&] {
    return inspect_ext_metadata(control, control, spec, std::nullopt);
  });
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), EXT_STOP_TEXT);
}

// The image check looks at the lane control alone, while the step check also looks at the caller.
// A paused caller therefore gives false for the image and true for the step, and a cancelled lane
// gives true for both.
TEST(ExtLane, StopChecks) {
  struct Case {
    const char* what;
    std::function<void(ScanControl& lane, ScanControl& caller)> set;
    bool image_stop, step_stop;
  };
  const std::vector<Case> cases = {
      {"both running", [](ScanControl&, ScanControl&) {}, false, false},
      {"lane cancelled", [](ScanControl& l, ScanControl&) { l.request_stop(); }, true, true},
      {"caller paused", [](ScanControl&, ScanControl& c) { c.pause(); }, false, true},
      {"caller cancelled", [](ScanControl&, ScanControl& c) { c.request_stop(); }, false, true},
  };
  for (const Case& c : cases) {
    // New controls for each row keep an earlier pause or stop request from deciding the next
    // result.
    auto lane = ScanControl::create();
    auto caller = ScanControl::create();
    c.set(*lane, *caller);
    EXPECT_EQ(ext_image_stop_check(*lane), c.image_stop) << c.what;
    EXPECT_EQ(ext_step_stop_check(*lane, *caller), c.step_stop) << c.what;
  }
}

// Keeps what the scan hands over; optionally acts on one phase message.
class Recorder final : public ScanSink {
 public:
  // Runs inside publish, after the phase is stored, so a test can pause the control at an exact
  // point of the scan.
  std::function<void(const ScanProgress&)> on_progress;
  void publish(ScanProgressUpdate update) override {
    if (auto* p = std::get_if<ScanProgress>(&update)) {
      phases.emplace_back(p->phase + "|" + p->message);
      if (on_progress) on_progress(*p);
    } else if (auto* e = std::get_if<ExtEvidenceUpdate>(&update)) {
      // The shared pointer keeps the index alive for the checks made after the scan has returned.
      evidence.push_back(e->index);
    } else {
      // Counts every other kind of update, which lets a test demand that the scan handed over
      // nothing but phases and evidence.
      ++others;
    }
  }
  std::vector<std::string> phases;
  std::vector<std::shared_ptr<const ExtEvidenceIndex>> evidence;
  int others = 0;
};

class ExtEvidenceScan : public ExtLaneImage {};

// Each row changes one default setting, and each must lead to the same refusal.
TEST_F(ExtEvidenceScan, SettingsMustBeFreshMetadataOnly) {
  const SourceSpec spec = registered(copy("census-clean.img"));
  using Change = std::function<void(ScanSettings&)>;
  const std::vector<std::pair<const char*, Change>> cases = {
      {"a format", [](ScanSettings& s) { s.formats = {"jpeg"}; }},
      {"profile fast", [](ScanSettings& s) { s.performance_profile = "fast"; }},
      {"a resume window", [](ScanSettings& s) { s.checkpoint = DeepCheckpoint{}; }},
      {"reused metadata", [](ScanSettings& s) { s.reuse_metadata = true; }},
      {"change journal", [](ScanSettings& s) { s.usn_journal = true; }},
  };
  for (const auto& [what, change] : cases) {
    ScanSettings settings = default_scan_settings();
    change(settings);
    Recorder sink;
    auto r = run_ext_evidence_scan(spec, {ScanModeCode::ExtWholeImage, 0}, settings,
                                   ScanControl::create(), sink);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error(), EXT_SCAN_NOT_FRESH) << what;
    // An empty phase list proves that the settings are refused before the scan announces that it
    // is opening the image.
    EXPECT_TRUE(sink.phases.empty()) << what;
  }
}

// A control paused before the start gives "not active", while a pause during a phase gives the
// cancelled text. In both cases the scan returns and does not wait for a resume.
TEST_F(ExtEvidenceScan, ControlCheckpoints) {
  const SourceSpec spec = registered(copy("census-clean.img"));
  auto paused = ScanControl::create();
  paused->pause();
  Recorder first;
  auto r = run_ext_evidence_scan(spec, {ScanModeCode::ExtWholeImage, 0}, default_scan_settings(),
                                 paused, first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EXT_SCAN_CONTROL_NOT_ACTIVE);

  // The pause is set from within the phase message itself. Even in the "metadata" phase, the last
  // one before publication, no evidence may reach the sink.
  for (const char* phase : {"opening", "metadata"}) {
    auto control = ScanControl::create();
    Recorder sink;
    sink.on_progress = [&](const ScanProgress& p) {
      if (p.phase == phase) control->pause();
    };
    auto c = run_ext_evidence_scan(spec, {ScanModeCode::ExtWholeImage, 0}, default_scan_settings(),
                                   control, sink);
    ASSERT_FALSE(c) << phase;
    EXPECT_EQ(c.error(), EXT_SCAN_CANCELLED_OPENING) << phase;
    EXPECT_TRUE(sink.evidence.empty()) << phase;
  }
}

// A full run gives two phase messages in a fixed order, one index and no other update. The result
// is marked limited although nothing cut the scan short, because the scan's note always
// accompanies it here.
TEST_F(ExtEvidenceScan, PublishesOneIndexAndNoCandidate) {
  const SourceSpec spec = registered(copy("mbr-ext4.img"));
  auto control = ScanControl::create();
  Recorder sink;
  auto r = run_ext_evidence_scan(spec, {ScanModeCode::ExtPartition, 1}, default_scan_settings(),
                                 control, sink);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      sink.phases,
      (std::vector<std::string>{
          "opening|Explicit EXT ordinary-image metadata scan",
          "metadata|Collecting bounded EXT metadata observations; no file content admission"}));
  ASSERT_EQ(sink.evidence.size(), 1u);
  EXPECT_EQ(sink.others, 0);
  EXPECT_EQ(sink.evidence[0]->index.partition_index, 1u);
  // The view base is decimal text, unlike the partition index, which is a number.
  EXPECT_EQ(sink.evidence[0]->index.view_base, "1048576");
  EXPECT_EQ(r->limit_message, std::string(EXT_SCAN_NOTE));
  EXPECT_TRUE(r->limited);
  EXPECT_EQ(r->candidates, 0u);
  EXPECT_FALSE(r->stopped_early);  // this sink does not cancel

  // An index that is not in the table ends the scan with the same text as the lane inspection
  // gives.
  auto bad = run_ext_evidence_scan(spec, {ScanModeCode::ExtPartition, 9}, default_scan_settings(),
                                   ScanControl::create(), sink);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), EXT_PARTITION_UNAVAILABLE);
}

// The driver finds the EXT road through the environment: with an empty one it answers with a fixed
// text, and after registration it runs. The live publisher then turns the evidence down by
// cancelling the control, which the scan reports as an early stop and not as an error.
TEST_F(ExtEvidenceScan, DriverRunsTheRegisteredRoadAndThePublisherRefusesIt) {
  const SourceSpec spec = registered(copy("census-clean.img"));
  ScanEnvironment bare;
  Recorder sink;
  auto none = run_scan(spec, {ScanModeCode::ExtWholeImage, 0}, default_scan_settings(),
                       ScanControl::create(), sink, bare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "EXT evidence scan is not available in this build");

  ScanEnvironment env;
  register_ext_evidence_scan(env);
  // The session gets the number 1, the same number that is passed to the publisher below.
  auto session = std::make_shared<LiveScanSession>();
  session->state.session = 1;
  session->state.state = "scanning";
  auto control = ScanControl::create();
  ScanProgressSink publisher(session, 1, control);
  auto r = run_scan(spec, {ScanModeCode::ExtWholeImage, 0}, default_scan_settings(), control,
                    publisher, env);
  ASSERT_TRUE(r) << r.error();
  // A successful result with stopped_early set is what tells this refusal from a failed scan; the
  // Recorder, which does not cancel, leaves it false.
  EXPECT_TRUE(r->stopped_early);
  EXPECT_EQ(control->state(), RunState::Cancelled);
  // The message and the store belong to the shared session, so they are read under its mutex.
  const auto guard = session->mutex.lock();
  EXPECT_EQ(session->state.message, EXT_EVIDENCE_NOT_ADMITTED);
  EXPECT_EQ(session->store->size(), 0u);
}

}  // namespace
}  // namespace kld::engine::ext
