// kld-inspect map DEST.kld.img: opens a managed image's map as a mapped
// source would (verified map, rescued bytes checked against their digests,
// shared lock) and prints the map: record count, valid length, chain digest,
// its ranges and the coverage of the whole image.
#include "base/hex.h"
#include "engine/json/json_writer.h"
#include "engine/output/acquisition_map_reader.h"
#include "engine/output/mapped_source.h"
#include "tests/tools/kld-inspect/inspect.h"

namespace kld::inspect {
namespace {

using kld::engine::CoverageKind;
using kld::engine::RangeState;

// The switch has no default, so a compiler can warn when a new state is not handled. The final
// return covers values outside the enumerators.
const char* state_text(RangeState s) {
  switch (s) {
    case RangeState::Untried:
      return "untried";
    case RangeState::Rescued:
      return "rescued";
    case RangeState::Pending:
      return "pending";
    case RangeState::Bad:
      return "bad";
  }
  return "unknown";
}

// Has no text for rescued bytes, because CoverageKind names only the kinds of gap; rescued bytes
// appear in the output as a total.
const char* kind_text(CoverageKind k) {
  switch (k) {
    case CoverageKind::Bad:
      return "bad";
    case CoverageKind::Pending:
      return "pending";
    case CoverageKind::Untried:
      return "untried";
  }
  return "unknown";
}

// Each step needs the one before it: the map is read first, the image is checked against it, and
// only then are both handed to the mapped source. The first failure ends the run with nothing on
// standard output.
int run(std::span<const std::string> args) {
  if (args.size() != 1) return fail("usage: kld-inspect map DEST.kld.img");
  const std::string& image_path = args[0];
  // The map lies beside the image under the full image name plus a suffix: disk.kld.img has
  // disk.kld.img.kldmap.
  auto map_file = kld::platform::ReadOnlyFile::open(image_path + ".kldmap");
  if (!map_file) return fail(map_file.error().text);
  auto map = kld::engine::read_acquisition_map(*map_file, nullptr);
  if (!map) return fail(map.error());
  auto image = kld::platform::ReadOnlyFile::open(image_path);
  if (!image) return fail(image.error().text);
  // Has to come before the open below, which moves the image, the map file and the map away.
  if (auto ok = kld::engine::verify_rescued_image_bytes(*image, *map, nullptr); !ok)
    return fail(ok.error());
  auto source = kld::engine::MappedAcquisitionImage::open(image_path, std::move(*image),
                                                          std::move(*map_file), std::move(*map));
  if (!source) return fail(source.error());
  // The local map has been moved from, so the map is read back through the source, which must
  // outlive this reference.
  const auto& m = (*source)->map();
  // One extent from 0 over the header's length makes the summary cover the whole image.
  const std::vector<kld::engine::ImageExtent> whole = {{0, m.header.length}};
  const auto coverage = kld::engine::summarize_map_coverage(m, whole, [] { return false; });

  // The document is built in memory first, so a failure while building it leaves no partial JSON
  // behind.
  auto line = kld::engine::json_text([&](kld::engine::JsonOut& o) {
    o.raw("{\"records\":").u64(m.record_count).raw(",\"valid_length\":").u64(m.map_file_length);
    o.raw(",\"chain_digest\":").string(kld::base::to_hex(m.chain_digest)).raw(",\"ranges\":[");
    // Puts a comma before each element except the first, so an empty list still gives valid JSON.
    // It is set again before the segments, which form a second list.
    bool first = true;
    for (const auto& [start, r] : m.ranges) {
      o.raw(first ? "{\"start\":" : ",{\"start\":").u64(r.start);
      o.raw(",\"length\":").u64(r.length).raw(",\"state\":").string(state_text(r.state)).raw("}");
      first = false;
    }
    o.raw("],\"coverage\":{\"rescued\":").u64(coverage.rescued);
    o.raw(",\"bad\":").u64(coverage.bad).raw(",\"pending\":").u64(coverage.pending);
    o.raw(",\"untried\":").u64(coverage.untried).raw(",\"unknown\":").u64(coverage.unknown);
    o.raw(",\"segments\":[");
    first = true;
    for (const auto& s : coverage.segments) {
      o.raw(first ? "{\"offset\":" : ",{\"offset\":").u64(s.offset);
      o.raw(",\"length\":").u64(s.length).raw(",\"kind\":").string(kind_text(s.kind)).raw("}");
      first = false;
    }
    o.raw("],\"details_limited\":").boolean(coverage.details_limited);
    o.raw(",\"limited\":").boolean(coverage.limited).raw("}}\n");
  });
  if (!line) return fail(line.error().message());
  // Writes the exact bytes of the text, which already ends in a newline.
  if (!write_stdout(std::span(reinterpret_cast<const std::uint8_t*>(line->data()), line->size())))
    return fail("write to standard output failed");
  return 0;
}

const Registrar reg{{"map", "map DEST.kld.img", run}};

}  // namespace
}  // namespace kld::inspect
