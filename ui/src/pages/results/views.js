import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
// The results list (paged, virtualised rows) and the photo grid (virtualised
// layout rows with scroll scaling), and their shared cells.
import { useLayoutEffect, useRef } from "react";
import { Archive, ArrowDown, ArrowUp, File, FileText, Film, Folder, Grid3x3, Image, Loader2, Music } from "lucide-react";
import { formatBytes, formatDateTime, translate } from "../../i18n/translate";
import { extensionOf, takenDay } from "./filter";
import { LIST_ROW, gridLayout, gridWindow, keptScrollTop, listWindow, logicalTop, rowTop, scaling } from "./geometry";
export function KindIcon({ kind, size = 16 }) {
    const props = { size, "aria-hidden": true };
    switch (kind) {
        case "Folders":
            return _jsx(Folder, { ...props, className: "kind-folders" });
        case "Photos":
            return _jsx(Image, { ...props, className: "kind-photos" });
        case "Videos":
            return _jsx(Film, { ...props, className: "kind-videos" });
        case "Documents":
            return _jsx(FileText, { ...props, className: "kind-documents" });
        case "Audio":
            return _jsx(Music, { ...props, className: "kind-audio" });
        case "Archives":
            return _jsx(Archive, { ...props, className: "kind-archives" });
        case "Others":
            return _jsx(Grid3x3, { ...props, className: "kind-others" });
        default:
            return _jsx(File, { ...props, className: "kind-file" });
    }
}
const DECIMAL = /^[0-9]+$/;
export const sizeText = (row) => (DECIMAL.test(row.size) ? formatBytes(row.size) : translate("Unknown size"));
function statusDot(status) {
    return status === "Structure valid" ? "valid" : status === "Unavailable" ? "unavailable" : status === "At risk" || status === "Partial" ? "partial" : "neutral";
}
function CheckBox({ row, s, onCheck }) {
    return (_jsx("input", { type: "checkbox", "aria-label": translate("Select {name}", { name: row.name }), title: translate("Click to check or uncheck; Ctrl / Shift only highlights"), disabled: !s.checkable, checked: s.check === "all", ref: (el) => {
            if (el)
                el.indeterminate = s.check === "some";
        }, onClick: (e) => {
            e.stopPropagation();
            if (e.shiftKey || e.ctrlKey || e.metaKey)
                e.preventDefault();
            onCheck(row, e);
        }, onChange: () => undefined }));
}
export function ResultsList(p) {
    const [first, last] = listWindow(p.scrollTop, p.height, p.rows.length);
    const head = useRef(null);
    const arrow = (c) => (p.sort.column === c ? p.sort.descending ? _jsx(ArrowDown, { size: 12, "aria-hidden": "true" }) : _jsx(ArrowUp, { size: 12, "aria-hidden": "true" }) : null);
    const sortable = (c, label, cls = "") => (_jsx("th", { className: cls, "aria-sort": p.sort.column === c ? (p.sort.descending ? "descending" : "ascending") : undefined, children: _jsxs("button", { type: "button", className: "kld-sort", onClick: () => p.onSort(c), children: [translate(label), arrow(c)] }) }));
    const tableWidth = Math.max(500, p.width);
    const cols = (_jsxs("colgroup", { children: [_jsx("col", { style: { width: 36 } }), _jsx("col", {}), _jsx("col", { style: { width: 60 } }), _jsx("col", { style: { width: 150 } }), _jsx("col", { style: { width: 100 } }), _jsx("col", { style: { width: 170 } })] }));
    return (_jsxs("div", { className: "kld-list", children: [_jsx("div", { className: "kld-list-head", ref: head, children: _jsxs("table", { style: { width: tableWidth }, children: [cols, _jsx("thead", { children: _jsxs("tr", { children: [_jsx("th", { children: _jsx("input", { type: "checkbox", "aria-label": translate("Select all matching recoverable files"), checked: p.allState === "all", ref: (el) => {
                                                if (el)
                                                    el.indeterminate = p.allState === "some";
                                            }, disabled: p.allDisabled, onChange: p.onSelectAll }) }), sortable("name", "Name"), _jsx("th", { children: "Ext" }), sortable("status", "Status"), sortable("size", "Size", "is-number"), sortable("modified", "Modified")] }) })] }) }), _jsx("div", { className: "kld-list-body", ref: p.scrollRef, onScroll: (e) => {
                    if (head.current)
                        head.current.scrollLeft = e.currentTarget.scrollLeft;
                }, children: _jsxs("table", { style: { width: tableWidth }, children: [cols, _jsxs("tbody", { children: [_jsx("tr", { "aria-hidden": "true", style: { height: first * LIST_ROW } }), p.rows.slice(first, last).map((row, i) => {
                                    const s = p.stateOf(row);
                                    const cls = [s.focused ? "focused" : "", s.highlighted ? "selected-row" : "", s.check !== "none" ? "checked-row" : ""].filter(Boolean).join(" ");
                                    const status = translate(row.status);
                                    const detail = typeof row.detail === "string" && row.detail !== "" ? ` · ${translate(row.detail)}` : "";
                                    const modified = formatDateTime(typeof row.modified === "string" ? row.modified : null);
                                    return (_jsxs("tr", { className: cls, "data-id": row.id, "data-index": first + i, style: { height: LIST_ROW }, onClick: (e) => p.onRowClick(row, e), "aria-selected": s.highlighted, children: [_jsx("td", { children: _jsx(CheckBox, { row: row, s: s, onCheck: p.onCheck }) }), _jsx("td", { children: _jsxs("button", { type: "button", className: "kld-name-button", tabIndex: -1, onClick: (e) => { e.stopPropagation(); p.onRowClick(row, e); }, children: [_jsx(KindIcon, { kind: row.kind }), _jsx("span", { className: "kld-name", children: row.name }), s.relation ? (_jsx("span", { className: "kld-relation", role: "img", title: translate(s.relation.label), "aria-label": translate(s.relation.label), children: "\u2248" })) : null] }) }), _jsx("td", { children: extensionOf(row) }), _jsxs("td", { title: `${status}${detail}`, children: [_jsx("span", { className: `kld-dot ${statusDot(row.status)}`, "aria-hidden": "true" }), status] }), _jsx("td", { className: "is-number", children: row.directory ? "—" : sizeText(row) }), _jsx("td", { title: modified, children: modified })] }, row.id));
                                }), _jsx("tr", { "aria-hidden": "true", style: { height: (p.rows.length - last) * LIST_ROW } })] })] }) })] }));
}
export function isThumbnailTile(row, thumbnails) {
    return thumbnails && row.kind === "Photos" && !row.directory && row.recoverable;
}
function TilePicture({ row, entry, pending, visible }) {
    const title = entry && "error" in entry ? translate(entry.error) : entry && "image" in entry && entry.image.note !== "" ? translate(entry.image.note) : translate("Thumbnail not loaded");
    return (_jsx("div", { className: "kld-tile-picture", title: title, children: entry && "image" in entry && visible ? (_jsx("img", { src: `data:${entry.image.mime};base64,${entry.image.data}`, alt: row.name, draggable: false, loading: "lazy", decoding: "async", onLoad: (e) => {
                const el = e.currentTarget;
                if (el.dataset.faded)
                    return;
                el.dataset.faded = "1";
                const quiet = document.hidden || window.matchMedia?.("(prefers-reduced-motion: reduce)").matches || el.closest(".motion-off, .motion-quiet, .source-entrance-quiet") !== null;
                if (!quiet)
                    el.animate?.([{ opacity: 0.55 }, { opacity: 1 }], { duration: 120, easing: "ease-out", id: "kld-decorative-thumbnail" });
            } })) : pending ? (_jsx(Loader2, { size: 22, className: "kld-spin", "aria-hidden": "true" })) : (_jsx(KindIcon, { kind: row.kind, size: 32 })) }));
}
function thumbStatus(entry, row) {
    if (entry && "image" in entry)
        return translate(entry.image.truncated ? "Embedded JPEG" : "Preview available");
    if (entry && "error" in entry)
        return translate("No thumbnail");
    if (entry && "deferred" in entry)
        return translate("Not cached");
    return translate(row.status);
}
export function ResultsGrid(p) {
    const layout = gridLayout(p.rows.length, p.width, p.thumbnails, p.size);
    const sc = scaling(layout.total, p.height);
    const top = logicalTop(sc, p.scrollTop);
    const [first, last] = gridWindow(layout, top, p.height);
    const prev = useRef(null);
    // Keep the first item seen in place when rows or the layout change in the
    // same scope; the ids are listed only then, not on every scroll.
    useLayoutEffect(() => {
        const el = p.scrollRef.current;
        const old = prev.current;
        if (el && old && old.scope === p.scopeKey && (old.layout.columns !== layout.columns || old.rows.length !== p.rows.length || old.layout.total !== layout.total)) {
            const index = new Map(p.rows.map((r, i) => [r.id, i]));
            const next = keptScrollTop({ ...old, ids: old.rows.map((r) => r.id) }, { layout, scaling: sc, index });
            if (next !== null)
                el.scrollTop = next;
        }
        prev.current = { layout, scaling: sc, scrollTop: el?.scrollTop ?? 0, rows: p.rows, scope: p.scopeKey };
    });
    useLayoutEffect(() => p.onLayout(layout, sc));
    const out = [];
    for (let r = first; r < last; r++) {
        const y = rowTop(r, layout.cellHeight) + p.scrollTop - top;
        const items = p.rows.slice(r * layout.columns, (r + 1) * layout.columns);
        out.push(_jsx("div", { role: "row", "aria-rowindex": r + 1, className: "kld-grid-row", style: { position: "absolute", top: y, left: 7, right: 7, height: layout.cellHeight, display: "flex", gap: 6 }, children: items.map((row) => {
                const s = p.stateOf(row);
                const marked = isThumbnailTile(row, p.thumbnails);
                const entry = p.cache.get(row.id);
                const cls = ["file-tile", s.focused ? "focused" : "", s.highlighted ? "selected-tile" : "", s.check !== "none" ? "checked-tile" : ""].filter(Boolean).join(" ");
                const photo = row.photo;
                const day = row.kind === "Photos" ? takenDay(photo?.date_taken) : null;
                return (_jsxs("div", { role: "gridcell", className: cls, "data-id": row.id, "data-thumbnail-id": marked ? row.id : undefined, style: { width: layout.cellWidth, height: layout.cellHeight }, onClick: (e) => p.onRowClick(row, e), "aria-selected": s.highlighted, children: [_jsx(CheckBox, { row: row, s: s, onCheck: p.onCheck }), marked ? _jsx(TilePicture, { row: row, entry: entry, pending: p.pending === row.id, visible: p.visibleIds.has(row.id) }) : _jsx("div", { className: "kld-tile-picture", children: _jsx(KindIcon, { kind: row.kind, size: 32 }) }), _jsx("button", { type: "button", className: "kld-name-button", tabIndex: -1, title: row.name, onClick: (e) => { e.stopPropagation(); p.onRowClick(row, e); }, children: _jsx("span", { className: "kld-name", children: row.name }) }), _jsx("span", { className: "kld-tile-size", children: sizeText(row) }), marked ? _jsx("span", { className: "kld-tile-status", children: thumbStatus(entry, row) }) : null, row.kind === "Photos" && !row.directory ? (_jsx("span", { className: "kld-tile-date", title: typeof photo?.date_source === "string" ? photo.date_source : translate("EXIF date not recovered"), children: day !== null ? `${photo.date_taken.replace("T", " ")}${typeof photo?.date_offset === "string" && photo.date_offset !== "" ? ` ${photo.date_offset}` : ""}` : translate("Date taken —") })) : null, s.relation ? _jsx("span", { title: translate(s.relation.label), children: translate(s.relation.embeddedIn ? "Possible embedded" : "Possible duplicate") }) : null] }, row.id));
            }) }, r));
    }
    return (_jsx("div", { className: "kld-grid-body", role: "grid", "aria-label": translate("Results"), "aria-multiselectable": "true", "aria-rowcount": layout.rows, ref: p.scrollRef, style: { ["--virtual-picture-height"]: `${layout.pictureHeight}px` }, children: _jsx("div", { style: { position: "relative", height: sc.box }, children: out }) }));
}
