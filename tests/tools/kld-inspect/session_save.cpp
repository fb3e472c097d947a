/*
 * Turns the results of a finished scan into a session cache file. It collects pointers to the
 * stored rows, describes the source from the first row's spec, and hands both to the cache writer
 * together with two callbacks for checking the destination. Nothing is written until the disk
 * topology has been obtained. Success prints one JSON object and gives 0; a refusal goes through
 * fail.
 */
#include "tests/tools/kld-inspect/session_save.h"

#include <filesystem>
#include <vector>

#include "engine/cache/cache_writer.h"
#include "engine/output/destination_fences.h"
#include "engine/output_paths/output_aliasing.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/source_open.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/inspect_topology.h"
#include "tests/tools/kld-inspect/json_line.h"

namespace kld::inspect {

namespace {

using kld::engine::Source;
using kld::engine::SourceSpec;

// The source row the scanned source is listed with.
Source listed_source(const SourceSpec& spec) {
  Source s;
  s.id = spec.path;
  s.name = std::filesystem::path(spec.path).filename().string();
  // A length that cannot be determined is listed as 0 and does not stop the save.
  s.total = std::to_string(kld::engine::source_logical_length(spec).value_or(0));
  // The image flag is tested first, so it wins over volume; "disk" is what remains when neither is
  // set.
  s.kind = spec.image ? "image" : spec.volume ? "volume" : "disk";
  s.image = spec.image;
  return s;
}

}  // namespace

int save_scanned_session(const std::string& file, std::string_view mode,
                         const kld::engine::ScanState& state, const kld::store::ResultStore& rows) {
  auto topology = inspect_topology();
  if (!topology) return fail(topology.error());
  // The view borrows the entries of rows, so rows must stay unchanged until the write below has
  // returned.
  std::vector<const kld::store::CandidateEntry*> view;
  view.reserve(rows.size());
  for (std::size_t n = 0; n < rows.size(); ++n) view.push_back(&rows[n]);
  const kld::platform::DiskTopology* disks = *topology;
  kld::engine::CacheSaveChecks checks;
  checks.destination_disk = [disks](const SourceSpec& spec, const std::string& folder) {
    kld::engine::OutputSource source;
    source.spec = std::make_shared<const SourceSpec>(spec);
    source.check_output_aliasing = kld::engine::check_output_aliasing;
    source.verify_session_source = kld::engine::session_source_check(*disks);
    source.topology = disks;
    return kld::engine::check_destination_disk(source, folder);
  };
  checks.output_aliasing = kld::engine::check_output_aliasing;
  const std::filesystem::path path(file);
  // The first row speaks for the whole scan. With no rows, or no spec on the first, a default
  // Source is passed on.
  const Source source = view.empty() || !view[0]->spec ? Source{} : listed_source(*view[0]->spec);
  // The caller's state is const, so the mode is set on a copy.
  kld::engine::ScanState saved = state;
  saved.mode = std::string(mode);
  // A bare file name has no parent path, so "a.cache" is passed as folder "." and name "a.cache",
  // while "out/a.cache" becomes "out" and "a.cache".
  auto result = kld::engine::write_session_cache(
      source, mode, saved, view,
      path.parent_path().empty() ? std::string(".") : path.parent_path().string(),
      path.filename().string(), checks);
  // Every refusal reads as the program's save shows it.
  if (!result) return fail(kld::engine::cache_not_saved_text(result.error()));
  JsonLine line;
  line.begin_object()
      .key("cache")
      .begin_object()
      .field("path", result->path)
      .field("version", static_cast<std::uint64_t>(result->version))
      .field("identity", result->identity)
      .field("kind", kld::engine::cache_identity_kind_text(result->kind))
      .field("verified_reconnect", result->verified_reconnect)
      .end_object()
      .end_object();
  return line.print() ? 0 : 1;
}

}  // namespace kld::inspect
