import { jsx as _jsx, jsxs as _jsxs, Fragment as _Fragment } from "react/jsx-runtime";
// The Details tab's check actions and their results, and the RAW report and
// photo metadata dialogs.
import { useState } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { Camera, File, LoaderCircle, Search, ShieldCheck, TriangleAlert, X } from "lucide-react";
import { displayPath, formatBytes, formatCount, translate, translateBackendMessage } from "../../../../i18n/translate";
import { Collapsible } from "../details/CandidateDetails";
import { photoDate } from "../details/format";
import { InspectionReport, RelationView } from "../details/InspectionReport";
import { compareAllowed, relatedRows } from "./model";
const Spin = () => _jsx(LoaderCircle, { size: 14, className: "kld-spin", "aria-hidden": "true" });
const Warn = ({ text }) => (_jsxs("p", { className: "kld-details-warning", role: "status", children: [_jsx(TriangleAlert, { size: 13, "aria-hidden": "true" }), " ", translateBackendMessage(text)] }));
export function InspectActions({ candidate: c, checks, flags }) {
    const integrityOnly = c.integrity_only === true;
    const disabled = flags.pageBusy || flags.previewing || c.directory || (!c.recoverable && !integrityOnly);
    return (_jsxs("div", { className: "kld-check-actions", children: [_jsxs("button", { type: "button", className: "kld-button", disabled: disabled, onClick: () => checks.inspect(c), children: [checks.running === "inspect" ? _jsx(Spin, {}) : _jsx(Search, { size: 14, "aria-hidden": "true" }), `${translate(integrityOnly ? "Inspect extent evidence" : "Validate content")} · ${c.name}`] }), checks.inspectionError !== "" && _jsx(Warn, { text: checks.inspectionError }), checks.inspection && _jsx(InspectionReport, { report: checks.inspection })] }));
}
const rawClass = (status) => (status === "RAW Decodable" ? "valid" : "neutral");
const rawLine = (d) => `${d.width || "—"} × ${d.height || "—"} · ${translateBackendMessage(d.note)}`;
export function RawBlock(p) {
    const entry = p.checks.rawResults.get(p.candidate.id);
    const status = entry?.decode.status ?? "RAW Unverified";
    const idle = p.flags.pageBusy || p.flags.previewing;
    return (_jsxs("section", { className: "kld-raw-block", children: [_jsx("span", { className: `kld-badge ${rawClass(status)}`, children: translate(status) }), entry && _jsx("p", { className: "kld-details-small", children: rawLine(entry.decode) }), _jsx("button", { type: "button", className: "kld-button", disabled: idle || p.checks.decoder !== true, onClick: () => void p.checks.validateRaw(p.candidate), children: p.checks.running === "validate-raw-one" ? (_jsxs(_Fragment, { children: [_jsx(Spin, {}), translate("Validating RAW…")] })) : (_jsxs(_Fragment, { children: [_jsx(ShieldCheck, { size: 14, "aria-hidden": "true" }), `${translate("Validate RAW sensor")} · ${p.candidate.name}`] })) }), _jsx("button", { type: "button", className: "kld-button", disabled: idle || !p.destinationChosen, "aria-busy": p.extracting, onClick: () => p.onExtract(p.candidate), children: p.extracting ? (_jsxs(_Fragment, { children: [_jsx(Spin, {}), translate("Extracting JPEG…")] })) : (translate("Extract embedded JPEG")) }), p.checks.decoder === false && _jsx(Warn, { text: "LibRaw decoder missing. Keep KldRawProbe + libraw.so beside the executable." })] }));
}
export function RawReportDialog({ checks }) {
    const entries = checks.rawReport;
    if (!entries)
        return null;
    const decodable = entries.filter((e) => e.decode.status === "RAW Decodable").length;
    return (_jsx(ModalOverlay, { isOpen: true, isDismissable: true, onOpenChange: (o) => !o && checks.closeRawReport(), className: "kld-backdrop", children: _jsx(Modal, { className: "kld-dialog-panel", children: _jsxs(Dialog, { "aria-label": translate("RAW sensor validation"), className: "kld-dialog", children: [_jsxs("div", { className: "kld-dialog-head", children: [_jsx(Heading, { slot: "title", level: 2, className: "kld-dialog-heading", children: translate("RAW sensor validation") }), _jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Close RAW report"), onClick: checks.closeRawReport, children: _jsx(X, { size: 16, "aria-hidden": "true" }) })] }), _jsx("p", { children: `${formatCount(decodable)} / ${formatCount(entries.length)} ${translate("decoded. This checks the reconstructed stream, not its historical identity or exact original length.")}` }), _jsx("ul", { className: "kld-raw-report", children: entries.map((e) => (_jsxs("li", { children: [_jsx("strong", { children: e.name }), " ", _jsx("span", { className: `kld-badge ${rawClass(e.decode.status)}`, children: translate(e.decode.status) }), _jsxs("span", { className: "kld-details-small", children: [" ", rawLine(e.decode)] })] }, e.id))) }), _jsx("div", { className: "kld-dialog-actions", children: _jsx("button", { type: "button", className: "kld-button is-primary", onClick: checks.closeRawReport, children: translate("Done") }) })] }) }) }));
}
export function PhotoFacts(p) {
    const photo = (p.candidate.photo ?? p.previewPhoto ?? null);
    const set = (v) => v !== null && v !== undefined && v !== "";
    const rows = [];
    if (photo && photo.status === "found") {
        const taken = photoDate(photo);
        if (taken)
            rows.push([translate("Date taken"), taken]);
        if (set(photo.make) || set(photo.model))
            rows.push([translate("Camera"), [photo.make, photo.model].filter(set).join(" / ")]);
        if (set(photo.width) && set(photo.height))
            rows.push([translate("EXIF size"), `${photo.width} × ${photo.height}`]);
        if (set(photo.lens))
            rows.push([translate("Lens"), String(photo.lens)]);
        if (set(photo.iso))
            rows.push(["ISO", String(photo.iso)]);
        if (set(photo.aperture))
            rows.push([translate("Aperture"), String(photo.aperture)]);
        if (set(photo.shutter))
            rows.push([translate("Shutter"), String(photo.shutter)]);
    }
    const dates = photo && photo.status === "found" && (set(photo.date_source) || set(photo.date_digitized) || set(photo.exif_modified));
    return (_jsxs("section", { className: "kld-photo-facts", children: [_jsxs("div", { className: "kld-photo-facts-head", children: [_jsx("h4", { children: translate("Photo metadata") }), _jsx("button", { type: "button", className: "kld-button", disabled: p.flags.pageBusy || p.flags.previewing || !p.candidate.recoverable, onClick: () => void p.checks.readPhoto(p.candidate), children: p.checks.running === "photo-one" ? (_jsxs(_Fragment, { children: [_jsx(Spin, {}), translate("Reading EXIF…")] })) : (_jsxs(_Fragment, { children: [_jsx(Camera, { size: 14, "aria-hidden": "true" }), `${translate(photo ? "Refresh EXIF" : "Read EXIF")} · ${p.candidate.name}`] })) })] }), photo && photo.status === "found" ? (_jsxs(_Fragment, { children: [_jsx("dl", { className: "kld-facts", children: rows.map(([label, value]) => (_jsxs("div", { className: "kld-fact", children: [_jsx("dt", { children: label }), _jsx("dd", { children: value })] }, label))) }), _jsx("p", { className: "kld-details-small", children: `${String(photo.source ?? "")}${p.flags.sourceBlocked ? ` · ${translate("cached")}` : ""}` }), dates && (_jsx(Collapsible, { title: translate("Date details"), children: _jsxs("dl", { className: "kld-facts", children: [_jsxs("div", { className: "kld-fact", children: [_jsx("dt", { children: translate("Date source") }), _jsx("dd", { children: `${String(photo.date_source ?? "")}${set(photo.date_offset) ? "" : ` · ${translate("camera-local")}`}` })] }), _jsxs("div", { className: "kld-fact", children: [_jsx("dt", { children: translate("Digitized") }), _jsx("dd", { children: String(photo.date_digitized ?? "").replace("T", " ") })] }), _jsxs("div", { className: "kld-fact", children: [_jsx("dt", { children: translate("EXIF modified") }), _jsx("dd", { children: String(photo.exif_modified ?? "").replace("T", " ") })] })] }) }))] })) : (_jsx("p", { className: "kld-details-small", children: translate(!photo ? "Not read yet" : photo.status === "unsupported container" ? "EXIF reading is not supported for this file format." : "No supported EXIF fields found within read limits.") }))] }));
}
export function RelatedCandidates(p) {
    if (!p.relation && p.embedded.length === 0)
        return null;
    const listed = relatedRows(p.candidate.id, p.relation?.ids ?? [], p.embedded, p.rows);
    const label = p.relation ? translate(p.relation.label) : translate("Possible embedded JPEGs");
    const tail = translate(p.logical ? ". Logical overlap is not proof of duplicate content." : ". Physical overlap is not proof of duplicate content.");
    const c = p.checks.comparison;
    return (_jsxs("section", { className: "kld-related", "aria-label": translate("Related recovery candidates"), children: [_jsx("h4", { children: translate("Related recovery candidates") }), _jsx("p", { className: "kld-details-small", children: `${label}${tail}` }), _jsx("ul", { className: "kld-related-list", children: listed.map((r) => (_jsxs("li", { children: [_jsxs("button", { type: "button", className: "kld-related-row", title: displayPath(r.path), onClick: () => p.onOpen(r.id), children: [_jsx(File, { size: 14, "aria-hidden": "true" }), _jsx("span", { children: r.name }), _jsx("small", { children: `${/^\d+$/.test(r.size) ? formatBytes(r.size) : translate("Unknown size")} · ${translate(r.status)}` })] }), _jsx("button", { type: "button", className: "kld-link-button", title: translate("Compare header and bounded full SHA-256. Pause or stop first."), disabled: !compareAllowed({
                                comparing: p.checks.running === "compare",
                                previewing: p.flags.previewing,
                                operationRunning: p.flags.operationRunning,
                                cacheBusy: p.flags.cacheBusy,
                                state: p.flags.scanState,
                                both: p.candidate.recoverable && r.recoverable,
                            }), onClick: () => p.checks.compare(p.candidate, r), children: translate("Compare") })] }, r.id))) }), p.checks.running === "compare" && _jsx("p", { role: "status", children: translate("Comparing reconstructed content…") }), p.checks.comparisonError !== "" && _jsx(Warn, { text: p.checks.comparisonError }), c && (_jsxs("div", { className: "kld-compare-result", children: [_jsx("strong", { children: translateBackendMessage(c.result) }), c.note !== "" && _jsx("p", { children: translateBackendMessage(c.note) }), c.extent_relation && _jsx(RelationView, { relation: c.extent_relation }), _jsxs(Collapsible, { title: translate("SHA-256 evidence"), children: [_jsx("code", { className: "kld-break-anywhere", children: c.first_sha256 ?? c.first_header }), _jsx("br", {}), _jsx("code", { className: "kld-break-anywhere", children: c.second_sha256 ?? c.second_header })] })] }))] }));
}
export function PhotoMetadataDialog(p) {
    const [reread, setReread] = useState(false);
    const running = p.checks.running === "photo-batch";
    const toRead = reread ? p.photos : p.photos.filter((r) => !r.photo);
    const g = p.checks.photoProgress;
    const close = () => {
        p.checks.clearPhotoProgress();
        p.onClose();
    };
    return (_jsx(ModalOverlay, { isOpen: true, isDismissable: !running, onOpenChange: (o) => !o && !running && close(), className: "kld-backdrop", children: _jsx(Modal, { className: "kld-dialog-panel", children: _jsxs(Dialog, { "aria-label": translate("Extract photo metadata"), className: "kld-dialog", children: [_jsxs("div", { className: "kld-dialog-head", children: [_jsx(Heading, { slot: "title", level: 2, className: "kld-dialog-heading", children: translate("Extract photo metadata") }), _jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Close EXIF dialog"), disabled: running, onClick: close, children: _jsx(X, { size: 16, "aria-hidden": "true" }) })] }), _jsx("p", { children: translate("Read camera metadata from discovered photos, not the entire drive. This does not validate the full RAW or restore filesystem timestamps.") }), _jsxs("fieldset", { disabled: running, className: "kld-photo-scope", children: [_jsx("p", { children: `${translate("Selected photos (")}${formatCount(p.photos.length)})` }), _jsxs("label", { className: "kld-check", children: [_jsx("input", { type: "checkbox", checked: reread, onChange: (e) => setReread(e.target.checked) }), translate("Re-read photos already examined")] })] }), !g ? (_jsx("p", { children: `${formatCount(toRead.length)} ${translate("photos to read. Existing metadata is skipped unless re-read is selected.")}` })) : (_jsxs("div", { className: "kld-photo-progress", children: [_jsx("progress", { max: Math.max(1, g.total), value: g.done }), _jsx("p", { children: `${formatCount(g.done)} / ${formatCount(g.total)} ${translate("examined")}` }), _jsx("p", { children: `${formatCount(g.found)} ${translate("metadata found ·")} ${formatCount(g.dated)} ${translate("with shooting date ·")} ${formatCount(g.failed)} ${translate("read errors")}` }), g.cancelled && _jsx("p", { children: translate("Stopped. Completed metadata is retained.") }), g.errors.length > 0 && (_jsx(Collapsible, { title: translate("Read errors"), children: _jsx("ul", { children: g.errors.map((e, i) => (_jsx("li", { children: translateBackendMessage(e) }, i))) }) })), g.finished && _jsx("p", { children: translate("Use Save session to retain the extracted metadata for next time.") })] })), _jsx("div", { className: "kld-dialog-actions", children: running ? (_jsx("button", { type: "button", className: "kld-button", onClick: p.checks.stopPhotos, children: translate("Stop after current batch") })) : (_jsxs(_Fragment, { children: [_jsx("button", { type: "button", className: "kld-button", onClick: close, children: translate("Done") }), _jsx("button", { type: "button", className: "kld-button is-primary", disabled: toRead.length === 0 || p.flags.pageBusy || p.flags.previewing, onClick: () => void p.checks.readPhotos(toRead.map((r) => r.id), reread), children: translate("Extract EXIF") })] })) })] }) }) }));
}
