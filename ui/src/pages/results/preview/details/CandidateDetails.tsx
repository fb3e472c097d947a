// The Details tab: what is known about the selected candidate and how it is
// known, and the inspection evidence once the user asked for it.
import { useState, type ReactNode } from "react";
import { ChevronRight, TriangleAlert } from "lucide-react";
import { displayPath, formatBytes, formatDateTime, translate, translateBackendMessage } from "../../../../i18n/translate";
import type { CandidateRow, ScanState } from "../../../../records";
import { HelpButton } from "./HelpButton";
import { logicalMode, photoDate, reasonHex, statusClass } from "./format";
import "./details.css";

export interface CandidateDetailsProps {
  candidate: CandidateRow;
  scan: ScanState;
  /** The page's source, when the scan state carries none. */
  sourceId?: string | null;
  /** The actions area (inspection, reconstruction, RAW), photo facts and related candidates. */
  actions?: ReactNode;
  photoFacts?: ReactNode;
  related?: ReactNode;
}

interface JournalScope {
  volume_serial: unknown;
  journal_reference: unknown;
  coverage_start: unknown;
  coverage_end: unknown;
  retained_sha256: unknown;
  journal_id: string | null;
  lowest_valid_usn: unknown;
  prefix_omitted: boolean;
}

interface JournalName {
  name: string;
  original_name: string | null;
  journal_only: boolean;
  historical_path: string | null;
  reference: unknown;
  parent: unknown;
  event_usn: unknown;
  event_filetime: unknown;
  reason: number;
  directory: boolean;
  scope: JournalScope | null;
}

const show = (v: unknown) => (v === null || v === undefined ? "" : String(v));
const isDate = (v: unknown) => typeof v === "string" && v !== "" && !Number.isNaN(Date.parse(v));

function Facts({ rows }: { rows: [string, ReactNode][] }) {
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

export function Collapsible({ title, summary, children }: { title: string; summary?: string; children: ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <section className="kld-collapsible">
      <button type="button" className="kld-collapsible-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <ChevronRight size={13} aria-hidden="true" className={open ? "is-turned" : undefined} />
        <span className="kld-collapsible-title">{title}</span>
        {summary !== undefined && (
          <span className="kld-collapsible-summary" dir="ltr">
            {summary}
          </span>
        )}
      </button>
      {open && <div className="kld-collapsible-body">{children}</div>}
    </section>
  );
}

function Warning({ text }: { text: string }) {
  return (
    <p className="kld-details-warning">
      <TriangleAlert size={13} aria-hidden="true" /> {text}
    </p>
  );
}

export function NameEvidence({ candidate }: { candidate: CandidateRow }) {
  const j = (candidate.journal_name ?? null) as JournalName | null;
  const generated = candidate.generated_name === true || candidate.deletion === "Unknown";
  const rows: [string, ReactNode][] = [[translate("Original name"), j ? (j.original_name ?? translate("Unknown")) : generated ? translate("Unknown") : candidate.name]];
  if (generated) rows.push([translate("Generated name"), candidate.name]);
  if (j) {
    rows.push([translate("Journal name"), j.name]);
    if (!j.journal_only && !j.original_name) rows.push([translate("Suggested name"), j.name]);
    rows.push([translate("Historical path"), j.historical_path ? <span dir="ltr">{displayPath(j.historical_path)}</span> : translate("Unknown")]);
    rows.push([translate("File reference"), show(j.reference)], [translate("Parent reference"), show(j.parent)], ["USN", show(j.event_usn)], [translate("Event FILETIME"), show(j.event_filetime)]);
    rows.push([translate("Reason flags"), reasonHex(j.reason)], [translate("Observed object"), translate(j.directory ? "Directory" : "File")]);
  }
  const s = j?.scope ?? null;
  return (
    <section className="kld-name-evidence" aria-label={translate("Name evidence")}>
      <h4>{translate("Name evidence")}</h4>
      <Facts rows={rows} />
      {s && (
        <Collapsible title={translate("Journal coverage evidence")}>
          <Facts
            rows={[
              [translate("Volume serial"), show(s.volume_serial)],
              [translate("Journal reference"), show(s.journal_reference)],
              [translate("Retained byte range"), `${show(s.coverage_start)} – ${show(s.coverage_end)}`],
              ["SHA-256", <span className="kld-break-anywhere">{show(s.retained_sha256)}</span>],
              ...(s.journal_id ? ([[translate("Journal generation ID"), s.journal_id], [translate("Lowest valid USN"), show(s.lowest_valid_usn)]] as [string, ReactNode][]) : []),
            ]}
          />
          <p className="kld-details-small">
            {translate(s.journal_id ? "Recorded journal generation" : "Journal generation not verified")}
            {s.prefix_omitted ? ` · ${translate("Older prefix omitted")}` : ""}
          </p>
        </Collapsible>
      )}
      {j && <p className="kld-details-small">{translate(j.journal_only ? "Journal-only metadata; no verified content or size." : "Historical journal observation, not content validation.")}</p>}
    </section>
  );
}

const deletionHelp: Record<string, string> = {
  Deleted: "Metadata marks this item as deleted. Its content may still be recoverable.",
  Live: "Metadata marks this item as still present in the filesystem.",
};

export function CandidateDetails(p: CandidateDetailsProps) {
  const c = p.candidate;
  const logical = logicalMode(p.scan.source?.id ?? p.sourceId);
  const photo = (c.photo ?? null) as Record<string, unknown> | null;
  const taken = c.kind === "Photos" && !c.directory ? photoDate(photo) : null;
  const created = isDate(c.created) ? formatDateTime(c.created as string) : (taken ?? "-");
  const detail = typeof c.detail === "string" ? c.detail : "";
  const physical = typeof c.physical_start === "string" ? c.physical_start : "";
  const offset = typeof c.offset === "string" ? c.offset : "";
  const deletion = translate(c.deletion);
  return (
    <div className="kld-details">
      <Facts
        rows={[
          [
            translate("Status"),
            <span className={`kld-badge ${statusClass(c.status)}`} title={detail ? translateBackendMessage(detail) : undefined}>
              {translate(c.status)}
            </span>,
          ],
          [translate("Type"), translate(c.kind)],
          [translate("Created"), created],
          [translate("Modified"), formatDateTime(typeof c.modified === "string" ? c.modified : null)],
          [translate("Size"), /^\d+$/.test(c.size) ? formatBytes(c.size) : translate("Unknown size")],
          [
            translate("Deletion"),
            <span className="kld-fact-help">
              {deletion}
              <HelpButton label={translate("Deletion")} title={deletion} text={translate(deletionHelp[c.deletion] ?? "The deletion state is unknown. Files found by signature do not establish whether they were deleted.")} />
            </span>,
          ],
        ]}
      />
      {c.metadata_suspect === true && <Warning text={translate("Suspicious name or timestamp")} />}
      {p.actions}
      {p.photoFacts}
      <Collapsible title={translate("Path")} summary={displayPath(c.path)}>
        <Facts
          rows={[
            [translate("Path"), <span dir="ltr">{displayPath(c.path)}</span>],
            [translate("Path evidence"), translate(c.path_uncertain === true ? "Uncertain / unknown" : "Metadata path")],
          ]}
        />
      </Collapsible>
      <Collapsible title={translate("Technical details")}>
        <Facts
          rows={[
            ...(physical !== "" ? ([[translate(logical ? "Logical data start" : "Data start"), physical]] as [string, ReactNode][]) : []),
            ...(offset !== "" ? ([[translate(logical ? "Logical disk offset" : "Offset"), offset]] as [string, ReactNode][]) : []),
            ...(c.metadata_suspect === true ? ([[translate("Metadata"), translate("Suspicious name or timestamp")]] as [string, ReactNode][]) : []),
          ]}
        />
        {detail !== "" && <p className="kld-evidence-box">{translateBackendMessage(detail)}</p>}
        <NameEvidence candidate={c} />
      </Collapsible>
      {p.related}
    </div>
  );
}

