// "Find lost partitions": searches a registered RAW image for partitions,
// shows the report, and opens the chosen candidate as a virtual partition.
import { useEffect, useRef, useState } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { Loader2, Search, ShieldCheck, X } from "lucide-react";
import * as cmd from "../../commands";
import { CompactSection } from "../../controls/CompactSection";
import { DropdownSelect } from "../../controls/DropdownSelect";
import { DecodeError } from "../../decode";
import { errorText } from "../../errors";
import { formatBytes, translate, translateBackendMessage } from "../../i18n/translate";
import type { Source } from "../../records";
import { useFocusReturn } from "../focusReturn";
import { checkRange, decodeReport, depths, relationText, selectable, stopText, type Depth, type PartitionSearchReport } from "./model";
import "../tools.css";

async function search(sourceId: string, sector: number, depth: Depth, start: string, end: string | null): Promise<PartitionSearchReport> {
  const reply = await cmd.findLostPartitions(sourceId, sector, depth, start, end);
  try {
    return decodeReport(reply);
  } catch (error) {
    if (error instanceof DecodeError) throw new Error("Invalid program response");
    throw error;
  }
}

export function LostPartitionDialog({
  source,
  onRegister,
  onWorking,
  onClose,
}: {
  source: Source;
  onRegister: (row: Source) => void;
  /** A search, a selection or a discard is under way (the close flow counts it). */
  onWorking: (working: boolean) => void;
  onClose: () => void;
}) {
  useFocusReturn();
  const [sector, setSector] = useState(512);
  const [depth, setDepth] = useState<Depth>("aligned");
  const [start, setStart] = useState("0");
  const [end, setEnd] = useState("");
  const [chosen, setChosen] = useState<number | null>(null);
  const [acknowledged, setAcknowledged] = useState(false);
  const [includeLive, setIncludeLive] = useState(true);
  const [report, setReport] = useState<PartitionSearchReport | null>(null);
  const [error, setError] = useState("");
  const [working, setWorking] = useState(false);
  const guard = useRef(false);
  const shown = useRef<PartitionSearchReport | null>(null);

  useEffect(() => onWorking(working), [working]);
  useEffect(() => () => onWorking(false), []);

  const range = checkRange(start, end, source.total, sector);
  const clearChoice = () => {
    setChosen(null);
    setAcknowledged(false);
  };
  const show = (r: PartitionSearchReport | null) => {
    shown.current = r;
    setReport(r);
  };
  const guarded = async (work: () => Promise<void>) => {
    if (guard.current) return;
    guard.current = true;
    setWorking(true);
    setError("");
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    } finally {
      guard.current = false;
      setWorking(false);
    }
  };

  const runSearch = () => {
    clearChoice();
    void guarded(async () => {
      const old = shown.current;
      show(null);
      if (old) await cmd.discardPartitionReport(old.ticket);
      show(await search(source.id, sector, depth, start, end === "" ? null : end));
    });
  };
  const select = () => {
    const r = shown.current;
    if (!r || chosen === null) return;
    void guarded(async () => {
      show(null);
      const row = await cmd.selectLostPartition(r.ticket, chosen, acknowledged, includeLive);
      onRegister(row);
      onClose();
    });
  };
  const close = () => {
    void guarded(async () => {
      const r = shown.current;
      if (r) await cmd.discardPartitionReport(r.ticket);
      show(null);
      onClose();
    });
  };
  const stop = () => {
    cmd.cancelScan().catch((e: unknown) => setError(errorText(e)));
  };

  const heading = translate("Find lost partitions");
  const name = translateBackendMessage(source.name);
  const depthLabel = translate(depths.find((d) => d.depth === depth)!.label);
  const endShown = end === "" ? formatBytes(source.total) : formatBytes(end);
  const note = `${depthLabel} · ${formatBytes(start)} – ${endShown} · ${sector} B`;
  const candidate = report?.candidates.find((c) => c.index === chosen) ?? null;
  const canSelect = !working && selectable(report, chosen, acknowledged);

  return (
    <ModalOverlay
      isOpen
      isDismissable={!working}
      isKeyboardDismissDisabled
      shouldCloseOnInteractOutside={(el) => !el.closest(".kld-titlebar")}
      onOpenChange={(o) => !o && !working && close()}
      className="kld-backdrop kld-fade-in"
    >
      <Modal className="kld-dialog-panel kld-tool-panel" data-tool="lost">
        <Dialog aria-label={heading} className="kld-dialog">
          <div className="kld-dialog-head">
            <Heading slot="title" level={2} className="kld-dialog-heading">
              <Search size={18} aria-hidden="true" />
              {heading}
            </Heading>
            <button type="button" className="kld-icon-button" aria-label={translate("Close dialog")} title={translate("Close dialog")} disabled={working} onClick={close}>
              <X size={16} aria-hidden="true" />
            </button>
          </div>
          <div className="kld-dialog-body kld-tool-body">
            <p className="kld-tool-source">
              <span className="kld-clip" dir="auto" title={name}>
                {name}
              </span>
              <span className="kld-num">{formatBytes(source.total)}</span>
            </p>
            <p className="kld-note">
              <ShieldCheck size={16} aria-hidden="true" />
              {translate("Read-only virtual volumes. No partition table changes or mounting.")}
            </p>
            <CompactSection icon={<Search size={16} />} title="Advanced options" note={note}>
              <fieldset className="kld-tool-fields" disabled={working}>
                <div className="kld-field">
                  <span>{translate("Logical sector")}</span>
                  <DropdownSelect
                    accessibleName={translate("Logical sector")}
                    options={[
                      { value: "512", text: translate("512 B") },
                      { value: "4096", text: translate("4096 B") },
                    ]}
                    value={String(sector)}
                    disabled={working}
                    onChange={(v) => {
                      setSector(Number(v));
                      clearChoice();
                    }}
                  />
                </div>
                <div className="kld-field">
                  <span>{translate("Search depth")}</span>
                  <DropdownSelect
                    accessibleName={translate("Search depth")}
                    options={depths.map((d) => ({ value: d.depth, text: translate(d.label) }))}
                    value={depth}
                    disabled={working}
                    onChange={(v) => {
                      setDepth(v as Depth);
                      clearChoice();
                    }}
                  />
                </div>
                <label className="kld-field">
                  <span>{translate("Start byte")}</span>
                  <input
                    inputMode="numeric"
                    value={start}
                    onChange={(e) => {
                      setStart(e.target.value);
                      clearChoice();
                    }}
                  />
                </label>
                <label className="kld-field">
                  <span>{translate("End byte (exclusive)")}</span>
                  <input
                    inputMode="numeric"
                    placeholder={translate("End of image")}
                    value={end}
                    onChange={(e) => {
                      setEnd(e.target.value);
                      clearChoice();
                    }}
                  />
                </label>
              </fieldset>
            </CompactSection>
            <div className="kld-tool-row">
              <small className="kld-muted" title={translate("Each search is limited to 512 MiB of reads or 60 seconds. Aligned search samples every 1 MiB.")}>
                {translate("Search limit")}: {translate("512 MiB · 60 s")}
              </small>
              <span className="kld-spacer" />
              {working ? (
                <button type="button" className="kld-button" onClick={stop}>
                  {translate("Stop")}
                </button>
              ) : null}
              <button type="button" className="kld-button is-primary" disabled={working || range === null} onClick={runSearch}>
                {working ? <Loader2 className="kld-spin" size={16} aria-hidden="true" /> : <Search size={16} aria-hidden="true" />}
                {translate("Search")}
              </button>
            </div>
            {range === null ? <p className="kld-warning-line">{translate("Enter an aligned byte range within the image.")}</p> : null}
            {error ? (
              <p className="kld-dialog-error" role="alert">
                {translateBackendMessage(error)}
              </p>
            ) : null}
            {report ? (
              <div className="kld-report">
                <p>
                  <strong>{translate(stopText(report.stop))}</strong> {report.candidates.length} {translate("Partition candidates")} · {formatBytes(report.read_bytes)}{" "}
                  {translate("read")}{" "}
                  <small>
                    {translate("Next examined offset")}: {report.next_offset} / {report.scope_end}
                  </small>
                </p>
                {report.stop !== "complete_scope" ? <p className="kld-warning-line">{translate("Search is incomplete. Missing candidates do not prove that no partition exists.")}</p> : null}
                {report.candidates.length === 0 ? (
                  <p>{translate("No verified partition candidates in this search.")}</p>
                ) : (
                  <table className="kld-source-table kld-report-table">
                    <thead>
                      <tr>
                        <td />
                        <th scope="col">{translate("File system")}</th>
                        <th scope="col" className="kld-num">
                          {translate("Start byte")}
                        </th>
                        <th scope="col" className="kld-num">
                          {translate("Capacity")}
                        </th>
                        <th scope="col">{translate("Evidence")}</th>
                        <th scope="col">{translate("Relation")}</th>
                      </tr>
                    </thead>
                    <tbody>
                      {report.candidates.map((c) => (
                        <tr
                          key={c.index}
                          className={chosen === c.index ? "is-selected" : undefined}
                          aria-selected={chosen === c.index}
                          onClick={() => {
                            if (working || !c.can_open) return;
                            setChosen(c.index);
                            setAcknowledged(false);
                          }}
                        >
                          <td>
                            <input
                              type="radio"
                              name="partition-candidate"
                              aria-label={`${c.filesystem} ${c.start}`}
                              checked={chosen === c.index}
                              disabled={working || !c.can_open}
                              onClick={(e) => e.stopPropagation()}
                              onChange={() => {
                                setChosen(c.index);
                                setAcknowledged(false);
                              }}
                            />
                          </td>
                          <td>{c.filesystem}</td>
                          <td className="kld-num" title={`${c.start} B`}>
                            {formatBytes(c.start)}
                          </td>
                          <td className="kld-num" title={c.length}>
                            {formatBytes(c.length)}
                            {c.readable_length !== c.length ? <small className="kld-warn"> {translate("Truncated")}</small> : null}
                          </td>
                          <td>
                            {c.evidence_score}/100 <small>{c.engine_verified ? translate("Filesystem verified") : translate("Not verified")}</small>
                          </td>
                          <td>
                            {translate(relationText(c.relation))}
                            {c.conflict ? <small className="kld-warn"> {translate("Conflicting evidence")}</small> : null}
                          </td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                )}
                <p className="kld-muted">{translate("Evidence score is not a recovery probability.")}</p>
                {report.diagnostics.length > 0 ? (
                  <details>
                    <summary>
                      {translate("Diagnostics")} ({report.diagnostics.length})
                    </summary>
                    {report.diagnostics.map((d, i) => (
                      <p key={i}>{translateBackendMessage(d)}</p>
                    ))}
                  </details>
                ) : null}
                {candidate ? (
                  <div className="kld-selection-panel">
                    <p>
                      {candidate.primary_valid
                        ? translate("Primary boot verified")
                        : candidate.backup_valid
                          ? translate("Backup boot used in memory")
                          : translate("Boot not verified")}
                    </p>
                    {candidate.conflict ? (
                      <label className="kld-format">
                        <input type="checkbox" checked={acknowledged} disabled={working} onChange={(e) => setAcknowledged(e.target.checked)} />
                        {translate("I understand this candidate may overlap or be an embedded image.")}
                      </label>
                    ) : null}
                  </div>
                ) : null}
                <label className={`kld-card kld-check-card${includeLive ? " is-chosen" : ""}`}>
                  <input type="checkbox" checked={includeLive} disabled={working} onChange={(e) => setIncludeLive(e.target.checked)} />
                  <span className="kld-card-text">
                    <strong>{translate("Include live files")}</strong>
                    <small>{translate("Find existing and deleted files in the virtual partition. File content is rechecked on access.")}</small>
                  </span>
                </label>
              </div>
            ) : null}
            <div className="kld-dialog-actions">
              <button type="button" className="kld-button" disabled={working} onClick={close}>
                {translate("Close")}
              </button>
              <button type="button" className="kld-button is-primary" disabled={!canSelect} onClick={select}>
                {translate("Select virtual partition")}
              </button>
            </div>
          </div>
        </Dialog>
      </Modal>
    </ModalOverlay>
  );
}
