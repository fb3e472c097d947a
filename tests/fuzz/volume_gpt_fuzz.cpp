// fuzz-deps: zephrin_volume
// Both GPT copies of a small disk with the input laid over its table
// sectors: the header checks, the primary/backup choice and the entries.
// The first byte chooses whether the CRCs are sealed again (bit 0) and
// whether the disk is cut short to a length from the second byte (bit 1),
// so that the backup and the arrays may lie outside it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/fuzz/volume_disk_fuzz.h"
#include "zephrin/volume/detect.h"
#include "zephrin/volume/gpt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zephrin::volume;
  using volume_fuzz::DISK_SECTORS;
  using volume_fuzz::SS;
  if (size < 2) return 0;
  auto d = volume_fuzz::gpt_disk();
  volume_fuzz::overlay(d, {data + 2, size - 2});
  if (data[0] & 1) volume_fuzz::reseal(d);
  if (data[0] & 2) d.b.resize((2 + data[1] % (DISK_SECTORS - 1)) * SS);
  (void)parse_gpt_header(d.sector(1), 1, SS, d.sectors());
  const auto src = d.source();
  std::vector<VolumeWarning> warnings;
  auto gpt = read_gpt(src, SS, d.sectors(), warnings);
  if (gpt && *gpt) {
    auto entries = gpt_partition_entries((*gpt)->copy, SS, warnings);
    if (entries) validate_partition_bounds(*entries, src.len(), warnings);
  }
  for (const VolumeWarning& w : warnings) (void)w.message();
  return 0;
}
