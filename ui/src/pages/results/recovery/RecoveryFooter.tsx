// The recovery footer: options, destination, Recover with its progress, and
// the overwrite, same-disk and report dialogs.
import { useMemo, type ReactNode } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { ChevronRight, Download, FolderOpen, LoaderCircle, TriangleAlert, X } from "lucide-react";
import { displayPath, formatBytes, formatCount, translate, translateBackendMessage } from "../../../i18n/translate";
import type { RowList } from "../../../sync/rowStore";
import {
  checkedBytes,
  checkedRows,
  isRawFile,
  modeLabels,
  modeOptions,
  percent,
  policyLabels,
  policyOptions,
  recoverEnabled,
  type ExistingPolicy,
  type RecoveryMode,
} from "./model";
import type { Recovery, RecoverySummary } from "./useRecovery";
import "./recovery.css";

export interface RecoveryFooterProps {
  recovery: Recovery;
  /** The loaded rows, in list order. */
  rows: RowList;
  checked: ReadonlySet<string>;
  /** The checkable ids of the current view's rows. */
  viewIds: ReadonlySet<string>;
  onClearChecked: () => void;
  operationRunning: boolean;
  pageBusy: boolean;
  previewLoading: boolean;
  inspecting: boolean;
  /** The scan state's `recovering` and `cache_busy`. */
  recovering: boolean;
  cacheBusy: boolean;
  /** Closes the filter form on short windows when the options open. */
  onOptionsOpening?: () => void;
}

function Gate(p: { label: string; heading: string; onCancel: () => void; children: ReactNode; confirm: string; disabled: boolean; onConfirm: () => void }) {
  return (
    <ModalOverlay isOpen isDismissable={false} className="kld-backdrop kld-fade-in">
      <Modal className="kld-dialog-panel">
        <Dialog aria-label={p.label} className="kld-dialog kld-recovery-gate">
          <div className="kld-recovery-gate-icon" aria-hidden="true">
            <TriangleAlert size={24} />
          </div>
          <Heading slot="title" level={2} className="kld-dialog-heading">
            {p.heading}
          </Heading>
          {p.children}
          <div className="kld-dialog-actions">
            <button type="button" className="kld-button" autoFocus onClick={p.onCancel}>
              {translate("Cancel")}
            </button>
            <button type="button" className="kld-button is-danger" disabled={p.disabled} onClick={p.onConfirm}>
              {p.confirm}
            </button>
          </div>
        </Dialog>
      </Modal>
    </ModalOverlay>
  );
}

const reportGroups: [string, keyof RecoverySummary][][] = [
  [
    ["Original files copied / verified", "written"],
    ["Partial / uncertain", "partial"],
    ["Failed", "failed"],
  ],
  [
    ["RAW decoded and published:", "raw_decodable"],
    ["RAW uncertain / retained:", "raw_uncertain"],
    ["RAW decode failed:", "raw_decode_failed"],
    ["Embedded JPEG saved:", "jpeg_written"],
    ["JPEG extraction failed:", "jpeg_failed"],
    ["Skipped in JPEG-only mode:", "skipped"],
  ],
  [
    ["Skipped existing:", "skipped_existing"],
    ["Identical duplicates (included in skipped):", "duplicates"],
    ["Renamed / kept both:", "renamed"],
    ["Overwritten:", "overwritten"],
  ],
];

const count = (v: unknown) => formatCount(typeof v === "number" && Number.isFinite(v) ? v : 0);

export function RecoveryReport({ summary, onClose }: { summary: RecoverySummary; onClose: () => void }) {
  return (
    <ModalOverlay isOpen isDismissable onOpenChange={(open) => !open && onClose()} className="kld-backdrop kld-fade-in">
      <Modal className="kld-dialog-panel">
        <Dialog aria-label={translate("Recovery report")} className="kld-dialog kld-recovery-report">
          <div className="kld-dialog-head">
            <Heading slot="title" level={2} className="kld-dialog-heading">
              {translate("Recovery report")}
            </Heading>
            <button type="button" className="kld-icon-button" aria-label={translate("Close report")} onClick={onClose}>
              <X size={16} aria-hidden="true" />
            </button>
          </div>
          <table className="kld-recovery-table">
            {reportGroups.map((group, i) => (
              <tbody key={i}>
                {group.map(([label, field]) => (
                  <tr key={field} data-field={field}>
                    <th scope="row">{translate(label)}</th>
                    <td>{count(summary[field])}</td>
                  </tr>
                ))}
              </tbody>
            ))}
          </table>
          <p className="kld-recovery-note">{translate("Successful sensor unpack or exact JPEG export does not prove the complete original RAW was recovered.")}</p>
          <p>
            {translate("Directories recreated:")} {count(summary.directories)}
          </p>
          {summary.messages.length > 0 && (
            <ul className="kld-recovery-messages">
              {summary.messages.map((m, i) => (
                <li key={i}>{translateBackendMessage(m)}</li>
              ))}
            </ul>
          )}
          <div className="kld-dialog-actions">
            <button type="button" className="kld-button is-primary" onClick={onClose}>
              {translate("Done")}
            </button>
          </div>
        </Dialog>
      </Modal>
    </ModalOverlay>
  );
}

export function RecoveryFooter(p: RecoveryFooterProps) {
  const r = p.recovery;
  // Per change of the rows or the checks, not per redraw: a scroll of the list redraws the footer.
  const checked = useMemo(() => checkedRows(p.rows, p.checked), [p.rows, p.checked]);
  const raw = useMemo(() => checked.filter(isRawFile), [checked]);
  const outside = useMemo(() => checked.filter((row) => !p.viewIds.has(row.id)).length, [checked, p.viewIds]);
  const bytes = useMemo(() => checkedBytes(checked), [checked]);
  const recoveringNow = r.running === "recover";
  const shown = recoveringNow ? r.progress : null;
  const gateBlocked = p.operationRunning || p.recovering || p.cacheBusy;
  const enabled = recoverEnabled({
    checked: checked.length,
    checkedRaw: raw.length,
    destination: r.destination,
    destinationError: r.destinationError,
    pageBusy: p.pageBusy,
    previewLoading: p.previewLoading,
    inspecting: p.inspecting,
    sameDiskOpen: r.pendingSameDisk !== null,
    mode: r.mode,
  });
  const title = shown
    ? translate("{processed} of {total} input items processed (including skipped and failed items)", { processed: formatCount(shown.processed), total: formatCount(shown.total) })
    : recoveringNow
      ? translate("Checking destination and preparing recovery")
      : translate("Recover checked files");
  const summaryText = `${translate(r.preserve ? "Original folders" : "Flat")} · ${translate(modeLabels[r.mode])} · ${translate(policyLabels[r.policy])}`;
  const sameDiskLine = (kind: string, ids: number, mode: RecoveryMode) =>
    kind === "salvage" ? translate("Derived PNG") : kind === "embedded" ? translate("Embedded JPEG") : translate("{count} selected items · {mode}", { count: formatCount(ids), mode: translate(modeLabels[mode]) });

  return (
    <footer className="kld-recovery-footer" aria-label={translate("Recovery options")}>
      <div className="kld-recovery-heading">
        <button
          type="button"
          className="kld-link-button"
          aria-expanded={r.optionsOpen}
          aria-controls="recovery-options"
          onClick={() => {
            if (!r.optionsOpen && window.innerHeight <= 760) p.onOptionsOpening?.();
            r.setOptionsOpen(!r.optionsOpen);
          }}
        >
          <ChevronRight size={14} aria-hidden="true" className={r.optionsOpen ? "is-turned" : undefined} />
          {translate("Recovery options")}
        </button>
        <span className="kld-recovery-summary" title={translate("Current recovery settings")}>
          {summaryText}
        </span>
      </div>
      {r.optionsOpen && (
        <div id="recovery-options" className="kld-recovery-options">
          <label className="kld-check">
            <input type="checkbox" checked={r.preserve} disabled={p.operationRunning || r.pendingSameDisk !== null} onChange={(e) => r.setPreserve(e.target.checked)} />
            {translate("Original folders")}
          </label>
          {(raw.length > 0 || r.mode !== "original") && (
            <label>
              {translate("Recovery mode")}
              <select value={r.mode} disabled={p.operationRunning || r.pendingSameDisk !== null} onChange={(e) => r.setMode(e.target.value as RecoveryMode)}>
                {modeOptions.map(([value, label]) => (
                  <option key={value} value={value}>
                    {translate(label)}
                  </option>
                ))}
              </select>
            </label>
          )}
          <label title={translate("Applies to Recover, embedded JPEG and salvaged PNG. Partial files are never replaced.")}>
            {translate("If file already exists")}
            <select
              value={r.policy}
              disabled={p.operationRunning || r.pendingSameDisk !== null || r.pendingOverwrite !== null}
              onChange={(e) => r.setPolicy(e.target.value as ExistingPolicy)}
            >
              {policyOptions.map(([value, label]) => (
                <option key={value} value={value}>
                  {translate(label)}
                </option>
              ))}
            </select>
          </label>
        </div>
      )}
      <div className="kld-recovery-main">
        <span className="kld-recovery-count">
          {`${formatCount(checked.length)} ${translate("checked ·")} ${formatBytes(bytes)}`}
          {outside > 0 && ` · ${formatCount(outside)} ${translate("outside current filters")}`}
        </span>
        {checked.length > 0 && (
          <button type="button" className="kld-link-button" disabled={p.operationRunning} onClick={p.onClearChecked}>
            {translate("Clear checked")}
          </button>
        )}
        <span className="kld-recovery-destination">
          <span>{translate("Recover to")}</span>
          <button
            type="button"
            className="kld-button"
            title={r.destination ? displayPath(r.destination) : translate("Choose destination folder")}
            disabled={p.pageBusy || p.previewLoading || p.inspecting || p.rows.length === 0}
            onClick={() => void r.chooseDestination()}
          >
            <FolderOpen size={14} aria-hidden="true" />
            <span>{r.destination ? displayPath(r.destination) : translate("Choose destination folder")}</span>
          </button>
        </span>
        <button
          type="button"
          className={`kld-button is-primary kld-recover-button${recoveringNow ? " recovery-running" : ""}`}
          title={title}
          aria-busy={recoveringNow}
          disabled={!enabled}
          onClick={() => r.start("recover", checked, r.mode)}
        >
          {recoveringNow ? (
            <>
              <LoaderCircle size={14} className="kld-spin" aria-hidden="true" />
              {shown ? `${translate("Recovering")} ${formatCount(shown.processed)}/${formatCount(shown.total)} (${percent(shown)}%)` : translate("Preparing…")}
            </>
          ) : (
            <>
              <Download size={14} aria-hidden="true" />
              {translate("Recover")}
            </>
          )}
        </button>
      </div>
      {(r.sameDisk === true || r.destinationError !== "") && (
        <p role="status" className="kld-recovery-warning">
          {r.destinationError !== "" ? translateBackendMessage(r.destinationError) : translate("Destination overlaps the source disk")}
        </p>
      )}
      {r.pendingOverwrite && (
        <Gate
          label={translate("Overwrite existing files")}
          heading={translate("Replace existing recovered files?")}
          confirm={translate("Confirm overwrite")}
          disabled={gateBlocked}
          onCancel={r.cancelOverwrite}
          onConfirm={() => r.confirmOverwrite()}
        >
          <p>
            {translate(
              "This can replace different files with the same name in the selected destination. A new original must pass recovery verification and positive format/RAW structure checks; otherwise the existing file is kept. Existing partial files are never replaced.",
            )}
          </p>
          <p>
            <strong>{displayPath(r.pendingOverwrite.destination)}</strong>
            {` · ${formatCount(r.pendingOverwrite.ids.length)} ${translate("selected items")}`}
          </p>
        </Gate>
      )}
      {r.pendingSameDisk && (
        <Gate
          label={translate("Same disk recovery warning")}
          heading={translate("Destination overlaps the source disk")}
          confirm={translate("Recover anyway")}
          disabled={gateBlocked}
          onCancel={r.cancelSameDisk}
          onConfirm={r.recoverAnyway}
        >
          <p>
            {translate(
              "Writing recovered files here can overwrite other deleted data permanently, even in another partition on the same physical disk. Choose a different physical disk whenever possible.",
            )}
          </p>
          <p>
            <strong>{displayPath(r.pendingSameDisk.destination)}</strong>
            {` · ${sameDiskLine(r.pendingSameDisk.kind, r.pendingSameDisk.ids.length, r.pendingSameDisk.mode)}`}
          </p>
        </Gate>
      )}
      {r.report && <RecoveryReport summary={r.report} onClose={r.closeReport} />}
    </footer>
  );
}
