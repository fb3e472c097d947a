// Driver of bench/codecs.sh: the codec layer's roads timed by the script
// against the independent tools on the same files.
//   kld-codecs-bench decode FILE    decode only (the preview limits); prints the size
//   kld-codecs-bench preview FILE   decode with the preview box as hint, fit to
//                                   1280 x 900, PNG, Base64 to standard output
//   kld-codecs-bench base64 FILE    Base64 of the file to standard output
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "bench/drivers/bench_files.h"
#include "engine/preview/image_decode.h"
#include "engine/preview/image_encoder.h"
#include "engine/preview/resample.h"

namespace {

using namespace kld::engine;

using kld::engine::bench::fail;
using kld::engine::bench::read_file;

bool write_all(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: kld-codecs-bench decode|preview|base64 FILE");
  const std::string_view what = argv[1];
  if (what == "base64") {
    // The bytes as the page cache holds them: only the encoding is timed, as
    // in the tool it is held against.
    const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return fail(std::string(argv[2]) + ": cannot read");
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return fail(std::string(argv[2]) + ": cannot map");
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(map), size);
    return write_all(kld::base::encode_base64(bytes)) ? 0 : 1;
  }
  std::vector<std::uint8_t> bytes;
  if (!read_file(argv[2], bytes)) return fail(std::string(argv[2]) + ": cannot read");
  if (what == "decode") {
    auto image = decode_image_bytes(bytes);
    if (!image) return fail(image.error().message());
    std::printf("%u %u\n", image->width, image->height);
    return 0;
  }
  if (what == "preview") {
    auto image = decode_image_bytes(bytes, PREVIEW_DECODE_LIMITS, {},
                                    SizeHint{PREVIEW_BOX.width, PREVIEW_BOX.height});
    if (!image) return fail(image.error().message());
    auto fitted = fit_image(*image, PREVIEW_BOX.width, PREVIEW_BOX.height);
    if (!fitted) return fail(fitted.error().message());
    std::vector<std::uint8_t> png;
    if (auto done = encode_preview_image(*fitted, png); !done) return fail(done.error().message());
    return write_all(kld::base::encode_base64_bytes(std::move(png))) ? 0 : 1;
  }
  return fail("usage: kld-codecs-bench decode|preview|base64 FILE");
}
