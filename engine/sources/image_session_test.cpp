// Image sources registered and reopened over containers made by the real
// tools (mkfs.fat and mcopy for the guest, qemu-img and ewfacquire for the
// containers): each kind's SourceSpec against qemu-img info and the raw
// conversion, the reservation rule, the changes a reopen must find, and
// cancels that leave nothing open.
#include "engine/sources/image_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"
#include "engine/source_records/source_checks.h"
#include "engine/sources/image_source_checks.h"
#include "engine/sources/image_sources_test_support.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/prepare_source.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/source_file_test_support.h"
#include "platform/fake_topology_test_support.h"
#include "zephrin/block/fingerprint.h"
#include "zephrin/block/read.h"

namespace kld::engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using kld::platform::testing::FakeDiskTopology;

// The two VHD kinds share their open and prepare functions and stay separate here because qemu
// lays out a fixed and a dynamic file differently.
enum class Kind { Ewf, VhdFixed, VhdDynamic, Vhdx, Vmdk };

struct KindCase {
  Kind kind;
  const char* file;
  const char* qemu_format;  // nullptr: ewfexport is the oracle
};

// Tests pick entries by index as well as looping over them: 0 is E01, 1 fixed VHD, 2 dynamic VHD,
// 3 VHDX and 4 VMDK. Reordering or inserting in the middle would silently point those tests at
// another container.
const KindCase KINDS[] = {
    {Kind::Ewf, "out.E01", nullptr},          {Kind::VhdFixed, "fixed.vhd", "vpc"},
    {Kind::VhdDynamic, "dynamic.vhd", "vpc"}, {Kind::Vhdx, "disk.vhdx", "vhdx"},
    {Kind::Vmdk, "disk.vmdk", "vmdk"},
};

// One 16 MiB FAT volume with a file, made into every container once.
class Images : public ::testing::Test {
 protected:
  // Builds the raw volume first, since the tool runs after it convert that same file. The
  // containers are shared by the whole suite, so a test works on a copy and leaves the ones in
  // dir_ as they are.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    const std::string d = dir_->path();
    const std::string raw = *dir_ / "fat.raw";
    // The file system goes on before mcopy, which writes into an existing FAT volume. The 300000
    // random bytes give the compressing and sparse containers some data that cannot be squeezed
    // away or skipped as zeros.
    run("truncate -s 16M " + shell_quote(raw) + " && mkfs.fat -F 16 -n KLD " + shell_quote(raw) +
        " > /dev/null && head -c 300000 /dev/urandom > " + shell_quote(d + "/data.bin") +
        " && mcopy -i " + shell_quote(raw) + " " + shell_quote(d + "/data.bin") + " ::data.bin");
    // Without force_size qemu may round a VHD to a size that fits a cylinder, head and sector
    // geometry. The guest length would then differ from the 16 MiB of the raw file.
    run("qemu-img convert -q -f raw -O vpc -o subformat=fixed,force_size=on " + shell_quote(raw) +
        " " + shell_quote(d + "/fixed.vhd"));
    run("qemu-img convert -q -f raw -O vpc -o subformat=dynamic,force_size=on " + shell_quote(raw) +
        " " + shell_quote(d + "/dynamic.vhd"));
    run("qemu-img convert -q -f raw -O vhdx " + shell_quote(raw) + " " +
        shell_quote(d + "/disk.vhdx"));
    // qemu-vmdk.sh converts again when qemu left stale bytes behind the
    // descriptor's terminator, which the reader refuses.
    const char* src = std::getenv("KLD_SOURCE_DIR");
    // A null pointer must stop the setup here, because building a std::string from it below is
    // undefined.
    ASSERT_NE(src, nullptr) << "KLD_SOURCE_DIR is not set";
    run(shell_quote(std::string(src) + "/tests/fixtures/qemu-vmdk.sh") +
        " -q -f raw -O vmdk -o subformat=monolithicSparse " + shell_quote(raw) + " " +
        shell_quote(d + "/disk.vmdk"));
    // ewfacquire appends the segment extension to the target name, so "out" becomes the out.E01
    // that KINDS names. The -u flag keeps it from asking questions on a terminal.
    run("ewfacquire -q -u -t " + shell_quote(d + "/out") + " -f encase6 -c deflate:fast " +
        shell_quote(raw) + " > /dev/null 2>&1");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // A private copy, so a case may change it.
  static std::string copy_of(const KindCase& k, const ScratchDir& to) {
    // The copy keeps the file name from KINDS. copy_file refuses an existing target, so one
    // scratch folder takes a single copy of a given kind.
    const std::string p = to / k.file;
    fs::copy_file(*dir_ / k.file, p);
    return p;
  }

  // What an independent reader makes of the container.
  static std::string oracle_raw(const KindCase& k, const std::string& path, const ScratchDir& to) {
    // The name is built from the container's own, such as fixed.vhd.oracle, so it can sit beside
    // the copy without clashing.
    const std::string out = to / (std::string(k.file) + ".oracle");
    if (k.qemu_format != nullptr) {
      run(std::string("qemu-img convert -q -f ") + k.qemu_format + " -O raw " + shell_quote(path) +
          " " + shell_quote(out));
    } else {
      run("ewfexport -q -u -t " + shell_quote(out) + " -f raw " + shell_quote(path) +
          " > /dev/null 2>&1");
      // ewfexport adds .raw to its target name. The rename lets both branches hand back the same
      // path.
      fs::rename(out + ".raw", out);
    }
    return out;
  }

  static ScratchDir* dir_;
};
ScratchDir* Images::dir_ = nullptr;

// Opens the backing without preparing a spec, so that a test can look at the disks, change the
// reservation or request a stop between the two steps.
SourceResult<ImageBacking> open_backing(Kind kind, const std::string& path,
                                        const ScanControlPtr& control,
                                        const DiskTopology& topology) {
  switch (kind) {
    case Kind::Ewf:
      return open_ewf_backing_file(path, control, topology);
    case Kind::VhdFixed:
    case Kind::VhdDynamic:
      return open_vhd_backing_file(path, control, topology);
    case Kind::Vhdx:
      return open_vhdx_backing_file(path, control, topology);
    case Kind::Vmdk:
      return open_vmdk_backing_file(path, control, topology);
  }
  return std::unexpected(std::string("no kind"));
}

// Second half of a registration. It takes the backing by value, so the caller's object is spent
// whether this succeeds or not, and another try needs a newly opened backing.
SourceResult<SourceSpec> prepare(Kind kind, ImageBacking b, const DiskSet& reserved,
                                 const ScanControlPtr& control, const DiskTopology& topology) {
  switch (kind) {
    case Kind::Ewf:
      return prepare_ewf_source(std::move(b), reserved, control, topology);
    case Kind::VhdFixed:
    case Kind::VhdDynamic:
      return prepare_vhd_source(std::move(b), reserved, control, topology);
    case Kind::Vhdx:
      return prepare_vhdx_source(std::move(b), reserved, control, topology);
    case Kind::Vmdk:
      return prepare_vmdk_source(std::move(b), reserved, control, topology);
  }
  return std::unexpected(std::string("no kind"));
}

// Registers the way a well-behaved caller does: open the backing, reserve exactly the disks it
// reports, then prepare the spec under the same control and topology.
SourceResult<SourceSpec> register_path(
    Kind kind, const std::string& path,
    const DiskTopology& topology = kld::platform::system_disk_topology()) {
  const auto control = ScanControl::create();
  auto b = open_backing(kind, path, control, topology);
  if (!b) return std::unexpected(b.error());
  // Copied out before the call below moves the backing. Arguments are evaluated in no fixed order,
  // so reading the disks inside that call could find them already moved away.
  const DiskSet disks = b->stamp.disks;
  return prepare(kind, std::move(*b), disks, control, topology);
}

// Digests the output of a shell command. The cut drops the file name column that sha256sum prints,
// and a failed command yields a text that can never equal a hex digest, so the comparison fails
// instead of reading an empty result.
std::string sha_hex(const std::string& cmd) {
  auto out = command_output(cmd + " | sha256sum | cut -d' ' -f1");
  return out ? *out : std::string("no output");
}

// Compares each spec with values obtained outside the engine: the length and digests from the raw
// conversion, the disks from lsblk. The same spec then has to open, verify and probe with no step
// in between.
TEST_F(Images, ImageRegistrationGivesTheSpecItsAccessorAcceptsAndItOpensAtOnce) {
  for (const KindCase& k : KINDS) {
    SCOPED_TRACE(k.file);
    ScratchDir d;
    const std::string path = copy_of(k, d);
    const std::string raw = oracle_raw(k, path, d);
    auto spec = register_path(k.kind, path);
    ASSERT_TRUE(spec) << spec.error();
    EXPECT_EQ(spec->path, path);
    EXPECT_TRUE(spec->image);
    EXPECT_FALSE(spec->volume);
    EXPECT_FALSE(spec->modified);
    EXPECT_EQ(spec->disks, lsblk_disks_of(path));
    ASSERT_TRUE(spec->len);
    // This is the guest length, not the size of the container. For this volume both sides should
    // be 16777216 bytes.
    EXPECT_EQ(*spec->len, fs::file_size(raw));
    ASSERT_TRUE(spec->fingerprint);
    // The fingerprint covers guest bytes, so the expected digest is taken from the first 1048576
    // bytes of the raw conversion. Hashing the container would give another value for formats that
    // put headers first.
    EXPECT_EQ(zephrin::image::to_hex_lower(spec->fingerprint->first_mib_sha256),
              sha_hex("head -c 1048576 " + shell_quote(raw)));
    ASSERT_TRUE(spec->fingerprint->last_mib_sha256);
    EXPECT_EQ(zephrin::image::to_hex_lower(*spec->fingerprint->last_mib_sha256),
              sha_hex("tail -c 1048576 " + shell_quote(raw)));
    EXPECT_TRUE(source_reconnect_verified(*spec));
    auto key = source_descriptor_key(*spec);
    ASSERT_TRUE(key) << key.error();
    // The key is optional inside a result: the line above rules out an error, this one a spec
    // without any descriptor key.
    ASSERT_TRUE(*key);
    // Opens without a reconnect, and reads what the oracle reads.
    auto reader = open_source_reader(*spec);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ((*reader)->description(), path);
    auto bytes = zephrin::block::read_exact_at(**reader, 0, (*reader)->len());
    ASSERT_TRUE(bytes);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would try to print both 16 MiB strings on a
    // mismatch.
    EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == read_file(raw));
    EXPECT_EQ(outcome(verify_session_source(*spec)), "ok");
    EXPECT_EQ(outcome(probe_image_source(*spec, ScanControl::create())), "ok");
    // The disks of a re-verified backing.
    auto disks = source_physical_disks(*spec, ScanControl::create());
    ASSERT_TRUE(disks) << disks.error();
    EXPECT_EQ(*disks, *spec->disks);
  }
}

// Written as a session cache writes it and read back: the flag is gone.
TEST_F(Images, ImageSessionSpecReadBackNeedsAVerifiedReconnect) {
  // The fixed VHD is left out, as it goes through the same descriptor kind and would expect the
  // same text as the dynamic one.
  const struct {
    const KindCase& k;
    const char* text;
  } cases[] = {
      {KINDS[0], "E01 session requires verified reconnect and disk reservation"},
      {KINDS[2], "VHD session requires verified reconnect and disk reservation"},
      {KINDS[3], "VHDX session requires verified reconnect and disk reservation"},
      {KINDS[4], "VMDK session requires verified reconnect and disk reservation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k.file);
    ScratchDir d;
    auto spec = register_path(c.k.kind, copy_of(c.k, d));
    ASSERT_TRUE(spec) << spec.error();
    auto text = json_text([&](JsonOut& o) { write_json(o, *spec); });
    ASSERT_TRUE(text);
    JsonReader r(*text);
    auto back = read_source_spec(r);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(outcome(open_source_reader(*back)), c.text);
    EXPECT_EQ(outcome(verify_session_source(*back)), c.text);
    // Losing the flag in the round trip must not make it a different source, or a cached session
    // could not be matched with a fresh registration.
    EXPECT_TRUE(same_source(*spec, *back));
    // Setting all four flags lets one statement serve every row. The open that follows shows that
    // the flag was the sole obstacle and that the descriptor itself survived the JSON round trip.
    back->ewf_reconnect_verified = back->vhd_reconnect_verified = back->vhdx_reconnect_verified =
        back->vmdk_reconnect_verified = true;
    EXPECT_EQ(outcome(open_source_reader(*back)), "ok");
  }
}

// Uses a fake topology that puts the folder on disks 1 and 2, then reserves too few, too many,
// none, and the right two in another order. The junk file shows which check answers first: a wrong
// reservation must be refused before the contents are judged.
TEST_F(Images, ImageRegistrationReservationMustBeTheBackingsExactDisks) {
  ScratchDir d;
  fs::create_directories(d / "two");
  const std::string good = d / "two/disk.vhd";
  fs::copy_file(*dir_ / "fixed.vhd", good);
  // Not a VHD at all: a reservation that passed would end in the reader.
  const std::string junk = d.file("two/junk.vhd", 1'048'576);
  auto fake = FakeDiskTopology::parse(d / "two" + "=1,2");
  ASSERT_TRUE(fake);
  const std::string text = "VHD physical disk reservation does not cover the exact backing set";
  const DiskSet cases[] = {{1}, {1, 2, 3}, {}, {2, 1}};
  for (const DiskSet& reserved : cases) {
    // Control and backing are made anew in each round because prepare_vhd_source consumes the
    // backing. Opening succeeds even for junk, since the contents are not parsed until the prepare
    // step.
    const auto control = ScanControl::create();
    auto b = open_vhd_backing_file(junk, control, *fake);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->stamp.disks, (DiskSet{1, 2}));
    const std::string got = outcome(prepare_vhd_source(std::move(*b), reserved, control, *fake));
    // The reservation text also contains "VHD", so the first expectation is the one that tells the
    // two refusals apart.
    if (reserved == DiskSet{2, 1}) {
      // Past the rule: the reader has read the junk and refused it.
      EXPECT_NE(got, text);
      EXPECT_TRUE(got.find("VHD") != std::string::npos) << got;
    } else {
      EXPECT_EQ(got, text);
    }
  }
  const auto control = ScanControl::create();
  auto b = open_vhd_backing_file(good, control, *fake);
  ASSERT_TRUE(b) << b.error();
  // With a real VHD the reordered reservation registers, and the spec reports the set as the
  // backing found it.
  auto spec = prepare_vhd_source(std::move(*b), {2, 1}, control, *fake);
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->disks, (DiskSet{1, 2}));
}

// A file system without a block device holds no disk that could be told:
// nothing registers there. A folder in memory lies on no disk: an image there
// registers with none. Where it registers, nothing is ever written to the
// backing (its change time stays).
TEST_F(Images, ImageRegistrationNeedsAKnownTopologyAndWritesNothing) {
  ScratchDir d;
  fs::create_directories(d / "nfs");
  fs::copy_file(*dir_ / "dynamic.vhd", d / "nfs/t.vhd");
  auto fake = FakeDiskTopology::parse(d / "nfs" + "=none");
  ASSERT_TRUE(fake);
  // The message names the folder rather than the image file, because the topology is looked up for
  // the folder.
  EXPECT_EQ(
      outcome(register_path(Kind::VhdDynamic, d / "nfs/t.vhd", *fake)),
      "Cannot identify physical disk of " + (d / "nfs") + ": file system has no block device");
  // /dev/shm is a tmpfs on Linux, with no block device behind it. Unlike the "none" folder above,
  // it must register, with a disk set that is present but empty.
  ScratchDir memory("/dev/shm");
  for (const std::string& path : {d / "t.vhd", memory / "t.vhd"}) {
    SCOPED_TRACE(path);
    fs::copy_file(*dir_ / "dynamic.vhd", path);
    // Reads the change time, which any write or attribute change moves and which touch cannot put
    // back. The modification time would miss a write whose times were restored afterwards.
    const auto changed = [&] { return command_output("stat -c %z " + shell_quote(path)); };
    const auto before = changed();
    ASSERT_TRUE(before);
    auto spec = register_path(Kind::VhdDynamic, path);
    ASSERT_TRUE(spec) << spec.error();
    ASSERT_TRUE(spec->disks);
    // Both directions are checked: empty for the memory folder, not empty for the ordinary one.
    // The ordinary scratch folder therefore has to lie on a real block device for this test to
    // pass.
    EXPECT_EQ(spec->disks->empty(), path.starts_with(memory.path()));
    auto reader = open_source_reader(*spec);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_TRUE(zephrin::block::read_exact_at(**reader, 0, (*reader)->len()));
    EXPECT_EQ(outcome(verify_session_source(*spec)), "ok");
    // Closes the reader before the last look at the change time, so a write made while closing
    // would be noticed too.
    reader->reset();
    EXPECT_EQ(changed(), before);
  }
}

// Each change is made by the ordinary tools; the reopen must find it.
TEST_F(Images, ImageSessionReopenFindsEveryChange) {
  const std::string fixed_topology = "VHD backing identity or topology changed; rescan the source";
  const std::string fixed_changed =
      "VHD backing identity, logical fingerprint or mapping changed; rescan the source";
  // Opening and verifying have separate expectations because verifying reads no image bytes. The
  // copy made with cp -p keeps size and times but is a new file, so identity must give it away. A
  // fixed VHD stores guest bytes from file offset 0, so the dd at byte 8388608 lands exactly
  // halfway into the 16 MiB guest, and notrunc keeps the footer in place.
  const struct {
    const char* name;
    const char* change;  // sh, with $f the backing and $k a copy kept aside
    std::string open;
    std::string verify;
  } cases[] = {
      {"unchanged", ":", "ok", "ok"},
      {"touched", "touch -d 2001-01-01 \"$f\"", fixed_topology, fixed_topology},
      {"replaced by a copy", "cp -p \"$f\" \"$f.new\" && mv \"$f.new\" \"$f\"", fixed_topology,
       fixed_topology},
      // Guest bytes in the middle sample, the times put back: only the
      // sampled digest and the fingerprint can tell.
      {"edited, times restored",
       "printf 'XXXX' | dd of=\"$f\" bs=1 seek=8388608 conv=notrunc status=none && "
       "touch -r \"$k\" \"$f\"",
       fixed_changed, "ok"},
      {"removed", "rm \"$f\"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    const std::string f = copy_of(KINDS[1], d);
    const std::string k = d / "kept.vhd";
    // Set aside before the change, with -p, so that touch -r can later copy the original times
    // back from it.
    run("cp -p " + shell_quote(f) + " " + shell_quote(k));
    auto spec = register_path(Kind::VhdFixed, f);
    ASSERT_TRUE(spec) << spec.error();
    run("f=" + shell_quote(f) + " k=" + shell_quote(k) + "; " + c.change);
    const std::string opened = outcome(open_source_reader(*spec));
    const std::string verified = outcome(verify_session_source(*spec));
    // For a missing file the test asks just for a failure of both calls and does not compare the
    // wording.
    if (std::string(c.name) == "removed") {
      EXPECT_NE(opened, "ok");
      EXPECT_NE(verified, "ok");
    } else {
      EXPECT_EQ(opened, c.open);
      EXPECT_EQ(verified, c.verify);
    }
  }
}

// Counts open descriptors around cancelled calls at two stages: preparing a backing that is
// already open, and working from a finished spec with a control stopped beforehand.
TEST_F(Images, ImageSessionCancelAnswersTheCancelTextAndLeavesNothingOpen) {
  for (const KindCase& k : KINDS) {
    SCOPED_TRACE(k.file);
    ScratchDir d;
    const std::string path = copy_of(k, d);
    const std::size_t before = open_descriptor_count();
    {
      const auto control = ScanControl::create();
      auto b = open_backing(k.kind, path, control, kld::platform::system_disk_topology());
      ASSERT_TRUE(b) << b.error();
      const DiskSet disks = b->stamp.disks;
      // Requested after the backing is open, so the prepare step meets the stop while it owns
      // descriptors it has to release.
      control->request_stop();
      EXPECT_EQ(outcome(prepare(k.kind, std::move(*b), disks, control,
                                kld::platform::system_disk_topology())),
                "Source verification cancelled");
    }
    // Counted after the block ends, when the moved-from backing and the control are gone too.
    EXPECT_EQ(open_descriptor_count(), before);
    auto spec = register_path(k.kind, path);
    ASSERT_TRUE(spec) << spec.error();
    const auto stopped = ScanControl::create();
    stopped->request_stop();
    EXPECT_EQ(outcome(open_source_reader_cancellable(*spec, stopped)),
              "Source verification cancelled");
    EXPECT_EQ(outcome(probe_image_source(*spec, stopped)), "Source verification cancelled");
    // The instance without a control never cancels.
    EXPECT_EQ(outcome(open_source_reader(*spec)), "ok");
    EXPECT_EQ(open_descriptor_count(), before);
  }
}

// A cancel seen inside the reader's parse is the reader's unsupported error.
TEST_F(Images, ImageSessionCancelInsideTheReaderCarriesItsText) {
  ScratchDir d;
  auto spec = register_path(Kind::VhdDynamic, copy_of(KINDS[2], d));
  ASSERT_TRUE(spec) << spec.error();
  // Passes the checks ahead of the reader, then refuses.
  class Later final : public CancelHook {
   public:
    bool cancel_requested() const override { return false; }
    std::expected<void, std::string> check_verification_cancel() const override {
      if (++calls_ > limit) return std::unexpected(std::string("Source verification cancelled"));
      return {};
    }
    int limit = 0;
    mutable int calls_ = 0;
  };
  std::set<std::string> seen;
  // Moves the refusal one check later per round, with a new hook so that counting restarts at
  // zero. The sweep ends when a whole open needs no more checks than the limit; 200 bounds the
  // loop if that never happens.
  for (int limit = 0; limit < 200; ++limit) {
    Later hook;
    hook.limit = limit;
    const std::string got = outcome(open_image_session(*spec->vhd, &hook));
    seen.insert(got);
    if (got == "ok") break;
  }
  // The bare text comes from a check outside the reader, the "unsupported: " prefix from one
  // inside its parse. Seeing "ok" as well proves that the sweep went past the last check.
  EXPECT_TRUE(seen.contains("Source verification cancelled"));
  EXPECT_TRUE(seen.contains("unsupported: Source verification cancelled"));
  EXPECT_TRUE(seen.contains("ok"));
}

TEST_F(Images, ImageSessionVerifiedBackingHoldsItsFolders) {
  ScratchDir d;
  const std::string path = copy_of(KINDS[4], d);
  auto spec = register_path(Kind::Vmdk, path);
  ASSERT_TRUE(spec) << spec.error();
  // Taken after registration, so the counts below measure the verified backing alone.
  const std::size_t before = open_descriptor_count();
  {
    auto b = verify_image_backing(*spec->vmdk, nullptr);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->path, path);
    // Expects one held folder more than the scratch path has components, so a path of two
    // components means three folders. Fewer would leave part of the path free to be swapped while
    // the backing is held.
    EXPECT_EQ(b->directories.size(), check_canonical_path(d.path())->components.size() + 1);
    EXPECT_GT(open_descriptor_count(), before);
  }
  EXPECT_EQ(open_descriptor_count(), before);
  auto disks = vmdk_backing_disks(*spec);
  ASSERT_TRUE(disks) << disks.error();
  ASSERT_TRUE(*disks);
  EXPECT_EQ(**disks, lsblk_disks_of(path));
  // Asking for another kind is not an error: the call succeeds and holds no disk set.
  auto none = ewf_backing_disks(*spec);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace kld::engine
