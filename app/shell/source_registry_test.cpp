#include "app/shell/source_registry.h"

#include <gtest/gtest.h>

#include "engine/source_records/source_records_test_support.h"

namespace kld::app {
namespace {

using engine::SourceSpec;
using namespace engine;
using namespace engine::testing;

// A SourceSpec carrying a valid descriptor of one image kind.
template <class D>
SourceSpec with(D descriptor, std::shared_ptr<const D> SourceSpec::*member) {
  SourceSpec s = image_spec(descriptor.path, descriptor.logical_fingerprint.size,
                            descriptor.backing.stamp.disks, descriptor.logical_fingerprint);
  s.*member = std::make_shared<const D>(descriptor);
  return s;
}

SourceSpec split_spec(SplitDescriptor split) {
  SourceSpec s =
      image_spec(split.first, split.logical_size, split.physical_disks, split.logical_fingerprint);
  s.split = std::make_shared<const SplitDescriptor>(split);
  return s;
}

SourceSpec plain(const std::string& path) {
  return image_spec(path, 4096, {3}, fingerprint_of(4096, 1));
}

// A view of `length` bytes at `start` in a RAW file.
SourceSpec view(const std::string& parent, std::uint64_t start, std::uint64_t length,
                zephrin::fs::FileSystemKind fs, bool include_live) {
  VirtualDescriptor d = valid_virtual();
  d.parent_path = parent;
  d.view.start = start;
  d.view.boot_offset = start;
  d.view.length = length;
  d.view.parent_length = start + length + MIB;
  d.parent_fingerprint = fingerprint_of(d.view.parent_length, 15);
  d.view_fingerprint = fingerprint_of(length, 16);
  d.view.filesystem = fs;
  d.include_live = include_live;
  return spec_for(d);
}

TEST(SourceRegistry, AllKindsShareOneCounterAndAnEqualSourceKeepsItsId) {
  AppState app = app_state_new();
  const auto e01 = register_image_source(*app, with(valid_ewf(), &SourceSpec::ewf));
  EXPECT_EQ(e01.id, "ewf-image-1");
  EXPECT_EQ(e01.filesystem, "E01");
  EXPECT_EQ(e01.name, "disk.E01");
  EXPECT_EQ(e01.total, std::to_string(10 * MIB));
  EXPECT_EQ(e01.kind, "image");
  EXPECT_TRUE(e01.image);
  EXPECT_FALSE(e01.free);
  EXPECT_EQ(register_image_source(*app, with(valid_ewf(), &SourceSpec::ewf)), e01);
  EXPECT_EQ(app->source_id_counter, 1u);
  EXPECT_EQ(register_vhd_source(*app, with(valid_vhd(), &SourceSpec::vhd)).id, "vhd-image-2");
  EXPECT_EQ(app->sources.size(), 2u);
  EXPECT_EQ(app->sources.at("ewf-image-1").spec.ewf->path, valid_ewf().path);
}

TEST(SourceRegistry, LabelsFollowTheDescriptor) {
  AppState app = app_state_new();
  struct Case {
    std::string variant;
    std::string vhd;
    std::string vhdx;
  };
  const Case cases[] = {
      {"fixed", "VHD Fixed", "VHDX Fixed"},
      {"dynamic", "VHD Dynamic", "VHDX Dynamic"},
      {"differencing", "VHD", "VHDX"},
  };
  std::uint8_t n = 40;
  for (const auto& c : cases) {
    VhdDescriptor vhd = valid_vhd();
    vhd.variant = c.variant;
    vhd.mapping_sha256 = digest_of(n++);
    VhdxDescriptor vhdx = valid_vhdx();
    vhdx.variant = c.variant;
    vhdx.mapping_sha256 = digest_of(n++);
    EXPECT_EQ(register_vhd_source(*app, with(vhd, &SourceSpec::vhd)).filesystem, c.vhd);
    EXPECT_EQ(register_vhdx_source(*app, with(vhdx, &SourceSpec::vhdx)).filesystem, c.vhdx);
  }
  const auto vmdk = register_vmdk_source(*app, with(valid_vmdk(), &SourceSpec::vmdk));
  EXPECT_EQ(vmdk.filesystem, "VMDK Sparse");
  EXPECT_TRUE(vmdk.id.starts_with("vmdk-image-"));
  const auto split = register_split_source(*app, split_spec(valid_split()));
  EXPECT_EQ(split.filesystem, "Split RAW (3 segments)");
  EXPECT_EQ(split.name, "disk.img.001");
  EXPECT_EQ(split.total, "9216");
}

TEST(SourceRegistry, APlainImageIsOneSourceUnderEveryEqualSpelling) {
  AppState app = app_state_new();
  const auto first = register_disk_image_source(*app, plain("/srv/images/disk.img.001"));
  EXPECT_EQ(first.id, "image-1");
  EXPECT_EQ(first.filesystem, "Disk image");
  EXPECT_EQ(first.total, "4096");
  EXPECT_EQ(register_disk_image_source(*app, plain("/srv//images/./disk.img.001")).id, "image-1");
  // The split set that begins with that file is another source.
  SplitDescriptor set = valid_split();
  EXPECT_EQ(register_split_source(*app, split_spec(set)).id, "split-image-2");
  EXPECT_EQ(register_disk_image_source(*app, plain("/srv/images/other.img")).id, "image-3");
  // An invalid byte in the name shows as U+FFFD.
  EXPECT_EQ(register_disk_image_source(*app, plain("/srv/im\xff"
                                                   "age.img"))
                .name,
            "im\xEF\xBF\xBD"
            "age.img");
}

TEST(SourceRegistry, VirtualPartitionsAreNamedByTheirViewAndLimitedTo128) {
  AppState app = app_state_new();
  const auto named =
      register_virtual_partition_source(*app, view("/srv/images/disk.raw", 1'048'576, 104'857'600,
                                                   zephrin::fs::FileSystemKind::Ntfs, false));
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->id, "virtual-image-1");
  EXPECT_EQ(named->name, "disk.raw [virtual 1048576+104857600; deleted only]");
  EXPECT_EQ(named->filesystem, "NTFS");
  EXPECT_EQ(named->total, "104857600");
  const auto live = register_virtual_partition_source(
      *app,
      view("/srv/images/w\xff.raw", 2 * MIB, 8 * MIB, zephrin::fs::FileSystemKind::ExFat, true));
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(live->name, "RAW image [virtual 2097152+8388608; live + deleted]");
  EXPECT_EQ(live->filesystem, "exFAT");

  for (std::uint64_t i = 2; i < 128; ++i) {
    auto r = register_virtual_partition_source(*app,
                                               view("/srv/images/disk.raw", MIB + i * 4096, 8 * MIB,
                                                    zephrin::fs::FileSystemKind::Fat32, false));
    ASSERT_TRUE(r) << i << ": " << r.error();
  }
  auto over = register_virtual_partition_source(
      *app, view("/srv/images/disk.raw", MIB + 999 * 4096, 8 * MIB,
                 zephrin::fs::FileSystemKind::Fat32, false));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Virtual partition source limit reached; restart the application");
  // One already registered is still answered at the limit.
  auto again =
      register_virtual_partition_source(*app, view("/srv/images/disk.raw", 1'048'576, 104'857'600,
                                                   zephrin::fs::FileSystemKind::Ntfs, false));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "virtual-image-1");
  EXPECT_EQ(app->source_id_counter, 128u);

  auto missing = register_virtual_partition_source(*app, plain("/srv/images/disk.raw"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Missing virtual partition descriptor");
  SourceSpec broken =
      view("/srv/images/disk.raw", MIB, 8 * MIB, zephrin::fs::FileSystemKind::Fat32, false);
  broken.len = 1;  // no longer the descriptor's parent
  EXPECT_FALSE(register_virtual_partition_source(*app, broken));
  EXPECT_EQ(app->source_id_counter, 128u);
}

TEST(SourceRegistry, ImageKindsByFileName) {
  const std::pair<const char*, int> kinds[] = {
      {"/x/image.E01", 4}, {"/x/IMAGE.VHDX", 2}, {"/x/disk.KLD.IMG", 6}, {"/x/a.dd", 0},
      {"/x/a.img", 0},     {"/x/a.raw", 0},      {"/x/a.bin", 0},        {"/x/a.vhd", 1},
      {"/x/a.vmdk", 3},    {"/x/a.001", 5},      {"a.kld.img", 6},
  };
  for (const auto& [path, kind] : kinds) {
    auto got = check_disk_image_type(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(static_cast<int>(*got), kind) << path;
  }
  const std::string long_text =
      "Unsupported disk image type. Select RAW, .001, VHD, VHDX, VMDK, E01 or .kld.img.";
  for (const char* path : {"/x/image", "/x/image.", "/x/.vhd", "/x/a.txt", "/x/a.002"})
    EXPECT_EQ(check_disk_image_type(path).error(), long_text) << path;
  for (const char* path : {"/x/", "/x/..", "/x/a\xff.img"})
    EXPECT_EQ(check_disk_image_type(path).error(), "Unsupported disk image type") << path;
}

}  // namespace
}  // namespace kld::app
