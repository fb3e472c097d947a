/*
 * Builds the preview of one stored candidate, or an error text in its place.
 * preview_candidate_content picks the salvage or the normal route; the normal one opens the
 * content through the gate, and preview_content_stream reads a head whose first matching signature
 * decides what follows. Routes that need the whole file read on from the end of that head, so the
 * stream must stand right behind it when they start. Pictures are fitted to the preview box and
 * sent as Base64 PNG, while media files are passed on as they are.
 */
#include "engine/preview/candidate_preview.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/ascii.h"
#include "base/base64.h"
#include "engine/preview/image_decode.h"
#include "engine/preview/image_encoder.h"
#include "engine/preview/jpeg_salvage.h"
#include "engine/preview/office_preview.h"
#include "engine/preview/photo_metadata_reader.h"
#include "engine/preview/preview_bytes.h"
#include "engine/preview/resample.h"
#include "engine/preview/text_preview.h"
#include "engine/preview/tiff_jpeg_refs.h"
#include "engine/sources/interactive_scope.h"
#include "fmt/format.h"

namespace kld::engine {
namespace {

using Answer = std::expected<CandidatePreview, std::string>;

// Lets resolve_raw_photo_metadata answer nothing instead of an empty record. An optional field
// missing from this list would be lost whenever it is the only one set.
bool all_optional_absent(const PhotoMetadata& p) {
  return !p.date_source && !p.date_taken && !p.date_digitized && !p.exif_modified &&
         !p.date_offset && !p.make && !p.model && !p.lens && !p.orientation && !p.width &&
         !p.height && !p.iso && !p.aperture && !p.shutter;
}

// Metadata stored with the candidate wins; callers read it from the file's bytes only when this
// gives nothing.
std::optional<PhotoMetadata> stored_copy(const PreviewSubject& subject) {
  if (!subject.photo) return std::nullopt;
  return clone_photo_metadata(*subject.photo);
}

// The head followed by the rest of the content: exactly `length` bytes, or
// the read error's text, or `short_text`.
std::expected<std::vector<std::uint8_t>, std::string> read_whole(zephrin::fs::ByteStream& stream,
                                                                 std::vector<std::uint8_t> head,
                                                                 std::uint64_t length,
                                                                 const char* short_text) {
  // Read in place after the head: a 64 MiB file is held once.
  std::size_t filled = head.size();
  // The stream must stand right after the head, as reading goes on from there into the space this
  // adds.
  head.resize(static_cast<std::size_t>(length));
  while (filled < head.size()) {
    auto got = stream.read(std::span<std::uint8_t>(head).subspan(filled));
    if (!got) return std::unexpected(got.error().message());
    // A read of zero bytes before the buffer is full means the content is shorter than its stated
    // length; a partly filled buffer is never returned.
    if (*got == 0) return std::unexpected(short_text);
    filled += static_cast<std::size_t>(*got);
  }
  return head;
}

// Asks for huge pages over the 2 MiB-aligned interior of a fresh buffer not
// yet written: the tens of thousands of small-page faults of an 89 MB text
// cost about as much as the encoding. Only a hint; its answer is not needed.
void ask_huge_pages(char* begin, std::size_t size) {
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  // Rounds the start up and the end down to whole pages: a 5 MiB buffer starting at address 3 MiB
  // gives the range from 4 to 8 MiB. A buffer holding no whole page is left alone.
  const auto first = (reinterpret_cast<std::uintptr_t>(begin) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(begin) + size) & ~(HUGE_PAGE - 1);
  if (last > first)
    ::madvise(reinterpret_cast<void*>(first), static_cast<std::size_t>(last - first),
              MADV_HUGEPAGE);
}

// Bytes read per step of a whole media file's Base64: whole 3-byte groups,
// so only the last step pads.
constexpr std::size_t BASE64_STEP_BYTES = std::size_t{3} << 18;

// A whole media file passed on as Base64, encoded as it is read: one reused
// buffer of a step's bytes, each filled piece written into the text at once,
// so the file itself is never held. The text is the answer only once every
// byte has been read: a read error or a short total after some of it was
// written still ends in that error, and the text is dropped.
std::expected<std::string, std::string> read_whole_base64(zephrin::fs::ByteStream& stream,
                                                          std::span<const std::uint8_t> head,
                                                          std::uint64_t length,
                                                          const char* short_text) {
  const auto size = static_cast<std::size_t>(length);
  const std::span<const std::uint8_t> first = head.first(std::min(head.size(), size));
  std::vector<std::uint8_t> buffer(std::min(size, BASE64_STEP_BYTES));
  // The callback below can only return a length, so a failure is carried out through this variable
  // and turned into the error afterwards.
  std::optional<std::string> failed;
  std::string text;
  const std::size_t text_length = base::base64_length(size);
  text.resize_and_overwrite(text_length, [&](char* out, std::size_t) {
    ask_huge_pages(out, text_length);
    std::size_t done = 0;  // bytes encoded
    std::size_t held = first.size();
    // The head takes the first places of the first step, so it must not be longer than the buffer,
    // and the stream must stand right behind it.
    std::copy(first.begin(), first.end(), buffer.begin());
    while (done < size) {
      const std::size_t want = std::min(buffer.size(), size - done);
      while (held < want) {
        auto got = stream.read(std::span<std::uint8_t>(buffer).subspan(held, want - held));
        if (!got) {
          failed = got.error().message();
          return std::size_t{0};
        }
        if (*got == 0) {
          failed = short_text;
          return std::size_t{0};
        }
        held += static_cast<std::size_t>(*got);
      }
      // `done` is a multiple of 3 at the start of each step, so the output position is exact:
      // after one full step of 786,432 bytes it is 1,048,576.
      base::encode_base64_to(std::span<const std::uint8_t>(buffer).first(want), out + done / 3 * 4);
      done += want;
      held = 0;
    }
    return text_length;
  });
  if (failed) return std::unexpected(std::move(*failed));
  return text;
}

// Fitted to the preview box and encoded as PNG; nothing on either failure.
std::optional<std::vector<std::uint8_t>> boxed_png(const DecodedImage& image) {
  auto fitted = fit_image(image, PREVIEW_BOX.width, PREVIEW_BOX.height, preview_lane_ended);
  if (!fitted) return std::nullopt;
  std::vector<std::uint8_t> png;
  if (!encode_preview_image(*fitted, png)) return std::nullopt;
  return png;
}

// Wraps a finished PNG as the answer. The truncated flag is the caller's: RAW and salvaged
// previews set it, as they show only derived pictures, and an ordinary image does not.
CandidatePreview image_preview(std::vector<std::uint8_t> png, std::string note,
                               std::optional<PhotoMetadata> photo, bool truncated) {
  CandidatePreview out;
  out.kind = "image";
  out.mime = "image/png";
  out.data = base::encode_base64_bytes(std::move(png));
  out.note = std::move(note);
  out.photo = std::move(photo);
  out.truncated = truncated;
  return out;
}

// Tries two ways in turn: a JPEG found by reading through the stream, which works for files of any
// length, and then the whole file in memory, allowed only up to PREVIEW_WHOLE_LIMIT.
Answer raw_preview(zephrin::fs::ByteStream& stream, const PreviewSubject& subject,
                   std::vector<std::uint8_t> head, std::uint64_t length,
                   const std::string& caveat) {
  if (auto found = find_streamed_raw_jpeg(stream, RAW_PREVIEW_LIMIT)) {
    auto photo = resolve_raw_photo_metadata(subject.photo.get(), found->metadata, stream, head);
    auto png = boxed_png(found->image);
    if (!png) return std::unexpected(PREVIEW_RAW_ENCODE);
    return image_preview(std::move(*png), fmt::format("{}. {}", found->note, caveat),
                         std::move(photo), true);
  }
  // The search above may have moved the stream, and read_whole continues from the current
  // position, so it is put back right behind the head.
  if (auto at = stream.seek(zephrin::fs::SeekFrom::start(head.size())); !at)
    return std::unexpected(at.error().message());
  if (length > PREVIEW_WHOLE_LIMIT) return std::unexpected(PREVIEW_RAW_TOO_LARGE);
  auto bytes = read_whole(stream, std::move(head), length, PREVIEW_RAW_INCOMPLETE);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto found = tiff_jpeg_or_repair(*bytes);
  if (!found) return std::unexpected(PREVIEW_RAW_NOTHING);
  auto photo = stored_copy(subject);
  if (!photo) photo = read_photo_metadata_bytes(*bytes, false);
  // The file's bytes are given up before the picture is scaled and encoded, to keep peak memory
  // down. Metadata has to be read before this point.
  bytes->clear();
  bytes->shrink_to_fit();
  auto png = boxed_png(found->image);
  if (!png) return std::unexpected(PREVIEW_RAW_ENCODE);
  return image_preview(std::move(*png),
                       fmt::format("{}. Embedded/derived preview only; RAW identity and sensor "
                                   "data are not verified. {}",
                                   found->note, caveat),
                       std::move(photo), true);
}

// Decodes an ordinary image from its whole content, held in memory up to PREVIEW_WHOLE_LIMIT.
Answer raster_preview(zephrin::fs::ByteStream& stream, const PreviewSubject& subject,
                      ImageFormat format, std::vector<std::uint8_t> head, std::uint64_t length,
                      const std::string& caveat) {
  if (length > PREVIEW_WHOLE_LIMIT) return std::unexpected(PREVIEW_IMAGE_TOO_LARGE);
  auto bytes = read_whole(stream, std::move(head), length, PREVIEW_SHORT_READ);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto photo = stored_copy(subject);
  if (!photo) photo = read_photo_metadata_bytes(*bytes, false);
  // The hint tells the decoder the box the picture will be fitted to; fit_image below still does
  // the fitting.
  auto image = decode_image_as(format, *bytes, PREVIEW_DECODE_LIMITS, preview_lane_ended,
                               SizeHint{PREVIEW_BOX.width, PREVIEW_BOX.height});
  bytes->clear();
  bytes->shrink_to_fit();
  if (!image) return std::unexpected(PREVIEW_DECODE_FAILED);
  // Done step by step instead of through boxed_png, because here a failed encoding is reported
  // with the encoder's own message.
  auto fitted = fit_image(*image, PREVIEW_BOX.width, PREVIEW_BOX.height, preview_lane_ended);
  if (!fitted) return std::unexpected(PREVIEW_DECODE_FAILED);
  std::vector<std::uint8_t> png;
  if (auto encoded = encode_preview_image(*fitted, png); !encoded)
    return std::unexpected(encoded.error().message());
  return image_preview(std::move(png), caveat, std::move(photo), false);
}

// Both members point at string literals, so a Media can be copied and returned freely.
struct Media {
  const char* kind;
  const char* mime;
};

// The length test comes first, so a head shorter than the magic is a plain no. The cast matters
// for bytes above 0x7F: as a signed char `\xDF` is -33 and would not equal 223.
bool begins(std::span<const std::uint8_t> h, std::size_t at, std::string_view magic) {
  return h.size() >= at + magic.size() &&
         std::equal(magic.begin(), magic.end(), h.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// A name without a dot is returned whole, so `docx` counts as its own extension; `A.B.DOCX` gives
// `docx`.
std::string lower_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& c : ext) c = base::ascii_lower(c);
  return ext;
}

// The media and PDF signature rules, in their order.
std::optional<Media> media_of(std::span<const std::uint8_t> h, const PreviewSubject& subject,
                              std::string_view ext) {
  // MP4 content may hold only sound, which its signature does not tell, so the candidate's
  // category decides between audio and video.
  const bool audio = subject.category == "Audio";
  const Media mp4 = audio ? Media{"audio", "audio/mp4"} : Media{"video", "video/mp4"};
  if (begins(h, 0, "%PDF-")) return Media{"pdf", "application/pdf"};
  if (begins(h, 4, "ftyp")) return mp4;
  // A MOV file may start with another box than `ftyp`. These box names are accepted only together
  // with the extension.
  if (ext == "mov" && (begins(h, 4, "free") || begins(h, 4, "wide") || begins(h, 4, "mdat") ||
                       begins(h, 4, "moov")))
    return mp4;
  // RIFF is a shared container; the form type at byte 8 tells AVI from WAVE.
  if (begins(h, 0, "RIFF") && begins(h, 8, "AVI ")) return Media{"video", "video/x-msvideo"};
  if (begins(h, 0, "RIFF") && begins(h, 8, "WAVE")) return Media{"audio", "audio/wav"};
  if (begins(h, 0, "fLaC")) return Media{"audio", "audio/flac"};
  if (begins(h, 0, "ID3")) return Media{"audio", "audio/mpeg"};
  // An MP3 without an ID3 tag starts with a frame sync of eleven set bits, 0xFF and then at least
  // 0xE0. Other data matches that easily, so the name must agree.
  if (base::ends_with_ignoring_ascii_case(subject.name, ".mp3") && h.size() >= 2 && h[0] == 0xFF &&
      h[1] >= 0xE0)
    return Media{"audio", "audio/mpeg"};
  if (begins(h, 0, "OggS") && audio) return Media{"audio", "audio/ogg"};
  // WebM and Matroska share this signature, so the extension picks the type; with another
  // extension the content is not treated as media.
  if (begins(h, 0, "\x1A\x45\xDF\xA3")) {
    if (ext == "webm") return Media{"video", "video/webm"};
    if (ext == "mkv") return Media{"video", "video/x-matroska"};
  }
  return std::nullopt;
}

bool is_office_extension(std::string_view ext) {
  return ext == "docx" || ext == "xlsx" || ext == "pptx" || ext == "docm" || ext == "xlsm" ||
         ext == "pptm";
}

}  // namespace

// Handed to decoding and fitting as their stop question, so long work can end once the interactive
// budget is over.
bool preview_lane_ended() { return interactive_budget_state() == InteractiveState::Ended; }

// Reads until the limit or the end of the stream, as one read may return less than asked. An early
// end is no error here, unlike in read_whole: the result is just shorter.
std::expected<std::vector<std::uint8_t>, std::string> read_up_to(zephrin::fs::ByteStream& stream,
                                                                 std::size_t limit) {
  std::vector<std::uint8_t> out(limit);
  std::size_t filled = 0;
  while (filled < limit) {
    auto got = stream.read(std::span<std::uint8_t>(out).subspan(filled));
    if (!got) return std::unexpected(got.error().message());
    if (*got == 0) break;
    filled += static_cast<std::size_t>(*got);
  }
  out.resize(filled);
  return out;
}

std::string no_signature_text(std::string_view name) {
  return fmt::format(
      "No supported content signature was found for {}. The file may be overwritten, incomplete "
      "or a format without a preview decoder. Switch to Hex to inspect the actual bytes.",
      name);
}

PreviewSubject preview_subject(const kld::store::CandidateEntry& entry) {
  return {entry.row.name, entry.row.kind, entry.row.status, entry.row.photo};
}

PhotoMetadata clone_photo_metadata(const PhotoMetadata& photo) { return photo; }

// Picks the metadata by rank: a stored record is used alone and the stream is not touched;
// otherwise the container's own is merged with that of the embedded JPEG; if the container cannot
// be read, the JPEG's stands alone. A record with no optional field set becomes nothing.
std::optional<PhotoMetadata> resolve_raw_photo_metadata(const PhotoMetadata* stored,
                                                        const PhotoMetadata& embedded,
                                                        zephrin::fs::ByteStream& stream,
                                                        std::span<const std::uint8_t> head) {
  PhotoMetadata out;
  if (stored != nullptr) {
    out = clone_photo_metadata(*stored);
  } else if (auto container = read_photo_metadata_stream(
                 stream, head.empty() ? std::nullopt
                                      : std::optional<std::span<const std::uint8_t>>(head))) {
    out = merge_photo_metadata(*container, clone_photo_metadata(embedded));
  } else {
    out = clone_photo_metadata(embedded);
  }
  if (all_optional_absent(out)) return std::nullopt;
  return out;
}

// For callers without a head at hand: the empty span makes the reader get none.
std::optional<PhotoMetadata> resolve_raw_thumbnail_metadata(const PhotoMetadata* stored,
                                                            const PhotoMetadata& embedded,
                                                            zephrin::fs::ByteStream& stream) {
  return resolve_raw_photo_metadata(stored, embedded, stream, {});
}

// The order of the tests decides the answer, since one file can match several: hex on request,
// zero-filled, RAW, image, office, media and last plain text. Each branch returns, so moving the
// head into one leaves no later use of it.
Answer preview_content_stream(zephrin::fs::ByteStream& stream, const PreviewSubject& subject,
                              bool binary) {
  const auto length = stream_length(stream);
  if (!length) return std::unexpected(PREVIEW_SHORT_READ);
  // The head must be the first bytes of the content, wherever the stream stands by now.
  if (auto at = stream.seek(zephrin::fs::SeekFrom::start(0)); !at)
    return std::unexpected(at.error().message());
  auto read = read_up_to(
      stream, static_cast<std::size_t>(std::min<std::uint64_t>(*length, PREVIEW_HEAD_BYTES)));
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<std::uint8_t> head = std::move(*read);
  const std::uint64_t L = *length;

  // Comes before the zero check, so zero-filled content can still be looked at as hex.
  if (binary) {
    CandidatePreview out;
    out.kind = "hex";
    out.data = render_hex_preview(head);
    out.note = PREVIEW_HEX_NOTE;
    out.truncated = L > HEX_PREVIEW_BYTES;
    return out;
  }
  // Only the head is tested. all_of is true for an empty range, so `L > 0` keeps an empty file
  // from being reported as zero-filled.
  if (L > 0 && std::all_of(head.begin(), head.end(), [](std::uint8_t b) { return b == 0; }))
    return std::unexpected(PREVIEW_ZERO_FILLED);
  const std::string caveat =
      subject.status == "Unverified" || subject.status == "Partial" || subject.status == "At risk"
          ? PREVIEW_CAVEAT
          : "";

  using namespace std::string_view_literals;
  // An ordinary TIFF starts with the same four bytes, so the name decides, and this must come
  // before the general image test. The `sv` suffix keeps the zero byte, at which a plain literal
  // would end as a string view.
  if (has_raw_name(subject.name) && (begins(head, 0, "II*\0"sv) || begins(head, 0, "MM\0*"sv)))
    return raw_preview(stream, subject, std::move(head), L, caveat);

  // A format that is recognised but has no decoder here falls through to the later tests.
  if (const auto format = guess_image_format(head); format && is_decodable_format(*format))
    return raster_preview(stream, subject, *format, std::move(head), L, caveat);

  const std::string ext = lower_extension(subject.name);
  // `PK` opens any ZIP archive, so the extension has to say that it is an office document.
  if (begins(head, 0, "PK") && is_office_extension(ext)) {
    if (L > PREVIEW_WHOLE_LIMIT) return std::unexpected(PREVIEW_OFFICE_TOO_LARGE);
    auto bytes = read_whole(stream, std::move(head), L, PREVIEW_OFFICE_INCOMPLETE);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return build_office_preview(*bytes, ext, caveat);
  }
  // The media file goes to the viewer whole, so one over the limit is refused instead of being
  // cut.
  if (const auto media = media_of(head, subject, ext)) {
    if (L > PREVIEW_WHOLE_LIMIT) return std::unexpected(PREVIEW_MEDIA_TOO_LARGE);
    auto text = read_whole_base64(stream, head, L, PREVIEW_SHORT_READ);
    if (!text) return std::unexpected(std::move(text.error()));
    CandidatePreview out;
    out.kind = media->kind;
    out.mime = media->mime;
    out.data = std::move(*text);
    out.note = caveat;
    return out;
  }
  // A head that ends before the content may cut its last character.
  if (auto text = decode_preview_text(head, L > head.size())) {
    CandidatePreview out;
    out.kind = "text";
    out.data = std::move(*text);
    out.note = caveat;
    // Only the head is decoded as text, so longer content is marked as cut.
    out.truncated = L > head.size();
    return out;
  }
  return std::unexpected(no_signature_text(subject.name));
}

// The gate is asked before any content is read, and its refusal becomes the error text.
Answer build_candidate_preview(const kld::store::CandidateEntry& entry, bool binary,
                               const kld::store::SourceGate& gate) {
  auto stream = kld::store::check_preview_content(entry, gate);
  if (!stream) return std::unexpected(stream.error().message());
  return preview_content_stream(**stream, preview_subject(entry), binary);
}

// Shows a picture rebuilt from damaged JPEG data, with a note saying so and the truncated flag
// set.
Answer build_salvage_preview(const kld::store::CandidateEntry& entry,
                             const kld::store::SourceGate& gate) {
  auto salvaged = salvage_jpeg_bytes(entry, gate);
  if (!salvaged) return std::unexpected(std::move(salvaged.error()));
  auto png = boxed_png(salvaged->image);
  if (!png) return std::unexpected(PREVIEW_SALVAGE_ENCODE);
  // The salvaged bytes are derived data: no metadata is read from them.
  return image_preview(std::move(*png),
                       fmt::format("SALVAGED PREVIEW \u2014 {}. Derived preview only; not verified "
                                   "original. Source unchanged.",
                                   salvaged->note),
                       stored_copy(preview_subject(entry)), true);
}

// Salvage takes precedence: with both flags set, `binary` is ignored.
Answer preview_candidate_content(const kld::store::CandidateEntry& entry, bool binary, bool salvage,
                                 const kld::store::SourceGate& gate) {
  if (salvage) return build_salvage_preview(entry, gate);
  return build_candidate_preview(entry, binary, gate);
}

}  // namespace kld::engine
