/*
 * Decides whether an acquisition may start, resume or go on, by turning a source spec and an
 * output path into held handles, disk sets and digests that later checks compare against.
 * check_acquisition_destination_disk gives an early answer and keeps no handle;
 * validate_acquisition_filename and resolve_acquisition_source build the records that the fence
 * and the file opening take as arguments. For a new map validate_acquisition_options builds the
 * header with its samples, and verify_acquisition_source_samples later holds a source against such
 * a header. Nothing is remembered between calls, and a refusal comes back as text in the error of
 * std::expected.
 */
#include "engine/output/acquisition_preflight.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ascii.h"
#include "base/checked.h"
#include "base/digest.h"
#include "engine/json/json_writer.h"
#include "engine/output/acquisition_read.h"
#include "engine/output_paths/output_path.h"
#include "engine/paths/path_join.h"
#include "engine/source_records/canonical_path.h"
#include "engine/sources/acquisition_map_guard.h"
#include "engine/sources/backing_file.h"
#include "engine/sources/continue_check.h"
#include "engine/sources/handle_identity.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/source_open.h"
#include "platform/file_status.h"
#include "zephrin/image/image.h"

namespace kld::engine {

namespace {

using zephrin::block::BlockError;

// The explicit std::string lets one helper take string_view constants and built strings alike,
// since a string_view does not convert to std::string by itself. The result converts to whatever
// std::expected the caller returns.
template <class T>
std::unexpected<std::string> fail(const T& text) {
  return std::unexpected(std::string(text));
}

// Dereferences control, so it must not be null. An error here means stop, and callers pass its
// text on unchanged.
std::expected<void, std::string> cancelled(const ScanControlPtr& control) {
  return check_verification_cancel(*control);
}

// An empty set is disjoint from everything, so this answer alone does not prove two different
// disks; separate() adds that condition.
bool disjoint(const DiskSet& a, const DiskSet& b) {
  for (std::uint32_t d : a)
    if (std::find(b.begin(), b.end(), d) != b.end()) return false;
  return true;
}

// {1} against {9} passes and {1} against {3, 1} fails. {} against {9} fails too, although
// disjoint() answers true for it: a side whose disks are not known cannot be shown to differ.
bool separate(const DiskSet& source, const DiskSet& destination) {
  return !source.empty() && !destination.empty() && disjoint(source, destination);
}

// One set field is enough to refuse. These fields are only what the spec says, so
// resolve_acquisition_source also detects the format from the bytes of a RAW file.
bool unsupported_kind(const SourceSpec& s) {
  return s.mapped_acquisition || s.mapped_acquisition_digest || s.virtual_partition || s.split ||
         s.vhd || s.vhdx || s.vmdk || s.ewf;
}

// Returns a reference to avoid copying the image name. The map name is built on the fly, so the
// caller lends map_name to hold it; the result is valid only while both output and map_name live.
const std::string& name_of(const AcquisitionOutput& output, AcquisitionFileKind which,
                           std::string& map_name) {
  if (which == AcquisitionFileKind::Image) return output.image_name;
  map_name = output.map_name();
  return map_name;
}

std::string os_text(int code) { return std::strerror(code); }

// SHA-256 of a compact JSON array of the path, the image and volume flags
// and the disks, then for a RAW file its backing stamp.
std::expected<std::string, std::string> source_key_text(const SourceSpec& spec,
                                                        const DiskSet& disks) {
  // A disk at /dev/sdb with disk number 16 gives ["/dev/sdb",false,false,[16]]. The digest of
  // these bytes is the source key stored in a header and compared later, so a changed order,
  // separator or field would make existing headers refuse their own source.
  auto text = json_text([&](JsonOut& o) {
    o.raw("[").string(spec.path).raw(",").boolean(spec.image).raw(",").boolean(spec.volume);
    o.raw(",[");
    for (std::size_t i = 0; i < disks.size(); ++i) {
      if (i != 0) o.raw(",");
      o.u64(disks[i]);
    }
    o.raw("]]");
  });
  if (!text) return fail(text.error().message());
  return *text;
}

bool fatal_sample_error(const BlockError& e) { return is_fatal_acquisition_error(e); }

std::string source_error_text(const BackingError& e) { return acquisition_source_error_text(e); }

}  // namespace

std::string acquisition_source_error_text(const BackingError& e) {
  // io is null when the error carries no system error, and then the message goes out without the
  // prefix.
  if (const auto* io = e.io(); io && is_source_gone_code(io->code))
    return std::string(SOURCE_UNAVAILABLE_PREFIX) + e.message();
  return e.message();
}

// Success says nothing about whether the image or map already exists. refuse_existing_acquisition
// asks that separately, so that a resume can validate the same path.
std::expected<AcquisitionOutput, std::string> validate_acquisition_filename(
    std::string_view path, const ScanControlPtr& control, const DiskTopology& topology) {
  auto plan = check_output_path(path, OutputPathUse::AcquisitionImage, control.get());
  if (!plan) return fail(plan.error().message());
  // A name that is only the suffix has nothing in front of it to name the image. The comparison
  // ignores ASCII case, so ".KLD.IMG" is refused as well.
  if (kld::base::equal_ignoring_ascii_case(plan->file_name, ".kld.img"))
    return fail(BackingError(BackingError::Kind::AcquisitionName).message());
  // The map is a second file with its own name, so that name is checked here too, before anything
  // is created. With the limit below, the longest image name of 248 bytes gives a map name of 248
  // + 7 = 255.
  if (auto c = check_path_component(plan->file_name + ".kldmap"); !c)
    return fail(c.error().message());
  // The map name adds seven bytes and must stay within NAME_MAX, which
  // counts bytes: both counts are held to the limit.
  if (utf16_units(plan->file_name) > MAX_ACQUISITION_NAME_UNITS ||
      plan->file_name.size() > MAX_ACQUISITION_NAME_UNITS)
    return fail(NAME_TOO_LONG_TEXT);
  // back() on an empty vector is undefined, so this comes first. The last entry is the output
  // directory itself.
  if (plan->directories.empty()) return fail(MISSING_OUTPUT_DIRECTORY_TEXT);
  // A folder in memory lies on no disk: its empty set fails the different
  // disk check that every use of the output makes first.
  auto parent = parent_directory_topology(plan->directories.back(), plan->parent_path, topology);
  if (!parent) return fail(parent.error().message());
  AcquisitionOutput out;
  // The plan may be emptied only now, since the topology above was read through its last directory
  // and its path. The moved handles keep the directory open, so later opens and status calls reach
  // this same directory even if its path is renamed.
  out.directories = std::move(plan->directories);
  out.directory_path = std::move(plan->parent_path);
  out.topology = std::move(*parent);
  out.image_name = std::move(plan->file_name);
  return out;
}

// Works in two steps: the disks the caller goes by must equal those recorded when the name was
// validated, then the record itself is checked against the held directory. The sets must match
// exactly, so {3} against {3, 9} is a change.
std::expected<void, std::string> verify_acquisition_destination(const AcquisitionOutput& output,
                                                                const DiskSet& destination_disks,
                                                                const DiskTopology& topology) {
  if (destination_disks.empty() || destination_disks != output.topology.disks)
    return fail(DESTINATION_CHANGED_TEXT);
  if (output.directories.empty()) return fail(MISSING_OUTPUT_DIRECTORY_TEXT);
  if (auto v = verify_parent_directory(output.topology, output.directories.back(),
                                       output.directory_path, topology);
      !v)
    return fail(v.error().message());
  return {};
}

// This is an early answer, as a file may still appear after it. The O_EXCL in
// open_acquisition_file is what settles the matter when the file is created.
std::expected<void, std::string> refuse_existing_acquisition(const AcquisitionOutput& output) {
  if (output.directories.empty()) return fail(MISSING_OUTPUT_DIRECTORY_TEXT);
  const int dir = output.directories.back().fd();
  // Either name is enough to refuse: a map left without its image would otherwise be paired with a
  // new one.
  for (const std::string& name : {output.image_name, output.map_name()}) {
    // Links are not followed, so a symbolic link that points nowhere still counts as an existing
    // entry.
    auto st = kld::platform::status_at(dir, name, /*follow=*/false);
    // Only a plain "not found" lets a name pass. Other errors, such as a denied lookup, leave open
    // whether the file exists and are therefore treated as if it did.
    if (st || !st.error().is_not_found()) return fail(EXISTING_ACQUISITION_TEXT);
  }
  return {};
}

// Reports the number without judging it: the image length and MAP_SPACE_RESERVE are not compared
// here.
std::expected<std::uint64_t, std::string> check_destination_capacity(
    const AcquisitionOutput& output) {
  if (output.directories.empty()) return fail(MISSING_OUTPUT_DIRECTORY_TEXT);
  struct statvfs vfs {};
  if (::fstatvfs(output.directories.back().fd(), &vfs) != 0)
    return fail("Cannot verify acquisition destination capacity: " + os_text(errno));
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1,000,000 blocks of
  // 4096 bytes are 4,096,000,000 bytes.
  auto free_bytes = kld::base::checked_mul<std::uint64_t>(vfs.f_bavail, vfs.f_frsize);
  // A product past 64 bits means more room than a 64-bit length can ask for, so the answer
  // saturates instead of failing.
  if (!free_bytes) return std::numeric_limits<std::uint64_t>::max();
  return *free_bytes;
}

// The order is open, restore blocking mode, lock, then prove the path. The UniqueFd closes the
// file on each refusal, which also drops the lock. A file created by this call stays on disk if a
// later step refuses.
std::expected<AcquisitionFile, std::string> open_acquisition_file(const AcquisitionOutput& output,
                                                                  AcquisitionFileKind which,
                                                                  bool create_new, bool write,
                                                                  const DiskTopology& topology) {
  if (output.directories.empty()) return fail(MISSING_OUTPUT_DIRECTORY_TEXT);
  std::string map_name;
  const std::string& name = name_of(output, which, map_name);
  // Takes the code as an argument so that errno is read before the strings are built, which could
  // change it.
  auto refused = [&](int code) {
    return fail("Cannot open acquisition " + name + ": " + os_text(code));
  };
  // O_NONBLOCK keeps a FIFO put in the file's place from blocking the open;
  // the path check below refuses anything but a regular file.
  int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // With O_EXCL the call fails if the name exists in any form, a symbolic link included, so
  // create_new never opens an older file.
  if (create_new) flags |= O_CREAT | O_EXCL;
  // The name is resolved from the held directory, not from a path, so a renamed or replaced parent
  // cannot lead elsewhere. The mode 0600 matters only when the file is created.
  kld::platform::UniqueFd fd(::openat(output.directories.back().fd(), name.c_str(), flags, 0600));
  if (!fd) return refused(errno);
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
  // O_NONBLOCK is taken out.
  const int got = ::fcntl(fd.get(), F_GETFL);
  if (got < 0 || ::fcntl(fd.get(), F_SETFL, got & ~O_NONBLOCK) != 0) return refused(errno);
  // Shared with nobody while written; shared for reading otherwise.
  while (::flock(fd.get(), (write ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    // An interrupted call is tried again. With LOCK_NB a lock held elsewhere returns at once as an
    // error and becomes a refusal, not a wait.
    if (errno != EINTR) return refused(errno);
  }
  // Runs on the open descriptor after the lock is taken, so the identity belongs to the very file
  // that is handed back and not to whatever the name points at later.
  auto identity = check_acquisition_output_path(output, fd.get(), which, topology);
  if (!identity) return std::unexpected(identity.error());
  return AcquisitionFile{std::move(fd), *identity};
}

// Goes from the descriptor back to a path, then compares that path, the expected name and the file
// id with the recorded parent directory. It needs no fresh open, so a caller can repeat it on a
// descriptor it already holds.
std::expected<Digest32, std::string> check_acquisition_output_path(const AcquisitionOutput& output,
                                                                   int fd,
                                                                   AcquisitionFileKind which,
                                                                   const DiskTopology& topology) {
  std::string map_name;
  const std::string& name = name_of(output, which, map_name);
  auto st = kld::platform::status_of_fd(fd);
  if (!st) return fail(st.error().with_code());
  if (st->kind != kld::platform::FileKind::Regular)
    return fail("Acquisition " + name + " is not a regular file");
  auto identity = single_link_file_id(fd);
  if (!identity) return fail(identity.error().message());
  auto volume_path = final_path_of_handle(fd, PathForm::Volume, topology);
  if (!volume_path) return fail(volume_path.error().message());
  if (auto v = check_backing_volume_path(output.topology, *volume_path, name, *identity); !v)
    return fail(v.error().message());
  // The order and the little-endian form of the numbers are part of the identity: with either
  // changed, the same file would get another digest.
  kld::base::Sha256 h;
  h.update_u64_le(identity->volume_serial);
  h.update(identity->file_id);
  // Where no birth time is known, 0 goes in, and the identity then rests on the volume serial and
  // file id alone.
  h.update_u64_le(st->btime ? kld::platform::file_time_100ns(*st->btime) : 0);
  return h.finish();
}

// Both routes share the kind check, the disk check and the start of the key. A disk or volume is
// then opened and returned early; a RAW file is opened under its held parent folder, and the
// folder's record is returned with the reader so that check_acquisition_fence can test it again.
std::expected<ResolvedAcquisitionSource, std::string> resolve_acquisition_source(
    const SourceSpec& spec, const DiskSet& expected_disks, const ScanControlPtr& control,
    const DiskTopology& topology) {
  if (auto c = cancelled(control); !c) return std::unexpected(c.error());
  if (unsupported_kind(spec)) return fail(UNSUPPORTED_SOURCE_KIND_TEXT);
  auto disks = source_physical_disks(spec, control, topology);
  // The empty test is needed because two empty sets compare equal. A failed lookup gives the same
  // refusal, and its own text is dropped.
  if (!disks || expected_disks.empty() || *disks != expected_disks)
    return fail(SOURCE_DISKS_CHANGED_TEXT);
  auto key_text = source_key_text(spec, expected_disks);
  if (!key_text) return std::unexpected(key_text.error());
  // The hash is left open on purpose: a disk or volume finishes it as it is, while a RAW file
  // first adds its backing stamp.
  kld::base::Sha256 key;
  key.update(*key_text);
  ResolvedAcquisitionSource out;

  if (!spec.image) {
    // Kept in a named object so that it spans the open and the checks after it; a temporary would
    // end at this semicolon.
    const IoThreadRegistration registration = register_io_thread(control);
    auto reader = open_source_reader_cancellable(spec, control, topology);
    if (!reader) return std::unexpected(reader.error());
    if (auto c = cancelled(control); !c) return std::unexpected(c.error());
    // Asked again after the open, because the device behind the path may have changed between the
    // first lookup and the open.
    auto again = physical_disk_identity(spec, topology);
    if (!again || *again != expected_disks) return fail(SOURCE_DISKS_CHANGED_TEXT);
    out.reader = std::move(*reader);
    out.source_key = key.finish();
    return out;
  }

  if (auto m = require_acquisition_map(spec.path); !m) return fail(m.error().message());
  // Runs here and again after the file is opened and its format read, so a change between the two
  // is caught before a reader is handed out.
  if (auto v = verify_session_source(spec, topology); !v) return std::unexpected(v.error());
  auto plan = check_output_path(spec.path, OutputPathUse::AcquisitionRawSource, control.get());
  if (!plan) return fail(plan.error().message());
  if (plan->directories.empty()) return fail("Missing RAW source directory");
  auto parent = parent_directory_topology(plan->directories.back(), plan->parent_path, topology);
  if (!parent) return fail(source_error_text(parent.error()));
  if (parent->disks != expected_disks)
    return fail("Acquisition RAW source physical disk identity changed");
  const std::string path = join_path(plan->parent_path, plan->file_name);
  auto backing = open_backing_under_parent(plan->directories.back(), path, plan->file_name, *parent,
                                           /*e01=*/false, topology);
  if (!backing) return fail(source_error_text(backing.error()));
  // Compares the length recorded in the spec with the opened file. A spec without a length is
  // refused like one with a wrong length.
  const auto logical = source_logical_length(spec);
  if (!logical || *logical != backing->reader->len())
    return fail("Acquisition RAW source size changed");
  auto format = zephrin::image::detect_image_format(*backing->reader);
  if (!format) return fail(format.error().message());
  // No detected format counts as RAW, since plain disk contents need not carry a mark. Only a
  // format that was recognised and is not Raw refuses.
  if (*format && **format != zephrin::image::ImageFormat::Raw) return fail(RAW_SOURCE_NOT_RAW_TEXT);
  if (auto v = verify_session_source(spec, topology); !v) return std::unexpected(v.error());
  auto stamp_text = json_text([&](JsonOut& o) { write_json(o, backing->stamp); });
  if (!stamp_text) return fail(stamp_text.error().message());
  // With the stamp in the key, a file whose stamp differs gets another key even at the same path
  // and on the same disk.
  key.update(*stamp_text);
  out.source_key = key.finish();
  // The length must be read before the reader is moved out two lines below. The directories move
  // in so that the folder stays held for as long as the record lives.
  out.raw = RawAcquisitionSource{std::move(plan->directories), plan->parent_path, *parent,
                                 backing->reader->len(), backing->stamp};
  out.reader = std::move(backing->reader);
  return out;
}

// The handles opened here close on return, so the answer describes this moment only; the run
// resolves both sides again and keeps them held.
std::expected<DestinationCheck, std::string> check_acquisition_destination_disk(
    const SourceSpec& spec, std::string_view destination, bool resume,
    const ScanControlPtr& control, const DiskTopology& topology) {
  if (unsupported_kind(spec)) return fail(UNSUPPORTED_SOURCE_TEXT);
  auto source_disks = source_physical_disks(spec, control, topology);
  if (!source_disks) return std::unexpected(source_disks.error());
  auto output = validate_acquisition_filename(destination, control, topology);
  if (!output) return std::unexpected(output.error());
  DestinationCheck out{*source_disks, output->topology.disks, 0};
  if (!separate(out.source_disks, out.destination_disks)) return fail(DIFFERENT_DISK_TEXT);
  // A resume expects the files to be there, so it skips this. Nothing here requires that they
  // exist.
  if (!resume) {
    if (auto r = refuse_existing_acquisition(*output); !r) return std::unexpected(r.error());
  }
  auto free_bytes = check_destination_capacity(*output);
  if (!free_bytes) return std::unexpected(free_bytes.error());
  out.free_bytes = *free_bytes;
  return out;
}

// Ties both sides to the sets the caller passes in, which must be those the records were made
// with. The first refusal ends it, and no state changes, so it can be repeated freely.
std::expected<void, std::string> check_acquisition_fence(const ResolvedAcquisitionSource& source,
                                                         const SourceSpec& spec,
                                                         const DiskSet& source_disks,
                                                         const AcquisitionOutput& output,
                                                         const DiskSet& destination_disks,
                                                         const DiskTopology& topology) {
  if (!separate(source_disks, destination_disks)) return fail(DIFFERENT_DISK_TEXT);
  if (auto d = verify_acquisition_destination(output, destination_disks, topology); !d) return d;
  if (!source.raw) {
    auto now = physical_disk_identity(spec, topology);
    if (!now || *now != source_disks) return fail(SOURCE_DISKS_CHANGED_TEXT);
    return {};
  }
  const RawAcquisitionSource& raw = *source.raw;
  if (raw.directories.empty()) return fail("Missing RAW source fence");
  if (auto v =
          verify_parent_directory(raw.parent, raw.directories.back(), raw.directory_path, topology);
      !v)
    return fail(source_error_text(v.error()));
  // The folder was just verified against its record, so comparing the record with source_disks
  // links the folder as it is now to the disks the caller goes by.
  if (raw.parent.disks != source_disks) return fail(SOURCE_DISKS_CHANGED_TEXT);
  return {};
}

std::expected<std::vector<Sample>, std::string> select_identity_samples(
    const zephrin::block::BlockSource& reader, const ScanControlPtr& control) {
  const std::uint64_t s = reader.geometry().logical_sector_size;
  const std::uint64_t size = reader.len();
  if (s == 0) return fail(SOURCE_TOO_SMALL_TEXT);
  const std::uint64_t sectors = size / s;
  // A sample is a fifth of the source, at most MAX_SAMPLE_BYTES and at least one sector. 500
  // sectors of 512 bytes give 100 sectors, or 51,200 bytes; 2 sectors give 2 / 5 = 0, raised to 1.
  const std::uint64_t len =
      s * std::max<std::uint64_t>(1, std::min(sectors / 5, MAX_SAMPLE_BYTES / s));
  // Two samples must fit side by side. This also keeps size - len below from wrapping around, for
  // an empty source too.
  if (size < 2 * len) return fail(SOURCE_TOO_SMALL_TEXT);
  std::vector<std::uint64_t> candidates;
  // Spreads five offsets from the first sector to the last position where a sample fits. With 7
  // sectors and a length of 1, 6 * i / 4 gives 0, 1, 3, 4, 6; multiplying before dividing keeps
  // the spread even.
  for (std::uint64_t i = 0; i < 5; ++i) candidates.push_back(s * (((size - len) / s) * i / 4));
  std::sort(candidates.begin(), candidates.end());
  // Tiny sources repeat offsets: 2 sectors give 0, 0, 0, 0, 1, which leaves 0 and 1. unique drops
  // only neighbours, hence the sort before it.
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::vector<Sample> out;
  std::vector<std::uint8_t> buf(len);
  std::uint64_t next_free = 0;
  for (std::uint64_t offset : candidates) {
    if (auto c = cancelled(control); !c) return std::unexpected(c.error());
    if (!out.empty() && offset < next_free) continue;
    auto n = acquisition_read(reader, offset, buf, control);
    // A bad spot costs one sample and the next candidate is tried, but a fatal error means the
    // source itself is gone, so trying on would be pointless.
    if (!n) {
      if (fatal_sample_error(n.error()))
        return fail(std::string(SOURCE_UNAVAILABLE_PREFIX) + n.error().message());
      continue;
    }
    // After a short read the rest of buf may still hold bytes of an earlier sample, so it must not
    // be hashed.
    if (*n != len) continue;
    out.push_back(Sample{offset, static_cast<std::uint32_t>(len), kld::base::sha256(buf)});
    next_free = offset + len;
  }
  if (out.size() < 2) return fail(TOO_FEW_SAMPLES_TEXT);
  return out;
}

// The cheap checks on numbers come first and the sample reads last, so wrong options are refused
// without touching the source. The finished header then has to pass validate_acquisition_header as
// well.
std::expected<Header, std::string> validate_acquisition_options(
    const zephrin::block::BlockSource& reader, const Digest32& source_key,
    const Digest32& output_id, const Digest32& map_id, std::uint64_t start, std::uint64_t length,
    const Options& options, const ScanControlPtr& control) {
  const auto& g = reader.geometry();
  const std::uint32_t logical = g.logical_sector_size;
  // Must precede the checks below, which divide by logical; it rules out zero.
  if (logical != 512 && logical != 4096) return fail(INVALID_OPTIONS_TEXT);
  if (options.block_bytes < logical || options.block_bytes > MAX_MAP_BLOCK_BYTES ||
      options.block_bytes % logical != 0 || options.sector_attempts < 1 ||
      options.sector_attempts > 3 || options.retry_bytes > MAX_RETRY_BYTES ||
      options.max_seconds < 1 || options.max_seconds > MAX_RUN_SECONDS)
    return fail(INVALID_OPTIONS_TEXT);
  Header h;
  h.version = 1;
  h.source_key = source_key;
  h.source_size = reader.len();
  h.logical = logical;
  h.physical = g.physical_sector_size;
  // A reported alignment of 0 is stored as no value. verify_acquisition_source_samples maps it the
  // same way, and the two must agree or an unchanged source would be refused.
  h.alignment = g.alignment == 0 ? std::nullopt : std::optional<std::uint32_t>(g.alignment);
  h.start = start;
  h.length = length;
  h.output_id = output_id;
  h.map_id = map_id;
  h.options = options;
  const auto end = kld::base::checked_add(start, length);
  // Rounds up without adding to length, which could overflow: 10 MiB plus 512 bytes in blocks of 1
  // MiB make 10 + 1 = 11 blocks.
  const std::uint64_t blocks = length / options.block_bytes + (length % options.block_bytes != 0);
  // The test of end stands before its use: it is empty when start + length overflows.
  if (length == 0 || start % logical != 0 || length % logical != 0 || !end ||
      *end > h.source_size || blocks > MAX_MAP_COPY_BLOCKS)
    return fail(RANGE_TEXT);
  auto samples = select_identity_samples(reader, control);
  if (!samples) return std::unexpected(samples.error());
  h.samples = std::move(*samples);
  if (auto v = validate_acquisition_header(h); !v) return std::unexpected(v.error());
  return h;
}

std::expected<void, std::string> verify_acquisition_source_samples(
    const zephrin::block::BlockSource& reader, const Digest32& source_key, const Header& header,
    const ScanControlPtr& control) {
  const auto& g = reader.geometry();
  const std::optional<std::uint32_t> alignment =
      g.alignment == 0 ? std::nullopt : std::optional<std::uint32_t>(g.alignment);
  // Size, geometry and key cost no read, so they are compared before the samples.
  if (reader.len() != header.source_size || g.logical_sector_size != header.logical ||
      g.physical_sector_size != header.physical || alignment != header.alignment ||
      source_key != header.source_key)
    return fail(SOURCE_IDENTITY_CHANGED_TEXT);
  std::vector<std::uint8_t> buf;
  for (const Sample& sample : header.samples) {
    if (auto c = cancelled(control); !c) return std::unexpected(c.error());
    buf.resize(sample.len);
    auto n = acquisition_read(reader, sample.offset, buf, control);
    // Here a failed read ends the check, unlike in select_identity_samples: each stored sample was
    // readable when it was taken, and skipping one would weaken the match.
    if (!n) return fail(n.error().message());
    if (*n != sample.len || kld::base::sha256(buf) != sample.digest)
      return fail(SOURCE_SAMPLES_CHANGED_TEXT);
  }
  return {};
}

}  // namespace kld::engine
