import { jsx as _jsx, jsxs as _jsxs, Fragment as _Fragment } from "react/jsx-runtime";
// The Sessions page: the saved sessions of the cache folder, searched,
// sorted, selected, opened and deleted.
import { useEffect, useMemo, useState } from "react";
import { ArrowDown, ArrowRight, ArrowUp, ArrowUpDown, FolderClock, FolderOpen, Loader2, RefreshCw, Search, Trash2, X } from "lucide-react";
import { displayPath, formatBytes, formatCount, formatDateTime, translate, translateBackendMessage } from "../../i18n/translate";
import { driveLabel, nextSort, shownSessions, sortSessions } from "./model";
import "../scan/scan.css";
import "../../dialogs/tools.css";
const CURRENT = "The current session cannot be deleted";
export function modifiedText(seconds) {
    return seconds === 0 ? translate("Unknown date") : formatDateTime(new Date(seconds * 1000).toISOString());
}
export function SessionsPage(p) {
    const [search, setSearch] = useState("");
    const [sort, setSort] = useState({ key: "modified", descending: true });
    const [selected, setSelected] = useState(new Set());
    const shown = useMemo(() => sortSessions(shownSessions(p.rows, search), sort), [p.rows, search, sort]);
    const shownKey = shown.map((r) => `${r.path}\u0000${r.current}`).join("\u0001");
    useEffect(() => {
        setSelected((old) => {
            const keep = new Set([...old].filter((path) => shown.some((r) => r.path === path && !r.current)));
            return keep.size === old.size ? old : keep;
        });
    }, [shownKey]);
    const deletable = shown.filter((r) => !r.current);
    const chosen = shown.filter((r) => selected.has(r.path));
    const allChosen = deletable.length > 0 && deletable.every((r) => selected.has(r.path));
    const someChosen = chosen.length > 0 && !allChosen;
    const rowLocked = p.loading || p.blocked;
    const heading = (key, label) => {
        const active = sort.key === key;
        const Icon = active ? (sort.descending ? ArrowDown : ArrowUp) : ArrowUpDown;
        return (_jsx("th", { scope: "col", "aria-sort": active ? (sort.descending ? "descending" : "ascending") : "none", className: key === "bytes" ? "kld-num" : undefined, children: _jsxs("button", { type: "button", className: "kld-link-button", onClick: () => setSort((s) => nextSort(s, key)), children: [translate(label), _jsx(Icon, { size: 12, "aria-hidden": "true" })] }) }));
    };
    return (_jsxs("section", { className: "kld-page kld-scan-page", "aria-label": translate("Sessions"), children: [_jsxs("div", { className: "kld-page-head", children: [_jsxs("h2", { className: "kld-page-title", children: [_jsx(FolderClock, { size: 18, "aria-hidden": "true" }), translate("Sessions")] }), _jsxs("div", { className: "kld-page-actions", children: [_jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Refresh"), title: translate("Refresh"), disabled: p.loading || p.blocked, onClick: p.onRefresh, children: _jsx(RefreshCw, { size: 16, className: p.loading ? "kld-spin" : undefined, "aria-hidden": "true" }) }), _jsxs("button", { type: "button", className: "kld-button is-primary", disabled: p.blocked, onClick: p.onChoose, children: [_jsx(FolderOpen, { size: 16, "aria-hidden": "true" }), translate("Open session")] })] })] }), _jsxs("div", { className: "kld-panel", children: [_jsxs("div", { className: "kld-tool-row", children: [_jsxs("label", { className: "kld-search", children: [_jsx(Search, { size: 14, "aria-hidden": "true" }), _jsx("input", { type: "search", "aria-label": translate("Search sessions"), placeholder: translate("Search sessions"), value: search, onChange: (e) => {
                                            setSearch(e.target.value);
                                            setSelected(new Set());
                                        } }), search !== "" ? (_jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Clear search"), title: translate("Clear search"), onClick: () => (setSearch(""), setSelected(new Set())), children: _jsx(X, { size: 14, "aria-hidden": "true" }) })) : null] }), _jsx("span", { className: "kld-spacer" }), chosen.length > 0 ? (_jsxs("button", { type: "button", className: "kld-button is-danger", disabled: rowLocked, onClick: () => p.onDelete(chosen), children: [_jsx(Trash2, { size: 16, "aria-hidden": "true" }), translate("Delete selected ({count})", { count: chosen.length })] })) : null] }), p.error ? (_jsx("p", { className: "kld-dialog-error", role: "alert", children: translateBackendMessage(p.error) })) : null, p.loading && p.rows.length === 0 ? (_jsxs("div", { className: "kld-source-empty", children: [_jsx(Loader2, { className: "kld-spin", size: 18, "aria-hidden": "true" }), _jsx("span", { role: "status", children: translate("Reading saved session list…") })] })) : shown.length === 0 ? (_jsxs("div", { className: "kld-source-empty", children: [_jsx("strong", { children: p.rows.length > 0 ? translate("No matching sessions") : translate("No saved sessions") }), _jsx("span", { children: p.rows.length > 0 ? translate("Try another filter or search.") : translate("Save a scan to continue it later.") })] })) : (_jsx("div", { className: "kld-table-wrap", children: _jsxs("table", { className: "kld-source-table kld-sessions-table", children: [_jsx("thead", { children: _jsxs("tr", { children: [_jsx("th", { scope: "col", children: _jsx("input", { type: "checkbox", "aria-label": translate("Select all visible sessions"), title: translate("Select all visible sessions"), checked: allChosen, ref: (el) => {
                                                        if (el)
                                                            el.indeterminate = someChosen;
                                                    }, disabled: rowLocked || deletable.length === 0, onChange: () => setSelected(allChosen ? new Set() : new Set(deletable.map((r) => r.path))) }) }), heading("name", "Session"), heading("modified", "Modified"), heading("bytes", "Size"), _jsx("td", {})] }) }), _jsx("tbody", { children: shown.map((r, index) => {
                                        const label = driveLabel(r.name);
                                        const isChosen = selected.has(r.path);
                                        const path = displayPath(r.path);
                                        return (_jsxs("tr", { className: isChosen ? "is-selected" : undefined, "aria-selected": isChosen, "data-entrance": index < 8 ? "session-row" : undefined, onDoubleClick: (e) => {
                                                if (e.target.closest("button, input, .kld-check-cell"))
                                                    return;
                                                if (!p.blocked && !r.current)
                                                    p.onOpen(r.path);
                                            }, children: [_jsx("td", { className: "kld-check-cell", children: _jsx("input", { type: "checkbox", "aria-label": translate("Select {name}", { name: r.name }), title: r.current ? translate(CURRENT) : translate("Select {name}", { name: r.name }), checked: isChosen, disabled: r.current || rowLocked, onChange: (e) => setSelected((old) => {
                                                            const next = new Set(old);
                                                            if (e.target.checked)
                                                                next.add(r.path);
                                                            else
                                                                next.delete(r.path);
                                                            return next;
                                                        }) }) }), _jsxs("td", { title: path, children: [label ? (_jsxs(_Fragment, { children: [_jsxs("small", { children: [label, " \u00B7 ", translate("Scan session")] }), _jsx("br", {})] })) : null, _jsx("span", { className: "kld-clip", dir: "auto", children: r.name }), r.current ? (_jsx("small", { className: "kld-badge", title: translate(CURRENT), children: translate("Current session") })) : null] }), _jsx("td", { children: modifiedText(r.modified) }), _jsx("td", { className: "kld-num", children: formatBytes(r.bytes) }), _jsxs("td", { children: [!r.current ? (_jsxs("button", { type: "button", className: "kld-button", "aria-label": translate("Open {name}", { name: r.name }), title: path, disabled: p.blocked, onClick: () => p.onOpen(r.path), children: [_jsx(ArrowRight, { size: 14, "aria-hidden": "true" }), translate("Open")] })) : null, _jsx("button", { type: "button", className: "kld-icon-button", "aria-label": translate("Delete {name}", { name: r.name }), title: r.current ? translate(CURRENT) : translate("Delete session"), disabled: r.current || rowLocked, onClick: () => p.onDelete([r]), children: _jsx(Trash2, { size: 14, "aria-hidden": "true" }) })] })] }, r.path));
                                    }) })] }) })), _jsxs("div", { className: "kld-tool-row", children: [_jsxs("span", { className: "kld-muted", children: [formatCount(shown.length), " / ", formatCount(p.rows.length), " ", translate("Saved sessions")] }), _jsx("span", { className: "kld-spacer" }), _jsx("button", { type: "button", className: "kld-button", onClick: p.onStorage, children: translate("Cache storage") })] }), p.warning ? _jsx("p", { className: "kld-warning-line", children: translateBackendMessage(p.warning) }) : null] })] }));
}
