// Opening a single-file RAW image for a scan with journal evidence: the
// image must still be the file the session recorded, and it is read through
// a handle that keeps writers and replacement out, whose identity is kept in
// the scan's working SourceSpec for every later proof.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "engine/source_records/source_identity.h"
#include "engine/source_records/source_spec.h"
#include "zephrin/block/block_source.h"

namespace kld::engine {

// The image file's size and last-write time (a Windows file time) as the
// system reports them now.
struct RawImageFacts {
  std::uint64_t length = 0;
  std::uint64_t last_write_time = 0;
};

struct LockedUsnImage {
  zephrin::block::SharedSource reader;
  RawUsnIdentity identity;
};

// What the opening asks of the source layer; the scan passes the real
// verification, metadata read and image lock, tests pass fakes. Each answers
// its own error text.
struct UsnOpeningSteps {
  std::function<std::expected<void, std::string>(const SourceSpec&)> verify_session_source{};
  std::function<std::expected<RawImageFacts, std::string>(const std::string& path)>
      read_image_facts{};
  std::function<std::expected<LockedUsnImage, std::string>(const std::string& path,
                                                           const RawImageFacts& facts)>
      lock_raw_image{};
};

// Verifies, compares the recorded length and last-write time ("Source image
// changed"), locks, and requires a recorded backing identity to be the
// locked one ("RAW USN backing file identity changed"); records it when none
// was. The reader of the locked image, or the first failure's text.
std::expected<zephrin::block::SharedSource, std::string> open_usn_raw_image(
    SourceSpec& working, const UsnOpeningSteps& steps);

}  // namespace kld::engine
