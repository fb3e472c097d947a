import { jsx as _jsx, jsxs as _jsxs, Fragment as _Fragment } from "react/jsx-runtime";
// The reconstruction launcher of the Details tab and its review dialog:
// experimental layouts of a deleted picture, shown only, never recovered.
import { useEffect, useRef, useState } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { FlaskConical, X } from "lucide-react";
import { cancelReconstruction, compareReconstruction, discardReconstruction, errorText, previewReconstruction, reconstructionAvailable, reconstructionCandidateAvailable, startReconstruction, } from "../../../../commands";
import { translate, translateBackendMessage } from "../../../../i18n/translate";
import { Collapsible } from "../details/CandidateDetails";
import { CHANGED, EXPIRED, MISMATCH, SHOWN_HYPOTHESES, hypothesisLabel, launcherShown, previewMatches, reconstructionRequestId, volumeOffset, } from "./model";
const ignore = () => { };
/** The launcher, rebuilt for each session, candidate revision and candidate. */
export function ReconstructionLauncher(p) {
    if (!launcherShown(p.scan, p.candidate, p.visible))
        return null;
    return _jsx(Launcher, { ...p, candidate: p.candidate }, `${p.scan.session}:${p.scan.candidate_revision}:${p.candidate.id}`);
}
function Launcher({ scan, candidate, disabled }) {
    const session = scan.session;
    const research = useRef({ alive: true, generation: 0, inFlight: null, token: null });
    const [available, setAvailable] = useState(false);
    const [open, setOpen] = useState(false);
    const [searching, setSearching] = useState(false);
    const [error, setError] = useState("");
    const [start, setStart] = useState(null);
    const release = () => {
        const r = research.current;
        r.generation += 1;
        if (r.inFlight)
            cancelReconstruction(session, r.inFlight).catch(ignore);
        if (r.token)
            discardReconstruction(session, r.token).catch(ignore);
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
            if ((await reconstructionAvailable()) !== true || !current())
                return;
            if ((await reconstructionCandidateAvailable(session, candidate.id)) !== true || !current())
                return;
            setAvailable(true);
        })().catch(ignore);
        return () => {
            release();
            r.alive = false;
        };
    }, []);
    const search = async () => {
        const r = research.current;
        if (!available || disabled || r.inFlight)
            return;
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
            const reply = (await startReconstruction(session, candidate.id, request));
            const token = typeof reply.token === "string" ? reply.token : null;
            if (!current() || !token || reply.report?.selected_id !== candidate.id) {
                if (token)
                    discardReconstruction(session, token).catch(ignore);
                if (current())
                    setError(MISMATCH);
                return;
            }
            r.token = token;
            setStart({ token, report: reply.report });
        }
        catch (e) {
            if (current())
                setError(errorText(e));
        }
        finally {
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
    const call = async (send, signal) => {
        const r = research.current;
        if (!available || !r.alive || !r.token || r.inFlight || signal.cancelled)
            throw new Error(EXPIRED);
        const token = r.token;
        const at = r.generation;
        const request = reconstructionRequestId();
        r.inFlight = request;
        signal.cancel = () => cancelReconstruction(session, request).catch(ignore);
        try {
            const reply = await send(token, request);
            if (signal.cancelled || !r.alive || r.generation !== at || r.token !== token)
                throw new Error(CHANGED);
            return reply;
        }
        finally {
            if (r.inFlight === request)
                r.inFlight = null;
        }
    };
    if (!available)
        return null;
    return (_jsxs(_Fragment, { children: [_jsxs("button", { type: "button", className: "kld-button", disabled: disabled || searching || open, onClick: () => void search(), children: [_jsx(FlaskConical, { size: 14, "aria-hidden": "true" }), translate("Research reconstruction")] }), open && (_jsx(ModalOverlay, { isOpen: true, isDismissable: false, className: "kld-backdrop", children: _jsx(Modal, { className: "kld-dialog-panel kld-recon-panel", children: _jsxs(Dialog, { "aria-label": translate("Reconstruction review"), className: "kld-dialog", children: [_jsxs("div", { className: "kld-dialog-head", children: [_jsx(Heading, { slot: "title", level: 2, className: "kld-dialog-heading", children: translate("Reconstruction review") }), _jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Close reconstruction review"), onClick: close, children: _jsx(X, { size: 16, "aria-hidden": "true" }) })] }), _jsx("p", { children: translate("Read-only research on the selected RAW image file. The bounded search window is derived by the engine.") }), searching && _jsx("p", { role: "status", children: translate("Searching reconstruction hypotheses…") }), error !== "" && _jsx("p", { role: "alert", children: translateBackendMessage(error) }), start && (_jsx(Review, { report: start.report, preview: (id, signal) => call((token, request) => previewReconstruction(session, token, id, request), signal), compare: (l, r, signal) => call((token, request) => compareReconstruction(session, token, l, r, request), signal) }, start.token)), _jsx("div", { className: "kld-dialog-actions", children: _jsx("button", { type: "button", className: "kld-button", onClick: close, children: translate("Close") }) })] }) }) }))] }));
}
function Review(p) {
    const shown = p.report.hypotheses.slice(0, SHOWN_HYPOTHESES);
    const [left, setLeft] = useState(shown[0]?.id ?? null);
    const [right, setRight] = useState(shown[1]?.id ?? null);
    const [previews, setPreviews] = useState({ left: null, right: null });
    const [comparison, setComparison] = useState(null);
    const [busy, setBusy] = useState(false);
    const [error, setError] = useState("");
    const op = useRef(null);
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
    const byId = (id) => shown.find((h) => h.id === id) ?? null;
    const operate = async (kind) => {
        const l = byId(left);
        const r = byId(right);
        if (!l || (kind !== "left" && !r) || (kind === "compare" && l.id === r?.id))
            return;
        reset();
        const signal = { cancelled: false };
        op.current = signal;
        setBusy(true);
        try {
            if (kind === "compare") {
                const reply = (await p.compare(l.id, r.id, signal));
                if (op.current !== signal)
                    return;
                if (!previewMatches(reply?.left, l) || !previewMatches(reply?.right, r))
                    throw new Error(MISMATCH);
                setPreviews({ left: reply.left, right: reply.right });
                setComparison(reply);
            }
            else {
                const h = kind === "left" ? l : r;
                const reply = await p.preview(h.id, signal);
                if (op.current !== signal)
                    return;
                if (!previewMatches(reply, h))
                    throw new Error(MISMATCH);
                setPreviews((v) => ({ ...v, [kind]: reply }));
            }
        }
        catch (e) {
            if (op.current === signal)
                setError(errorText(e));
        }
        finally {
            if (op.current === signal)
                setBusy(false);
        }
    };
    const options = shown.map((h, i) => (_jsx("option", { value: h.id, children: `${translate("Hypothesis")} ${hypothesisLabel(h, i)}` }, h.id)));
    return (_jsxs("section", { className: "kld-recon-review", children: [_jsx("h3", { children: translate("Reconstruction review") }), _jsx("p", { role: "status", children: translate("Reconstruction hypotheses — original unverified") }), _jsx("p", { children: translate("Preview and comparison recheck the source; neither enables recovery.") }), !p.report.exhaustive_within_two_run_model && _jsx("p", { className: "kld-details-warning", children: translate("Search was limited; more alternatives may exist.") }), shown.length === 0 ? (_jsx("p", { children: translate("No reconstruction hypotheses") })) : (_jsxs(_Fragment, { children: [_jsxs("div", { className: "kld-recon-selectors", children: [_jsxs("label", { children: [translate("Left hypothesis"), _jsx("select", { value: left ?? "", onChange: (e) => {
                                            reset();
                                            setLeft(e.target.value);
                                        }, children: options })] }), _jsx("button", { type: "button", className: "kld-button", disabled: busy, onClick: () => void operate("left"), children: translate("Preview hypothesis") }), _jsxs("label", { children: [translate("Right hypothesis"), _jsxs("select", { value: right ?? "", disabled: shown.length < 2, onChange: (e) => {
                                            reset();
                                            setRight(e.target.value === "" ? null : e.target.value);
                                        }, children: [_jsx("option", { value: "", children: translate("Select another hypothesis") }), options] })] }), _jsx("button", { type: "button", className: "kld-button", disabled: busy || !right, onClick: () => void operate("right"), children: translate("Preview hypothesis") })] }), _jsxs("div", { className: "kld-recon-actions", children: [_jsx("button", { type: "button", className: "kld-button", disabled: busy || !right || right === left, onClick: () => void operate("compare"), children: translate("Compare hypotheses") }), _jsx("button", { type: "button", className: "kld-button", disabled: !busy, onClick: reset, children: translate("Cancel review") }), busy && _jsx("span", { role: "status", children: translate("Reviewing verified extents…") })] }), error !== "" && _jsx("p", { role: "alert", children: translateBackendMessage(error) }), _jsxs("div", { className: "kld-recon-cards", children: [byId(left) && _jsx(Card, { h: byId(left), base: p.report.view_base, preview: previews.left }), byId(right) && _jsx(Card, { h: byId(right), base: p.report.view_base, preview: previews.right })] }), comparison && _jsx(ComparisonView, { c: comparison })] })), _jsx("p", { className: "kld-details-small", children: translate("Not an authenticity test or a ranking.") })] }));
}
function Card({ h, base, preview }) {
    const ok = preview !== null && previewMatches(preview, h);
    return (_jsxs("article", { className: "kld-recon-card", "data-hypothesis": h.id, children: [ok ? (_jsx("img", { src: `data:image/png;base64,${preview.png_base64}`, width: preview.width, height: preview.height, alt: translate("Derived PNG preview") })) : (_jsx("p", { className: "kld-details-small", children: translate("Not reviewed") })), _jsx("p", { children: `${h.format.toUpperCase()} · ${h.logical_bytes} B` }), _jsx("p", { children: `${translate("Original dimensions")}: ${h.width} × ${h.height}` }), _jsxs(Collapsible, { title: translate("Extent and hash evidence"), children: [_jsxs("p", { children: [translate("Whole stream SHA-256"), " ", _jsx("code", { className: "kld-break-anywhere", children: h.sha256 })] }), h.extents.map((e, i) => (_jsxs("div", { className: "kld-recon-extent", children: [_jsx("p", { children: `${translate("Extent")} ${i + 1} · ${String(e.length)} B` }), _jsx("p", { children: `${translate("Volume offset")}: ${volumeOffset(h.source_offsets[i] ?? "", base)}` }), _jsx("p", { children: `${translate("Source offset")}: ${h.source_offsets[i] ?? "—"}` }), _jsxs("p", { children: [translate("Fragment SHA-256"), " ", _jsx("code", { className: "kld-break-anywhere", children: h.fragment_sha256[i] ?? "" })] })] }, i)))] }), ok && preview.note !== "" && _jsx("p", { className: "kld-details-small", children: translateBackendMessage(preview.note) })] }));
}
function ComparisonView({ c }) {
    const yes = (b) => translate(b ? "Yes" : "No");
    const rows = [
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
        rows.push([translate("Decoded RGBA pixels different"), `${d.different_pixels} / ${d.total_pixels}`], [translate("Max channel difference"), String(d.max_channel_difference)], [translate("Sum of absolute channel differences"), String(d.absolute_channel_difference_sum)]);
    }
    else
        rows.push([translate("Pixel comparison unavailable"), "—"]);
    return (_jsxs("section", { className: "kld-recon-compare", children: [_jsx("h4", { children: translate("Compare hypotheses") }), _jsx("dl", { className: "kld-facts", children: rows.map(([label, value]) => (_jsxs("div", { className: "kld-fact", children: [_jsx("dt", { children: label }), _jsx("dd", { children: value })] }, label))) }), c.note !== "" && _jsx("p", { children: translateBackendMessage(c.note) })] }));
}
