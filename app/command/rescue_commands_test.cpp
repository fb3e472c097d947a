// The rescue commands through the dispatcher: the lost-partition search of a
// disk made by sfdisk and mkfs (its MBR wiped) with its ticket and selection,
// and disk imaging onto a second disk of a fake topology, with the job's
// pause, resume and stop. Replies are read by python3's json.
#include "app/command/rescue_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "app/command/command_errors.h"
#include "app/command/program_commands.h"
#include "app/shell/acquisition_start.h"
#include "app/shell/source_registry.h"
#include "engine/sources/source_open.h"
#include "engine/sources/virtual_partition_source.h"
#include "platform/fake_topology_test_support.h"
#include "platform/temp_dir_test_support.h"

namespace kld::app {
namespace {

using kld::platform::testing::FakeDiskTopology;
using kld::platform::testing::TempDir;
using Entry = FakeDiskTopology::Entry;
using namespace std::chrono_literals;

// The fake topology reports this number for everything under the program's src folder. It comes
// back in the last test as the 41 of /dev/block/0:41, so a new value here means a new expected
// text there.
constexpr std::uint32_t SOURCE_DISK = 41;
// Has to differ from SOURCE_DISK: images written to dst are accepted only because the two folders
// answer with different disks.
constexpr std::uint32_t DESTINATION_DISK = 42;

// Without KLD_FIXTURES the path is relative, so it then depends on the folder the tests are
// started from.
std::string fixture_dir() {
  const char* dir = std::getenv("KLD_FIXTURES");
  return std::string(dir ? dir : "fixtures") + "/lostparts";
}

// What python3 prints for `script` run over the text (as sys.argv[1]'s file).
std::string python(const std::string& script, const std::string& text) {
  TempDir dir;
  const std::string input = dir / "in.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before python3 opens it.
  std::ofstream(input, std::ios::binary) << text;
  const std::string program = dir / "check.py";
  // Two lines go ahead of the caller's script, so each script starts with the parsed reply in doc.
  // json.load keeps the members in the order they were written, which is how scripts can check key
  // order.
  std::ofstream(program) << "import json, sys\ndoc = json.load(open(sys.argv[1]))\n" << script;
  std::string out;
  FILE* pipe = ::popen(("python3 '" + program + "' '" + input + "'").c_str(), "r");
  if (!pipe) return "popen failed";
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // pclose waits for python3 and returns its exit status. Text that is not JSON, or an assert in
  // the script that does not hold, ends it with a non-zero status and fails the test here,
  // whatever was printed before.
  EXPECT_EQ(::pclose(pipe), 0) << script << "\n" << text;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // All trailing newlines are gone by now: a printed "5 0\n" comes back as "5 0". A caller that
  // compares against text ending in a newline adds one itself.
  return out;
}

// The generator is seeded with a fixed number, so the same seed and length give the same bytes on
// each run. The cast keeps the low eight bits of every 32-bit value drawn.
void write_random(const std::string& path, std::size_t length, unsigned seed) {
  std::vector<char> bytes(length);
  std::mt19937 rng(seed);
  for (char& b : bytes) b = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(length));
}

// Reads the whole file into memory. A file that cannot be opened gives an empty vector rather than
// a failure, so one side of a comparison should be a file known to have content.
std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// The program's state, a topology with `src` on one disk, `dst` on another
// and `mem` in memory (the fixtures keep their real disk: a virtual
// partition's parent is proven against it), and the dispatcher with every
// body of this build.
class Program {
 public:
  // The topology is given only the paths of the three folders here; the folders themselves are
  // made in the body, before any command can look at them.
  explicit Program(RescueHooks hooks = {})
      : topology_({{root_ / "src", Entry::Answer::Disks, {SOURCE_DISK}},
                   {root_ / "dst", Entry::Answer::Disks, {DESTINATION_DISK}},
                   {root_ / "mem", Entry::Answer::Memory, {}}}),
        dispatcher_(CommandContext{app_, nullptr, nullptr, nullptr, &topology_}) {
    for (const char* d : {"src", "dst", "mem"}) std::filesystem::create_directory(root_ / d);
    // The order of these two calls matters: the rescue commands are wired last, so that the hooks
    // passed to this Program are the ones in force.
    wire_program_commands(dispatcher_);
    // The test's own hooks over the plain wiring.
    wire_rescue_commands(dispatcher_, std::move(hooks));
  }
  ~Program() {
    // Jobs of this program end before its folders go.
    wait_idle();
  }

  // The handle is shared with the jobs' own threads, so tests take lock_app before they read or
  // change a field through it.
  const AppState& app() const { return app_; }
  std::string dir(const std::string& name) const { return root_ / name; }

  // Turns the dispatcher's callback into a plain return value by blocking until the reply is
  // there. There is no time limit, so a command called this way must reply. The callback refers to
  // locals of this call, which stay alive because the call does not return before the reply.
  CommandReply call(std::string_view name, const std::string& args) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<CommandReply> got;
    // m is not held during the dispatch, so a reply given from inside dispatch_command itself can
    // take it without a deadlock.
    EXPECT_TRUE(dispatcher_.dispatch_command(name, args, [&](CommandReply r) {
      std::lock_guard lock(m);
      got = std::move(r);
      // Notified with m still held: the caller cannot wake, return and destroy cv while this call
      // is using it.
      cv.notify_all();
    }));
    std::unique_lock lock(m);
    // The predicate covers both a reply that came before this wait began and a wake-up without a
    // reply.
    cv.wait(lock, [&] { return got.has_value(); });
    return std::move(*got);
  }

  // Registers `spec` under the lock as the image opener would.
  std::string add_raw_image(const std::string& path) {
    // The file is opened before the lock is taken; only the registration needs it. An image that
    // does not open fails the test and gives an empty id.
    auto spec = engine::open_raw_image_file(path);
    EXPECT_TRUE(spec) << path;
    if (!spec) return {};
    auto guard = lock_app(*app_);
    return register_disk_image_source(*app_, std::move(*spec)).id;
  }
  // A registry row of any kind, as the listing would keep it.
  std::string add_source(const std::string& id, engine::SourceSpec spec) {
    auto guard = lock_app(*app_);
    // spec.image is read here, before the next line moves spec away. The total "0" and the kind
    // "image" are the same for every spec, disks and volumes included. An id already in the
    // registry is replaced.
    engine::Source row{id, id, "Disk image", "0", std::nullopt, "image", spec.image};
    app_->sources[id] = RegisteredSource{row, std::move(spec)};
    return id;
  }

  // The slot counts as free only when no operation control is set and the cache is not busy, both
  // read under one lock. It takes the lock itself, so tests call it outside their own guard
  // blocks.
  bool slot_free() {
    auto guard = lock_app(*app_);
    return app_->source_operation == nullptr && !app_->state.cache_busy;
  }
  bool report_kept() {
    auto guard = lock_app(*app_);
    return app_->partition_report.has_value();
  }
  // Polls for up to 3000 times 10 ms, about 30 seconds, and then returns without a word even if
  // the slot is still taken. A test that depends on a free slot checks slot_free afterwards.
  void wait_idle() {
    for (int i = 0; i < 3000 && !slot_free(); ++i) std::this_thread::sleep_for(10ms);
  }

 private:
  // The order of these members is a rule. They are built from the top down: root_ gives topology_
  // its paths, and dispatcher_ receives app_ and the address of topology_. They are destroyed from
  // the bottom up, so the folders go last.
  TempDir root_;
  AppState app_ = app_state_new();
  FakeDiskTopology topology_;
  Dispatcher dispatcher_;
};

// start is put in quotes here, but end is pasted as raw JSON: pass null, or a string with its own
// quotes, such as "\"1 \"". Nothing is escaped.
std::string find_args(const std::string& source, const std::string& depth,
                      const std::string& start = "0", const std::string& end = "null",
                      unsigned sector = 512) {
  return "{\"sourceId\":\"" + source + "\",\"sector\":" + std::to_string(sector) + ",\"depth\":\"" +
         depth + "\",\"start\":\"" + start + "\",\"end\":" + end + "}";
}

// The ticket travels as a JSON string and the index as a number, so a ticket such as "01" reaches
// the command exactly as written.
std::string select_args(const std::string& ticket, std::uint64_t index, bool live = false) {
  return "{\"ticket\":\"" + ticket + "\",\"index\":" + std::to_string(index) +
         ",\"acknowledgeConflict\":false,\"includeLive\":" + (live ? "true" : "false") + "}";
}

// Replies are compared whole, so a match proves both that the command failed and that its text is
// exact.
CommandReply refused(std::string_view text) { return CommandReply::error(std::string(text)); }

// ---------------------------------------------------------------------------
// Lost partitions

TEST(LostPartitionCmd, OnlyCanonicalDecimalOffsetsPass) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // 18446744073709551615 is 2^64-1, the largest value that passes; one more overflows, though it
  // has the same twenty digits. "1 ", "1e3" and "0x10" begin with valid digits: a parser that
  // stopped at the first odd character would return 1, 1 and 0, so the whole text has to be
  // consumed.
  const Case cases[] = {
      {"0", 0},
      {"1", 1},
      {"1048576", 1048576},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"00", std::nullopt},
      {"01", std::nullopt},
      {"+0", std::nullopt},
      {"+5", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1 ", std::nullopt},
      {" 1", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) {
    // The brackets make the empty text and the ones with spaces visible in a failure message.
    SCOPED_TRACE(std::string("[") + c.text + "]");
    const auto got = parse_partition_byte_offset(c.text);
    // Asks whether a value is expected, not whether it is non-zero, so the "0" case takes this
    // branch as well.
    if (c.value) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), INVALID_PARTITION_BYTE_OFFSET);
    }
  }
}

// Every refusal before the search leaves the slot free and a kept report in
// place; only the job's own refusals come after the claim.
TEST(LostPartitionCmd, RefusalsBeforeTheSearchTakeNothing) {
  Program p;
  const std::string raw = p.add_raw_image(fixture_dir() + "/wiped.img");
  // A spec for each kind of source the search refuses. The disk and the volume are not images at
  // all; the others follow below.
  engine::SourceSpec disk;
  disk.path = "/dev/sda";
  engine::SourceSpec volume = disk;
  volume.volume = true;
  engine::SourceSpec image;
  image.path = fixture_dir() + "/wiped.img";
  image.image = true;
  // Each copy has the path of the accepted raw image and gets exactly one descriptor, so that
  // descriptor alone can be the reason for the refusal.
  engine::SourceSpec vhd = image, split = image, ewf = image, vmdk = image, virt = image;
  vhd.vhd = std::make_shared<engine::VhdDescriptor>();
  split.split = std::make_shared<engine::SplitDescriptor>();
  ewf.ewf = std::make_shared<engine::EwfDescriptor>();
  vmdk.vmdk = std::make_shared<engine::VmdkDescriptor>();
  virt.virtual_partition = std::make_shared<engine::VirtualDescriptor>();
  const std::string need_raw(LOST_PARTITIONS_NEED_RAW_IMAGE);
  struct Case {
    std::string args;
    std::string text;
  };
  // The cases follow the order of the checks: depth, offsets, then the source. Depth names must
  // match in case, since "table" passes where "Table" does not. A given end obeys the same decimal
  // rule as start, while null is accepted for it.
  const std::vector<Case> cases = {
      {find_args(raw, "Aligned"), std::string(INVALID_PARTITION_SEARCH_DEPTH)},
      {find_args(raw, ""), std::string(INVALID_PARTITION_SEARCH_DEPTH)},
      {find_args(raw, "THOROUGH"), std::string(INVALID_PARTITION_SEARCH_DEPTH)},
      // Depth before everything else, the source included.
      {find_args("image-404", "Table", "00"), std::string(INVALID_PARTITION_SEARCH_DEPTH)},
      {find_args(raw, "table", "00"), std::string(INVALID_PARTITION_BYTE_OFFSET)},
      {find_args(raw, "table", "+0"), std::string(INVALID_PARTITION_BYTE_OFFSET)},
      {find_args(raw, "table", "-1"), std::string(INVALID_PARTITION_BYTE_OFFSET)},
      {find_args(raw, "table", ""), std::string(INVALID_PARTITION_BYTE_OFFSET)},
      {find_args(raw, "table", "0", "\"1 \""), std::string(INVALID_PARTITION_BYTE_OFFSET)},
      {find_args(raw, "table", "0", "\"18446744073709551616\""),
       std::string(INVALID_PARTITION_BYTE_OFFSET)},
      {find_args("image-404", "table"), std::string(SOURCE_NO_LONGER_AVAILABLE)},
      {find_args(p.add_source("physical-1", disk), "table"), need_raw},
      {find_args(p.add_source("volume-sda1", volume), "table"), need_raw},
      {find_args(p.add_source("vhd-image-7", vhd), "table"), need_raw},
      {find_args(p.add_source("split-image-8", split), "table"), need_raw},
      {find_args(p.add_source("ewf-image-9", ewf), "table"), need_raw},
      {find_args(p.add_source("vmdk-image-10", vmdk), "table"), need_raw},
      {find_args(p.add_source("virtual-image-11", virt), "table"), need_raw},
  };
  {
    // A report is planted by hand so that a refusal which dropped it would be noticed; without it
    // report_kept would be false from the beginning.
    auto guard = lock_app(*p.app());
    p.app()->partition_report.emplace();
    p.app()->partition_report->ticket = 9;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(p.call("find_lost_partitions", c.args), refused(c.text));
    EXPECT_TRUE(p.slot_free());
    EXPECT_TRUE(p.report_kept());
  }
  {
    auto guard = lock_app(*p.app());
    // Still zero after all the cases: none of these refusals drew a ticket.
    EXPECT_EQ(p.app()->partition_ticket_counter, 0u);
    // At the largest value there is no next ticket. The request must be refused, because wrapping
    // round would hand out numbers that earlier reports already had.
    p.app()->partition_ticket_counter = std::numeric_limits<std::uint64_t>::max();
  }
  EXPECT_EQ(p.call("find_lost_partitions", find_args(raw, "table")),
            refused(PARTITION_DISCOVERY_ID_EXHAUSTED));
  EXPECT_TRUE(p.report_kept());
}

TEST(LostPartitionCmd, SectorOutsideTheTwoGeometriesIsRefusedByTheJob) {
  Program p;
  const std::string raw = p.add_raw_image(fixture_dir() + "/wiped.img");
  // 512 and 4096 are the sizes that pass. The values here lie below, between and above them, so a
  // check for a mere range or for a power of two would let some through.
  for (unsigned sector : {1024u, 0u, 2048u, 8192u}) {
    SCOPED_TRACE(sector);
    EXPECT_EQ(p.call("find_lost_partitions", find_args(raw, "table", "0", "null", sector)),
              refused(UNSUPPORTED_SECTOR_GEOMETRY));
    EXPECT_TRUE(p.slot_free());
  }
  // The slot is free indeed: a search of a valid geometry runs, with the
  // ticket after the refused ones (each accepted request takes one).
  const CommandReply ok =
      p.call("find_lost_partitions", find_args(raw, "table", "0", "null", 4096));
  ASSERT_TRUE(ok.ok) << ok.text;
  // The four refused requests took tickets 1 to 4, which makes this one 5. A table search does not
  // step through the image, and its stride is reported as 0.
  EXPECT_EQ(python("print(doc['ticket'], doc['stride'])", ok.text), "5 0");
}

// The keys of the report and of every row, ascending, and the rows of a
// thorough and an aligned search against the layout sfdisk wrote.
TEST(LostPartitionCmd, ReportOfTheWipedDisk) {
  Program p;
  const std::string raw = p.add_raw_image(fixture_dir() + "/wiped.img");
  std::ifstream layout_file(fixture_dir() + "/layout.txt");
  std::string layout, name;
  std::uint64_t start = 0, sectors = 0;
  std::string aligned;
  // Each line of the layout is a name, a start and a length, the last two in 512-byte sectors. The
  // loop ends at the first line that does not fit this form.
  while (layout_file >> name >> start >> sectors) {
    // The report counts in bytes: a start at sector 2048 is expected as 1048576.
    layout += std::to_string(start * 512) + " " + std::to_string(sectors * 512) + "\n";
    // 2048 sectors of 512 bytes are the 1048576 bytes of the aligned stride. A volume at sector
    // 4096 is therefore expected from both searches, one at sector 4097 from the thorough search
    // alone.
    if (start % 2048 == 0)
      aligned += std::to_string(start * 512) + " " + std::to_string(sectors * 512) + "\n";
  }
  // A missing or unreadable layout file would leave the expected list empty and the comparison
  // below without meaning.
  ASSERT_FALSE(layout.empty());
  // The script prints two checks of key order and count, then the report's head, then one line for
  // each row that can be opened. The rows are printed as they come, so the comparison also fixes
  // their order to that of the layout file.
  const char* rows =
      "print(list(doc) == sorted(doc) and len(doc) == 11)\n"
      "print(all(list(r) == sorted(r) and len(r) == 13 for r in doc['candidates']))\n"
      "print(doc['stop'], doc['ticket'], doc['scope_start'])\n"
      "for i, r in enumerate(doc['candidates']):\n"
      "    if r['can_open']:\n"
      "        assert r['index'] == i and r['relation'] == 'unlisted', r\n"
      "        print(r['start'], r['length'])\n";
  const CommandReply thorough = p.call("find_lost_partitions", find_args(raw, "thorough"));
  ASSERT_TRUE(thorough.ok) << thorough.text;
  // The newline that python() cut off is put back, because layout ends with one.
  EXPECT_EQ(python(rows, thorough.text) + "\n", "True\nTrue\ncomplete_scope 1 0\n" + layout);
  const CommandReply al = p.call("find_lost_partitions", find_args(raw, "aligned"));
  ASSERT_TRUE(al.ok) << al.text;
  EXPECT_EQ(python(rows, al.text) + "\n", "True\nTrue\ncomplete_scope 2 0\n" + aligned);
  EXPECT_EQ(python("print(doc['stride'])", al.text), "1048576");
  EXPECT_TRUE(p.report_kept());
  EXPECT_TRUE(p.slot_free());
}

TEST(LostPartitionCmd, TicketsSelectionAndTheReportsLife) {
  Program p;
  const std::string raw = p.add_raw_image(fixture_dir() + "/wiped.img");
  // Every call draws the next ticket, and the ticket numbers in the selections below simply count
  // these calls. A search added in the middle shifts all the later ones.
  auto search = [&] {
    const CommandReply r = p.call("find_lost_partitions", find_args(raw, "thorough"));
    EXPECT_TRUE(r.ok) << r.text;
    return r.text;
  };
  const std::string changed(PARTITION_REPORT_CHANGED);
  // The first openable candidate: index, start, length, file system.
  const char* first_open =
      "r = [r for r in doc['candidates'] if r['can_open']][0]\n"
      "print(r['index'], r['start'], r['length'], r['filesystem'], len(doc['candidates']))";
  std::istringstream first(python(first_open, search()));
  // count is the number of all candidates, not just those that can be opened, so it is also the
  // first index past the end. start and length stay text because they are only pasted into
  // expected strings.
  std::uint64_t index = 0, count = 0;
  std::string start, length, filesystem;
  first >> index >> start >> length >> filesystem >> count;

  // A ticket matches only as written, and never from an older report.
  for (const char* other : {"01", " 1", "1 ", "+1", "2", ""})
    EXPECT_EQ(p.call("select_lost_partition", select_args(other, index)), refused(changed));
  search();  // ticket 2 drops report 1
  EXPECT_EQ(p.call("select_lost_partition", select_args("1", index)), refused(changed));

  // Busy: refused, and the report stays for the next try.
  {
    auto guard = lock_app(*p.app());
    // Stands for a candidate read in progress. No real read is running that would lower it again,
    // so the test sets it back to 0 itself.
    p.app()->candidate_reads = 1;
  }
  EXPECT_EQ(p.call("select_lost_partition", select_args("2", index)),
            refused(WAIT_FOR_CURRENT_OPERATION));
  EXPECT_TRUE(p.report_kept());
  {
    auto guard = lock_app(*p.app());
    p.app()->candidate_reads = 0;
  }
  const CommandReply row = p.call("select_lost_partition", select_args("2", index));
  ASSERT_TRUE(row.ok) << row.text;
  // The name is built from the image's file name, the volume's start and length in bytes, and an
  // ending that goes with includeLive being false, which select_args sends unless told otherwise.
  const std::string expected_name =
      "wiped.img [virtual " + start + "+" + length + "; deleted only]";
  // The keys are compared in the order written, which here is the row's own order and not
  // ascending as in the report. JSON null prints as None and true as True.
  EXPECT_EQ(python("print(list(doc)); print(doc['id'], doc['free'], doc['kind'], doc['image'], "
                   "doc['total']); print(doc['name']); print(doc['filesystem'])",
                   row.text),
            "['id', 'name', 'filesystem', 'total', 'free', 'kind', 'image']\n"
            "virtual-image-2 None image True " +
                length + "\n" + expected_name + "\n" + filesystem);
  EXPECT_TRUE(p.slot_free());
  // Used up by the selection.
  EXPECT_EQ(p.call("select_lost_partition", select_args("2", index)), refused(changed));
  EXPECT_FALSE(p.report_kept());

  // The same volume from a later search is the registered one.
  search();
  // The whole reply is equal to the first one, id included, so no second entry was made for the
  // same volume.
  EXPECT_EQ(p.call("select_lost_partition", select_args("3", index)), row);
  // An index past the candidates is refused, and the report is gone too.
  search();
  // count is the smallest index with no candidate. Unlike the busy refusal above, this one comes
  // after the report has been taken.
  EXPECT_EQ(p.call("select_lost_partition", select_args("4", count)),
            refused(engine::CANDIDATE_UNAVAILABLE));
  // Index 0 exists in that report, so this refusal can only mean that the report itself is gone.
  EXPECT_EQ(p.call("select_lost_partition", select_args("4", 0)), refused(changed));
  EXPECT_TRUE(p.slot_free());

  // A report of another scan session is stale; a source operation that
  // begins drops it.
  search();
  {
    auto guard = lock_app(*p.app());
    // The report remembers the session it was made in. Raising the number makes the fifth report
    // stale although its ticket still matches.
    ++p.app()->state.session;
  }
  EXPECT_EQ(p.call("select_lost_partition", select_args("5", index)), refused(changed));
  search();
  ASSERT_TRUE(p.report_kept());
  // Only the presence of some reply matters here, not whether the destination passes; what is
  // tested is that starting the check drops report 6.
  EXPECT_FALSE(p.call("check_acquisition_destination", "{\"sourceId\":\"" + raw + "\",\"path\":\"" +
                                                           p.dir("dst") +
                                                           "/x.kld.img\",\"resume\":false}")
                   .text.empty());
  EXPECT_FALSE(p.report_kept());
  EXPECT_EQ(p.call("select_lost_partition", select_args("6", index)), refused(changed));
}

// A stop on the source-operation control during a search answers the
// cancel, keeps no report and frees the slot.
TEST(LostPartitionCmd, StopDuringASearchKeepsNothing) {
  Program p;
  // A large sparse image: a thorough search runs until its read limit.
  const std::string big = p.dir("src") + "/sparse.img";
  {
    std::ofstream(big, std::ios::binary).put('\0');
    // 64 GiB, or 128 times SEARCH_READ_LIMIT, with almost nothing allocated on disk. The ull
    // suffix is needed because 64 shifted by 30 does not fit an int.
    std::filesystem::resize_file(big, 64ull << 30);
  }
  const std::string raw = p.add_raw_image(big);
  // The stop has to come from a second thread, since call() blocks this one until the search has
  // replied. It looks for the operation once a millisecond, up to 20000 times.
  std::thread stopper([&] {
    for (int i = 0; i < 20000; ++i) {
      {
        // The guard lives in its own block, so the lock is released before each sleep and the
        // search can get it to claim the slot.
        auto guard = lock_app(*p.app());
        if (p.app()->source_operation) {
          p.app()->source_operation->request_stop();
          return;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const CommandReply r = p.call("find_lost_partitions", find_args(raw, "thorough"));
  // The thread uses p by reference and must have ended before p can go.
  stopper.join();
  EXPECT_EQ(r, refused("Source verification cancelled"));
  EXPECT_FALSE(p.report_kept());
  EXPECT_TRUE(p.slot_free());
  // And the next one runs.
  const CommandReply again = p.call("find_lost_partitions", find_args(raw, "table"));
  // The stop belonged to the control of the first search; had it been carried over, this one would
  // be cancelled as well.
  EXPECT_TRUE(again.ok) << again.text;
}

// ---------------------------------------------------------------------------
// Acquisition

std::string member_text(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\":";
  const auto at = json.find(marker);
  if (at == std::string::npos) return "<none>";
  const auto from = at + marker.size();
  if (json.compare(from, 4, "null") == 0) return "null";
  // For {"state":"running"} the marker starts at 1 and is 8 long, so from is 9, the opening quote.
  // The search from 10 finds the closing quote at 17, and the 7 characters from 10 are returned.
  const auto end = json.find('"', from + 1);
  return json.substr(from + 1, end - from - 1);
}

std::string start_args(const std::string& source, const std::string& path, bool resume,
                       bool retry = true) {
  return "{\"sourceId\":\"" + source + "\",\"path\":\"" + path +
         "\",\"resume\":" + (resume ? "true" : "false") +
         ",\"retry\":" + (retry ? "true" : "false") + "}";
}

std::string status_args(const std::string& ticket) { return "{\"ticket\":\"" + ticket + "\"}"; }

// Polls the job until it has ended; its last status.
std::string wait_for_end(Program& p, const std::string& ticket) {
  std::string status;
  // Polls 6000 times with 10 ms between, so a little over a minute. If the job is still going
  // then, the last status is returned as it is and the caller's check of the state fails.
  for (int i = 0; i < 6000; ++i) {
    const CommandReply r = p.call("acquisition_status", status_args(ticket));
    EXPECT_TRUE(r.ok) << r.text;
    status = r.text;
    const std::string state = member_text(status, "state");
    if (state == "finished" || state == "failed" || state == "cancelled") break;
    std::this_thread::sleep_for(10ms);
  }
  // The end of the job can show in its status while the slot is still taken. Waiting here keeps
  // the next start from being refused as busy.
  p.wait_idle();
  return status;
}

TEST(AcquisitionCmd, ControlInEveryJobState) {
  struct Case {
    const char* state;
    const char* action;
    std::optional<const char*> refusal;  // none: null and the new state
    const char* after;
    engine::RunState control_after;
  };
  using engine::RunState;
  // The two texts are written out again instead of taken from the header, so a change of wording
  // there fails this test.
  const char* invalid = "Invalid acquisition control";
  const char* gone = "Acquisition is no longer running";
  // The rules in the table: stop is taken in every state before the end, and a second stop changes
  // nothing; pause works only from running and resume only from paused; action names must match in
  // case. A refused action leaves both the job's state and its control as they were.
  const Case cases[] = {
      {"verifying", "stop", std::nullopt, "stopping", RunState::Cancelled},
      {"verifying", "pause", invalid, "verifying", RunState::Running},
      {"verifying", "resume", invalid, "verifying", RunState::Running},
      {"running", "stop", std::nullopt, "stopping", RunState::Cancelled},
      {"running", "pause", std::nullopt, "paused", RunState::Paused},
      {"running", "resume", invalid, "running", RunState::Running},
      {"running", "Pause", invalid, "running", RunState::Running},
      {"running", "", invalid, "running", RunState::Running},
      {"running", "cancel", invalid, "running", RunState::Running},
      {"paused", "resume", std::nullopt, "running", RunState::Running},
      {"paused", "pause", invalid, "paused", RunState::Paused},
      {"paused", "Resume", invalid, "paused", RunState::Paused},
      {"paused", "stop", std::nullopt, "stopping", RunState::Cancelled},
      {"stopping", "stop", std::nullopt, "stopping", RunState::Cancelled},
      {"stopping", "pause", invalid, "stopping", RunState::Cancelled},
      {"stopping", "resume", invalid, "stopping", RunState::Cancelled},
      {"finished", "stop", gone, "finished", RunState::Running},
      {"failed", "pause", gone, "failed", RunState::Running},
      {"cancelled", "resume", gone, "cancelled", RunState::Running},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.action);
    Program p;
    engine::ScanControlPtr control;
    {
      auto guard = lock_app(*p.app());
      // Fills the source-operation slot and returns the same control that the job receives below.
      // Slot and job must share it, or every action would be refused as belonging to another job.
      control = *engine::new_source_operation(p.app()->source_operation);
      // The state text in the job and the state of the control are separate records, so the
      // control is brought in line with the text by hand.
      if (std::string_view(c.state) == "paused") control->pause();
      if (std::string_view(c.state) == "stopping") control->request_stop();
      AcquisitionJob job{AcquisitionStatus{"3", "/x.kld.img", c.state, std::nullopt, "", {}},
                         control};
      p.app()->acquisition_job = std::move(job);
    }
    const std::string args = std::string("{\"ticket\":\"3\",\"action\":\"") + c.action + "\"}";
    const CommandReply got = p.call("control_acquisition", args);
    EXPECT_EQ(got, c.refusal ? refused(*c.refusal) : CommandReply::value("null"));
    EXPECT_EQ(member_text(p.call("acquisition_status", status_args("3")).text, "state"), c.after);
    EXPECT_EQ(control->state(), c.control_after);
    // Another ticket, or a control that is no longer the running
    // operation's, names another job.
    EXPECT_EQ(p.call("control_acquisition", R"({"ticket":"03","action":"stop"})"),
              refused(ACQUISITION_JOB_CHANGED));
    auto set_slot = [&](engine::ScanControlPtr slot) {
      auto guard = lock_app(*p.app());
      p.app()->source_operation = std::move(slot);
    };
    // A fresh control in the slot while the job still holds the old one: the ticket matches, but
    // the running operation is no longer this job's.
    set_slot(engine::ScanControl::create());
    // Cases of ended jobs are left out of this check. The string_view makes this a comparison of
    // text; two const char pointers would compare addresses.
    if (!c.refusal || std::string_view(*c.refusal) == invalid) {
      EXPECT_EQ(p.call("control_acquisition", R"({"ticket":"3","action":"stop"})"),
                refused(ACQUISITION_JOB_CHANGED));
    }
    // Nothing else would ever clear the planted control, and the destructor's wait_idle would
    // spend its full 30 seconds on each case.
    set_slot(nullptr);
  }
}

TEST(AcquisitionCmd, DestinationCheck) {
  Program p;
  const std::string src = p.dir("src") + "/src.img";
  write_random(src, 4 << 20, 1);
  const std::string raw = p.add_raw_image(src);
  // This spec has the same file as the raw image, so the refusal comes from the descriptor and not
  // from the path.
  engine::SourceSpec vhd;
  vhd.path = src;
  vhd.image = true;
  vhd.vhd = std::make_shared<engine::VhdDescriptor>();
  const std::string vhd_id = p.add_source("vhd-image-9", vhd);
  auto check = [&](const std::string& source, const std::string& path, bool resume) {
    return p.call("check_acquisition_destination",
                  "{\"sourceId\":\"" + source + "\",\"path\":\"" + path +
                      "\",\"resume\":" + (resume ? "true" : "false") + "}");
  };
  const std::string image = p.dir("dst") + "/disk.kld.img";
  const CommandReply ok = check(raw, image, false);
  ASSERT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(python("print(list(doc)); print(doc['map']); print(int(doc['free']) > 0)", ok.text),
            "['free', 'map']\n" + image + ".kldmap\nTrue");
  const std::string different(engine::DIFFERENT_DISK_TEXT);
  struct Case {
    std::string source, path;
    bool resume;
    std::string text;  // empty: answered
  };
  // One image without its map and one map without its image: either alone is enough to refuse a
  // new image under that name.
  std::ofstream(p.dir("dst") + "/old.kld.img") << "x";
  std::ofstream(p.dir("dst") + "/lone.kld.img.kldmap") << "x";
  // Memory-backed folders are refused with the same text as the source's own disk. Resuming onto
  // old.kld.img passes although the file holds a single byte, so this check does not judge what is
  // in the image.
  const std::vector<Case> cases = {
      {raw, p.dir("src") + "/beside.kld.img", false, different},
      {raw, p.dir("mem") + "/ram.kld.img", false, different},
      {raw, p.dir("dst") + "/old.kld.img", false, std::string(engine::EXISTING_ACQUISITION_TEXT)},
      {raw, p.dir("dst") + "/lone.kld.img", false, std::string(engine::EXISTING_ACQUISITION_TEXT)},
      {raw, p.dir("dst") + "/old.kld.img", true, ""},
      {raw, p.dir("dst") + "/disk.img", false, ""},  // refused: not a .kld.img name
      {vhd_id, image, false, std::string(engine::UNSUPPORTED_SOURCE_TEXT)},
      {"image-404", image, false, std::string(SOURCE_NO_LONGER_AVAILABLE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const CommandReply r = check(c.source, c.path, c.resume);
    // This name has to be tested first: its text is empty too, and the next branch would take it
    // for a case that should be answered.
    if (c.path.ends_with("/disk.img")) {
      EXPECT_FALSE(r.ok);
    } else if (c.text.empty()) {
      ASSERT_TRUE(r.ok) << r.text;
      EXPECT_EQ(python("print(doc['map'])", r.text), c.path + ".kldmap");
    } else {
      EXPECT_EQ(r, refused(c.text));
    }
    EXPECT_TRUE(p.slot_free());
  }
  // A check made nothing.
  EXPECT_FALSE(std::filesystem::exists(image));
  EXPECT_FALSE(std::filesystem::exists(image + ".kldmap"));
}

// A layer over the source that reads slowly where asked, and notes the
// image's size and allocated bytes at the first read after the image exists.
struct ReadWatch {
  // Set by the test once the Program exists, because the path lies in that Program's folder, and
  // before the job starts, because the job's reads use it.
  std::string image;
  // Atomic because the test's thread changes it while the run's reads use it.
  std::atomic<int> delay_ms{0};
  std::mutex m;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> first;  // size, allocated
};

// Everything except read_at is passed straight through, so the run sees the identity, length and
// geometry of the real source.
class WatchedSource final : public zephrin::block::BlockSource {
 public:
  WatchedSource(zephrin::block::SharedSource inner, std::shared_ptr<ReadWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  kld::base::Uuid id() const override { return inner_->id(); }
  std::uint64_t len() const override { return inner_->len(); }
  const zephrin::block::BlockGeometry& geometry() const override { return inner_->geometry(); }
  std::string description() const override { return inner_->description(); }
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override {
    {
      std::lock_guard lock(watch_->m);
      struct stat st {};
      // stat fails as long as the image does not exist, which leaves first empty for a later read
      // to fill; once filled it is never replaced. st_blocks counts units of 512 bytes whatever
      // the file system's block size is.
      if (!watch_->first && ::stat(watch_->image.c_str(), &st) == 0)
        watch_->first = {static_cast<std::uint64_t>(st.st_size),
                         static_cast<std::uint64_t>(st.st_blocks) * 512};
    }
    // The sleep comes after the lock's block, so a slow read does not keep others waiting for m.
    std::this_thread::sleep_for(std::chrono::milliseconds(watch_->delay_ms.load()));
    return inner_->read_at(offset, buf);
  }

 private:
  zephrin::block::SharedSource inner_;
  std::shared_ptr<ReadWatch> watch_;
};

RescueHooks watching(const std::shared_ptr<ReadWatch>& watch,
                     std::function<void(engine::AcquisitionEnvironment&)> more = {}) {
  // The hook keeps its own shares of watch and of more, so both live as long as the dispatcher
  // needs them.
  return RescueHooks{[watch, more](engine::AcquisitionEnvironment& env) {
    env.wrap_source = [watch](zephrin::block::SharedSource s) -> zephrin::block::SharedSource {
      return std::make_shared<WatchedSource>(std::move(s), watch);
    };
    // Runs after the wrapper is set, so a test can add its own settings or replace the wrapper.
    if (more) more(env);
  }};
}

// A new image is reserved whole before its first block is read; a file
// system that cannot reserve gets a sparse image; either way the run ends
// "complete" with the source's bytes.
TEST(AcquisitionCmd, NewImageIsReservedBeforeTheFirstRead) {
  constexpr std::uint64_t LENGTH = 24 << 20;
  for (const bool supported : {true, false}) {
    SCOPED_TRACE(supported);
    auto watch = std::make_shared<ReadWatch>();
    Program p(watching(watch, [supported](engine::AcquisitionEnvironment& env) {
      // The hook returns the error number itself rather than -1 with errno. This stands for a file
      // system without reservation; the other round needs a temporary folder whose file system
      // does support it.
      if (!supported) env.allocate = [](int, std::uint64_t) { return EOPNOTSUPP; };
    }));
    const std::string src = p.dir("src") + "/src.img";
    write_random(src, LENGTH, 2);
    const std::string raw = p.add_raw_image(src);
    const std::string image = p.dir("dst") + "/disk.kld.img";
    watch->image = image;
    const CommandReply started = p.call("start_acquisition", start_args(raw, image, false));
    // The reply is the job's ticket as a JSON string and comes before the run has ended. What goes
    // wrong in the run is therefore found in the status, not in this reply.
    ASSERT_EQ(started, CommandReply::value("\"1\""));
    const std::string status = wait_for_end(p, "1");
    EXPECT_EQ(member_text(status, "state"), "finished") << status;
    EXPECT_EQ(member_text(status, "stop"), "complete");
    ASSERT_TRUE(watch->first);
    EXPECT_EQ(watch->first->first, LENGTH);
    // Both rounds show the full 25165824 bytes as size at the first read, so only the allocated
    // bytes tell them apart: at least all of it when reserved, and under half, 12582912, when
    // sparse.
    if (supported)
      EXPECT_GE(watch->first->second, LENGTH);
    else
      EXPECT_LT(watch->first->second, LENGTH / 2);
    EXPECT_EQ(file_bytes(image), file_bytes(src));
  }
}

TEST(AcquisitionCmd, FreeSpaceAroundTheMapReserve) {
  constexpr std::uint64_t LENGTH = 4 << 20;
  // The limit is inclusive: free space of exactly the length plus the map reserve is enough, and
  // one byte less is refused.
  for (const std::int64_t delta : {0, -1, 1}) {
    SCOPED_TRACE(delta);
    auto watch = std::make_shared<ReadWatch>();
    Program p(watching(watch, [delta](engine::AcquisitionEnvironment& env) {
      // The sum is unsigned, so a delta of -1 is converted to 2^64-1 and wraps round to one byte
      // below the limit, as intended.
      env.free_space = [delta](const engine::AcquisitionOutput&) {
        return std::expected<std::uint64_t, std::string>(LENGTH + engine::MAP_SPACE_RESERVE +
                                                         delta);
      };
    }));
    const std::string src = p.dir("src") + "/src.img";
    write_random(src, LENGTH, 3);
    const std::string raw = p.add_raw_image(src);
    const std::string image = p.dir("dst") + "/disk.kld.img";
    ASSERT_EQ(p.call("start_acquisition", start_args(raw, image, false)),
              CommandReply::value("\"1\""));
    const std::string status = wait_for_end(p, "1");
    if (delta < 0) {
      EXPECT_EQ(member_text(status, "state"), "failed");
      EXPECT_EQ(member_text(status, "error"), engine::NEW_SPACE_TEXT);
      // Refused before any file was made.
      EXPECT_FALSE(std::filesystem::exists(image));
      EXPECT_FALSE(std::filesystem::exists(image + ".kldmap"));
    } else {
      EXPECT_EQ(member_text(status, "stop"), "complete") << status;
    }
  }
}

// Pause, resume and stop of a running job; the stopped image resumes to the
// source's bytes; a resume of a complete image ends at once and writes
// nothing; old tickets name no job; an ended job takes no control.
TEST(AcquisitionCmd, PauseStopResumeAndTheEndedJob) {
  constexpr std::uint64_t LENGTH = 40 << 20;  // five blocks
  auto watch = std::make_shared<ReadWatch>();
  // Five blocks with 150 ms for each read take around 0.75 seconds if a block is one read, which
  // leaves time to pause and stop before the image is complete.
  watch->delay_ms = 150;
  Program p(watching(watch));
  const std::string src = p.dir("src") + "/src.img";
  write_random(src, LENGTH, 4);
  const std::string raw = p.add_raw_image(src);
  const std::string image = p.dir("dst") + "/disk.kld.img";
  watch->image = image;
  auto control = [&](const std::string& ticket, const std::string& action) {
    return p.call("control_acquisition",
                  "{\"ticket\":\"" + ticket + "\",\"action\":\"" + action + "\"}");
  };
  auto state = [&](const std::string& ticket) {
    return member_text(p.call("acquisition_status", status_args(ticket)).text, "state");
  };
  ASSERT_EQ(p.call("start_acquisition", start_args(raw, image, false)),
            CommandReply::value("\"1\""));
  // Busy while it runs.
  EXPECT_EQ(p.call("start_acquisition", start_args(raw, image, false)),
            refused(WAIT_FOR_CURRENT_OPERATION));
  // A pause is refused while the job is still verifying, so the test first waits for that to pass,
  // up to about 10 seconds.
  for (int i = 0; i < 2000 && state("1") == "verifying"; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(state("1"), "running");
  EXPECT_EQ(control("1", "pause"), CommandReply::value("null"));
  EXPECT_EQ(state("1"), "paused");
  // Twice the delay of a read, so a read that was under way when the pause came has finished and
  // reported before the state is checked again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(state("1"), "paused");  // progress reports leave a pause alone
  EXPECT_EQ(control("1", "resume"), CommandReply::value("null"));
  EXPECT_EQ(state("1"), "running");
  EXPECT_EQ(control("1", "stop"), CommandReply::value("null"));
  const std::string stopped = wait_for_end(p, "1");
  // A job stopped by the user ends in the state finished; it is the stop member that says
  // cancelled.
  EXPECT_EQ(member_text(stopped, "state"), "finished") << stopped;
  EXPECT_EQ(member_text(stopped, "stop"), "cancelled");
  // rescued must be below total here. If the run had completed before the stop, the resume below
  // would have nothing left to prove.
  EXPECT_EQ(python("p = doc['progress']; print(list(p) == sorted(p), len(p), int(p['rescued']) < "
                   "int(p['total']))",
                   stopped),
            "True 11 True");
  EXPECT_EQ(control("1", "stop"), refused(ACQUISITION_NO_LONGER_RUNNING));
  // The image has its full length from the start, so its size says nothing about how much was
  // rescued; that is in the map and the progress.
  EXPECT_EQ(std::filesystem::file_size(image), LENGTH);

  watch->delay_ms = 0;
  ASSERT_EQ(p.call("start_acquisition", start_args(raw, image, true)),
            CommandReply::value("\"2\""));
  const std::string resumed = wait_for_end(p, "2");
  EXPECT_EQ(member_text(resumed, "stop"), "complete") << resumed;
  EXPECT_EQ(file_bytes(image), file_bytes(src));
  EXPECT_EQ(p.call("acquisition_status", status_args("1")), refused(ACQUISITION_JOB_CHANGED));
  EXPECT_EQ(control("1", "stop"), refused(ACQUISITION_JOB_CHANGED));

  // Complete already: ends at once, and neither file changes.
  const auto map_before = file_bytes(image + ".kldmap");
  // Size and allocated blocks are noted before the resume, so that growth of the file, or holes
  // being filled, would show afterwards.
  struct stat before {};
  ASSERT_EQ(::stat(image.c_str(), &before), 0);
  ASSERT_EQ(p.call("start_acquisition", start_args(raw, image, true)),
            CommandReply::value("\"3\""));
  const std::string again = wait_for_end(p, "3");
  EXPECT_EQ(member_text(again, "stop"), "complete") << again;
  EXPECT_EQ(file_bytes(image + ".kldmap"), map_before);
  struct stat after {};
  ASSERT_EQ(::stat(image.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_blocks, before.st_blocks);
  EXPECT_EQ(file_bytes(image), file_bytes(src));
  // A new image under a taken name is refused by the run.
  ASSERT_EQ(p.call("start_acquisition", start_args(raw, image, false)),
            CommandReply::value("\"4\""));
  // The start itself is accepted and takes ticket 4. The existing files are found only by the run,
  // so the refusal arrives as a failed job.
  const std::string taken = wait_for_end(p, "4");
  EXPECT_EQ(member_text(taken, "state"), "failed");
  EXPECT_EQ(member_text(taken, "error"), engine::EXISTING_ACQUISITION_TEXT);
}

TEST(AcquisitionCmd, StartRefusals) {
  Program p;
  engine::SourceSpec vhd;
  vhd.path = "/x.vhd";
  vhd.image = true;
  vhd.vhd = std::make_shared<engine::VhdDescriptor>();
  const std::string vhd_id = p.add_source("vhd-image-1", vhd);
  const std::string src = p.dir("src") + "/src.img";
  write_random(src, 1 << 20, 5);
  const std::string raw = p.add_raw_image(src);
  const std::string image = p.dir("dst") + "/disk.kld.img";
  // These two refusals, and the one for the used-up counter, are answers to the command itself,
  // with no job or ticket made. The last one in this test is different: it takes a ticket and
  // fails in the run.
  EXPECT_EQ(p.call("start_acquisition", start_args("image-404", image, false)),
            refused(SOURCE_NO_LONGER_AVAILABLE));
  EXPECT_EQ(p.call("start_acquisition", start_args(vhd_id, image, false)),
            refused(engine::UNSUPPORTED_SOURCE_TEXT));
  {
    auto guard = lock_app(*p.app());
    p.app()->acquisition_ticket_counter = std::numeric_limits<std::uint64_t>::max();
  }
  EXPECT_EQ(p.call("start_acquisition", start_args(raw, image, false)),
            refused(ACQUISITION_ID_EXHAUSTED));
  EXPECT_TRUE(p.slot_free());
  {
    auto guard = lock_app(*p.app());
    // Back to zero, so that the next start is accepted and draws ticket 1.
    p.app()->acquisition_ticket_counter = 0;
  }
  // On the source's own disk: refused by the run, the slot freed.
  ASSERT_EQ(p.call("start_acquisition", start_args(raw, p.dir("src") + "/own.kld.img", false)),
            CommandReply::value("\"1\""));
  const std::string status = wait_for_end(p, "1");
  EXPECT_EQ(member_text(status, "state"), "failed");
  EXPECT_EQ(member_text(status, "error"), engine::DIFFERENT_DISK_TEXT);
  EXPECT_TRUE(p.slot_free());
}

// A user scans a failing disk first, then images it: the session's own hold
// on the source's disk serves the imaging, which is never refused as if
// another program held that disk; anyone else still finds the disk taken.
TEST(AcquisitionCmd, AJustScannedSourceIsImagedUnderTheSessionsHold) {
  constexpr std::uint64_t LENGTH = 12 << 20;
  Program p;
  const std::string src = p.dir("src") + "/src.img";
  write_random(src, LENGTH, 6);
  const std::string raw = p.add_raw_image(src);
  ASSERT_EQ(p.call("start_scan", "{\"sourceId\":\"" + raw + "\",\"mode\":\"quick\"}").ok, true);
  // Two signs are checked under one lock, the scan's control and the state text, and the scan
  // counts as ended only when both are clear.
  auto scanning = [&] {
    auto guard = lock_app(*p.app());
    return p.app()->scan_control != nullptr || p.app()->state.state == "scanning";
  };
  for (int i = 0; i < 3000 && scanning(); ++i) std::this_thread::sleep_for(10ms);
  {
    auto guard = lock_app(*p.app());
    // Random bytes hold no volume: the scan ends, its hold on the disk stays.
    ASSERT_NE(p.app()->state.phase, "opening") << p.app()->state.message;
    // The hold outlives the scan. It is checked before imaging begins, since without it the run
    // would succeed for lack of any competing hold and show nothing.
    ASSERT_TRUE(p.app()->source_lease);
    EXPECT_TRUE(p.app()->source_lease->holds_disk(SOURCE_DISK));
  }
  const std::string image = p.dir("dst") + "/disk.kld.img";
  ASSERT_EQ(p.call("start_acquisition", start_args(raw, image, false)),
            CommandReply::value("\"1\""));
  const std::string status = wait_for_end(p, "1");
  EXPECT_EQ(member_text(status, "state"), "finished") << status;
  EXPECT_EQ(member_text(status, "stop"), "complete") << status;
  EXPECT_EQ(file_bytes(image), file_bytes(src));
  // The session still holds the disk: a reservation made without that hold
  // is refused, naming the disk by its device.
  const std::vector<std::uint32_t> source_disk{SOURCE_DISK};
  // The null second argument means that no existing hold is presented, so this request is treated
  // like one from outside the session.
  auto other = engine::lock_physical_disk(source_disk, nullptr);
  ASSERT_FALSE(other);
  // The whole text is compared, and its 41 is SOURCE_DISK.
  EXPECT_EQ(other.error().message(),
            "Physical disk /dev/block/0:41 is reserved by another Keldara session or output "
            "operation. Choose another disk or close that session.");
}

}  // namespace
}  // namespace kld::app
