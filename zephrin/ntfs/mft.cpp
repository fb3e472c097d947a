/*
 * Builds a reader for the $MFT from the boot sector and fetches file records by number through it.
 * The $MFT is described by its own record 0, so bootstrap_mft reads that record by cluster
 * address, or its copy in $MFTMirr, and opens a provisional reader over the runs found there.
 * Through that reader it loads the extension records named in the attribute list, and their runs
 * extend it in turn. The final reader covers all collected runs, while both stream sizes come from
 * record 0 alone. Later record reads depend only on the MftReader passed in.
 */
#include "zephrin/ntfs/mft.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <utility>

#include "base/checked.h"
#include "base/diag.h"
#include "zephrin/block/read.h"
#include "zephrin/ntfs/attribute.h"
#include "zephrin/ntfs/attribute_list.h"
#include "zephrin/ntfs/runlist.h"

namespace zephrin::ntfs {

namespace {

constexpr std::string_view kTarget = "zephrin_fs_ntfs::mft";

// What scan_record0 gathers for bootstrap_mft. The sizes stay 0 unless a piece starting at VCN 0
// is found. The attribute list is kept either as its bytes or as its runs with a data size,
// depending on how record 0 stores it.
struct Record0Findings {
  std::vector<DataRun> runs;
  std::uint64_t data_size = 0;
  std::uint64_t initialized_size = 0;
  std::optional<std::vector<std::uint8_t>> resident_list;
  std::optional<std::pair<std::vector<DataRun>, std::uint64_t>> nonresident_list;
};

// Walks record 0 for its unnamed $DATA pieces and its attribute list.
NtfsResult<void> scan_record0(const FileRecord& rec, std::uint64_t total_clusters,
                              Record0Findings& f) {
  AttributeIter it(rec);
  // An empty optional ends the walk; a present value may still hold an error, which aborts the
  // scan instead of leaving a partial run list.
  while (auto next = it.next_attribute()) {
    if (!*next) return std::unexpected(next->error());
    const AttributeHeader& a = **next;
    if (a.type_code == ATTR_DATA && a.unnamed()) {
      const auto* nr = a.nonresident();
      if (!nr) return std::unexpected(NtfsError::invalid_file_record(0, "$MFT $DATA is resident"));
      auto runs = decode_runlist(nr->runlist, nr->starting_vcn, total_clusters);
      if (!runs) return std::unexpected(runs.error());
      f.runs.insert(f.runs.end(), runs->begin(), runs->end());
      // Only the piece at VCN 0 carries the sizes of the whole stream, so those of later pieces
      // must not overwrite them.
      if (nr->starting_vcn == 0) {
        f.data_size = nr->data_size;
        f.initialized_size = nr->initialized_size;
      }
    } else if (a.type_code == ATTR_ATTRIBUTE_LIST) {
      if (const auto* r = a.resident()) {
        f.resident_list.emplace(r->value.begin(), r->value.end());
      } else {
        const auto* nr = a.nonresident();
        auto runs = decode_runlist(nr->runlist, nr->starting_vcn, total_clusters);
        if (!runs) return std::unexpected(runs.error());
        f.nonresident_list.emplace(std::move(*runs), nr->data_size);
      }
    }
  }
  return {};
}

// One record's bytes at a cluster; only the read can fail here.
NtfsResult<std::vector<std::uint8_t>> read_record_bytes_at(
    const zephrin::block::BlockSource& source, std::uint64_t cluster_size, std::uint64_t lcn,
    std::uint32_t record_size) {
  // The LCN comes from the boot sector, so the byte offset is multiplied with an overflow check; a
  // wrapped product would point at some unrelated place in the source.
  auto offset = kld::base::checked_mul<std::uint64_t>(cluster_size, lcn);
  if (!offset) return std::unexpected(NtfsError::integer_overflow());
  auto bytes = zephrin::block::read_exact_at(source, *offset, record_size);
  if (!bytes) return std::unexpected(NtfsError(bytes.error()));
  return std::move(*bytes);
}

// Records the $MFT can address: its data size in records, but never more
// than the source can hold. A damaged data size (a few changed bytes of
// record 0) would otherwise promise billions of records to every walk.
std::uint64_t addressable_records(std::uint64_t data_size,
                                  const zephrin::block::BlockSource& source,
                                  std::uint32_t record_size) {
  // Division drops a partial record at the end: 10000 bytes of 1024-byte records give 9. With a 1
  // MiB source, a claimed size of 1 TiB still gives only 1024. record_size must not be 0.
  return std::min(data_size, source.len()) / record_size;
}

}  // namespace

NtfsResult<MftReader> bootstrap_mft(zephrin::block::SharedSource source,
                                    const NtfsBootSector& boot) {
  const std::uint64_t total_clusters = boot.total_clusters();
  const std::uint64_t cs = boot.cluster_size;

  // Record 0 from the $MFT, or from $MFTMirr when it does not parse. A read
  // failure at either place is final.
  auto primary_bytes = read_record_bytes_at(*source, cs, boot.mft_lcn, boot.mft_record_size);
  if (!primary_bytes) return std::unexpected(primary_bytes.error());
  auto primary = parse_file_record(0, std::move(*primary_bytes), FIXUP_STRIDE);
  bool used_mirror = false;
  FileRecord record0;
  if (primary) {
    record0 = std::move(*primary);
  } else {
    // The text is kept because it is needed twice: in the warning, and next to the mirror's own
    // error if that copy does not parse either.
    const std::string primary_error = primary.error().message();
    kld::base::diag_event(kld::base::Level::Warn, kTarget,
                          "$MFT record 0 unusable; trying $MFTMirr", {{"error", primary_error}});
    auto mirror_bytes =
        read_record_bytes_at(*source, cs, boot.mft_mirror_lcn, boot.mft_record_size);
    if (!mirror_bytes) return std::unexpected(mirror_bytes.error());
    auto mirror = parse_file_record(0, std::move(*mirror_bytes), FIXUP_STRIDE);
    if (!mirror)
      return std::unexpected(NtfsError::invalid_file_record(
          0, fmt::format("$MFT: {}; $MFTMirr: {}", primary_error, mirror.error().message())));
    record0 = std::move(*mirror);
    used_mirror = true;
  }

  Record0Findings f;
  if (auto ok = scan_record0(record0, total_clusters, f); !ok) return std::unexpected(ok.error());
  if (f.runs.empty())
    return std::unexpected(NtfsError::invalid_file_record(0, "$MFT has no unnamed $DATA runs"));
  // This list grows with each extension record, while f keeps the sizes that every reopening of
  // the stream uses again.
  std::vector<DataRun> runs = f.runs;
  // This reader maps only the pieces held in record 0, yet its record count already follows the
  // full data size. A number may thus pass the range check while its clusters are not mapped yet.
  MftReader temp{
      open_nonresident_stream(source, boot.cluster_size, runs, f.data_size, f.initialized_size),
      FIXUP_STRIDE, addressable_records(f.data_size, *source, boot.mft_record_size),
      boot.mft_record_size, used_mirror};

  std::optional<std::vector<std::uint8_t>> list_bytes;
  if (f.resident_list) {
    list_bytes = std::move(f.resident_list);
  } else if (f.nonresident_list) {
    const std::uint64_t size = f.nonresident_list->second;
    // The stored size is tested before a stream is opened or memory taken for the list.
    if (size > MFT_ATTRIBUTE_LIST_LIMIT)
      return std::unexpected(NtfsError::unsupported("$MFT attribute list is unreasonably large"));
    auto stream = open_nonresident_stream(source, boot.cluster_size,
                                          std::move(f.nonresident_list->first), size, size);
    auto bytes = read_stream_to_vec(stream, MFT_ATTRIBUTE_LIST_LIMIT);
    if (!bytes) return std::unexpected(bytes.error());
    list_bytes = std::move(*bytes);
  }

  if (list_bytes) {
    auto entries = parse_attribute_list(0, *list_bytes);
    if (!entries) return std::unexpected(entries.error());
    // A repeated entry would only add the same piece again: a hostile list of
    // 16 MiB naming one record over and over must not multiply the runs.
    std::set<std::pair<std::uint64_t, std::uint64_t>> taken;
    for (const AttributeListEntry& e : *entries) {
      // Pieces in record 0 were already collected by scan_record0, and adding them again would
      // duplicate their runs. Named $DATA streams are not part of the $MFT.
      if (e.type_code != ATTR_DATA || !e.name.empty() || e.reference.record == 0) continue;
      // The key includes the starting VCN because one record can hold several pieces: of (20,
      // 512), (20, 512) and (20, 1024), only the second is skipped.
      if (!taken.emplace(e.reference.record, e.starting_vcn).second) continue;
      const std::uint64_t number = e.reference.record;
      // Read through the provisional reader, so the record must lie in clusters known so far. List
      // order matters for that reason.
      auto ext = read_mft_record(temp, number);
      if (!ext)
        return std::unexpected(NtfsError::invalid_file_record(
            number, fmt::format("$MFT extension record unreadable: {}", ext.error().message())));
      // An extension record names its base record. One that belongs to another file would bring
      // foreign clusters into the $MFT.
      if (ext->base_reference.record != 0)
        return std::unexpected(NtfsError::invalid_file_record(
            number, "$MFT extension record does not reference record 0"));
      // Comparing with this count after the walk shows whether the entry added runs; if not, the
      // current stream is kept.
      const std::size_t before = runs.size();
      AttributeIter it(*ext);
      while (auto next = it.next_attribute()) {
        if (!*next) return std::unexpected(next->error());
        const AttributeHeader& a = **next;
        const auto* nr = a.nonresident();
        // Only the piece this entry names is taken, since others in the same record are added by
        // their own entries. The null test on nr must stand before its starting_vcn is read.
        if (a.type_code != ATTR_DATA || !a.unnamed() || !nr || nr->starting_vcn != e.starting_vcn)
          continue;
        auto piece = decode_runlist(nr->runlist, nr->starting_vcn, total_clusters);
        if (!piece) return std::unexpected(piece.error());
        runs.insert(runs.end(), piece->begin(), piece->end());
      }
      // Later extension records may lie in clusters only this one describes.
      if (runs.size() != before)
        temp.data_stream = open_nonresident_stream(source, boot.cluster_size, runs, f.data_size,
                                                   f.initialized_size);
    }
  }

  // Counted now because the runs are moved into the final stream on the next line.
  const std::uint64_t extents = runs.size();
  MftReader reader{open_nonresident_stream(source, boot.cluster_size, std::move(runs), f.data_size,
                                           f.initialized_size),
                   FIXUP_STRIDE, addressable_records(f.data_size, *source, boot.mft_record_size),
                   boot.mft_record_size, used_mirror};
  kld::base::diag_event(kld::base::Level::Info, kTarget, "$MFT bootstrapped",
                        {{"record_count", reader.record_count},
                         {"record_size", static_cast<std::uint64_t>(reader.record_size)},
                         {"used_mirror", used_mirror ? "true" : "false"},
                         {"extents", extents}});
  return reader;
}

NtfsResult<std::vector<std::uint8_t>> read_raw_mft_record(const MftReader& mft,
                                                          std::uint64_t number) {
  // record_count was rounded down to whole records, so a number that passes lies entirely inside
  // the data size.
  if (number >= mft.record_count) return std::unexpected(NtfsError::mft_record_missing(number));
  auto position = kld::base::checked_mul<std::uint64_t>(number, mft.record_size);
  if (!position) return std::unexpected(NtfsError::integer_overflow());
  std::vector<std::uint8_t> bytes(mft.record_size);
  auto n = mft.data_stream.read_at(*position, bytes);
  if (!n) return std::unexpected(n.error());
  // A read that meets the end of the stream returns fewer bytes without failing, so the count is
  // compared here to keep a partly filled record from reaching the parser.
  if (*n != mft.record_size)
    return std::unexpected(NtfsError(zephrin::block::BlockError::short_read(mft.record_size, *n)));
  return bytes;
}

NtfsResult<FileRecord> read_mft_record(const MftReader& mft, std::uint64_t number) {
  // Checked first so that the event and its field are not built for each record while tracing is
  // off.
  if (kld::base::diag_enabled(kld::base::Level::Trace))
    kld::base::diag_event(kld::base::Level::Trace, kTarget, "reading MFT record",
                          {{"mft_record", number}});
  auto bytes = read_raw_mft_record(mft, number);
  if (!bytes) return std::unexpected(bytes.error());
  // The stride is the one stored by bootstrap_mft, the same FIXUP_STRIDE that record 0 was parsed
  // with.
  return parse_file_record(number, std::move(*bytes), mft.bytes_per_sector);
}

}  // namespace zephrin::ntfs
