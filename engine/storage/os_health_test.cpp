/*
 * Checks the three stages a disk's system health goes through: the parser on hand-written probe
 * documents, the query with scripted readers, and the sysfs reader on fake device trees. Most
 * cases start from a document that passes and change one thing, so a result of none can be traced
 * to that change. The sysfs tests hand the document they obtain back to the same parser, tying the
 * writer's form to the parser's. Tests that block a reader synchronise through promises or a FIFO
 * instead of sleeps, and state used by an abandoned reader must outlive the query that gave it up.
 */
#include "engine/storage/os_health.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>

#include "base/base64.h"
#include "engine/storage/health_decode.h"
#include "engine/storage/health_test_support.h"
#include "engine/storage/storage_test_support.h"
#include "platform/fake_sysfs_test_support.h"

namespace kld::engine {
namespace {

using kld::engine::testing::smart_data_page;
using kld::engine::testing::smart_threshold_page;
using kld::platform::testing::FakeSysfsTree;

constexpr std::uint8_t NVME = 0, ATA = 1, USB = 3;

// The default serial is the one probe_doc writes, so an identity and a document made with defaults
// agree. A failed hash is recorded by EXPECT and gives an empty identity, since ASSERT cannot be
// used in a function that returns a value.
HealthDiskIdentity identity_of(std::uint32_t disk, std::uint8_t bus_class,
                               const std::string& serial = "S123") {
  auto id = hash_disk_identity(disk, serial, "Fast NVMe", bus_class);
  EXPECT_TRUE(id);
  return id.value_or(HealthDiskIdentity{});
}

// Leaving out the device stands for a disk that gave no SMART data of its own in this run.
std::optional<WindowsHealth> parse(std::string_view text, const HealthDiskIdentity& id,
                                   const std::optional<AtaSmartData>& device = std::nullopt) {
  return parse_disk_health_json(
      kld::base::Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), id,
      device);
}

// A probe document: the members in the given order, each value as JSON text.
std::string probe_doc(std::map<std::string, std::string> changes = {}) {
  // A vector keeps the members in written order, where a map would sort them by name. Values are
  // raw JSON text, so strings carry their own quotes.
  std::vector<std::pair<std::string, std::string>> members = {
      {"number", "5"},           {"serial", "\"S123\""},        {"bus", "\"NVMe\""},
      {"status", "\"Healthy\""}, {"predicted_failure", "null"}, {"counters", "{}"},
      {"ata_page", "null"},      {"threshold_page", "null"}};
  for (auto& [k, v] : members)
    if (auto it = changes.find(k); it != changes.end()) {
      v = it->second;
      // Taking out each change once applied leaves just the names that are not standard members,
      // which the next loop appends at the end.
      changes.erase(it);
    }
  for (const auto& [k, v] : changes) members.emplace_back(k, v);
  std::string doc = "{";
  for (const auto& [k, v] : members) {
    // This marker drops the member altogether, which is a different case from a member present
    // with the value null.
    if (v == "<absent>") continue;
    // A length above 1 means something follows the opening brace. Testing the text rather than an
    // index keeps the commas right even when the first member is absent.
    if (doc.size() > 1) doc += ",";
    doc += "\"" + k + "\":" + v;
  }
  return doc + "}";
}

// The quotes are part of the result because probe_doc inserts values as they are.
std::string b64(const std::vector<std::uint8_t>& page) {
  return "\"" + kld::base::encode_base64(page) + "\"";
}

TEST(OsHealth, BusNamesByClass) {
  // Letter case does not matter but the whole name must match: the trailing space in "NVMe "
  // already makes it unknown.
  const std::pair<const char*, std::optional<std::uint8_t>> cases[] = {{"NVMe", 0},
                                                                       {"nvme", 0},
                                                                       {"ATA", 1},
                                                                       {"Sata", 1},
                                                                       {"ATAPI", 1},
                                                                       {"SCSI", 2},
                                                                       {"iSCSI", 2},
                                                                       {"RAID", 2},
                                                                       {"SAS", 2},
                                                                       {"USB", 3},
                                                                       {"usb", 3},
                                                                       {"", std::nullopt},
                                                                       {"Fibre", std::nullopt},
                                                                       {"SD", std::nullopt},
                                                                       {"NVMe ", std::nullopt},
                                                                       {"Virtual", std::nullopt}};
  for (const auto& [name, want] : cases) EXPECT_EQ(bus_class_of_probe_name(name), want) << name;
}

TEST(OsHealth, DocumentsWithoutSystemData) {
  const auto id = identity_of(5, NVME);
  // The unchanged document would give a Healthy status, so each change to it must be enough to
  // refuse everything. The repeated number is refused although both values are 5, and the
  // oversized document is padded with spaces, which are harmless after the object when there are
  // few. The last three cases set the status to null, so they are well formed but carry nothing
  // usable; SMART pages do not count for an NVMe disk.
  const std::pair<const char*, std::string> cases[] = {
      {"empty answer", ""},
      {"whitespace only", " \r\n"},
      {"another disk", probe_doc({{"number", "6"}})},
      {"number as text", probe_doc({{"number", "\"5\""}})},
      {"another serial", probe_doc({{"serial", "\"S124\""}})},
      {"blank serial", probe_doc({{"serial", "\"  \""}})},
      {"no serial", probe_doc({{"serial", "<absent>"}})},
      {"no bus", probe_doc({{"bus", "<absent>"}})},
      {"bus of another class", probe_doc({{"bus", "\"SATA\""}})},
      {"unknown bus", probe_doc({{"bus", "\"Fibre\""}})},
      {"other status", probe_doc({{"status", "\"Degraded\""}})},
      {"duplicate key", probe_doc().substr(0, probe_doc().size() - 1) + ",\"number\":5}"},
      {"duplicate counter", probe_doc({{"counters", "{\"wear\":1,\"wear\":1}"}})},
      {"temperature 300", probe_doc({{"counters", "{\"temperature\":300}"}})},
      {"negative wear", probe_doc({{"counters", "{\"wear\":-1}"}})},
      {"counter as number", probe_doc({{"counters", "{\"read_errors\":5}"}})},
      {"byte-order mark", "\xEF\xBB\xBF" + probe_doc()},
      {"text after the object", probe_doc() + " x"},
      {"two objects", probe_doc() + probe_doc()},
      {"array", "[" + probe_doc() + "]"},
      {"over 1 MiB", probe_doc() + std::string(MAX_DISK_HEALTH_PROBE_BYTES, ' ')},
      {"nothing said", probe_doc({{"status", "null"}})},
      {"empty counters and pages",
       probe_doc({{"status", "null"},
                  {"counters", "{\"temperature\":null,\"read_errors\":null}"},
                  {"ata_page", "null"}})},
      {"pages of an NVMe disk",
       probe_doc({{"status", "null"},
                  {"ata_page", b64(smart_data_page({{5, 0x33, 100, 100, 0}}))},
                  {"threshold_page", b64(smart_threshold_page({{5, 10}}))}})},
  };
  for (const auto& [name, doc] : cases) EXPECT_EQ(parse(doc, id), std::nullopt) << name;
}

TEST(OsHealth, StatusAloneAndMembersInAnyOrder) {
  const auto id = identity_of(5, NVME);
  // Whitespace after the closing brace is accepted, unlike the other trailing text refused above.
  auto w = parse(probe_doc({{"counters", "{}"}}) + " \t\r\n", id);
  ASSERT_TRUE(w);
  // Empty counters stay empty and null members stay unset: the status alone is enough for a
  // result.
  EXPECT_EQ(*w, (WindowsHealth{WindowsHealthStatus::Healthy, std::nullopt, {}, std::nullopt, {}}));
  // Reordered, with members the form does not list, and the serial padded.
  w = parse(
      "{\"extra\":[1,{\"a\":2}],\"counters\":{\"power_on_hours\":\"12\",\"x\":true},"
      "\"bus\":\"nvme\",\"predicted_failure\":false,\"serial\":\" S123 \",\"number\":5}",
      id);
  ASSERT_TRUE(w);
  // A missing status is left unset rather than refusing the document. The failure flag being false
  // is still an answer and is kept apart from no answer.
  EXPECT_EQ(w->status, std::nullopt);
  EXPECT_EQ(w->predicted_failure, false);
  EXPECT_EQ(w->counters.power_on_hours, "12");
}

TEST(OsHealth, CounterTextsMustBeCanonical) {
  const auto id = identity_of(5, NVME);
  // The limit is exclusive: 18446744073709551615, the largest 64-bit value, is refused while one
  // less is kept. Leading zeros, signs, spaces and exponents are refused even where the number
  // itself would fit.
  const std::pair<const char*, bool> cases[] = {{"0", true},
                                                {"12", true},
                                                {"18446744073709551614", true},
                                                {"00", false},
                                                {"+1", false},
                                                {"-1", false},
                                                {"1.5", false},
                                                {"18446744073709551615", false},
                                                {"", false},
                                                {" 1", false},
                                                {"1e3", false},
                                                {"18446744073709551616", false}};
  for (const auto& [text, kept] : cases) {
    EXPECT_EQ(canonical_counter_text(text), kept) << text;
    // The second counter is a valid neighbour. It shows that a bad text costs just its own
    // counter, whereas a counter given as a JSON number refuses the whole document.
    auto w = parse(probe_doc({{"counters", std::string("{\"read_errors\":\"") + text +
                                               "\",\"write_errors\":\"7\"}"}}),
                   id);
    ASSERT_TRUE(w) << text;
    EXPECT_EQ(w->counters.read_errors, kept ? std::optional<std::string>(text) : std::nullopt);
    EXPECT_EQ(w->counters.write_errors, "7") << text;
  }
}

// 0 and 255 stand for a missing sensor or rating; wear 0 is a new disk.
TEST(OsHealth, PlaceholderReadingsAreNoReading) {
  const auto id = identity_of(5, NVME);
  struct Case {
    const char* counters;
    std::optional<std::uint8_t> temperature, maximum, wear;
  };
  // The two kinds of reading have different limits: 0 is dropped for a temperature but kept for
  // wear, and 255 is dropped for both. Wear 254 is kept as given, although it is above 100. A
  // dropped reading does not refuse the document, while 300, which does not fit in a byte, does.
  const Case cases[] = {
      {"{\"temperature\":40,\"temperature_max\":70,\"wear\":0}", 40, 70, 0},
      {"{\"temperature\":0,\"temperature_max\":255,\"wear\":255}", {}, {}, {}},
      {"{\"temperature\":255,\"temperature_max\":0,\"wear\":254}", {}, {}, 254},
      {"{\"temperature\":1,\"temperature_max\":254,\"wear\":100}", 1, 254, 100},
  };
  for (const auto& c : cases) {
    auto w = parse(probe_doc({{"counters", c.counters}}), id);
    ASSERT_TRUE(w) << c.counters;
    EXPECT_EQ(w->counters.temperature, c.temperature) << c.counters;
    EXPECT_EQ(w->counters.temperature_max, c.maximum) << c.counters;
    EXPECT_EQ(w->counters.wear, c.wear) << c.counters;
  }
}

TEST(OsHealth, SmartPagesOfAtaAndUsbDisks) {
  const auto data = smart_data_page({{5, 0x33, 100, 100, 0}, {194, 0x22, 36, 50, 36}});
  const auto thresholds = smart_threshold_page({{5, 10}, {194, 0}});
  const auto device = decode_smart_data_page(data);
  ASSERT_TRUE(device);
  // A copy that differs in the revision alone, to show that one differing field is enough for the
  // two sets of data to count as unlike.
  AtaSmartData other_revision = *device;
  other_revision.revision = 17;
  const std::vector<AtaThreshold> want_thresholds = {{5, 10}, {194, 0}};
  struct Case {
    const char* name;
    std::uint8_t bus_class;
    std::string ata, threshold;
    std::optional<AtaSmartData> device;
    bool has_data;
    bool has_thresholds;
  };
  // The exclamation mark is outside the base64 alphabet, so this is a valid JSON string that
  // cannot be decoded.
  const std::string bad = "\"!!!!\"";
  // One byte short of the 512 bytes of a SMART page, so it decodes as base64 but not as a page.
  const std::string short_page = b64(std::vector<std::uint8_t>(511, 0));
  // For ATA, thresholds need attributes to belong to: the document's own page, or the device's
  // data when that page is null or unusable. If both exist and differ, the page is kept and the
  // thresholds are dropped. For USB the two pages stand or fall together, so a good data page with
  // missing or unusable thresholds gives neither.
  const Case cases[] = {
      {"ata both pages", ATA, b64(data), b64(thresholds), std::nullopt, true, true},
      {"ata thresholds against the device's data", ATA, "null", b64(thresholds), device, false,
       true},
      {"ata thresholds without any attributes", ATA, "null", b64(thresholds), std::nullopt, false,
       false},
      {"ata data differing from the device's", ATA, b64(data), b64(thresholds), other_revision,
       true, false},
      {"ata data as the device's", ATA, b64(data), b64(thresholds), device, true, true},
      {"ata bad base64", ATA, bad, b64(thresholds), std::nullopt, false, false},
      {"ata short page", ATA, short_page, b64(thresholds), device, false, true},
      {"usb both pages", USB, b64(data), b64(thresholds), std::nullopt, true, true},
      {"usb without thresholds", USB, b64(data), "null", std::nullopt, false, false},
      {"usb unusable thresholds", USB, b64(data), bad, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    const auto id = identity_of(5, c.bus_class);
    auto w = parse(probe_doc({{"bus", c.bus_class == USB ? "\"USB\"" : "\"SATA\""},
                              {"ata_page", c.ata},
                              {"threshold_page", c.threshold}}),
                   id, c.device);
    ASSERT_TRUE(w) << c.name;  // the status is there in every case
    EXPECT_EQ(w->ata.has_value(), c.has_data) << c.name;
    if (c.has_data) {
      // The device data was decoded from the same page bytes that the document carries, so it
      // serves as the expected value even in cases that pass no device.
      EXPECT_EQ(w->ata, device) << c.name;
    }
    // Refused thresholds must leave an empty list, not part of one.
    EXPECT_EQ(w->thresholds, c.has_thresholds ? want_thresholds : std::vector<AtaThreshold>{})
        << c.name;
  }
}

// A reader standing in for the system: answers a fixed document, or blocks
// until released or abandoned.
struct ScriptedReader {
  std::string document;
  bool block = false;
  // The counter and the promises are shared because the reader works on a copy of this object. The
  // test sees what the copy does, and the state stays alive for a reader that is still running
  // after its query has returned.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::promise<void>> started = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<void>> finished = std::make_shared<std::promise<void>>();
  DiskHealthProbeReader reader() const {
    return [*this](const HealthDiskIdentity&,
                   const std::atomic<bool>& abandoned) -> std::optional<std::string> {
      // A promise can be set once, so only the first call signals the start; a second set_value
      // would throw.
      if (++*calls == 1) started->set_value();
      while (block && !abandoned) std::this_thread::yield();
      // Set only by a blocking reader, and without a guard, so a blocking script can serve one
      // call.
      if (block) finished->set_value();
      return document;
    };
  }
};

TEST(OsHealth, QueryRunsTheReaderOnlyForReadableBusesAndLiveRuns) {
  ScriptedReader scripted{probe_doc()};
  auto control = ScanControl::create();
  auto w = query_disk_health(identity_of(5, NVME), std::nullopt, *control, scripted.reader());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, WindowsHealthStatus::Healthy);
  EXPECT_EQ(*scripted.calls, 1);
  // A virtual disk (class 5) and a run already stopped: the reader is not asked.
  EXPECT_EQ(query_disk_health(identity_of(5, 5), std::nullopt, *control, scripted.reader()),
            std::nullopt);
  // The stop stays in force for this control, so any later query with it ends before its reader is
  // asked.
  control->request_stop();
  EXPECT_EQ(query_disk_health(identity_of(5, NVME), std::nullopt, *control, scripted.reader()),
            std::nullopt);
  // Still the one call of the first query, which tells a reader that was not asked from one whose
  // answer was dropped.
  EXPECT_EQ(*scripted.calls, 1);
  // A reader that throws gives nothing, and nothing escapes.
  auto throwing = [](const HealthDiskIdentity&,
                     const std::atomic<bool>&) -> std::optional<std::string> {
    // An exception that leaves a thread's function ends the process, so the query has to catch it
    // on the reader's own thread.
    throw std::runtime_error("reader failed");
  };
  // A fresh control is needed: with the stopped one the result would be none without the reader
  // ever throwing.
  EXPECT_EQ(query_disk_health(identity_of(5, NVME), std::nullopt, *ScanControl::create(), throwing),
            std::nullopt);
}

TEST(OsHealth, CancelOrDeadlineWhileTheReaderBlocks) {
  // The reader's document is valid in both rounds, so none can come only from the query giving up
  // on it.
  for (const bool by_cancel : {true, false}) {
    ScriptedReader scripted{probe_doc(), true};
    auto control = ScanControl::create();
    DiskHealthQueryOptions options;
    // One millisecond passes while the reader is blocked. The cancel round keeps the default of 12
    // seconds, leaving the stop request to end the wait.
    if (!by_cancel) options.deadline = std::chrono::milliseconds(1);
    std::thread canceller;
    if (by_cancel)
      canceller = std::thread([&] {
        // Waiting for the reader to start makes this a cancel during the work; an earlier stop
        // would take the path where the reader is not asked.
        scripted.started->get_future().wait();
        control->request_stop();
      });
    auto w =
        query_disk_health(identity_of(5, NVME), std::nullopt, *control, scripted.reader(), options);
    // The thread refers to this round's locals, and destroying a thread that is still joinable
    // would end the process.
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(w, std::nullopt) << by_cancel;
    // The abandoned reader is told so and ends by itself.
    scripted.finished->get_future().wait();
  }
}

TEST(OsHealth, HwmonMillidegrees) {
  // Degrees are truncated before the range check: 84850 gives 84 and 254999 gives 254, while 999
  // gives 0 and 255000 gives 255, both out of range. The text must be bare digits, so the line end
  // of a sysfs file has to be removed before the call.
  const std::pair<const char*, std::optional<std::uint8_t>> cases[] = {
      {"38500", 38}, {"84850", 84},  {"1000", 1},    {"254999", 254}, {"0", {}},
      {"999", {}},   {"255000", {}}, {"-5000", {}},  {"300000", {}},  {"", {}},
      {"38.5", {}},  {"abc", {}},    {"+38500", {}}, {"38500 ", {}}};
  for (const auto& [text, want] : cases) EXPECT_EQ(hwmon_degrees(text), want) << text;
}

constexpr const char* NVME_DEV = "/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1";
// The major number sits above 20 bits of minor number, so this is the 259:0 the fake disk is
// registered under.
const std::uint32_t NVME_DISK = (259u << 20) | 0u;

void nvme_disk(FakeSysfsTree& tree, std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> attributes = {
      {"size", "100\n"}, {"device/model", "Fast NVMe\n"}, {"device/serial", "  S123  \n"}};
  // merge adds only keys that are not there yet, so a test can add attributes but cannot replace
  // the size, model or serial given here. The serial's padding must not keep it from matching the
  // plain S123 of the identity.
  attributes.merge(extra);
  tree.add_disk("nvme0n1", "259:0", NVME_DEV, attributes);
}

TEST(OsHealth, SystemProbeReadsHwmonTemperatures) {
  struct Case {
    const char* where;
    const char* input;
    const char* max;
    std::optional<std::uint8_t> temperature, maximum;
  };
  // Both places a hwmon directory can have below the device are covered. Input and maximum are
  // judged separately: "hot" loses the temperature but leaves the maximum of 70.
  const Case cases[] = {
      {"device/hwmon3/", "38500\n", "84850\n", 38, 84},    // the NVMe controller's
      {"device/hwmon/hwmon1/", "41000\n", "0\n", 41, {}},  // drivetemp's
      {"device/hwmon2/", "-5000\n", "255000\n", {}, {}},
      {"device/hwmon2/", "hot\n", "70000\n", {}, 70},
  };
  for (const auto& c : cases) {
    FakeSysfsTree tree;
    nvme_disk(tree, {{std::string(c.where) + "temp1_input", c.input},
                     {std::string(c.where) + "temp1_max", c.max}});
    const auto id = identity_of(NVME_DISK, NVME);
    // The flag stays lowered for the whole call, so the probe is not abandoned here.
    const auto doc = system_disk_health_probe(tree.roots())(id, std::atomic<bool>{false});
    // A document is written even when neither temperature is usable; it is the parser that then
    // finds nothing in it.
    ASSERT_TRUE(doc) << c.where;
    auto w = parse(*doc, id);
    if (!c.temperature && !c.maximum) {
      EXPECT_EQ(w, std::nullopt) << *doc;  // nothing the system knows
      continue;
    }
    ASSERT_TRUE(w) << *doc;
    EXPECT_EQ(w->counters.temperature, c.temperature) << *doc;
    EXPECT_EQ(w->counters.temperature_max, c.maximum) << *doc;
    EXPECT_EQ(w->status, std::nullopt);
    EXPECT_EQ(w->predicted_failure, std::nullopt);
    EXPECT_EQ(w->counters.wear, std::nullopt);
    EXPECT_EQ(w->counters.read_errors, std::nullopt);
    EXPECT_EQ(w->ata, std::nullopt);
  }
  // No disk with that number, and a disk of a class the system view does not read.
  FakeSysfsTree tree;
  nvme_disk(tree);
  // One more is minor number 1, and the tree holds 259:0 alone.
  EXPECT_EQ(system_disk_health_probe(tree.roots())(identity_of(NVME_DISK + 1, NVME),
                                                   std::atomic<bool>{false}),
            std::nullopt);
}

// The temperature input is a FIFO, so the probe waits on it between its two
// looks at the disk; what the test does meanwhile is what the probe meets.
struct BlockingHwmon {
  FakeSysfsTree tree;
  std::string fifo;
  BlockingHwmon() {
    // The maximum is an ordinary file. Adding it first also creates the hwmon directory that the
    // FIFO is then made in.
    nvme_disk(tree, {{"device/hwmon3/temp1_max", "84850\n"}});
    fifo = tree.roots().sysfs + NVME_DEV + "/device/hwmon3/temp1_input";
    // Opening a FIFO for reading waits for a writer and opening it for writing waits for a reader,
    // so the two opens meet and no sleep is needed.
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  }
  int writer = -1;
  // Returns once the probe has the input open: it has made its first look.
  void wait_for_probe() { writer = ::open(fifo.c_str(), O_WRONLY); }
  // Works whether or not the test has waited for the probe already. Closing the writer gives the
  // probe its end of file, without which a read to the end would keep waiting.
  void release() {
    if (writer < 0) wait_for_probe();
    ASSERT_GE(writer, 0);
    EXPECT_EQ(::write(writer, "38500\n", 6), 6);
    ::close(writer);
    writer = -1;
  }
};

TEST(OsHealth, SerialChangedBetweenTheSystemReadsGivesNothing) {
  // The round without a change proves that the delay and the FIFO do not themselves lose the
  // document, so the none of the other round comes from the new serial.
  for (const bool change : {false, true}) {
    BlockingHwmon hw;
    const auto id = identity_of(NVME_DISK, NVME);
    auto probe = system_disk_health_probe(hw.tree.roots());
    // The async policy is required: a deferred call would not start until get, and wait_for_probe
    // would wait for a reader that never opens the FIFO.
    auto doc = std::async(std::launch::async, [&] { return probe(id, std::atomic<bool>{false}); });
    // The order matters here: the serial may change only after the first look and before the
    // release, or both looks would see the same one.
    hw.wait_for_probe();
    if (change)
      FakeSysfsTree::write_file(hw.tree.roots().sysfs + NVME_DEV + "/device/serial", "S999\n");
    hw.release();
    const auto got = doc.get();
    EXPECT_EQ(got.has_value(), !change) << change;
  }
}

TEST(OsHealth, CancelWhileTheSystemProbeBlocks) {
  BlockingHwmon hw;
  auto control = ScanControl::create();
  auto probe = system_disk_health_probe(hw.tree.roots());
  // The reader holds its own references to both promises because it goes on running after the
  // query has returned.
  auto done = std::make_shared<std::promise<void>>();
  auto entered = std::make_shared<std::promise<void>>();
  DiskHealthProbeReader reader = [probe, done, entered](const HealthDiskIdentity& id,
                                                        const std::atomic<bool>& abandoned) {
    // Signals that the reader has been entered, so the stop request cannot come before the query
    // has asked it.
    entered->set_value();
    auto doc = probe(id, abandoned);
    done->set_value();
    return doc;
  };
  std::thread canceller([&] {
    entered->get_future().wait();
    control->request_stop();
  });
  // This returns while the FIFO still has no writer, so the query cannot be waiting for the probe
  // to end.
  EXPECT_EQ(query_disk_health(identity_of(NVME_DISK, NVME), std::nullopt, *control, reader),
            std::nullopt);
  canceller.join();
  hw.release();  // the abandoned probe ends before the tree goes
  done->get_future().wait();
}

// The SMART threshold page of an ATA disk through the transport: a loop disk
// seen through a fake sysfs tree as a SATA disk, its pass-through answered by
// a fake with a threshold page.
class ThresholdAnswer final : public kld::platform::HealthIoctls {
 public:
  std::vector<std::uint8_t> page;
  int errno_answer = 0;
  // Mutable because sg_io is const in the interface, yet the test needs a record of each request.
  mutable std::vector<std::uint8_t> features;
  int sg_io(int, const kld::platform::SgRequest& r, std::span<std::uint8_t> data, std::uint32_t,
            kld::platform::SgReply&) const override {
    // Each request is also held against the transport's own rule for what may be sent, so the fake
    // does not accept a command that rule refuses.
    EXPECT_TRUE(kld::platform::health_request_allowed(r));
    // The feature register: byte 4 of the 16-byte CDB, byte 3 of the 12-byte one.
    features.push_back(r.cdb[0] == 0x85 ? r.cdb[4] : r.cdb[3]);
    // Failures are returned as a negative errno and success as 0. A refused request is still
    // recorded first.
    if (errno_answer) return -errno_answer;
    // The smaller of the two sizes bounds the copy, so neither the page nor the caller's buffer is
    // overrun.
    std::copy_n(page.begin(), std::min(page.size(), data.size()), data.begin());
    return 0;
  }
  int nvme_admin(int, const kld::platform::NvmeAdminRequest&, std::span<std::uint8_t>,
                 std::uint32_t) const override {
    return -EINVAL;
  }
};

TEST(OsHealth, SystemProbeReadsTheThresholdsOfAnAtaDisk) {
  // These attributes play the disk's own SMART data. The probe supplies no data page, so the
  // parser keeps the thresholds only when they can be matched against this.
  const auto data = smart_data_page({{5, 0x33, 100, 100, 0}, {194, 0x22, 36, 50, 36}});
  const auto device = decode_smart_data_page(data);
  ASSERT_TRUE(device);
  // Round 0 answers with the page; the EIO round shows what is left when the disk refuses the
  // command.
  for (const int refused : {0, EIO}) {
    kld::engine::testing::LoopDisk loop;
    ASSERT_TRUE(loop.ready()) << "losetup failed";
    FakeSysfsTree tree;
    // The fake sysfs entry takes the loop device's real numbers, so the disk found there and the
    // node behind the dev link are the same device.
    const std::string numbers = std::to_string(loop.major) + ":" + std::to_string(loop.minor);
    tree.add_disk("sda", numbers,
                  "/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda",
                  {{"size", "2048\n"},
                   {"device/model", "Fast NVMe\n"},
                   {"device/vendor", "ATA\n"},
                   {"device/serial", "S123\n"}});
    std::filesystem::create_symlink(loop.device, tree.roots().dev + "/sda");
    auto fake = std::make_shared<ThresholdAnswer>();
    fake->page = smart_threshold_page({{5, 10}, {194, 0}});
    fake->errno_answer = refused;
    const auto id = identity_of(loop.number(), ATA);
    const auto doc = system_disk_health_probe(tree.roots(), fake)(id, std::atomic<bool>{false});
    ASSERT_TRUE(doc) << refused;
    // Without this the loop below would pass for a probe that sent nothing at all.
    EXPECT_FALSE(fake->features.empty());
    for (auto f : fake->features) EXPECT_EQ(f, 0xD1) << "only SMART READ THRESHOLDS";
    auto w = parse(*doc, id, device);
    if (refused) {
      // The refusal costs the threshold page but not the document. With no other reading in it the
      // parser gives none, even though the device data is at hand.
      EXPECT_EQ(w, std::nullopt) << *doc;
      continue;
    }
    ASSERT_TRUE(w) << *doc;
    EXPECT_EQ(w->thresholds, (std::vector<AtaThreshold>{{5, 10}, {194, 0}}));
    EXPECT_EQ(w->ata, std::nullopt);
  }
}

// python3's json module reads the probe document as this system writes it:
// one object, the members in their order, the temperatures as numbers.
TEST(OsHealth, SystemProbeDocumentReadByPython) {
  FakeSysfsTree tree;
  // One usable and one placeholder reading, so the document has to show both a number and a null.
  nvme_disk(tree, {{"device/hwmon3/temp1_input", "38500\n"}, {"device/hwmon3/temp1_max", "0\n"}});
  const auto doc = system_disk_health_probe(tree.roots())(identity_of(NVME_DISK, NVME),
                                                          std::atomic<bool>{false});
  ASSERT_TRUE(doc);
  const std::string file = tree.root() + "/probe.json";
  FakeSysfsTree::write_file(file, *doc);
  int rc = -1;
  // The pairs hook turns each object into a list of pairs, which keeps the order and would show a
  // repeated name that a plain dict would hide.
  const std::string out = kld::engine::testing::run_command(
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1]), object_pairs_hook=list); "
      "print(\",\".join(k for k, _ in d)); c=dict(d)[\"counters\"]; print(c)' " +
          file,
      &rc);
  ASSERT_EQ(rc, 0) << "python3 did not read the document: " << *doc;
  // The maximum of 0 is written as null, which Python prints as None, and its member is still
  // there. The counters hold these two names and no others.
  EXPECT_EQ(out,
            "number,serial,bus,status,predicted_failure,counters,ata_page,threshold_page\n"
            "[('temperature', 38), ('temperature_max', None)]\n");
}

}  // namespace
}  // namespace kld::engine
