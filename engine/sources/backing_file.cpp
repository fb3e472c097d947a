#include "engine/sources/backing_file.h"

#include "base/ascii.h"
#include "base/digest.h"
#include "engine/paths/path_join.h"
#include "zephrin/block/read.h"

namespace kld::engine {

namespace {

using K = BackingError::Kind;
using kld::platform::FileKind;
using kld::platform::FileOpenError;

bool length_allowed(std::uint64_t length, bool e01) {
  if (e01) return length >= MIN_E01_BACKING_BYTES && length <= MAX_E01_BACKING_BYTES;
  return length != 0 && length % 512 == 0;
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

}  // namespace

BackingResult<BackingFile> open_backing_under_parent(const HeldDirectory& directory,
                                                     const std::string& path, std::string_view name,
                                                     const ParentVolume& parent, bool e01,
                                                     const DiskTopology& topology) {
  const std::string shown(name);
  auto file = kld::platform::open_regular_file_at(directory, name);
  if (!file) {
    switch (file.error().kind) {
      case FileOpenError::Kind::NotRegular:
        return std::unexpected(BackingError(K::NotPlain));
      case FileOpenError::Kind::Replaced:
        return std::unexpected(BackingError(K::BackingPathAlias, shown));
      case FileOpenError::Kind::Io:
        break;
    }
    return std::unexpected(BackingError(K::LockSegment, file.error().io, shown));
  }
  // A writer that has the file open now refuses the lease; one that comes
  // later breaks it, and the rechecks see that.
  auto lock = kld::platform::lock_against_writers(*file);
  if (!lock) return std::unexpected(BackingError(K::LockSegment, lock.error(), shown));
  const int fd = file->fd();
  auto st = kld::platform::status_of_fd(fd);
  if (!st) return std::unexpected(BackingError::system(st.error()));
  if (st->kind != FileKind::Regular) return std::unexpected(BackingError(K::NotPlain));
  if (!length_allowed(st->size, e01))
    return std::unexpected(BackingError(e01 ? K::E01Length : K::UnalignedSegment, shown));
  if (auto p = expect_final_path(fd, path, BackingError(K::BackingPathAlias, shown)); !p)
    return std::unexpected(p.error());
  auto identity = single_link_file_id(fd);
  if (!identity) return std::unexpected(identity.error());
  auto volume_path = final_path_of_handle(fd, PathForm::Volume, topology);
  if (!volume_path) return std::unexpected(volume_path.error());
  if (auto v = check_backing_volume_path(parent, *volume_path, name, *identity); !v)
    return std::unexpected(v.error());

  BackingFile out;
  out.stamp.basename = shown;
  out.stamp.bytes = st->size;
  out.stamp.creation_time = st->btime ? kld::platform::file_time_100ns(*st->btime) : 0;
  out.stamp.last_write_time = kld::platform::file_time_100ns(st->mtime);
  out.stamp.file = *identity;
  out.stamp.disks = parent.disks;
  out.watch.ctime = st->ctime;
  out.watch.lease = std::move(lock->watch);
  out.reader = zephrin::block::new_raw_source(std::move(*file), path, st->size,
                                              zephrin::block::BlockGeometry{});
  return out;
}

BackingResult<ImageBacking> open_image_backing(std::string_view path, std::string_view extension,
                                               bool e01, const CancelHook* cancel,
                                               const DiskTopology& topology) {
  if (auto c = check_cancel(cancel); !c) return std::unexpected(c.error());
  auto canonical = canonical_file_path(path);
  if (!canonical) return std::unexpected(canonical.error());
  const std::string name = canonical->components.back();
  if (auto c = check_path_component(name); !c)
    return std::unexpected(BackingError::path_rule(c.error()));
  if (name.size() <= extension.size() || !kld::base::ends_with_ignoring_ascii_case(name, extension))
    return std::unexpected(BackingError(K::SelectExtension, std::string(extension)));
  auto chain = hold_parent_directories(*canonical, cancel);
  if (!chain) return std::unexpected(chain.error());
  if (auto c = check_cancel(cancel); !c) return std::unexpected(c.error());
  const HeldDirectory& last = chain->directories.back();
  auto parent = parent_directory_topology(last, chain->parent_path, topology);
  if (!parent) return std::unexpected(parent.error());
  if (auto c = check_cancel(cancel); !c) return std::unexpected(c.error());
  const std::string file_path = join_path(chain->parent_path, name);
  auto file = open_backing_under_parent(last, file_path, name, *parent, e01, topology);
  if (!file) return std::unexpected(file.error());
  if (auto c = check_cancel(cancel); !c) return std::unexpected(c.error());
  // The parent must not have moved while the file was opened.
  if (auto v = verify_parent_directory(*parent, last, chain->parent_path, topology); !v)
    return std::unexpected(v.error());
  if (auto c = check_cancel(cancel); !c) return std::unexpected(c.error());

  ImageBacking out;
  out.path = file_path;
  out.directories = std::move(chain->directories);
  out.parent = std::move(*parent);
  out.stamp = std::move(file->stamp);
  out.reader = std::move(file->reader);
  out.e01 = e01;
  out.watch = std::move(file->watch);
  return out;
}

BackingResult<void> recheck_image_backing(const ImageBacking& backing, const CancelHook* cancel,
                                          const DiskTopology& topology) {
  if (auto c = check_cancel(cancel); !c) return std::unexpected(c.error());
  if (backing.directories.empty()) return std::unexpected(BackingError(K::BackingChanged));
  const HeldDirectory& last = backing.directories.back();
  const std::string parent_path = parent_of(backing.path);
  auto fresh = parent_directory_topology(last, parent_path, topology);
  if (!fresh) return std::unexpected(fresh.error());
  if (auto s = same_parent_volume(backing.parent, *fresh); !s) return std::unexpected(s.error());
  if (auto c = check_cancel(cancel); !c) return std::unexpected(c.error());
  // A writer came while the file was held: whatever it did, the bytes read
  // so far may not be the ones recorded.
  if (backing.watch.writer_seen()) return std::unexpected(BackingError(K::BackingChanged));
  auto reopened = open_backing_under_parent(last, backing.path, backing.stamp.basename, *fresh,
                                            backing.e01, topology);
  // A lease refused now may be the break of ours still on its way.
  if (!reopened && backing.watch.writer_seen())
    return std::unexpected(BackingError(K::BackingChanged));
  if (!reopened) return std::unexpected(reopened.error());
  if (reopened->stamp != backing.stamp || reopened->watch.ctime != backing.watch.ctime)
    return std::unexpected(BackingError(K::BackingChanged));
  if (auto c = check_cancel(cancel); !c) return std::unexpected(c.error());
  if (auto v = verify_parent_directory(*fresh, last, parent_path, topology); !v)
    return std::unexpected(v.error());
  return check_cancel(cancel);
}

DigestSamples sampled_digest_samples(std::uint64_t source_length) {
  const std::uint64_t n = source_length;
  const std::uint64_t s = std::min(n, SAMPLED_DIGEST_BYTES);
  const std::uint64_t d = n - s;
  DigestSamples out{n, s, {0}};
  if (d == 1) {
    out.offsets.push_back(1);
  } else if (d > 1) {
    out.offsets.push_back(d / 2);
    out.offsets.push_back(d);
  }
  return out;
}

BackingResult<void> read_digest_samples(const zephrin::block::BlockSource& source,
                                        const DigestSamples& samples, std::span<std::uint8_t> out,
                                        const CancelHook* cancel) {
  for (std::size_t i = 0; i < samples.offsets.size(); ++i) {
    if (auto c = check_cancel(cancel); !c) return std::unexpected(c.error());
    const auto at = out.subspan(i * samples.length, samples.length);
    if (auto r = zephrin::block::copy_range_chunked(source, samples.offsets[i], at); !r)
      return std::unexpected(BackingError::read(r.error()));
  }
  return {};
}

Digest32 sampled_sha256_of(const DigestSamples& samples, std::span<const std::uint8_t> bytes) {
  kld::base::Sha256 digest;
  digest.update_u64_le(samples.source_length);
  for (std::size_t i = 0; i < samples.offsets.size(); ++i)
    digest.update_u64_le(samples.offsets[i])
        .update_u64_le(samples.length)
        .update(bytes.subspan(i * samples.length, samples.length));
  return digest.finish();
}

BackingResult<Digest32> compute_sampled_sha256(const zephrin::block::BlockSource& source,
                                               const CancelHook* cancel) {
  const DigestSamples samples = sampled_digest_samples(source.len());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(samples.total()));
  if (auto r = read_digest_samples(source, samples, bytes, cancel); !r)
    return std::unexpected(r.error());
  return sampled_sha256_of(samples, bytes);
}

}  // namespace kld::engine
