// kld-inspect ui-files: the front-end files built into the program, one line
// each {"path","bytes","stored_bytes","sha256"} (the size and SHA-256 of the
// decompressed file, the size of its compressed form), in path order, then
// {"script_hashes":[...]}, the hashes the index page's policy lists.
#include "app/window/embedded_files.h"
#include "base/digest.h"
#include "tests/tools/kld-inspect/inspect.h"

namespace kld::inspect {

namespace {

int run(std::span<const std::string> args) {
  if (!args.empty()) return fail("usage: kld-inspect ui-files");
  const kld::window::EmbeddedFiles files;
  for (const auto& path : files.paths()) {
    const auto* entry = files.find(std::string_view(path).substr(1));
    auto bytes = files.get(entry->path);
    if (!bytes) return fail(bytes.error().message());
    JsonLine line;
    line.begin_object()
        .field("path", path)
        .field("bytes", (*bytes)->size())
        .field("stored_bytes", entry->stored.size())
        .field("sha256", kld::base::sha256_hex(**bytes));
    if (!line.end_object().print()) return 1;
  }
  JsonLine hashes;
  hashes.begin_object().field("script_hashes", files.script_hashes("/index.html"));
  return hashes.end_object().print() ? 0 : 1;
}

const Registrar reg{{"ui-files", "ui-files", run}};

}  // namespace
}  // namespace kld::inspect
