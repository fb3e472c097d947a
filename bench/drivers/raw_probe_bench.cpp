// Benchmark driver of bench/raw_probe.sh: kld-raw-probe-bench TOOL FILE runs
// the RAW probe client once on the file's bytes and prints the verdict line.
#include <cstdio>
#include <fstream>
#include <vector>

#include "engine/output/raw_probe_client.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kld-raw-probe-bench TOOL FILE\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto v = kld::engine::run_raw_probe(argv[1], std::move(bytes));
  std::printf("%s %ux%u %s\n", v.status.c_str(), v.width, v.height, v.note.c_str());
  return v.status == kld::raw_probe::STATUS_UNVERIFIED ? 1 : 0;
}
