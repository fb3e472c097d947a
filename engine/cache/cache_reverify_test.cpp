// Re-verification of a saved session's source on copies of the reopen
// fixture changed by dd and sfdisk --move-data (mtime restored by touch -r
// where the test says so), with mmls and the first and last MiB's sha256sum
// as the oracles that the edit spared what the fingerprint covers.
#include "engine/cache/cache_reverify.h"

#include <gtest/gtest.h>

#include "engine/cache/cache_reopen_test_support.h"
#include "engine/source_records/source_records_test_support.h"
#include "engine/sources/sampled_identity.h"

namespace kld::engine {
namespace {

using namespace testing;

const std::string& image() { return reopen_image(); }
const SavedScan& saved() { return saved_reopen_scan(); }

// Runs check_reopened_source with the given spec, reservation and version, but with the entry
// count and entries of the saved scan, so a case varies just what it names. The result is text:
// "ok" on a pass, otherwise the refusal, which lets one table compare both.
std::string reopen(const SourceSpec& spec, const DiskSet& reserved, std::uint32_t version = 1,
                   ScanControlPtr control = ScanControl::create()) {
  const ReopenedCache cache{version, spec, saved().entries.size(), pass_over(saved().entries)};
  return outcome(check_reopened_source(cache, reserved, control, session_probes()));
}

// Hashes the first and the last 1048576 bytes separately, giving two sha256sum lines. A failed
// command yields an empty string, and two empty strings compare equal, so a caller comparing
// digests must also assert that one of them is not empty.
std::string edge_digests(const std::string& path) {
  return command_output("head -c 1048576 " + shell_quote(path) + " | sha256sum; tail -c 1048576 " +
                        shell_quote(path) + " | sha256sum")
      .value_or("");
}

// The saved rows, pointing at `spec`.
store::CandidateEntry row_on(const std::string& label, const SourceSpec& spec) {
  // The saved rows are shared between tests, so the match is copied and the copy gets its own
  // SourceSpec. The label has to be one the saved scan produced.
  for (const store::CandidateEntry& row : saved().rows) {
    if (row.label != label) continue;
    store::CandidateEntry copy = row;
    copy.spec = std::make_shared<const SourceSpec>(spec);
    return copy;
  }
  // ASSERT macros can't be used in a function that returns a value, so a missing label is recorded
  // as a nonfatal failure and an empty entry goes back to the caller.
  ADD_FAILURE() << "no row on " << label;
  return {};
}

// Each case departs from the accepted call in one respect, so the expected text can be put down to
// that respect. The version 7 and 8 cases carry the right reservation, which shows that the
// version alone refuses them.
TEST(Reverify, ReopenRefusals) {
  const SourceSpec& spec = saved().spec;
  ASSERT_TRUE(spec.disks);
  const DiskSet disks = *spec.disks;
  DiskSet more = disks;
  // One past the last saved disk gives a number the scan did not use: with {5} saved, the superset
  // is {5, 6} and the other disk is {6}.
  more.push_back(disks.back() + 1);
  // The stop is requested before the check starts, so the cancelled case depends on no timing.
  auto cancelled = ScanControl::create();
  cancelled->request_stop();
  struct Case {
    const char* name;
    std::uint32_t version;
    DiskSet reserved;
    ScanControlPtr control;
    std::string expected;
  };
  const Case cases[] = {
      {"unchanged", 1, disks, ScanControl::create(), "ok"},
      {"journal session", 8, disks, ScanControl::create(),
       "USN verified session requires explicit guarded reconnect"},
      {"journal archive", 7, disks, ScanControl::create(),
       "USN historical archive; start a fresh scan to access content"},
      {"no reservation", 1, {}, ScanControl::create(), MISSING_DISK_RESERVATION},
      {"a superset", 1, more, ScanControl::create(),
       "Source disk identity changed or cannot be verified"},
      {"another disk",
       1,
       {disks.back() + 1},
       ScanControl::create(),
       "Source disk identity changed or cannot be verified"},
      {"cancelled", 1, disks, cancelled, "Source verification cancelled"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reopen(spec, c.reserved, c.version, c.control), c.expected) << c.name;
}

// The same byte is changed twice, once with the new mtime left in place and once with the old one
// put back. The first is refused as a changed image, the second by the fingerprint, so the two
// texts show which check caught the edit.
TEST(Reverify, EditedImageIsRefusedBeforeAnyEntry) {
  ScratchDir dir;
  const std::string copy = dir / "reopen.img";
  const std::string size = std::to_string(std::filesystem::file_size(image()));
  struct Case {
    const char* name;
    std::string edit;
    bool restore_mtime;
    std::string reopened;
    std::string row;  // reverify of a row of the first partition
  };
  // A shell expression, worked out by the bash that runs the edit: for a 10485760-byte image it
  // gives offset 10481664, inside the last MiB. In the edits, conv=notrunc keeps dd from cutting
  // the file at that offset, which would change the length as well.
  const std::string last_mib = "$(( " + size + " - 4096 ))";
  const Case cases[] = {
      {"one byte in the last MiB", "printf 'x' | dd of=C bs=1 seek=" + last_mib + " conv=notrunc",
       false, "Source image changed. Start a new scan.", "ok"},
      {"the same, mtime restored", "printf 'x' | dd of=C bs=1 seek=" + last_mib + " conv=notrunc",
       true, "Source fingerprint changed; rescan before using these results.",
       "Source fingerprint changed. Rescan first."},
  };
  for (const Case& c : cases) {
    // Each case starts from a new copy, so edits don't add up. With -p the copy keeps the
    // fixture's mtime, and a later difference comes from the edit.
    ASSERT_TRUE(run("cp -p " + shell_quote(image()) + " " + shell_quote(copy)));
    // Just the path changes; length, mtime, disks and fingerprint stay as saved and are what the
    // copy is held against.
    SourceSpec spec = saved().spec;
    spec.path = copy;
    std::string edit = c.edit;
    // The first "C " is the placeholder in "of=C bs=1"; the blank after it belongs to the match,
    // but one character is replaced, so the blank stays between the quoted path and bs.
    edit.replace(edit.find("C "), 1, shell_quote(copy));
    ASSERT_TRUE(run("bash -c " + shell_quote(edit))) << edit;
    if (c.restore_mtime) {
      ASSERT_TRUE(run("touch -r " + shell_quote(image()) + " " + shell_quote(copy)));
    }
    EXPECT_EQ(reopen(spec, *spec.disks), c.reopened) << c.name;
    if (c.restore_mtime) {
      EXPECT_EQ(outcome(reverify_cached_source(row_on("Partition 1", spec), ScanControl::create(),
                                               session_probes())),
                c.row)
          << c.name;
    }
  }
}

// Moves partition 5 while the mtime and both edge digests stay equal, so neither can give the
// change away and the partition lookup itself has to notice it. A partition that stayed put must
// still be readable.
TEST(Reverify, MovedLogicalPartitionIsNoLongerPresent) {
  ScratchDir dir;
  const std::string copy = dir / "reopen.img";
  ASSERT_TRUE(run("cp -p " + shell_quote(image()) + " " + shell_quote(copy)));
  // The new start is sector 73728, which is 36 MiB at 512 bytes a sector. --move-data carries the
  // contents along, so the partition differs in place and not in data.
  ASSERT_TRUE(run("echo '73728,' | sfdisk -q --no-reread --move-data -N 5 " + shell_quote(copy)));
  ASSERT_TRUE(run("touch -r " + shell_quote(image()) + " " + shell_quote(copy)));
  // The fingerprint's bytes are as they were; mmls sees the partition moved.
  ASSERT_EQ(edge_digests(copy), edge_digests(image()));
  // Guards the comparison above, which would also hold if both commands had failed.
  ASSERT_FALSE(edge_digests(copy).empty());
  // Adding 0 in awk turns the zero-padded start column into a plain number, so it can be compared
  // with "73728".
  auto moved =
      command_output("mmls " + shell_quote(copy) + " | awk '$2 == \"001:000\" { print $3 + 0 }'");
  ASSERT_TRUE(moved);
  ASSERT_EQ(*moved, "73728");

  SourceSpec spec = saved().spec;
  spec.path = copy;
  // Reopening looks at the saved entries as a whole, so one moved partition refuses the session,
  // whereas the row checks below judge one partition at a time.
  EXPECT_EQ(reopen(spec, *spec.disks), CACHED_PARTITION_GONE);

  const ScanControlPtr control = ScanControl::create();
  EXPECT_EQ(outcome(reverify_cached_source(row_on("Partition 5", spec), control, session_probes())),
            PARTITION_GONE);
  // The first partition is still where mmls says it is.
  auto first = reverify_cached_source(row_on("Partition 1", spec), control, session_probes());
  ASSERT_TRUE(first) << first.error();
  // The reader's length must be the partition's, not the image's; mmls gives it in sectors, hence
  // the factor 512.
  auto length =
      command_output("mmls " + shell_quote(copy) + " | awk '$2 == \"000:000\" { print $5 * 512 }'");
  ASSERT_TRUE(length);
  EXPECT_EQ(std::to_string((*first)->len()), *length);
}

// A row is identified by the fingerprint, by samples when there is no fingerprint, and refused
// when it has neither. Missing and differing disks get the same refusal.
TEST(Reverify, RowIdentityByFingerprintSamplesOrNothing) {
  const SourceSpec& spec = saved().spec;
  ASSERT_TRUE(spec.fingerprint);
  SourceSpec sampled = spec;
  // With the fingerprint still set, the samples case could pass without its samples being looked
  // at.
  sampled.fingerprint.reset();
  {
    // The samples are taken from the unchanged image, and the block ends the reader's life before
    // the cases open the image again.
    auto reader = open_source_reader(spec);
    ASSERT_TRUE(reader);
    auto samples = capture_sampled_identity(**reader);
    ASSERT_TRUE(samples) << samples.error();
    sampled.sampled_identity = *samples;
  }
  SourceSpec neither = sampled;
  neither.sampled_identity.reset();
  SourceSpec no_disks = spec;
  no_disks.disks.reset();
  SourceSpec other_disks = spec;
  other_disks.disks = DiskSet{spec.disks->back() + 1};
  auto cancelled = ScanControl::create();
  cancelled->request_stop();
  struct Case {
    const char* name;
    // Refers to the specs declared above, which outlive the table.
    const SourceSpec& spec;
    std::string label;
    ScanControlPtr control;
    std::string expected;
  };
  const std::string disk_text = "Source disk identity changed or cannot be verified. Rescan first.";
  const Case cases[] = {
      {"fingerprint", spec, "Partition 2", ScanControl::create(), "ok"},
      {"samples", sampled, "Partition 5", ScanControl::create(), "ok"},
      {"neither", neither, "Partition 1", ScanControl::create(),
       "Source identity unavailable. A new scan is required."},
      {"no disks", no_disks, "Partition 1", ScanControl::create(), disk_text},
      {"other disks", other_disks, "Partition 1", ScanControl::create(), disk_text},
      {"cancelled", spec, "Partition 1", cancelled, "Source verification cancelled"},
  };
  for (const Case& c : cases) {
    auto reader = reverify_cached_source(row_on(c.label, c.spec), c.control, session_probes());
    EXPECT_EQ(outcome(reader), c.expected) << c.name;
  }
}

// Checks that a reservation with a disk too few or too many is refused with the text of its own
// kind, and that the exact set gets past that check.
TEST(Reverify, ReservationMustEqualTheBackingDisks) {
  // Valid descriptors of every kind on backing disks {3, 7} (the Split RAW
  // set on {3, 7, 9}, the virtual partition's parent on {3}); the images are
  // not there, so a reservation that passes fails later, on opening.
  const auto with = [](auto descriptor, auto member) {
    // Path, size, disks and fingerprint are taken from the descriptor itself, so spec and
    // descriptor agree and the reservation is the sole thing left to refuse. The member pointer
    // picks the field to set. Split and virtual descriptors keep these values under other names
    // and are built separately below.
    SourceSpec s = image_spec(descriptor.path, descriptor.logical_fingerprint.size,
                              descriptor.backing.stamp.disks, descriptor.logical_fingerprint);
    s.*member = std::make_shared<const decltype(descriptor)>(descriptor);
    return s;
  };
  const SplitDescriptor split = valid_split();
  SourceSpec split_spec =
      image_spec(split.first, split.logical_size, split.physical_disks, split.logical_fingerprint);
  split_spec.split = std::make_shared<const SplitDescriptor>(split);
  SourceSpec virtual_spec = spec_for(valid_virtual());
  // With one disk, dropping a disk leaves an empty set, which the loop skips. This variant on {1,
  // 2} gives the virtual kind a nonempty set that is too small, {1}.
  SourceSpec two_disk_virtual = virtual_spec;
  {
    VirtualDescriptor d = valid_virtual();
    d.disks = {1, 2};
    two_disk_virtual = spec_for(d);
  }
  struct Case {
    const char* name;
    SourceSpec spec;
    DiskSet exact;
    std::string refusal;
  };
  const Case cases[] = {
      {"E01",
       with(valid_ewf(), &SourceSpec::ewf),
       {3, 7},
       "E01 physical disk reservation does not cover the exact backing set"},
      {"VMDK",
       with(valid_vmdk(), &SourceSpec::vmdk),
       {3, 7},
       "VMDK physical disk reservation does not cover the exact backing set"},
      {"VHDX",
       with(valid_vhdx(), &SourceSpec::vhdx),
       {3, 7},
       "VHDX physical disk reservation does not cover the exact backing set"},
      {"VHD",
       with(valid_vhd(), &SourceSpec::vhd),
       {3, 7},
       "VHD physical disk reservation does not cover the exact backing set"},
      {"Split RAW",
       split_spec,
       {3, 7, 9},
       "Split RAW physical disk reservation does not cover the exact backing set"},
      {"virtual partition",
       virtual_spec,
       {3},
       "Virtual partition reservation does not match backing"},
      {"virtual partition on two disks",
       two_disk_virtual,
       {1, 2},
       "Virtual partition reservation does not match backing"},
  };
  for (const Case& c : cases) {
    DiskSet fewer = c.exact;
    // For {3, 7} the wrong sets are {3} and {3, 7, 40}; 40 is in none of the exact sets and is
    // larger than their numbers, so the order stays ascending.
    fewer.pop_back();
    DiskSet more = c.exact;
    more.push_back(40);
    for (const DiskSet& wrong : {fewer, more}) {
      // An empty reservation is refused with the missing-reservation text, as ReopenRefusals
      // shows, and not with the text of the kind.
      if (!wrong.empty()) {
        EXPECT_EQ(reopen(c.spec, wrong), c.refusal) << c.name;
      }
    }
    // Passing the reservation shows as some other failure, so both the refusal and "ok" are ruled
    // out.
    const std::string passed = reopen(c.spec, c.exact);
    EXPECT_NE(passed, c.refusal) << c.name;
    EXPECT_NE(passed, "ok") << c.name;
  }
  // A descriptor its SourceSpec disagrees with is refused by its own check.
  SourceSpec changed = with(valid_vhd(), &SourceSpec::vhd);
  // The reservation is exact here, so the refusal can come from nothing but the length being one
  // byte off the descriptor's.
  changed.len = *changed.len + 1;
  EXPECT_EQ(reopen(changed, {3, 7}), "VHD source identity changed");
}

}  // namespace
}  // namespace kld::engine
