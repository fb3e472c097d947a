/*
 * Puts one source read behind the run's control checks and sorts whatever failure comes back. A
 * pause delays the read only outside an interactive scope, while a stop or a spent interactive
 * budget returns unavailable without reading.
 */
#include "engine/output/acquisition_read.h"

#include <cerrno>
#include <thread>

#include "engine/sources/interactive_scope.h"

namespace kld::engine {

using zephrin::block::BlockError;

namespace {

bool stopped(const ScanControl& control) { return control.is_stopped(); }

void wait_while_paused(const ScanControl& control) {
  while (control.state() == RunState::Paused) std::this_thread::sleep_for(PAUSE_POLL);
}

}  // namespace

zephrin::block::BlockResult<std::uint64_t> acquisition_read(
    const zephrin::block::BlockSource& source, std::uint64_t offset, std::span<std::uint8_t> buffer,
    const ScanControlPtr& control) {
  switch (interactive_budget_state()) {
    case InteractiveState::Ended:
      return std::unexpected(BlockError::unavailable());
    case InteractiveState::NoScope:
      wait_while_paused(*control);
      break;
    case InteractiveState::Live:
      break;
  }
  if (stopped(*control)) return std::unexpected(BlockError::unavailable());
  std::optional<IoThreadRegistration> registration;
  if (control->state() != RunState::Proceed) registration.emplace(register_io_thread(control));
  // A stop that arrived between the first check and the registration is caught here, before the
  // read can block.
  if (stopped(*control)) return std::unexpected(BlockError::unavailable());
  auto n = source.read_at(offset, buffer);
  // Callers slice the buffer by this count, so 5000 bytes claimed for a 4096-byte buffer must not
  // get through. The error carries code 0, which is not a source-gone code, so it counts as bad
  // data and not as a lost source.
  if (n && *n > buffer.size())
    return std::unexpected(
        BlockError::io(kld::platform::IoError{0, std::string(INVALID_READER_COUNT_TEXT)}));
  return n;
}

bool is_source_gone_code(int code) {
  switch (code) {
    case ENOENT:
    case EACCES:
    case EPERM:
    case ENOTCONN:
    case ETIMEDOUT:
    case EINTR:
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM:
      return true;
    default:
      return false;
  }
}

bool is_fatal_acquisition_error(const BlockError& error) {
  switch (error.kind()) {
    case BlockError::Kind::ShortRead:
      return false;
    case BlockError::Kind::Io:
      return is_source_gone_code(error.io_error().code);
    default:
      return true;
  }
}

}  // namespace kld::engine
