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

std::string entry_json(const PartitionEntry& e) {
  std::string type = e.partition_type.kind == PartitionType::Kind::Mbr
                         ? fmt::format("\"0x{:02x}\"", e.partition_type.mbr_type)
                         : json_string(e.partition_type.gpt_type.to_string());
  return fmt::format(
      "{{\"index\":{},\"first_lba\":{},\"last_lba\":{},\"offset\":{},\"length\":{},\"type\":{},"
      "\"name\":{},\"unique_guid\":{},\"flags\":{},\"state\":\"{}\"}}",
      e.index, e.first_lba, e.last_lba, e.offset, e.length, type, json_string_or_null(e.name),
      e.unique_guid ? json_string(e.unique_guid->to_string()) : "null", e.flags,
      state_text(e.state));
}

int run(std::span<const std::string> args) {
  if (args.size() != 1) return fail("usage: kld-inspect partitions IMG");
  auto source = open_container(args[0]);
  if (!source) return fail(source.error());
  auto table = detect_partition_table(**source);
  if (!table) return fail(table.error().message());
  std::string out = fmt::format(
      "{{\"scheme\":\"{}\",\"sector_size\":{},\"disk_signature\":{},"
      "\"disk_guid\":{},\"entries\":[",
      scheme_text(table->scheme), table->sector_size,
      table->disk_signature ? std::to_string(*table->disk_signature) : "null",
      table->disk_guid ? json_string(table->disk_guid->to_string()) : "null");
  for (std::size_t i = 0; i < table->entries.size(); ++i) {
    if (i) out += ",";
    out += entry_json(table->entries[i]);
  }
  out += "],\"warnings\":[";
  for (std::size_t i = 0; i < table->warnings.size(); ++i) {
    if (i) out += ",";
    out += json_string(table->warnings[i].message());
  }
  out += "]}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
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
  auto table = detect_partition_table(**source);
  if (!table || table->entries.empty()) {
    if (partition) {
      return std::unexpected(table ? fmt::format("no partition {}", *partition)
                                   : table.error().message());
    }
    return *source;
  }
  for (const PartitionEntry& e : table->entries) {
    const bool container = e.partition_type.kind == PartitionType::Kind::Mbr &&
                           (is_extended_mbr_type(e.partition_type.mbr_type) ||
                            e.partition_type.mbr_type == MBR_PROTECTIVE_TYPE);
    if (partition ? e.index == *partition : !container) {
      auto window = open_partition(e, *source);
      if (!window) return std::unexpected(window.error().message());
      return zephrin::block::SharedSource(*window);
    }
  }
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
      auto n = kld::base::parse_u64_decimal(args[++i]);
      if (!n || *n == 0 || *n > UINT32_MAX)
        return std::unexpected(std::string("--partition needs a number from 1"));
      partition = static_cast<std::uint32_t>(*n);
    } else {
      rest.push_back(args[i]);
    }
  }
  return partition;
}

std::expected<zephrin::block::SharedSource, std::string> volume_argument(
    std::span<const std::string> args, std::string_view usage) {
  std::vector<std::string> rest;
  auto partition = take_partition_option(args, rest);
  if (!partition) return std::unexpected(partition.error());
  if (rest.size() != 1) return std::unexpected(std::string(usage));
  return select_volume(rest[0], *partition);
}

}  // namespace kld::inspect
