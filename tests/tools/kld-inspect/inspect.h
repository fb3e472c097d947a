// Shared pieces of the kld-inspect test driver.
#pragma once

#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records/evidence_records.h"
#include "engine/records/health_records.h"
#include "engine/source_records/source_spec.h"
#include "engine/sources/scan_control.h"
#include "platform/disk_topology.h"
#include "tests/tools/kld-inspect/json_line.h"
#include "zephrin/block/block_source.h"
#include "zephrin/fs/candidate.h"
#include "zephrin/fs/interfaces.h"
#include "zephrin/fs/probe.h"
#include "zephrin/fs/stream.h"
#include "zephrin/image/image.h"

namespace kld::inspect {

struct Command {
  std::string_view name;
  std::string_view usage;
  // Arguments after the subcommand name. Returns the exit code.
  std::function<int(std::span<const std::string> args)> run;
};

void register_command(Command command);

struct Registrar {
  explicit Registrar(Command command) { register_command(std::move(command)); }
};

// Registers an image of the given format as a command body does: the
// backing opened by the format's opener, the disks under it reserved, the
// SourceSpec prepared. The reservations stay held until the driver exits.
using ImageOpener = std::function<std::expected<kld::engine::SourceSpec, std::string>(
    const std::string& path, const kld::engine::ScanControlPtr& control,
    const kld::platform::DiskTopology& topology)>;
void register_image_opener(zephrin::image::ImageFormat format, ImageOpener opener);

// Reserves exactly `disks` for the rest of the run and answers the reserved
// numbers. The locks live in KLD_INSPECT_LOCK_DIR when it is set, else in a
// folder of this run's own, so driver runs of parallel tests never contend.
std::expected<kld::engine::DiskSet, std::string> reserve_for_run(const kld::engine::DiskSet& disks);

// An ImageOpener from a format's backing opener and its preparation.
template <class Open, class Prepare>
ImageOpener image_registration(Open open, Prepare prepare) {
  return [open, prepare](const std::string& path, const kld::engine::ScanControlPtr& control,
                         const kld::platform::DiskTopology& topology)
             -> std::expected<kld::engine::SourceSpec, std::string> {
    auto backing = open(path, control, topology);
    if (!backing) return std::unexpected(backing.error());
    auto reserved = reserve_for_run(backing->stamp.disks);
    if (!reserved) return std::unexpected(reserved.error());
    return prepare(std::move(*backing), *reserved, control, topology);
  };
}

// The SourceSpec of PATH registered as an image or Split RAW source ("NAME.001":
// the set of the highest segment number present, so a gap shows as a
// missing segment); nullopt when PATH is a device or no image container.
std::optional<std::expected<kld::engine::SourceSpec, std::string>> register_image_source(
    const std::string& path);

// A path-based opener tried before sniffing (Split RAW sets are named, not
// marked): returns nullopt when the path is not its kind.
using PathOpener =
    std::function<std::optional<std::expected<zephrin::block::SharedSource, std::string>>(
        const std::string& path)>;
void register_path_opener(PathOpener opener);

// Opens PATH as the container it is: a device, an image or Split RAW set
// registered and opened through the source layer, or a plain file. Errors
// come back as their display text.
std::expected<zephrin::block::SharedSource, std::string> open_container(const std::string& path);

// cmd_carve.cpp: the format names of "--formats F,..." in order (an empty
// name stays, a trailing comma adds none).
std::vector<std::string> format_list(std::string_view list);

// cmd_partitions.cpp: the volume a subcommand works on inside PATH, and the
// "--partition N" option that picks it.
std::expected<zephrin::block::SharedSource, std::string> select_volume(
    const std::string& path, std::optional<std::uint32_t> partition);
// The same inside a source already open.
std::expected<zephrin::block::SharedSource, std::string> select_volume_of(
    const zephrin::block::SharedSource& source, std::optional<std::uint32_t> partition);
std::expected<std::optional<std::uint32_t>, std::string> take_partition_option(
    std::span<const std::string> args, std::vector<std::string>& rest);
// The volume of "COMMAND PATH [--partition N]"; `usage` is the error when
// there is not exactly one path.
std::expected<zephrin::block::SharedSource, std::string> volume_argument(
    std::span<const std::string> args, std::string_view usage);

// cmd_lostparts.cpp: "--lost N" (candidate N of a thorough lost-partition
// search), and that candidate opened as a virtual partition.
std::expected<std::optional<std::uint64_t>, std::string> take_lost_option(
    std::span<const std::string> args, std::vector<std::string>& rest);
std::expected<zephrin::block::SharedSource, std::string> select_lost_volume(const std::string& path,
                                                                            std::uint64_t index);

// cmd_walk.cpp: the flags named in `flags` taken out of args (one answer per
// flag), and "NAME VALUE" taken out of args (false when NAME ends the
// arguments without its value); the rest stays in `rest`.
std::vector<bool> take_flags(std::span<const std::string> args,
                             std::initializer_list<std::string_view> flags,
                             std::vector<std::string>& rest);
bool take_value(std::span<const std::string> args, std::string_view name,
                std::optional<std::string>& value, std::vector<std::string>& rest);

// File-system drivers for the ls, cat and carve subcommands: each reader
// registers one, and the subcommands pick the first whose accepts() takes
// the volume.
struct ListOptions {
  bool deleted = false;  // list deleted entries instead of live ones
};
// What carving the free space of a volume needs: the file system whose
// allocation tells free from used, and its kind.
struct CarveTarget {
  zephrin::fs::SharedFileSystem filesystem;
  zephrin::fs::FileSystemKind kind = zephrin::fs::FileSystemKind::Unknown;
};
struct FsDriver {
  std::string_view name;
  std::function<bool(const zephrin::block::SharedSource& volume)> accepts;
  // Prints one JSON object per line per entry (see print_entry).
  std::function<int(const zephrin::block::SharedSource& volume, const ListOptions& options)> list;
  // Writes the content bytes of the entry with that object id text to stdout.
  std::function<int(const zephrin::block::SharedSource& volume, const std::string& id)> cat;
  // Opens the volume for carving; the reason as text when it does not open.
  std::function<std::expected<CarveTarget, std::string>(const zephrin::block::SharedSource& volume)>
      carve_target;
};
void register_fs_driver(FsDriver driver);
const std::vector<FsDriver>& fs_drivers();
// The offset of an object id text "<prefix><decimal offset>"; nullopt for
// another prefix or a bad number.
std::optional<std::uint64_t> offset_id(std::string_view text, std::string_view prefix);

// Whether a reader's probe answer is sure enough for its driver to take the
// volume.
template <typename ProbeResult>
bool is_best_match(const ProbeResult& match) {
  return match && match->confidence >= zephrin::fs::PROBE_BEST_CONFIDENCE;
}

// One ls line: {"id":..,"original_name":..,"original_path":..,"logical_size":..,
// "deleted":..[,extra members]}. begin_entry opens the object with the
// common members; print_entry adds the driver's own through `extra`
// (called with the line), ends the object and prints the line.
void begin_entry(JsonLine& line, std::string_view id, const std::optional<std::string>& name,
                 const std::optional<std::string>& path, std::optional<std::uint64_t> size,
                 bool deleted);
struct NoMembers {
  void operator()(JsonLine&) const {}
};
template <class Extra = NoMembers>
void print_entry(std::string_view id, const std::optional<std::string>& name,
                 const std::optional<std::string>& path, std::optional<std::uint64_t> size,
                 bool deleted, Extra&& extra = {}) {
  JsonLine line;
  begin_entry(line, id, name, path, size, deleted);
  extra(line);
  line.end_object().print();
}

// Writes bytes to standard output; false when the write fails.
bool write_stdout(std::span<const std::uint8_t> data);
// Copies the rest of a stream to standard output; the exit code (the read or
// write failure printed).
int copy_to_stdout(zephrin::fs::ByteStream& stream);

// The stored texts of the record enumerations the subcommands print.
using kld::engine::health_category_text;
using kld::engine::validation_status_text;
using kld::engine::zero_assessment_text;

// The same for members that may be absent (null then), and a detected
// type's id.
inline std::optional<std::string_view> validation_text(
    const std::optional<zephrin::fs::ValidationResult>& v) {
  if (!v) return std::nullopt;
  return validation_status_text(v->status);
}
inline std::optional<std::string_view> zero_text(
    const std::optional<zephrin::fs::ZeroAssessment>& z) {
  if (!z) return std::nullopt;
  return zero_assessment_text(*z);
}
inline std::optional<std::string_view> type_id(
    const std::optional<zephrin::fs::FileTypeDetection>& t) {
  if (!t) return std::nullopt;
  return t->id;
}

// Prints the error text to standard error and returns exit code 1.
int fail(std::string_view message);

// Reads standard input up to and including the next line feed, or to its
// end: the signal of an interactive test to go on. Through stdio, not
// std::cin, whose stream objects would be built at every start.
void wait_for_input_line();

// Ends the driver with `rc` once a command's reply is out, without taking
// apart what the command built one allocation at a time: the process is
// about to go and the system takes its memory back whole. Builds with a
// sanitizer return `rc` instead, so their leak check still runs.
int exit_after_reply(int rc);

}  // namespace kld::inspect
