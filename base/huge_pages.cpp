/*
 * Allocates and frees heap buffers aligned and sized to whole 2 MiB units.
 */
#include "base/huge_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace kld::base {

std::size_t huge_page_capacity(std::size_t bytes) {
  const std::size_t want = std::max<std::size_t>(bytes, 1);
  // Refuses sizes for which the rounding sum below would wrap to a small number.
  if (want > SIZE_MAX - (HUGE_PAGE_BYTES - 1)) throw std::bad_alloc();
  return (want + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
}

void* allocate_huge_page_buffer(std::size_t bytes) {
  const std::size_t rounded = huge_page_capacity(bytes);
  // The size is already a multiple of the alignment, as C11 asked of aligned_alloc, and std::free
  // can release the result.
  void* p = std::aligned_alloc(HUGE_PAGE_BYTES, rounded);
  if (p == nullptr) throw std::bad_alloc();
  (void)::madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

void free_huge_page_buffer(void* p) noexcept { std::free(p); }

}  // namespace kld::base
