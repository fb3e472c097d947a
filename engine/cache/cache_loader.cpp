/*
 * Opens session cache files and validates them, handling the entries one at a time.
 * load_session_cache makes one pass when all header members stand before "entries", validating
 * each entry as it is read. Otherwise the first pass gathers the header and counts the entries,
 * and a second pass validates them through a sink; equal count and SHA-256 tie the two together.
 * read_session_cache offers the same pass to callers with their own sink, and metadata_only_row
 * turns an entry into a row that cannot be recovered.
 */
#include "engine/cache/cache_loader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>

#include "engine/cache/bounded_io.h"
#include "engine/cache/cache_document.h"
#include "engine/cache/cache_validator.h"
#include "engine/json/json_values.h"
#include "engine/store/journal_name.h"
#include "platform/file_status.h"

namespace kld::engine {

namespace {

using kld::platform::FileKind;

// The position is the member's number throughout the visitor: in seen_, in the switch of
// header_value and in the test for 6, "entries". The six header members must stay in front of it,
// because read_entries checks the first six flags to see whether the header is complete.
constexpr std::array<std::string_view, 7> MEMBERS = {"format", "version", "source", "mode",
                                                     "state",  "spec",    "entries"};

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Serves one pass over one document, after which read_pass takes the header, count and validated
// flag from it. It holds pointers and a reference to its arguments, so these must outlive the
// pass.
class DocumentVisitor final : public CacheDocumentVisitor {
 public:
  DocumentVisitor(const zephrin::block::CancelHook* control, const EntrySink* sink,
                  const CacheReadLimits& limits, bool header_pass, CacheValidator* sink_validator)
      : control_(control),
        sink_(sink),
        limits_(limits),
        header_pass_(header_pass),
        sink_validator_(sink_validator) {}

  void before_key(JsonReader& r) override { r.arm_bound(limits_.key_window); }
  void after_key(JsonReader& r) override { r.disarm_bound(); }

  ReadResult member(JsonReader& r, std::string_view key) override {
    // An unknown key keeps the index 7. It is not recorded in seen_, so it may repeat, and its
    // value is skipped. A known key that comes twice is refused before its second value is read;
    // "mode", for example, sets seen_[3] the first time.
    std::size_t index = MEMBERS.size();
    for (std::size_t i = 0; i < MEMBERS.size(); ++i)
      if (MEMBERS[i] == key) index = i;
    if (index < MEMBERS.size()) {
      if (seen_[index]) return std::unexpected(r.located(JsonError::duplicate_field(key)));
      seen_[index] = true;
    }
    // The entries leave before the header window is armed, as they are bounded one by one with
    // entry_window instead.
    if (index == 6) return read_entries(r);
    r.arm_bound(limits_.header_window);
    // The result is held until the bound is released, so that a failed value does not leave it
    // armed.
    auto result = header_value(r, index);
    r.disarm_bound();
    return result;
  }

  ReadResult finish(JsonReader& r) override {
    // Reports the first gap in the order of MEMBERS: with both "version" and "spec" absent, the
    // error names "version".
    for (std::size_t i = 0; i < MEMBERS.size(); ++i)
      if (!seen_[i]) return std::unexpected(r.located(JsonError::missing_field(MEMBERS[i])));
    return {};
  }

  SessionCacheHeader header;
  std::uint64_t count = 0;
  bool validated = false;

 private:
  ReadResult header_value(JsonReader& r, std::size_t index) {
    // Moves the value over only when the read succeeded; on an error the target keeps what it had.
    auto keep = [&](auto read, auto& into) -> ReadResult {
      auto v = read(r);
      if (!v) return std::unexpected(v.error());
      into = std::move(*v);
      return {};
    };
    switch (index) {
      case 0: {
        std::string format;
        if (auto v = keep(json_read_string, format); !v) return v;
        if (format != CACHE_FORMAT_TEXT)
          return std::unexpected(r.located(JsonError::custom("Unsupported session cache format")));
        header.format = std::move(format);
        return {};
      }
      case 1: {
        std::uint32_t version = 0;
        if (auto v = keep(json_read_u32, version); !v) return v;
        // The range has no gaps: 1 to 6 and 9 follow from the descriptors of a spec, 7 and 8 from
        // a USN session.
        if (version < 1 || version > 9)
          return std::unexpected(r.located(JsonError::custom("Unsupported session cache version")));
        header.version = version;
        return {};
      }
      case 2:
        return keep(read_source_record, header.source);
      case 3:
        return keep(json_read_string, header.mode);
      case 4:
        return keep(deserialize_scan_state, header.state);
      case 5:
        return keep(read_source_spec, header.spec);
      default:
        return r.skip_value();
    }
  }

  ReadResult fail(JsonReader& r, std::string text) {
    return std::unexpected(r.located(JsonError::custom(std::move(text))));
  }

  // The validator settles repeated ids late: a repeat among the entries it
  // took before a fault of the file was refused first. A cancel or a failed
  // read says nothing of the file and stays.
  ReadResult with_earlier_duplicate(JsonReader& r, CacheValidator* validator, ReadResult result) {
    // Without a validator behind the pass, as in an import, the error goes through unchanged.
    if (result || validator == nullptr) return result;
    if (const auto& s = result.error().stream_error();
        s &&
        (s->kind() == CacheStreamError::Kind::Cancelled || s->kind() == CacheStreamError::Kind::Io))
      return result;
    if (auto earlier = earlier_duplicate_refusal(*validator)) return fail(r, std::move(*earlier));
    return result;
  }

  // The checks before each element: the count bound, then every 1024
  // entries the run control and, when entries are kept, the memory reserve.
  ReadResult before_entry(JsonReader& r, std::uint64_t index, bool keeps) {
    // The index counts from zero, so a limit of 3 lets indexes 0, 1 and 2 pass and refuses the
    // entry at 3.
    if (index >= limits_.entries) return fail(r, "Cache candidate count exceeds limit");
    // Index 0 qualifies too, so a cancel or short memory is noticed before the first entry, then
    // at 1024, 2048 and so on.
    if (index % 1024 == 0) {
      if (zephrin::block::cancel_requested(control_))
        return std::unexpected(JsonError::stream(CacheStreamError::cancelled()));
      if (keeps && kld::platform::check_memory_reserve(limits_.memory))
        return fail(r, "Not enough available memory to open the scan cache");
    }
    return {};
  }

  ReadResult read_entries(JsonReader& r) {
    auto token = r.peek_token();
    if (!token) return std::unexpected(token.error());
    if (*token != JsonToken::Array)
      return std::unexpected(r.type_error("a bounded candidate array"));
    // The order of members in the file decides the path. If "spec" follows "entries", seen_[5] is
    // still false here, and a pass without a sink can only count.
    const bool header_complete =
        std::all_of(seen_.begin(), seen_.begin() + 6, [](bool b) { return b; });
    // The validator is built from the header as read so far. That header is final, because any of
    // its members coming again after the entries is refused as a duplicate.
    if (header_complete && sink_ == nullptr && header_pass_) {
      auto validator = begin_cache_validation(header);
      if (!validator) return fail(r, validator.error());
      auto n = read_cache_entries(r, limits_.entry_window, [&](JsonReader& rr, std::uint64_t i) {
        if (auto b = before_entry(rr, i, true); !b) return b;
        auto e = read_cache_entry(rr);
        if (!e) return ReadResult(std::unexpected(e.error()));
        if (auto v = validate_session_cache(*validator, entry_view(*e)); !v)
          return fail(rr, v.error());
        return ReadResult{};
      });
      // The failure may be a bad entry or broken JSON; either way a repeated id among the entries
      // already taken is reported in its place.
      if (!n) return with_earlier_duplicate(r, &*validator, std::unexpected(n.error()));
      auto finished = finish_cache_validation(std::move(*validator));
      if (!finished) return fail(r, finished.error());
      // The validator's own count must agree with the number of array elements read.
      if (*finished != *n) return fail(r, "Invalid scan cache count");
      count = *n;
      validated = true;
      return {};
    }
    // Without a sink the elements are skipped and counted, and `validated` stays false, which
    // sends load_session_cache into its second pass. With a sink each entry is parsed and moved
    // into it, and a refusal by the sink ends the pass as an error at that place in the document.
    auto n = read_cache_entries(r, limits_.entry_window, [&](JsonReader& rr, std::uint64_t i) {
      if (auto b = before_entry(rr, i, sink_ != nullptr); !b) return b;
      if (sink_ == nullptr) return rr.skip_value();
      auto e = read_cache_entry(rr);
      if (!e) return ReadResult(std::unexpected(e.error()));
      if (auto s = (*sink_)(std::move(*e)); !s) return fail(rr, s.error());
      return ReadResult{};
    });
    if (!n) return with_earlier_duplicate(r, sink_validator_, std::unexpected(n.error()));
    count = *n;
    return {};
  }

  const zephrin::block::CancelHook* control_;
  const EntrySink* sink_;
  const CacheReadLimits& limits_;
  bool header_pass_;
  CacheValidator* sink_validator_;
  std::array<bool, 7> seen_{};
};

}  // namespace

std::expected<void, std::string> check_cache_file_attributes(FileKind kind, std::uint64_t size) {
  // A device is no file this system wrote, wherever its name lies.
  if (kind == FileKind::BlockDevice || kind == FileKind::CharDevice)
    return refuse("Select a regular session cache file");
  // Links, directories, FIFOs and sockets are never read: a FIFO would block.
  if (kind != FileKind::Regular) return refuse("Unsafe session cache file");
  // A file of exactly the limit is still accepted.
  if (size > CACHE_TOTAL_LIMIT) return refuse(CACHE_SIZE_LIMIT_TEXT);
  return {};
}

std::expected<OpenedCacheFile, std::string> open_session_cache_file(const std::string& path) {
  // The probe does not follow links, so a symbolic link is seen as a link and refused, even when
  // it points to a regular file.
  auto probe = kld::platform::status_of_path(path, /*follow=*/false);
  if (!probe) return std::unexpected(probe.error().text);
  if (auto a = check_cache_file_attributes(probe->kind, probe->size); !a)
    return std::unexpected(a.error());
  // The name may change hands after the probe. O_NOFOLLOW makes the open fail if a link now stands
  // there, and O_NONBLOCK keeps it from waiting on a FIFO that took its place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(kld::platform::IoError::from_errno(errno).text);
  auto file = kld::platform::ReadOnlyFile::adopt(fd);
  // This status describes the file actually opened, not the name, so kind and size are checked
  // again on it.
  auto st = kld::platform::status_of_fd(fd);
  if (!st) return std::unexpected(st.error().text);
  if (auto a = check_cache_file_attributes(st->kind, st->size); !a)
    return std::unexpected(a.error());
  // The name must still be the file that was probed.
  if (st->dev_major != probe->dev_major || st->dev_minor != probe->dev_minor ||
      st->ino != probe->ino)
    return refuse("Unsafe session cache file");
  // Reads are plain blocking reads from here on.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return OpenedCacheFile{std::move(file), kld::platform::volume_serial_of(*st), st->ino};
}

namespace {

// `sink_validator`: the validator behind the sink, asked for a repeated id
// when the pass fails.
std::expected<CachePass, std::string> read_pass(const kld::platform::ReadOnlyFile& file,
                                                const zephrin::block::CancelHook* control,
                                                const EntrySink* sink,
                                                const CacheReadLimits& limits, bool header_pass,
                                                CacheValidator* sink_validator) {
  // Checked here and once more after the document, so a cancel that comes too late for the reader
  // to see still stops the result. Both of these return the cancel text without the read prefix,
  // unlike an error raised inside the document.
  if (auto c = zephrin::block::check_verification_cancel(control); !c)
    return std::unexpected(c.error());
  BoundedCacheReader source(file, control, limits.total);
  // 128 levels of nesting, the outermost object included.
  JsonReader reader(source, JsonReader::MAX_DEPTH);
  DocumentVisitor visitor(control, sink, limits, header_pass, sink_validator);
  auto doc = read_cache_document(reader, visitor);
  // A document that was read can still fail here, so the result replaces the earlier one.
  if (doc) doc = reader.finish();
  if (!doc) return std::unexpected(std::string(CACHE_READ_PREFIX) + doc.error().message());
  if (auto c = zephrin::block::check_verification_cancel(control); !c)
    return std::unexpected(c.error());
  return CachePass{std::move(visitor.header), visitor.count, visitor.validated,
                   source.finish_digest()};
}

}  // namespace

std::expected<CachePass, std::string> read_session_cache(const kld::platform::ReadOnlyFile& file,
                                                         const zephrin::block::CancelHook* control,
                                                         const EntrySink* sink,
                                                         const CacheReadLimits& limits,
                                                         bool header_pass) {
  // With no validator named, a failed pass reports its own error and does not look for repeated
  // ids.
  return read_pass(file, control, sink, limits, header_pass, nullptr);
}

std::expected<LoadedSessionCache, std::string> load_session_cache(
    const kld::platform::ReadOnlyFile& file, const zephrin::block::CancelHook* control,
    const CacheReadLimits& limits, const BetweenPassesHook& between) {
  // The file may not have come through open_session_cache_file, so its kind and size are checked
  // here as well.
  auto st = kld::platform::status_of_fd(file.fd());
  if (!st) return std::unexpected(st.error().text);
  if (auto a = check_cache_file_attributes(st->kind, st->size); !a)
    return std::unexpected(a.error());
  auto first = read_session_cache(file, control, nullptr, limits, true);
  if (!first) return std::unexpected(first.error());
  // The entries were validated along with the header, so no second read is needed.
  if (first->validated)
    return LoadedSessionCache{std::move(first->header), first->entries, first->sha256};
  auto validator = begin_cache_validation(first->header);
  if (!validator) return std::unexpected(validator.error());
  // The hook runs at the point where a change of the file would fall between the two passes.
  if (between) between();
  const EntrySink sink = [&](Entry&& e) {
    return validate_session_cache(*validator, entry_view(e));
  };
  // Goes to read_pass directly because the visitor needs the validator behind this sink to report
  // an earlier repeated id when the pass fails.
  auto second = read_pass(file, control, &sink, limits, false, &*validator);
  if (!second) return std::unexpected(second.error());
  constexpr std::string_view CHANGED = "Session cache changed during validation";
  // The validator combines the header of the first pass with the entries of the second. Its
  // verdict counts only if both came from the same content, so this comparison stands before the
  // remaining checks.
  if (second->entries != first->entries || second->sha256 != first->sha256) return refuse(CHANGED);
  // A repeated id is a refusal of an entry of the pass, settled at its end.
  if (auto repeated = earlier_duplicate_refusal(*validator))
    return std::unexpected(std::string(CACHE_READ_PREFIX) + *repeated);
  // The validator is moved from here, so the question about repeated ids has to come first.
  auto finished = finish_cache_validation(std::move(*validator));
  if (!finished) return std::unexpected(finished.error());
  if (*finished != first->entries) return refuse(CHANGED);
  return LoadedSessionCache{std::move(first->header), first->entries, first->sha256};
}

std::expected<void, std::string> validate_saved_cache_file(
    const kld::platform::ReadOnlyFile& file) {
  // A full load whose result is dropped. The null control means that the check cannot be cancelled
  // by the caller.
  auto loaded = load_session_cache(file, nullptr);
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}

kld::store::CandidateRow metadata_only_row(const Entry& entry, bool historical_archive) {
  kld::store::CandidateRow row =
      entry.directory
          ? kld::store::label_deleted_directory(entry.candidate, entry.label, entry.base)
          : kld::store::candidate_labels(entry.candidate, entry.label, entry.base);
  if (entry.photo) row.photo = std::make_shared<const PhotoMetadata>(*entry.photo);
  if (entry.journal_name)
    kld::store::apply_journal_name_evidence(row, entry.candidate, entry.label, entry.directory,
                                            *entry.journal_name);
  // Set after the labels and the journal evidence have filled the row, so that whatever they put
  // there, it ends up unavailable and not recoverable.
  row.status = "Unavailable";
  row.recoverable = false;
  // Appended, not assigned, to keep the detail from the labels; the leading space separates the
  // two.
  row.detail += historical_archive
                    ? " USN historical archive; start a fresh scan to access content"
                    : " Source not verified; metadata only. Reopen when the source is available.";
  return row;
}

}  // namespace kld::engine
