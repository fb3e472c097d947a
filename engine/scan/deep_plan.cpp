#include "engine/scan/deep_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/checked.h"
#include "base/digest.h"
#include "base/hex.h"
#include "engine/json/json_io.h"
#include "engine/json/json_writer.h"

namespace kld::engine {

namespace {

using zephrin::carve::CarveSignature;
using zephrin::carve::ValidatorKind;

constexpr std::string_view DIGEST_TAG = "KLD-deep-window-v1";

constexpr std::array<std::string_view, zephrin::carve::VALIDATOR_KIND_COUNT> ASSEMBLER_NAMES = {
    "jpeg",      "png",  "gif",       "bmp", "pdf", "zip",    "sqlite",     "riff", "mp4",
    "seven_zip", "tiff", "rar",       "psd", "ogg", "gzip",   "tar",        "cfb",  "flac",
    "ebml",      "mp3",  "transport", "cab", "dxf", "footer", "header_only"};

void write_signature(JsonOut& o, const CarveSignature& s) {
  o.raw("{\"id\":").string(s.id);
  o.raw(",\"name\":").string(s.description);
  o.raw(",\"extension\":").string(s.extension);
  o.raw(",\"headers\":[");
  for (std::size_t i = 0; i < s.patterns.size(); ++i) {
    if (i > 0) o.raw(",");
    o.raw("{\"offset\":").u64(s.patterns[i].offset).raw(",\"bytes\":");
    o.byte_array(s.patterns[i].bytes.data(), s.patterns[i].bytes.size());
    o.raw("}");
  }
  o.raw("],\"footer\":");
  if (s.footer) {
    o.byte_array(s.footer->data(), s.footer->size());
  } else {
    o.null();
  }
  o.raw(",\"min_size\":").u64(s.min_size);
  o.raw(",\"max_size\":").u64(s.max_size);
  o.raw(",\"assembler\":").string(ASSEMBLER_NAMES[static_cast<std::size_t>(s.validator)]);
  o.raw("}");
}

// Closes the window being filled, if it holds anything.
std::expected<void, std::string> close_window(DeepPlan& plan, DeepWindow& open) {
  if (open.piece_count == 0) return {};
  if (plan.windows.size() + 1 >= DEEP_WINDOW_LIMIT) {
    return std::unexpected(std::string(WINDOW_BUDGET_EXCEEDED));
  }
  plan.total = kld::base::saturating_add(plan.total, open.bytes);
  plan.windows.push_back(open);
  open = DeepWindow{plan.pieces.size(), 0, 0, open.scope};
  return {};
}

}  // namespace

std::string_view deep_scope_label(DeepScope scope) {
  switch (scope) {
    case DeepScope::FreeSpace:
      return "free space";
    case DeepScope::RemainingSpace:
      return "remaining space";
    case DeepScope::WholeVolume:
      break;
  }
  return "whole volume";
}

std::expected<std::vector<DeepRegions>, std::string> build_deep_plan(
    ScanModeCode mode, const zephrin::fs::FileSystem* filesystem, std::uint64_t volume_len) {
  const bool free_space_modes = mode == ScanModeCode::Standard || mode == ScanModeCode::Smart;
  if (!free_space_modes || filesystem == nullptr || !filesystem->has_allocation_map()) {
    std::vector<DeepRegions> whole{{DeepScope::WholeVolume, {}}};
    if (volume_len > 0) whole[0].ranges.push_back({0, volume_len});
    return whole;
  }
  auto listed = filesystem->free_extents();
  if (!listed) return std::unexpected(listed.error().message());
  std::vector<Extent> clipped;
  for (const Extent& e : *listed) {
    if (e.length == 0 || e.offset >= volume_len) continue;
    clipped.push_back({e.offset, std::min(e.end_saturating(), volume_len) - e.offset});
  }
  std::vector<DeepRegions> scopes{{DeepScope::FreeSpace, zephrin::fs::normalize_extents(clipped)}};
  if (mode == ScanModeCode::Smart) {
    DeepRegions rest{DeepScope::RemainingSpace, {}};
    std::uint64_t at = 0;
    for (const Extent& e : scopes[0].ranges) {
      if (e.offset > at) rest.ranges.push_back({at, e.offset - at});
      at = std::max(at, e.end_saturating());
    }
    if (volume_len > at) rest.ranges.push_back({at, volume_len - at});
    scopes.push_back(std::move(rest));
  }
  return scopes;
}

std::expected<void, std::string> split_into_windows(const DeepRegions& regions,
                                                    std::uint64_t window_size, DeepPlan& plan) {
  if (window_size == 0) return std::unexpected(std::string(WINDOW_BUDGET_EXCEEDED));
  DeepWindow open{plan.pieces.size(), 0, 0, regions.scope};
  for (const Extent& range : regions.ranges) {
    std::uint64_t offset = range.offset;
    std::uint64_t left = range.length;
    while (left > 0) {
      const std::uint64_t take = std::min(window_size - open.bytes, left);
      plan.pieces.push_back({offset, take});
      ++open.piece_count;
      open.bytes += take;
      offset += take;
      left -= take;
      if (open.bytes == window_size || open.piece_count == DEEP_WINDOW_PIECE_LIMIT) {
        if (auto closed = close_window(plan, open); !closed) return closed;
      }
    }
  }
  return close_window(plan, open);
}

std::expected<std::string, std::string> write_signature_set_json(
    const zephrin::carve::SignatureIndex& selection) {
  StringOutput out;
  CacheValueWriter w(out);
  JsonOut o(w);
  o.raw("[");
  for (std::size_t i = 0; i < selection.signatures.size(); ++i) {
    if (i > 0) o.raw(",");
    write_signature(o, selection.signatures[i]);
  }
  o.raw("]");
  if (auto ok = o.status(); !ok) return std::unexpected(ok.error().message());
  return std::move(out.text());
}

std::expected<std::string, std::string> deep_plan_digest(
    ScanModeCode mode, const ScanSettings& settings, const DeepPlan& plan, std::uint64_t volume_len,
    std::uint64_t step, const zephrin::carve::SignatureIndex& selection) {
  if (is_ext_evidence_mode(mode)) return std::unexpected(std::string(EXT_NO_CARVING_CHECKPOINT));
  auto json = write_signature_set_json(selection);
  if (!json) return std::unexpected(json.error());
  const std::uint8_t mode_byte = static_cast<std::uint8_t>(static_cast<std::uint32_t>(mode) - 2);
  kld::base::Sha256 h;
  h.update(DIGEST_TAG);
  h.update(std::span<const std::uint8_t>(&mode_byte, 1));
  h.update(settings.performance_profile);
  h.update_u64_le(volume_len);
  h.update_u64_le(step);
  h.update(*json);
  for (const DeepWindow& w : plan.windows) {
    const auto scope = static_cast<std::uint8_t>(w.scope);
    h.update(std::span<const std::uint8_t>(&scope, 1));
    h.update_u64_le(w.piece_count);
    for (const Extent& p : plan.pieces_of(w)) {
      h.update_u64_le(p.offset);
      h.update_u64_le(p.length);
    }
  }
  const auto digest = h.finish();
  return kld::base::to_hex(digest);
}

std::string deep_plan_id(std::string_view descriptor_key, std::uint64_t volume_start,
                         std::string_view volume_label, std::string_view digest) {
  return fmt::format("{}{}:{}:{}", descriptor_key, volume_start, volume_label, digest);
}

std::vector<std::uint64_t> window_sizes(const DeepPlan& plan) {
  std::vector<std::uint64_t> out;
  out.reserve(plan.windows.size());
  for (const DeepWindow& w : plan.windows) out.push_back(w.bytes);
  return out;
}

}  // namespace kld::engine
