/*
 * Identifies a source by its length and digests of its two ends, fetching at most 2 MiB however
 * long it is.
 */
#include "zephrin/block/fingerprint.h"

#include <algorithm>

#include "base/hex.h"
#include "zephrin/block/read.h"

namespace zephrin::block {

BlockResult<SourceFingerprint> source_fingerprint(const BlockSource& source) {
  SourceFingerprint fp;
  fp.size = source.len();
  auto first = read_exact_at(source, 0, std::min(fp.size, FINGERPRINT_REGION));
  if (!first) return std::unexpected(first.error());
  fp.first_mib_sha256 = kld::base::sha256(*first);
  // At exactly 1 MiB the first digest covers everything and the last stays unset; at 1.5 MiB the
  // two regions overlap by half a MiB.
  if (fp.size > FINGERPRINT_REGION) {
    auto last = read_exact_at(source, fp.size - FINGERPRINT_REGION, FINGERPRINT_REGION);
    if (!last) return std::unexpected(last.error());
    fp.last_mib_sha256 = kld::base::sha256(*last);
  }
  return fp;
}

std::string to_hex(std::span<const std::uint8_t> bytes) { return kld::base::to_hex(bytes); }

}  // namespace zephrin::block
