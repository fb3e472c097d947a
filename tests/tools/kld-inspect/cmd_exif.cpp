// kld-inspect exif FILE
// The photo metadata reader over a file read as a candidate's content
// stream: one line {"status","source","date_source","date_taken",
// "date_digitized","exif_modified","date_offset","make","model","lens",
// "orientation","width","height","iso","aperture","shutter"}; the reader's
// error on stderr and exit status 1.
#include <fmt/format.h>

#include "engine/preview/photo_metadata_reader.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/photo_lines.h"

namespace kld::inspect {
namespace {

constexpr const char* USAGE = "usage: kld-inspect exif FILE";

int run(std::span<const std::string> args) {
  if (args.size() != 1) return fail(USAGE);
  auto stream = FileStream::open(args[0]);
  if (!stream) return fail(fmt::format("{}: cannot open the file", args[0]));
  auto record = engine::read_photo_metadata_stream(*stream);
  if (!record) return fail(record.error());
  JsonLine line;
  line.begin_object();
  photo_members(line, *record);
  return line.end_object().print() ? 0 : 1;
}

const Registrar reg{{"exif", USAGE, run}};

}  // namespace
}  // namespace kld::inspect
