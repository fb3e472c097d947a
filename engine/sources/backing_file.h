// Image backing files (E01, VHD, VHDX, VMDK, Split RAW segments) opened so
// that a later use can prove the same file is still there: every directory
// from "/" down is held, each the real child of the one above; the parent's
// volume, identity and disks are recorded; the file is opened by name under
// the held parent, a plain single-link file with no writer at the time.
//
// Holding them does not stop another program from writing, renaming or
// replacing anything on the way; a change is found by the rechecks, which
// compare the recorded identity, the change time kept in memory and whether a
// writer broke the file's read lease.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/source_records/source_identity.h"
#include "engine/sources/backing_error.h"
#include "engine/sources/handle_identity.h"
#include "engine/sources/held_path.h"
#include "platform/file_lease.h"
#include "platform/file_status.h"
#include "zephrin/block/raw.h"

namespace kld::engine {

// E01 backing lengths, inclusive: 89 bytes to 4 TiB + 64 GiB.
inline constexpr std::uint64_t MIN_E01_BACKING_BYTES = 89;
inline constexpr std::uint64_t MAX_E01_BACKING_BYTES = 4'466'765'987'840;
inline constexpr std::uint64_t SAMPLED_DIGEST_BYTES = 65'536;

// What only memory keeps of an open backing file: its change time, which no
// program can set back, and the watch on its read lease (none where only a
// lock could be taken).
struct ChangeWatch {
  kld::platform::FileTime ctime;
  std::optional<kld::platform::LeaseWatch> lease;
  bool writer_seen() const { return lease && lease->broken(); }
};

struct BackingFile {
  std::shared_ptr<zephrin::block::RawSource> reader;  // owns the file
  BackingStamp stamp;
  ChangeWatch watch;  // after `reader`: gone before the file closes
};

struct ImageBacking {
  std::string path;                        // parent's final path joined with the name
  std::vector<HeldDirectory> directories;  // "/" first, the parent last
  ParentVolume parent;
  BackingStamp stamp;
  std::shared_ptr<zephrin::block::RawSource> reader;
  bool e01 = false;
  ChangeWatch watch;  // after `reader`: gone before the file closes
};

// `extension` in lower case with its dot (".vhd"); `e01` picks the E01 length
// rule, else a non-zero multiple of 512.
BackingResult<ImageBacking> open_image_backing(
    std::string_view path, std::string_view extension, bool e01, const CancelHook* cancel,
    const DiskTopology& topology = kld::platform::system_disk_topology());

// The file `name` under `directory` (which the caller holds, and whose
// topology gave `parent`); `path` is the directory's final path joined with
// the name.
BackingResult<BackingFile> open_backing_under_parent(
    const HeldDirectory& directory, const std::string& path, std::string_view name,
    const ParentVolume& parent, bool e01,
    const DiskTopology& topology = kld::platform::system_disk_topology());

// Proves an open backing unchanged: the parent as recorded, the file reopened
// under it with the same stamp and change time, and no writer seen. The
// backing itself is left as it was.
BackingResult<void> recheck_image_backing(
    const ImageBacking& backing, const CancelHook* cancel,
    const DiskTopology& topology = kld::platform::system_disk_topology());

// SHA-256 over the length and up to three 64 KiB samples (start, middle,
// end), each with its offset and length.
BackingResult<Digest32> compute_sampled_sha256(const zephrin::block::BlockSource& source,
                                               const CancelHook* cancel);

// The same in its two steps, for callers that read on one thread and hash
// on another: the samples of a source of `source_length` bytes (`length`
// bytes at each offset, in order), read back to back into `out` (the cancel
// check asked before each), then hashed.
struct DigestSamples {
  std::uint64_t source_length = 0;
  std::uint64_t length = 0;
  std::vector<std::uint64_t> offsets;
  std::uint64_t total() const { return length * offsets.size(); }
};
DigestSamples sampled_digest_samples(std::uint64_t source_length);
BackingResult<void> read_digest_samples(const zephrin::block::BlockSource& source,
                                        const DigestSamples& samples, std::span<std::uint8_t> out,
                                        const CancelHook* cancel);
Digest32 sampled_sha256_of(const DigestSamples& samples, std::span<const std::uint8_t> bytes);

}  // namespace kld::engine
