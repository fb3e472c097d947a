// A preview read of at most 64 KiB of one reviewed file, only through what
// the admission verdict admitted for exactly the observation the request
// names: the current file's bytes, or one retained journal version's bytes
// through the gate of the requested mode.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "engine/ext/history/ext_historical_read.h"
#include "engine/ext/review/ext_selection.h"
#include "engine/ext/volume/ext_provider.h"

namespace kld::engine::ext {

struct ExtPreviewRead {
  ExtPreviewAdmission admission;
  std::optional<ExtContentRead> current;
  std::optional<ExtJournalRead> historical;
};

std::expected<ExtPreviewRead, std::string> read_ext_content_range(
    const zephrin::block::BlockSource& volume, std::uint64_t view_base,
    ExtPartitionSelection partition, const ExtPreviewRequest& request, const StopCheck& stop);

// The reply rows of a read: one "Current" row, or one row per historical
// segment ("DigestMatched" or "Unverified"), each with its offset as
// decimal text, its SHA-256 and its bytes as lowercase hex.
void write_preview_segments(JsonOut& o, const ExtPreviewRead& read);

}  // namespace kld::engine::ext
