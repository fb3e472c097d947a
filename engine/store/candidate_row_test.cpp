// Candidate rows: the status table, the notes, texts and flags of files and
// deleted directories, the categories, and the journal name display.
#include "engine/store/candidate_row.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/store/file_category.h"
#include "engine/store/journal_name.h"

namespace kld::store {
namespace {

using namespace zephrin::fs;

// A fixed clock in seconds, passed in so that the future-time checks do not depend on when the
// tests run.
constexpr std::int64_t NOW = 1'700'000'000;

// A deleted NTFS file with complete, contiguous extents and nothing known of
// its clusters or content.
RecoveryCandidate ntfs_file() {
  // Many cases below start from this candidate and change a few fields. Unchanged it is
  // recoverable and, as nothing confirms its content, gets "Unverified".
  RecoveryCandidate c;
  c.id = *kld::base::Uuid::parse("0a1b2c3d-0000-4111-8222-123456789abc");
  c.filesystem = FileSystemKind::Ntfs;
  c.filesystem_object = NtfsObject{40, 3, std::nullopt};
  c.original_name = "photo.jpg";
  c.original_path = "\\Users\\a\\photo.jpg";
  c.logical_size = 1000;
  c.deleted = true;
  c.evidence.extents.complete = true;
  c.evidence.extents.layout_start = 8192;
  c.evidence.extents.layout_contiguous = true;
  return c;
}

RecoveryCandidate carved_jpeg() {
  // It starts from the NTFS file and undoes what a carved file lacks. The layout start goes too,
  // so a physical start in the row can only come from the carved offset; `deleted` stays true, yet
  // the row has to show "Unknown".
  RecoveryCandidate c = ntfs_file();
  c.filesystem_object = CarvedObject{4096, "jpeg", "jpg"};
  c.filesystem = FileSystemKind::Unknown;
  c.original_name.reset();
  c.original_path.reset();
  c.evidence.source = EvidenceSource::FileCarving;
  c.evidence.extents.layout_start.reset();
  c.evidence.extents.layout_contiguous = false;
  return c;
}

ValidationResult validation(ValidationStatus s) { return ValidationResult{s, {}}; }

// Each case applies its change to a fresh ntfs_file(), and the numbers in the table are the rules
// in the order they are tried. A case that meets two rules shows which comes first, so moving a
// rule in candidate_labels can break cases that seem to be about another one.
TEST(CandidateRow, StatusTableFirstMatchingRowWins) {
  struct Case {
    const char* what;
    std::function<void(RecoveryCandidate&)> change;
    const char* status;
  };
  const std::vector<Case> cases = {
      // 1: not recoverable
      {"journal source", [](auto& c) { c.evidence.source = EvidenceSource::Journal; },
       "Unavailable"},
      {"no logical size", [](auto& c) { c.logical_size.reset(); }, "Unavailable"},
      {"encrypted", [](auto& c) { c.evidence.extents.encrypted = true; }, "Unavailable"},
      {"unsupported encoding", [](auto& c) { c.evidence.extents.unsupported_encoding = true; },
       "Unavailable"},
      {"compressed without LZNT1 layout", [](auto& c) { c.evidence.extents.compressed = true; },
       "Unavailable"},
      // 2, 3: recoverable, not intact
      {"incomplete, metadata only",
       [](auto& c) {
         c.evidence.extents.complete = false;
         // Both flags are set, so rules 2 and 3 would both fit; metadata only is tried first and
         // turns "Partial" into "Unverified".
         c.evidence.metadata_only = true;
       },
       "Unverified"},
      {"incomplete", [](auto& c) { c.evidence.extents.complete = false; }, "Partial"},
      {"unreadable bytes", [](auto& c) { c.evidence.extents.unreadable_bytes = 1; }, "Partial"},
      {"LZNT1 read error", [](auto& c) { c.evidence.extents.lznt1_read_error = true; }, "Partial"},
      {"damaged content",
       [](auto& c) { c.evidence.content.validation = validation(ValidationStatus::Damaged); },
       "Partial"},
      {"invalid content",
       [](auto& c) { c.evidence.content.validation = validation(ValidationStatus::Invalid); },
       "Partial"},
      // 4
      {"intact, metadata only", [](auto& c) { c.evidence.metadata_only = true; }, "Unverified"},
      // 5, 6, 7
      {"deleted, a cluster allocated",
       [](auto& c) { c.evidence.allocation.clusters_allocated = 1; }, "At risk"},
      {"live, a cluster free",
       [](auto& c) {
         // The mirror of the case above: allocated clusters speak against a deleted file, free
         // ones against a live file, because either way the clusters may hold something else now.
         c.deleted = false;
         c.evidence.allocation.clusters_free = 1;
       },
       "At risk"},
      {"heuristic layout", [](auto& c) { c.evidence.extents.heuristic = true; }, "At risk"},
      {"stale layout", [](auto& c) { c.evidence.extents.stale = true; }, "At risk"},
      // 8
      {"valid structure",
       [](auto& c) { c.evidence.content.validation = validation(ValidationStatus::Valid); },
       "Structure valid"},
      {"valid structure beats resident",
       [](auto& c) {
         c.evidence.content.validation = validation(ValidationStatus::Valid);
         c.evidence.extents.resident = true;
       },
       "Structure valid"},
      // 9, 10
      {"resident", [](auto& c) { c.evidence.extents.resident = true; }, "Possible"},
      {"known chain in a mapped volume",
       [](auto& c) {
         c.evidence.allocation.map_available = true;
         // The chain is known and no cluster is set as unknown here, which is enough for
         // "Possible" without any content check; the next case adds two unknown clusters and falls
         // through to the last rule.
         c.evidence.extents.chain_known = true;
       },
       "Possible"},
      {"known chain, unknown clusters",
       [](auto& c) {
         c.evidence.allocation.map_available = true;
         c.evidence.extents.chain_known = true;
         c.evidence.allocation.clusters_unknown = 2;
       },
       "Unverified"},
      // 11
      {"nothing known", [](auto&) {}, "Unverified"},
      {"mostly valid content",
       [](auto& c) { c.evidence.content.validation = validation(ValidationStatus::MostlyValid); },
       "Unverified"},
  };
  for (const auto& tc : cases) {
    RecoveryCandidate c = ntfs_file();
    tc.change(c);
    EXPECT_EQ(candidate_labels(c, "Volume", 0, NOW).status, tc.status) << tc.what;
  }
  // Row 6 is for file-system objects: a live carved object with free clusters is not at risk.
  RecoveryCandidate carved = carved_jpeg();
  // carved_jpeg() keeps the deleted flag of the NTFS file, so it has to be cleared to meet rule 6
  // in all but the kind of object.
  carved.deleted = false;
  carved.evidence.allocation.clusters_free = 1;
  EXPECT_EQ(candidate_labels(carved, "Volume", 0, NOW).status, "Unverified");
}

TEST(CandidateRow, DeletedNtfsFileWithValidContent) {
  RecoveryCandidate c = ntfs_file();
  c.evidence.content.validation = validation(ValidationStatus::Valid);
  CandidateRow row = candidate_labels(c, "Volume", 0, NOW);
  EXPECT_EQ(row.status, "Structure valid");
  EXPECT_EQ(row.deletion, "Deleted");
  EXPECT_EQ(row.detail, "Content has not been independently verified.");
  EXPECT_TRUE(row.recoverable);

  c.evidence.diagnostics = {{DiagnosticSeverity::Info, "first"},
                            {DiagnosticSeverity::Warning, "second"}};
  c.health.reasons = {{true, "reason"}};
  row = candidate_labels(c, "Volume", 0, NOW);
  // Messages are joined with a space, diagnostics before health reasons, and replace the fallback.
  // Neither the severity nor the flag of a reason shows in the text.
  EXPECT_EQ(row.detail, "first second reason");

  // The content is still valid here, so this checks that an allocated cluster of a deleted file is
  // tried before the structure.
  c.evidence.allocation.clusters_allocated = 1;
  EXPECT_EQ(candidate_labels(c, "Volume", 0, NOW).status, "At risk");
}

TEST(CandidateRow, NotesInOrderAtMostEightOfEach) {
  RecoveryCandidate c = ntfs_file();
  // Ten of each are added, so the last two of both lists must be cut: the text ends them at d7 and
  // r7. The limit counts per list, which makes sixteen in all, and the fixed notes still follow.
  for (int i = 0; i < 10; ++i) {
    c.evidence.diagnostics.push_back({DiagnosticSeverity::Info, "d" + std::to_string(i)});
    c.health.reasons.push_back({false, "r" + std::to_string(i)});
  }
  c.path_uncertain = true;
  c.evidence.extents.lznt1_read_error = true;
  c.evidence.metadata_only = true;
  EXPECT_EQ(candidate_labels(c, "Volume", 0, NOW).detail,
            "d0 d1 d2 d3 d4 d5 d6 d7 r0 r1 r2 r3 r4 r5 r6 r7 NTFS LZNT1 sample could not be "
            "decoded or read. Original path could not be verified. Metadata only; Preview may "
            "show a readable image, but Analyze or Rescan is needed to assess recoverability.");

  RecoveryCandidate live = ntfs_file();
  live.deleted = false;
  live.evidence.metadata_only = true;
  EXPECT_EQ(candidate_labels(live, "Volume", 0, NOW).detail,
            "Live metadata only; Preview and Analyze revalidate the current file layout.");

  // A journal candidate that is metadata only gets the fallback note.
  RecoveryCandidate journal = ntfs_file();
  journal.evidence.source = EvidenceSource::Journal;
  journal.evidence.metadata_only = true;
  EXPECT_EQ(candidate_labels(journal, "Volume", 0, NOW).detail,
            "Content has not been independently verified.");
}

TEST(CandidateRow, Lznt1DecodedOnlyOnNtfs) {
  RecoveryCandidate c = ntfs_file();
  c.evidence.extents.compressed = true;
  // The presence of a layout digest is what makes compressed data recoverable; the same candidate
  // without one is "Unavailable" in the status table.
  c.evidence.extents.lznt1_layout = LayoutDigest{};
  CandidateRow row = candidate_labels(c, "Volume", 0, NOW);
  EXPECT_TRUE(row.recoverable);
  EXPECT_EQ(row.detail,
            "NTFS LZNT1: logical content is decoded from validated compression units; original "
            "bytes are not guaranteed.");
  // The layout is still marked contiguous, but stored compressed bytes are not the file's content,
  // so the row must not claim a contiguous run.
  EXPECT_FALSE(row.physical_contiguous);

  // The extents keep their layout digest; only the file system and its object change, together so
  // that the candidate stays consistent. That alone makes the data unrecoverable.
  c.filesystem = FileSystemKind::Fat32;
  c.filesystem_object = FatObject{4096};
  row = candidate_labels(c, "Volume", 0, NOW);
  EXPECT_FALSE(row.recoverable);
  EXPECT_EQ(row.status, "Unavailable");
}

TEST(CandidateRow, JournalCandidateIsUnavailableWithUnknownSize) {
  RecoveryCandidate c = ntfs_file();
  // The candidate keeps its logical size of 1000, so the source alone must turn the size text into
  // "Unknown" and bar recovery.
  c.evidence.source = EvidenceSource::Journal;
  const CandidateRow row = candidate_labels(c, "Volume", 0, NOW);
  EXPECT_EQ(row.status, "Unavailable");
  EXPECT_EQ(row.size, "Unknown");
  EXPECT_FALSE(row.recoverable);
}

TEST(CandidateRow, CarvedJpegOffsetsFoldersAndNote) {
  const RecoveryCandidate c = carved_jpeg();
  // Both labels open the path text, but "Volume" is left out of the folders while "Partition 2" is
  // their first entry.
  for (const std::string label : {"Partition 2", "Volume"}) {
    const CandidateRow row = candidate_labels(c, label, 1'048'576, NOW);
    // The object's offset is relative to the volume: 4,096 + 1,048,576 = 1,052,672 in the source.
    // The name keeps the relative offset, padded to twelve digits, so it does not change with the
    // volume's place.
    EXPECT_EQ(row.offset, "1052672");
    EXPECT_EQ(row.physical_start, "1052672");
    EXPECT_EQ(row.physical_view, "1048576");
    EXPECT_EQ(row.deletion, "Unknown");
    EXPECT_EQ(row.path, label + " / Carved files");
    EXPECT_EQ(row.name, "carved-000000004096.jpg");
    EXPECT_TRUE(row.generated_name);
    EXPECT_TRUE(row.path_uncertain);
    EXPECT_TRUE(row.physical_contiguous);
    EXPECT_EQ(row.detail, "Found by signature; original name and deletion state unknown.");
    const std::vector<std::string> folders =
        label == "Volume" ? std::vector<std::string>{"Carved Files", "Photos"}
                          : std::vector<std::string>{label, "Carved Files", "Photos"};
    EXPECT_EQ(row.folders, folders);
  }
  // The offset saturates where the physical start cannot be told.
  RecoveryCandidate far = c;
  // Adding 100 to this offset passes the 64-bit range. The offset text stops at the maximum, while
  // the physical start is left empty rather than show a place that is not real.
  far.filesystem_object = CarvedObject{UINT64_MAX - 10, "jpeg", "jpg"};
  const CandidateRow row = candidate_labels(far, "Volume", 100, NOW);
  EXPECT_EQ(row.offset, "18446744073709551615");
  EXPECT_FALSE(row.physical_start);
}

TEST(CandidateRow, LiveFilePathAndFolders) {
  RecoveryCandidate c = ntfs_file();
  c.deleted = false;
  c.original_name = "b.txt";
  c.original_path = "\\Users\\a\\b.txt";
  CandidateRow row = candidate_labels(c, "Volume", 0, NOW);
  // The leading separator makes no empty folder and the file name is no folder; the path text
  // drops only that first separator.
  EXPECT_EQ(row.folders, (std::vector<std::string>{"Original Structure", "Users", "a"}));
  EXPECT_EQ(row.path, "Volume / Users\\a\\b.txt");
  EXPECT_EQ(row.deletion, "Live");
  EXPECT_EQ(row.physical_start, "8192");
  EXPECT_FALSE(row.path_uncertain);
  EXPECT_FALSE(row.generated_name);

  struct Case {
    std::optional<std::string> path;
    bool uncertain;
    const char* label;
    std::vector<std::string> folders;
    std::string shown;
  };
  // The cases cover a doubled separator, which makes no empty folder but stays in the path text; a
  // doubted path, which still lists its folders; a missing path, which has none; and an empty
  // label, which unlike "Volume" is kept as an empty first folder.
  const std::vector<Case> cases = {
      {"/x//y/z.txt",
       false,
       "Partition 1",
       {"Partition 1", "Original Structure", "x", "y"},
       "Partition 1 / x//y/z.txt"},
      {"\\x\\z.txt", true, "Volume", {"Unknown Path", "x"}, "Volume / x\\z.txt"},
      {std::nullopt, false, "Volume", {"Unknown Path"}, "Volume / (unknown path)"},
      {"\\z.txt", false, "", {"", "Original Structure"}, " / z.txt"},
  };
  for (const auto& tc : cases) {
    // The name stays "b.txt" throughout, so a shown "z.txt" proves that the path text comes from
    // the original path alone. Both path fields are set on every pass, so nothing carries over.
    c.original_path = tc.path;
    c.path_uncertain = tc.uncertain;
    row = candidate_labels(c, tc.label, 0, NOW);
    EXPECT_EQ(row.folders, tc.folders) << row.path;
    EXPECT_EQ(row.path, tc.shown);
    EXPECT_EQ(row.path_uncertain, tc.uncertain || !tc.path);
  }
}

TEST(CandidateRow, PhysicalFields) {
  RecoveryCandidate c = ntfs_file();
  EXPECT_EQ(candidate_labels(c, "Volume", 1000, NOW).physical_start, "9192");
  c.evidence.extents.layout_start = UINT64_MAX;
  // The sum would wrap round to 0 and point at the start of the source, so no start is shown.
  EXPECT_FALSE(candidate_labels(c, "Volume", 1, NOW).physical_start);
  c.evidence.extents.layout_start.reset();
  EXPECT_FALSE(candidate_labels(c, "Volume", 1, NOW).physical_start);

  struct Case {
    std::function<void(ExtentEvidence&)> change;
    bool contiguous;
  };
  // The base candidate is contiguous; each later case changes one field, which is enough to lose
  // the flag although layout_contiguous remains set in all but the first of them.
  const std::vector<Case> cases = {
      {[](auto&) {}, true},
      {[](auto& e) { e.layout_contiguous = false; }, false},
      {[](auto& e) { e.resident = true; }, false},
      {[](auto& e) { e.sparse = true; }, false},
      {[](auto& e) { e.compressed = true; }, false},
      {[](auto& e) { e.encrypted = true; }, false},
      {[](auto& e) { e.unsupported_encoding = true; }, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    RecoveryCandidate x = ntfs_file();
    cases[i].change(x.evidence.extents);
    EXPECT_EQ(candidate_labels(x, "Volume", 0, NOW).physical_contiguous, cases[i].contiguous) << i;
  }
}

TEST(CandidateRow, SuspiciousNamesAndFutureTimes) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::int64_t> modified;
    bool suspect;
  };
  // The name cases cover control bytes, U+FFFD, invalid UTF-8 and names of nothing but white
  // space. The time limit is two days, 2 * 86,400 = 172,800 seconds: a time exactly that far ahead
  // passes, one second more does not. The name with a NUL is given its length of 8, as it would
  // otherwise end after "nul".
  const std::vector<Case> cases = {
      {"plain.txt", std::nullopt, false},
      {"tab\tname.txt", std::nullopt, true},
      {"del\x7F.txt", std::nullopt, true},
      {"unit\x1F.txt", std::nullopt, true},
      {std::string("nul\0.txt", 8), std::nullopt, true},
      {"edges ~ !.txt", std::nullopt, false},  // 0x20, 0x7E and 0x21 are plain
      {"c1\xC2\x85.txt", std::nullopt, true},
      {"repl\xEF\xBF\xBD.txt", std::nullopt, true},
      {"bad\xFF.txt", std::nullopt, true},
      {"", std::nullopt, true},
      {"   ", std::nullopt, true},
      {"\xE3\x80\x80", std::nullopt, true},  // U+3000 IDEOGRAPHIC SPACE
      {"ok.txt", NOW + 3 * 86400, true},
      {"ok.txt", NOW + 86400, false},
      {"ok.txt", NOW + 172800, false},
      {"ok.txt", NOW + 172801, true},
      {std::nullopt, std::nullopt, false},  // the fallback name is not suspicious
  };
  for (const auto& tc : cases) {
    RecoveryCandidate c = ntfs_file();
    c.original_name = tc.name;
    c.timestamps.modified = tc.modified;
    const CandidateRow row = candidate_labels(c, "Volume", 0, NOW);
    EXPECT_EQ(row.metadata_suspect, tc.suspect) << tc.name.value_or("(none)");
    // Flag and note must go together: a time too far ahead brings the same note about the name,
    // and a plain row must not have it.
    EXPECT_EQ(row.detail.find("Suspicious original name") != std::string::npos, tc.suspect);
  }
  // Carved rows never carry the note; a clock before 1970 takes no time test.
  RecoveryCandidate carved = carved_jpeg();
  carved.timestamps.modified = NOW * 2;
  EXPECT_FALSE(candidate_labels(carved, "Volume", 0, NOW).metadata_suspect);
  RecoveryCandidate c = ntfs_file();
  c.timestamps.modified = NOW;
  // Against a clock of -5 any ordinary time would lie in the future, so the comparison is skipped
  // instead of marking every file.
  EXPECT_FALSE(candidate_labels(c, "Volume", 0, -5).metadata_suspect);
}

TEST(CandidateRow, SizeTimesAndKind) {
  RecoveryCandidate c = ntfs_file();
  c.timestamps.created_iso = "2024-01-01T00:00:00.000000Z";
  c.timestamps.modified_iso = "2024-01-02T00:00:00.000000Z";
  CandidateRow row = candidate_labels(c, "Volume", 0, NOW);
  EXPECT_EQ(row.size, "1000");
  EXPECT_EQ(row.created, "2024-01-01T00:00:00.000000Z");
  EXPECT_EQ(row.modified, "2024-01-02T00:00:00.000000Z");
  EXPECT_EQ(row.kind, "Photos");
  EXPECT_FALSE(row.directory);
  EXPECT_FALSE(row.integrity_only);
  EXPECT_FALSE(row.photo);
  EXPECT_FALSE(row.journal_name);
  c.logical_size.reset();
  // Without a size, a file that does not come from the journal shows "0"; "Unknown" is kept for
  // journal sources and for file rows given journal evidence.
  EXPECT_EQ(candidate_labels(c, "Volume", 0, NOW).size, "0");

  // A carved transport stream is a video, but its folder follows the name.
  RecoveryCandidate ts = carved_jpeg();
  // The kind comes from the carved format, the folder from the generated name, whose extension
  // "ts" counts as "Others".
  ts.filesystem_object = CarvedObject{0, "mpeg-ts", "ts"};
  row = candidate_labels(ts, "Volume", 0, NOW);
  EXPECT_EQ(row.name, "carved-000000000000.ts");
  EXPECT_EQ(row.kind, "Videos");
  EXPECT_EQ(row.folders, (std::vector<std::string>{"Carved Files", "Others"}));
}

TEST(CandidateRow, Categories) {
  // The extension is what follows the last dot, compared whole and without regard to ASCII case. A
  // name without a dot is itself taken as the extension, so "json" is a document, while "notes."
  // has an empty one. Parts of a known extension such as "mp" or "peg" must not match.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"IMG.JPG", "Photos"},
      {"archive.tar.gz", "Archives"},
      {"clip.ts", "Others"},
      {"notes.", "Others"},
      {"json", "Documents"},
      {"zip", "Archives"},
      {"a.heic", "Photos"},
      {"a.CR3", "Photos"},
      {"a.mPeG", "Videos"},
      {"a.opus", "Audio"},
      {"a.docx", "Documents"},
      {"a.7z", "Archives"},
      {"", "Others"},
      {".txt", "Documents"},
      {"a.jpeg2", "Others"},
      {"a.JPÉG", "Others"},
      {"no extension", "Others"},
      {"a.b.flac", "Audio"},
      {"a.md", "Documents"},
      {"a.mp", "Others"},  // a part of "mp3" or "mp4"
      {"a.p", "Others"},
      {"a.jpegs", "Others"},
      {"a.peg", "Others"},  // the end of "jpeg"
  };
  for (const auto& [name, category] : cases) EXPECT_EQ(candidate_category(name), category) << name;
  // A NUL byte is a byte of the extension like any other.
  EXPECT_EQ(candidate_category(std::string_view("a.md\0", 5)), "Others");
  EXPECT_EQ(candidate_category(std::string_view("a.\0md", 5)), "Others");
}

TEST(CandidateRow, DeletedDirectory) {
  RecoveryCandidate c = ntfs_file();
  c.original_name = "Old Project";
  c.original_path = "\\Work\\Old Project";
  c.path_uncertain = true;
  // The candidate still has a size of 1000 and a layout start, so the "0" and the empty physical
  // fields below show that the directory form overwrites what candidate_labels derived.
  CandidateRow row = label_deleted_directory(c, "Volume", 4096, NOW);
  EXPECT_TRUE(row.directory);
  EXPECT_EQ(row.kind, "Folders");
  EXPECT_EQ(row.size, "0");
  EXPECT_EQ(row.status, "Unverified");
  EXPECT_FALSE(row.physical_start);
  EXPECT_FALSE(row.physical_view);
  EXPECT_FALSE(row.physical_contiguous);
  EXPECT_EQ(row.detail,
            "Deleted directory metadata; this recreates the directory, not its historical "
            "contents.");
  EXPECT_TRUE(row.recoverable);
  EXPECT_EQ(row.folders, (std::vector<std::string>{"Unknown Path", "Work", "Old Project"}));

  c.path_uncertain = false;
  row = label_deleted_directory(c, "Partition 1", 4096, NOW);
  // With the path no longer in doubt the status rises from "Unverified" to "Possible"; nothing
  // else about the candidate has changed.
  EXPECT_EQ(row.status, "Possible");
  EXPECT_EQ(row.folders,
            (std::vector<std::string>{"Partition 1", "Original Structure", "Work", "Old Project"}));

  c.original_name.reset();
  EXPECT_FALSE(label_deleted_directory(c, "Volume", 0, NOW).recoverable);
  // The name is restored so that the journal source alone decides the next check.
  c.original_name = "x";
  c.evidence.source = EvidenceSource::Journal;
  EXPECT_FALSE(label_deleted_directory(c, "Volume", 0, NOW).recoverable);
}

engine::JournalNameEvidence evidence(std::string name) {
  engine::JournalNameEvidence e;
  e.reference = {1234, 5};
  e.parent = {5, 5};
  e.name = std::move(name);
  // The path is built from the member, because the parameter has been moved from and its content
  // is no longer known.
  e.historical_path = "\\Users\\me\\" + e.name;
  e.event_usn = 8192;
  e.event_filetime = 133'000'000'000'000'000;
  e.reason = 0x200;
  return e;
}

RecoveryCandidate journal_only_candidate() {
  // With a journal source and no name, path or size, such a candidate is expected to become a
  // journal-only row.
  RecoveryCandidate c = ntfs_file();
  c.evidence.source = EvidenceSource::Journal;
  c.evidence.metadata_only = true;
  c.logical_size.reset();
  c.original_name.reset();
  c.original_path.reset();
  return c;
}

TEST(JournalNameDisplay, JournalOnlyCandidateUnderTheBaseLabel) {
  const RecoveryCandidate c = journal_only_candidate();
  auto ev = evidence("lost.jpg");
  ev.historical_path.reset();
  CandidateRow row = candidate_labels(c, "Volume", 0, NOW);
  // The evidence text is added to the notes that are already there, so they are kept for the
  // comparison.
  const std::string before = row.detail;
  apply_journal_name_evidence(row, c, "Volume", false, ev);
  EXPECT_EQ(row.size, "Unknown");
  EXPECT_EQ(row.path, "Volume / Journal evidence");
  EXPECT_EQ(row.folders, std::vector<std::string>{"Journal evidence"});
  EXPECT_EQ(row.kind, "Photos");
  EXPECT_FALSE(row.recoverable);
  ASSERT_TRUE(row.journal_name);
  EXPECT_TRUE(row.journal_name->journal_only);
  EXPECT_FALSE(row.journal_name->original_name);
  EXPECT_FALSE(row.journal_name->historical_path());
  EXPECT_FALSE(row.journal_name->scope);
  EXPECT_EQ(row.journal_name->reference, "1234:5");
  EXPECT_EQ(row.journal_name->parent, "5:5");
  EXPECT_EQ(row.journal_name->event_usn, "8192");
  EXPECT_EQ(row.journal_name->event_filetime, "133000000000000000");
  EXPECT_EQ(row.journal_name->reason, 0x200u);
  EXPECT_EQ(row.detail, before +
                            " USN Journal observed name: lost.jpg (record 1234, sequence 5, USN "
                            "8192, event FILETIME 133000000000000000). Journal evidence is "
                            "historical metadata, not content validation.");
  EXPECT_TRUE(is_journal_only(row));
  EXPECT_FALSE(available_for_recovery(row));

  CandidateRow other = candidate_labels(c, "Partition 2", 0, NOW);
  apply_journal_name_evidence(other, c, "Partition 2", false, ev);
  EXPECT_EQ(other.folders, (std::vector<std::string>{"Partition 2", "Journal evidence"}));

  ev.directory = true;
  CandidateRow dir = candidate_labels(c, "Volume", 0, NOW);
  apply_journal_name_evidence(dir, c, "Volume", false, ev);
  EXPECT_EQ(dir.kind, "Others");
}

TEST(JournalNameDisplay, NtfsCandidateKeepsItsPlace) {
  const RecoveryCandidate c = ntfs_file();
  auto ev = evidence("old-name.jpg");
  engine::JournalScope scope;
  scope.volume_serial = 77;
  scope.journal = {38, 2};
  scope.coverage_start = 4096;
  scope.coverage_end = 8192;
  scope.retained_sha256 = "abc";
  ev.scope = scope;
  CandidateRow row = candidate_labels(c, "Volume", 0, NOW);
  // A copy from before the evidence is applied shows that the path, kind and folders of a row from
  // NTFS metadata stay as they were, although the evidence has another name and path.
  const CandidateRow labelled = row;
  apply_journal_name_evidence(row, c, "Volume", false, ev);
  EXPECT_EQ(row.path, labelled.path);
  EXPECT_EQ(row.kind, labelled.kind);
  EXPECT_EQ(row.folders, labelled.folders);
  EXPECT_EQ(row.size, "1000");
  EXPECT_TRUE(row.recoverable);
  ASSERT_TRUE(row.journal_name);
  EXPECT_EQ(row.journal_name->original_name, "photo.jpg");
  EXPECT_FALSE(row.journal_name->journal_only);
  EXPECT_EQ(row.journal_name->historical_path(), "\\Users\\me\\old-name.jpg");
  ASSERT_TRUE(row.journal_name->scope);
  const JournalScopeDisplay expected{"77", "38:2", "4096", "8192", "abc", false, {}, {}};
  EXPECT_EQ(*row.journal_name->scope, expected);
  EXPECT_EQ(row.detail, labelled.detail +
                            " USN Journal observed name: old-name.jpg (record 1234, sequence 5, "
                            "USN 8192, event FILETIME 133000000000000000). Journal-inferred "
                            "historical path: \\Users\\me\\old-name.jpg. Journal evidence is "
                            "historical metadata, not content validation.");

  // With the generation {1, 2, 3, 4} the third value appears as the journal id and the fourth as
  // the lowest valid USN; the first two have no place in the display.
  scope.generation = engine::JournalGeneration{1, 2, 3, 4};
  ev.scope = scope;
  CandidateEntry entry;
  entry.candidate = c;
  entry.row = labelled;
  entry.label = "Volume";
  // This form works on a whole entry: it takes the shared evidence and fills both the entry's own
  // evidence and the display in its row.
  set_journal_name_evidence(entry, std::make_shared<const engine::JournalNameEvidence>(ev));
  ASSERT_TRUE(entry.journal_evidence);
  EXPECT_EQ(*entry.journal_evidence, ev);
  ASSERT_TRUE(entry.row.journal_name && entry.row.journal_name->scope);
  EXPECT_EQ(entry.row.journal_name->scope->journal_id, "3");
  EXPECT_EQ(entry.row.journal_name->scope->lowest_valid_usn, "4");
}

TEST(JournalNameDisplay, RowsReferToTheirEvidenceAndScope) {
  const RecoveryCandidate c = journal_only_candidate();
  engine::JournalScope first;
  first.volume_serial = 77;
  first.journal = {38, 2};
  first.coverage_start = 4096;
  first.coverage_end = 8192;
  first.retained_sha256 = std::string(64, 'a');
  first.generation = engine::JournalGeneration{1, 2, 3, 4};
  engine::JournalScope second = first;
  second.retained_sha256 = std::string(64, 'b');
  second.generation.reset();

  auto shown = [&](const engine::JournalScope& scope, const std::string& name) {
    auto e = evidence(name);
    e.scope = scope;
    CandidateEntry entry;
    entry.candidate = c;
    entry.row = candidate_labels(c, "Volume", 0, NOW);
    entry.label = "Volume";
    set_journal_name_evidence(entry, std::make_shared<const engine::JournalNameEvidence>(e));
    return entry;
  };
  // The order matters: a and b follow each other with the same scope and must share one display.
  // The other scope comes between them and `again`, whose display is then a new object with equal
  // texts.
  const CandidateEntry a = shown(first, "a.txt");
  const CandidateEntry b = shown(first, "b.txt");
  const CandidateEntry other = shown(second, "a.txt");
  const CandidateEntry again = shown(first, "a.txt");
  for (const CandidateEntry* e : {&a, &b, &other, &again}) {
    ASSERT_TRUE(e->row.journal_name && e->row.journal_name->scope && e->journal_evidence);
    // The row shows the entry's own evidence texts, not copies of them.
    EXPECT_EQ(e->row.journal_name->evidence, e->journal_evidence);
    // Equal data pointers, not just equal texts, prove that the name is viewed in place.
    EXPECT_EQ(e->row.journal_name->name().data(), e->journal_evidence->name.data());
  }
  // A scope's display is made once for its rows; one made for another scope
  // leaves the earlier rows' display as it was.
  EXPECT_EQ(a.row.journal_name->scope, b.row.journal_name->scope);
  const JournalScopeDisplay first_texts{"77",  "38:2", "4096", "8192", std::string(64, 'a'),
                                        false, "3",    "4"};
  const JournalScopeDisplay second_texts{"77",  "38:2", "4096", "8192", std::string(64, 'b'),
                                         false, {},     {}};
  EXPECT_EQ(*a.row.journal_name->scope, first_texts);
  EXPECT_EQ(*other.row.journal_name->scope, second_texts);
  EXPECT_EQ(*b.row.journal_name->scope, first_texts);
  EXPECT_EQ(*again.row.journal_name->scope, first_texts);

  // Rows compare by what they show, wherever the texts are held.
  EXPECT_NE(a.row.journal_name->scope, again.row.journal_name->scope);
  // The rows differ in both their scope and their evidence pointers, so equality here rests on the
  // compared values.
  EXPECT_EQ(a.row, again.row);
  EXPECT_FALSE(a.row == b.row);
  EXPECT_FALSE(a.row == other.row);
  // A copied evidence shows the same texts as the shared one.
  CandidateRow copied = candidate_labels(c, "Volume", 0, NOW);
  // This form is given the evidence object and not the shared pointer, so the row holds a copy of
  // its own and must still compare equal.
  apply_journal_name_evidence(copied, c, "Volume", false, *a.journal_evidence);
  EXPECT_NE(copied.journal_name->evidence, a.journal_evidence);
  EXPECT_EQ(copied, a.row);
  // A display without evidence shows no name.
  const JournalNameDisplay bare;
  EXPECT_TRUE(bare.name().empty());
  EXPECT_FALSE(bare.historical_path());
}

TEST(JournalNameDisplay, DirectoryWithoutSizeKeepsItsSizeText) {
  RecoveryCandidate c = ntfs_file();
  c.logical_size.reset();
  CandidateRow row = label_deleted_directory(c, "Volume", 0, NOW);
  // The true marks a directory row, which keeps the "0" it was given; the file below has no size
  // either but goes from "0" to "Unknown".
  apply_journal_name_evidence(row, c, "Volume", true, evidence("dir"));
  EXPECT_EQ(row.size, "0");
  CandidateRow file = candidate_labels(c, "Volume", 0, NOW);
  apply_journal_name_evidence(file, c, "Volume", false, evidence("f"));
  EXPECT_EQ(file.size, "Unknown");
}

}  // namespace
}  // namespace kld::store
