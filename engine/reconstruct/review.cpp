/*
 * Checks a hypothesis again over the present source, turns it into a preview and compares two of
 * them. revalidate_hypothesis_layout judges the numbers and the cluster usage without reading file
 * bytes. read_back_hypothesis calls it first, then reads both runs and checks hashes, structure
 * and decoding, and the encoder and the comparison work from the bytes and image it returns. The
 * stop predicate is asked between pieces of work, and a stop seen there ends the step with an
 * error, not a partial result.
 */
#include "engine/reconstruct/review.h"

#include <algorithm>
#include <cstdlib>

#include "base/base64.h"
#include "base/digest.h"
#include "engine/preview/image_decode.h"
#include "engine/preview/image_encoder.h"
#include "engine/preview/resample.h"
#include "engine/reconstruct/search.h"

namespace kld::engine {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Ranges that only touch share nothing. 0 to 4,096 and 2,048 to 6,144 share 2,048 bytes. The sums
// do not wrap for extents that passed revalidate_hypothesis_layout.
std::uint64_t overlap(const ReconstructionExtent& a, const ReconstructionExtent& b) {
  const std::uint64_t start = std::max(a.offset, b.offset);
  const std::uint64_t end = std::min(a.offset + a.length, b.offset + b.length);
  return end > start ? end - start : 0;
}

}  // namespace

// An empty predicate never stops anything.
ReviewResult check_review_stop(const ReconstructionStop& stop) {
  if (stop && stop()) return fail(REVIEW_STOPPED);
  return {};
}

ReviewResult revalidate_hypothesis_layout(const zephrin::block::BlockSource& view,
                                          const zephrin::fs::FileSystem& filesystem,
                                          const ReconstructionAllocation& a,
                                          const ReconstructionHypothesis& h,
                                          const ReconstructionStop& stop) {
  if (auto s = check_review_stop(stop); !s) return s;
  const std::uint64_t s0 = a.scope_offset;
  const std::uint64_t n = a.scope_length;
  // This comes first because the conditions below use s0 + n freely.
  if (s0 > UINT64_MAX - n) return fail(REFUSE_SCOPE);
  const std::uint64_t c = filesystem.cluster_size();
  const std::uint64_t d = filesystem.data_offset();
  const std::uint64_t l = a.expected_bytes;
  const auto& [o1, l1] = h.extents[0];
  const auto& [o2, l2] = h.extents[1];
  // The order of these terms matters. The cluster size is judged before it divides anything, and
  // s0 >= d comes before s0 - d, which would otherwise wrap. The file must be longer than one
  // cluster, and the first run takes whole clusters while the second may end inside one. With
  // 2,048-byte clusters, a 5,000-byte file can split as 2,048 + 2,952 or as 4,096 + 904.
  const bool admissible =
      filesystem.has_allocation_map() && is_power_of_two(c) && c >= RECONSTRUCTION_MIN_CLUSTER &&
      c <= RECONSTRUCTION_MAX_CLUSTER && s0 >= d && (s0 - d) % c == 0 && n >= 1 &&
      n <= RECONSTRUCTION_MAX_SCOPE && n % c == 0 && s0 + n <= view.len() &&
      s0 + n <= filesystem.size_bytes() && s0 + n <= UINT64_MAX - a.view_base &&
      h.format == a.format && h.logical_bytes == std::to_string(l) && l1 > 0 &&
      l <= RECONSTRUCTION_MAX_BYTES && c < l && h.width >= 1 && h.width <= 4'096 && h.height >= 1 &&
      h.height <= 4'096 && std::uint64_t{h.width} * h.height <= 4'194'304 && o1 == a.first_offset &&
      l1 % c == 0 && l2 > 0 && l1 <= UINT64_MAX - l2 && l1 + l2 == l;
  if (!admissible) return fail(REVIEW_LAYOUT);

  std::array<std::uint64_t, 2> ends{};
  for (std::size_t i = 0; i < 2; ++i) {
    const ReconstructionExtent& e = h.extents[i];
    // Cluster alignment is counted from the data area and not from zero. The subtraction cannot
    // wrap, as the offset is at least s0 and s0 is at least d.
    if (e.offset < s0 || (e.offset - d) % c != 0 || e.offset > UINT64_MAX - a.view_base ||
        std::to_string(a.view_base + e.offset) != h.source_offsets[i])
      return fail(REVIEW_COORDINATES);
    // Rounds a partial last cluster up: 904 bytes at 2,048 per cluster take one cluster. The
    // checks from here on use this rounded end, so the slack behind the file must also lie in the
    // scope and be free.
    const std::uint64_t clusters = e.length / c + (e.length % c != 0 ? 1 : 0);
    if (clusters > UINT64_MAX / c) return fail(REVIEW_LENGTH_OVERFLOW);
    const std::uint64_t span = clusters * c;
    if (e.offset > UINT64_MAX - span || e.offset + span > s0 + n) return fail(REVIEW_OUTSIDE);
    ends[i] = e.offset + span;
  }
  // A second run that starts right where the first ends would be a contiguous file, and
  // overlapping runs would use a cluster twice. With the first run at 8,192 to 12,288, a second at
  // 12,288 or 10,240 is refused and one at 14,336 passes. A second run lying wholly before the
  // first is allowed.
  if (ends[0] == o2 || (o2 < ends[0] && o1 < ends[1])) return fail(REVIEW_RUNS);

  for (std::size_t i = 0; i < 2; ++i) {
    for (std::uint64_t at = h.extents[i].offset; at < ends[i]; at += c) {
      if (auto s = check_review_stop(stop); !s) return s;
      // Asked for one cluster at a time, so exactly one free cluster is the only good answer. An
      // unmapped cluster is refused just like an allocated one.
      const zephrin::fs::ClusterUsage u = filesystem.cluster_usage(at, c);
      if (u.free != 1 || u.allocated != 0 || u.unmapped != 0) return fail(REVIEW_ALLOCATED);
    }
  }
  return {};
}

std::expected<HypothesisReadBack, std::string> read_back_hypothesis(
    const zephrin::block::BlockSource& view, const zephrin::fs::FileSystem& filesystem,
    const ReconstructionAllocation& a, const ReconstructionHypothesis& h,
    const ReconstructionStop& stop) {
  // Nothing is allocated or read until the layout holds. That bounds the buffer below by
  // RECONSTRUCTION_MAX_BYTES and makes the two lengths add up to its size, which the subspans rely
  // on.
  if (auto v = revalidate_hypothesis_layout(view, filesystem, a, h, stop); !v)
    return fail(v.error());
  HypothesisReadBack back;
  back.bytes.assign(a.expected_bytes, 0);
  // Runs on across both extents as the position in the file, while done starts again for each
  // extent.
  std::uint64_t filled = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    const ReconstructionExtent& e = h.extents[i];
    const std::uint64_t start = filled;
    for (std::uint64_t done = 0; done < e.length;) {
      if (auto s = check_review_stop(stop); !s) return fail(s.error());
      const std::uint64_t want = std::min(REVIEW_READ_PIECE, e.length - done);
      auto into = std::span<std::uint8_t>(back.bytes).subspan(filled, want);
      auto got = view.read_at(e.offset + done, into);
      if (!got) return fail(REVIEW_READ_FAILED + got.error().message());
      // The buffer was filled with zeros, so a short read must fail here or the unread rest would
      // pass on as file content.
      if (*got != want) return fail(REVIEW_SHORT_READ);
      done += want;
      filled += want;
    }
    const auto fragment = std::span<const std::uint8_t>(back.bytes).subspan(start, e.length);
    // Checked per run, so a change in the first is found before the second is read.
    if (kld::base::sha256_hex(fragment) != h.fragment_sha256[i])
      return fail(REVIEW_FRAGMENT_CHANGED);
  }
  if (kld::base::sha256_hex(back.bytes) != h.sha256) return fail(REVIEW_BYTES_CHANGED);
  // The length of the first run is the split offset within the file, which lets the structure
  // check judge where the cut falls.
  auto facts =
      validate_reconstruction_structure(h.format, back.bytes, true, h.extents[0].length, stop);
  // A walk the stop predicate ended says nothing about the bytes.
  if (!facts) return fail(stop && stop() ? REVIEW_STOPPED : REVIEW_STRUCTURE);
  if (facts->width != h.width || facts->height != h.height) return fail(REVIEW_DIMENSIONS);
  if (auto s = check_review_stop(stop); !s) return fail(s.error());
  // The decoder is not given the stop predicate, so it is asked right before and right after the
  // call.
  auto image = decode_reconstruction_bytes(reconstruction_image_format(h.format), back.bytes,
                                           h.width, h.height);
  if (!image) return fail(REVIEW_DECODE);
  if (auto s = check_review_stop(stop); !s) return fail(s.error());
  back.image = std::move(*image);
  return back;
}

std::expected<ReconstructionPreview, std::string> encode_reconstruction_preview(
    const ReconstructionHypothesis& h, const HypothesisReadBack& read_back,
    const ReconstructionStop& stop) {
  if (auto s = check_review_stop(stop); !s) return fail(s.error());
  const DecodedImage& image = read_back.image;
  const Size target = reduce_size(image.width, image.height, RECONSTRUCTION_PREVIEW_SIDE);
  std::optional<DecodedImage> reduced;
  // An image that already fits the preview side is used as it is, without a resized copy.
  if (target.width != image.width || target.height != image.height) {
    auto r = resize_image(image, target, [&stop] { return stop && stop(); });
    if (!r) {
      // The resize can fail because it was stopped or for a reason of its own, so the predicate is
      // asked again to choose the right text.
      if (stop && stop()) return fail(REVIEW_STOPPED);
      return fail(REVIEW_ENCODE + r.error().message());
    }
    reduced = std::move(*r);
  }
  const DecodedImage rgba = to_rgba8(reduced ? *reduced : image);
  std::vector<std::uint8_t> png;
  if (auto e = encode_preview_image(rgba, png); !e)
    return fail(REVIEW_ENCODE + e.error().message());
  // The limit applies to the PNG itself. The base64 text made from it is about a third longer.
  if (png.size() > REVIEW_MAX_PNG) return fail(REVIEW_PNG_BUDGET);
  if (auto s = check_review_stop(stop); !s) return fail(s.error());
  ReconstructionPreview p;
  p.hypothesis_id = h.id;
  p.sha256 = h.sha256;
  p.fragment_sha256 = h.fragment_sha256;
  p.logical_bytes = h.logical_bytes;
  // The original size comes from the hypothesis, while width and height below describe the
  // possibly reduced picture that was encoded.
  p.original_width = h.width;
  p.original_height = h.height;
  p.width = rgba.width;
  p.height = rgba.height;
  p.png_base64 = kld::base::encode_base64(png);
  return p;
}

std::expected<ReconstructionComparison, std::string> compare_hypothesis_bytes(
    const ReconstructionHypothesis& left, const ReconstructionHypothesis& right,
    const HypothesisReadBack& left_read, const HypothesisReadBack& right_read,
    const ReconstructionStop& stop) {
  const auto& a = left_read.bytes;
  const auto& b = right_read.bytes;
  // The loop below indexes both buffers with one counter, so the lengths must agree.
  if (a.size() != b.size()) return fail(REVIEW_LENGTHS);
  std::uint64_t differing = 0;
  std::optional<std::uint64_t> first_diff;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % REVIEW_READ_PIECE == 0)
      if (auto s = check_review_stop(stop); !s) return fail(s.error());
    if (a[i] != b[i]) {
      ++differing;
      if (!first_diff) first_diff = i;
    }
  }
  // Sums the overlap of all four pairs of runs. The two runs of one hypothesis do not overlap
  // after revalidation, so no byte is counted twice. The extents' own lengths are used here,
  // without rounding to clusters.
  std::uint64_t shared = 0;
  for (const ReconstructionExtent& l : left.extents)
    for (const ReconstructionExtent& r : right.extents) shared += overlap(l, r);
  const std::uint64_t left_length = left.extents[0].length + left.extents[1].length;
  const std::uint64_t right_length = right.extents[0].length + right.extents[1].length;

  ReconstructionComparison out;
  const DecodedImage& li = left_read.image;
  const DecodedImage& ri = right_read.image;
  // Pixels are compared only at equal dimensions. Otherwise pixel_difference is left unset, which
  // is not the same as a difference of zero.
  if (li.width == ri.width && li.height == ri.height) {
    if (auto s = check_review_stop(stop); !s) return fail(s.error());
    const DecodedImage lr = to_rgba8(li);
    const DecodedImage rr = to_rgba8(ri);
    PixelDifference px;
    px.total_pixels = std::uint64_t{li.width} * li.height;
    for (std::uint64_t p = 0; p < px.total_pixels; ++p) {
      if (p % 4'096 == 0)
        if (auto s = check_review_stop(stop); !s) return fail(s.error());
      bool differs = false;
      for (std::size_t ch = 0; ch < 4; ++ch) {
        // The subtraction is done in int, so it can go negative before abs. Alpha counts as the
        // fourth channel. Pixels 10, 20, 30, 255 and 12, 20, 25, 255 add 7 to the sum, give a
        // maximum of 5 and count as one different pixel.
        const int delta = std::abs(int{lr.pixels[p * 4 + ch]} - int{rr.pixels[p * 4 + ch]});
        if (delta != 0) differs = true;
        px.max_channel_difference =
            std::max<std::uint8_t>(px.max_channel_difference, static_cast<std::uint8_t>(delta));
        px.absolute_channel_difference_sum += static_cast<std::uint64_t>(delta);
      }
      if (differs) ++px.different_pixels;
    }
    out.pixel_difference = px;
  }
  // The previews may be reduced, whereas the pixel figures above come from the full-size images.
  auto lp = encode_reconstruction_preview(left, left_read, stop);
  if (!lp) return fail(lp.error());
  auto rp = encode_reconstruction_preview(right, right_read, stop);
  if (!rp) return fail(rp.error());
  if (auto s = check_review_stop(stop); !s) return fail(s.error());
  out.left = std::move(*lp);
  out.right = std::move(*rp);
  out.identical_reconstructed_bytes = differing == 0;
  // Compares offset and length position by position. Equal bytes read from different runs
  // therefore give identical bytes but not an identical layout.
  out.identical_ordered_layout = left.extents == right.extents;
  out.shared_physical_bytes = std::to_string(shared);
  // The min keeps the subtraction from wrapping. A left length of 5,000 with 2,048 shared leaves
  // 2,952.
  out.left_only_physical_bytes = std::to_string(left_length - std::min(shared, left_length));
  out.right_only_physical_bytes = std::to_string(right_length - std::min(shared, right_length));
  // Without a difference the common prefix is the whole length, and first_different_logical_offset
  // is not assigned.
  out.common_prefix_bytes = std::to_string(first_diff ? *first_diff : a.size());
  out.differing_bytes = std::to_string(differing);
  if (first_diff) out.first_different_logical_offset = std::to_string(*first_diff);
  return out;
}

}  // namespace kld::engine
