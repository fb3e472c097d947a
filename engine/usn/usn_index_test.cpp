/*
 * Exercises the journal index from raw events to resolved paths. A small builder collects events
 * and wraps them as a complete read, the index is built from that read, and the tests ask it for
 * identities, deleted entries and historical paths. An identity is a record number with its
 * sequence, so one record can appear under several identities. The tests also pin which histories
 * count as conflicting, which parent chains give no path, which reads are refused with which text,
 * and how the slot tables behind the index grow.
 */
#include "engine/usn/usn_index.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/usn/usn_test_support.h"

namespace kld::engine {
namespace {

constexpr std::uint32_t CREATE = USN_REASON_FILE_CREATE;
constexpr std::uint32_t DELETE = USN_REASON_FILE_DELETE;
constexpr std::uint32_t OLD_NAME = USN_REASON_RENAME_OLD_NAME;
constexpr std::uint32_t NEW_NAME = USN_REASON_RENAME_NEW_NAME;
constexpr std::uint32_t DATA_EXTEND = 0x2;
constexpr std::uint32_t CLOSE = 0x80000000;

// Events get increasing USNs in the order they are added.
class Journal {
 public:
  Journal& add(std::uint64_t record, std::uint16_t seq, std::uint64_t parent, std::uint16_t pseq,
               std::uint32_t reason, std::string name, bool dir = false) {
    JournalEvent e;
    e.name = std::move(name);
    e.reference = {record, seq};
    e.parent = {parent, pseq};
    e.usn = next_;
    // The first event sits at 4096 and the fifth at 4096 + 4 * 96 = 4480. The step must stay
    // positive, because an event that repeats the USN before it makes the whole journal invalid.
    next_ += 96;
    // Adding the USN gives each event its own time, so a check on the time also shows which event
    // was picked.
    e.timestamp = testing::EVENT_TIME + static_cast<std::int64_t>(e.usn);
    e.reason = reason;
    e.attributes = dir ? 0x10 : 0x20;
    read_.events.push_back(std::move(e));
    return *this;
  }
  // A directory made under (parent, pseq).
  Journal& dir(std::uint64_t record, std::uint16_t seq, std::uint64_t parent, std::uint16_t pseq,
               std::string name) {
    return add(record, seq, parent, pseq, CREATE, std::move(name), true);
  }
  // Returns a copy stamped as complete with root 5-5, so a test can damage one field of the result
  // and still get an intact read from the next call. Tests that need a path hang their top
  // directories under (5, 5) to match this root.
  UsnJournalRead read() const {
    UsnJournalRead r = read_;
    r.status = UsnReadStatus::Complete;
    r.root = FileReference{5, 5};
    r.scope = JournalScope{};
    r.scope->root = {5, 5};
    return r;
  }
  // The stored events themselves, for looking up the USN or time that an earlier add gave out.
  std::vector<JournalEvent>& events() { return read_.events; }

 private:
  UsnJournalRead read_;
  std::uint64_t next_ = 4096;
};

// A refused journal fails the test here with the indexer's text and then yields an empty index, so
// the caller's later checks run without dereferencing an error.
JournalIndex build(const Journal& j) {
  auto control = ScanControl::create();
  auto index = index_usn_journal(j.read(), *control);
  EXPECT_TRUE(index) << index.error();
  return index ? std::move(*index) : JournalIndex{};
}

// Two outcomes give nullopt: an identity that doesn't resolve, which also fails the test, and one
// that resolves without a path, which doesn't. Callers can therefore expect a missing path and
// still be sure that the entry exists.
std::optional<std::string> path_of(const JournalIndex& index, std::uint64_t r, std::uint16_t s) {
  auto e = resolve_journal_path(index, r, s);
  EXPECT_TRUE(e) << r << "-" << s;
  return e ? e->historical_path : std::nullopt;
}

TEST(UsnIndex, DeletedFileResolvesWithItsPathAtTheTimeOfDeletion) {
  Journal j;
  j.dir(64, 1, 5, 5, "projects");
  j.dir(65, 1, 64, 1, "draft");
  j.add(70, 2, 65, 1, CREATE, "notes.txt");
  j.add(70, 2, 65, 1, DATA_EXTEND, "notes.txt");
  j.add(70, 2, 65, 1, DELETE | CLOSE, "notes.txt");
  // Renamed after the deletion: the path keeps the old name.
  j.add(65, 1, 64, 1, OLD_NAME, "draft", true);
  j.add(65, 1, 64, 1, NEW_NAME, "final", true);
  const JournalIndex index = build(j);
  auto e = resolve_journal_path(index, 70, 2);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->historical_path, "\\projects\\draft\\notes.txt");
  EXPECT_EQ(e->name, "notes.txt");
  EXPECT_EQ(e->reference, (FileReference{70, 2}));
  EXPECT_EQ(e->parent, (FileReference{65, 1}));
  EXPECT_EQ(e->reason, DELETE | CLOSE);
  // Index 4 is the DELETE | CLOSE event, after two directories, the creation and the extension.
  // The entry must describe the deletion, not the first or the latest event of the journal.
  EXPECT_EQ(e->event_usn, j.events()[4].usn);
  EXPECT_EQ(e->event_filetime, static_cast<std::uint64_t>(j.events()[4].timestamp));
  EXPECT_FALSE(e->directory);
  EXPECT_EQ(e->scope, index.scope);
  // A file deleted after the rename sees the new name.
  Journal later = j;
  // The copy carries the USN counter along, so these two events fall after the rename of directory
  // 65 and the parent's name is looked up at that later point.
  later.add(71, 1, 65, 1, CREATE, "b.txt").add(71, 1, 65, 1, DELETE, "b.txt");
  EXPECT_EQ(path_of(build(later), 71, 1), "\\projects\\final\\b.txt");
  // Live identities and directories that were never deleted are not listed.
  EXPECT_EQ(journal_index_entries(index), (std::vector<IdentityKey>{{70, 2}}));
  EXPECT_FALSE(resolve_journal_path(index, 64, 1));
}

TEST(UsnIndex, ConflictingHistoriesAreNeitherListedNorResolved) {
  struct Case {
    const char* what;
    // Each case fills a fresh journal with a history of record 70, sequence 3, that can't belong
    // to one consistent file.
    std::function<void(Journal&)> events;
  } cases[] = {
      {"sequence 3, 4, 3",
       [](Journal& j) {
         // Sequence 3 comes back after 4 has replaced it, although a record's sequence should not
         // return to an older value.
         j.add(70, 3, 5, 5, CREATE, "a").add(70, 4, 5, 5, CREATE, "b");
         j.add(70, 3, 5, 5, DELETE, "a");
       }},
      {"create and delete in one event",
       [](Journal& j) { j.add(70, 3, 5, 5, CREATE | DELETE, "a"); }},
      {"hard link change",
       [](Journal& j) {
         j.add(70, 3, 5, 5, CREATE, "a").add(70, 3, 5, 5, USN_REASON_HARD_LINK_CHANGE, "a");
         j.add(70, 3, 5, 5, DELETE, "a");
       }},
      {"old name with new name",
       [](Journal& j) {
         j.add(70, 3, 5, 5, OLD_NAME | NEW_NAME, "a").add(70, 3, 5, 5, DELETE, "a");
       }},
      {"second old name with another name",
       [](Journal& j) {
         // A second old-name event is a conflict here because the name differs; the same name
         // twice is accepted in the next test.
         j.add(70, 3, 5, 5, OLD_NAME, "a").add(70, 3, 5, 5, OLD_NAME, "b");
         j.add(70, 3, 5, 5, DELETE, "b");
       }},
      {"directory bit changes",
       [](Journal& j) { j.add(70, 3, 5, 5, CREATE, "a", true).add(70, 3, 5, 5, DELETE, "a"); }},
      {"an event after the deletion",
       [](Journal& j) { j.add(70, 3, 5, 5, DELETE, "a").add(70, 3, 5, 5, DATA_EXTEND, "a"); }},
      {"a name change without a rename",
       [](Journal& j) { j.add(70, 3, 5, 5, CREATE, "a").add(70, 3, 5, 5, DELETE, "b"); }},
      {"created again",
       [](Journal& j) {
         // The first event shows the file already existing, so a creation after it contradicts the
         // history. A creation repeated right after a creation is no conflict.
         j.add(70, 3, 5, 5, DATA_EXTEND, "a").add(70, 3, 5, 5, CREATE | CLOSE, "a");
       }},
  };
  for (const Case& c : cases) {
    Journal j;
    c.events(j);
    // Ends in a deletion, so only the conflict keeps it out.
    if (!(j.events().back().reason & DELETE)) j.add(70, 3, 5, 5, DELETE, j.events().back().name);
    const JournalIndex index = build(j);
    // A conflicting identity stays in the index and can be looked up. It's the flag that keeps it
    // out of the listing and makes path resolution return nothing.
    const JournalIdentity* id = index.identity(70, 3);
    ASSERT_TRUE(id) << c.what;
    EXPECT_TRUE(id->conflict) << c.what;
    EXPECT_TRUE(journal_index_entries(index).empty()) << c.what;
    EXPECT_FALSE(resolve_journal_path(index, 70, 3)) << c.what;
  }
}

// The counterpart of the conflict cases: reasons that repeat or pile up over successive events
// describe one file and must not raise the flag.
TEST(UsnIndex, ConsistentSuccessionsStayTrusted) {
  Journal j;
  j.add(70, 3, 5, 5, CREATE, "a").add(70, 3, 5, 5, CREATE | DATA_EXTEND, "a");
  j.add(70, 3, 5, 5, OLD_NAME, "a").add(70, 3, 5, 5, OLD_NAME | CLOSE, "a");
  j.add(70, 3, 5, 5, NEW_NAME, "b").add(70, 3, 5, 5, DATA_EXTEND, "b");
  j.add(70, 3, 5, 5, DELETE, "b").add(70, 3, 5, 5, DELETE | CLOSE, "b");
  const JournalIndex index = build(j);
  EXPECT_FALSE(index.identity(70, 3)->conflict);
  const auto marks = index.identity(70, 3)->established;
  // One mark per event, telling whether the name and parent hold after it: the creation and the
  // new name set it, the old name and the deletion clear it, and the plain extension at index 5
  // keeps the value set by the rename.
  EXPECT_EQ(std::vector<bool>(marks.begin(), marks.end()),
            (std::vector<bool>{true, true, false, false, true, true, false, false}));
  EXPECT_EQ(path_of(index, 70, 3), "\\b");
}

// In each case the deleted file is consistent in itself and only the way up to the root fails. The
// entry must therefore still resolve with its name, but without a path, rather than with a partial
// or guessed one.
TEST(UsnIndex, ParentChainsThatGiveNoPath) {
  struct Case {
    const char* what;
    std::function<void(Journal&)> parents;
    FileReference parent;
  } cases[] = {
      {"a loop", [](Journal& j) { j.dir(64, 1, 65, 1, "x").dir(65, 1, 64, 1, "y"); }, {64, 1}},
      {"a root of another sequence", [](Journal& j) { j.dir(64, 1, 5, 4, "x"); }, {64, 1}},
      {"an unknown parent", [](Journal&) {}, {64, 1}},
      {"a parent record of another sequence then",
       [](Journal& j) { j.dir(64, 2, 5, 5, "x"); },
       {64, 1}},
      {"a parent that is not a directory",
       [](Journal& j) { j.add(64, 1, 5, 5, CREATE, "x"); },
       {64, 1}},
      {"a parent last seen renamed away",
       [](Journal& j) { j.dir(64, 1, 5, 5, "x").add(64, 1, 5, 5, OLD_NAME, "x", true); },
       {64, 1}},
      {"a parent never established",
       [](Journal& j) { j.add(64, 1, 5, 5, DATA_EXTEND, "x", true); },
       {64, 1}},
      {"a system record parent", [](Journal&) {}, {11, 11}},
      {"64 levels",
       [](Journal& j) {
         j.dir(100, 1, 5, 5, "d0");
         // Directory 100 + i lies in 99 + i, so the chain runs from 100 to 163: 64 directories
         // above the file, one more than the longest chain that resolves.
         for (std::uint64_t i = 1; i < 64; ++i) j.dir(100 + i, 1, 99 + i, 1, "d");
       },
       {163, 1}},
  };
  for (const Case& c : cases) {
    Journal j;
    c.parents(j);
    j.add(70, 3, c.parent.record, c.parent.sequence, CREATE, "f");
    j.add(70, 3, c.parent.record, c.parent.sequence, DELETE, "f");
    const JournalIndex index = build(j);
    auto e = resolve_journal_path(index, 70, 3);
    ASSERT_TRUE(e) << c.what;
    EXPECT_FALSE(e->historical_path) << c.what << ": " << e->historical_path.value_or("");
    EXPECT_EQ(e->name, "f") << c.what;
  }
  // 63 levels still resolve.
  Journal j;
  j.dir(100, 1, 5, 5, "d0");
  for (std::uint64_t i = 1; i < 63; ++i) j.dir(100 + i, 1, 99 + i, 1, "d");
  j.add(70, 3, 162, 1, CREATE, "f").add(70, 3, 162, 1, DELETE, "f");
  const auto path = path_of(build(j), 70, 3);
  ASSERT_TRUE(path);
  // The top directory gives 3 characters with its backslash, the other 62 give 2 each and the file
  // gives 2: 3 + 124 + 2 = 129.
  EXPECT_EQ(path->size(), 3 + 62 * 2 + 2u);
}

// The chains stay far below the 64-level limit, so length alone decides the outcome.
TEST(UsnIndex, PathLengthLimit) {
  // Each level of a 250-character name adds 251 units: with the file's own
  // 61, 15 levels come to 3,826 and 17 to 4,328, past 4,096.
  auto make = [](int levels) {
    Journal j;
    j.dir(100, 1, 5, 5, std::string(250, 'd'));
    for (int i = 1; i < levels; ++i) j.dir(100 + i, 1, 99 + i, 1, std::string(250, 'd'));
    // Levels occupy records 100 to 99 + levels, so the last one is the file's parent: 114 for 15
    // levels.
    const auto leaf = static_cast<std::uint64_t>(99 + levels);
    j.add(70, 3, leaf, 1, CREATE, std::string(60, 'f'))
        .add(70, 3, leaf, 1, DELETE, std::string(60, 'f'));
    return j;
  };
  EXPECT_TRUE(path_of(build(make(15)), 70, 3));
  EXPECT_FALSE(path_of(build(make(17)), 70, 3));
}

TEST(UsnIndex, RefusedReadsAndEvents) {
  auto control = ScanControl::create();
  // A read that is wrongly accepted comes back as "indexed", so the failed comparison shows that
  // instead of reading an error that isn't there.
  auto error_of = [&](UsnJournalRead r, std::chrono::nanoseconds limit = JOURNAL_INDEX_TIME_LIMIT) {
    auto got = index_usn_journal(std::move(r), *control, limit);
    return got ? std::string("indexed") : got.error();
  };
  Journal j;
  j.add(70, 3, 5, 5, CREATE, "a").add(70, 3, 5, 5, DELETE, "a");
  UsnJournalRead r = j.read();
  r.status = UsnReadStatus::Limited;
  EXPECT_EQ(error_of(r), "Journal coverage is unavailable");
  r = j.read();
  r.root.reset();
  EXPECT_EQ(error_of(r), "Root identity unavailable");
  r = j.read();
  // The root must be record 5 with a nonzero sequence. This breaks the record and the next case
  // the sequence, and both give the same text.
  r.root = FileReference{6, 5};
  EXPECT_EQ(error_of(r), "Invalid journal index bounds");
  r = j.read();
  r.root = FileReference{5, 0};
  EXPECT_EQ(error_of(r), "Invalid journal index bounds");
  // With no time allowed even a two-event journal must stop, which shows that the limit is tested
  // without waiting for a large amount of work.
  EXPECT_EQ(error_of(j.read(), std::chrono::nanoseconds(0)), "Journal indexing time limit reached");

  // Each edit is applied to the second event of a valid pair, so the first one remains as the
  // neighbour for the order check. One bad event refuses the whole journal.
  const std::pair<const char*, std::function<void(JournalEvent&)>> bad[] = {
      {"same USN as the one before", [&](JournalEvent& e) { e.usn = j.events()[0].usn; }},
      {"sequence 0", [](JournalEvent& e) { e.reference.sequence = 0; }},
      {"parent sequence 0", [](JournalEvent& e) { e.parent.sequence = 0; }},
      {"no reason", [](JournalEvent& e) { e.reason = 0; }},
      {"a name ending in a dot", [](JournalEvent& e) { e.name = "a."; }},
      {"a dot for the root under another sequence",
       [](JournalEvent& e) {
         e.reference = {5, 4};
         e.name = ".";
       }},
  };
  for (const auto& [what, edit] : bad) {
    UsnJournalRead changed = j.read();
    edit(changed.events[1]);
    EXPECT_EQ(error_of(changed), "Invalid journal event order or identity") << what;
  }

  auto stopped = ScanControl::create();
  // The stop is requested before the call, so indexing must notice it even on a tiny journal.
  stopped->request_stop();
  auto got = index_usn_journal(j.read(), *stopped);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Journal indexing cancelled");

  Journal full;
  // The bound is inclusive, which adds one event more than a single identity may hold.
  for (std::size_t i = 0; i <= JOURNAL_IDENTITY_EVENTS; ++i)
    full.add(70, 3, 5, 5, DATA_EXTEND, "a");
  EXPECT_EQ(error_of(full.read()), "Journal history limit reached");
}

TEST(UsnIndex, SystemRecordsAndTheRootAreNotIndexed) {
  Journal j;
  j.add(5, 5, 5, 5, 0x8000, ".", true);
  // Deletions are used because they would be listed if these records were indexed. Record 5 under
  // sequence 1 is merely skipped here, while the name "." under a wrong root sequence is refused
  // as invalid.
  for (std::uint64_t r = 0; r <= 15; ++r) j.add(r, 1, 5, 5, DELETE, "$sys");
  const JournalIndex index = build(j);
  EXPECT_TRUE(index.identities.empty());
  EXPECT_TRUE(index.sequences.empty());
  EXPECT_TRUE(journal_index_entries(index).empty());
}

TEST(UsnIndex, EntriesAreSortedByRecordThenSequence) {
  Journal j;
  // The order is scrambled on both keys, and record 90 has its higher sequence first, so the order
  // of arrival can't pass for the sorted one.
  for (auto [r, s] : {std::pair<std::uint64_t, std::uint16_t>{90, 2}, {70, 5}, {90, 1}, {80, 1}}) {
    j.add(r, s, 5, 5, CREATE, "f");
    j.add(r, s, 5, 5, DELETE, "f");
  }
  EXPECT_EQ(journal_index_entries(build(j)),
            (std::vector<IdentityKey>{{70, 5}, {80, 1}, {90, 1}, {90, 2}}));
}

// The identities and record histories of journals whose files come in runs,
// interleaved, after skipped system records and in numbers that make the
// tables grow, against a plain grouping of the same events.
TEST(UsnIndex, GroupsEveryEventAsAPlainGroupingDoes) {
  struct Shape {
    const char* what;
    std::size_t events;
    std::uint64_t records;  // events draw their record from this many
    unsigned run;           // events a file keeps in a row
  };
  const std::vector<Shape> shapes = {
      {"runs of two", 4000, 2000, 2},
      {"every event its own file", 3000, 100000, 1},
      {"interleaved files", 3000, 40, 1},
      {"long runs", 2000, 50, 7},
  };
  for (const Shape& shape : shapes) {
    Journal j;
    // A fixed seed and a simple multiply-and-add generator give the same journal on every run, so
    // a failure can be repeated.
    std::uint64_t state = 12345;
    auto next = [&state] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // The upper bits are used because the low bits of such a generator repeat in short cycles.
      return state >> 33;
    };
    std::map<std::uint64_t, std::uint16_t> sequence;  // the record's current one
    std::map<IdentityKey, std::vector<std::uint64_t>> usns;
    std::map<std::uint64_t, std::vector<std::uint16_t>> history;
    std::uint64_t record = 0;
    for (std::size_t n = 0; n < shape.events; ++n) {
      // Drawn records start at 100, clear of the skipped system records, and a new one is drawn
      // only when a run ends.
      if (n % shape.run == 0) record = 100 + next() % shape.records;
      // A system record between two events of one file.
      if (n % 5 == 3) j.add(3, 1, 5, 5, DATA_EXTEND, "$sys");
      std::uint16_t& s = sequence[record];
      // Zero marks a record not seen yet, which starts at 1. After that about one event in 16
      // moves to the next sequence, and the remainder keeps the value within 1 to 60000, so it
      // never becomes the invalid 0.
      if (s == 0 || next() % 16 == 0) s = static_cast<std::uint16_t>(s % 60000 + 1);
      j.add(record, s, 5, 5, DATA_EXTEND, "f" + std::to_string(record));
      usns[{record, s}].push_back(j.events().back().usn);
      auto& h = history[record];
      // Sequences only move forward in journals of this size, so comparing with the last one is
      // enough to keep each sequence once, in order of appearance.
      if (h.empty() || h.back() != s) h.push_back(s);
    }
    const JournalIndex index = build(j);
    // Equal counts together with a lookup of each expected key rule out extra identities as well
    // as lost ones.
    ASSERT_EQ(index.identities.size(), usns.size()) << shape.what;
    for (const auto& [key, expected] : usns) {
      const JournalIdentity* id = index.identity(key.record, key.sequence);
      ASSERT_TRUE(id) << shape.what << " " << key.record << "-" << key.sequence;
      std::vector<std::uint64_t> got;
      for (const JournalEvent& e : id->events) {
        EXPECT_EQ(e.reference, (FileReference{key.record, key.sequence})) << shape.what;
        got.push_back(e.usn);
      }
      EXPECT_EQ(got, expected) << shape.what << " " << key.record << "-" << key.sequence;
    }
    for (const auto& [r, expected] : history) {
      std::vector<std::uint16_t> got;
      for (const SequencePair& p : index.record_sequences(r)) got.push_back(p.sequence);
      EXPECT_EQ(got, expected) << shape.what << " " << r;
    }
    // Records are drawn from 100 up to 99 + records, so this one is just past the range and must
    // give null.
    EXPECT_EQ(index.identity(100 + shape.records, 1), nullptr) << shape.what;
  }
}

// The index's tables grow as keys come: every key keeps its first slot, a
// repeated key is no new one, and keys never inserted are not found.
TEST(UsnIndex, SlotTablesKeepEveryKeyAcrossGrowth) {
  // Size hints of 0 and 3 force the table to grow during the inserts, while 5000 announces the
  // full number of keys in advance.
  for (const std::size_t expected : {0, 3, 5000}) {
    SlotTable<IdentityKey, IdentityKeyHash> table(expected);
    for (std::uint32_t n = 0; n < 5000; ++n) {
      // Three sequences per record make 5000 distinct keys: n = 4 gives 1001-2. Keys that share a
      // record must still be told apart.
      const IdentityKey key{1000 + n / 3, static_cast<std::uint16_t>(1 + n % 3)};
      const auto [slot, added] = table.insert(key, n);
      ASSERT_TRUE(added) << n;
      ASSERT_EQ(slot, n);
      // The value 99999 must be ignored, since an existing key answers with the slot it got first.
      const auto again = table.insert(key, 99999);
      ASSERT_FALSE(again.second) << n;
      ASSERT_EQ(again.first, n);
    }
    for (std::uint32_t n = 0; n < 5000; ++n)
      ASSERT_EQ(table.find({1000 + n / 3, static_cast<std::uint16_t>(1 + n % 3)}), n) << n;
    // Record 1000 exists with sequences 1 to 3 only, so a match on the record alone would show up
    // here.
    EXPECT_EQ(table.find({1000, 4}), table.NONE);
    EXPECT_EQ(table.find({999, 1}), table.NONE);
  }
  using RecordSlots = SlotTable<std::uint64_t, RecordKeyHash>;
  // A table that was never filled must answer a lookup too.
  EXPECT_EQ(RecordSlots().find(5), RecordSlots::NONE);
}

}  // namespace
}  // namespace kld::engine
