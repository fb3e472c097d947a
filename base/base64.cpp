#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

namespace kld::base {

namespace {
// EVP_EncodeBlock takes an int length: whole groups of 3 bytes per call, so
// no padding appears before the last piece.
constexpr std::size_t PIECE_BYTES = std::size_t{3} << 20;
}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  const std::size_t groups = bytes.size() / 3 + (bytes.size() % 3 != 0 ? 1 : 0);
  std::string out(groups * 4, '\0');
  std::size_t written = 0;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), PIECE_BYTES);
    // The block encoder writes a terminating NUL after the text; the last
    // piece's goes into the string's own terminator slot.
    const int made = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                     bytes.data(), static_cast<int>(n));
    if (made < 0) std::abort();
    written += static_cast<std::size_t>(made);
    bytes = bytes.subspan(n);
  }
  out.resize(written);
  return out;
}

std::string encode_base64_bytes(std::vector<std::uint8_t>&& bytes) {
  std::vector<std::uint8_t> taken = std::move(bytes);
  std::string text = encode_base64(taken);
  taken.clear();
  taken.shrink_to_fit();
  return text;
}

}  // namespace kld::base
