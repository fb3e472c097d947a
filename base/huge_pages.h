// Buffers that megabytes are copied into out of the page cache. On 4 KiB
// pages such a copy pays a fault for every page and about as much again in
// TLB misses as in the copy itself; on 2 MiB pages it pays a handful.
#pragma once

#include <cstddef>

namespace kld::base {

inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

// What allocate_huge_page_buffer(bytes) gives: `bytes` (at least one)
// rounded up to whole 2 MiB. Throws std::bad_alloc when that does not fit.
std::size_t huge_page_capacity(std::size_t bytes);
// Room for `bytes` (at least one) on a 2 MiB boundary, rounded up to whole
// 2 MiB and advised onto huge pages (only a hint: without them the memory is
// as good, only slower to fault in). Not zeroed. Throws std::bad_alloc.
void* allocate_huge_page_buffer(std::size_t bytes);
// Frees what allocate_huge_page_buffer gave; null is ignored.
void free_huge_page_buffer(void* p) noexcept;

}  // namespace kld::base
