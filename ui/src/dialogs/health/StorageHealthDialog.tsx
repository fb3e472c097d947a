// "Storage health": the scan's read evidence for the disk behind a source
// and one health report read from the device on request. Nothing is shown
// before it passes the checks, and both expire after five minutes.
import { useEffect, useMemo, useRef, useState, type MutableRefObject } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { Activity, Loader2, X } from "lucide-react";
import * as cmd from "../../commands";
import { DropdownSelect } from "../../controls/DropdownSelect";
import { errorText } from "../../errors";
import { formatBytes, formatDateTime, translate, translateBackendMessage } from "../../i18n/translate";
import type { Source } from "../../records";
import {
  checkContext,
  checkReply,
  hasWarningSign,
  healthCaution,
  isPhysicalRow,
  readErrorRisk,
  type ScanReadEvidence,
  type StorageHealthContext,
  type StorageHealthReply,
} from "./checks";
import { formatCounter, ReportView } from "./ReportView";
import { useFocusReturn } from "../focusReturn";
import "../tools.css";
import "./health.css";

export const EVIDENCE_MS = 300_000;
export const SOURCE_CHANGED = "Storage health source changed; refresh sources and reopen review";
export const WAIT = "Wait for the current operation to finish";
export const NOT_ENABLED = "Storage health live queries are not enabled in this build";
export const CANCELLED = "Storage health request cancelled";
const READ_TOOLTIP = "Explicit read-only query. A device may wake up. No background polling or self-test.";

/** What the application lends the dialog: live views of its state. */
export interface HealthShell {
  sources: () => readonly Source[];
  /** The scan session number now. */
  session: () => number;
  /** An operation, a cache settings change or a disk acquisition holds the application. */
  busy: () => boolean;
  setWorking: (on: boolean) => void;
  notify: (text: string) => void;
}

interface Timed {
  context: StorageHealthContext;
  deadline: number;
}

const clock = () => performance.now();

function timed(context: StorageHealthContext, start: number): Timed {
  return { context, deadline: context.risk.age_ms === null ? 0 : start + EVIDENCE_MS - context.risk.age_ms };
}

/** Physical disks of the same listing, the opened one first when it is one. */
export function choosableDisks(opened: Source, sources: readonly Source[]): Source[] {
  const rows = sources.filter(
    (s) => isPhysicalRow(s) && s.healthRevision !== undefined && (opened.healthRevision === undefined || s.healthRevision === opened.healthRevision),
  );
  if (isPhysicalRow(opened) && !rows.some((r) => r.id === opened.id)) rows.push(opened);
  const seen = new Set<string>();
  return rows.filter((r) => (seen.has(r.id) ? false : (seen.add(r.id), true)));
}

/** The evidence as shown at `tick`: observed evidence past its deadline reads as expired. */
export function shownEvidence(t: Timed, tick: number): ScanReadEvidence {
  const e = t.context.risk;
  if (e.status === "Observed" && tick >= t.deadline) {
    return { status: "Stale", risk: "Unknown", observed_at_ms: null, age_ms: null, read_requests: null, read_errors: null, unreadable_bytes: null };
  }
  return e;
}

const riskTexts = { Unknown: "Unknown", NoReadErrorsObserved: "No read errors observed", ReadErrorsObserved: "Read errors observed" };

export function StorageHealthDialog({
  source,
  session,
  sources,
  shell,
  stopRef,
  onClose,
}: {
  source: Source;
  /** The scan session recorded when the dialog opened. */
  session: number;
  sources: readonly Source[];
  shell: HealthShell;
  /** Set while the dialog is open: stops the read in flight, false when there is none. */
  stopRef: MutableRefObject<(() => boolean) | null>;
  onClose: () => void;
}) {
  useFocusReturn();
  const [opened, setOpened] = useState<Timed | null>(null);
  const [chosen, setChosen] = useState("");
  const [chosenCtx, setChosenCtx] = useState<Timed | null>(null);
  const [reply, setReply] = useState<{ reply: StorageHealthReply; disk: string } | null>(null);
  const [accepted, setAccepted] = useState(false);
  const [error, setError] = useState("");
  const [loadingFirst, setLoadingFirst] = useState(true);
  const [loadingChosen, setLoadingChosen] = useState(false);
  const [reading, setReading] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [reportDeadline, setReportDeadline] = useState(0);
  const [tick, setTick] = useState(clock);
  const open = useRef(true);
  const generation = useRef(0);
  const inFlight = useRef<{ request: string; stopped: boolean } | null>(null);
  const shellRef = useRef(shell);
  shellRef.current = shell;

  const disks = useMemo(() => choosableDisks(source, sources), [source, sources]);
  const recorded = String(session);

  // The Context action: a context for a row of the current listing.
  const askContext = async (row: Source): Promise<StorageHealthContext> => {
    const list = shellRef.current.sources();
    const same = (s: Source, r: Source) => s.id === r.id && s.healthRevision === r.healthRevision;
    const current = list.find((s) => same(s, row));
    if (!list.some((s) => same(s, source)) || !current || shellRef.current.session() !== session || !(same(row, source) || isPhysicalRow(row))) {
      throw new Error(SOURCE_CHANGED);
    }
    const answer = await cmd.storageHealthContext(row.id, row.healthRevision ?? null);
    return checkContext(answer, row, recorded);
  };

  // The Query action: one device read for a disk's context.
  const query = async (context: StorageHealthContext, request: string): Promise<StorageHealthReply> => {
    const s = shellRef.current;
    if (!open.current || inFlight.current !== null || s.busy()) throw new Error(WAIT);
    const row = s.sources().find((r) => isPhysicalRow(r) && r.id === context.source_id && r.healthRevision === context.inventory_revision);
    if (!row || s.session() !== session) throw new Error(SOURCE_CHANGED);
    checkContext(context, row, recorded);
    if (!context.query_allowed) throw new Error(NOT_ENABLED);
    const mark = { request, stopped: false };
    inFlight.current = mark;
    s.setWorking(true);
    try {
      const answer = await cmd.readStorageHealth(row.id, context.inventory_revision, context.session, request);
      if (mark.stopped || inFlight.current !== mark) throw new Error(CANCELLED);
      return checkReply(answer, context, row, request);
    } finally {
      if (inFlight.current === mark) inFlight.current = null;
      s.setWorking(false);
    }
  };

  const stop = (): boolean => {
    const mark = inFlight.current;
    if (!mark) return false;
    if (!mark.stopped) {
      mark.stopped = true;
      setStopping(true);
      cmd.cancelStorageHealth(mark.request).catch((e: unknown) => shellRef.current.notify(errorText(e)));
    }
    return true;
  };
  stopRef.current = stop;

  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
      generation.current += 1;
      stopRef.current = null;
    };
  }, []);

  const loadChosen = (row: Source, openedSession: string) => {
    const mine = ++generation.current;
    setLoadingChosen(true);
    const start = clock();
    askContext(row)
      .then((answer) => {
        if (mine !== generation.current) return;
        setChosenCtx(timed(checkContext(answer, row, openedSession), start));
      })
      .catch((e: unknown) => mine === generation.current && setError(errorText(e)))
      .finally(() => {
        if (mine !== generation.current) return;
        setLoadingChosen(false);
        setTick(clock());
      });
  };

  // The opened source's context, and the disk chosen from it.
  useEffect(() => {
    const mine = generation.current;
    const start = clock();
    askContext(source)
      .then((answer) => {
        if (!open.current || mine !== generation.current) return;
        const context = checkContext(answer, source);
        setOpened(timed(context, start));
        const initial = isPhysicalRow(source) ? source.id : context.mapped_disk_source_id;
        const row = disks.find((d) => d.id === initial && d.healthRevision === context.inventory_revision);
        if (!row) return;
        setChosen(row.id);
        if (row.id !== source.id) loadChosen(row, context.session);
      })
      .catch((e: unknown) => open.current && mine === generation.current && setError(errorText(e)))
      .finally(() => {
        if (!open.current) return;
        setLoadingFirst(false);
        setTick(clock());
      });
  }, []);

  // One timer, aimed just past the earliest deadline still ahead; a page
  // that comes back into view renews the tick at once.
  useEffect(() => {
    const renew = () => setTick(clock());
    document.addEventListener("visibilitychange", renew);
    const deadlines = [opened, chosenCtx].flatMap((t) => (t && t.context.risk.status === "Observed" ? [t.deadline] : []));
    if (reply) deadlines.push(reportDeadline);
    const ahead = deadlines.filter((d) => d > tick);
    let timer: number | undefined;
    if (ahead.length > 0) timer = window.setTimeout(renew, Math.max(1, Math.min(...ahead) - clock() + 1));
    return () => {
      document.removeEventListener("visibilitychange", renew);
      if (timer !== undefined) window.clearTimeout(timer);
    };
  }, [opened, chosenCtx, reply, reportDeadline, tick]);

  const loading = loadingFirst || loadingChosen;
  const mapped = opened?.context.mapped_disk_source_id ?? null;
  const showOpened = chosen === "" || chosen === source.id || chosen === mapped;
  const chosenRow = disks.find((d) => d.id === chosen) ?? null;
  const buttonCtx = chosen === source.id ? (opened?.context ?? null) : chosenCtx && chosenCtx.context.source_id === chosen ? chosenCtx.context : null;
  const evidenceOf = showOpened ? opened : chosenCtx && chosenCtx.context.source_id === chosen ? chosenCtx : null;
  const evidence = evidenceOf ? shownEvidence(evidenceOf, tick) : null;
  const shown = reply && tick < reportDeadline && reply.disk === chosen ? reply.reply : null;
  const report = shown?.report ?? null;
  const hdd = typeof chosenRow?.mediaType === "string" && chosenRow.mediaType.toUpperCase() === "HDD";

  let status: string;
  if (loading) status = "Loading…";
  else if (chosen === "") status = "Choose a disk";
  else if (!buttonCtx) status = "Health data unavailable";
  else if (!buttonCtx.live_enabled) status = "Unavailable";
  else if (!buttonCtx.registration_available) status = "Device identity unavailable";
  else if (reading) status = "Reading device health…";
  else if (reply) status = "Expired";
  else status = "Not read";

  const risk = evidence ? readErrorRisk(evidence) : "Unknown";
  const advise = healthCaution(risk, report) === "MinimizeReadsConsiderImaging" || report?.assessment === "WarningReported" || hasWarningSign(report);
  const canRead = !loading && !reading && buttonCtx?.query_allowed === true;

  const read = () => {
    if (!canRead || !buttonCtx) return;
    const disk = chosen;
    const toOpened = disk === source.id;
    setError("");
    setReply(null);
    setReading(true);
    const request = crypto.randomUUID();
    const start = clock();
    query(buttonCtx, request)
      .then((answer) => {
        if (!open.current) return;
        const row = disks.find((d) => d.id === disk);
        const checked = row ? checkReply(answer, buttonCtx, row, request) : answer;
        if (toOpened) setOpened(timed(checked.context, start));
        else setChosenCtx(timed(checked.context, start));
        setReply({ reply: checked, disk });
        setAccepted(true);
        setReportDeadline(start + EVIDENCE_MS);
      })
      .catch((e: unknown) => open.current && setError(errorText(e)))
      .finally(() => {
        if (!open.current) return;
        setReading(false);
        setStopping(false);
        setTick(clock());
      });
  };

  const choose = (id: string) => {
    if (loading || reading || id === chosen) return;
    const row = disks.find((d) => d.id === id);
    if (!row) return;
    setChosen(id);
    setChosenCtx(null);
    setReply(null);
    setReportDeadline(0);
    setError("");
    if (id !== source.id) loadChosen(row, opened?.context.session ?? recorded);
  };

  const close = () => {
    if (reading || inFlight.current !== null) return;
    onClose();
  };

  const heading = translate("Storage health");
  const name = translateBackendMessage(source.name);
  const caption = translateBackendMessage(showOpened ? source.name : (chosenRow?.name ?? ""));
  const waitText = stopping ? "Waiting for device query to stop…" : loading ? "Loading…" : "Reading device health…";
  const errorsSeen = risk === "ReadErrorsObserved";

  return (
    <ModalOverlay
      isOpen
      isDismissable={!reading}
      isKeyboardDismissDisabled={reading}
      shouldCloseOnInteractOutside={(el) => !el.closest(".kld-titlebar")}
      onOpenChange={(o) => !o && close()}
      className="kld-backdrop storage-health-modal kld-fade-in"
    >
      <Modal className="kld-dialog-panel kld-tool-panel" data-tool="health">
        <Dialog aria-label={heading} className="kld-dialog">
          <div className="kld-dialog-head">
            <Heading slot="title" level={2} className="kld-dialog-heading">
              <Activity size={18} aria-hidden="true" />
              {heading}
            </Heading>
            <button type="button" className="kld-icon-button" aria-label={translate("Close")} title={translate("Close")} disabled={reading} onClick={close}>
              <X size={16} aria-hidden="true" />
            </button>
          </div>
          <div className="kld-dialog-body kld-tool-body">
            {showOpened ? (
              <p className="kld-tool-source">
                <span className="kld-clip" dir="auto" title={name}>
                  {name}
                </span>
                <span className="kld-num">{formatBytes(source.total)}</span>
              </p>
            ) : null}
            <div className="kld-field">
              <span>{translate("Physical disk")}</span>
              <DropdownSelect
                accessibleName={translate("Physical disk")}
                options={[
                  ...(chosen === "" ? [{ value: "", text: translate("Choose a disk"), disabled: true }] : []),
                  ...disks.map((d) => ({ value: d.id, text: translateBackendMessage(d.name) })),
                ]}
                value={chosen}
                disabled={loading || reading || disks.length === 0}
                onChange={choose}
              />
            </div>
            <section className="kld-health-section" aria-label={translate("Device health (SMART)")}>
              <div className="kld-tool-row">
                <h3>{translate("Device health (SMART)")}</h3>
                {reading ? (
                  <button type="button" className="kld-button" disabled={stopping} onClick={stop}>
                    {translate(stopping ? "Stopping…" : "Stop")}
                  </button>
                ) : (
                  <button type="button" className="kld-button is-primary" disabled={!canRead} title={translate(READ_TOOLTIP)} onClick={read}>
                    {translate(accepted ? "Refresh SMART" : "Read SMART")}
                  </button>
                )}
              </div>
              {loading || reading ? (
                <p className="kld-note" role="status">
                  <Loader2 size={14} className="kld-spin" aria-hidden="true" />
                  {translate(waitText)}
                </p>
              ) : null}
              <ReportView report={report} observedAt={shown?.observed_at_ms ?? null} status={translate(status)} hdd={hdd} row={chosenRow} />
            </section>
            {evidence ? (
              <section className="kld-health-section" aria-label={translate("Scan read evidence")}>
                <h3>{translate("Scan read evidence")}</h3>
                <p className="kld-tool-row">
                  <span className={`kld-chip${errorsSeen ? " is-warning" : ""}`}>
                    {translate(evidence.status === "Stale" ? "Expired" : evidence.status === "Unavailable" ? "No scan data" : riskTexts[evidence.risk])}
                  </span>
                  <span className="kld-clip" dir="auto" title={caption}>
                    {caption}
                  </span>
                </p>
                <dl className="kld-health-grid">
                  <div className="kld-fact">
                    <dt>{translate("Read requests")}</dt>
                    <dd>{formatCounter(evidence.read_requests)}</dd>
                  </div>
                  <div className={`kld-fact${errorsSeen ? " is-warning" : ""}`}>
                    <dt>{translate("Read errors")}</dt>
                    <dd>{formatCounter(evidence.read_errors)}</dd>
                  </div>
                  <div className="kld-fact">
                    <dt>{translate("Unreadable bytes")}</dt>
                    <dd>{formatBytes(evidence.unreadable_bytes)}</dd>
                  </div>
                </dl>
                {evidence.status === "Observed" && evidence.observed_at_ms !== null ? (
                  <p>{translate("Observed at {time}", { time: formatDateTime(new Date(Number(evidence.observed_at_ms)).toISOString()) })}</p>
                ) : null}
              </section>
            ) : null}
            {advise ? (
              <p className="kld-alert is-warning" role="alert">
                {translate("Limit repeated reads. Consider imaging to another physical disk.")}
              </p>
            ) : null}
            {error !== "" ? (
              <p className="kld-alert" role="alert">
                {translateBackendMessage(error)}
              </p>
            ) : null}
            <div className="kld-dialog-actions">
              <button type="button" className="kld-button" disabled={reading} onClick={close}>
                {translate("Close")}
              </button>
            </div>
          </div>
        </Dialog>
      </Modal>
    </ModalOverlay>
  );
}
