/*
 * Runs whole acquisitions against a source file in test folders and checks the image, the map and
 * the refusals that follow. Most tests share one pattern: a fixture writes the source, acquire()
 * builds a request and calls the runner, and hooks in the environment stop the run or make sectors
 * fail. Later steps reuse the same folders, so a resume or a reopened image meets the files the
 * first run left. Fake disk topologies decide which disk each folder is on, which lets the disk
 * checks be tested without real devices.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "engine/output/acquisition_image.h"
#include "engine/output/acquisition_runner.h"
#include "engine/output/acquisition_test_support.h"
#include "engine/output/mapped_source.h"
#include "engine/output_paths/output_disk.h"
#include "engine/sources/mapped_acquisition.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/source_open.h"
#include "zephrin/block/failing_range_test_support.h"
#include "zephrin/block/read.h"

namespace kld::engine {
namespace {

using testing::AcquisitionFolders;
using testing::image_byte;

// 64 blocks at the 4096-byte block size that acquire() sets, so a clean copy makes 64 checkpoints.
constexpr std::uint64_t SOURCE_BYTES = 64 * 4096;

// The folders outlive each acquire() call, so a second call finds the first one's image and map.
// The control is kept too, and a test that has stopped a run must put a new one in its place
// before resuming.
struct Acquisition {
  Acquisition() { f.write_source(SOURCE_BYTES); }
  std::expected<AcquisitionRunResult, std::string> acquire(
      bool resume, const AcquisitionEnvironment& env, bool retry = true,
      std::optional<SourceSpec> spec = std::nullopt) {
    AcquisitionRequest request;
    // Without a spec of its own, the call picks the fixture's source afresh, so a source changed
    // between two runs is seen as it now stands.
    if (!spec) {
      auto picked = f.source_spec();
      if (!picked) return std::unexpected("source: " + picked.error());
      spec = std::move(*picked);
    }
    request.source = std::move(*spec);
    request.destination = f.image_path();
    request.resume = resume;
    request.retry = retry;
    request.options.block_bytes = 4096;
    return run_acquisition(request, control, env);
  }
  std::expected<AcquisitionRunResult, std::string> acquire(bool resume, bool retry = true) {
    return acquire(resume, f.environment(), retry);
  }
  AcquisitionFolders f;
  ScanControlPtr control = ScanControl::create();
};

bool image_equals_source(const AcquisitionFolders& f) {
  return testing::read_file(f.image_path()) == testing::read_file(f.source_path());
}

// The resume returns from the runner before its copy loop, because the map already counts every
// byte as rescued. Its attempts are therefore 0, and not the 64 reads of the first run.
TEST(acquisition_run, ImagesACleanSourceAndAResumeOfItIsCompleteAtOnce) {
  Acquisition r;
  const auto before = testing::read_file(r.f.source_path());
  auto done = r.acquire(false);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->outcome, AcquisitionOutcome::Complete);
  EXPECT_EQ(done->progress.rescued, SOURCE_BYTES);
  EXPECT_EQ(done->progress.checkpoints, SOURCE_BYTES / 4096);
  EXPECT_TRUE(image_equals_source(r.f));
  // The source must come through the run byte for byte unchanged.
  EXPECT_EQ(testing::read_file(r.f.source_path()), before);

  auto again = r.acquire(true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->outcome, AcquisitionOutcome::Complete);
  EXPECT_EQ(again->progress.attempts, 0u);

  // A second new run with the same name is refused.
  auto twice = r.acquire(false);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), EXISTING_ACQUISITION_TEXT);
}

TEST(acquisition_run, AStoppedRunResumesToTheSameImage) {
  Acquisition r;
  auto env = r.f.environment();
  // The runner publishes at the top of each turn, just before it looks for a stop. A stop asked
  // for at checkpoint 3 therefore ends the run with exactly 3 blocks, 12288 bytes, and no fourth
  // read.
  env.publish = [&](const AcquisitionProgress& p) {
    if (p.checkpoints == 3) r.control->request_stop();
  };
  auto stopped = r.acquire(false, env);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->outcome, AcquisitionOutcome::Cancelled);
  EXPECT_EQ(stopped->progress.rescued, 3u * 4096);

  // The old control has been told to stop and would cancel the resume at once.
  r.control = ScanControl::create();
  auto resumed = r.acquire(true);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->outcome, AcquisitionOutcome::Complete);
  // Attempts count from zero in the resumed run, so 61 shows that the 3 rescued blocks were not
  // read again.
  EXPECT_EQ(resumed->progress.attempts, SOURCE_BYTES / 4096 - 3);
  EXPECT_TRUE(image_equals_source(r.f));
}

// Each case stops a run part-way, changes one thing on disk and expects the resume to name that
// change. The expected texts differ, so the test also shows which of the resume's checks refused.
TEST(acquisition_run, AResumeRefusesASourceOrImageThatChanged) {
  struct Case {
    const char* what;
    std::function<void(const AcquisitionFolders&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"the source lost a sector",
       [](const AcquisitionFolders& f) {
         // The lost sector lies far beyond the 16384 bytes copied so far, so the image is still
         // right and the refusal has to come from the check of the source.
         ASSERT_EQ(::truncate(f.source_path().c_str(), SOURCE_BYTES - 512), 0);
       },
       std::string(SOURCE_IDENTITY_CHANGED_TEXT)},
      {"a rescued image byte flipped",
       [](const AcquisitionFolders& f) {
         // Byte 5000 is in the second block, inside the four that were rescued, so the check of
         // the rescued bytes covers it.
         auto bytes = testing::read_file(f.image_path());
         bytes[5000] ^= 0x01;
         // Writing in place keeps the same file, so the identity check passes and only the content
         // check can object.
         const int fd = ::open(f.image_path().c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, &bytes[5000], 1, 5000), 1);
         ::close(fd);
       },
       std::string(RESCUED_BYTES_CHANGED_TEXT)},
      {"the image was replaced by a copy",
       [](const AcquisitionFolders& f) {
         // The bytes are identical, but unlinking first makes the write create a new file. The
         // runner compares identities before it checks contents, so this is the text expected.
         const auto bytes = testing::read_file(f.image_path());
         ::unlink(f.image_path().c_str());
         testing::write_file(f.image_path(), bytes);
       },
       std::string(FILE_IDENTITY_CHANGED_TEXT)},
  };
  for (const Case& c : cases) {
    // A fixture for each case keeps one case's damage out of the next.
    Acquisition r;
    auto env = r.f.environment();
    env.publish = [&](const AcquisitionProgress& p) {
      if (p.checkpoints == 4) r.control->request_stop();
    };
    auto stopped = r.acquire(false, env);
    ASSERT_TRUE(stopped) << c.what << ": " << stopped.error();
    c.change(r.f);
    r.control = ScanControl::create();
    auto resumed = r.acquire(true);
    ASSERT_FALSE(resumed) << c.what;
    EXPECT_EQ(resumed.error(), c.expected) << c.what;
  }
}

TEST(acquisition_run, FailedSectorsAreBadInTheMapAndMissingThroughTheManagedImage) {
  Acquisition r;
  auto env = r.f.environment();
  // Offset 41984, the third sector of the eleventh block, so good sectors lie on both sides of the
  // bad one within the same block.
  const std::uint64_t bad_at = 10 * 4096 + 1024;
  env.wrap_source = [&](zephrin::block::SharedSource s) -> zephrin::block::SharedSource {
    return std::make_shared<zephrin::block::testing::FailingRange>(std::move(s), bad_at, 512);
  };
  auto done = r.acquire(false, env);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->outcome, AcquisitionOutcome::Incomplete);
  // Retries narrow the failed block down to single sectors, so its seven good sectors are rescued
  // and only 512 bytes stay bad.
  EXPECT_EQ(done->progress.bad, 512u);

  auto spec = open_managed_acquisition_image(r.f.image_path(), DiskSet{testing::DESTINATION_DISK},
                                             ScanControl::create(), r.f.topology());
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->len, SOURCE_BYTES);
  EXPECT_TRUE(spec->image);
  auto record = mapped_acquisition_of_spec(*spec, r.f.topology());
  ASSERT_TRUE(record) << record.error();
  ASSERT_TRUE(*record);
  std::vector<std::uint8_t> buf(1024);
  // This read covers 41472 to 42495 and runs over the bad sector in its second half; the whole
  // read fails, with no partial count returned.
  auto over = (*record)->read_at(bad_at - 512, buf);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().io_error().text, "Acquisition map marks this range missing");
  // This one covers 40960 to 41983 and ends right before the bad sector, so it must succeed with
  // the source's bytes.
  auto before = (*record)->read_at(bad_at - 1024, buf);
  ASSERT_TRUE(before) << before.error().message();
  for (std::size_t i = 0; i < buf.size(); ++i)
    ASSERT_EQ(buf[i], image_byte(bad_at - 1024 + i)) << i;

  // While the image is open as a source, no resume can start.
  r.control = ScanControl::create();
  // The spec above still holds the acquisition's record. The refusal names the map because a
  // resume opens the map before the image.
  auto busy = r.acquire(true);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().starts_with("Cannot open acquisition disk.kld.img.kldmap: "))
      << busy.error();
}

// Changes one field of a good spec at a time and expects the record to be refused for it, so that
// a record cannot vouch for a spec it was not made for.
TEST(acquisition_run, TheSpecOfAManagedImageMatchesOnlyItsOwnRecord) {
  Acquisition r;
  ASSERT_TRUE(r.acquire(false));
  auto spec = open_managed_acquisition_image(r.f.image_path(), DiskSet{testing::DESTINATION_DISK},
                                             ScanControl::create(), r.f.topology());
  ASSERT_TRUE(spec) << spec.error();
  const auto& topology = r.f.topology();
  struct Case {
    const char* what;
    std::function<void(SourceSpec&)> change;
    std::string expected;
  };
  // An empty expected text marks the one change that must still match: inserting "/." before the
  // last slash turns /a/disk into /a/./disk, which names the same file.
  const Case cases[] = {
      {"another path", [](SourceSpec& s) { s.path += "x"; }, "Mapped acquisition identity changed"},
      {"the same path spelled longer",
       [](SourceSpec& s) { s.path.insert(s.path.rfind('/'), "/."); }, ""},
      {"another length", [](SourceSpec& s) { *s.len -= 512; },
       "Mapped acquisition identity changed"},
      {"other disks", [](SourceSpec& s) { s.disks = DiskSet{1}; },
       "Mapped acquisition identity changed"},
      {"another digest", [](SourceSpec& s) { (*s.mapped_acquisition_digest)[0] ^= 1; },
       "Mapped acquisition identity changed"},
      {"a volume", [](SourceSpec& s) { s.volume = true; }, "Mapped acquisition identity changed"},
      {"the record dropped", [](SourceSpec& s) { s.mapped_acquisition.reset(); },
       "Mapped acquisition requires verified reopen and reservation"},
  };
  for (const Case& c : cases) {
    // Each change is made to a copy, so the spec used after the loop is still the good one.
    SourceSpec s = *spec;
    c.change(s);
    auto got = mapped_acquisition_of_spec(s, topology);
    if (c.expected.empty()) {
      EXPECT_TRUE(got && *got) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), c.expected) << c.what;
    }
  }
  // The disks under the folder are asked again.
  using Entry = kld::platform::testing::FakeDiskTopology::Entry;
  // The spec is untouched here, but this topology puts the image's folder on disk 4, which is not
  // the disk the spec was opened with.
  kld::platform::testing::FakeDiskTopology moved(
      {{r.f.destination_dir(), Entry::Answer::Disks, {4}}});
  auto elsewhere = mapped_acquisition_of_spec(*spec, moved);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), MAPPED_DISKS_CHANGED);

  // The returned spec has lost the live record but kept the digest, so it still says it is a
  // mapped acquisition. Passing it through a second time is refused until the image is reopened.
  auto plain = require_mapped_acquisition(*spec, topology);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->mapped_acquisition);
  EXPECT_EQ(plain->mapped_acquisition_digest, spec->mapped_acquisition_digest);
  auto without = require_mapped_acquisition(*plain, topology);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "Mapped acquisition requires verified reopen and reservation");
  // An empty spec has neither digest nor record. The function that requires an acquisition refuses
  // it, while the plain lookup succeeds with a null record.
  auto none = require_mapped_acquisition(SourceSpec{}, topology);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), VERIFIED_MAPPED_REQUIRED);
  EXPECT_TRUE(mapped_acquisition_of_spec(SourceSpec{}, topology).value() == nullptr);
}

// Written under the fake topology, opened under the machine's own: the
// disks of the image's folder are those the SourceSpec records, so the source
// layer's opens and checks take the record.
TEST(acquisition_run, AManagedImageOpensThroughTheSourceLayer) {
  Acquisition r;
  auto env = r.f.environment();
  env.wrap_source = [](zephrin::block::SharedSource s) -> zephrin::block::SharedSource {
    return std::make_shared<zephrin::block::testing::FailingRange>(std::move(s), 4096, 512);
  };
  ASSERT_TRUE(r.acquire(false, env));
  // The machine itself is asked for the disks here, because the calls below are given no topology
  // and judge the spec by the machine's answer.
  auto disks = output_folder_disk_set(r.f.destination_dir());
  ASSERT_TRUE(disks) << disks.error().message();
  auto spec = open_managed_acquisition_image(r.f.image_path(), *disks, ScanControl::create());
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_TRUE(verify_session_source(*spec));
  auto reader = open_source_reader(*spec);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ((*reader)->len(), SOURCE_BYTES);
  std::vector<std::uint8_t> buf(512);
  // Reads 3584 to 4095, the last sector before the gap; the next read starts exactly at the gap's
  // first byte.
  ASSERT_TRUE((*reader)->read_at(3584, buf));
  EXPECT_EQ(buf[0], image_byte(3584));
  auto missing = (*reader)->read_at(4096, buf);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_error().text, MAP_RANGE_MISSING_TEXT);
  // A copy without the record opens nothing.
  SourceSpec copy = *spec;
  copy.mapped_acquisition.reset();
  auto refused = open_source_reader(copy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Mapped acquisition requires verified reopen and reservation");
  EXPECT_FALSE(verify_session_source(copy));
}

// Opened under a made-up topology (its folder on a disk of its own), the
// image is proven by that topology wherever it is opened or verified again;
// judged by the machine's, its disks are another's.
TEST(acquisition_run, AManagedImageIsProvenByTheTopologyItWasOpenedUnder) {
  Acquisition r;
  ASSERT_TRUE(r.acquire(false));
  const auto& topology = r.f.topology();
  auto spec = open_managed_acquisition_image(r.f.image_path(), DiskSet{testing::DESTINATION_DISK},
                                             ScanControl::create(), topology);
  ASSERT_TRUE(spec) << spec.error();
  const auto control = ScanControl::create();
  // The same topology goes to each way of verifying, probing and opening, since one that fell back
  // to the machine's would refuse the spec.
  EXPECT_TRUE(verify_session_source(*spec, topology));
  EXPECT_TRUE(session_source_gate(topology).verify_session_source(*spec));
  EXPECT_TRUE(session_source_check(topology)(*spec));
  EXPECT_TRUE(probe_image_source(*spec, control, topology));
  auto reader = open_source_reader_cancellable(*spec, control, topology);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ((*reader)->len(), SOURCE_BYTES);

  // Without a topology argument the same spec fails, and fails for its disks, not for its
  // contents.
  auto machine = verify_session_source(*spec);
  ASSERT_FALSE(machine);
  EXPECT_EQ(machine.error(), MAPPED_DISKS_CHANGED);
  auto opened = open_source_reader_cancellable(*spec, control);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), MAPPED_DISKS_CHANGED);
  EXPECT_FALSE(session_source_gate().verify_session_source(*spec));
}

TEST(acquisition_run, TheDestinationMayNotShareTheSourcesDisk) {
  Acquisition r;
  using Entry = kld::platform::testing::FakeDiskTopology::Entry;
  // Both folders are on disk 5, and the spec is set to agree, so the shared disk is the only
  // reason left to refuse.
  kld::platform::testing::FakeDiskTopology same(
      {{r.f.source_dir(), Entry::Answer::Disks, {5}},
       {r.f.destination_dir(), Entry::Answer::Disks, {5}}});
  auto env = r.f.environment();
  env.topology = &same;
  auto spec = r.f.source_spec();
  ASSERT_TRUE(spec);
  spec->disks = DiskSet{5};
  auto refused = r.acquire(false, env, true, *spec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DIFFERENT_DISK_TEXT);
  // The refusal must come before any file is created, or a later run would find a leftover
  // acquisition under this name.
  EXPECT_FALSE(std::filesystem::exists(r.f.image_path()));
  EXPECT_FALSE(std::filesystem::exists(r.f.image_path() + ".kldmap"));
}

TEST(acquisition_worker, RunsOnItsOwnThreadAndReportsTheEnd) {
  Acquisition r;
  auto spec = r.f.source_spec();
  ASSERT_TRUE(spec) << spec.error();
  AcquisitionRequest request;
  request.source = *spec;
  request.destination = r.f.image_path();
  request.options.block_bytes = 4096;
  // The publish hook and the status sink run on the worker thread, so what they write is guarded;
  // after join() the test reads it without the lock.
  std::mutex m;
  std::vector<AcquisitionStatus> seen;
  std::string thread_name;
  auto env = r.f.environment();
  // The name is read inside the hook because the hook runs on the worker thread.
  env.publish = [&](const AcquisitionProgress&) {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    const std::lock_guard lock(m);
    thread_name = name;
  };
  std::jthread worker =
      start_acquisition_worker(request, r.control, env, [&](const AcquisitionStatus& s) {
        const std::lock_guard lock(m);
        seen.push_back(s);
      });
  worker.join();
  // At least one running status comes from the copy loop, and one final status follows after the
  // run has returned.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front().state, "running");
  EXPECT_EQ(seen.back().state, "finished");
  ASSERT_TRUE(seen.back().outcome);
  EXPECT_EQ(*seen.back().outcome, AcquisitionOutcome::Complete);
  EXPECT_EQ(thread_name, "kld-acquisition");
  EXPECT_EQ(r.control->state(), RunState::Proceed);

  // A second run under the same name fails, and says so.
  ScanControlPtr control = ScanControl::create();
  seen.clear();
  std::jthread again =
      start_acquisition_worker(request, control, env, [&](const AcquisitionStatus& s) {
        const std::lock_guard lock(m);
        seen.push_back(s);
      });
  again.join();
  // The existing files are refused before the copy loop publishes anything, so the failure is the
  // only status sent.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, "failed");
  EXPECT_EQ(seen[0].error, EXISTING_ACQUISITION_TEXT);
}

}  // namespace
}  // namespace kld::engine
