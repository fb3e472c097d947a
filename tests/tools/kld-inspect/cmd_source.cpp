// kld-inspect source [--raw] SOURCE: picks and opens a source as the command
// bodies do (a /dev path as a device unless --raw, an image container or a
// ".001" Split RAW set registered as its kind, anything else as a
// single-file RAW image),
// binds its disks and takes its fingerprint; one line
// {"kind","spec","fingerprint","descriptor_key","disks"[,"disks_error"]}.
//
// kld-inspect source --reopen SOURCE: the same line, then after a line on
// standard input {"verify","open"}: the registered SourceSpec verified and
// opened again once the test has changed the source.
//
// kld-inspect source --verify SPEC.json [--views]: reads such a SourceSpec back,
// verifies and opens it, compares the fingerprint and prints
// {"verified":true}; with --views the source is reconnected as a reopened
// session is (with nothing to import) and its volume views are listed.
#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "engine/cache/cache_predicates.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_writer.h"
#include "engine/scan/source_reconnect.h"
#include "engine/source_records/source_checks.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/source_open.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/inspect_topology.h"
#include "zephrin/block/fingerprint.h"
#include "zephrin/device/device_path.h"

namespace kld::inspect {
namespace {

using namespace kld::engine;

int print_text(const std::expected<std::string, CacheStreamError>& line) {
  if (!line) return fail(line.error().message());
  std::printf("%s\n", line->c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

VolumeProbes volume_probes() {
  VolumeProbes p;
  p.next_primary_partition = kld::engine::next_primary_partition;
  return p;
}

// The SourceSpec a scan of SOURCE starts from; `as_raw` picks it as a RAW image
// file whatever it is (the file picker's road).
std::expected<SourceSpec, std::string> pick(const std::string& path, bool as_raw) {
  if (!as_raw && zephrin::device::is_device_path(path)) {
    SourceSpec s;
    s.path = path;
    return s;
  }
  return open_raw_image_file(path);
}

std::string outcome_text(const std::expected<void, std::string>& r) {
  return r ? std::string("ok") : r.error();
}

// After the registration line, waits for a line on standard input (the
// test changes the source meanwhile), then verifies and opens the
// registered SourceSpec again: {"verify":...,"open":...}, "ok" or the text.
int reopen_after_input(const SourceSpec& spec) {
  wait_for_input_line();
  const std::string verified = outcome_text(verify_session_source(spec));
  auto reader = open_source_reader(spec);
  const std::string opened = reader ? std::string("ok") : reader.error();
  return print_text(json_text([&](JsonOut& o) {
    o.raw("{\"verify\":").string(verified).raw(",\"open\":").string(opened).raw("}");
  }));
}

int register_source(const std::string& path, bool as_raw, bool reopen = false) {
  auto topology = inspect_topology();
  if (!topology) return fail(topology.error());
  // An image or Split RAW set registers as its command body does.
  auto image = as_raw ? std::nullopt : register_image_source(path);
  if (image && !*image) return fail(image->error());
  auto spec = image ? std::move(*image) : pick(path, as_raw);
  if (!spec) return fail(spec.error());
  const auto control = ScanControl::create();
  auto disks = source_physical_disks(*spec, control, **topology);
  if (disks) {
    auto bound = bind_source_disks(std::move(*spec), *disks);
    if (!bound) return fail(bound.error().message());
    spec = std::move(*bound);
  }
  auto reader = open_source_reader(*spec);
  if (!reader) return fail(reader.error());
  if (!spec->image) spec->len = (*reader)->len();
  auto fp = zephrin::block::source_fingerprint(**reader);
  if (!fp) return fail(fp.error().message());
  spec->fingerprint = *fp;
  auto key = source_descriptor_key(*spec);
  if (!key) return fail(key.error());
  const int printed = print_text(json_text([&](JsonOut& o) {
    o.raw("{\"kind\":").string(source_kind_name(source_kind_of(*spec)));
    o.raw(",\"spec\":");
    write_json(o, *spec);
    o.raw(",\"fingerprint\":");
    write_json(o, *fp);
    o.raw(",\"descriptor_key\":").opt_string(*key);
    o.raw(",\"disks\":");
    if (disks) {
      write_disk_set(o, *disks);
    } else {
      o.null().raw(",\"disks_error\":").string(disks.error());
    }
    o.raw("}");
  }));
  if (printed != 0 || !reopen) return printed;
  reader->reset();  // nothing of the first open is held while the test changes the source
  return reopen_after_input(*spec);
}

class ViewKeys final : public CachedEntryImport {
 public:
  bool reserve(std::uint64_t) override { return true; }
  std::expected<void, std::string> import(const ScanControlPtr&, const SourceSpec&,
                                          const VolumeViews& views) override {
    for (const auto& [key, view] : views) keys.push_back(key);
    return {};
  }
  std::vector<VolumeKey> keys;
};

int verify_source(const std::string& spec_file, bool views) {
  std::ifstream in(spec_file, std::ios::binary);
  if (!in) return fail("cannot read " + spec_file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  JsonReader reader(text);
  auto spec = read_source_spec(reader);
  if (!spec) return fail(spec.error().message());
  if (auto end = reader.finish(); !end) return fail(end.error().message());
  if (auto v = verify_session_source(*spec); !v) return fail(v.error());
  auto source = open_source_reader(*spec);
  if (!source) return fail(source.error());
  auto fp = zephrin::block::source_fingerprint(**source);
  if (!fp) return fail(fp.error().message());
  if (!spec->fingerprint || *fp != *spec->fingerprint)
    return fail("Source fingerprint changed; rescan before using these results.");
  source->reset();
  ViewKeys keys;
  if (views) {
    auto topology = inspect_topology();
    if (!topology) return fail(topology.error());
    auto r = reconnect_cached_source(1, *spec, ScanControl::create(), 0, keys, volume_probes(),
                                     **topology);
    if (!r) return fail(r.error());
  }
  return print_text(json_text([&](JsonOut& o) {
    o.raw("{\"verified\":true");
    if (views) {
      o.raw(",\"views\":[");
      for (std::size_t i = 0; i < keys.keys.size(); ++i) {
        if (i > 0) o.raw(",");
        o.raw("{\"name\":")
            .string(keys.keys[i].first)
            .raw(",\"start\":")
            .opt_u64(keys.keys[i].second);
        o.raw("}");
      }
      o.raw("]");
    }
    o.raw("}");
  }));
}

int run(std::span<const std::string> args) {
  if (args.size() == 1 && !args[0].starts_with("--")) return register_source(args[0], false);
  if (args.size() == 2 && args[0] == "--raw") return register_source(args[1], true);
  if (args.size() == 2 && args[0] == "--reopen") return register_source(args[1], false, true);
  if ((args.size() == 2 || args.size() == 3) && args[0] == "--verify") {
    if (args.size() == 3 && args[2] != "--views")
      return fail("usage: kld-inspect source --verify SPEC.json [--views]");
    return verify_source(args[1], args.size() == 3);
  }
  return fail(
      "usage: kld-inspect source [--raw|--reopen] SOURCE | source --verify SPEC.json [--views]");
}

const Registrar reg{
    {"source", "source [--raw|--reopen] SOURCE | source --verify SPEC.json [--views]", run}};

}  // namespace
}  // namespace kld::inspect
