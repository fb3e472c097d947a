#include "zephrin/ntfs/file.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace zephrin::ntfs {

namespace {

struct ListSource {
  std::optional<std::vector<std::uint8_t>> resident;
  std::optional<std::pair<std::vector<DataRun>, std::uint64_t>> nonresident;
  bool kept() const { return resident || nonresident; }
};

struct Collection {
  const NtfsVolume& volume;
  std::uint64_t total_clusters;
  NtfsFile& file;
  ListSource list;
  DataIntake intake;
  bool has_reparse_point = false;
};

bool contains_replacement(std::string_view s) {
  return s.find("\xEF\xBF\xBD") != std::string_view::npos;
}

void gather_record_attributes(Collection& c, const FileRecord& rec) {
  NtfsFile& f = c.file;
  AttributeIter it(rec);
  while (auto next = it.next_attribute()) {
    if (!*next) {
      const NtfsError& e = next->error();
      const std::uint64_t at = e.kind() == NtfsError::Kind::InvalidAttribute ? e.offset() : 0;
      f.notes.push_back(RecordNote::attribute_parsing_stopped(at, e.message()));
      return;
    }
    const AttributeHeader& a = **next;
    switch (a.type) {
      case AttributeType::StandardInformation:
        if (const auto* r = a.resident(); r && !f.standard_information) {
          auto si = parse_standard_information(rec.record_number, a.offset, r->value);
          if (si)
            f.standard_information = *si;
          else
            f.notes.push_back(
                RecordNote::attribute_parsing_stopped(a.offset, si.error().message()));
        }
        break;
      case AttributeType::AttributeList:
        f.has_attribute_list = true;
        if (!c.list.kept()) {
          if (const auto* r = a.resident()) {
            c.list.resident.emplace(r->value.begin(), r->value.end());
          } else {
            const auto* nr = a.nonresident();
            auto runs = decode_runlist(nr->runlist, nr->starting_vcn, c.total_clusters);
            if (runs)
              c.list.nonresident.emplace(std::move(*runs), nr->data_size);
            else
              f.notes.push_back(RecordNote::attribute_list_incomplete(runs.error().message()));
          }
        }
        break;
      case AttributeType::FileName:
        if (const auto* r = a.resident()) {
          auto fn = parse_file_name_attribute(rec.record_number, a.offset, r->value);
          if (!fn) {
            f.notes.push_back(
                RecordNote::attribute_parsing_stopped(a.offset, fn.error().message()));
            break;
          }
          if (fn->invalid_utf16) f.notes.push_back(RecordNote::invalid_utf16_name());
          if (std::find(f.file_names.begin(), f.file_names.end(), *fn) == f.file_names.end())
            f.file_names.push_back(std::move(*fn));
        }
        break;
      case AttributeType::Data:
        c.intake.take_data_attribute(a, c.total_clusters);
        break;
      case AttributeType::ReparsePoint:
        c.has_reparse_point = true;
        break;
      case AttributeType::Unknown:
        f.notes.push_back(RecordNote::unknown_attribute_type(a.type_code));
        break;
      default:
        break;
    }
  }
}

// The list bytes of the kept attribute list, or the reason they are not there.
NtfsResult<std::vector<std::uint8_t>> list_bytes(const Collection& c, std::uint32_t cluster_size) {
  if (c.list.resident) return *c.list.resident;
  const auto& [runs, size] = *c.list.nonresident;
  auto stream = open_nonresident_stream(c.volume.source, cluster_size, runs, size, size);
  return read_stream_to_vec(stream, ATTRIBUTE_LIST_LIMIT);
}

bool initially_verified(const Collection& c, const std::vector<AttributeListEntry>& entries,
                        const FileRecord& base) {
  if (!c.list.resident || entries.empty() || entries.size() > MAX_EXTENSION_RECORDS) return false;
  std::set<std::pair<std::string, std::uint64_t>> data_keys;
  bool names_base = false;
  for (const AttributeListEntry& e : entries) {
    if (e.reference.sequence == 0 || contains_replacement(e.name)) return false;
    if (e.type_code == ATTR_DATA && !data_keys.emplace(e.name, e.starting_vcn).second) return false;
    if (e.reference.record == base.record_number) names_base = true;
  }
  if (!names_base) return false;
  std::vector<AttributeListEntry> own;
  for (const AttributeListEntry& e : entries)
    if (e.reference.record == base.record_number) own.push_back(e);
  return attributes_match_list(base, own, true);
}

}  // namespace

bool attributes_match_list(const FileRecord& record, std::span<const AttributeListEntry> entries,
                           bool list_allowed) {
  using Key = std::tuple<std::uint32_t, std::string, std::uint64_t, std::uint16_t>;
  std::set<Key> entry_keys;
  for (const AttributeListEntry& e : entries) {
    if (e.reference.record != record.record_number || e.reference.sequence != record.sequence ||
        e.type_code == ATTR_ATTRIBUTE_LIST)
      return false;
    if (!entry_keys.emplace(e.type_code, e.name, e.starting_vcn, e.attribute_id).second)
      return false;
  }
  std::set<Key> attribute_keys;
  std::set<std::uint16_t> instances;
  int lists = 0;
  AttributeIter it(record);
  while (auto next = it.next_attribute()) {
    if (!*next) return false;
    const AttributeHeader& a = **next;
    if (!instances.insert(a.instance).second) return false;
    if (a.type_code == ATTR_ATTRIBUTE_LIST) {
      if (!list_allowed || !a.resident() || a.flags != 0 || !a.unnamed()) return false;
      ++lists;
      continue;
    }
    const std::string name = a.name.value_or("");
    if (contains_replacement(name)) return false;
    const std::uint64_t vcn = a.nonresident() ? a.nonresident()->starting_vcn : 0;
    if (!attribute_keys.emplace(a.type_code, name, vcn, a.instance).second) return false;
  }
  return lists == (list_allowed ? 1 : 0) && entry_keys == attribute_keys;
}

NtfsFile collect_record_attributes(const NtfsVolume& volume, const FileRecord& base,
                                   std::uint32_t cluster_size, std::uint64_t total_clusters) {
  NtfsFile f;
  f.record_number = base.record_number;
  f.sequence = base.sequence;
  f.link_count = base.link_count;
  f.in_use = base.in_use();
  f.is_directory = base.is_directory();
  f.is_base_record = base.is_base_record();
  Collection c{volume, total_clusters, f, {}, {}, false};
  gather_record_attributes(c, base);

  bool list_verified = false;
  if (c.list.kept()) {
    auto bytes = list_bytes(c, cluster_size);
    NtfsResult<std::vector<AttributeListEntry>> entries =
        bytes ? parse_attribute_list(base.record_number, *bytes)
              : NtfsResult<std::vector<AttributeListEntry>>(std::unexpected(bytes.error()));
    if (!entries) {
      f.notes.push_back(RecordNote::attribute_list_incomplete(entries.error().message()));
    } else {
      std::map<std::uint64_t, std::vector<AttributeListEntry>> by_record;
      for (const AttributeListEntry& e : *entries) by_record[e.reference.record].push_back(e);
      list_verified = initially_verified(c, *entries, base);
      std::uint64_t handled = 0;
      for (const auto& [number, group] : by_record) {
        if (number == base.record_number) continue;
        if (handled >= MAX_EXTENSION_RECORDS) {
          f.notes.push_back(RecordNote::attribute_list_incomplete("too many extension records"));
          list_verified = false;
          break;
        }
        ++handled;
        auto ext = read_mft_record(volume.mft_reader, number);
        if (!ext) {
          f.notes.push_back(
              RecordNote::extension_record_unavailable(number, ext.error().message()));
          list_verified = false;
          continue;
        }
        const bool belongs =
            ext->base_reference == FileReference{base.record_number, base.sequence} &&
            ext->sequence != 0 &&
            std::all_of(group.begin(), group.end(), [&](const AttributeListEntry& e) {
              return e.reference.sequence == ext->sequence;
            });
        if (!belongs) {
          f.notes.push_back(RecordNote::extension_record_unavailable(
              number, fmt::format("base or extension sequence does not match {}-{}",
                                  base.record_number, base.sequence)));
          list_verified = false;
          continue;
        }
        f.extension_records.push_back(number);
        list_verified = list_verified && !ext->is_directory() && ext->in_use() == base.in_use() &&
                        attributes_match_list(*ext, group, false);
        gather_record_attributes(c, *ext);
      }
    }
  }

  AssemblyContext ctx;
  ctx.cluster_size = cluster_size;
  ctx.total_clusters = total_clusters;
  ctx.has_attribute_list = f.has_attribute_list;
  ctx.has_reparse_point = c.has_reparse_point;
  ctx.list_verified = list_verified;
  ctx.standard_information = &f.standard_information;
  ctx.file_names = &f.file_names;
  f.streams = c.intake.assemble_data_streams(ctx, f.notes);
  if (f.file_names.empty() && !f.is_directory) f.notes.push_back(RecordNote::no_file_name());
  return f;
}

const FileName* preferred_file_name_entry(const NtfsFile& file) {
  const FileName* best = nullptr;
  for (const FileName& fn : file.file_names)
    if (!best || file_name_weight(fn) < file_name_weight(*best)) best = &fn;
  return best;
}

std::optional<std::string> preferred_file_name(const NtfsFile& file) {
  const FileName* best = preferred_file_name_entry(file);
  if (!best) return std::nullopt;
  return best->name;
}

const DataStream* find_stream(const NtfsFile& file, std::optional<std::string_view> name) {
  for (const DataStream& s : file.streams) {
    if (!name || name->empty()) {
      if (!s.name || s.name->empty()) return &s;
    } else if (s.name && *s.name == *name) {
      return &s;
    }
  }
  return nullptr;
}

NtfsResult<NtfsFile> load_mft_file(const NtfsVolume& volume, std::uint64_t record_number) {
  auto rec = read_mft_record(volume.mft_reader, record_number);
  if (!rec) return std::unexpected(rec.error());
  return collect_record_attributes(volume, *rec, volume.cluster_size(), volume.total_clusters());
}

NtfsResult<NtfsStream> classify_stream_encoding(const NtfsVolume& volume, const NtfsFile& file,
                                                std::optional<std::string_view> name) {
  const DataStream* s = find_stream(file, name);
  if (!s)
    return std::unexpected(NtfsError::not_found(
        fmt::format("stream {} of record {}", name.value_or(""), file.record_number)));
  if (s->attribute_flags & ATTR_FLAG_ENCRYPTED)
    return std::unexpected(NtfsError::unsupported("EFS-encrypted stream"));
  const std::uint16_t method = s->attribute_flags & ATTR_FLAG_COMPRESSION_MASK;
  // Resident bytes are read as they stand, whatever the compression flags say.
  if (const auto* r = std::get_if<ResidentLayout>(&s->layout))
    return open_resident_stream(r->value);
  if (method == 0) {
    if (const auto* nr = std::get_if<NonResidentLayout>(&s->layout))
      return open_nonresident_stream(volume.source, volume.cluster_size(), nr->runs, nr->data_size,
                                     nr->initialized_size);
    if (std::holds_alternative<Lznt1StreamLayout>(s->layout))
      return std::unexpected(NtfsError::unsupported("Invalid NTFS LZNT1 encoding flags"));
    if (std::holds_alternative<CompressedLayout>(s->layout))
      return std::unexpected(NtfsError::unsupported("NTFS-compressed stream"));
    if (std::holds_alternative<UnsupportedEncodingLayout>(s->layout))
      return std::unexpected(
          NtfsError::unsupported("Unsupported NTFS reparse-backed or ambiguous data encoding"));
    return std::unexpected(NtfsError::unsupported("EFS-encrypted stream"));
  }
  if (const auto* l = std::get_if<Lznt1StreamLayout>(&s->layout)) {
    if (method != 1 || l->data_size != s->logical_size)
      return std::unexpected(NtfsError::unsupported("Invalid NTFS LZNT1 encoding flags"));
    return open_lznt1_stream(volume.source, volume.cluster_size(), volume.total_clusters(), l->runs,
                             l->data_size, l->initialized_size, l->allocated_size,
                             l->compressed_size, l->compression_unit, l->layout.digest);
  }
  return std::unexpected(NtfsError::unsupported("Unsupported NTFS compressed stream layout"));
}

}  // namespace zephrin::ntfs
