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

const char* layout_name(const StreamLayout& layout) {
  static constexpr const char* kNames[] = {"resident",   "nonresident", "lznt1",
                                           "compressed", "unsupported", "encrypted"};
  return kNames[layout.index()];
}

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += json_string(items[i]);
  }
  return out + "]";
}

void print_file(const NtfsFile& file, const NtfsPath& path) {
  auto best = preferred_file_name(file);
  // Every name only when there is more than the one shown (hard links).
  std::vector<std::string> names, notes;
  if (file.file_names.size() > 1)
    for (const FileName& fn : file.file_names) names.push_back(fn.name);
  for (const RecordNote& n : file.notes) notes.push_back(n.message());
  for (const RecordNote& n : path.notes) notes.push_back(n.message());
  const std::optional<std::string> shown_path =
      file.file_names.empty() ? std::nullopt : std::optional<std::string>(path.path);
  // Built by appending: this runs once per record of the volume.
  std::string common = "\"record\":" + std::to_string(file.record_number);
  common += ",\"sequence\":" + std::to_string(file.sequence);
  common += file.is_directory ? ",\"directory\":true" : ",\"directory\":false";
  common += ",\"links\":" + std::to_string(file.link_count);
  common += path.uncertain ? ",\"uncertain\":true" : ",\"uncertain\":false";
  common += ",\"names\":" + json_list(names) + ",\"notes\":" + json_list(notes);
  const std::string base_id =
      "ntfs:" + std::to_string(file.record_number) + "-" + std::to_string(file.sequence);
  if (file.streams.empty()) {
    print_entry(base_id, best, shown_path, std::nullopt, !file.in_use,
                common + ",\"stream\":null,\"layout\":null");
    return;
  }
  for (const DataStream& s : file.streams) {
    std::string id = base_id;
    std::optional<std::string> name = best;
    if (s.name) {
      id += ":" + *s.name;
      if (name) *name += ":" + *s.name;
    }
    std::string extra = common;
    extra += ",\"stream\":";
    extra += json_string_or_null(s.name);
    extra += ",\"layout\":\"";
    extra += layout_name(s.layout);
    extra += "\",\"flags\":" + std::to_string(s.attribute_flags);
    print_entry(id, name, shown_path, s.logical_size, !file.in_use, extra);
  }
}

template <typename T>
std::string opt_num(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : "null";
}

// The candidate's evidence summary and verdict as JSON members.
std::string candidate_members(const zephrin::fs::RecoveryCandidate& c) {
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
  std::string out =
      fmt::format("\"record\":{},\"sequence\":{},\"stream\":{},\"uncertain\":{}", id.record,
                  id.sequence, json_string_or_null(id.stream), c.path_uncertain);
  out += fmt::format(
      ",\"evidence\":{{\"metadata_only\":{},\"resident\":{},\"complete\":{},\"compressed\":{},"
      "\"sparse\":{},\"encrypted\":{},\"contiguous\":{},\"extent_count\":{},"
      "\"layout_start\":{},\"total_clusters\":{},\"clusters_free\":{},"
      "\"clusters_allocated\":{},\"clusters_unknown\":{},\"map_available\":{},"
      "\"detected_type\":{},\"expected_type\":{},\"validation\":{},\"zero_block_ratio\":{},"
      "\"zero_assessment\":{},\"diagnostics\":{}}}",
      ev.metadata_only, x.resident, x.complete, x.compressed, x.sparse, x.encrypted,
      x.layout_contiguous, x.extent_count, opt_num(x.layout_start), opt_num(x.total_clusters),
      a.clusters_free, a.clusters_allocated, a.clusters_unknown, a.map_available,
      ct.detected_type ? json_string(ct.detected_type->id) : "null",
      ct.expected_type ? json_string(ct.expected_type->id) : "null",
      ct.validation ? fmt::format("\"{}\"", validation_status_text(ct.validation->status)) : "null",
      opt_num(ct.zero_block_ratio),
      ct.zero_assessment ? fmt::format("\"{}\"", zero_assessment_text(*ct.zero_assessment))
                         : "null",
      json_list(diagnostics));
  out += fmt::format(
      ",\"health\":{{\"category\":\"{}\",\"likelihood\":{},\"confidence\":{},\"reasons\":{}}}",
      health_category_text(c.health.category), c.health.likelihood, c.health.confidence,
      json_list(reasons));
  return out;
}

// Every deleted file's candidates, as the candidate source lists them.
int list_deleted(const SharedVolume& volume) {
  auto source = load_ntfs_bitmap(volume, zephrin::fs::StorageEvidence{});
  auto it = source->candidates();
  while (auto item = it->next()) {
    if (!*item) return fail((*item).error().message());
    const zephrin::fs::RecoveryCandidate& c = **item;
    print_entry(zephrin::fs::to_string(c.filesystem_object), c.original_name, c.original_path,
                c.logical_size, c.deleted, candidate_members(c));
  }
  return 0;
}

bool accepts(const zephrin::block::SharedSource& volume) {
  return is_best_match(probe_ntfs(*volume));
}

int list(const zephrin::block::SharedSource& source, const ListOptions& options) {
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
  std::optional<std::string> stream;
};
std::optional<ParsedId> parse_id(std::string_view id) {
  if (!id.starts_with("ntfs:")) return std::nullopt;
  id.remove_prefix(5);
  const auto dash = id.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto colon = id.find(':', dash);
  auto record = kld::base::parse_u64_decimal(id.substr(0, dash));
  auto sequence = kld::base::parse_u64_decimal(id.substr(dash + 1, colon - dash - 1));
  if (!record || !sequence || *sequence > 0xFFFF) return std::nullopt;
  ParsedId p{*record, static_cast<std::uint16_t>(*sequence), std::nullopt};
  if (colon != std::string_view::npos) p.stream = std::string(id.substr(colon + 1));
  return p;
}

int cat(const zephrin::block::SharedSource& source, const std::string& text) {
  auto id = parse_id(text);
  if (!id) return fail(fmt::format("invalid NTFS object id {}", text));
  auto volume = open_ntfs_volume(source);
  if (!volume) return fail(volume.error().message());
  auto file = load_mft_file(**volume, id->record);
  if (!file) return fail(file.error().message());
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
    if (std::get<zephrin::fs::NtfsObject>(rebuilt->filesystem_object).sequence != id->sequence)
      return fail("not found: File identity changed");
    auto verified = undelete->open_verified(*rebuilt);
    if (!verified) return fail(verified.error().message());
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
  auto vi = read_ntfs_volume_info(**volume);
  std::string label = "null", version = "null", flags = "null";
  if (vi && vi->name) label = json_string(*vi->name);
  if (vi && vi->version)
    version = fmt::format("\"{}.{}\"", vi->version->first, vi->version->second);
  if (vi && vi->flags) flags = std::to_string(*vi->flags);
  std::printf(
      "%s\n",
      fmt::format("{{\"bytes_per_sector\":{},\"cluster_size\":{},\"total_sectors\":{},"
                  "\"mft_lcn\":{},\"mft_mirror_lcn\":{},\"mft_record_size\":{},"
                  "\"index_record_size\":{},\"serial\":\"{:016X}\",\"record_count\":{},"
                  "\"used_mirror\":{},\"label\":{},\"version\":{},\"flags\":{},"
                  "\"probe_confidence\":{}}}",
                  b.bytes_per_sector, b.cluster_size, b.total_sectors, b.mft_lcn, b.mft_mirror_lcn,
                  b.mft_record_size, b.index_record_size, b.serial, (*volume)->record_count(),
                  (*volume)->mft_reader.used_mirror, label, version, flags, probe->confidence)
          .c_str());
  return 0;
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
  std::uint64_t bytes = 0;
  for (const auto& e : *extents) bytes += e.length;
  std::printf("%s\n", fmt::format("{{\"cluster_size\":{},\"free_bytes\":{},\"free_clusters\":{},"
                                  "\"extents\":{}}}",
                                  undelete->cluster_size(), bytes, bytes / undelete->cluster_size(),
                                  extents->size())
                          .c_str());
  return 0;
}

const Registrar free_command{{"ntfs-free", "ntfs-free PATH [--partition N]", free_space}};

const Registrar info_command{{"ntfs-info", "ntfs-info PATH [--partition N]", info}};

struct Register {
  Register() { register_fs_driver({"ntfs", accepts, list, cat}); }
} const registered;

}  // namespace
}  // namespace kld::inspect
