/*
 * Streams one recovered file into a staged partial while hashing it, reads the partial back from
 * disk and compares the two digests, then either publishes it under a final name or leaves it as a
 * partial. Control runs through write_recovered_file: the existing-file policy and the duplicate
 * search can end an item before anything is staged, and from staging on this code does not itself
 * remove a partial. A failed copy, a digest mismatch and uncertain content come back as outcomes
 * with `written` false, while other failures come back as error texts. The small functions at the
 * end detect a full destination and add outcomes up into a summary.
 */
#include "engine/output/recovered_file_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "base/digest.h"
#include "base/hex.h"
#include "engine/output/destination_fences.h"
#include "engine/output/staged_output.h"
#include "engine/paths/path_join.h"
#include "engine/sources/same_path.h"
#include "engine/store/candidate_row.h"
#include "platform/unique_fd.h"

namespace kld::engine {

namespace {

using kld::platform::IoError;
using kld::platform::UniqueFd;
using zephrin::fs::ValidationStatus;

// One text covers several causes, because when the verdict is chosen only the absence of the
// collected bytes is known, not the reason for it.
constexpr std::string_view RAW_UNAVAILABLE_NOTE =
    "Decoder unavailable, input exceeds 256 MiB or memory limit reached";

std::string file_name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/out/a.txt" gives "/out", "a.txt" gives "." and "/a.txt" gives "/"; without the special case
// for position 0 the root would become an empty path.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The risk text also appears when `risk` is false but the probe did not check the layout, as with
// an unverified result.
std::string retained_raw_note(const RawDecode& v, bool risk) {
  std::string note = fmt::format("; {} \u2014 {}", v.status, v.note);
  if (risk || !v.layout_checked) note += "; layout/read risk remains";
  return note;
}

std::string written_raw_note(const RawDecode& v) {
  return fmt::format("; {} ({} x {}). Original length/identity not established.", v.status, v.width,
                     v.height);
}

// Without an error, `copied` equals the size asked for and the data has been flushed. With one,
// the digest covers only the chunks written whole, and the caller does not use it.
struct CopyResult {
  std::uint64_t copied = 0;
  kld::base::Sha256Digest digest{};
  std::optional<std::string> error;
};

// Exactly `size` bytes from the stream into the partial, each chunk written
// whole and hashed, then flushed. The handle is closed whatever happens.
CopyResult copy_and_hash(zephrin::fs::ByteStream& stream, UniqueFd handle, std::uint64_t size,
                         std::vector<std::uint8_t>& buf) {
  CopyResult out;
  kld::base::Sha256 h;
  // A size of 0 skips the loop but still reaches the flush, and yields the digest of no bytes.
  while (out.copied < size && !out.error) {
    // The minimum is taken in 64 bits before narrowing, so a large remainder is not cut off. With
    // a 1000-byte buffer and 2500 bytes to copy, full reads ask for 1000, 1000 and 500.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - out.copied));
    auto got = stream.read(std::span<std::uint8_t>(buf.data(), want));
    if (!got) {
      out.error = got.error().message();
      break;
    }
    // A stream that ends before `size` must stop here, since `copied` would no longer grow and the
    // loop would not end.
    if (*got == 0) {
      out.error = fmt::format("Short read: {}/{} bytes", out.copied, size);
      break;
    }
    std::size_t done = 0;
    // write() may accept only part of a chunk, so the rest is offered again from `done`.
    while (done < *got) {
      const ssize_t n = ::write(handle.get(), buf.data() + done, *got - done);
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 sets no errno, so EIO stands in for it instead of a stale code.
      if (n <= 0) {
        out.error = IoError::from_errno(n < 0 ? errno : EIO).with_code();
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (out.error) break;
    // Hashing follows the complete write, which keeps `copied` and the digest in step. After a
    // failed write the partial can hold some bytes of a chunk that neither of them counts.
    h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(*got)));
    out.copied += *got;
  }
  // Errors that the system delayed while caching the writes can surface here. The flush is left
  // out after an earlier error, so that the first cause is the one reported.
  if (!out.error && ::fsync(handle.get()) != 0) out.error = IoError::from_errno(errno).with_code();
  out.digest = h.finish();
  return out;
}

bool is_carved(const zephrin::fs::RecoveryCandidate& c) {
  return std::holds_alternative<zephrin::fs::CarvedObject>(c.filesystem_object);
}

bool retained_label(std::string_view status) {
  return status == "Partial" || status == "At risk" || status == "Unavailable";
}

}  // namespace

// `duplicate` hangs on the exact wording of `kind`: changing that text at the caller alone would
// silently stop duplicates from being counted.
RecoveryOutcome skipped_outcome(std::string_view kind, const std::string& path) {
  RecoveryOutcome o;
  o.message = fmt::format("{}: {}", kind, path);
  o.skipped_existing = true;
  o.duplicate = kind == "Skipped identical SHA-256";
  o.path = path;
  return o;
}

RecoveryOutcome partial_outcome(const std::string& partial, const std::string& requested,
                                std::optional<RawDecode> verdict, std::string message) {
  RecoveryOutcome o;
  o.message = std::move(message);
  o.raw = std::move(verdict);
  // The partial is compared with the requested name plus ".partial": for a requested "/out/a.txt",
  // "/out/a.txt.partial" is not renamed, but "/out/a_1.txt.partial" is.
  o.renamed =
      !same_path(partial, join_path(folder_of(requested), file_name_of(requested) + ".partial"));
  o.path = partial;
  return o;
}

RecoveryOutcome written_outcome(const std::string& final_path, const std::string& requested,
                                bool overwritten, std::optional<RawDecode> verdict,
                                std::string message) {
  RecoveryOutcome o;
  o.message = std::move(message);
  o.raw = std::move(verdict);
  o.written = true;
  o.overwritten = overwritten;
  o.renamed = !same_path(final_path, requested);
  o.path = final_path;
  return o;
}

bool read_layout_risk(const zephrin::fs::RecoveryCandidate& stored,
                      const zephrin::fs::RecoveryCandidate& refreshed) {
  const auto& e = refreshed.evidence.extents;
  // Unreadable bytes count whether they were recorded in the stored candidate or found on the
  // refresh; the remaining checks use the refreshed evidence alone.
  if (stored.evidence.extents.unreadable_bytes != 0 || e.unreadable_bytes != 0) return true;
  if (e.sparse || e.heuristic || e.stale || e.encrypted || e.unsupported_encoding ||
      e.lznt1_read_error)
    return true;
  // Compression by itself is no risk. It becomes one when no LZNT1 layout is known, or when the
  // file is deleted and some of its clusters are counted as allocated.
  if (e.compressed && (!e.lznt1_layout || (refreshed.deleted &&
                                           refreshed.evidence.allocation.clusters_allocated != 0)))
    return true;
  // Carved objects are exempt from the completeness rule here, though replacement_verified still
  // demands it of them.
  if (!is_carved(refreshed) && !e.complete) return true;
  // A missing validation is not a risk, and neither is a MostlyValid one; replacing an existing
  // file asks for more.
  const auto& v = refreshed.evidence.content.validation;
  return v && (v->status == ValidationStatus::Damaged || v->status == ValidationStatus::Invalid);
}

namespace {

// Whether an overwrite may replace the existing file: only a non-RAW output
// with positive structure verification does; any other keeps both.
bool replacement_verified(const zephrin::fs::RecoveryCandidate& refreshed, bool risk) {
  const auto& v = refreshed.evidence.content.validation;
  return !risk && refreshed.evidence.extents.complete && v && v->status == ValidationStatus::Valid;
}

}  // namespace

std::expected<RecoveryOutcome, std::string> write_recovered_file(
    const kld::store::CandidateEntry& row, const std::string& destination, bool preserve,
    bool allow_same_disk, ExistingFilePolicy policy, const AskExistingFile& ask,
    const RecoveryContext& context) {
  const OutputSource& source = context.source;
  // The check is repeated before staging, after the read-back and before publishing, because the
  // duplicate search, the copy and the probe in between can take long and an earlier answer may no
  // longer hold.
  auto fence = [&](const std::string& folder) {
    return require_destination_allowed(source, folder, allow_same_disk);
  };
  if (auto f = fence(destination); !f) return std::unexpected(f.error());
  auto folder = prepare_output_directory(row, destination, preserve, allow_same_disk, source);
  if (!folder) return std::unexpected(folder.error());
  const std::string name = safe_output_name(row.row.name);
  const std::string target = join_path(*folder, name);
  if (auto a = source.aliasing(target); !a) return std::unexpected(a.error());
  // From here on `*resolved` counts, not `policy`: for Ask it holds the answer given.
  auto resolved = resolve_existing_policy(*folder, name, policy, ask);
  if (!resolved) return std::unexpected(resolved.error());
  auto skip = skip_existing_target(*folder, name, *resolved);
  if (!skip) return std::unexpected(skip.error());
  if (*skip) return skipped_outcome("Skipped existing path", target);

  auto content = kld::store::check_recovery_content(row, context.gate);
  if (!content) return std::unexpected(content.error().message());
  // The reference points into `content`, which therefore has to outlive the duplicate search and
  // the copy.
  zephrin::fs::ByteStream& stream = *content->stream;
  // The length is found by seeking to the end, so the stream must be rewound before anything reads
  // it.
  auto length = stream.seek(zephrin::fs::SeekFrom::end(0));
  if (!length) return std::unexpected(length.error().message());
  if (auto r = stream.rewind(); !r) return std::unexpected(r.error().message());
  const std::uint64_t size = *length;

  const zephrin::fs::RecoveryCandidate& refreshed = content->candidate;
  const bool risk = read_layout_risk(row.candidate, refreshed);
  const bool raw_name = is_raw_extension(name);
  // An overwrite that keeps both (no positive verification) would only add
  // another copy of bytes already in the folder: like the smart policy, it
  // skips the output as an identical duplicate instead.
  const bool keeps_both = *resolved == ExistingFilePolicy::Overwrite && !raw_name &&
                          !replacement_verified(refreshed, risk);
  if (*resolved == ExistingFilePolicy::Smart || keeps_both) {
    auto found = find_identical_existing(*folder, name, size, source, stream);
    if (!found) return std::unexpected(found.error());
    if (found->path) {
      RecoveryOutcome o = skipped_outcome("Skipped identical SHA-256", *found->path);
      return o;
    }
    // A search that read the stream leaves it advanced; copying from there would end as a short
    // read.
    if (found->stream_read) {
      if (auto r = stream.rewind(); !r) return std::unexpected(r.error().message());
    }
  }

  if (auto f = fence(*folder); !f) return std::unexpected(f.error());
  auto staged = stage_partial_output(*folder, name, *resolved, source);
  if (!staged) return std::unexpected(staged.error());

  std::vector<std::uint8_t> buf(OUTPUT_BUFFER_BYTES, 0);
  // The handle moves into the copy and is closed with it, before the partial is opened again for
  // reading.
  CopyResult copy = copy_and_hash(stream, std::move(staged->handle), size, buf);
  if (copy.error)
    return partial_outcome(
        staged->partial_path, staged->requested_path, std::nullopt,
        fmt::format("{}: {}; retained {}", row.row.name, *copy.error, staged->partial_path));

  // The read-back goes through a new descriptor, independent of the writes.
  std::optional<std::vector<std::uint8_t>> raw_bytes;
  if (raw_name && size <= MAX_RAW_PROBE_BYTES && context.probe_available &&
      context.probe_available()) {
    try {
      // Reserving the whole size up front means the inserts below need no further allocation. If
      // memory is short, the bytes are given up and the digest check goes on without them.
      raw_bytes.emplace();
      raw_bytes->reserve(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      raw_bytes.reset();
    }
  }
  UniqueFd back(::open(staged->partial_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!back) return std::unexpected(IoError::from_errno(errno).with_code());
  kld::base::Sha256 h;
  std::uint64_t offset = 0;
  while (true) {
    const ssize_t n = ::read(back.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno).with_code());
    if (n == 0) break;
    std::span<std::uint8_t> chunk(buf.data(), static_cast<std::size_t>(n));
    // The seam runs before both the hash and the collection, so a change made there reaches the
    // digest and the probe alike.
    if (context.read_back_seam) context.read_back_seam(offset, chunk);
    h.update(chunk);
    if (raw_bytes) {
      // This bound keeps the inserts within the reserved size. Where no bytes are collected, a
      // changed length shows up as a digest mismatch instead.
      if (raw_bytes->size() + chunk.size() > size)
        return std::unexpected(std::string("Recovered output length changed"));
      raw_bytes->insert(raw_bytes->end(), chunk.begin(), chunk.end());
    }
    offset += chunk.size();
  }
  back.reset();
  if (h.finish() != copy.digest)
    return partial_outcome(staged->partial_path, staged->requested_path, std::nullopt,
                           fmt::format("Verification failed: {}", staged->partial_path));
  if (auto f = fence(*folder); !f) return std::unexpected(f.error());

  std::optional<RawDecode> verdict;
  if (raw_name) {
    if (raw_bytes && raw_bytes->size() == size)
      verdict = context.probe(std::move(*raw_bytes));
    else
      verdict = raw_unverified_result(std::string(RAW_UNAVAILABLE_NOTE));
  }
  const std::string digest_hex = kld::base::to_hex(copy.digest);

  // RAW files are judged by the probe's verdict and the read risk, not by the row's status. For
  // other files a stored "Partial" or "At risk" is final, even if the refreshed labels would be
  // better; otherwise the refreshed status decides.
  bool publish;
  if (raw_name) {
    publish = is_raw_decodable(*verdict) && !risk;
  } else if (row.row.status == "Partial" || row.row.status == "At risk") {
    publish = false;
  } else {
    publish = !retained_label(kld::store::candidate_labels(refreshed, row.label, row.base).status);
  }
  if (!publish) {
    RecoveryOutcome o = partial_outcome(
        staged->partial_path, staged->requested_path, verdict,
        fmt::format("Reconstructed {} bytes; uncertain content retained as {}{}; existing files "
                    "unchanged",
                    copy.copied, staged->partial_path,
                    raw_name ? retained_raw_note(*verdict, risk) : std::string()));
    // The digest is given for an uncertain file too: it proves that the disk holds what was read,
    // not that the content is right.
    o.sha256 = digest_hex;
    return o;
  }

  if (auto f = fence(*folder); !f) return std::unexpected(f.error());
  std::string final_path = staged->final_path;
  std::optional<ExistingFileStamp> replace = staged->existing;
  std::string replace_note;
  if (replace && !raw_name) {
    if (!replacement_verified(refreshed, risk)) {
      if (!staged->partial_path.ends_with(".partial"))
        return std::unexpected(std::string("Invalid staged filename"));
      // The 8 characters of ".partial" are dropped to get the free name already staged:
      // "a_1.txt.partial" becomes "a_1.txt". Clearing `replace` then leaves the existing file
      // alone.
      final_path = staged->partial_path.substr(0, staged->partial_path.size() - 8);
      replace.reset();
      replace_note = " \u00b7 Kept both: no positive structure verification";
    }
  }
  if (replace) replace_note = " \u00b7 Replaced existing output";
  if (auto p = publish_staged_output(staged->partial_path, final_path, replace, source); !p)
    return std::unexpected(p.error());
  RecoveryOutcome o = written_outcome(
      final_path, staged->requested_path, replace.has_value(), verdict,
      fmt::format("{} \u00b7 {} bytes written and SHA-256 verified{}{}", final_path, copy.copied,
                  replace_note, raw_name ? written_raw_note(*verdict) : std::string()));
  o.sha256 = digest_hex;
  return o;
}

// A folder that cannot be queried counts as not full, which leaves it to the write itself to
// report the trouble. Running out of file entries is enough: 1000 entries with 0 available is
// full, however many blocks are free.
bool destination_full(const std::string& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return false;
  // A file system that does not count its file entries reports 0 of 0.
  return vfs.f_bavail == 0 || (vfs.f_files != 0 && vfs.f_favail == 0);
}

std::string not_attempted_message(std::uint64_t count) {
  // Whole sentences, so that each can be translated as it stands.
  return count == 1 ? fmt::format("{} item not attempted: the destination folder is full", count)
                    : fmt::format("{} items not attempted: the destination folder is full", count);
}

// An outcome falls into one of four groups: skipped, JPEG, written or partial. The renamed and
// overwritten counts come on top of the group, so the counters do not add up to the number of
// items.
void tally_raw_decode_status(RecoverySummary& s, const RecoveryOutcome& o, bool is_jpeg) {
  if (o.skipped_existing) {
    s.skipped_existing += 1;
    if (o.duplicate) s.duplicates += 1;
  } else {
    if (o.renamed) s.renamed += 1;
    if (o.overwritten) s.overwritten += 1;
    if (is_jpeg) {
      s.jpeg_written += 1;
    } else if (o.written) {
      s.written += 1;
      if (o.raw && is_raw_decoded(*o.raw)) s.raw_decodable += 1;
    } else {
      s.partial += 1;
      if (o.raw) {
        // Any other verdict on a partial is uncertain, including "RAW Decodable" when the read
        // risk kept the file from being published.
        if (o.raw->status == kld::raw_probe::STATUS_FAILED)
          s.raw_decode_failed += 1;
        else
          s.raw_uncertain += 1;
      }
    }
  }
  // Only the messages are capped; the counters go on.
  if (s.messages.size() < MAX_SUMMARY_MESSAGES) s.messages.push_back(o.message);
}

}  // namespace kld::engine
