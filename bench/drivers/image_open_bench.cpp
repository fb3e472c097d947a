// Benchmark driver of bench/image_open.sh.
//
//   kld-image-open-bench vhd PATH N: N rounds of registering the VHD (opener,
//     preparation under the backing's disks) and opening the registered
//     SourceSpec again; prints the descriptor's mapping digest.
//   kld-image-open-bench split FIRST COUNT N: registers the set once, then N
//     rounds of opening it from its descriptor; prints the set's length, then
//     each segment's sampled SHA-256 of the last opening, one per line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/hex.h"
#include "engine/sources/image_session.h"
#include "engine/sources/prepare_source.h"
#include "engine/sources/split_session.h"
#include "zephrin/image/image.h"

namespace {

using namespace kld::engine;

int refuse(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

int vhd(const std::string& path, long n) {
  std::string last;
  for (long i = 0; i < n; ++i) {
    const auto control = ScanControl::create();
    auto backing = open_vhd_backing_file(path, control);
    if (!backing) return refuse(backing.error());
    const DiskSet disks = backing->stamp.disks;
    auto spec = prepare_vhd_source(std::move(*backing), disks, control);
    if (!spec) return refuse(spec.error());
    auto reader = open_source_reader(*spec);
    if (!reader) return refuse(reader.error());
    last = zephrin::image::to_hex_lower(spec->vhd->mapping_sha256);
  }
  std::printf("%s\n", last.c_str());
  return 0;
}

int split(const std::string& first, long count, long n) {
  const auto control = ScanControl::create();
  auto set = open_split_segments(first, static_cast<std::uint16_t>(count), std::nullopt, control);
  if (!set) return refuse(set.error());
  const DiskSet disks = set->disks;
  auto spec = prepare_split_source(std::move(*set), disks, control);
  if (!spec) return refuse(spec.error());
  std::shared_ptr<const SplitSession> last;
  for (long i = 0; i < n; ++i) {
    auto session = open_split_raw_source(*spec->split, nullptr);
    if (!session) return refuse(session.error());
    last = std::move(*session);
  }
  if (!last) return refuse("no round");
  std::printf("%llu\n", static_cast<unsigned long long>(last->len()));
  for (const auto& b : last->descriptor().backing)
    std::printf("%s\n", kld::base::to_hex(b.sampled_sha256).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "vhd" && argc == 4) return vhd(argv[2], std::strtol(argv[3], nullptr, 10));
  if (mode == "split" && argc == 5)
    return split(argv[2], std::strtol(argv[3], nullptr, 10), std::strtol(argv[4], nullptr, 10));
  return refuse("usage: kld-image-open-bench vhd PATH N | split FIRST COUNT N");
}
