// The reconstruction launcher of the Details tab and its review dialog:
// experimental layouts of a deleted picture, shown only, never recovered.
import { useEffect, useRef, useState } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { FlaskConical, X } from "lucide-react";
import {
  cancelReconstruction,
  compareReconstruction,
  discardReconstruction,
  errorText,
  previewReconstruction,
  reconstructionAvailable,
  reconstructionCandidateAvailable,
  startReconstruction,
} from "../../../../commands";
import { translate, translateBackendMessage } from "../../../../i18n/translate";
import type { CandidateRow, ScanState } from "../../../../records";
import { Collapsible } from "../details/CandidateDetails";
import {
  CHANGED,
  EXPIRED,
  MISMATCH,
  SHOWN_HYPOTHESES,
  hypothesisLabel,
  launcherShown,
  previewMatches,
  reconstructionRequestId,
  volumeOffset,
  type Hypothesis,
  type HypothesisPreview,
  type ReconstructionComparison,
  type ReconstructionReport,
} from "./model";

interface Research {
  alive: boolean;
  generation: number;
  inFlight: string | null;
  token: string | null;
}

export interface LauncherProps {
  scan: ScanState;
  candidate: CandidateRow | null;
  visible: boolean;
  /** The page is busy, a preview loads, or reads are suspended. */
  disabled: boolean;
}

const ignore = () => {};

/** The launcher, rebuilt for each session, candidate revision and candidate. */
export function ReconstructionLauncher(p: LauncherProps) {
  if (!launcherShown(p.scan, p.candidate, p.visible)) return null;
  return <Launcher key={`${p.scan.session}:${p.scan.candidate_revision}:${p.candidate!.id}`} {...p} candidate={p.candidate!} />;
}

function Launcher({ scan, candidate, disabled }: LauncherProps & { candidate: CandidateRow }) {
  const session = scan.session;
  const research = useRef<Research>({ alive: true, generation: 0, inFlight: null, token: null });
  const [available, setAvailable] = useState(false);
  const [open, setOpen] = useState(false);
  const [searching, setSearching] = useState(false);
  const [error, setError] = useState("");
  const [start, setStart] = useState<{ token: string; report: ReconstructionReport } | null>(null);

  const release = () => {
    const r = research.current;
    r.generation += 1;
    if (r.inFlight) cancelReconstruction(session, r.inFlight).catch(ignore);
    if (r.token) discardReconstruction(session, r.token).catch(ignore);
    r.inFlight = null;
    r.token = null;
  };

  useEffect(() => {
    const r = research.current;
    r.alive = true;
    r.generation += 1;
    const at = r.generation;
    const current = () => r.alive && r.generation === at;
    (async () => {
      if ((await reconstructionAvailable()) !== true || !current()) return;
      if ((await reconstructionCandidateAvailable(session, candidate.id)) !== true || !current()) return;
      setAvailable(true);
    })().catch(ignore);
    return () => {
      release();
      r.alive = false;
    };
  }, []);

  const search = async () => {
    const r = research.current;
    if (!available || disabled || r.inFlight) return;
    setOpen(true);
    setSearching(true);
    setError("");
    setStart(null);
    r.generation += 1;
    const at = r.generation;
    const request = reconstructionRequestId();
    r.inFlight = request;
    const current = () => r.alive && r.generation === at;
    try {
      const reply = (await startReconstruction(session, candidate.id, request)) as { token?: unknown; report?: ReconstructionReport };
      const token = typeof reply.token === "string" ? reply.token : null;
      if (!current() || !token || reply.report?.selected_id !== candidate.id) {
        if (token) discardReconstruction(session, token).catch(ignore);
        if (current()) setError(MISMATCH);
        return;
      }
      r.token = token;
      setStart({ token, report: reply.report });
    } catch (e) {
      if (current()) setError(errorText(e));
    } finally {
      if (current()) {
        r.inFlight = null;
        setSearching(false);
      }
    }
  };

  const close = () => {
    release();
    setOpen(false);
    setSearching(false);
    setError("");
    setStart(null);
  };

  /** One preview or comparison of the review, cancelled through `signal`. */
  const call = async <T,>(send: (token: string, request: string) => Promise<T>, signal: { cancelled: boolean; cancel?: () => void }): Promise<T> => {
    const r = research.current;
    if (!available || !r.alive || !r.token || r.inFlight || signal.cancelled) throw new Error(EXPIRED);
    const token = r.token;
    const at = r.generation;
    const request = reconstructionRequestId();
    r.inFlight = request;
    signal.cancel = () => cancelReconstruction(session, request).catch(ignore);
    try {
      const reply = await send(token, request);
      if (signal.cancelled || !r.alive || r.generation !== at || r.token !== token) throw new Error(CHANGED);
      return reply;
    } finally {
      if (r.inFlight === request) r.inFlight = null;
    }
  };

  if (!available) return null;
  return (
    <>
      <button type="button" className="kld-button" disabled={disabled || searching || open} onClick={() => void search()}>
        <FlaskConical size={14} aria-hidden="true" />
        {translate("Research reconstruction")}
      </button>
      {open && (
        <ModalOverlay isOpen isDismissable={false} className="kld-backdrop kld-fade-in">
          <Modal className="kld-dialog-panel kld-recon-panel">
            <Dialog aria-label={translate("Reconstruction review")} className="kld-dialog">
              <div className="kld-dialog-head">
                <Heading slot="title" level={2} className="kld-dialog-heading">
                  {translate("Reconstruction review")}
                </Heading>
                <button type="button" className="kld-icon-button" aria-label={translate("Close reconstruction review")} onClick={close}>
                  <X size={16} aria-hidden="true" />
                </button>
              </div>
              <p>{translate("Read-only research on the selected RAW image file. The bounded search window is derived by the engine.")}</p>
              {searching && <p role="status">{translate("Searching reconstruction hypotheses…")}</p>}
              {error !== "" && <p role="alert">{translateBackendMessage(error)}</p>}
              {start && (
                <Review
                  key={start.token}
                  report={start.report}
                  preview={(id, signal) => call((token, request) => previewReconstruction(session, token, id, request), signal)}
                  compare={(l, r, signal) => call((token, request) => compareReconstruction(session, token, l, r, request), signal)}
                />
              )}
              <div className="kld-dialog-actions">
                <button type="button" className="kld-button" onClick={close}>
                  {translate("Close")}
                </button>
              </div>
            </Dialog>
          </Modal>
        </ModalOverlay>
      )}
    </>
  );
}

type Signal = { cancelled: boolean; cancel?: () => void };

function Review(p: {
  report: ReconstructionReport;
  preview: (id: string, signal: Signal) => Promise<unknown>;
  compare: (left: string, right: string, signal: Signal) => Promise<unknown>;
}) {
  const shown = p.report.hypotheses.slice(0, SHOWN_HYPOTHESES);
  const [left, setLeft] = useState<string | null>(shown[0]?.id ?? null);
  const [right, setRight] = useState<string | null>(shown[1]?.id ?? null);
  const [previews, setPreviews] = useState<{ left: HypothesisPreview | null; right: HypothesisPreview | null }>({ left: null, right: null });
  const [comparison, setComparison] = useState<ReconstructionComparison | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const op = useRef<Signal | null>(null);

  const reset = () => {
    if (op.current) {
      op.current.cancelled = true;
      op.current.cancel?.();
    }
    op.current = null;
    setBusy(false);
    setError("");
    setPreviews({ left: null, right: null });
    setComparison(null);
  };
  useEffect(() => () => reset(), []);

  const byId = (id: string | null) => shown.find((h) => h.id === id) ?? null;
  const operate = async (kind: "left" | "right" | "compare") => {
    const l = byId(left);
    const r = byId(right);
    if (!l || (kind !== "left" && !r) || (kind === "compare" && l.id === r?.id)) return;
    reset();
    const signal: Signal = { cancelled: false };
    op.current = signal;
    setBusy(true);
    try {
      if (kind === "compare") {
        const reply = (await p.compare(l.id, r!.id, signal)) as ReconstructionComparison;
        if (op.current !== signal) return;
        if (!previewMatches(reply?.left, l) || !previewMatches(reply?.right, r!)) throw new Error(MISMATCH);
        setPreviews({ left: reply.left, right: reply.right });
        setComparison(reply);
      } else {
        const h = kind === "left" ? l : r!;
        const reply = await p.preview(h.id, signal);
        if (op.current !== signal) return;
        if (!previewMatches(reply, h)) throw new Error(MISMATCH);
        setPreviews((v) => ({ ...v, [kind]: reply }));
      }
    } catch (e) {
      if (op.current === signal) setError(errorText(e));
    } finally {
      if (op.current === signal) setBusy(false);
    }
  };

  const options = shown.map((h, i) => (
    <option key={h.id} value={h.id}>
      {`${translate("Hypothesis")} ${hypothesisLabel(h, i)}`}
    </option>
  ));
  return (
    <section className="kld-recon-review">
      <h3>{translate("Reconstruction review")}</h3>
      <p role="status">{translate("Reconstruction hypotheses — original unverified")}</p>
      <p>{translate("Preview and comparison recheck the source; neither enables recovery.")}</p>
      {!p.report.exhaustive_within_two_run_model && <p className="kld-details-warning">{translate("Search was limited; more alternatives may exist.")}</p>}
      {shown.length === 0 ? (
        <p>{translate("No reconstruction hypotheses")}</p>
      ) : (
        <>
          <div className="kld-recon-selectors">
            <label>
              {translate("Left hypothesis")}
              <select
                value={left ?? ""}
                onChange={(e) => {
                  reset();
                  setLeft(e.target.value);
                }}
              >
                {options}
              </select>
            </label>
            <button type="button" className="kld-button" disabled={busy} onClick={() => void operate("left")}>
              {translate("Preview hypothesis")}
            </button>
            <label>
              {translate("Right hypothesis")}
              <select
                value={right ?? ""}
                disabled={shown.length < 2}
                onChange={(e) => {
                  reset();
                  setRight(e.target.value === "" ? null : e.target.value);
                }}
              >
                <option value="">{translate("Select another hypothesis")}</option>
                {options}
              </select>
            </label>
            <button type="button" className="kld-button" disabled={busy || !right} onClick={() => void operate("right")}>
              {translate("Preview hypothesis")}
            </button>
          </div>
          <div className="kld-recon-actions">
            <button type="button" className="kld-button" disabled={busy || !right || right === left} onClick={() => void operate("compare")}>
              {translate("Compare hypotheses")}
            </button>
            <button type="button" className="kld-button" disabled={!busy} onClick={reset}>
              {translate("Cancel review")}
            </button>
            {busy && <span role="status">{translate("Reviewing verified extents…")}</span>}
          </div>
          {error !== "" && <p role="alert">{translateBackendMessage(error)}</p>}
          <div className="kld-recon-cards">
            {byId(left) && <Card h={byId(left)!} base={p.report.view_base} preview={previews.left} />}
            {byId(right) && <Card h={byId(right)!} base={p.report.view_base} preview={previews.right} />}
          </div>
          {comparison && <ComparisonView c={comparison} />}
        </>
      )}
      <p className="kld-details-small">{translate("Not an authenticity test or a ranking.")}</p>
    </section>
  );
}

function Card({ h, base, preview }: { h: Hypothesis; base: string; preview: HypothesisPreview | null }) {
  const ok = preview !== null && previewMatches(preview, h);
  return (
    <article className="kld-recon-card" data-hypothesis={h.id}>
      {ok ? (
        <img src={`data:image/png;base64,${preview.png_base64}`} width={preview.width} height={preview.height} alt={translate("Derived PNG preview")} />
      ) : (
        <p className="kld-details-small">{translate("Not reviewed")}</p>
      )}
      <p>{`${h.format.toUpperCase()} · ${h.logical_bytes} B`}</p>
      <p>{`${translate("Original dimensions")}: ${h.width} × ${h.height}`}</p>
      <Collapsible title={translate("Extent and hash evidence")}>
        <p>
          {translate("Whole stream SHA-256")} <code className="kld-break-anywhere">{h.sha256}</code>
        </p>
        {h.extents.map((e, i) => (
          <div key={i} className="kld-recon-extent">
            <p>{`${translate("Extent")} ${i + 1} · ${String(e.length)} B`}</p>
            <p>{`${translate("Volume offset")}: ${volumeOffset(h.source_offsets[i] ?? "", base)}`}</p>
            <p>{`${translate("Source offset")}: ${h.source_offsets[i] ?? "—"}`}</p>
            <p>
              {translate("Fragment SHA-256")} <code className="kld-break-anywhere">{h.fragment_sha256[i] ?? ""}</code>
            </p>
          </div>
        ))}
      </Collapsible>
      {ok && preview.note !== "" && <p className="kld-details-small">{translateBackendMessage(preview.note)}</p>}
    </article>
  );
}

function ComparisonView({ c }: { c: ReconstructionComparison }) {
  const yes = (b: boolean) => translate(b ? "Yes" : "No");
  const rows: [string, string][] = [
    [translate("Reconstructed bytes identical"), yes(c.identical_reconstructed_bytes)],
    [translate("Ordered layout identical"), yes(c.identical_ordered_layout)],
    [translate("Shared physical bytes"), `${c.shared_physical_bytes} B`],
    [translate("Left only physical bytes"), `${c.left_only_physical_bytes} B`],
    [translate("Right only physical bytes"), `${c.right_only_physical_bytes} B`],
    [translate("Common logical prefix"), `${c.common_prefix_bytes} B`],
    [translate("Differing logical bytes"), `${c.differing_bytes} B`],
    [translate("First differing logical offset"), c.first_different_logical_offset ?? "—"],
  ];
  const d = c.pixel_difference;
  if (d) {
    rows.push(
      [translate("Decoded RGBA pixels different"), `${d.different_pixels} / ${d.total_pixels}`],
      [translate("Max channel difference"), String(d.max_channel_difference)],
      [translate("Sum of absolute channel differences"), String(d.absolute_channel_difference_sum)],
    );
  } else rows.push([translate("Pixel comparison unavailable"), "—"]);
  return (
    <section className="kld-recon-compare">
      <h4>{translate("Compare hypotheses")}</h4>
      <dl className="kld-facts">
        {rows.map(([label, value]) => (
          <div key={label} className="kld-fact">
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      {c.note !== "" && <p>{translateBackendMessage(c.note)}</p>}
    </section>
  );
}
