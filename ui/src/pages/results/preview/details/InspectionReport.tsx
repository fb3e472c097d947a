// The inspection report, its extent integrity evidence, and the extent
// relation of a comparison: program records shown as they come, formatted.
import type { ReactNode } from "react";
import { TriangleAlert } from "lucide-react";
import { formatBytes, formatCount, translate, translateBackendMessage } from "../../../../i18n/translate";
import { exactSize, share } from "./format";

type Text = string | null | undefined;

export interface RangeRecord {
  state: string;
  volume_offset: Text;
  source_offset: Text;
  length: Text;
}

export interface ExtentIntegrity {
  provenance: string;
  view_base: Text;
  logical_bytes: Text;
  mapped_bytes: Text;
  unique_bytes: Text;
  repeated_bytes: Text;
  unmapped_bytes: Text;
  free_bytes: Text;
  allocated_bytes: Text;
  unknown_bytes: Text;
  unreadable_bytes: Text;
  unreadable_scope: string;
  layout_complete: boolean;
  allocation_limited: boolean;
  owner_scan: {
    directory_positions: boolean;
    examined: Text;
    total: Text;
    skipped: Text;
    indexed: boolean;
    indexed_owners: Text;
    indexed_ranges: Text;
    index_pages: Text;
    can_continue: boolean;
    query_limited: boolean;
    matches: Text;
    overlap_bytes: Text;
    limited: boolean;
    owners: { reference: Text; name: string | null; overlap_bytes: Text }[];
  } | null;
  acquisition_coverage: {
    rescued_bytes: Text;
    bad_bytes: Text;
    pending_bytes: Text;
    untried_bytes: Text;
    unknown_bytes: Text;
    limited: boolean;
    details_limited: boolean;
    ranges: RangeRecord[];
  } | null;
  request_evidence: { failed_request_bytes: Text; limited: boolean; details_limited: boolean; ranges: RangeRecord[] } | null;
  notes: string[];
}

export interface CandidateInspection {
  expected: string | null;
  detected: string | null;
  signature: string;
  validation: string;
  bytes_examined: Text;
  size: Text;
  header_hex: string;
  zero_ratio: number | null;
  clusters_total: Text;
  clusters_free: Text;
  clusters_allocated: Text;
  clusters_unknown: Text;
  map_available: boolean;
  resident: boolean;
  complete: boolean;
  checks: string[];
  notes: string[];
  integrity: ExtentIntegrity | null;
}

export interface ExtentRelation {
  relation: string;
  overlap_bytes: Text;
  first_unique_bytes: Text;
  second_unique_bytes: Text;
  provenance: string;
  note: string;
}

const str = (v: unknown) => (v === null || v === undefined ? "" : String(v));
const count = (v: Text) => (v !== null && v !== undefined && /^\d+$/.test(v) ? formatCount(Number(v)) : str(v));

function Bar({ label, free, allocated, unknown, total }: { label: string; free: Text; allocated: Text; unknown: Text; total: Text }) {
  return (
    <div className="kld-allocation-bar" role="img" aria-label={label}>
      <span className="is-free" style={{ width: `${share(free, total)}%` }} />
      <span className="is-allocated" style={{ width: `${share(allocated, total)}%` }} />
      <span className="is-unknown" style={{ width: `${share(unknown, total)}%` }} />
    </div>
  );
}

function Lines({ rows }: { rows: [string, ReactNode][] }) {
  return (
    <dl className="kld-facts">
      {rows.map(([label, value]) => (
        <div key={label} className="kld-fact">
          <dt>{label}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

const distinct = (texts: readonly string[], shown: readonly string[] = []) => texts.filter((t, i) => texts.indexOf(t) === i && !shown.includes(t));

function Notes({ notes }: { notes: string[] }) {
  return (
    <>
      {notes.map((n, i) => (
        <p key={i} className="kld-details-small">
          {translateBackendMessage(n)}
        </p>
      ))}
    </>
  );
}

const line = (label: string, value: string) => `${translate(label)}: ${value}`;
const rangeLine = (r: RangeRecord) =>
  `${translateBackendMessage(r.state)}: ${translate("Volume offset")} ${str(r.volume_offset)} / ${translate("Source offset")} ${str(r.source_offset)} / ${exactSize(r.length)}`;

/**
 * The extent integrity view. Inside a report it gives the one extent-map
 * verdict: complete only when the report's extent list is complete too.
 */
export function IntegrityView({ integrity: g, listComplete = true }: { integrity: ExtentIntegrity; listComplete?: boolean }) {
  const unique = Number(g.unique_bytes);
  const o = g.owner_scan;
  const a = g.acquisition_coverage;
  const q = g.request_evidence;
  const plain: string[] = [];
  if (o) {
    if (o.directory_positions) plain.push(line("Directory positions examined (total unknown)", str(o.examined)));
    else plain.push(line("MFT record positions examined", `${str(o.examined)}/${str(o.total)}`));
    plain.push(line("Omitted records or streams", str(o.skipped)));
    if (o.indexed) {
      plain.push(line("Indexed stream claims", str(o.indexed_owners)), line("Indexed ranges", str(o.indexed_ranges)), line("Index pages", str(o.index_pages)));
      if (o.can_continue) plain.push(translate("Run Validate content again to continue the owner index."));
      if (o.query_limited) plain.push(translate("Owner query limited; counts are lower bounds."));
    }
    plain.push(line("Observed live stream claims", str(o.matches)), line("Unique live overlap bytes", exactSize(o.overlap_bytes)));
    if (o.limited) plain.push(translate("Owner observation limited; more owners may exist."));
    for (const owner of o.owners) plain.push(`${str(owner.reference)}${owner.name ? ` / ${owner.name}` : ""}: ${exactSize(owner.overlap_bytes)}`);
  }
  return (
    <section className="kld-integrity">
      <h5>{translate("Extent integrity evidence")}</h5>
      {Number.isFinite(unique) && unique > 0 && (
        <Bar label={translate("Unique physical allocation coverage")} free={g.free_bytes} allocated={g.allocated_bytes} unknown={g.unknown_bytes} total={g.unique_bytes} />
      )}
      <Lines
        rows={[
          [translate("Layout provenance"), translateBackendMessage(g.provenance)],
          [translate("Volume/view base"), str(g.view_base)],
          [translate("Logical length"), exactSize(g.logical_bytes)],
          [translate("Mapped logical bytes"), exactSize(g.mapped_bytes)],
          [translate("Unique physical claims"), exactSize(g.unique_bytes)],
          [translate("Repeated physical bytes"), exactSize(g.repeated_bytes)],
          [translate("Unmapped logical bytes"), exactSize(g.unmapped_bytes)],
          [translate("Free bytes"), exactSize(g.free_bytes)],
          [translate("Allocated bytes"), exactSize(g.allocated_bytes)],
          [translate("Unknown allocation bytes"), exactSize(g.unknown_bytes)],
          [translate("Observed unreadable bytes"), exactSize(g.unreadable_bytes)],
          [translate("Unreadable evidence scope"), translateBackendMessage(g.unreadable_scope)],
        ]}
      />
      <p>{`${translate("Extent map:")} ${translate(g.layout_complete && listComplete ? "complete" : "incomplete or uncertain")}`}</p>
      {g.allocation_limited && <p className="kld-details-warning">{translate("Allocation budget reached; remaining bytes unknown.")}</p>}
      {o && (
        <>
          <h6>{translate("Live owner observations (bounded)")}</h6>
          {plain.map((t, i) => (
            <p key={i} className="kld-details-line">
              {t}
            </p>
          ))}
        </>
      )}
      {a ? (
        <>
          <h6>{translate("Verified acquisition range evidence")}</h6>
          {[
            line("Acquired bytes", exactSize(a.rescued_bytes)),
            line("Bad acquisition bytes", exactSize(a.bad_bytes)),
            line("Pending retry bytes", exactSize(a.pending_bytes)),
            line("Not acquired bytes", exactSize(a.untried_bytes)),
            line("Unchecked map bytes", exactSize(a.unknown_bytes)),
            ...(a.limited ? [translate("Map query limited; unchecked coverage is unknown.")] : []),
            ...(a.details_limited ? [translate("Range list limited; totals include all examined ranges.")] : []),
            ...a.ranges.map(rangeLine),
          ].map((t, i) => (
            <p key={i} className="kld-details-line">
              {t}
            </p>
          ))}
        </>
      ) : (
        q && (
          <>
            <h6>{translate("Observed failed request ranges")}</h6>
            {[
              line("Unique failed request bytes", exactSize(q.failed_request_bytes)),
              ...(q.limited ? [translate("Request observation limited; byte count is a lower bound.")] : []),
              ...(q.details_limited ? [translate("Range list limited; totals include all examined ranges.")] : []),
              ...q.ranges.map(rangeLine),
            ].map((t, i) => (
              <p key={i} className="kld-details-line">
                {t}
              </p>
            ))}
          </>
        )
      )}
      <Notes notes={distinct(g.notes)} />
    </section>
  );
}

export function InspectionReport({ report: r }: { report: CandidateInspection }) {
  const total = Number(r.clusters_total);
  return (
    <section className="kld-inspection">
      <h5>{translate("Content validation")}</h5>
      <Lines
        rows={[
          [translate("Expected"), r.expected ?? translate("Unknown")],
          [translate("Detected"), r.detected ?? translate("Unknown")],
          [translate("Signature"), translateBackendMessage(r.signature)],
          [translate("Structure"), translateBackendMessage(r.validation)],
          [translate("Read"), `${formatBytes(r.bytes_examined)} / ${formatBytes(r.size)}`],
          [translate("Header"), r.header_hex !== "" ? <code className="kld-header-hex">{r.header_hex}</code> : translate("Empty")],
          ...(r.zero_ratio !== null ? ([[translate("Zero blocks"), `${(r.zero_ratio * 100).toFixed(1)}${translate("% sampled")}`]] as [string, ReactNode][]) : []),
        ]}
      />
      <h5>{translate("Cluster allocation evidence")}</h5>
      {r.resident ? (
        <p>{translate("Resident data inside the metadata record.")}</p>
      ) : r.map_available && total > 0 ? (
        <>
          <Bar label={translate("Allocation evidence")} free={r.clusters_free} allocated={r.clusters_allocated} unknown={r.clusters_unknown} total={r.clusters_total} />
          <p className="kld-allocation-legend">
            {`${translate("Free:")} ${count(r.clusters_free)} · ${translate("Allocated:")} ${count(r.clusters_allocated)} · ${translate("Unknown:")} ${count(r.clusters_unknown)}`}
          </p>
        </>
      ) : (
        <p>{translate("Allocation information unavailable.")}</p>
      )}
      {r.integrity ? (
        <IntegrityView integrity={r.integrity} listComplete={r.complete} />
      ) : (
        <p>{`${translate("Extent map:")} ${translate(r.complete ? "complete" : "incomplete")}`}</p>
      )}
      {r.checks.map((c, i) =>
        c.startsWith("FAIL") ? (
          <p key={i} className="kld-details-warning kld-check-line">
            <TriangleAlert size={13} aria-hidden="true" /> {translateBackendMessage(c)}
          </p>
        ) : (
          <p key={i} className="kld-check-line">
            {translateBackendMessage(c)}
          </p>
        ),
      )}
      <Notes notes={distinct(r.notes, r.integrity?.notes ?? [])} />
    </section>
  );
}

/** The relation of two candidates' extents (also the comparison's result). */
export function RelationView({ relation: r }: { relation: ExtentRelation }) {
  const lines = [
    translateBackendMessage(r.relation),
    r.overlap_bytes !== null && r.overlap_bytes !== undefined ? `${translate("Shared physical bytes")}: ${exactSize(r.overlap_bytes)}` : "",
    r.first_unique_bytes !== null && r.first_unique_bytes !== undefined
      ? `${translate("First / second unique bytes")}: ${exactSize(r.first_unique_bytes)} / ${exactSize(r.second_unique_bytes ?? "0")}`
      : "",
    r.provenance
      .split(" / ")
      .filter((part) => part !== "")
      .map((part) => translateBackendMessage(part))
      .join(" / "),
    r.note !== "" ? translateBackendMessage(r.note) : "",
  ].filter((l) => l !== "");
  return (
    <div className="kld-relation">
      {lines.map((l, i) => (i === 0 ? <strong key={i}>{l}</strong> : <p key={i}>{l}</p>))}
    </div>
  );
}
