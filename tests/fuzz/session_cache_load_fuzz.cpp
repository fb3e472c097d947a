// fuzz-deps: kld_engine_cache
// The session cache loader over arbitrary files: the bytes as a file in
// memory, opened as a cache is read (header pass, second pass when the
// entries came first), then imported as metadata-only rows when it loads.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "engine/cache/cache_import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("kldscan", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) {
      ::close(fd);
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  const auto file = kld::platform::ReadOnlyFile::adopt(fd);
  auto loaded = kld::engine::load_session_cache(file, nullptr);
  if (loaded) (void)kld::engine::import_cached_entries(file, *loaded, nullptr);
  return 0;
}
