// kld-inspect carve IMG [options]: carves the image and prints one JSON
// object per carved candidate, then one with the run's report. A volume that
// a file-system driver opens is carved in its free space only, anything else
// whole.
//   --step N          positions tested (default 512; 1 tests every byte)
//   --formats a,b     signature ids (default: the default set)
//   --whole           carve the whole source even with an allocation map
//   --workers N       signature workers (default automatic)
//   --chunk N         bytes per search chunk
//   --hit-limit N     header search hit limit
//   --unreadable O:L  make reads of [O, O+L) fail with an I/O error
//   --extract DIR     write each candidate's bytes, reopened through the
//                     candidate source, to DIR/OFFSET.EXT
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>

#include "base/decimal.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "zephrin/block/failing_range_test_support.h"
#include "zephrin/carve/run.h"
#include "zephrin/fs/raw_volume.h"

namespace kld::inspect {

// Splits at each comma by shrinking the view from the front. "a,b" gives "a" and "b"; "a,,b" keeps
// an empty middle name, while the end of "a," adds nothing, because the loop stops once the rest
// is empty. An empty list gives no names.
std::vector<std::string> format_list(std::string_view list) {
  std::vector<std::string> names;
  while (!list.empty()) {
    const auto comma = list.find(',');
    names.emplace_back(list.substr(0, comma));
    // Without a comma the first substr has already taken the whole rest, so the view is emptied to
    // end the loop; npos + 1 would wrap to 0 and repeat the same name forever.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return names;
}

namespace {

using namespace zephrin::carve;
using namespace zephrin::fs;

// An unset number means the carver keeps its own value, and empty formats stand for the default
// set, so run can tell "not given" from any value the user typed.
struct Options {
  std::string path;
  std::optional<std::uint64_t> step, workers, chunk, hit_limit;
  std::vector<std::string> formats;
  bool whole = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> unreadable;
  std::optional<std::string> extract;
};

// On failure the text goes to error and the result is nullopt; the comma expressions in the
// returns do both in one statement. On success error is left untouched.
std::optional<Options> parse(std::span<const std::string> args, std::string& error) {
  Options o;
  // Takes i by reference and steps it onto the value, so the caller's loop does not read the
  // number as an argument of its own. The target is written only after the text has parsed.
  auto number = [&](std::size_t& i, std::optional<std::uint64_t>& into) {
    if (i + 1 >= args.size()) return false;
    auto v = kld::base::parse_u64_decimal(args[++i]);
    if (!v) return false;
    into = *v;
    return true;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--step") {
      if (!number(i, o.step)) return error = "--step needs a number", std::nullopt;
    } else if (a == "--workers") {
      if (!number(i, o.workers)) return error = "--workers needs a number", std::nullopt;
    } else if (a == "--chunk") {
      if (!number(i, o.chunk)) return error = "--chunk needs a number", std::nullopt;
    } else if (a == "--hit-limit") {
      if (!number(i, o.hit_limit)) return error = "--hit-limit needs a number", std::nullopt;
    } else if (a == "--whole") {
      o.whole = true;
    } else if (a == "--formats" && i + 1 < args.size()) {
      // Names are appended, so a repeated --formats adds to the earlier ones. As the last
      // argument, with no value after it, the option falls through to the unknown-option error.
      std::ranges::copy(format_list(args[++i]), std::back_inserter(o.formats));
    } else if (a == "--unreadable" && i + 1 < args.size()) {
      const std::string& v = args[++i];
      auto colon = v.find(':');
      // "4096:512" becomes the pair 4096 and 512. Without a colon the whole text is read as the
      // offset and the length stays empty, which the check below rejects.
      auto off = kld::base::parse_u64_decimal(v.substr(0, colon));
      auto len = colon == std::string::npos ? std::nullopt
                                            : kld::base::parse_u64_decimal(v.substr(colon + 1));
      if (!off || !len) return error = "--unreadable needs OFFSET:LENGTH", std::nullopt;
      o.unreadable = {*off, *len};
    } else if (a == "--extract" && i + 1 < args.size()) {
      o.extract = args[++i];
    } else if (o.path.empty() && !a.starts_with("--")) {
      // Only the first plain argument is the path; a second one ends in the unknown-option error.
      o.path = a;
    } else {
      return error = "unknown option " + a, std::nullopt;
    }
  }
  if (o.path.empty()) return error = "an image path is needed", std::nullopt;
  return o;
}

int run(std::span<const std::string> args) {
  std::string error;
  auto opts = parse(args, error);
  if (!opts)
    return fail(
        "usage: kld-inspect carve IMG [--step N] [--formats a,b] [--whole] "
        "[--workers N] [--chunk N] [--hit-limit N] [--unreadable O:L] [--extract DIR]: " +
        error);
  auto opened = open_container(opts->path);
  if (!opened) return fail(opened.error());
  zephrin::block::SharedSource source = *opened;
  // The wrapper goes on before any driver sees the source, so the file-system probing meets the
  // unreadable range as well as the carving.
  if (opts->unreadable)
    source = std::make_shared<zephrin::block::testing::FailingRange>(
        source, opts->unreadable->first, opts->unreadable->second);

  // The first driver that takes the volume and opens it gives its file
  // system; a volume none opens is carved as raw bytes.
  CarveTarget target;
  // The search ends at the first driver that accepts the source, even when its opening fails. The
  // target then stays empty and the raw volume below takes over.
  for (const FsDriver& driver : fs_drivers()) {
    if (!driver.accepts(source)) continue;
    if (auto opened_fs = driver.carve_target(source)) target = std::move(*opened_fs);
    break;
  }
  SharedFileSystem fs = target.filesystem ? target.filesystem : new_raw_volume(*source);
  const FileSystemKind kind = target.kind;

  std::shared_ptr<Carver> carver = new_carver(source, fs, kind, {});
  std::vector<std::string> ids = opts->formats;
  // The default set is a filtered part of the table, while ids given with --formats are looked up
  // in the full table.
  if (ids.empty()) ids = signature_ids(retain_unstructured_signatures(build_signature_table()));
  auto selected = select_signatures(build_signature_table(), ids);
  if (!selected) return fail(selected.error().message());
  // This replaces the carver, so the settings below must come after it to land on the one that
  // runs.
  carver =
      carver_with_signatures(*carver, std::make_shared<const SignatureIndex>(std::move(*selected)));
  if (opts->step) carver->search_step = *opts->step;
  if (opts->workers) carver->worker_count = *opts->workers;
  if (opts->chunk) carver->chunk_size = *opts->chunk;
  if (opts->hit_limit) carver->hit_limit = *opts->hit_limit;
  carver->carve_whole_source = opts->whole;

  auto report = carve_source(*carver, nullptr, nullptr);
  if (!report) return fail(report.error().message());
  // Created only after the carve has succeeded, so a failed run leaves no new directory.
  if (opts->extract) std::filesystem::create_directories(*opts->extract);

  // Every line is written at the end, once each extraction succeeded.
  std::string out;
  for (const auto& c : report->candidates) {
    const auto& object = std::get<CarvedObject>(c.filesystem_object);
    const auto& v = c.evidence.content.validation;
    JsonLine line;
    line.begin_object().field("id", to_string(c.filesystem_object)).field("offset", object.offset);
    // A candidate without a known size is printed with length 0.
    line.field("length", c.logical_size.value_or(0)).field("type", object.type_id);
    line.field("extension", object.extension);
    line.field("status", v ? validation_status_text(v->status) : "unknown");
    line.field("end_found", c.evidence.extents.complete);
    line.field("unreadable_bytes", c.evidence.extents.unreadable_bytes);
    line.field("category", health_category_text(c.health.category));
    line.field("likelihood", c.health.likelihood);
    if (!line.end_object().append_to(out)) return 1;
    if (opts->extract) {
      // Reads through the carver's own reopening of the candidate, not straight from the image, so
      // the extraction exercises that path too. The whole content is held in memory before it is
      // written.
      auto stream = carver->open_verified(c);
      if (!stream) return fail(stream.error().message());
      std::vector<std::uint8_t> bytes;
      if (auto r = (*stream)->read_to_end(bytes); !r) return fail(r.error().message());
      // A candidate at offset 4096 with extension "jpg" goes to DIR/4096.jpg.
      const auto name = std::filesystem::path(*opts->extract) /
                        fmt::format("{}.{}", object.offset, object.extension);
      std::FILE* f = std::fopen(name.c_str(), "wb");
      const bool written =
          f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
      // The close comes before the check of written, so the handle is released after a short write
      // too. Its result counts because buffered bytes may only reach the disk here.
      if (f != nullptr && std::fclose(f) != 0) return fail("cannot write the extracted file");
      if (!written) return fail("cannot write the extracted file");
    }
  }
  const auto& r = *report;
  JsonLine line;
  line.begin_object().key("report").begin_object();
  line.field("filesystem", zephrin::fs::to_string(kind)).field("eligible", r.eligible);
  line.field("bytes_searched", r.bytes_searched).field("hits", r.hits);
  line.field("nested_skipped", r.nested_skipped).field("rejected", r.rejected);
  line.field("limited", r.limited).field("too_small", r.too_small);
  line.field("candidates", r.candidate_count).field("unreadable_bytes", r.unreadable_bytes);
  line.field("unreadable_ranges", r.unreadable_ranges).field("cancelled", r.cancelled);
  line.field("hit_limit_reached", r.hit_limit_reached);
  if (!line.end_object().end_object().append_to(out)) return 1;
  const std::vector<std::uint8_t> text(out.begin(), out.end());
  // A failure before this point leaves standard output without any candidate lines, though files
  // already extracted stay in DIR.
  if (!write_stdout(text)) return fail("write to standard output failed");
  return 0;
}

// Ties the command word and its usage text to run, which nothing else here calls.
const Registrar reg{
    {"carve", "carve IMG [--step N] [--formats a,b] [--whole] [--extract DIR]", run}};

}  // namespace
}  // namespace kld::inspect
