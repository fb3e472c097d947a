#include "engine/scan/deep_plan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "zephrin/carve/signature.h"

namespace kld::engine {
namespace {

constexpr std::uint64_t MiB = 1'048'576;

// A file system whose allocation map reports the given free extents, or
// fails to read them.
class ListedFreeSpace final : public zephrin::fs::FileSystem {
 public:
  explicit ListedFreeSpace(std::optional<std::vector<Extent>> free, bool has_map = true)
      : free_(std::move(free)), has_map_(has_map) {}
  std::uint32_t cluster_size() const override { return 512; }
  std::uint64_t size_bytes() const override { return 0; }
  bool has_allocation_map() const override { return has_map_; }
  std::uint64_t data_offset() const override { return 0; }
  std::optional<zephrin::fs::DirectoryOwnerScan> scan_directory_owners(
      std::uint64_t, const zephrin::fs::StopPredicate&) const override {
    return std::nullopt;
  }
  std::optional<zephrin::fs::OwnerQuery> scan_record_owners(
      const std::vector<Extent>&, const zephrin::fs::FileSystemObjectId&, std::uint64_t,
      const zephrin::fs::StopPredicate&, const zephrin::fs::StopPredicate&) const override {
    return std::nullopt;
  }
  zephrin::fs::FsResult<std::vector<Extent>> free_extents() const override {
    if (!free_) return std::unexpected(zephrin::fs::FsError::unsupported("bitmap unreadable"));
    return *free_;
  }
  zephrin::fs::ClusterUsage cluster_usage(std::uint64_t, std::uint64_t) const override {
    return {};
  }
  zephrin::fs::FsResult<std::optional<std::vector<Extent>>> slack_extents() const override {
    return std::optional<std::vector<Extent>>{};
  }

 private:
  std::optional<std::vector<Extent>> free_;
  bool has_map_;
};

std::vector<std::uint64_t> bytes_of(const DeepPlan& plan) { return window_sizes(plan); }

TEST(DeepPlanWindows, CutsScopesIntoBoundedWindows) {
  struct Case {
    const char* name;
    std::vector<Extent> ranges;
    std::uint64_t budget;
    std::vector<std::uint64_t> bytes;
    std::vector<std::size_t> pieces;
  };
  std::vector<Extent> one_byte_ranges;
  for (std::uint64_t i = 0; i < 20'000; ++i) one_byte_ranges.push_back({i * 2, 1});
  const std::vector<Case> cases = {
      {"200 MiB at 64 MiB",
       {{0, 200 * MiB}},
       64 * MiB,
       {64 * MiB, 64 * MiB, 64 * MiB, 8 * MiB},
       {1, 1, 1, 1}},
      {"exactly one window", {{4096, 64 * MiB}}, 64 * MiB, {64 * MiB}, {1}},
      {"20,000 one-byte ranges", one_byte_ranges, 64 * MiB, {16'384, 3'616}, {16'384, 3'616}},
      {"a range split across windows", {{0, 10}, {100, 10}, {200, 3}}, 8, {8, 8, 7}, {1, 2, 2}},
      {"empty scope", {}, 8, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeepPlan plan;
    ASSERT_TRUE(split_into_windows({DeepScope::FreeSpace, c.ranges}, c.budget, plan));
    EXPECT_EQ(bytes_of(plan), c.bytes);
    std::vector<std::size_t> pieces;
    std::uint64_t total = 0;
    for (const auto& w : plan.windows) {
      pieces.push_back(w.piece_count);
      total += w.bytes;
      std::uint64_t sum = 0;
      for (const auto& p : plan.pieces_of(w)) sum += p.length;
      EXPECT_EQ(sum, w.bytes);
    }
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(plan.total, total);
  }
  // The pieces of a split range continue where the previous window stopped.
  DeepPlan plan;
  ASSERT_TRUE(split_into_windows({DeepScope::FreeSpace, {{0, 10}, {100, 10}}}, 8, plan));
  const std::vector<Extent> second(plan.pieces_of(plan.windows[1]).begin(),
                                   plan.pieces_of(plan.windows[1]).end());
  EXPECT_EQ(second, (std::vector<Extent>{{8, 2}, {100, 6}}));
}

TEST(DeepPlanWindows, AWindowNeverHoldsTwoScopes) {
  DeepPlan plan;
  ASSERT_TRUE(split_into_windows({DeepScope::FreeSpace, {{0, 5}}}, 16, plan));
  ASSERT_TRUE(split_into_windows({DeepScope::RemainingSpace, {{5, 5}}}, 16, plan));
  ASSERT_EQ(plan.windows.size(), 2u);
  EXPECT_EQ(plan.windows[0].scope, DeepScope::FreeSpace);
  EXPECT_EQ(plan.windows[1].scope, DeepScope::RemainingSpace);
  EXPECT_EQ(plan.total, 10u);
}

TEST(DeepPlanWindows, TheMillionthWindowFails) {
  // Budget 1: every byte is a window.
  DeepPlan fits;
  ASSERT_TRUE(split_into_windows({DeepScope::WholeVolume, {{0, 999'999}}}, 1, fits));
  EXPECT_EQ(fits.windows.size(), 999'999u);
  // The millionth window fails whether it is full or the partial last one.
  DeepPlan full;
  auto r = split_into_windows({DeepScope::WholeVolume, {{0, 1'000'000}}}, 1, full);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Scan plan exceeds window safety budget");
  DeepPlan partial_last;
  ASSERT_TRUE(split_into_windows({DeepScope::FreeSpace, {{0, 999'999 * 2}}}, 2, partial_last));
  r = split_into_windows({DeepScope::RemainingSpace, {{5'000'000, 1}}}, 2, partial_last);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WINDOW_BUDGET_EXCEEDED);
  DeepPlan zero;
  EXPECT_FALSE(split_into_windows({DeepScope::WholeVolume, {{0, 1}}}, 0, zero));
}

TEST(DeepPlanScopes, ModeAndAllocationMapChooseTheRanges) {
  using M = ScanModeCode;
  struct Case {
    const char* name;
    M mode;
    std::optional<std::vector<Extent>> free;
    bool has_map;
    std::vector<DeepRegions> want;
  };
  const std::uint64_t len = 1000;
  const std::vector<Extent> overlapping = {{150, 150}, {100, 100}, {1000, 5}, {600, 0}, {900, 500}};
  const std::vector<Case> cases = {
      {"standard merges, clips and drops",
       M::Standard,
       overlapping,
       true,
       {{DeepScope::FreeSpace, {{100, 200}, {900, 100}}}}},
      {"touching extents merge",
       M::Standard,
       std::vector<Extent>{{0, 10}, {10, 5}},
       true,
       {{DeepScope::FreeSpace, {{0, 15}}}}},
      {"smart adds the gaps",
       M::Smart,
       overlapping,
       true,
       {{DeepScope::FreeSpace, {{100, 200}, {900, 100}}},
        {DeepScope::RemainingSpace, {{0, 100}, {300, 600}}}}},
      {"smart without free extents",
       M::Smart,
       std::vector<Extent>{},
       true,
       {{DeepScope::FreeSpace, {}}, {DeepScope::RemainingSpace, {{0, len}}}}},
      {"smart on a volume that is all free",
       M::Smart,
       std::vector<Extent>{{0, len}},
       true,
       {{DeepScope::FreeSpace, {{0, len}}}, {DeepScope::RemainingSpace, {}}}},
      {"standard without free extents",
       M::Standard,
       std::vector<Extent>{},
       true,
       {{DeepScope::FreeSpace, {}}}},
      {"standard without an allocation map",
       M::Standard,
       std::nullopt,
       false,
       {{DeepScope::WholeVolume, {{0, len}}}}},
      {"deep ignores the map", M::Deep, overlapping, true, {{DeepScope::WholeVolume, {{0, len}}}}},
      {"very-deep ignores the map",
       M::VeryDeep,
       overlapping,
       true,
       {{DeepScope::WholeVolume, {{0, len}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListedFreeSpace fs(c.free, c.has_map);
    auto r = build_deep_plan(c.mode, &fs, len);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want);
  }
  ListedFreeSpace failing(std::nullopt, true);
  auto r = build_deep_plan(M::Smart, &failing, len);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), zephrin::fs::FsError::unsupported("bitmap unreadable").message());
  // Without any file system the whole volume is carved.
  auto raw = build_deep_plan(M::Standard, nullptr, len);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (std::vector<DeepRegions>{{DeepScope::WholeVolume, {{0, len}}}}));
}

TEST(DeepPlanScopes, LabelsAreTheProgressTexts) {
  EXPECT_EQ(deep_scope_label(DeepScope::FreeSpace), "free space");
  EXPECT_EQ(deep_scope_label(DeepScope::RemainingSpace), "remaining space");
  EXPECT_EQ(deep_scope_label(DeepScope::WholeVolume), "whole volume");
}

zephrin::carve::SignatureIndex selection_of(const ScanSettings& s) {
  auto r = select_scan_signatures(s);
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(*r) : zephrin::carve::SignatureIndex{};
}

std::string run_oracle(ScanModeCode mode, const ScanSettings& settings, const DeepPlan& plan,
                       std::uint64_t volume_len, std::uint64_t step,
                       const zephrin::carve::SignatureIndex& selection) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kld-deep-digest-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto json = write_signature_set_json(selection);
  EXPECT_TRUE(json);
  std::ofstream(dir / "selection.json", std::ios::binary) << *json;
  {
    std::ofstream in(dir / "input.txt");
    in << "mode " << static_cast<std::uint32_t>(mode) << "\nprofile "
       << settings.performance_profile << "\nvolume " << volume_len << "\nstep " << step
       << "\njson " << (dir / "selection.json").string() << "\n";
    for (const auto& w : plan.windows) {
      in << "window " << static_cast<int>(w.scope);
      for (const auto& p : plan.pieces_of(w)) in << " " << p.offset << " " << p.length;
      in << "\n";
    }
  }
  const std::string cmd =
      std::string("python3 ") + KLD_DEEP_DIGEST_ORACLE + " " + (dir / "input.txt").string();
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return {};
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  const int status = ::pclose(pipe);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << out;
  // The oracle closes with "end": a cut-short answer is no answer.
  EXPECT_TRUE(out.ends_with("\nend\n")) << out;
  return out.substr(0, out.find('\n'));
}

TEST(DeepPlanDigest, EqualsAnIndependentRebuild) {
  struct Case {
    const char* name;
    ScanModeCode mode;
    std::vector<std::string> formats;
    std::string profile;
    std::uint64_t step;
  };
  const std::vector<Case> cases = {
      {"default set, standard", ScanModeCode::Standard, {}, "balanced", 512},
      {"two formats, very deep", ScanModeCode::VeryDeep, {"png", "jpeg"}, "gentle", 1},
      {"family alias, smart", ScanModeCode::Smart, {"tiff", "pdf"}, "fast", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanSettings s = default_scan_settings();
    s.formats = c.formats;
    s.performance_profile = c.profile;
    const auto selection = selection_of(s);
    DeepPlan plan;
    ASSERT_TRUE(split_into_windows({DeepScope::FreeSpace, {{0, 10}, {4096, 70}}}, 32, plan));
    ASSERT_TRUE(split_into_windows({DeepScope::RemainingSpace, {{10, 4086}}}, 32, plan));
    auto digest = deep_plan_digest(c.mode, s, plan, 1 << 20, c.step, selection);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(digest->size(), 64u);
    EXPECT_EQ(*digest, run_oracle(c.mode, s, plan, 1 << 20, c.step, selection));
  }
}

TEST(DeepPlanDigest, EveryInputChangesTheIdentity) {
  ScanSettings s = default_scan_settings();
  const auto selection = selection_of(s);
  DeepPlan plan;
  ASSERT_TRUE(split_into_windows({DeepScope::WholeVolume, {{0, 100}}}, 64, plan));
  const auto base = deep_plan_digest(ScanModeCode::Deep, s, plan, 100, 512, selection);
  ASSERT_TRUE(base);

  ScanSettings gentle = s;
  gentle.performance_profile = "gentle";
  ScanSettings formats = s;
  formats.formats = {"jpeg"};
  DeepPlan other_scope = plan;
  other_scope.windows[0].scope = DeepScope::FreeSpace;
  DeepPlan moved = plan;
  moved.pieces[0].offset = 1;
  const std::vector<std::pair<const char*, std::expected<std::string, std::string>>> changed = {
      {"profile text", deep_plan_digest(ScanModeCode::Deep, gentle, plan, 100, 512, selection)},
      {"formats", deep_plan_digest(ScanModeCode::Deep, s, plan, 100, 512, selection_of(formats))},
      {"mode", deep_plan_digest(ScanModeCode::VeryDeep, s, plan, 100, 512, selection)},
      {"volume length", deep_plan_digest(ScanModeCode::Deep, s, plan, 101, 512, selection)},
      {"step", deep_plan_digest(ScanModeCode::Deep, s, plan, 100, 1, selection)},
      {"scope", deep_plan_digest(ScanModeCode::Deep, s, other_scope, 100, 512, selection)},
      {"piece", deep_plan_digest(ScanModeCode::Deep, s, moved, 100, 512, selection)},
  };
  for (const auto& [name, digest] : changed) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(digest);
    EXPECT_NE(*digest, *base);
  }
  for (auto mode : {ScanModeCode::ExtWholeImage, ScanModeCode::ExtPartition}) {
    auto ext = deep_plan_digest(mode, s, plan, 100, 512, selection);
    ASSERT_FALSE(ext);
    EXPECT_EQ(ext.error(), "EXT metadata scan has no carving checkpoint");
  }
  EXPECT_EQ(deep_plan_id("", 1048576, "Partition 1", *base), "1048576:Partition 1:" + *base);
  EXPECT_EQ(deep_plan_id("ewf-v6-" + std::string(64, 'a') + ":", 0, "Volume", *base),
            "ewf-v6-" + std::string(64, 'a') + ":0:Volume:" + *base);
}

TEST(DeepPlanDigest, SignatureJsonNamesEveryField) {
  ScanSettings s = default_scan_settings();
  s.formats = {"png"};
  auto json = write_signature_set_json(selection_of(s));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->front(), '[');
  EXPECT_NE(json->find("\"id\":\"png\""), std::string::npos);
  EXPECT_NE(json->find("\"headers\":[{\"offset\":0,\"bytes\":[137,80,78,71"), std::string::npos);
  EXPECT_NE(json->find("\"assembler\":\"png\""), std::string::npos);
  auto empty = write_signature_set_json(zephrin::carve::SignatureIndex{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "[]");
}

}  // namespace
}  // namespace kld::engine
