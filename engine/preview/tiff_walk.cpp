/*
 * Walks the directories of a TIFF depth first, over a stack of pending offsets. A caller pushes
 * the first offset, calls next() until it returns nothing, and pushes the links it wants followed,
 * since next() hands back a directory's next link without queueing it. A visited set ends loops,
 * and each visited offset counts against max_directories even when nothing readable is there.
 * Reads may return views into the one scratch buffer, so a view has to be used up before the next
 * read.
 */
#include "engine/preview/tiff_walk.h"

#include <algorithm>

#include "base/checked.h"

namespace kld::engine {

std::optional<std::span<const std::uint8_t>> SpanTiffBytes::read(std::uint64_t offset,
                                                                 std::uint64_t length,
                                                                 std::vector<std::uint8_t>&) {
  // The checked sum keeps a huge offset from wrapping round to a small end. An end equal to the
  // size is fine: in 10 bytes, offset 8 with length 2 fits.
  const auto end = base::checked_add(offset, length);
  if (!end || *end > bytes_.size()) return std::nullopt;
  return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

std::optional<std::uint16_t> TiffWalker::u16(std::span<const std::uint8_t> b,
                                             std::size_t at) const {
  return order_.u16(b, at);
}
std::optional<std::uint32_t> TiffWalker::u32(std::span<const std::uint8_t> b,
                                             std::size_t at) const {
  return order_.u32(b, at);
}
std::uint32_t TiffWalker::value_offset(const TiffEntry& entry) const {
  return zephrin::format::tiff_value_offset(entry, order_);
}

std::optional<std::span<const std::uint8_t>> TiffWalker::inline_bytes(
    const TiffEntry& entry, std::uint32_t type_size) const {
  // Multiplied in 64 bits: a count of 0x40000000 with 4-byte values would wrap to 0 in 32 bits and
  // pass as inline.
  const std::uint64_t size = static_cast<std::uint64_t>(entry.count) * type_size;
  if (size > 4) return std::nullopt;
  return std::span<const std::uint8_t>(entry.inline_value).first(static_cast<std::size_t>(size));
}

std::optional<std::uint32_t> TiffWalker::single_integer(const TiffEntry& entry) const {
  if (entry.count != 1) return std::nullopt;
  // A SHORT fills the first two of the four value bytes. In a big-endian file 00 06 00 00 is 6,
  // but read as 32 bits it would be 393,216.
  if (entry.type == TIFF_SHORT) return u16(entry.inline_value);
  if (entry.type == TIFF_LONG || entry.type == TIFF_IFD) return value_offset(entry);
  return std::nullopt;
}

bool TiffWalker::skipped(std::uint64_t offset) const {
  if (offset == 0 || offset < limits_.min_offset || visited_.contains(offset)) return true;
  if (!limits_.trim_pending) return false;
  // The smallest directory the limits read must fit.
  const std::uint64_t least = 2 + 12ull * limits_.min_entries + (limits_.next_link ? 4 : 0);
  return offset + least > bytes_.length();
}

void TiffWalker::push(std::uint32_t offset, std::uint32_t kind) {
  if (!limits_.trim_pending) {
    if (pending_.size() < limits_.max_pending) pending_.push_back({offset, kind});
    return;
  }
  if (skipped(offset)) return;
  auto same = std::find_if(pending_.begin(), pending_.end(),
                           [&](const Pending& p) { return p.offset == offset; });
  // Erased before the room check, so pushing a waiting link again moves it up even when the stack
  // was full.
  if (same != pending_.end()) pending_.erase(same);
  if (pending_.size() >= limits_.max_pending) return;
  pending_.push_back({offset, kind});
  // Cannot go below zero, as next() stops visiting at max_directories. With 32 allowed and 30
  // visited, the two newest links stay.
  const std::size_t visits_left = limits_.max_directories - visited_.size();
  while (pending_.size() > visits_left) pending_.pop_front();
}

void TiffWalker::push_links(const TiffEntry& entry, std::uint32_t kind) {
  if (entry.type != TIFF_LONG && entry.type != TIFF_IFD) return;
  if (entry.count == 1) {
    push(value_offset(entry), kind);
    return;
  }
  if (entry.count < limits_.min_array || entry.count > limits_.max_array) return;
  if (pending_.size() > limits_.max_pending_for_array) return;
  auto array = bytes_.read(value_offset(entry), 4ull * entry.count, scratch_);
  if (!array) return;
  // Copied out: the pushes below may not reuse the scratch, but the span
  // must outlive them either way.
  std::vector<std::uint8_t> offsets(array->begin(), array->end());
  // Ends when u32 runs out of bytes. The last element is pushed last and so visited first.
  for (std::size_t i = 0; const auto offset = u32(offsets, i); i += 4) push(*offset, kind);
}

std::optional<TiffDirectory> TiffWalker::next() {
  while (!pending_.empty()) {
    const Pending item = pending_.back();
    pending_.pop_back();
    if (visited_.size() >= limits_.max_directories) {
      pending_.clear();
      return std::nullopt;
    }
    if (item.offset == 0 || item.offset < limits_.min_offset || visited_.contains(item.offset))
      continue;
    // Marked before reading, so an unreadable directory is not tried again.
    visited_.insert(item.offset);

    auto count_bytes = bytes_.read(item.offset, 2, scratch_);
    const auto stored_count = count_bytes ? u16(*count_bytes) : std::nullopt;
    if (!stored_count) continue;
    const std::uint32_t count = *stored_count;
    TiffDirectory dir;
    dir.offset = item.offset;
    dir.kind = item.kind;
    if (count == 0 && limits_.min_entries == 0) {
      // Needs its (empty) entries and link inside the data; it reads nothing.
      if (item.offset + 2ull + (limits_.next_link ? 4 : 0) > bytes_.length()) continue;
      return dir;
    }
    if (count < limits_.min_entries || count > limits_.max_entries) continue;
    const std::uint64_t body = zephrin::format::tiff_directory_body_len(count, limits_.next_link);
    auto entries = bytes_.read(item.offset + 2ull, body, scratch_);
    if (!entries) continue;
    auto table = zephrin::format::read_tiff_directory(*entries, count, order_, limits_.next_link);
    if (!table) continue;
    dir.entries = std::move(table->entries);
    dir.next = table->next;
    return dir;
  }
  return std::nullopt;
}

}  // namespace kld::engine
