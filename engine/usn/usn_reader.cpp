#include "engine/usn/usn_reader.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/checked.h"
#include "base/digest.h"
#include "base/sha256_worker.h"
#include "base/hex.h"
#include "engine/sources/continue_check.h"
#include "zephrin/ntfs/attribute.h"
#include "zephrin/ntfs/file.h"
#include "zephrin/ntfs/mft.h"
#include "zephrin/ntfs/undelete.h"

namespace kld::engine {

namespace ntfs = zephrin::ntfs;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view EXTEND_NAME = "$Extend";
constexpr std::string_view JOURNAL_NAME = "$UsnJrnl";
constexpr std::string_view JOURNAL_DATA = "$J";
constexpr std::string_view JOURNAL_MAX = "$Max";
constexpr std::uint16_t VOLUME_DIRTY = 0x0001;
// Set while a volume upgrade or a chkdsk-style repair is pending: the
// journal's generation cannot be trusted then either.
constexpr std::uint16_t VOLUME_REPAIR_PENDING = 0x0010;

struct ReadContext {
  const ScanControl& control;
  std::uint64_t read_error_mark;
  Clock::time_point start;
  std::chrono::nanoseconds time_limit;

  // The control check, then the time check; the status that ends the read.
  std::optional<UsnReadStatus> check() const {
    if (!scan_may_continue(control) || control.read_failures() != read_error_mark)
      return UsnReadStatus::Cancelled;
    if (Clock::now() - start >= time_limit) return UsnReadStatus::Limited;
    return std::nullopt;
  }
};

// A resident $FILE_NAME `name` under `parent`.
bool has_file_name_under(const ntfs::FileRecord& record, std::string_view name,
                         const FileReference& parent) {
  ntfs::AttributeIter it(record);
  while (auto next = it.next_attribute()) {
    if (!*next) return false;
    const ntfs::AttributeHeader& a = **next;
    if (a.type_code != ntfs::ATTR_FILE_NAME) continue;
    const auto* r = a.resident();
    if (!r) continue;
    auto fn = ntfs::parse_file_name_attribute(record.record_number, a.offset, r->value);
    if (fn && !fn->invalid_utf16 && fn->name == name && fn->parent.record == parent.record &&
        fn->parent.sequence == parent.sequence)
      return true;
  }
  return false;
}

bool is_directory_base(const ntfs::FileRecord& r) {
  return r.in_use() && r.is_directory() && r.is_base_record() && r.sequence != 0;
}

bool qualifies_as_journal(const ntfs::FileRecord& r, const FileReference& extend) {
  return r.in_use() && r.is_base_record() && !r.is_directory() && r.sequence != 0 &&
         has_file_name_under(r, JOURNAL_NAME, extend);
}

UsnJournalRead ended(UsnJournalRead read, UsnReadStatus status) {
  read.status = status;
  read.events.clear();
  read.names.reset();
  if (read.scope) read.scope->retained_sha256.clear();
  return read;
}

// The journal record's own attributes, walked to their end marker: the $J
// data attributes counted; nullopt when the walk fails or meets an
// attribute list.
std::optional<std::size_t> count_journal_data(const ntfs::FileRecord& record) {
  std::size_t data = 0;
  ntfs::AttributeIter it(record);
  while (auto next = it.next_attribute()) {
    if (!*next) return std::nullopt;
    const ntfs::AttributeHeader& a = **next;
    if (a.type_code == ntfs::ATTR_ATTRIBUTE_LIST) return std::nullopt;
    if (a.type_code == ntfs::ATTR_DATA && a.name && *a.name == JOURNAL_DATA) ++data;
  }
  return data;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool record_keeps_number(const ntfs::FileRecord& record, std::uint64_t number) {
  return record.record_number == number &&
         (!record.header_record_number || *record.header_record_number == (number & 0xFFFFFFFF));
}

std::expected<JournalPlan, UsnReadStatus> plan_journal_ranges(std::span<const ntfs::DataRun> runs,
                                                              std::uint64_t cluster,
                                                              std::uint64_t valid,
                                                              std::uint64_t volume_size,
                                                              std::uint64_t budget) {
  using kld::base::checked_add;
  using kld::base::checked_mul;
  const auto corrupt = std::unexpected(UsnReadStatus::Corrupt);
  if (cluster == 0 || runs.size() > USN_MAX_RUNS || valid > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(UsnReadStatus::Limited);
  struct Range {
    std::uint64_t start;
    std::uint64_t end;
  };
  std::vector<Range> data;      // stream offsets
  std::vector<Range> physical;  // volume offsets
  std::uint64_t reached = 0;
  for (const ntfs::DataRun& run : runs) {
    const auto start = checked_mul(run.vcn, cluster);
    const auto length = checked_mul(run.length, cluster);
    if (!start || !length || *start != reached || *length == 0) return corrupt;
    const auto end = checked_add(*start, *length);
    if (!end) return corrupt;
    reached = *end;
    if (run.sparse) continue;
    const auto at = checked_mul(run.lcn, cluster);
    const auto at_end = at ? checked_add(*at, *length) : std::nullopt;
    if (!at_end || *at_end > volume_size) return corrupt;
    physical.push_back({*at, *at_end});
    if (*start >= valid) continue;
    const std::uint64_t below = std::min(*end, valid);
    if (!data.empty() && data.back().end == *start)
      data.back().end = below;
    else
      data.push_back({*start, below});
  }
  if (reached < valid) return corrupt;
  std::sort(physical.begin(), physical.end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < physical.size(); ++i)
    if (physical[i].start < physical[i - 1].end) return corrupt;
  if (data.empty()) return JournalPlan{0, 0, valid > 0};
  if (data.back().end != valid) return corrupt;
  const std::uint64_t lowest = budget >= valid ? 0 : valid - budget;
  const std::uint64_t wanted = std::max(data.back().start, lowest);
  const auto rounded = checked_add(wanted, USN_PAGE_SIZE - 1);
  if (!rounded) return corrupt;
  const std::uint64_t start = *rounded / USN_PAGE_SIZE * USN_PAGE_SIZE;
  if (start >= valid) return std::unexpected(UsnReadStatus::Limited);
  return JournalPlan{start, valid, start > 0 || data.size() > 1};
}

std::optional<JournalGeneration> read_journal_max(const ntfs::FileRecord& record) {
  std::optional<JournalGeneration> found;
  std::size_t named = 0;
  ntfs::AttributeIter it(record);
  while (auto next = it.next_attribute()) {
    if (!*next) return std::nullopt;
    const ntfs::AttributeHeader& a = **next;
    if (!a.name || *a.name != JOURNAL_MAX) continue;
    ++named;
    const auto* r = a.resident();
    const auto value = r ? kld::base::fixed<32>(r->value) : std::nullopt;
    if (!value || r->value.size() != 32 || a.flags != 0) continue;
    JournalGeneration g{value->le64<0>(), value->le64<8>(), value->le64<16>(), value->le64<24>()};
    const bool valid = g.maximum_size > 0 && g.allocation_delta >= 1 &&
                       g.allocation_delta <= g.maximum_size && g.journal_id != 0 &&
                       g.lowest_valid_usn <= static_cast<std::uint64_t>(INT64_MAX) &&
                       g.lowest_valid_usn % 8 == 0;
    if (valid) found = g;
  }
  if (named != 1) return std::nullopt;
  return found;
}

namespace {

// The root and $Extend, each a directory base record in use: the root's
// reference goes into the read, $Extend's is answered.
std::expected<FileReference, UsnReadStatus> find_extend(const ntfs::NtfsVolume& volume,
                                                        UsnJournalRead& read) {
  auto root = ntfs::read_mft_record(volume.mft_reader, ntfs::ROOT_DIRECTORY_RECORD);
  if (!root || !record_keeps_number(*root, ntfs::ROOT_DIRECTORY_RECORD) ||
      !is_directory_base(*root))
    return std::unexpected(UsnReadStatus::Missing);
  read.root = FileReference{ntfs::ROOT_DIRECTORY_RECORD, root->sequence};
  auto extend_record = ntfs::read_mft_record(volume.mft_reader, EXTEND_RECORD);
  if (!extend_record || !record_keeps_number(*extend_record, EXTEND_RECORD) ||
      !is_directory_base(*extend_record) ||
      !has_file_name_under(*extend_record, EXTEND_NAME, *read.root))
    return std::unexpected(UsnReadStatus::Missing);
  return FileReference{EXTEND_RECORD, extend_record->sequence};
}

// The journal file: exactly one qualifying record among the first ones.
std::expected<FileReference, UsnReadStatus> find_journal_record(const ntfs::NtfsVolume& volume,
                                                                const ReadContext& ctx,
                                                                const FileReference& extend) {
  const std::uint64_t record_size = std::max<std::uint64_t>(volume.record_size(), 1);
  const std::uint64_t scanned =
      std::min({USN_MFT_SCAN_RECORDS, USN_MFT_SCAN_BYTES / record_size, volume.record_count()});
  std::optional<FileReference> journal;
  ntfs::MftBatchReader batches(volume.mft_reader);
  for (std::uint64_t n = 0; n < scanned; ++n) {
    if (auto stop = ctx.check()) return std::unexpected(*stop);
    auto record = batches.read_batched_record(n);
    if (!record || !record_keeps_number(*record, n) || !qualifies_as_journal(*record, extend))
      continue;
    if (journal) return std::unexpected(UsnReadStatus::Ambiguous);
    journal = FileReference{n, record->sequence};
  }
  if (!journal)
    return std::unexpected(volume.record_count() > scanned ? UsnReadStatus::Limited
                                                           : UsnReadStatus::Missing);
  return *journal;
}

// The journal's record read again, its file and its $J stream.
struct JournalFile {
  ntfs::FileRecord record;
  ntfs::NtfsFile file;
  const ntfs::DataStream* data = nullptr;  // in `file`
  ntfs::NtfsStream stream;
};

// Read again: the record must still be the one found, and hold its
// attributes in itself; $J is one plain stream.
std::expected<JournalFile, UsnReadStatus> open_journal_file(const ntfs::NtfsVolume& volume,
                                                            const FileReference& journal,
                                                            const FileReference& extend) {
  auto record = ntfs::read_mft_record(volume.mft_reader, journal.record);
  if (!record || !record_keeps_number(*record, journal.record) ||
      record->sequence != journal.sequence || !qualifies_as_journal(*record, extend))
    return std::unexpected(UsnReadStatus::Corrupt);
  const auto data_attributes = count_journal_data(*record);
  if (!data_attributes) return std::unexpected(UsnReadStatus::Unsupported);
  auto file = ntfs::load_mft_file(volume, journal.record);
  if (!file) return std::unexpected(UsnReadStatus::Corrupt);
  if (file->record_number != journal.record || file->sequence != journal.sequence ||
      file->in_use != record->in_use() || file->is_directory != record->is_directory() ||
      file->is_base_record != record->is_base_record())
    return std::unexpected(UsnReadStatus::Missing);

  const ntfs::DataStream* data = ntfs::find_stream(*file, JOURNAL_DATA);
  if (*data_attributes != 1 || !data) return std::unexpected(UsnReadStatus::Corrupt);
  auto stream = ntfs::classify_stream_encoding(volume, *file, JOURNAL_DATA);
  if (!stream)
    return std::unexpected(stream.error().kind() == ntfs::NtfsError::Kind::Unsupported
                               ? UsnReadStatus::Unsupported
                               : UsnReadStatus::Corrupt);
  if (stream->form() == ntfs::NtfsStream::Form::Lznt1)
    return std::unexpected(UsnReadStatus::Unsupported);
  // The streams move with the file: `data` still points into it.
  return JournalFile{std::move(*record), std::move(*file), data, std::move(*stream)};
}

// The range of $J to read, resident or in runs, within the byte ceiling.
std::expected<JournalPlan, UsnReadStatus> plan_stream_read(const ntfs::NtfsVolume& volume,
                                                           const JournalFile& journal,
                                                           std::uint64_t max_bytes) {
  if (const auto* resident = std::get_if<ntfs::ResidentLayout>(&journal.data->layout)) {
    if (resident->value.size() > max_bytes) return std::unexpected(UsnReadStatus::Limited);
    return JournalPlan{0, resident->value.size(), false};
  }
  if (const auto* nr = std::get_if<ntfs::NonResidentLayout>(&journal.data->layout)) {
    if (nr->data_size < nr->initialized_size || nr->data_size != journal.stream.length() ||
        nr->runs.empty())
      return std::unexpected(UsnReadStatus::Corrupt);
    return plan_journal_ranges(nr->runs, volume.cluster_size(), nr->initialized_size,
                               volume.source->len(), max_bytes);
  }
  return std::unexpected(UsnReadStatus::Unsupported);
}

// The journal's generation from $Max, trusted only on a volume that is
// neither dirty nor waiting for a repair.
std::optional<JournalGeneration> trusted_generation(const ntfs::NtfsVolume& volume,
                                                    const std::optional<JournalGeneration>& max) {
  if (!max) return std::nullopt;
  auto info = ntfs::read_ntfs_volume_info(volume);
  if (info && info->flags && (*info->flags & (VOLUME_DIRTY | VOLUME_REPAIR_PENDING)) == 0)
    return max;
  return std::nullopt;
}

// Decodes the records of one chunk read at `at`, page by page; the status
// that ends the read, if any.
std::optional<UsnReadStatus> decode_chunk(std::span<const std::uint8_t> chunk, std::uint64_t at,
                                          std::uint64_t max_events, const ReadContext& ctx,
                                          UsnJournalRead& read) {
  JournalNameArena& names = *read.names;
  const std::uint64_t n = chunk.size();
  // The name bytes of the record before, while they lie in this chunk.
  std::span<const std::uint8_t> previous16;
  for (std::uint64_t page = 0; page < n; page += USN_PAGE_SIZE) {
    if (auto stop = ctx.check()) return stop;
    const std::uint64_t page_end = std::min(page + USN_PAGE_SIZE, n);
    for (std::uint64_t pos = page; pos < page_end;) {
      const std::span<const std::uint8_t> rest = chunk.subspan(pos, page_end - pos);
      if (all_zero(rest)) break;
      if (rest.size() < 8) return UsnReadStatus::Corrupt;
      const std::uint32_t length = kld::base::fixed<4>(rest)->le32<0>();
      if (length < 8 || length % 8 != 0 || length > rest.size()) return UsnReadStatus::Corrupt;
      // A file's records mostly follow each other under one name: it is
      // decoded and kept once.
      auto event = previous16.empty()
                       ? parse_usn_record(rest, length, at + pos, names)
                       : parse_usn_record(rest, length, at + pos, names,
                                          PreviousName{previous16, read.events.back().name});
      if (!event) return event.error();
      if (read.events.size() >= max_events) return UsnReadStatus::Limited;
      if (!read.events.empty() && read.events.back().name == event->name &&
          read.events.back().name.view().data() != event->name.view().data()) {
        names.release_last(event->name.view());
        event->name = read.events.back().name;
      }
      previous16 = usn_record_name16(rest.first(length));
      read.events.push_back(std::move(*event));
      pos += length;
    }
  }
  return std::nullopt;
}

// Reads and decodes the planned range of $J and hashes what it read into
// the scope; the status that ends the read, if any.
//
// Chunks in turn: each is hashed on the worker, in order, while its records
// are decoded here and the next ones are read; a chunk is read into again
// once its hashing is done. Small chunks are decoded while the copy into
// them is still in the core's cache; eight let the hashing fall seven behind
// without holding the decoding up. Left unwritten until the stream is read
// into them.
std::optional<UsnReadStatus> read_journal_stream(const ntfs::NtfsStream& stream,
                                                 const JournalPlan& plan, std::uint64_t max_bytes,
                                                 std::uint64_t max_events, const ReadContext& ctx,
                                                 UsnJournalRead& read) {
  constexpr std::size_t CHUNKS = 8;
  const std::size_t chunk_room = std::min(plan.end - plan.start, USN_READ_CHUNK);
  std::array<std::unique_ptr<std::uint8_t[]>, CHUNKS> chunks;
  kld::base::Sha256Worker digest;  // declared after the chunks: it ends first
  std::size_t turn = 0;
  // A record takes at least 64 bytes; the event ceiling bounds the room.
  read.events.reserve(std::min(max_events, (plan.end - plan.start) / 64));
  read.names = std::make_shared<JournalNameArena>();
  for (std::uint64_t at = plan.start; at < plan.end;) {
    if (auto stop = ctx.check()) return stop;
    const std::uint64_t n = std::min(plan.end - at, USN_READ_CHUNK);
    if (read.bytes_read + n > max_bytes) return UsnReadStatus::Limited;
    // The chunk read into here was posted CHUNKS chunks ago.
    digest.wait_pending(CHUNKS - 1);
    if (!chunks[turn]) chunks[turn] = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_room);
    const std::span<std::uint8_t> chunk(chunks[turn].get(), n);
    auto got = stream.read_at(at, chunk);
    if (!got || *got != n) return UsnReadStatus::Unreadable;
    digest.post(chunk);
    turn = (turn + 1) % CHUNKS;
    read.bytes_read += n;
    if (auto stop = decode_chunk(chunk, at, max_events, ctx, read)) return stop;
    at += n;
  }
  if (auto stop = ctx.check()) return stop;
  read.scope->retained_sha256 = kld::base::to_hex(digest.digest());
  return std::nullopt;
}

}  // namespace

UsnJournalRead read_usn_journal(const ntfs::NtfsVolume& volume, const UsnReadOptions& options,
                                const ScanControl& control, std::uint64_t read_error_mark) {
  const std::uint64_t max_bytes = std::min(options.max_bytes, USN_MAX_BYTES);
  const std::uint64_t max_events = std::min(options.max_events, USN_MAX_EVENTS);
  const ReadContext ctx{control, read_error_mark, Clock::now(),
                        std::min(options.time_limit, USN_TIME_LIMIT)};
  UsnJournalRead read;
  if (auto stop = ctx.check()) return ended(std::move(read), *stop);

  const auto extend = find_extend(volume, read);
  if (!extend) return ended(std::move(read), extend.error());
  const auto journal = find_journal_record(volume, ctx, *extend);
  if (!journal) return ended(std::move(read), journal.error());
  const auto file = open_journal_file(volume, *journal, *extend);
  if (!file) return ended(std::move(read), file.error());
  const auto plan = plan_stream_read(volume, *file, max_bytes);
  if (!plan) return ended(std::move(read), plan.error());

  const std::optional<JournalGeneration> max = read_journal_max(file->record);
  read.prefix_omitted = plan->prefix_omitted;
  read.scope = JournalScope{volume.boot_sector.serial,
                            options.view_length.value_or(volume.source->len()),
                            *read.root,
                            *journal,
                            plan->start,
                            plan->end,
                            {},
                            plan->prefix_omitted,
                            trusted_generation(volume, max)};
  // Older data than the journal itself still holds valid.
  if (max && max->lowest_valid_usn > plan->start)
    return ended(std::move(read), UsnReadStatus::Limited);

  if (auto stop = read_journal_stream(file->stream, *plan, max_bytes, max_events, ctx, read))
    return ended(std::move(read), *stop);
  read.status = UsnReadStatus::Complete;
  read.names_checked = true;
  return read;
}

}  // namespace kld::engine
