/*
 * Puts an output file into its destination folder in up to three steps that callers run in order:
 * look for an existing file with the same bytes, stage a new partial, then rename it into place.
 * The search walks the numbered names and compares SHA-256 digests, hashing the content itself
 * only when a file of the same length has been hashed first. Staging walks the same sequence of
 * names and hands back an open descriptor together with the stamp of any file to be replaced.
 * Publishing takes that stamp back and compares it again just before the rename. Failures travel
 * as strings in std::expected, and an error after staging leaves the partial on disk.
 */
#include "engine/output/staged_output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "engine/paths/path_join.h"
#include "platform/file_lease.h"
#include "platform/file_status.h"
#include "platform/held_directory.h"

namespace kld::engine {

namespace {

using kld::platform::IoError;

std::string errno_text(int code) { return IoError::from_errno(code).with_code(); }

// Feeds the hash in pieces of at most OUTPUT_BUFFER_BYTES. With full reads, n = 2,500,000 takes
// pieces of 1,048,576, 1,048,576 and 402,848 bytes. With n = 0 the reader is never called and the
// result is the digest of empty input.
template <class ReadFn>
std::expected<kld::base::Sha256Digest, std::string> hash_prefix(std::uint64_t n, ReadFn&& read) {
  std::vector<std::uint8_t> buf(OUTPUT_BUFFER_BYTES, 0);
  kld::base::Sha256 h;
  std::uint64_t done = 0;
  while (done < n) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - done));
    auto got = read(done, std::span<std::uint8_t>(buf.data(), want));
    if (!got) return std::unexpected(got.error());
    // A read of zero bytes means the data ended before n; without this exit the loop would never
    // advance. Reads that are merely shorter than asked for are fine, since the next one continues
    // at the new offset.
    if (*got == 0) return std::unexpected(std::string("Short read during duplicate comparison"));
    h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(*got)));
    done += *got;
  }
  return h.finish();
}

// The same object: a swap of the name between two looks shows in dev/ino.
bool same_object(const kld::platform::FileStatus& a, const kld::platform::FileStatus& b) {
  return a.dev_major == b.dev_major && a.dev_minor == b.dev_minor && a.ino == b.ino;
}

// An empty optional covers both a missing name and one that is not a regular file, so callers
// treat the two alike; other status failures are errors. Links are not followed, so a symlink to a
// regular file also comes back empty.
std::expected<std::optional<kld::platform::FileStatus>, std::string> regular_status(
    const std::string& path) {
  auto st = kld::platform::status_of_path(path, /*follow=*/false);
  if (!st) {
    if (st.error().is_not_found()) return std::optional<kld::platform::FileStatus>();
    return std::unexpected(st.error().with_code());
  }
  if (st->kind != kld::platform::FileKind::Regular)
    return std::optional<kld::platform::FileStatus>();
  return std::optional<kld::platform::FileStatus>(*st);
}

// Whether the existing file at `f`, already seen as `m`, holds exactly the
// stream's bytes. False for anything that keeps the comparison from being
// sure (the file cannot be opened or held, it changed while it was read).
// The content's digest, asked for only once an existing file of its length
// has been hashed.
using ContentDigest = std::function<std::expected<kld::base::Sha256Digest, std::string>()>;

std::expected<bool, std::string> compare_existing(const std::string& f,
                                                  const kld::platform::FileStatus& m,
                                                  std::uint64_t size,
                                                  const ContentDigest& content_digest,
                                                  std::optional<kld::base::Sha256Digest>& digest) {
  // Trouble with the candidate file returns false, which lets the search move on to the next name.
  // Only a failure to digest the content itself is returned as an error, because no later
  // candidate could be compared either.
  auto file = kld::platform::open_regular_file(f, /*follow=*/false);
  if (!file) return false;
  // Writers are kept in view (no share mode keeps them out); the stamp is
  // read again around the hash.
  auto lock = kld::platform::lock_against_writers(*file);
  if (!lock) return false;
  const ExistingFileStamp want = stamp_of(m);
  auto before = kld::platform::status_of_fd(file->fd());
  // The name was looked up before it was opened, so the descriptor may belong to another file by
  // now. Device and inode tie it to `m`, and the stamp shows it has not changed since.
  if (!before || !same_object(*before, m) || stamp_of(*before) != want) return false;
  auto file_digest = hash_file_prefix(*file, size);
  if (!file_digest) return false;
  auto after = kld::platform::status_of_fd(file->fd());
  if (!after || stamp_of(*after) != want) return false;
  if (lock->watch && lock->watch->broken()) return false;
  // The descriptor checks say nothing about the name, which may have been moved to another file
  // during the hash. The path is therefore looked up afresh and must still lead to the same object
  // with the same stamp.
  auto again = regular_status(f);
  if (!again || !*again || !same_object(**again, m) || stamp_of(**again) != want) return false;
  // The digest lives in the caller's loop, so the content is hashed at most once however many
  // candidates have the right length. A stream could not simply be hashed again, as the first pass
  // has consumed it.
  if (!digest) {
    auto d = content_digest();
    if (!d) return std::unexpected(d.error());
    digest = *d;
  }
  if (*digest != *file_digest) return false;
  // Hashing the content may have taken long, so the name gets one last look before it is reported
  // as the duplicate.
  auto last = regular_status(f);
  return last && *last && same_object(**last, m) && stamp_of(**last) == want;
}

// "Refusing to replace the source image" when the target is the scanned
// image file itself, by its resolved path or by its inode (a hard link).
std::expected<void, std::string> refuse_source_image(const SourceSpec& spec,
                                                     const std::string& target) {
  // Comparing resolved paths catches different spellings and symlinks that lead to one file. A
  // hard link has a distinct path of its own, so only the device and inode comparison below finds
  // it.
  auto t = resolved_path(target);
  if (!t) return std::unexpected(t.error());
  auto s = resolved_path(spec.path);
  if (!s) return std::unexpected(s.error());
  bool same = *t == *s;
  if (!same) {
    auto ts = kld::platform::status_of_path(*t, true);
    auto ss = kld::platform::status_of_path(*s, true);
    same = ts && ss && same_object(*ts, *ss);
  }
  if (same) return std::unexpected(std::string("Refusing to replace the source image"));
  return {};
}

// The folder part of a path: "out/a.txt" gives "out", "/a.txt" gives "/" and a bare "a.txt" gives
// ".", so the result can always be opened as a directory.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::expected<kld::base::Sha256Digest, std::string> hash_stream_prefix(
    zephrin::fs::ByteStream& stream, std::uint64_t n) {
  return hash_prefix(
      n,
      [&](std::uint64_t, std::span<std::uint8_t> buf) -> std::expected<std::uint64_t, std::string> {
        auto got = stream.read(buf);
        if (!got) return std::unexpected(got.error().message());
        return *got;
      });
}

std::expected<kld::base::Sha256Digest, std::string> hash_file_prefix(
    const kld::platform::ReadOnlyFile& file, std::uint64_t n) {
  return hash_prefix(n,
                     [&](std::uint64_t offset,
                         std::span<std::uint8_t> buf) -> std::expected<std::uint64_t, std::string> {
                       auto got = file.pread(offset, buf);
                       if (!got) return std::unexpected(got.error().with_code());
                       return *got;
                     });
}

namespace {

// The first of name, name_1, ... whose bytes are the content's.
std::expected<std::optional<std::string>, std::string> search_identical(
    const std::string& folder, std::string_view name, std::uint64_t size,
    const OutputSource& source, const ContentDigest& content_digest) {
  std::optional<kld::base::Sha256Digest> digest;
  for (std::uint32_t i = 0; i < IDENTICAL_SEARCH_NAMES; ++i) {
    const std::string n = collision_name(name, i);
    const std::string f = join_path(folder, n);
    auto exists = path_exists(f);
    if (!exists) return std::unexpected(exists.error());
    // A free name ends the search only if no partial sits beside it. Staging skips a name whose
    // partial exists, so with "photo_1.jpg.partial" present a finished copy may well be at
    // "photo_2.jpg".
    if (!*exists) {
      auto staged = path_exists(join_path(folder, n + ".partial"));
      if (!staged) return std::unexpected(staged.error());
      if (!*staged) return std::nullopt;
      continue;
    }
    auto m = regular_status(f);
    if (!m) return std::unexpected(m.error());
    if (!*m) continue;
    // Asked before the length is compared, so an aliasing refusal ends the search even for a
    // candidate that could not have matched.
    if (auto a = source.aliasing(f); !a) return std::unexpected(a.error());
    if ((*m)->size != size) continue;
    auto same = compare_existing(f, **m, size, content_digest, digest);
    if (!same) return std::unexpected(same.error());
    if (*same) return f;
  }
  return std::nullopt;
}

}  // namespace

std::expected<IdenticalSearch, std::string> find_identical_existing(
    const std::string& folder, std::string_view name, std::uint64_t size,
    const OutputSource& source, zephrin::fs::ByteStream& stream) {
  IdenticalSearch out;
  // Runs only if some candidate needs the content's digest. The flag is set before reading starts,
  // and hashing begins at the stream's current position, so the caller must pass it placed at the
  // start of the content.
  auto found = search_identical(folder, name, size, source, [&] {
    out.stream_read = true;
    return hash_stream_prefix(stream, size);
  });
  if (!found) return std::unexpected(found.error());
  out.path = std::move(*found);
  return out;
}

std::expected<std::optional<std::string>, std::string> find_identical_existing(
    const std::string& folder, std::string_view name, std::uint64_t size,
    const OutputSource& source, const kld::base::Sha256Digest& digest) {
  return search_identical(
      folder, name, size, source,
      [&]() -> std::expected<kld::base::Sha256Digest, std::string> { return digest; });
}

// Refusals come first, so a refused target leaves no partial behind. After that the first name
// that is free, and whose partial can be created, wins.
std::expected<StagedOutput, std::string> stage_partial_output(const std::string& folder,
                                                              std::string_view name,
                                                              ExistingFilePolicy policy,
                                                              const OutputSource& source) {
  StagedOutput out;
  const std::string target = join_path(folder, name);
  if (auto a = source.aliasing(target); !a) return std::unexpected(a.error());
  auto exists = path_exists(target);
  if (!exists) return std::unexpected(exists.error());
  if (policy == ExistingFilePolicy::Overwrite && *exists) {
    auto m = regular_file_metadata(target);
    if (!m) return std::unexpected(m.error());
    if (!*m)
      return std::unexpected(
          std::string("Refusing to overwrite a directory, link or reparse point"));
    if (source.spec->image) {
      if (auto r = refuse_source_image(*source.spec, target); !r) return std::unexpected(r.error());
    }
    // The stamp taken here is what publishing compares with, so a change to the file between the
    // two calls is noticed.
    out.existing = **m;
  }
  // Every name below is created relative to the one folder descriptor.
  kld::platform::UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno_text(errno));
  for (std::uint32_t i = 0; i < STAGING_NAMES; ++i) {
    const std::string n = collision_name(name, i);
    const std::string final_path = join_path(folder, n);
    auto taken = path_exists(final_path);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) continue;
    const std::string partial = n + ".partial";
    // O_EXCL makes creation itself the test for a free partial name, so two runs racing for one
    // name cannot both get it. EEXIST, from a leftover or a rival, just moves on to the next
    // number.
    const int fd = ::openat(dir.get(), partial.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno_text(errno));
    }
    out.handle = kld::platform::UniqueFd(fd);
    out.partial_path = join_path(folder, partial);
    // The partial's number does not always carry over to the final name. When overwriting,
    // "photo_2.jpg.partial" still publishes as "photo.jpg". If the target is free and only its
    // partial is taken, Rename keeps the numbered name while the other policies publish to the
    // target.
    out.final_path =
        (!out.existing && (policy == ExistingFilePolicy::Rename || *exists)) ? final_path : target;
    out.requested_path = target;
    return out;
  }
  return std::unexpected(std::string("Too many output filename collisions"));
}

std::expected<void, std::string> publish_staged_output(
    const std::string& partial_path, const std::string& final_path,
    const std::optional<ExistingFileStamp>& replace, const OutputSource& source) {
  if (auto a = source.aliasing(final_path); !a) return std::unexpected(a.error());
  int rc = 0;
  if (replace) {
    // Also refuses when the file has vanished or is no longer a regular file, as no stamp is then
    // available to match.
    auto m = regular_file_metadata(final_path);
    if (!m) return std::unexpected(m.error());
    if (!*m || **m != *replace)
      return std::unexpected(
          std::string("Existing destination changed; verified partial retained"));
    rc = ::renameat(AT_FDCWD, partial_path.c_str(), AT_FDCWD, final_path.c_str());
  } else {
    // A name that appeared since staging is never replaced.
    rc =
        ::renameat2(AT_FDCWD, partial_path.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE);
  }
  if (rc != 0)
    return std::unexpected(
        fmt::format("Cannot publish output: {}; partial retained", errno_text(errno)));
  // The rename is a change to the folder, so the folder is what gets flushed to make it last
  // through a crash. A failure here comes after the rename: the output already has its final name
  // and the partial is gone, hence the different message.
  kld::platform::UniqueFd dir(
      ::open(parent_of(final_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0)
    return std::unexpected(
        fmt::format("Published output could not be flushed: {}", errno_text(errno)));
  return {};
}

}  // namespace kld::engine
