// Historical content reads of one journal version, on volumes debugfs wrote
// (tests/fixtures/build-ext-history.sh): the driver's journal request that
// checks the mappings against today's owners, the read chunk by chunk in both
// modes through a view that can fail, and the report's JSON form. The bytes
// returned are held against the file as it was written and against the
// image read by the test itself; the blocks another file took are the ones
// debugfs icheck names.
#include "engine/ext/history/ext_historical_read.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/digest.h"
#include "base/hex.h"
#include "engine/ext/inspection/ext_inspection.h"
#include "engine/ext/inspection/ext_observation.h"
#include "engine/ext/volume/ext_test_support.h"
#include "zephrin/block/forwarding_source.h"

namespace kld::engine::ext {
namespace {

using testing::never_stop;

using testing::history_path;

std::vector<std::uint8_t> whole_file(const std::string& name) {
  const auto p = history_path(name);
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  EXPECT_FALSE(ec) << p;
  return ec ? std::vector<std::uint8_t>{} : testing::file_bytes(p, 0, size);
}

std::string text_of(const std::string& name) { return testing::history_text(name); }

std::string sha_hex(std::span<const std::uint8_t> bytes) {
  return kld::base::sha256_hex(bytes);
}

// The blocks debugfs icheck gives to `inode`.
std::vector<std::uint64_t> icheck_blocks(const std::string& name, std::uint32_t inode) {
  std::istringstream in(text_of(name));
  std::string line;
  std::vector<std::uint64_t> out;
  std::getline(in, line);  // header
  std::uint64_t block = 0, owner = 0;
  while (in >> block >> owner)
    if (owner == inode) out.push_back(block);
  EXPECT_FALSE(out.empty()) << name;
  return out;
}

// The image as a view whose reads at chosen offsets fail: an I/O error, or
// a short read of k bytes.
class FaultySource final : public zephrin::block::ForwardingSource {
 public:
  explicit FaultySource(zephrin::block::SharedSource inner)
      : ForwardingSource(std::move(inner)) {}
  void io_error_at(std::uint64_t offset) { faults_[offset] = std::nullopt; }
  void short_read_at(std::uint64_t offset, std::uint64_t k) { faults_[offset] = k; }
  mutable std::vector<std::pair<std::uint64_t, std::size_t>> reads;

  std::string description() const override { return "faulty"; }
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override {
    reads.emplace_back(offset, buf.size());
    auto it = faults_.find(offset);
    if (it == faults_.end()) return inner().read_at(offset, buf);
    if (!it->second) return std::unexpected(zephrin::block::BlockError::unavailable());
    auto got = inner().read_at(offset, buf);
    if (!got) return got;
    return std::min<std::uint64_t>(*got, *it->second);
  }

 private:
  std::map<std::uint64_t, std::optional<std::uint64_t>> faults_;
};

struct Fixture {
  zephrin::block::SharedSource source;
  ExtObservationSet set;
  const MappedVersion* version = nullptr;
};

// The observation set of scope 9 for `inode` and its one mapped version.
Fixture observe(const std::string& image, std::uint32_t inode, std::uint32_t scope = 9) {
  Fixture f;
  auto src = zephrin::device::open_image_file(history_path(image).string());
  EXPECT_TRUE(src) << image;
  if (!src) return f;
  f.source = *src;
  auto set = build_ext_observations(*f.source, 0, scope, inode, never_stop());
  EXPECT_TRUE(set) << image << ": " << (set ? "" : set.error().message());
  if (!set) return f;
  f.set = std::move(*set);
  if (f.set.journal && f.set.journal->ring && f.set.journal->ring->file_mappings)
    for (const MappedVersion& v : f.set.journal->ring->file_mappings->versions)
      if (v.status != MappedVersionStatus::Unavailable && !f.version) f.version = &v;
  EXPECT_NE(f.version, nullptr) << image;
  return f;
}

std::uint64_t size_of(const MappedVersion& v) { return std::stoull(v.version.logical_bytes); }

ExtJournalReadRequest request_for(const Fixture& f, ExtHistoricalMode mode,
                                  std::vector<ExtChunkRequest> chunks) {
  ExtJournalReadRequest r;
  r.volume_uuid_hex = f.set.superblock.uuid_hex;
  r.observation_id = f.version->content_observation->observation_id;
  r.chunks = std::move(chunks);
  r.logical_size = size_of(*f.version);
  r.inode = f.version->version.inode;
  r.generation = f.version->version.generation;
  r.sequence = f.version->version.sequence;
  r.mode = mode;
  return r;
}

constexpr auto DIGEST = ExtHistoricalMode::DigestVerified;
constexpr auto SALVAGE = ExtHistoricalMode::UnverifiedSalvage;

std::vector<ExtSpanStatus> statuses(const ExtReadChunk& c) {
  std::vector<ExtSpanStatus> out;
  for (const ExtReadSpan& s : c.spans) out.push_back(s.status);
  return out;
}

// What every report must hold whatever was read.
void expect_accounted(const ExtJournalRead& r) {
  const ExtContentReadEvidence& e = r.report;
  EXPECT_EQ(e.verified_bytes + e.unverified_bytes + e.blocked_bytes + e.unreadable_request_bytes +
                e.discarded_bytes + e.not_attempted_bytes,
            e.requested_bytes);
  EXPECT_EQ(e.requested_bytes + e.not_requested_bytes, e.logical_bytes);
  EXPECT_FALSE(e.historical_identity_proven);
  for (const ExtOutputSegment& s : r.segments) EXPECT_EQ(sha_hex(s.bytes), s.sha256);
}

// Segments laid at their offsets over a buffer of the file's size; the
// bytes no segment covered stay absent.
std::vector<std::optional<std::uint8_t>> laid(const ExtJournalRead& r, std::uint64_t size) {
  std::vector<std::optional<std::uint8_t>> out(size);
  for (const ExtOutputSegment& s : r.segments)
    for (std::size_t i = 0; i < s.bytes.size(); ++i) out[s.logical_offset + i] = s.bytes[i];
  return out;
}

TEST(ExtJournalRequest, DriverChecksMappingsAgainstTodaysOwners) {
  const std::vector<std::uint8_t> c_bin = whole_file("c.bin");
  {
    Fixture f = observe("hist-deleted.img", 12);
    ASSERT_TRUE(f.version && f.set.owner_census);
    EXPECT_TRUE(f.set.owner_census->census_complete);
    const HistoricalFileMapping& m = *f.set.journal->ring->file_mappings;
    EXPECT_TRUE(m.current_census_complete);
    // One free range over the whole file, where debugfs put it, no owner.
    ASSERT_EQ(f.version->current_ranges.size(), 1u);
    const ExtHistoricalRange& r = f.version->current_ranges[0];
    EXPECT_EQ(r.state, ExtHistoricalRangeState::FreeUnverified);
    EXPECT_EQ(r.length, 20000u);
    EXPECT_EQ(r.volume_offset, std::stoull(text_of("hist-deleted.first")) * 1024);
    EXPECT_EQ(testing::file_bytes(history_path("hist-deleted.img"), r.volume_offset, 20000), c_bin);
    EXPECT_TRUE(f.version->current_overlaps.empty());
    ASSERT_TRUE(f.version->content_observation);
    const ExtContentObservation& c = *f.version->content_observation;
    EXPECT_TRUE(c.digest_mapping_gate_open);
    EXPECT_TRUE(c.salvage_mapping_gate_open);
    EXPECT_EQ(c.free_eligible_bytes, 20000u);
  }
  {
    // n.bin took c.bin's first three blocks: they conflict and inode 13 owns them.
    Fixture f = observe("hist-reused.img", 12);
    ASSERT_TRUE(f.version);
    const auto taken = icheck_blocks("hist-reused.icheck", 13);
    std::uint64_t conflict = 0;
    for (const ExtHistoricalRange& r : f.version->current_ranges)
      if (r.state == ExtHistoricalRangeState::CurrentAllocationConflict) {
        EXPECT_EQ(r.volume_offset, taken.front() * 1024);
        conflict += r.length;
      }
    EXPECT_EQ(conflict, taken.size() * 1024);
    ASSERT_EQ(f.version->current_overlaps.size(), 1u);
    EXPECT_EQ(f.version->current_overlaps[0].current_inode, 13u);
    EXPECT_EQ(f.version->current_overlaps[0].current_role, ExtOwnerRole::FileData);
    EXPECT_EQ(std::count(f.version->blockers.begin(), f.version->blockers.end(),
                         HISTORICAL_RANGE_CONFLICT_NOTE),
              1);
    EXPECT_EQ(f.version->content_observation->allocated_conflict_bytes, taken.size() * 1024);
  }
  {
    // frag.bin is still there: its logged extent leaf is the live leaf,
    // allocated and owned by inode 13 (debugfs icheck and testb say so).
    Fixture f = observe("hist-extent.img", 13);
    ASSERT_TRUE(f.version && f.version->external_evidence);
    const std::string leaf = std::to_string(std::stoull(text_of("hist-extent.leaf")));
    const auto img = testing::quoted(history_path("hist-extent.img"));
    const auto icheck = testing::run_tool("debugfs -R 'icheck " + leaf + "' " + img);
    const auto testb = testing::run_tool("debugfs -R 'testb " + leaf + "' " + img);
    ASSERT_TRUE(icheck && testb);
    EXPECT_NE(icheck->find(leaf + "\t13"), std::string::npos) << *icheck;
    EXPECT_NE(testb->find("marked in use"), std::string::npos) << *testb;
    const auto& nodes = f.version->external_evidence->nodes;
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].target_fs_block, leaf);
    EXPECT_EQ(nodes[0].current_allocation, ExtAllocationState::Allocated);
    ASSERT_EQ(nodes[0].current_owners.size(), 1u);
    EXPECT_EQ(nodes[0].current_owners[0].inode, 13u);
    EXPECT_EQ(nodes[0].current_owners[0].role, ExtOwnerRole::MappingNode);
    for (std::string_view note : {HISTORICAL_NODE_CONFLICT_NOTE, HISTORICAL_RANGE_CONFLICT_NOTE})
      EXPECT_EQ(std::count(f.version->blockers.begin(), f.version->blockers.end(), note), 1)
          << note;
    // Every data byte is the live file's, so none is free.
    EXPECT_EQ(f.version->content_observation->allocated_conflict_bytes, 60000u);
    EXPECT_EQ(f.version->content_observation->free_eligible_bytes, 0u);
  }
  {
    // Inline mode fills the ranges but builds no content observation.
    Fixture f = observe("hist-deleted.img", 12, 8);
    ASSERT_TRUE(f.version);
    EXPECT_TRUE(f.set.journal->ring->file_mappings->current_census_complete);
    EXPECT_EQ(f.version->current_ranges.size(), 1u);
    EXPECT_FALSE(f.version->content_observation);
  }
}

TEST(ExtJournalRequest, SelectionAndRefusals) {
  auto src = zephrin::device::open_image_file(history_path("hist-deleted.img").string());
  ASSERT_TRUE(src);
  for (std::uint32_t scope : {8u, 9u}) {
    auto low = build_ext_observations(**src, 0, scope, 10, never_stop());
    ASSERT_FALSE(low);
    EXPECT_EQ(low.error().message(), "EXT journal file inode selection outside scope");
  }
  // Without a journal: the selection is checked first, then the journal-absent record.
  auto ext2 = testing::open_fixture("ext2-50g.img");
  ASSERT_TRUE(ext2);
  for (std::uint32_t scope : {8u, 9u}) {
    auto low = build_ext_observations(*ext2, 0, scope, 3, never_stop());
    ASSERT_FALSE(low);
    EXPECT_EQ(low.error().message(), "EXT journal file inode selection outside scope");
    auto absent = build_ext_observations(*ext2, 0, scope, 11, never_stop());
    ASSERT_TRUE(absent) << absent.error().message();
    ASSERT_TRUE(absent->journal);
    EXPECT_EQ(absent->journal->reason, std::string(JOURNAL_ABSENT_REASON));
    EXPECT_EQ(absent->validated_groups, 0u);
    EXPECT_FALSE(absent->owner_census);
  }
  auto sb = read_ext_superblock(**src, never_stop());
  ASSERT_TRUE(sb && *sb);
  auto groups = read_group_descriptors(**src, **sb, never_stop());
  ASSERT_TRUE(groups);
  for (std::uint32_t depth : {5u, 7u, 10u}) {
    auto r = inspect_journal_file_mapping(**src, **sb, *groups, 0, never_stop(), depth, 12);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid EXT provider: journal file mapping selection");
  }
  auto ok = inspect_journal_file_mapping(**src, **sb, *groups, 0, never_stop(), 9, 12);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->census.census_complete);
  // A census with a blocker refuses the journal request: an allocated
  // inode 5 that holds a mode is unreviewed metadata.
  auto table = ext_block_offset(**sb, groups->descriptors[0].inode_table);
  ASSERT_TRUE(table);
  const auto reserved = testing::patched(
      *src, {{testing::le_bytes<std::uint16_t>(0x81a4), *table + 4 * (**sb).inode_size}});
  auto blocked = inspect_journal_file_mapping(*reserved, **sb, *groups, 0, never_stop(), 9, 12);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "EXT journal file mapping refused: incomplete current owner census");
}

TEST(ExtHistoricalRead, WholeFileInBothModes) {
  Fixture f = observe("hist-deleted.img", 12);
  ASSERT_TRUE(f.version);
  const std::vector<std::uint8_t> c_bin = whole_file("c.bin");
  const std::string good = sha_hex(c_bin);
  std::string wrong = good;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  std::string upper_id = f.version->content_observation->observation_id;
  for (char& ch : upper_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  {
    auto r = read_ext_journal_content(*f.source, 0, request_for(f, DIGEST, {{good, 0, 20000}}),
                                      f.set, never_stop());
    ASSERT_TRUE(r) << r.error().message();
    expect_accounted(*r);
    EXPECT_EQ(r->report.chunks[0].status, ExtChunkStatus::DigestMatched);
    EXPECT_EQ(r->report.verified_bytes, 20000u);
    EXPECT_TRUE(r->report.complete_digest_coverage);
    EXPECT_EQ(r->report.chunks[0].observed_sha256, good);
    ASSERT_EQ(r->segments.size(), 1u);
    EXPECT_TRUE(r->segments[0].verified);
    EXPECT_EQ(r->segments[0].bytes, c_bin);
  }
  {
    auto r = read_ext_journal_content(*f.source, 0, request_for(f, DIGEST, {{wrong, 0, 20000}}),
                                      f.set, never_stop());
    ASSERT_TRUE(r);
    expect_accounted(*r);
    EXPECT_EQ(r->report.chunks[0].status, ExtChunkStatus::DigestMismatch);
    for (ExtSpanStatus s : statuses(r->report.chunks[0]))
      EXPECT_EQ(s, ExtSpanStatus::DiscardedDigestMismatch);
    EXPECT_EQ(r->report.discarded_bytes, 20000u);
    EXPECT_TRUE(r->segments.empty());
  }
  {
    auto req = request_for(f, SALVAGE, {{std::nullopt, 0, 20000}});
    req.observation_id = upper_id;  // letter case does not matter
    auto r = read_ext_journal_content(*f.source, 0, req, f.set, never_stop());
    ASSERT_TRUE(r) << r.error().message();
    expect_accounted(*r);
    EXPECT_EQ(r->report.chunks[0].status, ExtChunkStatus::UnverifiedComplete);
    EXPECT_FALSE(r->report.chunks[0].observed_sha256);
    EXPECT_TRUE(r->report.complete_returned_coverage);
    EXPECT_FALSE(r->report.complete_digest_coverage);
    const auto bytes = laid(*r, 20000);
    std::vector<std::uint8_t> got;
    for (auto b : bytes) got.push_back(b.value_or(0));
    EXPECT_EQ(got, c_bin);
    // Each span's digest is that of the image bytes at its volume offset.
    for (const ExtReadSpan& s : r->report.chunks[0].spans)
      EXPECT_EQ(s.observed_sha256, sha_hex(testing::file_bytes(history_path("hist-deleted.img"),
                                                               s.source_offset, s.length)));
  }
}

TEST(ExtHistoricalRead, FailedReadsBecomeSpans) {
  Fixture f = observe("hist-big.img", 12);
  ASSERT_TRUE(f.version);
  const std::vector<std::uint8_t> big = whole_file("big.bin");
  ASSERT_EQ(big.size(), 8u << 20);
  const std::uint64_t base = f.version->current_ranges.at(0).volume_offset;
  constexpr std::uint64_t K = 65536;
  auto chunk_sha = [&](std::uint64_t at, std::uint64_t n) {
    return sha_hex(std::span<const std::uint8_t>(big).subspan(at, n));
  };
  using S = ExtSpanStatus;
  struct Case {
    const char* name;
    ExtHistoricalMode mode;
    std::uint64_t offset, length;
    std::function<void(FaultySource&)> fault;
    ExtChunkStatus status;
    std::vector<S> spans;
    std::uint64_t returned;
  };
  const std::vector<Case> cases = {
      {"digest: second read fails",
       DIGEST,
       0,
       3 * K + 100,
       [&](FaultySource& s) { s.io_error_at(base + K); },
       ExtChunkStatus::ReadFailure,
       {S::DiscardedFailedChunk, S::UnreadableIoRequest, S::NotAttemptedAfterFailure},
       0},
      {"digest: short read of k bytes",
       DIGEST,
       0,
       2 * K,
       [&](FaultySource& s) { s.short_read_at(base, 1000); },
       ExtChunkStatus::ReadFailure,
       {S::ShortReadPrefixDiscarded, S::UnreadableShortSuffix, S::NotAttemptedAfterFailure},
       0},
      {"salvage: 0-byte short read",
       SALVAGE,
       0,
       K,
       [&](FaultySource& s) { s.short_read_at(base, 0); },
       ExtChunkStatus::UnverifiedUnavailable,
       {S::UnreadableShortSuffix},
       0},
      {"salvage: one failed read of two",
       SALVAGE,
       K,
       2 * K,
       [&](FaultySource& s) { s.io_error_at(base + K); },
       ExtChunkStatus::UnverifiedPartial,
       {S::UnreadableIoRequest, S::UnverifiedRead},
       K},
      {"salvage: short read then a full one",
       SALVAGE,
       0,
       2 * K,
       [&](FaultySource& s) { s.short_read_at(base, 7); },
       ExtChunkStatus::UnverifiedPartial,
       {S::ShortReadPrefixDiscarded, S::UnreadableShortSuffix, S::UnverifiedRead},
       K},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = std::make_shared<FaultySource>(f.source);
    c.fault(*view);
    std::optional<std::string> sha;
    if (c.mode == DIGEST) sha = chunk_sha(c.offset, c.length);
    auto r = read_ext_journal_content(*view, 0, request_for(f, c.mode, {{sha, c.offset, c.length}}),
                                      f.set, never_stop());
    ASSERT_TRUE(r) << r.error().message();
    expect_accounted(*r);
    EXPECT_EQ(r->report.chunks[0].status, c.status);
    EXPECT_EQ(statuses(r->report.chunks[0]), c.spans);
    std::uint64_t returned = 0;
    for (const ExtOutputSegment& s : r->segments) {
      returned += s.length;
      // Nothing of a failed read is handed on; what is handed on is the file.
      EXPECT_EQ(s.bytes, std::vector<std::uint8_t>(big.begin() + s.logical_offset,
                                                   big.begin() + s.logical_offset + s.length));
    }
    EXPECT_EQ(returned, c.returned);
    EXPECT_EQ(r->report.unverified_bytes, c.returned);
  }
}

TEST(ExtHistoricalRead, RequestRules) {
  Fixture f = observe("hist-deleted.img", 12);
  ASSERT_TRUE(f.version);
  const std::string sha(64, 'a');
  using C = std::vector<ExtChunkRequest>;
  struct Case {
    const char* name;
    ExtHistoricalMode mode;
    C chunks;
    std::function<void(ExtJournalReadRequest&)> edit;
    std::string error;
  };
  const std::string rule =
      "Invalid EXT journal content: chunk mode, order, length or expected digest";
  const std::string identity = "Invalid EXT journal content: request identity or chunk count";
  const auto none = [](ExtJournalReadRequest&) {};
  C many;
  for (std::uint64_t i = 0; i < 129; ++i) many.push_back({std::nullopt, i * 100, 100});
  const std::vector<Case> cases = {
      {"overlap by one byte", SALVAGE, C{{std::nullopt, 0, 101}, {std::nullopt, 100, 100}}, none,
       rule},
      {"one byte past EOF", SALVAGE, C{{std::nullopt, 19000, 1001}}, none,
       "Invalid EXT journal content: requested range outside EOF"},
      {"empty chunk", SALVAGE, C{{std::nullopt, 0, 0}}, none, rule},
      {"digest in salvage", SALVAGE, C{{sha, 0, 100}}, none, rule},
      {"no digest in digest mode", DIGEST, C{{std::nullopt, 0, 100}}, none, rule},
      {"short digest", DIGEST, C{{sha.substr(1), 0, 100}}, none, rule},
      {"129 chunks", SALVAGE, many, none, identity},
      {"no chunk", SALVAGE, C{}, none, identity},
      {"generation 0", SALVAGE, C{{std::nullopt, 0, 1}}, [](auto& r) { r.generation = 0; },
       identity},
      {"uuid not hex", SALVAGE, C{{std::nullopt, 0, 1}},
       [](auto& r) { r.volume_uuid_hex[0] = 'g'; }, identity},
      {"other volume", SALVAGE, C{{std::nullopt, 0, 1}},
       [](auto& r) { r.volume_uuid_hex[0] = r.volume_uuid_hex[0] == '0' ? '1' : '0'; },
       "Invalid EXT journal content: volume UUID changed"},
      {"other sequence", SALVAGE, C{{std::nullopt, 0, 1}}, [](auto& r) { r.sequence += 1; },
       "Invalid EXT journal content: selected journal version absent or changed"},
      {"other size", SALVAGE, C{{std::nullopt, 0, 1}}, [](auto& r) { r.logical_size = 19999; },
       "Invalid EXT journal content: selected journal version absent or changed"},
      {"other observation", SALVAGE, C{{std::nullopt, 0, 1}},
       [](auto& r) { r.observation_id[5] = r.observation_id[5] == '0' ? '1' : '0'; },
       "Invalid EXT journal content: metadata observation changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request_for(f, c.mode, c.chunks);
    c.edit(req);
    auto view = std::make_shared<FaultySource>(f.source);
    auto r = read_ext_journal_content(*view, 0, req, f.set, never_stop());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(view->reads.empty());
  }
  // 8 MiB + 1 over two chunks of the 8 MiB file's view is refused before any read.
  Fixture big = observe("hist-big.img", 12);
  ASSERT_TRUE(big.version);
  auto view = std::make_shared<FaultySource>(big.source);
  auto r = read_ext_journal_content(
      *view, 0,
      request_for(big, SALVAGE, {{std::nullopt, 0, 1}, {std::nullopt, 1, (8u << 20) - 1}}), big.set,
      never_stop());
  ASSERT_TRUE(r);
  auto over = request_for(big, SALVAGE, {{std::nullopt, 0, 4u << 20}, {std::nullopt, 4u << 20, 1}});
  over.logical_size = (8u << 20) + 1;
  over.chunks.push_back({std::nullopt, (4u << 20) + 1, 4u << 20});
  view->reads.clear();
  auto refused = read_ext_journal_content(*view, 0, over, big.set, never_stop());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "EXT journal content budget reached: requested bytes");
  EXPECT_TRUE(view->reads.empty());
}

TEST(ExtHistoricalRead, BlockedBytesAreNeverRead) {
  using S = ExtSpanStatus;
  {
    // A chunk over one allocated block: digest mode reads nothing, salvage
    // reads around it.
    Fixture f = observe("hist-reused.img", 12);
    ASSERT_TRUE(f.version);
    const auto taken = icheck_blocks("hist-reused.icheck", 13);
    const std::uint64_t conflict_end = taken.size() * 1024;
    const std::vector<std::uint8_t> c_bin = whole_file("c.bin");
    const std::uint64_t at = conflict_end - 1024, n = 3000;
    for (auto mode : {DIGEST, SALVAGE}) {
      SCOPED_TRACE(ext_historical_mode_text(mode));
      std::optional<std::string> sha;
      if (mode == DIGEST) sha = sha_hex(std::span<const std::uint8_t>(c_bin).subspan(at, n));
      auto view = std::make_shared<FaultySource>(f.source);
      auto r = read_ext_journal_content(*view, 0, request_for(f, mode, {{sha, at, n}}), f.set,
                                        never_stop());
      ASSERT_TRUE(r) << r.error().message();
      expect_accounted(*r);
      const ExtReadChunk& c = r->report.chunks[0];
      EXPECT_EQ(c.spans.at(0).status, S::BlockedAllocationConflict);
      EXPECT_EQ(c.spans.at(0).length, 1024u);
      EXPECT_EQ(c.spans.at(0).volume_offset, taken.back() * 1024);
      if (mode == DIGEST) {
        EXPECT_EQ(statuses(c),
                  (std::vector<S>{S::BlockedAllocationConflict, S::NotAttemptedBlockedChunk}));
        EXPECT_EQ(c.status, ExtChunkStatus::Blocked);
        EXPECT_TRUE(view->reads.empty());
        EXPECT_TRUE(r->segments.empty());
      } else {
        EXPECT_EQ(statuses(c), (std::vector<S>{S::BlockedAllocationConflict, S::UnverifiedRead}));
        EXPECT_EQ(c.status, ExtChunkStatus::UnverifiedPartial);
        for (const auto& [offset, length] : view->reads)
          EXPECT_GE(offset, conflict_end + f.version->current_ranges[0].volume_offset - 0);
        ASSERT_EQ(r->segments.size(), 1u);
        EXPECT_EQ(r->segments[0].bytes,
                  std::vector<std::uint8_t>(c_bin.begin() + conflict_end, c_bin.begin() + at + n));
      }
    }
  }
  {
    // A revoked data block is blocked in salvage and blocks the whole chunk
    // in digest mode.
    Fixture f = observe("hist-revoke.img", 12);
    ASSERT_TRUE(f.version);
    auto r = read_ext_journal_content(
        *f.source, 0, request_for(f, SALVAGE, {{std::nullopt, 0, 20000}}), f.set, never_stop());
    ASSERT_TRUE(r) << r.error().message();
    expect_accounted(*r);
    const ExtReadSpan& first = r->report.chunks[0].spans.at(0);
    EXPECT_EQ(first.status, S::BlockedDataRevoke);
    EXPECT_TRUE(first.observed_data_revoke);
    EXPECT_EQ(first.volume_offset, std::stoull(text_of("hist-revoke.first")) * 1024);
    EXPECT_EQ(first.length, 1024u);
    EXPECT_EQ(r->report.blocked_bytes, 1024u);
    EXPECT_EQ(r->report.unverified_bytes, 20000u - 1024u);
    const std::string good = sha_hex(whole_file("c.bin"));
    auto d = read_ext_journal_content(*f.source, 0, request_for(f, DIGEST, {{good, 0, 20000}}),
                                      f.set, never_stop());
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->report.chunks[0].status, ExtChunkStatus::Blocked);
    EXPECT_EQ(d->report.chunks[0].spans.at(0).status, S::BlockedDataRevoke);
    EXPECT_EQ(d->report.not_attempted_bytes, 20000u - 1024u);
  }
}

TEST(ExtHistoricalRead, GateClosedNamesItsBlockers) {
  // Without superblock and descriptor copies salvage is refused; digest reads pass.
  Fixture f = observe("hist-nogd.img", 12);
  ASSERT_TRUE(f.version);
  auto salvage = read_ext_journal_content(
      *f.source, 0, request_for(f, SALVAGE, {{std::nullopt, 0, 20000}}), f.set, never_stop());
  ASSERT_FALSE(salvage);
  EXPECT_EQ(salvage.error().message(),
            "EXT journal content mapping gate closed: [HistoricalGeometryIncomplete]");
  const std::string good = sha_hex(whole_file("c.bin"));
  auto digest = read_ext_journal_content(*f.source, 0, request_for(f, DIGEST, {{good, 0, 20000}}),
                                         f.set, never_stop());
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(digest->report.chunks[0].status, ExtChunkStatus::DigestMatched);
  const std::vector<ExtMappingBlocker> two{ExtMappingBlocker::CurrentCensusIncomplete,
                                           ExtMappingBlocker::MappingUnavailable};
  EXPECT_EQ(journal_gate_closed(two).message(),
            "EXT journal content mapping gate closed: [CurrentCensusIncomplete, "
            "MappingUnavailable]");
}

TEST(ExtHistoricalRead, StaleObservationSetsAreRefused) {
  Fixture f = observe("hist-deleted.img", 12);
  ASSERT_TRUE(f.version);
  const auto req = request_for(f, SALVAGE, {{std::nullopt, 0, 100}});
  struct Case {
    const char* name;
    std::function<void(ExtObservationSet&)> edit;
    std::string error;
  };
  auto mapping = [](ExtObservationSet& s) -> HistoricalFileMapping& {
    auto copy = std::make_shared<HistoricalFileMapping>(*s.journal->ring->file_mappings);
    s.journal->ring->file_mappings = copy;
    return *copy;
  };
  const std::vector<Case> cases = {
      {"no census", [](auto& s) { s.owner_census.reset(); },
       "Invalid EXT journal content: current owner census not admitted"},
      {"incomplete census", [](auto& s) { s.owner_census->census_complete = false; },
       "Invalid EXT journal content: current owner census not admitted"},
      {"no mapping", [](auto& s) { s.journal->ring->file_mappings.reset(); },
       "Invalid EXT journal content: journal mapping report absent"},
      {"mapping not checked", [&](auto& s) { mapping(s).current_census_complete = false; },
       "Invalid EXT journal content: fresh historical mapping not admitted"},
      {"inline mapping", [&](auto& s) { mapping(s).external_mode.reset(); },
       "Invalid EXT journal content: fresh historical mapping not admitted"},
      {"two equal versions",
       [&](auto& s) {
         auto& m = mapping(s);
         m.versions.push_back(m.versions.front());
       },
       "Invalid EXT journal content: selected journal version ambiguous"},
      {"no content observation",
       [&](auto& s) {
         for (auto& v : mapping(s).versions) v.content_observation.reset();
       },
       "Invalid EXT journal content: content observation absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtObservationSet set = f.set;
    c.edit(set);
    auto r = read_ext_journal_content(*f.source, 0, req, set, never_stop());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  testing::CountingStop stop{0, 1};
  auto stopped = read_ext_journal_content(*f.source, 0, req, f.set, stop.check());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), EXT_STOP_TEXT);
}

TEST(ExtReadReportJson, MembersAndForms) {
  ExtReadSpan plain{0,
                    1024,
                    1024,
                    4096,
                    ExtHistoricalRangeState::FreeUnverified,
                    false,
                    ExtSpanStatus::NotAttemptedBlockedChunk,
                    std::nullopt};
  EXPECT_EQ(testing::json_text_of(plain),
            "{\"logical_offset\":\"0\",\"volume_offset\":\"1024\",\"source_offset\":\"1024\","
            "\"length\":\"4096\",\"allocation_state\":\"FreeUnverified\","
            "\"observed_data_revoke\":false,\"status\":\"NotAttemptedBlockedChunk\"}");
  ExtReadSpan read = plain;
  read.status = ExtSpanStatus::UnverifiedRead;
  read.observed_data_revoke = true;
  read.observed_sha256 = std::string(64, 'e');
  EXPECT_EQ(testing::json_text_of(read),
            "{\"logical_offset\":\"0\",\"volume_offset\":\"1024\",\"source_offset\":\"1024\","
            "\"length\":\"4096\",\"allocation_state\":\"FreeUnverified\","
            "\"observed_data_revoke\":true,\"status\":\"UnverifiedRead\",\"observed_sha256\":\"" +
                std::string(64, 'e') + "\"}");
  ExtReadChunk chunk{0,     4096, ExtChunkStatus::UnverifiedComplete, std::nullopt, std::nullopt,
                     {read}};
  EXPECT_EQ(testing::json_text_of(chunk),
            "{\"logical_offset\":\"0\",\"length\":4096,\"status\":\"UnverifiedComplete\","
            "\"expected_sha256\":null,\"observed_sha256\":null,\"spans\":[" +
                testing::json_text_of(read) + "]}");
  ExtContentReadEvidence e;
  e.volume_uuid_hex = std::string(32, '0');
  e.inode = 12;
  e.generation = 4660;
  e.sequence = 3;
  e.mode = ExtHistoricalMode::UnverifiedSalvage;
  e.logical_bytes = 20000;
  e.requested_bytes = 4096;
  e.unverified_bytes = 4096;
  e.not_requested_bytes = 15904;
  e.chunks = {chunk};
  const std::string t = testing::json_text_of(e);
  const std::vector<std::string> keys = {"volume_uuid_hex",
                                         "inode",
                                         "generation",
                                         "sequence",
                                         "mode",
                                         "observation",
                                         "logical_bytes",
                                         "requested_bytes",
                                         "verified_bytes",
                                         "unverified_bytes",
                                         "blocked_bytes",
                                         "unreadable_request_bytes",
                                         "discarded_bytes",
                                         "not_attempted_bytes",
                                         "not_requested_bytes",
                                         "complete_digest_coverage",
                                         "complete_returned_coverage",
                                         "historical_identity_proven",
                                         "chunks",
                                         "note"};
  std::size_t at = 0;
  for (const std::string& k : keys) {
    const auto found = t.find("\"" + k + "\":", at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }
  EXPECT_NE(
      t.find("\"inode\":12,\"generation\":4660,\"sequence\":3,\"mode\":\"UnverifiedSalvage\""),
      std::string::npos);
  EXPECT_NE(t.find("\"logical_bytes\":\"20000\",\"requested_bytes\":\"4096\""), std::string::npos);
  EXPECT_TRUE(t.ends_with(",\"note\":\"" + std::string(CONTENT_READ_NOTE) + "\"}"));
  testing::expect_same_bytes_both_sinks(e);
  // Every span status goes to exactly one counter.
  for (int s = 0; s <= static_cast<int>(ExtSpanStatus::UnreadableIoRequest); ++s) {
    ExtContentReadEvidence c;
    span_counter(c, static_cast<ExtSpanStatus>(s)) += 1;
    EXPECT_EQ(c.verified_bytes + c.unverified_bytes + c.blocked_bytes + c.unreadable_request_bytes +
                  c.discarded_bytes + c.not_attempted_bytes,
              1u);
  }
}

}  // namespace
}  // namespace kld::engine::ext
