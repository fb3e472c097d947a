/*
 * Serves block reads from a read-only handle that the source owns. HandleSource keeps the handle
 * with the path, length and geometry its creator supplies. RawSource checks each request against
 * that length and then makes one positional read on the handle.
 */
#include "zephrin/block/raw.h"

#include "base/diag.h"

namespace zephrin::block {

// The length is taken as given and not asked of the handle again, so range checks keep using it
// even if the file's size changes later.
HandleSource::HandleSource(kld::platform::ReadOnlyFile handle, std::string path, std::uint64_t len,
                           BlockGeometry geometry)
    : path_(std::move(path)),
      id_(kld::base::uuid_v4()),
      handle_(std::move(handle)),
      len_(len),
      geometry_(geometry) {}

RawSource::RawSource(kld::platform::ReadOnlyFile handle, std::string path, std::uint64_t len,
                     BlockGeometry geometry)
    : HandleSource(std::move(handle), std::move(path), len, geometry) {}

BlockResult<std::uint64_t> RawSource::read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> buf) const {
  if (auto ok = check_read_request(offset, buf.size(), len()); !ok)
    return std::unexpected(ok.error());
  // An empty request ends here, with no trace event and no call on the handle.
  if (buf.empty()) return 0;
  if (kld::base::diag_enabled(kld::base::Level::Trace))
    kld::base::diag_event(kld::base::Level::Trace, "zephrin_block::raw", "raw read",
                          {{"offset", offset}, {"length", static_cast<std::uint64_t>(buf.size())}});
  auto n = handle().pread(offset, buf);
  if (!n) return std::unexpected(block_error_from_io(n.error()));
  // The handle's count is passed on as it is; callers that need the whole range use the exact
  // reads, which loop.
  return *n;
}

std::shared_ptr<RawSource> new_raw_source(kld::platform::ReadOnlyFile handle, std::string path,
                                          std::uint64_t len, BlockGeometry geometry) {
  return std::make_shared<RawSource>(std::move(handle), std::move(path), len, geometry);
}

}  // namespace zephrin::block
