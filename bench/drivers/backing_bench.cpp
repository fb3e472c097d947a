// Benchmark driver of bench/backing_open.sh: opens one image backing file
// under its held parent folders N times, rechecks each open once and takes
// its sampled digest; prints the last digest.
//
//   kld-backing-bench PATH EXT N
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/hex.h"
#include "engine/sources/backing_file.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kld-backing-bench PATH EXT N\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string extension = argv[2];
  const long n = std::strtol(argv[3], nullptr, 10);
  std::string last;
  for (long i = 0; i < n; ++i) {
    auto backing = kld::engine::open_image_backing(path, extension, extension == ".e01", nullptr);
    if (!backing) {
      std::fprintf(stderr, "%s\n", backing.error().message().c_str());
      return 1;
    }
    if (auto r = kld::engine::recheck_image_backing(*backing, nullptr); !r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
    auto digest = kld::engine::compute_sampled_sha256(*backing->reader, nullptr);
    if (!digest) {
      std::fprintf(stderr, "%s\n", digest.error().message().c_str());
      return 1;
    }
    last = kld::base::to_hex(*digest);
  }
  std::printf("%s\n", last.c_str());
  return 0;
}
