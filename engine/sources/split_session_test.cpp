// Split RAW sets made by split(1) and truncate: the inventory's naming and
// size rules, registration under the exact reservation, and the opens and
// re-verifications that must find a touched, edited or replaced segment.
#include "engine/sources/split_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/source_records/source_checks.h"
#include "engine/sources/image_sources_test_support.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/prepare_source.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/source_file_test_support.h"
#include "platform/fake_topology_test_support.h"
#include "zephrin/block/read.h"

namespace kld::engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using kld::platform::testing::FakeDiskTopology;

// r.img.001 ... of the given sizes (patterned bytes, each segment its own).
std::string make_set(const ScratchDir& d, std::initializer_list<std::size_t> sizes,
                     const std::string& stem = "r.img") {
  // Raised before use, so the first segment is .001 and its fill argument is 'b'; the second gets
  // .002 and 'c'.
  char n = 0;
  for (std::size_t size : sizes) {
    ++n;
    char name[16];
    std::snprintf(name, sizeof name, ".%03d", n);
    d.file("set/" + stem + name, size, static_cast<char>('a' + n));
  }
  return d / ("set/" + stem + ".001");
}

// Reduces the result to "ok" or the error text, so that the tests can compare whole messages.
std::string inventory(const std::string& first, int count,
                      std::optional<std::uint64_t> expected = std::nullopt) {
  return outcome(
      check_split_raw_segments(first, static_cast<std::uint16_t>(count), expected, nullptr));
}

TEST(SplitRawInventory, CountAndSizeRules) {
  ScratchDir d;
  const std::string first = make_set(d, {8192, 8192, 4096});
  // 1 and 1000 lie just outside the accepted range of 2 to 999. The set on disk has three
  // segments, but the text names the range and not a missing file.
  EXPECT_EQ(inventory(first, 1), "Split RAW requires an expected segment count of 2\u2013999");
  EXPECT_EQ(inventory(first, 1000), "Split RAW requires an expected segment count of 2\u2013999");
  EXPECT_EQ(inventory(first, 3, 0), "Invalid expected Split RAW logical size");
  // 1000 is 512 + 488, so it is no whole number of sectors and gets the same answer as zero.
  EXPECT_EQ(inventory(first, 3, 1000), "Invalid expected Split RAW logical size");
  // 8192 is a well-formed size but not the sum of the segments, 8192 + 8192 + 4096 = 20480, which
  // the next check accepts.
  EXPECT_EQ(inventory(first, 3, 8192),
            "Split RAW logical size differs from the expected acquisition size");
  EXPECT_EQ(inventory(first, 3, 20480), "ok");
  EXPECT_EQ(inventory(first, 3), "ok");
  // The file exists and belongs to the set; it is refused because a set has to be named by its
  // first segment.
  EXPECT_EQ(inventory(d / "set/r.img.002", 3),
            "Select the first numbered split RAW segment (.001)");
  EXPECT_EQ(inventory("/", 3), "Select a regular image backing file");

  // The first segment sets the length. A middle one may not differ from it and the last may not
  // exceed it, though the 4096 bytes accepted above show that the last may be shorter. Empty
  // segments and those of broken sectors, such as 1000 bytes, have a text of their own.
  const struct {
    std::initializer_list<std::size_t> sizes;
    const char* text;
  } sizes[] = {
      {{8192, 4096, 8192}, "Unexpected split RAW segment length: r.img.002"},
      {{8192, 8192, 16384}, "Unexpected split RAW segment length: r.img.003"},
      {{8192, 8192, 1000}, "Empty or unaligned split RAW segment: r.img.003"},
      {{8192, 0, 8192}, "Empty or unaligned split RAW segment: r.img.002"},
  };
  for (const auto& c : sizes) {
    // A new folder for each case, so no segment of the previous case stays beside the set.
    ScratchDir s;
    EXPECT_EQ(inventory(make_set(s, c.sizes), 3), c.text);
  }
}

// What lies beside the set decides: look-alikes are refused, strangers
// passed over.
TEST(SplitRawInventory, NamesBesideTheSet) {
  // The set has segments 001 to 003. Other spellings of a number and a stem differing only in case
  // are ambiguous, while 000 and 004 are well-formed numbers outside the count and therefore
  // unexpected.
  const struct {
    const char* extra;
    const char* text;
  } cases[] = {
      {"r.img.0003", "Ambiguous split RAW segment: r.img.0003"},
      {"r.img.02", "Ambiguous split RAW segment: r.img.02"},
      {"r.img.Ab", "Ambiguous split RAW segment: r.img.Ab"},
      {"R.IMG.002", "Ambiguous split RAW segment: R.IMG.002"},
      {"r.img.004", "Unexpected split RAW segment: r.img.004"},
      {"r.img.000", "Unexpected split RAW segment: r.img.000"},
      {"r.img.txt", "ok"},
      {"r.img.e01", "ok"},
      {"r.img.a1", "ok"},
      {"other.002", "ok"},
      {"r.img.", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    ScratchDir d;
    const std::string first = make_set(d, {4096, 4096, 4096});
    // One whole sector long, so the size gives no ground for a refusal and the name alone decides.
    d.file(std::string("set/") + c.extra, 512);
    EXPECT_EQ(inventory(first, 3), c.text);
  }
  ScratchDir d;
  const std::string first = make_set(d, {4096, 4096, 4096});
  // Leaves 001 and 003 in place, a gap in the middle rather than a short set.
  fs::remove(d / "set/r.img.002");
  EXPECT_EQ(inventory(first, 3), "Missing split RAW segment: r.img.002");
  // The stem's key is its full Unicode lower case: "Ä" and "ä" are one key.
  ScratchDir u;
  const std::string upper = make_set(u, {4096, 4096}, "\xC3\x84");
  EXPECT_EQ(inventory(upper, 2), "ok");
  // Number 003 lies beyond the count of 2, yet the answer is ambiguous and not unexpected, because
  // the stem matches only after lower-casing.
  u.file("set/\xC3\xA4.003", 512);
  EXPECT_EQ(inventory(upper, 2), "Ambiguous split RAW segment: \xC3\xA4.003");
}

// Counts the volume lookups that reach it; the first `fail` of them fail.
class CountingTopology final : public DiskTopology {
 public:
  // With fail = 1 the first volume lookup fails and the second is passed on to the system; with 0
  // none is made to fail.
  explicit CountingTopology(int fail = 0) : fail_(fail) {}
  std::expected<kld::platform::PhysicalDisks, kld::platform::TopologyError> disks_of(
      int fd, std::string_view shown) const override {
    // Disk lookups are passed on uncounted; the tests reason about volume lookups only.
    return kld::platform::system_disk_topology().disks_of(fd, shown);
  }
  std::expected<std::string, kld::platform::TopologyError> volume_guid_of(
      int fd, std::string_view shown) const override {
    // Counts before comparing, so failed lookups are included in asked().
    if (++asked_ <= fail_) return std::unexpected(kld::platform::TopologyError::invalid());
    return kld::platform::system_disk_topology().volume_guid_of(fd, shown);
  }
  int asked() const { return asked_; }

 private:
  int fail_;
  // Mutable because the overridden lookups are const.
  mutable int asked_ = 0;
};

// One pass over the segments asks the volume of one device once, answers
// what the system answers, and keeps no failure: the next segment asks again.
TEST(SplitRawInventory, OnePassAsksEachVolumeOnce) {
  ScratchDir d;
  const std::string first = make_set(d, {4096, 4096, 4096});
  // Taken through the system topology as the reference for the stamps of the counted pass.
  auto plain = check_split_raw_segments(first, 3, std::nullopt, nullptr);
  ASSERT_TRUE(plain) << plain.error();
  const CountingTopology counted;
  auto set = check_split_raw_segments(first, 3, std::nullopt, nullptr, counted);
  ASSERT_TRUE(set) << set.error();
  ASSERT_EQ(set->stamps.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(set->stamps[i], plain->stamps[i]);
  // Twice the segments, not one lookup more.
  ScratchDir wide;
  const std::string wide_first = make_set(wide, {4096, 4096, 4096, 4096, 4096, 4096});
  const CountingTopology counted_wide;
  auto wide_set = check_split_raw_segments(wide_first, 6, std::nullopt, nullptr, counted_wide);
  ASSERT_TRUE(wide_set) << wide_set.error();
  // Without this the equality below would also hold if neither pass had asked at all.
  EXPECT_GE(counted.asked(), 1);
  // Three more segments would add at least three lookups if each segment asked for itself.
  EXPECT_EQ(counted_wide.asked(), counted.asked());

  // Open files from one folder, and so from one volume, to question the pass directly.
  std::vector<kld::platform::ReadOnlyFile> files;
  for (const char* n : {"set/r.img.001", "set/r.img.002", "set/r.img.003"}) {
    auto f = kld::platform::ReadOnlyFile::open(d / n);
    ASSERT_TRUE(f);
    files.push_back(std::move(*f));
  }
  const CountingTopology failing(1);
  const SegmentPassTopology pass(failing);
  // The first lookup fails and must not be remembered. The second reaches the system, and the
  // third is answered from what the second learned although its file and label differ.
  EXPECT_FALSE(pass.volume_guid_of(files[0].fd(), "a"));
  auto second = pass.volume_guid_of(files[1].fd(), "b");
  ASSERT_TRUE(second);
  auto third = pass.volume_guid_of(files[2].fd(), "c");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *second);
  // One failed lookup plus one successful one; a third would mean that the answer was not kept.
  EXPECT_EQ(failing.asked(), 2);
  // The remembered answer must also be what the system says for the third file when asked
  // directly.
  EXPECT_EQ(*second, *kld::platform::system_disk_topology().volume_guid_of(files[2].fd(), "c"));
}

// A look-alike that appears once the segments are being opened.
TEST(SplitRawInventory, ASetChangedBetweenTheListings) {
  ScratchDir d;
  const std::string first = make_set(d, {4096, 4096, 4096});
  // Uses the cancel check purely as a point in time inside the inventory. It never cancels, so the
  // expected failure comes from the file it adds.
  class AddsALookAlike final : public CancelHook {
   public:
    explicit AddsALookAlike(std::string folder) : folder_(std::move(folder)) {}
    bool cancel_requested() const override { return false; }
    std::expected<void, std::string> check_verification_cancel() const override {
      // Once the first segment is open, the first listing is over.
      for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        // Descriptors may vanish while the folder is walked; the error code form then yields an
        // empty path instead of throwing.
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) == fs::path(folder_ + "/r.img.001"))
          std::ofstream(folder_ + "/r.img.0003").put('x');
      }
      return {};
    }

   private:
    std::string folder_;
  };
  const AddsALookAlike hook(d / "set");
  // The same name present from the start is called ambiguous; appearing between the two listings,
  // it is reported as a changed inventory.
  EXPECT_EQ(outcome(check_split_raw_segments(first, 3, std::nullopt, &hook)),
            "Split RAW segment inventory changed during preflight");
}

// Registers a set the regular way: inventory first, then preparation with exactly the set's own
// disks reserved.
SourceResult<SourceSpec> register_set(const std::string& first, int count) {
  const auto control = ScanControl::create();
  auto set = open_split_segments(first, static_cast<std::uint16_t>(count), std::nullopt, control);
  if (!set) return std::unexpected(set.error());
  // Copied out first because the set is moved in the next call, and the order in which arguments
  // are initialised is not fixed.
  const DiskSet disks = set->disks;
  return prepare_split_source(std::move(*set), disks, control);
}

TEST(SplitRawRegistration, ThePreparedSpecOpensAndReadsTheJoinedSegments) {
  ScratchDir d;
  // 3 MiB + 4096 bytes cut at 1 MiB give three full segments and a last one of 4096 bytes, hence
  // the count of 4 and the "+3 segments" below.
  const std::string orig = d.file("orig.raw", 3 * 1'048'576 + 4096);
  fs::create_directories(d / "set");
  // split writes into the current folder, hence the cd; the options make three-digit suffixes that
  // start at 001.
  run("cd " + shell_quote(d / "set") + " && split -b 1M -d -a 3 --numeric-suffixes=1 " +
      shell_quote(orig) + " r.img.");
  const std::string first = d / "set/r.img.001";
  auto spec = register_set(first, 4);
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->path, first);
  EXPECT_EQ(spec->len, fs::file_size(orig));
  EXPECT_EQ(spec->disks, lsblk_disks_of(first));
  EXPECT_TRUE(spec->split_reconnect_verified);
  auto accepted = split_descriptor_of_spec(*spec);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(*accepted);
  auto reader = open_source_reader(*spec);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ((*reader)->description(), first + " (+3 segments)");
  auto bytes = zephrin::block::read_exact_at(**reader, 0, (*reader)->len());
  ASSERT_TRUE(bytes);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of three megabytes.
  EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == read_file(orig));
  EXPECT_EQ(outcome(verify_session_source(*spec)), "ok");
  auto disks = source_physical_disks(*spec, ScanControl::create());
  ASSERT_TRUE(disks) << disks.error();
  EXPECT_EQ(*disks, *spec->disks);

  // Reserved disks other than the set's.
  const auto control = ScanControl::create();
  // register_set consumed its set, so this attempt needs an inventory of its own.
  auto set = open_split_segments(first, 4, std::nullopt, control);
  ASSERT_TRUE(set) << set.error();
  DiskSet other = set->disks;
  // Adds one disk number to the right ones: a reservation that covers more than the set is refused
  // too.
  other.push_back(other.back() + 1);
  EXPECT_EQ(outcome(prepare_split_source(std::move(*set), other, control)),
            "Split RAW physical disk reservation does not cover the exact backing set");
}

TEST(SplitRawRegistration, ReservedDisksOfAFakeTwoDiskFolder) {
  ScratchDir d;
  const std::string first = make_set(d, {4096, 4096});
  // The slash binds before the plus, so this is the folder's path followed by "=1,2", which places
  // the folder on disks 1 and 2.
  auto fake = FakeDiskTopology::parse(d / "set" + "=1,2");
  ASSERT_TRUE(fake);
  // One disk short, one too many and none at all; each must fail, as the reservation has to be
  // exact.
  for (const DiskSet& reserved : {DiskSet{1}, DiskSet{1, 2, 3}, DiskSet{}}) {
    const auto control = ScanControl::create();
    // Taken anew in each round because the preparation consumes the set.
    auto set = open_split_segments(first, 2, std::nullopt, control, *fake);
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(set->disks, (DiskSet{1, 2}));
    EXPECT_EQ(outcome(prepare_split_source(std::move(*set), reserved, control, *fake)),
              "Split RAW physical disk reservation does not cover the exact backing set");
  }
  const auto control = ScanControl::create();
  auto set = open_split_segments(first, 2, std::nullopt, control, *fake);
  ASSERT_TRUE(set);
  // The right disks in another order are accepted, since the reservation is sorted before it is
  // compared.
  EXPECT_EQ(outcome(prepare_split_source(std::move(*set), {2, 1}, control, *fake)), "ok");
}

TEST(SplitRawRegistration, ContainersInsideTheSegmentsAreRefused) {
  ScratchDir d;
  const std::string raw = d.file("guest.raw", 4 * 1'048'576);
  run("qemu-img convert -q -f raw -O vhdx " + shell_quote(raw) + " " + shell_quote(d / "g.vhdx"));
  // ewfacquire adds the extension to its target itself, so "g" becomes g.E01.
  run("ewfacquire -q -u -t " + shell_quote(d / "g") + " -f encase6 -c deflate:fast " +
      shell_quote(raw) + " > /dev/null 2>&1");
  const struct {
    const char* file;
    const char* text;
  } cases[] = {
      {"g.E01", "Unsupported container in Split RAW source: EWF"},
      {"g.vhdx", "Unsupported container in Split RAW source: VHDX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Segments left from a longer container would otherwise stand beside the new set and count as
    // its own.
    fs::remove_all(d / "set");
    fs::create_directories(d / "set");
    // Whole 512-byte sectors: pad the container first.
    const std::string padded = d / "padded";
    // Overwriting is needed because the padded file of the previous case is still there.
    fs::copy_file(d / c.file, padded, fs::copy_options::overwrite_existing);
    const auto size = fs::file_size(padded);
    // Adds 128 KiB and rounds up to a whole sector: 1000 bytes become 132072 and then 258 * 512 =
    // 132096. Cut at 64 KiB, even a tiny container thus gives three segments, above the minimum of
    // two.
    fs::resize_file(padded, (size + 2 * 65536 + 511) / 512 * 512);
    run("cd " + shell_quote(d / "set") + " && split -b 64K -d -a 3 --numeric-suffixes=1 " +
        shell_quote(padded) + " r.img.");
    // The folder holds nothing but what split wrote, so the number of entries is the segment
    // count.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(d / "set")) ++count;
    EXPECT_EQ(outcome(register_set(d / "set/r.img.001", static_cast<int>(count))), c.text);
  }
}

TEST(SplitRawReopen, ChangesFoundByOpenAndByReverification) {
  const std::string changed = std::string(SPLIT_IDENTITY_CHANGED);
  // Opening derives digests again while re-verification looks at metadata, so the two differ just
  // for the edit whose times are put back. The touched segment keeps its bytes and is still
  // refused by both. The replacement keeps bytes, size and times, so its refusal shows that the
  // stamp also tells one file from another.
  const struct {
    const char* name;
    const char* change;  // sh; $s the set folder, $k a copy of segment 002
    std::string open;
    std::string reverify;
  } cases[] = {
      {"unchanged", ":", "ok", "ok"},
      {"a segment touched", "touch -d 2001-01-01 \"$s/r.img.002\"", changed, changed},
      // In the middle sample of segment 002, its times put back.
      {"edited in a sampled region, times restored",
       "printf 'ZZ' | dd of=\"$s/r.img.002\" bs=1 seek=40000 conv=notrunc status=none && "
       "touch -r \"$k\" \"$s/r.img.002\"",
       changed, "ok"},
      {"replaced by a copy", "cp -p \"$s/r.img.002\" \"$s/n\" && mv \"$s/n\" \"$s/r.img.002\"",
       changed, changed},
      {"a look-alike beside it", "touch \"$s/r.img.02\"", "Ambiguous split RAW segment: r.img.02",
       "Ambiguous split RAW segment: r.img.02"},
      {"a segment removed", "rm \"$s/r.img.002\"", "Missing split RAW segment: r.img.002",
       "Missing split RAW segment: r.img.002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    // Segment 002 is 131072 bytes long, so the write at offset 40000 stays inside it and leaves
    // its size alone.
    const std::string first = make_set(d, {131072, 131072, 65536});
    // Kept outside the set folder, where the listing would meet it, and made with -p so that its
    // times can be copied back.
    run("cp -p " + shell_quote(d / "set/r.img.002") + " " + shell_quote(d / "kept"));
    auto spec = register_set(first, 3);
    ASSERT_TRUE(spec) << spec.error();
    // The change comes after registration, so the spec describes the untouched set.
    run("s=" + shell_quote(d / "set") + " k=" + shell_quote(d / "kept") + "; " + c.change);
    EXPECT_EQ(outcome(open_source_reader(*spec)), c.open);
    EXPECT_EQ(outcome(verify_session_source(*spec)), c.reverify);
    // Asks the re-verification directly as well; it must agree with the answer through the session
    // check.
    EXPECT_EQ(outcome(reverify_split_backing(*spec->split, nullptr)), c.reverify);
  }
}

TEST(SplitRawReopen, CancelsAnswerTheirOwnTextsAndLeaveNothingOpen) {
  ScratchDir d;
  const std::string first = make_set(d, {65536, 65536, 65536});
  // The baseline for both later counts, taken before any segment is opened.
  const std::size_t before = open_descriptor_count();
  {
    // The scope ends the life of the set and the control before descriptors are counted.
    const auto control = ScanControl::create();
    auto set = open_split_segments(first, 3, std::nullopt, control);
    ASSERT_TRUE(set) << set.error();
    const DiskSet disks = set->disks;
    // Requested after the inventory succeeded, so it is the preparation that meets the stop and
    // answers with the control's own text.
    control->request_stop();
    EXPECT_EQ(outcome(prepare_split_source(std::move(*set), disks, control)),
              "Source verification cancelled");
  }
  EXPECT_EQ(open_descriptor_count(), before);
  auto spec = register_set(first, 3);
  ASSERT_TRUE(spec) << spec.error();
  const auto stopped = ScanControl::create();
  stopped->request_stop();
  // The stop is requested before the open begins, and the answer is the text SplitStopCheck puts
  // in place of the control's.
  EXPECT_EQ(outcome(open_source_reader_cancellable(*spec, stopped)),
            "Stopped while verifying Split RAW source");
  // The same spec still opens after a stopped attempt, and the reader is gone at the end of the
  // statement.
  EXPECT_EQ(outcome(open_source_reader(*spec)), "ok");
  // The spec is still alive here, so an equal count shows that it keeps no descriptor open itself.
  EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
}  // namespace kld::engine
