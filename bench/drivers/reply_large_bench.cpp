// Driver of bench/reply_large.sh: the reply of a preview whose content is
// FILE (read once, before timing) as the preview builder and the reply
// encoder produce it: the file's bytes to Base64, then the preview reply
// around them, ROUNDS times. Prints "bytes reply_bytes seconds_per_round
// sha256" (the SHA-256 of the reply's `data` text, for the comparison with
// base64 -w0 of the same file).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/payloads/inspection_replies.h"
#include "base/base64.h"
#include "base/digest.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kld-reply-large-bench FILE ROUNDS\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  if (!in.eof() && !in) {
    std::perror(argv[1]);
    return 1;
  }
  const int rounds = std::atoi(argv[2]);
  std::size_t reply_bytes = 0;
  std::string data;
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    kld::engine::CandidatePreview preview;
    preview.kind = "pdf";
    preview.mime = "application/pdf";
    preview.data = kld::base::encode_base64(bytes);
    auto reply = kld::app::encode_preview_reply(std::move(preview));
    if (!reply) {
      std::fprintf(stderr, "%s\n", reply.error().message().c_str());
      return 1;
    }
    reply_bytes = reply->size();
    if (r + 1 == rounds) {
      // The data member's text, between its quotes.
      const auto at = reply->find("\"data\":\"") + 8;
      data = reply->substr(at, reply->find('"', at) - at);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / rounds;
  std::printf("%zu %zu %.6f %s\n", bytes.size(), reply_bytes, seconds,
              kld::base::sha256_hex(data).c_str());
  return 0;
}
