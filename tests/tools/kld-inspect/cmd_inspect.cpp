// kld-inspect inspect SOURCE --id ID [--bad OFFSET:LENGTH ...]
// The inspection of one deleted file of the RAW image (or managed
// acquisition image) SOURCE, as the inspection command runs it: in one
// interactive lane run of 96 MiB, 2,048 reads and 20 s over a lane-aware
// reader that logs failed requests. ID is the object id as ls prints it;
// --bad makes reads touching the range fail with EIO (test-only fault
// injection). --twice inspects the entry the first inspection returned once
// more and prints that. One line {"id","name","status","notes","inspection"}
// with the inspection's members in reply order; an error is exit status 1.
#include <fmt/format.h>

#include "engine/inspect/candidate_inspection.h"
#include "engine/scan/interactive_lane.h"
#include "tests/tools/kld-inspect/inspect.h"
#include "tests/tools/kld-inspect/inspect_rows.h"

namespace kld::inspect {

static void write_evidence_ranges(JsonLine& line,
                                  const std::vector<engine::EvidenceRange>& ranges) {
  line.begin_array();
  for (const auto& r : ranges) {
    line.begin_object().field("source_offset", r.source_offset);
    line.field("volume_offset", r.volume_offset).field("length", r.length);
    line.field("state", r.state).end_object();
  }
  line.end_array();
}

static void write_integrity(JsonLine& line, const engine::IntegrityReport& r) {
  line.begin_object().field("view_base", r.view_base).field("provenance", r.provenance);
  line.field("logical_bytes", r.logical_bytes).field("mapped_bytes", r.mapped_bytes);
  line.field("unique_bytes", r.unique_bytes).field("repeated_bytes", r.repeated_bytes);
  line.field("unmapped_bytes", r.unmapped_bytes).field("free_bytes", r.free_bytes);
  line.field("allocated_bytes", r.allocated_bytes).field("unknown_bytes", r.unknown_bytes);
  line.field("allocation_limited", r.allocation_limited);
  line.field("unreadable_bytes", r.unreadable_bytes).field("unreadable_scope", r.unreadable_scope);
  line.field("layout_complete", r.layout_complete).key("owner_scan");
  if (const auto& o = r.owner_scan) {
    line.begin_object().field("directory_positions", o->directory_positions);
    line.field("examined", o->examined).field("total", o->total).field("skipped", o->skipped);
    line.field("limited", o->limited).field("indexed_owners", o->indexed_owners);
    line.field("indexed_ranges", o->indexed_ranges).field("index_pages", o->index_pages);
    line.field("can_continue", o->can_continue).field("query_limited", o->query_limited);
    line.field("indexed", o->indexed).field("matches", o->matches);
    line.field("overlap_bytes", o->overlap_bytes).key("owners").begin_array();
    for (const auto& w : o->owners) {
      line.begin_object().field("reference", w.reference).field("name", w.name);
      line.field("overlap_bytes", w.overlap_bytes).end_object();
    }
    line.end_array().end_object();
  } else {
    line.null();
  }
  line.key("acquisition_coverage");
  if (const auto& a = r.acquisition_coverage) {
    line.begin_object().field("rescued_bytes", a->rescued_bytes).field("bad_bytes", a->bad_bytes);
    line.field("pending_bytes", a->pending_bytes).field("untried_bytes", a->untried_bytes);
    line.field("unknown_bytes", a->unknown_bytes).field("limited", a->limited);
    line.field("details_limited", a->details_limited).key("ranges");
    write_evidence_ranges(line, a->ranges);
    line.end_object();
  } else {
    line.null();
  }
  line.key("request_evidence");
  if (const auto& q = r.request_evidence) {
    line.begin_object().field("failed_request_bytes", q->failed_request_bytes);
    line.field("limited", q->limited).field("details_limited", q->details_limited).key("ranges");
    write_evidence_ranges(line, q->ranges);
    line.end_object();
  } else {
    line.null();
  }
  line.field("notes", r.notes).end_object();
}

namespace {

constexpr const char* USAGE =
    "usage: kld-inspect inspect SOURCE --id ID [--bad OFFSET:LENGTH ...] [--twice]";

void write_inspection(JsonLine& line, const engine::CandidateInspection& c) {
  line.begin_object().field("expected", c.expected).field("detected", c.detected);
  line.field("signature", c.signature).field("validation", c.validation);
  line.field("header_hex", c.header_hex).field("bytes_examined", c.bytes_examined);
  line.field("size", c.size).field("zero_ratio", c.zero_ratio);
  line.field("clusters_total", c.clusters_total).field("clusters_free", c.clusters_free);
  line.field("clusters_allocated", c.clusters_allocated);
  line.field("clusters_unknown", c.clusters_unknown).field("map_available", c.map_available);
  line.field("resident", c.resident).field("complete", c.complete);
  line.field("checks", c.checks).field("notes", c.notes).key("integrity");
  if (c.integrity)
    write_integrity(line, *c.integrity);
  else
    line.null();
  line.end_object();
}

int run(std::span<const std::string> args) {
  std::optional<std::string> source, id;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bad;
  bool twice = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--id" && i + 1 < args.size() && !id) {
      id = args[++i];
    } else if (args[i] == "--bad" && i + 1 < args.size()) {
      if (!parse_bad_range(args[++i], bad)) return fail("--bad needs OFFSET:LENGTH");
    } else if (args[i] == "--twice") {
      twice = true;
    } else if (!args[i].starts_with("--") && !source) {
      source = args[i];
    } else {
      return fail(USAGE);
    }
  }
  if (!source || !id) return fail(USAGE);
  auto rows = inspect_rows(*source, bad);
  if (!rows) return fail(rows.error());
  const auto* entry = find_inspect_row(*rows, *id);
  if (entry == nullptr) return fail(fmt::format("no candidate {}", *id));
  auto inspect = [&](const kld::store::CandidateEntry& e) {
    return engine::run_preview_lane(rows->control, engine::FOREGROUND_LANE_BUDGET, nullptr, [&] {
      return engine::run_candidate_inspection(e, rows->gate);
    });
  };
  auto report = inspect(*entry);
  if (report && twice) report = inspect(report->entry);
  if (!report) return fail(report.error());
  JsonLine line;
  line.begin_object().field("id", *id).field("name", report->entry.row.name);
  line.field("status", report->entry.row.status).field("notes", report->entry.row.detail);
  line.key("inspection");
  write_inspection(line, report->inspection);
  return line.end_object().print() ? 0 : 1;
}

const Registrar reg{{"inspect", USAGE, run}};

}  // namespace
}  // namespace kld::inspect
