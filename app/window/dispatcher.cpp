/*
 * Refuses every command at once, on the caller's thread, with an error naming it.
 */
#include "app/window/dispatcher.h"

#include <fmt/format.h>

namespace kld::window {

void StubDispatcher::dispatch(std::string name, std::string /*args_json*/, ReplyFn reply) {
  reply(std::unexpected(fmt::format("Command {} is not available in this build", name)));
}

}  // namespace kld::window
