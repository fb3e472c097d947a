// kld-inspect ext-cat IMG INODE [--partition N]: the whole content of one
// current regular file as the narrow owner census admits it (at most 8 MiB),
// written to standard output; then one JSON line on standard error with the
// digest the reader computed: {"sha256","read_bytes","zero_bytes","whole_file"}.
// Nothing is written when the read is refused.
#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <string>

#include "base/decimal.h"
#include "engine/ext/inspection/ext_inspection.h"
#include "engine/ext/volume/ext_provider.h"
#include "tests/tools/kld-inspect/ext_inspect.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/json_line.h"

namespace kld::inspect {

namespace {

using namespace kld::engine::ext;

constexpr std::string_view USAGE = "usage: kld-inspect ext-cat IMG INODE [--partition N]";

int run(std::span<const std::string> args) {
  std::vector<std::string> rest;
  auto partition = take_partition_option(args, rest);
  if (!partition) return fail(partition.error());
  if (rest.size() != 2) return fail(USAGE);
  const auto inode = kld::base::parse_u64_decimal(rest[1]);
  if (!inode || *inode == 0 || *inode > UINT32_MAX) return fail(USAGE);
  auto view = open_ext_volume(rest[0], *partition);
  if (!view) return fail(view.error());
  const StopCheck stop = [] { return false; };
  auto sb = read_view_superblock(*view, stop);
  if (!sb) return fail(sb.error());
  // A closed metadata gate has no descriptors to read; the inspection
  // refuses such a volume before it reads anything.
  ExtGroupSet groups;
  if (sb->metadata_supported) {
    auto read = read_group_descriptors(*view->source, *sb, stop);
    if (!read) return fail(read.error().message());
    groups = std::move(*read);
  }
  auto census = run_ext_inspection(*view->source, *sb, groups, view->base, stop, {});
  if (!census) return fail(census.error().message());
  ExtContentRequest request;
  request.inode = static_cast<std::uint32_t>(*inode);
  for (const ExtCurrentObservation& c : census->candidates) {
    if (c.inode != request.inode) continue;
    request.generation = c.generation;
    request.observation_id = c.observation_id;
    request.length = kld::base::parse_u64_decimal(c.logical_bytes).value_or(0);
  }
  auto read = read_ext_content(*view, *sb, *census, request, stop);
  if (!read) return fail(read.error().message());
  if (!write_stdout(read->bytes)) return fail("write to standard output failed");
  std::fflush(stdout);
  JsonLine line;
  line.begin_object()
      .field("sha256", read->digest)
      .field("read_bytes", read->read_bytes)
      .field("zero_bytes", read->zero_bytes)
      .field("whole_file", read->whole_file)
      .end_object();
  std::string text;
  if (!line.append_to(text)) return 1;
  std::fputs(text.c_str(), stderr);
  return 0;
}

const Registrar reg{{"ext-cat", USAGE, run}};

}  // namespace
}  // namespace kld::inspect
