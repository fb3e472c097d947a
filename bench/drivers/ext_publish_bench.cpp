// kld-ext-publish-bench IN FOLDER NAME: the bytes of IN, held in memory as a
// recovery holds its output, published as FOLDER/NAME through the EXT
// publication path (partial, flush, read-back digest, rename without
// replacing); prints "sha256 HEX bytes N".
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/ext/review/ext_output.h"

int main(int argc, char** argv) {
  using namespace kld::engine::ext;
  if (argc != 4) {
    std::fprintf(stderr, "usage: kld-ext-publish-bench IN FOLDER NAME\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<std::uint8_t> bytes(std::filesystem::file_size(argv[1]));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  auto location = open_output_location(std::string(argv[2]) + "/" + argv[3], {});
  if (!location) {
    std::fprintf(stderr, "%s\n", location.error().c_str());
    return 1;
  }
  const DiskSet disks = location->disks();
  auto published = publish_ext_output(*location, bytes, disks, {});
  if (!published) {
    std::fprintf(stderr, "%s\n", published.error().c_str());
    return 1;
  }
  std::printf("sha256 %s bytes %zu\n", published->sha256.c_str(), bytes.size());
  return 0;
}
