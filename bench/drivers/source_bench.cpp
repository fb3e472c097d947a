// Benchmark driver of bench/source_open.sh: N rounds of picking a RAW image,
// finding its disks, verifying the picked SourceSpec, opening it and taking its
// fingerprint; prints the last round's first and last MiB digests.
//
//   kld-source-bench PATH N
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/sources/physical_disks.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/source_open.h"
#include "zephrin/block/fingerprint.h"

namespace {

int refuse(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return refuse("usage: kld-source-bench PATH N");
  const std::string path = argv[1];
  const long n = std::strtol(argv[2], nullptr, 10);
  std::string last;
  for (long i = 0; i < n; ++i) {
    auto spec = kld::engine::open_raw_image_file(path);
    if (!spec) return refuse(spec.error());
    auto disks = kld::engine::physical_disk_identity(*spec);
    if (!disks) return refuse(disks.error());
    spec->disks = *disks;
    if (auto v = kld::engine::verify_session_source(*spec); !v) return refuse(v.error());
    auto reader = kld::engine::open_source_reader(*spec);
    if (!reader) return refuse(reader.error());
    auto fp = zephrin::block::source_fingerprint(**reader);
    if (!fp) return refuse(fp.error().message());
    last = zephrin::block::to_hex(fp->first_mib_sha256) + " " +
           (fp->last_mib_sha256 ? zephrin::block::to_hex(*fp->last_mib_sha256) : "-");
  }
  std::printf("%s\n", last.c_str());
  return 0;
}
