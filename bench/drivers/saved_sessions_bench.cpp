// Lists the saved sessions of a folder as the Sessions page gets them, one
// "{modified} {bytes} {name}" line each, newest first.
#include <cstdio>

#include "app/shell/session_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  auto listed = kld::app::list_saved_session_files(argv[1]);
  if (!listed) {
    std::fprintf(stderr, "%s\n", listed.error().c_str());
    return 1;
  }
  for (const auto& s : *listed)
    std::printf("%lld %llu %s\n", static_cast<long long>(s.modified),
                static_cast<unsigned long long>(s.bytes), s.name.c_str());
  return 0;
}
