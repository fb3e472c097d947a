// kld-inspect partitions IMG: the partition table detection finds, as one
// JSON object. Also the volume choice that ls and cat share.
#include <fmt/format.h>

#include <cstdio>

#include "base/decimal.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/volume/detect.h"

namespace kld::inspect {

namespace {

using namespace zephrin::volume;

const char* scheme_text(PartitionScheme s) {
  switch (s) {
    case PartitionScheme::Mbr:
      return "mbr";
    case PartitionScheme::Gpt:
      return "gpt";
    case PartitionScheme::NoTable:
      return "none";
    case PartitionScheme::Unrecognized:
      return "unrecognized";
  }
  // The switch has no default, so a value outside the four enumerators falls through to here and
  // prints "?" instead of running off the end of the function.
  return "?";
}

const char* state_text(PartitionState s) {
  switch (s) {
    case PartitionState::Normal:
      return "normal";
    case PartitionState::Suspect:
      return "suspect";
    case PartitionState::OutOfBounds:
      return "out_of_bounds";
  }
  return "?";
}

// Appends one complete object to `line`, so the caller must already have an array open, as run
// does for "entries".
void entry_value(JsonLine& line, const PartitionEntry& e) {
  line.begin_object().field("index", e.index).field("first_lba", e.first_lba);
  line.field("last_lba", e.last_lba).field("offset", e.offset).field("length", e.length);
  // The kind decides which member of the type is read: an MBR type byte prints as two hex digits,
  // so 7 becomes "0x07", and any other kind prints its GUID text.
  line.field("type", e.partition_type.kind == PartitionType::Kind::Mbr
                         ? fmt::format("0x{:02x}", e.partition_type.mbr_type)
                         : e.partition_type.gpt_type.to_string());
  line.field("name", e.name);
  // The key is written either way, with null for a missing GUID, so every entry carries the same
  // members.
  line.key("unique_guid");
  if (e.unique_guid) {
    line.value(e.unique_guid->to_string());
  } else {
    line.null();
  }
  line.field("flags", e.flags).field("state", state_text(e.state)).end_object();
}

int run(std::span<const std::string> args) {
  if (args.size() != 1) return fail("usage: kld-inspect partitions IMG");
  auto source = open_container(args[0]);
  if (!source) return fail(source.error());
  auto table = detect_partition_table(**source);
  if (!table) return fail(table.error().message());
  JsonLine line;
  line.begin_object().field("scheme", scheme_text(table->scheme));
  line.field("sector_size", table->sector_size).field("disk_signature", table->disk_signature);
  line.key("disk_guid");
  if (table->disk_guid) {
    line.value(table->disk_guid->to_string());
  } else {
    line.null();
  }
  line.key("entries").begin_array();
  for (const PartitionEntry& e : table->entries) entry_value(line, e);
  line.end_array().key("warnings").begin_array();
  // Warnings are only reported in the output; they leave the exit status at 0.
  for (const auto& w : table->warnings) line.value(w.message());
  line.end_array();
  if (!line.end_object().print()) return 1;
  return 0;
}

const Registrar reg{{"partitions", "partitions IMG", run}};

}  // namespace

// The volume ls and cat work on: partition N by its index, or by default the
// first partition that is not an extended container or a protective entry,
// or the whole source when there is no table.
std::expected<zephrin::block::SharedSource, std::string> select_volume(
    const std::string& path, std::optional<std::uint32_t> partition) {
  auto source = open_container(path);
  if (!source) return std::unexpected(source.error());
  return select_volume_of(*source, partition);
}

std::expected<zephrin::block::SharedSource, std::string> select_volume_of(
    const zephrin::block::SharedSource& source, std::optional<std::uint32_t> partition) {
  auto table = detect_partition_table(*source);
  // A failed detection counts like an empty table: with no partition asked for, the source itself
  // is returned. A requested partition fails instead, with the detection error if there was one.
  if (!table || table->entries.empty()) {
    if (partition) {
      return std::unexpected(table ? fmt::format("no partition {}", *partition)
                                   : table.error().message());
    }
    return source;
  }
  for (const PartitionEntry& e : table->entries) {
    // Only MBR entries can count as containers, so the default choice takes the first entry of a
    // GPT table whatever its type.
    const bool container = e.partition_type.kind == PartitionType::Kind::Mbr &&
                           (is_extended_mbr_type(e.partition_type.mbr_type) ||
                            e.partition_type.mbr_type == MBR_PROTECTIVE_TYPE);
    // A requested number is matched against the entry's own index, not its place in the list, and
    // may name a container. With an extended entry at index 1 and a data entry at index 5, the
    // default opens 5, while "--partition 1" opens the extended entry.
    if (partition ? e.index == *partition : !container) {
      auto window = open_partition(e, source);
      // The first match is final: if it can't be opened, its error is returned and no later entry
      // is tried.
      if (!window) return std::unexpected(window.error().message());
      return zephrin::block::SharedSource(*window);
    }
  }
  // A table that holds nothing but containers ends here too; the whole source is not used as a
  // fallback.
  return std::unexpected(partition ? fmt::format("no partition {}", *partition)
                                   : std::string("no partition to open"));
}

// Reads "--partition N" from an argument list; the rest stays in `rest`.
std::expected<std::optional<std::uint32_t>, std::string> take_partition_option(
    std::span<const std::string> args, std::vector<std::string>& rest) {
  std::optional<std::uint32_t> partition;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--partition") {
      if (i + 1 >= args.size()) return std::unexpected(std::string("--partition needs a number"));
      // Stepping `i` consumes the number, which keeps it out of `rest`. If the option is repeated,
      // the last value wins.
      auto n = kld::base::parse_u64_decimal(args[++i]);
      // The range is checked before the narrowing cast, which would otherwise turn 4294967296 into
      // 0.
      if (!n || *n == 0 || *n > UINT32_MAX)
        return std::unexpected(std::string("--partition needs a number from 1"));
      partition = static_cast<std::uint32_t>(*n);
    } else {
      rest.push_back(args[i]);
    }
  }
  // An empty optional means the option was absent, which callers must tell apart from the error
  // result.
  return partition;
}

std::expected<zephrin::block::SharedSource, std::string> volume_argument(
    std::span<const std::string> args, std::string_view usage) {
  std::vector<std::string> rest;
  auto partition = take_partition_option(args, rest);
  if (!partition) return std::unexpected(partition.error());
  // Commands with flags of their own must take them out first, because whatever is left here
  // besides the one path gives the usage error.
  if (rest.size() != 1) return std::unexpected(std::string(usage));
  return select_volume(rest[0], *partition);
}

}  // namespace kld::inspect
