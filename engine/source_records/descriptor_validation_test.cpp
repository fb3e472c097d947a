/*
 * Pins the text of the validators' refusals and the edges of their size rules. Each format test
 * feeds a valid descriptor and a table of single faults to expect_mutations(), then adjusts
 * further descriptors step by step around the exact limits. Further tests check that unusual file
 * names are accepted and that keys repeat for equal input and change with the content. Because
 * several rules share one message, many cases must satisfy every earlier rule to reach the one
 * they are meant for.
 */
#include "engine/source_records/descriptor_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/source_records/source_records_test_support.h"

namespace kld::engine {
namespace {

using testing::msg;
using testing::valid_ewf;
using testing::valid_split;
using testing::valid_vhd;
using testing::valid_vhdx;
using testing::valid_vmdk;

// One case per validator message: a valid descriptor with one change.
template <class D>
struct Mutation {
  // The complete message, compared letter by letter, so rewording an error text means changing the
  // cases here too.
  std::string expected;
  std::function<void(D&)> change;
};

// Returns void because a failing ASSERT_EQ leaves only the function it stands in; the calling test
// goes on after it.
template <class D, class V>
void expect_mutations(const D& valid, V&& validate, const std::vector<Mutation<D>>& cases) {
  // The unchanged descriptor must pass first. Otherwise a fault already in it could produce the
  // expected text and hide that the change has no effect.
  ASSERT_EQ(msg(validate(valid)), "ok");
  for (const auto& c : cases) {
    // A fresh copy for each case keeps changes from piling up.
    D d = valid;
    c.change(d);
    EXPECT_EQ(msg(validate(d)), c.expected);
  }
}

// Declared again because the validator's constant sits in an unnamed namespace in its own source
// file; MIB comes from the header.
constexpr std::uint64_t TIB = 1'099'511'627'776;

TEST(DescriptorValidation, E01) {
  expect_mutations<EwfDescriptor>(
      valid_ewf(), validate_ewf_descriptor,
      {
          {"Invalid E01 descriptor identity or geometry", [](auto& d) { d.identity_version = 2; }},
          {"Invalid E01 descriptor identity or geometry",
           [](auto& d) {
             // Exactly 1 MiB is the largest size that must have no last-MiB digest, so adding one
             // is the fault.
             d.logical_fingerprint = testing::fingerprint_of(MIB, 1);
             d.logical_fingerprint.last_mib_sha256 = Digest32{};
           }},
          {"Invalid E01 descriptor identity or geometry",
           [](auto& d) { d.backing.stamp.bytes = 88; }},
          {"Invalid E01 descriptor identity or geometry",
           [](auto& d) { d.parent_volume.identity.file_id = d.backing.stamp.file.file_id; }},
          {"Invalid E01 descriptor identity or geometry",
           [](auto& d) { d.parent_volume.disks = {3}; }},
          {"Invalid E01 descriptor identity or geometry",
           [](auto& d) { d.parent_volume.identity.volume_serial = 1; }},
          {"Invalid E01 descriptor chunk size, capacity or variant",
           [](auto& d) { d.chunk_size = 16'384; }},
          {"Invalid E01 descriptor chunk size, capacity or variant",
           [](auto& d) { d.variant = "e01 (EnCase/FTK)"; }},
          {"Invalid E01 descriptor backing capacity",
           [](auto& d) { d.backing.stamp.bytes = 320 * 16 + 1500; }},
          {"Split RAW requires an absolute local drive path",
           [](auto& d) { d.path = "C:\\Images\\disk.E01"; }},
          {"Noncanonical E01 descriptor path", [](auto& d) { d.path = "/srv//images/disk.E01"; }},
          {"Noncanonical E01 descriptor path", [](auto& d) { d.path = "/srv/images/disk.E01/"; }},
          {"Invalid E01 backing filename", [](auto& d) { d.backing.stamp.basename = "disk.e01"; }},
          {"Invalid E01 backing filename",
           [](auto& d) {
             // Path and stamp change together, so the names agree and the refusal comes from the
             // extension rule.
             d.path = "/srv/images/disk.img";
             d.backing.stamp.basename = "disk.img";
           }},
          {"Invalid E01 parent volume identity",
           [](auto& d) { d.parent_volume.volume_guid += "/"; }},
          {"Invalid Split RAW volume GUID",
           [](auto& d) { d.parent_volume.directory_guid = "Volume{x}/srv/images"; }},
          {"Invalid E01 parent directory identity",
           [](auto& d) { d.parent_volume.directory_guid = testing::VOLUME_TEXT + "/srv/other"; }},
      });
  // The boundaries the rules name.
  auto d = valid_ewf();
  // One sector above 1 MiB, 1,048,576 + 512, where the last-MiB digest becomes required.
  d.logical_fingerprint = testing::fingerprint_of(1'049'088, 2);
  EXPECT_EQ(msg(validate_ewf_descriptor(d)), "ok");
  // The largest E01 allowed: 4 TiB in 1 MiB chunks is exactly 4,194,304 chunks, the table cap, and
  // the backing is at its minimum of 67,110,365 bytes.
  d.logical_fingerprint = testing::fingerprint_of(4 * TIB, 2);
  d.chunk_size = 1'048'576;
  d.backing.stamp.bytes = 4'194'304ull * 16 + 1501;
  EXPECT_EQ(msg(validate_ewf_descriptor(d)), "ok");
  // One byte less breaks only the capacity rule, since E01 backings may have any length.
  d.backing.stamp.bytes -= 1;
  EXPECT_EQ(msg(validate_ewf_descriptor(d)), "Invalid E01 descriptor backing capacity");
  // The same 4 TiB in 32 KiB chunks would be 134,217,728 chunks. The backing is still one byte
  // short, but the chunk rule is tested first and gives the message.
  d.chunk_size = 32'768;
  EXPECT_EQ(msg(validate_ewf_descriptor(d)),
            "Invalid E01 descriptor chunk size, capacity or variant");
  // A backing in memory lies on no disk.
  auto memory = valid_ewf();
  // Both sets have to be emptied, as the stamp's disks must equal the parent's.
  memory.backing.stamp.disks.clear();
  memory.parent_volume.disks.clear();
  EXPECT_EQ(msg(validate_ewf_descriptor(memory)), "ok");
}

TEST(DescriptorValidation, Vhd) {
  expect_mutations<VhdDescriptor>(
      valid_vhd(), validate_vhd_descriptor,
      {
          {"Invalid VHD descriptor identity or geometry",
           [](auto& d) { d.logical_sector_size = 4096; }},
          {"Invalid VHD descriptor identity or geometry",
           [](auto& d) { d.backing.stamp.bytes += 1; }},
          {"Invalid VHD descriptor variant or backing capacity",
           [](auto& d) { d.backing.stamp.bytes = 10'486'784; }},
          {"Invalid VHD descriptor variant or backing capacity",
           [](auto& d) { d.block_size = 524'288; }},
          {"Invalid VHD descriptor variant or backing capacity",
           [](auto& d) {
             // 1 MiB is a power of two, but dynamic VHDs are accepted with 512 KiB or 2 MiB blocks
             // only.
             d.variant = "dynamic";
             d.block_size = 1'048'576;
           }},
          {"Noncanonical VHD descriptor path", [](auto& d) { d.path = "/srv/./images/disk.vhd"; }},
          {"Invalid VHD backing filename",
           [](auto& d) {
             // ".vhdx" does not end in ".vhd", so the longer extension is not taken for the
             // shorter one.
             d.path = "/srv/images/disk.vhdx";
             d.backing.stamp.basename = "disk.vhdx";
           }},
          {"Invalid VHD parent volume identity",
           [](auto& d) {
             // A well-formed volume name that differs from the one inside directory_guid. The
             // directory text itself is left alone, so the volume comparison is what fails.
             d.parent_volume.volume_guid = "Volume{0A1B2C3D-0000-4111-8222-123456789ABC}";
           }},
          {"Invalid VHD parent directory identity",
           [](auto& d) { d.parent_volume.directory_guid += "/"; }},
      });
  auto d = valid_vhd();
  // 10 MiB of data plus 512 bytes, the exact length a fixed VHD must have. The case above with
  // 10,486,784 is one more sector and is refused although it is a multiple of 512.
  EXPECT_EQ(d.backing.stamp.bytes, 10'486'272u);
  d.variant = "dynamic";
  d.block_size = 524'288;
  // The smallest backing a dynamic VHD may have.
  d.backing.stamp.bytes = 2560;
  EXPECT_EQ(msg(validate_vhd_descriptor(d)), "ok");
  // 2040 GiB exactly, the top of the logical range; the next sector, tried below, is refused. The
  // 2,560-byte backing still passes because the dynamic rule does not grow with the logical size.
  d.logical_fingerprint = testing::fingerprint_of(2'190'433'320'960, 3);
  EXPECT_EQ(msg(validate_vhd_descriptor(d)), "ok");
  d.logical_fingerprint = testing::fingerprint_of(2'190'433'320'960 + 512, 3);
  EXPECT_EQ(msg(validate_vhd_descriptor(d)), "Invalid VHD descriptor identity or geometry");
}

TEST(DescriptorValidation, Vhdx) {
  expect_mutations<VhdxDescriptor>(
      valid_vhdx(), validate_vhdx_descriptor,
      {
          {"Invalid VHDX descriptor identity or geometry",
           [](auto& d) {
             // Each value is allowed by itself; the fault is a physical sector smaller than the
             // logical one.
             d.logical_sector_size = 4096;
             d.physical_sector_size = 512;
           }},
          {"Invalid VHDX descriptor identity or geometry",
           [](auto& d) { d.backing.stamp.bytes = 3 * MIB; }},
          {"Invalid VHDX descriptor block size", [](auto& d) { d.block_size = 3 * MIB; }},
          {"Invalid VHDX descriptor block size", [](auto& d) { d.block_size = 512 * MIB; }},
          {"VHDX descriptor BAT budget exceeded",
           [](auto& d) {
             // 64 TiB in 1 MiB blocks is 67,108,864 blocks, sixteen times the cap before the extra
             // entries are counted.
             d.logical_fingerprint = testing::fingerprint_of(64 * TIB, 1);
             d.block_size = MIB;
           }},
          {"Invalid VHDX descriptor variant", [](auto& d) { d.variant = "Fixed"; }},
          {"Invalid VHDX descriptor backing capacity", [](auto& d) { d.variant = "fixed"; }},
          {"Invalid VHDX backing filename",
           [](auto& d) {
             // The shorter extension is refused here just as the longer one is for VHD.
             d.path = "/srv/images/x.vhd";
             d.backing.stamp.basename = "x.vhd";
           }},
          {"Invalid VHDX parent directory identity",
           [](auto& d) { d.parent_volume.directory_guid = testing::VOLUME_TEXT + "/srv"; }},
      });
  // 1 TiB in 32 MiB blocks: 32,768 blocks, 33,023 table entries, 4 MiB.
  auto d = valid_vhdx();
  d.logical_fingerprint = testing::fingerprint_of(TIB, 4);
  d.backing.stamp.bytes = 4 * MIB;
  EXPECT_EQ(msg(validate_vhdx_descriptor(d)), "ok");
  // Fixed adds all the blocks to the 4 MiB: 32,768 blocks of 32 MiB are 1 TiB, so this backing is
  // exactly the minimum.
  d.variant = "fixed";
  d.backing.stamp.bytes = 4 * MIB + TIB;
  EXPECT_EQ(msg(validate_vhdx_descriptor(d)), "ok");
  // Takes off a whole MiB because VHDX backings must be multiples of it. One byte less would be
  // refused earlier, with the identity message.
  d.backing.stamp.bytes -= MIB;
  EXPECT_EQ(msg(validate_vhdx_descriptor(d)), "Invalid VHDX descriptor backing capacity");
}

TEST(DescriptorValidation, Vmdk) {
  expect_mutations<VmdkDescriptor>(valid_vmdk(), validate_vmdk_descriptor,
                                   {
                                       {"Invalid VMDK descriptor identity or geometry",
                                        [](auto& d) { d.backing.stamp.bytes = 4096; }},
                                       {"Invalid VMDK descriptor identity or geometry",
                                        [](auto& d) { d.backing.stamp.bytes = 2 * TIB + 512; }},
                                       {"Invalid VMDK descriptor grain size, capacity or variant",
                                        [](auto& d) { d.variant = "streamOptimized"; }},
                                       {"Invalid VMDK descriptor grain size, capacity or variant",
                                        [](auto& d) { d.grain_size = 4096; }},
                                       {"Invalid VMDK descriptor grain size, capacity or variant",
                                        [](auto& d) {
                                          // The grain size is valid, but the backing is smaller
                                          // than a single grain. That is reported as a grain
                                          // error, before the capacity rule is reached.
                                          d.grain_size = 2 * 1'048'576;
                                          d.backing.stamp.bytes = 1'048'576;
                                        }},
                                       {"Invalid VMDK descriptor backing capacity",
                                        [](auto& d) {
                                          // This size and grain need 16,384 bytes of backing.
                                          // 8,192 is the least the common rules accept and holds
                                          // one whole grain, so only the capacity rule is left to
                                          // refuse it.
                                          d.logical_fingerprint =
                                              testing::fingerprint_of(8 * 1024 * MIB, 1);
                                          d.grain_size = 8192;
                                          d.backing.stamp.bytes = 8192;
                                        }},
                                       {"Invalid VMDK backing filename",
                                        [](auto& d) {
                                          // The names agree and the extension is right; the "+" is
                                          // what the VMDK name rule refuses.
                                          d.path = "/srv/images/disk+1.vmdk";
                                          d.backing.stamp.basename = "disk+1.vmdk";
                                        }},
                                       {"Invalid VMDK parent volume identity",
                                        [](auto& d) { d.parent_volume.volume_guid = "Volume{}"; }},
                                   });
  // 1 GiB in 64 KiB grains needs one grain of backing.
  auto d = valid_vmdk();
  // 16,384 grains need 32 tables and one directory sector. 512 + 1024 = 1,536 bytes round up to
  // one grain of 65,536.
  d.backing.stamp.bytes = 65'536;
  EXPECT_EQ(msg(validate_vmdk_descriptor(d)), "ok");
}

TEST(DescriptorValidation, SplitRaw) {
  expect_mutations<SplitDescriptor>(
      valid_split(), validate_split_descriptor,
      {
          {"Invalid Split RAW descriptor version, geometry, count or identity",
           [](auto& d) { d.expected_count = 1; }},
          {"Invalid Split RAW descriptor version, geometry, count or identity",
           [](auto& d) { d.expected_count = 1000; }},
          {"Invalid Split RAW descriptor version, geometry, count or identity",
           [](auto& d) { d.backing.pop_back(); }},
          {"Invalid Split RAW descriptor version, geometry, count or identity",
           [](auto& d) { d.expected_size = 9728; }},
          {"Invalid Split RAW descriptor version, geometry, count or identity",
           [](auto& d) { d.logical_fingerprint.last_mib_sha256 = Digest32{}; }},
          {"Split RAW requires an absolute local drive path",
           [](auto& d) { d.first = "disk.img.001"; }},
          {"Invalid Split RAW descriptor path", [](auto& d) { d.first = "/"; }},
          {"Noncanonical Split RAW descriptor path",
           [](auto& d) { d.first = "/srv//images/disk.img.001"; }},
          {"Invalid Split RAW first segment", [](auto& d) { d.first = "/srv/images/.001"; }},
          {"Invalid Split RAW first segment", [](auto& d) { d.first = "/srv/images/disk.img.01"; }},
          {"Unsafe split RAW path component", [](auto& d) { d.backing[1].stamp.basename = "a/b"; }},
          {"Invalid Split RAW ordered backing identity",
           [](auto& d) { d.backing[1].stamp.basename = "disk.img.2"; }},
          {"Invalid Split RAW ordered backing identity",
           [](auto& d) {
             // Only the last segment may be shorter than the first, so a short one in the middle
             // is refused.
             d.backing[1].stamp.bytes = 1024;
             d.backing[2].stamp.bytes = 4096;
           }},
          {"Invalid Split RAW ordered backing identity",
           [](auto& d) { d.backing[2].stamp.bytes = 1000; }},
          {"Invalid Split RAW ordered backing identity",
           [](auto& d) { d.backing[2].stamp.file = d.backing[0].stamp.file; }},
          {"Invalid Split RAW ordered backing identity",
           [](auto& d) { d.backing[1].stamp.file.file_id = FileId{}; }},
          {"Split RAW logical size overflow",
           [](auto& d) {
             // Two segments of 2^63 bytes add up to 2^64, one more than 64 bits hold. They are
             // equal and multiples of 512, so each passes the segment rules and the addition is
             // what fails. The count drops together with the list to keep the header valid.
             d.expected_count = 2;
             d.backing.pop_back();
             d.backing[0].stamp.bytes = 1ull << 63;
             d.backing[1].stamp.bytes = 1ull << 63;
           }},
          {"Invalid Split RAW logical size or disk union",
           [](auto& d) {
             // A set that is acceptable in itself but is not the union of the segments' disks.
             d.physical_disks = {3, 7};
           }},
          {"Invalid Split RAW logical size or disk union",
           [](auto& d) { d.physical_disks.clear(); }},
          {"Invalid Split RAW logical size or disk union",
           [](auto& d) {
             // 8,704 is 17 sectors, and size and fingerprint change together, so the header passes
             // and only the sum of the segments disagrees.
             d.logical_size = 8704;
             d.logical_fingerprint.size = 8704;
           }},
      });
  // Segments in memory lie on no disk: no disks at all is the whole union.
  auto memory = valid_split();
  // physical_disks must be cleared as well, because the union of empty sets is empty and has to
  // match it.
  for (auto& b : memory.backing) b.stamp.disks.clear();
  memory.physical_disks.clear();
  EXPECT_EQ(msg(validate_split_descriptor(memory)), "ok");
}

// A session stores the paths its image was opened by: names that only other
// systems reserve are ordinary ones when the session is opened again.
TEST(DescriptorValidation, StoredPathsTakeEveryNameThisSystemHolds) {
  // Each name must count as one path component. The backslash in "back\\slash" is an ordinary
  // character here and does not split it.
  for (const std::string folder : {"aux", "CON.txt", "a:b", "x?y", "back\\slash", "\"q\""}) {
    auto e = valid_ewf();
    e.path = "/srv/" + folder + "/backup 12:00.E01";
    e.backing.stamp.basename = "backup 12:00.E01";
    // The parent has to follow the new folder, or the rebuilt directory would not match.
    e.parent_volume = testing::parent_of("/srv/" + folder);
    EXPECT_EQ(msg(validate_ewf_descriptor(e)), "ok") << folder;
    auto s = valid_split();
    s.first = "/srv/" + folder + "/" + folder + ".001";
    // One digit after ".00" is enough for the few segments used here; the validator expects three
    // digits in all.
    for (std::size_t i = 0; i < s.backing.size(); ++i)
      s.backing[i].stamp.basename = folder + ".00" + std::to_string(i + 1);
    EXPECT_EQ(msg(validate_split_descriptor(s)), "ok") << folder;
  }
  // VMDK gets its own list, with reserved device names but no unusual characters, because its name
  // rule restricts the characters.
  for (const std::string name : {"con.vmdk", "AUX.vmdk", "lpt9.vmdk"}) {
    auto v = valid_vmdk();
    v.path = "/srv/images/" + name;
    v.backing.stamp.basename = name;
    EXPECT_EQ(msg(validate_vmdk_descriptor(v)), "ok") << name;
    v.backing.stamp.basename = "disk.vmdk";  // the stamp names another file
    EXPECT_EQ(msg(validate_vmdk_descriptor(v)), "Invalid VMDK backing filename") << name;
  }
}

TEST(DescriptorValidation, KeysAreStableAndFollowEveryMember) {
  const auto base = split_descriptor_key(valid_split());
  // Needed for the comparisons below: if both calls failed with the same error, the results would
  // also be equal.
  ASSERT_TRUE(base);
  EXPECT_EQ(split_descriptor_key(valid_split()), base);
  auto d = valid_split();
  // Flips one bit of a sampled digest. The validator does not look at this member, so the
  // descriptor stays valid and only the key can show the change.
  d.backing[1].sampled_sha256[0] ^= 1;
  EXPECT_NE(split_descriptor_key(d), base);
  auto e = valid_ewf();
  const auto ek = ewf_descriptor_key(e);
  // Both disk sets change alike to keep the descriptor valid. With just one changed, the call
  // would return an error, which also differs from ek and would prove nothing about the key.
  e.backing.stamp.disks = {3, 7, 8};
  e.parent_volume.disks = {3, 7, 8};
  EXPECT_NE(ewf_descriptor_key(e), ek);
  // The key function refuses with the validator's message and does not hash an invalid descriptor.
  e.variant = "E01";
  EXPECT_EQ(msg(ewf_descriptor_key(e)), "Invalid E01 descriptor chunk size, capacity or variant");
}

}  // namespace
}  // namespace kld::engine
