// kld-inspect ext-observe IMG [--partition N] SCOPE [ARG]: the EXT observation
// set of the whole image (view base 0) or of partition N (its start is the
// view base), as one JSON line in the set's member order. Group bitmaps are
// shown as the SHA-256 of their block; the journal observation and the owner
// census in their canonical JSON.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <limits>

#include "base/decimal.h"
#include "base/digest.h"
#include "engine/ext/inspection/ext_observation.h"
#include "engine/ext/volume/ext_digest.h"
#include "tests/tools/kld-inspect/ext_inspect.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/volume/detect.h"

namespace kld::inspect {
namespace {

using namespace kld::engine::ext;

// Standard output as the writer's sink: the line is never held whole.
class StdoutOutput final : public kld::engine::OutputBuffer {
 public:
  StdoutOutput() : OutputBuffer(1 << 16, std::numeric_limits<std::uint64_t>::max()) {}

 private:
  // Called with the buffered bytes as the writer fills up or is flushed. Any failed write becomes
  // EIO, whatever the cause, and reaches the user through the status checks in print_json_line.
  std::expected<void, CacheStreamError> drain(std::span<const char> bytes) override {
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
    if (!write_stdout(data))
      return std::unexpected(CacheStreamError::io(EIO, "write to standard output failed"));
    return {};
  }
};

// An absent bitmap leaves the digest empty, while a bitmap that is present but has no bytes still
// gets the digest of empty input, so the two stay apart in the output.
void write_bitmap_digest(JsonOut& o, const std::optional<std::vector<std::uint8_t>>& bitmap) {
  std::optional<kld::base::Sha256Digest> d;
  if (bitmap) d = kld::base::sha256(*bitmap);
  write_optional_digest_hex(o, d);
}

// Block positions and the table length are written as JSON strings, counts and the group number as
// JSON numbers. A reader of the output depends on these forms as well as on the order of the
// members.
void write_group(JsonOut& o, const ExtGroupObservation& g) {
  o.raw("{\"block_bitmap_block\":").string(g.block_bitmap_block);
  o.raw(",\"inode_bitmap_block\":").string(g.inode_bitmap_block);
  o.raw(",\"inode_table_block\":").string(g.inode_table_block);
  o.raw(",\"inode_table_blocks\":").string(g.inode_table_blocks);
  write_number_or_null(o.raw(",\"bitmap_free_blocks\":"), g.bitmap_free_blocks);
  write_number_or_null(o.raw(",\"bitmap_free_inodes\":"), g.bitmap_free_inodes);
  o.raw(",\"group\":").u64(g.group);
  o.raw(",\"free_blocks\":").u64(g.free_blocks);
  o.raw(",\"free_inodes\":").u64(g.free_inodes);
  o.raw(",\"block_bitmap_read\":").boolean(g.block_bitmap_read);
  o.raw(",\"inode_bitmap_read\":").boolean(g.inode_bitmap_read);
  o.raw(",\"inode_table_zeroed\":").boolean(g.inode_table_zeroed);
  o.raw(",\"metadata_csum\":").boolean(g.metadata_csum);
  o.raw(",\"block_bitmap_checksum\":").string(ext_checksum_text(g.block_bitmap_checksum));
  o.raw(",\"inode_bitmap_checksum\":").string(ext_checksum_text(g.inode_bitmap_checksum));
  write_bitmap_digest(o.raw(",\"inode_bitmap_sha256\":"), g.inode_bitmap);
  write_bitmap_digest(o.raw(",\"block_bitmap_sha256\":"), g.block_bitmap);
  o.raw("}");
}

// The caller writes the key first; this adds only the value, so a missing part of the set still
// leaves valid JSON. fn runs only when there is a value.
template <typename T, typename Fn>
void write_or_null(JsonOut& o, const std::optional<T>& v, Fn&& fn) {
  if (v) {
    fn(o, *v);
  } else {
    o.null();
  }
}

// The keys are printed for every scope. A part that the chosen scope did not fill shows as null,
// so the shape of the line does not change with the scope.
void write_set(JsonOut& o, const ExtObservationSet& s) {
  o.raw("{\"view_base\":").string(s.view_base);
  o.raw(",\"view_length\":").string(s.view_length);
  write_json(o.raw(",\"superblock\":"), s.superblock);
  o.raw(",\"validated_groups\":").u64(s.validated_groups);
  write_or_null(o.raw(",\"group_observation\":"), s.group, write_group);
  write_or_null(o.raw(",\"inode_observation\":"), s.inode,
                [](JsonOut& j, const ExtInodeRecord& r) { write_json(j, r); });
  write_or_null(o.raw(",\"inode_mapping\":"), s.mapping,
                [](JsonOut& j, const ExtInodeMapping& m) { write_json(j, m); });
  write_or_null(o.raw(",\"directory_walk\":"), s.directory,
                [](JsonOut& j, const ExtDirectoryTraversal& t) { write_json(j, t); });
  write_json_or_null(o.raw(",\"journal_observation\":"), s.journal);
  write_json_or_null(o.raw(",\"owner_census\":"), s.owner_census);
  o.raw(",\"note\":").string(s.note);
  o.raw("}");
}

}  // namespace

// Bytes go out while fn is still running, so a failure can follow a line already partly printed,
// and callers must go by the return value. The writer's status is checked before the flush,
// because an error met inside fn is kept there and not returned by fn.
int print_json_line(const std::function<void(JsonOut&)>& fn) {
  StdoutOutput out;
  kld::engine::CacheValueWriter w(out);
  JsonOut o(w);
  fn(o);
  o.raw("\n");
  if (!o.ok()) return fail(o.status().error().message());
  if (auto flushed = out.flush(); !flushed) return fail(flushed.error().message());
  return 0;
}

// Without a partition the view is the container itself with base 0. With one, the source is a
// window on the partition and the base is its start: an entry at offset 1048576 gives a view with
// base 1048576.
std::expected<ExtVolumeView, std::string> open_ext_volume(const std::string& path,
                                                          std::optional<std::uint32_t> partition) {
  auto source = open_container(path);
  if (!source) return std::unexpected(source.error());
  if (!partition) return ExtVolumeView{*source, 0};
  auto table = zephrin::volume::detect_partition_table(**source);
  if (!table) return std::unexpected(table.error().message());
  // The number is matched against the index stored in the entry, not its place in the list, so
  // gaps in the numbering are harmless.
  for (const auto& e : table->entries) {
    if (e.index != *partition) continue;
    auto window = zephrin::volume::open_partition(e, *source);
    if (!window) return std::unexpected(window.error().message());
    return ExtVolumeView{*window, e.offset};
  }
  return std::unexpected(fmt::format("no partition {}", *partition));
}

// The reader has two ways to give no superblock, an error and an empty result when the signature
// is absent. Both become a message here, so callers have one failure to test.
std::expected<ExtSuperblock, std::string> read_view_superblock(const ExtVolumeView& view,
                                                               const StopCheck& stop) {
  auto sb = read_ext_superblock(*view.source, stop);
  if (!sb) return std::unexpected(sb.error().message());
  if (!*sb) return std::unexpected("EXT superblock signature absent");
  return std::move(**sb);
}

namespace {

constexpr std::string_view USAGE = "usage: kld-inspect ext-observe IMG [--partition N] SCOPE [ARG]";

int run(std::span<const std::string> args) {
  std::vector<std::string> rest;
  auto partition = take_partition_option(args, rest);
  if (!partition) return fail(partition.error());
  if (rest.size() < 2 || rest.size() > 3) return fail(USAGE);
  auto scope = kld::base::parse_u64_decimal(rest[1]);
  // A missing ARG becomes 0, the same as an explicit 0, which leaves an empty optional to mean
  // only that the text was not a number.
  auto argument =
      rest.size() == 3 ? kld::base::parse_u64_decimal(rest[2]) : std::optional<std::uint64_t>(0);
  // Both values are narrowed to 32 bits below, so a larger one is refused here: 4294967296 would
  // otherwise turn into 0. Whether the scope is a known one is left to build_ext_observations.
  if (!scope || !argument || *scope > UINT32_MAX || *argument > UINT32_MAX) return fail(USAGE);
  auto volume = open_ext_volume(rest[0], *partition);
  if (!volume) return fail(volume.error());
  // No lane here: the tool never stops a read.
  const StopCheck stop = [] { return false; };
  auto set =
      build_ext_observations(*volume->source, volume->base, static_cast<std::uint32_t>(*scope),
                             static_cast<std::uint32_t>(*argument), stop);
  if (!set) return fail(set.error().message());
  return print_json_line([&](JsonOut& o) { write_set(o, *set); });
}

const Registrar reg{{"ext-observe", USAGE, run}};

}  // namespace
}  // namespace kld::inspect
