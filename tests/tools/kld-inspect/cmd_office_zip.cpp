// kld-inspect office-zip FILE
// The Office ZIP directory guard over the bytes of FILE: one line
// {"entries","directory_offset"} or {"error"}.
#include <fstream>
#include <iterator>

#include "engine/preview/office_zip_guard.h"
#include "tests/tools/kld-inspect/inspect.h"

namespace kld::inspect {
namespace {

constexpr const char* USAGE = "usage: kld-inspect office-zip FILE";

int run(std::span<const std::string> args) {
  if (args.size() != 1 || args[0].starts_with("--")) return fail(USAGE);
  std::ifstream in(args[0], std::ios::binary);
  if (!in) return fail("cannot open " + args[0]);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
  auto dir = engine::check_office_zip_directory(bytes);
  JsonLine line;
  line.begin_object();
  if (dir)
    line.field("entries", dir->entry_count).field("directory_offset", dir->directory_offset);
  else
    line.field("error", dir.error());
  return line.end_object().print() ? 0 : 1;
}

const Registrar reg{{"office-zip", USAGE, run}};

}  // namespace
}  // namespace kld::inspect
