// kld-inspect embedded FILE [--export OUT.jpg]
// The JPEG references of a TIFF-based RAW file as the stream walk collects
// them (references of up to 32 MiB): one line {"offset","length"} each, in
// the walk's order (by offset, then length). With --export, the export's
// choice is written to OUT.jpg unchanged and a last line
// {"export":{"offset","length","width","height"}} follows; its refusal goes
// to stderr with exit status 1.
#include <fmt/format.h>

#include <fstream>

#include "engine/preview/embedded_jpeg.h"
#include "engine/preview/tiff_jpeg_refs.h"
#include "engine/store/file_category.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/photo_lines.h"

namespace kld::inspect {
namespace {

constexpr const char* USAGE = "usage: kld-inspect embedded FILE [--export OUT.jpg]";

int run(std::span<const std::string> args) {
  std::optional<std::string> file, out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--export" && i + 1 < args.size())
      out = args[++i];
    else if (!args[i].starts_with("--") && !file)
      file = args[i];
    else
      return fail(USAGE);
  }
  if (!file) return fail(USAGE);
  // The export's own order: the name first.
  if (out && !kld::store::is_raw_extension(*file)) return fail(engine::EXPORT_NOT_RAW);
  auto stream = FileStream::open(*file);
  if (!stream) return fail(fmt::format("{}: cannot open the file", *file));
  auto refs = engine::collect_tiff_jpeg_refs(*stream, engine::EXPORT_REFERENCE_LIMIT);
  if (!refs) return fail(engine::EXPORT_NO_TIFF);
  for (const auto& r : *refs) {
    JsonLine line;
    line.begin_object().field("offset", r.offset).field("length", r.length).end_object();
    if (!line.print()) return 1;
  }
  if (!out) return 0;
  auto best = engine::best_embedded_jpeg(*stream);
  if (!best) return fail(best.error());
  std::ofstream o(*out, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(best->bytes.data()),
          static_cast<std::streamsize>(best->bytes.size()));
  o.close();
  if (!o) return fail(fmt::format("{}: cannot write the file", *out));
  JsonLine line;
  line.begin_object().key("export").begin_object();
  line.field("offset", best->offset).field("length", std::uint64_t{best->bytes.size()});
  line.field("width", best->width).field("height", best->height).end_object().end_object();
  return line.print() ? 0 : 1;
}

const Registrar reg{{"embedded", USAGE, run}};

}  // namespace
}  // namespace kld::inspect
