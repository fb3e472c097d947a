// ZIP and the packages built on it: walks the records from the first local
// file header to the end-of-central-directory record, which gives the exact
// length, and names Office, OpenDocument and Java packages by their entry
// names. Entry data is skipped by its declared size, never inflated.
#include "zephrin/carve/assemble/zip.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/endian.h"
#include "zephrin/carve/assemble/formats.h"
#include "zephrin/carve/assemble/walk_support.h"

namespace zephrin::carve {

namespace {

using kld::base::saturating_add;
using walk::check;

constexpr std::uint32_t LOCAL_HEADER = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER = 0x02014b50;
constexpr std::uint32_t ZIP64_END = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR = 0x07064b50;
constexpr std::uint32_t DESCRIPTOR = 0x08074b50;
constexpr std::uint32_t END_RECORD = 0x06054b50;

constexpr std::uint64_t MAX_RECORDS = 1'000'000;
constexpr std::uint64_t MAX_DESCRIPTOR_CANDIDATES = 1'000'000;
constexpr std::size_t MAX_NAMES = 64;
constexpr std::uint16_t MAX_NAME_BYTES = 4'095;
constexpr std::uint32_t SIZE_IN_EXTRA = 0xFFFFFFFF;

CarveResult<std::uint32_t> read_u32_le(CarveRegionReader& reader, std::uint64_t offset) {
  auto v = region_view_at(reader, offset, 4);
  if (!v) return std::unexpected(v.error());
  return *kld::base::le32(*v, 0);
}

// The compressed size of a ZIP64 entry from its extended-information record.
std::uint64_t zip64_compressed_size(std::span<const std::uint8_t> extra, std::uint64_t size,
                                    bool uncompressed_in_extra, bool compressed_in_extra) {
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const std::uint16_t id = *kld::base::le16(extra, at);
    const std::uint16_t data_size = *kld::base::le16(extra, at + 2);
    if (data_size > extra.size() - at - 4) break;
    if (id == 1) {
      std::size_t usable = data_size & ~std::size_t{7};
      std::size_t place = at + 4;
      if (uncompressed_in_extra) {
        if (usable == 0) return size;
        usable -= 8;
        place += 8;
      }
      if (compressed_in_extra) size = usable >= 8 ? *kld::base::le64(extra, place) : SIZE_IN_EXTRA;
      return size;
    }
    at += 4 + std::size_t{data_size};
  }
  return size;
}

struct Walk {
  CarveRegionReader& reader;
  std::uint64_t offset;
  std::uint64_t limit_end;
  std::vector<ValidationCheck>& checks;
  std::uint64_t locals = 0;
  std::uint64_t centrals = 0;
  std::uint64_t resolved = 0;
  std::vector<std::string> names;

  const char* entry_suffix(std::uint64_t n) const { return n == 1 ? "y" : "ies"; }

  ValidationStatus failing() const {
    return locals == 0 && centrals == 0 ? ValidationStatus::Invalid : ValidationStatus::Damaged;
  }

  CarveOutcome no_end_record(std::uint64_t a) {
    checks.push_back(check("end of central directory", false, "not found within the size limit"));
    return walk::outcome(checks, std::min(limit_end, a) - offset, false, failing());
  }
};

// The next record after an entry whose sizes follow its data: the first
// local or central header at h where a descriptor (with or without its
// signature) ends exactly, its compressed size leading from the data start
// r to h. The region is searched in borrowed windows with one cancel poll
// each; the look-back of at most 16 bytes never reaches before r.
CarveResult<std::optional<std::uint64_t>> find_descriptor_end(CarveRegionReader& reader,
                                                              std::uint64_t r,
                                                              std::uint64_t limit_end) {
  std::uint64_t p = r;
  std::uint64_t candidates = 0;
  while (p < limit_end && candidates < MAX_DESCRIPTOR_CANDIDATES) {
    if (cancel_requested(reader.cancel))
      return std::unexpected(CarveError::with_message(SEARCH_CANCELLED));
    const std::uint64_t base = std::max(r, p >= 16 ? p - 16 : 0);
    const std::uint64_t want = std::min(reader.region_end - base, REGION_WINDOW);
    auto got = region_view_at(reader, base, want);
    if (!got) return std::unexpected(got.error());
    const std::span<const std::uint8_t> view = *got;
    const std::uint64_t view_end = base + view.size();
    // PK pairs must lie wholly before the limit end.
    const std::uint64_t search_end = std::min(view_end, limit_end);
    std::uint64_t h = p;
    bool refill = false;
    while (h + 2 <= search_end && candidates < MAX_DESCRIPTOR_CANDIDATES) {
      const auto* start = view.data() + (h - base);
      const auto* hit = static_cast<const std::uint8_t*>(
          memmem(start, static_cast<std::size_t>(search_end - h), "PK", 2));
      if (hit == nullptr) {
        h = search_end - 1;  // a pair may straddle into the next window
        break;
      }
      h += static_cast<std::uint64_t>(hit - start);
      if (h + 4 > view_end) {
        if (view_end >= reader.region_end)
          return std::unexpected(CarveError::region_end(h, 4, reader.region_end));
        refill = true;  // the signature straddles the window: look again from h
        break;
      }
      auto at = [&](std::uint64_t abs) { return *kld::base::le32(view, abs - base); };
      const std::uint32_t sig = at(h);
      if (sig == LOCAL_HEADER || sig == CENTRAL_HEADER) {
        const bool with_signature =
            h >= r + 16 && at(h - 16) == DESCRIPTOR && h == r + std::uint64_t{at(h - 8)} + 16;
        const bool without_signature = h >= r + 12 && h == r + std::uint64_t{at(h - 8)} + 12;
        if (with_signature || without_signature) return std::optional<std::uint64_t>(h);
      }
      ++candidates;
      h += 1;
    }
    if (!refill && view_end >= limit_end) break;
    if (h <= p && !refill) break;  // no progress possible
    p = refill ? h : std::max(h, p + 1);
  }
  return std::optional<std::uint64_t>();
}

ValidatorResult walk_zip(CarveRegionReader& reader, std::uint64_t offset, std::uint64_t max_size,
                         std::vector<ValidationCheck>& checks) {
  auto magic = read_u32_le(reader, offset);
  if (!magic) return std::unexpected(magic.error());
  if (*magic != LOCAL_HEADER) return std::nullopt;
  checks.push_back(check("signature", true, "local file header present"));

  Walk w{reader, offset, walk::limit_end(reader, offset, max_size), checks, 0, 0, 0, {}};
  std::uint64_t a = offset;
  std::uint64_t records = 0;
  auto keep_name = [&](std::uint64_t at, std::uint16_t n, bool unique) -> CarveResult<void> {
    if (n < 1 || n > MAX_NAME_BYTES || w.names.size() >= MAX_NAMES) return {};
    auto bytes = region_view_at(reader, at, n);
    if (!bytes) return std::unexpected(bytes.error());
    std::string name = walk::text_of(*bytes);
    if (!unique || std::find(w.names.begin(), w.names.end(), name) == w.names.end())
      w.names.push_back(std::move(name));
    return {};
  };

  for (;;) {
    if (records >= MAX_RECORDS || saturating_add(a, std::uint64_t{4}) > w.limit_end)
      return w.no_end_record(a);
    auto sig = read_u32_le(reader, a);
    if (!sig) return std::unexpected(sig.error());
    ++records;

    if (*sig == LOCAL_HEADER) {
      ++w.locals;
      auto head = region_view_at(reader, a, 30);
      if (!head) return std::unexpected(head.error());
      const bool descriptor = (*kld::base::le16(*head, 6) & 0x0008) != 0;
      const std::uint32_t c = *kld::base::le32(*head, 18);
      const std::uint32_t u = *kld::base::le32(*head, 22);
      const std::uint16_t n = *kld::base::le16(*head, 26);
      const std::uint16_t x = *kld::base::le16(*head, 28);
      if (auto kept = keep_name(a + 30, n, false); !kept) return std::unexpected(kept.error());
      std::uint64_t size = c;
      if (c == SIZE_IN_EXTRA || u == SIZE_IN_EXTRA) {
        auto extra = region_view_at(reader, a + 30 + n, x);
        if (!extra) return std::unexpected(extra.error());
        size = zip64_compressed_size(*extra, size, u == SIZE_IN_EXTRA, c == SIZE_IN_EXTRA);
      }
      const std::uint64_t r = saturating_add(a, std::uint64_t{30} + n + x);
      const std::uint64_t next = saturating_add(r, size);
      if (!descriptor) {
        a = next;
      } else if (size != 0) {
        a = next;
        if (saturating_add(next, std::uint64_t{4}) <= w.limit_end) {
          auto follow = read_u32_le(reader, next);
          if (!follow) return std::unexpected(follow.error());
          if (*follow == DESCRIPTOR) {
            a = saturating_add(next, std::uint64_t{16});
          } else if (*follow != CENTRAL_HEADER && *follow != LOCAL_HEADER &&
                     *follow != END_RECORD && *follow != ZIP64_END) {
            a = saturating_add(next, std::uint64_t{12});
          }
        }
      } else {
        auto found = find_descriptor_end(reader, r, w.limit_end);
        if (!found) return std::unexpected(found.error());
        if (!*found) {
          checks.push_back(check(
              "entries", false,
              fmt::format("entry {} uses a data descriptor that could not be located", w.locals)));
          // A header whose name and extra run past the limit would put r
          // there; the object never reaches beyond what was searched.
          return walk::outcome(checks, std::min(r, w.limit_end) - offset, false, w.failing());
        }
        ++w.resolved;
        a = **found;
      }
    } else if (*sig == CENTRAL_HEADER) {
      ++w.centrals;
      // Up to the comment length; the name at 46 is read only when kept.
      auto head = region_view_at(reader, a, 34);
      if (!head) return std::unexpected(head.error());
      const std::uint16_t n = *kld::base::le16(*head, 28);
      const std::uint16_t x = *kld::base::le16(*head, 30);
      const std::uint16_t k = *kld::base::le16(*head, 32);
      if (auto kept = keep_name(a + 46, n, true); !kept) return std::unexpected(kept.error());
      a = saturating_add(a, std::uint64_t{46} + n + x + k);
    } else if (*sig == ZIP64_END) {
      auto size = read_u64_le(reader, a + 4);
      if (!size) return std::unexpected(size.error());
      a = saturating_add(a, saturating_add(std::uint64_t{12}, *size));
    } else if (*sig == ZIP64_LOCATOR) {
      a = saturating_add(a, std::uint64_t{20});
    } else if (*sig == DESCRIPTOR) {
      a = saturating_add(a, std::uint64_t{16});
    } else if (*sig == END_RECORD) {
      auto k = read_u16_le(reader, a + 20);
      if (!k) return std::unexpected(k.error());
      const std::uint64_t end = a + 22 + *k;
      // A comment cut off by the end of the region is a structure running
      // past it, not an archive that ends beyond the source.
      if (end > reader.region_end)
        return std::unexpected(CarveError::region_end(a + 22, *k, reader.region_end));
      const std::uint64_t length = end - offset;
      checks.push_back(
          check("entries", true,
                fmt::format("{} local header(s), {} central directory entr{}{}", w.locals,
                            w.centrals, w.entry_suffix(w.centrals),
                            w.resolved == 0
                                ? std::string()
                                : fmt::format(", {} data descriptor(s) resolved", w.resolved))));
      checks.push_back(check("end of central directory", true,
                             fmt::format("record found; archive is {} bytes", length)));
      const bool matched = w.centrals != 0 && w.centrals == w.locals;
      CarveOutcome out = walk::outcome(
          checks, length, true, matched ? ValidationStatus::Valid : ValidationStatus::MostlyValid);
      if (auto kind = package_kind_from_names(w.names)) {
        out.type_id = kind->type_id;
        out.description = kind->description;
        out.extension = kind->extension;
      }
      return out;
    } else {
      checks.push_back(
          check("entries", false,
                fmt::format("unexpected signature {:08X} at {} bytes in after {} entr{}: the "
                            "archive is truncated or fragmented here",
                            *sig, a - offset, w.locals, w.entry_suffix(w.locals))));
      return walk::outcome(checks, a - offset, false, w.failing());
    }
  }
}

}  // namespace

std::optional<PackageKind> package_kind_from_names(const std::vector<std::string>& names) {
  auto has = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  auto has_prefix = [&](std::string_view prefix) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return n.starts_with(prefix); });
  };
  if (has("[Content_Types].xml")) {
    if (has_prefix("word/")) return PackageKind{"docx", "Word document (DOCX)", "docx"};
    if (has_prefix("xl/")) return PackageKind{"xlsx", "Excel workbook (XLSX)", "xlsx"};
    if (has_prefix("ppt/")) return PackageKind{"pptx", "PowerPoint presentation (PPTX)", "pptx"};
  }
  if (has("mimetype") && has("content.xml")) return PackageKind{"odf", "OpenDocument", "odt"};
  if (has("META-INF/MANIFEST.MF")) return PackageKind{"jar", "Java archive (JAR)", "jar"};
  return std::nullopt;
}

ValidatorResult validate_zip(CarveRegionReader& reader, std::uint64_t offset,
                             std::uint64_t max_size) {
  std::vector<ValidationCheck> checks;
  auto result = walk_zip(reader, offset, max_size, checks);
  return finish_at_region_end(std::move(result), offset, reader.region_end, std::move(checks));
}

}  // namespace zephrin::carve
