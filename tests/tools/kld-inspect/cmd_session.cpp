// kld-inspect session FILE.kldscan [--swap-between-passes OTHER |
// --swap-before-import OTHER]: opens a session cache as the program reopens
// one without its source: opened, loaded in bounded hashed passes, its
// entries imported as metadata-only rows. One line per row as the scan
// subcommand prints it, then {"session":{"rows","metadata_only","note","sha256"}}
// ("note" null: no re-verification of the source is attempted). The swap
// options are test hooks: OTHER's bytes are written over FILE in place
// between the load's two passes, or between the load and the import.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/hex.h"
#include "engine/cache/cache_import.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/json_line.h"
#include "tests/tools/kld-inspect/scan_rows.h"

namespace kld::inspect {

namespace {

constexpr std::string_view USAGE =
    "usage: kld-inspect session FILE.kldscan [--swap-between-passes OTHER | "
    "--swap-before-import OTHER]";

// Rewrites `target` in place (same inode) with the bytes of `other`.
void overwrite(const std::string& target, const std::string& other) {
  std::ifstream in(other, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << bytes.str();
}

int run(std::span<const std::string> args) {
  std::optional<std::string> between;
  std::optional<std::string> before_import;
  std::vector<std::string> valued;
  std::vector<std::string> rest;
  if (!take_value(args, "--swap-between-passes", between, valued)) return fail(USAGE);
  if (!take_value(valued, "--swap-before-import", before_import, rest)) return fail(USAGE);
  if (rest.size() != 1 || rest[0].starts_with("--")) return fail(USAGE);
  const std::string& path = rest[0];

  auto opened = kld::engine::open_session_cache_file(path);
  if (!opened) return fail(opened.error());
  kld::engine::BetweenPassesHook hook;
  if (between) hook = [&] { overwrite(path, *between); };
  auto loaded = kld::engine::load_session_cache(opened->file, nullptr, {}, hook);
  if (!loaded) return fail(loaded.error());
  if (before_import) overwrite(path, *before_import);

  // The metadata-only rows, each with the entry it came from for the line.
  std::vector<kld::store::CandidateEntry> rows;
  const bool archive = loaded->header.version == 7;
  const kld::engine::EntrySink sink =
      [&](kld::engine::Entry&& e) -> std::expected<void, std::string> {
    kld::store::CandidateEntry row;
    row.row = kld::engine::metadata_only_row(e, archive);
    row.candidate = std::move(e.candidate);
    row.label = std::move(e.label);
    row.base = e.base;
    row.directory = e.directory;
    if (e.journal_name)
      row.journal_evidence =
          std::make_shared<const kld::engine::JournalNameEvidence>(std::move(*e.journal_name));
    rows.push_back(std::move(row));
    return {};
  };
  if (auto imported = kld::engine::import_session_entries(opened->file, *loaded, nullptr, sink);
      !imported)
    return fail(imported.error());
  for (const auto& row : rows)
    if (!print_scan_row(row)) return 1;
  JsonLine line;
  line.begin_object()
      .key("session")
      .begin_object()
      .field("rows", static_cast<std::uint64_t>(rows.size()))
      .field("metadata_only", true)
      .key("note")
      .null()
      .field("sha256", kld::base::to_hex(loaded->sha256))
      .end_object()
      .end_object();
  return line.print() ? 0 : 1;
}

const Registrar reg{{"session",
                     "session FILE.kldscan [--swap-between-passes OTHER | --swap-before-import "
                     "OTHER]",
                     run}};

}  // namespace
}  // namespace kld::inspect
