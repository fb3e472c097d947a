/*
 * Opens raw image files and proves that a path still leads to the same, unchanged file.
 * lock_raw_image and lock_raw_parent share lock_with: it takes the lock, records the handle's
 * identity, lets build_raw_image_reader check the content and finally compares the path again
 * through reopen_matching. The identity and the watch travel in LockedRawImage, so
 * verify_locked_raw_image can repeat the proof later. open_raw_image_shared builds the same reader
 * without a lock, and reopen_raw_backing starts from an identity recorded earlier.
 */
#include "engine/sources/raw_image_lock.h"

#include "engine/sources/acquisition_map_guard.h"
#include "engine/sources/handle_identity.h"
#include "platform/file_lease.h"
#include "platform/file_status.h"
#include "platform/held_directory.h"
#include "zephrin/image/image.h"

namespace kld::engine {

namespace {

using K = BackingError::Kind;
using kld::platform::FileKind;
using kld::platform::FileOpenError;
using kld::platform::FileStatus;

// A view holds only regularity, size and write time. Two different files can have equal views,
// which is why same_object is asked as well.
FileView view_of(const FileStatus& st) {
  return FileView{st.kind == FileKind::Regular, st.size, kld::platform::file_time_100ns(st.mtime)};
}

// Inode numbers are unique only within one filesystem, so the device pair has to match too.
bool same_object(const FileStatus& a, const FileStatus& b) {
  return a.dev_major == b.dev_major && a.dev_minor == b.dev_minor && a.ino == b.ino;
}

// Lock mode: read-only, a lease (or lock) against writers. The path is looked
// at first, so no FIFO or device is ever opened. `not_file` answers a path
// that is no regular file, or that came to name another object meanwhile.
BackingResult<LockedRawFile> open_lock_mode(const std::string& path, BackingError not_file) {
  auto file = kld::platform::open_regular_file(path, true);
  if (!file) {
    // Only an I/O failure keeps its own cause; the other ways to fail become the caller's
    // `not_file`.
    if (file.error().kind == FileOpenError::Kind::Io)
      return std::unexpected(BackingError(K::LockRaw, file.error().io));
    return std::unexpected(not_file);
  }
  auto lock = kld::platform::lock_against_writers(*file);
  if (!lock) return std::unexpected(BackingError(K::LockRaw, lock.error()));
  // Read after the lock is held, so the change time kept in the watch is the baseline for later
  // comparisons.
  auto st = kld::platform::status_of_fd(file->fd());
  if (!st) return std::unexpected(BackingError::system(st.error()));
  return LockedRawFile{std::move(*file), ChangeWatch{st->ctime, std::move(lock->watch)}};
}

// Reopens the path locked and compares its identity (and change time, when
// the caller kept one).
BackingResult<LockedRawFile> reopen_matching(const std::string& path,
                                             const RawUsnIdentity& identity,
                                             const kld::platform::FileTime* ctime,
                                             BackingError changed) {
  auto reopened = open_lock_mode(path, BackingError(K::UniqueRaw));
  if (!reopened) return std::unexpected(reopened.error());
  auto now = raw_usn_identity_of_handle(reopened->file.fd());
  if (!now) return std::unexpected(now.error());
  // The change time catches what the identity misses: a write followed by setting the old write
  // time back leaves the identity equal but moves ctime. Callers that hold only an identity pass
  // null.
  if (*now != identity || (ctime != nullptr && reopened->watch.ctime != *ctime))
    return std::unexpected(changed);
  return reopened;
}

BackingResult<LockedRawImage> lock_with(const std::string& path, const FileView& view,
                                        const zephrin::block::BlockGeometry& geometry) {
  if (auto m = require_acquisition_map(path); !m) return std::unexpected(m.error());
  // Not what the caller saw: refused before anything is opened.
  if (!view.regular) return std::unexpected(BackingError(K::ImageChanged));
  auto locked = open_lock_mode(path, BackingError(K::ImageChanged));
  if (!locked) return std::unexpected(locked.error());
  // Identity and watch are taken out first, because the file itself is moved into the reader
  // below.
  auto identity = raw_usn_identity_of_handle(locked->file.fd());
  if (!identity) return std::unexpected(identity.error());
  ChangeWatch watch = std::move(locked->watch);
  auto reader = build_raw_image_reader(std::move(locked->file), path, view, geometry);
  if (!reader) return std::unexpected(reader.error());
  // If the comparison below fails, `out` is destroyed on return, and the reader and watch go with
  // it.
  LockedRawImage out{std::move(*reader), *identity, std::move(watch)};
  // The path must still name the very file that is locked.
  if (auto v =
          reopen_matching(path, out.identity, &out.watch.ctime, BackingError(K::RawUsnChanged));
      !v)
    return std::unexpected(v.error());
  return out;
}

}  // namespace

// Takes the snapshot that callers can pass as `view`; a later size or write time that differs is
// answered with ImageChanged.
BackingResult<FileView> file_view_of_path(const std::string& path) {
  auto st = kld::platform::status_of_path(path, true);
  if (!st) return std::unexpected(BackingError::system(st.error()));
  return view_of(*st);
}

BackingResult<RawUsnIdentity> raw_usn_identity_of_handle(int fd) {
  auto st = kld::platform::status_of_fd(fd);
  if (!st) return std::unexpected(BackingError::system(st.error()));
  // Exactly one name is required: a second hard link makes the count 2, and a file deleted while
  // open has 0.
  if (st->kind != FileKind::Regular || st->nlink != 1)
    return std::unexpected(BackingError(K::UniqueRaw));
  const FileIdentity file = file_identity_of(*st, fd);
  // A zero id identifies nothing, and two unrelated files could match on it.
  if (file_id_is_zero(file.file_id)) return std::unexpected(BackingError(K::UniqueRaw));
  // A missing birth time is recorded as 0, so a filesystem without one still gives equal
  // identities on each look.
  return RawUsnIdentity{file.volume_serial, file.file_id,
                        st->btime ? kld::platform::file_time_100ns(*st->btime) : 0,
                        kld::platform::file_time_100ns(st->mtime)};
}

BackingResult<std::shared_ptr<zephrin::block::RawSource>> build_raw_image_reader(
    kld::platform::ReadOnlyFile file, const std::string& path, const FileView& view,
    const zephrin::block::BlockGeometry& geometry) {
  auto held = kld::platform::status_of_fd(file.fd());
  if (!held) return std::unexpected(BackingError::system(held.error()));
  const FileView handle = view_of(*held);
  // Catches a file that changed between the caller's look and the open: a view of 4096 bytes
  // against a handle of 8192 is refused. Empty files are refused too.
  if (!view.regular || !handle.regular || view.length != handle.length ||
      view.last_write_time != handle.last_write_time || handle.length == 0)
    return std::unexpected(BackingError(K::ImageChanged));
  auto reader = zephrin::block::new_raw_source(std::move(file), path, handle.length, geometry);
  auto format = zephrin::image::detect_image_format(*reader);
  if (!format) return std::unexpected(BackingError::identify_image(format.error()));
  // Raw means that no container format was recognised, so a successful detection is the refusal
  // here and its name goes into the error.
  if (*format)
    return std::unexpected(
        BackingError(K::UnsupportedContainer, zephrin::image::image_format_name(**format)));
  // Looked up after detection has read the file. A replacement with the same size and write time
  // still fails on its inode.
  auto named = kld::platform::status_of_path(path, true);
  if (!named) return std::unexpected(BackingError::system(named.error()));
  // The path still names the file that was read, unchanged.
  if (view_of(*named) != handle || !same_object(*named, *held))
    return std::unexpected(BackingError(K::ImageChanged));
  return reader;
}

// Uses the default block geometry; lock_raw_parent takes the caller's instead.
BackingResult<LockedRawImage> lock_raw_image(const std::string& path, const FileView& view) {
  return lock_with(path, view, zephrin::block::BlockGeometry{});
}

BackingResult<LockedRawImage> lock_raw_parent(const std::string& path, const FileView& view,
                                              const zephrin::block::BlockGeometry& geometry) {
  return lock_with(path, view, geometry);
}

// Takes no lock and returns no identity or watch, so it rests on the comparisons made while the
// reader is built. I/O failures are reported as system errors, not as LockRaw.
BackingResult<std::shared_ptr<zephrin::block::RawSource>> open_raw_image_shared(
    const std::string& path, const FileView& view) {
  if (auto m = require_acquisition_map(path); !m) return std::unexpected(m.error());
  if (!view.regular) return std::unexpected(BackingError(K::ImageChanged));
  auto file = kld::platform::open_regular_file(path, true);
  if (!file) {
    if (file.error().kind == FileOpenError::Kind::Io)
      return std::unexpected(BackingError::system(file.error().io));
    return std::unexpected(BackingError(K::ImageChanged));
  }
  return build_raw_image_reader(std::move(*file), path, view, zephrin::block::BlockGeometry{});
}

// Without a change time, only the identity is compared. The reopened file is dropped on return.
BackingResult<void> verify_raw_usn_identity(const std::string& path,
                                            const RawUsnIdentity& identity) {
  auto r = reopen_matching(path, identity, nullptr, BackingError(K::RawUsnChanged));
  if (!r) return std::unexpected(r.error());
  return {};
}

BackingResult<void> verify_locked_raw_image(const std::string& path, const LockedRawImage& locked) {
  // A writer already seen settles the matter without reopening the path.
  if (locked.watch.writer_seen()) return std::unexpected(BackingError(K::RawUsnChanged));
  auto r =
      reopen_matching(path, locked.identity, &locked.watch.ctime, BackingError(K::RawUsnChanged));
  // A lease refused now may be the break of ours still on its way.
  if (!r && locked.watch.writer_seen()) return std::unexpected(BackingError(K::RawUsnChanged));
  if (!r) return std::unexpected(r.error());
  return {};
}

// Hands back the newly locked file with a watch of its own. No reader is built here, so the
// container check of build_raw_image_reader does not run.
BackingResult<LockedRawFile> reopen_raw_backing(const std::string& path,
                                                const RawUsnIdentity& identity) {
  if (auto m = require_acquisition_map(path); !m) return std::unexpected(m.error());
  return reopen_matching(path, identity, nullptr, BackingError(K::RawBackingChanged));
}

}  // namespace kld::engine
