/*
 * Checks the admission rules mostly as tables of small changes to a row that would pass. One
 * helper builds the accepted row and another the services, with the reconnect check replaced; a
 * case then alters something and names the refusal it must get, which pins the order of the checks
 * as well as their outcome. The window arithmetic, hypothesis look-up, geometry comparison and
 * stop predicate are tested directly on values built in the test.
 */
#include "engine/reconstruct/admission.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

#include "engine/sources/interactive_scope.h"
#include "zephrin/block/memory.h"
#include "zephrin/fs/fake_filesystem_test_support.h"

namespace kld::engine {
namespace {

namespace fs = zephrin::fs;

// The reconnect check is the one service that the request, scope and session checks call, so
// replacing it is enough and the tests need no real image behind the path.
ReconstructionServices admitting_services() {
  ReconstructionServices s = default_reconstruction_services();
  s.source_reconnect_verified = [](const SourceSpec&) { return true; };
  return s;
}

// A row that meets the request rules: a deleted FAT entry of a raw image, with a supported
// extension and a length between 1 and 2,097,152. The evidence keeps its defaults, so a default
// that became stale, inferred or journal-sourced would make the accepting tests fail. The name
// alone decides the format; the path just follows it.
CandidateEntry deleted_fat_entry(std::string name = "t.jpg") {
  auto spec = std::make_shared<SourceSpec>();
  spec->path = "/srv/images/card.img";
  spec->image = true;
  CandidateEntry e;
  e.spec = spec;
  e.label = "Volume";
  e.row.id = "row-7";
  e.candidate.filesystem = fs::FileSystemKind::Fat16;
  e.candidate.filesystem_object = fs::FatObject{0x4420};
  e.candidate.original_name = name;
  e.candidate.original_path = "\\DCIM\\" + name;
  e.candidate.logical_size = 100'000;
  e.candidate.deleted = true;
  return e;
}

TEST(ReconstructionAdmission, FormatByTheLastExtension) {
  const auto services = admitting_services();
  struct Case {
    const char* name;
    std::optional<ReconstructionFormat> format;
  };
  // The edges are a name that is nothing but the extension, an empty extension after the dot, a
  // trailing space that is not trimmed, and "photo.png.tar", where an earlier extension must not
  // count.
  for (const Case& c :
       {Case{"IMG_0001.JPG", ReconstructionFormat::Jpeg},
        Case{"scan.jpeg", ReconstructionFormat::Jpeg}, Case{"Chart.Png", ReconstructionFormat::Png},
        Case{"backup.tar.png", ReconstructionFormat::Png}, Case{"png", ReconstructionFormat::Png},
        Case{"photo.png.tar", std::nullopt}, Case{"old.jpe", std::nullopt},
        Case{"anim.gif", std::nullopt}, Case{"trailing.jpg ", std::nullopt},
        Case{"noext", std::nullopt}, Case{"dot.", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto r = check_reconstruction_request(deleted_fat_entry(c.name), services);
    if (c.format) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.format);
    } else {
      // An ASSERT is needed here because reading error() from a result that holds a value is
      // undefined.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), REFUSE_FORMAT);
    }
  }
}

TEST(ReconstructionAdmission, LogicalLengthBounds) {
  const auto services = admitting_services();
  // The upper limit is inclusive: 2,097,152 passes and one byte more does not. Zero and an absent
  // length get the same refusal.
  for (auto [size, ok] : std::vector<std::pair<std::optional<std::uint64_t>, bool>>{
           {1, true}, {2'097'152, true}, {2'097'153, false}, {0, false}, {std::nullopt, false}}) {
    SCOPED_TRACE(size ? std::to_string(*size) : "absent");
    CandidateEntry e = deleted_fat_entry();
    e.candidate.logical_size = size;
    auto r = check_reconstruction_request(e, services);
    EXPECT_EQ(r.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(r.error(), REFUSE_LENGTH);
    }
    // The yes-or-no form must agree with the full check in every case.
    EXPECT_EQ(reconstruction_request_admissible(e, services), ok);
  }
}

TEST(ReconstructionAdmission, RefusedEntriesAndSources) {
  // The process id keeps concurrent runs apart. The path is removed before use because
  // create_symlink throws if a leftover is still there.
  const std::string device_link =
      (std::filesystem::temp_directory_path() / ("kld-recon-null-" + std::to_string(getpid())))
          .string();
  std::filesystem::remove(device_link);
  std::filesystem::create_symlink("/dev/null", device_link);
  const std::string block_node = device_link + "-block";
  std::filesystem::remove(block_node);
  // Linux lets only a privileged process create a block node, so without that right the test ends
  // here as a failure.
  ASSERT_EQ(::mknod(block_node.c_str(), S_IFBLK | 0600, makedev(7, 252)), 0);
  struct Case {
    const char* what;
    // A case can change the entry, its source or the services.
    std::function<void(CandidateEntry&, SourceSpec&, ReconstructionServices&)> change;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"an exFAT entry",
       [](auto& e, auto&, auto&) { e.candidate.filesystem_object = fs::ExFatObject{0x4420}; },
       REFUSE_NOT_ADMITTED},
      {"a live FAT entry", [](auto& e, auto&, auto&) { e.candidate.deleted = false; },
       REFUSE_NOT_ADMITTED},
      {"a deleted directory", [](auto& e, auto&, auto&) { e.directory = true; },
       REFUSE_NOT_ADMITTED},
      {"a journal-only entry",
       [](auto& e, auto&, auto&) { e.candidate.evidence.source = fs::EvidenceSource::Journal; },
       REFUSE_NOT_ADMITTED},
      {"an inferred start",
       [](auto& e, auto&, auto&) { e.candidate.evidence.extents.start_inferred = true; },
       REFUSE_NOT_ADMITTED},
      {"a stale layout", [](auto& e, auto&, auto&) { e.candidate.evidence.extents.stale = true; },
       REFUSE_NOT_ADMITTED},
      {"a carved object",
       [](auto& e, auto&, auto&) {
         e.candidate.filesystem_object = fs::CarvedObject{4096, "jpeg", "jpg"};
       },
       REFUSE_NOT_ADMITTED},
      {"a VHD source", [](auto&, auto& s, auto&) { s.vhd = std::make_shared<VhdDescriptor>(); },
       REFUSE_NOT_ADMITTED},
      {"a block device", [&](auto&, auto& s, auto&) { s.path = block_node; }, REFUSE_NOT_ADMITTED},
      {"a link to a device", [&](auto&, auto& s, auto&) { s.path = device_link; },
       REFUSE_NOT_ADMITTED},
      {"a volume", [](auto&, auto& s, auto&) { s.volume = true; }, REFUSE_NOT_ADMITTED},
      {"not an image", [](auto&, auto& s, auto&) { s.image = false; }, REFUSE_NOT_ADMITTED},
      {"an acquisition map",
       [](auto&, auto& s, auto&) { s.mapped_acquisition_digest = Digest32{}; },
       REFUSE_NOT_ADMITTED},
      {"an unverified reconnect",
       [](auto&, auto&, auto& services) {
         // The source still looks like a plain raw image, so this shows that the looks alone do
         // not admit it.
         services.source_reconnect_verified = [](const SourceSpec&) { return false; };
       },
       REFUSE_NOT_ADMITTED},
      {"no name", [](auto& e, auto&, auto&) { e.candidate.original_name.reset(); }, REFUSE_NO_NAME},
      {"no name and no length",
       [](auto& e, auto&, auto&) {
         // With both missing, the name must be reported, which fixes the order of the two tests.
         e.candidate.original_name.reset();
         e.candidate.logical_size.reset();
       },
       REFUSE_NO_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CandidateEntry e = deleted_fat_entry();
    // The case edits a private copy of the spec, which replaces the entry's once the change is
    // made.
    auto spec = std::make_shared<SourceSpec>(*e.spec);
    ReconstructionServices services = admitting_services();
    c.change(e, *spec, services);
    e.spec = spec;
    auto r = check_reconstruction_request(e, services);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  std::filesystem::remove(device_link);
  std::filesystem::remove(block_node);
}

TEST(ReconstructionAdmission, ScopeLengthBounds) {
  const auto services = admitting_services();
  const CandidateEntry e = deleted_fat_entry();
  struct Case {
    std::uint64_t offset, length;
    bool ok;
  };
  // 4,194,304 is the longest scope allowed. At offset UINT64_MAX - 10, a length of 10 ends exactly
  // at UINT64_MAX and passes, while 11 would wrap.
  for (const Case& c : {Case{0, 0, false}, Case{0, 1, true}, Case{4096, 4'194'304, true},
                        Case{4096, 4'194'305, false}, Case{UINT64_MAX - 10, 11, false},
                        Case{UINT64_MAX - 10, 10, true}}) {
    SCOPED_TRACE(c.length);
    auto r = check_reconstruction_scope(e, c.offset, c.length, services);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), REFUSE_SCOPE);
    }
  }
}

TEST(ScopeWindow, CentredOnTheFirstClusterWithinTheDataArea) {
  constexpr std::uint64_t C = 32'768;
  constexpr std::uint64_t D = 1'048'576;
  // The data area holds 1,000,000 clusters, and a 4 MiB window of 32 KiB clusters spans 128 of
  // them.
  const std::uint64_t end = D + 1'000'000 * C;
  struct Case {
    std::uint64_t index, start;
  };
  // Half a window is 64 clusters, so index 64 still starts at 0 and index 65 is the first to move
  // the window. The last two cases are held at 1,000,000 - 128 = 999,872.
  for (const Case& c : {Case{10, 0}, Case{64, 0}, Case{65, 1}, Case{500'000, 499'936},
                        Case{999'990, 999'872}, Case{999'999, 999'872}}) {
    SCOPED_TRACE(c.index);
    auto w = reconstruction_scope_window(D + c.index * C, C, D, end);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(*w, (ReconstructionScope{D + c.start * C, 128 * C}));
  }
  // A data area smaller than the window: the whole of it.
  auto small = reconstruction_scope_window(D + 40 * 4096, 4096, D, D + 100 * 4096 + 100);
  ASSERT_TRUE(small);
  // 4 MiB would hold 1,024 clusters of 4,096 bytes, but the area has 100, so the window takes
  // those. The 100 bytes after the last whole cluster are left out.
  EXPECT_EQ(*small, (ReconstructionScope{D, 100 * 4096}));
}

TEST(ScopeWindow, UnsupportedGeometry) {
  constexpr std::uint64_t D = 65'536;
  struct Case {
    const char* what;
    std::uint64_t first, cluster, end;
  };
  // 3,072 lies within the size limits and fails as no power of two, whereas 131,072 is a power of
  // two above the 65,536 limit. The cluster past the end misses by a single byte.
  for (const Case& c : {Case{"misaligned", D + 4096 + 512, 4096, D + 1'000 * 4096},
                        Case{"below the data area", D - 4096, 4096, D + 1'000 * 4096},
                        Case{"cluster past the end", D + 999 * 4096, 4096, D + 999 * 4096 + 4095},
                        Case{"256-byte clusters", D, 256, D + 1'000 * 256},
                        Case{"3,072-byte clusters", D, 3072, D + 1'000 * 3072},
                        Case{"128 KiB clusters", D, 131'072, D + 100 * 131'072},
                        Case{"overflowing end", UINT64_MAX - 100, 512, UINT64_MAX}}) {
    SCOPED_TRACE(c.what);
    auto w = reconstruction_scope_window(c.first, c.cluster, D, c.end);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), REFUSE_GEOMETRY);
  }
  // The counterpart that must pass: the same last cluster, with the end moved to its final byte.
  EXPECT_TRUE(reconstruction_scope_window(D + 999 * 4096, 4096, D, D + 1'000 * 4096));
}

TEST(ReconstructionAdmission, SessionBelongsToItsEntry) {
  const auto services = admitting_services();
  ReconstructionSession session;
  session.entry = deleted_fat_entry();
  session.entry.candidate.evidence.extents.layout_start = 0x30000;
  session.scope_offset = 0x10000;
  session.scope_length = 4'194'304;
  struct Case {
    const char* what;
    std::function<void(CandidateEntry&)> change;
    const char* error;
  };
  // A null error marks the case that must be accepted. The copied source has equal contents but is
  // another object, and the session compares the pointers.
  const std::vector<Case> cases = {
      {"the same entry", [](auto&) {}, nullptr},
      {"a renamed path", [](auto& e) { e.candidate.original_path = "\\DCIM\\u.jpg"; },
       REFUSE_OTHER_ENTRY},
      {"another layout start", [](auto& e) { e.candidate.evidence.extents.layout_start = 0x32000; },
       REFUSE_OTHER_ENTRY},
      {"no layout start", [](auto& e) { e.candidate.evidence.extents.layout_start.reset(); },
       REFUSE_OTHER_ENTRY},
      {"an equal copy of the source",
       [](auto& e) { e.spec = std::make_shared<SourceSpec>(*e.spec); }, REFUSE_OTHER_ENTRY},
      {"another view base", [](auto& e) { e.base = 512; }, REFUSE_OTHER_ENTRY},
      {"another row id", [](auto& e) { e.row.id = "row-8"; }, REFUSE_OTHER_ENTRY},
      {"another object", [](auto& e) { e.candidate.filesystem_object = fs::FatObject{0x4440}; },
       REFUSE_OTHER_ENTRY},
      {"another length", [](auto& e) { e.candidate.logical_size = 100'001; }, REFUSE_OTHER_ENTRY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The session holds an atomic and cannot be copied, so each case changes a copy of its entry
    // instead.
    CandidateEntry e = session.entry;
    c.change(e);
    auto r = check_reconstruction_session(session, e, services);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The entry still matches, so the refusal has to come from the scope check that runs after the
  // comparison.
  session.scope_length = 0;
  auto empty = check_reconstruction_session(session, session.entry, services);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), REFUSE_SCOPE);
  // The scope is still empty here, so getting the invalidated text shows that this flag is tested
  // before the scope.
  session.invalidated = true;
  auto gone = check_reconstruction_session(session, session.entry, services);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), REFUSE_INVALIDATED);
}

TEST(ReconstructionAdmission, HypothesisLookUp) {
  ReconstructionSession session;
  ReconstructionHypothesis h;
  h.id = "r09-0123456789abcdef-6144-2162688";
  session.report.hypotheses.push_back(h);
  auto found = find_reconstruction_hypothesis(session, h.id);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->id, h.id);
  // The two texts show which branch refused: 160 characters are searched for and not found, 161
  // are turned away by length, even when they begin with a real id. The upper-case id shows that
  // matching is case-sensitive.
  for (auto [id, error] : std::vector<std::pair<std::string, const char*>>{
           {std::string(160, 'r'), REFUSE_UNKNOWN_ID_AGAIN},
           {std::string(161, 'r'), REFUSE_UNKNOWN_ID},
           {h.id + std::string(161 - h.id.size(), '0'), REFUSE_UNKNOWN_ID},
           {"r09-0123456789ABCDEF-6144-2162688", REFUSE_UNKNOWN_ID_AGAIN}}) {
    SCOPED_TRACE(id);
    auto r = find_reconstruction_hypothesis(session, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
  }
}

TEST(ReconstructionAdmission, GeometryMustMatchTheReport) {
  ReconstructionAllocation a;
  // The fake's first argument is its cluster size, which has to match the report's unit_bytes.
  a.filesystem = std::make_shared<zephrin::fs::testing::FakeFileSystem>(2048, 0, 0);
  a.first_offset = 0x212000;
  a.expected_bytes = 60'000;
  a.view_base = 0;
  a.scope_offset = 0x10000;
  a.scope_length = 4'194'304;
  ReconstructionReport r;
  r.format = ReconstructionFormat::Jpeg;
  r.view_base = "0";
  r.first_offset = std::to_string(0x212000);
  r.expected_bytes = "60000";
  r.unit_bytes = "2048";
  r.scope = {0x10000, 4'194'304};
  EXPECT_TRUE(check_reconstruction_geometry(a, r));
  // Each change touches a single compared value, so dropping one comparison from the check would
  // fail here.
  for (auto change : std::vector<std::function<void(ReconstructionAllocation&)>>{
           [](auto& x) { x.format = ReconstructionFormat::Png; },
           [](auto& x) { x.view_base = 512; }, [](auto& x) { x.first_offset += 2048; },
           [](auto& x) { x.expected_bytes += 1; },
           [](auto& x) {
             x.filesystem = std::make_shared<zephrin::fs::testing::FakeFileSystem>(4096, 0, 0);
           },
           [](auto& x) { x.scope_offset += 2048; }, [](auto& x) { x.scope_length -= 2048; }}) {
    // The copy shares the filesystem pointer with a, so a change must replace the filesystem and
    // not modify it.
    ReconstructionAllocation b = a;
    change(b);
    auto g = check_reconstruction_geometry(b, r);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), REFUSE_GEOMETRY_CHANGED);
  }
}

TEST(ReconstructionAdmission, StopPredicateSeesSessionLaneAndScope) {
  ReconstructionSession session;
  session.lane = ScanControl::create();
  EXPECT_FALSE(reconstruction_stop_requested(session));
  auto token = std::make_shared<std::atomic<bool>>(false);
  // An open scope with its token down and budget left is no reason to stop.
  begin_interactive_scope(session.lane, FOREGROUND_LANE_BUDGET, token);
  EXPECT_FALSE(reconstruction_stop_requested(session));
  token->store(true);
  EXPECT_TRUE(reconstruction_stop_requested(session));
  // The token is lowered before the budget flag is set, so the two reasons are not raised
  // together.
  token->store(false);
  interactive_scope_slot()->budget_exhausted = true;
  EXPECT_TRUE(reconstruction_stop_requested(session));
  // Closing the scope takes the exhausted budget away with it. It also keeps the slot from staying
  // filled for tests that run later on this thread.
  end_interactive_scope();
  EXPECT_FALSE(reconstruction_stop_requested(session));
  session.invalidated = true;
  EXPECT_TRUE(reconstruction_stop_requested(session));
  // Invalidating a session stops work on that session but leaves its lane free to run.
  EXPECT_FALSE(reconstruction_lane_stopped(session.lane));
  // No scope is open now, so the lane's own control must be what reports the stop.
  session.lane->request_stop();
  EXPECT_TRUE(reconstruction_lane_stopped(session.lane));
}

}  // namespace
}  // namespace kld::engine
