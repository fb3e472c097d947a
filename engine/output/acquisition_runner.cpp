/*
 * Copies a source into an image file while recording in a map file what was rescued, what is
 * pending and what is bad. run_acquisition checks and holds the disks, then hands over to a new
 * run, which creates both files, or to a resume, which proves that the existing files and the
 * source still belong together. Both end in acquisition_pass, which reads one piece per turn and
 * appends a checkpoint for it before taking the next. The map held in memory carries the state
 * between turns, and the one on disk carries it between runs. The worker wraps all this in a
 * thread and turns progress and results into statuses.
 */
#include "engine/output/acquisition_runner.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "base/checked.h"
#include "base/digest.h"
#include "engine/output/acquisition_image_writer.h"
#include "engine/output/acquisition_map_reader.h"
#include "engine/output/acquisition_read.h"
#include "engine/output_paths/output_disk.h"
#include "engine/sources/continue_check.h"
#include "engine/sources/disk_reservation.h"
#include "engine/sources/interactive_scope.h"
#include "engine/sources/source_guard.h"
#include "platform/file.h"
#include "platform/memory_status.h"

namespace kld::engine {

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
std::unexpected<std::string> fail(const T& text) {
  return std::unexpected(std::string(text));
}

std::string os_text(int code) { return std::strerror(code); }

// Counters stay at the largest value instead of wrapping, so a huge total cannot turn into a small
// one.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return kld::base::checked_add(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
}

// The clock comes from the environment, and a time before the start counts as 0 instead of
// becoming a huge unsigned number.
std::uint64_t elapsed_ms(const AcquisitionEnvironment& env, Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(env.now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool memory_low(const AcquisitionEnvironment& env) {
  return env.memory_low ? env.memory_low() : kld::platform::check_memory_reserve();
}

// Cancelled, or told to stop; a spent interactive budget stops the run too.
bool run_stopped(const ScanControl& control) {
  // The pause loop also ends when a paused run is stopped, which the last line then reports.
  // Inside a live interactive scope a pause is not waited for.
  switch (interactive_budget_state()) {
    case InteractiveState::Ended:
      return true;
    case InteractiveState::NoScope:
      while (control.state() == RunState::Paused) std::this_thread::sleep_for(PAUSE_POLL);
      break;
    case InteractiveState::Live:
      break;
  }
  return control.is_stopped();
}

// The failed part's next retry read: half its whole sectors, one at least.
std::uint32_t retry_unit_of(std::uint64_t failed, std::uint32_t logical) {
  // With 512-byte sectors, 4096 failed bytes are 8 sectors and give 4, or 2048 bytes; 1536 bytes
  // are 3 sectors and give 1, or 512 bytes.
  if (failed <= logical) return logical;
  return static_cast<std::uint32_t>(logical * ((failed / logical) / 2));
}

// "/a/disk.img" gives "/a", "/disk.img" gives "/" and a bare "disk.img" gives ".".
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A read-only descriptor of the very file behind `fd`, for the readers that
// take one; it takes no lock of its own.
std::expected<kld::platform::ReadOnlyFile, std::string> reopen_read_only(int fd) {
  // Opening through /proc gives the reader a file position of its own, so reading the map does not
  // move the position at which records are appended.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // The magic link leads to the open file itself, never to a name.
  const int ro = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC);
  if (ro < 0) return fail(os_text(errno));
  return kld::platform::ReadOnlyFile::adopt(ro);
}

std::expected<void, std::string> flush(int fd) {
  if (::fsync(fd) != 0) return fail(os_text(errno));
  return {};
}

// Holds references only, so the request, the control, the environment and both disk sets must
// outlive it. The environment's topology pointer is dereferenced without a test and must be set.
struct RunContext {
  const AcquisitionRequest& request;
  const ScanControlPtr& control;
  const AcquisitionEnvironment& env;
  const DiskSet& source_disks;
  const DiskSet& destination_disks;
  const kld::platform::DiskTopology& topology() const { return *env.topology; }
};

// The fence keeps references to the source and the output, so both must stay in place until the
// pass that uses it has returned. Calling it checks again that source, output and disks are still
// those the run started with.
MapFence fence_of(const RunContext& ctx, const ResolvedAcquisitionSource& source,
                  const AcquisitionOutput& output) {
  return [&ctx, &source, &output] {
    return check_acquisition_fence(source, ctx.request.source, ctx.source_disks, output,
                                   ctx.destination_disks, ctx.topology());
  };
}

std::expected<void, std::string> require_space(
    std::uint64_t needed, const AcquisitionOutput& output, std::string_view short_text,
    const std::function<std::expected<std::uint64_t, std::string>(const AcquisitionOutput&)>&
        free_space) {
  // Room for the map is added to the image bytes. Free space exactly equal to the sum is enough,
  // and a sum that overflows is refused instead of wrapping to a small need.
  const auto with_map = kld::base::checked_add(needed, MAP_SPACE_RESERVE);
  if (!with_map) return fail(CAPACITY_OVERFLOW_TEXT);
  auto free_bytes = free_space ? free_space(output) : check_destination_capacity(output);
  if (!free_bytes) return std::unexpected(free_bytes.error());
  if (*free_bytes < *with_map) return fail(short_text);
  return {};
}

// The first steps of both sequences: the name, the two disk sets apart,
// the destination folder as recorded.
std::expected<AcquisitionOutput, std::string> checked_output(const RunContext& ctx) {
  auto output = validate_acquisition_filename(ctx.request.destination, ctx.control, ctx.topology());
  if (!output) return std::unexpected(output.error());
  const DiskSet& destination = ctx.destination_disks;
  // An empty set cannot show that the two sides are apart, so it is refused just like a shared
  // disk.
  if (ctx.source_disks.empty() || destination.empty() ||
      std::any_of(ctx.source_disks.begin(), ctx.source_disks.end(), [&](std::uint32_t d) {
        return std::find(destination.begin(), destination.end(), d) != destination.end();
      }))
    return fail(DIFFERENT_DISK_TEXT);
  if (auto v = verify_acquisition_destination(*output, destination, ctx.topology()); !v)
    return std::unexpected(v.error());
  return output;
}

// Everything that can refuse the run without touching the destination comes first: name, disks,
// source, options, space and fence. Only then are the map and the image created, so these refusals
// leave no files behind.
std::expected<AcquisitionRunResult, std::string> new_run(const RunContext& ctx) {
  const auto& topo = ctx.topology();
  auto output = checked_output(ctx);
  if (!output) return std::unexpected(output.error());
  if (auto r = refuse_existing_acquisition(*output); !r) return std::unexpected(r.error());
  auto source = resolve_acquisition_source(ctx.request.source, ctx.source_disks, ctx.control, topo);
  if (!source) return std::unexpected(source.error());
  // The wrapper goes on before the length is read, so the header and the copy both see the wrapped
  // source.
  if (ctx.env.wrap_source) source->reader = ctx.env.wrap_source(std::move(source->reader));
  const std::uint64_t start = 0;
  const std::uint64_t source_len = source->reader->len();
  const std::uint64_t length = source_len > start ? source_len - start : 0;
  Options options = ctx.request.options;
  options.retry = ctx.request.retry;
  Digest32 placeholder_image, placeholder_map;
  placeholder_image.fill(0x01);
  placeholder_map.fill(0x02);
  auto header = validate_acquisition_options(*source->reader, source->source_key, placeholder_image,
                                             placeholder_map, start, length, options, ctx.control);
  if (!header) return std::unexpected(header.error());
  if (auto s = require_space(length, *output, NEW_SPACE_TEXT, ctx.env.free_space); !s)
    return std::unexpected(s.error());
  if (auto c = check_verification_cancel(*ctx.control); !c) return std::unexpected(c.error());
  const MapFence fence = fence_of(ctx, *source, *output);
  if (auto f = fence(); !f) return std::unexpected(f.error());
  // Asked a second time because resolving the source and checking space take a while, and files of
  // this name may have appeared since the first check.
  if (auto r = refuse_existing_acquisition(*output); !r) return std::unexpected(r.error());

  auto map_file = open_acquisition_file(*output, AcquisitionFileKind::Map, true, true, topo);
  if (!map_file) return std::unexpected(map_file.error());
  auto image = open_acquisition_file(*output, AcquisitionFileKind::Image, true, true, topo);
  if (!image) return std::unexpected(image.error());
  // The real identities exist only once the files do. They must be in the header before it is
  // written, since a resume compares them with the files it opens.
  header->output_id = image->identity;
  header->map_id = map_file->identity;
  // The image gets its full size before the map's header is written, so a failure to reserve space
  // ends the run before there is a map to resume from.
  if (auto r = size_new_image(image->fd.get(), length, ctx.env.allocate); !r)
    return std::unexpected(r.error());
  auto map = encode_acquisition_map_header(map_file->fd.get(), *header);
  if (!map) return std::unexpected(map.error());
  return acquisition_pass(*source->reader, image->fd.get(), map_file->fd.get(), *map, ctx.control,
                          RetryMode::AsStored, fence, ctx.env);
}

// The order matters: the map is read first, then the files, the source and the rescued bytes are
// each proven against it. Nothing is written until all of them agree.
std::expected<AcquisitionRunResult, std::string> resume_run(const RunContext& ctx) {
  const auto& topo = ctx.topology();
  auto output = checked_output(ctx);
  if (!output) return std::unexpected(output.error());
  auto map_file = open_acquisition_file(*output, AcquisitionFileKind::Map, false, true, topo);
  if (!map_file) return std::unexpected(map_file.error());
  auto image = open_acquisition_file(*output, AcquisitionFileKind::Image, false, true, topo);
  if (!image) return std::unexpected(image.error());
  auto map_reader = reopen_read_only(map_file->fd.get());
  if (!map_reader) return std::unexpected(map_reader.error());
  auto map = read_acquisition_map(
      *map_reader, ctx.control.get(),
      ctx.env.memory_low ? MemoryReserveCheck(ctx.env.memory_low) : MemoryReserveCheck([] {
        return kld::platform::check_memory_reserve();
      }));
  if (!map) return std::unexpected(map.error());
  // A map or image that was copied or replaced has another identity, even if its bytes are the
  // same.
  if (image->identity != map->header.output_id || map_file->identity != map->header.map_id)
    return fail(FILE_IDENTITY_CHANGED_TEXT);
  auto source = resolve_acquisition_source(ctx.request.source, ctx.source_disks, ctx.control, topo);
  if (!source) return std::unexpected(source.error());
  if (ctx.env.wrap_source) source->reader = ctx.env.wrap_source(std::move(source->reader));
  if (auto v = verify_acquisition_source_samples(*source->reader, source->source_key, map->header,
                                                 ctx.control);
      !v)
    return std::unexpected(v.error());
  auto image_reader = reopen_read_only(image->fd.get());
  if (!image_reader) return std::unexpected(image_reader.error());
  if (auto v = verify_rescued_image_bytes(*image_reader, *map, ctx.control.get()); !v)
    return std::unexpected(v.error());
  // Nothing is left to copy, so the run is complete without a space check and without touching the
  // map. This test also keeps the subtraction below from going under zero.
  if (map->progress.rescued >= map->progress.total)
    return AcquisitionRunResult{map->progress, AcquisitionOutcome::Complete};
  if (auto s = require_space(map->progress.total - map->progress.rescued, *output,
                             RESUME_SPACE_TEXT, ctx.env.free_space);
      !s)
    return std::unexpected(s.error());
  if (auto c = check_verification_cancel(*ctx.control); !c) return std::unexpected(c.error());
  const MapFence fence = fence_of(ctx, *source, *output);
  if (auto f = fence(); !f) return std::unexpected(f.error());
  // A record torn by a crash is cut off before the next one is appended.
  const auto file_length = map_reader->length();
  if (!file_length) return fail(file_length.error().text);
  // If the last good record ends at 900 and the file is 1000 bytes long, the last 100 are cut. The
  // cut is flushed before any new record is written behind it.
  if (*file_length > map->map_file_length) {
    if (::ftruncate(map_file->fd.get(), static_cast<off_t>(map->map_file_length)) != 0)
      return fail(os_text(errno));
    if (auto f = flush(map_file->fd.get()); !f) return std::unexpected(f.error());
  }
  // The map was read through another descriptor, so this one has to be moved to the end of the
  // last good record before the pass appends.
  if (::lseek(map_file->fd.get(), static_cast<off_t>(map->map_file_length), SEEK_SET) < 0)
    return fail(os_text(errno));
  // The request decides about retries here, not the options stored in the map, so a run made
  // without retries can be resumed with them.
  return acquisition_pass(*source->reader, image->fd.get(), map_file->fd.get(), *map, ctx.control,
                          ctx.request.retry ? RetryMode::On : RetryMode::Off, fence, ctx.env);
}

}  // namespace

// Returns 0 or an errno value instead of setting an error text, so the caller can tell an
// unsupported call from a real failure. A length beyond off_t would turn negative in the cast and
// is refused first; an interrupted call is repeated.
int reserve_image_blocks(int fd, std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return EFBIG;
  while (::fallocate(fd, 0, 0, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::expected<void, std::string> size_new_image(
    int fd, std::uint64_t length, const std::function<int(int, std::uint64_t)>& allocate) {
  // A length of 0 is refused before any file is made; kept apart all the
  // same, since the system refuses to reserve nothing.
  const int code = length == 0
                       ? EOPNOTSUPP
                       : (allocate ? allocate(fd, length) : reserve_image_blocks(fd, length));
  // Where blocks cannot be reserved, the file only gets its length and space is taken as it is
  // written. Other codes, such as ENOSPC, end the run here instead of in the middle of the copy.
  if (code == EOPNOTSUPP || code == ENOSYS) {
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return fail(os_text(errno));
  } else if (code != 0) {
    return fail(os_text(code));
  }
  return flush(fd);
}

std::string_view acquisition_outcome_word(AcquisitionOutcome outcome) {
  switch (outcome) {
    case AcquisitionOutcome::Complete:
      return "complete";
    case AcquisitionOutcome::Incomplete:
      return "incomplete";
    case AcquisitionOutcome::Cancelled:
      return "cancelled";
    case AcquisitionOutcome::SourceUnavailable:
      return "source_unavailable";
    case AcquisitionOutcome::ReadErrorLimit:
      return "read_error_limit";
    case AcquisitionOutcome::RetryBudget:
      return "retry_budget";
    case AcquisitionOutcome::TimeBudget:
      return "time_budget";
    case AcquisitionOutcome::MapLimit:
      return "map_limit";
  }
  return "unknown";
}

// Each turn picks one range, reads it, and writes its outcome as one checkpoint that moves the
// range to rescued, pending or bad. Untried ranges go before pending ones, so the easy data is
// saved before time is spent on failing sectors. Limits and stops return a result with an outcome,
// whereas a failed fence or checkpoint returns an error.
std::expected<AcquisitionRunResult, std::string> acquisition_pass(
    const zephrin::block::BlockSource& reader, int image_fd, int map_fd, AcquisitionMap& map,
    const ScanControlPtr& control, RetryMode retry_mode, const MapFence& fence,
    const AcquisitionEnvironment& env) {
  const Header& header = map.header;
  const Options& options = header.options;
  const std::uint32_t logical = header.logical;
  const Clock::time_point start = env.now();
  const CopyBuffer buffer(options.block_bytes);
  // Copy blocks go from the buffer to the device without a page-cache copy
  // where the destination takes it; the flush after them is unchanged.
  const ImageWriter image_file = ImageWriter::for_copy(image_fd);
  // The retry budget and the failure count belong to this call alone and are not taken from the
  // map, so a resume starts with a full budget.
  std::uint64_t retry_reads = 0;
  std::uint64_t retry_bytes = 0;
  std::uint32_t consecutive_failures = 0;
  const bool retry_enabled =
      retry_mode == RetryMode::On || (retry_mode == RetryMode::AsStored && options.retry);
  auto publish = [&] {
    map.progress.elapsed_ms = elapsed_ms(env, start);
    if (env.publish) env.publish(map.progress);
  };
  // Publishes once more, so the last progress an observer sees matches the result returned.
  auto finish =
      [&](AcquisitionOutcome outcome) -> std::expected<AcquisitionRunResult, std::string> {
    publish();
    return AcquisitionRunResult{map.progress, outcome};
  };

  for (;;) {
    publish();
    if (run_stopped(*control)) return finish(AcquisitionOutcome::Cancelled);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(env.now() - start).count();
    // Checked between reads only, so a read already under way can run past the limit. With a limit
    // of 60, a turn that begins at 60 seconds ends the run.
    if (seconds >= 0 && static_cast<std::uint64_t>(seconds) >= options.max_seconds)
      return finish(AcquisitionOutcome::TimeBudget);
    if (map.record_count >= MAX_MAP_RECORDS) return finish(AcquisitionOutcome::MapLimit);
    // Memory is asked for once per step of records, not on each turn; a count of 0 also passes the
    // test, so a new map is checked before its first read.
    if (map.record_count % RUN_MEMORY_CHECK_STEP == 0 && memory_low(env))
      return finish(AcquisitionOutcome::MapLimit);

    bool retry_phase = false;
    const MapRange* range = nullptr;
    if (!map.untried.empty()) {
      range = &map.ranges.at(*map.untried.begin());
    } else if (!retry_enabled) {
      // With retries off, pending ranges will not be read again in this pass, so they make the
      // result incomplete just as bad ones do.
      return finish(map.progress.bad != 0 || map.progress.pending != 0
                        ? AcquisitionOutcome::Incomplete
                        : AcquisitionOutcome::Complete);
    } else if (!map.pending.empty()) {
      range = &map.ranges.at(*map.pending.begin());
      retry_phase = true;
    } else {
      return finish(map.progress.bad != 0 ? AcquisitionOutcome::Incomplete
                                          : AcquisitionOutcome::Complete);
    }
    const MapRange current = *range;
    map.progress.phase = retry_phase ? "retry" : "copy";
    const std::uint64_t read_len = std::min<std::uint64_t>(
        retry_phase ? current.retry_unit : options.block_bytes, current.length);
    if (retry_phase) {
      // Charged before the read, so a retry that fails costs as much as one that succeeds. With a
      // budget of 4096 bytes, two reads of 2048 go through and a third ends the pass.
      const auto sum = kld::base::checked_add(retry_bytes, read_len);
      if (retry_reads >= MAX_RETRY_READS || !sum || *sum > options.retry_bytes)
        return finish(AcquisitionOutcome::RetryBudget);
      retry_bytes = *sum;
      ++retry_reads;
    }
    // Checked before each read, so a source or destination that was swapped during the run is
    // noticed before more data is mixed in.
    if (auto f = fence(); !f) return std::unexpected(f.error());
    map.progress.attempts = saturating_add(map.progress.attempts, 1);
    map.progress.read_bytes = saturating_add(map.progress.read_bytes, read_len);
    // The header's rules keep start + length within the source; checked all
    // the same, since a map is read from disk.
    const auto source_offset = kld::base::checked_add(header.start, current.start);
    if (!source_offset) return fail(INVALID_MAP_TEXT);
    const std::span<std::uint8_t> piece = buffer.bytes().first(static_cast<std::size_t>(read_len));
    auto n = acquisition_read(reader, *source_offset, piece, control);
    // Must come before the result is looked at: a read broken off by a stop returns an error that
    // would otherwise pass for a lost source. No checkpoint is written, so the range is read again
    // on a resume.
    if (control->is_stopped()) return finish(AcquisitionOutcome::Cancelled);

    std::uint64_t good = 0;
    if (n) {
      // Only whole sectors count as rescued. A read that returns 1300 bytes with 512-byte sectors
      // keeps 1024, and the other 276 are read again with the rest.
      good = *n - *n % logical;
    } else if (is_fatal_acquisition_error(n.error())) {
      // No checkpoint is written for this read, so the range keeps its state and a resume can try
      // it once the source is back.
      map.progress.read_errors = saturating_add(map.progress.read_errors, 1);
      return finish(AcquisitionOutcome::SourceUnavailable);
    }

    std::vector<MapRangeEntry> entries;
    if (good > 0) {
      MapRangeEntry rescued;
      rescued.start = current.start;
      rescued.length = good;
      rescued.state = RangeState::Rescued;
      // The digest is taken from the image bytes while they are written.
      entries.push_back(rescued);
    }
    // A short read and a failed one are handled alike: the good front is rescued and the remainder
    // becomes an entry of its own, so the two entries together cover exactly the bytes asked for.
    if (good < read_len) {
      map.progress.read_errors = saturating_add(map.progress.read_errors, 1);
      ++consecutive_failures;
      const std::uint64_t failed = read_len - good;
      // Only a retry of a single sector that returns nothing adds to the count; larger failures
      // reset it to 0 and are split further. With three sector attempts allowed, the counts 1 and
      // 2 leave the sector pending and 3 makes it bad.
      const std::uint8_t attempts = retry_phase && good == 0 && read_len == logical
                                        ? static_cast<std::uint8_t>(current.attempts + 1)
                                        : std::uint8_t{0};
      MapRangeEntry rest;
      rest.start = current.start + good;
      rest.length = failed;
      rest.attempts = attempts;
      if (attempts < options.sector_attempts) {
        rest.state = RangeState::Pending;
        rest.retry_unit = retry_unit_of(failed, logical);
      } else {
        rest.state = RangeState::Bad;
        rest.retry_unit = 0;
      }
      entries.push_back(rest);
    } else {
      consecutive_failures = 0;
    }
    std::optional<ImageBytes> bytes;
    if (good > 0) bytes = ImageBytes{current.start, piece.first(static_cast<std::size_t>(good))};
    // A failed read is recorded too, with no image bytes, so a resume knows the range was tried.
    if (auto a = append_map_checkpoint(map, entries, bytes, image_file, map_fd, fence,
                                       RescuedDigest::OfImageBytes);
        !a)
      return std::unexpected(a.error());
    // Tested after the checkpoint, so the failure that ends the run is already in the map. One
    // fully successful read resets the count.
    if (consecutive_failures > MAX_CONSECUTIVE_FAILURES)
      return finish(AcquisitionOutcome::ReadErrorLimit);
  }
}

// The disks are checked first, then held, then compared with the first answer. The two holds are
// locals and last until the run returns, which keeps both sides reserved for the whole copy.
std::expected<AcquisitionRunResult, std::string> run_acquisition(
    const AcquisitionRequest& request, const ScanControlPtr& control,
    const AcquisitionEnvironment& env) {
  const auto& topo = *env.topology;
  auto check = check_acquisition_destination_disk(request.source, request.destination,
                                                  request.resume, control, topo);
  if (!check) return std::unexpected(check.error());
  // A session that already holds the source passes its lease along, so the source check can take
  // it into account.
  const DiskReservation* held = request.session_lease ? &*request.session_lease : nullptr;
  auto source_hold =
      env.lock_folder.empty()
          ? verify_source_under_control(request.source, held, control, topo)
          : verify_source_under_control(request.source, held, control, topo, env.lock_folder);
  if (!source_hold) return std::unexpected(source_hold.error());
  auto lock = [&](const DiskSet& disks) -> std::expected<DiskReservation, std::string> {
    auto r = env.lock_folder.empty() ? lock_physical_disk(disks, nullptr)
                                     : lock_physical_disk(disks, nullptr, env.lock_folder);
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
  };
  auto destination_hold = output_folder_disk(parent_of(request.destination), lock, topo);
  if (!destination_hold) return std::unexpected(destination_hold.error());
  const auto held_source = ids_of_optional_set(*source_hold);
  const auto held_destination = ids_of_optional_set(*destination_hold);
  bool overlap = false;
  for (std::uint32_t d : held_source)
    overlap = overlap || std::find(held_destination.begin(), held_destination.end(), d) !=
                             held_destination.end();
  // The first check ran before anything was held, so a folder or source may have moved to another
  // disk in between. The held sets must equal the checked ones and share no disk.
  if (held_source != check->source_disks || held_destination != check->destination_disks || overlap)
    return fail(RESERVATION_CHANGED_TEXT);
  if (auto c = check_not_cancelled(*control); !c) return std::unexpected(c.error());
  const RunContext ctx{request, control, env, check->source_disks, check->destination_disks};
  return request.resume ? resume_run(ctx) : new_run(ctx);
}

// The thread owns its copies of the request, control, environment and sink, so the caller may drop
// its own. The sink gets running statuses during the pass and one closing status, sent after the
// control is finished.
std::jthread start_acquisition_worker(AcquisitionRequest request, ScanControlPtr control,
                                      AcquisitionEnvironment env, AcquisitionStatusSink sink) {
  return std::jthread([request = std::move(request), control = std::move(control),
                       env = std::move(env), sink = std::move(sink)]() mutable {
    ::pthread_setname_np(::pthread_self(), "kld-acquisition");
    // The caller's hook is moved aside before being replaced, so it still runs first on each
    // update; it stays alive in this frame while the run uses it.
    auto outer = env.publish;
    env.publish = [&](const AcquisitionProgress& p) {
      if (outer) outer(p);
      if (sink) sink(AcquisitionStatus{"running", p, std::nullopt, {}});
    };
    std::expected<AcquisitionRunResult, std::string> result = fail(WORKER_FAILED_TEXT);
    try {
      result = run_acquisition(request, control, env);
    } catch (...) {
      // An exception that left the thread function would end the whole program, so it becomes an
      // ordinary failure text.
      result = fail(WORKER_FAILED_TEXT);
    }
    // Read before finish(), since the control may no longer show the stop afterwards.
    const bool was_cancelled = control->is_stopped();
    control->finish();
    if (!sink) return;
    // A stop during the copy returns a result, so its state is "finished" with the outcome
    // Cancelled. The state "cancelled" is for a run that ended in an error while stopped, for
    // example during the checks before the copy.
    if (result)
      sink(AcquisitionStatus{"finished", result->progress, result->outcome, {}});
    else
      sink(AcquisitionStatus{was_cancelled ? "cancelled" : "failed", std::nullopt, std::nullopt,
                             result.error()});
  });
}

}  // namespace kld::engine
