// fuzz-deps: zephrin_ntfs
// The LZNT1 unit decoder on arbitrary chunks, and the layout check on runs
// and sizes taken from the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/endian.h"
#include "zephrin/ntfs/lznt1.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zephrin::ntfs;
  if (size < 16) return 0;
  const std::span<const std::uint8_t> in(data, size);
  const std::uint64_t unit = 4096ull << (data[0] % 5);  // 4 KiB to 64 KiB
  const std::uint64_t target = kld::base::le16(in, 1).value_or(0) % (unit + 1);
  (void)decode_lznt1_unit(in.subspan(16), target, unit);

  // Runs from the tail: (lcn, length, sparse) triples of small numbers.
  std::vector<DataRun> runs;
  std::uint64_t vcn = 0;
  for (std::size_t i = 16; i + 3 <= size && runs.size() < 64; i += 3) {
    const std::uint64_t len = data[i + 1] % 32;
    runs.push_back(data[i + 2] & 1 ? DataRun::hole(vcn, len)
                                   : DataRun::allocated(vcn, data[i], len));
    vcn += len;
  }
  const std::uint64_t data_size = kld::base::le32(in, 3).value_or(0);
  const std::uint64_t alloc = kld::base::le32(in, 7).value_or(0);
  const std::uint64_t compressed = kld::base::le32(in, 11).value_or(0);
  (void)check_lznt1_layout(512u << (data[15] % 4), 4096, runs, data_size, data_size, alloc,
                           compressed, data[15] & 1 ? 4 : 0);
  return 0;
}
