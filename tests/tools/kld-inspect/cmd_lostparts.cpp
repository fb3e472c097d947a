// kld-inspect lostparts SOURCE [--depth table|aligned|thorough] [--sector
// 512|4096] [--start B] [--end B]: the lost-partition search as the command
// body runs it (the RAW image refusals, the disk reservation, the request
// with its fixed limits); one line per candidate
// {"index","start","length","filesystem","score","label","serial",
// "relation","conflict","can_open"}, then {"search":{"stop","read_bytes",
// "examined_sectors","table_complete","diagnostics"}}.
//
// select_lost_volume: candidate N of a thorough search selected as a virtual
// partition and opened through the source dispatch (ls/cat --lost N).
#include <fmt/format.h>

#include "base/decimal.h"
#include "engine/records/fs_records.h"
#include "engine/source_records/source_checks.h"
#include "engine/sources/lost_partition_search.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/source_guard.h"
#include "engine/sources/source_open.h"
#include "engine/sources/virtual_partition_source.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/inspect_topology.h"
#include "zephrin/device/device_path.h"

namespace kld::inspect {

using namespace kld::engine;

namespace {

constexpr std::string_view USAGE =
    "usage: kld-inspect lostparts SOURCE [--depth table|aligned|thorough] [--sector 512|4096] "
    "[--start B] [--end B]";

// Keeps what a caller needs after the search: the reservation stays with the outcome for as long
// as the result lives, and the disk ids are handed on when a candidate is selected.
struct Searched {
  PartitionSearchOutcome outcome;
  DiskReservation reservation;
  DiskSet disks;
};

// True when the source is described by more than one plain file, such as a split set, a container
// format or a virtual partition.
bool has_image_descriptor(const SourceSpec& s) {
  return s.virtual_partition || s.split || s.vhd || s.vhdx || s.vmdk || s.ewf;
}

// The find_lost_partitions body.
std::expected<Searched, std::string> find_lost_partitions(const std::string& path,
                                                          std::uint32_t sector,
                                                          PartitionSearchRequest request) {
  // The same topology serves the disk lookup, the verification and the search, so all three work
  // from one view of the disks.
  auto topology = inspect_topology();
  if (!topology) return std::unexpected(topology.error());
  SourceSpec spec;
  // A device path becomes a spec with nothing but the path set, while a file is opened and
  // described first. Both then pass through the same refusal below.
  if (zephrin::device::is_device_path(path)) {
    spec.path = path;
  } else {
    auto picked = open_raw_image_file(path);
    if (!picked) return std::unexpected(picked.error());
    spec = std::move(*picked);
  }
  if (has_image_descriptor(spec) || !spec.image || spec.volume)
    return std::unexpected(
        std::string("Lost partition discovery currently requires a single-file RAW disk image"));
  // This comes after the source checks, so an unsuitable source is reported ahead of a bad sector
  // size. A size too large for 32 bits arrives here as 0 and is refused too.
  if (sector != 512 && sector != 4096)
    return std::unexpected(std::string("Unsupported sector geometry"));
  const auto control = ScanControl::create();
  auto disks = source_physical_disks(spec, control, **topology);
  if (!disks) return std::unexpected(disks.error());
  // Binding consumes the spec and returns it tied to the disks just found. The verification and
  // the search must use the bound one, so it is put back under the same name.
  auto bound = bind_source_disks(std::move(spec), *disks);
  if (!bound) return std::unexpected(bound.error().message());
  spec = std::move(*bound);
  // The reservation is taken before the search reads anything and passes to the caller with the
  // result.
  auto reservation = verify_source_under_control(spec, nullptr, control, **topology);
  if (!reservation) return std::unexpected(reservation.error());
  zephrin::block::BlockGeometry geometry;
  geometry.logical_sector_size = sector;
  // For 4096 the physical sector size and the alignment are set along with the logical size; for
  // 512 both keep their defaults.
  if (sector == 4096) {
    geometry.physical_sector_size = 4096;
    geometry.alignment = 4096;
  }
  // The ids are copied out before the reservation is moved into the result, because the search and
  // a later selection both need them.
  const DiskSet reserved = ids_of_optional_set(*reservation);
  auto outcome = search_lost_partitions(spec, geometry, reserved, request, control, **topology);
  if (!outcome) return std::unexpected(outcome.error());
  return Searched{std::move(*outcome), std::move(*reservation), reserved};
}

// Moves i onto the value it consumes, so the caller's own ++i then steps to the next option. A
// missing or malformed number yields the usage text as the error.
std::expected<std::uint64_t, std::string> number_after(std::span<const std::string> args,
                                                       std::size_t& i) {
  if (i + 1 >= args.size()) return std::unexpected(std::string(USAGE));
  auto n = kld::base::parse_u64_decimal(args[++i]);
  if (!n) return std::unexpected(std::string(USAGE));
  return *n;
}

// The table_matches entries are indexes into tables, so both must come from the same report. The
// first match that has a name wins: with matches {2, 0}, where entry 2 is unnamed and entry 0 is
// "data", the label is "data".
std::optional<std::string> label_of(const PartitionCandidate& c,
                                    const std::vector<PartitionTableEntry>& tables) {
  for (const std::uint32_t i : c.table_matches) {
    if (tables[i].name) return tables[i].name;
  }
  return std::nullopt;
}

int run(std::span<const std::string> args) {
  PartitionSearchRequest request;
  std::uint64_t sector = 512;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--depth") {
      if (i + 1 >= args.size()) return fail(USAGE);
      auto depth = parse_search_depth(args[++i]);
      if (!depth) return fail(USAGE);
      request.depth = *depth;
    } else if (a == "--sector" || a == "--start" || a == "--end") {
      // A repeated option overwrites the earlier value. The start and end go into the request as
      // given; this parser does not compare them.
      auto n = number_after(args, i);
      if (!n) return fail(n.error());
      if (a == "--sector")
        sector = *n;
      else if (a == "--start")
        request.start = *n;
      else
        request.end = *n;
    } else if (a.starts_with("--")) {
      return fail(USAGE);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 1) return fail(USAGE);
  // A sector size above UINT32_MAX is passed as 0 so that it is refused. A plain cast would turn
  // 4294967808, which is 2^32 + 512, into an accepted 512.
  auto searched = find_lost_partitions(
      positional[0], sector > UINT32_MAX ? 0 : static_cast<std::uint32_t>(sector), request);
  if (!searched) return fail(searched.error());
  // Refers into searched, which therefore has to stay alive until the last line is printed.
  const PartitionSearchReport& report = searched->outcome.report;
  for (std::size_t i = 0; i < report.candidates.size(); ++i) {
    const PartitionCandidate& c = report.candidates[i];
    JsonLine line;
    line.begin_object()
        .field("index", std::uint64_t{i})
        .field("start", c.start)
        .field("length", c.length)
        .field("filesystem", file_system_kind_text(c.filesystem))
        .field("score", std::uint64_t{c.evidence_score})
        .field("label", label_of(c, report.tables))
        .field("serial", c.serial)
        .field("relation", partition_relation_text(c.relation))
        .field("conflict", candidate_in_conflict(c))
        .field("can_open", c.can_open)
        .field("readable_length", c.readable_length)
        .field("primary_valid", c.primary_valid)
        .field("backup_valid", c.backup_valid)
        .field("patch_bytes",
               c.claim ? std::optional<std::uint64_t>(c.claim->patch_bytes) : std::nullopt)
        .end_object();
    // Stops at the first line that cannot be written and exits with 1, without the closing search
    // line.
    if (!line.print()) return 1;
  }
  // The summary follows the candidates, so a reader that has seen it knows the list is complete.
  // It is printed even when there are no candidates.
  JsonLine last;
  last.begin_object()
      .key("search")
      .begin_object()
      .field("stop", deep_stop_reason_text(report.stop))
      .field("read_bytes", report.read_bytes)
      .field("examined_sectors", report.examined_sectors)
      .field("table_complete", report.table_complete)
      .field("diagnostics", report.diagnostics)
      .field("next_offset", report.next_offset)
      .end_object()
      .end_object();
  return last.print() ? 0 : 1;
}

const Registrar reg{{"lostparts",
                     "lostparts SOURCE [--depth table|aligned|thorough] [--sector 512|4096] "
                     "[--start B] [--end B]",
                     run}};

}  // namespace

// Removes --lost and its number from args and appends the rest to the caller's vector in order:
// "a.img --lost 2 --deleted" returns 2 and leaves "a.img --deleted". Without the option the result
// is an empty optional, not an error. If it is repeated, the last number counts.
std::expected<std::optional<std::uint64_t>, std::string> take_lost_option(
    std::span<const std::string> args, std::vector<std::string>& rest) {
  std::optional<std::uint64_t> lost;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--lost") {
      if (i + 1 >= args.size()) return std::unexpected(std::string("--lost needs a number"));
      auto n = kld::base::parse_u64_decimal(args[++i]);
      if (!n) return std::unexpected(std::string("--lost needs a number"));
      lost = *n;
    } else {
      rest.push_back(args[i]);
    }
  }
  return lost;
}

// The index counts candidates of a thorough search with 512-byte sectors, which is run again on
// each call. A number read from a listing made with another depth, sector size or range may
// therefore name a different candidate.
std::expected<zephrin::block::SharedSource, std::string> select_lost_volume(const std::string& path,
                                                                            std::uint64_t index) {
  PartitionSearchRequest request;
  request.depth = SearchDepth::Thorough;
  auto searched = find_lost_partitions(path, 512, request);
  if (!searched) return std::unexpected(searched.error());
  auto topology = inspect_topology();
  if (!topology) return std::unexpected(topology.error());
  // The selection and the open share this new control; the search above used one of its own.
  const auto control = ScanControl::create();
  // The outcome and the disk ids come from the same search. The result keeps its reservation until
  // this function returns, which is after the reader has been opened.
  auto spec = select_lost_partition_candidate(searched->outcome, index, false, false,
                                              searched->disks, control, **topology);
  if (!spec) return std::unexpected(spec.error());
  // The source holds the lock on the image through its own reader.
  return open_source_reader_cancellable(*spec, control, **topology);
}

}  // namespace kld::inspect
