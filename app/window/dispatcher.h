// What the window hands the page's commands to. The window calls `dispatch`
// on the main loop once per command message; the dispatcher answers through
// `reply` once, from any thread, now or later, and the window delivers that
// answer to the page on the main loop.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace kld::window {

// A command's answer: the reply's JSON text, or the error text the page's
// promise rejects with.
using CommandReply = std::expected<std::string, std::string>;
using ReplyFn = std::function<void(CommandReply)>;

class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  virtual void dispatch(std::string name, std::string args_json, ReplyFn reply) = 0;
};

}  // namespace kld::window
