// kld-inspect session FILE.kldscan [--source SOURCE] [--swap-between-passes
// OTHER | --swap-before-import OTHER]: reopens a session cache as the
// program's opener does. The cache is opened and loaded in bounded hashed
// passes; the saved source's disks are reserved; a schema-8 session gets its
// verified import and the guarded reconnect, any other the source check that
// rebuilds every entry on its reopened volume, both through the program's
// reopen services and guards; when either refuses, the
// entries come back as metadata-only rows with the refusal as the note. One
// line per row as the scan subcommand prints it, with the row's "detail"
// last, then {"session":{"rows","metadata_only","note","sha256"}} ("note"
// null when the rows are proven). --source may name only the stored source
// path: a session is never reopened against another source. The swap
// options are test hooks: OTHER's bytes are written over FILE in place
// between the load's two passes, or between the load and the import.
// --renumber-after-rescan DISK is one too: once a journal session's rescan
// has asked for its source's disks, every disk question is answered DISK,
// as if the disk had been re-enumerated before the last check. So is
// --fail-read-at OFFSET: the rescan's reads of the image that touch the
// 512 bytes at OFFSET fail as a dying disk's would.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/shell/session_reopen.h"
#include "base/decimal.h"
#include "base/hex.h"
#include "engine/cache/cache_import.h"
#include "engine/cache/cache_predicates.h"
#include "engine/cache/session_guards.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/inspect_topology.h"
#include "tests/tools/kld-inspect/json_line.h"
#include "tests/tools/kld-inspect/scan_rows.h"
#include "tests/tools/kld-inspect/session_rows.h"
#include "zephrin/block/failing_range_test_support.h"

namespace kld::inspect {

namespace {

using namespace kld::engine;
using kld::store::CandidateEntry;

constexpr std::string_view USAGE =
    "usage: kld-inspect session FILE.kldscan [--source SOURCE] [--swap-between-passes OTHER | "
    "--swap-before-import OTHER] [--renumber-after-rescan DISK] [--fail-read-at OFFSET]";

using Proven = std::expected<std::vector<CandidateEntry>, std::string>;

// Rewrites `target` in place (same inode) with the bytes of `other`.
void overwrite(const std::string& target, const std::string& other) {
  std::ifstream in(other, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << bytes.str();
}

// The same file by its final path, else the same text.
bool names_stored_path(const std::string& given, const std::string& stored) {
  std::error_code a;
  std::error_code b;
  const auto given_final = std::filesystem::canonical(given, a);
  const auto stored_final = std::filesystem::canonical(stored, b);
  if (!a && !b) return given_final == stored_final;
  return given == stored;
}

// The test hook's topology: the base one until `renumbered`, then DISK.
class RenumberedTopology final : public kld::platform::DiskTopology {
 public:
  RenumberedTopology(const kld::platform::DiskTopology& base, std::uint32_t disk)
      : base_(&base), disk_(disk) {}
  std::expected<kld::platform::PhysicalDisks, kld::platform::TopologyError> disks_of(
      int fd, std::string_view shown) const override {
    if (renumbered) return kld::platform::PhysicalDisks::on({disk_});
    return base_->disks_of(fd, shown);
  }
  std::expected<std::string, kld::platform::TopologyError> volume_guid_of(
      int fd, std::string_view shown) const override {
    return base_->volume_guid_of(fd, shown);
  }
  bool renumbered = false;

 private:
  const kld::platform::DiskTopology* base_;
  std::uint32_t disk_;
};

// The test hooks of the journal rescan.
struct RescanHooks {
  RenumberedTopology* renumber = nullptr;
  std::optional<std::uint64_t> fail_at;
};

// Schema 8 as the program reopens it (its reopen services, its guard): the
// reservation, then the rescan that must rediscover every entry unchanged.
// The hooks only wrap the program's steps.
Proven reconnect_usn(const UsnVerifiedSession& session, const ScanControlPtr& control,
                     const kld::platform::DiskTopology& topology,
                     std::optional<DiskReservation>& held, const RescanHooks& hooks) {
  UsnReconnectSteps steps = kld::app::system_reopen_services(topology).usn_steps;
  if (hooks.renumber != nullptr) {
    steps.environment.disk_identity = [ask = steps.environment.disk_identity,
                                       renumber = hooks.renumber](const SourceSpec& s) {
      auto disks = ask(s);
      renumber->renumbered = true;
      return disks;
    };
    steps.topology = hooks.renumber;
  }
  if (hooks.fail_at) {
    steps.environment.journal.open_raw_image =
        [open = steps.environment.journal.open_raw_image, at = *hooks.fail_at](
            SourceSpec& working) -> std::expected<zephrin::block::SharedSource, std::string> {
      auto reader = open(working);
      if (!reader) return reader;
      return std::make_shared<zephrin::block::testing::FailingRange>(*reader, at, 512);
    };
  }
  auto guarded = verify_image_session(session, nullptr, control, steps);
  if (!guarded) return std::unexpected(guarded.error());
  held = std::move(guarded->reservation);
  return std::move(guarded->entries);
}

// Any other schema as the program reopens it: the reservation (the
// historical archive is refused before the source is touched), then the
// check that rebuilds every entry.
Proven reopen_checked(const kld::platform::ReadOnlyFile& file, const LoadedSessionCache& loaded,
                      const ScanControlPtr& control, const kld::platform::DiskTopology& topology,
                      std::optional<DiskReservation>& held) {
  ReopenedCache cache;
  cache.version = loaded.header.version;
  cache.spec = loaded.header.spec;
  cache.entry_count = loaded.entries;
  cache.entries = [&](const ScanControlPtr& c,
                      const CachedEntrySink& sink) -> std::expected<void, std::string> {
    return import_session_entries(file, loaded, c.get(),
                                  [&](Entry&& e) { return sink(std::move(e)); });
  };
  auto guarded = verify_usn_session(cache, nullptr, control,
                                    kld::app::system_reopen_services(topology).probes, topology);
  if (!guarded) return std::unexpected(guarded.error());
  held = std::move(guarded->reservation);
  return std::move(guarded->entries);
}

// The rows of a loaded cache proven as the opener proves them: a schema-8
// session by its reconnect (its imported entries left in `kept`), any other
// by the check that rebuilds every entry. The outer error is a failed
// import; the inner one the reason the rows are not proven.
std::expected<Proven, std::string> prove_loaded_rows(
    const kld::platform::ReadOnlyFile& file, const LoadedSessionCache& loaded,
    const ScanControlPtr& control, const kld::platform::DiskTopology& topology,
    std::optional<DiskReservation>& held, const RescanHooks& hooks, std::vector<Entry>& kept) {
  if (loaded.header.version != USN_VERIFIED_CACHE_VERSION)
    return reopen_checked(file, loaded, control, topology, held);
  auto imported = import_usn_verified_entries(file, loaded, control.get());
  if (!imported) return std::unexpected(imported.error());
  Proven proven = reconnect_usn(*imported, control, topology, held, hooks);
  kept = std::move(imported->entries);
  return proven;
}

// A metadata-only row with the entry it came from, for the row line.
CandidateEntry shown_row(kld::store::CandidateRow row, Entry&& e) {
  CandidateEntry shown;
  shown.row = std::move(row);
  shown.candidate = std::move(e.candidate);
  shown.label = std::move(e.label);
  shown.base = e.base;
  shown.directory = e.directory;
  if (e.journal_name)
    shown.journal_evidence =
        std::make_shared<const JournalNameEvidence>(std::move(*e.journal_name));
  return shown;
}

int run(std::span<const std::string> args) {
  std::optional<std::string> source;
  std::optional<std::string> between;
  std::optional<std::string> before_import;
  std::optional<std::string> renumber_to;
  std::optional<std::string> fail_text;
  std::vector<std::string> sourced;
  std::vector<std::string> valued;
  std::vector<std::string> swapped;
  std::vector<std::string> renumbered;
  std::vector<std::string> rest;
  if (!take_value(args, "--source", source, sourced)) return fail(USAGE);
  if (!take_value(sourced, "--swap-between-passes", between, valued)) return fail(USAGE);
  if (!take_value(valued, "--swap-before-import", before_import, swapped)) return fail(USAGE);
  if (!take_value(swapped, "--renumber-after-rescan", renumber_to, renumbered)) return fail(USAGE);
  if (!take_value(renumbered, "--fail-read-at", fail_text, rest)) return fail(USAGE);
  if (rest.size() != 1 || rest[0].starts_with("--")) return fail(USAGE);
  const std::string& path = rest[0];
  auto topology = inspect_topology();
  if (!topology) return fail(topology.error());
  std::optional<RenumberedTopology> renumber;
  if (renumber_to) {
    auto disk = kld::base::parse_u64_decimal(*renumber_to);
    if (!disk || *disk > UINT32_MAX) return fail(USAGE);
    renumber.emplace(**topology, static_cast<std::uint32_t>(*disk));
  }
  RescanHooks hooks;
  if (renumber) hooks.renumber = &*renumber;
  if (fail_text) {
    hooks.fail_at = kld::base::parse_u64_decimal(*fail_text);
    if (!hooks.fail_at) return fail(USAGE);
  }

  auto opened = open_session_cache_file(path);
  if (!opened) return fail(opened.error());
  const auto control = ScanControl::create();
  BetweenPassesHook hook;
  if (between) hook = [&] { overwrite(path, *between); };
  auto loaded = load_session_cache(opened->file, control.get(), {}, hook);
  if (!loaded) return fail(loaded.error());
  if (source && !names_stored_path(*source, loaded->header.spec.path))
    return fail("The session's source is " + loaded->header.spec.path +
                "; it is reopened against its stored source only");
  if (before_import) overwrite(path, *before_import);

  std::optional<DiskReservation> held;
  std::vector<Entry> entries;  // the schema-8 import, kept for the fallback's row lines
  auto checked =
      prove_loaded_rows(opened->file, *loaded, control, **topology, held, hooks, entries);
  if (!checked) return fail(checked.error());
  Proven proven = std::move(*checked);
  if (auto c = check_optional_cancel(control); !c) return fail(c.error());

  std::vector<CandidateEntry> rows;
  std::optional<std::string> note;
  if (proven) {
    rows = std::move(*proven);
  } else {
    note = proven.error();
    held.reset();
    auto imported = import_cached_entries(opened->file, *loaded, control.get());
    if (!imported) return fail(imported.error());
    // The row lines show each row's candidate: one more pass gives the
    // entries where the reconnect did not keep them.
    if (entries.empty()) {
      const EntrySink keep = [&](Entry&& e) -> std::expected<void, std::string> {
        entries.push_back(std::move(e));
        return {};
      };
      if (auto r = import_session_entries(opened->file, *loaded, control.get(), keep); !r)
        return fail(r.error());
    }
    if (entries.size() != imported->size())
      return fail("the metadata-only import and the entries differ in number");
    rows.reserve(entries.size());
    for (std::size_t n = 0; n < entries.size(); ++n)
      rows.push_back(shown_row(std::move((*imported)[n]), std::move(entries[n])));
  }
  for (const auto& row : rows)
    if (!print_scan_row(row, true)) return 1;
  JsonLine line;
  line.begin_object()
      .key("session")
      .begin_object()
      .field("rows", static_cast<std::uint64_t>(rows.size()))
      .field("metadata_only", note.has_value())
      .field("note", note)
      .field("sha256", kld::base::to_hex(loaded->sha256))
      .end_object()
      .end_object();
  return line.print() ? 0 : 1;
}

}  // namespace

std::expected<ProvenSessionRows, std::string> reopen_proven_session_rows(
    const std::string& path, const std::string& source,
    const kld::platform::DiskTopology& topology) {
  auto opened = open_session_cache_file(path);
  if (!opened) return std::unexpected(opened.error());
  const auto control = ScanControl::create();
  auto loaded = load_session_cache(opened->file, control.get(), {}, {});
  if (!loaded) return std::unexpected(loaded.error());
  if (!names_stored_path(source, loaded->header.spec.path))
    return std::unexpected("The session's source is " + loaded->header.spec.path +
                           "; it is reopened against its stored source only");
  auto held = std::make_shared<std::optional<DiskReservation>>();
  std::vector<Entry> entries;
  auto proven = prove_loaded_rows(opened->file, *loaded, control, topology, *held, {}, entries);
  if (!proven) return std::unexpected(proven.error());
  if (auto c = check_optional_cancel(control); !c) return std::unexpected(c.error());
  if (!*proven) return std::unexpected(proven->error());
  return ProvenSessionRows{std::move(**proven), loaded->header.spec, std::move(held)};
}

namespace {

const Registrar reg{
    {"session",
     "session FILE.kldscan [--source SOURCE] [--swap-between-passes OTHER | "
     "--swap-before-import OTHER] [--renumber-after-rescan DISK] [--fail-read-at OFFSET]",
     run}};

}  // namespace
}  // namespace kld::inspect
