/*
 * Pins the JSON text, the session key and the checks of a virtual partition descriptor and its
 * claim. The tests start from a valid fixture, change a little and compare the whole text or exact
 * message, so a reworded error or a moved member fails here. Text goes out through the writers and
 * back through the readers, in object and array form. The last test pairs each descriptor with a
 * SourceSpec and expects the same verdict from the direct check and from the spec's identity key.
 */
#include "engine/source_records/virtual_partition.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/source_records/source_checks.h"
#include "engine/source_records/source_records_test_support.h"

namespace kld::engine {
namespace {

using testing::digest_of;
using testing::error_of;
using testing::msg;
using testing::read_all;
using testing::text_of;
using testing::valid_virtual;
using testing::zeros;

// Zeroing the digests lets the expected text be spelled out by hand, while the ranges, sizes and
// identities of the valid fixture stay as they are.
VirtualDescriptor zeroed_virtual() {
  auto d = valid_virtual();
  d.parent_fingerprint.first_mib_sha256 = {};
  // The last digest is optional: a bare {} would empty it, so a Digest32 is named to keep a
  // present value of zeros. The same holds for the view's fingerprint below.
  d.parent_fingerprint.last_mib_sha256 = Digest32{};
  d.view_fingerprint.first_mib_sha256 = {};
  d.view_fingerprint.last_mib_sha256 = Digest32{};
  d.view.primary_digest = {};
  d.view.boot_digest = {};
  return d;
}

// Member order and number formatting are part of the identity, because the key hashes this very
// text. A reordered member would give the same partition a new session key.
TEST(VirtualPartition, GoldenTextAndSessionIdentity) {
  const std::string z32 = "[" + zeros(32) + "]";
  // Digests have two spellings: 64 hex digits in a string inside the fingerprints, but an array of
  // 32 numbers inside the claim.
  const std::string hex0 = "\"" + std::string(64, '0') + "\"";
  const std::string claim =
      "{\"start\":1048576,\"length\":8388608,\"parent_length\":16777216,\"geometry\":{"
      "\"logical_sector_size\":512,\"physical_sector_size\":4096,\"alignment\":null},"
      "\"filesystem\":\"fat32\",\"boot_offset\":1048576,\"primary_digest\":" +
      z32 + ",\"boot_digest\":" + z32 +
      ",\"backup_offset\":null,\"backup_digest\":null,\"repair_revision\":1,\"patch_bytes\":0}";
  const std::string golden =
      "{\"parent_path\":\"/srv/images/lost.img\",\"backing\":{\"volume_serial\":153,\"file_id\":"
      "[42," +
      zeros(14) +
      ",8],\"creation_time\":133000000000000000,\"last_write_time\":133000000200000000},"
      "\"disks\":[3],\"parent_fingerprint\":{\"size\":16777216,\"first_mib_sha256\":" +
      hex0 + ",\"last_mib_sha256\":" + hex0 + "},\"view_fingerprint\":{\"size\":8388608," +
      "\"first_mib_sha256\":" + hex0 + ",\"last_mib_sha256\":" + hex0 + "},\"view\":" + claim + "}";
  auto d = zeroed_virtual();
  EXPECT_EQ(text_of(d.view), claim);
  EXPECT_EQ(text_of(d), golden);
  const auto key = virtual_descriptor_json(d);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "virtual-v9-" + testing::sha256sum_of(golden) + ":");
  // The helper has to hand the text back unchanged after "ok ", so the golden text is already in
  // its canonical form.
  EXPECT_EQ(testing::python_canonical({golden}), std::vector<std::string>{"ok " + golden});

  // Scanning live files too adds the member last and changes the identity.
  d.include_live = true;
  // Dropping the closing brace and appending shows that nothing before the new member moves. A
  // false include_live is left out altogether, which keeps the shorter text and its key.
  EXPECT_EQ(text_of(d), golden.substr(0, golden.size() - 1) + ",\"include_live\":true}");
  EXPECT_NE(virtual_descriptor_json(d), key);
  auto back = read_all(text_of(d), read_virtual_descriptor);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->include_live);
  // The golden text has no include_live member, and its absence must read as false rather than as
  // an error.
  EXPECT_FALSE(read_all(golden, read_virtual_descriptor)->include_live);
}

// Builds the accepted spellings from one descriptor, then edits the text by hand to reach the
// refusals: too few or too many elements, unknown members, and null.
TEST(VirtualPartition, ReadsBothFormsAndRefusesWhatIsNotDeclared) {
  auto d = valid_virtual();
  // The view runs from 1 MiB for 8 MiB, so it ends at 9 MiB and this is its last 512-byte sector.
  // With both backup members set, the round trip covers their non-null spelling too.
  d.view.backup_offset = 9 * MIB - 512;
  d.view.backup_digest = digest_of(40);
  const std::string text = text_of(d);
  const auto forms = testing::run_oracle("forms", {text});
  ASSERT_EQ(forms.size(), 3u);
  for (const auto& f : forms) {
    // The same reader has to accept all three spellings and arrive at an equal descriptor.
    auto back = read_all(f, deserialize_shared_virtual_descriptor, 3);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(**back, d);
  }
  // Without include_live the array has six elements; five are too few.
  const std::string array6 = forms[1];
  EXPECT_TRUE(read_all(array6, read_virtual_descriptor));
  // The claim, the sixth element, starts with its start and length.
  const auto last = array6.find(",[1048576,8388608,");
  // Were the marker missing, substr would keep the whole text and the next check would test
  // something else, so the test stops here.
  ASSERT_NE(last, std::string::npos);
  // Cutting before the comma removes the claim and leaves five closed elements. Only include_live,
  // the seventh, may be missing from the array form.
  EXPECT_EQ(error_of(array6.substr(0, last) + "]", read_virtual_descriptor),
            "invalid length 5, expected struct VirtualDescriptor with 6 to 7 elements");
  EXPECT_TRUE(read_all(array6.substr(0, array6.size() - 1) + ",true]", read_virtual_descriptor)
                  ->include_live);
  // Eight elements are one too many. Only the refusal is checked here, not its wording.
  EXPECT_NE(error_of(array6.substr(0, array6.size() - 1) + ",true,1]", read_virtual_descriptor),
            "ok");

  std::string extra_claim = text;
  // Inserting before patch_bytes puts the stranger inside the nested claim, so the claim's refusal
  // must come out through the descriptor's reader.
  extra_claim.insert(extra_claim.find(",\"patch_bytes\""), ",\"note\":1");
  // The first 22 characters end just after the comma and space, so the rest of the message is not
  // pinned.
  EXPECT_EQ(error_of(extra_claim, read_virtual_descriptor).substr(0, 22), "unknown field `note`, ");
  std::string extra = text.substr(0, text.size() - 1) + ",\"note\":{}}";
  EXPECT_EQ(error_of(extra, read_virtual_descriptor).substr(0, 22), "unknown field `note`, ");
  EXPECT_EQ(error_of("null", deserialize_shared_virtual_descriptor),
            "invalid type: null, expected struct VirtualDescriptor");

  // The 11 characters replaced are exactly "disks":[3]. Reading sorts the numbers and drops
  // repeats: 3,1,3 becomes 1,3, so the order in the input cannot change the text written back.
  std::string disks = text;
  disks.replace(disks.find("\"disks\":[3]"), 11, "\"disks\":[3,1,3]");
  auto merged = read_all(disks, read_virtual_descriptor);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->disks, (DiskSet{1, 3}));
  EXPECT_NE(text_of(*merged).find("\"disks\":[1,3]"), std::string::npos);
}

TEST(VirtualPartition, BackupMembersAndDigests) {
  const std::string text = text_of(valid_virtual().view);
  std::string absent = text;
  // Removes both backup members from the object form. They read as absent, yet are written again
  // as null, so the shorter input returns to the full text.
  absent.erase(absent.find(",\"backup_offset\":null,\"backup_digest\":null"),
               std::string(",\"backup_offset\":null,\"backup_digest\":null").size());
  auto a = read_all(absent, read_view_claim);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->backup_offset, std::nullopt);
  EXPECT_EQ(text_of(*a), text);
  auto with_digest = [&](const std::string& digest) {
    std::string t = text;
    // The offset 17 is the length of "primary_digest": with its quotes and colon, so only the
    // value up to the next member is replaced.
    const auto at = t.find("\"primary_digest\":") + 17;
    t.replace(at, t.find(",\"boot_digest\"") - at, digest);
    return t;
  };
  EXPECT_EQ(error_of(with_digest("[" + zeros(31) + "]"), read_view_claim),
            "invalid length 31, expected an array of 32 bytes");
  EXPECT_EQ(error_of(with_digest("[" + zeros(33) + "]"), read_view_claim),
            "invalid length 33, expected an array of 32 bytes");
  // 256 plus 31 zeros makes 32 elements, so the length is right and only the range of a byte can
  // be the reason.
  EXPECT_EQ(error_of(with_digest("[256," + zeros(31) + "]"), read_view_claim),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(error_of(with_digest("[-1," + zeros(31) + "]"), read_view_claim),
            "invalid value: integer `-1`, expected u8");
  const auto forms = testing::run_oracle("forms", {text});
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_TRUE(read_all(forms[1], read_view_claim));
  // The last element is a plain number, so the last comma marks where it begins. Unlike the object
  // form, which may omit the backups, the array needs all twelve.
  EXPECT_EQ(error_of(forms[1].substr(0, forms[1].rfind(',')) + "]", read_view_claim),
            "invalid length 11, expected struct ViewClaim with 12 elements");
  // Field numbers count from zero in written order: patch_bytes is the twelfth member of the
  // claim, include_live the seventh of the descriptor. Names match by exact case.
  EXPECT_EQ(view_claim_field("patch_bytes"), 11u);
  EXPECT_EQ(virtual_descriptor_field("include_live"), 6u);
  EXPECT_FALSE(virtual_descriptor_field("Include_live"));
}

// One edit to a fresh valid claim, with "ok" or the full message that the check must then give.
struct ClaimCase {
  std::string name;
  std::string expected;
  std::function<void(ViewClaim&)> change;
};

// A claim repaired from its backup boot region.
void repaired(ViewClaim& v, FileSystemKind kind, std::uint32_t sector) {
  v.filesystem = kind;
  v.geometry.logical_sector_size = sector;
  v.geometry.physical_sector_size = 4096;
  // The region is twelve sectors for exFAT and one for the others: 6144 bytes against 512 with
  // 512-byte sectors.
  const std::uint64_t region = kind == FileSystemKind::ExFat ? 12ull * sector : sector;
  // The backup sits twelve sectors past the start for exFAT and six for the others. From 1 MiB
  // with 512-byte sectors that is 1054720 or 1051648.
  v.boot_offset = v.start + (kind == FileSystemKind::ExFat ? 12ull * sector : 6ull * sector);
  // A repaired claim boots from its backup, so both offsets and both digests must agree and the
  // patch must cover the whole region. The cases below break these one at a time.
  v.backup_offset = v.boot_offset;
  v.boot_digest = digest_of(50);
  v.backup_digest = v.boot_digest;
  v.patch_bytes = static_cast<std::uint32_t>(region);
}

// The three messages show which stage refused, and the range stage comes first. In the overflowing
// case the length is 2^64 - 512, so start plus length would wrap to 1048064, well inside the
// parent; a plain sum would let it through.
TEST(VirtualPartition, ClaimInvariants) {
  const std::string range = "Invalid virtual partition range or geometry";
  const std::string primary = "Invalid virtual primary boot claim";
  const std::string backup = "Invalid virtual backup repair claim";
  const std::vector<ClaimCase> cases = {
      {"valid", "ok", [](ViewClaim&) {}},
      {"two sectors", "ok", [](ViewClaim& v) { v.length = 1024; }},
      {"one sector", range, [](ViewClaim& v) { v.length = 512; }},
      {"ends at parent end", "ok", [](ViewClaim& v) { v.length = 15 * MIB; }},
      {"past parent end", range, [](ViewClaim& v) { v.length = 15 * MIB + 512; }},
      {"overflowing range", range, [](ViewClaim& v) { v.length = ~std::uint64_t{0} - 511; }},
      {"unaligned start", range,
       [](ViewClaim& v) {
         // The boot offset moves along with the start, so the lost sector alignment is what fails.
         v.start += 1;
         v.boot_offset = v.start;
       }},
      {"unaligned length", range, [](ViewClaim& v) { v.length += 100; }},
      {"sector 256", range, [](ViewClaim& v) { v.geometry.logical_sector_size = 256; }},
      {"sector 8192", range, [](ViewClaim& v) { v.geometry.logical_sector_size = 8192; }},
      {"physical below logical", range,
       [](ViewClaim& v) {
         // The start and length are also multiples of 4096, so alignment is not the cause; the
         // physical sector is smaller than the logical one.
         v.geometry.logical_sector_size = 4096;
         v.geometry.physical_sector_size = 512;
       }},
      {"physical 8192", range, [](ViewClaim& v) { v.geometry.physical_sector_size = 8192; }},
      {"alignment not a power of two", range, [](ViewClaim& v) { v.geometry.alignment = 3000; }},
      {"alignment 131072", range, [](ViewClaim& v) { v.geometry.alignment = 131'072; }},
      {"alignment 65536", "ok", [](ViewClaim& v) { v.geometry.alignment = 65'536; }},
      {"revision 0", range, [](ViewClaim& v) { v.repair_revision = 0; }},
      {"revision 2", range, [](ViewClaim& v) { v.repair_revision = 2; }},
      {"ext", range, [](ViewClaim& v) { v.filesystem = FileSystemKind::Ext; }},
      {"unknown", range, [](ViewClaim& v) { v.filesystem = FileSystemKind::Unknown; }},
      {"backup offset alone", range, [](ViewClaim& v) { v.backup_offset = 2 * MIB; }},
      {"backup at start", range,
       [](ViewClaim& v) {
         // The digest is set as well, since an offset without one is refused already. What fails
         // is a backup lying on the primary boot sector.
         v.backup_offset = v.start;
         v.backup_digest = digest_of(1);
       }},
      {"backup in last sector", "ok",
       [](ViewClaim& v) {
         // The sector ends exactly at 9 MiB, the end of the view. An unpatched claim may therefore
         // carry a backup.
         v.backup_offset = 9 * MIB - 512;
         v.backup_digest = digest_of(1);
       }},
      {"backup past the view", range,
       [](ViewClaim& v) {
         v.backup_offset = 9 * MIB;
         v.backup_digest = digest_of(1);
       }},
      {"primary with patch", primary, [](ViewClaim& v) { v.patch_bytes = 512; }},
      {"primary with one byte", primary, [](ViewClaim& v) { v.patch_bytes = 1; }},
      {"primary digest differs", primary, [](ViewClaim& v) { v.boot_digest = digest_of(2); }},
      {"fat32 repaired", "ok", [](ViewClaim& v) { repaired(v, FileSystemKind::Fat32, 512); }},
      {"ntfs repaired", "ok", [](ViewClaim& v) { repaired(v, FileSystemKind::Ntfs, 4096); }},
      {"exfat repaired", "ok",
       [](ViewClaim& v) {
         repaired(v, FileSystemKind::ExFat, 512);
         EXPECT_EQ(v.patch_bytes, 6144u);
       }},
      {"exfat repaired on 4096", "ok",
       [](ViewClaim& v) {
         repaired(v, FileSystemKind::ExFat, 4096);
         // Twelve sectors of 4096 bytes are 49152, exactly the largest patch allowed.
         EXPECT_EQ(v.patch_bytes, MAX_VIEW_PATCH_BYTES);
       }},
      {"exfat with one sector", backup,
       [](ViewClaim& v) {
         repaired(v, FileSystemKind::ExFat, 512);
         // The patch size must equal the region, not merely fit in it: 512 is too little for exFAT
         // here, just as 6144 is too much for FAT32 below.
         v.patch_bytes = 512;
       }},
      {"fat32 with twelve sectors", backup,
       [](ViewClaim& v) {
         repaired(v, FileSystemKind::Fat32, 512);
         v.patch_bytes = 6144;
       }},
      {"repair revision 2", range,
       [](ViewClaim& v) {
         repaired(v, FileSystemKind::Fat32, 512);
         // The revision belongs to the first stage, so the range message wins although the claim
         // is a repair.
         v.repair_revision = 2;
       }},
      {"repair without backup", backup,
       [](ViewClaim& v) {
         repaired(v, FileSystemKind::Fat32, 512);
         // Both members go together, so the rule that they come as a pair still holds and the
         // repair rule is the one reached.
         v.backup_offset.reset();
         v.backup_digest.reset();
       }},
      {"repair from elsewhere", backup,
       [](ViewClaim& v) {
         repaired(v, FileSystemKind::Fat32, 512);
         v.boot_offset += 512;
       }},
      {"repair digest differs", backup,
       [](ViewClaim& v) {
         repaired(v, FileSystemKind::Fat32, 512);
         v.backup_digest = digest_of(3);
       }},
      {"exfat patch past the view", backup,
       [](ViewClaim& v) {
         repaired(v, FileSystemKind::ExFat, 512);
         // Only 1024 bytes remain in the view, while the patch needs 6144. Both offsets move
         // together, so the overrun is the only fault.
         v.boot_offset = v.start + v.length - 1024;
         v.backup_offset = v.boot_offset;
       }},
  };
  for (const auto& c : cases) {
    // Each case gets its own copy, so no edit leaks into the next.
    auto v = valid_virtual().view;
    c.change(v);
    EXPECT_EQ(msg(validate_view_claim(v)), c.expected) << c.name;
  }
}

// Checks that a descriptor and the SourceSpec carrying it tell the same story. Where a case edits
// both sides alike, they still agree, and the refusal must come from a rule on the value itself. A
// faulty claim is reported with its own message before any comparison.
TEST(VirtualPartition, DescriptorAgainstItsSpec) {
  const std::string bad = "Invalid virtual partition backing or session identity";
  struct Case {
    std::string name;
    std::string expected;
    std::function<void(VirtualDescriptor&, SourceSpec&)> change;
  };
  // The image moved to `path`, its SourceSpec following it.
  auto parent_at = [](std::string path) {
    // The path is captured by value, because the parameter is gone by the time the returned
    // function runs.
    return [path](VirtualDescriptor& d, SourceSpec& s) {
      d.parent_path = path;
      s.path = d.parent_path;
    };
  };
  const std::vector<Case> cases = {
      {"valid", "ok", [](auto&, auto&) {}},
      {"claim first", "Invalid virtual primary boot claim",
       [](auto& d, auto&) { d.view.patch_bytes = 1; }},
      {"not an image", bad, [](auto&, auto& s) { s.image = false; }},
      {"not a volume", bad, [](auto&, auto& s) { s.volume = false; }},
      {"same path by names", "ok", [](auto&, auto& s) { s.path = "/srv//images/./lost.img"; }},
      {"other path", bad, [](auto&, auto& s) { s.path = "/srv/images/other.img"; }},
      {"capital extension", "ok", parent_at("/srv/images/LOST.IMG")},
      {"gz after img", bad, parent_at("/srv/images/lost.img.gz")},
      {"only an extension", bad, parent_at("/srv/images/.img")},
      {"no extension", bad, parent_at("/srv/images/lost")},
      {"relative", bad, parent_at("lost.img")},
      // Where a parent image lies says nothing of what it is (a memory
      // folder under /dev holds files); opening it tells.
      {"in a memory folder", "ok", parent_at("/dev/shm/lost.img")},
      {"length", bad, [](auto&, auto& s) { s.len = 16 * MIB + 512; }},
      {"no modified time", bad, [](auto&, auto& s) { s.modified.reset(); }},
      {"other disks", bad,
       [](auto&, auto& s) {
         s.disks = DiskSet{3, 4};
       }},
      {"no disks", bad,
       [](auto& d, auto& s) {
         // Emptied on both sides, so the sets agree and it is the lack of any disk that is
         // refused.
         d.disks.clear();
         s.disks = DiskSet{};
       }},
      {"1025 disks", bad,
       [](auto& d, auto& s) {
         d.disks.clear();
         // Ascending numbers keep the set sorted and free of repeats, leaving only its size to
         // object to.
         for (std::uint32_t i = 0; i < 1025; ++i) d.disks.push_back(i);
         s.disks = d.disks;
       }},
      {"fingerprint", bad, [](auto&, auto& s) { s.fingerprint->first_mib_sha256[0] ^= 1; }},
      {"parent fingerprint as spec's", bad,
       [](auto& d, auto& s) { s.fingerprint = d.parent_fingerprint; }},
      {"samples", bad, [](auto&, auto& s) { s.sampled_identity = SampledIdentity{}; }},
      {"fingerprint error", bad, [](auto&, auto& s) { s.fingerprint_error = "x"; }},
      {"usn backing", bad, [](auto&, auto& s) { s.usn_backing = RawUsnIdentity{}; }},
      {"split too", bad,
       [](auto&, auto& s) {
         s.split = std::make_shared<const SplitDescriptor>(testing::valid_split());
       }},
      {"zero file id", bad, [](auto& d, auto&) { d.backing.file_id = FileId{}; }},
      {"parent size", bad, [](auto& d, auto&) { d.parent_fingerprint.size += 512; }},
      {"view size", bad,
       [](auto& d, auto& s) {
         // The spec follows the changed fingerprint, so the mismatch left is between its size and
         // the length of the claim's view.
         d.view_fingerprint.size += 512;
         s.fingerprint = d.view_fingerprint;
       }},
      {"parent of 1 MiB without last digest", "ok",
       [](auto& d, auto& s) {
         // A 512 KiB view at the start of a 1 MiB parent: neither file is over 1 MiB, so neither
         // fingerprint has a last digest.
         d.view.start = 0;
         d.view.boot_offset = 0;
         d.view.length = 512 * 1024;
         d.view.parent_length = MIB;
         d.parent_fingerprint = testing::fingerprint_of(MIB, 1);
         d.view_fingerprint = testing::fingerprint_of(512 * 1024, 2);
         s.len = MIB;
         s.fingerprint = d.view_fingerprint;
       }},
      {"parent of 1 MiB with last digest", bad,
       [](auto& d, auto& s) {
         d.view.start = 0;
         d.view.boot_offset = 0;
         d.view.length = 512 * 1024;
         d.view.parent_length = MIB;
         d.parent_fingerprint = testing::fingerprint_of(MIB, 1);
         // Differs from the case above only by this digest. A size of exactly 1 MiB must not have
         // one, while the 8 MiB view below must.
         d.parent_fingerprint.last_mib_sha256 = Digest32{};
         d.view_fingerprint = testing::fingerprint_of(512 * 1024, 2);
         s.len = MIB;
         s.fingerprint = d.view_fingerprint;
       }},
      {"view over 1 MiB without last digest", bad,
       [](auto& d, auto& s) {
         d.view_fingerprint.last_mib_sha256.reset();
         s.fingerprint = d.view_fingerprint;
       }},
  };
  for (const auto& c : cases) {
    auto d = valid_virtual();
    auto s = testing::spec_for(d);
    c.change(d, s);
    // Attached after the edit, so the spec carries the changed descriptor and the key below judges
    // the same data as the direct check.
    s.virtual_partition = std::make_shared<const VirtualDescriptor>(d);
    EXPECT_EQ(msg(check_virtual_descriptor(d, s)), c.expected) << c.name;
    // The SourceSpec's identity key refuses a descriptor that does not agree.
    auto key = source_descriptor_json(s);
    if (c.expected == "ok") {
      ASSERT_TRUE(key) << c.name;
      // An accepted spec takes the descriptor's own key unchanged, so both routes name the same
      // session.
      EXPECT_EQ(**key, *virtual_descriptor_json(d));
    } else {
      EXPECT_EQ(key.error().message(), c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace kld::engine
