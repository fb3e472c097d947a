// kld-inspect recover SOURCE --out DIR (--all | --id ID ...) [--partition N |
// --mode MODE | --session FILE.kldscan] [--existing POLICY] [--allow-same-disk]
// [--recovery-mode jpeg|both|original]:
// recovers rows of a RAW image (or block device) into DIR as the recovery
// batch does (mode "original" by default): a camera RAW row's embedded JPEG
// in modes "jpeg" and "both" (before the file itself in "both"), the file
// through the recovered-file writer in "both" and "original". One line per
// output {"id","object","kind" ("embedded-jpeg"|"original"|"directory"),
// "output","sha256","outcome","note","name","original_path"}, then
// {"summary":{...}}; a directory row's folder is made in DIR as the batch
// makes it (outcome "directory").
// With --session the rows are those of the saved scan, once the reopen has
// proven its source (the session subcommand's opener; SOURCE must be the
// stored source, and rows that are not proven are refused, not recovered).
// Otherwise the rows are those a fresh scan in MODE (the scan-mode text;
// "quick" without --mode) publishes through the scan driver, every volume's
// and carved rows among them; with --partition N they are the candidates
// partition N's candidate source lists (scanned_rows below).
//
// kld-inspect recover-salvaged SOURCE --id ID --out DIR [--partition N]
// [--existing POLICY] [--allow-same-disk]: the PNG salvaged from the row's
// JPEG bytes, written beside recovered files; one line {"id","message"} or
// {"id","error"}.
#include <fcntl.h>
#include <stdlib.h>

#include <memory>

#include "engine/output/derived_output.h"
#include "engine/output/destination_fences.h"
#include "engine/output/output_names.h"
#include "engine/output/recovered_file_writer.h"
#include "engine/output_paths/output_aliasing.h"
#include "engine/sources/physical_disks.h"
#include "engine/sources/session_verify.h"
#include "engine/sources/source_open.h"
#include "engine/store/candidate_row.h"
#include "engine/store/content_gates.h"
#include "platform/file_status.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/inspect_topology.h"
#include "tests/tools/kld-inspect/published_scan.h"
#include "tests/tools/kld-inspect/session_rows.h"

namespace kld::inspect {

namespace {

using kld::engine::ExistingFilePolicy;
using kld::engine::OutputSource;
using kld::engine::RecoveryContext;
using kld::engine::RecoveryOutcome;
using kld::engine::RecoverySummary;
using kld::engine::SourceSpec;
using kld::store::CandidateEntry;

constexpr std::string_view USAGE =
    "usage: kld-inspect recover SOURCE --out DIR (--all | --id ID ...) [--partition N | --mode "
    "MODE | --session FILE.kldscan] [--existing POLICY] [--allow-same-disk] [--recovery-mode "
    "jpeg|both|original]";
constexpr std::string_view SALVAGED_USAGE =
    "usage: kld-inspect recover-salvaged SOURCE --id ID --out DIR [--partition N] "
    "[--existing POLICY] [--allow-same-disk]";

struct Options {
  std::string source;
  std::string out;
  bool all = false;
  std::vector<std::string> ids;
  std::optional<std::uint32_t> partition;
  ExistingFilePolicy policy = ExistingFilePolicy::Smart;
  bool allow_same_disk = false;
  std::string mode = "original";
  std::optional<std::string> scan_mode;  // --mode: the rows of a fresh scan
  std::optional<std::string> session;    // --session: the rows of a saved scan
};

std::expected<Options, std::string> parse(std::span<const std::string> args) {
  std::vector<std::string> rest;
  auto partition = take_partition_option(args, rest);
  if (!partition) return std::unexpected(partition.error());
  Options o;
  o.partition = *partition;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= rest.size()) return std::nullopt;
      return rest[++i];
    };
    if (a == "--out") {
      auto v = value();
      if (!v) return std::unexpected(std::string(USAGE));
      o.out = *v;
    } else if (a == "--id") {
      auto v = value();
      if (!v) return std::unexpected(std::string(USAGE));
      o.ids.push_back(*v);
    } else if (a == "--existing") {
      auto v = value();
      if (!v) return std::unexpected(std::string(USAGE));
      auto p = kld::engine::parse_existing_file_policy(*v);
      if (!p) return std::unexpected(p.error());
      o.policy = *p;
    } else if (a == "--session") {
      auto v = value();
      if (!v) return std::unexpected(std::string(USAGE));
      o.session = *v;
    } else if (a == "--mode") {
      auto v = value();
      if (!v) return std::unexpected(std::string(USAGE));
      o.scan_mode = *v;
    } else if (a == "--recovery-mode") {
      auto v = value();
      if (!v) return std::unexpected(std::string(USAGE));
      o.mode = *v;
    } else if (a == "--all") {
      o.all = true;
    } else if (a == "--allow-same-disk") {
      o.allow_same_disk = true;
    } else if (!a.starts_with("--") && o.source.empty()) {
      o.source = a;
    } else {
      return std::unexpected(std::string(USAGE));
    }
  }
  if (o.source.empty() || o.out.empty() || o.all == !o.ids.empty() ||
      (o.scan_mode && o.partition) || (o.session && (o.partition || o.scan_mode)))
    return std::unexpected(std::string(USAGE));
  return o;
}

// The rows a scan of the volume would give, as the result store keeps them.
// Stands in for the scan driver's rows: the candidates the first file
// system that takes the volume lists, reopened later through that same
// candidate source.
std::expected<std::vector<CandidateEntry>, std::string> scanned_rows(
    const zephrin::block::SharedSource& volume, std::shared_ptr<const SourceSpec> spec) {
  for (const FsDriver& driver : fs_drivers()) {
    if (!driver.accepts(volume) || !driver.carve_target) continue;
    auto target = driver.carve_target(volume);
    if (!target) return std::unexpected(target.error());
    auto provider =
        std::dynamic_pointer_cast<const zephrin::fs::CandidateSource>(target->filesystem);
    if (!provider) return std::unexpected(std::string("the volume lists no candidates"));
    std::vector<CandidateEntry> rows;
    auto it = provider->candidates();
    while (auto next = it->next()) {
      if (!*next) return std::unexpected(next->error().message());
      CandidateEntry e;
      e.candidate = **next;
      e.label = "Volume";
      e.row = kld::store::candidate_labels(e.candidate, e.label, 0);
      e.provider = provider;
      e.spec = spec;
      rows.push_back(std::move(e));
    }
    return rows;
  }
  return std::unexpected(std::string("no file-system driver accepts the volume"));
}

// The rows a fresh scan of the source in `mode_text` publishes, as the scan
// subcommand publishes them; the scan's SourceSpec, which the session check
// proves before every read, in `spec`.
std::expected<std::vector<CandidateEntry>, std::string> fresh_scan_rows(
    const std::string& path, const std::string& mode_text, std::shared_ptr<SourceSpec>& spec) {
  auto mode = kld::engine::parse_scan_mode(mode_text);
  if (!mode) return std::unexpected(mode.error());
  auto scanned_spec = scan_source_spec(path);
  if (!scanned_spec) return std::unexpected(scanned_spec.error());
  auto topology = inspect_topology();
  if (!topology) return std::unexpected(topology.error());
  const PublishedScan scan = run_published_scan(
      *scanned_spec, *mode, scan_settings_of(std::nullopt), program_scan_environment(**topology));
  if (!scan.result) return std::unexpected(scan.result.error());
  spec = std::make_shared<SourceSpec>(std::move(*scanned_spec));
  const auto guard = scan.session->mutex.lock();
  const kld::store::ResultStore& store = *scan.session->store;
  std::vector<CandidateEntry> rows;
  rows.reserve(store.size());
  for (std::size_t n = 0; n < store.size(); ++n) rows.push_back(store[n]);
  return rows;
}

// The stamp of the image when it was opened; the session check proves it.
struct ImageStamp {
  kld::platform::FileStatus status;
  bool same(const kld::platform::FileStatus& now) const {
    return now.dev_major == status.dev_major && now.dev_minor == status.dev_minor &&
           now.ino == status.ino && now.size == status.size && now.mtime == status.mtime;
  }
};

const char* outcome_word(const RecoveryOutcome& o) {
  if (o.skipped_existing) return o.duplicate ? "duplicate" : "skipped";
  return o.written ? "written" : "partial";
}

void print_summary(const RecoverySummary& s) {
  JsonLine line;
  line.begin_object().key("summary").begin_object();
  line.field("raw_decodable", s.raw_decodable).field("raw_uncertain", s.raw_uncertain);
  line.field("raw_decode_failed", s.raw_decode_failed).field("jpeg_written", s.jpeg_written);
  line.field("jpeg_failed", s.jpeg_failed).field("skipped", s.skipped);
  line.field("skipped_existing", s.skipped_existing).field("duplicates", s.duplicates);
  line.field("renamed", s.renamed).field("overwritten", s.overwritten);
  line.field("written", s.written).field("directories", s.directories);
  line.field("partial", s.partial).field("failed", s.failed);
  line.field("not_attempted", s.not_attempted);
  line.field("messages", s.messages);
  line.end_object().end_object().print();
}

// The rows of the source and what the writers need, as a recovery command
// sets them up.
struct Session {
  std::vector<CandidateEntry> rows;
  std::shared_ptr<void> reservation;  // a saved session's source disks, held
  RecoveryContext context;
  std::string destination;
};

std::expected<Session, std::string> open_session(const Options& options) {
  auto topology = inspect_topology();
  if (!topology) return std::unexpected(topology.error());
  auto image_path = kld::engine::resolved_path(options.source);
  if (!image_path) return std::unexpected(std::string("Source unavailable"));
  auto opened_status = kld::platform::status_of_path(*image_path, true);
  if (!opened_status) return std::unexpected(opened_status.error().with_code());
  const ImageStamp stamp{*opened_status};

  OutputSource source;
  source.topology = *topology;
  // The source layer's check refuses an output that would replace the image
  // itself or, for a container, one of its backing files.
  source.check_output_aliasing = kld::engine::check_output_aliasing;
  std::shared_ptr<SourceSpec> spec;
  std::optional<zephrin::block::SharedSource> opened;
  std::optional<std::vector<CandidateEntry>> fresh;
  std::shared_ptr<void> reservation;
  if (options.session) {
    auto proven = reopen_proven_session_rows(*options.session, *image_path, **topology);
    if (!proven) return std::unexpected(proven.error());
    spec = std::make_shared<SourceSpec>(std::move(proven->spec));
    fresh = std::move(proven->rows);
    reservation = std::move(proven->reservation);
    source.verify_session_source = kld::engine::session_source_check(**topology);
  } else if (options.scan_mode || !options.partition) {
    // A fresh scan registers the source itself; its SourceSpec is proven by
    // the session check at every use, as the scan's rows were.
    auto rows = fresh_scan_rows(*image_path, options.scan_mode.value_or("quick"), spec);
    if (!rows) return std::unexpected(rows.error());
    fresh = std::move(*rows);
    source.verify_session_source = kld::engine::session_source_check(**topology);
  } else if (auto registered = register_image_source(*image_path)) {
    // An image or Split RAW set: registered as a scan registers it, and
    // proven by its own session check at every use.
    if (!*registered) return std::unexpected(registered->error());
    spec = std::make_shared<SourceSpec>(std::move(**registered));
    source.verify_session_source = kld::engine::session_source_check(**topology);
    // Opened from the SourceSpec, under the reservation its registration holds.
    auto reader = kld::engine::open_source_reader(*spec);
    if (!reader) return std::unexpected(reader.error());
    opened = std::move(*reader);
  } else {
    spec = std::make_shared<SourceSpec>();
    spec->path = *image_path;
    spec->image = opened_status->kind == kld::platform::FileKind::Regular;
    spec->volume = opened_status->kind == kld::platform::FileKind::BlockDevice;
    source.verify_session_source =
        [stamp](const SourceSpec& s) -> std::expected<void, std::string> {
      auto now = kld::platform::status_of_path(s.path, true);
      if (!now || !stamp.same(*now))
        return std::unexpected(std::string("Source image changed. Start a new scan."));
      return {};
    };
  }
  source.spec = spec;
  // The disks the source is on, recorded as a scan records them.
  auto disks = kld::engine::physical_disk_identity(source);
  if (disks) spec->disks = *disks;

  Session session;
  session.reservation = std::move(reservation);
  if (fresh) {
    session.rows = std::move(*fresh);
  } else {
    auto volume = opened ? select_volume_of(*opened, options.partition)
                         : select_volume(*image_path, options.partition);
    if (!volume) return std::unexpected(volume.error());
    auto rows = scanned_rows(*volume, spec);
    if (!rows) return std::unexpected(rows.error());
    session.rows = std::move(*rows);
  }
  session.context.source = source;
  session.context.gate.verify_session_source = source.verify_session_source;
  session.context.gate.acquisition_map =
      [](const SourceSpec&) -> const kld::store::AcquisitionMapView* { return nullptr; };
  auto destination = kld::engine::resolved_path(options.out);
  if (!destination) return std::unexpected(std::string("Select an existing destination folder"));
  session.destination = *destination;
  return session;
}

bool chosen(const Options& options, const CandidateEntry& row) {
  const std::string object = zephrin::fs::to_string(row.candidate.filesystem_object);
  return options.all ||
         std::find(options.ids.begin(), options.ids.end(), row.row.id) != options.ids.end() ||
         std::find(options.ids.begin(), options.ids.end(), object) != options.ids.end();
}

void add_message(RecoverySummary& summary, std::string message) {
  if (summary.messages.size() < kld::engine::MAX_SUMMARY_MESSAGES)
    summary.messages.push_back(std::move(message));
}

void print_item(const CandidateEntry& row, std::string_view kind,
                const std::expected<RecoveryOutcome, std::string>& outcome) {
  JsonLine line;
  line.begin_object().field("id", row.row.id);
  line.field("object", zephrin::fs::to_string(row.candidate.filesystem_object));
  line.field("kind", kind);
  if (outcome) {
    line.field("output", outcome->path).field("sha256", outcome->sha256);
    line.field("outcome", outcome_word(*outcome)).field("note", outcome->message);
  } else {
    line.key("output").null().key("sha256").null();
    line.field("outcome", "failed").field("note", outcome.error());
  }
  line.field("name", row.row.name).field("original_path", row.candidate.original_path);
  line.end_object().print();
}

// A directory row as the recovery batch takes it: its folder made in the
// destination, once the row's gate and the destination allow it.
std::expected<std::string, std::string> recreate_directory(const CandidateEntry& row,
                                                           const std::string& destination,
                                                           bool allow_same_disk,
                                                           const RecoveryContext& context) {
  if (auto ok = kld::store::check_directory_recreation(row, context.gate); !ok)
    return std::unexpected(ok.error().message());
  if (auto ok =
          kld::engine::require_destination_allowed(context.source, destination, allow_same_disk);
      !ok)
    return std::unexpected(ok.error());
  return kld::engine::prepare_output_directory(row, destination, false, allow_same_disk,
                                               context.source);
}

void print_directory(const CandidateEntry& row,
                     const std::expected<std::string, std::string>& made) {
  JsonLine line;
  line.begin_object().field("id", row.row.id);
  line.field("object", zephrin::fs::to_string(row.candidate.filesystem_object));
  line.field("kind", "directory");
  if (made) {
    line.field("output", *made).key("sha256").null();
    line.field("outcome", "directory").field("note", "Directory recreated: " + *made);
  } else {
    line.key("output").null().key("sha256").null();
    line.field("outcome", "failed").field("note", made.error());
  }
  line.field("name", row.row.name).field("original_path", row.candidate.original_path);
  line.end_object().print();
}

int run(std::span<const std::string> args) {
  auto options = parse(args);
  if (!options) return fail(options.error());
  RecoverySummary summary;
  const std::string& mode = options->mode;
  if (mode != "jpeg" && mode != "both" && mode != "original") {
    summary.messages.push_back("Invalid recovery mode");
    print_summary(summary);
    return 0;
  }
  auto session = open_session(*options);
  if (!session) return fail(session.error());
  const auto& context = session->context;
  for (const CandidateEntry& row : session->rows) {
    if (!chosen(*options, row)) continue;
    // Once the destination is full, every later item is left untouched.
    if (summary.not_attempted > 0 || kld::engine::destination_full(session->destination)) {
      summary.not_attempted += 1;
      continue;
    }
    if (kld::store::is_journal_only(row.row)) {
      summary.failed += 1;
      add_message(summary, kld::engine::JOURNAL_ONLY_RECOVERY);
      continue;
    }
    const bool raw = kld::engine::is_raw_extension(row.row.name);
    if (mode == "jpeg" && (row.directory || !raw)) {
      summary.skipped += 1;
      continue;
    }
    if (row.directory) {
      auto made = recreate_directory(row, session->destination, options->allow_same_disk, context);
      print_directory(row, made);
      if (made) {
        summary.directories += 1;
        add_message(summary, "Directory recreated: " + *made);
      } else {
        summary.failed += 1;
        add_message(summary, row.row.name + ": " + made.error());
      }
      continue;
    }
    if (raw && mode != "original") {
      auto jpeg = kld::engine::write_embedded_jpeg(
          row, session->destination, false, options->allow_same_disk, options->policy, {}, context);
      print_item(row, "embedded-jpeg", jpeg);
      if (jpeg) {
        kld::engine::tally_raw_decode_status(summary, *jpeg, true);
      } else {
        summary.jpeg_failed += 1;
        add_message(summary, row.row.name + ": JPEG extraction: " + jpeg.error());
      }
    }
    if (mode == "jpeg") continue;
    auto outcome = kld::engine::write_recovered_file(
        row, session->destination, false, options->allow_same_disk, options->policy, {}, context);
    print_item(row, "original", outcome);
    if (outcome) {
      kld::engine::tally_raw_decode_status(summary, *outcome, false);
    } else {
      summary.failed += 1;
      add_message(summary, row.row.name + ": " + outcome.error());
    }
  }
  if (summary.not_attempted > 0)
    add_message(summary, kld::engine::not_attempted_message(summary.not_attempted));
  print_summary(summary);
  return 0;
}

int run_salvaged(std::span<const std::string> args) {
  auto options = parse(args);
  if (!options || options->all || options->ids.size() != 1 || options->mode != "original")
    return fail(SALVAGED_USAGE);
  auto session = open_session(*options);
  if (!session) return fail(session.error());
  for (const CandidateEntry& row : session->rows) {
    if (!chosen(*options, row)) continue;
    auto message = kld::engine::write_salvaged_image(row, session->destination, false,
                                                     options->allow_same_disk, options->policy, {},
                                                     session->context);
    JsonLine line;
    line.begin_object().field("id", row.row.id);
    if (message)
      line.field("message", *message);
    else
      line.field("error", message.error());
    return line.end_object().print() ? 0 : 1;
  }
  return fail("no candidate " + options->ids.front());
}

const Registrar salvaged_reg{{"recover-salvaged", SALVAGED_USAGE, run_salvaged}};
const Registrar reg{{"recover", USAGE, run}};

}  // namespace
}  // namespace kld::inspect
