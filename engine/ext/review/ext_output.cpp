/*
 * Publishes bytes as a new file that takes its final name only after being written, flushed and
 * read back with a matching hash, and that does not replace an existing name. A location is opened
 * and checked first; later steps work through the descriptor of its last directory and not through
 * the path. Publishing checks space, creates the partial, fills and renames it, then flushes the
 * folder. The same location checks serve the source image and the reading of session files. Disks,
 * topology and guard are passed down and asked again between chunks, since they may change during
 * the work.
 */
#include "engine/ext/review/ext_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/checked.h"
#include "base/digest.h"
#include "base/hex.h"
#include "engine/output_paths/output_path.h"
#include "engine/paths/path_join.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/unique_fd.h"

namespace kld::engine::ext {

namespace {

using kld::engine::BackingError;
using kld::platform::IoError;
using kld::platform::UniqueFd;

// The refusal of a destination that shares a disk with the image, or has
// none of its own.
constexpr std::string_view OTHER_DISK_REASON = "select a different physical destination disk";

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

std::string system_text(int code) { return IoError::from_errno(code).with_code(); }

// The guard as the cancel check of the directory walk.
class GuardHook final : public zephrin::block::CancelHook {
 public:
  // Keeps a pointer and no copy, so the guard must outlive the hook; in open_output_location both
  // last for the whole call.
  explicit GuardHook(const ExtGuard& guard) : guard_(&guard) {}
  // The guard answers with an error when work must end, so the result is inverted here. The reason
  // is lost in this form; check_verification_cancel keeps it.
  bool cancel_requested() const override { return !check_verification_cancel(); }
  std::expected<void, std::string> check_verification_cancel() const override {
    // An empty guard has no say and counts as not cancelled.
    if (!*guard_) return {};
    return (*guard_)();
  }

 private:
  const ExtGuard* guard_;
};

std::expected<void, std::string> run(const ExtGuard& guard) {
  if (!guard) return {};
  return guard();
}

// An empty set is disjoint from everything, so callers that need real disks must refuse empty sets
// first, as prepare_ext_output does. For {1, 2} and {2, 3} the shared 2 gives false.
bool disjoint(const DiskSet& a, const DiskSet& b) {
  return std::none_of(a.begin(), a.end(),
                      [&](std::uint32_t d) { return std::find(b.begin(), b.end(), d) != b.end(); });
}

// The last held directory is the file's own folder. The list must not be empty, which callers make
// sure of beforehand.
int parent_fd(const ExtOutputLocation& location) { return location.directories.back().fd(); }

bool in_memory_folder(const kld::platform::HeldDirectory& directory, std::string_view path,
                      const DiskTopology& topology) {
  auto disks = topology.disks_of(directory.fd(), path);
  // Disks that cannot be determined answer false, so that failure is later reported with its own
  // text and not as a memory folder.
  return disks && disks->is_memory_only();
}

// The same inode the descriptor holds is still named `name` in `dir`.
std::expected<void, std::string> still_named(int dir, int fd, std::string_view name) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0) return fail(system_text(errno));
  // The name is copied into a string because a string_view need not end in a zero byte. Not
  // following links means that a symbolic link put under the name is compared as itself and fails.
  if (::fstatat(dir, std::string(name).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(system_text(errno));
  // Device and inode are compared together, as inode numbers are unique only within one file
  // system.
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    return fail(BackingError(BackingError::Kind::BackingPathAlias, std::string(name)).message());
  return {};
}

// Flushing a file does not by itself secure its directory entry; the folder needs its own fsync
// for a new name to survive a crash.
std::expected<void, std::string> flush_folder(int dir) {
  UniqueFd folder(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder || ::fsync(folder.get()) != 0) return fail(system_text(errno));
  return {};
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes,
                                           std::uint64_t at) {
  // One pwrite may take fewer bytes than asked. With 10 bytes for offset 100 and 4 written, the
  // loop goes on with 6 bytes at offset 104.
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0) {
      // An interrupted call wrote nothing, so the same span is tried again at the same offset.
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    // A write of zero bytes makes no progress and would repeat forever, so it is turned into an
    // I/O error.
    if (n == 0) return fail(system_text(EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Up to `buffer.size()` bytes from `at`, fewer only at the end of the file.
std::expected<std::size_t, std::string> read_full(int fd, std::span<std::uint8_t> buffer,
                                                  std::uint64_t at) {
  std::size_t got = 0;
  // Short reads are joined until the buffer is full. Callers can therefore take a count below the
  // buffer size as the end of the file.
  while (got < buffer.size()) {
    const ssize_t n =
        ::pread(fd, buffer.data() + got, buffer.size() - got, static_cast<off_t>(at + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::expected<void, std::string> stage_check(const ExtOutputLocation& location,
                                             const DiskSet& disks, const ExtGuard& guard,
                                             const DiskTopology& topology) {
  // The location is tested before the guard, so a changed destination is reported even when a
  // cancel is pending as well.
  if (auto v = verify_output_location(location, disks, topology); !v) return v;
  return run(guard);
}

// Steps after the partial exists: write, flush, read back, rename.
std::expected<std::string, std::string> write_partial(const ExtOutputLocation& location, int fd,
                                                      std::string_view partial,
                                                      std::span<const std::uint8_t> bytes,
                                                      const DiskSet& disks, const ExtGuard& guard,
                                                      const DiskTopology& topology) {
  // The same folder under the partial's name, for check_backing_handle, which uses only the parent
  // and the file name. The directory list is left empty, so parent_fd must not be called on this
  // object.
  ExtOutputLocation as_partial{
      {}, location.parent_path, std::string(partial), location.parent, std::nullopt};
  // Before the first byte is written, the descriptor must prove to be the partial in the expected
  // folder.
  if (auto c = check_backing_handle(as_partial, fd, topology); !c)
    return std::unexpected(c.error());
  if (auto c = stage_check(location, disks, guard, topology); !c) return std::unexpected(c.error());
  // Location and guard are asked before every chunk, which limits how much is written after a
  // cancel or a disk change to one chunk.
  for (std::size_t at = 0; at < bytes.size(); at += EXT_OUTPUT_CHUNK_BYTES) {
    if (auto c = stage_check(location, disks, guard, topology); !c)
      return std::unexpected(c.error());
    // The last chunk may be shorter: with a chunk size of C, 2C + 5 bytes are written as C, C and
    // 5.
    const auto chunk = bytes.subspan(at, std::min(EXT_OUTPUT_CHUNK_BYTES, bytes.size() - at));
    if (auto w = write_all(fd, chunk, at); !w) return std::unexpected(w.error());
  }
  // Errors that only appear when data reaches the device come out here, before the content is
  // judged.
  if (::fsync(fd) != 0) return fail(system_text(errno));

  kld::base::Sha256 readback;
  std::vector<std::uint8_t> buffer(EXT_OUTPUT_CHUNK_BYTES);
  // Reads to the real end of the file and not just to the expected length, so surplus bytes change
  // the hash. When the size is an exact multiple of the chunk, one more pass reads 0 bytes and
  // ends the loop.
  for (std::uint64_t at = 0;; at += EXT_OUTPUT_CHUNK_BYTES) {
    if (auto c = stage_check(location, disks, guard, topology); !c)
      return std::unexpected(c.error());
    auto n = read_full(fd, buffer, at);
    if (!n) return std::unexpected(n.error());
    readback.update(std::span<const std::uint8_t>(buffer.data(), *n));
    if (*n < buffer.size()) break;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(system_text(errno));
  const auto digest = readback.finish();
  // The hash of the file is compared with one computed from the caller's bytes in memory; the size
  // must agree as well.
  if (static_cast<std::uint64_t>(st.st_size) != bytes.size() || digest != kld::base::sha256(bytes))
    return fail(EXT_READBACK_MISMATCH);

  // Everything that may have changed during the long write is proven once more: the partial, the
  // folder, the free name. The guard comes last, so a cancel is still heeded right before the name
  // is given.
  if (auto c = check_backing_handle(as_partial, fd, topology); !c)
    return std::unexpected(c.error());
  if (auto v = verify_output_location(location, disks, topology); !v)
    return std::unexpected(v.error());
  if (auto a = check_output_absent(location, location.file_name); !a)
    return std::unexpected(a.error());
  if (auto g = run(guard); !g) return std::unexpected(g.error());
  // The absence test above only gives an early and clear refusal. If the name appears after it,
  // this rename is what keeps the file there from being replaced.
  if (auto r = rename_without_replace(parent_fd(location), fd, partial, location.file_name); !r)
    return std::unexpected(r.error());
  // The text is the hash of what was read back from the file.
  return kld::base::to_hex(digest);
}

}  // namespace

std::expected<ExtOutputLocation, std::string> open_output_location(std::string_view path,
                                                                   const ExtGuard& guard,
                                                                   bool raw_source,
                                                                   const DiskTopology& topology) {
  // Lets the guard break off the directory walk, which may touch many folders.
  GuardHook hook(guard);
  auto plan =
      kld::engine::check_output_path(path,
                                     raw_source ? kld::engine::OutputPathUse::AcquisitionRawSource
                                                : kld::engine::OutputPathUse::ExtOutput,
                                     &hook);
  if (!plan) return fail(plan.error().message());
  // Has to come before back() is used on the list in the next step.
  if (plan->directories.empty()) return fail(EXT_MISSING_DIRECTORY);
  auto parent = parent_directory_topology(plan->directories.back(), plan->parent_path, topology);
  // A folder in memory holds no disk, and an EXT output needs one apart
  // from the image's: the refusal says so, not how the topology failed.
  if (!raw_source &&
      (parent ? parent->disks.empty()
              : in_memory_folder(plan->directories.back(), plan->parent_path, topology)))
    return fail(ext_recovery_refusal(OTHER_DISK_REASON));
  // Reached by a raw source, or by a folder that is not in memory; either one gets the topology's
  // own text.
  if (!parent) return fail(parent.error().message());
  ExtOutputLocation out;
  // The directories are moved out only now, because the parent topology was derived from the last
  // of them while still in the plan.
  out.directories = std::move(plan->directories);
  out.parent_path = std::move(plan->parent_path);
  out.file_name = std::move(plan->file_name);
  out.parent = std::move(*parent);
  return out;
}

std::expected<void, std::string> verify_output_location(const ExtOutputLocation& location,
                                                        const DiskSet& disks,
                                                        const DiskTopology& topology) {
  // Empty sets are refused even though two of them would be equal. The match is exact and not a
  // subset: {1} against {1, 2} counts as a changed disk.
  if (disks.empty() || disks != location.disks()) return fail(EXT_OUTPUT_DISK_CHANGED);
  if (location.directories.empty()) return fail(EXT_MISSING_DIRECTORY);
  // The disks compared above are the recorded ones; this step asks the topology about the held
  // directory as it is now.
  if (auto v = verify_parent_directory(location.parent, location.directories.back(),
                                       location.parent_path, topology);
      !v)
    return fail(v.error().message());
  return {};
}

std::expected<ExtOutputLocation, std::string> prepare_ext_output(const SourceSpec& source,
                                                                 std::string_view path,
                                                                 const DiskSet& destination,
                                                                 const ExtGuard& cancel,
                                                                 const DiskTopology& topology) {
  if (!source.disks) return fail(ext_recovery_refusal("no source reservation"));
  // Both emptiness tests are needed, since disjoint would accept an empty set and so let an
  // unknown disk pass.
  if (source.disks->empty() || destination.empty() || !disjoint(*source.disks, destination))
    return fail(ext_recovery_refusal(OTHER_DISK_REASON));
  auto location = open_output_location(path, cancel, false, topology);
  if (!location) return location;
  // Opening only learns which disks the path lies on. This ties them to the destination the caller
  // chose, so a path on a third disk is refused.
  if (auto v = verify_output_location(*location, destination, topology); !v)
    return std::unexpected(v.error());
  return location;
}

std::expected<ExtOutputLocation, std::string> reopen_ext_backing(const SourceSpec& source,
                                                                 const ExtGuard& source_check,
                                                                 const ExtGuard& cancel,
                                                                 const DiskTopology& topology) {
  // The source is proven before its path is walked, so a source that already fails its check is
  // not opened.
  if (auto c = run(source_check); !c) return std::unexpected(c.error());
  auto location = open_output_location(source.path, cancel, true, topology);
  if (!location) return location;
  if (!source.usn_backing) return fail(ext_recovery_refusal("no bound identity"));
  auto file = kld::engine::reopen_raw_backing(source.path, *source.usn_backing);
  if (!file) return fail(file.error().message());
  // The reopened file stays with the location, and later reservation checks use its descriptor
  // instead of opening the path again.
  location->backing.emplace(std::move(*file));
  // Runs the source check a second time, now with folder and file held, to catch a change that
  // happened while they were being opened.
  if (auto c = check_source_reservation(*location, source, source_check, topology); !c)
    return std::unexpected(c.error());
  return location;
}

// Can be called again at any time during the work, as it opens nothing and only compares the held
// folder and file with the record.
std::expected<void, std::string> check_source_reservation(const ExtOutputLocation& backing,
                                                          const SourceSpec& source,
                                                          const ExtGuard& source_check,
                                                          const DiskTopology& topology) {
  if (auto c = run(source_check); !c) return c;
  if (!source.disks || source.disks->empty())
    return fail(ext_recovery_refusal("missing source reservation"));
  if (auto v = verify_output_location(backing, *source.disks, topology); !v) return v;
  // A location from prepare_ext_output holds no backing file and is refused here.
  if (!backing.backing) return fail(ext_recovery_refusal("no bound identity"));
  return check_backing_handle(backing, backing.backing->file.fd(), topology);
}

// Goes from the open descriptor back to its name: the path and id found for the handle must fit
// the recorded parent and file name. The image, the partial and the session file all use it, so
// the caller has to set file_name to the name the descriptor should have.
std::expected<void, std::string> check_backing_handle(const ExtOutputLocation& location, int fd,
                                                      const DiskTopology& topology) {
  auto st = kld::platform::status_of_fd(fd);
  if (!st) return fail(st.error().with_code());
  // The kind is tested first, so a pipe, device or folder is refused before any path is resolved.
  if (st->kind != kld::platform::FileKind::Regular)
    return fail(BackingError(BackingError::Kind::NotPlain).message());
  auto volume_path = final_path_of_handle(fd, PathForm::Volume, topology);
  if (!volume_path) return fail(volume_path.error().message());
  auto identity = single_link_file_id(fd);
  if (!identity) return fail(identity.error().message());
  if (auto v =
          check_backing_volume_path(location.parent, *volume_path, location.file_name, *identity);
      !v)
    return fail(v.error().message());
  return {};
}

std::expected<void, std::string> check_output_absent(const ExtOutputLocation& location,
                                                     std::string_view name) {
  // Without a folder nothing can be looked up, and what cannot be proven absent counts as
  // existing.
  if (location.directories.empty()) return fail(EXT_OUTPUT_EXISTS);
  struct stat st {};
  // Links are not followed, so a symbolic link whose target is missing still occupies the name.
  if (::fstatat(parent_fd(location), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return fail(EXT_OUTPUT_EXISTS);
  // Only these two codes prove that the name is free. Any other failure, such as a denied lookup,
  // falls through to the refusal.
  if (errno == ENOENT || errno == ENOTDIR) return {};
  return fail(EXT_OUTPUT_EXISTS);
}

// Proves room for the bytes and that both names are free. Publishing relies on it, but the answer
// holds only for the moment of the call; exclusive creation and the rename without replacement
// enforce the names later.
std::expected<void, std::string> check_output_space(const ExtOutputLocation& location,
                                                    const DiskSet& disks, std::uint64_t bytes,
                                                    const DiskTopology& topology) {
  if (auto v = verify_output_location(location, disks, topology); !v) return v;
  struct statvfs vfs {};
  if (::fstatvfs(parent_fd(location), &vfs) != 0) return fail(EXT_CAPACITY);
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
  // bytes give 4,096,000. A product too large for 64 bits has no value and passes, since it
  // exceeds any size that can be asked for.
  auto free_bytes = kld::base::checked_mul<std::uint64_t>(vfs.f_bavail, vfs.f_frsize);
  if (free_bytes && *free_bytes < bytes) return fail(EXT_CAPACITY);
  // For an output named a.bin, both a.bin and a.bin.partial must be free.
  if (auto a = check_output_absent(location, location.file_name); !a) return a;
  return check_output_absent(location, location.file_name + ".partial");
}

std::expected<ExtPublished, std::string> publish_ext_output(const ExtOutputLocation& location,
                                                            std::span<const std::uint8_t> bytes,
                                                            const DiskSet& disks,
                                                            const ExtGuard& guard,
                                                            const DiskTopology& topology) {
  // Refused before anything is created, so an empty result leaves no file behind.
  if (bytes.empty()) return fail(EXT_EMPTY_OUTPUT);
  if (auto s = check_output_space(location, disks, bytes.size(), topology); !s)
    return std::unexpected(s.error());
  if (auto g = run(guard); !g) return std::unexpected(g.error());
  const std::string partial = location.file_name + ".partial";
  // O_EXCL makes creation fail on an existing name, so a partial opened here belongs to this run.
  // It is opened for reading too because the read-back uses the same descriptor.
  UniqueFd fd(::openat(parent_fd(location), partial.c_str(),
                       O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return fail("Cannot create new EXT partial: " + system_text(errno));
  auto digest = write_partial(location, fd.get(), partial, bytes, disks, guard, topology);
  // A failed run does not delete its partial; the text tells where to look. While it is there,
  // check_output_space refuses another run for the same name.
  if (!digest)
    return fail(digest.error() + "; owned partial may remain at " +
                join_path(location.parent_path, partial));
  // The name is published; a folder that cannot be flushed is reported, the
  // file stays.
  if (auto f = flush_folder(parent_fd(location)); !f) return std::unexpected(f.error());
  return ExtPublished{location.path(), std::move(*digest)};
}

std::expected<std::vector<std::uint8_t>, std::string> read_ext_session_file(
    const ExtOutputLocation& location, const DiskSet& disks, std::uint64_t limit,
    const ExtGuard& guard, const DiskTopology& topology) {
  // Location and guard are tested before the file is opened and again after it is read, so the
  // bytes are given out only if both held throughout.
  if (auto c = stage_check(location, disks, guard, topology); !c) return std::unexpected(c.error());
  // O_NONBLOCK: a FIFO put under the name opens at once and is refused
  // below instead of holding the worker.
  UniqueFd fd(::openat(parent_fd(location), location.file_name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(system_text(errno));
  // Refuses anything but the expected regular file before its size is used.
  if (auto c = check_backing_handle(location, fd.get(), topology); !c)
    return std::unexpected(c.error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(system_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The limit is applied before memory is set aside, so a huge file costs no allocation.
  if (size == 0 || size > limit) return fail(EXT_SESSION_SIZE);
  // One byte more than the size is asked for, to notice growth. A file of 10 bytes gets a buffer
  // of 11: reading 11 means it grew, fewer than 10 that it shrank, and both are refused below.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size) + 1);
  auto got = read_full(fd.get(), bytes, 0);
  if (!got) return std::unexpected(got.error());
  if (*got != size) return fail(EXT_SESSION_SHORT);
  // Drops the spare byte, so the caller gets exactly the file's content.
  bytes.resize(*got);
  // Repeated after the read, so bytes from a file that was moved or swapped in the meantime are
  // not returned.
  if (auto c = check_backing_handle(location, fd.get(), topology); !c)
    return std::unexpected(c.error());
  if (auto c = stage_check(location, disks, guard, topology); !c) return std::unexpected(c.error());
  return bytes;
}

// Gives the file behind the descriptor its final name, within one folder, and fails if that name
// is taken. The descriptor serves only to prove that the old name still means the file that was
// written.
std::expected<void, std::string> rename_without_replace(int dir, int fd, std::string_view from,
                                                        std::string_view to) {
  auto refused = [](const std::string& why) {
    return fail("Cannot publish EXT output without replacement: " + why);
  };
  // Without this test, a file swapped in under the partial's name would be published in place of
  // the verified one.
  if (auto s = still_named(dir, fd, from); !s) return refused(s.error());
  const std::string source(from);
  const std::string target(to);
  if (::renameat2(dir, source.c_str(), dir, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only EINVAL leads on to the link method, as it tells that the flag is not supported. A taken
  // name gives EEXIST and is refused here.
  if (errno != EINVAL) return refused(system_text(errno));
  // A file system without the no-replace rename: a new link fails on an
  // existing name just the same.
  if (::linkat(dir, source.c_str(), dir, target.c_str(), 0) != 0)
    return refused(system_text(errno));
  // After the link, the file has two names until this call removes the partial's.
  if (::unlinkat(dir, source.c_str(), 0) != 0) return refused(system_text(errno));
  return {};
}

}  // namespace kld::engine::ext
