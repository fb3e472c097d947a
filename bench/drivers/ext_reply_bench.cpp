// Driver of bench/ext_reply.sh: the evidence reply of the largest report
// the review admits (16,384 rows) and the reply of a 64 KiB current preview
// range, written N times. Writes both replies once to DIR/evidence.json and
// DIR/range.json for the reference to load, then prints "bytes B seconds S"
// for the timed loop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/payloads/ext_replies.h"

namespace {

namespace ext = kld::engine::ext;

// Fills the report by hand from constants and the row number, so two runs encode the same rows and
// their timings can be compared. The names, paths and sizes change with the row, which keeps the
// encoder from meeting one repeated row.
ext::ExtScanIndex make_report() {
  ext::ExtScanIndex index;
  index.superblock.flavor = ext::ExtFlavor::Ext4;
  index.superblock.block_size = 4096;
  index.superblock.blocks_text = "262144";
  index.superblock.volume_bytes_text = "1073741824";
  index.superblock.uuid_hex = std::string(32, 'a');
  index.superblock.label_hex = std::string(32, '0');
  index.superblock.compat_text = "0x0000003c";
  index.superblock.incompat_text = "0x000002c2";
  index.superblock.ro_compat_text = "0x0000046b";
  index.view_base = "1048576";
  index.view_bytes = "1073741824";
  index.limitations.emplace_back(ext::EXT_SCAN_FIRST_LIMITATION);
  index.owner_census = ext::ExtOwnerCensus{};
  index.owner_census->volume_uuid_hex = std::string(32, 'a');
  // The modulo 4 choice of origin and the modulo 3 choice of name are independent, so the mix
  // repeats after 12 rows: row 0 is a journal row with the accented name, row 3 a directory row
  // with it, row 4 a journal row with the other name.
  for (std::uint32_t i = 0; i < ext::EXT_SCAN_ROW_LIMIT; ++i) {
    ext::ExtScanRow row;
    row.origin = i % 4 == 0 ? ext::ExtScanRowOrigin::JournalNameVersion
                            : ext::ExtScanRowOrigin::DirectoryLiveRecord;
    row.evidence_index = i;
    row.id = "ext-evidence-v1:" + std::string(64, 'b') + ":directory:" + std::to_string(i);
    row.inode = 12 + i;
    const std::string n = std::to_string(i);
    // The names hold quotes, which JSON must escape, and multi-byte UTF-8. The space, backslash or
    // hyphen after each last \x escape ends it; a hex digit there would be read as part of the
    // escape.
    row.name_display = i % 3 == 0 ? "Caf\xc3\xa9 \"Men\xc3\xbc\" " + n + ".txt"
                                  : "\xe6\x97\xa5\xe6\x9c\xac-" + n + ".jpg";
    row.path_display = "/home/ana/Pictures/2024/" + *row.name_display;
    // Only journal rows carry a sequence and, below, historical values; in the other rows these
    // fields keep their defaults.
    if (i % 4 == 0) row.sequence = 40 + i;
    row.current_allocation = ext::ExtAllocationState::Allocated;
    row.current_generation = 0x5f3c1a00u + i;
    // Multiplied in 64 bits before the conversion to text: row 16383 gives "67105768".
    row.current_logical_bytes = std::to_string(1000 + std::uint64_t{i} * 4096);
    if (i % 4 == 0) {
      row.historical_generation = row.current_generation;
      row.historical_logical_bytes = row.current_logical_bytes;
    }
    index.rows.push_back(std::move(row));
  }
  return index;
}

struct RangeInputs {
  ext::ExtPreviewRead read;
};

RangeInputs make_range() {
  RangeInputs r;
  r.read.admission.selection = {std::string(64, 'b'), "ext-evidence-v1:x:directory:3"};
  r.read.admission.volume_uuid_hex = std::string(32, 'a');
  r.read.admission.view_base = "0";
  r.read.admission.view_bytes = "1073741824";
  r.read.admission.kind = ext::ExtAdmissionKind::Current;
  r.read.admission.current_gate_open = true;
  r.read.current = ext::ExtContentRead{};
  r.read.current->bytes.resize(65'536);
  // 131 is odd, so each run of 256 bytes holds every byte value once: the pattern starts 7, 138,
  // 13 (269 - 256).
  for (std::size_t i = 0; i < r.read.current->bytes.size(); ++i)
    r.read.current->bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  r.read.current->digest = std::string(64, 'e');
  r.read.current->logical_size = 1'000'000;
  r.read.current->read_bytes = 65'536;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR N\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const long n = std::atol(argv[2]);
  const ext::ExtScanIndex report = make_report();
  const RangeInputs range = make_range();
  const std::string digest(64, 'b');
  // The same prefix and digest as in the row ids of make_report, so the reply and its rows name
  // one review.
  const std::string review = "ext-evidence-v1:" + digest;
  const auto evidence_reply = [&] {
    return kld::app::encode_ext_evidence_reply({"image-1", review, digest, report});
  };
  const auto range_reply = [&] {
    return kld::app::encode_ext_preview_range_reply(kld::app::ext_preview_range_reply(
        "image-1", review, ext::ExtReadMode::Current, range.read));
  };
  // Encoded once outside the timed loop; these two replies supply the files and the lengths that
  // later rounds must match.
  auto evidence = evidence_reply();
  auto preview = range_reply();
  if (!evidence || !preview) {
    std::fprintf(stderr, "encoding failed\n");
    return 1;
  }
  // The temporary stream closes at the end of the statement, so writing the files is not part of
  // the timing.
  std::ofstream(dir + "/evidence.json", std::ios::binary) << *evidence;
  std::ofstream(dir + "/range.json", std::ios::binary) << *preview;

  std::size_t bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (long k = 0; k < n; ++k) {
    auto a = evidence_reply();
    auto b = range_reply();
    // Compares lengths only, which costs almost nothing inside the timed loop.
    if (!a || !b || a->size() != evidence->size() || b->size() != preview->size()) {
      std::fprintf(stderr, "encoding failed\n");
      return 1;
    }
    bytes += a->size() + b->size();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("bytes %zu seconds %.6f\n", bytes, secs);
  return 0;
}
