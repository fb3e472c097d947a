// ZIP and the packages built on it: the shared walker goes over the records
// from the first local file header to the end-of-central-directory record,
// which gives the exact length, and names Office, OpenDocument and Java
// packages by their entry names. Entry data is skipped by its declared size,
// never inflated.
#include "zephrin/carve/assemble/zip.h"

#include <fmt/format.h>

#include "zephrin/carve/assemble/formats.h"
#include "zephrin/carve/assemble/walk_support.h"

namespace zephrin::carve {

namespace {

using zephrin::format::ZipRecord;

constexpr zephrin::format::ZipWalkLimits LIMITS{
    .max_records = 1'000'000,
    .max_descriptor_candidates = 1'000'000,
    .max_names = 64,
    .max_name_bytes = 4'095,
};

struct Walk {
  std::uint64_t offset;
  std::uint64_t limit_end;
  std::vector<ValidationCheck>& checks;
  std::uint64_t locals = 0;
  std::uint64_t centrals = 0;
  std::uint64_t resolved = 0;

  ValidationStatus failing() const {
    return locals == 0 && centrals == 0 ? ValidationStatus::Invalid : ValidationStatus::Damaged;
  }

  CarveOutcome no_end_record(std::uint64_t a) {
    checks.push_back(check("end of central directory", false, "not found within the size limit"));
    return walk::outcome(checks, std::min(limit_end, a) - offset, false, failing());
  }
};

ValidatorResult walk_zip(CarveRegionReader& reader, std::uint64_t offset, std::uint64_t max_size,
                         std::vector<ValidationCheck>& checks) {
  RegionWindow window(reader);
  auto magic = zephrin::format::read_fixed<4>(window, offset);
  if (!magic) return std::unexpected(carve_error(magic.error()));
  if (magic->le32<0>() != zephrin::format::ZIP_LOCAL_HEADER) return std::nullopt;
  checks.push_back(check("signature", true, "local file header present"));

  Walk w{offset, walk::limit_end(reader, offset, max_size), checks};
  zephrin::format::ZipRecordWalker walker(window, offset, w.limit_end, LIMITS);
  for (;;) {
    auto next = walker.next();
    if (!next) return std::unexpected(carve_error(next.error()));
    if (!*next) return w.no_end_record(walker.position());
    const ZipRecord& rec = **next;
    switch (rec.kind) {
      case ZipRecord::Kind::Local:
        ++w.locals;
        if (rec.descriptor_searched) ++w.resolved;
        break;
      case ZipRecord::Kind::LostDescriptor:
        ++w.locals;
        checks.push_back(check(
            "entries", false,
            fmt::format("entry {} uses a data descriptor that could not be located", w.locals)));
        // A header whose name and extra run past the limit would put the data
        // start there; the object never reaches beyond what was searched.
        return walk::outcome(checks, std::min(rec.end, w.limit_end) - offset, false, w.failing());
      case ZipRecord::Kind::Central:
        ++w.centrals;
        break;
      case ZipRecord::Kind::Zip64End:
      case ZipRecord::Kind::Zip64Locator:
      case ZipRecord::Kind::Descriptor:
        break;
      case ZipRecord::Kind::End: {
        const std::uint64_t length = rec.end - offset;
        const std::string resolved =
            w.resolved == 0 ? std::string()
                            : fmt::format(", {} data descriptor(s) resolved", w.resolved);
        // Whole sentences for one and for several entries, so that each can
        // be translated as it stands.
        checks.push_back(check(
            "entries", true,
            w.centrals == 1 ? fmt::format("{} local header(s), {} central directory entry{}",
                                          w.locals, w.centrals, resolved)
                            : fmt::format("{} local header(s), {} central directory entries{}",
                                          w.locals, w.centrals, resolved)));
        checks.push_back(check("end of central directory", true,
                               fmt::format("record found; archive is {} bytes", length)));
        const bool matched = w.centrals != 0 && w.centrals == w.locals;
        CarveOutcome out =
            walk::outcome(checks, length, true,
                          matched ? ValidationStatus::Valid : ValidationStatus::MostlyValid);
        if (auto kind = package_kind_from_names(walker.names())) {
          out.type_id = kind->type_id;
          out.description = kind->description;
          out.extension = kind->extension;
        }
        return out;
      }
      case ZipRecord::Kind::Unknown:
        checks.push_back(check(
            "entries", false,
            w.locals == 1
                ? fmt::format("unexpected signature {:08X} at {} bytes in after {} entry: the "
                              "archive is truncated or fragmented here",
                              rec.signature, rec.offset - offset, w.locals)
                : fmt::format("unexpected signature {:08X} at {} bytes in after {} entries: the "
                              "archive is truncated or fragmented here",
                              rec.signature, rec.offset - offset, w.locals)));
        return walk::outcome(checks, rec.offset - offset, false, w.failing());
    }
  }
}

}  // namespace

ValidatorResult validate_zip(CarveRegionReader& reader, std::uint64_t offset,
                             std::uint64_t max_size) {
  return walk::run(walk_zip, reader, offset, max_size);
}

}  // namespace zephrin::carve
