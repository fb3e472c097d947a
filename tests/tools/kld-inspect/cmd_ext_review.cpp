// The EXT review steps, each run on the image as the evidence read registers
// it (with the disks under it); the tool holds the review as the digest the
// caller names.
//   kld-inspect ext-admit IMG DIGEST ROW [--partition N]: the admission
//   verdict. kld-inspect ext-preview IMG Q.json [--partition N]:
//   {"admission","segments"}
//     of a preview read request (the query of a preview range read).
//   kld-inspect ext-recover IMG Q.json --out DIR [--partition N]: the receipt
//     of a recovery request into DIR.
//   kld-inspect ext-session save IMG DIGEST --out DIR [--partition N]: the
//     session receipt {"path","evidence_digest","sha256","bytes"}.
//   kld-inspect ext-session restore IMG FILE: {"evidence_digest",
//     "partition_index","rows"} of the restored review (the row ids in order).
// Outputs go through the disk topology of KLD_INSPECT_TOPOLOGY.
#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/ext/review/ext_recovery_steps.h"
#include "engine/ext/review/ext_review.h"
#include "engine/ext/volume/ext_digest.h"
#include "engine/json/json_reader.h"
#include "engine/json/json_values.h"
#include "engine/json/record_support.h"
#include "engine/sources/physical_disks.h"
#include "tests/tools/kld-inspect/ext_evidence_spec.h"
#include "tests/tools/kld-inspect/ext_inspect.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/inspect_topology.h"

namespace kld::inspect {

namespace {

using namespace kld::engine::ext;
using kld::engine::FieldSpec;
using kld::engine::JsonError;
using kld::engine::JsonReader;

// The evidence read's registration of the image, with the disks under it
// that the review steps check the source against.
std::expected<kld::engine::SourceSpec, std::string> registered_image(const std::string& path) {
  // A failed registration and one that already names its disks are both returned as they are; only
  // a source without disks is looked up.
  auto spec = ext_evidence_source(path);
  if (!spec || spec->disks) return spec;
  auto disks = kld::engine::physical_disk_identity(*spec);
  if (!disks) return std::unexpected(disks.error());
  spec->disks = *disks;
  return spec;
}

// Turns the mode's text into the enum while the query is being read, so an unknown mode fails as a
// JSON error tied to the reader's position and not later in the review step.
std::expected<ExtReadMode, JsonError> read_mode(JsonReader& r) {
  auto text = kld::engine::json_read_string(r);
  if (!text) return std::unexpected(text.error());
  auto mode = ext_read_mode_from_text(*text);
  if (!mode) return std::unexpected(r.located(JsonError::custom("unknown mode " + *text)));
  return *mode;
}

constexpr std::array<FieldSpec<ExtPreviewSelection>, 2> SELECTION_FIELDS = {{
    KLD_FIELD(ExtPreviewSelection, evidence_digest, Required, kld::engine::json_read_string),
    KLD_FIELD(ExtPreviewSelection, row_id, Required, kld::engine::json_read_string),
}};
std::expected<ExtPreviewSelection, JsonError> read_selection(JsonReader& r) {
  return kld::engine::read_as(r, SELECTION_FIELDS, kld::engine::RecordKind::Closed,
                              "struct ExtPreviewSelection");
}

// The offset is a JSON string and the length a JSON number that must fit 32 bits. The digest may
// be left out, but acknowledge_unverified must be stated even when it is false.
constexpr std::array<FieldSpec<ExtPreviewRequest>, 7> PREVIEW_FIELDS = {{
    KLD_FIELD(ExtPreviewRequest, selection, Required, read_selection),
    KLD_FIELD(ExtPreviewRequest, observation_id, Required, kld::engine::json_read_string),
    KLD_FIELD(ExtPreviewRequest, mode, Required, read_mode),
    KLD_FIELD(ExtPreviewRequest, logical_offset, Required, kld::engine::json_read_string),
    KLD_FIELD(ExtPreviewRequest, length, Required, kld::engine::json_read_u32),
    KLD_FIELD(ExtPreviewRequest, expected_sha256, Optional, kld::engine::deserialize_option_string),
    KLD_FIELD(ExtPreviewRequest, acknowledge_unverified, Required, kld::engine::json_read_bool),
}};

// Unlike a preview there is no offset: the request carries the size of the file in logical_bytes,
// as a number of at most 32 bits.
constexpr std::array<FieldSpec<ExtRecoverRequest>, 6> RECOVER_FIELDS = {{
    KLD_FIELD(ExtRecoverRequest, selection, Required, read_selection),
    KLD_FIELD(ExtRecoverRequest, observation_id, Required, kld::engine::json_read_string),
    KLD_FIELD(ExtRecoverRequest, mode, Required, read_mode),
    KLD_FIELD(ExtRecoverRequest, logical_bytes, Required, kld::engine::json_read_u32),
    KLD_FIELD(ExtRecoverRequest, expected_sha256, Optional, kld::engine::deserialize_option_string),
    KLD_FIELD(ExtRecoverRequest, acknowledge_unverified, Required, kld::engine::json_read_bool),
}};

// The field table decides the record type, so a new query kind needs only its own table. The text
// is read whole and must outlive the reader that walks it.
template <class R, std::size_t N>
std::expected<R, std::string> read_query(const std::string& path,
                                         const std::array<FieldSpec<R>, N>& fields) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  JsonReader r(text);
  auto q = kld::engine::read_as(r, fields, kld::engine::RecordKind::Closed, "query");
  if (!q) return std::unexpected(q.error().message());
  // Reading the record does not end the check: finish must also succeed before the query is
  // returned.
  if (auto f = r.finish(); !f) return std::unexpected(f.error().message());
  return std::move(*q);
}

// "--out DIR" taken out of the arguments.
std::expected<std::string, std::string> take_out(std::vector<std::string>& args,
                                                 std::string_view usage) {
  // The bound leaves room for a value, so a trailing --out is not matched and gives the usage
  // text. Only the first pair is removed; a second one stays in args and makes the caller's count
  // check fail.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--out") continue;
    std::string dir = args[i + 1];
    // From IMG, Q.json, --out, DIR the match is at 2, and erasing positions 2 and 3 leaves the two
    // positionals. The directory was copied first because erasing destroys that element.
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
               args.begin() + static_cast<std::ptrdiff_t>(i + 2));
    return dir;
  }
  return std::unexpected(std::string(usage));
}

constexpr std::string_view ADMIT_USAGE =
    "usage: kld-inspect ext-admit IMG DIGEST ROW [--partition N]";
constexpr std::string_view PREVIEW_USAGE =
    "usage: kld-inspect ext-preview IMG Q.json [--partition N]";
constexpr std::string_view RECOVER_USAGE =
    "usage: kld-inspect ext-recover IMG Q.json --out DIR [--partition N]";
constexpr std::string_view SESSION_USAGE =
    "usage: kld-inspect ext-session save IMG DIGEST --out DIR [--partition N] | restore IMG FILE";

int admit(std::span<const std::string> args) {
  std::vector<std::string> rest;
  auto partition = take_partition_option(args, rest);
  if (!partition) return fail(partition.error());
  if (rest.size() != 3) return fail(ADMIT_USAGE);
  auto spec = registered_image(rest[0]);
  if (!spec) return fail(spec.error());
  const ExtReview review{*spec, rest[1], *partition};
  // The digest argument is used twice, once for the review held by the tool and once in the
  // selection, so the two agree by construction. ROW picks the row within it.
  auto v = ext_metadata_evidence(review, {rest[1], rest[2]}, kld::engine::ScanControl::create());
  if (!v) return fail(v.error());
  return print_json_line([&](JsonOut& o) { write_json(o, *v); });
}

int preview(std::span<const std::string> args) {
  std::vector<std::string> rest;
  auto partition = take_partition_option(args, rest);
  if (!partition) return fail(partition.error());
  if (rest.size() != 2) return fail(PREVIEW_USAGE);
  auto spec = registered_image(rest[0]);
  if (!spec) return fail(spec.error());
  auto q = read_query(rest[1], PREVIEW_FIELDS);
  if (!q) return fail(q.error());
  // The review takes its digest from the query's own selection, so the caller states it in one
  // place. The partition comes from the command line.
  const ExtReview review{*spec, q->selection.evidence_digest, *partition};
  auto read = ext_preview_metadata_evidence(review, *q, kld::engine::ScanControl::create());
  if (!read) return fail(read.error());
  return print_json_line([&](JsonOut& o) {
    o.raw("{\"admission\":");
    write_json(o, read->admission);
    o.raw(",\"segments\":");
    write_preview_segments(o, *read);
    o.raw("}");
  });
}

int recover_file(std::span<const std::string> args) {
  std::vector<std::string> rest;
  auto partition = take_partition_option(args, rest);
  if (!partition) return fail(partition.error());
  // Must run before the count check, which expects only IMG and Q.json to be left.
  auto out = take_out(rest, RECOVER_USAGE);
  if (!out) return fail(out.error());
  if (rest.size() != 2) return fail(RECOVER_USAGE);
  auto topology = inspect_topology();
  if (!topology) return fail(topology.error());
  auto spec = registered_image(rest[0]);
  if (!spec) return fail(spec.error());
  auto q = read_query(rest[1], RECOVER_FIELDS);
  if (!q) return fail(q.error());
  const auto control = kld::engine::ScanControl::create();
  const ExtGuard cancel = [control] { return check_ext_cancel(*control); };
  // The query has been read by now, so a malformed one fails before the destination is probed. The
  // flag is false for an output directory, while restore passes true for the file it reads. The
  // disks found here are handed on to the recovery, which uses the same topology and control.
  auto disks = ext_preflight_probe(*out, false, cancel, **topology);
  if (!disks) return fail(disks.error());
  const ExtReview review{*spec, q->selection.evidence_digest, *partition};
  auto receipt = recover_ext_file(review, *q, *out, *disks, control, **topology);
  if (!receipt) return fail(receipt.error());
  // The receipt is turned into text before printing starts, so an error in that step prints no
  // partial line. The recovery itself has already finished at this point.
  auto text = write_recovery_receipt(*receipt);
  if (!text) return fail(text.error());
  return print_json_line([&](JsonOut& o) { o.raw(*text); });
}

// Serves both verbs. The topology and the cancel guard are set up before the verb is looked at, so
// a topology error is reported ahead of a usage error.
int session(std::span<const std::string> args) {
  std::vector<std::string> rest;
  auto partition = take_partition_option(args, rest);
  if (!partition) return fail(partition.error());
  auto topology = inspect_topology();
  if (!topology) return fail(topology.error());
  const auto control = kld::engine::ScanControl::create();
  const ExtGuard cancel = [control] { return check_ext_cancel(*control); };
  if (!rest.empty() && rest[0] == "save") {
    auto out = take_out(rest, SESSION_USAGE);
    if (!out) return fail(out.error());
    // The verb still counts: save, IMG and DIGEST make three once --out and its directory are
    // gone.
    if (rest.size() != 3) return fail(SESSION_USAGE);
    auto spec = registered_image(rest[1]);
    if (!spec) return fail(spec.error());
    auto disks = ext_preflight_probe(*out, false, cancel, **topology);
    if (!disks) return fail(disks.error());
    auto receipt =
        write_ext_session({*spec, rest[2], *partition}, *out, *disks, control, **topology);
    if (!receipt) return fail(receipt.error());
    return print_json_line([&](JsonOut& o) {
      o.raw("{\"path\":").string(receipt->path);
      o.raw(",\"evidence_digest\":").string(receipt->evidence_digest);
      o.raw(",\"sha256\":").string(receipt->sha256);
      o.raw(",\"bytes\":").u64(receipt->bytes).raw("}");
    });
  }
  // The inner optional is tested for presence, so --partition 0 is refused just like --partition
  // 1. Restore takes the partition from the session file and prints it, so there is nothing for
  // the option to choose.
  if (rest.size() == 3 && rest[0] == "restore" && !*partition) {
    auto spec = registered_image(rest[1]);
    if (!spec) return fail(spec.error());
    auto disks = ext_preflight_probe(rest[2], true, cancel, **topology);
    if (!disks) return fail(disks.error());
    auto review = restore_ext_session(*spec, rest[2], *disks, control, **topology);
    if (!review) return fail(review.error());
    return print_json_line([&](JsonOut& o) {
      o.raw("{\"evidence_digest\":").string(review->evidence_digest);
      o.raw(",\"partition_index\":");
      write_number_or_null(o, review->partition);
      o.raw(",\"rows\":[");
      // The comma goes before each row but the first, so a review without rows prints an empty
      // array.
      for (std::size_t i = 0; i < review->index.rows.size(); ++i) {
        if (i != 0) o.raw(",");
        o.string(review->index.rows[i].id);
      }
      o.raw("]}");
    });
  }
  // Reached by an unknown or missing verb, a restore with the wrong number of arguments, and a
  // restore with a partition option.
  return fail(SESSION_USAGE);
}

const Registrar admit_reg{{"ext-admit", ADMIT_USAGE, admit}};
const Registrar preview_reg{{"ext-preview", PREVIEW_USAGE, preview}};
const Registrar recover_reg{{"ext-recover", RECOVER_USAGE, recover_file}};
const Registrar session_reg{{"ext-session", SESSION_USAGE, session}};

}  // namespace
}  // namespace kld::inspect
