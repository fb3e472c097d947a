// Current content reads of the narrow census against the files mke2fs -d
// was given (holes read as zeros), the range and refusal table, and the
// claim, conflict and number helpers of the census on lists built here.
#include "engine/ext/volume/ext_provider.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/digest.h"
#include "base/hex.h"
#include "engine/ext/inspection/ext_inspection.h"
#include "engine/ext/volume/ext_admission.h"
#include "engine/ext/volume/ext_test_support.h"

namespace kld::engine::ext {
namespace {

using testing::fixture_path;
using testing::never_stop;
using testing::open_fixture;

// Runs one narrow inspection of the fixture volume and keeps its census, so that a test can read
// through it many times. Both the view and the inspection use base 0.
struct Narrow {
  ExtVolumeView view{open_fixture("census-narrow.img"), 0};
  ExtSuperblock sb;
  ExtOwnerCensus census;
  Narrow() {
    // The outer star unwraps the result and the inner one the optional superblock inside it.
    sb = **read_ext_superblock(*view.source, never_stop());
    auto groups = read_group_descriptors(*view.source, sb, never_stop());
    census = *run_ext_inspection(*view.source, sb, *groups, 0, never_stop(), {});
  }
  // Looks at the first display path of each candidate, so a file with several names is found under
  // that one only. A miss records a failure and returns the first candidate, because the function
  // must return a reference to something.
  const ExtCurrentObservation& candidate(std::string_view path) const {
    for (const auto& c : census.candidates)
      if (!c.paths_display.empty() && c.paths_display[0] == path) return c;
    ADD_FAILURE() << "no candidate " << path;
    return census.candidates.front();
  }
  // Copies the identity fields from the observation, so the request matches until a test changes
  // one of them.
  ExtContentRequest request(const ExtCurrentObservation& c, std::uint64_t offset,
                            std::uint64_t length) const {
    return {c.observation_id, offset, length, c.inode, c.generation};
  }
  // Passing another census reads the same volume through an edited copy, which lets a test change
  // one fact and leave the image alone.
  ExtResult<ExtContentRead> read(const ExtContentRequest& r, const ExtOwnerCensus* other = nullptr,
                                 const StopCheck& stop = never_stop()) const {
    return read_ext_content(view, sb, other ? *other : census, r, stop);
  }
};

// The path begins with a slash and is appended as text. The / operator of std::filesystem would
// treat it as rooted and drop the fixture directory.
std::vector<std::uint8_t> source_file(const std::string& path) {
  std::ifstream in(fixture_path("census-narrow.src").string() + path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ExtContent, WholeFilesEqualTheirSources) {
  const Narrow n;
  ASSERT_TRUE(n.census.payload_read_admitted);
  // Pins the count, so a census that lost candidates could not pass by leaving the loop less to
  // compare.
  ASSERT_EQ(n.census.candidates.size(), 403u);
  for (const ExtCurrentObservation& c : n.census.candidates) {
    const std::string& path = c.paths_display.at(0);
    const auto expected = source_file(path);
    // The length comes from the source file and not from the census. whole_file and logical_size
    // below then show that the census found the same size by itself.
    auto r = n.read(n.request(c, 0, expected.size()));
    ASSERT_TRUE(r) << path << ": " << r.error().message();
    EXPECT_EQ(r->digest, kld::base::sha256_hex(expected)) << path;
    EXPECT_TRUE(r->bytes == expected) << path;
    EXPECT_TRUE(r->whole_file) << path;
    // Each byte is counted once, either as copied from the volume or as filled with zero.
    EXPECT_EQ(r->read_bytes + r->zero_bytes, expected.size()) << path;
    EXPECT_EQ(r->logical_size, expected.size());
    EXPECT_EQ(r->observation_id, c.observation_id);
  }
  const auto& holes = n.candidate("/holes.bin");
  auto whole = n.read(n.request(holes, 0, 43000));
  ASSERT_TRUE(whole);
  EXPECT_GT(whole->zero_bytes, 0u);  // the holes mke2fs kept cost no read
}

// Each row gives a range of the same sparse file, then either the error text or the split into
// copied and zero bytes.
TEST(ExtContent, Ranges) {
  const Narrow n;
  const auto& holes = n.candidate("/holes.bin");  // 5,000 bytes, a hole, 3,000 at 40,000
  const auto& empty = n.candidate("/empty.bin");
  ASSERT_EQ(holes.logical_bytes, "43000");
  struct Row {
    const ExtCurrentObservation* c;
    std::uint64_t offset, length;
    std::string error;
    std::uint64_t read_bytes, zero_bytes;
    bool whole;
  };
  const std::string eof = "EXT content range outside current logical EOF";
  // At EOF a length of 0 passes, while one byte further fails even with nothing to read. The
  // largest offset plus 2 wraps round to 1 and must still be refused. Range 10,000 to 30,000 lies
  // inside the hole, so all 20,000 bytes are zero bytes. Range 4,000 to 6,000 counts 2,000 read
  // bytes although the data ends at 5,000, because the run goes on to the end of its block. The
  // last row is also past EOF, yet the length limit is tested first.
  const std::vector<Row> rows = {
      {&holes, 43000, 0, "", 0, 0, false},
      {&holes, 42000, 1000, "", 1000, 0, false},
      {&holes, 42000, 1001, eof, 0, 0, false},
      {&holes, 43001, 0, eof, 0, 0, false},
      {&holes, ~std::uint64_t{0}, 2, eof, 0, 0, false},
      {&holes, 10000, 20000, "", 0, 20000, false},
      {&holes, 4000, 2000, "", 2000, 0, false},
      {&holes, 0, 8'388'609, "EXT provider budget reached: content read bytes (8 MiB)", 0, 0,
       false},
  };
  for (const Row& r : rows) {
    auto got = n.read(n.request(*r.c, r.offset, r.length));
    if (!r.error.empty()) {
      ASSERT_FALSE(got) << r.offset << "+" << r.length;
      EXPECT_EQ(got.error().message(), r.error);
      continue;
    }
    ASSERT_TRUE(got) << r.offset << "+" << r.length << ": " << got.error().message();
    EXPECT_EQ(got->bytes.size(), r.length);
    // False in each row: the ones that succeed start past offset 0, so even those ending at EOF
    // are not the whole file.
    EXPECT_EQ(got->whole_file, r.whole);
    const auto expected = source_file("/holes.bin");
    // Compares with the source at the same offset, so bytes copied to a wrong place in the buffer
    // would show.
    EXPECT_TRUE(std::equal(got->bytes.begin(), got->bytes.end(), expected.begin() + r.offset));
    EXPECT_EQ(got->read_bytes, r.read_bytes) << r.offset;
    EXPECT_EQ(got->zero_bytes, r.zero_bytes) << r.offset;
  }
  // A file of size 0: its length-0 read at offset 0 is the whole file.
  ASSERT_EQ(empty.logical_bytes, "0");
  // The file has no bytes to cover, so offset 0 is also its end and both halves of the whole-file
  // test hold.
  auto zero = n.read(n.request(empty, 0, 0));
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_TRUE(zero->whole_file);
  EXPECT_TRUE(zero->bytes.empty());
  EXPECT_EQ(zero->digest, kld::base::sha256_hex(std::string_view()));
  // The 8 MiB file is the largest read.
  const auto& big = n.candidate("/big.bin");
  // 8 << 20 is 8,388,608, equal to CONTENT_READ_MAX, which the length check still lets through. As
  // read_bytes reaches the same number, the file has no hole or unwritten run.
  auto all = n.read(n.request(big, 0, 8 << 20));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->read_bytes, 8u << 20);
}

// Starts from one request that works and changes a single fact at a time, in the request or in a
// copy of the census, so each message can be traced to its own cause.
TEST(ExtContent, Refusals) {
  const Narrow n;
  const auto& c = n.candidate("/holes.bin");
  const std::string changed =
      "EXT content read refused: current candidate observation changed or absent";
  // An ASSERT inside a lambda leaves the lambda alone, so the cases after a failed one still run.
  auto expect = [&](const ExtContentRequest& r, const ExtOwnerCensus& census,
                    const std::string& text) {
    auto got = n.read(r, &census);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), text);
  };
  auto request = n.request(c, 0, 100);
  auto wrong = request;
  // Flipping the lowest bit gives a different generation whatever the fixture holds.
  wrong.generation ^= 1;
  expect(wrong, n.census, changed);
  wrong = request;
  // Swaps the first character for another one, so the id keeps its length and is sure to differ.
  wrong.observation_id[0] = wrong.observation_id[0] == 'a' ? 'b' : 'a';
  expect(wrong, n.census, changed);
  wrong = request;
  // The id and generation still belong to the file; the inode number alone is enough to break the
  // match.
  wrong.inode = 2;
  expect(wrong, n.census, changed);
  // Works on a copy, so an edit does not leak into the next case. The callback gets the census as
  // well as the candidate, because one case changes a flag of the census itself.
  auto edit = [&](auto change) {
    ExtOwnerCensus copy = n.census;
    for (auto& x : copy.candidates)
      if (x.inode == c.inode) change(copy, x);
    return copy;
  };
  // The candidate is found but not admitted, and the message is the same as for one that is
  // absent.
  for (auto status : {ExtReadAdmission::BlockedCensus, ExtReadAdmission::BlockedNamespace})
    expect(request, edit([&](ExtOwnerCensus&, ExtCurrentObservation& x) { x.status = status; }),
           changed);
  // The candidate itself stays admitted here; the flag of the census refuses the read before
  // candidates are looked up.
  expect(request,
         edit([](ExtOwnerCensus& cc, ExtCurrentObservation&) { cc.payload_read_admitted = false; }),
         "EXT content read refused: owner/namespace census not admitted");
  expect(request, edit([](ExtOwnerCensus&, ExtCurrentObservation& x) { x.layout.reset(); }),
         "Invalid EXT provider: admitted layout absent");
  // A size that does not parse stops the read before the range is compared with it.
  expect(request, edit([](ExtOwnerCensus&, ExtCurrentObservation& x) { x.logical_bytes = "-1"; }),
         "Invalid EXT provider: internal offset");
  // One free block in a run refuses the read even where the asked bytes lie
  // in its allocated blocks.
  expect(request, edit([](ExtOwnerCensus&, ExtCurrentObservation& x) {
           // One block moves from allocated to free. The sum stays the same, but allocated_blocks
           // no longer equals physical_blocks.
           auto& run = x.layout->runs.front();
           --run.allocation.allocated_blocks;
           ++run.allocation.free_blocks;
         }),
         "Invalid EXT provider: content run bounds/allocation");
  expect(request, edit([](ExtOwnerCensus&, ExtCurrentObservation& x) {
           x.layout->runs.front().volume_offset.reset();
         }),
         "Invalid EXT provider: content run physical offset absent");
  // The first run must start at 0, so a start of 1 leaves the first byte without a run.
  expect(request, edit([](ExtOwnerCensus&, ExtCurrentObservation& x) {
           x.layout->runs.front().logical_offset = "1";
         }),
         "Invalid EXT provider: content logical coverage");
  // The first run still holds the 100 requested bytes. The read fails after the loop, because the
  // remaining runs end before the file's size.
  expect(request,
         edit([](ExtOwnerCensus&, ExtCurrentObservation& x) { x.layout->runs.pop_back(); }),
         "Invalid EXT provider: incomplete current content coverage");
  // A stop at any point leaves nothing.
  testing::CountingStop count;
  // This first read counts how often the stop check is polled. The loop then repeats the read once
  // for each poll and fires at that one, including the last poll, which comes after the bytes are
  // in the buffer.
  ASSERT_TRUE(n.read(request, nullptr, count.check()));
  for (std::uint64_t fire = 1; fire <= count.calls; ++fire) {
    testing::CountingStop stop{0, fire};
    auto got = n.read(request, nullptr, stop.check());
    ASSERT_FALSE(got) << fire;
    EXPECT_EQ(got.error().message(), EXT_STOP_TEXT);
  }
}

// The largest 64-bit value, 18446744073709551615, is accepted and the next number is refused
// rather than wrapped to 0. A lone sign, leading space and trailing letters are refused too, with
// one shared message.
TEST(ExtContent, ProviderNumbers) {
  for (const auto& [text, value] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"0", 0}, {"+17", 17}, {"18446744073709551615", ~std::uint64_t{0}}})
    EXPECT_EQ(parse_provider_u64(text), value) << text;
  for (const std::string text : {"", "+", "-", "-1", "1a", " 1", "18446744073709551616"}) {
    auto v = parse_provider_u64(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().message(), "Invalid EXT provider: internal offset");
  }
}

// Sets just the fields that claims depend on. With 1,000 blocks and the first data block at 1,
// valid claims lie in blocks 1 to 999.
ExtSuperblock small_volume() {
  ExtSuperblock sb;
  sb.block_size = 1024;
  sb.block_count = 1000;
  sb.first_data_block = 1;
  return sb;
}

// Offsets are in bytes and sizes in blocks of 1,024 bytes, which must agree with small_volume. A
// hole keeps its length but has no physical blocks, so three hole blocks give length 3072 and
// physical_blocks 0.
MappingRun run(std::uint64_t logical, std::optional<std::uint64_t> volume, std::uint32_t blocks,
               ExtRunKind kind = ExtRunKind::Initialized) {
  MappingRun r;
  r.logical_offset = std::to_string(logical);
  r.length = std::to_string(blocks * 1024);
  r.kind = kind;
  if (volume) r.volume_offset = std::to_string(*volume);
  r.physical_blocks = kind == ExtRunKind::Hole ? 0 : blocks;
  return r;
}

TEST(ExtContent, ClaimsOfAMapping) {
  const ExtSuperblock sb = small_volume();
  ExtInodeMapping m;
  m.mapping_nodes.push_back({"10240", "10240", 0, ExtChecksumState::NotPresent});
  // The runs follow one another without a gap: two blocks from 0, a three-block hole from 2,048,
  // one unwritten block from 5,120. The run past EOF carries on at 6,144.
  m.runs = {run(0, 20 * 1024, 2), run(2048, std::nullopt, 3, ExtRunKind::Hole),
            run(5120, 40 * 1024, 1, ExtRunKind::Unwritten)};
  m.beyond_eof = {run(6144, 50 * 1024, 2, ExtRunKind::Unwritten)};
  // Reduces the claims to role and block range and keeps their order, so the comparisons below
  // also fix the sequence of nodes, in-file runs and runs past EOF.
  auto roles = [&](std::string_view kind, bool journal) {
    std::vector<ExtOwnerClaim> claims;
    EXPECT_TRUE(claim_inode_owners(claims, sb, m, 12, kind, journal));
    std::vector<std::tuple<ExtOwnerRole, std::uint64_t, std::uint64_t>> out;
    for (const auto& c : claims) {
      EXPECT_EQ(c.inode, 12u);
      out.emplace_back(c.role, c.first, c.end);
    }
    return out;
  };
  using R = ExtOwnerRole;
  using T = std::vector<std::tuple<ExtOwnerRole, std::uint64_t, std::uint64_t>>;
  // The hole leaves no claim. The unwritten block inside the file is FileData like the written
  // ones, and the same kind of run past EOF is Preallocation.
  EXPECT_EQ(roles(KIND_REGULAR, false), (T{{R::MappingNode, 10, 11},
                                           {R::FileData, 20, 22},
                                           {R::FileData, 40, 41},
                                           {R::Preallocation, 50, 52}}));
  EXPECT_EQ(roles(KIND_DIRECTORY, false), (T{{R::MappingNode, 10, 11},
                                             {R::DirectoryData, 20, 22},
                                             {R::DirectoryData, 40, 41},
                                             {R::Preallocation, 50, 52}}));
  // With the journal flag the kind no longer matters, and blocks past EOF become JournalData
  // instead of Preallocation.
  EXPECT_EQ(roles(KIND_REGULAR, true), (T{{R::JournalNode, 10, 11},
                                          {R::JournalData, 20, 22},
                                          {R::JournalData, 40, 41},
                                          {R::JournalData, 50, 52}}));
  // Takes the mapping by value and starts with an empty claim list, so the failures do not affect
  // one another.
  auto fails = [&](ExtInodeMapping bad, const std::string& text) {
    std::vector<ExtOwnerClaim> claims;
    auto r = claim_inode_owners(claims, sb, bad, 12, KIND_REGULAR, false);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), text);
  };
  auto bad = m;
  // One byte past block 10, which plain division would have rounded down to block 10.
  bad.mapping_nodes[0].volume_offset = "10241";
  fails(bad, "Invalid EXT provider: mapping node alignment");
  bad = m;
  bad.runs[0].volume_offset = "20481";
  fails(bad, "Invalid EXT provider: owner run alignment");
  bad = m;
  bad.runs[0].volume_offset.reset();
  fails(bad, "Invalid EXT provider: mapped offset absent");
  bad = m;
  // The run is two blocks long, so starting at block 999 it would end at 1,001, past the 1,000
  // blocks of the volume.
  bad.runs[0].volume_offset = std::to_string(999 * 1024);
  fails(bad, "Invalid EXT provider: owner claim bounds");
}

// The wide census keeps each layout in numbers; on real volumes every
// allocated file and directory (and the journal) must come out of it with the
// same verdict, reason, runs and claims as its mapping.
TEST(ExtContent, CensusLayoutsAgreeWithTheirMappings) {
  // Records which shapes the volumes really contained, since comparing two empty lists proves
  // nothing.
  struct Seen {
    bool nodes = false, hole = false, unwritten = false, beyond_eof = false, unavailable = false,
         journal = false;
  } seen;
  for (const std::string image :
       {"layout-ext4.img", "layout-ext2.img", "ext3.img", "ext4-csum-multi.img",
        "census-narrow.img", "journal-active.img", "census-shared.img"}) {
    SCOPED_TRACE(image);
    auto src = open_fixture(image);
    ASSERT_TRUE(src);
    auto sb = read_ext_superblock(*src, never_stop());
    ASSERT_TRUE(sb && *sb);
    const ExtSuperblock& s = **sb;
    auto groups = read_group_descriptors(*src, s, never_stop());
    ASSERT_TRUE(groups) << groups.error().message();
    ExtBlockBitmaps blocks, inodes;
    for (std::uint32_t g = 0; g < s.groups; ++g) {
      auto b = check_reserved_blocks_allocated(*src, s, g, groups->descriptors[g], groups->reserved,
                                               never_stop());
      auto i = check_reserved_inodes_allocated(*src, s, g, groups->descriptors[g], never_stop());
      ASSERT_TRUE(b && i);
      blocks.push_back(std::move(*b));
      inodes.push_back(std::move(*i));
    }
    ExtCensusLayout layout;  // one for the whole volume, as the census reuses it
    const bool has_journal = (s.compat & COMPAT_HAS_JOURNAL) != 0;
    // Begins at inode 2, the root directory. The next test skips the other reserved inodes below
    // 11, except inode 8, the journal, when the superblock says that there is one.
    for (std::uint32_t number = 2; number <= s.inodes; ++number) {
      const bool journal = number == 8 && has_journal;
      if (number != 2 && number < 11 && !journal) continue;
      const std::uint32_t g = (number - 1) / s.inodes_per_group;
      // Without an inode bitmap the group cannot tell which inodes are allocated, so its inodes
      // are passed over.
      if (!inodes[g]) continue;
      std::optional<std::span<const std::uint8_t>> bitmap(*inodes[g]);
      auto inode =
          decode_ext_inode(*src, s, number, groups->descriptors[g], bitmap, 0, never_stop());
      ASSERT_TRUE(inode) << number << ": " << inode.error().message();
      if (inode->allocation != ExtAllocationState::Allocated ||
          (inode->kind != KIND_REGULAR && inode->kind != KIND_DIRECTORY))
        continue;
      SCOPED_TRACE(number);
      const ExtMappingInputs in{*src, never_stop(), s,      *groups, 0,
                                g,    std::nullopt, *inode, journal};
      // Both calls get the same input, and the block bitmaps of all groups come as a separate
      // argument. That is why the input itself carries no bitmap for the inode's group.
      auto mapping = map_ext_inode_in_census(in, blocks);
      auto numbers = layout_ext_inode_in_census(in, blocks, layout);
      // The two forms must also fail together and with the same message; a failure in one alone is
      // a mismatch.
      ASSERT_EQ(mapping.has_value(), numbers.has_value());
      if (!mapping) {
        EXPECT_EQ(mapping.error().message(), numbers.error().message());
        continue;
      }
      // Spells out the admission rule on the text mapping, so census_layout_admitted is checked
      // against an independent form of it.
      const bool admitted = mapping->status == ExtProvenanceStatus::ResolvedMetadata &&
                            mapping->provenance == ExtMappingProvenance::LiveAllocated &&
                            mapping->logical_coverage_complete &&
                            mapping->live_allocation_consistent == true;
      EXPECT_EQ(census_layout_admitted(layout), admitted);
      // An empty text in the numeric layout stands for no reason in the mapping.
      EXPECT_EQ(std::string(layout.unavailable), mapping->reason.value_or(""));
      seen.unavailable = seen.unavailable || mapping->reason.has_value();
      seen.journal = seen.journal || journal;
      EXPECT_EQ(layout.nodes.size(), mapping->mapping_nodes.size());
      seen.nodes = seen.nodes || !layout.nodes.empty();
      EXPECT_EQ(layout.mapped_blocks, mapping->mapped_blocks);
      // The byte totals are compared only for a resolved mapping, while runs and claims are
      // compared in either case.
      if (mapping->status == ExtProvenanceStatus::ResolvedMetadata) {
        EXPECT_EQ(std::to_string(layout.layout.hole_bytes), mapping->hole_bytes);
        EXPECT_EQ(std::to_string(layout.layout.unwritten_bytes), mapping->unwritten_bytes);
        EXPECT_EQ(std::to_string(layout.layout.initialized_bytes), mapping->initialized_bytes);
      }
      auto same_runs = [&](const std::vector<LayoutRun>& ours,
                           const std::vector<MappingRun>& text) {
        // A difference in size leaves the lambda here, before the loop could index past the
        // shorter list.
        ASSERT_EQ(ours.size(), text.size());
        for (std::size_t i = 0; i < ours.size(); ++i) {
          const LayoutRun& a = ours[i];
          const MappingRun& b = text[i];
          EXPECT_EQ(std::to_string(a.logical_offset), b.logical_offset);
          EXPECT_EQ(std::to_string(a.length), b.length);
          EXPECT_EQ(a.kind, b.kind);
          EXPECT_EQ(a.physical_blocks, b.physical_blocks);
          EXPECT_EQ(a.allocation, b.allocation);
          if (a.kind == ExtRunKind::Hole) {
            EXPECT_FALSE(b.volume_offset);
            seen.hole = true;
          } else {
            // The numeric run holds a block number and the mapping a byte offset, so the number is
            // scaled first: with 1,024-byte blocks, block 20 is offset 20480.
            EXPECT_EQ(std::to_string(a.physical * s.block_size), b.volume_offset.value_or(""));
          }
          seen.unwritten = seen.unwritten || a.kind == ExtRunKind::Unwritten;
        }
      };
      same_runs(layout.layout.runs, mapping->runs);
      same_runs(layout.layout.beyond_eof, mapping->beyond_eof);
      seen.beyond_eof = seen.beyond_eof || !layout.layout.beyond_eof.empty();
      std::vector<ExtOwnerClaim> from_text, from_numbers;
      const std::string kind = *inode->kind;
      ASSERT_TRUE(claim_inode_owners(from_text, s, *mapping, number, kind, journal));
      ASSERT_TRUE(claim_census_layout_owners(from_numbers, s, layout, number, kind, journal));
      // Claims are compared index by index, so the two functions must also produce them in the
      // same order.
      ASSERT_EQ(from_text.size(), from_numbers.size());
      for (std::size_t i = 0; i < from_text.size(); ++i) {
        EXPECT_EQ(from_text[i].role, from_numbers[i].role);
        EXPECT_EQ(from_text[i].inode, from_numbers[i].inode);
        EXPECT_EQ(from_text[i].first, from_numbers[i].first);
        EXPECT_EQ(from_text[i].end, from_numbers[i].end);
      }
    }
  }
  // Each shape a layout can take was met, so nothing above compared empty lists only.
  EXPECT_TRUE(seen.nodes);
  EXPECT_TRUE(seen.hole);
  EXPECT_TRUE(seen.unwritten);
  EXPECT_TRUE(seen.beyond_eof);
  EXPECT_TRUE(seen.unavailable);
  EXPECT_TRUE(seen.journal);
}

TEST(ExtContent, OwnerConflicts) {
  // A claim without an inode gets the FixedMetadata role, and one with an inode gets FileData.
  auto claim = [](std::optional<std::uint32_t> inode, std::uint64_t first, std::uint64_t end) {
    return ExtOwnerClaim{inode ? ExtOwnerRole::FileData : ExtOwnerRole::FixedMetadata, inode, first,
                         end};
  };
  // Given in the wrong order on purpose. Sorted, [10, 20) comes first and meets [15, 30) in blocks
  // 15 to 19, so the overlap starts at 15 * 1,024 and is 5 * 1,024 bytes long. The view base of 1
  // MiB is added to the source offset and not to the volume offset.
  std::vector<ExtOwnerClaim> two = {claim(13, 15, 30), claim(12, 10, 20)};
  auto c = compute_owner_conflicts(1024, 1 << 20, two, never_stop());
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 1u);
  EXPECT_EQ((*c)[0].first_inode, 12u);
  EXPECT_EQ((*c)[0].second_inode, 13u);
  EXPECT_EQ((*c)[0].volume_offset, std::to_string(15 * 1024));
  EXPECT_EQ((*c)[0].source_offset, std::to_string(15 * 1024 + (1 << 20)));
  EXPECT_EQ((*c)[0].length, std::to_string(5 * 1024));
  EXPECT_EQ(two[0].first, 10u);  // sorted in place

  // The end block is exclusive, so block 20 belongs to the second claim alone.
  std::vector<ExtOwnerClaim> touching = {claim(12, 10, 20), claim(13, 20, 30)};
  EXPECT_TRUE(compute_owner_conflicts(1024, 0, touching, never_stop())->empty());

  // Fixed metadata sorts first among equal ranges; every active claim pairs
  // with the next in list order.
  std::vector<ExtOwnerClaim> three = {claim(14, 5, 8), claim(12, 5, 8), claim(std::nullopt, 5, 8)};
  auto t = compute_owner_conflicts(1024, 0, three, never_stop());
  ASSERT_TRUE(t);
  // Three claims on the same blocks make three pairs: metadata with 12, metadata with 14, and 12
  // with 14.
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ((*t)[0].first_inode, std::nullopt);
  EXPECT_EQ((*t)[0].first_role, ExtOwnerRole::FixedMetadata);
  EXPECT_EQ((*t)[0].second_inode, 12u);
  EXPECT_EQ((*t)[1].first_inode, std::nullopt);
  EXPECT_EQ((*t)[1].second_inode, 14u);
  EXPECT_EQ((*t)[2].first_inode, 12u);
  EXPECT_EQ((*t)[2].second_inode, 14u);

  // 2,048 conflicts pass; the 2,049th is the budget.
  for (std::size_t n : {std::size_t{2048}, std::size_t{2049}}) {
    // The wide claim covers all the small ones, which are one block long with a free block between
    // them: [10, 11), [12, 13) and so on. They never meet each other, so n small claims give
    // exactly n conflicts.
    std::vector<ExtOwnerClaim> many = {claim(11, 0, 100000)};
    for (std::size_t i = 0; i < n; ++i) many.push_back(claim(12, 10 + i * 2, 11 + i * 2));
    auto r = compute_owner_conflicts(1024, 0, many, never_stop());
    if (n == 2048) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->size(), 2048u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "EXT provider budget reached: overlapping owner claims");
    }
  }
  std::vector<ExtOwnerClaim> stopped = two;
  // The sweep polls once per claim, so the second poll comes at the second claim, just before the
  // conflict would be found.
  testing::CountingStop stop{0, 2};
  auto s = compute_owner_conflicts(1024, 0, stopped, stop.check());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), EXT_STOP_TEXT);
}

// The index is made by hand, so the expected overlap follows from one known claim and does not
// depend on which files reuse the blocks.
TEST(ExtContent, AssessmentAgainstAnOwnerIndex) {
  // A removed file's retained blocks, claimed by an owner the test adds.
  auto src = open_fixture("census-reuse.img");
  auto sb = **read_ext_superblock(*src, never_stop());
  auto groups = *read_group_descriptors(*src, sb, never_stop());
  ExtBlockBitmaps inodes, blocks;
  for (std::uint32_t g = 0; g < sb.groups; ++g) {
    inodes.push_back(
        *check_reserved_inodes_allocated(*src, sb, g, groups.descriptors[g], never_stop()));
    blocks.push_back(*check_reserved_blocks_allocated(*src, sb, g, groups.descriptors[g],
                                                      groups.reserved, never_stop()));
  }
  // Run just to learn where inode 12 kept its data. The assessment below is computed again,
  // against the index made here.
  auto census = run_ext_inspection(*src, sb, groups, 0, never_stop(), {1, 12, false});
  ASSERT_TRUE(census);
  const auto& layout = census->historical_assessment->layout;
  ASSERT_TRUE(layout && !layout->runs.empty());
  const std::uint64_t first = std::stoull(*layout->runs[0].volume_offset) / sb.block_size;
  // Claims a single block, the second of the first run, for an inode number of the test's own. The
  // overlap must therefore start one block into the file and be one block long.
  std::vector<ExtOwnerClaim> claims = {{ExtOwnerRole::FileData, 99, first + 1, first + 2}};
  const auto index = build_owner_index(claims);
  // The view base of 4,096 differs from the 0 used by the inspection above, so a source offset
  // that lacked the base would show.
  const ExtHistoricalInputs in{*src, sb,           groups, inodes, blocks, index,
                               4096, never_stop(), 12,     true,   false};
  auto a = assess_historical_inode(in);
  ASSERT_TRUE(a) << a.error().message();
  // The census is marked complete, so the conflict comes from the blocks and not from missing
  // knowledge.
  EXPECT_EQ(a->status, ExtHistoricalAssessmentStatus::CurrentAllocationConflict);
  ASSERT_EQ(a->overlaps.size(), 1u);
  EXPECT_EQ(a->overlaps[0].logical_offset, std::to_string(sb.block_size));
  EXPECT_EQ(a->overlaps[0].length, std::to_string(sb.block_size));
  EXPECT_EQ(a->overlaps[0].source_offset, std::to_string((first + 1) * sb.block_size + 4096));
  EXPECT_EQ(a->overlaps[0].current_inode, 99u);
}

}  // namespace
}  // namespace kld::engine::ext
