/*
 * Pins the JSON form of the source identity records, both the bytes written and what the readers
 * accept or refuse. Most tests either write a built record and compare its text, or feed hand-made
 * text to a reader and compare the value or the error message. Expected messages are spelled out
 * in full, so a reworded error fails here. Python's json and an oracle act as second judges of the
 * same texts, so writer and reader cannot merely agree with each other. The records come from the
 * shared builders, whose fixed serials, ids and digests reappear in the literals.
 */
#include "engine/source_records/source_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/source_records/source_records_test_support.h"

namespace kld::engine {
namespace {

using testing::digest_of;
using testing::error_of;
using testing::read_all;
using testing::run_oracle;
using testing::text_of;
using testing::zeros;

// A digest text of one repeated digit: hex64('a') is 64 times a and decodes to 32 bytes of 0xAA.
std::string hex64(char c) { return std::string(64, c); }

// Spells out a whole stamp as one literal, since a changed key order, an added space or another
// number form would alter any hash taken over the text.
TEST(SourceIdentity, StampTextIsExactToTheByte) {
  BackingStamp s;
  s.basename = "a.vhd";
  s.bytes = 1'048'576;
  s.creation_time = 1;
  s.last_write_time = 1;
  s.file.volume_serial = 1;
  s.file.file_id[15] = 7;
  s.disks = {0};
  EXPECT_EQ(text_of(s),
            "{\"basename\":\"a.vhd\",\"bytes\":1048576,\"creation_time\":1,\"last_write_time\":1,"
            "\"file\":{\"volume_serial\":1,\"file_id\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,7]},"
            "\"disks\":[0]}");
  // Sixteen different bytes show that the id is written from index 0 to 15; a single nonzero byte
  // would not reveal two swapped zeros.
  for (std::uint8_t i = 0; i < 16; ++i) s.file.file_id[i] = i;
  // The set is deliberately out of order: the writer must put out [1,3], so equal sets give equal
  // text however the caller filled them.
  s.disks = {3, 1};
  const std::string t = text_of(s);
  EXPECT_NE(t.find("\"file_id\":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]"), std::string::npos);
  EXPECT_NE(t.find("\"disks\":[1,3]"), std::string::npos);
}

TEST(SourceIdentity, GoldenTextsOfEachRecord) {
  SourceFingerprint small;
  // Exactly 1 MiB and no last digest: the absent value is written as null, and its key is not left
  // out.
  small.size = 1'048'576;
  small.first_mib_sha256 = digest_of(0xA0);
  EXPECT_EQ(text_of(small), "{\"size\":1048576,\"first_mib_sha256\":\"" +
                                kld::base::to_hex(digest_of(0xA0)) +
                                "\",\"last_mib_sha256\":null}");

  // Times of this size lie beyond 2^53, where a double can no longer hold each integer. The odd
  // last digit would be lost if a number passed through floating point on its way to the text.
  RawUsnIdentity u{5, testing::file_id_of(9), 132'000'000'000'000'000, 132'000'000'000'000'001};
  EXPECT_EQ(text_of(u),
            "{\"volume_serial\":5,\"file_id\":[42," + zeros(14) +
                ",9],\"creation_time\":132000000000000000,\"last_write_time\":132000000000000001}");

  // Inside a sampled identity a sample is a bare array [offset, len, digest]; written on its own,
  // as in the next check, it is an object with named keys.
  SampledIdentity sid{4096, 512, {{0, 512, Digest32{}}, {2048, 512, Digest32{}}}};
  EXPECT_EQ(text_of(sid), "{\"size\":4096,\"sector\":512,\"samples\":[[0,512,[" + zeros(32) +
                              "]],[2048,512,[" + zeros(32) + "]]]}");

  EXPECT_EQ(text_of(Sample{7, 9, Digest32{}}),
            "{\"offset\":7,\"len\":9,\"digest\":[" + zeros(32) + "]}");

  EXPECT_EQ(text_of(BlockGeometryRecord{4096, std::nullopt, std::nullopt}),
            "{\"logical_sector_size\":4096,\"physical_sector_size\":null,\"alignment\":null}");

  ParentVolume p = testing::parent_of("/srv/images");
  EXPECT_EQ(text_of(p),
            "{\"directory_guid\":\"" + testing::VOLUME_TEXT + "/srv/images\",\"volume_guid\":\"" +
                testing::VOLUME_TEXT +
                "\",\"identity\":{\"volume_serial\":1234605616436508552,\"file_id\":[42," +
                zeros(14) + ",240]},\"disks\":[3,7]}");

  // Python's json reads each text back to the very same compact text.
  const std::vector<std::string> texts = {text_of(small), text_of(u), text_of(sid), text_of(p),
                                          text_of(testing::backing_of("x.001", 512, 3))};
  // Each answer is "ok " followed by the text as Python writes it again, so one comparison covers
  // both valid JSON and the exact compact form.
  const auto py = testing::python_canonical(texts);
  ASSERT_EQ(py.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(py[i], "ok " + texts[i]);
}

// Writes the value, has the oracle derive three forms of the text, and reads each one back. The
// first form must be the text itself. Whatever form was read, writing the result again must give
// the original text, so the form of the input leaves no trace. A failed ASSERT leaves only this
// helper, and the calling test goes on with its next record.
template <class T, class F>
void expect_all_forms_read_back(const T& value, F&& reader) {
  const std::string text = text_of(value);
  const auto forms = run_oracle("forms", {text});
  ASSERT_EQ(forms.size(), 3u) << text;
  EXPECT_EQ(forms[0], text);
  for (const auto& form : forms) {
    auto back = read_all(form, reader, 5);
    ASSERT_TRUE(back) << form << ": " << back.error();
    EXPECT_EQ(*back, value) << form;
    EXPECT_EQ(text_of(*back), text);
  }
}

TEST(SourceIdentity, EveryRecordReadsBackFromObjectArrayAndReversedForms) {
  // One byte over 1 MiB, so the builder adds a last digest; the 100-byte fingerprint below covers
  // the null case.
  SourceFingerprint big = testing::fingerprint_of(1'048'577, 3);
  expect_all_forms_read_back(big, read_source_fingerprint);
  expect_all_forms_read_back(testing::fingerprint_of(100, 4), read_source_fingerprint);
  expect_all_forms_read_back(FileIdentity{9, testing::file_id_of(1)}, read_file_identity);
  expect_all_forms_read_back(RawUsnIdentity{1, testing::file_id_of(2), 3, 4},
                             read_raw_usn_identity);
  expect_all_forms_read_back(testing::backing_of("disk.e01", 4096, 5).stamp, read_backing_stamp);
  expect_all_forms_read_back(testing::backing_of("disk.e01", 4096, 5), read_backing_identity);
  expect_all_forms_read_back(testing::parent_of("/x"), read_parent_volume);
  expect_all_forms_read_back(BlockGeometryRecord{512, 4096, 8}, read_block_geometry);
  expect_all_forms_read_back(Sample{1, 2, digest_of(3)}, read_sample);
  // The sampled identity's samples are tuples, so its array form is the
  // same nesting.
  expect_all_forms_read_back(SampledIdentity{1 << 20, 4096, {{0, 4096, digest_of(1)}}},
                             read_sampled_identity);
}

TEST(SourceIdentity, StrictRecordsRefuseExtraKeysLenientOnesSkipThem) {
  const std::string fp = text_of(testing::fingerprint_of(5, 1));
  const std::string extra = ",\"note\":{\"a\":[1,2]}}";
  // Replaces the closing brace with one more member: {"size":5} would become
  // {"size":5,"note":{"a":[1,2]}}. The nested value makes a lenient reader skip a whole subtree
  // and not just one token.
  auto with_extra = [&](const std::string& t) { return t.substr(0, t.size() - 1) + extra; };
  EXPECT_TRUE(read_all(with_extra(fp), read_source_fingerprint));
  EXPECT_TRUE(read_all(with_extra(text_of(SampledIdentity{})), read_sampled_identity));
  EXPECT_TRUE(read_all(with_extra(text_of(BlockGeometryRecord{512, {}, {}})), read_block_geometry));
  EXPECT_EQ(error_of(with_extra(fp), read_fingerprint_wire),
            "unknown field `note`, expected one of `size`, `first_mib_sha256`, `last_mib_sha256`");
  EXPECT_EQ(error_of(with_extra(text_of(RawUsnIdentity{})), read_raw_usn_identity),
            "unknown field `note`, expected one of `volume_serial`, `file_id`, `creation_time`, "
            "`last_write_time`");
  EXPECT_EQ(error_of(with_extra(text_of(FileIdentity{})), read_file_identity),
            "unknown field `note`, expected one of `volume_serial`, `file_id`");
  const auto b = testing::backing_of("a.001", 512, 1);
  // These four check only that the extra key is refused, not how the message reads.
  EXPECT_NE(error_of(with_extra(text_of(b.stamp)), read_backing_stamp), "ok");
  EXPECT_NE(error_of(with_extra(text_of(b)), read_backing_identity), "ok");
  EXPECT_NE(error_of(with_extra(text_of(testing::parent_of("/x"))), read_parent_volume), "ok");
  EXPECT_NE(error_of(with_extra(text_of(Sample{})), read_sample), "ok");
  // Lenient covers unknown keys only: a known key given twice is refused even here, so neither
  // value silently wins.
  EXPECT_EQ(error_of("{\"size\":1,\"size\":1,\"first_mib_sha256\":\"" + hex64('a') +
                         "\",\"last_mib_sha256\":null}",
                     read_source_fingerprint),
            "duplicate field `size`");
}

TEST(SourceIdentity, FingerprintDigestsAndTheWireForm) {
  // The same uppercase text goes to both readers: the lenient one decodes AA to 0xAA, while the
  // descriptor reader accepts lowercase only.
  const std::string upper =
      "{\"size\":3,\"first_mib_sha256\":\"" + hex64('A') + "\",\"last_mib_sha256\":null}";
  auto fp = read_all(upper, read_source_fingerprint);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->first_mib_sha256[0], 0xAA);
  EXPECT_EQ(error_of(upper, deserialize_source_fingerprint_wire), INVALID_DESCRIPTOR_DIGEST_TEXT);
  const std::string lower = "{\"size\":3,\"first_mib_sha256\":\"" + hex64('a') +
                            "\",\"last_mib_sha256\":\"" + hex64('b') + "\"}";
  auto wire = read_all(lower, deserialize_source_fingerprint_wire);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->size, 3u);
  // The last of the 32 bytes comes from characters 62 and 63 of the text, so this also shows that
  // the digest was decoded to its end.
  EXPECT_EQ((*wire->last_mib_sha256)[31], 0xBB);
  // The last digest's key is required in both forms, its value may be null.
  const std::string no_last = "{\"size\":3,\"first_mib_sha256\":\"" + hex64('a') + "\"}";
  EXPECT_EQ(error_of(no_last, read_source_fingerprint), "missing field `last_mib_sha256`");
  EXPECT_EQ(error_of(no_last, read_fingerprint_wire), "missing field `last_mib_sha256`");
  EXPECT_EQ(read_all("[3,\"" + hex64('a') + "\",null]", deserialize_source_fingerprint_wire)
                ->last_mib_sha256,
            std::nullopt);
  // In turn: 63 characters, 65 characters, 64 with a letter that is no hex digit, and 62 letters
  // plus a two-byte character. The last one is 64 bytes long, so a check of the byte length alone
  // would let it through.
  for (const std::string& bad : {hex64('a').substr(1), hex64('a') + "a", hex64('a').substr(1) + "g",
                                 std::string(62, 'a') + "\xC3\xA9"}) {
    const std::string t =
        "{\"size\":3,\"first_mib_sha256\":\"" + bad + "\",\"last_mib_sha256\":null}";
    EXPECT_EQ(error_of(t, read_source_fingerprint), "invalid SHA-256 hex") << bad;
    EXPECT_EQ(error_of(t, deserialize_source_fingerprint_wire), INVALID_DESCRIPTOR_DIGEST_TEXT);
  }
  EXPECT_EQ(parse_descriptor_sha256(hex64('f')).value()[0], 0xFF);
  EXPECT_FALSE(parse_descriptor_sha256(hex64('F')));
}

// A JSON array of n consecutive numbers: numbers(3, 5) gives [5,6,7], and numbers(0) gives [].
std::string numbers(std::size_t n, std::size_t start = 0) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(start + i);
  return out + "]";
}

TEST(SourceIdentity, DiskSetsAndTheirLimits) {
  // Input order is free; the reader sorts, which keeps the ascending order that a DiskSet
  // promises.
  EXPECT_EQ(read_all("[3,1,2]", deserialize_disk_set), (DiskSet{1, 2, 3}));
  EXPECT_EQ(error_of("[1,1]", deserialize_disk_set), INVALID_DISK_SET_TEXT);
  EXPECT_EQ(error_of("[2,2]", deserialize_disk_set), INVALID_DISK_SET_TEXT);
  // A file in memory lies on no disk.
  EXPECT_EQ(read_all("[]", deserialize_disk_set), DiskSet{});
  // The limit is inclusive: 1024 entries pass and 1025 fail.
  EXPECT_EQ(read_all(numbers(1024), deserialize_disk_set)->size(), 1024u);
  EXPECT_EQ(error_of(numbers(1025), deserialize_disk_set), COLLECTION_LIMIT_TEXT);
  EXPECT_EQ(error_of("{}", deserialize_disk_list),
            "invalid type: map, expected an array of at most 1024 entries");
  // 4294967296 is 2^32, the first value too large for a u32; it must be refused and not wrapped to
  // disk 0.
  EXPECT_EQ(error_of("[4294967296]", deserialize_disk_list),
            "invalid value: integer `4294967296`, expected u32");
  // The lenient set of a SourceSpec.
  EXPECT_EQ(read_all("[2,0,2]", deserialize_option_disk_list), (DiskSet{0, 2}));
  // An empty array is a set that is present but empty, while null further down is no set at all;
  // the two must stay distinct. The 2000 entries between them show that the limit of 1024 does not
  // apply to this reader.
  EXPECT_EQ(read_all("[]", deserialize_option_disk_list), DiskSet{});
  EXPECT_EQ(read_all(numbers(2000), deserialize_option_disk_list)->value().size(), 2000u);
  EXPECT_EQ(read_all("null", deserialize_option_disk_list), std::nullopt);
}

TEST(SourceIdentity, ByteArraysSamplesAndWidths) {
  const std::string prefix = "{\"volume_serial\":1,\"file_id\":";
  EXPECT_TRUE(read_all(prefix + numbers(16) + "}", read_file_identity));
  EXPECT_EQ(error_of(prefix + numbers(15) + "}", read_file_identity),
            "invalid length 15, expected an array of 16 bytes");
  // Counts from 241 to 256, so the length is right and only the sixteenth number overflows a byte.
  EXPECT_EQ(error_of(prefix + numbers(16, 241) + "}", read_file_identity),
            "invalid value: integer `256`, expected u8");

  const std::string digest = "[" + zeros(32) + "]";
  EXPECT_TRUE(read_all("[0,512," + digest + "]", read_sample_element));
  EXPECT_EQ(error_of("{\"offset\":0,\"len\":512,\"digest\":" + digest + "}", read_sample_element),
            "invalid type: map, expected a tuple of size 3");
  EXPECT_EQ(error_of("[0,512]", read_sample_element),
            "invalid length 2, expected a tuple of size 3");
  // The message names the full count of 5, so the reader goes on counting past the first surplus
  // element.
  EXPECT_EQ(error_of("[0,512," + digest + ",1,2]", read_sample_element),
            "invalid length 5, expected a tuple of size 3");
  EXPECT_EQ(error_of("[0,4294967296," + digest + "]", read_sample_element),
            "invalid value: integer `4294967296`, expected u32");
  // One sample is accepted here; re-verification refuses it later.
  auto one = read_all("{\"size\":1,\"sector\":1,\"samples\":[[0,1," + digest + "]]}",
                      read_sampled_identity);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->samples.size(), 1u);
  // The named form is refused within "samples" too, although read_sample takes it for a sample
  // standing alone.
  EXPECT_NE(error_of("{\"size\":1,\"sector\":1,\"samples\":[{\"offset\":0,\"len\":1,\"digest\":" +
                         digest + "}]}",
                     read_sampled_identity),
            "ok");

  // Both optional keys may be missing from an object and then read as absent, unlike
  // "last_mib_sha256" of a fingerprint. The array form below has no names to tell what is missing,
  // so it must hold all three elements.
  auto g = read_all("{\"logical_sector_size\":4096}", read_block_geometry);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (BlockGeometryRecord{4096, std::nullopt, std::nullopt}));
  EXPECT_EQ(text_of(*g),
            "{\"logical_sector_size\":4096,\"physical_sector_size\":null,\"alignment\":null}");
  EXPECT_EQ(error_of("[4096,null]", read_block_geometry),
            "invalid length 2, expected struct BlockGeometry with 3 elements");
}

TEST(SourceIdentity, StoredPathsRefuseNul) {
  ParentVolume p = testing::parent_of("/x");
  std::string t = text_of(p);
  const auto at = t.find("/x");
  // Puts the six-character JSON escape into the text, not a raw zero byte. The NUL exists only
  // once the string is decoded, so the check has to look at the decoded path.
  t.replace(at, 2, "/x\\u0000y");
  EXPECT_EQ(error_of(t, read_parent_volume), "path contains a NUL character");
  EXPECT_EQ(read_all("\"/srv/a.img\"", read_stored_path), "/srv/a.img");
  // An empty path is accepted at this level; only the NUL is refused.
  EXPECT_EQ(read_all("\"\"", read_stored_path), "");
}

TEST(SourceIdentity, KeyMatchersNameTheExpectedKeys) {
  // Positions count from 0 in the order in which the keys are written, so moving a member also
  // changes these numbers.
  EXPECT_EQ(raw_usn_identity_field("last_write_time"), 3u);
  EXPECT_EQ(backing_stamp_field("disks"), 5u);
  EXPECT_EQ(parent_volume_field("identity"), 2u);
  // Keys are matched by exact case.
  EXPECT_EQ(parent_volume_field("Identity").error().text(),
            "unknown field `Identity`, expected one of `directory_guid`, `volume_guid`, "
            "`identity`, `disks`");
  EXPECT_EQ(backing_stamp_field("x").error().kind(), JsonError::Kind::UnknownField);
}

TEST(SourceIdentity, DiskUnions) {
  auto a = testing::backing_of("a", 1, 1);
  auto b = testing::backing_of("b", 1, 2);
  a.stamp.disks = {0};
  b.stamp.disks = {0, 2};
  // Disk 0 lies under both records and appears once in the union.
  EXPECT_EQ(union_backing_disks({a, b}), (DiskSet{0, 2}));
  EXPECT_EQ(union_backing_disks({}).error().message(), "Split RAW backing topology unavailable");
  // Files in memory add no disk.
  b.stamp.disks.clear();
  EXPECT_EQ(union_backing_disks({a, b}), (DiskSet{0}));
  a.stamp.disks.clear();
  // Records that all lack disks give an empty set, whereas an empty list of records is the error
  // checked above.
  EXPECT_EQ(union_backing_disks({a, b}), DiskSet{});
}

TEST(SourceIdentity, CacheWriterAndMemoryTextGiveTheSameBytesWithinTheBudget) {
  const auto b = testing::backing_of("disk.img.001", 4096, 9);
  const std::string memory = text_of(b);
  StringOutput out;
  {
    // The budget is the exact length of the in-memory text, so success with nothing remaining
    // proves that the writer counts each byte once.
    CacheValueWriter w(out, memory.size());
    ASSERT_TRUE(serialize_backing_identity(b, w));
    EXPECT_EQ(w.remaining(), 0u);
  }
  ASSERT_TRUE(out.flush());
  EXPECT_EQ(out.text(), memory);
  StringOutput small;
  // One byte less than needed must fail, which fixes the limit from the other side.
  CacheValueWriter w(small, memory.size() - 1);
  auto r = serialize_backing_identity(b, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Cache exceeds size limit");
  // A text that is not UTF-8 cannot be written (it could not be read back).
  auto bad = b;
  // The byte 0xFF occurs in no valid UTF-8 text. A bad basename is reported as text and a bad
  // directory as a path, so the two messages differ.
  bad.stamp.basename = "\xff";
  EXPECT_EQ(text_of(bad.stamp), "error: text contains invalid UTF-8 characters");
  auto bad_path = testing::parent_of("/\xfe");
  EXPECT_EQ(text_of(bad_path), "error: path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace kld::engine
