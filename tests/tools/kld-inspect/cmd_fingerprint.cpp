// kld-inspect fingerprint PATH: the source fingerprint as stored.
#include <fmt/format.h>

#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/block/fingerprint.h"

namespace kld::inspect {
namespace {

// Opens the source as a container, so the size and digests are those of the content it presents.
int run(std::span<const std::string> args) {
  if (args.size() != 1) return fail("usage: kld-inspect fingerprint PATH");
  auto source = open_container(args[0]);
  if (!source) return fail(source.error());
  auto fp = zephrin::block::source_fingerprint(**source);
  if (!fp) return fail(fp.error().message());
  // Stays empty when the fingerprint has no digest for the last MiB; the field is still written,
  // so the object keeps its three members.
  std::optional<std::string> last;
  if (fp->last_mib_sha256) last = zephrin::block::to_hex(*fp->last_mib_sha256);
  JsonLine line;
  line.begin_object().field("size", fp->size);
  line.field("first_mib_sha256", zephrin::block::to_hex(fp->first_mib_sha256));
  line.field("last_mib_sha256", last);
  // A failed print gives exit code 1.
  if (!line.end_object().print()) return 1;
  return 0;
}

const Registrar reg{{"fingerprint", "fingerprint PATH", run}};

}  // namespace
}  // namespace kld::inspect
