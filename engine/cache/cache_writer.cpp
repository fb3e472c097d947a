/*
 * Saves a scan session as one JSON file and swaps it in so that a failure before the final rename
 * leaves an existing session as it was. Everything that can be judged in memory comes first: the
 * rows' sources, the format version and the full validation. Then the destination is checked,
 * created and checked again, and an existing target is loaded to prove that it is a cache of the
 * same source. The document goes to a temporary file in the same folder, is synced, and is renamed
 * over the target after the checks have been repeated. The digest of the loaded target ties the
 * early look at it to the commit.
 */
#include "engine/cache/cache_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "engine/cache/bounded_io.h"
#include "engine/cache/cache_document.h"
#include "engine/cache/cache_loader.h"
#include "engine/cache/cache_predicates.h"
#include "engine/cache/cache_validator.h"
#include "engine/sources/session_verify.h"
#include "platform/file_status.h"
#include "platform/unique_fd.h"

namespace kld::engine {

namespace {

namespace fs = std::filesystem;
using kld::platform::UniqueFd;

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}
// Takes the code by value, so callers read errno before building the text can change it.
std::unexpected<std::string> system_error(int code) {
  return std::unexpected(kld::platform::IoError::from_errno(code).text);
}

// The save's temporary file: unnamed until the commit links it in, so a
// killed save leaves nothing behind; a named "keldara-{pid}-{ns}.tmp" where
// the file system has no unnamed files.
class TempCacheFile {
 public:
  // Removes the temporary name if it still exists; an unnamed file disappears by itself when its
  // descriptor closes. `dir_` is borrowed, so the directory descriptor must outlive this object.
  ~TempCacheFile() {
    if (named_) ::unlinkat(dir_, name_.c_str(), 0);
  }
  std::expected<void, std::string> create(int dir, const std::string& folder, std::string name) {
    dir_ = dir;
    name_ = std::move(name);
    // O_EXCL is left out on purpose here: combined with O_TMPFILE it would forbid linking the file
    // into a folder later, which link_name needs.
    int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    // These codes are treated as "no unnamed files here" and lead to the named fallback. Other
    // errors, such as a full disk or missing permission, are reported as they are.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      fd = ::openat(dir, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      // Set after a successful exclusive create, so the destructor cannot delete a file that
      // already had this name.
      if (fd >= 0) named_ = true;
    }
    if (fd < 0) return system_error(errno);
    (void)folder;
    fd_.reset(fd);
    return {};
  }
  int fd() const { return fd_.get(); }
  // Gives the unnamed file its temporary name.
  std::expected<void, std::string> link_name() {
    if (named_) return {};
    const std::string proc = fmt::format("/proc/self/fd/{}", fd_.get());
    // The /proc path is a symbolic link to the open file, so the follow flag is what makes linkat
    // link the file itself. The descriptor must still be open, and an existing name makes the call
    // fail.
    if (::linkat(AT_FDCWD, proc.c_str(), dir_, name_.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return system_error(errno);
    named_ = true;
    return {};
  }
  void close() { fd_.reset(); }
  const std::string& name() const { return name_; }
  // Called once the temporary name is gone, so the destructor leaves it alone.
  void moved() { named_ = false; }

 private:
  int dir_ = -1;
  std::string name_;
  UniqueFd fd_;
  // True while the folder holds an entry under `name_` that this object has to remove.
  bool named_ = false;
};

// Streams the document piece by piece. `r` holds the first error, and each later step runs only
// while it is clear, so a failed write is followed by no further output and its message is the one
// returned.
std::expected<void, std::string> write_document(
    BoundedCacheWriter& out, const SessionCacheHeader& h,
    std::span<const kld::store::CandidateEntry* const> rows) {
  auto raw = [&](std::string_view text) { return out.write(text.data(), text.size()); };
  auto check =
      [](const std::expected<void, CacheStreamError>& r) -> std::expected<void, std::string> {
    if (!r) return std::unexpected(r.error().message());
    return {};
  };
  std::expected<void, CacheStreamError> r = raw("{\"format\":");
  if (r) r = write_cache_string(out, h.format);
  if (r) r = raw(",\"version\":");
  if (r) r = write_cache_u32(out, h.version);
  if (r) r = raw(",\"source\":");
  if (r) r = write_cache_source(out, h.source);
  if (r) r = raw(",\"mode\":");
  if (r) r = write_cache_string(out, h.mode);
  if (r) r = raw(",\"state\":");
  if (r) r = write_cache_scan_state(out, h.state);
  if (r) r = raw(",\"spec\":");
  if (r) r = write_cache_source_spec(out, h.spec);
  if (r) r = raw(",\"entries\":[");
  for (std::size_t i = 0; r && i < rows.size(); ++i) {
    const kld::store::CandidateEntry& row = *rows[i];
    if (i != 0) r = raw(",");
    if (!r) break;
    // Copies one row at a time into the Entry form that the entry writer takes, so the copies of a
    // large session never exist together. Photo data and journal evidence stay empty when the row
    // has none.
    Entry e{row.candidate, row.label, row.base, row.directory, std::nullopt, std::nullopt};
    if (row.row.photo) e.photo = *row.row.photo;
    if (row.journal_evidence) e.journal_name = *row.journal_evidence;
    r = write_cache_entry(out, e);
  }
  if (r) r = raw("]}");
  // Must come before the caller's fsync, which cannot reach bytes still held in the writer.
  if (r) r = out.flush();
  return check(r);
}

// A missing callback refuses the save instead of passing it, since an unchecked destination might
// be the source disk. An error from the check keeps its own text; `overlap_text` is for a
// confirmed overlap.
std::expected<void, std::string> overlap_check(const CacheSaveChecks& checks,
                                               const SourceSpec& spec, const std::string& folder,
                                               std::string_view overlap_text) {
  if (!checks.destination_disk) return refuse("Cache destination cannot be checked");
  auto shared = checks.destination_disk(spec, folder);
  if (!shared) return std::unexpected(shared.error());
  if (*shared) return refuse(overlap_text);
  return {};
}

std::expected<void, std::string> aliasing_check(const CacheSaveChecks& checks,
                                                const SourceSpec& spec, const std::string& path) {
  if (!checks.output_aliasing) return refuse("Output aliasing cannot be checked");
  return checks.output_aliasing(spec, path);
}

// Repeats the destination checks, because the disk layout and the target may have changed while
// the document was written. `previous` decides what the target must look like now: the same bytes
// as before, or still absent.
std::expected<void, std::string> commit_session_cache(
    const SessionCacheHeader& header, int dir, const std::string& folder, const std::string& name,
    TempCacheFile& temp, const std::optional<kld::base::Sha256Digest>& previous,
    const CacheSaveChecks& checks) {
  const std::string target = (fs::path(folder) / name).string();
  if (auto c = overlap_check(checks, header.spec, folder, "Cache destination changed"); !c)
    return c;
  if (auto a = aliasing_check(checks, header.spec, target); !a) return a;
  constexpr std::string_view CHANGED = "Cache target changed; previous session preserved";
  if (previous) {
    auto opened = open_session_cache_file(target);
    if (!opened) return std::unexpected(opened.error());
    // Hashes the target again and compares it with the digest taken at load, so a session that
    // someone else saved in the meantime is not overwritten.
    auto digest = hash_cache_file(opened->file);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != *previous) return refuse(CHANGED);
  } else {
    // ENOENT is the one accepted answer. A target that has appeared and a probe that failed for
    // another reason are both refused.
    auto probe = kld::platform::status_at(dir, name, false);
    if (probe || probe.error().code != ENOENT) return refuse(CHANGED);
  }
  // Linking goes through the open descriptor, so it has to precede close.
  if (auto l = temp.link_name(); !l) return l;
  temp.close();
  // With a previous session the rename replaces it in one step. Without one, RENAME_NOREPLACE also
  // catches a target created between the probe above and this call.
  if (previous) {
    if (::renameat(dir, temp.name().c_str(), dir, name.c_str()) != 0) return system_error(errno);
  } else if (::renameat2(dir, temp.name().c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0) {
    // EINVAL is how a file system reports that it does not support the flag; other codes, such as
    // EEXIST, are real refusals.
    if (errno != EINVAL) return system_error(errno);
    // No atomic no-replace move here: a hard link refuses an existing name.
    if (::linkat(dir, temp.name().c_str(), dir, name.c_str(), 0) != 0) return system_error(errno);
    ::unlinkat(dir, temp.name().c_str(), 0);
  }
  temp.moved();
  // Syncing the file does not store its directory entry; this makes the rename itself last through
  // a crash. An error here is returned with the new file already in place.
  if (::fsync(dir) != 0) return system_error(errno);
  return {};
}

// Resolves symbolic links and needs an existing path, which is why the first call gets the nearest
// existing ancestor and not the requested folder.
std::expected<std::string, std::string> canonical_of(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return system_error(ec.value());
  return c.string();
}

}  // namespace

std::expected<kld::base::Sha256Digest, std::string> hash_cache_file(
    const kld::platform::ReadOnlyFile& file) {
  std::vector<std::uint8_t> buffer(CACHE_IO_BUFFER);
  kld::base::Sha256 digest;
  std::uint64_t total = 0;
  for (;;) {
    auto got = file.pread(total, buffer);
    if (!got) return std::unexpected(got.error().text);
    if (*got == 0) break;
    total += *got;
    // Tested after each read and before hashing, so a file that keeps growing cannot hold the
    // loop. A file of exactly the limit is accepted.
    if (total > CACHE_TOTAL_LIMIT) return refuse(CACHE_SIZE_LIMIT_TEXT);
    digest.update(std::span<const std::uint8_t>(buffer.data(), *got));
  }
  return digest.finish();
}

// Decides whether an existing file may be replaced by this save. The version must match too, so a
// version 7 file is not replaced by a version 8 save of the same source. For each optional part,
// presence is compared first and the content after that.
bool same_cache_source(const SessionCacheHeader& loaded, const SessionCacheHeader& fresh) {
  const SourceSpec& a = loaded.spec;
  const SourceSpec& b = fresh.spec;
  if (loaded.version != fresh.version || !same_source(a, b)) return false;
  if (a.fingerprint.has_value() != b.fingerprint.has_value()) return false;
  if (a.fingerprint && !(*a.fingerprint == *b.fingerprint)) return false;
  if (a.sampled_identity.has_value() != b.sampled_identity.has_value()) return false;
  if (a.sampled_identity &&
      !sample_lists_equal(a.sampled_identity->samples, b.sampled_identity->samples))
    return false;
  if (a.usn_backing.has_value() != b.usn_backing.has_value()) return false;
  return !a.usn_backing || *a.usn_backing == *b.usn_backing;
}

std::expected<SavedSessionCache, std::string> write_session_cache(
    const Source& source, std::string_view mode, const ScanState& state,
    std::span<const kld::store::CandidateEntry* const> rows, const std::string& folder,
    std::string_view name, const CacheSaveChecks& checks) {
  for (const auto* row : rows) {
    if (row->spec && (row->spec->mapped_acquisition || row->spec->mapped_acquisition_digest))
      return refuse(
          "Mapped acquisition scan session export is not enabled; retain the image and its map");
  }
  // Gathers facts from all rows before anything is decided, because one row with journal evidence
  // can affect the kind of session and its version.
  CacheRowFacts facts;
  for (const auto* row : rows)
    add_cache_row_fact(facts, row->label, row->base, row->candidate, row->journal_evidence.get());
  // Works on a copy, so the flags set below do not reach the caller's state.
  ScanState saved = clone_scan_state(state);
  const bool usn = is_usn_session(state, facts);
  saved.usn_journal = usn;
  if (rows.empty()) return refuse("No scan results to save");
  if (!rows[0]->spec) return refuse("Cache source record is missing");
  const auto& first = rows[0]->spec;
  if (usn) {
    if (first->virtual_partition) return refuse("USN is not supported for virtual partitions");
    for (const auto* row : rows)
      if (row->spec != first) return refuse("Cannot archive mixed USN source identities");
  }
  SourceSpec spec = *first;
  // Without an image descriptor, rows lacking a source record are tolerated as long as no other
  // row has a descriptor. With one, every row, the first included, needs a verified record of the
  // same source.
  if (!has_image_descriptor(spec)) {
    for (const auto* row : rows)
      if (row->spec && has_image_descriptor(*row->spec))
        return refuse("Cannot save mixed RAW and advanced image sources");
  } else {
    for (const auto* row : rows)
      if (!row->spec || !source_reconnect_verified(*row->spec) || !same_source(*row->spec, spec))
        return refuse("Cannot save mixed or unverified image sources");
  }
  // The choice reads `saved`, so the journal flag must be set before it. The reconnectable flag
  // depends on the result and must be set before `saved` is moved into the header.
  const std::uint32_t version = select_cache_version(saved, spec, facts);
  saved.usn_reconnectable = version == 8;
  SessionCacheHeader header{std::move(saved),  spec,   std::string(CACHE_FORMAT_TEXT), source,
                            std::string(mode), version};
  if (auto n = check_cache_file_name(name); !n) return std::unexpected(n.error());

  // The validator keeps a pointer to `header`, which must stay alive and unchanged until finish.
  // All of this runs before the disk is touched, so a refused session creates no folder.
  auto validator = begin_cache_validation(header);
  if (!validator) return std::unexpected(validator.error());
  for (const auto* row : rows) {
    const CacheEntryView view{
        row->candidate, row->label, row->base, row->row.photo.get(), row->journal_evidence.get(),
        row->directory};
    if (auto v = validate_session_cache(*validator, view); !v) return std::unexpected(v.error());
  }
  if (auto f = finish_cache_validation(std::move(*validator)); !f)
    return std::unexpected(f.error());

  fs::path ancestor = fs::path(folder);
  // Climbs to the nearest path that exists: for /a/b/c with only /a present it tries /a/b/c, then
  // /a/b, and stops at /a. A relative path with no existing part ends up empty and is refused, as
  // is a root that cannot be found.
  for (;;) {
    std::error_code ec;
    if (!ancestor.empty() && fs::exists(fs::symlink_status(ancestor, ec))) break;
    if (ancestor.empty() || ancestor == ancestor.parent_path())
      return refuse("Cache location is unavailable");
    ancestor = ancestor.parent_path();
  }
  auto canonical_ancestor = canonical_of(ancestor);
  if (!canonical_ancestor) return std::unexpected(canonical_ancestor.error());
  // Checked on the ancestor first, because creating the folder would already write to that disk.
  if (auto c = overlap_check(
          checks, spec, *canonical_ancestor,
          "Cache not saved: storage overlaps the scan source. Choose a folder on another "
          "physical disk.");
      !c)
    return std::unexpected(c.error());
  // Lives until the function returns, so the reservation covers the write and the commit. The
  // callback is optional, unlike the two checks.
  std::optional<DiskReservation> folder_hold;
  if (checks.reserve_folder) {
    auto reserved = checks.reserve_folder(folder);
    if (!reserved) return std::unexpected(reserved.error());
    folder_hold = std::move(*reserved);
  }
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return system_error(ec.value());
  }
  // The folder exists now and can be resolved in full, so the overlap check is repeated on the
  // path that will really be used.
  auto canonical_folder = canonical_of(folder);
  if (!canonical_folder) return std::unexpected(canonical_folder.error());
  if (auto c =
          overlap_check(checks, spec, *canonical_folder, "Cache storage overlaps the scan source");
      !c)
    return std::unexpected(c.error());

  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  if (ns < 0) return refuse("System clock is set before 1970");
  const std::string temp_name = fmt::format("keldara-{}-{}.tmp", ::getpid(), ns);
  const std::string target = (fs::path(*canonical_folder) / name).string();
  if (auto a = aliasing_check(checks, spec, target); !a) return std::unexpected(a.error());

  // The temporary file and the renames work relative to this descriptor. It is declared before
  // `temp`, so it is still open when the destructor of `temp` removes a leftover name.
  UniqueFd dir(::open(canonical_folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return system_error(errno);
  // Stays empty when no target exists, which tells the commit to insist that there still is none.
  std::optional<kld::base::Sha256Digest> previous;
  auto probe = kld::platform::status_at(dir.get(), std::string(name), false);
  if (probe) {
    constexpr std::string_view NOT_CACHE = "Existing target is not a supported scan cache";
    auto opened = open_session_cache_file(target);
    if (!opened) return refuse(NOT_CACHE);
    // An existing file may be replaced only if it loads as a session cache, so an unrelated file
    // with the chosen name is kept.
    auto loaded = load_session_cache(opened->file, nullptr);
    if (!loaded) return refuse(NOT_CACHE);
    if (!same_cache_source(loaded->header, header))
      return refuse("Cache target belongs to a different source; choose another session name");
    previous = loaded->sha256;
  } else if (probe.error().code != ENOENT) {
    return std::unexpected(probe.error().text);
  }

  TempCacheFile temp;
  if (auto t = temp.create(dir.get(), *canonical_folder, temp_name); !t)
    return std::unexpected(t.error());
  {
    BoundedCacheWriter out(temp.fd());
    if (auto w = write_document(out, header, rows); !w) return std::unexpected(w.error());
  }
  // The content must be on disk before the rename; otherwise a crash could leave the target's name
  // on an incomplete file.
  if (::fsync(temp.fd()) != 0) return system_error(errno);
  auto st = kld::platform::status_of_fd(temp.fd());
  if (!st) return std::unexpected(st.error().text);
  if (st->size > CACHE_TOTAL_LIMIT) return refuse(CACHE_SIZE_LIMIT_TEXT);
  // Runs when the file is complete but before the final checks, so a change made by the hook is
  // still noticed by them.
  if (checks.before_commit) checks.before_commit();
  if (auto c = commit_session_cache(header, dir.get(), *canonical_folder, std::string(name), temp,
                                    previous, checks);
      !c)
    return std::unexpected(c.error());
  return SavedSessionCache{target, cache_identity_description(version, spec), version == 8,
                           cache_identity_kind(spec), version};
}

// Text that already starts with the prefix, such as the overlap refusal above, is returned
// unchanged. Otherwise "Disk full." loses its stop and becomes "Cache not saved: Disk full.
// Results remain in RAM; ...".
std::string cache_not_saved_text(std::string_view reason) {
  constexpr std::string_view PREFIX = "Cache not saved: ";
  if (reason.starts_with(PREFIX)) return std::string(reason);
  // A reason that is a sentence of its own keeps one full stop.
  if (reason.ends_with('.')) reason.remove_suffix(1);
  return fmt::format("{}{}. Results remain in RAM; choose safe storage and Save session.", PREFIX,
                     reason);
}

}  // namespace kld::engine
