// "EXT content preview": asks the program how the selected observation's
// bytes may be read, shows that answer, and reads one bounded range on an
// explicit request, drawn as hexadecimal and characters. Nothing of an
// answer is shown before it has been checked whole.
import { useRef, useState } from "react";
import { DropdownSelect } from "../../controls/DropdownSelect";
import { errorText } from "../../errors";
import { translate, translateBackendMessage } from "../../i18n/translate";
import type { ExtObservation } from "./accept";
import { HistoricalCounts, type ExtPanelProps } from "./panelParts";
import {
  buildRequest,
  checkAdmission,
  checkRange,
  hexPage,
  hexPageCount,
  MAX_PREVIEW,
  modeAdmitted,
  type ExtAdmission,
  type ExtContentMode,
  type PreviewRequest,
  type PreviewResult,
} from "./preview";
import { RecoveryPanel } from "./RecoveryPanel";
import { codeText, previewModeText } from "./texts";

const MODES: ExtContentMode[] = ["Current", "DigestVerified", "UnverifiedSalvage"];
const BLOCKER_LIMIT = 256;
const SPAN_PAGE = 64;
type Json = Record<string, unknown>;

const yesNo = (v: unknown) => (v === true ? translate("Yes") : translate("No"));
const gate = (open: boolean) => (open ? translate("Mapping admitted") : translate("Not admitted"));

export function PreviewPanel({ observation, ...props }: ExtPanelProps & { observation: ExtObservation }) {
  const { sourceId, model, jobs, preview, sessions, working } = props;
  const [admission, setAdmission] = useState<ExtAdmission | null>(null);
  const [mode, setMode] = useState<ExtContentMode | "">("");
  const [offset, setOffset] = useState("0");
  const [length, setLength] = useState("");
  const [digest, setDigest] = useState("");
  const [acknowledged, setAcknowledged] = useState(false);
  const [result, setResult] = useState<{ value: PreviewResult; request: PreviewRequest } | null>(null);
  const [error, setError] = useState("");
  const [renewal, setRenewal] = useState(0);
  const flight = useRef(false);

  const check = () => {
    if (working || flight.current) return;
    setAdmission(null);
    setMode("");
    setDigest("");
    setResult(null);
    setError("");
    setAcknowledged(false);
    setOffset("0");
    setLength("");
    flight.current = true;
    jobs
      .admission(sourceId, model, { evidence_digest: model.evidence_digest, row_id: observation.row.id }, preview)
      .then((reply) => {
        const a = checkAdmission(reply, model, observation);
        setAdmission(a);
        setMode(a.current_gate_open ? "Current" : "");
        if (a.logical_bytes !== null) setLength(String(BigInt(a.logical_bytes) < BigInt(MAX_PREVIEW) ? a.logical_bytes : MAX_PREVIEW));
      })
      .catch((e: unknown) => setError(errorText(e)))
      .finally(() => {
        flight.current = false;
      });
  };

  const request = admission ? buildRequest(admission, { mode, offset, length, digest, acknowledged }) : null;
  const read = () => {
    if (working || flight.current || !request) return;
    setResult(null);
    setError("");
    setAcknowledged(false);
    flight.current = true;
    const sent = request;
    jobs
      .range(sourceId, model, sent as unknown as Json, preview)
      .then((reply) => {
        setResult({ value: checkRange(reply, model, observation, sent), request: sent });
        setRenewal((n) => n + 1);
      })
      .catch((e: unknown) => {
        setError(errorText(e));
        setAdmission(null);
        setMode("");
        setDigest("");
      })
      .finally(() => {
        flight.current = false;
      });
  };
  const edited = (apply: () => void) => {
    apply();
    setResult(null);
    setError("");
    setAcknowledged(false);
  };

  const admitted = admission ? MODES.filter((m) => modeAdmitted(admission, m)) : [];
  const anyGate = !!admission && (admission.current_gate_open || !!admission.journal?.digest_mapping_gate_open || !!admission.journal?.salvage_mapping_gate_open);

  return (
    <section className="kld-ext-preview" aria-label={translate("EXT content preview")}>
      <div className="kld-tool-row">
        <h3>{translate("EXT content preview")}</h3>
        <button type="button" className="kld-button" disabled={working} onClick={check}>
          {translate("Check admission")}
        </button>
      </div>
      <p className="kld-note">
        {sessions
          ? translate("HEX / ASCII only, up to 64 KiB per explicit preview. Recovery requires a separate request.")
          : translate("HEX / ASCII only, up to 64 KiB per explicit read. No recovery or file export.")}
      </p>
      {error !== "" ? (
        <p className="kld-alert" role="alert">
          {translateBackendMessage(error)}
        </p>
      ) : null}
      {admission ? <AdmissionFacts admission={admission} /> : null}
      {admission && anyGate && admission.logical_bytes !== "0" ? (
        <div className="kld-ext-form">
          <div className="kld-field">
            <span>{translate("Content mode")}</span>
            <DropdownSelect
              accessibleName={translate("Content mode")}
              options={[{ value: "", text: translate("Select content mode"), disabled: true }, ...admitted.map((m) => ({ value: m, text: previewModeText(m) }))]}
              value={mode}
              disabled={working}
              onChange={(v) =>
                edited(() => {
                  setMode(v as ExtContentMode);
                  setDigest("");
                })
              }
            />
          </div>
          <label className="kld-field">
            <span>{translate("Logical byte offset")}</span>
            <input inputMode="numeric" maxLength={20} value={offset} disabled={working} onChange={(e) => edited(() => setOffset(e.target.value))} />
          </label>
          <label className="kld-field">
            <span>{translate("Length (bytes)")}</span>
            <input inputMode="numeric" maxLength={5} value={length} disabled={working} onChange={(e) => edited(() => setLength(e.target.value))} />
          </label>
          {mode === "DigestVerified" ? (
            <>
              <label className="kld-field">
                <span>{translate("Independent expected SHA-256")}</span>
                <input maxLength={64} spellCheck={false} autoComplete="off" value={digest} disabled={working} onChange={(e) => edited(() => setDigest(e.target.value))} />
              </label>
              <p className="kld-note">{translate("Enter an independently known digest of exactly the requested logical bytes, not a hash learned from this image.")}</p>
            </>
          ) : null}
          {mode === "UnverifiedSalvage" ? (
            <label className="kld-check">
              <input
                type="checkbox"
                checked={acknowledged}
                disabled={working}
                onChange={(e) => {
                  setAcknowledged(e.target.checked);
                  setResult(null);
                  setError("");
                }}
              />
              <span>{translate("I explicitly accept unverified historical bytes that may be stale, changed or unrelated.")}</span>
            </label>
          ) : null}
          <button type="button" className="kld-button is-primary" disabled={working || request === null} onClick={read}>
            {translate("Read preview range")}
          </button>
        </div>
      ) : admission ? (
        <p className="kld-note is-warning">{admission.logical_bytes === "0" ? translate("Empty logical stream; no byte preview.") : translate("No content mode admitted.")}</p>
      ) : null}
      {result ? <ResultView key={renewal} result={result.value} /> : null}
      {sessions && admission ? <RecoveryPanel key={admission.observation_id ?? "none"} {...props} admission={admission} /> : null}
    </section>
  );
}

function AdmissionFacts({ admission }: { admission: ExtAdmission }) {
  const j = admission.journal;
  return (
    <div className="kld-ext-facts">
      <dl>
        <dt>{translate("Current file content")}</dt>
        <dd>{gate(admission.current_gate_open)}</dd>
        {j ? (
          <>
            <dt>{translate("Independent digest verification")}</dt>
            <dd>{gate(j.digest_mapping_gate_open)}</dd>
            <dt>{translate("Unverified historical salvage")}</dt>
            <dd>{gate(j.salvage_mapping_gate_open)}</dd>
            <dt>{translate("Free eligible bytes")}</dt>
            <dd>{j.free_eligible_bytes} B</dd>
            <dt>{translate("Current allocation conflict")}</dt>
            <dd>{j.allocated_conflict_bytes} B</dd>
            <dt>{translate("Unknown allocation")}</dt>
            <dd>{j.unknown_bytes} B</dd>
            <dt>{translate("Revoked free bytes")}</dt>
            <dd>{j.revoked_free_bytes} B</dd>
          </>
        ) : null}
      </dl>
      {j && j.digest_blockers.length > 0 ? (
        <p className="is-warning">
          {translate("Digest blockers")}: {j.digest_blockers.map(codeText).join(" · ")}
        </p>
      ) : null}
      {j && j.salvage_blockers.length > 0 ? (
        <p className="is-warning">
          {translate("Salvage blockers")}: {j.salvage_blockers.map(codeText).join(" · ")}
        </p>
      ) : null}
      {admission.blockers.length > 0 ? (
        <details>
          <summary>
            {translate("Mapping evidence and limitations")} ({admission.blockers.length})
          </summary>
          <ul>
            {admission.blockers.slice(0, BLOCKER_LIMIT).map((b, i) => (
              <li key={i}>{translateBackendMessage(b)}</li>
            ))}
          </ul>
          {admission.blockers.length > BLOCKER_LIMIT ? <p>{translate("Only the first {count} diagnostics per group are displayed.", { count: BLOCKER_LIMIT })}</p> : null}
        </details>
      ) : null}
      <p className="kld-note">{translate("Mapping admission is not content proof. Every read rechecks the source, observation and requested range.")}</p>
    </div>
  );
}

/** The byte counts of a historical read, shared with the recovery receipt. */
function Pager({ page, count, onTurn }: { page: number; count: number; onTurn: (to: number) => void }) {
  return (
    <p className="kld-tool-row">
      <button type="button" className="kld-button" disabled={page === 0} onClick={() => onTurn(page - 1)}>
        {translate("Previous page")}
      </button>
      <span>{`${page + 1} / ${count}`}</span>
      <button type="button" className="kld-button" disabled={page + 1 >= count} onClick={() => onTurn(page + 1)}>
        {translate("Next page")}
      </button>
    </p>
  );
}

function ResultView({ result }: { result: PreviewResult }) {
  const [segment, setSegment] = useState(0);
  const [page, setPage] = useState(0);
  const [spanPage, setSpanPage] = useState(0);
  const h = result.historical;
  const c = result.current;
  const chunk = h ? h.chunks[0] : null;
  const spans = chunk && Array.isArray(chunk.spans) ? (chunk.spans as Json[]) : [];
  const spanPages = Math.max(1, Math.ceil(spans.length / SPAN_PAGE));
  const warn = h !== null && (h.complete_digest_coverage !== true || result.mode === "UnverifiedSalvage");
  const seg = result.segments[Math.min(segment, result.segments.length - 1)];
  const pages = seg ? hexPageCount(seg.hex_data.length / 2) : 1;
  return (
    <div className="kld-ext-result">
      <p className={warn ? "is-warning" : ""}>
        <strong>{c ? translate("Current bytes returned") : codeText(String(chunk?.status))}</strong>
      </p>
      <dl>
        <dt>{translate("Requested bytes")}</dt>
        <dd>{String(c ? c.requested_bytes : h?.requested_bytes)} B</dd>
        {c ? (
          <>
            <dt>{translate("Initialized bytes read")}</dt>
            <dd>{String(c.initialized_bytes_read)} B</dd>
            <dt>{translate("Semantic zero bytes")}</dt>
            <dd>{String(c.logical_zero_bytes)} B</dd>
            <dt>{translate("Complete current stream")}</dt>
            <dd>{yesNo(c.complete_current_stream)}</dd>
          </>
        ) : null}
        {h ? (
          <>
            <HistoricalCounts h={h} />
            <dt>{translate("Not requested bytes")}</dt>
            <dd>{String(h.not_requested_bytes)} B</dd>
            <dt>{translate("Complete digest coverage")}</dt>
            <dd>{yesNo(h.complete_digest_coverage)}</dd>
          </>
        ) : null}
        {chunk && chunk.expected_sha256 !== null ? (
          <>
            <dt>{translate("Expected SHA-256")}</dt>
            <dd className="kld-mono">{String(chunk.expected_sha256)}</dd>
            <dt>{translate("Observed SHA-256")}</dt>
            <dd className="kld-mono">{chunk.observed_sha256 === null ? "—" : String(chunk.observed_sha256)}</dd>
          </>
        ) : null}
      </dl>
      {h ? <p className="kld-note">{translate("Historical identity is not established. Unreadable requests do not diagnose bad sectors. Missing ranges are not zero-filled.")}</p> : null}
      {spans.length > 0 ? (
        <details>
          <summary>
            {translate("Exact range evidence")} ({spans.length})
          </summary>
          <ul>
            {spans.slice(spanPage * SPAN_PAGE, (spanPage + 1) * SPAN_PAGE).map((s, i) => (
              <li key={i}>
                {codeText(String(s.status))} · {translate("Logical byte offset")}: {String(s.logical_offset)} · {String(s.length)} B · {translate("Image offset")}: {String(s.source_offset)}
              </li>
            ))}
          </ul>
          <Pager page={spanPage} count={spanPages} onTurn={setSpanPage} />
        </details>
      ) : null}
      {seg ? (
        <div>
          <div className="kld-field">
            <span>{translate("Returned segment")}</span>
            <DropdownSelect
              accessibleName={translate("Returned segment")}
              options={result.segments.map((s, i) => ({ value: String(i), text: `${s.logical_offset} · ${s.hex_data.length / 2} B · ${codeText(s.integrity)}` }))}
              value={String(Math.min(segment, result.segments.length - 1))}
              onChange={(v) => {
                setSegment(Number(v));
                setPage(0);
              }}
            />
          </div>
          <dl>
            <dt>{translate("Logical byte offset")}</dt>
            <dd>{seg.logical_offset}</dd>
            <dt>{translate("Observed SHA-256")}</dt>
            <dd className="kld-mono">{seg.sha256}</dd>
          </dl>
          <p>
            {translate("HEX / ASCII preview")} · {translate("256 bytes per page")}
          </p>
          <pre className="kld-ext-hex" aria-label={translate("HEX / ASCII preview")}>
            {hexPage(seg.hex_data, seg.logical_offset, page)}
          </pre>
          <Pager page={Math.min(page, pages - 1)} count={pages} onTurn={setPage} />
        </div>
      ) : (
        <p className="kld-note">{translate("No content bytes returned")}</p>
      )}
    </div>
  );
}
