// kld-inspect ui-get PATH [--body]: what the window answers for a request of
// the page origin: {"path","content_type","bytes","sha256","policy"} (the
// file that answered, without its "/"; "policy" the Content-Security-Policy
// header, null when none is sent), or with --body the answer's bytes alone.
#include "app/window/embedded_files.h"
#include "base/digest.h"
#include "tests/tools/kld-inspect/inspect.h"

namespace kld::inspect {

namespace {

constexpr std::string_view USAGE = "usage: kld-inspect ui-get PATH [--body]";

int run(std::span<const std::string> args) {
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--body"))
    return fail(USAGE);
  const kld::window::EmbeddedFiles files;
  auto answer = kld::window::answer_request(files, args[0]);
  if (!answer) return fail(answer.error().message());
  if (args.size() == 2) {
    return write_stdout(answer->body) ? 0 : 1;
  }
  JsonLine line;
  line.begin_object()
      .field("path", answer->path)
      .field("content_type", answer->content_type)
      .field("bytes", answer->body.size())
      .field("sha256", kld::base::sha256_hex(answer->body))
      .field("policy", answer->policy);
  return line.end_object().print() ? 0 : 1;
}

const Registrar reg{{"ui-get", "ui-get PATH [--body]", run}};

}  // namespace
}  // namespace kld::inspect
