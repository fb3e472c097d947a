/*
 * Writes one image derived from a candidate row, either the JPEG embedded in a RAW file or a PNG
 * salvaged from a damaged JPEG. Both public writers settle the target first: fences, folder, name,
 * aliasing and existing-file policy. Only then do they produce the image in memory, so a skip by
 * name costs no extraction or encoding. The bytes then go through write_generated_output, which
 * stages a partial, flushes it, reads it back and publishes it. The resolved policy travels in
 * DerivedTarget, so the user is not asked again at the write.
 */
#include "engine/output/derived_output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/digest.h"
#include "base/hex.h"
#include "engine/output/destination_fences.h"
#include "engine/output/staged_output.h"
#include "engine/paths/path_join.h"
#include "engine/preview/embedded_jpeg.h"
#include "engine/preview/image_encoder.h"
#include "engine/preview/jpeg_salvage.h"
#include "engine/store/candidate_row.h"
#include "platform/file_status.h"
#include "platform/held_directory.h"

namespace kld::engine {
namespace {

using kld::platform::IoError;

// The last component's stem: before the last "."; the whole name without a
// "." or when the only "." is its first character.
std::string_view stem_of(std::string_view file_name) {
  // Both separators count, since a row's name may carry either: "dir/sub\a.b.nef" is reduced to
  // "a.b.nef", whose last dot then gives "a.b".
  if (const auto slash = file_name.find_last_of("/\\"); slash != std::string_view::npos)
    file_name.remove_prefix(slash + 1);
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

// At most `limit` bytes of UTF-8 text, ending on a character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the cut
  // lies inside a character and moves back. With four-byte characters and a limit of 6, end goes
  // 6, 5, 4 and stops at a lead byte, leaving one whole character.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string write_failed(const std::string& why) {
  return fmt::format("Generated image write failed: {}; partial retained", why);
}
// Used for a wrong size as well as a wrong digest.
constexpr const char* VERIFY_FAILED = "Generated image verification failed; partial retained";

// Steps shared by both outputs up to the name and the resolved policy: the
// fences, the output folder, the aliasing check and the existing-file rule.
struct DerivedTarget {
  std::string folder;
  std::string name;
  ExistingFilePolicy policy = ExistingFilePolicy::Smart;
  // Set when the policy leaves the existing file alone; the caller returns it before making any
  // image.
  std::optional<RecoveryOutcome> skipped;
};

std::expected<DerivedTarget, std::string> derived_target(
    const kld::store::CandidateEntry& row, const std::string& destination, bool preserve,
    bool allow_same_disk, ExistingFilePolicy policy, const AskExistingFile& ask,
    const OutputSource& source, std::string_view suffix) {
  // prepare_output_directory checks the fences only while it walks folder names. For a plain file
  // written without preserved folders it has none, so this call is what guards the destination
  // itself.
  if (auto f = require_destination_allowed(source, destination, allow_same_disk); !f)
    return std::unexpected(f.error());
  auto folder = prepare_output_directory(row, destination, preserve, allow_same_disk, source);
  if (!folder) return std::unexpected(folder.error());
  DerivedTarget t;
  t.folder = *folder;
  t.name = derived_output_name(row.row.name, suffix);
  const std::string target = join_path(t.folder, t.name);
  // Checked before the policy is resolved, so that nobody is asked about replacing a path the
  // source's aliasing check rejects.
  if (auto a = source.aliasing(target); !a) return std::unexpected(a.error());
  auto resolved = resolve_existing_policy(t.folder, t.name, policy, ask);
  if (!resolved) return std::unexpected(resolved.error());
  // From here on the resolved policy is the one that counts; write_generated_output takes no ask
  // callback and could not resolve it.
  t.policy = *resolved;
  auto skip = skip_existing_target(t.folder, t.name, t.policy);
  if (!skip) return std::unexpected(skip.error());
  if (*skip) t.skipped = skipped_outcome("Skipped existing path", target);
  return t;
}

}  // namespace

// The stem is limited twice: first to 110 characters, then to the bytes left beside the suffix.
// Both suffixes in the header are 12 bytes, so with the dot they take 13 from MAX_SAFE_NAME_BYTES.
// The subtraction is unsigned, so a suffix must be shorter than that maximum.
std::string derived_output_name(std::string_view file_name, std::string_view suffix) {
  std::string stem = sanitize_file_name(stem_of(file_name), DERIVED_STEM_CHARS);
  // 110 characters can be 440 bytes: the stem gives way, never the suffix.
  const std::size_t room = MAX_SAFE_NAME_BYTES - suffix.size() - 1;
  stem = std::string(cut_utf8(stem, room));
  return safe_output_name(fmt::format("{}.{}", stem, suffix));
}

// One digest of the bytes in memory serves three purposes: finding an identical existing file,
// verifying what was read back, and the sha256 reported in the outcome. Errors returned after
// staging leave the partial where it is.
std::expected<RecoveryOutcome, std::string> write_generated_output(
    const OutputSource& source, const std::string& folder, std::string_view name,
    std::span<const std::uint8_t> bytes, ExistingFilePolicy policy, bool allow_same_disk,
    std::string_view note) {
  const kld::base::Sha256Digest digest = kld::base::sha256(bytes);
  if (policy == ExistingFilePolicy::Smart) {
    auto found = find_identical_existing(folder, name, bytes.size(), source, digest);
    if (!found) return std::unexpected(found.error());
    if (*found) return skipped_outcome("Skipped identical SHA-256", **found);
  }
  // Extraction or encoding may have run since derived_target checked the fences, so the disks are
  // checked again before anything is created, and once more before publishing.
  if (auto f = require_destination_allowed(source, folder, allow_same_disk); !f)
    return std::unexpected(f.error());
  auto staged = stage_partial_output(folder, name, policy, source);
  if (!staged) return std::unexpected(staged.error());

  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from done. An interrupted call is
  // retried with done unchanged; a return of 0 sets no errno and is reported as EIO instead of
  // looping forever.
  while (done < bytes.size()) {
    const ssize_t n = ::write(staged->handle.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return std::unexpected(write_failed(IoError::from_errno(n < 0 ? errno : EIO).with_code()));
    done += static_cast<std::size_t>(n);
  }
  // Flushing here brings out write errors the kernel had deferred, while the output still has only
  // its partial name.
  if (::fsync(staged->handle.get()) != 0)
    return std::unexpected(write_failed(IoError::from_errno(errno).with_code()));
  staged->handle.reset();

  {
    // Opened anew by path, without following a link, so the check covers the file that name leads
    // to and not merely the descriptor just written.
    auto file = kld::platform::open_regular_file(staged->partial_path, /*follow=*/false);
    if (!file) return std::unexpected(file.error().io.with_code());
    auto status = kld::platform::status_of_fd(file->fd());
    if (!status) return std::unexpected(status.error().with_code());
    // The size has to be compared as well: the hash covers only the first bytes.size() bytes, so a
    // longer file with the same beginning would match.
    if (status->size != bytes.size()) return std::unexpected(VERIFY_FAILED);
    auto back = hash_file_prefix(*file, bytes.size());
    if (!back) return std::unexpected(back.error());
    if (*back != digest) return std::unexpected(VERIFY_FAILED);
  }
  if (auto f = require_destination_allowed(source, folder, allow_same_disk); !f)
    return std::unexpected(f.error());
  // A derived image has no structure check: an overwrite replaces directly.
  if (auto p =
          publish_staged_output(staged->partial_path, staged->final_path, staged->existing, source);
      !p)
    return std::unexpected(p.error());
  // staged->existing holds a value only when publishing replaced a file; it decides both the
  // outcome's flag and the ending of the message.
  const bool replaced = staged->existing.has_value();
  RecoveryOutcome out =
      written_outcome(staged->final_path, staged->requested_path, replaced, std::nullopt,
                      fmt::format("{}: {}{}", note, staged->final_path,
                                  replaced ? " \u00b7 Replaced existing output" : ""));
  out.sha256 = kld::base::to_hex(digest);
  return out;
}

std::expected<RecoveryOutcome, std::string> write_embedded_jpeg(
    const kld::store::CandidateEntry& row, const std::string& destination, bool preserve,
    bool allow_same_disk, ExistingFilePolicy policy, const AskExistingFile& ask,
    const RecoveryContext& context) {
  auto target = derived_target(row, destination, preserve, allow_same_disk, policy, ask,
                               context.source, EMBEDDED_JPEG_SUFFIX);
  if (!target) return std::unexpected(target.error());
  if (target->skipped) return std::move(*target->skipped);
  // Reached only when no skip applies. Under Smart the extraction is needed even if the name
  // exists, because identity is judged by the bytes.
  auto jpeg = extract_embedded_raw_jpeg(row, context.gate);
  if (!jpeg) return std::unexpected(jpeg.error());
  const std::string note = fmt::format(
      "Embedded JPEG ({} x {}, {} bytes at logical offset {}; original JPEG bytes, not original "
      "RAW)",
      jpeg->width, jpeg->height, jpeg->bytes.size(), jpeg->offset);
  return write_generated_output(context.source, target->folder, target->name, jpeg->bytes,
                                target->policy, allow_same_disk, note);
}

std::expected<std::string, std::string> write_salvaged_image(const kld::store::CandidateEntry& row,
                                                             const std::string& destination,
                                                             bool preserve, bool allow_same_disk,
                                                             ExistingFilePolicy policy,
                                                             const AskExistingFile& ask,
                                                             const RecoveryContext& context) {
  if (kld::store::is_journal_only(row.row)) return std::unexpected(JOURNAL_ONLY_RECOVERY);
  // prepare_output_directory compares resolved paths with the destination by prefix. A destination
  // reached through a link would fail that test for its own subfolders, so it is made canonical
  // first.
  auto canonical = resolved_path(destination);
  if (!canonical) return std::unexpected(canonical.error());
  auto target = derived_target(row, *canonical, preserve, allow_same_disk, policy, ask,
                               context.source, SALVAGED_PNG_SUFFIX);
  if (!target) return std::unexpected(target.error());
  // Callers get only the message, so a skip and a written file both come back as success and
  // differ in their text.
  if (target->skipped) return std::move(target->skipped->message);
  auto salvaged = salvage_jpeg_bytes(row, context.gate);
  if (!salvaged) return std::unexpected(salvaged.error());
  std::vector<std::uint8_t> png;
  if (auto encoded = encode_preview_image(salvaged->image, png); !encoded)
    return std::unexpected(encoded.error().message());
  const std::string note =
      fmt::format("Derived PNG saved ({} x {}). {}. Not the original file", salvaged->image.width,
                  salvaged->image.height, salvaged->note);
  auto outcome = write_generated_output(context.source, target->folder, target->name, png,
                                        target->policy, allow_same_disk, note);
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(outcome->message);
}

}  // namespace kld::engine
