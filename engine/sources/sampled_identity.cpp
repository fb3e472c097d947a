/*
 * Identifies a source by its length, its sector size and SHA-256 digests of two or three short
 * stretches, so that it can be recognised later without reading all of it. Capturing picks the
 * stretches near the start, at a fixed offset and in the middle; verifying reads the recorded
 * stretches again and compares the digests. Both derive the sector size through the same helper,
 * so a source that reports none is treated alike on each side.
 */
#include "engine/sources/sampled_identity.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/digest.h"
#include "zephrin/block/read.h"

namespace kld::engine {

namespace {

// A reported size of 0 becomes 1, which keeps the divisions and remainders by it defined.
std::uint32_t sector_of(const zephrin::block::BlockSource& source) {
  const std::uint32_t s = source.geometry().logical_sector_size;
  return s == 0 ? 1 : s;
}

bool all_zero(const std::vector<std::uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::expected<SampledIdentity, std::string> capture_sampled_identity(
    const zephrin::block::BlockSource& source) {
  const std::uint64_t n = source.len();
  const std::uint64_t s = sector_of(source);
  const std::uint64_t cap = s * std::max<std::uint64_t>(1, SAMPLE_SPAN / s);
  // Rounds down to whole sectors: 1000 bytes with 512-byte sectors give 512, and a source shorter
  // than one sector gives 0 and is refused.
  const std::uint64_t l = std::min(n / s * s, cap);
  if (l == 0 || l > MAX_SAMPLE_BYTES) return std::unexpected("Source geometry cannot be sampled");

  const std::uint64_t a = SAMPLE_SECOND_OFFSET / s * s;
  const std::uint64_t b = n / 2 / s * s;
  // Sorting puts equal offsets side by side, so comparing with the previous candidate finds
  // duplicates, and the samples come out in ascending order.
  std::array<std::uint64_t, 3> candidates{0, std::min(a, b), std::max(a, b)};
  SampledIdentity identity{n, static_cast<std::uint32_t>(s), {}};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::uint64_t o = candidates[i];
    if (i > 0 && o == candidates[i - 1]) continue;
    // Written as a subtraction because o + l could overflow; the first test keeps n - o from
    // wrapping.
    if (o > n || l > n - o) continue;
    auto bytes = zephrin::block::read_vec_at(source, o, l);
    if (!bytes || bytes->size() != l) continue;
    // A blank start says nothing about the source. Without a sample at offset 0 the capture then
    // fails below.
    if (o == 0 && all_zero(*bytes)) continue;
    identity.samples.push_back(Sample{o, static_cast<std::uint32_t>(l), kld::base::sha256(*bytes)});
  }
  if (identity.samples.size() < 2 || identity.samples.front().offset != 0)
    return std::unexpected(
        "Could not read two independent aligned source samples including the boot region");
  return identity;
}

std::expected<void, std::string> verify_sampled_identity(
    const SampledIdentity& identity, const zephrin::block::BlockSource& source) {
  const auto& samples = identity.samples;
  // These comparisons need no read, so an obvious mismatch is answered before the source is
  // touched.
  if (source.len() != identity.size || sector_of(source) != identity.sector || samples.size() < 2 ||
      samples.size() > 3 || samples.front().offset != 0)
    return std::unexpected("Sampled source identity/geometry changed");
  const std::uint64_t sector = identity.sector;
  std::uint64_t end = 0;
  for (const Sample& sample : samples) {
    // The stored layout is checked before it is used: whole sectors, ascending, without overlap
    // and inside the source.
    if (sample.len == 0 || sample.len > MAX_SAMPLE_BYTES || sample.offset % sector != 0 ||
        sample.len % sector != 0 || sample.offset < end || sample.offset > identity.size ||
        sample.len > identity.size - sample.offset)
      return std::unexpected("Invalid source sample layout");
    end = sample.offset + sample.len;
    auto bytes = zephrin::block::read_vec_at(source, sample.offset, sample.len);
    if (!bytes) {
      // A source that ends early counts as changed; other read errors keep their own message.
      if (bytes.error().kind() == zephrin::block::BlockError::Kind::ShortRead)
        return std::unexpected("Sampled source bytes changed; rescan or browse metadata only");
      return std::unexpected(bytes.error().message());
    }
    if (bytes->size() != sample.len || kld::base::sha256(*bytes) != sample.digest)
      return std::unexpected("Sampled source bytes changed; rescan or browse metadata only");
  }
  return {};
}

}  // namespace kld::engine
