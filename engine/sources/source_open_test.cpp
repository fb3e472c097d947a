// Opening sources by kind and the session checks, on real files (sizes and
// times from stat) and on descriptor SourceSpecs.
#include "engine/sources/source_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/source_records/source_records_test_support.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/source_file_test_support.h"

namespace kld::engine {
namespace {

using testing::command_output;
using testing::outcome;
using testing::ScratchDir;
using testing::shell_quote;
using testing::stat_file_time;

std::string realpath_of(const std::string& p) {
  auto out = command_output("realpath " + shell_quote(p));
  if (!out) return "realpath failed";
  std::string s = *out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(SourceOpen, PickingARawImage) {
  ScratchDir dir;
  dir.file("disk.img", 4096);
  dir.file("upper.IMG", 4096);
  dir.file("disk.iso", 4096);
  dir.file("noext", 4096);
  dir.file(".img", 4096);
  dir.file("empty.raw", 0);
  std::filesystem::create_directory(dir / "folder.img");
  ASSERT_EQ(::mkfifo((dir / "pipe.img").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "disk.img", dir / "link.dd");
  // A managed acquisition image is never read as plain bytes.
  dir.file("acq.kld.img", 4096);
  const std::string select(SELECT_RAW_IMAGE);
  // Devices are told by what they are, not by where their names lie.
  ASSERT_EQ(::mknod((dir / "block.img").c_str(), S_IFBLK | 0600, makedev(7, 251)), 0);
  const std::string in_shm = "/dev/shm/kld-open-" + std::to_string(::getpid()) + ".img";
  {
    std::ofstream f(in_shm, std::ios::binary);
    f << std::string(4096, 'x');
  }
  const std::pair<std::string, std::string> cases[] = {
      {dir / "disk.img", "ok"},
      {dir / "upper.IMG", "ok"},
      {dir / "link.dd", "ok"},
      {dir / "disk.iso", select},
      {dir / "noext", select},
      {dir / ".img", select},
      {dir / "empty.raw", select},
      {dir / "folder.img", select},
      {dir / "pipe.img", select},
      {"/dev/null", std::string(SELECT_REGULAR_IMAGE)},
      {dir / "block.img", std::string(SELECT_REGULAR_IMAGE)},
      {in_shm, "ok"},
      {dir / "acq.kld.img", "Managed acquisition image requires its verified bad-range map"},
      // A name that names nothing, or names it relative to wherever the
      // program runs, is no image the user picked.
      {"/dev/kld-missing.img", select},
      {dir / "missing.img", select},
      {dir / "disk.img/below.img", select},
      {"disk.img", select},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(outcome(open_raw_image_file(path)), expected) << path;
  std::filesystem::remove(in_shm);

  auto spec = open_raw_image_file(dir / "link.dd");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->path, realpath_of(dir / "link.dd"));
  EXPECT_EQ(spec->len, 4096u);
  EXPECT_EQ(spec->modified, stat_file_time(dir / "disk.img", 'Y'));
  EXPECT_TRUE(spec->image);
  EXPECT_FALSE(spec->volume);
  EXPECT_FALSE(spec->disks || spec->fingerprint || spec->sampled_identity);
}

TEST(SourceOpen, ReopeningAPickedImage) {
  ScratchDir dir;
  dir.file("disk.img", 8192);
  auto spec = open_raw_image_file(dir / "disk.img");
  ASSERT_TRUE(spec);
  auto reader = open_source_reader(*spec);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ((*reader)->len(), 8192u);

  // Same size and time under another name: the extension decides.
  for (const char* name : {"copy.iso", "copy", "copy.IMG"}) {
    ASSERT_TRUE(
        command_output("cp -p " + shell_quote(dir / "disk.img") + " " + shell_quote(dir / name)));
    auto moved = *spec;
    moved.path = dir / name;
    EXPECT_EQ(outcome(open_source_reader(moved)),
              std::string(name) == "copy.IMG" ? "ok" : std::string(RAW_EXTENSION_REQUIRED))
        << name;
  }
  ASSERT_TRUE(command_output("touch -d 2001-01-01 " + shell_quote(dir / "disk.img")));
  EXPECT_EQ(outcome(verify_session_source(*spec)), SOURCE_IMAGE_CHANGED);
  EXPECT_EQ(outcome(open_source_reader(*spec)), SOURCE_IMAGE_CHANGED);
}

// Descriptor SourceSpecs: the accessor's identity text comes before the session
// text, and an accepted descriptor with its flag meets the refusal of a
// reader that is not wired in yet.
TEST(SourceOpen, DispatchOrderOfDescriptorKinds) {
  using namespace kld::engine::testing;
  const auto ewf = std::make_shared<const EwfDescriptor>(valid_ewf());
  SourceSpec e01 = image_spec(ewf->path, ewf->logical_fingerprint.size, ewf->backing.stamp.disks,
                              ewf->logical_fingerprint);
  e01.ewf = ewf;
  SourceSpec e01_flagged = e01;
  e01_flagged.ewf_reconnect_verified = true;
  SourceSpec e01_and_vhd = e01_flagged;
  e01_and_vhd.vhd = std::make_shared<const VhdDescriptor>(valid_vhd());
  SourceSpec e01_len = e01_flagged;
  e01_len.len = 1;
  const auto split = std::make_shared<const SplitDescriptor>(valid_split());
  SourceSpec split_spec = image_spec(split->first, split->logical_size, split->physical_disks,
                                     split->logical_fingerprint);
  split_spec.split = split;
  SourceSpec virtual_spec = spec_for(valid_virtual());
  SourceSpec virtual_flagged = virtual_spec;
  virtual_flagged.virtual_reconnect_verified = true;
  SourceSpec digest_only;
  digest_only.path = "/srv/images/a.kld.img";
  digest_only.image = true;
  digest_only.mapped_acquisition_digest = Digest32{};

  const std::pair<const SourceSpec*, std::string> cases[] = {
      {&e01_and_vhd, "E01 source identity changed"},
      {&e01_len, "E01 source identity changed"},
      {&e01, "E01 session requires verified reconnect and disk reservation"},
      // Past its gates the E01 goes to its backing, which is not there.
      {&e01_flagged,
       "Cannot open split RAW directory /srv/images: No such file or directory (os "
       "error 2)"},
      {&split_spec, "Split RAW session requires verified reconnect and disk reservation"},
      {&virtual_spec, "Virtual partition requires verified reconnect and disk reservation"},
      // Its parent file is checked before anything opens (there is none).
      {&virtual_flagged, "No such file or directory (os error 2)"},
      {&digest_only, std::string(MAPPED_REQUIRES_REOPEN)},
  };
  const auto control = ScanControl::create();
  for (const auto& [spec, text] : cases) {
    EXPECT_EQ(outcome(open_source_reader(*spec)), text);
    EXPECT_EQ(outcome(open_source_reader_cancellable(*spec, control)), text);
    EXPECT_EQ(outcome(verify_session_source(*spec)), text);
  }
  EXPECT_EQ(outcome(probe_image_source(e01, control)),
            "E01 session requires verified reconnect and disk reservation");
  // The key needs no flag.
  auto key = source_descriptor_key(e01);
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE(*key);
  EXPECT_TRUE(key->value().starts_with("ewf-v6-"));
  EXPECT_EQ(source_kind_of(e01_and_vhd), SourceKind::Ewf);
}

TEST(SourceOpen, DevicesAndWindows) {
  SourceSpec device;
  device.path = "/dev/kld-no-such-device";
  // Proven where its bytes are read again: no I/O here.
  EXPECT_TRUE(verify_session_source(device));
  EXPECT_TRUE(probe_image_source(device, ScanControl::create()));
  auto opened = open_source_reader(device);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().ends_with(". Raw Linux volumes may require running Keldara as root."))
      << opened.error();

  using namespace kld::engine::testing;
  SourceSpec rejected = spec_for(valid_virtual());
  rejected.len = 5;
  EXPECT_EQ(source_logical_length(rejected), 5u);
  EXPECT_FALSE(virtual_partition_window(rejected));
  SourceSpec accepted = spec_for(valid_virtual());
  EXPECT_EQ(source_logical_length(accepted), 8 * MIB);
  EXPECT_EQ(virtual_partition_window(accepted),
            (std::pair<std::uint64_t, std::uint64_t>{MIB, 8 * MIB}));
}

TEST(SessionVerify, SameSource) {
  using namespace kld::engine::testing;
  SourceSpec dev_a;
  dev_a.path = "/dev/sda";
  SourceSpec dev_b = dev_a;
  dev_b.path = "/dev//sda/";
  SourceSpec dev_image = dev_a;
  dev_image.image = true;
  const auto ewf = valid_ewf();
  SourceSpec e1 = image_spec(ewf.path, ewf.logical_fingerprint.size, ewf.backing.stamp.disks,
                             ewf.logical_fingerprint);
  e1.ewf = std::make_shared<const EwfDescriptor>(ewf);
  SourceSpec e2 = e1;
  e2.ewf = std::make_shared<const EwfDescriptor>(ewf);
  e2.ewf_reconnect_verified = true;
  SourceSpec e_bad = e1;
  e_bad.len = 7;
  SourceSpec v = spec_for(valid_virtual());
  SourceSpec raw_parent;
  raw_parent.path = v.path;
  raw_parent.image = true;
  SourceSpec m1;
  m1.path = "/srv/a.kld.img";
  m1.image = true;
  m1.len = 10;
  m1.disks = DiskSet{1};
  m1.mapped_acquisition_digest = digest_of(1);
  SourceSpec m2 = m1;
  m2.path = "/srv//a.kld.img";
  struct Case {
    const SourceSpec& a;
    const SourceSpec& b;
    bool same;
    const char* why;
  };
  const Case cases[] = {
      {dev_a, dev_b, true, "one device path"},
      {dev_a, dev_image, false, "image flag differs"},
      {e1, e2, true, "equal descriptors read apart, one flagged"},
      {e_bad, e_bad, false, "a descriptor its spec rejects"},
      {v, raw_parent, false, "virtual and plain on one parent"},
      {v, v, true, "one virtual spec"},
      {m1, m2, true, "mapped by digest, path, disks and length"},
      {dev_a, m1, false, "plain against mapped"},
  };
  for (const Case& c : cases) EXPECT_EQ(same_source(c.a, c.b), c.same) << c.why;
}

TEST(SessionVerify, ReconnectVerified) {
  using namespace kld::engine::testing;
  SourceSpec fingerprinted;
  fingerprinted.path = "/dev/sda";
  fingerprinted.fingerprint = fingerprint_of(1024, 1);
  fingerprinted.disks = DiskSet{8u << 20};
  SourceSpec no_disks = fingerprinted;
  no_disks.disks.reset();
  SourceSpec nothing = fingerprinted;
  nothing.fingerprint.reset();
  SourceSpec sampled = nothing;
  sampled.sampled_identity = SampledIdentity{1024, 512, {}};
  SourceSpec v = spec_for(valid_virtual());
  SourceSpec v_flag = v;
  v_flag.virtual_reconnect_verified = true;
  SourceSpec mapped = fingerprinted;
  mapped.mapped_acquisition_digest = digest_of(2);
  const std::pair<const SourceSpec*, bool> cases[] = {
      {&fingerprinted, true}, {&no_disks, false}, {&nothing, false}, {&sampled, true}, {&v, false},
      {&v_flag, true},        {&mapped, false},
  };
  for (const auto& [spec, verified] : cases) EXPECT_EQ(source_reconnect_verified(*spec), verified);
}

}  // namespace
}  // namespace kld::engine
