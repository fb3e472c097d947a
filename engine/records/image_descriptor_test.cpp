/*
 * Tests five kinds of disk image descriptor: their exact JSON text, the key hashed from it, the
 * readers and the validators. The read_ functions check the shape of the JSON, while the
 * deserialize_ functions also run the rules of the validators, so a text can pass one and fail the
 * other. Golden texts are put together from small helpers that do not use the writers, and an
 * outside oracle supplies a second opinion on spelling and further forms. The validator tests
 * start from a valid descriptor and apply one change per case, which also fixes which rule answers
 * first.
 */
#include "engine/records/image_descriptor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/records/descriptor_validation.h"
#include "engine/records/records2_test_support.h"

namespace kld::engine {
namespace {

using testing::backing_of;
using testing::error_of;
using testing::read_all;
using testing::text_of;
using testing::valid_ewf;
using testing::valid_split;
using testing::valid_vhd;
using testing::valid_vhdx;
using testing::valid_vmdk;

// Turns a result into plain text, so success and each failure can be compared with one string. The
// value itself is dropped.
template <class T>
std::string msg(const std::expected<T, DescriptorError>& r) {
  return r ? "ok" : r.error().message();
}

// ---------------------------------------------------------------------------
// Golden texts, assembled from fixed pieces independent of the writers.

std::string zeros(int n) {
  // Joins n zeros with commas and no brackets, so zeros(3) is "0,0,0" and callers can put other
  // numbers before or after it.
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ",0" : "0");
  return out;
}
// The same 32 zero bytes in the two spellings the descriptors use: a JSON array of numbers for the
// sampled and mapping digests, and 64 hex digits for the fingerprint digests.
const std::string Z32 = "[" + zeros(32) + "]";
const std::string HEX0 = "\"" + std::string(64, '0') + "\"";

// A file id has 16 bytes: 42, then fourteen zeros, then the byte that tells one test file from
// another.
std::string file_id_text(int last) { return "[42," + zeros(14) + "," + std::to_string(last) + "]"; }

// The two times and the volume serial are fixed and must match what the test support puts into the
// valid descriptors. Only name, size, last id byte and disks vary.
std::string stamp_text(const std::string& name, std::uint64_t bytes, int id,
                       const std::string& disks = "[3,7]") {
  return "{\"basename\":\"" + name + "\",\"bytes\":" + std::to_string(bytes) +
         ",\"creation_time\":133000000000000000,\"last_write_time\":133000000100000000,"
         "\"file\":{\"volume_serial\":1234605616436508552,\"file_id\":" +
         file_id_text(id) + "},\"disks\":" + disks + "}";
}
// The digest is always the zero array, so this text fits only descriptors that went through zeroed
// or zeroed_split.
std::string backing_text(const std::string& name, std::uint64_t bytes, int id,
                         const std::string& disks = "[3,7]") {
  return "{\"stamp\":" + stamp_text(name, bytes, id, disks) + ",\"sampled_sha256\":" + Z32 + "}";
}
// The parent has the volume serial and disks of the backing file but its own file id, ending in
// 240. The validators refuse a parent that differs in the first two or agrees in the last.
const std::string PARENT_TEXT =
    "{\"directory_guid\":\"Volume{0a1b2c3d-0000-4111-8222-123456789abc}/srv/images\","
    "\"volume_guid\":\"Volume{0a1b2c3d-0000-4111-8222-123456789abc}\",\"identity\":{"
    "\"volume_serial\":1234605616436508552,\"file_id\":" +
    file_id_text(240) + "},\"disks\":[3,7]}";
// The last digest is written as null when there is none and never left out.
std::string fp_text(std::uint64_t size, bool last) {
  return "{\"size\":" + std::to_string(size) + ",\"first_mib_sha256\":" + HEX0 +
         ",\"last_mib_sha256\":" + (last ? HEX0 : "null") + "}";
}

// Zero every digest so the golden text stays readable.
template <class D>
D zeroed(D d) {
  // The last digest is cleared only if present. Setting it regardless would turn null into hex
  // text and change whether the descriptor is valid.
  d.backing.sampled_sha256 = {};
  d.mapping_sha256 = {};
  d.logical_fingerprint.first_mib_sha256 = {};
  if (d.logical_fingerprint.last_mib_sha256) d.logical_fingerprint.last_mib_sha256 = Digest32{};
  return d;
}

// A split descriptor holds a list of backings and no mapping digest, so the template above does
// not fit it.
SplitDescriptor zeroed_split() {
  auto d = valid_split();
  for (auto& b : d.backing) b.sampled_sha256 = {};
  d.logical_fingerprint.first_mib_sha256 = {};
  return d;
}

// `written` comes from the writer and `expected` from the hand-built text; `key` must be `prefix`
// followed by the hash of that text and a colon.
struct Golden {
  std::string name;
  std::string written;
  std::string expected;
  std::string key;
  std::string prefix;
};

// value_or("") turns a failed key into an empty string, which the test then reports under the name
// of the kind instead of stopping here.
std::vector<Golden> goldens() {
  std::vector<Golden> out;
  {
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
    // A fixed VHD is its data plus a 512-byte footer, hence 10 MiB + 512 of backing for 10 MiB of
    // data. In this kind the sector size stands third, before the path.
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
    // The block size 33554432 is 32 MiB. The variant is dynamic, so 8 MiB of backing may stand
    // behind 64 MiB of data.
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
    // A sparse image: 1 MiB of backing describes 1024 MiB of data, in grains of 65536 bytes.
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
    // The segments add up to 4096 + 4096 + 1024 = 9216 bytes, the logical size. The disks are the
    // sorted union of [3,7], [3,7] and [9], so [3,7,9]. At this size the fingerprint has no last
    // digest.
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

// The key depends on each byte of the written text, so moving a member or changing a space would
// give every stored descriptor a new key. The hash is taken from the expected text, by a helper
// apart from the key functions.
TEST(ImageDescriptor, GoldenTextOfEveryKindAndItsKeyIsTheSha256OfThatText) {
  std::vector<std::string> texts;
  for (const auto& g : goldens()) {
    EXPECT_EQ(g.written, g.expected) << g.name;
    // Stops at a failed key, since the comparison below would only show a confusing difference.
    ASSERT_FALSE(g.key.empty()) << g.name;
    EXPECT_EQ(g.key, g.prefix + testing::sha256sum_of(g.expected) + ":") << g.name;
    texts.push_back(g.written);
  }
  // Python's json finds nothing to re-spell in any of them.
  const auto py = testing::python_canonical(texts);
  // The sizes must agree before py is indexed by the positions of texts.
  ASSERT_EQ(py.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(py[i], "ok " + texts[i]);
}

// Reads a descriptor back from each of three JSON forms of its own text and expects the same value
// and the same text each time. The result is dereferenced twice, once for the expected and once
// for the holder inside it.
template <class D, class Read>
void round_trip(const D& d, Read&& read) {
  const std::string text = text_of(d);
  const auto forms = testing::run_oracle("forms", {text});
  ASSERT_EQ(forms.size(), 3u);
  for (const auto& form : forms) {
    // The last argument is the chunk size for the reader; 7 makes breaks fall inside keys and
    // numbers.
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
  // A set expected_size must equal the logical size, so 9216 validates here, while 9728 is refused
  // in the split validator test.
  auto with_size = valid_split();
  with_size.expected_size = 9216;
  round_trip(with_size, deserialize_split_descriptor);
  // A dynamic VHD needs a block size, here 2 MiB, and may be far smaller than its data: 2560 bytes
  // of backing for 10 MiB.
  auto dynamic = valid_vhd();
  dynamic.variant = "dynamic";
  dynamic.block_size = 2'097'152;
  dynamic.backing.stamp.bytes = 2560;
  round_trip(dynamic, deserialize_vhd_descriptor);
}

// Mostly uses the read_ functions, so the errors come from the shape of the JSON and not from the
// rules between members.
TEST(ImageDescriptor, ReaderRulesOfTheMembers) {
  const std::string vhd = text_of(valid_vhd());
  // The VHD block size key must be there, also for a fixed image.
  std::string no_block = vhd;
  no_block.erase(no_block.find(",\"block_size\":null"), std::string(",\"block_size\":null").size());
  // This differs from the split descriptor, where `expected_size` may be left out and then reads
  // as no value.
  EXPECT_EQ(error_of(no_block, read_vhd_descriptor), "missing field `block_size`");
  EXPECT_EQ(read_all(vhd, read_vhd_descriptor)->block_size, std::nullopt);
  // Its array form has the sector size third.
  const auto forms = testing::run_oracle("forms", {vhd});
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_TRUE(forms[1].starts_with("[\"vhd\",1,512,\"/srv/images/disk.vhd\""));

  const std::string ewf = text_of(valid_ewf());
  // Replaces the five characters of "ewf", quotes included, so f must bring its own quotes or
  // braces.
  auto with_format = [&](const std::string& f) {
    std::string t = ewf;
    t.replace(t.find("\"ewf\""), 5, f);
    return t;
  };
  EXPECT_EQ(error_of(with_format("\"EWF\""), read_ewf_descriptor),
            "unknown variant `EWF`, expected `ewf`");
  EXPECT_EQ(error_of(with_format("\"vhd\""), read_ewf_descriptor),
            "unknown variant `vhd`, expected `ewf`");
  // The format tag accepts the object form {"ewf":null}, but not with another value or a second
  // key.
  EXPECT_EQ(error_of(with_format("{\"ewf\":null}"), read_ewf_descriptor), "ok");
  EXPECT_NE(error_of(with_format("{\"ewf\":0}"), read_ewf_descriptor), "ok");
  EXPECT_NE(error_of(with_format("{\"ewf\":null,\"vhd\":null}"), read_ewf_descriptor), "ok");

  // Inserting at size - 1 puts the member just before the closing brace. Unlike the health
  // records, a descriptor refuses members it does not know. The first 25 characters of the message
  // end after the comma, so the list of known fields is not compared.
  std::string extra = ewf;
  extra.insert(extra.size() - 1, ",\"comment\":\"x\"");
  EXPECT_EQ(error_of(extra, read_ewf_descriptor).substr(0, 25), "unknown field `comment`, ");
  std::string twice = ewf;
  twice.insert(twice.size() - 1, ",\"chunk_size\":32768");
  EXPECT_EQ(error_of(twice, read_ewf_descriptor), "duplicate field `chunk_size`");

  // The name with its quotes and colon is 17 characters long. The replacement runs up to the final
  // brace, which works only while mapping_sha256 is the last member.
  auto with_mapping = [&](const std::string& m) {
    std::string t = ewf;
    const auto at = t.find("\"mapping_sha256\":") + 17;
    t.replace(at, t.size() - 1 - at, m);
    return t;
  };
  EXPECT_EQ(error_of(with_mapping("[" + zeros(31) + "]"), read_ewf_descriptor),
            "invalid length 31, expected an array of 32 bytes");
  EXPECT_EQ(error_of(with_mapping("[" + zeros(33) + "]"), read_ewf_descriptor),
            "invalid length 33, expected an array of 32 bytes");
  // 256 plus 31 zeros makes 32 elements, so the length is right and only the value can fail.
  EXPECT_EQ(error_of(with_mapping("[256," + zeros(31) + "]"), read_ewf_descriptor),
            "invalid value: integer `256`, expected u8");
  // The hex spelling belongs to the fingerprint digests; this member takes only an array of
  // numbers.
  EXPECT_NE(error_of(with_mapping(HEX0), read_ewf_descriptor), "ok");
  EXPECT_EQ(error_of("null", deserialize_ewf_descriptor),
            "invalid type: null, expected struct EwfDescriptor");

  // Uppercase digest text: accepted by a SourceSpec's fingerprint, not here.
  std::string upper = ewf;
  // The offset 20 skips the name, its quotes, the colon and the opening quote, so the loop covers
  // exactly the 64 digits. The test has an effect only if the digest holds a letter from a to f.
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  const auto fp_at = upper.find("\"first_mib_sha256\":\"") + 20;
  for (std::size_t i = 0; i < 64; ++i) {
    upper[fp_at + i] =
        static_cast<char>(std::toupper(static_cast<unsigned char>(upper[fp_at + i])));
  }
  EXPECT_EQ(error_of(upper, read_ewf_descriptor), INVALID_DESCRIPTOR_DIGEST_TEXT);
}

// The limits are enforced while reading, before any rule between members: 999 backings and 1024
// disks pass, and one more of either fails.
TEST(ImageDescriptor, SplitListLimitsAndDiskSets) {
  auto big = valid_split();
  big.backing.clear();
  // The entries are the same file over and over. The validator would refuse that, but
  // read_split_descriptor does not look at identity.
  for (int i = 0; i < 999; ++i) big.backing.push_back(backing_of("b", 512, 1));
  auto ok = read_all(text_of(big), read_split_descriptor);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->backing.size(), 999u);
  big.backing.push_back(backing_of("b", 512, 1));
  EXPECT_EQ(error_of(text_of(big), read_split_descriptor), COLLECTION_LIMIT_TEXT);

  auto disks = valid_split();
  for (std::uint32_t i = 0; i < 1024; ++i) disks.physical_disks.push_back(100 + i);
  // valid_split brings disks 3, 7 and 9. Dropping these three after adding 1024 leaves exactly the
  // limit, still in rising order.
  disks.physical_disks.erase(disks.physical_disks.begin(), disks.physical_disks.begin() + 3);
  EXPECT_EQ(read_all(text_of(disks), read_split_descriptor)->physical_disks.size(), 1024u);
  disks.physical_disks.push_back(5000);
  EXPECT_EQ(error_of(text_of(disks), read_split_descriptor), COLLECTION_LIMIT_TEXT);

  std::string t = text_of(valid_split());
  // Seven characters are replaced, so the closing brace found with them stays. The reader sorts a
  // disk list, so [9,3,7] becomes {3, 7, 9}.
  t.replace(t.find("[3,7,9]}", t.find("physical_disks")), 7, "[9,3,7]");
  EXPECT_EQ(read_all(t, read_split_descriptor)->physical_disks, (DiskSet{3, 7, 9}));
  // A repeated disk is an error and is not merged into one.
  t.replace(t.find("[9,3,7]"), 7, "[9,9]");
  EXPECT_EQ(error_of(t, read_split_descriptor), INVALID_DISK_SET_TEXT);

  std::string count = text_of(valid_split());
  // 65536 does not fit a u16 and fails in the reader. 1000 does fit, so it reads, and only the
  // validator, with its limit on the count, refuses it.
  count.replace(count.find("\"expected_count\":3"), 18, "\"expected_count\":65536");
  EXPECT_EQ(error_of(count, read_split_descriptor), "invalid value: integer `65536`, expected u16");
  count.replace(count.find("65536"), 5, "1000");
  EXPECT_EQ(error_of(count, read_split_descriptor), "ok");
  EXPECT_EQ(error_of(count, deserialize_split_descriptor),
            "Invalid Split RAW descriptor version, geometry, count or identity");

  std::string absent = text_of(valid_split());
  // The 21 characters are the leading comma, the key and null. The missing member reads as no
  // value and is written as null, so the text after a round trip is the full one again.
  absent.erase(absent.find(",\"expected_size\":null"), 21);
  auto read = read_all(absent, deserialize_split_descriptor);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)->expected_size, std::nullopt);
  EXPECT_EQ(text_of(**read), text_of(valid_split()));
}

// The version is an ordinary number to the reader and is judged only by the validators, each with
// the message of its own kind.
TEST(ImageDescriptor, AVersionTwoDescriptorReadsButDoesNotValidate) {
  auto e = valid_ewf();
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

// One case per validator message: a valid descriptor with one change.
template <class D>
struct Mutation {
  // The message expected from the validator, or from whichever earlier rule the change trips
  // first.
  std::string expected;
  std::function<void(D&)> change;
};

// The unchanged descriptor is checked first, so a later failure can only come from the change.
// Each case works on a fresh copy, so changes do not add up.
template <class D, class V>
void expect_mutations(const D& valid, V&& validate, const std::vector<Mutation<D>>& cases) {
  ASSERT_EQ(msg(validate(valid)), "ok");
  for (const auto& c : cases) {
    D d = valid;
    c.change(d);
    EXPECT_EQ(msg(validate(d)), c.expected);
  }
}

// 2 to the power of 40 bytes.
constexpr std::uint64_t TIB = 1'099'511'627'776;

// Since the validator returns one message, each change must leave the rules tested before it
// intact. Some cases expect texts that name Split RAW; the E01 validator returns them as they are
// for path and volume GUID errors, so the wording must not be adapted to E01 here alone.
TEST(DescriptorValidation, E01) {
  expect_mutations<EwfDescriptor>(
      valid_ewf(), validate_ewf_descriptor,
      {
          {"Invalid E01 descriptor identity or geometry", [](auto& d) { d.identity_version = 2; }},
          {"Invalid E01 descriptor identity or geometry",
           [](auto& d) {
             // At exactly 1 MiB a last digest may not be present. The boundary check further down
             // shows that 1 MiB + 512 bytes is accepted with the fingerprint made for that size.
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
             // Path and basename change together, so they still agree and the refusal is about the
             // extension, not about a mismatch.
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
  d.logical_fingerprint = testing::fingerprint_of(1'049'088, 2);
  EXPECT_EQ(msg(validate_ewf_descriptor(d)), "ok");
  // 4 TiB in chunks of 1 MiB is 4,194,304 chunks. A backing of 16 bytes per chunk plus 1501
  // passes, and one byte less is refused.
  d.logical_fingerprint = testing::fingerprint_of(4 * TIB, 2);
  d.chunk_size = 1'048'576;
  d.backing.stamp.bytes = 4'194'304ull * 16 + 1501;
  EXPECT_EQ(msg(validate_ewf_descriptor(d)), "ok");
  d.backing.stamp.bytes -= 1;
  EXPECT_EQ(msg(validate_ewf_descriptor(d)), "Invalid E01 descriptor backing capacity");
  // With 32 KiB chunks the same 4 TiB would need 134,217,728 chunks. The backing is still one byte
  // short, so this message also shows that the chunk rule is tested before the backing rule.
  d.chunk_size = 32'768;
  EXPECT_EQ(msg(validate_ewf_descriptor(d)),
            "Invalid E01 descriptor chunk size, capacity or variant");
}

// One extra byte breaks the multiple of 512 and counts as geometry. 10,486,784 is one whole sector
// too many, so it passes that rule and fails as capacity. A fixed image may not have a block size.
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
             // 1 MiB is refused as a block size here, while dynamic images with 512 KiB and 2 MiB
             // validate in these tests.
             d.variant = "dynamic";
             d.block_size = 1'048'576;
           }},
          {"Noncanonical VHD descriptor path", [](auto& d) { d.path = "/srv/./images/disk.vhd"; }},
          {"Invalid VHD backing filename",
           [](auto& d) {
             // Both names agree, so it is the longer extension that is refused.
             d.path = "/srv/images/disk.vhdx";
             d.backing.stamp.basename = "disk.vhdx";
           }},
          {"Invalid VHD parent volume identity",
           [](auto& d) {
             // The GUID must be in lowercase; the same digits in capitals are not treated as
             // equal.
             d.parent_volume.volume_guid = "Volume{0A1B2C3D-0000-4111-8222-123456789ABC}";
           }},
          {"Invalid VHD parent directory identity",
           [](auto& d) { d.parent_volume.directory_guid += "/"; }},
      });
  auto d = valid_vhd();
  EXPECT_EQ(d.backing.stamp.bytes, 10'486'272u);
  d.variant = "dynamic";
  d.block_size = 524'288;
  d.backing.stamp.bytes = 2560;
  EXPECT_EQ(msg(validate_vhd_descriptor(d)), "ok");
  // This is 2040 GiB, the largest size accepted. One more sector of 512 bytes fails as geometry.
  d.logical_fingerprint = testing::fingerprint_of(2'190'433'320'960, 3);
  EXPECT_EQ(msg(validate_vhd_descriptor(d)), "ok");
  d.logical_fingerprint = testing::fingerprint_of(2'190'433'320'960 + 512, 3);
  EXPECT_EQ(msg(validate_vhd_descriptor(d)), "Invalid VHD descriptor identity or geometry");
}

// The physical sector may not be smaller than the logical one, block sizes of 3 MiB and 512 MiB
// are refused, and variant names are matched with case. Switching the valid image to fixed fails
// on capacity, as 8 MiB cannot hold 64 MiB of data.
TEST(DescriptorValidation, Vhdx) {
  expect_mutations<VhdxDescriptor>(
      valid_vhdx(), validate_vhdx_descriptor,
      {
          {"Invalid VHDX descriptor identity or geometry",
           [](auto& d) {
             d.logical_sector_size = 4096;
             d.physical_sector_size = 512;
           }},
          {"Invalid VHDX descriptor identity or geometry",
           [](auto& d) { d.backing.stamp.bytes = 3 * MIB; }},
          {"Invalid VHDX descriptor block size", [](auto& d) { d.block_size = 3 * MIB; }},
          {"Invalid VHDX descriptor block size", [](auto& d) { d.block_size = 512 * MIB; }},
          {"VHDX descriptor BAT budget exceeded",
           [](auto& d) {
             // 64 TiB in blocks of 1 MiB would be 67,108,864 blocks, which is over the budget for
             // the table although the block size itself is allowed.
             d.logical_fingerprint = testing::fingerprint_of(64 * TIB, 1);
             d.block_size = MIB;
           }},
          {"Invalid VHDX descriptor variant", [](auto& d) { d.variant = "Fixed"; }},
          {"Invalid VHDX descriptor backing capacity", [](auto& d) { d.variant = "fixed"; }},
          {"Invalid VHDX backing filename",
           [](auto& d) {
             d.path = "/srv/images/x.vhd";
             d.backing.stamp.basename = "x.vhd";
           }},
          {"Invalid VHDX parent directory identity",
           [](auto& d) { d.parent_volume.directory_guid = testing::VOLUME_TEXT + "/srv"; }},
      });
  // 1 TiB in 32 MiB blocks: 32,768 blocks, 33,023 table entries, 4 MiB.
  auto d = valid_vhdx();
  // With 512-byte sectors and 32 MiB blocks, one extra entry follows each 128 blocks that have
  // more after them: 32,767 / 128 gives 255, and 32,768 + 255 = 33,023.
  d.logical_fingerprint = testing::fingerprint_of(TIB, 4);
  d.backing.stamp.bytes = 4 * MIB;
  EXPECT_EQ(msg(validate_vhdx_descriptor(d)), "ok");
  d.variant = "fixed";
  // A fixed image needs the 4 MiB of the dynamic case plus its full 1 TiB of data. Taking away a
  // single MiB is refused.
  d.backing.stamp.bytes = 4 * MIB + TIB;
  EXPECT_EQ(msg(validate_vhdx_descriptor(d)), "ok");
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
                                          // The grain of 2 MiB is larger than the whole backing of
                                          // 1 MiB, but the answer is the grain message, which
                                          // comes before the one for backing capacity.
                                          d.grain_size = 2 * 1'048'576;
                                          d.backing.stamp.bytes = 1'048'576;
                                        }},
                                       {"Invalid VMDK descriptor backing capacity",
                                        [](auto& d) {
                                          // 8 GiB in grains of 8192 bytes is 1,048,576 grains. The
                                          // error is about backing, so a grain of 8192 is itself
                                          // allowed, whereas 4096 is not.
                                          d.logical_fingerprint =
                                              testing::fingerprint_of(8 * 1024 * MIB, 1);
                                          d.grain_size = 8192;
                                          d.backing.stamp.bytes = 8192;
                                        }},
                                       {"Invalid VMDK backing filename",
                                        [](auto& d) {
                                          // The plus sign is what fails here, since path and
                                          // basename agree and the extension is right.
                                          d.path = "/srv/images/disk+1.vmdk";
                                          d.backing.stamp.basename = "disk+1.vmdk";
                                        }},
                                       {"Invalid VMDK parent volume identity",
                                        [](auto& d) { d.parent_volume.volume_guid = "Volume{}"; }},
                                   });
  // 1 GiB in 64 KiB grains needs one grain of backing.
  auto d = valid_vmdk();
  d.backing.stamp.bytes = 65'536;
  EXPECT_EQ(msg(validate_vmdk_descriptor(d)), "ok");
}

// The count must be between 2 and 999 and match the number of backings. The rules on version and
// count answer first, then those on the path, the segments in order, and last the sums over them.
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
          {"Invalid Split RAW descriptor version, geometry, count or identity",
           [](auto& d) { d.physical_disks.clear(); }},
          {"Split RAW requires an absolute local drive path",
           [](auto& d) { d.first = "disk.img.001"; }},
          {"Invalid Split RAW descriptor path", [](auto& d) { d.first = "/"; }},
          {"Noncanonical Split RAW descriptor path",
           [](auto& d) { d.first = "/srv//images/disk.img.001"; }},
          {"Invalid Split RAW first segment", [](auto& d) { d.first = "/srv/images/.001"; }},
          {"Invalid Split RAW first segment", [](auto& d) { d.first = "/srv/images/disk.img.01"; }},
          {"Unsafe split RAW path component", [](auto& d) { d.backing[1].stamp.basename = "a:b"; }},
          {"Invalid Split RAW ordered backing identity",
           [](auto& d) { d.backing[1].stamp.basename = "disk.img.2"; }},
          {"Invalid Split RAW ordered backing identity",
           [](auto& d) {
             // The total is still 9216, but only the last segment may be shorter than the others.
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
             // Twice 2^63 is 2^64, one more than a 64-bit number can hold. The count drops to 2
             // along with the removed segment, so the count rule does not answer before the sum is
             // reached.
             d.expected_count = 2;
             d.backing.pop_back();
             d.backing[0].stamp.bytes = 1ull << 63;
             d.backing[1].stamp.bytes = 1ull << 63;
           }},
          {"Invalid Split RAW logical size or disk union",
           [](auto& d) {
             // The third segment lies on disk 9, so the declared set must contain it.
             d.physical_disks = {3, 7};
           }},
          {"Invalid Split RAW logical size or disk union",
           [](auto& d) {
             // Both size members move to 8704, so they agree with each other and only the sum of
             // the segments, 9216, contradicts them.
             d.logical_size = 8704;
             d.logical_fingerprint.size = 8704;
           }},
      });
}

TEST(DescriptorValidation, KeysAreStableAndFollowEveryMember) {
  const auto base = split_descriptor_key(valid_split());
  ASSERT_TRUE(base);
  EXPECT_EQ(split_descriptor_key(valid_split()), base);
  auto d = valid_split();
  // Flipping one bit of one sample digest leaves the descriptor valid, so the new key comes from
  // changed content and not from an error.
  d.backing[1].sampled_sha256[0] ^= 1;
  EXPECT_NE(split_descriptor_key(d), base);
  auto e = valid_ewf();
  const auto ek = ewf_descriptor_key(e);
  // The parent must have the same disks as the backing file. Changing only one side would make the
  // key fail, and the comparison would then pass without comparing two keys.
  e.backing.stamp.disks = {3, 7, 8};
  e.parent_volume.disks = {3, 7, 8};
  EXPECT_NE(ewf_descriptor_key(e), ek);
  // The key functions validate before they hash, so an invalid descriptor yields the message of
  // the validator instead of a key.
  e.variant = "E01";
  EXPECT_EQ(msg(ewf_descriptor_key(e)), "Invalid E01 descriptor chunk size, capacity or variant");
}

}  // namespace
}  // namespace kld::engine
