// SQLite: the header declares the database's size as its page count times
// its page size. Pages and their contents are never read.
#include <fmt/format.h>

#include "base/bytes.h"
#include "base/checked.h"
#include "zephrin/carve/assemble/formats.h"
#include "zephrin/carve/assemble/walk_support.h"

namespace zephrin::carve {

namespace {

using kld::base::is_power_of_two;
using kld::base::saturating_mul;
using walk::check;

constexpr std::uint64_t SQLITE_HEADER = 100;

}  // namespace

// A wrong magic or page size refuses the hit. Later failures still return an object, with the
// failed check in its list.
ValidatorResult validate_sqlite(CarveRegionReader& reader, std::uint64_t offset,
                                std::uint64_t max_size) {
  const std::uint64_t avail = walk::room(reader, offset);
  if (avail == 0) return std::nullopt;
  auto head = region_read_at(reader, offset, std::min(SQLITE_HEADER, avail));
  if (!head) return std::unexpected(head.error());
  // The length is given because a string_view made from the bare literal would stop before the
  // zero byte, which is part of the magic.
  static constexpr std::string_view MAGIC{"SQLite format 3\0", 16};
  const auto h = kld::base::fixed<SQLITE_HEADER>(*head);
  if (!h || !walk::starts_with(*head, MAGIC)) return std::nullopt;
  const std::uint16_t raw_page = h->be16<16>();
  // The 16-bit field cannot hold 65,536, so 1 stands for it. A field of 0 is refused by the
  // minimum below.
  const std::uint64_t page = raw_page == 1 ? 65'536 : raw_page;
  if (page < 512 || !is_power_of_two(page)) return std::nullopt;

  std::vector<ValidationCheck> checks;
  checks.push_back(check("header", true, "SQLite format 3 header"));
  checks.push_back(check("page size", true, fmt::format("{} bytes", page)));
  // With these bytes wrong the page count is not trusted either, so the object covers just the 100
  // header bytes.
  if (h->u8<21>() != 64 || h->u8<22>() != 32 || h->u8<23>() != 32) {
    checks.push_back(
        check("payload fractions", false, "reserved header bytes have unexpected values"));
    return walk::outcome(std::move(checks), SQLITE_HEADER, false, ValidationStatus::Invalid);
  }
  checks.push_back(check("payload fractions", true, "64/32/32"));
  const std::uint64_t pages = h->be32<28>();
  // Zero pages give no size to work with, so the object takes whatever the region and the limit
  // allow and claims no end.
  if (pages == 0) {
    checks.push_back(check("page count", false, "header declares zero pages (legacy writer)"));
    return walk::outcome(std::move(checks), std::min(avail, max_size), false,
                         ValidationStatus::Damaged);
  }
  // The largest product, 4,294,967,295 pages of 65,536 bytes, stays below 2^48 and fits easily.
  const std::uint64_t size = saturating_mul(pages, page);
  // The version-valid-for number at 92 against the change counter at 24.
  if (h->be32<92>() == h->be32<24>()) {
    checks.push_back(
        check("page count", true,
              fmt::format("{} pages (version-valid-for matches the change counter)", pages)));
  } else {
    // A stale count does not stop the walk: the size is still used and the end still reported, but
    // the failed check lowers the status to Damaged.
    checks.push_back(check("page count", false,
                           fmt::format("{} pages declared, but the count may be stale "
                                       "(version-valid-for differs from the change counter)",
                                       pages)));
  }
  const std::uint64_t readable = std::min({max_size, avail, size});
  if (readable >= size) {
    checks.push_back(check("declared size", true, fmt::format("{} bytes", size)));
    // Taken before checks is moved into the outcome.
    const auto status = status_from_checks(checks);
    return walk::outcome(std::move(checks), size, true, status);
  }
  checks.push_back(check("declared size", false,
                         fmt::format("{} bytes declared, only {} readable", size, readable)));
  return walk::outcome(std::move(checks), readable, false, ValidationStatus::Damaged);
}

}  // namespace zephrin::carve
