/*
 * Runs the validator through its public sequence, begin, one call per entry, then finish, and
 * compares the exact text of the first refusal. The table tests start every row from a fresh
 * header or entry and change it, so a row can be read against the accepted row nearest to it. The
 * later tests cover what depends on earlier entries: repeated ids, one scope per base, repeated
 * journal objects and the entry limits. Where many rules share one text, a row shows that the
 * input is refused but not which rule refused it, so the changes are kept narrow.
 */
#include "engine/cache/cache_validator.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/cache/cache_test_support.h"
#include "engine/records/records_test_support.h"

namespace kld::engine {
namespace {

using namespace kld::engine::testing;

const std::string SCHEMA =
    "Unsupported session cache format or version; source descriptor does not match schema";
const std::string USN = "Invalid USN historical archive identity or bounds";

// Flattens the three stages into one string that the tables can compare: the first error from any
// stage, or "ok". A header error returns before the list is looked at. The validator keeps a
// pointer to `h`, which outlives it here.
std::string validate(const SessionCacheHeader& h, const std::vector<Entry>& list) {
  auto v = begin_cache_validation(h);
  if (!v) return v.error();
  for (const Entry& e : list)
    if (auto r = validate_session_cache(*v, entry_view(e)); !r) return r.error();
  // finish takes the validator by value, so `v` is spent after this and no entry may follow.
  auto n = finish_cache_validation(std::move(*v));
  if (!n) return n.error();
  return n == list.size() ? "ok" : "bad count";
}

// Builds a header that passes as version 7 or 8. The reconnectable flag is set for 8 and clear for
// 7; the table below shows that setting it on 7 is refused.
SessionCacheHeader usn_header(std::uint32_t version) {
  SessionCacheHeader h = raw_header();
  h.version = version;
  h.state.usn_journal = true;
  h.state.usn_reconnectable = version == 8;
  h.spec.usn_backing = RawUsnIdentity{7, FileId{1}, 10, 20};
  return h;
}

// A deleted NTFS file of the journal's own scope: the volume is the whole
// image and the record is the evidence's reference.
Entry usn_entry(std::uint64_t n) {
  // `n` ends up in the file reference, so different numbers give different journal objects: 1
  // gives record 101, 2 gives record 102. The twin case in SetsAndCounts relies on two calls with
  // the same number giving the same object.
  Entry e = entry_of(n);
  e.journal_name = name_evidence(true);
  e.journal_name->reference = FileReference{100 + n, 1};
  e.journal_name->scope->volume_size = IMAGE_LEN;
  e.journal_name->scope->retained_sha256 = std::string(64, 'a');
  // The path ends in the evidence's own name, and the candidate repeats both name and path. A row
  // that changes one of these has to adjust or clear its partners, or it would fail for
  // disagreeing with them.
  e.journal_name->historical_path = "\\docs\\" + e.journal_name->name;
  e.candidate.original_name = e.journal_name->name;
  e.candidate.original_path = e.journal_name->historical_path;
  return e;
}

TEST(CacheValidator, HeaderRules) {
  struct Case {
    const char* what;
    std::function<void(SessionCacheHeader&)> change;
    std::string want;
  } cases[] = {
      {"plain RAW", [](SessionCacheHeader&) {}, "ok"},
      {"format text", [](SessionCacheHeader& h) { h.format = "keldara.session "; }, SCHEMA},
      {"version 3 without descriptor", [](SessionCacheHeader& h) { h.version = 3; }, SCHEMA},
      {"usn_journal on version 1", [](SessionCacheHeader& h) { h.state.usn_journal = true; },
       SCHEMA},
      {"usn_reconnectable on version 7",
       [](SessionCacheHeader& h) {
         // Replaces the whole header, so the flag set next is the sole difference from the
         // accepted "version 7" row.
         h = usn_header(7);
         h.state.usn_reconnectable = true;
       },
       SCHEMA},
      {"USN backing on version 1",
       [](SessionCacheHeader& h) { h.spec.usn_backing = RawUsnIdentity{}; }, SCHEMA},
      {"unknown mode", [](SessionCacheHeader& h) { h.mode = "sideways"; }, "Unknown scan mode"},
      {"RAW path rule", [](SessionCacheHeader& h) { h.spec.path = "/srv/images/disk.vhd"; },
       "Invalid cached image path (single-file RAW required by schema 1)"},
      {"container checkpoint on version 1",
       [](SessionCacheHeader& h) {
         h.state.checkpoint =
             DeepCheckpoint{"vhdx-v4-" + std::string(64, 'a') + ":x", 1, 1, 0, 0, "0", "0"};
       },
       "Advanced image checkpoint requires matching session schema"},
      {"version 7", [](SessionCacheHeader& h) { h = usn_header(7); }, "ok"},
      {"version 7 in deep mode",
       [](SessionCacheHeader& h) {
         h = usn_header(7);
         // Both copies of the mode change together, so the refusal cannot come from the header and
         // the state disagreeing.
         h.mode = h.state.mode = "deep";
       },
       USN},
      {"version 7 with another total",
       [](SessionCacheHeader& h) {
         h = usn_header(7);
         // A leading zero changes the text but not the number: "4096" would become "04096". The
         // row shows that an equal numeric value is not enough.
         h.source.total = "0" + h.source.total;
       },
       USN},
      {"version 7 with an operation",
       [](SessionCacheHeader& h) {
         h = usn_header(7);
         h.state.operation = "recovering";
       },
       USN},
      {"version 8 without disks",
       [](SessionCacheHeader& h) {
         h = usn_header(8);
         h.spec.disks.reset();
       },
       USN},
      {"version 8 while stopped",
       [](SessionCacheHeader& h) {
         h = usn_header(8);
         h.state.state = "stopped";
       },
       USN},
      {"version 8 with zero file id",
       [](SessionCacheHeader& h) {
         h = usn_header(8);
         // The backing itself stays present, so this row tests the id inside it and not a missing
         // backing.
         h.spec.usn_backing->file_id = FileId{};
       },
       USN},
  };
  for (const Case& c : cases) {
    SessionCacheHeader h = raw_header();
    c.change(h);
    // Version 8 needs journal evidence in the list and refuses its absence with the same USN text.
    // With a plain entry the version 8 rows would pass even if their header rule had stopped
    // working.
    std::vector<Entry> list = {h.version == 8 ? usn_entry(0) : entry_of(0)};
    EXPECT_EQ(validate(h, list), c.want) << c.what;
  }
}

// Each row names the header it runs under, which lets the same entry be tried on versions 1, 7 and
// 8. Evidence is refused on 1, optional on 7 and required on 8.
TEST(CacheValidator, EntryRules) {
  const SessionCacheHeader plain = raw_header();
  const SessionCacheHeader v7 = usn_header(7);
  const SessionCacheHeader v8 = usn_header(8);
  struct Case {
    const char* what;
    const SessionCacheHeader* header;
    std::function<void(Entry&)> change;
    std::string want;
  } cases[] = {
      {"plain", &plain, [](Entry&) {}, "ok"},
      {"live file", &plain, [](Entry& e) { e.candidate.deleted = false; },
       "Live file cache entry requires explicit virtual partition scope"},
      {"journal evidence on version 1", &plain,
       [](Entry& e) { e.journal_name = name_evidence(true); },
       "Legacy cache cannot contain USN evidence"},
      {"journal source on version 1", &plain,
       [](Entry& e) { e.candidate.evidence.source = zephrin::fs::EvidenceSource::Journal; },
       "Legacy cache cannot contain USN evidence"},
      {"LZNT1 read error without layout", &plain,
       [](Entry& e) { e.candidate.evidence.extents.lznt1_read_error = true; },
       "Invalid NTFS LZNT1 evidence in scan cache"},
      {"LZNT1 layout of zeros", &plain,
       [](Entry& e) {
         // The two flags are set just as in the accepted row that follows, which leaves the digest
         // as the one difference.
         auto& x = e.candidate.evidence.extents;
         x.lznt1_layout = zephrin::fs::LayoutDigest{};
         x.compressed = x.complete = true;
       },
       "Invalid NTFS LZNT1 evidence in scan cache"},
      {"LZNT1 layout sound", &plain,
       [](Entry& e) {
         auto& x = e.candidate.evidence.extents;
         x.lznt1_layout = zephrin::fs::LayoutDigest{1};
         x.compressed = x.complete = true;
       },
       "ok"},
      {"USN plain entry", &v7, [](Entry&) {}, "ok"},
      {"USN evidence", &v7, [](Entry& e) { e = usn_entry(0); }, "ok"},
      {"USN carved", &v7,
       [](Entry& e) {
         // The entry carries no journal evidence, so the refusal comes from the kind of object
         // alone.
         e.candidate.filesystem_object = zephrin::fs::CarvedObject{0, "jpg", "jpg"};
       },
       USN},
      {"USN partition label with leading zero", &v7,
       [](Entry& e) {
         // Base and partition number match the accepted row below; the spelling "01" instead of
         // "1" is what gets refused.
         e.base = 1'048'576;
         e.label = "Partition 01";
       },
       USN},
      {"USN partition label", &v7,
       [](Entry& e) {
         e.base = 1'048'576;
         e.label = "Partition 1";
       },
       "ok"},
      {"USN reason not a deletion", &v7,
       [](Entry& e) {
         e = usn_entry(0);
         e.journal_name->reason = 0x100 | 0x200;
       },
       USN},
      {"USN name not portable", &v7,
       [](Entry& e) {
         e = usn_entry(0);
         // The name changes in both places and the evidence's path is dropped, so neither a
         // mismatch of names nor the path's last component can explain the refusal.
         e.journal_name->name = "a:b";
         e.candidate.original_name = "a:b";
         e.journal_name->historical_path.reset();
       },
       USN},
      {"USN path last name differs", &v7,
       [](Entry& e) {
         e = usn_entry(0);
         // The candidate's path is cleared below so that the refusal cannot come from two
         // differing paths.
         e.journal_name->historical_path = "\\docs\\other.txt";
         e.candidate.original_path.reset();
       },
       USN},
      {"USN event past coverage", &v7,
       [](Entry& e) {
         e = usn_entry(0);
         // The event starts 56 bytes before the end of coverage, so a test of start < end alone
         // would accept it. With an end of 1000 the start is 944, and that must still be refused.
         e.journal_name->event_usn = e.journal_name->scope->coverage_end - 56;
       },
       USN},
      {"USN scope without generation on 7", &v7,
       [](Entry& e) {
         e = usn_entry(0);
         e.journal_name->scope->generation.reset();
       },
       "ok"},
      {"USN scope without generation on 8", &v8,
       [](Entry& e) {
         // The same change as in the accepted version 7 row above, so the header's version alone
         // decides.
         e = usn_entry(0);
         e.journal_name->scope->generation.reset();
       },
       USN},
      {"USN evidence of the freed record's previous sequence", &v7,
       [](Entry& e) {
         e = usn_entry(0);
         // NTFS raises a record's sequence number when it frees the record, so the deleted file's
         // record may be one ahead of the journal's reference: reference 1 with object 2 is
         // accepted.
         auto& object = std::get<zephrin::fs::NtfsObject>(e.candidate.filesystem_object);
         object.sequence = static_cast<std::uint16_t>(e.journal_name->reference.sequence + 1);
       },
       "ok"},
      {"USN evidence two sequences back", &v7,
       [](Entry& e) {
         e = usn_entry(0);
         // Reference 1 with object 3: the record has moved on by more than the one step that
         // freeing it explains, so the evidence may belong to an earlier file.
         auto& object = std::get<zephrin::fs::NtfsObject>(e.candidate.filesystem_object);
         object.sequence = static_cast<std::uint16_t>(e.journal_name->reference.sequence + 2);
       },
       USN},
      {"USN evidence of a later sequence", &v7,
       [](Entry& e) {
         e = usn_entry(0);
         // The reverse direction, reference 2 with object 1. The allowance of one step runs one
         // way, with the object ahead of the journal.
         e.journal_name->reference.sequence = 2;
         std::get<zephrin::fs::NtfsObject>(e.candidate.filesystem_object).sequence = 1;
       },
       USN},
      {"version 8 without any evidence", &v8, [](Entry&) {}, USN},
      {"version 8", &v8, [](Entry& e) { e = usn_entry(0); }, "ok"},
  };
  for (const Case& c : cases) {
    Entry e = entry_of(0);
    c.change(e);
    EXPECT_EQ(validate(*c.header, {e}), c.want) << c.what;
  }
}

TEST(CacheValidator, SetsAndCounts) {
  const SessionCacheHeader h = raw_header();
  // This header passes begin, as its use with entries shows, so the refusal of an empty list comes
  // from finish.
  EXPECT_EQ(validate(h, {}), "Unsupported or empty scan cache");
  EXPECT_EQ(validate(h, {entry_of(1), entry_of(2), entry_of(1)}),
            "Invalid scan cache: duplicate candidate IDs");

  // One scope per base: a second entry with another scope is refused.
  const SessionCacheHeader v7 = usn_header(7);
  Entry a = usn_entry(1);
  Entry b = usn_entry(2);
  // Flipping one bit makes the serial differ from the first entry's whatever its value is.
  b.journal_name->scope->volume_serial ^= 1;
  EXPECT_EQ(validate(v7, {a, b}), USN);
  // The same journal object twice under two candidate ids.
  Entry twin = usn_entry(1);
  // Only the candidate id changes, so the duplicate id rule cannot fire and the repeated file
  // reference has to be caught by itself.
  twin.candidate.id.bytes[1] ^= 0xFF;
  EXPECT_EQ(validate(v7, {a, twin}), USN);
}

// The reported error must be the one that comes first in the list, even when repeats are found
// later than the entry that caused them.
TEST(CacheValidator, RepeatedIdsComeBeforeLaterFaults) {
  const SessionCacheHeader h = raw_header();
  const std::string DUP = "Invalid scan cache: duplicate candidate IDs";
  const std::string LZNT1 = "Invalid NTFS LZNT1 evidence in scan cache";
  Entry bad = entry_of(9);
  bad.candidate.evidence.extents.lznt1_read_error = true;
  // Ids spread over more than one scratch batch, in no sorted order.
  std::vector<Entry> many;
  for (std::uint64_t n = 0; n < 140'000; ++n) {
    Entry e = entry_of(0);
    // Multiplying by an odd constant modulo 2^64 maps different numbers to different results, so
    // the 140,000 ids cannot collide with each other, while their order looks scattered.
    const std::uint64_t scrambled = n * 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < 8; ++i)
      e.candidate.id.bytes[i] = static_cast<std::uint8_t>(scrambled >> (8 * i));
    many.push_back(std::move(e));
  }
  // Takes both lists by value, so `many` stays intact for the next row.
  auto with = [](std::vector<Entry> list, std::vector<Entry> tail) {
    for (auto& e : tail) list.push_back(std::move(e));
    return list;
  };
  // The expected text follows list order. In the far apart row the repeat is at index 140,000 and
  // the bad entry at 140,001, so the repeat wins; in {bad, entry, bad} the first element already
  // fails, before its id has come back.
  struct Case {
    const char* what;
    std::vector<Entry> list;
    std::string want;
  } cases[] = {
      {"repeat, then a bad entry", {entry_of(1), entry_of(2), entry_of(1), bad}, DUP},
      {"a bad entry alone", {entry_of(1), entry_of(2), bad}, LZNT1},
      {"a bad entry, then a repeat", {entry_of(1), bad, entry_of(1)}, LZNT1},
      {"a repeat of itself as the bad entry", {bad, entry_of(2), bad}, LZNT1},
      {"many unique", many, "ok"},
      {"many, the fifth repeated near the end", with(many, {many[5]}), DUP},
      {"many, a repeat far apart, then a bad entry", with(many, {many[70'001], bad}), DUP},
      {"many, then the last repeated", with(many, {many.back()}), DUP},
      {"many, then a bad entry", with(many, {bad}), LZNT1},
  };
  for (const Case& c : cases) EXPECT_EQ(validate(h, c.list), c.want) << c.what;
}

// Tests both limits exactly: the entry that reaches the limit is accepted and the next one is
// refused. The validator is driven directly with one reused entry, which spares building a list of
// that length.
TEST(CacheValidator, EntryCountBounds) {
  const SessionCacheHeader h = raw_header();
  auto v = begin_cache_validation(h);
  ASSERT_TRUE(v);
  Entry e = entry_of(0);
  for (std::uint64_t n = 0; n < CACHE_ENTRY_LIMIT; ++n) {
    // Writes `n` into the first eight id bytes, lowest byte first: 258 gives 2, 1, 0 and so on, so
    // no id repeats.
    for (int i = 0; i < 8; ++i) e.candidate.id.bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
    ASSERT_TRUE(validate_session_cache(*v, entry_view(e))) << n;
  }
  // Byte 9 lies outside the eight bytes the loop wrote, so this id is new and the refusal comes
  // from the count, not from a duplicate.
  e.candidate.id.bytes[9] ^= 0xFF;
  EXPECT_EQ(validate_session_cache(*v, entry_view(e)).error(),
            "Cache candidate count exceeds limit");

  const SessionCacheHeader v8 = usn_header(8);
  auto u = begin_cache_validation(v8);
  ASSERT_TRUE(u);
  Entry first = usn_entry(0);
  ASSERT_TRUE(validate_session_cache(*u, entry_view(first)));
  Entry plain = entry_of(0);
  // Starts at 1 because the evidence entry above already counts as one; the total after the loop
  // is exactly the limit.
  for (std::uint64_t n = 1; n < USN_RECONNECT_ENTRY_LIMIT; ++n) {
    for (int i = 0; i < 8; ++i)
      plain.candidate.id.bytes[i + 1] = static_cast<std::uint8_t>(n >> (8 * i));
    ASSERT_TRUE(validate_session_cache(*u, entry_view(plain))) << n;
  }
  // Byte 9 is beyond bytes 1 to 8, which the loop fills, so the id is again new. The refusal uses
  // the USN text, not the general count text.
  plain.candidate.id.bytes[9] ^= 0xFF;
  EXPECT_EQ(validate_session_cache(*u, entry_view(plain)).error(), USN);
}

}  // namespace
}  // namespace kld::engine
