// Benchmark driver of the acquisition map (bench/acquisition_map.sh).
//
//   kld-acquisition-map-bench make-map FILE RECORDS   a map of two-entry records
//   kld-acquisition-map-bench read FILE               read_acquisition_map
//   kld-acquisition-map-bench map-image IMAGE         a map declaring IMAGE rescued
//   kld-acquisition-map-bench verify IMAGE            read its map and verify_rescued_image_bytes
//
// The maps are built in memory with the record encoder and written in one go:
// the writer's flush per record would time the disk, not the format.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/digest.h"
#include "engine/output/acquisition_map.h"
#include "engine/output/acquisition_map_reader.h"

namespace {

using namespace kld::engine;

Header bench_header(std::uint64_t length, std::uint32_t block_bytes) {
  Header h;
  h.source_key.fill(1);
  h.logical = 512;
  h.physical = 4096;
  h.length = length;
  h.source_size = length;
  Digest32 d;
  d.fill(3);
  h.samples = {Sample{0, 512, d}, Sample{length - 512, 512, d}};
  h.output_id.fill(4);
  h.map_id.fill(5);
  h.options.block_bytes = block_bytes;
  return h;
}

bool write_all(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// Starts a map file's bytes with the header; the chain starts at its digest.
std::vector<std::uint8_t> begin_map(const Header& h, Digest32& chain) {
  auto bytes = frame_acquisition_header(*acquisition_header_text(h));
  std::copy(bytes.end() - 32, bytes.end(), chain.begin());
  return bytes;
}

int make_map(const std::string& path, std::uint64_t records) {
  // Each record: a rescued sector and the failing sector after it.
  const Header h = bench_header(records * 1024 + 4096, 4096);
  Digest32 chain;
  auto bytes = begin_map(h, chain);
  bytes.reserve(bytes.size() + records * map_record_bytes(2));
  Digest32 digest;
  digest.fill(9);
  for (std::uint64_t i = 0; i < records; ++i) {
    const std::vector<MapRangeEntry> entries = {
        {i * 1024, 512, RangeState::Rescued, 0, 0, digest},
        {i * 1024 + 512, 512, RangeState::Pending, 0, 512, {}}};
    const MapRecord r = encode_map_record(entries, chain);
    chain = r.digest;
    bytes.insert(bytes.end(), r.bytes.begin(), r.bytes.end());
  }
  if (!write_all(path, bytes)) return 1;
  fmt::print("map: {} records, {} bytes\n", records, bytes.size());
  return 0;
}

std::expected<AcquisitionMap, std::string> read_map(const std::string& path) {
  auto file = kld::platform::ReadOnlyFile::open(path);
  if (!file) return std::unexpected(file.error().text);
  return read_acquisition_map(*file, nullptr);
}

int read(const std::string& path) {
  auto m = read_map(path);
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().c_str());
    return 1;
  }
  fmt::print("read: {} records, {} ranges\n", m->record_count, m->ranges.size());
  return 0;
}

int map_image(const std::string& image_path) {
  auto image = kld::platform::ReadOnlyFile::open(image_path);
  if (!image) return 1;
  const auto length = image->length();
  constexpr std::uint32_t BLOCK = 8'388'608;
  // Whole sectors, as a disk is; the last block is as short as the image
  // leaves it, as a disk's last block is.
  if (!length || *length == 0 || *length % 512 != 0) {
    std::fprintf(stderr, "the image must be a whole number of 512-byte sectors\n");
    return 1;
  }
  const Header h = bench_header(*length, BLOCK);
  Digest32 chain;
  auto bytes = begin_map(h, chain);
  std::vector<std::uint8_t> block(BLOCK);
  for (std::uint64_t at = 0; at < *length; at += BLOCK) {
    const auto piece = std::span(block).first(
        static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, *length - at)));
    std::size_t got = 0;
    while (got < piece.size()) {
      auto n = image->pread(at + got, piece.subspan(got));
      if (!n || *n == 0) return 1;
      got += *n;
    }
    const std::vector<MapRangeEntry> entries = {
        {at, piece.size(), RangeState::Rescued, 0, 0, kld::base::sha256(piece)}};
    const MapRecord r = encode_map_record(entries, chain);
    chain = r.digest;
    bytes.insert(bytes.end(), r.bytes.begin(), r.bytes.end());
  }
  return write_all(image_path + ".kldmap", bytes) ? 0 : 1;
}

int verify(const std::string& image_path) {
  auto m = read_map(image_path + ".kldmap");
  auto image = kld::platform::ReadOnlyFile::open(image_path);
  if (!m || !image) return 1;
  if (auto ok = verify_rescued_image_bytes(*image, *m, nullptr); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 1;
  }
  fmt::print("verified: {} rescued bytes\n", m->progress.rescued);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make-map" && argc == 4) return make_map(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (cmd == "read" && argc == 3) return read(argv[2]);
  if (cmd == "map-image" && argc == 3) return map_image(argv[2]);
  if (cmd == "verify" && argc == 3) return verify(argv[2]);
  std::fprintf(stderr,
               "usage: kld-acquisition-map-bench make-map FILE RECORDS | read FILE | "
               "map-image IMAGE | verify IMAGE\n");
  return 2;
}
