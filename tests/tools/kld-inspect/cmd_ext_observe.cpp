// kld-inspect ext-observe IMG [--partition N] SCOPE [ARG]: the EXT observation
// set of the whole image (view base 0) or of partition N (its start is the
// view base), as one JSON line in the set's member order. Group bitmaps are
// shown as the SHA-256 of their block.
#include <fmt/format.h>

#include <cstdio>

#include "base/decimal.h"
#include "base/digest.h"
#include "engine/ext/ext_digest.h"
#include "engine/ext/ext_observation.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/volume/detect.h"

namespace kld::inspect {
namespace {

using namespace kld::engine::ext;

void write_bitmap_digest(JsonOut& o, const std::optional<std::vector<std::uint8_t>>& bitmap) {
  std::optional<kld::base::Sha256Digest> d;
  if (bitmap) d = kld::base::sha256(*bitmap);
  write_optional_digest_hex(o, d);
}

void write_group(JsonOut& o, const ExtGroupObservation& g) {
  o.raw("{");
  key(o, "block_bitmap_block").string(g.block_bitmap_block);
  key(o.raw(","), "inode_bitmap_block").string(g.inode_bitmap_block);
  key(o.raw(","), "inode_table_block").string(g.inode_table_block);
  key(o.raw(","), "inode_table_blocks").string(g.inode_table_blocks);
  write_number_or_null(key(o.raw(","), "bitmap_free_blocks"), g.bitmap_free_blocks);
  write_number_or_null(key(o.raw(","), "bitmap_free_inodes"), g.bitmap_free_inodes);
  key(o.raw(","), "group").u64(g.group);
  key(o.raw(","), "free_blocks").u64(g.free_blocks);
  key(o.raw(","), "free_inodes").u64(g.free_inodes);
  key(o.raw(","), "block_bitmap_read").boolean(g.block_bitmap_read);
  key(o.raw(","), "inode_bitmap_read").boolean(g.inode_bitmap_read);
  key(o.raw(","), "inode_table_zeroed").boolean(g.inode_table_zeroed);
  key(o.raw(","), "metadata_csum").boolean(g.metadata_csum);
  key(o.raw(","), "block_bitmap_checksum").string(ext_checksum_text(g.block_bitmap_checksum));
  key(o.raw(","), "inode_bitmap_checksum").string(ext_checksum_text(g.inode_bitmap_checksum));
  write_bitmap_digest(key(o.raw(","), "inode_bitmap_sha256"), g.inode_bitmap);
  write_bitmap_digest(key(o.raw(","), "block_bitmap_sha256"), g.block_bitmap);
  o.raw("}");
}

template <typename T, typename Fn>
void write_or_null(JsonOut& o, const std::optional<T>& v, Fn&& fn) {
  if (v) {
    fn(o, *v);
  } else {
    o.null();
  }
}

void write_set(JsonOut& o, const ExtObservationSet& s) {
  o.raw("{");
  key(o, "view_base").string(s.view_base);
  key(o.raw(","), "view_length").string(s.view_length);
  write_json(key(o.raw(","), "superblock"), s.superblock);
  key(o.raw(","), "validated_groups").u64(s.validated_groups);
  write_or_null(key(o.raw(","), "group_observation"), s.group, write_group);
  write_or_null(key(o.raw(","), "inode_observation"), s.inode,
                [](JsonOut& j, const ExtInodeRecord& r) { write_json(j, r); });
  key(o.raw(","), "note").string(s.note);
  o.raw("}");
}

struct Volume {
  zephrin::block::SharedSource source;
  std::uint64_t base = 0;
};

// The whole image, or partition N by its 1-based index with its start as the base.
std::expected<Volume, std::string> open_volume(const std::string& path,
                                               std::optional<std::uint32_t> partition) {
  auto source = open_container(path);
  if (!source) return std::unexpected(source.error());
  if (!partition) return Volume{*source, 0};
  auto table = zephrin::volume::detect_partition_table(**source);
  if (!table) return std::unexpected(table.error().message());
  for (const auto& e : table->entries) {
    if (e.index != *partition) continue;
    auto window = zephrin::volume::open_partition(e, *source);
    if (!window) return std::unexpected(window.error().message());
    return Volume{*window, e.offset};
  }
  return std::unexpected(fmt::format("no partition {}", *partition));
}

constexpr std::string_view USAGE = "usage: kld-inspect ext-observe IMG [--partition N] SCOPE [ARG]";

int run(std::span<const std::string> args) {
  std::vector<std::string> rest;
  auto partition = take_partition_option(args, rest);
  if (!partition) return fail(partition.error());
  if (rest.size() < 2 || rest.size() > 3) return fail(USAGE);
  auto scope = kld::base::parse_u64_decimal(rest[1]);
  auto argument =
      rest.size() == 3 ? kld::base::parse_u64_decimal(rest[2]) : std::optional<std::uint64_t>(0);
  if (!scope || !argument || *scope > UINT32_MAX || *argument > UINT32_MAX) return fail(USAGE);
  auto volume = open_volume(rest[0], *partition);
  if (!volume) return fail(volume.error());
  // No lane here: the tool never stops a read.
  const StopCheck stop = [] { return false; };
  auto set =
      build_ext_observations(*volume->source, volume->base, static_cast<std::uint32_t>(*scope),
                             static_cast<std::uint32_t>(*argument), stop);
  if (!set) return fail(set.error().message());
  auto text = canonical_json([&](JsonOut& o) { write_set(o, *set); });
  if (!text) return fail(text.error().message());
  text->push_back('\n');
  std::fwrite(text->data(), 1, text->size(), stdout);
  return 0;
}

const Registrar reg{{"ext-observe", USAGE.substr(7), run}};

}  // namespace
}  // namespace kld::inspect
