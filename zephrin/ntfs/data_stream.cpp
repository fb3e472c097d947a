#include "zephrin/ntfs/data_stream.h"

#include <algorithm>
#include <unordered_map>

namespace zephrin::ntfs {

namespace {

constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x0400;
constexpr std::uint32_t FILE_ATTRIBUTE_ENCRYPTED = 0x4000;

std::optional<std::string> stream_key(const AttributeHeader& a) {
  if (a.unnamed()) return std::nullopt;
  return a.name;
}

bool is_wof_name(const std::optional<std::string>& name) {
  static constexpr std::string_view kWof = "WofCompressedData";
  if (!name || name->size() != kWof.size()) return false;
  for (std::size_t i = 0; i < kWof.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower((*name)[i]) != lower(kWof[i])) return false;
  }
  return true;
}

std::vector<DataRun> runs_of(const StreamLayout& layout) {
  auto r = layout_runs(layout);
  return {r.begin(), r.end()};
}

bool has_note(const std::vector<RecordNote>& notes, RecordNote::Kind kind) {
  return std::any_of(notes.begin(), notes.end(),
                     [&](const RecordNote& n) { return n.kind() == kind; });
}

}  // namespace

std::span<const DataRun> layout_runs(const StreamLayout& layout) {
  return std::visit(
      [](const auto& l) -> std::span<const DataRun> {
        if constexpr (requires { l.runs; })
          return l.runs;
        else
          return {};
      },
      layout);
}

void DataIntake::take_data_attribute(const AttributeHeader& a, std::uint64_t total_clusters) {
  auto key = stream_key(a);
  if (const auto* r = a.resident()) {
    auto pieces = pieces_.find(key);
    if (pieces != pieces_.end() && !pieces->second.empty()) {
      for (DataPiece& p : pieces->second)
        p.problem = "Conflicting resident/non-resident DATA attribute";
      return;
    }
    for (DataStream& s : streams_) {
      if (s.name != key) continue;
      const auto* same = std::get_if<ResidentLayout>(&s.layout);
      const bool repeat =
          s.attribute_flags == a.flags && same &&
          std::equal(same->value.begin(), same->value.end(), r->value.begin(), r->value.end());
      if (!repeat) s.layout = UnsupportedEncodingLayout{};
      return;
    }
    DataStream s;
    s.name = std::move(key);
    s.logical_size = r->value.size();
    s.attribute_flags = a.flags;
    // A resident value is never stored compressed: compression works on
    // clusters, and a small file of a compressed folder only inherits the flag.
    if (a.flags & ATTR_FLAG_ENCRYPTED)
      s.layout = EncryptedLayout{};
    else
      s.layout = ResidentLayout{{r->value.begin(), r->value.end()}};
    streams_.push_back(std::move(s));
    return;
  }

  const NonResidentForm& nr = *a.nonresident();
  DataPiece piece;
  piece.compressed_size = nr.compressed_size;
  piece.starting_vcn = nr.starting_vcn;
  piece.data_size = nr.data_size;
  piece.initialized_size = nr.initialized_size;
  piece.allocated_size = nr.allocated_size;
  piece.last_vcn = nr.last_vcn;
  piece.attribute_flags = a.flags;
  piece.compression_unit = nr.compression_unit;
  if (auto runs = decode_runlist(nr.runlist, nr.starting_vcn, total_clusters))
    piece.runs = std::move(*runs);
  else
    piece.problem = runs.error().message();

  auto& list = pieces_[key];
  for (DataPiece& listed : list) {
    if (listed.starting_vcn != piece.starting_vcn) continue;
    const bool repeat =
        listed.runs == piece.runs && listed.attribute_flags == piece.attribute_flags &&
        listed.last_vcn == piece.last_vcn && listed.data_size == piece.data_size &&
        listed.initialized_size == piece.initialized_size &&
        listed.allocated_size == piece.allocated_size &&
        listed.compression_unit == piece.compression_unit &&
        (!listed.compressed_size || listed.compressed_size == piece.compressed_size) &&
        !piece.problem;
    if (!repeat) listed.problem = "Conflicting duplicate DATA attribute";
    return;
  }
  list.push_back(std::move(piece));
}

std::vector<DataStream> DataIntake::assemble_data_streams(const AssemblyContext& ctx,
                                                          std::vector<RecordNote>& notes) {
  const std::uint64_t cs = ctx.cluster_size == 0 ? 1 : ctx.cluster_size;
  for (auto& [name, pieces] : pieces_) {
    std::stable_sort(pieces.begin(), pieces.end(), [](const DataPiece& a, const DataPiece& b) {
      return a.starting_vcn < b.starting_vcn;
    });
    if (pieces.empty() || pieces.front().starting_vcn != 0) {
      notes.push_back(RecordNote::runlist_incomplete(name, 0, 0));
      continue;
    }
    const DataPiece& base = pieces.front();

    bool agree = true;
    for (const DataPiece& p : pieces) {
      if (p.attribute_flags != base.attribute_flags ||
          (p.compression_unit != base.compression_unit &&
           (p.compression_unit != 0 || p.starting_vcn == 0)) ||
          p.runs.empty() || p.runs.front().vcn != p.starting_vcn ||
          p.runs.back().end_vcn() != (p.last_vcn == UINT64_MAX ? UINT64_MAX : p.last_vcn + 1)) {
        agree = false;
        break;
      }
    }
    if (agree)
      for (const DataStream& s : streams_)
        if (s.name == name) agree = false;

    std::vector<DataRun> runs;
    for (const DataPiece& p : pieces) {
      if (p.problem) notes.push_back(RecordNote::runlist_invalid(name, *p.problem));
      runs.insert(runs.end(), p.runs.begin(), p.runs.end());
    }
    std::stable_sort(runs.begin(), runs.end(),
                     [](const DataRun& a, const DataRun& b) { return a.vcn < b.vcn; });

    bool contiguous = true;
    std::uint64_t next = 0;
    for (const DataRun& r : runs) {
      if (r.vcn != next) contiguous = false;
      next = r.end_vcn();
    }
    const std::uint64_t covered = runs.empty() ? 0 : runs.back().end_vcn();
    const std::uint64_t last_end =
        pieces.back().last_vcn == UINT64_MAX ? UINT64_MAX : pieces.back().last_vcn + 1;
    const std::uint64_t expected =
        std::max(base.allocated_size / cs + (base.allocated_size % cs != 0), last_end);
    if (covered < expected)
      notes.push_back(RecordNote::runlist_incomplete(name, covered, expected));
    const bool complete = contiguous && covered >= expected;

    DataStream s;
    s.name = name;
    s.logical_size = base.data_size;
    s.attribute_flags = base.attribute_flags;
    const bool encrypted = std::any_of(pieces.begin(), pieces.end(), [](const DataPiece& p) {
      return (p.attribute_flags & ATTR_FLAG_ENCRYPTED) != 0;
    });
    const bool compressed = std::any_of(pieces.begin(), pieces.end(), [](const DataPiece& p) {
      return (p.attribute_flags & ATTR_FLAG_COMPRESSION_MASK) != 0;
    });
    if (encrypted) {
      notes.push_back(RecordNote::encrypted_stream(name));
      s.layout = EncryptedLayout{std::move(runs)};
    } else if (compressed) {
      bool admit = true;
      if (ctx.has_attribute_list) {
        admit = !name && ctx.list_verified && pieces.size() >= 2;
        for (const DataPiece& p : pieces) {
          if (!admit || p.starting_vcn == 0) continue;
          auto zero_or_base = [](std::uint64_t v, std::uint64_t b) { return v == 0 || v == b; };
          admit = zero_or_base(p.data_size, base.data_size) &&
                  zero_or_base(p.initialized_size, base.initialized_size) &&
                  zero_or_base(p.allocated_size, base.allocated_size) &&
                  (!p.compressed_size || *p.compressed_size == 0 ||
                   (base.compressed_size && *p.compressed_size == *base.compressed_size));
        }
      }
      admit = admit && agree && complete && (base.attribute_flags & 0x7FFF) == 0x0001 &&
              !has_note(notes, RecordNote::Kind::AttributeParsingStopped) &&
              !has_note(notes, RecordNote::Kind::AttributeListIncomplete) &&
              !has_note(notes, RecordNote::Kind::ExtensionRecordUnavailable) &&
              base.compressed_size.has_value();
      std::optional<Lznt1Layout> layout;
      if (admit) {
        auto checked = check_lznt1_layout(
            ctx.cluster_size, ctx.total_clusters, runs, base.data_size, base.initialized_size,
            base.allocated_size, *base.compressed_size, base.compression_unit);
        if (checked) layout = *checked;
      }
      if (layout) {
        s.layout = Lznt1StreamLayout{
            std::move(runs),       base.data_size, base.initialized_size, base.allocated_size,
            *base.compressed_size, *layout,        base.compression_unit};
      } else {
        notes.push_back(RecordNote::compressed_stream(name));
        s.layout = CompressedLayout{std::move(runs)};
      }
    } else {
      const bool sparse = (base.attribute_flags & ATTR_FLAG_SPARSE) != 0;
      const bool plain = std::all_of(pieces.begin(), pieces.end(), [&](const DataPiece& p) {
        return p.attribute_flags == base.attribute_flags && (sparse || p.compression_unit == 0);
      });
      if (plain)
        s.layout = NonResidentLayout{std::move(runs), base.data_size, base.initialized_size,
                                     base.allocated_size, complete};
      else
        s.layout = UnsupportedEncodingLayout{std::move(runs)};
    }
    streams_.push_back(std::move(s));
  }
  pieces_.clear();

  std::uint32_t file_attributes = 0;
  if (ctx.standard_information && *ctx.standard_information)
    file_attributes |= (*ctx.standard_information)->file_attributes;
  if (ctx.file_names)
    for (const FileName& fn : *ctx.file_names) file_attributes |= fn.file_attributes;
  std::vector<DataStream> out = std::move(streams_);
  streams_.clear();
  if (file_attributes & FILE_ATTRIBUTE_ENCRYPTED)
    for (DataStream& s : out) s.layout = EncryptedLayout{runs_of(s.layout)};
  const bool reparse =
      (file_attributes & FILE_ATTRIBUTE_REPARSE_POINT) || ctx.has_reparse_point ||
      std::any_of(out.begin(), out.end(), [](const DataStream& s) { return is_wof_name(s.name); });
  if (reparse)
    for (DataStream& s : out) s.layout = UnsupportedEncodingLayout{runs_of(s.layout)};
  // Files have a handful of streams: a pairwise look beats building a map.
  std::vector<bool> repeated(out.size(), false);
  for (std::size_t i = 0; i < out.size(); ++i)
    for (std::size_t k = i + 1; k < out.size(); ++k)
      if (out[i].name == out[k].name) repeated[i] = repeated[k] = true;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (repeated[i]) out[i].layout = UnsupportedEncodingLayout{runs_of(out[i].layout)};
  std::stable_sort(out.begin(), out.end(),
                   [](const DataStream& a, const DataStream& b) { return a.name < b.name; });
  return out;
}

}  // namespace zephrin::ntfs
