/*
 * Checks the cache format rules against tables of cases: which file names pass, which version,
 * description and identity kind a save gets, which stored paths are accepted and when two identity
 * records are equal. The version and equality tests build a base record and vary it, so that a
 * wrong answer points at the field that was changed. facts_of links the entry fixtures to the
 * version choice by folding a list of entries into the facts select_cache_version reads. No cache
 * file is written or read.
 */
#include "engine/cache/cache_format.h"

#include <gtest/gtest.h>

#include "engine/cache/cache_test_support.h"
#include "engine/records/records_test_support.h"

namespace kld::engine {
namespace {

using namespace kld::engine::testing;

// The 172 letters and the 8 bytes of the extension make exactly 180, the longest name allowed. At
// the short end the leading-dot rule bites before the length does: an 8-byte name can only be the
// bare extension, so "x.kldscan" with 9 bytes is the shortest name that passes.
TEST(CacheFormat, FileNameRule) {
  const std::string longest = std::string(172, 'a') + ".kldscan";  // 180 bytes
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {longest, true},
      {"a" + longest, false},  // 181 bytes
      {".kldscan", false},     // 8 bytes, but begins with "."
      {"x.kldscan", true},
      {"My_scan-2.v1.kldscan", true},
      {"my scan.kldscan", false},
      {"scan.KLDSCAN", false},
      {"scan.kldscan.tmp", false},
      {".hidden.kldscan", false},
      {"sc\xc3\xa9n.kldscan", false},
      {"a/b.kldscan", false},
  };
  for (const Case& c : cases) {
    auto r = check_cache_file_name(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      // Every refused name gives the same text, so a caller cannot tell from it which rule was
      // broken.
      EXPECT_EQ(r.error(), "Invalid cache filename");
    }
  }
}

// An empty list leaves the defaults: zero rows, no journal evidence and all_fit_usn_schema still
// true. Evidence goes in as a pointer into the entry, null when the entry has none.
CacheRowFacts facts_of(const std::vector<Entry>& list) {
  CacheRowFacts f;
  for (const Entry& e : list)
    add_cache_row_fact(f, e.label, e.base, e.candidate,
                       e.journal_name ? &*e.journal_name : nullptr);
  return f;
}

// A deleted NTFS file with journal-name evidence whose scope has a generation.
Entry journal_entry(std::uint64_t n) {
  Entry e = entry_of(n);
  e.journal_name = name_evidence(true);
  return e;
}

// Only the USN backing is added. The fingerprint of raw_spec() stays, which is why the USN cases
// below still expect the Fingerprint kind.
SourceSpec usn_spec() {
  SourceSpec s = raw_spec();
  s.usn_backing = RawUsnIdentity{7, FileId{1}, 10, 20};
  return s;
}

// These rows are no USN session, so the version follows from the descriptors in the spec alone.
TEST(CacheFormat, VersionIdentityDescriptionAndKind) {
  ScanState completed = default_scan_state();
  completed.state = "completed";
  const auto plain = facts_of(entries(3));

  // The fingerprint is cleared first so that the interior samples are the only identity left.
  // `bare` clears it and puts nothing in its place, which gives the "metadata only" text.
  SourceSpec sampled = raw_spec();
  sampled.fingerprint.reset();
  sampled.sampled_identity = SampledIdentity{IMAGE_LEN, 512, {}};
  SourceSpec bare = raw_spec();
  bare.fingerprint.reset();
  // With two descriptors present the virtual partition wins over E01, giving 9. Default-built
  // descriptors are enough here, as the expected results rest on which pointer is set.
  SourceSpec virtual_and_ewf = raw_spec();
  virtual_and_ewf.virtual_partition = std::make_shared<const VirtualDescriptor>();
  virtual_and_ewf.ewf = std::make_shared<const EwfDescriptor>();
  SourceSpec vhd = raw_spec();
  vhd.vhd = std::make_shared<const VhdDescriptor>();

  struct Case {
    const char* what;
    SourceSpec spec;
    std::uint32_t version;
    std::string description;
    CacheIdentityKind kind;
  } cases[] = {
      {"fingerprint", raw_spec(), 1, "first/last MiB identity", CacheIdentityKind::Fingerprint},
      {"samples", sampled, 1, "aligned interior samples (last region unavailable)",
       CacheIdentityKind::InteriorSamples},
      {"nothing", bare, 1, "metadata only: source identity unavailable",
       CacheIdentityKind::Unavailable},
      {"virtual over E01", virtual_and_ewf, 9,
       "Virtual partition: backing, range, boot and repair identity",
       CacheIdentityKind::VirtualBacking},
      {"vhd", vhd, 3, "VHD backing identity, sampled digests and complete mapping digest",
       CacheIdentityKind::VhdBacking},
  };
  for (const Case& c : cases) {
    // The chosen version is passed on to the description, as a save would have to do: the text
    // depends on both the version and the spec.
    const auto v = select_cache_version(completed, c.spec, plain);
    EXPECT_EQ(v, c.version) << c.what;
    EXPECT_EQ(cache_identity_description(v, c.spec), c.description) << c.what;
    EXPECT_EQ(cache_identity_kind(c.spec), c.kind) << c.what;
  }
}

// Version 8 is expected only when everything holds at once: a completed state, at most 100,000
// rows, journal-name evidence, a USN backing in the spec and rows that all fit the USN schema. The
// rows expecting 7 each break one of these and leave the rest as they were.
TEST(CacheFormat, UsnVersionChoice) {
  ScanState completed = default_scan_state();
  completed.state = "completed";
  completed.usn_journal = true;
  ScanState stopped = completed;
  stopped.state = "stopped";
  ScanState live_not_usn = completed;
  live_not_usn.usn_journal = false;

  // One row with evidence is enough; the plain second entry does not spoil the session.
  std::vector<Entry> qualifying = {journal_entry(1), entry_of(2)};
  // The row count is overwritten in the folded facts, which tests both sides of the limit without
  // building 100,000 entries.
  CacheRowFacts at_limit = facts_of(qualifying);
  at_limit.rows = USN_RECONNECT_ENTRY_LIMIT;
  CacheRowFacts past_limit = at_limit;
  past_limit.rows = USN_RECONNECT_ENTRY_LIMIT + 1;
  // Only the second row moves into a partition. The first still qualifies, so this shows that a
  // single unfit row takes the whole save down to 7.
  std::vector<Entry> partition = qualifying;
  partition[1].label = "Partition 1";
  partition[1].base = 1'048'576;
  std::vector<Entry> no_generation = qualifying;
  no_generation[0].journal_name->scope->generation.reset();

  struct Case {
    const char* what;
    ScanState state;
    CacheRowFacts facts;
    SourceSpec spec;
    std::uint32_t version;
  } cases[] = {
      {"qualifying", completed, facts_of(qualifying), usn_spec(), 8},
      {"not completed", stopped, facts_of(qualifying), usn_spec(), 7},
      {"100,000 rows", completed, at_limit, usn_spec(), 8},
      {"100,001 rows", completed, past_limit, usn_spec(), 7},
      {"no journal names", completed, facts_of(entries(2)), usn_spec(), 7},
      {"no USN backing", completed, facts_of(qualifying), raw_spec(), 7},
      {"a partition row", completed, facts_of(partition), usn_spec(), 7},
      {"scope without generation", completed, facts_of(no_generation), usn_spec(), 7},
      // Journal-name evidence makes a USN session whatever the live state says.
      {"evidence, live flag clear", live_not_usn, facts_of(qualifying), usn_spec(), 8},
      {"neither", live_not_usn, facts_of(entries(2)), usn_spec(), 1},
  };
  for (const Case& c : cases) {
    const auto v = select_cache_version(c.state, c.spec, c.facts);
    EXPECT_EQ(v, c.version) << c.what;
    if (v == 7 || v == 8) {
      EXPECT_TRUE(is_usn_session(c.state, c.facts)) << c.what;
      EXPECT_EQ(cache_identity_kind(c.spec), CacheIdentityKind::Fingerprint) << c.what;
    }
  }
  // At version 1 the same spec is described as "first/last MiB identity", so for an archive the
  // version decides the text before the spec is looked at.
  EXPECT_EQ(cache_identity_description(7, raw_spec()),
            "USN historical archive (metadata only on reopen)");
}

TEST(CacheFormat, CachedSourcePathRules) {
  // The path does not settle whether the image or the device rule applies: "/dev/shm/disk.img"
  // passes as an image and "/tmp/sdq" is refused with the device text. The difference lies in the
  // spec, which starts from raw_spec() here and from an empty SourceSpec in `device`.
  auto image = [](std::string path) {
    SourceSpec s = raw_spec();
    s.path = std::move(path);
    return s;
  };
  auto device = [](std::string path, bool volume) {
    SourceSpec s;
    s.path = std::move(path);
    s.volume = volume;
    return s;
  };
  const std::string IMAGE_TEXT = "Invalid cached image path (single-file RAW required by schema 1)";
  const std::string DEVICE_TEXT = "Invalid cached device path";
  // The device rows check that `volume` agrees with the name. A trailing digit alone does not make
  // a partition: nvme7n1 is a whole namespace and nvme7n1p3 a partition of it, while for sdq the
  // digit in sdq2 does. The names are judged by their form only where no such device is present.
  struct Case {
    const char* what;
    SourceSpec spec;
    std::string error;  // empty: accepted
  } cases[] = {
      {"upper-case IMG", image("/data/DISK.IMG"), ""},
      {"dd", image("/data/disk.dd"), ""},
      {"vhd without descriptor", image("/data/disk.vhd"), IMAGE_TEXT},
      {"no extension", image("/data/disk"), IMAGE_TEXT},
      // A memory folder under /dev holds files: what the path is, the
      // reopening tells.
      {"image in a memory folder", image("/dev/shm/disk.img"), ""},
      {"whole disk", device("/dev/sdq", false), ""},
      {"whole disk as a volume", device("/dev/sdq", true), DEVICE_TEXT},
      {"partition", device("/dev/sdq2", true), ""},
      {"partition as a disk", device("/dev/sdq2", false), DEVICE_TEXT},
      {"nvme partition", device("/dev/nvme7n1p3", true), ""},
      {"nvme namespace", device("/dev/nvme7n1", false), ""},
      {"nested name", device("/dev/mapper/x", false), DEVICE_TEXT},
      {"dot-dot", device("/dev/..", false), DEVICE_TEXT},
      {"not under /dev", device("/tmp/sdq", false), DEVICE_TEXT},
      {"empty name", device("/dev/", false), DEVICE_TEXT},
  };
  for (const Case& c : cases) {
    auto r = check_cached_source_path(c.spec);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
  // A present device is asked through sysfs, whatever its name looks like.
  EXPECT_EQ(is_partition_kernel_name("loop0"), false);
}

TEST(CacheFormat, IdentityRecordEquality) {
  BackingIdentity a;
  a.stamp.basename = "disk.vhd";
  a.stamp.bytes = 4096;
  a.stamp.disks = {1};
  a.sampled_sha256.fill(3);
  EXPECT_TRUE(backing_identity_eq(a, a));
  BackingIdentity other_time = a;
  other_time.stamp.last_write_time = 1;
  BackingIdentity other_digest = a;
  // Changing the last of the digest's 32 bytes shows that the comparison reaches its end.
  other_digest.sampled_sha256[31] = 4;
  BackingIdentity other_disks = a;
  other_disks.stamp.disks = {2};
  for (const auto& b : {other_time, other_digest, other_disks})
    EXPECT_FALSE(backing_identity_eq(a, b));

  const JournalScope s = scope_with_generation();
  JournalScope no_generation = s;
  no_generation.generation.reset();
  JournalScope other_generation = s;
  // Flipping the lowest bit yields a different journal id whatever the fixture holds.
  other_generation.generation->journal_id ^= 1;
  JournalScope other_volume = s;
  other_volume.volume_size += 512;
  EXPECT_TRUE(journal_scope_eq(s, s));
  // Two scopes that both lack a generation are equal, but one that lacks it never equals one that
  // has it.
  EXPECT_TRUE(journal_scope_eq(no_generation, no_generation));
  for (const auto& b : {no_generation, other_generation, other_volume})
    EXPECT_FALSE(journal_scope_eq(s, b));
}

}  // namespace
}  // namespace kld::engine
