// kld-inspect read PATH [OFFSET LENGTH]: the logical bytes of a container. A
// managed acquisition image (".kld.img") is opened through its verified map
// and serves rescued bytes only.
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/huge_pages.h"
#include "engine/sources/mapped_acquisition.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/inspect_rows.h"
#include "zephrin/block/read.h"

namespace kld::inspect {
namespace {

std::expected<zephrin::block::SharedSource, std::string> open_managed_image(
    const std::string& path) {
  auto spec = managed_image_spec(path);
  if (!spec) return std::unexpected(spec.error());
  return zephrin::block::SharedSource(spec->mapped_acquisition);
}

int run(std::span<const std::string> args) {
  if (args.size() != 1 && args.size() != 3)
    return fail("usage: kld-inspect read PATH [OFFSET LENGTH]");
  auto source = kld::base::ends_with_ignoring_ascii_case(args[0], ".kld.img")
                    ? open_managed_image(args[0])
                    : open_container(args[0]);
  if (!source) return fail(source.error());
  const auto& src = **source;
  std::uint64_t offset = 0, length = src.len();
  if (args.size() == 3) {
    auto o = kld::base::parse_u64_decimal(args[1]);
    auto l = kld::base::parse_u64_decimal(args[2]);
    if (!o || !l) return fail("OFFSET and LENGTH must be decimal numbers");
    offset = *o;
    length = *l;
  }
  constexpr std::uint64_t kPiece = zephrin::block::MAX_READ_BYTES;
  // One 16 MiB buffer for the whole run; huge pages keep the copy out of the
  // page cache from thrashing the TLB.
  const std::size_t buf_len = static_cast<std::size_t>(std::min(length, kPiece));
  void* mem = nullptr;
  try {
    if (buf_len != 0) mem = kld::base::allocate_huge_page_buffer(buf_len);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
  std::unique_ptr<void, decltype(&kld::base::free_huge_page_buffer)> hold(
      mem, &kld::base::free_huge_page_buffer);
  std::span<std::uint8_t> buf(static_cast<std::uint8_t*>(mem), buf_len);
  if (offset > src.len() || src.len() - offset < length)
    return fail(zephrin::block::BlockError::out_of_bounds(offset, length, src.len()).message());
  for (std::uint64_t done = 0; done < length;) {
    std::uint64_t n = std::min(kPiece, length - done);
    std::span<std::uint8_t> piece(buf.data(), n);
    auto ok = zephrin::block::read_exact_into(src, offset + done, piece);
    if (!ok) return fail(ok.error().message());
    if (!write_stdout(piece)) return fail("write to standard output failed");
    done += n;
  }
  return 0;
}

const Registrar reg{{"read", "read PATH [OFFSET LENGTH]", run}};

}  // namespace
}  // namespace kld::inspect
