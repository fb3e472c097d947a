/*
 * Sends the storage-health commands through a real dispatcher as JSON and compares the reply texts
 * and what is left in the shared state. Each test builds a bench: a loop device posing as a listed
 * NVMe disk, with scripted device answers, a made-up topology and a private lock folder. State is
 * altered either before a read, to see it refused at the gate, or while its disk request is
 * pending, to see it ended later. After a read ends, the bench checks that the gate and the disk's
 * lock file are free.
 */
#include "app/command/health_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "app/payloads/payloads_test_support.h"
#include "app/shell/health_listing_test_support.h"
#include "engine/storage/health_test_support.h"
#include "engine/storage/scripted_health_test_support.h"
#include "engine/storage/storage_test_support.h"
#include "platform/fake_topology_test_support.h"

namespace kld::app {
namespace {

using engine::testing::LoopDisk;
using engine::testing::Page;
using engine::testing::ScriptedHealthDisk;
using kld::platform::testing::FakeDiskTopology;

constexpr const char* REQUEST = "6f1c2f9e-3b7a-4c55-9a44-2d6a1e0b9c11";
constexpr const char* SOURCE_CHANGED =
    "Storage health source changed; refresh sources and reopen review";
constexpr const char* WAIT = "Wait for the current operation to finish";

// The version word gives the "NVMe 1.4.0" the first test expects: 1 in the upper two bytes, 4 in
// the next, 0 in the last.
Page controller_page() {
  Page p(4096, 0);
  engine::testing::put16(p, 0, 0x144D);
  engine::testing::put32(p, 80, 0x00010400);  // NVMe 1.4.0
  engine::testing::put32(p, 516, 1);
  return p;
}

// Turns the callback into a blocking call. The callback may capture the local promise by reference
// because get() waits for it to run.
CommandReply call(Dispatcher& d, std::string_view name, const std::string& args) {
  std::promise<CommandReply> got;
  auto future = got.get_future();
  EXPECT_TRUE(d.dispatch_command(name, args, [&](CommandReply r) { got.set_value(std::move(r)); }));
  return future.get();
}

// Joins the values into the JSON without escaping, so they must hold no quotes or backslashes.
// Revision and session are texts, which lets a test send forms such as "007".
std::string read_args(const std::string& source, const std::string& revision,
                      const std::string& session, const std::string& request = REQUEST) {
  return R"({"sourceId":")" + source + R"(","inventoryRevision":")" + revision +
         R"(","session":")" + session + R"(","request":")" + request + R"("})";
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A listed NVMe disk over a loop device, its answers scripted, the lock
// folder the test's own.
struct HealthBench {
  std::string locks;
  LoopDisk loop;
  std::optional<ScriptedHealthDisk> disk;
  AppState app = app_state_new();
  std::string id;
  std::string revision;
  std::optional<FakeDiskTopology> topology;
  std::unique_ptr<Dispatcher> d;

  // `two_disks`: the topology puts the loop device on two disks.
  explicit HealthBench(bool two_disks = false) {
    // mkdtemp writes the chosen name into this array, so it cannot be a pointer to a literal. A
    // constructor cannot use ASSERT; each early return here leaves `d` null, which ready()
    // reports.
    char tmpl[] = "/tmp/kld-healthcmd-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    locks = tmpl;
    ::setenv("XDG_RUNTIME_DIR", locks.c_str(), 1);
    if (!loop.ready()) return;
    // Temperatures are in thousandths of a degree. The reply is expected to show 38 and 84: the
    // fraction is cut, since 84850 rounded would give 85.
    disk.emplace(
        loop.device, "S123", "Fast NVMe",
        std::map<std::string, std::string>{{"temp1_input", "38500"}, {"temp1_max", "84850"}});
    disk->ioctls().answers[0x02] = {engine::testing::nvme_health_log()};
    disk->ioctls().answers[0x06] = {controller_page()};
    const std::uint32_t n = disk->number();
    id = "physical-" + std::to_string(n);
    // Hashed from the same serial and product texts the scripted disk was given, so the listing
    // and the device agree on the identity.
    auto identity = engine::hash_disk_identity(n, "S123", "Fast NVMe", 0);
    auto r = testing::commit_listing(app, {testing::listed_disk(n, disk->node(), identity)});
    // A failed listing leaves the bench not ready, and the test stops at its first ASSERT.
    if (!r) return;
    revision = std::to_string(*r);
    // The loop device is the disk itself here, not the disk its backing
    // file lies on.
    std::vector<FakeDiskTopology::Entry> fake(1);
    fake.back().folder = loop.device;
    fake.back().disks = {n};
    // The source then resolves to disks n and n+1, while the listing still names n alone.
    if (two_disks) fake.back().disks.push_back(n + 1);
    topology.emplace(std::move(fake));
    // The context points into this bench's own topology member, so the dispatcher must be gone
    // before that member is.
    CommandContext context{app, nullptr, nullptr, nullptr, &*topology};
    context.health = disk->environment();
    d = std::make_unique<Dispatcher>(std::move(context));
    wire_health_commands(*d);
  }
  ~HealthBench() {
    // The dispatcher goes first, while the topology, the state and the lock folder it works with
    // still exist. The error_code form of remove_all reports a failed removal without throwing
    // from the destructor.
    d.reset();
    std::error_code ec;
    if (!locks.empty()) std::filesystem::remove_all(locks, ec);
  }
  bool ready() const { return d != nullptr; }
  // Session "0" is that of a fresh state.
  CommandReply read(const std::string& request = REQUEST) {
    return call(*d, "read_storage_health", read_args(id, revision, "0", request));
  }
  // The gate is all given back and the disk's lock is free for anyone.
  void expect_released(const std::string& what) {
    {
      // Held in its own block, so the lock is free again before the outside command runs.
      auto guard = lock_app(*app);
      ASSERT_TRUE(guard);
      EXPECT_FALSE(app->storage_health_request) << what;
      EXPECT_FALSE(app->source_operation) << what;
      EXPECT_FALSE(app->state.cache_busy) << what;
    }
    // With -n, flock gives up at once if someone holds the file, so 0 means the lock was free.
    // Starting from -1 keeps a status that was not filled in from passing as success.
    int status = -1;
    engine::testing::run_command("flock -n " + locks + "/keldara/Keldara-PhysicalDisk-" +
                                     std::to_string(disk->number()) + " true",
                                 &status);
    EXPECT_EQ(status, 0) << what << ": the disk's lock is still held";
  }
  // Runs `during` once the read's first disk request is in, then answers
  // the read's reply.
  CommandReply read_while(const std::function<void()>& during) {
    auto& answer = disk->ioctls().answers[0x02];
    // Keeps the read inside its device request long enough for `during` to act on the state from
    // the test's thread.
    answer.delay = std::chrono::milliseconds(400);
    // Counted from the present value, since an earlier read on the same bench may already have
    // made requests.
    const unsigned before = disk->ioctls().calls;
    std::promise<CommandReply> got;
    auto future = got.get_future();
    d->dispatch_command("read_storage_health", read_args(id, revision, "0"),
                        [&](CommandReply r) { got.set_value(std::move(r)); });
    // Waits for the first device request, or for the reply if the read ends without one; otherwise
    // a refused read would leave the loop spinning for good.
    while (disk->ioctls().calls == before &&
           future.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    }
    // A read that is already over has nothing left to disturb, so `during` is skipped and the
    // caller sees the early reply.
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) during();
    CommandReply r = future.get();
    // Later reads on this bench answer without the wait.
    answer.delay = std::chrono::milliseconds(0);
    return r;
  }
};

TEST(StorageHealthCmd, ReadOfTheListedDiskAnswersItsReportAndGivesTheGateBack) {
  HealthBench b;
  ASSERT_TRUE(b.ready()) << "losetup or the listing failed";
  const CommandReply context =
      call(*b.d, "storage_health_context",
           R"({"sourceId":")" + b.id + R"(","inventoryRevision":")" + b.revision + R"("})");
  ASSERT_TRUE(context.ok) << context.text;
  EXPECT_TRUE(has(context.text, R"("query_allowed":true)")) << context.text;
  EXPECT_TRUE(has(context.text, "\"disk_number\":" + std::to_string(b.disk->number())));

  const CommandReply r = b.read();
  ASSERT_TRUE(r.ok) << r.text;
  // Compared as a list, so the order of the keys counts as well as their names.
  EXPECT_EQ(
      testing::python_keys(r.text),
      (std::vector<std::string>{"context", "request", "observed_at_ms", "report", "caution"}));
  for (const std::string& part :
       {std::string(R"("request":")") + REQUEST + "\"", std::string(R"("availability":"Observed")"),
        std::string(R"("bus":"Nvme")"), std::string(R"("completed_queries":6)"),
        std::string(R"("standard":"NVMe 1.4.0")"), std::string(R"("temperature":38)"),
        std::string(R"("temperature_max":84)"),
        // No scan read this disk: its evidence is not there.
        std::string(R"("caution":"HealthEvidenceIncomplete")")})
    EXPECT_TRUE(has(r.text, part)) << part << " in " << r.text;
  b.expect_released("after a read");
  // The gate takes the next read at once.
  EXPECT_TRUE(b.read().ok);
}

// Each refusal comes before any device work and changes nothing.
TEST(StorageHealthCmd, RefusalsComeBeforeTheDisk) {
  HealthBench b;
  ASSERT_TRUE(b.ready()) << "losetup or the listing failed";
  const std::string long_id(129, 'a');
  struct Case {
    const char* what;
    std::string args;
    std::function<void(AppStateInner&)> setup;
    std::string text;
  };
  // The rows go from malformed ids, through revisions and sessions that do not match, to busy
  // states and sources that are not one identified disk. A revision must be written exactly as
  // issued: with 7 current, "007" and "+7" are refused although they name the same number.
  const std::vector<Case> cases = {
      {"129-character id",
       read_args(b.id, b.revision, "0", long_id),
       {},
       "Invalid storage health request"},
      {"id with _", read_args(b.id, b.revision, "0", "a_b"), {}, "Invalid storage health request"},
      {"empty id", read_args(b.id, b.revision, "0", ""), {}, "Invalid storage health request"},
      {"revision 007", read_args(b.id, "00" + b.revision, "0"), {}, SOURCE_CHANGED},
      {"revision +n", read_args(b.id, "+" + b.revision, "0"), {}, SOURCE_CHANGED},
      {"empty revision", read_args(b.id, "", "0"), {}, SOURCE_CHANGED},
      {"earlier revision", read_args(b.id, "0", "0"), {}, SOURCE_CHANGED},
      {"another session", read_args(b.id, b.revision, "1"), {}, SOURCE_CHANGED},
      {"session 00", read_args(b.id, b.revision, "00"), {}, SOURCE_CHANGED},
      {"unlisted source", read_args("physical-1", b.revision, "0"), {}, SOURCE_CHANGED},
      {"listing in progress", read_args(b.id, b.revision, "0"),
       [](AppStateInner& a) { a.storage_inventory_busy = true; }, SOURCE_CHANGED},
      {"a scan runs", read_args(b.id, b.revision, "0"),
       [](AppStateInner& a) { a.scan_control = engine::ScanControl::create(); }, WAIT},
      {"a batch runs", read_args(b.id, b.revision, "0"),
       [](AppStateInner& a) { a.candidate_work = true; }, WAIT},
      {"an acquisition runs", read_args(b.id, b.revision, "0"),
       [](AppStateInner& a) {
         a.acquisition_job.emplace();
         a.acquisition_job->status.state = "verifying";
       },
       WAIT},
      {"another read runs", read_args(b.id, b.revision, "0"),
       [](AppStateInner& a) {
         // The planted id "other" lets the check below tell this entry from one that the refused
         // call might have recorded.
         a.storage_health_request = engine::RunningHealthRead{"other", {}};
       },
       WAIT},
      {"no identity in the map", read_args(b.id, b.revision, "0"),
       [&](AppStateInner& a) { a.storage_disk_map.clear(); },
       "Storage health requires an unambiguous registered physical disk"},
      {"a volume", read_args("volume-x1", b.revision, "0"),
       [](AppStateInner& a) {
         // The volume is registered, so its refusal comes from what it is; an id that is not
         // registered gets the changed-source text instead.
         RegisteredSource volume;
         volume.row.id = "volume-x1";
         volume.spec.path = "/";
         volume.spec.volume = true;
         a.sources["volume-x1"] = volume;
       },
       "Storage health requires an unambiguous registered physical disk"},
      {"a spec naming another disk", read_args(b.id, b.revision, "0"),
       [&](AppStateInner& a) { a.sources[b.id].spec.path = "/dev/null"; },
       "Storage health requires an unambiguous registered physical disk"},
  };
  for (const Case& c : cases) {
    // Serves only as a holder for copies of the two maps, taken before the setup alters them. The
    // other fields a setup touches are reset by hand.
    AppStateInner saved_maps;
    {
      // Released before the command is called, because the command takes the same lock.
      auto guard = lock_app(*b.app);
      ASSERT_TRUE(guard);
      saved_maps.sources = b.app->sources;
      saved_maps.storage_disk_map = b.app->storage_disk_map;
      if (c.setup) c.setup(*b.app);
    }
    const CommandReply r = call(*b.d, "read_storage_health", c.args);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.text, c.text) << c.what;
    // The count runs over the whole table, so one device request in any row would fail that row
    // and those after it.
    EXPECT_EQ(b.disk->ioctls().calls, 0u) << c.what;
    auto guard = lock_app(*b.app);
    ASSERT_TRUE(guard);
    EXPECT_FALSE(b.app->source_operation) << c.what;
    EXPECT_FALSE(b.app->state.cache_busy) << c.what;
    if (b.app->storage_health_request && b.app->storage_health_request->request != "other")
      ADD_FAILURE() << c.what << ": a request was recorded";
    // Back to the listed state for the next case.
    b.app->storage_inventory_busy = false;
    b.app->scan_control.reset();
    b.app->candidate_work = false;
    b.app->acquisition_job.reset();
    b.app->storage_health_request.reset();
    b.app->sources = saved_maps.sources;
    b.app->storage_disk_map = saved_maps.storage_disk_map;
  }
  // A listed disk without a usable identity: its context says no, so does its read.
  {
    // The loop put the map back after its last case, so it is emptied again here.
    auto guard = lock_app(*b.app);
    b.app->storage_disk_map.clear();
  }
  const CommandReply context =
      call(*b.d, "storage_health_context",
           R"({"sourceId":")" + b.id + R"(","inventoryRevision":")" + b.revision + R"("})");
  ASSERT_TRUE(context.ok) << context.text;
  // The context command succeeds and says that no read is allowed, where the read itself would
  // answer with an error.
  EXPECT_TRUE(has(context.text, R"("query_allowed":false)")) << context.text;
  EXPECT_TRUE(has(context.text, R"("disk_number":null)")) << context.text;
}

TEST(StorageHealthCmd, CancelStopsTheRunningReadAndTheGateTakesTheNext) {
  HealthBench b;
  ASSERT_TRUE(b.ready()) << "losetup or the listing failed";
  EXPECT_EQ(call(*b.d, "cancel_storage_health", R"({"request":")" + std::string(129, 'a') + "\"}"),
            CommandReply::error("Invalid storage health request"));
  EXPECT_EQ(call(*b.d, "cancel_storage_health", R"({"request":"not-running"})"),
            CommandReply::value("false"));
  b.disk->ioctls().answers[0x02].delay = std::chrono::seconds(3);
  // The lambda runs while the disk request is pending, so its calls meet a read that holds the
  // gate: a second read and an inventory refresh are both refused, and a cancel with another id
  // stops nothing.
  CommandReply cancelled = b.read_while([&] {
    EXPECT_EQ(b.read("second"), CommandReply::error(WAIT));
    auto listing = advance_storage_inventory(b.app);
    EXPECT_EQ(listing ? std::string("admitted") : listing.error(),
              "Wait for the current storage health operation to finish");
    EXPECT_EQ(call(*b.d, "cancel_storage_health", R"({"request":"other"})"),
              CommandReply::value("false"));
    // "true" says that the running read was told to stop. Its own reply, the cancelled text,
    // arrives afterwards through read_while.
    EXPECT_EQ(call(*b.d, "cancel_storage_health", std::string(R"({"request":")") + REQUEST + "\"}"),
              CommandReply::value("true"));
  });
  EXPECT_EQ(cancelled, CommandReply::error("Storage health request cancelled"));
  b.expect_released("after a cancel");
  // The stop belongs to the cancelled read alone; the same request id can be used again and gets a
  // full report.
  const CommandReply next = b.read();
  EXPECT_TRUE(next.ok && has(next.text, R"("availability":"Observed")")) << next.text;
}

// What changes between the gate and the read's end ends the read, and the
// gate is given back every time.
TEST(StorageHealthCmd, ChangesDuringTheReadEndIt) {
  struct Case {
    const char* what;
    std::function<void(AppStateInner&)> change;
    const char* text;
  };
  // Each change lands after the read was admitted and while the disk is being asked, so it is the
  // later check that must notice it. Losing the slot to another operation has its own text.
  const Case cases[] = {
      {"an inventory refresh", [](AppStateInner& a) { ++a.storage_inventory_revision; },
       SOURCE_CHANGED},
      {"another session", [](AppStateInner& a) { ++a.state.session; }, SOURCE_CHANGED},
      {"the disk's identity",
       [](AppStateInner& a) {
         // Flipping one bit is enough to make the hash differ, whatever its value was.
         for (auto& [id, identity] : a.storage_disk_map) identity.serial_hash[0] ^= 1;
       },
       SOURCE_CHANGED},
      {"the source's spec",
       [](AppStateInner& a) {
         for (auto& [id, entry] : a.sources) entry.spec.path = "/dev/null";
       },
       SOURCE_CHANGED},
      {"the slot taken over",
       [](AppStateInner& a) { a.source_operation = engine::ScanControl::create(); },
       "Source operation changed"},
  };
  for (const Case& c : cases) {
    // A new bench for each case, since the changes are not undone.
    HealthBench b;
    ASSERT_TRUE(b.ready()) << "losetup or the listing failed";
    const CommandReply r = b.read_while([&] {
      // The read runs on another thread, so the state may be changed only under the lock.
      auto guard = lock_app(*b.app);
      c.change(*b.app);
    });
    EXPECT_EQ(r, CommandReply::error(c.text)) << c.what;
    {
      // The block ends before expect_released, which takes the lock itself.
      auto guard = lock_app(*b.app);
      EXPECT_FALSE(b.app->storage_health_request) << c.what;
      b.app->source_operation.reset();  // the stranger's, not the read's
      b.app->state.cache_busy = false;
    }
    b.expect_released(c.what);
  }
}

// A source that now lies on two disks is no longer the one disk admitted.
TEST(StorageHealthCmd, SourceOnTwoDisksEndsTheRead) {
  // Verification reserves n and n+1, which is not the single admitted disk, so the read ends
  // before any device request. The reservation must still be given back.
  HealthBench b(true);
  ASSERT_TRUE(b.ready()) << "losetup or the listing failed";
  EXPECT_EQ(b.read(), CommandReply::error(SOURCE_CHANGED));
  EXPECT_EQ(b.disk->ioctls().calls, 0u);
  b.expect_released("two disks");
}

}  // namespace
}  // namespace kld::app
