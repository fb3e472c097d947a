/*
 * Tests the descriptors from three sides: written text against golden strings assembled here,
 * reading back of respelled JSON, and the errors given for damaged text. Samples come from the
 * valid_* helpers, become text through text_of and are parsed again with read_all. Two families of
 * readers appear: read_* only parses, deserialize_* also validates. The damaging edits cut at
 * literal lengths, so they depend on the writers' compact spelling and member order.
 */
#include "engine/source_records/image_descriptor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/source_records/descriptor_validation.h"
#include "engine/source_records/source_records_test_support.h"

namespace kld::engine {
namespace {

using testing::backing_of;
using testing::error_of;
using testing::msg;
using testing::read_all;
using testing::text_of;
using testing::valid_ewf;
using testing::valid_split;
using testing::valid_vhd;
using testing::valid_vhdx;
using testing::valid_vmdk;
using testing::zeros;

// ---------------------------------------------------------------------------
// Golden texts, assembled from fixed pieces independent of the writers.

const std::string Z32 = "[" + zeros(32) + "]";
// The same 32 zero bytes as Z32, but as hex text: fingerprints use this spelling, while sampled
// and mapping digests use the number array.
const std::string HEX0 = "\"" + std::string(64, '0') + "\"";

// Sixteen elements: 42, fourteen zeros and last. The golden texts use a different last one per
// file (1 to 7) and 240 for the directory, so a mixed-up identity shows.
std::string file_id_text(int last) { return "[42," + zeros(14) + "," + std::to_string(last) + "]"; }

std::string stamp_text(const std::string& name, std::uint64_t bytes, int id,
                       const std::string& disks = "[3,7]") {
  return "{\"basename\":\"" + name + "\",\"bytes\":" + std::to_string(bytes) +
         ",\"creation_time\":133000000000000000,\"last_write_time\":133000000100000000,"
         "\"file\":{\"volume_serial\":1234605616436508552,\"file_id\":" +
         file_id_text(id) + "},\"disks\":" + disks + "}";
}
// The sampled digest is fixed at zero, so this matches only descriptors whose backing digests were
// cleared first.
std::string backing_text(const std::string& name, std::uint64_t bytes, int id,
                         const std::string& disks = "[3,7]") {
  return "{\"stamp\":" + stamp_text(name, bytes, id, disks) + ",\"sampled_sha256\":" + Z32 + "}";
}
const std::string PARENT_TEXT =
    "{\"directory_guid\":\"Volume{0a1b2c3d-0000-4111-8222-123456789abc}/srv/images\","
    "\"volume_guid\":\"Volume{0a1b2c3d-0000-4111-8222-123456789abc}\",\"identity\":{"
    "\"volume_serial\":1234605616436508552,\"file_id\":" +
    file_id_text(240) + "},\"disks\":[3,7]}";
std::string fp_text(std::uint64_t size, bool last) {
  return "{\"size\":" + std::to_string(size) + ",\"first_mib_sha256\":" + HEX0 +
         ",\"last_mib_sha256\":" + (last ? HEX0 : "null") + "}";
}

// Zero every digest so the golden text stays readable.
template <class D>
D zeroed(D d) {
  d.backing.sampled_sha256 = {};
  d.mapping_sha256 = {};
  d.logical_fingerprint.first_mib_sha256 = {};
  // Cleared only where present: filling an absent digest would turn null into hex text.
  if (d.logical_fingerprint.last_mib_sha256) d.logical_fingerprint.last_mib_sha256 = Digest32{};
  return d;
}

// Separate from zeroed because a split descriptor has a list of backings and no mapping_sha256.
// The last fingerprint digest is left alone, since the golden text expects null there.
SplitDescriptor zeroed_split() {
  auto d = valid_split();
  for (auto& b : d.backing) b.sampled_sha256 = {};
  d.logical_fingerprint.first_mib_sha256 = {};
  return d;
}

// written and key come from the code under test, expected and prefix from the literals here, which
// keeps the two sides independent.
struct Golden {
  std::string name;
  std::string written;
  std::string expected;
  std::string key;
  std::string prefix;
};

std::vector<Golden> goldens() {
  std::vector<Golden> out;
  {
    // Here and in the blocks below, digests are cleared before both the text and the key are made,
    // so the two describe the same value.
    auto d = zeroed(valid_ewf());
    out.push_back({"ewf", text_of(d),
                   "{\"format\":\"ewf\",\"identity_version\":1,\"path\":\"/srv/images/disk.E01\","
                   "\"backing\":" +
                       backing_text("disk.E01", 5000000, 1) + ",\"parent_volume\":" + PARENT_TEXT +
                       ",\"variant\":\"E01 (EnCase/FTK)\",\"chunk_size\":32768,"
                       "\"logical_sector_size\":512,\"logical_fingerprint\":" +
                       fp_text(10 * MIB, true) + ",\"mapping_sha256\":" + Z32 + "}",
                   ewf_descriptor_key(d).value_or(""), "ewf-v6-"});
  }
  {
    // The file is 512 bytes longer than the 10 MiB disk because a fixed VHD ends in a 512-byte
    // footer.
    auto d = zeroed(valid_vhd());
    out.push_back({"vhd", text_of(d),
                   "{\"format\":\"vhd\",\"identity_version\":1,\"logical_sector_size\":512,"
                   "\"path\":\"/srv/images/disk.vhd\",\"backing\":" +
                       backing_text("disk.vhd", 10 * MIB + 512, 2) +
                       ",\"parent_volume\":" + PARENT_TEXT +
                       ",\"variant\":\"fixed\",\"block_size\":null,"
                       "\"logical_fingerprint\":" +
                       fp_text(10 * MIB, true) + ",\"mapping_sha256\":" + Z32 + "}",
                   vhd_descriptor_key(d).value_or(""), "vhd-v3-"});
  }
  {
    auto d = zeroed(valid_vhdx());
    out.push_back({"vhdx", text_of(d),
                   "{\"format\":\"vhdx\",\"identity_version\":1,\"path\":\"/srv/images/disk.vhdx\","
                   "\"backing\":" +
                       backing_text("disk.vhdx", 8 * MIB, 3) + ",\"parent_volume\":" + PARENT_TEXT +
                       ",\"variant\":\"dynamic\",\"block_size\":33554432,"
                       "\"logical_sector_size\":512,\"physical_sector_size\":4096,"
                       "\"logical_fingerprint\":" +
                       fp_text(64 * MIB, true) + ",\"mapping_sha256\":" + Z32 + "}",
                   vhdx_descriptor_key(d).value_or(""), "vhdx-v4-"});
  }
  {
    auto d = zeroed(valid_vmdk());
    out.push_back({"vmdk", text_of(d),
                   "{\"format\":\"vmdk\",\"identity_version\":1,\"path\":\"/srv/images/disk.vmdk\","
                   "\"backing\":" +
                       backing_text("disk.vmdk", MIB, 4) + ",\"parent_volume\":" + PARENT_TEXT +
                       ",\"variant\":\"monolithicSparse\",\"grain_size\":65536,"
                       "\"logical_sector_size\":512,\"logical_fingerprint\":" +
                       fp_text(1024 * MIB, true) + ",\"mapping_sha256\":" + Z32 + "}",
                   vmdk_descriptor_key(d).value_or(""), "vmdk-v5-"});
  }
  {
    // The numbers hang together: 4096 + 4096 + 1024 = 9216 logical bytes, and the disks [3,7],
    // [3,7] and [9] join into [3,7,9].
    auto d = zeroed_split();
    out.push_back(
        {"split", text_of(d),
         "{\"format\":\"split-raw\",\"identity_version\":1,"
         "\"first\":\"/srv/images/disk.img.001\",\"expected_count\":3,"
         "\"expected_size\":null,\"logical_size\":9216,\"logical_sector_size\":512,"
         "\"backing\":[" +
             backing_text("disk.img.001", 4096, 5) + "," + backing_text("disk.img.002", 4096, 6) +
             "," + backing_text("disk.img.003", 1024, 7, "[9]") +
             "],\"logical_fingerprint\":" + fp_text(9216, false) + ",\"physical_disks\":[3,7,9]}",
         split_descriptor_key(d).value_or(""), "split-v2-"});
  }
  return out;
}

TEST(ImageDescriptor, GoldenTextOfEveryKindAndItsKeyIsTheSha256OfThatText) {
  std::vector<std::string> texts;
  for (const auto& g : goldens()) {
    EXPECT_EQ(g.written, g.expected) << g.name;
    ASSERT_FALSE(g.key.empty()) << g.name;
    // Hashes the assembled text, not the written one, so the key is checked apart from the writer.
    // A key is prefix, hash and a closing colon.
    EXPECT_EQ(g.key, g.prefix + testing::sha256sum_of(g.expected) + ":") << g.name;
    texts.push_back(g.written);
  }
  // Python's json finds nothing to re-spell in any of them.
  const auto py = testing::python_canonical(texts);
  // Stops on a mismatch because the loop below indexes py by the positions of texts.
  ASSERT_EQ(py.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(py[i], "ok " + texts[i]);
}

// Writes d, has the oracle respell the text in three forms, and demands that each reads back equal
// to d and is rewritten as the first text. A failed ASSERT leaves only this function, so the
// caller goes on to the next kind.
template <class D, class Read>
void round_trip(const D& d, Read&& read) {
  const std::string text = text_of(d);
  const auto forms = testing::run_oracle("forms", {text});
  ASSERT_EQ(forms.size(), 3u);
  for (const auto& form : forms) {
    auto back = read_all(form, read, 7);
    ASSERT_TRUE(back) << form.substr(0, 80) << ": " << back.error();
    EXPECT_EQ(**back, d);
    EXPECT_EQ(text_of(**back), text);
  }
}

TEST(ImageDescriptor, EveryKindReadsBackValidatedFromEachForm) {
  round_trip(valid_ewf(), deserialize_ewf_descriptor);
  round_trip(valid_vhd(), deserialize_vhd_descriptor);
  round_trip(valid_vhdx(), deserialize_vhdx_descriptor);
  round_trip(valid_vmdk(), deserialize_vmdk_descriptor);
  round_trip(valid_split(), deserialize_split_descriptor);
  auto with_size = valid_split();
  with_size.expected_size = 9216;
  round_trip(with_size, deserialize_split_descriptor);
  auto dynamic = valid_vhd();
  dynamic.variant = "dynamic";
  // A dynamic image has a block size, here 2 MiB, and its file may be far smaller than the disk:
  // 2560 bytes against 10 MiB.
  dynamic.block_size = 2'097'152;
  dynamic.backing.stamp.bytes = 2560;
  round_trip(dynamic, deserialize_vhd_descriptor);
}

TEST(ImageDescriptor, ReaderRulesOfTheMembers) {
  const std::string vhd = text_of(valid_vhd());
  // The VHD block size key must be there, also for a fixed image.
  std::string no_block = vhd;
  // Position and length use the same literal. Should the writer's spelling change, find returns
  // npos and erase throws instead of leaving the text unedited.
  no_block.erase(no_block.find(",\"block_size\":null"), std::string(",\"block_size\":null").size());
  EXPECT_EQ(error_of(no_block, read_vhd_descriptor), "missing field `block_size`");
  EXPECT_EQ(read_all(vhd, read_vhd_descriptor)->block_size, std::nullopt);
  // Its array form has the sector size third.
  const auto forms = testing::run_oracle("forms", {vhd});
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_TRUE(forms[1].starts_with("[\"vhd\",1,512,\"/srv/images/disk.vhd\""));

  const std::string ewf = text_of(valid_ewf());
  auto with_format = [&](const std::string& f) {
    std::string t = ewf;
    // 5 is the length of "ewf" with its quotes; the tag is the first hit because it is written
    // first.
    t.replace(t.find("\"ewf\""), 5, f);
    return t;
  };
  EXPECT_EQ(error_of(with_format("\"EWF\""), read_ewf_descriptor),
            "unknown variant `EWF`, expected `ewf`");
  EXPECT_EQ(error_of(with_format("\"vhd\""), read_ewf_descriptor),
            "unknown variant `vhd`, expected `ewf`");
  // The tag may also be a one-key object, but a value other than null or a second key is refused.
  // The wording of those two refusals is left open.
  EXPECT_EQ(error_of(with_format("{\"ewf\":null}"), read_ewf_descriptor), "ok");
  EXPECT_NE(error_of(with_format("{\"ewf\":0}"), read_ewf_descriptor), "ok");
  EXPECT_NE(error_of(with_format("{\"ewf\":null,\"vhd\":null}"), read_ewf_descriptor), "ok");

  std::string extra = ewf;
  extra.insert(extra.size() - 1, ",\"comment\":\"x\"");
  EXPECT_EQ(error_of(extra, read_ewf_descriptor).substr(0, 25), "unknown field `comment`, ");
  std::string twice = ewf;
  // Repeated with the same value, to show that the repetition itself is refused.
  twice.insert(twice.size() - 1, ",\"chunk_size\":32768");
  EXPECT_EQ(error_of(twice, read_ewf_descriptor), "duplicate field `chunk_size`");

  auto with_mapping = [&](const std::string& m) {
    std::string t = ewf;
    // 17 is the length of the quoted name and the colon. The replacement runs up to the closing
    // brace, which works only because mapping_sha256 is the last member.
    const auto at = t.find("\"mapping_sha256\":") + 17;
    t.replace(at, t.size() - 1 - at, m);
    return t;
  };
  EXPECT_EQ(error_of(with_mapping("[" + zeros(31) + "]"), read_ewf_descriptor),
            "invalid length 31, expected an array of 32 bytes");
  EXPECT_EQ(error_of(with_mapping("[" + zeros(33) + "]"), read_ewf_descriptor),
            "invalid length 33, expected an array of 32 bytes");
  // 256 and 31 zeros make the right length of 32, so only the byte range can fail.
  EXPECT_EQ(error_of(with_mapping("[256," + zeros(31) + "]"), read_ewf_descriptor),
            "invalid value: integer `256`, expected u8");
  EXPECT_NE(error_of(with_mapping(HEX0), read_ewf_descriptor), "ok");
  EXPECT_EQ(error_of("null", deserialize_ewf_descriptor),
            "invalid type: null, expected struct EwfDescriptor");

  // Uppercase digest text: accepted by a SourceSpec's fingerprint, not here.
  std::string upper = ewf;
  // 20 skips the quoted name, the colon and the opening quote, landing on the first of 64 digits.
  // Uppercasing changes only letters, so a digest cleared to zeros would not do here.
  const auto fp_at = upper.find("\"first_mib_sha256\":\"") + 20;
  for (std::size_t i = 0; i < 64; ++i) {
    upper[fp_at + i] =
        static_cast<char>(std::toupper(static_cast<unsigned char>(upper[fp_at + i])));
  }
  EXPECT_EQ(error_of(upper, read_ewf_descriptor), INVALID_DESCRIPTOR_DIGEST_TEXT);
}

TEST(ImageDescriptor, SplitListLimitsAndDiskSets) {
  auto big = valid_split();
  big.backing.clear();
  // The same segment 999 times while expected_count stays 3: the plain reader limits the list's
  // length but checks neither repeats nor the count.
  for (int i = 0; i < 999; ++i) big.backing.push_back(backing_of("b", 512, 1));
  auto ok = read_all(text_of(big), read_split_descriptor);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->backing.size(), 999u);
  big.backing.push_back(backing_of("b", 512, 1));
  EXPECT_EQ(error_of(text_of(big), read_split_descriptor), COLLECTION_LIMIT_TEXT);

  auto disks = valid_split();
  // The sample already holds 3, 7 and 9, so 1024 pushes make 1027 and erasing the first three
  // leaves 100 to 1123, exactly at the limit.
  for (std::uint32_t i = 0; i < 1024; ++i) disks.physical_disks.push_back(100 + i);
  disks.physical_disks.erase(disks.physical_disks.begin(), disks.physical_disks.begin() + 3);
  EXPECT_EQ(read_all(text_of(disks), read_split_descriptor)->physical_disks.size(), 1024u);
  // 5000 keeps the list ascending and free of repeats, so its length of 1025 is all that is wrong.
  disks.physical_disks.push_back(5000);
  EXPECT_EQ(error_of(text_of(disks), read_split_descriptor), COLLECTION_LIMIT_TEXT);

  std::string t = text_of(valid_split());
  // The search starts at physical_disks to pass over the backings' own lists, and replacing 7
  // characters leaves the closing brace.
  t.replace(t.find("[3,7,9]}", t.find("physical_disks")), 7, "[9,3,7]");
  // Unsorted input is put in order on reading, but the repeated 9 below is refused, not merged.
  EXPECT_EQ(read_all(t, read_split_descriptor)->physical_disks, (DiskSet{3, 7, 9}));
  t.replace(t.find("[9,3,7]"), 7, "[9,9]");
  EXPECT_EQ(error_of(t, read_split_descriptor), INVALID_DISK_SET_TEXT);

  std::string count = text_of(valid_split());
  count.replace(count.find("\"expected_count\":3"), 18, "\"expected_count\":65536");
  EXPECT_EQ(error_of(count, read_split_descriptor), "invalid value: integer `65536`, expected u16");
  // 1000 fits u16, so parsing succeeds and only the validating reader objects.
  count.replace(count.find("65536"), 5, "1000");
  EXPECT_EQ(error_of(count, read_split_descriptor), "ok");
  EXPECT_EQ(error_of(count, deserialize_split_descriptor),
            "Invalid Split RAW descriptor version, geometry, count or identity");

  std::string absent = text_of(valid_split());
  absent.erase(absent.find(",\"expected_size\":null"), 21);
  auto read = read_all(absent, deserialize_split_descriptor);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)->expected_size, std::nullopt);
  // The rewritten text has the null key again, so leaving the key out does not change the
  // descriptor's text.
  EXPECT_EQ(text_of(**read), text_of(valid_split()));
}

TEST(ImageDescriptor, AVersionTwoDescriptorReadsButDoesNotValidate) {
  auto e = valid_ewf();
  // Only the version differs from a valid sample, here and below, so it alone causes each refusal.
  e.identity_version = 2;
  EXPECT_EQ(error_of(text_of(e), read_ewf_descriptor), "ok");
  EXPECT_EQ(error_of(text_of(e), deserialize_ewf_descriptor),
            "Invalid E01 descriptor identity or geometry");
  auto v = valid_vhd();
  v.identity_version = 2;
  EXPECT_EQ(error_of(text_of(v), deserialize_vhd_descriptor),
            "Invalid VHD descriptor identity or geometry");
  auto x = valid_vhdx();
  x.identity_version = 2;
  EXPECT_EQ(error_of(text_of(x), deserialize_vhdx_descriptor),
            "Invalid VHDX descriptor identity or geometry");
  auto m = valid_vmdk();
  m.identity_version = 2;
  EXPECT_EQ(error_of(text_of(m), deserialize_vmdk_descriptor),
            "Invalid VMDK descriptor identity or geometry");
  auto s = valid_split();
  s.identity_version = 2;
  EXPECT_EQ(error_of(text_of(s), deserialize_split_descriptor),
            "Invalid Split RAW descriptor version, geometry, count or identity");
}

}  // namespace
}  // namespace kld::engine
