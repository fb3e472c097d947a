#include "zephrin/image/ewf_inflate.h"

#define ZLIB_CONST
#include <libdeflate.h>
#include <zlib.h>

#include <memory>

namespace zephrin::image {

namespace {

using zephrin::block::BlockResult;
using zephrin::block::invalid_data_error;

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One decompressor per thread: its allocation is larger than a small chunk.
libdeflate_decompressor* thread_decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(
      libdeflate_alloc_decompressor());
  return d.get();
}

bool length_ok(std::uint64_t decoded, std::uint64_t limit, bool exact, std::uint64_t expected) {
  return decoded <= limit && (!exact || decoded == expected);
}

// The reference decoder: zlib in one call with Z_FINISH. It decides every
// stream the fast path did not accept, so a failure is classified by what
// the decompressor itself reports (a data error, or a stream that did not
// end where it should).
BlockResult<std::vector<std::uint8_t>> inflate_with_zlib(std::span<const std::uint8_t> stream,
                                                         std::uint64_t limit, bool exact,
                                                         std::uint64_t expected,
                                                         std::vector<std::uint8_t> out) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::unexpected(invalid_data_error(EWF_ZLIB_INVALID));
  zs.next_in = stream.data();
  zs.avail_in = static_cast<uInt>(stream.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  const std::uint64_t produced = zs.total_out;
  const bool all_consumed = zs.avail_in == 0;
  inflateEnd(&zs);
  if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR)
    return std::unexpected(invalid_data_error(EWF_ZLIB_INVALID));
  if (rc != Z_STREAM_END || !all_consumed || !length_ok(produced, limit, exact, expected))
    return std::unexpected(invalid_data_error(EWF_ZLIB_INCOMPLETE));
  out.resize(produced);
  return out;
}

}  // namespace

BlockResult<std::vector<std::uint8_t>> inflate_zlib_bounded(std::span<const std::uint8_t> stream,
                                                            std::uint64_t limit, bool exact,
                                                            std::uint64_t expected) {
  // Every caller's limit is at most one header section; a larger one would
  // be a programming error, refused rather than allocated.
  if (limit > EWF_INFLATE_MAX_LIMIT || stream.size() > EWF_INFLATE_MAX_LIMIT * 2)
    return std::unexpected(invalid_data_error(EWF_ZLIB_INCOMPLETE));
  std::vector<std::uint8_t> out(limit + 1);
  if (auto* d = thread_decompressor()) {
    std::size_t in_used = 0, produced = 0;
    const auto rc = libdeflate_zlib_decompress_ex(d, stream.data(), stream.size(), out.data(),
                                                  out.size(), &in_used, &produced);
    if (rc == LIBDEFLATE_SUCCESS && in_used == stream.size() &&
        length_ok(produced, limit, exact, expected)) {
      out.resize(produced);
      return out;
    }
  }
  return inflate_with_zlib(stream, limit, exact, expected, std::move(out));
}

}  // namespace zephrin::image
