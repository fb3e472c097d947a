import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
// The Scan page: the storage sources with their filter, refresh and tools,
// opening an image, the scan set-up and the start button.
import { useEffect, useRef } from "react";
import { playEntrance, sourceRowRule } from "../../shell/entranceMotion";
import { HardDrive, Info, Loader2, Play, RefreshCw, Search, Square } from "lucide-react";
import { displayPath, formatBytes, translate } from "../../i18n/translate";
import { filters, positive, shownRows, visibleSelection, ACCESS_RESTRICTED } from "./model";
import { ModeCards, QuickOptions, ScanOptionsPanel } from "./ScanOptions";
import { SourceTable } from "./SourceTable";
import "./scan.css";
import { StorageToolsMenu } from "./StorageToolsMenu";
export function ScanPage(p) {
    const rows = shownRows(p.sources, p.filter);
    // The rows enter again whenever the filter or the shown ids change.
    const root = useRef(null);
    const shownIds = rows.map((r) => r.id).join("\n");
    const first = useRef(true);
    useEffect(() => {
        if (first.current) {
            first.current = false;
            return;
        }
        const frame = window.requestAnimationFrame(() => root.current && playEntrance(root.current, [sourceRowRule], !p.quiet && !p.busy));
        return () => window.cancelAnimationFrame(frame);
    }, [p.filter, shownIds]);
    const selection = visibleSelection(p.sources, p.filter, p.selected);
    const canStart = selection !== null && !p.busy && !p.loading && !(p.setup.deep && p.setup.formats.length === 0);
    const name = selection ? displayPath(selection.name) : "";
    return (_jsxs("section", { className: "kld-page kld-scan-page", "aria-label": translate("Scan"), ref: root, children: [_jsxs("div", { className: "kld-page-head", children: [_jsxs("h2", { className: "kld-page-title", children: [_jsx(Search, { size: 18, "aria-hidden": "true" }), translate("Scan")] }), _jsxs("div", { className: "kld-page-actions", children: [_jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Refresh sources"), title: translate("Refresh sources"), disabled: p.busy, onClick: p.onRefresh, children: _jsx(RefreshCw, { size: 16, className: p.refreshing ? "kld-spin" : undefined, "aria-hidden": "true" }) }), _jsx(StorageToolsMenu, { offers: p.offers, selection: selection, busy: p.busy, onTool: p.onTool }), _jsx("button", { type: "button", className: "kld-button is-primary", disabled: p.busy, onClick: p.onOpenImage, children: translate("Open image") })] })] }), _jsxs("div", { className: "kld-panel kld-source-panel", children: [_jsxs("div", { className: "kld-panel-head", children: [_jsx("h3", { children: translate("Storage sources") }), _jsxs("span", { className: "kld-muted", children: [p.sources.length, " ", translate("detected")] })] }), _jsx("div", { role: "group", "aria-label": translate("Source type"), className: "kld-segmented", children: filters.map((f) => (_jsx("button", { type: "button", "aria-pressed": p.filter === f.id, disabled: p.busy, onClick: () => p.onFilter(f.id), children: translate(f.label) }, f.id))) }), _jsx(SourceTable, { rows: rows, selected: p.selected, busy: p.busy, refreshing: p.refreshing, onSelect: p.onSelect }), selection && selection.filesystem === ACCESS_RESTRICTED ? (_jsxs("p", { className: "kld-note kld-info-note", children: [_jsx(Info, { size: 16, "aria-hidden": "true" }), translate("Linux could not open this device. Check the device connection and access policy.")] })) : null] }), _jsxs("div", { className: "kld-panel kld-setup-panel", children: [_jsx("div", { className: "kld-panel-head", children: _jsx("h3", { children: translate("Scan mode") }) }), _jsx(ModeCards, { setup: p.setup, busy: p.busy, onChange: p.onSetup }), p.setup.deep ? (_jsx(ScanOptionsPanel, { setup: p.setup, busy: p.busy, onChange: p.onSetup })) : (_jsx(QuickOptions, { setup: p.setup, busy: p.busy, selection: selection, onChange: p.onSetup })), _jsxs("div", { className: "kld-action-row", children: [_jsx(HardDrive, { size: 16, "aria-hidden": "true" }), _jsx("span", { className: "kld-muted", children: translate("Source") }), selection ? (_jsx("strong", { className: "kld-clip", dir: "auto", title: name, children: name })) : (_jsx("span", { children: translate("Choose a source") })), selection && positive(selection.total) ? _jsx("span", { className: "kld-num", children: formatBytes(selection.total) }) : null, _jsx("span", { className: "kld-spacer" }), p.stopOffered ? (_jsxs("button", { type: "button", className: "kld-button", onClick: p.onStopVerification, children: [_jsx(Square, { size: 14, "aria-hidden": "true" }), translate("Stop verification")] })) : null, _jsxs("button", { type: "button", className: "kld-button is-primary", disabled: !canStart, onClick: p.onStart, children: [p.loading ? _jsx(Loader2, { className: "kld-spin", size: 16, "aria-hidden": "true" }) : _jsx(Play, { size: 16, "aria-hidden": "true" }), p.setup.deep ? translate("Start Deep Scan") : translate("Start Quick Scan")] })] })] })] }));
}
