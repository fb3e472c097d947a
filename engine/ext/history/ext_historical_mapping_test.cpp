// The historical file mapping of the journal inspection on volumes debugfs
// wrote (tests/fixtures/build-ext-history.sh), held against the debugfs ex,
// blocks and stat outputs saved before each change, and the JSON forms.
#include "engine/ext/history/ext_historical_mapping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/ext/journal/ext_journal.h"
#include "engine/ext/volume/ext_test_support.h"
#include "zephrin/block/forwarding_source.h"

namespace kld::engine::ext {
namespace {

using testing::never_stop;

using testing::history_path;
// Every expected value comes from saved text beside the image, so a test never derives its
// expectation from the code it checks.
std::string read_text(const std::string& name) { return testing::history_text(name); }

// The leaf extents of a debugfs ex listing as runs at 1 KiB, cut at `size`.
// A leaf line reads "L/ D  i/ n  first - last  start - end  length": nine
// numbers once the separators are spaces, with L = D.
std::vector<HistoricalRun> ex_runs(const std::string& name, std::uint64_t size) {
  std::vector<HistoricalRun> out;
  std::istringstream lines(read_text(name));
  std::string line;
  while (std::getline(lines, line)) {
    // With slashes and dashes turned into blanks, the stream extraction below sees bare numbers.
    // It stops at the first word, so a heading line yields too few fields and is dropped.
    std::replace(line.begin(), line.end(), '/', ' ');
    std::replace(line.begin(), line.end(), '-', ' ');
    std::istringstream in(line);
    std::vector<std::uint64_t> f;
    std::uint64_t x = 0;
    while (in >> x) f.push_back(x);
    // The nine fields are level, depth, entry, count, first, last, start, end and length, numbered
    // from 0. A level that differs from the depth marks an index line, which maps no data itself.
    if (f.size() != 9 || f[0] != f[1]) continue;
    const std::uint64_t at = f[4] * 1024;
    // Only the byte length is cut at the file size, while physical_blocks keeps the whole extent.
    // For size 20000 and an extent of 20 blocks at 0, length is min(20000, 20480) = 20000 with 20
    // blocks. The subtraction is unsigned, so an extent must start below `size`.
    HistoricalRun r{at, f[6] * 1024, std::min(size - at, f[8] * 1024),
                    static_cast<std::uint32_t>(f[8])};
    // Extents are joined only when they touch in the file and on the volume alike. A hole breaks
    // the first condition and a jump on disk the second, and either starts a new run.
    if (!out.empty() && out.back().logical_offset + out.back().length == r.logical_offset &&
        out.back().volume_offset + out.back().length == r.volume_offset) {
      out.back().length += r.length;
      out.back().physical_blocks += r.physical_blocks;
    } else {
      out.push_back(r);
    }
  }
  // An empty result would compare equal to an empty mapping, so a listing that parses to nothing
  // has to fail here.
  EXPECT_FALSE(out.empty()) << name;
  return out;
}

// The block after "(IND):" in a debugfs stat listing.
std::uint64_t indirect_block(const std::string& name) {
  // The number is parsed from just behind the six characters of the marker, and stoull stops at
  // the first character that is not a digit. A missing marker fails the test and gives 0 instead
  // of throwing.
  const std::string text = read_text(name);
  const auto at = text.find("(IND):");
  EXPECT_NE(at, std::string::npos) << name;
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + 6));
}

// The blocks of a debugfs blocks listing as runs at 1 KiB (data blocks only:
// `skip` are mapping blocks), cut at `size`.
std::vector<HistoricalRun> block_runs(const std::string& name, std::uint64_t size,
                                      std::vector<std::uint64_t> skip) {
  std::istringstream in(read_text(name));
  std::vector<HistoricalRun> out;
  std::uint64_t b = 0, logical = 0;
  while (in >> b) {
    // A skipped block leaves `logical` where it is, because a mapping block holds no file bytes.
    // The next data block therefore continues at the same file offset.
    if (std::find(skip.begin(), skip.end(), b) != skip.end()) continue;
    // The last block is cut at the file size. `size - logical` is unsigned, so the listing must
    // not hold more data blocks than `size` needs.
    const std::uint64_t len = std::min<std::uint64_t>(1024, size - logical);
    // File offsets are contiguous by construction here, so only the volume side is compared. With
    // data in 100 to 111, a mapping block at 112 and data from 113, the skipped block splits the
    // file into two runs.
    if (!out.empty() && out.back().volume_offset + out.back().length == b * 1024) {
      out.back().length += len;
      out.back().physical_blocks += 1;
    } else {
      out.push_back({logical, b * 1024, len, 1});
    }
    logical += 1024;
  }
  return out;
}

std::uint64_t number_in(const std::string& name) { return std::stoull(read_text(name)); }

// Outcome of one inspection: `journal` on success, `error` when the inspection refused, and
// neither when opening the image or reading its metadata failed.
struct Inspected {
  std::optional<ExtJournalInspection> journal;
  std::string error;
  // The pointer is borrowed from `journal`, so the Inspected object has to outlive it; the tests
  // keep it in a named local for that reason. A missing journal, ring or mapping gives null alike.
  const HistoricalFileMapping* mapping() const {
    return journal && journal->ring ? journal->ring->file_mappings.get() : nullptr;
  }
};

// Runs the same chain for each image: open, superblock, group descriptors, journal. A failure in
// the first three steps is a test failure and returns early, since each later step dereferences
// the earlier result. A refusal by the inspection itself is only recorded, because some tests
// expect it.
Inspected inspect_path(const std::filesystem::path& image, std::uint32_t depth,
                       std::uint32_t inode) {
  Inspected out;
  auto src = zephrin::device::open_image_file(image.string());
  EXPECT_TRUE(src) << image;
  if (!src) return out;
  auto sb = read_ext_superblock(**src, never_stop());
  // Two levels are checked, the call and the value inside it, because `**sb` below needs both.
  EXPECT_TRUE(sb && *sb) << image;
  if (!sb || !*sb) return out;
  auto groups = read_group_descriptors(**src, **sb, never_stop());
  EXPECT_TRUE(groups) << image;
  if (!groups) return out;
  auto j = inspect_ext_journal(**src, **sb, *groups, 0, never_stop(), depth, inode);
  if (j) {
    out.journal = std::move(*j);
  } else {
    out.error = j.error().message();
  }
  return out;
}

Inspected inspect(const std::string& image, std::uint32_t depth, std::uint32_t inode) {
  return inspect_path(history_path(image), depth, inode);
}

// Compares whole entries, not substrings, so the blocker texts in the tests must be complete.
bool has(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// A file whose extents fit in the inode needs no external node. Depth 9 must therefore give the
// same status and runs as depth 8 and add only the external evidence.
TEST(ExtFileMapping, DeletedFileInlineAndExternal) {
  const auto expected = ex_runs("hist-deleted.ex", 20000);
  ASSERT_EQ(expected.size(), 1u);
  for (std::uint32_t depth : {8u, 9u}) {
    SCOPED_TRACE(depth);
    const Inspected got = inspect("hist-deleted.img", depth, 12);
    const HistoricalFileMapping* m = got.mapping();
    ASSERT_NE(m, nullptr) << got.error;
    EXPECT_EQ(m->selected_inode, 12u);
    // The member is absent at depth 8, not false; the JSON test relies on the same distinction.
    EXPECT_EQ(m->external_mode.has_value(), depth == 9);
    ASSERT_EQ(m->versions.size(), 1u);
    EXPECT_EQ(m->observed_versions, 1u);
    EXPECT_EQ(m->mapped_versions, 1u);
    const MappedVersion& v = m->versions[0];
    EXPECT_EQ(v.status, MappedVersionStatus::InlineComplete);
    EXPECT_EQ(v.method, ExtMappingMethod::ExtentTree);
    EXPECT_EQ(v.runs, expected);
    EXPECT_EQ(v.superblock_geometry, GeometryObservation::MatchesCurrent);
    EXPECT_EQ(v.group_descriptor_geometry, GeometryObservation::MatchesCurrent);
    ASSERT_EQ(v.same_transaction_name_indexes.size(), 1u);
    // The version holds indexes into the name list of the ring, so a name is resolved through the
    // same inspection result.
    const auto& versions = *got.journal->ring->versions;
    EXPECT_EQ(versions.names[v.same_transaction_name_indexes[0]].name_display, "c.bin");
    EXPECT_EQ(v.blockers, std::vector<std::string>{});
    EXPECT_TRUE(v.observed_revokes.empty());
    ASSERT_TRUE(m->current);
    EXPECT_EQ(m->current->allocation, ExtAllocationState::Free);
    EXPECT_EQ(v.external_evidence.has_value(), depth == 9);
    if (depth == 9) {
      EXPECT_TRUE(v.external_evidence->structural_coverage_complete);
      EXPECT_TRUE(v.external_evidence->nodes.empty());
      // Whole blocks are counted, not file bytes: 20000 bytes take 20 blocks of 1 KiB, which is
      // 20480, and no mapping node adds to it.
      EXPECT_EQ(v.external_evidence->accounted_i_blocks_bytes, "20480");
    }
  }
}

// The deleted-file ring of the journal fixtures: the same inline version.
TEST(ExtFileMapping, RingDeletedImage) {
  for (std::uint32_t depth : {8u, 9u}) {
    SCOPED_TRACE(depth);
    const Inspected got = inspect_path(testing::fixture_path("ring-deleted.img"), depth, 12);
    ASSERT_NE(got.mapping(), nullptr) << got.error;
    const MappedVersion& v = got.mapping()->versions.at(0);
    EXPECT_EQ(v.status, MappedVersionStatus::InlineComplete);
    EXPECT_EQ(v.blockers, std::vector<std::string>{});
    ASSERT_EQ(v.runs.size(), 1u);
    // 19 blocks hold only 19456 bytes, so a twentieth is needed; the run reports the cut length
    // but all 20 blocks.
    EXPECT_EQ(v.runs[0].length, 20000u);
    EXPECT_EQ(v.runs[0].physical_blocks, 20u);
  }
}

TEST(ExtFileMapping, BlockersOfTheVariants) {
  const std::string geometry =
      "Co-observed primary geometry incomplete; historical geometry not independently established";
  {
    // Without geometry in the ring the mapping is still complete. Missing context shows up as a
    // blocker and does not change the status or remove the version.
    const Inspected got = inspect("hist-nogd.img", 8, 12);
    ASSERT_NE(got.mapping(), nullptr) << got.error;
    const MappedVersion& v = got.mapping()->versions.at(0);
    EXPECT_EQ(v.status, MappedVersionStatus::InlineComplete);
    EXPECT_EQ(v.superblock_geometry, GeometryObservation::NotObserved);
    EXPECT_EQ(v.group_descriptor_geometry, GeometryObservation::NotObserved);
    EXPECT_EQ(v.blockers, std::vector<std::string>{geometry});
  }
  {
    const Inspected got = inspect("hist-revoke.img", 8, 12);
    ASSERT_NE(got.mapping(), nullptr) << got.error;
    const MappedVersion& v = got.mapping()->versions.at(0);
    EXPECT_EQ(v.status, MappedVersionStatus::InlineComplete);
    // The revoke names only the first data block, so its file range is one block, offset 0 and
    // length 1024, however long the run around it is. Its sequence must be above that of the
    // version, which means it was recorded by a later transaction.
    ASSERT_EQ(v.observed_revokes.size(), 1u);
    const RevokeObservation& r = v.observed_revokes[0];
    EXPECT_EQ(r.role, RevokeRole::DataBlock);
    EXPECT_EQ(r.target_fs_block, decimal_text(number_in("hist-revoke.first")));
    EXPECT_EQ(r.logical_offset, "0");
    EXPECT_EQ(r.length, "1024");
    EXPECT_GT(r.sequence, v.version.sequence);
    EXPECT_TRUE(has(v.blockers,
                    "Observed revoke intersects inode table, linked directory or data mapping"));
  }
  {
    // Two sizes of one inode stay two versions. 20000 and 19500 bytes both need 20 blocks, and
    // each version is compared with its own listing. The layout conflict has to be flagged on
    // both, not just on the later one.
    const Inspected got = inspect("hist-sizes.img", 8, 12);
    ASSERT_NE(got.mapping(), nullptr) << got.error;
    const auto& versions = got.mapping()->versions;
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].runs, ex_runs("hist-sizes.ex", 20000));
    EXPECT_EQ(versions[1].runs, ex_runs("hist-sizes-2.ex", 19500));
    for (const auto& v : versions) {
      EXPECT_EQ(v.status, MappedVersionStatus::InlineComplete);
      EXPECT_TRUE(v.same_generation_different_layout_seen);
      EXPECT_TRUE(has(v.blockers, "Distinct retained layouts for the same nonzero generation"));
    }
  }
  {
    // An inode outside the scope fails the whole inspection with an error, so there is no report
    // with an empty mapping.
    const Inspected got = inspect("hist-deleted.img", 8, 2);
    EXPECT_EQ(got.mapping(), nullptr);
    EXPECT_EQ(got.error,
              "Invalid EXT historical metadata: selected historical inode outside scope");
  }
}

TEST(ExtFileMapping, ExternalNodes) {
  {
    // The extents of this file sit in one leaf block outside the inode, so the mapping depends on
    // a copy of that block found in the journal.
    const Inspected got = inspect("hist-extent.img", 9, 13);
    ASSERT_NE(got.mapping(), nullptr) << got.error;
    const MappedVersion& v = got.mapping()->versions.at(0);
    EXPECT_EQ(v.status, MappedVersionStatus::ExternalComplete) << v.reason.value_or("");
    EXPECT_EQ(v.runs, ex_runs("hist-extent.ex", 60000));
    ASSERT_TRUE(v.external_evidence);
    ASSERT_EQ(v.external_evidence->nodes.size(), 1u);
    const CopyCheck& leaf = v.external_evidence->nodes[0];
    EXPECT_EQ(leaf.target_fs_block, decimal_text(number_in("hist-extent.leaf")));
    EXPECT_EQ(leaf.checksum, ExtChecksumState::Verified);
    EXPECT_EQ(leaf.status, ExtCopyCheckStatus::CopyChecked);
    EXPECT_EQ(leaf.depth, 0);
    // 60000 bytes need 59 data blocks of 1 KiB, and the leaf itself is the sixtieth, which gives
    // 61440 bytes.
    EXPECT_EQ(v.external_evidence->accounted_i_blocks_bytes, decimal_text((59 + 1) * 1024));
  }
  {
    // When the copy of the leaf is absent, no partial runs are returned. The node still appears in
    // the evidence with its own status, which shows what stopped the mapping.
    const Inspected got = inspect("hist-noleaf.img", 9, 13);
    ASSERT_NE(got.mapping(), nullptr) << got.error;
    const MappedVersion& v = got.mapping()->versions.at(0);
    EXPECT_EQ(v.status, MappedVersionStatus::Unavailable);
    EXPECT_EQ(v.reason,
              "Invalid EXT historical metadata: required mapping node copy absent from "
              "the same transaction");
    ASSERT_TRUE(v.external_evidence);
    ASSERT_EQ(v.external_evidence->nodes.size(), 1u);
    EXPECT_EQ(v.external_evidence->nodes[0].status, ExtCopyCheckStatus::MissingSameTransactionCopy);
    EXPECT_TRUE(v.runs.empty());
    EXPECT_TRUE(has(v.blockers, "Complete historical mapping unavailable"));
  }
  {
    // An ext block map holds 12 direct pointers in the inode. The file of 20 blocks therefore
    // reaches its last 8 through an indirect block and needs depth 9 to be mapped.
    const Inspected got = inspect("hist-legacy.img", 9, 13);
    ASSERT_NE(got.mapping(), nullptr) << got.error;
    const MappedVersion& v = got.mapping()->versions.at(0);
    EXPECT_EQ(v.status, MappedVersionStatus::ExternalComplete) << v.reason.value_or("");
    EXPECT_EQ(v.method, ExtMappingMethod::LegacyBlockMap);
    ASSERT_TRUE(v.external_evidence);
    ASSERT_EQ(v.external_evidence->nodes.size(), 1u);
    const CopyCheck& ind = v.external_evidence->nodes[0];
    const std::uint64_t ind_block = indirect_block("hist-legacy-l20.stat");
    EXPECT_EQ(ind.target_fs_block, decimal_text(ind_block));
    EXPECT_EQ(ind.status, ExtCopyCheckStatus::CopyChecked);
    // Indirect blocks have no checksum field, so the copy can pass its check while the checksum
    // state stays NotPresent. The blocker expected below records that limit.
    EXPECT_EQ(ind.checksum, ExtChecksumState::NotPresent);
    // The indirect block is part of the saved block list but maps no file bytes, so it is passed
    // as a block to skip.
    EXPECT_EQ(v.runs, block_runs("hist-legacy-l20.blocks", 20480, {ind_block}));
    EXPECT_TRUE(
        has(v.blockers,
            "External node checksum not present; historical ownership is not authenticated"));
    // The file of 10 blocks in the same image fits in the direct pointers, so it is complete
    // inline even at depth 9.
    const Inspected small = inspect("hist-legacy.img", 9, 12);
    ASSERT_NE(small.mapping(), nullptr) << small.error;
    const MappedVersion& s = small.mapping()->versions.at(0);
    EXPECT_EQ(s.status, MappedVersionStatus::InlineComplete);
    EXPECT_EQ(s.runs, block_runs("hist-legacy-l10.blocks", 10240, {}));
  }
  {
    // A second inode in the ring claims the same blocks, so no owner can be chosen and the version
    // becomes Unavailable. The rival inode is listed both for the version and for the node
    // concerned.
    const Inspected got = inspect("hist-shared.img", 9, 13);
    ASSERT_NE(got.mapping(), nullptr) << got.error;
    const MappedVersion& v = got.mapping()->versions.at(0);
    const std::uint32_t other = static_cast<std::uint32_t>(number_in("hist-shared.other"));
    EXPECT_EQ(v.status, MappedVersionStatus::Unavailable);
    EXPECT_EQ(v.reason,
              "Invalid EXT historical metadata: ambiguous co-observed historical "
              "data/mapping node owners");
    ASSERT_TRUE(v.external_evidence);
    EXPECT_EQ(v.external_evidence->competing_historical_inodes, std::vector<std::uint32_t>{other});
    ASSERT_EQ(v.external_evidence->nodes.size(), 1u);
    EXPECT_EQ(v.external_evidence->nodes[0].competing_historical_inodes,
              std::vector<std::uint32_t>{other});
    EXPECT_TRUE(has(v.blockers,
                    "Journal transaction has no checksum; copy authenticity is not "
                    "established"));
  }
}

// Counts the reads of the source under it.
class CountingSource final : public zephrin::block::ForwardingSource {
 public:
  explicit CountingSource(zephrin::block::SharedSource inner)
      : ForwardingSource(std::move(inner)) {}
  // Mutable because read_at is const in the interface yet has to count.
  mutable std::uint64_t reads = 0;
  std::string description() const override { return "counting"; }
  zephrin::block::BlockResult<std::uint64_t> read_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buf) const override {
    // Counted before forwarding, so a read that fails counts as well.
    ++reads;
    return inner().read_at(offset, buf);
  }
};

// The mapping stage works on what the ring stage read: depths 8 and 9 read
// exactly what depth 7 reads.
TEST(ExtFileMapping, ReadsNothingAfterTheRing) {
  auto image = zephrin::device::open_image_file(history_path("hist-extent.img").string());
  ASSERT_TRUE(image);
  std::vector<std::uint64_t> reads;
  for (std::uint32_t depth : {7u, 8u, 9u}) {
    CountingSource src{zephrin::block::SharedSource(*image)};
    auto sb = read_ext_superblock(src, never_stop());
    ASSERT_TRUE(sb && *sb);
    auto groups = read_group_descriptors(src, **sb, never_stop());
    ASSERT_TRUE(groups);
    // Reading the superblock and the descriptors also goes through the counter. The reset leaves
    // only the reads of the inspection to compare.
    src.reads = 0;
    auto j = inspect_ext_journal(src, **sb, *groups, 0, never_stop(), depth, 13);
    ASSERT_TRUE(j) << j.error().message();
    ASSERT_TRUE(j->ring);
    // Shows that the extra stage really ran at depths 8 and 9; otherwise equal read counts would
    // prove nothing.
    EXPECT_EQ(j->ring->file_mappings != nullptr, depth != 7);
    reads.push_back(src.reads);
  }
  // Three counts of zero would be equal too, so the first has to be above zero.
  EXPECT_GT(reads[0], 0u);
  EXPECT_EQ(reads, (std::vector<std::uint64_t>{reads[0], reads[0], reads[0]}));
}

// Pins the exact member order and the null handling of the JSON, since the digest form is compared
// byte for byte.
TEST(ExtMappingJson, EncodersAndForms) {
  const Inspected got = inspect("hist-extent.img", 9, 13);
  ASSERT_NE(got.mapping(), nullptr) << got.error;
  const HistoricalFileMapping& m = *got.mapping();
  // Encodes the mapping through both output sinks, which must agree before the text of one is
  // examined.
  testing::expect_same_bytes_both_sinks(m);
  const std::string text = testing::json_text_of(m);
  EXPECT_NE(text.find("\"external_mode\":true,\"versions\":[{\"version_index\":"),
            std::string::npos);
  EXPECT_NE(text.find("\"runs\":[{\"logical_offset\":\"0\",\"volume_offset\":\""),
            std::string::npos);
  // Without coverage the document form leaves the member out, the digest form writes null.
  MappedVersion v = m.versions.at(0);
  // Works on a copy, so `m` keeps its coverage for the comparison of both forms further down.
  v.external_evidence.reset();
  // Only two members are set. The expected text below therefore also fixes the defaults: role
  // InodeTable, journal block 0, and null for the unset offset and length.
  RevokeObservation r;
  r.target_fs_block = "77";
  r.revoke_source_offset = "4096";
  v.observed_revokes.push_back(r);
  auto doc =
      canonical_json([&](JsonOut& o) { write_mapped_version(o, v, MappedVersionForm::Document); });
  auto dig =
      canonical_json([&](JsonOut& o) { write_mapped_version(o, v, MappedVersionForm::Digest); });
  ASSERT_TRUE(doc && dig);
  EXPECT_EQ(doc->find("external_evidence"), std::string::npos);
  const std::string null_member = ",\"external_evidence\":null";
  const auto at = dig->find(null_member);
  ASSERT_NE(at, std::string::npos);
  // Cutting the null member out of the digest form must give the document form exactly, which
  // proves that it is the only difference between them.
  EXPECT_EQ(dig->substr(0, at) + dig->substr(at + null_member.size()), *doc);
  EXPECT_NE(
      doc->find("\"role\":\"InodeTable\",\"target_fs_block\":\"77\",\"revoke_journal_block\":0,"
                "\"revoke_source_offset\":\"4096\",\"logical_offset\":null,\"length\":null}"),
      std::string::npos);
  // With coverage both forms are the same bytes.
  auto doc2 = canonical_json(
      [&](JsonOut& o) { write_mapped_version(o, m.versions[0], MappedVersionForm::Document); });
  auto dig2 = canonical_json(
      [&](JsonOut& o) { write_mapped_version(o, m.versions[0], MappedVersionForm::Digest); });
  ASSERT_TRUE(doc2 && dig2);
  EXPECT_EQ(*doc2, *dig2);
  // A copy check that failed its claim.
  CopyCheck bad;
  // The members left unset appear in the expected text with their defaults, among them the status
  // InvalidAddress and the checksum state Unverified. Changing a default in the struct changes
  // this output.
  bad.target_fs_block = "900002";
  bad.logical_offset = "0";
  bad.logical_span_bytes = "5120";
  bad.reason =
      "Invalid EXT historical metadata: historical external mapping aliases fixed or journal "
      "metadata";
  EXPECT_EQ(
      testing::json_text_of(bad),
      "{\"target_fs_block\":\"900002\",\"target_volume_offset\":null,\"target_source_offset\":"
      "null,\"journal_copy_block\":null,\"journal_copy_source_offset\":null,\"tag_checksum\":"
      "null,\"method\":\"LegacyBlockMap\",\"depth\":0,\"logical_offset\":\"0\","
      "\"logical_span_bytes\":\"5120\",\"checksum\":\"Unverified\",\"status\":"
      "\"InvalidAddress\",\"reason\":\"Invalid EXT historical metadata: historical external "
      "mapping aliases fixed or journal metadata\",\"current_allocation\":null,"
      "\"current_owners\":[],\"competing_historical_inodes\":[]}");
  // Inline mode leaves "external_mode" out.
  const Inspected inline_mode = inspect("hist-deleted.img", 8, 12);
  ASSERT_NE(inline_mode.mapping(), nullptr);
  EXPECT_EQ(testing::json_text_of(*inline_mode.mapping()).find("external_mode"), std::string::npos);
  // The ring report embeds the mapping under its own key, with the selected inode as the first
  // member.
  const std::string ring = testing::json_text_of(*inline_mode.journal->ring);
  EXPECT_NE(ring.find(",\"file_mappings\":{\"selected_inode\":12,"), std::string::npos);
}

}  // namespace
}  // namespace kld::engine::ext
