// The NTFS driver of kld-inspect ls and cat: every record of the MFT with its
// rebuilt path and streams, and the bytes of one stream.
#include <fmt/format.h>

#include <cstdio>

#include "base/decimal.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/ntfs/candidate_source.h"
#include "zephrin/ntfs/file.h"
#include "zephrin/ntfs/probe.h"
#include "zephrin/ntfs/tree.h"
#include "zephrin/ntfs/volume.h"

namespace kld::inspect {

namespace {

using namespace zephrin::ntfs;

// The variant index picks the name, so the table must keep the order of StreamLayout's
// alternatives: index 2 gives "lznt1". The six names cover indexes 0 to 5, and a new alternative
// needs its name at the same position.
const char* layout_name(const StreamLayout& layout) {
  static constexpr const char* kNames[] = {"resident",   "nonresident", "lznt1",
                                           "compressed", "unsupported", "encrypted"};
  return kNames[layout.index()];
}

// Prints one line per data stream, or a single line when the file has none. A named stream is
// appended to both id and name: stream "ads" of a.txt in record 40, sequence 3, gives
// "ntfs:40-3:ads" and "a.txt:ads", while the path stays that of the file. cat takes these ids back
// through parse_id.
void print_file(const NtfsFile& file, const NtfsPath& path) {
  auto best = preferred_file_name(file);
  // Every name only when there is more than the one shown (hard links).
  std::vector<std::string> names, notes;
  if (file.file_names.size() > 1)
    for (const FileName& fn : file.file_names) names.push_back(fn.name);
  for (const RecordNote& n : file.notes) notes.push_back(n.message());
  for (const RecordNote& n : path.notes) notes.push_back(n.message());
  // Without a file name there is no path to show, so the member is null whatever the tree rebuilt.
  const std::optional<std::string> shown_path =
      file.file_names.empty() ? std::nullopt : std::optional<std::string>(path.path);
  auto common = [&](JsonLine& line) {
    line.field("record", file.record_number);
    line.field("sequence", file.sequence);
    line.field("directory", file.is_directory);
    line.field("links", file.link_count);
    line.field("uncertain", path.uncertain);
    line.field("names", names).field("notes", notes);
  };
  const std::string base_id =
      "ntfs:" + std::to_string(file.record_number) + "-" + std::to_string(file.sequence);
  if (file.streams.empty()) {
    print_entry(base_id, best, shown_path, std::nullopt, !file.in_use, [&](JsonLine& line) {
      common(line);
      line.key("stream").null().key("layout").null();
    });
    return;
  }
  for (const DataStream& s : file.streams) {
    std::string id = base_id;
    std::optional<std::string> name = best;
    if (s.name) {
      id += ":" + *s.name;
      if (name) *name += ":" + *s.name;
    }
    print_entry(id, name, shown_path, s.logical_size, !file.in_use, [&](JsonLine& line) {
      common(line);
      line.field("stream", s.name);
      line.field("layout", layout_name(s.layout));
      line.field("flags", s.attribute_flags);
    });
  }
}

// The candidate's evidence summary and verdict as JSON members.
void candidate_members(JsonLine& line, const zephrin::fs::RecoveryCandidate& c) {
  // std::get throws when the object id is of another file system, so this function takes only NTFS
  // candidates.
  const auto& id = std::get<zephrin::fs::NtfsObject>(c.filesystem_object);
  const auto& ev = c.evidence;
  const auto& x = ev.extents;
  const auto& a = ev.allocation;
  const auto& ct = ev.content;
  std::vector<std::string> diagnostics, reasons;
  for (const auto& d : ev.diagnostics)
    diagnostics.push_back(
        (d.severity == zephrin::fs::DiagnosticSeverity::Info ? "info: " : "warning: ") + d.message);
  for (const auto& r : c.health.reasons) reasons.push_back((r.positive ? "+ " : "- ") + r.text);
  line.field("record", id.record).field("sequence", id.sequence).field("stream", id.stream);
  line.field("uncertain", c.path_uncertain);
  line.key("evidence").begin_object();
  line.field("metadata_only", ev.metadata_only).field("resident", x.resident);
  line.field("complete", x.complete).field("compressed", x.compressed);
  line.field("sparse", x.sparse).field("encrypted", x.encrypted);
  line.field("contiguous", x.layout_contiguous).field("extent_count", x.extent_count);
  line.field("layout_start", x.layout_start).field("total_clusters", x.total_clusters);
  line.field("clusters_free", a.clusters_free).field("clusters_allocated", a.clusters_allocated);
  line.field("clusters_unknown", a.clusters_unknown).field("map_available", a.map_available);
  line.field("detected_type", type_id(ct.detected_type));
  line.field("expected_type", type_id(ct.expected_type));
  line.field("validation", validation_text(ct.validation));
  line.field("zero_block_ratio", ct.zero_block_ratio);
  line.field("zero_assessment", zero_text(ct.zero_assessment));
  line.field("diagnostics", diagnostics);
  line.end_object();
  line.key("health").begin_object();
  line.field("category", health_category_text(c.health.category));
  line.field("likelihood", c.health.likelihood).field("confidence", c.health.confidence);
  line.field("reasons", reasons);
  line.end_object();
}

// Every deleted file's candidates, as the candidate source lists them.
int list_deleted(const SharedVolume& volume) {
  // Whatever its name suggests, this call returns the candidate source: the functions here ask it
  // for candidates, verified streams and free extents.
  auto source = load_ntfs_bitmap(volume, zephrin::fs::StorageEvidence{});
  auto it = source->candidates();
  // The answer has two layers: an empty outer value ends the loop, an inner error is a failed
  // item. Such an item stops the listing with exit code 1, after the lines before it were printed.
  while (auto item = it->next()) {
    if (!*item) return fail((*item).error().message());
    const zephrin::fs::RecoveryCandidate& c = **item;
    print_entry(zephrin::fs::to_string(c.filesystem_object), c.original_name, c.original_path,
                c.logical_size, c.deleted, [&](JsonLine& line) { candidate_members(line, c); });
  }
  return 0;
}

bool accepts(const zephrin::block::SharedSource& volume) {
  return is_best_match(probe_ntfs(*volume));
}

// Deleted entries are handed to list_deleted; live ones come from a pass over the whole MFT that
// parses each record, gathers its attributes, rebuilds its path and prints it. Records that fail
// to read or parse are passed over and the exit code stays 0.
int list(const zephrin::block::SharedSource& source, const ListOptions& options) {
  // The buffer is static because stdout goes on using it after this function returns, and setvbuf
  // has to come before the first output on the stream.
  static char out_buffer[1 << 20];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  auto opened = open_ntfs_volume(source);
  if (!opened) return fail(opened.error().message());
  const SharedVolume& volume = *opened;
  if (options.deleted) return list_deleted(volume);
  const MftReader& mft = volume->mft_reader;
  NtfsTree tree = new_ntfs_tree(volume);
  // Records are read a window at a time; a window that does not read whole
  // falls back to single records so one bad sector costs only its records.
  const std::uint64_t per_window = std::max<std::uint64_t>(1, (1u << 20) / mft.record_size);
  std::vector<std::uint8_t> window;
  for (std::uint64_t start = 0; start < mft.record_count; start += per_window) {
    const std::uint64_t count = std::min(per_window, mft.record_count - start);
    window.resize(count * mft.record_size);
    auto n = mft.data_stream.read_at(start * mft.record_size, window);
    // A short read counts as a failure too, since the tail of the reused window could still hold
    // bytes of an earlier one.
    const bool whole = n && *n == window.size();
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t number = start + i;
      NtfsResult<FileRecord> rec = std::unexpected(NtfsError::integer_overflow());
      if (whole) {
        auto first = window.begin() + static_cast<std::ptrdiff_t>(i * mft.record_size);
        rec = parse_file_record(number, {first, first + mft.record_size}, mft.bytes_per_sector);
      } else {
        rec = read_mft_record(mft, number);
      }
      // options.deleted is false here, so this drops records not in use. Extension records are
      // dropped because they hold further attributes of a base record, not a file of their own.
      if (!rec || !rec->is_base_record() || rec->in_use() == options.deleted) continue;
      NtfsFile file = collect_record_attributes(*volume, *rec, volume->cluster_size(),
                                                volume->total_clusters());
      print_file(file, build_ntfs_tree(tree, file));
    }
  }
  return 0;
}

// "ntfs:{record}-{sequence}[:{stream}]"
struct ParsedId {
  std::uint64_t record = 0;
  std::uint16_t sequence = 0;
  // Absent for an id without a stream part, as print_file writes it for an unnamed stream. An id
  // that ends in a colon gives an empty string instead, which is a different value.
  std::optional<std::string> stream;
};
std::optional<ParsedId> parse_id(std::string_view id) {
  if (!id.starts_with("ntfs:")) return std::nullopt;
  id.remove_prefix(5);
  const auto dash = id.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // Searching from the dash finds the first colon after the sequence, so further colons stay in
  // the stream name.
  const auto colon = id.find(':', dash);
  auto record = kld::base::parse_u64_decimal(id.substr(0, dash));
  // For "40-3:ads" the dash is at 2 and the colon at 4, so 4 - 2 - 1 = 1 character, "3", is taken.
  // Without a colon the length comes out very large and substr cuts it at the end of the text.
  auto sequence = kld::base::parse_u64_decimal(id.substr(dash + 1, colon - dash - 1));
  // Rejecting values over 65535 keeps the cast below from wrapping, which would turn 65536 into
  // sequence 0.
  if (!record || !sequence || *sequence > 0xFFFF) return std::nullopt;
  ParsedId p{*record, static_cast<std::uint16_t>(*sequence), std::nullopt};
  if (colon != std::string_view::npos) p.stream = std::string(id.substr(colon + 1));
  return p;
}

// Loads the record, checks its sequence and opens the stream by one of two routes: straight from
// the record when it is in use, through the candidate source when it is deleted. Both end as a
// ByteStream, so they share the final copy.
int cat(const zephrin::block::SharedSource& source, const std::string& text) {
  auto id = parse_id(text);
  if (!id) return fail(fmt::format("invalid NTFS object id {}", text));
  auto volume = open_ntfs_volume(source);
  if (!volume) return fail(volume.error().message());
  auto file = load_mft_file(**volume, id->record);
  if (!file) return fail(file.error().message());
  // NTFS changes the sequence number when a record is freed for reuse, so a mismatch means the id
  // names another file than the one now in the record.
  if (file->sequence != id->sequence)
    return fail(
        fmt::format("record {} has sequence {}, not {}", id->record, file->sequence, id->sequence));
  std::unique_ptr<zephrin::fs::ByteStream> stream;
  if (file->in_use) {
    auto live = classify_stream_encoding(**volume, *file, id->stream);
    if (!live) return fail(live.error().message());
    stream = std::make_unique<NtfsStream>(std::move(*live));
  } else {
    // A deleted record's content is served only after the identity check.
    auto undelete = load_ntfs_bitmap(*volume, zephrin::fs::StorageEvidence{});
    auto rebuilt =
        undelete->candidate(zephrin::fs::NtfsObject{id->record, id->sequence, id->stream});
    if (!rebuilt) return fail(rebuilt.error().message());
    // candidate() was given the id, not the file loaded above, so the sequence it answers with is
    // compared before any content is opened.
    if (std::get<zephrin::fs::NtfsObject>(rebuilt->filesystem_object).sequence != id->sequence)
      return fail("not found: File identity changed");
    auto verified = undelete->open_verified(*rebuilt);
    if (!verified) return fail(verified.error().message());
    // undelete goes out of scope after this line, so the stream has to keep alive whatever it
    // still reads from.
    stream = std::move(*verified);
  }
  return copy_to_stdout(*stream);
}

// `ntfs-info PATH [--partition N]`: the boot sector, $MFT and $Volume as one
// JSON object.
int info(std::span<const std::string> args) {
  auto source = volume_argument(args, "usage: kld-inspect ntfs-info PATH [--partition N]");
  if (!source) return fail(source.error());
  auto probe = probe_ntfs(**source);
  if (!probe) return fail(probe.error().message());
  auto volume = open_ntfs_volume(*source);
  if (!volume) return fail(volume.error().message());
  const NtfsBootSector& b = (*volume)->boot_sector;
  // A volume whose information cannot be read is still reported: vi is tested before each use, and
  // label, version and flags stay null.
  auto vi = read_ntfs_volume_info(**volume);
  JsonLine line;
  line.begin_object();
  line.field("bytes_per_sector", b.bytes_per_sector).field("cluster_size", b.cluster_size);
  line.field("total_sectors", b.total_sectors).field("mft_lcn", b.mft_lcn);
  line.field("mft_mirror_lcn", b.mft_mirror_lcn).field("mft_record_size", b.mft_record_size);
  line.field("index_record_size", b.index_record_size);
  line.field("serial", fmt::format("{:016X}", b.serial));
  line.field("record_count", (*volume)->record_count());
  line.field("used_mirror", (*volume)->mft_reader.used_mirror);
  std::optional<std::string> label, version;
  std::optional<std::uint64_t> flags;
  if (vi && vi->name) label = *vi->name;
  if (vi && vi->version) version = fmt::format("{}.{}", vi->version->first, vi->version->second);
  if (vi && vi->flags) flags = *vi->flags;
  line.field("label", label).field("version", version).field("flags", flags);
  line.field("probe_confidence", probe->confidence);
  return line.end_object().print() ? 0 : 1;
}

// `ntfs-free PATH [--partition N]`: the total of the volume's free extents.
int free_space(std::span<const std::string> args) {
  auto source = volume_argument(args, "usage: kld-inspect ntfs-free PATH [--partition N]");
  if (!source) return fail(source.error());
  auto volume = open_ntfs_volume(*source);
  if (!volume) return fail(volume.error().message());
  auto undelete = load_ntfs_bitmap(*volume, zephrin::fs::StorageEvidence{});
  auto extents = undelete->free_extents();
  if (!extents) return fail(extents.error().message());
  // Extent lengths are bytes: with 4096-byte clusters, extents of 8192 and 4096 give 12288 free
  // bytes, 3 free clusters and 2 extents.
  std::uint64_t bytes = 0;
  for (const auto& e : *extents) bytes += e.length;
  JsonLine line;
  line.begin_object();
  line.field("cluster_size", undelete->cluster_size()).field("free_bytes", bytes);
  line.field("free_clusters", bytes / undelete->cluster_size());
  line.field("extents", extents->size());
  return line.end_object().print() ? 0 : 1;
}

const Registrar free_command{{"ntfs-free", "ntfs-free PATH [--partition N]", free_space}};

const Registrar info_command{{"ntfs-info", "ntfs-info PATH [--partition N]", info}};

std::expected<CarveTarget, std::string> carve_target(const zephrin::block::SharedSource& source) {
  auto volume = open_ntfs_volume(source);
  if (!volume) return std::unexpected(volume.error().message());
  // The candidate source doubles as the file system that tells carving which space is free.
  return CarveTarget{load_ntfs_bitmap(*volume, zephrin::fs::StorageEvidence{}),
                     zephrin::fs::FileSystemKind::Ntfs};
}

struct Register {
  Register() { register_fs_driver({"ntfs", accepts, list, cat, carve_target}); }
} const registered;

}  // namespace
}  // namespace kld::inspect
