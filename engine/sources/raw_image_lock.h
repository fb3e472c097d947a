// Single-file RAW images, opened two ways. Locked (change-journal evidence,
// EXT inspection, the lost-partition search, a virtual partition's parent):
// opened read-only under a read lease (or, where none can be taken, an OFD
// read lock), refused while a writer has it open, and tied to its
// RawUsnIdentity, which is proved again by reopening the path. Shared (plain
// source opening): opened read-only with no identity. Both refuse managed
// acquisition images and known image containers, and prove the file is the
// one the caller looked at a moment before.
//
// A lock does not stop another program from writing, renaming or replacing
// the file; the rechecks find it: the identity, the change time kept in
// memory, and whether a writer broke the lease.
#pragma once

#include <memory>
#include <string>

#include "engine/source_records/source_identity.h"
#include "engine/sources/backing_error.h"
#include "engine/sources/backing_file.h"
#include "platform/file.h"
#include "zephrin/block/raw.h"

namespace kld::engine {

// What the caller saw at the path just before (following links).
struct FileView {
  bool regular = false;  // a regular file (no directory, FIFO, socket or device)
  std::uint64_t length = 0;
  std::uint64_t last_write_time = 0;  // 100 ns units since 1601
  bool operator==(const FileView&) const = default;
};
// The view of a path as the caller takes it: "{e}" when it cannot be read.
BackingResult<FileView> file_view_of_path(const std::string& path);

struct LockedRawImage {
  std::shared_ptr<zephrin::block::RawSource> reader;  // owns the locked file
  RawUsnIdentity identity;
  ChangeWatch watch;  // after `reader`: gone before the file closes
};

struct LockedRawFile {
  kld::platform::ReadOnlyFile file;
  ChangeWatch watch;  // after `file`: gone before the file closes
};

BackingResult<LockedRawImage> lock_raw_image(const std::string& path, const FileView& view);
BackingResult<LockedRawImage> lock_raw_parent(const std::string& path, const FileView& view,
                                              const zephrin::block::BlockGeometry& geometry);
BackingResult<std::shared_ptr<zephrin::block::RawSource>> open_raw_image_shared(
    const std::string& path, const FileView& view);

// The path names, locked, a file of this identity ("RAW USN backing file
// identity changed" otherwise).
BackingResult<void> verify_raw_usn_identity(const std::string& path,
                                            const RawUsnIdentity& identity);
// The same for an image this program holds locked, and no writer has come
// and its change time is the one seen when it was locked.
BackingResult<void> verify_locked_raw_image(const std::string& path, const LockedRawImage& locked);
// The path opened again, locked, when it still names a file of this identity
// ("RAW backing file identity changed" otherwise); the caller owns the file.
BackingResult<LockedRawFile> reopen_raw_backing(const std::string& path,
                                                const RawUsnIdentity& identity);

BackingResult<RawUsnIdentity> raw_usn_identity_of_handle(int fd);
// Takes the file; the reader owns it, or it is closed on failure.
BackingResult<std::shared_ptr<zephrin::block::RawSource>> build_raw_image_reader(
    kld::platform::ReadOnlyFile file, const std::string& path, const FileView& view,
    const zephrin::block::BlockGeometry& geometry);

}  // namespace kld::engine
