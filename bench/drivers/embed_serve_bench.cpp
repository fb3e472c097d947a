// Driver of bench/embed_serve.sh: answers ROUNDS rounds of requests for the
// named front-end files as the window's scheme handler does (look-up, then
// decompression from the program's table) and writes every answer's bytes
// to standard output, in order.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/window/embedded_files.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kld-embed-serve-bench ROUNDS PATH...\n");
    return 2;
  }
  const long rounds = std::strtol(argv[1], nullptr, 10);
  const kld::window::EmbeddedFiles files;
  for (long r = 0; r < rounds; ++r) {
    for (int i = 2; i < argc; ++i) {
      auto answer = kld::window::answer_request(files, argv[i]);
      if (!answer) {
        std::fprintf(stderr, "%s: %s\n", argv[i], answer.error().message().c_str());
        return 1;
      }
      if (std::fwrite(answer->body.data(), 1, answer->body.size(), stdout) != answer->body.size())
        return 1;
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
