/*
 * Runs write_recovered_file against real temporary folders, with rows held in memory, a made-up
 * disk layout and a fake RAW probe. The fixture wires these into one context, and each test
 * changes a part of it, such as the candidate's evidence, the probe's verdict or the read-back
 * seam, before it writes. Results are checked twice: in the returned outcome with its exact
 * message, and in the files left in the destination. The last test feeds hand-made outcomes to the
 * tally without touching a disk.
 */
#include "engine/output/recovered_file_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/output/output_test_support.h"
#include "platform/fake_topology_test_support.h"
#include "platform/temp_dir_test_support.h"

namespace kld::engine {
namespace {

using kld::platform::testing::FakeDiskTopology;
using kld::platform::testing::TempDir;
using testing::MemoryRow;
using testing::read_text;
using testing::write_text;
using P = ExistingFilePolicy;

// 34 bytes, the number that appears in the success message and that the probe is expected to
// receive.
const std::string BYTES = "0123456789abcdef recovered content";

// The checked layout (`true`) matters: it keeps the risk text out of messages unless the
// candidate's own evidence calls for it.
RawDecode decodable(std::string note = "unpacked") {
  return RawDecode{"RAW Decodable", 64, 48, 0, true, std::move(note)};
}

// A source image on disk 2, the output folder on disk 5.
class recovered_file : public ::testing::Test {
 protected:
  // "near" shares disk 2 with the source, so it is the folder that the fence must refuse, while
  // "out" is on a disk of its own.
  recovered_file()
      : topology(*FakeDiskTopology::parse(root.path() + "/src=2;" + root.path() + "/out=5;" +
                                          root.path() + "/near=2")) {
    spec = testing::recover_from_image_on_disk_2(root.path(), topology, context);
    std::filesystem::create_directory(root / "near");
    context.probe_available = [] { return true; };
    // The fake returns whatever `verdict` holds at the time of the call, so a test can change it
    // between writes.
    context.probe = [this](std::vector<std::uint8_t> bytes) {
      probed = bytes.size();
      return verdict;
    };
    dest = root / "out";
  }

  std::expected<RecoveryOutcome, std::string> write(const MemoryRow& row, P policy = P::Smart,
                                                    const AskExistingFile& ask = {}) {
    return write_recovered_file(row.entry, dest, false, false, policy, ask, context);
  }

  // `root` must stay declared before `topology`: members are initialized in this order, and the
  // topology is built from the paths of `root`.
  TempDir root;
  FakeDiskTopology topology;
  std::shared_ptr<const SourceSpec> spec;
  RecoveryContext context;
  std::string dest;
  RawDecode verdict = decodable();
  // Empty means that the probe was not called, which differs from a call with 0 bytes.
  std::optional<std::size_t> probed;
};

// The plain path: nothing exists yet, so the file gets the requested name and no partial is left
// beside it. The source image is read again to show that it was not written to.
TEST_F(recovered_file, WritesVerifiesAndPublishes) {
  MemoryRow row("a.txt", BYTES, spec);
  auto o = write(row);
  ASSERT_TRUE(o) << o.error();
  EXPECT_TRUE(o->written);
  EXPECT_FALSE(o->renamed);
  EXPECT_EQ(o->message, dest + "/a.txt \u00b7 " + std::to_string(BYTES.size()) +
                            " bytes written and SHA-256 verified");
  EXPECT_EQ(read_text(dest + "/a.txt"), BYTES);
  EXPECT_FALSE(std::filesystem::exists(dest + "/a.txt.partial"));
  EXPECT_EQ(read_text(root / "src/disk.img"), "image");

  // No bytes: both digests are of nothing, and the file is published.
  MemoryRow empty("empty.txt", "", spec);
  o = write(empty);
  ASSERT_TRUE(o) << o.error();
  EXPECT_TRUE(o->written) << o->message;
  EXPECT_EQ(std::filesystem::file_size(dest + "/empty.txt"), 0u);
}

// The names cover a parent reference, path separators, an embedded NUL and a reserved device name.
// The NUL case needs the explicit length 3, or the string would end after "x".
TEST_F(recovered_file, HostileNamesStayInTheDestination) {
  for (const std::string& name :
       std::vector<std::string>{"..", "../escape.txt", "a/b", std::string("x\0y", 3), "con.txt"}) {
    MemoryRow row(name, BYTES, spec);
    auto o = write(row);
    ASSERT_TRUE(o) << name << ": " << o.error();
    EXPECT_TRUE(o->written) << name;
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dest))
    names.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{".._escape.txt", "_con.txt", "a_b", "recovered", "x_y"}));
  // The three entries are "src", "out" and "near"; a file that escaped through "../escape.txt"
  // would be a fourth.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()),
                          std::filesystem::directory_iterator()),
            3);
}

TEST_F(recovered_file, ShortStreamAndBrokenReadBackAreRetained) {
  MemoryRow row("short.bin", std::string(100, 'z'), spec);
  // The stream promises 100 bytes but delivers 90, so the copy stops with an error, and the 90
  // bytes stay in the partial.
  row.provider->short_by = 10;
  auto o = write(row);
  ASSERT_TRUE(o) << o.error();
  EXPECT_FALSE(o->written);
  EXPECT_FALSE(o->skipped_existing);
  EXPECT_EQ(o->message,
            "short.bin: Short read: 90/100 bytes; retained " + dest + "/short.bin.partial");
  EXPECT_EQ(read_text(dest + "/short.bin.partial"), std::string(90, 'z'));
  EXPECT_FALSE(std::filesystem::exists(dest + "/short.bin"));

  MemoryRow flipped("flip.bin", BYTES, spec);
  context.read_back_seam = [](std::uint64_t offset, std::span<std::uint8_t> chunk) {
    // Flips the lowest bit of the fourth byte, turning '3' into '2', in the buffer and not on
    // disk. That is enough for the digests to differ.
    if (offset == 0 && !chunk.empty()) chunk[3] ^= 0x01;
  };
  o = write(flipped);
  ASSERT_TRUE(o) << o.error();
  EXPECT_FALSE(o->written);
  EXPECT_EQ(o->message, "Verification failed: " + dest + "/flip.bin.partial");
  EXPECT_FALSE(std::filesystem::exists(dest + "/flip.bin"));
  EXPECT_EQ(read_text(dest + "/flip.bin.partial"), BYTES);  // the file itself is intact
}

// Each case writes the same 34 bytes as a.txt and varies the policy, the file already there and
// the validation. a_1.txt is the first free name when a.txt is taken.
TEST_F(recovered_file, ThePolicyMatrix) {
  struct Case {
    std::string what;
    P policy;
    std::string existing;  // bytes of an existing a.txt, empty for none
    std::optional<zephrin::fs::ValidationStatus> validation;
    // Used by Ask alone; other policies must not call the question at all.
    P answer;
    std::string file;  // where the recovered bytes end up ("" for nowhere)
    std::string message_start;
    std::string message_end;
    bool skipped, duplicate, renamed, overwritten;
  };
  using V = zephrin::fs::ValidationStatus;
  const std::string d = dest;
  // "overwrite valid duplicate" replaces a file that already has the same bytes: a verified
  // overwrite does not search for duplicates. With MostlyValid or no validation the overwrite
  // would keep both, so there the search runs and the item is skipped.
  const Case cases[] = {
      {"smart duplicate", P::Smart, BYTES, std::nullopt, P::Skip, "",
       "Skipped identical SHA-256: " + d + "/a.txt", "", true, true, false, false},
      {"smart other", P::Smart, "other", std::nullopt, P::Skip, "a_1.txt", d + "/a_1.txt",
       "verified", false, false, true, false},
      {"skip", P::Skip, "other", std::nullopt, P::Skip, "",
       "Skipped existing path: " + d + "/a.txt", "", true, false, false, false},
      {"skip free", P::Skip, "", std::nullopt, P::Skip, "a.txt", d + "/a.txt", "verified", false,
       false, false, false},
      {"rename", P::Rename, "other", std::nullopt, P::Skip, "a_1.txt", d + "/a_1.txt", "verified",
       false, false, true, false},
      {"overwrite valid", P::Overwrite, "other", V::Valid, P::Skip, "a.txt", d + "/a.txt",
       " \u00b7 Replaced existing output", false, false, false, true},
      {"overwrite mostly valid", P::Overwrite, "other", V::MostlyValid, P::Skip, "a_1.txt",
       d + "/a_1.txt", " \u00b7 Kept both: no positive structure verification", false, false, true,
       false},
      // Keeping both would only add a copy of the bytes already there.
      {"overwrite mostly valid duplicate", P::Overwrite, BYTES, V::MostlyValid, P::Skip, "",
       "Skipped identical SHA-256: " + d + "/a.txt", "", true, true, false, false},
      {"overwrite unvalidated duplicate", P::Overwrite, BYTES, std::nullopt, P::Skip, "",
       "Skipped identical SHA-256: " + d + "/a.txt", "", true, true, false, false},
      {"overwrite valid duplicate", P::Overwrite, BYTES, V::Valid, P::Skip, "a.txt", d + "/a.txt",
       " \u00b7 Replaced existing output", false, false, false, true},
      {"ask keep both", P::Ask, "other", std::nullopt, P::Rename, "a_1.txt", d + "/a_1.txt",
       "verified", false, false, true, false},
      {"ask skip", P::Ask, "other", std::nullopt, P::Skip, "",
       "Skipped existing path: " + d + "/a.txt", "", true, false, false, false},
      {"ask free", P::Ask, "", std::nullopt, P::Overwrite, "a.txt", d + "/a.txt", "verified", false,
       false, false, false},
  };
  for (const auto& c : cases) {
    // Every case starts with an empty folder; a copy left by an earlier case would be found as a
    // duplicate or would shift the free name.
    std::filesystem::remove_all(dest);
    std::filesystem::create_directory(dest);
    if (!c.existing.empty()) write_text(dest + "/a.txt", c.existing);
    MemoryRow row("a.txt", BYTES, spec);
    // The candidate is copied, changed and set again, so the row hands out the altered evidence
    // together with the same bytes.
    auto cand = row.entry.candidate;
    if (c.validation)
      cand.evidence.content.validation = zephrin::fs::ValidationResult{*c.validation, {}};
    row.set(cand, BYTES, spec);
    int asked = 0;
    auto o = write(row, c.policy, [&](const std::string&) {
      ++asked;
      return c.answer;
    });
    ASSERT_TRUE(o) << c.what << ": " << o.error();
    // The question is put once, and only when a.txt exists: "ask free" expects 0 calls even though
    // its answer is Overwrite.
    EXPECT_EQ(asked, c.policy == P::Ask && !c.existing.empty() ? 1 : 0) << c.what;
    EXPECT_TRUE(o->message.starts_with(c.message_start)) << c.what << ": " << o->message;
    EXPECT_TRUE(o->message.ends_with(c.message_end)) << c.what << ": " << o->message;
    EXPECT_EQ(o->skipped_existing, c.skipped) << c.what;
    EXPECT_EQ(o->duplicate, c.duplicate) << c.what;
    EXPECT_EQ(o->renamed, c.renamed) << c.what;
    EXPECT_EQ(o->overwritten, c.overwritten) << c.what;
    EXPECT_EQ(o->written, !c.file.empty()) << c.what;
    if (!c.file.empty()) {
      EXPECT_EQ(read_text(dest + "/" + c.file), BYTES) << c.what;
    }
    // Whatever the policy, an existing file keeps its bytes unless the case expects it to be
    // overwritten.
    if (!c.existing.empty() && !c.overwritten) {
      EXPECT_EQ(read_text(dest + "/a.txt"), c.existing) << c.what;
    }
  }
}

// Recovering the same file again with overwrite, when it could not replace
// the first time: the copy it kept is found, and no third one is written.
TEST_F(recovered_file, AnOverwriteThatKeepsBothFindsTheCopyItKeptBefore) {
  // The first write finds "other" under a.txt, may not replace it without a validation and ends as
  // a_1.txt. The second finds the same bytes in a_1.txt and stops before it stages anything.
  write_text(dest + "/a.txt", "other");
  MemoryRow row("a.txt", BYTES, spec);
  auto first = write(row, P::Overwrite);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->written);
  EXPECT_EQ(read_text(dest + "/a_1.txt"), BYTES);
  auto again = write(row, P::Overwrite);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->skipped_existing);
  EXPECT_TRUE(again->duplicate);
  EXPECT_EQ(again->message, "Skipped identical SHA-256: " + dest + "/a_1.txt");
  EXPECT_FALSE(std::filesystem::exists(dest + "/a_2.txt"));
  EXPECT_FALSE(std::filesystem::exists(dest + "/a_2.txt.partial"));
  EXPECT_EQ(read_text(dest + "/a.txt"), "other");
}

TEST_F(recovered_file, AReplacementOfAChangedFileIsRefused) {
  write_text(dest + "/a.txt", "other");
  MemoryRow row("a.txt", BYTES, spec);
  auto cand = row.entry.candidate;
  // Only a Valid structure lets the overwrite aim at a.txt itself; otherwise the write would keep
  // both and the change of time would not matter.
  cand.evidence.content.validation =
      zephrin::fs::ValidationResult{zephrin::fs::ValidationStatus::Valid, {}};
  row.set(cand, BYTES, spec);
  // The existing file's last-write time changes while the partial is read back.
  const std::string touch = "touch -d '2001-02-03 04:05:06' '" + dest + "/a.txt'";
  // The seam is a convenient moment: the existing file has been recorded at staging, but not yet
  // replaced. ASSERT_EQ leaves just the lambda when it fails, not the test.
  context.read_back_seam = [&](std::uint64_t, std::span<std::uint8_t>) {
    ASSERT_EQ(std::system(touch.c_str()), 0);
  };
  auto o = write(row, P::Overwrite);
  ASSERT_FALSE(o);
  // The bytes of a.txt are the same as before; the new time alone is enough to refuse. The
  // recovered content stays under the staged name a_1.txt.partial.
  EXPECT_EQ(o.error(), "Existing destination changed; verified partial retained");
  EXPECT_EQ(read_text(dest + "/a.txt"), "other");
  EXPECT_EQ(read_text(dest + "/a_1.txt.partial"), BYTES);
}

// The verdict and the extents are varied separately: "sparse" has a good verdict but a read risk
// and stays a partial, while "failed" has sound extents but a bad verdict. "no tool" gets the risk
// text from the unverified result, whose layout was not checked, not from the extents.
TEST_F(recovered_file, RawFilesAreProbedFromTheBytesReadBack) {
  struct Case {
    std::string what;
    bool available;
    RawDecode verdict;
    bool sparse;
    bool written;
    std::string message_end;
  };
  const Case cases[] = {
      {"decodable", true, decodable(), false, true,
       "; RAW Decodable (64 x 48). Original length/identity not established."},
      {"sparse", true, decodable(), true, false,
       "; RAW Decodable \u2014 unpacked; layout/read risk remains; existing files unchanged"},
      {"failed", true, RawDecode{"RAW Decode failed", 0, 0, 0, true, "bad"}, false, false,
       "; RAW Decode failed \u2014 bad; existing files unchanged"},
      {"no tool", false, decodable(), false, false,
       "; RAW Unverified \u2014 Decoder unavailable, input exceeds 256 MiB or memory limit "
       "reached; layout/read risk remains; existing files unchanged"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dest);
    std::filesystem::create_directory(dest);
    verdict = c.verdict;
    // Cleared for each case, or the count from an earlier probe would hide that "no tool" made no
    // call.
    probed.reset();
    context.probe_available = [&] { return c.available; };
    MemoryRow row("IMG_1.DNG", BYTES, spec);
    auto cand = row.entry.candidate;
    cand.evidence.extents.sparse = c.sparse;
    row.set(cand, BYTES, spec);
    auto o = write(row);
    ASSERT_TRUE(o) << c.what << ": " << o.error();
    EXPECT_EQ(o->written, c.written) << c.what;
    EXPECT_TRUE(o->message.ends_with(c.message_end)) << c.what << ": " << o->message;
    ASSERT_TRUE(o->raw) << c.what;
    // The probe must see all 34 bytes read back, or must not be called when it is unavailable.
    EXPECT_EQ(probed, c.available ? std::optional<std::size_t>(BYTES.size()) : std::nullopt)
        << c.what;
    EXPECT_EQ(std::filesystem::exists(dest + "/IMG_1.DNG"), c.written) << c.what;
    EXPECT_EQ(std::filesystem::exists(dest + "/IMG_1.DNG.partial"), !c.written) << c.what;
  }
}

// The same row and folder are tried twice, and only the acknowledgement of the shared disk
// differs.
TEST_F(recovered_file, FencedOffTheSourceDisk) {
  MemoryRow row("a.txt", BYTES, spec);
  const std::string near = root / "near";
  auto o = write_recovered_file(row.entry, near, false, false, P::Smart, {}, context);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(),
            "Destination overlaps the source physical disk. Select another disk or explicitly "
            "acknowledge the overwrite risk.");
  // The refusal has to come before anything is created, so not even a partial may be left in the
  // folder.
  EXPECT_TRUE(std::filesystem::is_empty(near));
  o = write_recovered_file(row.entry, near, false, /*allow_same_disk=*/true, P::Smart, {}, context);
  ASSERT_TRUE(o) << o.error();
  EXPECT_TRUE(o->written);
}

// Five kinds of outcome are added 30 times each. The 60 partials are the failed and the unverified
// RAW files together, and the JPEG outputs count as overwritten but not under `written`.
TEST_F(recovered_file, Tallies) {
  RecoverySummary s;
  RecoveryOutcome written;
  written.written = true;
  written.raw = decodable();
  RecoveryOutcome renamed_partial;
  renamed_partial.renamed = true;
  renamed_partial.raw = RawDecode{"RAW Decode failed", 0, 0, 0, false, ""};
  RecoveryOutcome uncertain;
  uncertain.raw = raw_unverified_result("x");
  RecoveryOutcome duplicate;
  duplicate.skipped_existing = true;
  duplicate.duplicate = true;
  RecoveryOutcome jpeg;
  jpeg.written = true;
  jpeg.overwritten = true;
  for (int i = 0; i < 30; ++i) {
    tally_raw_decode_status(s, written, false);
    tally_raw_decode_status(s, renamed_partial, false);
    tally_raw_decode_status(s, uncertain, false);
    tally_raw_decode_status(s, duplicate, false);
    tally_raw_decode_status(s, jpeg, true);
  }
  EXPECT_EQ(s.written, 30u);
  EXPECT_EQ(s.raw_decodable, 30u);
  EXPECT_EQ(s.partial, 60u);
  EXPECT_EQ(s.renamed, 30u);
  EXPECT_EQ(s.raw_decode_failed, 30u);
  EXPECT_EQ(s.raw_uncertain, 30u);
  EXPECT_EQ(s.skipped_existing, 30u);
  EXPECT_EQ(s.duplicates, 30u);
  EXPECT_EQ(s.jpeg_written, 30u);
  EXPECT_EQ(s.overwritten, 30u);
  // 150 outcomes were tallied, but the list of messages stops at 100 while the counters above are
  // complete.
  EXPECT_EQ(s.messages.size(), MAX_SUMMARY_MESSAGES);
}

}  // namespace
}  // namespace kld::engine
