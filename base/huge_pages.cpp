#include "base/huge_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace kld::base {

void* allocate_huge_page_buffer(std::size_t bytes) {
  const std::size_t want = std::max<std::size_t>(bytes, 1);
  if (want > SIZE_MAX - (HUGE_PAGE_BYTES - 1)) throw std::bad_alloc();
  const std::size_t rounded = (want + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
  void* p = std::aligned_alloc(HUGE_PAGE_BYTES, rounded);
  if (p == nullptr) throw std::bad_alloc();
  (void)::madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

void free_huge_page_buffer(void* p) noexcept { std::free(p); }

}  // namespace kld::base
