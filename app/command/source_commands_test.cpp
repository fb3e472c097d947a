// The source list over fake services (revisions, order, commit, refusals),
// the volume-to-disk rules against python3's reading of the same cases, the
// inventory parser's refusals, and image registration through the
// dispatcher over fixture images made by qemu-img, ewfacquire, split and the
// map writer.
#include "app/command/source_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/command/command_errors.h"
#include "app/command/program_commands.h"
#include "app/command/scan_commands.h"
#include "engine/json/json_error.h"
#include "engine/sources/image_session.h"
#include "engine/sources/source_rows.h"
#include "platform/disk_lock.h"
#include "platform/fake_topology_test_support.h"

namespace kld::app {

// GoogleTest finds PrintTo by argument-dependent lookup, so a failed comparison of replies shows
// "value" or "error" and the text rather than raw bytes.
void PrintTo(const CommandReply& r, std::ostream* os) {
  *os << (r.ok ? "value " : "error ") << r.text;
}

namespace {

namespace fs = std::filesystem;
using engine::Inventory;
using engine::Source;
using engine::SourceSpec;

// Gives the command's standard output and its exit code, or -1 when it could not be started or was
// ended by a signal. The text goes through the shell, so callers put paths in single quotes, and a
// path must not hold one itself. In a pipeline the code is that of the last command.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {out, -1};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the shell, so it comes after the output has been read to its end. It gives a
  // wait status, not an exit code, and WEXITSTATUS means something only when WIFEXITED holds.
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string source_dir() {
  const char* dir = std::getenv("KLD_SOURCE_DIR");
  return dir ? dir : ".";
}

// The name may hold folders, or end in a slash to give a prefix: fixture("split", "containers/")
// is a folder that the tests append file names to.
std::string fixture(const std::string& family, const std::string& name) {
  const char* dir = std::getenv("KLD_FIXTURES");
  return std::string(dir ? dir : "build/fixtures") + "/" + family + "/" + name;
}

// A folder of its own for one test, removed with its contents when the object goes out of scope.
// Declare it before whatever uses the files, so that it is destroyed after them.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char templ[] = "/tmp/kld-source-cmd-XXXXXX";
    path = ::mkdtemp(templ);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// A default storage block with only the revision set, as decimal text. Comparing a whole block
// with it shows that no other field was filled in.
engine::SourceStorageInfo no_storage_details_for_test(std::uint64_t revision) {
  engine::SourceStorageInfo info;
  info.health_revision = std::to_string(revision);
  return info;
}

// A fatal assertion cannot be used in a function that returns a value. A document that fails to
// parse therefore marks the test as failed and gives an empty inventory to go on with.
Inventory parse(const std::string& document) {
  auto inv = engine::parse_storage_inventory(document);
  EXPECT_TRUE(inv) << document;
  return inv ? *inv : Inventory{};
}

// ---------------------------------------------------------------------------

TEST(InventoryParse, AFaultyDocumentGivesNoInventory) {
  // The base for the cases below: the bad list appends to it, and the last loop cuts it at each
  // length from 0 to one byte short of the whole.
  const std::string good =
      R"({"disks":[{"Number":8388608,"SerialNumber":"S1","PartitionStyle":"GPT"}],)"
      R"("partitions":[{"DiskNumber":8388608,"KernelName":"sda1","MbrType":131}],)"
      R"("media":[],"legacy":[]})";
  ASSERT_TRUE(engine::parse_storage_inventory(good));
  // Space, tab, carriage return and line feed are the whitespace JSON allows around a document.
  // The form feed in the bad list is not among them.
  EXPECT_TRUE(engine::parse_storage_inventory(" \t\r\n" + good + "\n \t"));
  // Each entry has one thing wrong: a key given twice (at the top, then inside a disk), a number
  // written as text, an object in place of an array, a negative number, 4294967296 which is one
  // past the 32-bit range, then trailing bytes or no document at all.
  const std::string bad[] = {
      R"({"disks":[],"disks":[],"partitions":[],"media":[],"legacy":[]})",
      R"({"disks":[{"Number":1,"Number":2}],"partitions":[],"media":[],"legacy":[]})",
      R"({"disks":[{"Number":"1"}],"partitions":[],"media":[],"legacy":[]})",
      R"({"disks":{},"partitions":[],"media":[],"legacy":[]})",
      R"({"disks":[{"Number":-1}],"partitions":[],"media":[],"legacy":[]})",
      R"({"disks":[{"Number":4294967296}],"partitions":[],"media":[],"legacy":[]})",
      good + "x",
      good + "{}",
      good + "\f",
      "",
  };
  for (const std::string& doc : bad) EXPECT_FALSE(engine::parse_storage_inventory(doc)) << doc;
  // Every cut of the document, at every byte.
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(engine::parse_storage_inventory(good.substr(0, n))) << n;
}

// ---------------------------------------------------------------------------

TEST(VolumeDiskMap, TextRulesOfTheBasicDataType) {
  // Both kinds of brace are stripped from both ends, however many there are and in whatever order,
  // and inner ones stay. So "}{x{" loses two in front and one behind and gives "x", while "a{b}c"
  // is unchanged.
  const std::pair<std::string_view, std::string_view> braces[] = {
      {"{abc}", "abc"}, {"{{}}", ""}, {"a{b}c", "a{b}c"}, {"}{x{", "x"}, {"", ""}};
  for (auto [in, out] : braces) EXPECT_EQ(trim_braces(in), out) << in;
  // Letter case and outer braces do not matter, but the rest must match in full: a leading space
  // or one extra digit at the end makes the answer false.
  const std::pair<std::string_view, bool> types[] = {
      {"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}", true},
      {"ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", true},
      {"{{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}}", true},
      {" ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", false},
      {"ebd0a0a2-b9e5-4433-87c0-68b6b72699c70", false},
      {"0fc63daf-8483-4772-8e79-3d69d8477de4", false},
      {"", false}};
  for (auto [in, want] : types) EXPECT_EQ(is_basic_data_partition_type(in), want) << in;
}

// The number is found by comparing the SourceSpec's path with each disk's device path as exact
// text. A partition, a disk not in the list and a doubled slash therefore all give nothing.
TEST(VolumeDiskMap, ThePhysicalNumberOfAPlainWholeDiskSpec) {
  // In both rows the number is the second value times 1048576 plus the third: 8 * 1048576 + 0 =
  // 8388608 and 104 * 1048576 + 0 = 109051904. The second row also has a name with "!" where the
  // device path has "/", so matching by name instead of by path would miss it.
  const std::vector<kld::platform::WholeDisk> disks = {
      {"sda", 8, 0, 8388608, "/sys/block/sda", "/dev/sda"},
      {"cciss!c0d0", 104, 0, 109051904, "/sys/block/cciss!c0d0", "/dev/cciss/c0d0"}};
  auto spec = [](std::string path) {
    SourceSpec s;
    s.path = std::move(path);
    return s;
  };
  EXPECT_EQ(engine::spec_physical_disk_number(spec("/dev/sda"), disks), 8388608u);
  EXPECT_EQ(engine::spec_physical_disk_number(spec("/dev/cciss/c0d0"), disks), 109051904u);
  EXPECT_FALSE(engine::spec_physical_disk_number(spec("/dev/sda1"), disks));
  EXPECT_FALSE(engine::spec_physical_disk_number(spec("/dev/sdz"), disks));
  EXPECT_FALSE(engine::spec_physical_disk_number(spec("/dev//sda"), disks));
  // From here the path still names a listed disk, and each mark is set on a fresh SourceSpec. Any
  // one of them alone is thus shown to be enough to refuse a number.
  SourceSpec marked = spec("/dev/sda");
  marked.volume = true;
  EXPECT_FALSE(engine::spec_physical_disk_number(marked, disks));
  marked = spec("/dev/sda");
  marked.image = true;
  EXPECT_FALSE(engine::spec_physical_disk_number(marked, disks));
  marked = spec("/dev/sda");
  marked.mapped_acquisition_digest = engine::Digest32{};
  EXPECT_FALSE(engine::spec_physical_disk_number(marked, disks));
}

// One case of the oracle's.
struct MapCase {
  std::string name;
  // The inventory document as JSON on a single line, because a record of the oracle is one line
  // with fields split at tabs.
  std::string document;
  std::vector<zephrin::device::PhysicalDriveInfo> drives;
  std::vector<std::pair<std::string, std::string>> volumes;  // id, path
  std::vector<kld::platform::WholeDisk> whole;
  // The ids expected in storage_disk_map. The test sorts only the ids it reads from the map, so
  // these must already be in ascending order.
  std::vector<std::string> identities;
  // Volume id to physical id, compared whole with volume_disk_map: an extra pair fails the test
  // just as a missing one does.
  std::unordered_map<std::string, std::string> map;
};

// Splits at tabs and keeps empty fields, so positions never shift: "a", tab, tab, "b" gives "a",
// "" and "b". Even an empty line gives one field, which is why callers may read f[0] unchecked.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

// Runs the oracle and reads its records: "case" opens one, the following lines fill it and "end"
// stores it. Fields past the first are read with at(), so a record that is too short throws and
// fails the test instead of reading out of range.
std::vector<MapCase> oracle_cases() {
  auto [out, rc] = run("python3 '" + source_dir() + "/app/command/volume_map_oracle.py'");
  EXPECT_EQ(rc, 0) << "the oracle failed";
  std::vector<MapCase> cases;
  std::istringstream lines(out);
  std::optional<MapCase> c;
  // The two characters \N stand for a value that is absent, which keeps it apart from a serial or
  // product that is present but empty.
  auto opt = [](const std::string& v) -> std::optional<std::string> {
    if (v == "\\N") return std::nullopt;
    return v;
  };
  for (std::string line; std::getline(lines, line);) {
    const auto f = fields(line);
    if (f[0] == "case") {
      c.emplace();
      c->name = f.at(1);
    } else if (!c) {
      ADD_FAILURE() << "record outside a case: " << line;
    } else if (f[0] == "document") {
      c->document = f.at(1);
    } else if (f[0] == "drive") {
      zephrin::device::PhysicalDriveInfo d;
      d.path = f.at(2);
      d.number = static_cast<std::uint32_t>(std::stoul(f.at(3)));
      d.serial = opt(f.at(4));
      d.product = opt(f.at(5));
      d.name = d.product.value_or(d.path);
      d.accessible = true;
      d.bus = zephrin::device::BusKind::Ata;
      d.length = 1 << 30;
      // The record carries the id the oracle uses for this drive. Checking it against the id the
      // real row gets keeps a change of the id format from showing up only as a puzzling
      // difference in the maps.
      EXPECT_EQ(engine::physical_disk_source_row(d).row.id, f.at(1));
      c->drives.push_back(std::move(d));
    } else if (f[0] == "volume") {
      c->volumes.emplace_back(f.at(1), f.at(2));
    } else if (f[0] == "whole") {
      kld::platform::WholeDisk w;
      w.name = f.at(1);
      w.number = static_cast<std::uint32_t>(std::stoul(f.at(2)));
      w.dev_path = f.at(3);
      c->whole.push_back(std::move(w));
    } else if (f[0] == "identity") {
      c->identities.push_back(f.at(1));
    } else if (f[0] == "map") {
      c->map.emplace(f.at(1), f.at(2));
    } else if (f[0] == "end") {
      cases.push_back(std::move(*c));
      // Moving from the contents leaves the optional engaged, so it is reset here. Otherwise a
      // stray record after "end" would go into an emptied case instead of being reported.
      c.reset();
    }
  }
  return cases;
}

// The services of a listing over one case's machine.
SourceListServices services_of(const MapCase& c, std::optional<Inventory> inventory) {
  // Each function holds its own copy of its data, so the services stay usable after the case they
  // were made from has changed or gone.
  SourceListServices s;
  s.volumes = [vols = c.volumes] {
    std::vector<VolumeSource> out;
    for (const auto& [id, path] : vols) {
      VolumeSource v;
      // substr(7) drops the prefix "volume-": "volume-sda1" at "/dev/sda1" is named "sda1
      // (/dev/sda1)". An id shorter than seven characters would throw.
      v.row = Source{id, id.substr(7) + " (" + path + ")", "ext4", "1000", "500", "disk", false};
      v.spec.path = path;
      v.spec.volume = true;
      out.push_back(std::move(v));
    }
    return out;
  };
  s.drives = [d = c.drives] { return d; };
  s.whole_disks = [w = c.whole] { return w; };
  // A nullopt passed in stands for a machine whose inventory cannot be had, which is different
  // from an inventory with no disks.
  s.inventory = [inventory] { return inventory; };
  return s;
}

// Puts each case through the whole list command on a state of its own and then reads the two maps
// it committed. The rules are thus checked together with the way the command feeds them, and no
// case sees what another left behind.
TEST(VolumeDiskMap, ListedVolumesMapToTheDisksPython3Predicts) {
  const auto cases = oracle_cases();
  // Without a lower bound, an oracle that printed nothing would leave the loop empty and the test
  // green.
  ASSERT_GE(cases.size(), 10u) << "the oracle wrote too few cases";
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.name);
    AppState app = app_state_new();
    auto listed = list_sources_body(app, services_of(c, parse(c.document)));
    ASSERT_TRUE(listed) << listed.error();
    // Taken only after the listing has returned, since the command takes this lock itself to open
    // and to commit.
    auto guard = lock_app(*app);
    ASSERT_TRUE(guard);
    std::vector<std::string> ids;
    for (const auto& [id, identity] : app->storage_disk_map) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.identities);
    EXPECT_EQ(app->volume_disk_map, c.map);
  }
}

// ---------------------------------------------------------------------------

MapCase machine() {
  // The case is found by its exact name in the oracle's output. Renaming it there makes the tests
  // that use it fail here rather than run on an empty machine.
  for (MapCase& c : oracle_cases())
    if (c.name == "gpt basic data in capitals and braces") return c;
  ADD_FAILURE() << "the oracle has no GPT case";
  return {};
}

// Places a row straight into the state without an open command, so source_id_counter does not move
// and the path is never opened here. The caller holds the lock.
void add_image(AppStateInner& app, const std::string& id, const std::string& name) {
  Source row{id, name, "Disk image", "512", std::nullopt, "image", true};
  SourceSpec spec;
  spec.path = "/images/" + name;
  spec.image = true;
  app.sources.insert_or_assign(id, RegisteredSource{row, spec});
}

std::vector<std::string> ids_of(const std::vector<SourceListItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.row.id);
  return out;
}

// Lists the same machine twice and then a different one. It shows that each listing replaces the
// volumes and disks of the one before, while registered images stay.
TEST(SourceListCmd, EachListIsOneRevisionInOrderAndCommitted) {
  const MapCase c = machine();
  AppState app = app_state_new();
  {
    auto guard = lock_app(*app);
    add_image(*app, "image-1", "alpha.img");
    add_image(*app, "image-2", "Zeta.img");
    add_image(*app, "image-3", "Zeta");
  }
  const auto services = services_of(c, parse(c.document));
  for (std::uint64_t revision = 1; revision <= 2; ++revision) {
    auto items = list_sources_body(app, services);
    ASSERT_TRUE(items) << items.error();
    // Images are ordered by name and compared as bytes: "Zeta" comes before "Zeta.img" because it
    // is its prefix, and both come before "alpha.img" because a capital Z sorts below a small a.
    // The ids run the other way, so sorting by id would fail.
    EXPECT_EQ(ids_of(*items), (std::vector<std::string>{"volume-sda1", "physical-8388608",
                                                        "image-3", "image-2", "image-1"}));
    for (const auto& item : *items) {
      EXPECT_EQ(item.storage.health_revision, std::to_string(revision)) << item.row.id;
      if (item.row.image) {
        EXPECT_EQ(item.storage, no_storage_details_for_test(revision));
      }
    }
    EXPECT_EQ((*items)[0].storage.partition_type, "GPT");
    EXPECT_EQ((*items)[0].storage.partition_style, "Basic Data");
    auto guard = lock_app(*app);
    EXPECT_EQ(app->storage_inventory_revision, revision);
    EXPECT_FALSE(app->storage_inventory_busy);
    EXPECT_TRUE(app->storage_inventory_committed);
    EXPECT_EQ(app->volume_disk_map.size(), 1u);
    // One volume, one physical disk and three images. The count is the same on the second pass, so
    // old rows are replaced and not piled up.
    EXPECT_EQ(app->sources.size(), 5u);
  }
  // The next machine has another volume: the old one no longer resolves;
  // without an inventory every row is bare and nothing maps.
  MapCase other = c;
  other.volumes = {{"volume-sdb1", "/dev/sdb1"}};
  other.drives.clear();
  auto items = list_sources_body(app, services_of(other, std::nullopt));
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(ids_of(*items),
            (std::vector<std::string>{"volume-sdb1", "image-3", "image-2", "image-1"}));
  // The revision goes up to 3 although there was no inventory: a listing without storage details
  // still counts as a completed refresh.
  for (const auto& item : *items) EXPECT_EQ(item.storage, no_storage_details_for_test(3));
  auto guard = lock_app(*app);
  EXPECT_FALSE(app->sources.contains("volume-sda1"));
  EXPECT_FALSE(app->sources.contains("physical-8388608"));
  EXPECT_TRUE(app->sources.contains("volume-sdb1"));
  EXPECT_TRUE(app->volume_disk_map.empty());
  EXPECT_TRUE(app->storage_disk_map.empty());
}

TEST(SourceListCmd, ASecondRefreshWaitsForTheFirst) {
  const MapCase c = machine();
  AppState app = app_state_new();
  auto services = services_of(c, parse(c.document));
  // The first latch tells the test that the refresh is open and under way; the second holds it
  // there until the other call has been refused.
  std::latch entered(1);
  std::latch release(1);
  // The wait sits in the volumes service because it runs after the opening and before the commit,
  // with the lock free. Were the lock held at this point, the second call could not get it and the
  // test would hang.
  services.volumes = [inner = services.volumes, &entered, &release] {
    entered.count_down();
    release.wait();
    return inner();
  };
  std::expected<std::vector<SourceListItem>, std::string> first;
  std::thread t([&] { first = list_sources_body(app, services); });
  entered.wait();
  auto second = list_sources_body(app, services_of(c, std::nullopt));
  EXPECT_EQ(second, std::unexpected(std::string(WAIT_FOR_STORAGE_HEALTH)));
  // This must come before the join, because the first listing is still waiting on the latch. Its
  // result is read only after the join, when the thread can no longer write it.
  release.count_down();
  t.join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->front().storage.health_revision, "1");
  auto guard = lock_app(*app);
  // The refused call used up no revision: the counter is at 1, the number the first listing
  // answered with.
  EXPECT_EQ(app->storage_inventory_revision, 1u);
  EXPECT_FALSE(app->storage_inventory_busy);
}

TEST(SourceListCmd, RefusalsAtTheOpeningAndAtTheCommit) {
  const MapCase c = machine();
  AppState app = app_state_new();
  {
    auto guard = lock_app(*app);
    // A health read in progress blocks a refresh just as another refresh does, and with the same
    // text.
    app->storage_health_request = engine::RunningHealthRead{"r1", engine::ScanControl::create()};
  }
  EXPECT_EQ(list_sources_body(app, services_of(c, std::nullopt)),
            std::unexpected(std::string(WAIT_FOR_STORAGE_HEALTH)));
  {
    auto guard = lock_app(*app);
    // The refusal came before a new revision was taken, so the number is still the starting one.
    EXPECT_EQ(app->storage_inventory_revision, 0u);
    app->storage_health_request.reset();
    // There is no next revision after the largest 64-bit value. The refresh is refused rather than
    // wrapping to 0, where an old number could come to look current again.
    app->storage_inventory_revision = UINT64_MAX;
  }
  EXPECT_EQ(list_sources_body(app, services_of(c, std::nullopt)),
            std::unexpected(std::string(STORAGE_GENERATION_EXHAUSTED)));

  // A commit whose opening is no longer current changes nothing and leaves
  // the maps empty.
  AppState fresh = app_state_new();
  // A first good listing fills the source list and both maps, so the checks at the end can tell
  // what was cleared from what was kept.
  ASSERT_TRUE(list_sources_body(fresh, services_of(c, parse(c.document))));
  auto services = services_of(c, parse(c.document));
  services.volumes = [&fresh] {
    auto guard = lock_app(*fresh);
    // The first listing was revision 1 and this one opened as 2; the step makes it 3. The commit
    // finds that its own number is no longer the current one and refuses. Taking the lock here
    // works only because the services run without it.
    ++fresh->storage_inventory_revision;  // another opening happened meanwhile
    // The empty list matters: had the commit gone through, volume-sda1 would have been dropped,
    // and the last check would notice.
    return std::vector<VolumeSource>{};
  };
  EXPECT_EQ(list_sources_body(fresh, services),
            std::unexpected(std::string(STORAGE_SOURCE_CHANGED)));
  auto guard = lock_app(*fresh);
  EXPECT_TRUE(fresh->storage_disk_map.empty());
  EXPECT_TRUE(fresh->volume_disk_map.empty());
  EXPECT_TRUE(fresh->sources.contains("volume-sda1"));  // the last committed list stays
}

// ---------------------------------------------------------------------------
// Image registration through the dispatcher.

// Answers like the machine's topology; the call numbered `block_at` waits
// until it is released.
class GatedTopology final : public kld::platform::DiskTopology {
 public:
  // Calls are counted from 1, so the default of 0 never matches and the object only counts.
  explicit GatedTopology(int block_at = 0) : block_at_(block_at) {}
  std::expected<kld::platform::PhysicalDisks, kld::platform::TopologyError> disks_of(
      int fd, std::string_view shown) const override {
    // The gate comes before the real question, so a cancel made while it is shut arrives before
    // that answer exists.
    gate();
    return kld::platform::system_disk_topology().disks_of(fd, shown);
  }
  std::expected<std::string, kld::platform::TopologyError> volume_guid_of(
      int fd, std::string_view shown) const override {
    gate();
    return kld::platform::system_disk_topology().volume_guid_of(fd, shown);
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits on the flag and not on the notification alone, so it also returns when the gate was
  // reached before this call.
  void wait_blocked() const {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return blocked_; });
  }
  void release() const {
    std::lock_guard lock(mutex_);
    released_ = true;
    wake_.notify_all();
  }

 private:
  // Counts both kinds of question in one sequence and stops only the call whose number matches.
  // Waiting gives the mutex up, so calls() and release() still work meanwhile, and calls with
  // other numbers pass through.
  void gate() const {
    std::unique_lock lock(mutex_);
    if (++calls_ != block_at_) return;
    blocked_ = true;
    wake_.notify_all();
    wake_.wait(lock, [&] { return released_; });
  }
  int block_at_;
  // The topology's questions are const methods, so all the state that the gate changes has to be
  // mutable.
  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  mutable int calls_ = 0;
  mutable bool blocked_ = false;
  mutable bool released_ = false;
};

// One application as the commands see it, with a state of its own and its commands wired. Only a
// pointer to the topology is kept, so the topology must outlive the Driver; the tests declare it
// first.
struct Driver {
  CommandContext context;
  std::unique_ptr<Dispatcher> dispatcher;
  explicit Driver(const kld::platform::DiskTopology* topology = nullptr) {
    context.app = app_state_new();
    if (topology) context.topology = topology;
    // The dispatcher is built from the context, so the state and the topology are put in before
    // this line.
    dispatcher = std::make_unique<Dispatcher>(context);
    wire_program_commands(*dispatcher);
  }
  // Makes a command synchronous: it sends the command and sleeps until the reply callback has run,
  // possibly on another thread. Do not call it while holding the application lock, since the
  // commands need that lock to finish.
  CommandReply call(std::string_view name, const std::string& args) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<CommandReply> got;
    EXPECT_TRUE(dispatcher->dispatch_command(name, args, [&](CommandReply r) {
      std::lock_guard lock(m);
      got = std::move(r);
      // Notified while the mutex is still held. The waiting call cannot wake, return and destroy
      // the condition variable on its stack before the notification is done.
      cv.notify_all();
    }));
    std::unique_lock lock(m);
    // The condition is tested before sleeping, so a reply that came during the dispatch itself is
    // not missed.
    cv.wait(lock, [&] { return got.has_value(); });
    return *got;
  }
  AppStateInner& app() { return *context.app; }
};

std::string path_args(const std::string& path) {
  return "{\"path\":" + engine::quote_json_for_error(path, path.size()) + "}";
}

// The exact text of a row's reply, so key order counts and the total is a decimal string rather
// than a number. The arguments go in without escaping and must need none.
std::string registered(const std::string& id, const std::string& name,
                       const std::string& filesystem, std::uint64_t total) {
  return "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"filesystem\":\"" + filesystem +
         "\",\"total\":\"" + std::to_string(total) +
         "\",\"free\":null,\"kind\":\"image\",\"image\":true}";
}

// Asks a separate tool for the expected size, so the test does not check the opener against
// itself. The exit code is python3's, and it fails when qemu-img printed no JSON; 0 is then
// returned instead of parsing empty text.
std::uint64_t qemu_size(const std::string& format, const std::string& path) {
  auto [out, rc] =
      run("qemu-img info -f " + format + " --output=json '" + path +
          "' | python3 -c 'import json,sys; print(json.load(sys.stdin)[\"virtual-size\"])'");
  EXPECT_EQ(rc, 0) << "qemu-img info " << path;
  return rc == 0 ? std::stoull(out) : 0;
}

// sed cuts out the byte count, so "(1048576 bytes)" on the media size line gives 1048576. The exit
// code is sed's, which is 0 even when no line matched, hence the separate check for empty output.
std::uint64_t ewf_size(const std::string& path) {
  auto [out, rc] =
      run("ewfinfo '" + path + "' | sed -n 's/.*Media size:.*(\\([0-9]*\\) bytes).*/\\1/p'");
  EXPECT_EQ(rc, 0) << "ewfinfo " << path;
  return out.empty() ? 0 : std::stoull(out);
}

TEST(ImageOpenCmd, EveryKindRegistersUnderOneCounterAndAgainAsItself) {
  const std::string c = fixture("split", "containers/");
  ASSERT_TRUE(fs::exists(c + "plain.raw")) << c;
  Driver d;
  struct Kind {
    std::string command, file, id, filesystem;
    std::uint64_t total;
  };
  const std::uint64_t raw_size = fs::file_size(c + "plain.raw");
  // The order of this table is part of the test. The prefix comes from the kind but the number
  // from one shared counter, so the first VHD is vhd-image-2 after ewf-image-1, and moving an
  // entry changes the ids after it.
  const Kind kinds[] = {
      {"open_ewf_image", "acquired.E01", "ewf-image-1", "E01", ewf_size(c + "acquired.E01")},
      {"open_vhd_image", "fixed.vhd", "vhd-image-2", "VHD Fixed",
       qemu_size("vpc", c + "fixed.vhd")},
      {"open_vhd_image", "dynamic.vhd", "vhd-image-3", "VHD Dynamic",
       qemu_size("vpc", c + "dynamic.vhd")},
      {"open_vhdx_image", "dynamic.vhdx", "vhdx-image-4", "VHDX Dynamic",
       qemu_size("vhdx", c + "dynamic.vhdx")},
      {"open_vmdk_image", "sparse.vmdk", "vmdk-image-5", "VMDK Sparse",
       qemu_size("vmdk", c + "sparse.vmdk")},
      {"open_image", "plain.raw", "image-6", "Disk image", raw_size},
      // Again: the same rows, no new number.
      {"open_image", "plain.raw", "image-6", "Disk image", raw_size},
      {"open_disk_image", "acquired.E01", "ewf-image-1", "E01", ewf_size(c + "acquired.E01")},
  };
  for (const Kind& k : kinds) {
    const CommandReply r = d.call(k.command, path_args(c + k.file));
    std::string want = registered(k.id, k.file, k.filesystem, k.total);
    // open_disk_image finds the kind by itself and wraps the row with the kind of answer, because
    // it can also reply that a split set needs its count.
    if (k.command == "open_disk_image") want = "{\"kind\":\"registered\",\"source\":" + want + "}";
    EXPECT_EQ(r, CommandReply::value(want)) << k.command << " " << k.file;
  }
  auto guard = lock_app(d.app());
  // Eight calls took six numbers: the last two met images already registered, one of them through
  // a different command.
  EXPECT_EQ(d.app().source_id_counter, 6u);
  EXPECT_EQ(d.app().sources.size(), 6u);
  // A finished open gives its claim back. If it stayed set, the next open would be refused as
  // busy.
  EXPECT_FALSE(d.app().source_operation);
  EXPECT_FALSE(d.app().state.cache_busy);
}

TEST(ImageOpenCmd, SplitRawAsksForItsCountThenRegisters) {
  const std::string first = fixture("split", "set/disk.raw.001");
  ASSERT_TRUE(fs::exists(first)) << first;
  const std::uint64_t total = fs::file_size(fixture("split", "disk.raw"));
  Driver d;
  {
    auto guard = lock_app(d.app());
    // A running scan blocks opening an image just as another source operation does; the two are
    // set one after the other to test each alone.
    d.app().scan_control = engine::ScanControl::create();
  }
  EXPECT_EQ(d.call("open_disk_image", path_args(first)),
            CommandReply::error(std::string(WAIT_FOR_CURRENT_OPERATION)));
  {
    auto guard = lock_app(d.app());
    d.app().scan_control.reset();
    // Taken before any lock: refused even while another operation runs.
    d.app().source_operation = engine::ScanControl::create();
  }
  EXPECT_EQ(d.call("open_disk_image", path_args(first)),
            CommandReply::error(std::string(WAIT_FOR_CURRENT_OPERATION)));
  const std::string quoted = engine::quote_json_for_error(first, first.size());
  // Empty, a letter, signs, 21 digits, 18446744073709551616 which is one past the 64-bit range,
  // and a leading space. They get the size text while a source operation is set, which shows that
  // the size is judged before the busy check.
  for (const char* size : {"\"\"", "\"1a\"", "\"+5\"", "\"-5\"", "\"123456789012345678901\"",
                           "\"18446744073709551616\"", "\" 5\""}) {
    EXPECT_EQ(d.call("open_split_image",
                     "{\"path\":" + quoted + ",\"count\":4,\"expectedSize\":" + size + "}"),
              CommandReply::error(std::string(INVALID_EXPECTED_SPLIT_SIZE)))
        << size;
  }
  {
    auto guard = lock_app(d.app());
    d.app().source_operation.reset();
  }
  EXPECT_EQ(d.call("open_disk_image", path_args(first)),
            CommandReply::value("{\"kind\":\"split_required\",\"path\":" + quoted + "}"));
  // The opener's own refusals pass through; nothing is registered. Sizes
  // that are no multiple of 512 get the command's text from the opener.
  const std::string count_text = "Split RAW requires an expected segment count of 2\u2013999";
  // "0" and "1000" are well-formed digits and get past the first check. 1000 is 512 + 488, so it
  // is refused later, with the same text. Counts 1 and 1000 lie just outside the range of 2 to
  // 999.
  const std::pair<std::string, std::string> refused[] = {
      {",\"count\":1", count_text},
      {",\"count\":1000", count_text},
      {",\"count\":4,\"expectedSize\":\"0\"", std::string(INVALID_EXPECTED_SPLIT_SIZE)},
      {",\"count\":4,\"expectedSize\":\"1000\"", std::string(INVALID_EXPECTED_SPLIT_SIZE)},
  };
  for (const auto& [args, want] : refused)
    EXPECT_EQ(d.call("open_split_image", "{\"path\":" + quoted + args + "}"),
              CommandReply::error(want))
        << args;
  // The set has four segments, so a count of 3 is within the range but wrong for these files. Only
  // the refusal is checked here, not its wording.
  EXPECT_FALSE(d.call("open_split_image", "{\"path\":" + quoted + ",\"count\":3}").ok);
  {
    auto guard = lock_app(d.app());
    EXPECT_TRUE(d.app().sources.empty());
    // None of the refusals took a number, so the first set that opens is split-image-1.
    EXPECT_EQ(d.app().source_id_counter, 0u);
  }
  const std::string want =
      registered("split-image-1", "disk.raw.001", "Split RAW (4 segments)", total);
  // The second round must give the same row, not split-image-2. A null size means that none was
  // given, whereas the empty string above is refused.
  for (int again = 0; again < 2; ++again)
    EXPECT_EQ(
        d.call("open_split_image", "{\"path\":" + quoted + ",\"count\":4,\"expectedSize\":null}"),
        CommandReply::value(want));
  // The expected size is part of what is registered: a set opened with it
  // is a source of its own.
  EXPECT_EQ(d.call("open_split_image", "{\"path\":" + quoted + ",\"count\":4,\"expectedSize\":\"" +
                                           std::to_string(total) + "\"}"),
            CommandReply::value(
                registered("split-image-2", "disk.raw.001", "Split RAW (4 segments)", total)));
}

TEST(ImageOpenCmd, AManagedAcquisitionImageOpensMappedAndNeverAsPlainRaw) {
  const std::string plain = fixture("split", "containers/plain.raw");
  ASSERT_TRUE(fs::exists(plain)) << plain;
  // A managed image made by the driver's imaging into a folder on "another"
  // disk, which the commands see the same way.
  TempDir out;
  const std::string managed = out / "made.kld.img";
  const char* driver = std::getenv("KLD_INSPECT");
  ASSERT_TRUE(driver) << "KLD_INSPECT is not set";
  // The variable tells the child process that the output folder is on disk 9001, so the source and
  // the target count as different disks. The fake topology built next gives the commands in this
  // process the same answer.
  auto [acquired, rc] = run("KLD_INSPECT_TOPOLOGY='" + out.path.string() + "=9001' '" + driver +
                            "' acquire '" + plain + "' '" + managed + "'");
  ASSERT_EQ(rc, 0) << acquired;
  auto fake = kld::platform::testing::FakeDiskTopology::parse(out.path.string() + "=9001");
  ASSERT_TRUE(fake);
  TempDir tmp;
  // A copy named like a managed image, and a RAW image with a map beside it.
  fs::copy_file(plain, tmp / "copy.kld.img");
  fs::copy_file(plain, tmp / "disk.img");
  Driver d(&*fake);
  // Opened while no map lies beside it, so it registers as a plain image and takes number 1. That
  // is why the acquisition further down is number 2.
  const CommandReply raw = d.call("open_image", path_args(tmp / "disk.img"));
  ASSERT_TRUE(raw.ok) << raw.text;
  // The temporary stream is closed at the end of the statement, so the map is on disk before the
  // next command looks for it. Being there is enough for open_image to refuse the image.
  std::ofstream(tmp / "disk.img.kldmap") << "KLDMAP01";
  const std::string refusal = "Managed acquisition image requires its verified bad-range map";
  // The registered row is not answered again once the map appears.
  EXPECT_EQ(d.call("open_image", path_args(tmp / "disk.img")), CommandReply::error(refusal));
  EXPECT_EQ(d.call("open_disk_image", path_args(tmp / "disk.img")), CommandReply::error(refusal));
  EXPECT_EQ(d.call("open_image", path_args(tmp / "copy.kld.img")), CommandReply::error(refusal));
  EXPECT_EQ(d.call("open_image", path_args(managed)), CommandReply::error(refusal));
  // A .kld.img without its map is not registered at all.
  EXPECT_FALSE(d.call("open_disk_image", path_args(tmp / "copy.kld.img")).ok);

  const std::string row = registered("acquisition-image-2", "made.kld.img", "Mapped acquisition",
                                     fs::file_size(managed));
  EXPECT_EQ(d.call("open_disk_image", path_args(managed)),
            CommandReply::value("{\"kind\":\"registered\",\"source\":" + row + "}"));
  // The same file through the specific command gives the bare row with the same id, so both ways
  // lead to one registration.
  EXPECT_EQ(d.call("open_acquisition_image", path_args(managed)), CommandReply::value(row));
  EXPECT_EQ(d.call("open_image", path_args(managed)), CommandReply::error(refusal));
  auto guard = lock_app(d.app());
  EXPECT_EQ(d.app().source_id_counter, 2u);
}

TEST(ImageOpenCmd, ARawImageWaitsForARunningAcquisition) {
  const std::string c = fixture("split", "containers/");
  Driver d;
  // The first four states hold a RAW image back and only "finished" lets it through. Each round
  // puts in a new job, so nothing carries over from the state before.
  for (const char* state : {"paused", "running", "stopping", "verifying", "finished"}) {
    {
      auto guard = lock_app(d.app());
      d.app().acquisition_job = AcquisitionJob{};
      d.app().acquisition_job->status.state = state;
    }
    const CommandReply r = d.call("open_image", path_args(c + "plain.raw"));
    if (std::string_view(state) == "finished")
      EXPECT_TRUE(r.ok) << r.text;
    else
      EXPECT_EQ(r, CommandReply::error(std::string(WAIT_FOR_CURRENT_ACQUISITION))) << state;
    // The descriptor kinds are judged by the source operation alone.
    EXPECT_TRUE(d.call("open_vhd_image", path_args(c + "fixed.vhd")).ok) << state;
  }
}

TEST(ImageOpenCmd, BadPathsAreRefusedUnopened) {
  TempDir tmp;
  // Opening a pipe for reading normally blocks until something writes to it. A command that opened
  // this path before checking the file type could hang the test instead of answering.
  ASSERT_EQ(::mkfifo((tmp / "pipe.img").c_str(), 0600), 0);
  std::ofstream(tmp / "notes.txt") << "text";
  std::ofstream(tmp / "noext") << "text";
  Driver d;
  const std::string unsupported =
      "Unsupported disk image type. Select RAW, .001, VHD, VHDX, VMDK, E01 or .kld.img.";
  // ".img" counts as a name without an extension, as std::filesystem reads it, so it is refused
  // like "noext". A path ending in a slash has no file name at all and gets the shorter text.
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/null", "Select a regular disk image file"},
      {tmp / "pipe.img", "Select a non-empty RAW image (.img, .raw, .dd, .bin)"},
      {tmp / "notes.txt", unsupported},
      {tmp / "noext", unsupported},
      {tmp / ".img", unsupported},
      {tmp.path.string() + "/", "Unsupported disk image type"},
  };
  for (const auto& [path, want] : cases) {
    // /dev/null has no extension, so open_disk_image would stop at the type. Sending it to
    // open_image lets it reach the check for a regular file.
    const std::string command = path.starts_with("/dev/") ? "open_image" : "open_disk_image";
    EXPECT_EQ(d.call(command, path_args(path)), CommandReply::error(want)) << path;
  }
  auto guard = lock_app(d.app());
  EXPECT_TRUE(d.app().sources.empty());
  EXPECT_FALSE(d.app().source_operation);
}

TEST(ImageOpenCmd, ACancelledE01PreparationRegistersNothingAndFreesItsDisk) {
  const std::string e01 = fixture("split", "containers/acquired.E01");
  ASSERT_TRUE(fs::exists(e01)) << e01;
  // How many topology questions a registration asks: the last one is made
  // with the disk reserved.
  int calls = 0;
  {
    GatedTopology counting;
    Driver d(&counting);
    ASSERT_TRUE(d.call("open_ewf_image", path_args(e01)).ok);
    // Read from a full successful registration on a Driver of its own, which is gone before the
    // tests below start. The number is used again as the position of the last question, so both
    // runs must ask the same questions.
    calls = counting.calls();
  }
  ASSERT_GT(calls, 0);
  auto backing = engine::open_ewf_backing_file(e01, engine::ScanControl::create());
  ASSERT_TRUE(backing) << backing.error();
  const engine::DiskSet disks = backing->stamp.disks;
  // Assigning an error destroys the opened image and what it holds. It was opened only to learn
  // its disk numbers and must not be in the way of the registrations below.
  backing = std::unexpected(std::string());
  ASSERT_FALSE(disks.empty());
  // The first question comes early in the preparation and the last with the disk already reserved,
  // so the cancel is tested both before there is a reservation and while one must be given back.
  for (int block_at : {1, calls}) {
    SCOPED_TRACE(block_at);
    GatedTopology gated(block_at);
    Driver d(&gated);
    std::optional<CommandReply> reply;
    std::thread t([&] { reply = d.call("open_ewf_image", path_args(e01)); });
    // The order is what makes this repeatable: wait until the command stands at the gate, cancel,
    // and only then let it go on. Releasing first could let the registration finish before the
    // cancel.
    gated.wait_blocked();
    ASSERT_TRUE(cancel_scan_body(d.app(), std::chrono::steady_clock::now()));
    gated.release();
    t.join();
    EXPECT_EQ(reply, CommandReply::error(std::string(SOURCE_VERIFICATION_CANCELLED)));
    auto guard = lock_app(d.app());
    EXPECT_TRUE(d.app().sources.empty());
    EXPECT_EQ(d.app().source_id_counter, 0u);
    EXPECT_FALSE(d.app().source_operation);
    EXPECT_FALSE(d.app().state.cache_busy);
    // Every disk of the image is free: another process locks it at once.
    for (std::uint32_t n : disks) {
      const std::string lock =
          kld::platform::default_disk_lock_folder() + "/" + kld::platform::disk_lock_file_name(n);
      // With -n flock fails at once instead of waiting, so a lock still held by this process shows
      // as a non-zero code. The Driver is still alive here, so the disk was freed by the cancelled
      // command and not by tearing the application down.
      auto [out, rc] = run("flock -n '" + lock + "' true");
      EXPECT_EQ(rc, 0) << lock;
    }
  }
}

}  // namespace
}  // namespace kld::app

namespace kld::app {
namespace {

// A mapped acquisition SourceSpec as the reopen leaves it: its map digest, no
// record.
engine::SourceSpec mapped_spec(int n) {
  engine::SourceSpec s;
  s.path = "/acquired/disk" + std::to_string(n) + ".kld.img";
  s.len = 1 << 20;
  s.disks = engine::DiskSet{9001};
  engine::Digest32 digest{};
  // The number is spread over two bytes of the digest: 128 gives 128 and 0, and 300 would give 44
  // and 1. The digests, like the paths, thus differ for all the numbers used here.
  digest[0] = static_cast<std::uint8_t>(n);
  digest[1] = static_cast<std::uint8_t>(n >> 8);
  s.mapped_acquisition_digest = digest;
  return s;
}

TEST(ImageOpenCmd, MappedSourcesStopAt128AndTheCounterAtItsEnd) {
  AppState app = app_state_new();
  for (int n = 0; n < 128; ++n) {
    // The function expects its caller to hold the lock. This state is known to no other thread, so
    // the test calls it without one.
    auto row = register_acquisition_source(*app, mapped_spec(n));
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->id, "acquisition-image-" + std::to_string(n + 1));
    EXPECT_EQ(row->filesystem, "Mapped acquisition");
  }
  // Numbers 0 to 127 fill the limit, so 128 is the 129th different image and the first to be
  // refused.
  EXPECT_EQ(register_acquisition_source(*app, mapped_spec(128)),
            std::unexpected(std::string(MAPPED_SOURCE_LIMIT)));
  // One of the 128 again: its own row, nothing added.
  auto again = register_acquisition_source(*app, mapped_spec(7));
  // Number 7 was the eighth to register, hence id 8. It is answered although the list is full, so
  // the search for an equal SourceSpec has to come before the limit check.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "acquisition-image-8");
  EXPECT_EQ(app->source_id_counter, 128u);
  EXPECT_EQ(app->sources.size(), 128u);

  AppState full = app_state_new();
  full->source_id_counter = UINT64_MAX;
  // Nothing is registered yet, so the limit plays no part here: the refusal comes from the counter
  // alone, which has no next value.
  EXPECT_EQ(register_acquisition_source(*full, mapped_spec(0)),
            std::unexpected(std::string(SOURCE_ID_EXHAUSTED)));
  EXPECT_TRUE(full->sources.empty());
}

}  // namespace
}  // namespace kld::app

namespace kld::app {
namespace {

TEST(ImageOpenCmd, TheSessionsDiskIsSharedAndAnotherHoldersIsRefused) {
  const std::string vhd = fixture("split", "containers/fixed.vhd");
  ASSERT_TRUE(fs::exists(vhd)) << vhd;
  auto backing = engine::open_vhd_backing_file(vhd, engine::ScanControl::create());
  ASSERT_TRUE(backing) << backing.error();
  engine::DiskSet disks = backing->stamp.disks;
  backing = std::unexpected(std::string());
  // With the numbers in ascending order, the first is the lowest; the refusal expected at the end
  // names that one.
  std::sort(disks.begin(), disks.end());
  auto held = engine::lock_physical_disk(disks, nullptr);
  ASSERT_TRUE(held) << held.error().message();

  // The session holds the disk: the image on it shares the hold.
  Driver session;
  {
    auto guard = lock_app(session.app());
    // The state gets a copy of the reservation while the test keeps its own, so the disk stays
    // reserved to the end of the test, also while the second application tries it.
    session.app().source_lease = *held;
  }
  const CommandReply shared = session.call("open_vhd_image", path_args(vhd));
  EXPECT_TRUE(shared.ok) << shared.text;

  // Anyone else's hold refuses it, and nothing is registered.
  Driver other;
  const CommandReply refused = other.call("open_vhd_image", path_args(vhd));
  EXPECT_EQ(refused, CommandReply::error(
                         engine::ReservationError::reserved_by_another(disks.front()).message()));
  auto guard = lock_app(other.app());
  EXPECT_TRUE(other.app().sources.empty());
}

}  // namespace
}  // namespace kld::app
