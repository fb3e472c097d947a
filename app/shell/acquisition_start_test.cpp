/*
 * Checks how a job starts, reports and ends, mostly without a thread: a launcher keeps the
 * arguments of each start, and the test then calls the stored status sink in the worker's place.
 * Each step is followed by a look at the shared record under its lock, at the job for what the
 * front end would read and at the source-operation slot for whether another run could begin. A job
 * launched this way stays open until the test sends a closing report, so a test that wants a
 * further start has to end the previous job first. The last test runs the engine's worker on a
 * real thread and compares the image with its source.
 */
#include "app/shell/acquisition_start.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>
#include <vector>

#include "app/shell/json_value_test_support.h"
#include "app/shell/source_ticket.h"
#include "engine/output/acquisition_test_support.h"
#include "engine/source_records/image_descriptor.h"
#include "engine/source_records/virtual_partition.h"

namespace kld::app {
namespace {

using engine::AcquisitionEnvironment;
using engine::AcquisitionRequest;
using engine::AcquisitionStatusSink;
using engine::JsonValue;
using engine::ScanControlPtr;
using testing::compact;

// Keeps what each start was given instead of running it.
struct HeldLaunch {
  // The environment is not kept: the launcher below leaves that parameter unnamed and drops it.
  struct Start {
    AcquisitionRequest request;
    ScanControlPtr control;
    AcquisitionStatusSink sink;
  };
  std::vector<Start> starts;
  // The lambda holds a pointer to this object, so the HeldLaunch must outlive the launch it hands
  // out and must not be moved meanwhile. Returning an empty expected counts as a started worker,
  // which is why the job then stays in progress.
  AcquisitionLaunch launch() {
    return {{},
            [this](AcquisitionRequest r, ScanControlPtr c, AcquisitionEnvironment,
                   AcquisitionStatusSink s) -> std::expected<void, std::string> {
              starts.push_back({std::move(r), std::move(c), std::move(s)});
              return {};
            }};
  }
};

// The thread could not be made: the arguments go, as with a real failure.
AcquisitionLaunch failing_launch() {
  return {{},
          [](AcquisitionRequest, ScanControlPtr, AcquisitionEnvironment,
             AcquisitionStatusSink) -> std::expected<void, std::string> {
            // This text is meant for the job's error field; the caller of start_acquisition_run
            // gets the fixed "Could not start acquisition worker" instead.
            return std::unexpected(std::string("Resource temporarily unavailable"));
          }};
}

// Registers the source or replaces one with the same id, so a loop can reuse an id with a new
// spec. The row's fields are read from the spec before it is moved into the map.
void add_source(const AppState& app, const std::string& id, engine::SourceSpec spec) {
  engine::Source row;
  row.id = id;
  row.kind = spec.image ? "image" : "disk";
  row.image = spec.image;
  auto guard = lock_app(*app);
  app->sources.insert_or_assign(id, RegisteredSource{row, std::move(spec)});
}

// The image flag with no descriptor set is what the start accepts as a plain raw image; setting
// one of the descriptors on top turns it into a refused source.
engine::SourceSpec raw_spec(std::string path = "/images/disk.img") {
  engine::SourceSpec spec;
  spec.path = std::move(path);
  spec.image = true;
  return spec;
}

// Returns a copy made under the lock, so a status read earlier does not change with later reports.
// Without a job the test is marked failed but goes on with an empty status.
AcquisitionStatus job_of(const AppState& app) {
  auto guard = lock_app(*app);
  EXPECT_TRUE(app->acquisition_job);
  return app->acquisition_job ? app->acquisition_job->status : AcquisitionStatus{};
}

// A claim leaves two marks, the control in the slot and cache_busy; both must be gone, so a
// release that cleared just one of them would show here.
bool slot_free(const AppState& app) {
  auto guard = lock_app(*app);
  return !app->source_operation && !app->state.cache_busy;
}

// A source operation can begin now (dropped again at once).
bool next_operation_starts(const AppState& app) {
  // Declared outside the lock block, so the claim is dropped after the guard has gone. If ending
  // the operation takes the same lock, dropping it inside the block would make this thread wait
  // for itself.
  std::optional<OperationTicket> ticket;
  {
    auto guard = lock_app(*app);
    auto claim = begin_source_operation(app, *app);
    if (!claim) return false;
    // Locals go in reverse order, so the claim would be destroyed before the guard; moving the
    // ticket out carries it past the end of the block.
    ticket.emplace(std::move(*claim));
  }
  return true;
}

// Also the progress of a job that has had no report yet, which is why its phase is empty.
const char* const ZERO_PROGRESS =
    R"({"attempts":"0","bad":"0","checkpoints":"0","elapsed_ms":"0","pending":"0","phase":"",)"
    R"("read_bytes":"0","read_errors":"0","rescued":"0","total":"0","untried":"0"})";

TEST(AcquisitionStart, ProgressObjectKeepsItsKeysSortedAndCountersAsText) {
  engine::AcquisitionProgress zero;
  zero.phase.clear();
  EXPECT_EQ(compact(acquisition_progress_json(zero)), ZERO_PROGRESS);

  // Each counter gets a different value, so two swapped fields would change the text.
  engine::AcquisitionProgress p;
  p.phase = "retry";
  p.total = 1;
  p.rescued = 2;
  p.bad = 3;
  p.pending = 4;
  p.untried = 5;
  p.attempts = 6;
  p.read_bytes = 7;
  p.read_errors = 8;
  p.elapsed_ms = 9;
  // The largest 64-bit value, 2^64 - 1, is far above 2^53, up to which a double holds every
  // integer exactly; as text it keeps all its digits.
  p.checkpoints = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(compact(acquisition_progress_json(p)),
            R"({"attempts":"6","bad":"3","checkpoints":"18446744073709551615","elapsed_ms":"9",)"
            R"("pending":"4","phase":"retry","read_bytes":"7","read_errors":"8","rescued":"2",)"
            R"("total":"1","untried":"5"})");
}

// A number is used up once the job record exists: the failed start keeps "1" and the next start
// gets "2".
TEST(AcquisitionStart, TicketsCountOnAlsoAfterAWorkerThatCouldNotStart) {
  const AppState app = app_state_new();
  add_source(app, "image-1", raw_spec());

  auto failed =
      start_acquisition_run(app, {"image-1", "/out/a.kld.img", false, true}, failing_launch());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not start acquisition worker");
  const AcquisitionStatus first = job_of(app);
  EXPECT_EQ(first.ticket, "1");
  EXPECT_EQ(first.state, "failed");
  EXPECT_EQ(first.error, "Resource temporarily unavailable");
  EXPECT_EQ(first.path, "/out/a.kld.img");
  // No worker exists to end the operation: the slot is free all the same.
  EXPECT_TRUE(slot_free(app));
  // Goes further than the look at the marks: it makes a real claim through begin_source_operation.
  EXPECT_TRUE(next_operation_starts(app));

  HeldLaunch held;
  // Resume and retry are both the reverse of their defaults and of the first start, so a flag lost
  // on the way to the worker's request would be noticed.
  auto second =
      start_acquisition_run(app, {"image-1", "/out/b.kld.img", true, false}, held.launch());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "2");
  const AcquisitionStatus job = job_of(app);
  EXPECT_EQ(job.ticket, "2");
  EXPECT_EQ(job.path, "/out/b.kld.img");
  EXPECT_EQ(job.state, "verifying");
  EXPECT_EQ(job.error, "");
  EXPECT_EQ(job.stop, std::nullopt);
  EXPECT_EQ(compact(job.progress), ZERO_PROGRESS);
  ASSERT_EQ(held.starts.size(), 1u);
  // The reference stays valid because the third start below is refused before its launcher could
  // append to the vector.
  const auto& start = held.starts[0];
  EXPECT_EQ(start.request.source.path, "/images/disk.img");
  EXPECT_EQ(start.request.destination, "/out/b.kld.img");
  EXPECT_TRUE(start.request.resume);
  EXPECT_FALSE(start.request.retry);
  {
    auto guard = lock_app(*app);
    // Slot, job and worker hold the same control object, so a pause or stop set through the record
    // reaches the run.
    EXPECT_EQ(app->source_operation, start.control);
    EXPECT_EQ(app->acquisition_job->control, start.control);
  }

  // The running job holds the slot for its whole run.
  auto third =
      start_acquisition_run(app, {"image-1", "/out/c.kld.img", false, true}, held.launch());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "Wait for the current operation to finish");
  // The refusal comes before the record is replaced, so the running job is still the one shown.
  EXPECT_EQ(job_of(app).ticket, "2");
}

TEST(AcquisitionStart, TheWorkersReportsFillTheJobOfItsTicketAndTheEndFreesTheSlot) {
  const AppState app = app_state_new();
  add_source(app, "image-1", raw_spec());
  HeldLaunch held;
  ASSERT_TRUE(
      start_acquisition_run(app, {"image-1", "/out/a.kld.img", false, true}, held.launch()));
  // A copy rather than a reference: the second start appends to the vector, which may move its
  // elements. The copy also plays the first worker reporting late.
  const AcquisitionStatusSink sink = held.starts.at(0).sink;

  engine::AcquisitionProgress p;
  p.total = 4096;
  p.rescued = 512;
  p.untried = 3584;
  // The fields are the state, the progress, the outcome and the error text; here the run goes on,
  // so there is no outcome.
  sink({"running", p, std::nullopt, {}});
  AcquisitionStatus job = job_of(app);
  EXPECT_EQ(job.state, "running");
  EXPECT_EQ(compact(job.progress), compact(acquisition_progress_json(p)));

  // A pause set by the control command is not undone by the next report.
  {
    auto guard = lock_app(*app);
    app->acquisition_job->status.state = "paused";
  }
  // The progress must still move on while the state stays "paused"; only the "running" state of
  // the report is held back.
  p.rescued = 1024;
  sink({"running", p, std::nullopt, {}});
  job = job_of(app);
  EXPECT_EQ(job.state, "paused");
  EXPECT_EQ(compact(job.progress), compact(acquisition_progress_json(p)));
  EXPECT_FALSE(slot_free(app));

  p.rescued = 4096;
  p.untried = 0;
  // A closing state does replace "paused". The outcome is turned into the text "complete" in the
  // job's stop field, and the slot is released.
  sink({"finished", p, engine::AcquisitionOutcome::Complete, {}});
  job = job_of(app);
  EXPECT_EQ(job.state, "finished");
  EXPECT_EQ(job.stop, "complete");
  EXPECT_EQ(compact(job.progress), compact(acquisition_progress_json(p)));
  EXPECT_TRUE(slot_free(app));

  // A later job: the first one's reports no longer touch the record.
  ASSERT_EQ(start_acquisition_run(app, {"image-1", "/out/b.kld.img", false, true}, held.launch())
                .value_or(""),
            "2");
  // The sink belongs to ticket "1" while the record now holds "2", so neither the "failed" state
  // nor its text may arrive there.
  sink({"failed", std::nullopt, std::nullopt, "late"});
  job = job_of(app);
  EXPECT_EQ(job.ticket, "2");
  EXPECT_EQ(job.state, "verifying");
  EXPECT_FALSE(slot_free(app));  // the old claim does not free the new one
  // With no outcome given, the stop field stays empty and the reason is found in the error text
  // alone.
  held.starts.at(1).sink(
      {"cancelled", std::nullopt, std::nullopt, "Source verification cancelled"});
  job = job_of(app);
  EXPECT_EQ(job.state, "cancelled");
  EXPECT_EQ(job.error, "Source verification cancelled");
  EXPECT_EQ(job.stop, std::nullopt);
  EXPECT_TRUE(slot_free(app));
}

TEST(AcquisitionStart, OnlyDisksVolumesAndPlainRawImagesAreImaged) {
  // Starts from an accepted raw image and changes one field, so a refusal can come only from that
  // field.
  auto with = [](auto set) {
    engine::SourceSpec spec = raw_spec();
    set(spec);
    return spec;
  };
  struct Case {
    const char* what;
    engine::SourceSpec spec;
  };
  const std::vector<Case> refused = {
      {"E01", with([](auto& s) { s.ewf = std::make_shared<engine::EwfDescriptor>(); })},
      {"VHD", with([](auto& s) { s.vhd = std::make_shared<engine::VhdDescriptor>(); })},
      {"VHDX", with([](auto& s) { s.vhdx = std::make_shared<engine::VhdxDescriptor>(); })},
      {"VMDK", with([](auto& s) { s.vmdk = std::make_shared<engine::VmdkDescriptor>(); })},
      {"Split RAW", with([](auto& s) { s.split = std::make_shared<engine::SplitDescriptor>(); })},
      {"virtual partition",
       with([](auto& s) { s.virtual_partition = std::make_shared<engine::VirtualDescriptor>(); })},
  };
  const AppState app = app_state_new();
  HeldLaunch held;
  for (const Case& c : refused) {
    add_source(app, "src", c.spec);
    auto r = start_acquisition_run(app, {"src", "/out/a.kld.img", false, true}, held.launch());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), "Unsupported acquisition source") << c.what;
    EXPECT_TRUE(slot_free(app)) << c.what;
  }
  auto missing = start_acquisition_run(app, {"gone", "/out/a.kld.img", false, true}, held.launch());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Source is no longer available");
  // Neither a refused kind nor an unknown id may reach the launcher or leave a job record behind.
  EXPECT_TRUE(held.starts.empty());
  {
    auto guard = lock_app(*app);
    EXPECT_FALSE(app->acquisition_job);
  }

  engine::SourceSpec disk;
  disk.path = "/dev/sdz";
  // The copy keeps the path and the unset image flag, so disk and volume differ only in the volume
  // flag.
  engine::SourceSpec volume = disk;
  volume.volume = true;
  for (const auto& [id, spec] :
       {std::pair{"disk", disk}, std::pair{"volume", volume}, std::pair{"raw", raw_spec()}}) {
    add_source(app, id, spec);
    auto r = start_acquisition_run(app, {id, "/out/a.kld.img", false, true}, held.launch());
    ASSERT_TRUE(r) << id << ": " << r.error();
    // Ends the job just started. Without this report the slot would stay taken and the next source
    // in the loop would be refused as busy.
    held.starts.back().sink({"failed", std::nullopt, std::nullopt, "x"});
  }
  EXPECT_EQ(job_of(app).ticket, "3");  // the refusals took no number

  {
    auto guard = lock_app(*app);
    // One more step from this value would wrap the counter to 0 and numbers would repeat, so the
    // start has to refuse and leave the slot free.
    app->acquisition_ticket_counter = std::numeric_limits<std::uint64_t>::max();
  }
  auto exhausted =
      start_acquisition_run(app, {"raw", "/out/a.kld.img", false, true}, held.launch());
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), "Acquisition job ID exhausted");
  EXPECT_TRUE(slot_free(app));
}

// A real run on its own thread: 64 MiB of random bytes imaged to a folder
// that a fake topology puts on another disk.
TEST(AcquisitionStart, ARunImagesTheSourceAndEndsTheOperation) {
  engine::testing::AcquisitionFolders folders;
  // The M suffix of head means 1024 * 1024, so the file has 64 * 1048576 = 67108864 bytes, the
  // total expected below.
  const std::string command = "head -c 64M /dev/urandom > '" + folders.source_path() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto spec = folders.source_spec();
  ASSERT_TRUE(spec) << spec.error();
  const AppState app = app_state_new();
  add_source(app, "image-1", *spec);

  // Declared after the folders and the record, so on an early exit the threads are joined before
  // either of them is destroyed.
  std::vector<std::jthread> workers;
  AcquisitionLaunch launch{folders.environment(),
                           [&](AcquisitionRequest r, ScanControlPtr c, AcquisitionEnvironment e,
                               AcquisitionStatusSink s) -> std::expected<void, std::string> {
                             // Keeps the thread object instead of detaching it, so the test can
                             // wait for the end of the run.
                             workers.push_back(engine::start_acquisition_worker(
                                 std::move(r), std::move(c), std::move(e), std::move(s)));
                             return {};
                           }};
  const std::string image = folders.image_path();
  auto ticket = start_acquisition_run(app, {"image-1", image, false, true}, std::move(launch));
  ASSERT_TRUE(ticket) << ticket.error();
  EXPECT_EQ(*ticket, "1");
  ASSERT_EQ(workers.size(), 1u);
  // Has to come before the record and the image are read, or the checks would race with the
  // worker's last report.
  workers.clear();  // joins

  const AcquisitionStatus job = job_of(app);
  EXPECT_EQ(job.state, "finished") << job.error;
  EXPECT_EQ(job.stop, "complete");
  // std::get throws if the progress is not an object, which also fails the test.
  const auto& progress = std::get<JsonValue::Object>(job.progress.value);
  EXPECT_EQ(progress.at("total"), JsonValue("67108864"));
  EXPECT_EQ(progress.at("rescued"), JsonValue("67108864"));
  EXPECT_EQ(progress.at("bad"), JsonValue("0"));
  EXPECT_EQ(progress.at("phase"), JsonValue("copy"));
  EXPECT_TRUE(slot_free(app));
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
  };
  const auto source = bytes(folders.source_path());
  // 64 << 20 is 67108864. Checking the size first means that two unreadable, and so empty, files
  // cannot pass as equal.
  ASSERT_EQ(source.size(), 64u << 20);
  EXPECT_TRUE(source == bytes(image));
  EXPECT_TRUE(next_operation_starts(app));
}

}  // namespace
}  // namespace kld::app
