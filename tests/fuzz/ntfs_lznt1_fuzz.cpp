// fuzz-deps: zephrin_ntfs
// The LZNT1 unit decoder on arbitrary chunks, and the layout check on runs
// and sizes taken from the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "zephrin/ntfs/lznt1.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zephrin::ntfs;
  const std::span<const std::uint8_t> in(data, size);
  const auto head = kld::base::fixed<16>(in);
  if (!head) return 0;
  const std::uint64_t unit = 4096ull << (head->u8<0>() % 5);  // 4 KiB to 64 KiB
  const std::uint64_t target = head->le16<1>() % (unit + 1);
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
  const std::uint64_t data_size = head->le32<3>();
  const std::uint64_t alloc = head->le32<7>();
  const std::uint64_t compressed = head->le32<11>();
  const std::uint8_t geometry = head->u8<15>();
  (void)check_lznt1_layout(512u << (geometry % 4), 4096, runs, data_size, data_size, alloc,
                           compressed, geometry & 1 ? 4 : 0);
  return 0;
}
