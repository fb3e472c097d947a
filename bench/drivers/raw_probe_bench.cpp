// Benchmark driver of bench/raw_probe.sh: kld-raw-probe-bench TOOL FILE runs
// the RAW probe client once on the file's bytes and prints the verdict line.
// The file is mapped, so the client is fed from the page cache as the tool
// alone is when its input is the file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <span>

#include "engine/output/raw_probe_client.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kld-raw-probe-bench TOOL FILE\n");
    return 2;
  }
  const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) {
    std::fprintf(stderr, "cannot open %s\n", argv[2]);
    return 2;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "cannot map %s\n", argv[2]);
    return 2;
  }
  const auto v = kld::engine::run_raw_probe(
      argv[1], std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(map), size));
  ::munmap(map, size);
  std::printf("%s %ux%u %s\n", v.status.c_str(), v.width, v.height, v.note.c_str());
  return v.status == kld::raw_probe::STATUS_UNVERIFIED ? 1 : 0;
}
