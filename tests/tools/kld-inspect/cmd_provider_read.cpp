// kld-inspect provider-read PATH [--partition N] [--live] [--cat OBJECT]
// [--no-hash]: every file the metadata walk offers (live ones too with
// --live), read the way preview and recovery read it: through the provider
// the scan attaches to it, with the identity-checked open. One line per file
// {"object","original_path","deleted","bytes","sha256"} or {"object",
// "original_path","deleted","error"}; --no-hash reads without hashing;
// --cat OBJECT writes that one file's bytes to standard output instead.
#include <fmt/format.h>

#include "base/digest.h"
#include "base/hex.h"
#include "engine/scan/candidate_provider.h"
#include "engine/scan/metadata_walk.h"
#include "engine/scan/volume_probe.h"
#include "tests/tools/kld-inspect/inspect.h"

namespace kld::inspect {

// cmd_walk.cpp.
std::expected<kld::engine::SharedVolumeFileSystem, std::string> open_scan_volume(
    const zephrin::block::SharedSource& source);

namespace {

constexpr std::string_view USAGE =
    "usage: kld-inspect provider-read PATH [--partition N] [--live] [--cat OBJECT] [--no-hash]";

// Reads the stream to its end; the hash of its bytes unless `hash` is off.
std::expected<std::pair<std::uint64_t, std::string>, std::string> drain(
    zephrin::fs::ByteStream& stream, bool hash) {
  std::vector<std::uint8_t> buf(1u << 20);
  kld::base::Sha256 digest;
  std::uint64_t total = 0;
  for (;;) {
    auto n = stream.read(buf);
    if (!n) return std::unexpected(n.error().message());
    if (*n == 0) break;
    if (hash) digest.update(std::span<const std::uint8_t>(buf).first(static_cast<std::size_t>(*n)));
    total += *n;
  }
  return std::pair{total, hash ? kld::base::to_hex(digest.finish()) : std::string()};
}

int run(std::span<const std::string> args) {
  std::vector<std::string> flagged;
  const auto flags = take_flags(args, {"--live", "--no-hash"}, flagged);
  const bool live = flags[0];
  std::optional<std::string> cat;
  std::vector<std::string> rest;
  if (!take_value(flagged, "--cat", cat, rest)) return fail(USAGE);
  auto source = volume_argument(rest, USAGE);
  if (!source) return fail(source.error());
  auto volume = open_scan_volume(*source);
  if (!volume) return fail(volume.error());
  auto walk = kld::engine::open_metadata_walk(*volume, nullptr, std::nullopt, true, live);
  bool found = false;
  while (auto item = walk->next()) {
    if (!*item || (*item)->is_directory) continue;
    const auto& c = (*item)->candidate;
    const std::string object = zephrin::fs::to_string(c.filesystem_object);
    if (cat && object != *cat) continue;
    found = true;
    auto provider = kld::engine::open_candidate_provider(*volume, c, false, live);
    if (!provider) return fail(provider.error());
    auto stream = (*provider)->open_verified(c);
    if (cat) {
      if (!stream) return fail(stream.error().message());
      return copy_to_stdout(**stream);
    }
    JsonLine line;
    line.begin_object()
        .field("object", object)
        .field("original_path", c.original_path)
        .field("deleted", c.deleted);
    auto read = stream ? drain(**stream, !flags[1])
                       : std::expected<std::pair<std::uint64_t, std::string>, std::string>(
                             std::unexpected(stream.error().message()));
    if (read) {
      line.field("bytes", read->first).key("sha256");
      if (flags[1]) {
        line.null();
      } else {
        line.value(read->second);
      }
    } else {
      line.field("error", read.error());
    }
    if (!line.end_object().print()) return 1;
  }
  if (cat && !found) return fail(fmt::format("no file {} in the walk", *cat));
  return 0;
}

const Registrar reg{{"provider-read",
                     "provider-read PATH [--partition N] [--live] [--cat OBJECT] [--no-hash]",
                     run}};

}  // namespace
}  // namespace kld::inspect
