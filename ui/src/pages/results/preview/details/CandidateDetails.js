import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
// The Details tab: what is known about the selected candidate and how it is
// known, and the inspection evidence once the user asked for it.
import { useState } from "react";
import { ChevronRight, TriangleAlert } from "lucide-react";
import { displayPath, formatBytes, formatDateTime, translate, translateBackendMessage } from "../../../../i18n/translate";
import { HelpButton } from "./HelpButton";
import { logicalMode, photoDate, reasonHex, statusClass } from "./format";
import "./details.css";
const show = (v) => (v === null || v === undefined ? "" : String(v));
const isDate = (v) => typeof v === "string" && v !== "" && !Number.isNaN(Date.parse(v));
function Facts({ rows }) {
    return (_jsx("dl", { className: "kld-facts", children: rows.map(([label, value]) => (_jsxs("div", { className: "kld-fact", children: [_jsx("dt", { children: label }), _jsx("dd", { children: value })] }, label))) }));
}
export function Collapsible({ title, summary, children }) {
    const [open, setOpen] = useState(false);
    return (_jsxs("section", { className: "kld-collapsible", children: [_jsxs("button", { type: "button", className: "kld-collapsible-head", "aria-expanded": open, onClick: () => setOpen(!open), children: [_jsx(ChevronRight, { size: 13, "aria-hidden": "true", className: open ? "is-turned" : undefined }), _jsx("span", { className: "kld-collapsible-title", children: title }), summary !== undefined && (_jsx("span", { className: "kld-collapsible-summary", dir: "ltr", children: summary }))] }), open && _jsx("div", { className: "kld-collapsible-body", children: children })] }));
}
function Warning({ text }) {
    return (_jsxs("p", { className: "kld-details-warning", children: [_jsx(TriangleAlert, { size: 13, "aria-hidden": "true" }), " ", text] }));
}
export function NameEvidence({ candidate }) {
    const j = (candidate.journal_name ?? null);
    const generated = candidate.generated_name === true || candidate.deletion === "Unknown";
    const rows = [[translate("Original name"), j ? (j.original_name ?? translate("Unknown")) : generated ? translate("Unknown") : candidate.name]];
    if (generated)
        rows.push([translate("Generated name"), candidate.name]);
    if (j) {
        rows.push([translate("Journal name"), j.name]);
        if (!j.journal_only && !j.original_name)
            rows.push([translate("Suggested name"), j.name]);
        rows.push([translate("Historical path"), j.historical_path ? _jsx("span", { dir: "ltr", children: displayPath(j.historical_path) }) : translate("Unknown")]);
        rows.push([translate("File reference"), show(j.reference)], [translate("Parent reference"), show(j.parent)], ["USN", show(j.event_usn)], [translate("Event FILETIME"), show(j.event_filetime)]);
        rows.push([translate("Reason flags"), reasonHex(j.reason)], [translate("Observed object"), translate(j.directory ? "Directory" : "File")]);
    }
    const s = j?.scope ?? null;
    return (_jsxs("section", { className: "kld-name-evidence", "aria-label": translate("Name evidence"), children: [_jsx("h4", { children: translate("Name evidence") }), _jsx(Facts, { rows: rows }), s && (_jsxs(Collapsible, { title: translate("Journal coverage evidence"), children: [_jsx(Facts, { rows: [
                            [translate("Volume serial"), show(s.volume_serial)],
                            [translate("Journal reference"), show(s.journal_reference)],
                            [translate("Retained byte range"), `${show(s.coverage_start)} – ${show(s.coverage_end)}`],
                            ["SHA-256", _jsx("span", { className: "kld-break-anywhere", children: show(s.retained_sha256) })],
                            ...(s.journal_id ? [[translate("Journal generation ID"), s.journal_id], [translate("Lowest valid USN"), show(s.lowest_valid_usn)]] : []),
                        ] }), _jsxs("p", { className: "kld-details-small", children: [translate(s.journal_id ? "Recorded journal generation" : "Journal generation not verified"), s.prefix_omitted ? ` · ${translate("Older prefix omitted")}` : ""] })] })), j && _jsx("p", { className: "kld-details-small", children: translate(j.journal_only ? "Journal-only metadata; no verified content or size." : "Historical journal observation, not content validation.") })] }));
}
const deletionHelp = {
    Deleted: "Metadata marks this item as deleted. Its content may still be recoverable.",
    Live: "Metadata marks this item as still present in the filesystem.",
};
export function CandidateDetails(p) {
    const c = p.candidate;
    const logical = logicalMode(p.scan.source?.id ?? p.sourceId);
    const photo = (c.photo ?? null);
    const taken = c.kind === "Photos" && !c.directory ? photoDate(photo) : null;
    const created = isDate(c.created) ? formatDateTime(c.created) : (taken ?? "-");
    const detail = typeof c.detail === "string" ? c.detail : "";
    const physical = typeof c.physical_start === "string" ? c.physical_start : "";
    const offset = typeof c.offset === "string" ? c.offset : "";
    const deletion = translate(c.deletion);
    return (_jsxs("div", { className: "kld-details", children: [_jsx(Facts, { rows: [
                    [
                        translate("Status"),
                        _jsx("span", { className: `kld-badge ${statusClass(c.status)}`, title: detail ? translateBackendMessage(detail) : undefined, children: translate(c.status) }),
                    ],
                    [translate("Type"), translate(c.kind)],
                    [translate("Created"), created],
                    [translate("Modified"), formatDateTime(typeof c.modified === "string" ? c.modified : null)],
                    [translate("Size"), /^\d+$/.test(c.size) ? formatBytes(c.size) : translate("Unknown size")],
                    [
                        translate("Deletion"),
                        _jsxs("span", { className: "kld-fact-help", children: [deletion, _jsx(HelpButton, { label: translate("Deletion"), title: deletion, text: translate(deletionHelp[c.deletion] ?? "The deletion state is unknown. Files found by signature do not establish whether they were deleted.") })] }),
                    ],
                ] }), c.metadata_suspect === true && _jsx(Warning, { text: translate("Suspicious name or timestamp") }), p.actions, p.photoFacts, _jsx(Collapsible, { title: translate("Path"), summary: displayPath(c.path), children: _jsx(Facts, { rows: [
                        [translate("Path"), _jsx("span", { dir: "ltr", children: displayPath(c.path) })],
                        [translate("Path evidence"), translate(c.path_uncertain === true ? "Uncertain / unknown" : "Metadata path")],
                    ] }) }), _jsxs(Collapsible, { title: translate("Technical details"), children: [_jsx(Facts, { rows: [
                            ...(physical !== "" ? [[translate(logical ? "Logical data start" : "Data start"), physical]] : []),
                            ...(offset !== "" ? [[translate(logical ? "Logical disk offset" : "Offset"), offset]] : []),
                            ...(c.metadata_suspect === true ? [[translate("Metadata"), translate("Suspicious name or timestamp")]] : []),
                        ] }), detail !== "" && _jsx("p", { className: "kld-evidence-box", children: translateBackendMessage(detail) }), _jsx(NameEvidence, { candidate: c })] }), p.related] }));
}
