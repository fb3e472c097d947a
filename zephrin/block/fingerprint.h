#pragma once

#include <optional>
#include <string>

#include "base/digest.h"
#include "zephrin/block/block_source.h"

namespace zephrin::block {

inline constexpr std::uint64_t FINGERPRINT_REGION = 1024 * 1024;

// Size plus SHA-256 of the first MiB and, for sources longer than 1 MiB, of
// the last MiB.
struct SourceFingerprint {
  std::uint64_t size = 0;
  kld::base::Sha256Digest first_mib_sha256{};
  std::optional<kld::base::Sha256Digest> last_mib_sha256;
  bool operator==(const SourceFingerprint&) const = default;
};

BlockResult<SourceFingerprint> source_fingerprint(const BlockSource& source);

// Lowercase hex of any bytes (the stored digest form).
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace zephrin::block
