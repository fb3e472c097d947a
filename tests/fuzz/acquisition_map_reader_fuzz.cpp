// fuzz-deps: kld_engine_output
// The acquisition map reader over arbitrary files. The first byte picks how
// the rest becomes a file: as it stands; a header text of the input's own
// with its digest fixed up and chained records after it; or a valid header
// with the input as records whose digests are chained, so the fuzzer reaches
// the apply rules rather than stopping at a digest. A map that reads is then
// asked the coverage and rescued-range questions.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/digest.h"
#include "engine/output/acquisition_map.h"
#include "engine/output/acquisition_map_reader.h"

namespace {

using namespace kld::engine;

std::vector<std::uint8_t> chain_records(std::vector<std::uint8_t> file, const std::uint8_t* data,
                                        std::size_t size) {
  Digest32 chain;
  std::copy(file.end() - 32, file.end(), chain.begin());
  std::size_t pos = 0;
  while (pos < size) {
    // Count bytes other than 1 and 2 stay as they are.
    const std::size_t n = data[pos] % 4;
    const std::size_t body = 1 + MAP_ENTRY_BYTES * n;
    if (n == 0 || n == 3 || pos + body > size) {
      file.insert(file.end(), data + pos, data + size);
      break;
    }
    std::vector<std::uint8_t> record(data + pos, data + pos + body);
    record[0] = static_cast<std::uint8_t>(n);
    kld::base::Sha256 h;
    h.update(chain).update(record);
    chain = h.finish();
    file.insert(file.end(), record.begin(), record.end());
    file.insert(file.end(), chain.begin(), chain.end());
    pos += body;
  }
  return file;
}

Header fixed_header() {
  Header h;
  h.source_key.fill(1);
  h.logical = 512;
  h.physical = 4096;
  h.length = 64 * 512;
  h.source_size = h.length;
  Digest32 d;
  d.fill(3);
  h.samples = {Sample{0, 512, d}, Sample{512, 512, d}};
  h.output_id.fill(4);
  h.map_id.fill(5);
  h.options.block_bytes = 4096;
  return h;
}

std::vector<std::uint8_t> build(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  const std::uint8_t mode = data[0] % 3;
  ++data;
  --size;
  if (mode == 0) return std::vector<std::uint8_t>(data, data + size);
  if (mode == 1) {
    if (size < 2) return {};
    const std::size_t h = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
    const std::string text(reinterpret_cast<const char*>(data + 2), h);
    return chain_records(frame_acquisition_header(text), data + 2 + h, size - 2 - h);
  }
  static const std::string text = *acquisition_header_text(fixed_header());
  return chain_records(frame_acquisition_header(text), data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("kld-map-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  const auto bytes = build(data, size);
  if (::ftruncate(fd, 0) != 0) return 0;
  if (!bytes.empty() &&
      ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    return 0;
  auto file = kld::platform::ReadOnlyFile::open("/proc/self/fd/" + std::to_string(fd));
  if (!file) return 0;
  auto map = read_acquisition_map(*file, nullptr, [] { return false; });
  if (!map) return 0;
  const std::uint64_t len = map->header.length;
  (void)map_range_rescued(*map, 0, len);
  (void)map_range_rescued(*map, len / 3, len / 2);
  const std::vector<ImageExtent> extents = {{0, len / 2 + 1}, {len - len / 4, len / 4}};
  (void)summarize_map_coverage(*map, extents, [] { return false; });
  return 0;
}
