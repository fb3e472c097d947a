import { jsx as _jsx, jsxs as _jsxs, Fragment as _Fragment } from "react/jsx-runtime";
// "EXT content preview": asks the program how the selected observation's
// bytes may be read, shows that answer, and reads one bounded range on an
// explicit request, drawn as hexadecimal and characters. Nothing of an
// answer is shown before it has been checked whole.
import { useRef, useState } from "react";
import { DropdownSelect } from "../../controls/DropdownSelect";
import { errorText } from "../../errors";
import { translate, translateBackendMessage } from "../../i18n/translate";
import { buildRequest, checkAdmission, checkRange, hexPage, hexPageCount, MAX_PREVIEW, modeAdmitted, } from "./preview";
import { RecoveryPanel } from "./RecoveryPanel";
import { codeText, previewModeText } from "./texts";
const MODES = ["Current", "DigestVerified", "UnverifiedSalvage"];
const BLOCKER_LIMIT = 256;
const SPAN_PAGE = 64;
const yesNo = (v) => (v === true ? translate("Yes") : translate("No"));
const gate = (open) => (open ? translate("Mapping admitted") : translate("Not admitted"));
export function PreviewPanel({ observation, ...props }) {
    const { sourceId, model, jobs, preview, sessions, working } = props;
    const [admission, setAdmission] = useState(null);
    const [mode, setMode] = useState("");
    const [offset, setOffset] = useState("0");
    const [length, setLength] = useState("");
    const [digest, setDigest] = useState("");
    const [acknowledged, setAcknowledged] = useState(false);
    const [result, setResult] = useState(null);
    const [error, setError] = useState("");
    const [renewal, setRenewal] = useState(0);
    const flight = useRef(false);
    const check = () => {
        if (working || flight.current)
            return;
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
            if (a.logical_bytes !== null)
                setLength(String(BigInt(a.logical_bytes) < BigInt(MAX_PREVIEW) ? a.logical_bytes : MAX_PREVIEW));
        })
            .catch((e) => setError(errorText(e)))
            .finally(() => {
            flight.current = false;
        });
    };
    const request = admission ? buildRequest(admission, { mode, offset, length, digest, acknowledged }) : null;
    const read = () => {
        if (working || flight.current || !request)
            return;
        setResult(null);
        setError("");
        setAcknowledged(false);
        flight.current = true;
        const sent = request;
        jobs
            .range(sourceId, model, sent, preview)
            .then((reply) => {
            setResult({ value: checkRange(reply, model, observation, sent), request: sent });
            setRenewal((n) => n + 1);
        })
            .catch((e) => {
            setError(errorText(e));
            setAdmission(null);
            setMode("");
            setDigest("");
        })
            .finally(() => {
            flight.current = false;
        });
    };
    const edited = (apply) => {
        apply();
        setResult(null);
        setError("");
        setAcknowledged(false);
    };
    const admitted = admission ? MODES.filter((m) => modeAdmitted(admission, m)) : [];
    const anyGate = !!admission && (admission.current_gate_open || !!admission.journal?.digest_mapping_gate_open || !!admission.journal?.salvage_mapping_gate_open);
    return (_jsxs("section", { className: "kld-ext-preview", "aria-label": translate("EXT content preview"), children: [_jsxs("div", { className: "kld-tool-row", children: [_jsx("h3", { children: translate("EXT content preview") }), _jsx("button", { type: "button", className: "kld-button", disabled: working, onClick: check, children: translate("Check admission") })] }), _jsx("p", { className: "kld-note", children: sessions
                    ? translate("HEX / ASCII only, up to 64 KiB per explicit preview. Recovery requires a separate request.")
                    : translate("HEX / ASCII only, up to 64 KiB per explicit read. No recovery or file export.") }), error !== "" ? (_jsx("p", { className: "kld-alert", role: "alert", children: translateBackendMessage(error) })) : null, admission ? _jsx(AdmissionFacts, { admission: admission }) : null, admission && anyGate && admission.logical_bytes !== "0" ? (_jsxs("div", { className: "kld-ext-form", children: [_jsxs("div", { className: "kld-field", children: [_jsx("span", { children: translate("Content mode") }), _jsx(DropdownSelect, { accessibleName: translate("Content mode"), options: [{ value: "", text: translate("Select content mode"), disabled: true }, ...admitted.map((m) => ({ value: m, text: previewModeText(m) }))], value: mode, disabled: working, onChange: (v) => edited(() => {
                                    setMode(v);
                                    setDigest("");
                                }) })] }), _jsxs("label", { className: "kld-field", children: [_jsx("span", { children: translate("Logical byte offset") }), _jsx("input", { inputMode: "numeric", maxLength: 20, value: offset, disabled: working, onChange: (e) => edited(() => setOffset(e.target.value)) })] }), _jsxs("label", { className: "kld-field", children: [_jsx("span", { children: translate("Length (bytes)") }), _jsx("input", { inputMode: "numeric", maxLength: 5, value: length, disabled: working, onChange: (e) => edited(() => setLength(e.target.value)) })] }), mode === "DigestVerified" ? (_jsxs(_Fragment, { children: [_jsxs("label", { className: "kld-field", children: [_jsx("span", { children: translate("Independent expected SHA-256") }), _jsx("input", { maxLength: 64, spellCheck: false, autoComplete: "off", value: digest, disabled: working, onChange: (e) => edited(() => setDigest(e.target.value)) })] }), _jsx("p", { className: "kld-note", children: translate("Enter an independently known digest of exactly the requested logical bytes, not a hash learned from this image.") })] })) : null, mode === "UnverifiedSalvage" ? (_jsxs("label", { className: "kld-check", children: [_jsx("input", { type: "checkbox", checked: acknowledged, disabled: working, onChange: (e) => {
                                    setAcknowledged(e.target.checked);
                                    setResult(null);
                                    setError("");
                                } }), _jsx("span", { children: translate("I explicitly accept unverified historical bytes that may be stale, changed or unrelated.") })] })) : null, _jsx("button", { type: "button", className: "kld-button is-primary", disabled: working || request === null, onClick: read, children: translate("Read preview range") })] })) : admission ? (_jsx("p", { className: "kld-note is-warning", children: admission.logical_bytes === "0" ? translate("Empty logical stream; no byte preview.") : translate("No content mode admitted.") })) : null, result ? _jsx(ResultView, { result: result.value }, renewal) : null, sessions && admission ? _jsx(RecoveryPanel, { ...props, admission: admission }, admission.observation_id ?? "none") : null] }));
}
function AdmissionFacts({ admission }) {
    const j = admission.journal;
    return (_jsxs("div", { className: "kld-ext-facts", children: [_jsxs("dl", { children: [_jsx("dt", { children: translate("Current file content") }), _jsx("dd", { children: gate(admission.current_gate_open) }), j ? (_jsxs(_Fragment, { children: [_jsx("dt", { children: translate("Independent digest verification") }), _jsx("dd", { children: gate(j.digest_mapping_gate_open) }), _jsx("dt", { children: translate("Unverified historical salvage") }), _jsx("dd", { children: gate(j.salvage_mapping_gate_open) }), _jsx("dt", { children: translate("Free eligible bytes") }), _jsxs("dd", { children: [j.free_eligible_bytes, " B"] }), _jsx("dt", { children: translate("Current allocation conflict") }), _jsxs("dd", { children: [j.allocated_conflict_bytes, " B"] }), _jsx("dt", { children: translate("Unknown allocation") }), _jsxs("dd", { children: [j.unknown_bytes, " B"] }), _jsx("dt", { children: translate("Revoked free bytes") }), _jsxs("dd", { children: [j.revoked_free_bytes, " B"] })] })) : null] }), j && j.digest_blockers.length > 0 ? (_jsxs("p", { className: "is-warning", children: [translate("Digest blockers"), ": ", j.digest_blockers.map(codeText).join(" · ")] })) : null, j && j.salvage_blockers.length > 0 ? (_jsxs("p", { className: "is-warning", children: [translate("Salvage blockers"), ": ", j.salvage_blockers.map(codeText).join(" · ")] })) : null, admission.blockers.length > 0 ? (_jsxs("details", { children: [_jsxs("summary", { children: [translate("Mapping evidence and limitations"), " (", admission.blockers.length, ")"] }), _jsx("ul", { children: admission.blockers.slice(0, BLOCKER_LIMIT).map((b, i) => (_jsx("li", { children: translateBackendMessage(b) }, i))) }), admission.blockers.length > BLOCKER_LIMIT ? _jsx("p", { children: translate("Only the first {count} diagnostics per group are displayed.", { count: BLOCKER_LIMIT }) }) : null] })) : null, _jsx("p", { className: "kld-note", children: translate("Mapping admission is not content proof. Every read rechecks the source, observation and requested range.") })] }));
}
/** The byte counts of a historical read, shared with the recovery receipt. */
export function HistoricalCounts({ h }) {
    return (_jsxs(_Fragment, { children: [_jsx("dt", { children: translate("Digest-matched bytes") }), _jsxs("dd", { children: [String(h.verified_bytes), " B"] }), _jsx("dt", { children: translate("Unverified bytes") }), _jsxs("dd", { children: [String(h.unverified_bytes), " B"] }), _jsx("dt", { children: translate("Blocked bytes") }), _jsxs("dd", { children: [String(h.blocked_bytes), " B"] }), _jsx("dt", { children: translate("Unreadable requested bytes") }), _jsxs("dd", { children: [String(h.unreadable_request_bytes), " B"] }), _jsx("dt", { children: translate("Discarded bytes") }), _jsxs("dd", { children: [String(h.discarded_bytes), " B"] }), _jsx("dt", { children: translate("Not attempted bytes") }), _jsxs("dd", { children: [String(h.not_attempted_bytes), " B"] })] }));
}
function Pager({ page, count, onTurn }) {
    return (_jsxs("p", { className: "kld-tool-row", children: [_jsx("button", { type: "button", className: "kld-button", disabled: page === 0, onClick: () => onTurn(page - 1), children: translate("Previous page") }), _jsx("span", { children: `${page + 1} / ${count}` }), _jsx("button", { type: "button", className: "kld-button", disabled: page + 1 >= count, onClick: () => onTurn(page + 1), children: translate("Next page") })] }));
}
function ResultView({ result }) {
    const [segment, setSegment] = useState(0);
    const [page, setPage] = useState(0);
    const [spanPage, setSpanPage] = useState(0);
    const h = result.historical;
    const c = result.current;
    const chunk = h ? h.chunks[0] : null;
    const spans = chunk && Array.isArray(chunk.spans) ? chunk.spans : [];
    const spanPages = Math.max(1, Math.ceil(spans.length / SPAN_PAGE));
    const warn = h !== null && (h.complete_digest_coverage !== true || result.mode === "UnverifiedSalvage");
    const seg = result.segments[Math.min(segment, result.segments.length - 1)];
    const pages = seg ? hexPageCount(seg.hex_data.length / 2) : 1;
    return (_jsxs("div", { className: "kld-ext-result", children: [_jsx("p", { className: warn ? "is-warning" : "", children: _jsx("strong", { children: c ? translate("Current bytes returned") : codeText(String(chunk?.status)) }) }), _jsxs("dl", { children: [_jsx("dt", { children: translate("Requested bytes") }), _jsxs("dd", { children: [String(c ? c.requested_bytes : h?.requested_bytes), " B"] }), c ? (_jsxs(_Fragment, { children: [_jsx("dt", { children: translate("Initialized bytes read") }), _jsxs("dd", { children: [String(c.initialized_bytes_read), " B"] }), _jsx("dt", { children: translate("Semantic zero bytes") }), _jsxs("dd", { children: [String(c.logical_zero_bytes), " B"] }), _jsx("dt", { children: translate("Complete current stream") }), _jsx("dd", { children: yesNo(c.complete_current_stream) })] })) : null, h ? (_jsxs(_Fragment, { children: [_jsx(HistoricalCounts, { h: h }), _jsx("dt", { children: translate("Not requested bytes") }), _jsxs("dd", { children: [String(h.not_requested_bytes), " B"] }), _jsx("dt", { children: translate("Complete digest coverage") }), _jsx("dd", { children: yesNo(h.complete_digest_coverage) })] })) : null, chunk && chunk.expected_sha256 !== null ? (_jsxs(_Fragment, { children: [_jsx("dt", { children: translate("Expected SHA-256") }), _jsx("dd", { className: "kld-mono", children: String(chunk.expected_sha256) }), _jsx("dt", { children: translate("Observed SHA-256") }), _jsx("dd", { className: "kld-mono", children: chunk.observed_sha256 === null ? "—" : String(chunk.observed_sha256) })] })) : null] }), h ? _jsx("p", { className: "kld-note", children: translate("Historical identity is not established. Unreadable requests do not diagnose bad sectors. Missing ranges are not zero-filled.") }) : null, spans.length > 0 ? (_jsxs("details", { children: [_jsxs("summary", { children: [translate("Exact range evidence"), " (", spans.length, ")"] }), _jsx("ul", { children: spans.slice(spanPage * SPAN_PAGE, (spanPage + 1) * SPAN_PAGE).map((s, i) => (_jsxs("li", { children: [codeText(String(s.status)), " \u00B7 ", translate("Logical byte offset"), ": ", String(s.logical_offset), " \u00B7 ", String(s.length), " B \u00B7 ", translate("Image offset"), ": ", String(s.source_offset)] }, i))) }), _jsx(Pager, { page: spanPage, count: spanPages, onTurn: setSpanPage })] })) : null, seg ? (_jsxs("div", { children: [_jsxs("div", { className: "kld-field", children: [_jsx("span", { children: translate("Returned segment") }), _jsx(DropdownSelect, { accessibleName: translate("Returned segment"), options: result.segments.map((s, i) => ({ value: String(i), text: `${s.logical_offset} · ${s.hex_data.length / 2} B · ${codeText(s.integrity)}` })), value: String(Math.min(segment, result.segments.length - 1)), onChange: (v) => {
                                    setSegment(Number(v));
                                    setPage(0);
                                } })] }), _jsxs("dl", { children: [_jsx("dt", { children: translate("Logical byte offset") }), _jsx("dd", { children: seg.logical_offset }), _jsx("dt", { children: translate("Observed SHA-256") }), _jsx("dd", { className: "kld-mono", children: seg.sha256 })] }), _jsxs("p", { children: [translate("HEX / ASCII preview"), " \u00B7 ", translate("256 bytes per page")] }), _jsx("pre", { className: "kld-ext-hex", "aria-label": translate("HEX / ASCII preview"), children: hexPage(seg.hex_data, seg.logical_offset, page) }), _jsx(Pager, { page: Math.min(page, pages - 1), count: pages, onTurn: setPage })] })) : (_jsx("p", { className: "kld-note", children: translate("No content bytes returned") }))] }));
}
