// The content gates over a fake candidate source, a fake source check and a
// fake acquisition map: each refusal with its text, the map's word on the
// extents, the length test, acquisition-gap notes, and directory
// recreation.
#include "engine/store/content_gates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/source_records/source_records_test_support.h"
#include "engine/source_records/source_checks.h"
#include "engine/store/store_test_support.h"

namespace kld::store {
namespace {

using namespace zephrin::fs;

// Serves a byte vector as a stream with its own cursor. A cursor past the end reads as zero bytes,
// not as an error.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  StreamResult<std::uint64_t> read(std::span<std::uint8_t> buf) override {
    // The inner min clamps the cursor to the size, so the unsigned subtraction cannot wrap. With
    // 100 bytes, a cursor at 90 and a buffer of 64, n is 10; with the cursor at 120 it is 100 -
    // 100 = 0.
    const std::uint64_t n = std::min<std::uint64_t>(
        buf.size(), bytes_.size() - std::min<std::uint64_t>(pos_, bytes_.size()));
    // An empty vector may have a null data pointer, and memcpy must not be given one even for zero
    // bytes.
    if (n) std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  StreamResult<std::uint64_t> seek(SeekFrom target) override {
    // A target that resolve_seek rejects leaves the cursor where it was, and the error goes back
    // to the caller.
    auto at = resolve_seek(target, pos_, bytes_.size());
    if (at) pos_ = *at;
    return at;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

// A candidate source whose answers the test sets.
class FakeSource final : public CandidateSource {
 public:
  // What candidate() answers, whichever object is asked for. Rig starts it equal to the entry's
  // candidate; a test changes one of the two to simulate an identity change.
  std::optional<RecoveryCandidate> rebuilt;  // none: "not found: gone"
  // Kept apart from the candidate's logical_size, so the stream can be made longer or shorter than
  // the size recorded at scan time.
  std::size_t content_size = 0;
  std::vector<Extent> layout;
  // Counts calls to open(), so a test can show that a refusal came before content was opened. It
  // is mutable because open() is const.
  mutable int opens = 0;

  SharedFileSystem filesystem() const override { return nullptr; }
  // Echoes the candidate it is given, so it never reports a difference; tests simulate changes
  // through rebuilt instead.
  FsResult<RefreshedCandidate> refresh(const RecoveryCandidate& c) const override {
    return RefreshedCandidate{c, layout};
  }
  BoxedCandidateIterator candidates() const override { return vector_iterator({}); }
  FsResult<RecoveryCandidate> candidate(const FileSystemObjectId&) const override {
    if (!rebuilt) return std::unexpected(FsError::not_found("gone"));
    return *rebuilt;
  }
  FsResult<FileSystemObjectId> parse_reference(std::string_view) const override {
    return std::unexpected(FsError::not_found("no references"));
  }
  // Each call builds a fresh stream positioned at 0, so gates called one after another on the same
  // Rig do not disturb each other's cursor.
  FsResult<BoxedStream> open(const RecoveryCandidate&) const override {
    ++opens;
    return BoxedStream(std::make_unique<MemoryStream>(std::vector<std::uint8_t>(content_size, 7)));
  }
  FsResult<std::vector<Extent>> extents(const RecoveryCandidate&) const override { return layout; }
};

// An acquisition map given as half-open ranges of image offsets. A queried range has to fit inside
// one entry: adjacent entries are not joined, so {0, 10} and {10, 20} do not cover 5 to 15.
class FakeMap final : public AcquisitionMapView {
 public:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> copied;  // [start, end)
  std::uint64_t size = 1 << 20;
  bool range_copied(std::uint64_t offset, std::uint64_t length) const override {
    // An empty range needs no copied bytes, just an offset no further than the end of the image.
    if (length == 0) return offset <= size;
    // Comparing the length with b - offset avoids the overflow that offset + length could have. If
    // offset lies past b the subtraction wraps, but offset < b then rejects the entry. For {5096,
    // 5195}, a query of 100 bytes at 5096 fails because 100 > 99.
    for (const auto& [a, b] : copied)
      if (offset >= a && length <= b - offset && offset < b) return true;
    return false;
  }
  std::uint64_t copied_bytes() const override {
    // A plain sum: overlapping entries would be counted twice, so the ranges of a test should be
    // disjoint.
    std::uint64_t n = 0;
    for (const auto& [a, b] : copied) n += b - a;
    return n;
  }
  std::uint64_t image_size() const override { return size; }
};

// The baseline candidate: deleted, with one contiguous run at 4096. With the base of 1000 that Rig
// sets, its default 100 bytes occupy image offsets 5096 up to but not including 5196, which is
// where the range numbers in the map tests come from.
RecoveryCandidate deleted_file(std::uint64_t size = 100) {
  RecoveryCandidate c;
  c.filesystem = FileSystemKind::Ntfs;
  c.filesystem_object = NtfsObject{40, 2, std::nullopt};
  c.original_name = "a.txt";
  c.original_path = "\\a.txt";
  c.logical_size = size;
  c.deleted = true;
  c.evidence.extents.complete = true;
  c.evidence.extents.layout_start = 4096;
  c.evidence.extents.layout_contiguous = true;
  return c;
}

// One entry wired to a fake source, map and source check that agree with each other until a test
// changes something. The gate's lambdas capture this, so a Rig must not be copied or moved: the
// copy's gate would still read the original's fields.
struct Rig {
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  FakeMap map;
  bool with_map = false;
  std::optional<std::string> source_error;
  SourceGate gate;
  CandidateEntry entry;

  explicit Rig(RecoveryCandidate c = deleted_file()) {
    entry.candidate = c;
    // The row is computed once, here. Changing entry.candidate later does not relabel it, so a
    // test that needs matching labels must alter the candidate before building the Rig.
    entry.row = candidate_labels(c, "Volume", 1000, 1'700'000'000);
    entry.provider = source;
    entry.spec = std::make_shared<const SourceSpec>();
    entry.base = 1000;
    source->rebuilt = c;
    source->content_size = static_cast<std::size_t>(c.logical_size.value_or(0));
    // The offset leaves out entry.base; whoever compares it with the map must add the 1000.
    source->layout = {{4096, c.logical_size.value_or(0)}};
    // source_error is read at call time, so a test can set it after construction.
    gate.verify_session_source = [this](const SourceSpec&) -> std::expected<void, std::string> {
      if (source_error) return std::unexpected(*source_error);
      return {};
    };
    // A null pointer stands for a source with no acquisition map.
    gate.acquisition_map = [this](const SourceSpec&) -> const AcquisitionMapView* {
      return with_map ? &map : nullptr;
    };
  }
};

// Returns an empty string when the gate accepts the entry. The false means that no extents are
// requested.
std::string content_error(Rig& s) {
  auto r = check_candidate_content(s.entry, false, s.gate);
  return r ? "" : r.error().message();
}

// Runs each change on a fresh Rig through the three content gates, which must agree on the text
// and leave the row as it was.
TEST(ContentGates, RefusalsBeforeAnyRead) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> change;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"journal-only row",
       [](Rig& s) { s.entry.candidate.evidence.source = EvidenceSource::Journal; },
       "Journal-only metadata has no verified content"},
      {"source changed", [](Rig& s) { s.source_error = "Source image changed. Start a new scan."; },
       "Source image changed. Start a new scan."},
      {"directory", [](Rig& s) { s.entry.directory = true; }, "File content is unavailable"},
      {"not recoverable", [](Rig& s) { s.entry.row.recoverable = false; },
       "File content is unavailable"},
      {"live file of a disk scan", [](Rig& s) { s.entry.candidate.deleted = false; },
       "Live file requires explicit virtual partition scope"},
      {"identity changed", [](Rig& s) { s.source->rebuilt->logical_size = 99; },
       "not found: File identity changed"},
      {"no longer there", [](Rig& s) { s.source->rebuilt.reset(); }, "not found: gone"},
  };
  for (const auto& tc : cases) {
    Rig s;
    tc.change(s);
    // Taken after the change, because one case edits the row itself and that edit must not count
    // as the gate's doing.
    const CandidateRow before = s.entry.row;
    EXPECT_EQ(content_error(s), tc.text) << tc.what;
    auto preview = check_preview_content(s.entry, s.gate);
    ASSERT_FALSE(preview) << tc.what;
    EXPECT_EQ(preview.error().message(), tc.text) << tc.what;
    auto recovery = check_recovery_content(s.entry, s.gate);
    ASSERT_FALSE(recovery) << tc.what;
    EXPECT_EQ(recovery.error().message(), tc.text) << tc.what;
    EXPECT_EQ(s.entry.row, before) << tc.what;
    // The not-found cases are settled by asking the source, so their open count is left unchecked.
    // For the others the count must still be 0 after all three gates have run.
    if (std::string_view(tc.text).starts_with("not found")) continue;
    EXPECT_EQ(s.source->opens, 0) << tc.what;
  }
}

TEST(ContentGates, LiveFileInsideAVirtualPartitionThatAdmitsLiveFiles) {
  engine::VirtualDescriptor view = engine::testing::valid_virtual();
  for (bool include_live : {true, false}) {
    view.include_live = include_live;
    Rig s;
    s.entry.candidate.deleted = false;
    s.source->rebuilt->deleted = false;
    // A live file opens through its own source; the default identity
    // check wants a deleted one, so this source checks nothing.
    s.entry.spec = std::make_shared<const SourceSpec>(engine::testing::spec_for(view));
    // Makes sure the descriptor and spec fit together first, so that a scope refusal below can be
    // put down to include_live and not to a malformed view.
    ASSERT_TRUE(engine::check_virtual_descriptor(view, *s.entry.spec));
    const std::string error = content_error(s);
    if (include_live) {
      // Checks just that the scope refusal is gone; another error would still pass here.
      EXPECT_NE(error, "Live file requires explicit virtual partition scope");
    } else {
      EXPECT_EQ(error, "Live file requires explicit virtual partition scope");
    }
  }
}

TEST(ContentGates, LengthAndExtents) {
  Rig s;
  auto content = check_candidate_content(s.entry, true, s.gate);
  ASSERT_TRUE(content) << content.error().message();
  // Extents are handed out as the source gives them: 4096, not 5096 with the base added.
  EXPECT_EQ(content->extents, (std::vector<Extent>{{4096, 100}}));
  EXPECT_TRUE(check_candidate_content(s.entry, false, s.gate)->extents.empty());
  auto recovery = check_recovery_content(s.entry, s.gate);
  ASSERT_TRUE(recovery);
  // The caller must get the stream at its start, wherever checking the length may have left it.
  EXPECT_EQ(recovery->stream->position(), 0u);
  EXPECT_TRUE(check_preview_content(s.entry, s.gate));

  // One byte more than at scan time.
  s.source->content_size = 101;
  // The stream now has 101 bytes against a recorded 100. The basic check accepts that; the
  // recovery and preview gates add the length test.
  EXPECT_TRUE(check_candidate_content(s.entry, false, s.gate));
  EXPECT_EQ(check_recovery_content(s.entry, s.gate).error().message(),
            "Content length changed since scan");
  EXPECT_EQ(check_preview_content(s.entry, s.gate).error().message(),
            "Content length changed since scan");
  // A candidate whose size was never known.
  Rig unknown(deleted_file());
  // The size is cleared on both sides so that the identities still match and the refusal comes
  // from the length test.
  unknown.entry.candidate.logical_size.reset();
  unknown.source->rebuilt->logical_size.reset();
  unknown.entry.row.recoverable = true;
  EXPECT_EQ(check_preview_content(unknown.entry, unknown.gate).error().message(),
            "Content length changed since scan");
}

// The extent at 4096 with length 100 is shifted by the base before the map is asked. With base
// 1000 the range is 5096 to 5196, and a single missing byte at either end refuses the content.
TEST(ContentGates, AcquisitionMapJudgesEveryExtent) {
  struct Case {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> copied;
    std::uint64_t base;
    bool open;
  };
  // In the last case UINT64_MAX - 10 + 4096 would wrap to 4085, which lies inside the copied
  // range; without an overflow check the gate would wrongly accept it.
  const std::vector<Case> cases = {
      {{{5096, 5196}}, 1000, true},
      {{{0, 1 << 20}}, 1000, true},
      {{{5096, 5195}}, 1000, false},  // one byte short
      {{{5097, 6000}}, 1000, false},
      {{}, 1000, false},
      {{{0, 1 << 20}}, UINT64_MAX - 10, false},  // the range would wrap
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Rig s;
    s.with_map = true;
    s.map.copied = cases[i].copied;
    s.entry.base = cases[i].base;
    // Extents are not requested, yet the map must still be consulted.
    auto content = check_candidate_content(s.entry, false, s.gate);
    EXPECT_EQ(content.has_value(), cases[i].open) << i;
    if (!content) {
      EXPECT_EQ(content.error().message(), "Acquisition map marks part of the file range missing");
    } else {
      EXPECT_TRUE(content->extents.empty());  // fetched for the map, not handed out
    }
    auto preview = check_preview_content(s.entry, s.gate);
    EXPECT_EQ(preview.has_value(), cases[i].open) << i;
  }
}

// Checks the two notes and the row's flags. A missing range makes the row unrecoverable, while an
// image that is merely incomplete elsewhere adds a warning and leaves the row recoverable.
TEST(ContentGates, AcquisitionGapNotes) {
  constexpr const char* MISSING = " Acquisition map marks part of the file range missing.";
  constexpr const char* INCOMPLETE =
      " Acquisition image is incomplete; unreadable ranges are not zero-filled content.";
  struct Case {
    const char* what;
    std::function<void(RecoveryCandidate&)> change;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> copied;  // image of 1 MiB
    const char* note;                                             // nullptr: nothing added
    bool recoverable;
  };
  // A contiguous layout is tested over its full length. A fragmented one is tested at its first
  // byte alone, since the start says nothing about where later pieces lie: {5096, 5097} is enough
  // there, whereas {5096, 5195} fails for a contiguous file.
  const std::vector<Case> cases = {
      {"contiguous, copied", [](auto&) {}, {{0, 1 << 20}}, nullptr, true},
      {"contiguous, copied, image incomplete", [](auto&) {}, {{5096, 5196}}, INCOMPLETE, true},
      {"contiguous, one byte missing", [](auto&) {}, {{5096, 5195}}, MISSING, false},
      {"fragmented: the first byte only",
       [](auto& c) { c.evidence.extents.layout_contiguous = false; },
       {{5096, 5097}},
       INCOMPLETE,
       true},
      {"fragmented, first byte missing",
       [](auto& c) { c.evidence.extents.layout_contiguous = false; },
       {{5097, 6000}},
       MISSING,
       false},
      {"empty fragmented file",
       [](auto& c) {
         // With size 0 there is no byte to miss, so the row stays recoverable even though nothing
         // was copied.
         c.evidence.extents.layout_contiguous = false;
         c.logical_size = 0;
       },
       {},
       INCOMPLETE,
       true},
      {"no layout start: nothing to test",
       [](auto& c) { c.evidence.extents.layout_start.reset(); },
       {},
       INCOMPLETE,
       true},
      {"carved: from its carving offset",
       [](auto& c) {
         // With layout_start cleared, the position comes from the carved object: 8000 + 1000 =
         // 9000, and 100 bytes end at 9100.
         c.filesystem_object = CarvedObject{8000, "jpeg", "jpg"};
         c.evidence.extents.layout_start.reset();
       },
       {{9000, 9100}},
       INCOMPLETE,
       true},
      {"carved, missing",
       [](auto& c) {
         c.filesystem_object = CarvedObject{8000, "jpeg", "jpg"};
         c.evidence.extents.layout_start.reset();
       },
       {{9000, 9099}},
       MISSING,
       false},
  };
  for (const auto& tc : cases) {
    RecoveryCandidate c = deleted_file();
    tc.change(c);
    Rig s(c);
    s.with_map = true;
    s.map.copied = tc.copied;
    // Saved beforehand because a note is appended to the existing detail and must not replace it.
    const std::string detail = s.entry.row.detail;
    note_acquisition_gaps(s.entry, s.gate);
    EXPECT_EQ(s.entry.row.detail, detail + (tc.note ? tc.note : "")) << tc.what;
    EXPECT_EQ(s.entry.row.recoverable, tc.recoverable) << tc.what;
    if (!tc.recoverable) {
      EXPECT_EQ(s.entry.row.status, "Unavailable") << tc.what;
    }
    // In these cases a row that loses its recoverability to a gap becomes integrity-only, so the
    // two flags are opposites.
    EXPECT_EQ(s.entry.row.integrity_only, !tc.recoverable) << tc.what;
  }
  // No map, or a directory: nothing happens.
  Rig plain;
  const CandidateRow row = plain.entry.row;
  note_acquisition_gaps(plain.entry, plain.gate);
  EXPECT_EQ(plain.entry.row, row);
  Rig dir;
  dir.with_map = true;
  dir.entry.directory = true;
  const CandidateRow dir_row = dir.entry.row;
  note_acquisition_gaps(dir.entry, dir.gate);
  EXPECT_EQ(dir.entry.row, dir_row);
  // A journal-only row is never integrity-only; an unknown size neither.
  for (bool journal : {true, false}) {
    RecoveryCandidate c = deleted_file();
    if (journal)
      c.evidence.source = EvidenceSource::Journal;
    else
      c.logical_size.reset();
    // Built after the candidate is altered, so the labels reflect the journal source or the
    // unknown size.
    Rig s(c);
    s.with_map = true;
    // The whole image is copied, so neither flag can be false because of a gap.
    s.map.copied = {{0, 1 << 20}};
    note_acquisition_gaps(s.entry, s.gate);
    EXPECT_FALSE(s.entry.row.recoverable);
    EXPECT_FALSE(s.entry.row.integrity_only);
  }
}

// Recreation compares the entry with what the source rebuilds now. Name, path, path certainty,
// deleted state and object identity each have a case in which one difference is enough to refuse.
TEST(ContentGates, DirectoryRecreation) {
  RecoveryCandidate dir = deleted_file(0);
  dir.original_name = "Old";
  dir.original_path = "\\Old";
  struct Case {
    const char* what;
    std::function<void(Rig&)> change;
    const char* text;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"unchanged", [](Rig&) {}, nullptr},
      {"journal-only", [](Rig& s) { s.entry.candidate.evidence.source = EvidenceSource::Journal; },
       "Journal-only metadata cannot recreate a directory"},
      {"source changed", [](Rig& s) { s.source_error = "Source image changed. Start a new scan."; },
       "Source image changed. Start a new scan."},
      {"entry gone", [](Rig& s) { s.source->rebuilt.reset(); }, "not found: gone"},
      {"not a directory row", [](Rig& s) { s.entry.directory = false; },
       "Directory metadata changed since scan"},
      {"no longer deleted", [](Rig& s) { s.source->rebuilt->deleted = false; },
       "Directory metadata changed since scan"},
      {"renamed", [](Rig& s) { s.source->rebuilt->original_name = "OLd"; },
       "Directory metadata changed since scan"},
      {"moved", [](Rig& s) { s.source->rebuilt->original_path = "\\x\\Old"; },
       "Directory metadata changed since scan"},
      {"path now uncertain", [](Rig& s) { s.source->rebuilt->path_uncertain = true; },
       "Directory metadata changed since scan"},
      {"another record",
       [](Rig& s) {
         s.source->rebuilt->filesystem_object = NtfsObject{41, 2, {}};
       },
       "Directory metadata changed since scan"},
      {"another stream",
       [](Rig& s) {
         // Same record as the entry but with a named stream. The FatObject case after it reuses
         // the number 40, so the kind of object must count as well as its number.
         s.source->rebuilt->filesystem_object = NtfsObject{40, 2, "x"};
       },
       "Directory metadata changed since scan"},
      {"another kind", [](Rig& s) { s.source->rebuilt->filesystem_object = FatObject{40}; },
       "Directory metadata changed since scan"},
  };
  for (const auto& tc : cases) {
    Rig s(dir);
    s.entry.directory = true;
    // Replaces the file row that Rig made, and runs before the change so that a case can still
    // override the directory setup.
    s.entry.row = label_deleted_directory(dir, "Volume", 0, 1'700'000'000);
    tc.change(s);
    auto r = check_directory_recreation(s.entry, s.gate);
    if (!tc.text) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r) << tc.what << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << tc.what;
      EXPECT_EQ(r.error().message(), tc.text) << tc.what;
    }
    // The directory row is refused for content all the same.
    if (s.entry.directory && !s.source_error &&
        s.entry.candidate.evidence.source != EvidenceSource::Journal) {
      // Journal and source refusals are left out by the condition because they take precedence
      // over this text. The "entry gone" case does reach it, which shows that a directory is
      // refused before the source is asked for the entry.
      EXPECT_EQ(content_error(s), "File content is unavailable") << tc.what;
    }
  }
}

}  // namespace
}  // namespace kld::store
