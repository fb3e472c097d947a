import { jsx as _jsx, jsxs as _jsxs, Fragment as _Fragment } from "react/jsx-runtime";
// The recovery footer: options, destination, Recover with its progress, and
// the overwrite, same-disk and report dialogs.
import { useMemo } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { ChevronRight, Download, FolderOpen, LoaderCircle, TriangleAlert, X } from "lucide-react";
import { displayPath, formatBytes, formatCount, translate, translateBackendMessage } from "../../../i18n/translate";
import { checkedBytes, checkedRows, isRawFile, modeLabels, modeOptions, percent, policyLabels, policyOptions, recoverEnabled, } from "./model";
import "./recovery.css";
function Gate(p) {
    return (_jsx(ModalOverlay, { isOpen: true, isDismissable: false, className: "kld-backdrop", children: _jsx(Modal, { className: "kld-dialog-panel", children: _jsxs(Dialog, { "aria-label": p.label, className: "kld-dialog kld-recovery-gate", children: [_jsx("div", { className: "kld-recovery-gate-icon", "aria-hidden": "true", children: _jsx(TriangleAlert, { size: 24 }) }), _jsx(Heading, { slot: "title", level: 2, className: "kld-dialog-heading", children: p.heading }), p.children, _jsxs("div", { className: "kld-dialog-actions", children: [_jsx("button", { type: "button", className: "kld-button", autoFocus: true, onClick: p.onCancel, children: translate("Cancel") }), _jsx("button", { type: "button", className: "kld-button is-danger", disabled: p.disabled, onClick: p.onConfirm, children: p.confirm })] })] }) }) }));
}
const reportGroups = [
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
const count = (v) => formatCount(typeof v === "number" && Number.isFinite(v) ? v : 0);
export function RecoveryReport({ summary, onClose }) {
    return (_jsx(ModalOverlay, { isOpen: true, isDismissable: true, onOpenChange: (open) => !open && onClose(), className: "kld-backdrop", children: _jsx(Modal, { className: "kld-dialog-panel", children: _jsxs(Dialog, { "aria-label": translate("Recovery report"), className: "kld-dialog kld-recovery-report", children: [_jsxs("div", { className: "kld-dialog-head", children: [_jsx(Heading, { slot: "title", level: 2, className: "kld-dialog-heading", children: translate("Recovery report") }), _jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Close report"), onClick: onClose, children: _jsx(X, { size: 16, "aria-hidden": "true" }) })] }), _jsx("table", { className: "kld-recovery-table", children: reportGroups.map((group, i) => (_jsx("tbody", { children: group.map(([label, field]) => (_jsxs("tr", { "data-field": field, children: [_jsx("th", { scope: "row", children: translate(label) }), _jsx("td", { children: count(summary[field]) })] }, field))) }, i))) }), _jsx("p", { className: "kld-recovery-note", children: translate("Successful sensor unpack or exact JPEG export does not prove the complete original RAW was recovered.") }), _jsxs("p", { children: [translate("Directories recreated:"), " ", count(summary.directories)] }), summary.messages.length > 0 && (_jsx("ul", { className: "kld-recovery-messages", children: summary.messages.map((m, i) => (_jsx("li", { children: translateBackendMessage(m) }, i))) })), _jsx("div", { className: "kld-dialog-actions", children: _jsx("button", { type: "button", className: "kld-button is-primary", onClick: onClose, children: translate("Done") }) })] }) }) }));
}
export function RecoveryFooter(p) {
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
    const sameDiskLine = (kind, ids, mode) => kind === "salvage" ? translate("Derived PNG") : kind === "embedded" ? translate("Embedded JPEG") : translate("{count} selected items · {mode}", { count: formatCount(ids), mode: translate(modeLabels[mode]) });
    return (_jsxs("footer", { className: "kld-recovery-footer", "aria-label": translate("Recovery options"), children: [_jsxs("div", { className: "kld-recovery-heading", children: [_jsxs("button", { type: "button", className: "kld-link-button", "aria-expanded": r.optionsOpen, "aria-controls": "recovery-options", onClick: () => {
                            if (!r.optionsOpen && window.innerHeight <= 760)
                                p.onOptionsOpening?.();
                            r.setOptionsOpen(!r.optionsOpen);
                        }, children: [_jsx(ChevronRight, { size: 14, "aria-hidden": "true", className: r.optionsOpen ? "is-turned" : undefined }), translate("Recovery options")] }), _jsx("span", { className: "kld-recovery-summary", title: translate("Current recovery settings"), children: summaryText })] }), r.optionsOpen && (_jsxs("div", { id: "recovery-options", className: "kld-recovery-options", children: [_jsxs("label", { className: "kld-check", children: [_jsx("input", { type: "checkbox", checked: r.preserve, disabled: p.operationRunning || r.pendingSameDisk !== null, onChange: (e) => r.setPreserve(e.target.checked) }), translate("Original folders")] }), (raw.length > 0 || r.mode !== "original") && (_jsxs("label", { children: [translate("Recovery mode"), _jsx("select", { value: r.mode, disabled: p.operationRunning || r.pendingSameDisk !== null, onChange: (e) => r.setMode(e.target.value), children: modeOptions.map(([value, label]) => (_jsx("option", { value: value, children: translate(label) }, value))) })] })), _jsxs("label", { title: translate("Applies to Recover, embedded JPEG and salvaged PNG. Partial files are never replaced."), children: [translate("If file already exists"), _jsx("select", { value: r.policy, disabled: p.operationRunning || r.pendingSameDisk !== null || r.pendingOverwrite !== null, onChange: (e) => r.setPolicy(e.target.value), children: policyOptions.map(([value, label]) => (_jsx("option", { value: value, children: translate(label) }, value))) })] })] })), _jsxs("div", { className: "kld-recovery-main", children: [_jsxs("span", { className: "kld-recovery-count", children: [`${formatCount(checked.length)} ${translate("checked ·")} ${formatBytes(bytes)}`, outside > 0 && ` · ${formatCount(outside)} ${translate("outside current filters")}`] }), checked.length > 0 && (_jsx("button", { type: "button", className: "kld-link-button", disabled: p.operationRunning, onClick: p.onClearChecked, children: translate("Clear checked") })), _jsxs("span", { className: "kld-recovery-destination", children: [_jsx("span", { children: translate("Recover to") }), _jsxs("button", { type: "button", className: "kld-button", title: r.destination ? displayPath(r.destination) : translate("Choose destination folder"), disabled: p.pageBusy || p.previewLoading || p.inspecting || p.rows.length === 0, onClick: () => void r.chooseDestination(), children: [_jsx(FolderOpen, { size: 14, "aria-hidden": "true" }), _jsx("span", { children: r.destination ? displayPath(r.destination) : translate("Choose destination folder") })] })] }), _jsx("button", { type: "button", className: `kld-button is-primary kld-recover-button${recoveringNow ? " recovery-running" : ""}`, title: title, "aria-busy": recoveringNow, disabled: !enabled, onClick: () => r.start("recover", checked, r.mode), children: recoveringNow ? (_jsxs(_Fragment, { children: [_jsx(LoaderCircle, { size: 14, className: "kld-spin", "aria-hidden": "true" }), shown ? `${translate("Recovering")} ${formatCount(shown.processed)}/${formatCount(shown.total)} (${percent(shown)}%)` : translate("Preparing…")] })) : (_jsxs(_Fragment, { children: [_jsx(Download, { size: 14, "aria-hidden": "true" }), translate("Recover")] })) })] }), (r.sameDisk === true || r.destinationError !== "") && (_jsx("p", { role: "status", className: "kld-recovery-warning", children: r.destinationError !== "" ? translateBackendMessage(r.destinationError) : translate("Destination overlaps the source disk") })), r.pendingOverwrite && (_jsxs(Gate, { label: translate("Overwrite existing files"), heading: translate("Replace existing recovered files?"), confirm: translate("Confirm overwrite"), disabled: gateBlocked, onCancel: r.cancelOverwrite, onConfirm: () => r.confirmOverwrite(), children: [_jsx("p", { children: translate("This can replace different files with the same name in the selected destination. A new original must pass recovery verification and positive format/RAW structure checks; otherwise the existing file is kept. Existing partial files are never replaced.") }), _jsxs("p", { children: [_jsx("strong", { children: displayPath(r.pendingOverwrite.destination) }), ` · ${formatCount(r.pendingOverwrite.ids.length)} ${translate("selected items")}`] })] })), r.pendingSameDisk && (_jsxs(Gate, { label: translate("Same disk recovery warning"), heading: translate("Destination overlaps the source disk"), confirm: translate("Recover anyway"), disabled: gateBlocked, onCancel: r.cancelSameDisk, onConfirm: r.recoverAnyway, children: [_jsx("p", { children: translate("Writing recovered files here can overwrite other deleted data permanently, even in another partition on the same physical disk. Choose a different physical disk whenever possible.") }), _jsxs("p", { children: [_jsx("strong", { children: displayPath(r.pendingSameDisk.destination) }), ` · ${sameDiskLine(r.pendingSameDisk.kind, r.pendingSameDisk.ids.length, r.pendingSameDisk.mode)}`] })] })), r.report && _jsx(RecoveryReport, { summary: r.report, onClose: r.closeReport })] }));
}
