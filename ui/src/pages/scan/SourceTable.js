import { jsx as _jsx, Fragment as _Fragment, jsxs as _jsxs } from "react/jsx-runtime";
// The source table: one row a shown source, picked by the "scan-source"
// radio group, with the storage columns and the used share.
import { Disc, FileImage, HardDrive, Loader2, Usb } from "lucide-react";
import { displayPath, formatBytes, translate, translateBackendMessage } from "../../i18n/translate";
import { ACCESS_RESTRICTED, positive, sourceType, splitSegments, statusWarns, storageColumns, storageValues, usedShare } from "./model";
/** The file-system text as shown: a Split RAW count through its pattern. */
export function fileSystemText(filesystem) {
    const count = splitSegments(filesystem);
    if (count !== null)
        return translate("Split RAW ({count} segments)", { count });
    return translateBackendMessage(filesystem);
}
export function storageCellText(values) {
    return values.length === 0 ? "—" : values.map((v) => translate(v)).join(" & ");
}
function SourceIcon({ s }) {
    const type = sourceType(s);
    if (type === "Image")
        return _jsx(FileImage, { size: 16, "aria-hidden": "true" });
    if (type === "Disk")
        return _jsx(Disc, { size: 16, "aria-hidden": "true" });
    if (s.kind === "usb")
        return _jsx(Usb, { size: 16, "aria-hidden": "true" });
    return _jsx(HardDrive, { size: 16, "aria-hidden": "true" });
}
export function SourceTable(props) {
    const { rows, selected, busy } = props;
    if (rows.length === 0) {
        return (_jsx("div", { className: "kld-source-empty", children: props.refreshing ? (_jsxs(_Fragment, { children: [_jsx(Loader2, { className: "kld-spin", size: 18, "aria-hidden": "true" }), _jsx("span", { role: "status", children: translate("Detecting storage devices…") })] })) : (_jsxs(_Fragment, { children: [_jsx(HardDrive, { size: 18, "aria-hidden": "true" }), _jsx("span", { children: translate("No sources in this category.") })] })) }));
    }
    const fsHeading = translate("File system / access");
    return (_jsx("div", { className: "kld-table-wrap", children: _jsxs("table", { className: "kld-source-table", children: [_jsx("thead", { children: _jsxs("tr", { children: [_jsx("td", {}), _jsx("th", { scope: "col", children: translate("Source") }), _jsx("th", { scope: "col", children: translate("Type") }), _jsx("th", { scope: "col", title: fsHeading, children: fsHeading }), storageColumns.map((c) => (_jsx("th", { scope: "col", title: translate(c.label), children: translate(c.label) }, c.label))), _jsx("th", { scope: "col", className: "kld-num", children: translate("Capacity") }), _jsx("th", { scope: "col", className: "kld-num", children: translate("Free") }), _jsx("th", { scope: "col", children: translate("Used") })] }) }), _jsx("tbody", { children: rows.map((s, index) => {
                        const type = sourceType(s);
                        const isSelected = s.id === selected;
                        const name = displayPath(s.name);
                        const cells = storageColumns.map((c) => ({ label: c.label, values: storageValues(s, c.field) }));
                        const hover = [name, ...cells.map((c) => `${translate(c.label)}: ${storageCellText(c.values)}`)].join("\n");
                        const fsText = fileSystemText(s.filesystem);
                        const restricted = s.filesystem === ACCESS_RESTRICTED;
                        const share = usedShare(s.total, s.free);
                        return (_jsxs("tr", { className: isSelected ? "is-selected" : undefined, "aria-selected": isSelected, "data-entrance": index < 14 ? "source-row" : undefined, "data-source-id": s.id, onClick: () => !busy && props.onSelect(s.id), children: [_jsx("td", { children: _jsx("input", { type: "radio", name: "scan-source", "aria-label": translate("Select {name}", { name }), checked: isSelected, disabled: busy, onChange: () => !busy && props.onSelect(s.id), onClick: (e) => e.stopPropagation() }) }), _jsxs("td", { className: "kld-source-cell", children: [_jsx(SourceIcon, { s: s }), _jsx("span", { className: "kld-clip", dir: "auto", title: hover, children: name })] }), _jsx("td", { children: translate(type) }), _jsx("td", { className: restricted ? "kld-warn" : undefined, title: fsText, children: _jsx("span", { className: "kld-clip", dir: "auto", children: type === "Disk" && !restricted ? "—" : fsText }) }), cells.map((c) => {
                                    const text = storageCellText(c.values);
                                    const warn = c.label === "Status" && statusWarns(c.values);
                                    return (_jsx("td", { className: warn ? "kld-warn" : undefined, title: text, children: _jsx("span", { className: "kld-clip", dir: "auto", children: text }) }, c.label));
                                }), _jsx("td", { className: "kld-num", children: positive(s.total) ? formatBytes(s.total) : "—" }), _jsx("td", { className: "kld-num", children: formatBytes(s.free) }), _jsx("td", { children: share === null ? ("—") : (_jsxs("span", { className: "kld-used", title: translate("{value}% used", { value: Math.round(share) }), children: [_jsx("span", { className: "kld-used-bar", "aria-hidden": "true", children: _jsx("span", { style: { width: `${share}%` } }) }), _jsxs("span", { children: [Math.round(share), "%"] })] })) })] }, s.id));
                    }) })] }) }));
}
