// kld-inspect ext-journal IMG DEPTH [INODE] [--partition N]: the internal
// journal's inspection at that depth as one JSON line (the canonical JSON of
// the journal record); a volume without the has_journal feature answers the
// journal-absent record.
#include "base/decimal.h"
#include "engine/ext/journal/ext_journal.h"
#include "tests/tools/kld-inspect/ext_inspect.h"
#include "tests/tools/kld-inspect/inspect.h"

namespace kld::inspect {

namespace {

using namespace kld::engine::ext;

constexpr std::string_view USAGE =
    "usage: kld-inspect ext-journal IMG DEPTH [INODE] [--partition N]";

int run(std::span<const std::string> args) {
  std::vector<std::string> rest;
  auto partition = take_partition_option(args, rest);
  if (!partition) return fail(partition.error());
  if (rest.size() < 2 || rest.size() > 3) return fail(USAGE);
  const auto depth = kld::base::parse_u64_decimal(rest[1]);
  const auto inode =
      rest.size() == 3 ? kld::base::parse_u64_decimal(rest[2]) : std::optional<std::uint64_t>(0);
  if (!depth || !inode || *depth > UINT32_MAX || *inode > UINT32_MAX) return fail(USAGE);
  auto view = open_ext_volume(rest[0], *partition);
  if (!view) return fail(view.error());
  const StopCheck stop = [] { return false; };
  auto sb = read_view_superblock(*view, stop);
  if (!sb) return fail(sb.error());
  auto groups = read_group_descriptors(*view->source, *sb, stop);
  if (!groups) return fail(groups.error().message());
  ExtJournalInspection journal;
  if ((sb->compat & COMPAT_HAS_JOURNAL) == 0) {
    journal = journal_absent_note();
  } else {
    auto inspected =
        inspect_ext_journal(*view->source, *sb, *groups, view->base, stop,
                            static_cast<std::uint32_t>(*depth), static_cast<std::uint32_t>(*inode));
    if (!inspected) return fail(inspected.error().message());
    journal = std::move(*inspected);
  }
  // A ring's report holds thousands of records: freeing them one by one
  // took longer than writing them.
  return exit_after_reply(
      print_json_line([&](kld::engine::JsonOut& o) { write_json(o, journal); }));
}

const Registrar reg{{"ext-journal", USAGE, run}};

}  // namespace
}  // namespace kld::inspect
