// The registration road of image and Split RAW sources in the driver: the
// kind follows from the name (".001") or the sniffed container, and each
// kind registers as a command body does before anything reads it.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "engine/sources/disk_reservation.h"
#include "engine/sources/prepare_source.h"
#include "engine/sources/split_inventory.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/inspect_topology.h"
#include "zephrin/device/device_path.h"

namespace kld::inspect {
namespace {

namespace fs = std::filesystem;
using kld::engine::DiskSet;
using kld::engine::SourceSpec;

// A function-local static, because openers register from the static initialisers of other source
// files, which may run before any namespace-scope map here would exist.
std::map<zephrin::image::ImageFormat, ImageOpener>& image_openers() {
  static std::map<zephrin::image::ImageFormat, ImageOpener> m;
  return m;
}

// This run's lock folder, removed again at exit.
struct RunLocks {
  std::string folder;
  // True only for a folder made by mkdtemp here; a folder chosen through the environment is left
  // in place at exit.
  bool own = false;
  std::vector<kld::engine::DiskReservation> held;
  RunLocks() {
    if (const char* chosen = std::getenv("KLD_INSPECT_LOCK_DIR")) {
      folder = chosen;
      return;
    }
    // mkdtemp writes the final name over the six X characters, so pattern must be a writable
    // string and holds the real folder afterwards. When it fails, folder stays empty and
    // reserve_for_run reports it.
    std::string pattern = (fs::temp_directory_path() / "kld-inspect-locks-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      folder = pattern;
      own = true;
    }
  }
  ~RunLocks() {
    // The reservations were taken in this folder, so they are released before it is removed. Left
    // to member destruction, they would go only after this body had run.
    held.clear();
    std::error_code ec;
    if (own) fs::remove_all(folder, ec);
  }
};

RunLocks& run_locks() {
  static RunLocks locks;
  return locks;
}

// Absolute, but no link resolved: the held walk must see every name given.
std::string absolute_path(const std::string& path) {
  // The error_code form keeps a failure from throwing; the path is then used as it was given.
  std::error_code ec;
  const fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

// The highest segment number present beside NAME.001.
std::uint16_t segment_count(const fs::path& first) {
  const std::string name = first.filename().string();
  const std::string stem = name.substr(0, name.size() - 4);
  unsigned highest = 0;
  std::error_code ec;
  for (fs::directory_iterator it(first.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string n = it->path().filename().string();
    // Only names of the form stem, dot and three characters pass: beside disk.001, disk.012 goes
    // on to the digit check while disk.0012 and disk.img.001 are skipped.
    if (n.size() != stem.size() + 4 || !n.starts_with(stem) || n[stem.size()] != '.') continue;
    unsigned v = 0;
    bool digits = true;
    for (char c : n.substr(stem.size() + 1)) {
      digits = digits && c >= '0' && c <= '9';
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // Gaps are not noticed here: .001 and .003 alone give 3. A folder that cannot be listed gives
    // 0.
    if (digits && v > highest) highest = v;
  }
  return static_cast<std::uint16_t>(std::min(highest, 1000u));
}

// The steps depend on each other: the disks to reserve are known only once the segments are open,
// and prepare_split_source takes the reserved ids. One control serves both the opening and the
// preparing.
std::expected<SourceSpec, std::string> register_split(const std::string& first) {
  auto topology = inspect_topology();
  if (!topology) return std::unexpected(topology.error());
  const auto control = kld::engine::ScanControl::create();
  auto set = kld::engine::open_split_segments(first, segment_count(first), std::nullopt, control,
                                              **topology);
  if (!set) return std::unexpected(set.error());
  auto reserved = reserve_for_run(set->disks);
  if (!reserved) return std::unexpected(reserved.error());
  return kld::engine::prepare_split_source(std::move(*set), *reserved, control, **topology);
}

}  // namespace

// A second registration for the same format replaces the first.
void register_image_opener(zephrin::image::ImageFormat format, ImageOpener opener) {
  image_openers()[format] = std::move(opener);
}

// Reserves the disks for the rest of the process, not for the caller's scope: the reservation goes
// into the run's held list and only its ids are returned. The mutex keeps concurrent callers from
// changing that list at once.
std::expected<DiskSet, std::string> reserve_for_run(const DiskSet& disks) {
  static std::mutex lock;
  const std::lock_guard guard(lock);
  RunLocks& locks = run_locks();
  if (locks.folder.empty()) return std::unexpected(std::string("cannot make a lock folder"));
  auto r = kld::engine::lock_physical_disk(disks, nullptr, locks.folder);
  if (!r) return std::unexpected(r.error().message());
  // The ids are taken before the next line moves the reservation away.
  DiskSet ids = kld::engine::ids_of_optional_set(*r);
  locks.held.push_back(std::move(*r));
  return ids;
}

// The result has three outcomes. An empty optional means that this is no image source and the
// caller may try another road; an inner error means that the source was refused and should be
// reported; otherwise it holds the prepared spec.
std::optional<std::expected<SourceSpec, std::string>> register_image_source(
    const std::string& given) {
  if (zephrin::device::is_device_path(given)) return std::nullopt;
  const std::string path = absolute_path(given);
  // The name decides before the content does, so a .001 path is never sniffed for a container
  // format.
  if (path.size() > 4 && path.ends_with(".001")) return register_split(path);
  if (zephrin::device::is_device_node(path)) return std::nullopt;
  auto raw = zephrin::device::open_image_file(path);
  if (!raw) return std::expected<SourceSpec, std::string>(std::unexpected(raw.error().message()));
  auto format = zephrin::image::detect_image_format(**raw);
  // Drops this handle before the opener runs, since the opener is given the path and not the
  // source sniffed here.
  raw->reset();
  if (!format)
    return std::expected<SourceSpec, std::string>(std::unexpected(format.error().message()));
  // Detection worked but recognised no container, which is not an error: scan_source_spec then
  // goes on to open the file as a RAW image.
  if (!*format) return std::nullopt;
  auto it = image_openers().find(**format);
  if (it == image_openers().end())
    return std::expected<SourceSpec, std::string>(std::unexpected(fmt::format(
        "unsupported: no reader for {} images", zephrin::image::image_format_name(**format))));
  auto topology = inspect_topology();
  if (!topology) return std::expected<SourceSpec, std::string>(std::unexpected(topology.error()));
  return it->second(path, kld::engine::ScanControl::create(), **topology);
}

}  // namespace kld::inspect
