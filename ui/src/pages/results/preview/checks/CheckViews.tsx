// The Details tab's check actions and their results, and the RAW report and
// photo metadata dialogs.
import { useState } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { Camera, LoaderCircle, Search, ShieldCheck, TriangleAlert, X } from "lucide-react";
import { displayPath, formatBytes, formatCount, translate, translateBackendMessage } from "../../../../i18n/translate";
import type { CandidateRow } from "../../../../records";
import { Collapsible } from "../details/CandidateDetails";
import { photoDate } from "../details/format";
import { InspectionReport, RelationView } from "../details/InspectionReport";
import { KindIcon } from "../../views";
import { compareAllowed, relatedRows } from "./model";
import type { Checks } from "./useChecks";

export interface CheckFlags {
  pageBusy: boolean;
  previewing: boolean;
  operationRunning: boolean;
  cacheBusy: boolean;
  scanState: string;
  sourceBlocked: boolean;
}

const Spin = () => <LoaderCircle size={14} className="kld-spin" aria-hidden="true" />;
const Warn = ({ text }: { text: string }) => (
  <p className="kld-details-warning" role="status">
    <TriangleAlert size={13} aria-hidden="true" /> {translateBackendMessage(text)}
  </p>
);

export function InspectActions({ candidate: c, checks, flags }: { candidate: CandidateRow; checks: Checks; flags: CheckFlags }) {
  const integrityOnly = c.integrity_only === true;
  const disabled = flags.pageBusy || flags.previewing || c.directory || (!c.recoverable && !integrityOnly);
  return (
    <div className="kld-check-actions">
      <button type="button" className="kld-button" disabled={disabled} onClick={() => checks.inspect(c)}>
        {checks.running === "inspect" ? <Spin /> : <Search size={14} aria-hidden="true" />}
        {`${translate(integrityOnly ? "Inspect extent evidence" : "Validate content")} · ${c.name}`}
      </button>
      {checks.inspectionError !== "" && <Warn text={checks.inspectionError} />}
      {checks.inspection && <InspectionReport report={checks.inspection} />}
    </div>
  );
}

const rawClass = (status: string) => (status === "RAW Decodable" ? "valid" : "neutral");
const rawLine = (d: { width: number; height: number; note: string }) => `${d.width || "—"} × ${d.height || "—"} · ${translateBackendMessage(d.note)}`;

export function RawBlock(p: { candidate: CandidateRow; checks: Checks; flags: CheckFlags; destinationChosen: boolean; extracting: boolean; onExtract: (c: CandidateRow) => void }) {
  const entry = p.checks.rawResults.get(p.candidate.id);
  const status = entry?.decode.status ?? "RAW Unverified";
  const idle = p.flags.pageBusy || p.flags.previewing;
  return (
    <section className="kld-raw-block">
      <span className={`kld-badge ${rawClass(status)}`}>{translate(status)}</span>
      {entry && <p className="kld-details-small">{rawLine(entry.decode)}</p>}
      <button type="button" className="kld-button" disabled={idle || p.checks.decoder !== true} onClick={() => void p.checks.validateRaw(p.candidate)}>
        {p.checks.running === "validate-raw-one" ? (
          <>
            <Spin />
            {translate("Validating RAW…")}
          </>
        ) : (
          <>
            <ShieldCheck size={14} aria-hidden="true" />
            {`${translate("Validate RAW sensor")} · ${p.candidate.name}`}
          </>
        )}
      </button>
      <button type="button" className="kld-button" disabled={idle || !p.destinationChosen} aria-busy={p.extracting} onClick={() => p.onExtract(p.candidate)}>
        {p.extracting ? (
          <>
            <Spin />
            {translate("Extracting JPEG…")}
          </>
        ) : (
          translate("Extract embedded JPEG")
        )}
      </button>
      {p.checks.decoder === false && <Warn text="LibRaw decoder missing. Keep KldRawProbe + libraw.so beside the executable." />}
    </section>
  );
}

export function RawReportDialog({ checks }: { checks: Checks }) {
  const entries = checks.rawReport;
  if (!entries) return null;
  const decodable = entries.filter((e) => e.decode.status === "RAW Decodable").length;
  return (
    <ModalOverlay isOpen isDismissable onOpenChange={(o) => !o && checks.closeRawReport()} className="kld-backdrop kld-fade-in">
      <Modal className="kld-dialog-panel">
        <Dialog aria-label={translate("RAW sensor validation")} className="kld-dialog">
          <div className="kld-dialog-head">
            <Heading slot="title" level={2} className="kld-dialog-heading">
              {translate("RAW sensor validation")}
            </Heading>
            <button type="button" className="kld-icon-button" aria-label={translate("Close RAW report")} onClick={checks.closeRawReport}>
              <X size={16} aria-hidden="true" />
            </button>
          </div>
          <p>{`${formatCount(decodable)} / ${formatCount(entries.length)} ${translate("decoded. This checks the reconstructed stream, not its historical identity or exact original length.")}`}</p>
          <ul className="kld-raw-report">
            {entries.map((e) => (
              <li key={e.id}>
                <strong>{e.name}</strong> <span className={`kld-badge ${rawClass(e.decode.status)}`}>{translate(e.decode.status)}</span>
                <span className="kld-details-small"> {rawLine(e.decode)}</span>
              </li>
            ))}
          </ul>
          <div className="kld-dialog-actions">
            <button type="button" className="kld-button is-primary" onClick={checks.closeRawReport}>
              {translate("Done")}
            </button>
          </div>
        </Dialog>
      </Modal>
    </ModalOverlay>
  );
}

export function PhotoFacts(p: { candidate: CandidateRow; previewPhoto?: Record<string, unknown> | null; checks: Checks; flags: CheckFlags }) {
  const photo = ((p.candidate.photo as Record<string, unknown> | null | undefined) ?? p.previewPhoto ?? null) as Record<string, string | null> | null;
  const set = (v: unknown) => v !== null && v !== undefined && v !== "";
  const rows: [string, string][] = [];
  if (photo && photo.status === "found") {
    const taken = photoDate(photo);
    if (taken) rows.push([translate("Date taken"), taken]);
    if (set(photo.make) || set(photo.model)) rows.push([translate("Camera"), [photo.make, photo.model].filter(set).join(" / ")]);
    if (set(photo.width) && set(photo.height)) rows.push([translate("EXIF size"), `${photo.width} × ${photo.height}`]);
    if (set(photo.lens)) rows.push([translate("Lens"), String(photo.lens)]);
    if (set(photo.iso)) rows.push(["ISO", String(photo.iso)]);
    if (set(photo.aperture)) rows.push([translate("Aperture"), String(photo.aperture)]);
    if (set(photo.shutter)) rows.push([translate("Shutter"), String(photo.shutter)]);
  }
  const dates = photo && photo.status === "found" && (set(photo.date_source) || set(photo.date_digitized) || set(photo.exif_modified));
  return (
    <section className="kld-photo-facts">
      <div className="kld-photo-facts-head">
        <h4>{translate("Photo metadata")}</h4>
        <button type="button" className="kld-button" disabled={p.flags.pageBusy || p.flags.previewing || !p.candidate.recoverable} onClick={() => void p.checks.readPhoto(p.candidate)}>
          {p.checks.running === "photo-one" ? (
            <>
              <Spin />
              {translate("Reading EXIF…")}
            </>
          ) : (
            <>
              <Camera size={14} aria-hidden="true" />
              {`${translate(photo ? "Refresh EXIF" : "Read EXIF")} · ${p.candidate.name}`}
            </>
          )}
        </button>
      </div>
      {photo && photo.status === "found" ? (
        <>
          <dl className="kld-facts">
            {rows.map(([label, value]) => (
              <div key={label} className="kld-fact">
                <dt>{label}</dt>
                <dd>{value}</dd>
              </div>
            ))}
          </dl>
          <p className="kld-details-small">{`${String(photo.source ?? "")}${p.flags.sourceBlocked ? ` · ${translate("cached")}` : ""}`}</p>
          {dates && (
            <Collapsible title={translate("Date details")}>
              <dl className="kld-facts">
                <div className="kld-fact">
                  <dt>{translate("Date source")}</dt>
                  <dd>{`${String(photo.date_source ?? "")}${set(photo.date_offset) ? "" : ` · ${translate("camera-local")}`}`}</dd>
                </div>
                <div className="kld-fact">
                  <dt>{translate("Digitized")}</dt>
                  <dd>{String(photo.date_digitized ?? "").replace("T", " ")}</dd>
                </div>
                <div className="kld-fact">
                  <dt>{translate("EXIF modified")}</dt>
                  <dd>{String(photo.exif_modified ?? "").replace("T", " ")}</dd>
                </div>
              </dl>
            </Collapsible>
          )}
        </>
      ) : (
        <p className="kld-details-small">
          {translate(!photo ? "Not read yet" : photo.status === "unsupported container" ? "EXIF reading is not supported for this file format." : "No supported EXIF fields found within read limits.")}
        </p>
      )}
    </section>
  );
}

export function RelatedCandidates(p: {
  candidate: CandidateRow;
  relation: { label: string; ids: readonly string[] } | null;
  embedded: readonly string[];
  rows: { get(id: string): CandidateRow | undefined };
  logical: boolean;
  checks: Checks;
  flags: CheckFlags;
  onOpen: (id: string) => void;
}) {
  if (!p.relation && p.embedded.length === 0) return null;
  const listed = relatedRows(p.candidate.id, p.relation?.ids ?? [], p.embedded, p.rows);
  const label = p.relation ? translate(p.relation.label) : translate("Possible embedded JPEGs");
  const tail = translate(p.logical ? ". Logical overlap is not proof of duplicate content." : ". Physical overlap is not proof of duplicate content.");
  const c = p.checks.comparison;
  return (
    <section className="kld-related" aria-label={translate("Related recovery candidates")}>
      <h4>{translate("Related recovery candidates")}</h4>
      <p className="kld-details-small">{`${label}${tail}`}</p>
      <ul className="kld-related-list">
        {listed.map((r) => (
          <li key={r.id}>
            <button type="button" className="kld-related-row" title={displayPath(r.path)} onClick={() => p.onOpen(r.id)}>
              <KindIcon kind={r.kind} size={14} />
              <span>{r.name}</span>
              <small>{`${/^\d+$/.test(r.size) ? formatBytes(r.size) : translate("Unknown size")} · ${translate(r.status)}`}</small>
            </button>
            <button
              type="button"
              className="kld-link-button"
              title={translate("Compare header and bounded full SHA-256. Pause or stop first.")}
              disabled={
                !compareAllowed({
                  comparing: p.checks.running === "compare",
                  previewing: p.flags.previewing,
                  operationRunning: p.flags.operationRunning,
                  cacheBusy: p.flags.cacheBusy,
                  state: p.flags.scanState,
                  both: p.candidate.recoverable && r.recoverable,
                })
              }
              onClick={() => p.checks.compare(p.candidate, r)}
            >
              {translate("Compare")}
            </button>
          </li>
        ))}
      </ul>
      {p.checks.running === "compare" && <p role="status">{translate("Comparing reconstructed content…")}</p>}
      {p.checks.comparisonError !== "" && <Warn text={p.checks.comparisonError} />}
      {c && (
        <div className="kld-compare-result">
          <strong>{translateBackendMessage(c.result)}</strong>
          {c.note !== "" && <p>{translateBackendMessage(c.note)}</p>}
          {c.extent_relation && <RelationView relation={c.extent_relation} />}
          <Collapsible title={translate("SHA-256 evidence")}>
            <code className="kld-break-anywhere">{c.first_sha256 ?? c.first_header}</code>
            <br />
            <code className="kld-break-anywhere">{c.second_sha256 ?? c.second_header}</code>
          </Collapsible>
        </div>
      )}
    </section>
  );
}

export function PhotoMetadataDialog(p: { photos: readonly CandidateRow[]; checks: Checks; flags: CheckFlags; onClose: () => void }) {
  const [reread, setReread] = useState(false);
  const running = p.checks.running === "photo-batch";
  const toRead = reread ? p.photos : p.photos.filter((r) => !r.photo);
  const g = p.checks.photoProgress;
  const close = () => {
    p.checks.clearPhotoProgress();
    p.onClose();
  };
  return (
    <ModalOverlay isOpen isDismissable={!running} onOpenChange={(o) => !o && !running && close()} className="kld-backdrop kld-fade-in">
      <Modal className="kld-dialog-panel">
        <Dialog aria-label={translate("Extract photo metadata")} className="kld-dialog">
          <div className="kld-dialog-head">
            <Heading slot="title" level={2} className="kld-dialog-heading">
              {translate("Extract photo metadata")}
            </Heading>
            <button type="button" className="kld-icon-button" aria-label={translate("Close EXIF dialog")} disabled={running} onClick={close}>
              <X size={16} aria-hidden="true" />
            </button>
          </div>
          <p>{translate("Read camera metadata from discovered photos, not the entire drive. This does not validate the full RAW or restore filesystem timestamps.")}</p>
          <fieldset disabled={running} className="kld-photo-scope">
            <p>{`${translate("Selected photos (")}${formatCount(p.photos.length)})`}</p>
            <label className="kld-check">
              <input type="checkbox" checked={reread} onChange={(e) => setReread(e.target.checked)} />
              {translate("Re-read photos already examined")}
            </label>
          </fieldset>
          {!g ? (
            <p>{`${formatCount(toRead.length)} ${translate("photos to read. Existing metadata is skipped unless re-read is selected.")}`}</p>
          ) : (
            <div className="kld-photo-progress">
              <progress max={Math.max(1, g.total)} value={g.done} />
              <p>{`${formatCount(g.done)} / ${formatCount(g.total)} ${translate("examined")}`}</p>
              <p>{`${formatCount(g.found)} ${translate("metadata found ·")} ${formatCount(g.dated)} ${translate("with shooting date ·")} ${formatCount(g.failed)} ${translate("read errors")}`}</p>
              {g.cancelled && <p>{translate("Stopped. Completed metadata is retained.")}</p>}
              {g.errors.length > 0 && (
                <Collapsible title={translate("Read errors")}>
                  <ul>
                    {g.errors.map((e, i) => (
                      <li key={i}>{translateBackendMessage(e)}</li>
                    ))}
                  </ul>
                </Collapsible>
              )}
              {g.finished && <p>{translate("Use Save session to retain the extracted metadata for next time.")}</p>}
            </div>
          )}
          <div className="kld-dialog-actions">
            {running ? (
              <button type="button" className="kld-button" onClick={p.checks.stopPhotos}>
                {translate("Stop after current batch")}
              </button>
            ) : (
              <>
                <button type="button" className="kld-button" onClick={close}>
                  {translate("Done")}
                </button>
                <button
                  type="button"
                  className="kld-button is-primary"
                  disabled={toRead.length === 0 || p.flags.pageBusy || p.flags.previewing}
                  onClick={() => void p.checks.readPhotos(toRead.map((r) => r.id), reread)}
                >
                  {translate("Extract EXIF")}
                </button>
              </>
            )}
          </div>
        </Dialog>
      </Modal>
    </ModalOverlay>
  );
}
