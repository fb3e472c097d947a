/*
 * Turns deleted MFT records into recovery candidates with the evidence for judging them.
 * load_ntfs_bitmap prepares the shared source, holding the volume, its allocation bitmap if
 * readable, and the storage evidence. For each stream, ntfs_deleted_candidate gathers notes,
 * metadata, extents, allocation and content in turn, then has health assessed over the whole. A
 * scan enters through ntfs_record_candidates with a record and path already in hand, while
 * rebuild_ntfs_candidate loads both again from a record number. Failures to open or examine
 * content become diagnostics and do not stop the candidate.
 */
#include "zephrin/ntfs/undelete.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "base/checked.h"
#include "base/diag.h"
#include "zephrin/fs/display_text.h"
#include "zephrin/health/content.h"
#include "zephrin/health/file_type.h"

namespace zephrin::ntfs {

using zephrin::fs::AllocationEvidence;
using zephrin::fs::ContentEvidence;
using zephrin::fs::DiagnosticSeverity;
using zephrin::fs::ExtentEvidence;
using zephrin::fs::RecoveryDiagnostic;

namespace {

using kld::base::saturating_mul;

constexpr const char* UNDELETE_TARGET = "zephrin_fs_ntfs::undelete";

// Rounds up without forming a + b - 1, which could overflow: 4097 over 4096 gives 2. The divisor
// must not be zero.
std::uint64_t div_up(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The allocated clusters of [first, first + count) in the bitmap, which
// describes every one of them.
std::uint64_t count_set_bits(const NtfsBitmap& bitmap, std::uint64_t first, std::uint64_t count) {
  // Single bits up to a byte boundary, then whole bytes, then the remaining bits. For 12 clusters
  // from 6, clusters 6 and 7 are tested singly, 8 to 15 as one byte, and 16 and 17 singly.
  std::uint64_t set = 0, c = first;
  const std::uint64_t end = first + count;
  while (c < end && c % 8 != 0) set += ((bitmap.bits[c / 8] >> (c % 8)) & 1), ++c;
  while (end - c >= 8) set += static_cast<std::uint64_t>(std::popcount(bitmap.bits[c / 8])), c += 8;
  while (c < end) set += ((bitmap.bits[c / 8] >> (c % 8)) & 1), ++c;
  return set;
}

// Sorts the clusters of the non-sparse runs into free, allocated and unknown. Sums saturate, so
// damaged run lengths cannot wrap to small counts.
AllocationEvidence allocation_of(const std::optional<NtfsBitmap>& bitmap,
                                 std::span<const DataRun> runs) {
  AllocationEvidence a;
  if (!bitmap) {
    std::uint64_t total = 0;
    for (const DataRun& r : runs)
      if (!r.sparse) total = kld::base::saturating_add(total, r.length);
    // Without a bitmap nothing can be said about a cluster, so the total is reported as unknown
    // instead of free.
    a.clusters_total = a.clusters_unknown = total;
    a.map_available = false;
    return a;
  }
  // The bitmap may hold fewer bits than the volume has clusters, or spare bits after the last one.
  // The smaller figure keeps count_set_bits inside the byte array.
  const std::uint64_t described =
      std::min(bitmap->cluster_count, saturating_mul<std::uint64_t>(bitmap->bits.size(), 8));
  for (const DataRun& r : runs) {
    if (r.sparse || r.length == 0) continue;
    // Clusters that wrap past the largest number count as unknown.
    const std::uint64_t room = UINT64_MAX - r.lcn;  // clusters after lcn
    // A run of 5 clusters starting one below the largest number has room 1, so 2 clusters are
    // straight and 3 unknown. Comparing length - 1 keeps room + 1 from overflowing.
    const std::uint64_t straight = r.length - 1 <= room ? r.length : room + 1;
    std::uint64_t unknown = r.length - straight, allocated = 0, free = 0;
    // With 1000 clusters described, a run of 20 from 990 has 10 in the map and 10 unknown.
    const std::uint64_t in_map = r.lcn >= described ? 0 : std::min(straight, described - r.lcn);
    unknown += straight - in_map;
    if (in_map != 0) {
      allocated = count_set_bits(*bitmap, r.lcn, in_map);
      free = in_map - allocated;
    }
    a.clusters_free = kld::base::saturating_add(a.clusters_free, free);
    a.clusters_allocated = kld::base::saturating_add(a.clusters_allocated, allocated);
    a.clusters_unknown = kld::base::saturating_add(a.clusters_unknown, unknown);
  }
  a.clusters_total = kld::base::saturating_add(
      kld::base::saturating_add(a.clusters_free, a.clusters_allocated), a.clusters_unknown);
  a.map_available = true;
  return a;
}

// What the later steps need to know of a layout, whatever its form. expected_clusters stays empty
// where the layout gives no figure to compare with.
struct LayoutFacts {
  bool compressed = false;
  bool encrypted = false;
  bool complete = false;
  std::optional<std::uint64_t> expected_clusters;
};

LayoutFacts layout_facts(const DataStream& s, std::uint64_t cs) {
  LayoutFacts f;
  std::visit(
      [&](const auto& l) {
        using T = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<T, ResidentLayout>) {
          f.complete = true;
        } else if constexpr (std::is_same_v<T, NonResidentLayout>) {
          f.complete = l.runlist_complete;
          // The larger of the two sizes is used, so a runlist too short for either one can be
          // noticed.
          f.expected_clusters = std::max(div_up(l.allocated_size, cs), div_up(s.logical_size, cs));
        } else if constexpr (std::is_same_v<T, Lznt1StreamLayout>) {
          f.compressed = true;
          f.complete = true;
          // For LZNT1 the expectation comes from the compressed size, as the logical size would
          // count clusters that compression saved.
          f.expected_clusters = l.compressed_size / cs;
        } else if constexpr (std::is_same_v<T, CompressedLayout>) {
          // complete stays false here and in the next branch, which keeps ntfs_deleted_candidate
          // from opening the content.
          f.compressed = true;
        } else if constexpr (std::is_same_v<T, UnsupportedEncodingLayout>) {
          f.compressed = (s.attribute_flags & ATTR_FLAG_COMPRESSION_MASK) != 0;
          f.encrypted = (s.attribute_flags & ATTR_FLAG_ENCRYPTED) != 0;
        } else {
          f.encrypted = true;
          f.complete = true;
        }
      },
      s.layout);
  return f;
}

ExtentEvidence extent_evidence(const DataStream& s, const LayoutFacts& f, std::uint64_t cs) {
  ExtentEvidence e;
  const bool resident = std::holds_alternative<ResidentLayout>(s.layout);
  const auto runs = layout_runs(s.layout);
  // The start is given only when the first run has clusters on disk; a leading sparse run has no
  // position.
  if (!runs.empty() && !runs.front().sparse) {
    if (auto p = kld::base::checked_mul(runs.front().lcn, cs)) e.layout_start = *p;
  }
  e.resident = resident;
  e.complete = f.complete;
  e.compressed = f.compressed;
  e.encrypted = f.encrypted;
  e.expected_clusters = f.expected_clusters;
  e.unsupported_encoding = std::holds_alternative<UnsupportedEncodingLayout>(s.layout);
  const bool any_sparse = has_sparse_run(s);
  if (const auto* l = std::get_if<Lznt1StreamLayout>(&s.layout)) {
    // The validated layout answers for LZNT1, because sparse runs there are also how a compressed
    // unit ends and do not by themselves mean holes in the file.
    e.sparse = l->layout.sparse;
    e.lznt1_layout = l->layout.digest;
  } else {
    // Either sign is enough: an actual sparse run, or the attribute's flag.
    e.sparse = any_sparse || (s.attribute_flags & ATTR_FLAG_SPARSE) != 0;
  }
  std::uint64_t count = 0, total = 0;
  for (const DataRun& r : runs) {
    if (r.sparse) continue;
    ++count;
    total = kld::base::saturating_add(total, r.length);
  }
  // Clamped, since a plain cast would drop the high bits of a larger count.
  e.extent_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX));
  if (!resident) e.total_clusters = total;
  // One allocated run must cover the whole stream: 3 clusters of 4096 bytes cover 12288, enough
  // for a size of 12000. The size test comes after the run count, so front() is not called on an
  // empty list.
  e.layout_contiguous = !resident && f.complete && runs.size() == 1 && !runs.front().sparse &&
                        !f.compressed && !f.encrypted &&
                        saturating_mul<std::uint64_t>(runs.front().length, cs) >= s.logical_size;
  e.chain_known = true;
  return e;
}

void set_time(const zephrin::fs::CandidateTime* t, std::optional<std::int64_t>& seconds,
              std::optional<std::string>& iso) {
  if (!t) return;
  seconds = t->seconds;
  iso = t->iso;
}

// All three times come from one place, the standard information if present, else the best name.
// They are not mixed, even when one of them cannot be converted; that one is left unset.
zephrin::fs::CandidateTimestamps timestamps_of(const NtfsFile& file, const FileName* best) {
  zephrin::fs::CandidateTimestamps ts;
  std::uint64_t created = 0, modified = 0, accessed = 0;
  if (file.standard_information) {
    created = file.standard_information->creation_time;
    modified = file.standard_information->modification_time;
    accessed = file.standard_information->access_time;
  } else if (best) {
    created = best->creation_time;
    modified = best->modification_time;
    accessed = best->access_time;
  } else {
    return ts;
  }
  auto c = zephrin::fs::candidate_time_from_file_time(created);
  auto m = zephrin::fs::candidate_time_from_file_time(modified);
  auto a = zephrin::fs::candidate_time_from_file_time(accessed);
  set_time(c ? &*c : nullptr, ts.created, ts.created_iso);
  set_time(m ? &*m : nullptr, ts.modified, ts.modified_iso);
  set_time(a ? &*a : nullptr, ts.accessed, ts.accessed_iso);
  return ts;
}

// The forms whose content can be opened and sampled; the others are judged from their layout and
// allocation alone.
bool content_checked_form(const StreamLayout& l) {
  return std::holds_alternative<ResidentLayout>(l) ||
         std::holds_alternative<NonResidentLayout>(l) ||
         std::holds_alternative<Lznt1StreamLayout>(l);
}

}  // namespace

NtfsUndeleteSource::NtfsUndeleteSource(Key, std::optional<NtfsBitmap> bitmap, SharedVolume volume,
                                       kld::base::Uuid source_id,
                                       zephrin::fs::StorageEvidence storage)
    : bitmap_(std::move(bitmap)),
      volume_(std::move(volume)),
      source_id_(source_id),
      storage_(std::move(storage)) {}

std::shared_ptr<NtfsUndeleteSource> load_ntfs_bitmap(SharedVolume volume,
                                                     zephrin::fs::StorageEvidence storage) {
  std::optional<NtfsBitmap> bitmap;
  // A volume without a readable $Bitmap still yields a source. Its candidates then carry unknown
  // allocation.
  if (auto b = read_ntfs_bitmap(*volume)) {
    bitmap = std::move(*b);
  } else {
    kld::base::diag_event(kld::base::Level::Warn, UNDELETE_TARGET,
                          "$Bitmap unavailable; allocation evidence will be unknown",
                          {{"error", b.error().message()}});
  }
  // Read before the call below, where the volume is moved from and the order in which arguments
  // are evaluated is not fixed.
  const kld::base::Uuid id = volume->source->id();
  return std::make_shared<NtfsUndeleteSource>(NtfsUndeleteSource::Key{}, std::move(bitmap),
                                              std::move(volume), id, std::move(storage));
}

// Works from cheap facts to costly ones. A null stream stands for a record without data, and
// metadata_only stops before the bitmap and the content are consulted.
RecoveryCandidate ntfs_deleted_candidate(const NtfsUndeleteSource& source, const NtfsFile& file,
                                         const NtfsPath& path, const DataStream* stream,
                                         bool metadata_only) {
  RecoveryCandidate c;
  auto& ev = c.evidence;

  // 1. Diagnostics from the record and the path.
  for (const RecordNote& n : file.notes) {
    // An unknown attribute type says nothing about whether the file can be recovered, so it raises
    // no warning.
    if (n.kind() == RecordNote::Kind::UnknownAttributeType) continue;
    ev.diagnostics.push_back({DiagnosticSeverity::Warning, n.message()});
  }
  for (const RecordNote& n : path.notes) {
    if (n.kind() == RecordNote::Kind::ParentDeleted) {
      // A path may cross several deleted directories, but one message is enough. The test looks
      // for words of the message added below, so the two texts must change together.
      const bool already = std::any_of(
          ev.diagnostics.begin(), ev.diagnostics.end(), [](const RecoveryDiagnostic& d) {
            return d.message.find("deleted directory") != std::string::npos;
          });
      if (!already)
        ev.diagnostics.push_back(
            {DiagnosticSeverity::Info,
             "The original path passes through a deleted directory whose name survived"});
    } else {
      ev.diagnostics.push_back({DiagnosticSeverity::Warning, n.message()});
    }
  }

  // 2. Metadata.
  auto& md = ev.metadata;
  md.valid_record = std::none_of(file.notes.begin(), file.notes.end(), [](const RecordNote& n) {
    return n.kind() == RecordNote::Kind::AttributeParsingStopped;
  });
  md.filename_available = !file.file_names.empty();
  md.original_parent_available =
      !file.file_names.empty() &&
      std::none_of(path.notes.begin(), path.notes.end(), [](const RecordNote& n) {
        // These kinds leave part of the path unnamed. A deleted or reused parent is not listed, so
        // it does not count against availability; reuse shows up through parent_reference_valid
        // instead.
        switch (n.kind()) {
          case RecordNote::Kind::ParentUnreadable:
          case RecordNote::Kind::ParentHasNoName:
          case RecordNote::Kind::DepthLimit:
          case RecordNote::Kind::ParentLoop:
          case RecordNote::Kind::NoFileName:
            return true;
          default:
            return false;
        }
      });
  md.parent_reference_valid = !path.uncertain;
  md.logical_size_available = stream != nullptr;
  if (stream) md.logical_size = stream->logical_size;
  md.timestamps_available = file.standard_information.has_value() || !file.file_names.empty();

  // 3. Best name.
  const FileName* best = preferred_file_name_entry(file);

  // layout_facts divides by this, so a zero cluster size is raised to 1.
  const std::uint64_t cs =
      source.volume()->cluster_size() == 0 ? 1 : source.volume()->cluster_size();
  if (!stream) {
    ev.extents.chain_known = true;
    ev.allocation.map_available = source.bitmap().has_value();
    c.health = zephrin::fs::unassessed_health(
        metadata_only ? "Metadata only; allocation and content validation deferred"
                      : "The record has no data stream");
  } else {
    // 4-5. Layout and extents.
    const LayoutFacts facts = layout_facts(*stream, cs);
    ev.extents = extent_evidence(*stream, facts, cs);
    // 6. What the name promises.
    std::optional<zephrin::fs::FileTypeDetection> expected;
    // Derived from the file's name, not the stream's, so an alternate stream gets the same
    // expectation as the main data.
    if (best) expected = zephrin::health::expected_format_from_name(best->name);
    if (metadata_only) {
      // 7.
      ev.content.expected_type = expected;
      c.health = zephrin::fs::unassessed_health(
          "Metadata only; allocation and content validation deferred");
    } else {
      // 8. Allocation.
      if (std::holds_alternative<ResidentLayout>(stream->layout)) {
        // Resident data lies inside the record and uses no clusters, so the map counts as
        // available even when the bitmap could not be read.
        ev.allocation.map_available = true;
      } else {
        ev.allocation = allocation_of(source.bitmap(), layout_runs(stream->layout));
      }
      // 9-10. Content.
      ev.content.expected_type = expected;
      // An incomplete runlist would fail partway through, and an empty stream has nothing to
      // examine.
      if (content_checked_form(stream->layout) && facts.complete && stream->logical_size != 0) {
        const bool lznt1 = std::holds_alternative<Lznt1StreamLayout>(stream->layout);
        // The stream is opened again from the record by its name; an absent name asks for the
        // unnamed stream.
        auto opened = classify_stream_encoding(
            *source.volume(), file,
            stream->name ? std::optional<std::string_view>(*stream->name) : std::nullopt);
        if (!opened) {
          ev.diagnostics.push_back(
              {DiagnosticSeverity::Warning,
               fmt::format("Content could not be opened: {}", opened.error().message())});
          // Recorded apart from the text, so the health verdict can see that decoding failed
          // without parsing messages.
          if (lznt1) ev.extents.lznt1_read_error = true;
        } else {
          auto assessed =
              source.validate_content()
                  ? zephrin::health::assess_content(*opened, stream->logical_size,
                                                    source.structured_limit(), CONTENT_ZERO_SAMPLES)
                  : zephrin::health::assess_zero_content(*opened, stream->logical_size,
                                                         CONTENT_ZERO_SAMPLES);
          if (!assessed) {
            ev.diagnostics.push_back(
                {DiagnosticSeverity::Warning,
                 fmt::format("Content could not be examined: {}", assessed.error().message())});
            if (lznt1) ev.extents.lznt1_read_error = true;
          } else {
            ContentEvidence content = std::move(*assessed);
            // ev.content is replaced as a whole below, which would lose the expectation set
            // earlier.
            content.expected_type = expected;
            std::optional<zephrin::fs::ValidationStatus> status;
            if (content.validation) status = content.validation->status;
            // Needs the sparse flag from the extents, as zeros are normal in a sparse file. The
            // extents must therefore be filled in first.
            content.zero_assessment = zephrin::health::classify_zero_pattern(
                content.zero_block_ratio, content.head_is_zero, content.detected_type.has_value(),
                content.expected_type.has_value(), status, ev.extents.sparse);
            ev.content = std::move(content);
          }
        }
      }
    }
  }

  // 12. Identity and names.
  c.id = kld::base::uuid_v4();
  c.source_id = source.source_id();
  c.filesystem = zephrin::fs::FileSystemKind::Ntfs;
  std::optional<std::string> stream_name;
  // An empty name is treated like an absent one, so the main data gets no suffix.
  if (stream && stream->name && !stream->name->empty()) stream_name = *stream->name;
  c.filesystem_object = zephrin::fs::NtfsObject{file.record_number, file.sequence, stream_name};
  if (best) {
    // Stream notes of a.txt is shown as a.txt:notes. The path keeps the file's own name without
    // the suffix.
    c.original_name = stream_name ? best->name + ":" + *stream_name : best->name;
    c.original_path = path.path;
  }
  c.path_uncertain = path.uncertain;
  if (stream) c.logical_size = stream->logical_size;
  c.deleted = !file.in_use;
  // 13.
  c.timestamps = timestamps_of(file, best);
  // 14.
  ev.source = zephrin::fs::EvidenceSource::FilesystemMetadata;
  ev.metadata_only = metadata_only;
  ev.storage = source.storage();
  // 11. The verdict over the finished evidence.
  if (stream && !metadata_only)
    c.health = zephrin::health::assess_recovery_health(ev, source.health_settings());
  return c;
}

// One candidate per stream, in record order. All share the path, which is worked out once for the
// file.
std::vector<RecoveryCandidate> stream_candidates(const NtfsUndeleteSource& source,
                                                 const NtfsFile& file, const NtfsPath& path,
                                                 bool metadata_only) {
  std::vector<RecoveryCandidate> out;
  out.reserve(file.streams.size());
  for (const DataStream& s : file.streams)
    out.push_back(ntfs_deleted_candidate(source, file, path, &s, metadata_only));
  return out;
}

std::vector<RecoveryCandidate> ntfs_record_candidates(const NtfsUndeleteSource& source,
                                                      const NtfsFile& file, const NtfsPath& path,
                                                      bool metadata_only) {
  // A deleted record that kept its name but no data stream still gives one candidate, so the file
  // is not lost from the listing.
  if (file.streams.empty()) {
    std::vector<RecoveryCandidate> one;
    one.push_back(ntfs_deleted_candidate(source, file, path, nullptr, metadata_only));
    return one;
  }
  auto out = stream_candidates(source, file, path, metadata_only);
  order_record_candidates(out);
  return out;
}

// Builds one candidate afresh with content examined, for a caller that holds just a record number
// and a stream name. The candidate gets a new random id, so it cannot be matched to an earlier one
// by id.
NtfsResult<RecoveryCandidate> rebuild_ntfs_candidate(const NtfsUndeleteSource& source,
                                                     std::uint64_t record,
                                                     std::optional<std::string_view> stream) {
  auto file = load_mft_file(*source.volume(), record);
  if (!file) return std::unexpected(file.error());
  // The record is read anew and may have been reused since it was listed, so the deleted state is
  // tested again.
  if (!is_deleted_file(*file))
    return std::unexpected(
        NtfsError::not_found(fmt::format("record {} is not a deleted file", record)));
  const DataStream* chosen = nullptr;
  // With no name given and no streams in the record, chosen stays null and a candidate without
  // data is built. In the other cases a stream that cannot be found is an error.
  if (stream || !file->streams.empty()) {
    chosen = find_stream(*file, stream);
    if (!chosen) {
      const std::string wanted =
          stream ? fmt::format("Some({})", zephrin::fs::quoted_text(*stream)) : "None";
      return std::unexpected(
          NtfsError::not_found(fmt::format("stream {} of record {}", wanted, record)));
    }
  }
  // The parent cache lives for this call alone, so directories are read in their present state.
  NtfsTree tree = new_ntfs_tree(source.volume());
  const NtfsPath path = build_ntfs_tree(tree, *file);
  return ntfs_deleted_candidate(source, *file, path, chosen, false);
}

}  // namespace zephrin::ntfs
