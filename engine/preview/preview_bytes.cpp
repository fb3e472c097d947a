/*
 * Reads checked byte ranges from a content stream and supplies small helpers for names, byte
 * order, sorting and report texts. Both public range readers check the range first and then share
 * one exact read, which gives the full length or nothing. The bounded reader also keeps state
 * between calls: the caller's struct carries the remaining budget and the failure flag. The other
 * helpers keep no state.
 */
#include "engine/preview/preview_bytes.h"

#include <algorithm>
#include <array>
#include <new>

#include "base/checked.h"
#include "zephrin/format/tiff.h"

namespace kld::engine {

namespace {

// Allocates the whole length up front, so callers must have bounded it. Allocation comes before
// the seek; if it fails, the stream has not been moved.
std::optional<std::vector<std::uint8_t>> read_exact_range(zephrin::fs::ByteStream& stream,
                                                          std::uint64_t start,
                                                          std::uint64_t length) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (!stream.seek(zephrin::fs::SeekFrom::start(start))) return std::nullopt;
  if (!stream.read_exact(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_candidate_range(zephrin::fs::ByteStream& stream,
                                                              std::uint64_t stream_length,
                                                              std::uint64_t start,
                                                              std::uint64_t length) {
  // The checked sum comes first: a start near the 64-bit maximum could otherwise wrap to a small
  // end and pass the length test.
  const auto end = base::checked_add(start, length);
  if (!end || length > MAX_CANDIDATE_RANGE_BYTES || *end > stream_length) return std::nullopt;
  return read_exact_range(stream, start, length);
}

std::optional<std::vector<std::uint8_t>> read_bounded_range(BoundedStreamReads& reads,
                                                            std::uint64_t offset,
                                                            std::uint64_t length) {
  const auto end = base::checked_add(offset, length);
  if (!end || *end > reads.content_length) return std::nullopt;
  // The head serves a range only when it holds all of it. With a 4096-byte head, offset 4000 and
  // length 96 are copied, while length 97 reads all 97 bytes from the stream.
  if (*end <= reads.head.size())
    return std::vector<std::uint8_t>(reads.head.begin() + static_cast<std::ptrdiff_t>(offset),
                                     reads.head.begin() + static_cast<std::ptrdiff_t>(*end));
  if (reads.reads_left == 0 || length > reads.bytes_left) return std::nullopt;
  // Charged before the read, so a failed attempt also uses up budget.
  reads.reads_left -= 1;
  reads.bytes_left -= length;
  auto bytes = read_exact_range(reads.stream, offset, length);
  if (!bytes) reads.read_failed = true;
  return bytes;
}

bool has_raw_name(std::string_view name) {
  // Entries must be lower case and three letters long, or the tests below could never match them.
  static constexpr std::array<std::string_view, 11> RAW = {"nef", "nrw", "cr2", "cr3", "arw", "raf",
                                                           "orf", "rw2", "dng", "pef", "srw"};
  const auto dot = name.rfind('.');
  // "A.NEF" gives "NEF", and a bare "nef" is tested whole.
  const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (ext.size() != 3) return false;
  std::string lower(ext);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(RAW.begin(), RAW.end(), lower) != RAW.end();
}

std::optional<std::uint16_t> read_u16_ordered(bool little_endian,
                                              std::span<const std::uint8_t> bytes) {
  return zephrin::format::TiffOrder{little_endian}.u16(bytes);
}

std::optional<std::uint32_t> read_u32_ordered(bool little_endian,
                                              std::span<const std::uint8_t> bytes) {
  return zephrin::format::TiffOrder{little_endian}.u32(bytes);
}

void unpack_u32_samples(bool little_endian, std::span<const std::uint8_t> bytes,
                        std::vector<std::uint32_t>& out) {
  const zephrin::format::TiffOrder order{little_endian};
  // The missing value at the end stops the loop: 10 bytes give values at 0 and 4, and the two left
  // at 8 are dropped.
  for (std::size_t i = 0; const auto v = order.u32(bytes, i); i += 4) out.push_back(*v);
}

void sort_by_length_desc(std::vector<JpegReference>& references) {
  // The comparison must stay strict, since sorting needs equal lengths to compare false both ways.
  std::stable_sort(
      references.begin(), references.end(),
      [](const JpegReference& a, const JpegReference& b) { return a.length > b.length; });
}

EvidenceRange preview_range_text(std::uint64_t view_base, std::uint64_t source_offset,
                                 std::uint64_t length, std::string_view state) {
  // A source offset of 1500 with base 1000 gives "1500" and "500"; one below the base would wrap
  // to a huge number.
  return EvidenceRange{std::to_string(source_offset), std::to_string(source_offset - view_base),
                       std::to_string(length), std::string(state)};
}

}  // namespace kld::engine
