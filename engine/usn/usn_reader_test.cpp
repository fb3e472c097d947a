/*
 * Builds small NTFS images in memory, runs the journal reader over them and compares the status,
 * events and coverage with what was put in. Most volume tests go the same way: a JournalBytes is
 * filled with records, a UsnVolume wraps it as the $J stream, and the local `read` opens the
 * volume and calls read_usn_journal. The planner, the record parser, the name rule and the UTF-16
 * length are also called directly, without a volume. Where a decoded name is checked against
 * another decoding, the reference is the same record parsed alone. The reader is strict about
 * USNs, so a record has to be built for the stream offset it will lie at.
 */
#include "engine/usn/usn_reader.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/hex.h"
#include "base/utf16.h"
#include "engine/usn/usn_test_support.h"

namespace kld::engine {
namespace {

using namespace testing;
using zephrin::ntfs::DataRun;

constexpr std::uint64_t MIB = 1024 * 1024;

// Takes the failed-read mark from the fresh control at the moment of the call, so the reader's
// check sees a difference only if a read fails while it runs. The opening is checked with EXPECT
// because gtest's fatal ASSERT needs a function that returns void.
UsnJournalRead read(const UsnVolume& v, const UsnReadOptions& options = {}) {
  auto volume = v.open();
  EXPECT_TRUE(volume);
  auto control = ScanControl::create();
  return read_usn_journal(*volume, options, *control, control->read_failures());
}

// A small journal: a directory made, a file made in it, renamed, deleted.
JournalBytes sample_journal(std::uint64_t start = 0) {
  // `start` is the stream offset of the first byte. The parser refuses a record whose USN is not
  // its position in $J, so a journal that will lie behind a hole of 8 clusters must be built with
  // 8 * 4096 here.
  JournalBytes j(start);
  // Attribute 0x10 marks a directory, which the first test reads back through is_directory().
  // Record 64 with sequence 1 is the parent that the four later records name.
  j.add({.record = 64,
         .sequence = 1,
         .reason = USN_REASON_FILE_CREATE,
         .attributes = 0x10,
         .name = u"docs"});
  j.add({.record = 65, .sequence = 3, .parent = 64, .parent_sequence = 1, .name = u"a.txt"});
  j.add({.record = 65,
         .sequence = 3,
         .parent = 64,
         .parent_sequence = 1,
         .reason = USN_REASON_RENAME_OLD_NAME,
         .name = u"a.txt"});
  j.add({.record = 65,
         .sequence = 3,
         .parent = 64,
         .parent_sequence = 1,
         .reason = USN_REASON_RENAME_NEW_NAME,
         .name = u"b.txt"});
  // The reason carries a second bit besides the deletion; the first test compares the whole value,
  // so a decoder that kept only the known bit would fail.
  j.add({.record = 65,
         .sequence = 3,
         .parent = 64,
         .parent_sequence = 1,
         .reason = USN_REASON_FILE_DELETE | 0x80000000,
         .name = u"b.txt"});
  // The five records fit in one page, and the zero fill moves the next one added to offset 4096.
  // Without it that record would follow directly and no zero tail would be walked.
  j.pad_page();
  return j;
}

// Checks one good read from end to end: five sample records and one on a second page, then the
// counters, the root and journal references, the coverage and the digest.
TEST(UsnReader, CompleteReadDecodesEveryRecordAndDescribesItsCoverage) {
  UsnVolume v;
  JournalBytes j = sample_journal();
  // A second page after a zero-filled tail: the walk skips to it.
  const std::uint64_t second = j.add({.record = 66, .sequence = 1, .name = u"c.bin"});
  j.pad_page();
  v.set_nonresident_journal(j.bytes());
  const UsnJournalRead r = read(v);
  ASSERT_EQ(r.status, UsnReadStatus::Complete);
  ASSERT_EQ(r.events.size(), 6u);
  EXPECT_EQ(r.events[0].name, "docs");
  EXPECT_TRUE(r.events[0].is_directory());
  EXPECT_EQ(r.events[3].name, "b.txt");
  EXPECT_EQ(r.events[4].reference, (FileReference{65, 3}));
  EXPECT_EQ(r.events[4].parent, (FileReference{64, 1}));
  EXPECT_EQ(r.events[4].reason, USN_REASON_FILE_DELETE | 0x80000000);
  EXPECT_EQ(r.events[4].timestamp, EVENT_TIME);
  // The USN is compared with the offset at which the record was added. Together with the next line
  // this shows that the walk left the zero tail of page 0 and resumed at 4096 with the right
  // position.
  EXPECT_EQ(r.events[5].usn, second);
  EXPECT_EQ(second, USN_PAGE_SIZE);
  EXPECT_EQ(r.bytes_read, j.bytes().size());
  ASSERT_TRUE(r.root);
  EXPECT_EQ(*r.root, (FileReference{5, 5}));
  ASSERT_TRUE(r.scope);
  EXPECT_EQ(r.scope->volume_serial, 0x1234u);
  EXPECT_EQ(r.scope->volume_size, v.image().bytes().size());
  EXPECT_EQ(r.scope->journal, (FileReference{UsnVolume::kJournalRecord, 2}));
  EXPECT_EQ(r.scope->coverage_start, 0u);
  EXPECT_EQ(r.scope->coverage_end, j.bytes().size());
  // The hash covers the bytes read, zero padding included, and not just the records.
  EXPECT_EQ(r.scope->retained_sha256, kld::base::sha256_hex(j.bytes()));
  EXPECT_FALSE(r.scope->prefix_omitted);
  ASSERT_TRUE(r.scope->generation);
  // No $Max was passed in, so this id is the one the volume builder writes by default.
  EXPECT_EQ(r.scope->generation->journal_id, 0x01D9AABBCCDDEEFFu);
}

// A bare volume's view is the whole image, one sector longer than the sectors
// its boot sector declares: the scope records the view's length, which a saved
// session compares with the source's.
TEST(UsnReader, ScopeRecordsTheViewLengthWhenGiven) {
  UsnVolume v;
  v.set_nonresident_journal(sample_journal().bytes());
  // Made 512 bytes longer than the image so that the two possible sources of the scope's size
  // differ. The test above covers the fallback to the source's own length.
  const std::uint64_t view = v.image().bytes().size() + 512;
  const UsnJournalRead r = read(v, UsnReadOptions{.view_length = view});
  ASSERT_EQ(r.status, UsnReadStatus::Complete);
  ASSERT_TRUE(r.scope);
  EXPECT_EQ(r.scope->volume_size, view);
}

// A journal without a trusted generation is still read: each case must end Complete, and only the
// scope's generation may be absent. The flags are judged by trusted_generation, the values by
// read_journal_max.
TEST(UsnReader, GenerationOnlyOnACleanVolumeWithOneValidMax) {
  struct Case {
    const char* what;
    std::uint16_t volume_flags;
    std::optional<Bytes> max;
    bool generation;
  };
  // One byte short of the 32 that read_journal_max demands. The attribute still counts as the one
  // named $Max, but yields no values.
  Bytes short_max = max_value();
  short_max.pop_back();
  // Flag 0x0004 shares no bit with 0x0001 or 0x0010, so the generation stays. A delta of 200
  // exceeds the maximum of 100. A lowest USN of 12 leaves 4 when divided by 8, so the whole $Max
  // is dropped; had it been accepted, 12 would lie above the coverage start of 0 and the read
  // would end Limited instead of Complete.
  const Case cases[] = {
      {"clean", 0, max_value(), true},
      {"dirty", 0x0001, max_value(), false},
      {"repair pending", 0x0010, max_value(), false},
      {"other flags", 0x0004, max_value(), true},
      {"no $Max", 0, std::nullopt, false},
      {"allocation delta above the maximum", 0, max_value(100, 200), false},
      {"journal id 0", 0, max_value(32 << 20, 4 << 20, 0), false},
      {"lowest USN not a multiple of 8", 0, max_value(32 << 20, 4 << 20, 7, 12), false},
      {"31 bytes", 0, short_max, false},
  };
  for (const Case& c : cases) {
    UsnVolume v;
    v.set_volume_flags(c.volume_flags);
    v.set_nonresident_journal(sample_journal().bytes(), 0, c.max);
    const UsnJournalRead r = read(v);
    ASSERT_EQ(r.status, UsnReadStatus::Complete) << c.what;
    EXPECT_EQ(r.scope->generation.has_value(), c.generation) << c.what;
  }
}

// Each case builds its own volume; the read ends with the status given and
// no events.
TEST(UsnReader, StatusesOfBrokenJournals) {
  // `options` comes last with a default, so a case names it only when a limit is what ends the
  // read.
  struct Case {
    const char* what;
    std::function<void(UsnVolume&)> make;
    UsnReadStatus status;
    UsnReadOptions options = {};
  };
  const Bytes good = sample_journal().bytes();
  // Just the first record of the sample, cut at its end. It is short enough to be stored resident,
  // even twice in one MFT record, and is valid by itself, so the cases using it fail for their
  // attributes and not for their bytes.
  const Bytes small(good.begin(), good.begin() + usn_record_length({.name = u"docs"}));
  std::vector<Case> cases;
  // Missing means that the scan went through the whole MFT without a match; an MFT longer than the
  // scanned part would give Limited.
  cases.push_back({"no journal record", [](UsnVolume&) {}, UsnReadStatus::Missing});
  cases.push_back({"no $Extend",
                   [&](UsnVolume& v) {
                     v.set_nonresident_journal(good);
                     // The flags value 1 means in use without the directory bit, so record 11
                     // keeps its name and parent but is_directory_base refuses it.
                     v.set_file(11, 11, 1, 5, 5, u"$Extend");
                   },
                   UsnReadStatus::Missing});
  cases.push_back({"$Extend under another root sequence",
                   [&](UsnVolume& v) {
                     v.set_nonresident_journal(good);
                     // Flags 3 make it a proper directory this time; what differs is the parent
                     // sequence, 4 where the root has 5. A reference matches only when both record
                     // and sequence agree.
                     v.set_file(11, 11, 3, 5, 4, u"$Extend");
                   },
                   UsnReadStatus::Missing});
  cases.push_back({"root not a directory",
                   [&](UsnVolume& v) {
                     v.set_nonresident_journal(good);
                     v.set_file(5, 5, 1, 5, 5, u".");
                   },
                   UsnReadStatus::Missing});
  cases.push_back({"two journal files",
                   [&](UsnVolume& v) {
                     v.set_nonresident_journal(good);
                     // The second file needs no $J. The scan qualifies a record by its flags,
                     // sequence and name under $Extend, and ends at the second match before a
                     // stream is opened.
                     v.set_journal([](RecordBuilder&) {}, 41, 7);
                   },
                   UsnReadStatus::Ambiguous});
  cases.push_back({"version 3.0",
                   [](UsnVolume& v) {
                     JournalBytes j;
                     j.add({.record = 70});
                     // The record before this one is valid and has already become an event. The
                     // empty event list checked below shows that `ended` drops what was decoded
                     // before the failure.
                     j.add({.record = 71, .major = 3});
                     v.set_nonresident_journal(j.bytes());
                   },
                   UsnReadStatus::Unsupported});
  cases.push_back(
      {"record straddling a page",
       [](UsnVolume& v) {
         JournalBytes j;
         Bytes filler(USN_PAGE_SIZE - 64, 0);
         j.raw(filler);
         j.raw(usn_record({.record = 70, .name = u"a-name-long-enough.txt"}, USN_PAGE_SIZE - 64));
         j.pad_page();
         v.set_nonresident_journal(j.bytes());
       },
       UsnReadStatus::Corrupt});
  // A name taken from the record before is still judged as this record's:
  // "." after the root's own "." names no file.
  cases.push_back(
      {"\".\" of a file after the root's \".\"",
       [](UsnVolume& v) {
         JournalBytes j;
         j.add({.record = 5, .sequence = 5, .reason = 0x8000, .attributes = 0x16, .name = u"."});
         j.add({.record = 70, .name = u"."});
         v.set_nonresident_journal(j.bytes());
       },
       UsnReadStatus::Corrupt});
  cases.push_back({"non-zero bytes after the last record",
                   [](UsnVolume& v) {
                     JournalBytes j;
                     j.add({.record = 70});
                     j.pad_page();
                     // Offset 2000 is past the only record. The rest of the page is then no longer
                     // all zero, so the walk reads a length there, finds 0 and refuses it.
                     j.bytes()[2000] = 1;
                     v.set_nonresident_journal(j.bytes());
                   },
                   UsnReadStatus::Corrupt});
  cases.push_back({"record length not a multiple of 8",
                   [](UsnVolume& v) {
                     JournalBytes j;
                     j.add({.record = 70});
                     // Offset 0 holds the record length. 76 leaves 4 when divided by 8, so
                     // decode_chunk refuses it before the parser is called.
                     put32(j.bytes(), 0, 76);
                     v.set_nonresident_journal(j.bytes());
                   },
                   UsnReadStatus::Corrupt});
  cases.push_back({"a dot for another record than the root",
                   [](UsnVolume& v) {
                     JournalBytes j;
                     j.add({.record = 70, .name = u"."});
                     v.set_nonresident_journal(j.bytes());
                   },
                   UsnReadStatus::Corrupt});
  cases.push_back({"a name with a vertical bar",
                   [](UsnVolume& v) {
                     JournalBytes j;
                     j.add({.record = 70, .name = u"a|b"});
                     v.set_nonresident_journal(j.bytes());
                   },
                   UsnReadStatus::Corrupt});
  cases.push_back({"zero parent sequence",
                   [](UsnVolume& v) {
                     JournalBytes j;
                     j.add({.record = 70, .parent_sequence = 0});
                     v.set_nonresident_journal(j.bytes());
                   },
                   UsnReadStatus::Corrupt});
  cases.push_back({"USN other than its position",
                   [](UsnVolume& v) {
                     JournalBytes j;
                     j.add({.record = 70});
                     // Offset 24 holds the USN. The record lies at 0 but now claims 8, which is a
                     // well-aligned value, so only the comparison with the position can refuse it.
                     put64(j.bytes(), 24, 8);
                     v.set_nonresident_journal(j.bytes());
                   },
                   UsnReadStatus::Corrupt});
  // A resident $J is taken whole or not at all: 400 bytes against a ceiling of 256 are refused
  // when the read is planned, unlike a stream in runs, whose start can be moved up. The cut at 400
  // need not fall on a record end, since nothing is decoded.
  cases.push_back(
      {"resident $J over the byte budget",
       [&](UsnVolume& v) { v.set_resident_journal(Bytes(good.begin(), good.begin() + 400)); },
       UsnReadStatus::Limited, UsnReadOptions{.max_bytes = 256}});
  // Four events fit and the fifth is refused after it is parsed. The read then ends without events
  // instead of returning the first four.
  cases.push_back({"more events than allowed",
                   [&](UsnVolume& v) { v.set_nonresident_journal(good); }, UsnReadStatus::Limited,
                   UsnReadOptions{.max_events = 4}});
  // With a limit of 0 the elapsed time has reached it at the very first check, so the read ends
  // before the root is looked up and has no scope.
  cases.push_back({"no time left", [&](UsnVolume& v) { v.set_nonresident_journal(good); },
                   UsnReadStatus::Limited,
                   UsnReadOptions{.time_limit = std::chrono::nanoseconds(0)}});
  cases.push_back({"retained data below the lowest valid USN",
                   [&](UsnVolume& v) {
                     // The lowest valid USN of 4096 lies above the coverage start of 0. This is
                     // found after the scope is filled in and before a byte of $J is read.
                     v.set_nonresident_journal(good, 0, max_value(32 << 20, 4 << 20, 9, 4096));
                   },
                   UsnReadStatus::Limited});
  cases.push_back({"two $J attributes",
                   [&](UsnVolume& v) {
                     v.set_journal([&](RecordBuilder& r) {
                       r.resident(0x80, small, u"$J");
                       r.resident(0x80, small, u"$J");
                     });
                   },
                   UsnReadStatus::Corrupt});
  // Corrupt and not Missing, because the journal file itself was found; it is its stream that is
  // absent.
  cases.push_back({"no $J",
                   [&](UsnVolume& v) {
                     v.set_journal([&](RecordBuilder& r) { r.resident(0x80, small, u"$K"); });
                   },
                   UsnReadStatus::Corrupt});
  // With an attribute list some attributes may live in other records. The reader wants the
  // journal's attributes in its own record, so it stops even though a usable $J is present.
  cases.push_back({"an attribute list in the journal record",
                   [&](UsnVolume& v) {
                     v.set_journal([&](RecordBuilder& r) {
                       r.resident(0x20, zephrin::ntfs::testing::list_entry(0x80, 0, 40, 2, 1));
                       r.resident(0x80, small, u"$J");
                     });
                   },
                   UsnReadStatus::Unsupported});
  // The attribute flag 0x0001 marks compression. The sizes agree with each other, 16 clusters of
  // 4096 being 65536, so the compressed form is what has to end the read.
  cases.push_back({"a compressed $J",
                   [&](UsnVolume& v) {
                     v.set_journal([&](RecordBuilder& r) {
                       r.nonresident(
                           0x80,
                           NonResidentSpec(runlist({{16, 28}}), 0, 15, 65536, 8192, 8192, 4096, 4),
                           u"$J", 0x0001);
                     });
                   },
                   UsnReadStatus::Unsupported});
  // Two clusters are allocated, the data size is 4096 and the valid length 8192. The mismatch is
  // an error; the reader does not fall back to the smaller length.
  cases.push_back(
      {"valid length above the data size",
       [&](UsnVolume& v) {
         v.set_journal([&](RecordBuilder& r) {
           r.nonresident(0x80, NonResidentSpec(runlist({{2, 28}}), 0, 1, 8192, 4096, 8192), u"$J");
         });
       },
       UsnReadStatus::Corrupt});
  for (const Case& c : cases) {
    UsnVolume v;
    c.make(v);
    const UsnJournalRead r = read(v, c.options);
    EXPECT_EQ(r.status, c.status) << c.what << ": got " << to_string(r.status);
    EXPECT_TRUE(r.events.empty()) << c.what;
    // Cases that fail before the plan is made have no scope. The later ones keep it, so a caller
    // still learns which range was meant, but with the digest cleared.
    if (r.scope) {
      EXPECT_TRUE(r.scope->retained_sha256.empty()) << c.what;
    }
  }
}

TEST(UsnReader, RecordNamesFollowTheNameRuleOnBothPaths) {
  // ASCII names and others take different paths through the decoder; both
  // keep the same rule. Names are checked as decoded (UTF-8), or refused.
  struct Case {
    std::u16string name;
    std::optional<std::string> utf8;  // none: the record is corrupt
  };
  // The limit of 255 counts UTF-16 units, not bytes: 254 letters and an e-acute are 255 units and
  // accepted although they take 256 bytes in UTF-8. A dot or a space is refused at the end of a
  // name, while "report.txt" with its inner dot passes.
  const std::vector<Case> cases = {
      {u"report.txt", "report.txt"},
      {u"a", "a"},
      {u"caf\u00e9.txt", "caf\xc3\xa9.txt"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      {std::u16string(255, u'n'), std::string(255, 'n')},
      {std::u16string(256, u'n'), std::nullopt},
      {std::u16string(254, u'n') + u"\u00e9", std::string(254, 'n') + "\xc3\xa9"},
      {u".", std::nullopt},
      {u"..", std::nullopt},
      {u"name.", std::nullopt},
      {u"name ", std::nullopt},
      {u"caf\u00e9 ", std::nullopt},
      {u"a\u0001b", std::nullopt},
      {u"a\u007fb", std::nullopt},
      {u"a\u0085b", std::nullopt},
      {u"a\ufffdb", std::nullopt},
      {u"a:b", std::nullopt},
      {u"a*b", std::nullopt},
      {u"a?b", std::nullopt},
      {u"a\"b", std::nullopt},
      {u"a<b", std::nullopt},
      {u"a>b", std::nullopt},
      {u"a/b", std::nullopt},
      {u"a\\b", std::nullopt},
      {u"\u00e9|", std::nullopt},
      {std::u16string(1, char16_t{0xD800}) + u"x", std::nullopt},  // a lone surrogate
  };
  for (const Case& c : cases) {
    // Built with USN 4096 and parsed at position 4096; the two must agree, or the record would be
    // refused before its name mattered.
    const Bytes bytes = usn_record({.record = 70, .name = c.name}, 4096);
    auto e = parse_usn_record(bytes, static_cast<std::uint32_t>(bytes.size()), 4096);
    if (!c.utf8) {
      EXPECT_FALSE(e) << c.name.size();
      if (!e) {
        EXPECT_EQ(e.error(), UsnReadStatus::Corrupt);
      }
      continue;
    }
    ASSERT_TRUE(e) << *c.utf8;
    EXPECT_EQ(e->name, *c.utf8);
    EXPECT_TRUE(is_portable_file_name(e->name)) << *c.utf8;
  }
}

// Long names go through the decoder many units at a time: every kind of unit
// at every place of names of several lengths, both into a name of its own
// and into a name arena, against the rule applied to the UTF-8 text.
TEST(UsnReader, EveryUnitAtEveryPlaceOfLongNames) {
  // A separate encoder, so that the expected text does not come from the decoder under test. For
  // example 0xE9 gives C3 A9 and 0x4E00 gives E4 B8 80. It treats each unit as a whole character,
  // which holds because `units` has no surrogates.
  auto utf8 = [](const std::u16string& name) {
    std::string out;
    for (const char16_t u : name) {
      if (u < 0x80) {
        out += static_cast<char>(u);
      } else if (u < 0x800) {
        out += static_cast<char>(0xC0 | (u >> 6));
        out += static_cast<char>(0x80 | (u & 0x3F));
      } else {
        out += static_cast<char>(0xE0 | (u >> 12));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
      }
    }
    return out;
  };
  // Mixes units refused at any place, units accepted at any place, and the space and the dot,
  // which are refused only as the last unit. 0x7F and 0x80 lie on either side of the ASCII limit,
  // 0xFF and 0x100 on either side of the one-byte limit.
  const char16_t units[] = {0x01, 0x1F, 0x7F, u'"',  u'*',   u'/',   u':', u'<', u'>', u'?', u'\\',
                            u'|', 0x85, 0xE9, 0x100, 0x4E00, 0xFFFD, u' ', u'.', u'~', 0x80, 0xFF};
  // One arena serves the whole test, so accepted names keep being added behind earlier ones: the
  // lengths below add up to 446 places, times 22 units is 9812 records.
  JournalNameArena arena;
  // Lengths just below, at and just above 16 and 32 catch mistakes where a block of units ends and
  // a remainder begins; 255 is the longest name allowed.
  for (const std::size_t length : {15, 16, 17, 31, 32, 33, 47, 255}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const char16_t u : units) {
        std::u16string name(length, u'n');
        name[at] = u;
        const std::string text = utf8(name);
        // The rule applied to the UTF-8 text is the reference: the parser must accept the record
        // exactly when this is true, with or without an arena.
        const bool portable = is_portable_file_name(text);
        const Bytes r = usn_record({.record = 70, .name = name}, 0);
        const auto size = static_cast<std::uint32_t>(r.size());
        const auto own = parse_usn_record(r, size, 0);
        const auto kept = parse_usn_record(r, size, 0, arena);
        ASSERT_EQ(own.has_value(), portable) << length << " " << at << " " << int{u};
        ASSERT_EQ(kept.has_value(), portable) << length << " " << at << " " << int{u};
        if (!portable) continue;
        EXPECT_EQ(own->name, text) << length << " " << at << " " << int{u};
        EXPECT_EQ(kept->name, text) << length << " " << at << " " << int{u};
      }
    }
  }
}

// A record whose name bytes repeat the record before takes its text; any
// other record decodes its own, and each reads as it reads alone.
TEST(UsnReader, ANameTakenFromThePreviousRecordReadsAsItsOwn) {
  // The pairs aim at shortcuts in the comparison: a change in the last or first unit, a name that
  // only begins like the one before, and 0x4E00 against 0x4F00, whose low bytes are equal. In the
  // pair with the root's dot the bytes are the same, yet the second record must be refused because
  // it is not the root.
  const struct {
    const char* what;
    UsnSpec previous;
    UsnSpec current;
  } cases[] = {
      {"the same name",
       {.record = 70, .name = u"report.txt"},
       {.record = 70, .name = u"report.txt"}},
      {"the last unit differs",
       {.record = 70, .name = u"report.txt"},
       {.record = 70, .name = u"report.txw"}},
      {"the first unit differs",
       {.record = 70, .name = u"report.txt"},
       {.record = 70, .name = u"Report.txt"}},
      {"a longer name",
       {.record = 70, .name = u"report.txt"},
       {.record = 70, .name = u"report.txt2"}},
      {"the same name, not ASCII",
       {.record = 70, .name = u"r\u00e9sum\u00e9"},
       {.record = 71, .name = u"r\u00e9sum\u00e9"}},
      {"a unit of another high byte",
       {.record = 70, .name = u"\u4e00"},
       {.record = 70, .name = u"\u4f00"}},
      {"the root's \".\", then a file's",
       {.record = 5, .sequence = 5, .attributes = 0x16, .name = u"."},
       {.record = 70, .name = u"."}},
      {"the root's \".\" twice",
       {.record = 5, .sequence = 5, .attributes = 0x16, .name = u"."},
       {.record = 5, .sequence = 5, .attributes = 0x16, .name = u"."}},
  };
  for (const auto& c : cases) {
    JournalNameArena arena;
    const Bytes before = usn_record(c.previous, 0);
    // Placed at 4096 so that both records have their own valid position, with the name bytes of
    // the first passed along as decode_chunk does.
    const Bytes now = usn_record(c.current, 4096);
    const auto size = static_cast<std::uint32_t>(now.size());
    const auto first =
        parse_usn_record(before, static_cast<std::uint32_t>(before.size()), 0, arena);
    ASSERT_TRUE(first) << c.what;
    // Two bytes per unit, so "report.txt" gives 20. An empty span here would leave the comparison
    // with the previous name untested.
    ASSERT_EQ(usn_record_name16(before).size(), 2 * c.previous.name.size()) << c.what;
    const auto got = parse_usn_record(now, size, 4096, arena,
                                      PreviousName{usn_record_name16(before), first->name});
    // Parsed without a previous name, as the reference. Acceptance has to match as well as the
    // event, which matters for the dot that both calls must refuse.
    const auto alone = parse_usn_record(now, size, 4096);
    ASSERT_EQ(got.has_value(), alone.has_value()) << c.what;
    if (alone) {
      EXPECT_EQ(*got, *alone) << c.what;
    }
  }
}

TEST(UsnReader, Utf16LengthOfNames) {
  // Twenty ASCII bytes, cut at 3, 7, 8 and 16 below so that the first other byte falls at
  // different offsets. A character of four bytes counts as two units: 16 + 2 + 1 = 19. Text that
  // is not UTF-8 counts its bytes: 3 + 3 + 20 = 26.
  const std::string ascii(20, 'a');
  const struct {
    std::string text;
    std::uint64_t units;
  } cases[] = {
      {"", 0},
      {ascii, 20},
      {ascii.substr(0, 7) + "\xC3\xA9", 8},
      {ascii.substr(0, 8) + "\xE6\x97\xA5", 9},
      {ascii.substr(0, 16) + "\xF0\x9F\x98\x80" + "b", 19},  // a pair of units
      {"\xC3\xA9" + ascii, 21},
      {ascii.substr(0, 8) + "\xC3", 9},                   // not UTF-8: the byte count
      {ascii.substr(0, 3) + "\xED\xA0\x80" + ascii, 26},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_length(c.text), c.units) << c.text;
}

TEST(UsnReader, RootDotAndResidentJournal) {
  UsnVolume v;
  // The stream is not padded to a page: the walk ends its last page at the end of the chunk, so a
  // length that is no multiple of 4096 is fine. The dot is accepted here because record 5 is the
  // root.
  JournalBytes j;
  j.add({.record = 5, .sequence = 5, .reason = 0x8000, .attributes = 0x16, .name = u"."});
  j.add({.record = 70, .name = u"x"});
  v.set_resident_journal(j.bytes());
  const UsnJournalRead r = read(v);
  ASSERT_EQ(r.status, UsnReadStatus::Complete);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].name, ".");
  EXPECT_EQ(r.scope->coverage_end, j.bytes().size());
}

// Both reads end at the first check, before anything on the volume is looked up.
TEST(UsnReader, StopsWhenTheControlStopsOrCountsAFailedRead) {
  UsnVolume v;
  v.set_nonresident_journal(sample_journal().bytes());
  auto volume = v.open();
  ASSERT_TRUE(volume);
  auto cancelled = ScanControl::create();
  cancelled->request_stop();
  EXPECT_EQ(read_usn_journal(*volume, {}, *cancelled, 0).status, UsnReadStatus::Cancelled);
  // The check asks whether count and mark differ, not which is larger. A mark one above the count
  // therefore ends the read just as a count that rose by one would.
  auto control = ScanControl::create();
  // A failed read counted after the caller took its mark.
  EXPECT_EQ(read_usn_journal(*volume, {}, *control, control->read_failures() + 1).status,
            UsnReadStatus::Cancelled);
}

// A read that ends far into the journal, with chunks still being hashed,
// ends as the bytes say and keeps nothing; and the same journal without the
// fault reads complete, its digest that of every byte.
TEST(UsnReader, ReadEndingWhileChunksAreHashed) {
  for (const bool broken : {true, false}) {
    JournalBytes j;
    j.add({.record = 70, .name = u"first.txt"});
    Bytes& b = j.bytes();
    // The added bytes are zero, so the pages between the two records are skipped as empty but
    // still hashed.
    b.resize(20 * MIB);
    // 18 MiB is the start of chunk 72 of 80, each 256 KiB. With eight buffers in turn, each has
    // been filled nine times by then, so a buffer overwritten before it was hashed would show in
    // the digest.
    Bytes record = usn_record({.record = 71, .name = u"last.txt"}, 18 * MIB);
    std::copy(record.begin(), record.end(), b.begin() + 18 * MIB);
    if (broken) b[18 * MIB + 2000] = 1;  // not a record, after the last one of its page
    // 20 MiB take 5120 clusters of 4096 bytes, so the volume has to be made larger than the
    // default one.
    UsnVolume v(5'500);
    v.set_nonresident_journal(b);
    const UsnJournalRead r = read(v);
    if (broken) {
      EXPECT_EQ(r.status, UsnReadStatus::Corrupt);
      EXPECT_TRUE(r.events.empty());
      EXPECT_TRUE(r.scope->retained_sha256.empty());
      continue;
    }
    ASSERT_EQ(r.status, UsnReadStatus::Complete) << to_string(r.status);
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[1].name, "last.txt");
    // Equal only if the worker took the 80 chunks in stream order and each kept its bytes until it
    // was hashed.
    EXPECT_EQ(r.scope->retained_sha256, kld::base::sha256_hex(b));
  }
}

// Names are kept in blocks, a name repeated by the next record once: over
// more than a block of names, runs of one name, names that come back later
// and names that are not ASCII, every event reads the name its own record
// decodes to.
TEST(UsnReader, EveryEventKeepsItsNameAcrossNameBlocks) {
  JournalBytes j;
  std::vector<std::u16string> names;
  for (std::uint32_t n = 0; n < 12'000; ++n) {
    // Files come in pairs of records, and every seventh record jumps back: n = 0 to 5 gives 0, 0,
    // 1, 1, 2, 2, then n = 6 gives 0 again and n = 7 gives 3. The jump breaks a run, so the name
    // has to be decoded anew although it is already in the arena.
    const std::uint32_t file = n % 7 == 6 ? n / 14 : n / 2;  // every 7th comes back to an older one
    // The length varies with the file so that names do not fill a block evenly. With the first
    // letter, the digit and the possible e-acute a name has at most 201 units, within the limit of
    // 255.
    std::u16string name = u"f" + std::u16string(150 + file % 50, u'a' + file % 26);
    if (file % 5 == 0) name += u"\u00e9";
    name += static_cast<char16_t>(u'0' + file % 10);
    names.push_back(name);
    j.add({.record = 100 + file, .name = name});
  }
  j.pad_page();
  UsnVolume v(4'000);
  v.set_nonresident_journal(j.bytes());
  const UsnJournalRead r = read(v);
  ASSERT_EQ(r.status, UsnReadStatus::Complete) << to_string(r.status);
  ASSERT_EQ(r.events.size(), names.size());
  for (std::size_t n = 0; n < names.size(); ++n) {
    // The record number and USN differ from those in the journal, which does no harm as only the
    // names are compared.
    const Bytes one = usn_record({.record = 70, .name = names[n]}, 0);
    const auto alone = parse_usn_record(one, static_cast<std::uint32_t>(one.size()), 0);
    ASSERT_TRUE(alone) << n;
    ASSERT_EQ(r.events[n].name, alone->name) << n;
  }
}

TEST(UsnReader, LongJournalIsReadFromItsLastBudgetWithThePrefixOmitted) {
  // 65 MiB and a little of data: the read starts at valid length - 64 MiB,
  // rounded up to a page.
  const std::uint64_t valid = 65 * MIB + 1000;
  JournalBytes j;
  j.add({.record = 70, .name = u"old.txt"});
  Bytes& b = j.bytes();
  // Leaves the size at 65 MiB - 4096, a page boundary, so the two new records open a page and the
  // last 1000 bytes stay zero.
  b.resize(valid - 4096 - 1000);
  // Built for the offset at which it is appended, so that its USNs match their place in $J.
  JournalBytes tail(b.size());
  tail.add({.record = 71, .name = u"new.txt"});
  tail.add({.record = 71, .reason = USN_REASON_FILE_DELETE, .name = u"new.txt"});
  b.insert(b.end(), tail.bytes().begin(), tail.bytes().end());
  b.resize(valid);
  UsnVolume v(17'000);
  v.set_nonresident_journal(b, 0, max_value(), valid);
  const UsnJournalRead r = read(v);
  ASSERT_EQ(r.status, UsnReadStatus::Complete) << to_string(r.status);
  // valid - 64 MiB is 1049576, which rounds up to 257 pages, or 1052672. Rounding up keeps the
  // read within the budget and starts it at a page, where a record can begin; 67105768 bytes are
  // read. "old.txt" at offset 0 lies before the start and yields no event.
  const std::uint64_t start = (valid - 64 * MIB + 4095) / 4096 * 4096;
  EXPECT_EQ(r.scope->coverage_start, start);
  EXPECT_EQ(r.scope->coverage_end, valid);
  EXPECT_TRUE(r.prefix_omitted);
  EXPECT_TRUE(r.scope->prefix_omitted);
  EXPECT_EQ(r.bytes_read, valid - start);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].name, "new.txt");
  // The digest is that of the covered range and not of the whole stream.
  EXPECT_EQ(r.scope->retained_sha256,
            kld::base::sha256_hex(std::span(b).subspan(start)));
}

TEST(UsnReader, SparsePrefixIsOmittedAndAnEmptyJournalIsComplete) {
  UsnVolume v;
  // The journal is built for offset 8 * 4096 and stored behind a hole of 8 clusters, so the plan
  // starts where the data does and reports the part before it as omitted.
  v.set_nonresident_journal(sample_journal(8 * 4096).bytes(), 8);
  const UsnJournalRead r = read(v);
  ASSERT_EQ(r.status, UsnReadStatus::Complete);
  EXPECT_EQ(r.scope->coverage_start, 8 * 4096u);
  EXPECT_TRUE(r.prefix_omitted);
  EXPECT_EQ(r.events.size(), 5u);

  // Nothing but a hole: nothing to read, and older data was there.
  UsnVolume hole;
  hole.set_nonresident_journal({}, 4);
  const UsnJournalRead e = read(hole);
  EXPECT_EQ(e.status, UsnReadStatus::Complete) << to_string(e.status);
  EXPECT_TRUE(e.events.empty());
  // With no data in the runs the plan is an empty range at 0, so the coverage end is 0 and not the
  // valid length.
  EXPECT_EQ(e.scope->coverage_end, 0u);
  EXPECT_TRUE(e.prefix_omitted);
}

TEST(UsnReader, PlanOfTheJournalRuns) {
  const std::uint64_t c = 4096;
  auto data = [](std::uint64_t vcn, std::uint64_t lcn, std::uint64_t n) {
    return DataRun::allocated(vcn, lcn, n);
  };
  auto hole = [](std::uint64_t vcn, std::uint64_t n) { return DataRun::hole(vcn, n); };
  struct Case {
    const char* what;
    std::vector<DataRun> runs;
    std::uint64_t cluster, valid, budget;
    std::expected<JournalPlan, UsnReadStatus> plan;
  };
  // A volume of 1000 clusters: two clusters from 999 on end at 1001 and are refused as lying
  // outside it.
  const std::uint64_t vol = 1000 * c;
  const auto limited = std::unexpected(UsnReadStatus::Limited);
  const auto corrupt = std::unexpected(UsnReadStatus::Corrupt);
  // For the budget case, 8 clusters less 3 * 4096 + 1 bytes is 20479, rounded up to 20480, the
  // fifth cluster. With two data ranges only the last is read, and the earlier one makes the
  // prefix omitted. Runs that touch in the stream merge even when they lie apart on the volume.
  // With no budget the start would equal the valid length, which is Limited and not an empty plan.
  std::vector<Case> cases = {
      {"one data run",
       {data(0, 10, 4)},
       c,
       4 * c - 100,
       1 << 20,
       JournalPlan{0, 4 * c - 100, false}},
      {"hole then data",
       {hole(0, 4), data(4, 10, 4)},
       c,
       8 * c,
       1 << 20,
       JournalPlan{4 * c, 8 * c, true}},
      {"budget inside the data",
       {data(0, 10, 8)},
       c,
       8 * c,
       3 * c + 1,
       JournalPlan{5 * c, 8 * c, true}},
      {"two data ranges",
       {data(0, 10, 2), hole(2, 2), data(4, 20, 2)},
       c,
       6 * c,
       1 << 20,
       JournalPlan{4 * c, 6 * c, true}},
      {"touching data runs merge",
       {data(0, 10, 2), data(2, 40, 2)},
       c,
       4 * c,
       1 << 20,
       JournalPlan{0, 4 * c, false}},
      {"only holes", {hole(0, 4)}, c, 4 * c, 1 << 20, JournalPlan{0, 0, true}},
      {"nothing", {}, c, 0, 1 << 20, JournalPlan{0, 0, false}},
      {"cluster size 0", {data(0, 10, 4)}, 0, 4, 1 << 20, limited},
      {"valid length past i64", {data(0, 10, 4)}, c, 1ull << 63, 1 << 20, limited},
      {"no budget", {data(0, 10, 4)}, c, 4 * c, 0, limited},
      {"gap between runs", {data(0, 10, 2), data(3, 20, 1)}, c, 4 * c, 1 << 20, corrupt},
      {"empty run", {data(0, 10, 0), data(0, 20, 1)}, c, c, 1 << 20, corrupt},
      {"past the volume", {data(0, 999, 2)}, c, 2 * c, 1 << 20, corrupt},
      {"overlapping clusters", {data(0, 10, 4), data(4, 12, 4)}, c, 8 * c, 1 << 20, corrupt},
      {"runs short of the valid length", {data(0, 10, 2)}, c, 3 * c, 1 << 20, corrupt},
      {"data ends before the valid length",
       {data(0, 10, 2), hole(2, 2)},
       c,
       3 * c,
       1 << 20,
       corrupt},
      {"overflowing cluster number", {data(0, UINT64_MAX / 2, 1)}, c, c, 1 << 20, corrupt},
  };
  std::vector<DataRun> many;
  // The clusters are spaced two apart so the runs do not overlap. The later ones lie past the 1000
  // clusters of the volume, yet the result is Limited, because the number of runs is checked
  // before the runs are walked.
  for (std::uint64_t i = 0; i < USN_MAX_RUNS + 1; ++i) many.push_back(data(i, 10 + 2 * i, 1));
  cases.push_back({"too many runs", many, c, c, 1 << 20, limited});
  for (const Case& k : cases) {
    const auto got = plan_journal_ranges(k.runs, k.cluster, k.valid, vol, k.budget);
    ASSERT_EQ(got.has_value(), k.plan.has_value()) << k.what;
    // The assertion above has established that both sides hold a plan or both an error, so either
    // branch may read the expected side.
    if (got) {
      EXPECT_EQ(got->start, k.plan->start) << k.what;
      EXPECT_EQ(got->end, k.plan->end) << k.what;
      EXPECT_EQ(got->prefix_omitted, k.plan->prefix_omitted) << k.what;
    } else {
      EXPECT_EQ(got.error(), k.plan.error()) << k.what;
    }
  }
}

TEST(UsnReader, RecordParser) {
  const Bytes good = usn_record({.record = 70, .name = u"name.txt"}, 4096);
  const auto len = static_cast<std::uint32_t>(good.size());
  // The untouched record must parse first; otherwise the refusals below would prove nothing about
  // the edits.
  EXPECT_TRUE(parse_usn_record(good, len, 4096));
  // An edit changes a field at its byte offset in the record: 0 length, 6 minor version, 16
  // parent, 24 USN, 32 time, 40 reason, 56 name length, 58 name offset, 60 first unit of the name.
  // The parent case keeps sequence 5 in the top 16 bits and clears the record number. Only the
  // minor version gives Unsupported.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
    std::uint64_t position;
    UsnReadStatus status;
  } cases[] = {
      {"position not its USN", [](Bytes&) {}, 4096 + 8, UsnReadStatus::Corrupt},
      {"crosses the page", [](Bytes&) {}, 8192 - 8, UsnReadStatus::Corrupt},
      {"minor version 1", [](Bytes& b) { put16(b, 6, 1); }, 4096, UsnReadStatus::Unsupported},
      {"length field differs", [](Bytes& b) { put32(b, 0, 64); }, 4096, UsnReadStatus::Corrupt},
      {"odd name length", [](Bytes& b) { put16(b, 56, 15); }, 4096, UsnReadStatus::Corrupt},
      {"name past the record", [](Bytes& b) { put16(b, 58, 64); }, 4096, UsnReadStatus::Corrupt},
      {"name offset inside the header", [](Bytes& b) { put16(b, 58, 58); }, 4096,
       UsnReadStatus::Corrupt},
      {"no reason", [](Bytes& b) { put32(b, 40, 0); }, 4096, UsnReadStatus::Corrupt},
      {"no time", [](Bytes& b) { put64(b, 32, 0); }, 4096, UsnReadStatus::Corrupt},
      {"parent record 0", [](Bytes& b) { put64(b, 16, 5ull << 48); }, 4096, UsnReadStatus::Corrupt},
      {"negative USN", [](Bytes& b) { put64(b, 24, 1ull << 63); }, 4096, UsnReadStatus::Corrupt},
      {"lone surrogate", [](Bytes& b) { put16(b, 60, 0xD800); }, 4096, UsnReadStatus::Corrupt},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the edits apart. `len` stays the true length, which is how
    // the case that rewrites the length field comes to disagree with it.
    Bytes b = good;
    c.edit(b);
    const auto got = parse_usn_record(b, len, c.position);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.status) << c.what;
  }
}

TEST(UsnReader, PortableFileNames) {
  const std::string u255(255, 'a');
  const std::string u256(256, 'a');
  // 127 characters above U+FFFF are 254 units; one more makes 256.
  std::string astral;
  // Adding "a" to these 254 units gives exactly 255 and passes, although the text has 509 bytes.
  for (int i = 0; i < 127; ++i) astral += "\xF0\x9F\x98\x80";
  struct Case {
    std::string name;
    bool portable;
  } cases[] = {
      {"report.docx", true},
      {u255, true},
      {u256, false},
      {astral + "a", true},
      {astral + "\xF0\x9F\x98\x80", false},
      {"", false},
      {".", false},
      {"..", false},
      {"ends.", false},
      {"ends ", false},
      {"a|b", false},
      {"a\\b", false},
      {"a/b", false},
      {"a:b", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {std::string("a\0b", 3), false},
      {"a\x1f", false},
      {"a\x7f"
       "b",
       false},
      {"a\xC2\x85"
       "b",
       false},
      {"a\xEF\xBF\xBD"
       "b",
       false},
      {"caf\xC3\xA9", true},
      {"\xE6\x97\xA5.txt", true},
      {"\xC3", false},  // not UTF-8
      {"..a", true},
      {".hidden", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_portable_file_name(c.name), c.portable) << c.name;
    // The record parser applies the same rule to the name as stored.
    if (c.name.empty() || !kld::base::is_valid_utf8(c.name)) continue;
    // Turns the UTF-8 text back into the UTF-16 a record stores, by hand. Text that is not UTF-8
    // was skipped above, so the loop may rely on the lead byte for the length and on the bytes
    // after it being there.
    std::u16string name16;
    for (std::size_t at = 0; at < c.name.size();) {
      // The cast keeps bytes from 0x80 up positive where char is signed; otherwise they would pass
      // the test for ASCII.
      const auto b = static_cast<unsigned char>(c.name[at]);
      const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      // The mask keeps the payload bits of the lead byte. For E6 97 A5, n is 3 and the mask 0x0F
      // leaves 6; the two following bytes add six bits each and give 0x65E5.
      char32_t cp = n == 1 ? b : b & (0x7F >> n);
      for (int i = 1; i < n; ++i) cp = (cp << 6) | (c.name[at + i] & 0x3F);
      at += n;
      if (cp > 0xFFFF) {
        // A character above U+FFFF becomes two units: 0x1F600 less 0x10000 is 0xF600, whose upper
        // part gives 0xD83D and lower ten bits 0xDE00.
        name16 += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        name16 += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        name16 += static_cast<char16_t>(cp);
      }
    }
    if (name16.size() > 255) continue;  // past what a record's name field may hold
    const Bytes r = usn_record({.record = 70, .name = name16}, 0);
    EXPECT_EQ(parse_usn_record(r, static_cast<std::uint32_t>(r.size()), 0).has_value(), c.portable)
        << c.name;
  }
}

}  // namespace
}  // namespace kld::engine
