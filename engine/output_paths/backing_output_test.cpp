// Outputs never replace an image's backing file or a Split RAW segment:
// descriptors built from files really opened under their parent.
#include "engine/output_paths/backing_output.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/source_records/descriptor_validation.h"
#include "engine/sources/backing_file.h"
#include "engine/sources/source_file_test_support.h"

namespace kld::engine {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Pairs the stamp taken at opening with a sampled hash. A sampling error is not reported here; the
// digest is then value-initialised.
BackingIdentity identity_of(const ImageBacking& b) {
  auto sampled = compute_sampled_sha256(*b.reader, nullptr);
  return BackingIdentity{b.stamp, sampled.value_or(Digest32{})};
}

// The digests are markers, not hashes of the content. The last-MiB digest is set only above one
// MiB, so the 8192-byte images of these tests leave it at its default.
SourceFingerprint fingerprint(std::uint64_t size) {
  SourceFingerprint f;
  f.size = size;
  f.first_mib_sha256 = Digest32{1};
  if (size > MIB) f.last_mib_sha256 = Digest32{2};
  return f;
}

// Gives each test one valid VHD descriptor and one valid two-segment split descriptor, with stamps
// taken from files on disk. GoogleTest builds a new fixture for each test, so a test may delete or
// replace the files without disturbing the next.
class BackingOutputRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed VHD is its logical bytes and a 512-byte footer.
    d_.file("images/disk.vhd", 8192 + 512);
    // Path, parent and stamp are taken from the opened file rather than typed in, so they have the
    // form the refusal compares against.
    auto b = open_image_backing(d_ / "images/disk.vhd", ".vhd", false, nullptr);
    ASSERT_TRUE(b) << b.error().message();
    vhd_.path = b->path;
    vhd_.backing = identity_of(*b);
    vhd_.parent_volume = b->parent;
    vhd_.variant = "fixed";
    // The file is 8704 bytes long, but the fingerprint covers the 8192 logical bytes without the
    // footer.
    vhd_.logical_fingerprint = fingerprint(8192);
    // Checked here so that a later refusal comes from the output check and not from a fixture that
    // was never valid.
    ASSERT_TRUE(validate_vhd_descriptor(vhd_)) << validate_vhd_descriptor(vhd_).error().message();

    split_.first = d_ / "set/disk.001";
    split_.expected_count = 2;
    // Two segments of 4096 bytes each.
    split_.logical_size = 8192;
    for (const char* name : {"disk.001", "disk.002"}) {
      d_.file(std::string("set/") + name, 4096, name[7]);
      // `name + 4` skips "disk" and leaves the extension, ".001" or ".002".
      auto s = open_image_backing(d_ / (std::string("set/") + name), name + 4, false, nullptr);
      ASSERT_TRUE(s) << s.error().message();
      split_.backing.push_back(identity_of(*s));
      // Both segments lie in one folder, so the value of the last one serves for the set.
      split_.physical_disks = s->stamp.disks;
    }
    split_.logical_fingerprint = fingerprint(8192);
    ASSERT_TRUE(validate_split_descriptor(split_))
        << validate_split_descriptor(split_).error().message();
  }
  ScratchDir d_;
  VhdDescriptor vhd_;
  SplitDescriptor split_;
};

TEST_F(BackingOutputRefusal, TheImageFileByAnyPath) {
  const std::string refused = "Refusing to replace the VHD source backing file";
  fs::create_directory_symlink(d_ / "images", d_ / "via");
  d_.file("images/other.vhd", 1024);
  struct Case {
    std::string output;
    std::string want;
  };
  // An absent path and an unrelated neighbour pass. The other spellings reach disk.vhd, except the
  // folder itself, which fails in the lookup before anything is compared.
  for (const Case& c : {
           Case{d_ / "images/new.vhd", "ok"},  // nothing there
           Case{d_ / "images/other.vhd", "ok"},
           Case{d_ / "images/disk.vhd", refused},
           Case{d_ / "images/./disk.vhd", refused},
           Case{d_.path() + "//images/disk.vhd", refused},
           Case{d_ / "via/disk.vhd", refused},  // through a linked folder
           Case{d_ / "images",
                "Split RAW requires regular files and non-reparse directory components"},
       })
    EXPECT_EQ(outcome(refuse_backing_output(vhd_, c.output)), c.want) << c.output;

  // A second name of the same file is refused before it is compared.
  fs::create_hard_link(d_ / "images/disk.vhd", d_ / "images/twin.vhd");
  // The link comes after the table because a link count belongs to the inode: from here on
  // disk.vhd has two names as well.
  EXPECT_EQ(outcome(refuse_backing_output(vhd_, d_ / "images/twin.vhd")),
            "Split RAW hard-linked/aliased backing files are not supported");
}

TEST_F(BackingOutputRefusal, AFileNowAtTheImagePathIsRefusedToo) {
  // The image replaced by another file under its name: still its path.
  const std::string path = d_ / "images/disk.vhd";
  // The new file may or may not be given the freed inode number. The path matches either way, so
  // the expected text does not depend on it.
  fs::remove(path);
  d_.file("images/disk.vhd", 1024);
  EXPECT_EQ(outcome(refuse_backing_output(vhd_, path)),
            "Refusing to replace the VHD source backing file");
}

// Neither output exists, so a refusal can only come from validation, which runs before the lookup.
TEST_F(BackingOutputRefusal, AnInvalidDescriptorIsRefusedFirst) {
  VhdDescriptor bad = vhd_;
  bad.variant = "dynamic";
  EXPECT_EQ(outcome(refuse_backing_output(bad, d_ / "images/new.vhd")),
            "Invalid VHD descriptor variant or backing capacity");
  SplitDescriptor bad_split = split_;
  // Three segments are promised while two are recorded.
  bad_split.expected_count = 3;
  EXPECT_EQ(outcome(refuse_backing_output(bad_split, d_ / "set/new.bin")),
            "Invalid Split RAW descriptor version, geometry, count or identity");
}

TEST_F(BackingOutputRefusal, EverySegmentOfASplitSet) {
  const std::string refused = "Refusing to replace a Split RAW source segment";
  // Fits the naming pattern but is not in the descriptor: only recorded segments are refused, not
  // whatever looks like the next one.
  d_.file("set/disk.003", 512);
  EXPECT_EQ(outcome(refuse_backing_output(split_, d_ / "set/disk.001")), refused);
  EXPECT_EQ(outcome(refuse_backing_output(split_, d_ / "set/disk.002")), refused);
  EXPECT_EQ(outcome(refuse_backing_output(split_, d_ / "set/disk.003")), "ok");
  EXPECT_EQ(outcome(refuse_backing_output(split_, d_ / "set/disk.004")), "ok");
  // Replaced by a copy: another file, but the segment's path.
  const std::string seg = d_ / "set/disk.002";
  // The copy is made while the original still exists, so it must get another inode; removing and
  // rewriting the file could reuse the old number. After the move only the path comparison can
  // refuse.
  ASSERT_EQ(std::system(("cp " + shell_quote(seg) + " " + shell_quote(seg + ".c") + " && mv " +
                         shell_quote(seg + ".c") + " " + shell_quote(seg))
                            .c_str()),
            0);
  EXPECT_EQ(outcome(refuse_backing_output(split_, seg)), refused);
}

}  // namespace
}  // namespace kld::engine
