// kld-inspect walk PATH [--partition N] [--live] [--fast] [--filter A/B]:
// the metadata walk the scan runs over the volume, one line per item:
// {"id","original_name","original_path","logical_size","deleted","directory",
// "object","health"} ("id" is the object id's text; "health" the verdict's
// first reason), or {"error": text} for an entry or folder that could not be
// read. --live adds the live files a virtual partition would offer, --fast
// makes deleted files metadata-only, --filter keeps one folder.
#include "engine/scan/metadata_walk.h"
#include "engine/scan/volume_probe.h"
#include "tests/tools/kld-inspect/inspect.h"

namespace kld::inspect {

// The volume of PATH [--partition N] opened as the scan opens it (also used
// by cmd_provider_read.cpp and cmd_volume_kind.cpp).
std::expected<kld::engine::SharedVolumeFileSystem, std::string> open_scan_volume(
    const zephrin::block::SharedSource& source) {
  const auto kind = kld::engine::detect_filesystem_kind(*source);
  return kld::engine::open_volume_filesystem(source, kind,
                                             kld::engine::volume_storage_evidence(true));
}

// Takes the flags named in `flags` out of args; the rest stays in `rest`.
std::vector<bool> take_flags(std::span<const std::string> args,
                             std::initializer_list<std::string_view> flags,
                             std::vector<std::string>& rest) {
  std::vector<bool> found(flags.size(), false);
  for (const std::string& a : args) {
    std::size_t k = 0;
    bool taken = false;
    for (std::string_view f : flags) {
      if (a == f) found[k] = taken = true;
      ++k;
    }
    if (!taken) rest.push_back(a);
  }
  return found;
}

// Takes "NAME VALUE" out of args; the rest stays in `rest`. False when NAME
// ends the arguments without its value.
bool take_value(std::span<const std::string> args, std::string_view name,
                std::optional<std::string>& value, std::vector<std::string>& rest) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) {
      rest.push_back(args[i]);
      continue;
    }
    if (i + 1 >= args.size()) return false;
    value = args[++i];
  }
  return true;
}

namespace {

constexpr std::string_view USAGE =
    "usage: kld-inspect walk PATH [--partition N] [--live] [--fast] [--filter A/B]";

int run(std::span<const std::string> args) {
  std::vector<std::string> flagged;
  const auto flags = take_flags(args, {"--live", "--fast"}, flagged);
  std::optional<std::string> filter_text;
  std::vector<std::string> rest;
  if (!take_value(flagged, "--filter", filter_text, rest)) return fail(USAGE);
  std::optional<std::vector<std::string>> filter;
  if (filter_text) {
    filter.emplace();
    for (auto p : kld::engine::path_components(*filter_text)) filter->emplace_back(p);
  }
  auto source = volume_argument(rest, USAGE);
  if (!source) return fail(source.error());
  auto volume = open_scan_volume(*source);
  if (!volume) return fail(volume.error());
  auto walk = kld::engine::open_metadata_walk(*volume, nullptr, filter, flags[1], flags[0]);
  while (auto item = walk->next()) {
    if (!*item) {
      JsonLine line;
      line.begin_object().field("error", item->error().message()).end_object();
      if (!line.print()) return 1;
      continue;
    }
    const auto& c = (*item)->candidate;
    const std::string object = zephrin::fs::to_string(c.filesystem_object);
    const std::string health = c.health.reasons.empty() ? "" : c.health.reasons.front().text;
    const bool directory = (*item)->is_directory;
    print_entry(object, c.original_name, c.original_path, c.logical_size, c.deleted,
                [&](JsonLine& line) {
                  line.field("directory", directory)
                      .field("uncertain", c.path_uncertain)
                      .field("health", health);
                });
  }
  return 0;
}

const Registrar reg{{"walk", "walk PATH [--partition N] [--live] [--fast] [--filter A/B]", run}};

}  // namespace
}  // namespace kld::inspect
