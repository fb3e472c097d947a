// One read of an acquisition's source, for the copy and retry passes and for
// the identity samples: paused and stopped runs are honoured before the read,
// the thread is registered so a stop breaks a blocked device read, and a
// reader that claims more bytes than asked is a failed read. Also the sorting
// of read failures into bad data and a source that is gone.
#pragma once

#include <cstdint>
#include <span>

#include "engine/sources/scan_control.h"
#include "zephrin/block/block_source.h"

namespace kld::engine {

inline constexpr std::string_view INVALID_READER_COUNT_TEXT = "Invalid reader byte count";

zephrin::block::BlockResult<std::uint64_t> acquisition_read(
    const zephrin::block::BlockSource& source, std::uint64_t offset, std::span<std::uint8_t> buffer,
    const ScanControlPtr& control);

// A failure that says the source itself is gone or refuses us (not found,
// permission, not connected, timed out, interrupted, no device, no medium)
// and every block-source error but an I/O error or a short read; other I/O
// errors (EIO and its kind) are bad data that a later attempt may read.
bool is_fatal_acquisition_error(const zephrin::block::BlockError& error);

// An operating-system error code of those classes: the source is gone.
bool is_source_gone_code(int code);

inline constexpr std::string_view SOURCE_UNAVAILABLE_PREFIX = "Acquisition source unavailable: ";

}  // namespace kld::engine
