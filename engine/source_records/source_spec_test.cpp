/*
 * Tests the JSON form of SourceSpec, the conversion of its modification time, and the functions
 * that tie a spec to its descriptor and its disks. Small specs come from plain(), and full_spec()
 * fills every serialized member for the round trips. Expected texts and error messages are
 * compared literally in most places, so a change of wording or key order shows up here. Failures
 * in writing are seen through text_of, which gives the message after "error: ".
 */
#include "engine/source_records/source_spec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/source_records/source_checks.h"
#include "engine/source_records/source_records_test_support.h"

namespace kld::engine {
namespace {

using testing::error_of;
using testing::read_all;
using testing::text_of;

// Leaves the remaining members at their defaults, so comparing a parsed spec with it also proves
// that nothing else was filled in.
SourceSpec plain(const std::string& path, bool image,
                 std::optional<std::uint64_t> modified = std::nullopt) {
  SourceSpec s;
  s.path = path;
  s.image = image;
  s.modified = modified;
  return s;
}

// The tail of a written spec that has no optional members. It includes the closing brace, so a
// descriptor key written by mistake would break the comparison.
const std::string SIX_NULLS =
    ",\"len\":null,\"modified\":null,\"disks\":null,\"fingerprint\":null,"
    "\"sampled_identity\":null,\"fingerprint_error\":null}";

// The input has its keys in a different order from the output, which shows that reading goes by
// key while writing has a fixed order.
TEST(SourceSpec, MinimalSpecReadsWithNothingElseAndWritesSixNulls) {
  const std::string in = "{\"volume\":false,\"image\":true,\"path\":\"/srv/a.img\"}";
  auto s = read_all(in, read_source_spec);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, plain("/srv/a.img", true));
  EXPECT_EQ(text_of(*s), "{\"path\":\"/srv/a.img\",\"image\":true,\"volume\":false" + SIX_NULLS);
  // Cuts one required member out of the valid text, from its key to the comma after it. This works
  // because another member follows each of the three and none of their values contains a comma.
  for (const char* missing : {"path", "image", "volume"}) {
    std::string t = text_of(*s);
    const auto at = t.find(std::string("\"") + missing + "\"");
    const auto end = t.find(',', at);
    t.erase(at, end - at + 1);
    EXPECT_EQ(error_of(t, read_source_spec), std::string("missing field `") + missing + "`");
  }
  // A volume with an unrelated member: the member is dropped on writing.
  auto v =
      read_all("{\"path\":\"/dev/sda1\",\"image\":false,\"volume\":true,\"comment\":{\"x\":[1]}}",
               read_source_spec);
  ASSERT_TRUE(v);
  EXPECT_EQ(text_of(*v), "{\"path\":\"/dev/sda1\",\"image\":false,\"volume\":true" + SIX_NULLS);
  // The position counts from zero over all sixteen members. A key that is not a member gives
  // nullopt, not an error, since the record is open.
  EXPECT_EQ(visit_source_spec_field("ewf"), 15u);
  EXPECT_EQ(visit_source_spec_field("comment"), std::nullopt);
}

TEST(SourceSpec, DiskSetsNullsAndTheArrayForm) {
  // The list is unsorted and repeats disk 2; the set keeps 0 and 2 once each and writes them in
  // ascending order.
  auto s = read_all("{\"path\":\"p\",\"image\":true,\"volume\":false,\"disks\":[2,0,2]}",
                    read_source_spec);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->disks, (DiskSet{0, 2}));
  EXPECT_NE(text_of(*s).find("\"disks\":[0,2]"), std::string::npos);
  auto empty =
      read_all("{\"path\":\"p\",\"image\":true,\"volume\":false,\"disks\":[]}", read_source_spec);
  // An empty set is different from no set: it is written as [] and must not turn into null.
  EXPECT_EQ(empty->disks, DiskSet{});
  EXPECT_NE(text_of(*empty).find("\"disks\":[]"), std::string::npos);

  // The shortest array form: path, image, volume, len, modified, disks, fingerprint,
  // sampled_identity and fingerprint_error, with the seven trailing members left off.
  const std::string nine = "[\"p\",true,false,5,null,[1],null,null,\"no\"]";
  auto arr = read_all(nine, read_source_spec);
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->len, 5u);
  EXPECT_EQ(arr->fingerprint_error, "no");
  EXPECT_FALSE(arr->split);
  // One element fewer drops fingerprint_error. An object may omit that member, but the array form
  // needs its place filled.
  EXPECT_EQ(error_of("[\"p\",true,false,5,null,[1],null,null]", read_source_spec),
            "invalid length 8, expected struct SourceSpec with 9 to 16 elements");
  // A trailing member that may be left off still refuses a wrong value.
  EXPECT_FALSE(read_all("[\"p\",true,false,5,null,[1],null,null,\"no\",null]", read_source_spec)
                   ->usn_backing);
  // The tenth element is the USN backing, which accepted null above. The eleventh is the virtual
  // partition, whose reader wants a record, so leaving it off and writing null are not the same.
  EXPECT_EQ(error_of("[\"p\",true,false,5,null,[1],null,null,\"no\",null,null]", read_source_spec),
            "invalid type: null, expected struct VirtualDescriptor");

  // A descriptor member refuses null; the USN backing takes it as none.
  EXPECT_EQ(
      error_of("{\"path\":\"p\",\"image\":true,\"volume\":false,\"split\":null}", read_source_spec),
      "invalid type: null, expected struct SplitDescriptor");
  auto usn = read_all("{\"path\":\"p\",\"image\":true,\"volume\":false,\"usn_backing\":null}",
                      read_source_spec);
  ASSERT_TRUE(usn);
  EXPECT_FALSE(usn->usn_backing);
  // Null and absent read alike for this member, and writing settles on leaving the key out.
  EXPECT_EQ(text_of(*usn).find("usn_backing"), std::string::npos);
}

TEST(SourceSpec, ModifiedTimeConversions) {
  auto read_time = [](const std::string& t) { return read_all(t, deserialize_option_system_time); };
  auto t = read_time("{\"secs_since_epoch\":1700000000,\"nanos_since_epoch\":123456789}");
  ASSERT_TRUE(t);
  // 1700000000 s give 17,000,000,000,000,000 units and 123456789 ns give another 1,234,567. The
  // last 89 ns are lost, which is why the text below ends in 700.
  EXPECT_EQ(**t, UNIX_EPOCH_FILE_TIME + 17'000'000'001'234'567);
  SourceSpec s = plain("p", true, *t);
  EXPECT_NE(text_of(s).find("\"modified\":{\"secs_since_epoch\":1700000000,\"nanos_since_epoch\":"
                            "123456700}"),
            std::string::npos);
  EXPECT_EQ(read_time("[1700000000,123456789]"), t);
  // The outer result is a success; the missing time is the empty optional inside it.
  EXPECT_FALSE(read_time("null").value().has_value());
  // Whole seconds in the nanoseconds carry; what is below 100 ns is dropped.
  EXPECT_EQ(**read_time("{\"secs_since_epoch\":0,\"nanos_since_epoch\":1000000050}"),
            UNIX_EPOCH_FILE_TIME + 10'000'000);
  // The last representable instant, and one unit after it.
  EXPECT_EQ(**read_time("[910692730085,477580700]"), 9'223'372'036'854'775'807u);
  // 477580700 ns are 4,775,807 units and reach the signed maximum exactly, so 100 ns more is the
  // smallest step that must fail.
  EXPECT_EQ(error_of("[910692730085,477580800]", deserialize_option_system_time),
            "overflow deserializing SystemTime");
  // Seconds whose multiplication alone would wrap 64 bits.
  EXPECT_EQ(error_of("[18446744073709551615,0]", deserialize_option_system_time),
            "overflow deserializing SystemTime");
  // Unchecked, this product would wrap to 4,000,000 units and pass for a time 0.4 s after the
  // epoch, so a test of the final sum alone would not notice it.
  EXPECT_EQ(error_of("[1844674407370955162,0]", deserialize_option_system_time),
            "overflow deserializing SystemTime");
  // Here the nanoseconds make exactly one second, so the carry overflows before any
  // multiplication. The different message tells the two places apart.
  EXPECT_EQ(error_of("[18446744073709551615,1000000000]", deserialize_option_system_time),
            "overflow deserializing SystemTime epoch offset");
  // The time record is closed, unlike the spec around it. Only the first 19 characters are
  // compared, which leaves the rest of the message open.
  EXPECT_EQ(error_of("{\"secs_since_epoch\":1,\"nanos_since_epoch\":2,\"x\":3}",
                     deserialize_option_system_time)
                .substr(0, 19),
            "unknown field `x`, ");
  EXPECT_EQ(error_of("{\"secs_since_epoch\":1}", deserialize_option_system_time),
            "missing field `nanos_since_epoch`");

  auto write_time = [](std::uint64_t ft) {
    return json_text([&](JsonOut& o) { write_system_time(o, ft); });
  };
  // The epoch itself can be written; the limit lies one unit below it.
  EXPECT_EQ(write_time(UNIX_EPOCH_FILE_TIME), "{\"secs_since_epoch\":0,\"nanos_since_epoch\":0}");
  EXPECT_EQ(write_time(UNIX_EPOCH_FILE_TIME - 1).error().message(),
            "SystemTime must be later than UNIX_EPOCH");
  // 5 units after the start of 1601 is far before the epoch, and the failed member fails the whole
  // spec.
  SourceSpec early = plain("p", true, 5);
  EXPECT_EQ(text_of(early), "error: SystemTime must be later than UNIX_EPOCH");
}

// Fills every serialized member and leaves the in-memory ones at their defaults; otherwise a spec
// read back could not equal this one. It carries several descriptor kinds at once, which the JSON
// form allows but source_descriptor_json refuses.
SourceSpec full_spec() {
  SourceSpec s;
  s.path = "/srv/images/disk.E01";
  s.image = true;
  s.len = 10 * MIB;
  s.modified = UNIX_EPOCH_FILE_TIME + 12'345'678'900;
  s.disks = DiskSet{3, 7};
  s.fingerprint = testing::fingerprint_of(10 * MIB, 10);
  s.sampled_identity = SampledIdentity{4096, 512, {{0, 512, testing::digest_of(1)}}};
  // The quotes and the newline make the round trip cover string escaping.
  s.fingerprint_error = "read failed; \"quoted\"\n";
  s.usn_backing = RawUsnIdentity{1, testing::file_id_of(1), 2, 3};
  s.virtual_partition = std::make_shared<const VirtualDescriptor>(testing::valid_virtual());
  s.split = std::make_shared<const SplitDescriptor>(testing::valid_split());
  s.vhd = std::make_shared<const VhdDescriptor>(testing::valid_vhd());
  s.vhdx = std::make_shared<const VhdxDescriptor>(testing::valid_vhdx());
  s.vmdk = std::make_shared<const VmdkDescriptor>(testing::valid_vmdk());
  s.ewf = std::make_shared<const EwfDescriptor>(testing::valid_ewf());
  return s;
}

TEST(SourceSpec, EveryMemberReadsBackFromEachForm) {
  const SourceSpec s = full_spec();
  const std::string text = text_of(s);
  // Keys in declaration order.
  std::size_t at = 0;
  // Each search starts where the previous key was found, so a key that appears only before that
  // point fails the test. The closing quote in the pattern keeps "vhd" from matching "vhdx".
  for (const char* key : {"path", "image", "volume", "len", "modified", "disks", "fingerprint",
                          "sampled_identity", "fingerprint_error", "usn_backing",
                          "virtual_partition", "split", "vhd", "vhdx", "vmdk", "ewf"}) {
    const auto next = text.find(std::string("\"") + key + "\":", at);
    ASSERT_NE(next, std::string::npos) << key;
    at = next;
  }
  const auto forms = testing::run_oracle("forms", {text});
  ASSERT_EQ(forms.size(), 3u);
  // Whatever the form, the value must be equal and must be written back as the same text, so the
  // form of the input leaves no trace.
  for (const auto& form : forms) {
    auto back = read_all(form, read_source_spec, 11);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
    EXPECT_EQ(text_of(*back), text);
  }
  // Copies share the descriptors.
  SourceSpec copy = s;
  EXPECT_EQ(copy.ewf.get(), s.ewf.get());
}

TEST(SourceSpec, InvalidDescriptorsCannotBeReadOrWritten) {
  // Starts from a valid spec and spoils one descriptor, so the validator's message can come only
  // from that one.
  SourceSpec s = full_spec();
  auto bad = testing::valid_vhd();
  bad.variant = "sparse";
  s.vhd = std::make_shared<const VhdDescriptor>(bad);
  EXPECT_EQ(text_of(s), "error: Invalid VHD descriptor variant or backing capacity");
  StringOutput out;
  EXPECT_EQ(write_cache_source_spec(out, s).error().message(),
            "Invalid VHD descriptor variant or backing capacity");

  // The same descriptor text inside a SourceSpec makes the whole SourceSpec unreadable.
  std::string text = text_of(full_spec());
  const std::string good = text_of(testing::valid_vhd());
  // Writing a bare descriptor does not validate it, which is what makes it possible to put the bad
  // text in place of the good. The reader then has to find the fault itself.
  text.replace(text.find(good), good.size(), text_of(bad));
  EXPECT_EQ(error_of(text, read_source_spec), "Invalid VHD descriptor variant or backing capacity");

  // The byte 0xff cannot occur in UTF-8, so the path has no JSON form and the write fails.
  SourceSpec path = plain("/srv/\xff.img", true);
  EXPECT_EQ(text_of(path), "error: path contains invalid UTF-8 characters");
}

TEST(SourceSpec, DescriptorAgreementAndIdentityKeys) {
  const auto e = testing::valid_ewf();
  // The outer members are taken from the descriptor itself, so the two agree and each case below
  // breaks the agreement in a single way.
  SourceSpec s = testing::image_spec(e.path, e.logical_fingerprint.size, e.backing.stamp.disks,
                                     e.logical_fingerprint);
  s.ewf = std::make_shared<const EwfDescriptor>(e);
  auto key = source_descriptor_json(s);
  ASSERT_TRUE(key);
  EXPECT_EQ(**key, *ewf_descriptor_key(e));
  // The key is a prefix, the SHA-256 of the descriptor's JSON and a colon. Any change in how the
  // descriptor is written therefore changes its key.
  EXPECT_EQ(**key, "ewf-v6-" + testing::sha256sum_of(text_of(e)) + ":");

  const std::string changed = "E01 source identity changed";
  const std::vector<std::pair<std::string, std::function<void(SourceSpec&)>>> cases = {
      {"volume", [](SourceSpec& x) { x.volume = true; }},
      {"not an image", [](SourceSpec& x) { x.image = false; }},
      {"path", [](SourceSpec& x) { x.path += "x"; }},
      {"no len", [](SourceSpec& x) { x.len.reset(); }},
      {"len", [](SourceSpec& x) { *x.len += 512; }},
      {"modified", [](SourceSpec& x) { x.modified = UNIX_EPOCH_FILE_TIME; }},
      {"no disks", [](SourceSpec& x) { x.disks.reset(); }},
      {"disks", [](SourceSpec& x) { x.disks = DiskSet{3}; }},
      {"no fingerprint", [](SourceSpec& x) { x.fingerprint.reset(); }},
      {"last digest", [](SourceSpec& x) { x.fingerprint->last_mib_sha256.reset(); }},
      {"samples", [](SourceSpec& x) { x.sampled_identity = SampledIdentity{}; }},
      {"fingerprint error", [](SourceSpec& x) { x.fingerprint_error = ""; }},
      {"second kind",
       [](SourceSpec& x) { x.vhd = std::make_shared<const VhdDescriptor>(testing::valid_vhd()); }},
  };
  for (const auto& [name, change] : cases) {
    // A fresh copy for each case keeps the changes from adding up.
    SourceSpec c = s;
    change(c);
    EXPECT_EQ(ewf_descriptor_of_spec(c).error().message(), changed) << name;
    // The general function must pass on the same error, not fall back to giving no key.
    EXPECT_EQ(source_descriptor_json(c).error().message(), changed) << name;
  }
  // The descriptor is validated before it is keyed.
  auto invalid = e;
  // The outer members still agree, so the message shows that it was the descriptor's own check
  // that failed.
  invalid.chunk_size = 3;
  SourceSpec si = s;
  si.ewf = std::make_shared<const EwfDescriptor>(invalid);
  EXPECT_EQ(source_descriptor_json(si).error().message(),
            "Invalid E01 descriptor chunk size, capacity or variant");

  // Each kind, with its prefix; no descriptor gives no key.
  EXPECT_FALSE(source_descriptor_json(plain("/srv/a.img", true)).value().has_value());
  const auto sp = testing::valid_split();
  SourceSpec ss =
      testing::image_spec(sp.first, sp.logical_size, sp.physical_disks, sp.logical_fingerprint);
  ss.split = std::make_shared<const SplitDescriptor>(sp);
  EXPECT_EQ(**source_descriptor_json(ss), "split-v2-" + testing::sha256sum_of(text_of(sp)) + ":");
  EXPECT_TRUE(split_descriptor_of_spec(ss).value());
  // The descriptor is untouched; a differing disk set on the spec alone is enough to refuse the
  // key.
  ss.disks = DiskSet{3, 7};
  EXPECT_EQ(source_descriptor_json(ss).error().message(), "Split RAW source identity changed");
  const auto vd = testing::valid_vhd();
  SourceSpec sv = testing::image_spec(vd.path, vd.logical_fingerprint.size, vd.backing.stamp.disks,
                                      vd.logical_fingerprint);
  sv.vhd = std::make_shared<const VhdDescriptor>(vd);
  EXPECT_TRUE((**source_descriptor_json(sv)).starts_with("vhd-v3-"));
  const auto xd = testing::valid_vhdx();
  SourceSpec sx = testing::image_spec(xd.path, xd.logical_fingerprint.size, xd.backing.stamp.disks,
                                      xd.logical_fingerprint);
  sx.vhdx = std::make_shared<const VhdxDescriptor>(xd);
  EXPECT_TRUE((**source_descriptor_json(sx)).starts_with("vhdx-v4-"));
  const auto md = testing::valid_vmdk();
  SourceSpec sm = testing::image_spec(md.path, md.logical_fingerprint.size, md.backing.stamp.disks,
                                      md.logical_fingerprint);
  sm.vmdk = std::make_shared<const VmdkDescriptor>(md);
  EXPECT_TRUE((**source_descriptor_json(sm)).starts_with("vmdk-v5-"));
  // Asking an EWF spec for a VMDK descriptor succeeds with nothing, so a caller can tell another
  // kind from a failed check.
  EXPECT_FALSE(vmdk_descriptor_of_spec(s).value());
}

// The first binding records the set, and later ones must match it exactly. A subset and an empty
// set are both refused.
TEST(SourceSpec, BindingTheDiskSet) {
  SourceSpec s = plain("/dev/sdb", false);
  auto bound = bind_source_disks(s, {1, 2});
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->disks, (DiskSet{1, 2}));
  EXPECT_TRUE(bind_source_disks(*bound, {1, 2}));
  EXPECT_EQ(bind_source_disks(*bound, {1}).error().message(),
            "Source physical disk identity changed");
  EXPECT_EQ(bind_source_disks(*bound, {}).error().message(),
            "Source physical disk identity changed");
  // A source in memory lies on no disk.
  auto memory = bind_source_disks(plain("/dev/shm/a.img", true), {});
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->disks, DiskSet{});
  EXPECT_TRUE(bind_source_disks(*memory, {}));
  // The empty set counts as bound. Were it treated like a missing set, disk 3 would be accepted
  // here.
  EXPECT_EQ(bind_source_disks(*memory, {3}).error().message(),
            "Source physical disk identity changed");
}

}  // namespace
}  // namespace kld::engine
