/*
 * Runs plan_deep_scope over small volumes built from byte vectors and checks what it publishes,
 * what it returns and what it leaves in the outcome. volume_over wraps the bytes as a raw volume,
 * context_for supplies settings and a fresh control, and a RecordingSink collects progress,
 * candidates and checkpoints for the test to compare once the scan has returned. A checkpoint
 * taken from one run is put into another context's settings to resume from it, to show that an
 * altered one is refused, or to start a run with its hit budget nearly spent. The ScanOutcome
 * passed in also carries state into a run, since candidates already counted there weigh against
 * the ceiling.
 */
#include "engine/scan/deep_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/digest.h"
#include "zephrin/carve/carve_test_support.h"
#include "zephrin/fs/raw_volume.h"

namespace kld::engine {
namespace {

using zephrin::carve::testing::FaultySource;
using zephrin::carve::testing::jpeg_with_thumbnail;
using zephrin::carve::testing::make_jpeg;

// With gentle windows of 32 MiB, a volume of 2 MiB or less is a single window, which is why many
// tests below expect "window 1/1" and one checkpoint.
constexpr std::uint64_t MiB = 1'048'576;
constexpr std::uint64_t GENTLE_WINDOW = 32 * MiB;

// Sorts the updates into one list per kind, each in the order of publishing. The lists and the
// helpers that read them take no lock, so look at them only after the scan has returned.
class RecordingSink final : public ScanSink {
 public:
  // Taken by value so that the entry it holds can be moved into its list. An update holds one kind
  // at a time, so at most one of the three branches stores something.
  void publish(ScanProgressUpdate update) override {
    // Stays 0 for progress and candidates, so the callback below runs for checkpoints alone. The
    // count is taken under the lock because the callback runs after it is released.
    std::size_t checkpoints = 0;
    {
      std::lock_guard lock(mutex_);
      if (auto* p = std::get_if<ScanProgress>(&update)) progress_.push_back(std::move(*p));
      if (auto* e = std::get_if<store::CandidateEntry>(&update)) {
        candidates_.push_back(std::move(*e));
      }
      if (auto* c = std::get_if<DeepCheckpoint>(&update)) {
        checkpoints_.push_back(*c);
        checkpoints = checkpoints_.size();
      }
    }
    // Called outside the lock, on the publishing thread, before publish returns: a callback that
    // published again would otherwise lock a mutex its own thread holds. A stop requested here is
    // in place before the scan goes on from this checkpoint.
    if (checkpoints > 0 && on_checkpoint) on_checkpoint(checkpoints);
  }

  // Set it before the scan starts. It receives the number of checkpoints recorded so far, so the
  // first call gets 1.
  std::function<void(std::size_t)> on_checkpoint;
  std::vector<ScanProgress> progress_;
  std::vector<store::CandidateEntry> candidates_;
  std::vector<DeepCheckpoint> checkpoints_;

  // The window numbers whose start was announced ("window N/M" alone).
  std::vector<std::string> started() const {
    std::vector<std::string> out;
    for (const auto& p : progress_) {
      const auto at = p.message.rfind("window ");
      // "Volume · whole volume · window 1/5" counts as a start and yields "1/5". The same text
      // followed by " · 3 hits" has a separator after the window number and is passed over, as is
      // "Volume · completed window 1/5".
      if (at != std::string::npos && p.message.find(" · ", at) == std::string::npos &&
          p.message.find("completed") == std::string::npos) {
        out.push_back(p.message.substr(at + 7));
      }
    }
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& p : progress_) out.push_back(p.message);
    return out;
  }
  // (name, size) of every row, in order.
  std::vector<std::pair<std::string, std::uint64_t>> rows() const {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& e : candidates_) {
      // A candidate without a logical size shows up as 0 instead of being dropped, so the number
      // of rows still matches the number of candidates.
      out.emplace_back(e.row.name, e.candidate.logical_size.value_or(0));
    }
    return out;
  }

 private:
  std::mutex mutex_;
};

// The name a carved row carries: its offset in twelve digits.
std::string carved_name(std::uint64_t offset) {
  // 4096 becomes "carved-000000004096.jpg". The offset must have at most twelve digits, since the
  // padding length is an unsigned subtraction; the largest volume here, 132 MiB, needs nine.
  std::string digits = std::to_string(offset);
  return "carved-" + std::string(12 - digits.size(), '0') + digits + ".jpg";
}

// Overwrites bytes in place and never grows the buffer, so `at` plus the file's length must lie
// within it.
void place(std::vector<std::uint8_t>& b, std::uint64_t at, const std::vector<std::uint8_t>& f) {
  std::copy(f.begin(), f.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// The fingerprint is what lets a scan of this source publish checkpoints; a test below removes it
// and gets none. Its length is the same as the spec's.
std::shared_ptr<const SourceSpec> verified_spec(std::uint64_t len) {
  auto spec = std::make_shared<SourceSpec>();
  spec->path = "/dev/null/volume";
  spec->len = len;
  spec->fingerprint = zephrin::block::SourceFingerprint{len, {}, std::nullopt};
  spec->disks = DiskSet{0};
  return spec;
}

// Both members lead to the same source object: `source` keeps its concrete type for the tests,
// while the volume's reader is what the scan reads through.
struct Volume {
  std::shared_ptr<FaultySource> source;
  DeepVolume volume;
};

// Reads touching a `bad` range count as unreadable bytes and the scan goes on, while a `denied`
// range makes the whole run fail. The raw volume has 512-byte sectors.
Volume volume_over(std::vector<std::uint8_t> bytes, std::vector<FaultySource::Range> bad = {},
                   std::optional<FaultySource::Range> denied = std::nullopt) {
  Volume v;
  v.source = std::make_shared<FaultySource>(std::move(bytes), std::move(bad), denied);
  v.volume.reader = v.source;
  v.volume.filesystem = std::make_shared<zephrin::fs::RawVolume>(v.source->len(), 512);
  v.volume.label = "Volume";
  return v;
}

// Defaults under which a scan may checkpoint and runs to its end: a verified spec, a single volume
// and memory that is never low. Each context gets a control of its own, so stopping one scan
// leaves the others running.
DeepScanContext context_for(const Volume& v, ScanModeCode mode, std::string profile = "gentle") {
  DeepScanContext c;
  c.spec = verified_spec(v.source->len());
  c.mode = ScanMode{mode, 0};
  c.settings = default_scan_settings();
  c.settings.performance_profile = std::move(profile);
  c.control = ScanControl::create();
  c.single_volume = true;
  c.memory_low = [] { return false; };
  return c;
}

// Five gentle windows: a JPEG in each, and in window 3 a JPEG with a
// thumbnail that starts 2 KiB before window 4 and keeps its thumbnail there.
struct FiveWindows {
  Volume v;
  // Offset and bytes of each planted file, sorted by offset.
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> planted;
};

// Built on the first call and shared by the tests that use it, so the 132 MiB volume is laid out
// once. Tests must leave it unchanged.
const FiveWindows& five_windows() {
  static const FiveWindows f = [] {
    FiveWindows out;
    // Four full windows and a fifth of 4 MiB. The last JPEG starts at 129 MiB + 2048, inside that
    // short window.
    std::vector<std::uint8_t> b(4 * GENTLE_WINDOW + 4 * MiB, 0);
    for (std::uint64_t w = 0; w < 5; ++w) {
      // The 512 * w term keeps each start on a sector boundary, where a Deep scan looks, while
      // giving each window a different offset within it.
      out.planted.emplace_back(w * GENTLE_WINDOW + 1 * MiB + 512 * w,
                               make_jpeg(64, 32, 4000 + 100 * w, true, static_cast<unsigned>(w)));
    }
    out.planted.emplace_back(3 * GENTLE_WINDOW - 2048, jpeg_with_thumbnail(20'000, 8'192));
    // The JPEG across the boundary was added last but lies between those of windows 3 and 4.
    // Sorting puts the list in the order the scan publishes rows, so the tests can compare entry i
    // with row i.
    std::sort(out.planted.begin(), out.planted.end());
    for (const auto& [at, bytes] : out.planted) place(b, at, bytes);
    out.v = volume_over(std::move(b));
    return out;
  }();
  return f;
}

// An uninterrupted scan is the reference. A scan stopped at its second checkpoint and one resumed
// from there must together give the same rows and the same checkpoints.
TEST(DeepScanResume, ResumingAfterTheSecondCheckpointRepeatsNoWindow) {
  const auto& f = five_windows();
  RecordingSink whole;
  ScanOutcome whole_outcome;
  auto ctx = context_for(f.v, ScanModeCode::Deep);
  ASSERT_TRUE(plan_deep_scope(f.v.volume, ctx, whole_outcome, whole));
  ASSERT_EQ(whole.checkpoints_.size(), 5u);
  ASSERT_EQ(whole.rows().size(), f.planted.size());  // the thumbnail is inside its JPEG
  for (std::size_t i = 0; i < f.planted.size(); ++i) {
    EXPECT_EQ(whole.rows()[i].first, carved_name(f.planted[i].first));
    EXPECT_EQ(whole.rows()[i].second, f.planted[i].second.size());
  }
  EXPECT_EQ(whole.started(), (std::vector<std::string>{"1/5", "2/5", "3/5", "4/5", "5/5"}));

  RecordingSink first;
  ScanOutcome first_outcome;
  auto stopped = context_for(f.v, ScanModeCode::Deep);
  // The stop comes from within the publishing of checkpoint 2, so window 3 must never be
  // announced. The lambda refers to `stopped`, which has to outlive the scan.
  first.on_checkpoint = [&](std::size_t n) {
    if (n == 2) stopped.control->request_stop();
  };
  // A stopped scan returns success, not an error; what shows the stop is that it has fewer
  // checkpoints.
  ASSERT_TRUE(plan_deep_scope(f.v.volume, stopped, first_outcome, first));
  ASSERT_EQ(first.checkpoints_.size(), 2u);
  const DeepCheckpoint saved = first.checkpoints_.back();
  EXPECT_EQ(saved, whole.checkpoints_[1]);
  // next_window counts from 0 and the progress texts from 1: after windows 1/5 and 2/5 it is 2,
  // which a resume announces as "3/5".
  EXPECT_EQ(saved.next_window, 2u);
  EXPECT_EQ(saved.windows, 5u);
  // Byte counts are stored as decimal text, here "67108864" for two windows of 33,554,432 bytes.
  EXPECT_EQ(saved.bytes, std::to_string(2 * GENTLE_WINDOW));
  EXPECT_EQ(saved.total, std::to_string(f.v.source->len()));
  EXPECT_EQ(first.started(), (std::vector<std::string>{"1/5", "2/5"}));

  RecordingSink second;
  ScanOutcome second_outcome;
  auto resumed = context_for(f.v, ScanModeCode::Deep);
  resumed.settings.checkpoint = saved;
  ASSERT_TRUE(plan_deep_scope(f.v.volume, resumed, second_outcome, second));
  EXPECT_EQ(second.started(), (std::vector<std::string>{"3/5", "4/5", "5/5"}));
  auto rows = first.rows();
  const auto rest = second.rows();
  rows.insert(rows.end(), rest.begin(), rest.end());
  EXPECT_EQ(rows, whole.rows());
  // The resumed scan's checkpoints equal those of the unbroken one, so what a checkpoint
  // accumulates carries on from the saved value instead of starting again.
  EXPECT_EQ(second.checkpoints_,
            std::vector<DeepCheckpoint>(whole.checkpoints_.begin() + 2, whole.checkpoints_.end()));
  // The resumed scan's first progress starts from the saved coverage.
  ASSERT_FALSE(second.progress_.empty());
  EXPECT_EQ(second.progress_.front().scanned, 2 * GENTLE_WINDOW);

  // The floor of the object accepted before the checkpoint is restored: a
  // resume that lost it would carve the thumbnail on its own.
  EXPECT_GT(whole.checkpoints_[2].covered_until, 3 * GENTLE_WINDOW);
  RecordingSink third;
  ScanOutcome third_outcome;
  auto again = context_for(f.v, ScanModeCode::Deep);
  // The JPEG starts at 100,661,248, 2 KiB before window 4 at 100,663,296, and ends at 100,681,248.
  // Its thumbnail, 8,192 bytes in, starts at 100,669,440: inside window 4 but below that end, so
  // the restored floor is all that keeps it from becoming a row.
  again.settings.checkpoint = whole.checkpoints_[2];
  ASSERT_TRUE(plan_deep_scope(f.v.volume, again, third_outcome, third));
  const auto all = whole.rows();
  // The JPEGs of windows 4 and 5. A thumbnail carved on its own would come before them as a third
  // row.
  const std::vector<std::pair<std::string, std::uint64_t>> last_two(all.end() - 2, all.end());
  EXPECT_EQ(third.rows(), last_two);
}

// Recovers each carved row through the provider published with it and compares the content with
// what was planted, not just its name and size.
TEST(DeepScanResume, RowsReadBackThroughTheirProvider) {
  const auto& f = five_windows();
  RecordingSink sink;
  ScanOutcome outcome;
  ASSERT_TRUE(plan_deep_scope(f.v.volume, context_for(f.v, ScanModeCode::Deep), outcome, sink));
  ASSERT_EQ(sink.candidates_.size(), f.planted.size());
  EXPECT_EQ(outcome.candidates, f.planted.size());
  // The list includes the JPEG that crosses from window 3 into window 4, so a file is also shown
  // to read back whole over a window boundary.
  for (std::size_t i = 0; i < f.planted.size(); ++i) {
    const auto& e = sink.candidates_[i];
    SCOPED_TRACE(e.row.name);
    EXPECT_EQ(e.label, "Volume");
    EXPECT_EQ(e.base, 0u);
    ASSERT_TRUE(e.provider);
    auto stream = e.provider->open_verified(e.candidate);
    ASSERT_TRUE(stream) << stream.error().message();
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE((*stream)->read_to_end(bytes));
    EXPECT_EQ(kld::base::sha256(bytes), kld::base::sha256(f.planted[i].second));
  }
}

// A resume would skip whatever a checkpoint calls covered, so one that does not fit the source,
// the plan or its own limits must be refused, not adjusted.
TEST(DeepScanCheckpoint, AChangedCheckpointIsRefused) {
  std::vector<std::uint8_t> b(2 * MiB, 0);
  place(b, 4096, make_jpeg(32, 32, 2000));
  const Volume v = volume_over(b);
  RecordingSink fresh;
  ScanOutcome o;
  ASSERT_TRUE(plan_deep_scope(v.volume, context_for(v, ScanModeCode::Deep), o, fresh));
  ASSERT_EQ(fresh.checkpoints_.size(), 1u);
  const DeepCheckpoint good = fresh.checkpoints_[0];
  // The volume is one window, so its only checkpoint already covers all of it.
  EXPECT_EQ(good.bytes, good.total);

  struct Case {
    const char* name;
    std::function<void(DeepCheckpoint&)> change;
  };
  // Each case alters one field of a valid checkpoint, several by the smallest step: next_window
  // becomes 2 of 1, and covered_until 2,097,153 on a volume of 2,097,152 bytes. "02097152" is the
  // same number as "2097152" but is refused, so the form of the text matters too. 2,000,001 hits
  // is one more than the full budget, which the limits test below shows is still accepted.
  const std::vector<Case> cases = {
      {"plan_id", [](DeepCheckpoint& c) { c.plan_id.back() ^= 1; }},
      {"next_window past the windows", [](DeepCheckpoint& c) { c.next_window = c.windows + 1; }},
      {"windows", [](DeepCheckpoint& c) { c.windows += 1; }},
      {"bytes with a leading zero", [](DeepCheckpoint& c) { c.bytes = "0" + c.bytes; }},
      {"total", [](DeepCheckpoint& c) { c.total = std::to_string(std::stoull(c.total) + 1); }},
      {"covered_until past the volume", [](DeepCheckpoint& c) { c.covered_until = 2 * MiB + 1; }},
      {"hits_used 2,000,001", [](DeepCheckpoint& c) { c.hits_used = 2'000'001; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = context_for(v, ScanModeCode::Deep);
    ctx.settings.checkpoint = good;
    c.change(*ctx.settings.checkpoint);
    RecordingSink sink;
    ScanOutcome out;
    auto r = plan_deep_scope(v.volume, ctx, out, sink);
    ASSERT_FALSE(r);
    // Spelled out here, so a change to the wording fails the test; the constant is used further
    // down.
    EXPECT_EQ(r.error(),
              "Saved scan coverage no longer matches the source or scan settings. Continue with a "
              "new full search instead.");
    // The refusal comes before anything is published, so a caller never sees progress from a
    // resume that did not happen.
    EXPECT_TRUE(sink.progress_.empty());
    EXPECT_TRUE(sink.candidates_.empty());
  }
  // The same checkpoint on a scan of two volumes.
  auto two = context_for(v, ScanModeCode::Deep);
  two.settings.checkpoint = good;
  two.single_volume = false;
  RecordingSink sink;
  auto r = plan_deep_scope(v.volume, two, o, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CHECKPOINT_MISMATCH_TEXT);

  // next_window = windows resumes into nothing.
  auto done = context_for(v, ScanModeCode::Deep);
  // next_window equals windows here, one less than the refused case above. It is valid and means
  // that no window is left.
  done.settings.checkpoint = good;
  RecordingSink nothing;
  ScanOutcome none;
  ASSERT_TRUE(plan_deep_scope(v.volume, done, none, nothing));
  EXPECT_TRUE(nothing.progress_.empty());
  EXPECT_TRUE(nothing.candidates_.empty());
  EXPECT_TRUE(nothing.checkpoints_.empty());

  // Another profile or format list is another plan.
  const std::vector<std::pair<std::string, std::vector<std::string>>> others = {
      {"balanced", {}}, {"gentle", {"jpeg"}}, {"gentle", {"png", "jpeg"}}};
  for (const auto& [profile, formats] : others) {
    SCOPED_TRACE(profile + " " + std::to_string(formats.size()));
    auto ctx = context_for(v, ScanModeCode::Deep, profile);
    ctx.settings.formats = formats;
    RecordingSink other;
    ScanOutcome oo;
    ASSERT_TRUE(plan_deep_scope(v.volume, ctx, oo, other));
    ASSERT_EQ(other.checkpoints_.size(), 1u);
    // First a fresh scan shows that these settings give a different plan_id, then the checkpoint
    // of the original plan is refused under them.
    EXPECT_NE(other.checkpoints_[0].plan_id, good.plan_id);
    ctx.settings.checkpoint = good;
    RecordingSink refused;
    EXPECT_FALSE(plan_deep_scope(v.volume, ctx, oo, refused));
  }
}

// The volume is 65 MiB, so three windows. The 4,096 bad bytes lie at 37 MiB, in window 2, and the
// JPEG at 64 MiB + 8192, in window 3.
TEST(DeepScanCheckpoint, UnreadableBytesEndTheCheckpointsButCountAsCovered) {
  std::vector<std::uint8_t> b(2 * GENTLE_WINDOW + MiB, 0);
  place(b, GENTLE_WINDOW * 2 + 8192, make_jpeg(32, 32, 2000));
  const Volume v = volume_over(b, {{GENTLE_WINDOW + 5 * MiB, 4096}});
  RecordingSink sink;
  ScanOutcome outcome;
  ASSERT_TRUE(plan_deep_scope(v.volume, context_for(v, ScanModeCode::Deep), outcome, sink));
  // Window 3 reads without trouble but still gives no checkpoint: resuming after it would skip the
  // bad bytes in window 2 for good.
  ASSERT_EQ(sink.checkpoints_.size(), 1u);  // the first window only
  EXPECT_EQ(sink.checkpoints_[0].next_window, 1u);
  EXPECT_GT(outcome.unreadable_bytes, 0u);
  // Unreadable bytes are reported by their own count and are not treated as a limit that cut the
  // scan short.
  EXPECT_FALSE(outcome.limited);
  const auto m = sink.messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "Volume · completed window 2/3"), m.end());
  EXPECT_NE(std::find(m.begin(), m.end(), "Volume · completed window 3/3"), m.end());
  ASSERT_EQ(sink.rows().size(), 1u);  // the window after the bad one is carved
  EXPECT_EQ(sink.progress_.back().scanned, v.source->len());
}

TEST(DeepScanCheckpoint, OnlyAVerifiedSingleVolumeSourceCheckpoints) {
  std::vector<std::uint8_t> b(MiB, 0);
  const Volume v = volume_over(b);
  auto unverified = context_for(v, ScanModeCode::Deep);
  // The context's spec is shared and const, so the fingerprint is removed from a copy, which then
  // replaces it.
  auto spec = std::make_shared<SourceSpec>(*unverified.spec);
  spec->fingerprint.reset();
  unverified.spec = spec;
  auto several = context_for(v, ScanModeCode::Deep);
  several.single_volume = false;
  for (auto* ctx : {&unverified, &several}) {
    RecordingSink sink;
    ScanOutcome o;
    ASSERT_TRUE(plan_deep_scope(v.volume, *ctx, o, sink));
    EXPECT_TRUE(sink.checkpoints_.empty());
    // Progress shows that the scan did run and merely held back its checkpoints.
    EXPECT_FALSE(sink.progress_.empty());
  }
}

// Brings each ceiling within reach without millions of hits or rows, by setting the hits through a
// checkpoint and the earlier candidates through the outcome.
TEST(DeepScanLimits, CeilingsEndThePhaseWithTheirNote) {
  std::vector<std::uint8_t> b(2 * MiB, 0);
  place(b, 4096, make_jpeg(32, 32, 2000));
  place(b, 65536, make_jpeg(32, 32, 2000, true, 5));
  const Volume v = volume_over(b);
  RecordingSink probe;
  ScanOutcome po;
  ASSERT_TRUE(plan_deep_scope(v.volume, context_for(v, ScanModeCode::Deep), po, probe));
  ASSERT_EQ(probe.checkpoints_.size(), 1u);
  // Rewinding a real checkpoint to window 0 keeps its plan_id, windows and total valid, so the
  // resume is accepted, searches the whole volume and still takes its used hits from the
  // checkpoint.
  DeepCheckpoint start = probe.checkpoints_[0];
  start.next_window = 0;
  start.bytes = "0";
  start.covered_until = 0;

  struct Case {
    const char* name;
    std::uint64_t hits_used;
    std::uint64_t candidates_before;
    bool memory_low;
    std::size_t rows;
    std::string note;
  };
  // The volume holds two JPEGs. At 1,999,999 hits one is left, so one JPEG is carved and the phase
  // ends incomplete; at 2,000,000 nothing starts. At 1,999,999 candidates the first row reaches
  // the ceiling. Memory is asked about when the candidate count is a multiple of 1024: from 0 that
  // is before the first row, while from 1 the two rows bring the count to 3 without meeting one,
  // so low memory goes unnoticed.
  const std::vector<Case> cases = {
      {"1,999,999 hits used still starts", 1'999'999, 0, false, 1, LIMIT_INCOMPLETE},
      {"2,000,000 hits used", 2'000'000, 0, false, 0, LIMIT_HIT_BUDGET},
      {"candidate ceiling", 0, 2'000'000, false, 0, LIMIT_CANDIDATES},
      {"one below the candidate ceiling", 0, 1'999'999, false, 1, LIMIT_CANDIDATES},
      {"low memory at the first row", 0, 0, true, 0, LIMIT_CANDIDATES},
      {"low memory is asked every 1024 rows", 0, 1, true, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = context_for(v, ScanModeCode::Deep);
    DeepCheckpoint cp = start;
    cp.hits_used = c.hits_used;
    ctx.settings.checkpoint = cp;
    ctx.memory_low = [low = c.memory_low] { return low; };
    ScanOutcome o;
    // Stands for rows found before the carving began; the ceiling covers the sum, and the scan
    // adds to this count rather than replacing it.
    o.candidates = c.candidates_before;
    RecordingSink sink;
    ASSERT_TRUE(plan_deep_scope(v.volume, ctx, o, sink));
    EXPECT_EQ(sink.candidates_.size(), c.rows);
    EXPECT_EQ(o.limited, !c.note.empty());
    EXPECT_EQ(o.limit_message.value_or(""), c.note);
    EXPECT_EQ(o.candidates, c.candidates_before + c.rows);
    if (!c.note.empty()) {
      // A phase ended by a limit has not finished its window, so a checkpoint would mark
      // unsearched space as covered.
      EXPECT_TRUE(sink.checkpoints_.empty());
    }
  }
}

TEST(DeepScanLimits, StructuredValidationBudgetEndsThePhase) {
  std::vector<std::uint8_t> b(MiB, 0);
  // 513 bare gzip openings, one per 512-byte sector, take up 262,656 bytes of the 1 MiB. Nothing
  // valid follows them, so they use up validation work without giving a file.
  for (std::uint64_t i = 0; i < 513; ++i) place(b, i * 512, {0x1F, 0x8B, 0x08});
  const Volume v = volume_over(b);
  auto ctx = context_for(v, ScanModeCode::Deep);
  ctx.settings.formats = {"gzip"};
  RecordingSink sink;
  ScanOutcome o;
  ASSERT_TRUE(plan_deep_scope(v.volume, ctx, o, sink));
  EXPECT_TRUE(o.limited);
  EXPECT_EQ(o.limit_message, "Structured format validation limit reached");
  EXPECT_TRUE(sink.checkpoints_.empty());
  const auto m = sink.messages();
  // The window was cut short, so it must not be announced as completed.
  EXPECT_EQ(std::find(m.begin(), m.end(), "Volume · completed window 1/1"), m.end());
}

TEST(DeepScanRun, ProgressTextsAndPlansOfTheModes) {
  std::vector<std::uint8_t> b(2 * MiB, 0);
  place(b, 4096, make_jpeg(32, 32, 2000));
  // 1001 is not a multiple of 512: the Deep scan, which looks at sector starts, passes this JPEG
  // by, and the Very deep one finds it.
  place(b, 1001, make_jpeg(16, 16, 500, true, 7));  // off the sector grid
  Volume v = volume_over(b);

  RecordingSink deep;
  ScanOutcome o;
  ASSERT_TRUE(plan_deep_scope(v.volume, context_for(v, ScanModeCode::Deep), o, deep));
  const auto m = deep.messages();
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(m.front(), "Volume · whole volume · window 1/1");
  EXPECT_EQ(m.back(), "Volume · completed window 1/1");
  EXPECT_EQ(deep.progress_.front().scanned, 0u);
  EXPECT_EQ(deep.progress_.front().progress, 0.0);
  // Progress must end at exactly 1.0, not just close to it.
  EXPECT_EQ(deep.progress_.back().progress, 1.0);
  EXPECT_TRUE(std::any_of(m.begin(), m.end(), [](const std::string& s) {
    return s.starts_with("Volume · whole volume · window 1/1 · ") && s.ends_with(" hits");
  }));
  for (const auto& p : deep.progress_) {
    EXPECT_TRUE(p.phase == "search" || p.phase == "validate");
    EXPECT_EQ(p.total, 2 * MiB);
  }
  EXPECT_EQ(deep.rows(), (std::vector<std::pair<std::string, std::uint64_t>>{
                             {carved_name(4096), make_jpeg(32, 32, 2000).size()}}));

  // Very deep searches every byte.
  RecordingSink very;
  ScanOutcome vo;
  ASSERT_TRUE(plan_deep_scope(v.volume, context_for(v, ScanModeCode::VeryDeep), vo, very));
  ASSERT_EQ(very.rows().size(), 2u);
  EXPECT_EQ(very.rows()[0].first, carved_name(1001));

  // Standard over a file system whose map shows no free space: nothing at all.
  v.volume.filesystem = std::make_shared<zephrin::carve::testing::FakeFileSystem>(
      2 * MiB, 4096, std::vector<bool>(512, true));
  // The map's 512 clusters of 4,096 bytes cover the whole 2 MiB, all marked used, so Standard has
  // no window to announce.
  RecordingSink empty;
  ScanOutcome eo;
  ASSERT_TRUE(plan_deep_scope(v.volume, context_for(v, ScanModeCode::Standard), eo, empty));
  EXPECT_TRUE(empty.progress_.empty());
  EXPECT_TRUE(empty.candidates_.empty());
  // Smart over the same map carves it all as remaining space.
  RecordingSink smart;
  ASSERT_TRUE(plan_deep_scope(v.volume, context_for(v, ScanModeCode::Smart), eo, smart));
  ASSERT_FALSE(smart.progress_.empty());
  EXPECT_EQ(smart.progress_.front().message, "Volume · remaining space · window 1/1");
  // One row and not two: Smart does not find the JPEG at 1001, so its remaining space is searched
  // on the sector grid, as in Deep.
  EXPECT_EQ(smart.rows().size(), 1u);
}

// The floor is the end of the last accepted file, and hits below it are skipped. It has to hold
// within one scope but not carry over from free space to remaining space.
TEST(DeepScanRun, TheCarvingFloorResetsWhereTheScopeChanges) {
  // Free space holds the start of a JPEG whose thumbnail lies in used space.
  std::vector<std::uint8_t> b(MiB, 0);
  place(b, 0, jpeg_with_thumbnail(20'000, 12'288));
  Volume v = volume_over(b);
  // 256 clusters of 4,096 bytes, with the first two free. The JPEG at 0 has its header in free
  // space and runs on into cluster 4; its thumbnail at 12,288 starts cluster 3, which is used.
  // Standard still gives the full 20,000 bytes, so a file found in free space is followed into
  // used clusters.
  std::vector<bool> used(256, true);
  used[0] = used[1] = false;
  v.volume.filesystem = std::make_shared<zephrin::carve::testing::FakeFileSystem>(MiB, 4096, used);
  struct Case {
    ScanModeCode mode;
    std::vector<std::pair<std::string, std::uint64_t>> rows;
  };
  const std::vector<Case> cases = {
      // One scope: the thumbnail lies below the floor the JPEG set.
      {ScanModeCode::Deep, {{carved_name(0), 20'000}}},
      // The remaining space starts from a floor of 0 and carves the thumbnail.
      {ScanModeCode::Smart,
       {{carved_name(0), 20'000}, {carved_name(12'288), make_jpeg(16, 16, 300, true, 9).size()}}},
      {ScanModeCode::Standard, {{carved_name(0), 20'000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    RecordingSink sink;
    ScanOutcome o;
    ASSERT_TRUE(plan_deep_scope(v.volume, context_for(v, c.mode), o, sink));
    EXPECT_EQ(sink.rows(), c.rows);
  }
}

TEST(DeepScanRun, FailuresAreTheirTexts) {
  std::vector<std::uint8_t> b(MiB, 0);
  const Volume v = volume_over(b);
  // Both EXT metadata modes are turned away with an error of their own, before any carving.
  for (auto mode : {ScanModeCode::ExtWholeImage, ScanModeCode::ExtPartition}) {
    RecordingSink sink;
    ScanOutcome o;
    auto r = plan_deep_scope(v.volume, context_for(v, mode), o, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "EXT metadata scan cannot enter carving");
  }
  auto unknown = context_for(v, ScanModeCode::Deep);
  unknown.settings.formats = {"nope"};
  RecordingSink sink;
  ScanOutcome o;
  auto r = plan_deep_scope(v.volume, unknown, o, sink);
  ASSERT_FALSE(r);
  // Only the start is compared, because the rest lists the known signatures and changes as formats
  // are added.
  EXPECT_TRUE(r.error().starts_with("unknown signature nope; known: ")) << r.error();

  // A read the source refuses outright fails the carving run.
  const Volume denied = volume_over(b, {}, FaultySource::Range{0, MiB});
  r = plan_deep_scope(denied.volume, context_for(denied, ScanModeCode::Deep), o, sink);
  ASSERT_FALSE(r);
  // The error begins with the volume's label, which tells the user which volume failed.
  EXPECT_TRUE(r.error().starts_with("Volume: ")) << r.error();
  // The same failure under a stopped control is a quiet stop.
  auto stopped = context_for(denied, ScanModeCode::Deep);
  // Stopped before the scan begins, on the same denied source, so the only difference from the
  // failing run above is the control.
  stopped.control->request_stop();
  EXPECT_TRUE(plan_deep_scope(denied.volume, stopped, o, sink));
}

}  // namespace
}  // namespace kld::engine
