#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

namespace kld::base {

namespace {

// EVP_EncodeBlock takes an int length: whole groups of 3 bytes per call, so
// no padding appears before the last piece.
constexpr std::size_t PIECE_BYTES = std::size_t{3} << 20;
// Large payloads (media previews of up to 64 MiB) are encoded in parallel
// stretches: each 3-byte group maps to its own 4 characters, so stretches of
// whole groups are independent.
constexpr std::size_t PARALLEL_FROM = std::size_t{12} << 20;
constexpr unsigned MAX_STRETCHES = 4;

// Encodes `bytes` (whole groups unless it is the last stretch) at `text`;
// the characters written. A NUL follows them.
std::size_t encode_stretch(std::span<const std::uint8_t> bytes, char* text) {
  std::size_t written = 0;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), PIECE_BYTES);
    const int made = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text + written), bytes.data(),
                                     static_cast<int>(n));
    if (made < 0) std::abort();
    written += static_cast<std::size_t>(made);
    bytes = bytes.subspan(n);
  }
  return written;
}

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  const std::size_t groups = bytes.size() / 3 + (bytes.size() % 3 != 0 ? 1 : 0);
  std::string out;
  // The text is written once, straight into the string: no zero fill first.
  out.resize_and_overwrite(groups * 4, [bytes](char* text, std::size_t size) {
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const unsigned stretches =
        bytes.size() < PARALLEL_FROM ? 1u : std::min(MAX_STRETCHES, hardware);
    if (stretches == 1) return encode_stretch(bytes, text);  // its NUL: the terminator slot
    // Whole groups per stretch; the last takes the rest.
    const std::size_t per = bytes.size() / 3 / stretches * 3;
    auto inner = [bytes, text, per](unsigned i) {
      // The encoder's NUL after a stretch would fall on the next stretch's
      // first character: the stretch's last group goes through a small
      // buffer instead, and the NUL of the rest falls on that group's place.
      const auto part = bytes.subspan(i * per, per);
      char* at = text + i * per / 3 * 4;
      const std::size_t made = encode_stretch(part.first(per - 3), at);
      char last[5];
      encode_stretch(part.last(3), last);
      std::copy_n(last, 4, at + made);
    };
    {
      std::vector<std::jthread> workers;
      for (unsigned i = 0; i + 1 < stretches; ++i) {
        try {
          workers.emplace_back(inner, i);
        } catch (const std::system_error&) {
          inner(i);  // no thread to be had: this stretch on the caller's
        }
      }
      encode_stretch(bytes.subspan((stretches - 1) * per), text + (stretches - 1) * per / 3 * 4);
    }
    return size;
  });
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
