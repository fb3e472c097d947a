/*
 * Serves carved objects through the file-system candidate interface. An object is known by its
 * offset and type id alone, so looking one up reads the header again, runs the matching validators
 * and builds a new candidate. Opening, listing extents and refreshing validate nothing again: they
 * derive one extent from the candidate's offset and recorded size. Carving errors are converted to
 * file-system errors on the way out.
 */
#include "zephrin/carve/candidate_source.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/checked.h"
#include "zephrin/carve/candidate.h"
#include "zephrin/carve/region_reader.h"
#include "zephrin/carve/run.h"
#include "zephrin/carve/validator.h"
#include "zephrin/fs/candidate_name.h"
#include "zephrin/fs/display_text.h"
#include "zephrin/fs/extent_reader.h"

namespace zephrin::carve {

namespace {

using namespace zephrin::fs;

struct Derived {
  std::string_view signature;
  std::string_view stands_for;  // space-separated type ids
};

// Refinements that a validator may report for a signature id. No row lists its own id, so callers
// compare that separately.
constexpr Derived DERIVED_TYPES[] = {
    {"zip", "odf jar docx xlsx pptx"},
    {"mp4", "mov m4a 3gp cr3 heic avif"},
    {"ole", "doc xls ppt"},
    {"riff", "wav avi webp"},
    {"rar4", "rar"},
    {"rar5", "rar"},
    {"ebml", "mkv webm"},
    {"ts-pat", "mpeg-ts"},
    {"ts-sdt", "mpeg-ts"},
    {"dxf-lf", "dxf"},
    {"dxf-crlf", "dxf"},
    {"tiff-le", "nef arw cr2 dng tiff"},
    {"tiff-be", "nef arw cr2 dng tiff"},
    {"mp3-xing-13", "mp3"},
    {"mp3-xing-21", "mp3"},
    {"mp3-xing-36", "mp3"},
    {"mp3-info-13", "mp3"},
    {"mp3-info-21", "mp3"},
    {"mp3-info-36", "mp3"},
};

// Null when the id belongs to another kind of object. The pointer refers into the given id and
// must not outlive it.
const CarvedObject* as_carved(const FileSystemObjectId& id) {
  return std::get_if<CarvedObject>(&id);
}

FsError not_carved(const FileSystemObjectId& id) {
  return FsError::not_found(fmt::format("{} is not a carved object", to_string(id)));
}

// The carved stream's one extent: (offset, min(logical size, source length
// - offset)), a missing size counting as 0.
Extent carved_extent(const Carver& carver, const CarvedObject& object,
                     const RecoveryCandidate& candidate) {
  const std::uint64_t len = carver.source->len();
  // An offset at or past the end gives an empty extent instead of a wrapped subtraction. With a
  // source of 1,000 bytes, offset 900 and size 300, the extent has 100 bytes.
  const std::uint64_t avail = object.offset >= len ? 0 : len - object.offset;
  return Extent{object.offset, std::min(candidate.logical_size.value_or(0), avail)};
}

}  // namespace

bool signature_stands_for(std::string_view signature_id, std::string_view requested) {
  for (const auto& d : DERIVED_TYPES) {
    if (d.signature != signature_id) continue;
    std::string_view rest = d.stands_for;
    while (!rest.empty()) {
      const auto space = rest.find(' ');
      // Compares whole words, so "mp" does not match "mpeg-ts". For the last word `space` is npos
      // and substr takes all that is left.
      if (rest.substr(0, space) == requested) return true;
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }
  return false;
}

CarveResult<RecoveryCandidate> reidentify_carved_object(const Carver& carver, std::uint64_t offset,
                                                        std::optional<std::string_view> requested) {
  // An empty type means any type; parse_reference produces one for a reference without a type.
  if (requested && requested->empty()) requested.reset();
  const SharedSignatureIndex index = carver.signatures;
  CarveRegionReader reader = new_region_reader(carver.source, nullptr);
  std::vector<std::uint8_t> header;
  // For an offset at or past the region end the header stays empty and nothing is read.
  if (offset < reader.region_end) {
    const std::uint64_t want = std::min(std::max<std::uint64_t>(index->longest_pattern_end, 16),
                                        reader.region_end - offset);
    auto h = region_read_at(reader, offset, want);
    if (!h) return std::unexpected(h.error());
    header = std::move(*h);
  }
  for (std::uint32_t i : matching_signatures(*index, header)) {
    const CarveSignature& sig = index->signatures[i];
    // Cheap filter before any validator runs: a request for docx lets the zip signature through,
    // since only validation can tell the two apart.
    if (requested && *requested != sig.id && !signature_stands_for(sig.id, *requested)) continue;
    auto result = make_validator(sig)->validate(reader, offset, sig.max_size);
    // A read error ends the lookup, while a validator that finds no object just passes the turn to
    // the next signature.
    if (!result) return std::unexpected(result.error());
    if (!*result) continue;
    const CarveOutcome& outcome = **result;
    const std::string& type_id = outcome.type_id ? *outcome.type_id : sig.id;
    // The final type must match exactly. A request for docx skips an archive identified as xlsx,
    // and a request for zip skips one identified as docx.
    if (requested && *requested != type_id) continue;
    // Structured formats are refused when any of their bytes were unreadable. Other formats go on,
    // and the candidate then carries a warning with the overlap.
    if (sig.structured() &&
        unreadable_overlap(reader.unreadable, offset,
                           kld::base::saturating_add(offset, outcome.length)) != 0) {
      continue;
    }
    return build_carved_candidate(carver, offset, sig, outcome, reader.unreadable);
  }
  return std::unexpected(CarveError::with_message(fmt::format(
      "no {} signature matches at offset {}", requested ? *requested : "carving", offset)));
}

FsResult<RefreshedCandidate> Carver::refresh(const RecoveryCandidate& candidate) const {
  const CarvedObject* object = as_carved(candidate.filesystem_object);
  if (object == nullptr) return std::unexpected(FsError::not_found("Not a carved object"));
  if (!candidate.logical_size) return std::unexpected(FsError::not_found("Length unavailable"));
  auto end = kld::base::checked_add(object->offset, *candidate.logical_size);
  // `end` is empty when offset plus size overflows, so it is tested before being dereferenced.
  // Unlike open and extents, which clip to the source, this refuses an extent that passes the end
  // of the volume or has no volume to compare with.
  if (!end || !filesystem_view || *end > filesystem_view->size_bytes())
    return std::unexpected(FsError::not_found("Recorded carving extent outside volume"));
  return RefreshedCandidate{candidate, {carved_extent(*this, *object, candidate)}};
}

BoxedCandidateIterator Carver::candidates() const {
  // The whole carve runs before the iterator is returned, so the call takes as long as the run and
  // all candidates are held in memory.
  auto report = carve_source(*this, nullptr, nullptr);
  if (!report) return error_iterator(carve_error_to_fs_error(report.error()));
  std::vector<FsResult<RecoveryCandidate>> items;
  items.reserve(report->candidates.size());
  for (auto& c : report->candidates) items.emplace_back(std::move(c));
  return vector_iterator(std::move(items));
}

FsResult<RecoveryCandidate> Carver::candidate(const FileSystemObjectId& id) const {
  const CarvedObject* object = as_carved(id);
  if (object == nullptr) return std::unexpected(not_carved(id));
  // The type id from the reference is passed on as the request, so an object that now validates as
  // another type is reported as not found.
  auto c = reidentify_carved_object(*this, object->offset, object->type_id);
  if (!c) return std::unexpected(carve_error_to_fs_error(c.error()));
  return std::move(*c);
}

FsResult<FileSystemObjectId> Carver::parse_reference(std::string_view text) const {
  auto parsed = parse_carved_token(text);
  if (!parsed) {
    return std::unexpected(FsError::not_found(
        fmt::format("invalid carved reference {}; expected c<offset> or c<offset>:<type>",
                    zephrin::fs::quoted_text(text))));
  }
  // Only the text is parsed; whether an object exists there is decided by candidate().
  // "c4096:docx" gives offset 4096 and type docx, "c4096" an empty type.
  return FileSystemObjectId{CarvedObject{parsed->first, parsed->second.value_or(""), ""}};
}

FsResult<BoxedStream> Carver::open(const RecoveryCandidate& candidate) const {
  const CarvedObject* object = as_carved(candidate.filesystem_object);
  if (object == nullptr) return std::unexpected(not_carved(candidate.filesystem_object));
  const Extent e = carved_extent(*this, *object, candidate);
  // Uses the same extent as extents(), so the stream and the reported layout agree.
  return BoxedStream(new_extent_reader(source, {e}, e.length));
}

FsResult<std::vector<Extent>> Carver::extents(const RecoveryCandidate& candidate) const {
  const CarvedObject* object = as_carved(candidate.filesystem_object);
  if (object == nullptr) return std::unexpected(not_carved(candidate.filesystem_object));
  return std::vector<Extent>{carved_extent(*this, *object, candidate)};
}

}  // namespace zephrin::carve
