// fuzz-deps: kld_engine_ext
// One directory block of arbitrary bytes parsed as a first and a later
// block, with and without the file-type feature and a checksum tail; the
// names found are shown and joined.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/ext/volume/ext_directory_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kld::engine::ext;
  if (size < 1) return 0;
  ExtSuperblock sb;
  sb.block_size = 1024;
  sb.inodes = 4096;
  sb.incompat = (data[0] & 1) ? INCOMPAT_FILETYPE : 0;
  sb.ro_compat = (data[0] & 2) ? RO_COMPAT_METADATA_CSUM : 0;
  std::vector<std::uint8_t> block(1024, 0);
  std::copy(data + 1, data + std::min<std::size_t>(size, 1025), block.begin());
  const StopCheck stop = [] { return false; };
  for (bool first : {true, false}) {
    std::uint64_t probes = 0;
    auto r = parse_directory_block(sb, 12, 0, block, first, 2, probes, stop);
    if (!r) continue;
    for (const auto* list : {&r->live, &r->historical})
      for (const auto& rec : *list) (void)join_ext_path("/a", escape_name_display(rec.name));
  }
  return 0;
}
