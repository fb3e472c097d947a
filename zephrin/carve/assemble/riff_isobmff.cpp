// Containers that name their content: RIFF is sized from its header and
// named by its form type (WebP, AVI, WAVE); ISO base media files are walked
// box by box at the top level and named by the major brand of their
// file-type box. Boxes are never entered.
#include <fmt/format.h>

#include <array>

#include "base/bytes.h"
#include "zephrin/carve/assemble/formats.h"
#include "zephrin/carve/assemble/walk_support.h"

namespace zephrin::carve {

namespace {

using kld::base::saturating_add;
using walk::check;

// The views point at string literals, so a Naming can be copied and returned freely; name_outcome
// makes the owned strings.
struct Naming {
  std::string_view type_id;  // also the extension
  std::string_view description;
};

// Space counts as printable, which padded codes such as "AVI " and "fmt " depend on.
bool is_printable(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](std::uint8_t b) { return b >= 0x20 && b <= 0x7E; });
}

// ---- RIFF ----

Naming riff_naming(std::string_view form) {
  // Codes are matched with their padding, so "AVI" without the space would miss. An unknown form
  // is still carved under the generic name.
  if (form == "AVI ") return {"avi", "AVI video"};
  if (form == "WAVE") return {"wav", "WAVE audio"};
  if (form == "WEBP") return {"webp", "WebP image"};
  return {"riff", "RIFF container"};
}

// ---- ISO base media ----

constexpr std::uint64_t MAX_BOXES = 100'000;

// A type missing from this list ends the file in walk_iso_media instead of failing it, so adding
// or removing an entry moves the point where objects are cut.
constexpr std::string_view TOP_LEVEL_BOXES[] = {
    "ftyp", "moov", "mdat", "free", "skip", "wide", "meta", "uuid", "moof", "mfra", "sidx", "styp",
    "pdin", "junk", "pnot", "PICT", "udta", "ssix", "prft", "emsg", "mfhd", "iods", "beam"};

// Rows with fewer than four brands are filled up with empty strings, which iso_naming skips.
struct BrandRow {
  std::array<std::string_view, 4> brands;
  Naming naming;
};

constexpr BrandRow BRANDS[] = {
    {{"3gg6", "3gp4", "3gp5", "3gp6"}, {"3gp", "3GPP video"}},
    {{"M4A ", "", "", ""}, {"m4a", "MPEG-4 audio"}},
    {{"avif", "avis", "", ""}, {"avif", "AVIF image"}},
    {{"crx ", "", "", ""}, {"cr3", "Canon CR3 RAW container candidate"}},
    {{"heic", "heix", "mif1", "msf1"}, {"heic", "HEIF image"}},
    {{"qt  ", "", "", ""}, {"mov", "QuickTime movie"}},
};

// Any brand not listed, such as "isom" or "mp42", becomes mp4.
Naming iso_naming(std::string_view brand) {
  for (const auto& row : BRANDS)
    for (auto b : row.brands)
      if (!b.empty() && b == brand) return row.naming;
  return {"mp4", "MPEG-4 video"};
}

bool is_top_level_box(std::string_view type) {
  return std::find(std::begin(TOP_LEVEL_BOXES), std::end(TOP_LEVEL_BOXES), type) !=
         std::end(TOP_LEVEL_BOXES);
}

void name_outcome(CarveOutcome& out, Naming naming) {
  out.type_id = std::string(naming.type_id);
  out.description = std::string(naming.description);
  out.extension = std::string(naming.type_id);
}

// State of one walk. checks refers to the vector owned by validate_iso_media, so entries remain
// there when the walk returns early.
struct IsoWalk {
  std::vector<ValidationCheck>& checks;
  Naming naming;
  std::uint64_t boxes = 0;
  bool moov = false;
  bool mdat = false;

  // Appends the summary checks, so it must run once, as the walk's last step. With a found end,
  // moov and mdat together give Valid and a missing one gives MostlyValid; without an end the
  // result is Damaged.
  CarveOutcome finish(std::uint64_t length, bool end_found) {
    checks.push_back(check("boxes", true, fmt::format("{} top-level box(es)", boxes)));
    checks.push_back(moov ? check("moov", true, "movie header present")
                          : check("moov", false, "no movie header (moov) box"));
    checks.push_back(mdat ? check("mdat", true, "media data present")
                          : check("mdat", false, "no media data (mdat) box"));
    ValidationStatus status;
    // For CR3 the end of the box walk is not reported as the end of the file: end_found is cleared
    // before it reaches the outcome, and the best status is Unknown.
    if (naming.type_id == "cr3") {
      checks.push_back(check("RAW sensor data", false,
                             "ISO box extent only; Canon sensor payload and original end are not "
                             "decoded"));
      end_found = false;
      status = moov && mdat ? ValidationStatus::Unknown : ValidationStatus::Damaged;
    } else if (end_found) {
      status = moov && mdat ? ValidationStatus::Valid : ValidationStatus::MostlyValid;
    } else {
      status = ValidationStatus::Damaged;
    }
    CarveOutcome out = walk::outcome(checks, length, end_found, status);
    name_outcome(out, naming);
    return out;
  }
};

ValidatorResult walk_iso_media(CarveRegionReader& reader, std::uint64_t offset,
                               std::uint64_t max_size, std::vector<ValidationCheck>& checks) {
  // limit_end is an absolute position like pos, while the lengths given to finish are relative to
  // offset.
  const std::uint64_t limit_end = walk::limit_end(reader, offset, max_size);
  auto head = region_view_at(reader, offset, 16);
  if (!head) return std::unexpected(head.error());
  if (!walk::starts_with(head->subspan(4), "ftyp") || !is_printable(head->subspan(8, 4)))
    return std::nullopt;
  const std::string brand(head->begin() + 8, head->begin() + 12);
  checks.push_back(check("ftyp", true, fmt::format("brand {}", brand)));

  IsoWalk w{checks, iso_naming(brand), 0, false, false};
  std::uint64_t pos = offset;
  for (;;) {
    // Fewer than 8 bytes cannot hold another box header, so a short remainder is left out of the
    // object. Reaching the box cap ends the walk the same way. Saturation keeps a position near
    // the top of the range from wrapping below limit_end.
    if (saturating_add(pos, std::uint64_t{8}) > limit_end || w.boxes >= MAX_BOXES)
      return w.finish(pos - offset, true);
    auto box_view = region_view_at(reader, pos, 8);
    if (!box_view) return std::unexpected(box_view.error());
    const auto box = kld::base::fixed<8>(*box_view);
    if (!box) return std::unexpected(CarveError::region_end(pos, 8, reader.region_end));
    // Size, then the four-character type.
    std::uint64_t size = box->be32<0>();
    const auto type_bytes = box->bytes<4, 4>();
    const std::string type(type_bytes.begin(), type_bytes.end());
    // Tested before the counters change, so foreign data is neither counted nor included. Boxes of
    // 20, 40 and 40 bytes followed by type "zzzz" give length 100.
    if (!is_top_level_box(type)) return w.finish(pos - offset, true);
    ++w.boxes;
    // The flags are set before the size is judged, so an mdat with a bad or open-ended size still
    // counts as present.
    w.moov = w.moov || type == "moov";
    w.mdat = w.mdat || type == "mdat";
    // Size 1 means the real size is the 64-bit value after the type. It too counts from the start
    // of the box, so the advance below works unchanged.
    if (size == 1) {
      auto large = region_fixed<8>(reader, pos + 8);
      if (!large) return std::unexpected(large.error());
      size = large->be64<0>();
    } else if (size == 0) {
      checks.push_back(check("box sizes", false,
                             "a box declares size 0 (to end of file); the end cannot be "
                             "determined"));
      return w.finish(limit_end - offset, false);
    }
    // A box must at least cover its 8-byte header. A 64-bit size of 0 also ends here; otherwise
    // pos would stand still. The bad box is left out of the length.
    if (size < 8) {
      checks.push_back(
          check("box sizes", false, fmt::format("box {} declares an invalid size", type)));
      return w.finish(pos - offset, false);
    }
    if (saturating_add(pos, size) > limit_end) {
      checks.push_back(
          check("box sizes", false, fmt::format("box {} runs past the size limit", type)));
      return w.finish(limit_end - offset, false);
    }
    pos += size;
  }
}

}  // namespace

ValidatorResult validate_riff(CarveRegionReader& reader, std::uint64_t offset,
                              std::uint64_t max_size) {
  const std::uint64_t avail = walk::room(reader, offset);
  if (avail == 0) return std::nullopt;
  auto head = region_read_at(reader, offset, std::min<std::uint64_t>(16, avail));
  if (!head) return std::unexpected(head.error());
  const auto h = kld::base::fixed<16>(*head);
  if (!h || !walk::starts_with(*head, "RIFF")) return std::nullopt;
  // The size counts everything after itself.
  const std::uint64_t declared = std::uint64_t{h->le32<4>()} + 8;
  if (!is_printable(h->bytes<8, 8>())) return std::nullopt;
  const auto form_bytes = h->bytes<8, 4>();
  const auto chunk_bytes = h->bytes<12, 4>();
  const std::string form(form_bytes.begin(), form_bytes.end());
  const std::string first_chunk(chunk_bytes.begin(), chunk_bytes.end());
  const Naming naming = riff_naming(form);

  std::vector<ValidationCheck> checks;
  checks.push_back(check("header", true, fmt::format("RIFF form {}", form)));
  checks.push_back(check("first chunk", true, first_chunk));
  // The declared size includes "RIFF" and the size field itself: a field of 1000 gives 1008. If
  // the limit or the region is shorter, the readable part is kept as Damaged.
  const std::uint64_t readable = std::min({max_size, declared, avail});
  CarveOutcome out;
  if (readable < declared) {
    checks.push_back(check("declared size", false,
                           fmt::format("{} bytes declared, only {} readable", declared, readable)));
    out = walk::outcome(std::move(checks), readable, false, ValidationStatus::Damaged);
  } else {
    checks.push_back(check("declared size", true, fmt::format("{} bytes", declared)));
    // Computed before checks is moved, because the order of arguments within one call is
    // unspecified.
    const auto status = status_from_checks(checks);
    out = walk::outcome(std::move(checks), declared, true, status);
  }
  name_outcome(out, naming);
  return out;
}

// checks lives here, not in the walk, so entries gathered before a read hits the region end can
// still go into the result.
ValidatorResult validate_iso_media(CarveRegionReader& reader, std::uint64_t offset,
                                   std::uint64_t max_size) {
  std::vector<ValidationCheck> checks;
  auto result = walk_iso_media(reader, offset, max_size, checks);
  return finish_at_region_end(std::move(result), offset, reader.region_end, std::move(checks));
}

}  // namespace zephrin::carve
