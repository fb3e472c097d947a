#include "tests/tools/kld-inspect/inspect_rows.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/decimal.h"
#include "engine/output/acquisition_image.h"
#include "engine/output_paths/output_disk.h"
#include "engine/records/unreadable_range_set.h"
#include "engine/scan/lane_aware_reader.h"
#include "engine/sources/mapped_acquisition.h"
#include "engine/sources/session_verify.h"
#include "engine/store/candidate_row.h"
#include "platform/file_status.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/inspect_topology.h"
#include "zephrin/block/failing_range_test_support.h"
#include "zephrin/device/device_path.h"

namespace kld::inspect {

namespace {

using kld::engine::SourceSpec;

struct Opened {
  std::shared_ptr<SourceSpec> spec;
  zephrin::block::SharedSource source;
  kld::store::SourceGate gate;
};

std::expected<Opened, std::string> open_managed(const std::string& path) {
  auto topology = inspect_topology();
  if (!topology) return std::unexpected(topology.error());
  auto spec = managed_image_spec(path);
  if (!spec) return std::unexpected(spec.error());
  Opened o;
  o.spec = std::make_shared<SourceSpec>(std::move(*spec));
  o.source = o.spec->mapped_acquisition;
  // The image and its map are proven by the record's own check.
  o.gate.verify_session_source =
      [topology = *topology](const SourceSpec& s) -> std::expected<void, std::string> {
    auto again = kld::engine::mapped_acquisition_of_spec(s, *topology);
    if (!again) return std::unexpected(again.error());
    return {};
  };
  return o;
}

std::expected<Opened, std::string> open_raw(const std::string& path) {
  auto raw = zephrin::device::open_image_file(path);
  if (!raw) return std::unexpected(raw.error().message());
  auto status = kld::platform::status_of_path(path, true);
  if (!status) return std::unexpected(status.error().with_code());
  Opened o;
  o.spec = std::make_shared<SourceSpec>();
  o.spec->path = path;
  o.spec->image = true;
  o.source = *raw;
  // The image is still the one opened: same file, length and write time.
  o.gate.verify_session_source =
      [path, was = *status](const SourceSpec&) -> std::expected<void, std::string> {
    auto now = kld::platform::status_of_path(path, true);
    if (!now || now->ino != was.ino || now->size != was.size || now->mtime != was.mtime ||
        now->dev_major != was.dev_major || now->dev_minor != was.dev_minor)
      return std::unexpected(std::string("Source changed since scan; rescan the source"));
    return {};
  };
  return o;
}

}  // namespace

std::expected<SourceSpec, std::string> managed_image_spec(const std::string& path) {
  auto topology = inspect_topology();
  if (!topology) return std::unexpected(topology.error());
  const auto slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  auto disks = kld::engine::output_folder_disk_set(folder, **topology);
  if (!disks) return std::unexpected(disks.error().message());
  // An image in memory lies on no disk: as a source it has none to prove.
  if (disks->empty()) return std::unexpected(std::string("Physical disk identity unavailable"));
  auto spec = kld::engine::open_managed_acquisition_image(
      path, *disks, kld::engine::ScanControl::create(), **topology);
  if (!spec) return std::unexpected(spec.error());
  auto record = kld::engine::mapped_acquisition_of_spec(*spec, **topology);
  if (!record) return std::unexpected(record.error());
  spec->mapped_acquisition = *record;
  return std::move(*spec);
}

bool parse_bad_range(const std::string& text,
                     std::vector<std::pair<std::uint64_t, std::uint64_t>>& out) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  auto off = kld::base::parse_u64_decimal(std::string_view(text).substr(0, colon));
  auto len = kld::base::parse_u64_decimal(std::string_view(text).substr(colon + 1));
  if (!off || !len) return false;
  out.emplace_back(*off, *len);
  return true;
}

std::expected<InspectRows, std::string> inspect_rows(
    const std::string& source, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& bad) {
  auto opened = kld::base::ends_with_ignoring_ascii_case(source, ".kld.img") ? open_managed(source)
                                                                             : open_raw(source);
  if (!opened) return std::unexpected(opened.error());
  zephrin::block::SharedSource inner = opened->source;
  for (const auto& [offset, length] : bad)
    inner =
        std::make_shared<zephrin::block::testing::FailingRange>(std::move(inner), offset, length);
  InspectRows rows;
  rows.control = engine::ScanControl::create();
  rows.gate = std::move(opened->gate);
  auto log = std::make_shared<engine::UnreadableRangeSet>();
  opened->spec->unreadable_ranges = log;
  auto reader = std::make_shared<engine::LaneAwareReader>(inner, rows.control, log, false);
  std::shared_ptr<const SourceSpec> spec = opened->spec;
  for (const FsDriver& driver : fs_drivers()) {
    if (!driver.accepts(reader) || !driver.carve_target) continue;
    auto target = driver.carve_target(reader);
    if (!target) return std::unexpected(target.error());
    auto provider =
        std::dynamic_pointer_cast<const zephrin::fs::CandidateSource>(target->filesystem);
    if (!provider) return std::unexpected(std::string("the volume lists no candidates"));
    auto it = provider->candidates();
    while (auto next = it->next()) {
      if (!*next) continue;
      kld::store::CandidateEntry e;
      e.candidate = **next;
      e.label = "Volume";
      e.row = kld::store::candidate_labels(e.candidate, e.label, 0);
      e.provider = provider;
      e.spec = spec;
      kld::store::note_acquisition_gaps(e, rows.gate);
      rows.entries.push_back(std::move(e));
    }
    return rows;
  }
  return std::unexpected(std::string("no file-system driver accepts the volume"));
}

const kld::store::CandidateEntry* find_inspect_row(const InspectRows& rows, const std::string& id) {
  auto found = std::find_if(rows.entries.begin(), rows.entries.end(), [&](const auto& e) {
    return zephrin::fs::to_string(e.candidate.filesystem_object) == id;
  });
  return found == rows.entries.end() ? nullptr : &*found;
}

}  // namespace kld::inspect
