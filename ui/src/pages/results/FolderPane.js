import { jsx as _jsx, jsxs as _jsxs } from "react/jsx-runtime";
// The folder pane: the heading, the folder search, "All results" and the
// virtualised tree of recovered folders.
import { useLayoutEffect, useMemo, useRef, useState } from "react";
import { ChevronDown, ChevronRight, Folder, FolderOpen, HardDrive, PanelLeftClose } from "lucide-react";
import { displayPath, formatCount, translate } from "../../i18n/translate";
import { TREE_ROW, treeWindow } from "./geometry";
import { checkedCounts, shownTreeRows, subtreeIds } from "./tree";
export function FolderPane(p) {
    const [expanded, setExpanded] = useState(() => new Set(["[]"]));
    const [search, setSearch] = useState("");
    const [scrollTop, setScrollTop] = useState(0);
    const [height, setHeight] = useState(350);
    const box = useRef(null);
    const rows = useMemo(() => shownTreeRows(p.tree, expanded, search, p.compare), [p.tree, expanded, search, p.compare]);
    const counts = useMemo(() => checkedCounts(p.tree, p.checked), [p.tree, p.checked]);
    useLayoutEffect(() => {
        const el = box.current;
        if (!el)
            return;
        const ro = new ResizeObserver(() => setHeight(el.clientHeight));
        ro.observe(el);
        return () => ro.disconnect();
    }, []);
    const [first, last] = treeWindow(scrollTop, height, rows.length);
    const minWidth = rows.reduce((m, r) => Math.max(m, r.depth * 15 + 185), 0);
    const title = (n) => (n.parts.length === 0 ? (p.sourceName ?? translate("Source")) : n.parts.join(" / "));
    return (_jsxs("aside", { className: "kld-folder-pane", children: [_jsxs("div", { className: "kld-pane-head", children: [_jsx("h2", { children: translate("Folders") }), _jsx("button", { type: "button", id: "folders-pane-toggle", className: "kld-icon-button", "aria-label": translate("Collapse folders pane"), onClick: p.onCollapse, children: _jsx(PanelLeftClose, { size: 16, "aria-hidden": "true" }) })] }), _jsx("input", { type: "search", className: "kld-input", "aria-label": translate("Search folders"), placeholder: translate("Find folder"), value: search, onChange: (e) => {
                    setSearch(e.target.value);
                    if (box.current)
                        box.current.scrollTop = 0;
                    setScrollTop(0);
                } }), _jsxs("button", { type: "button", className: `kld-all-results${p.scopeKey === null ? " is-active" : ""}`, "aria-pressed": p.scopeKey === null, onClick: () => p.onChoose(null), children: [translate("All results"), " ", _jsx("span", { children: formatCount(p.loaded) })] }), _jsx("div", { className: "kld-tree-scroll", ref: box, onScroll: (e) => setScrollTop(e.currentTarget.scrollTop), children: _jsx("div", { role: "tree", "aria-label": translate("Recovered folder structure"), style: { position: "relative", height: rows.length * TREE_ROW, minWidth }, children: rows.slice(first, last).map((r, i) => {
                        const n = r.node;
                        const index = first + i;
                        const done = counts.get(n) ?? 0;
                        const label = n.parts.length === 0 ? (p.sourceName ?? translate("Source")) : n.parts.join("/");
                        const active = p.scopeKey === n.key;
                        return (_jsxs("div", { role: "treeitem", "aria-level": r.depth + 1, "aria-expanded": r.hasChildren ? r.expanded : undefined, "aria-selected": active, className: `kld-tree-row${active ? " is-active" : ""}`, style: { position: "absolute", top: index * TREE_ROW, height: TREE_ROW, paddingInlineStart: r.depth * 15 + 3 }, tabIndex: active || (p.scopeKey === null && index === 0) ? 0 : -1, "data-key": n.key, onKeyDown: (e) => {
                                const move = e.key === "ArrowDown" ? 1 : e.key === "ArrowUp" ? -1 : 0;
                                if (move !== 0) {
                                    e.preventDefault();
                                    const target = Math.min(rows.length - 1, Math.max(0, index + move));
                                    const el = box.current;
                                    if (el) {
                                        const y = target * TREE_ROW;
                                        if (y < el.scrollTop)
                                            el.scrollTop = y;
                                        else if (y + TREE_ROW > el.scrollTop + el.clientHeight)
                                            el.scrollTop = y + TREE_ROW - el.clientHeight;
                                    }
                                    requestAnimationFrame(() => box.current?.querySelector(`[data-key='${CSS.escape(rows[target].node.key)}']`)?.focus());
                                }
                                else if ((e.key === "ArrowRight" || e.key === "ArrowLeft") && r.hasChildren && search.trim() === "") {
                                    e.preventDefault();
                                    setExpanded((s) => {
                                        const next = new Set(s);
                                        if (e.key === "ArrowRight")
                                            next.add(n.key);
                                        else
                                            next.delete(n.key);
                                        return next;
                                    });
                                }
                                else if (e.key === "Enter" && e.target === e.currentTarget)
                                    p.onChoose(n.key);
                            }, children: [Array.from({ length: r.depth }, (_, level) => (_jsx("span", { className: "kld-tree-guide", style: { insetInlineStart: level * 15 + 10 }, "aria-hidden": "true" }, level))), _jsx("button", { type: "button", className: "kld-tree-expand", tabIndex: -1, "aria-label": translate("{action} {name}", { action: translate(r.expanded ? "Collapse" : "Expand"), name: label }), disabled: !r.hasChildren || search.trim() !== "", onClick: () => setExpanded((s) => {
                                        const next = new Set(s);
                                        if (next.has(n.key))
                                            next.delete(n.key);
                                        else
                                            next.add(n.key);
                                        return next;
                                    }), children: r.expanded ? _jsx(ChevronDown, { size: 14, "aria-hidden": "true" }) : _jsx(ChevronRight, { size: 14, "aria-hidden": "true" }) }), _jsx("input", { type: "checkbox", tabIndex: -1, "aria-label": translate("Select all recoverable items in {path}", { path: label }), checked: n.eligible > 0 && done === n.eligible, ref: (el) => {
                                        if (el)
                                            el.indeterminate = done > 0 && done < n.eligible;
                                    }, disabled: n.eligible === 0 || p.blocked, onChange: () => p.onCheck(subtreeIds(n), done !== n.eligible) }), _jsxs("button", { type: "button", className: "kld-tree-folder", tabIndex: -1, title: title(n), onClick: () => p.onChoose(n.key), children: [n.parts.length === 0 ? _jsx(HardDrive, { size: 14, "aria-hidden": "true" }) : r.expanded ? _jsx(FolderOpen, { size: 14, "aria-hidden": "true" }) : _jsx(Folder, { size: 14, "aria-hidden": "true" }), _jsx("span", { className: "kld-tree-name", children: n.parts.length === 0 ? (p.sourceName ?? translate("Source")) : displayPath(n.name) }), _jsx("span", { className: "kld-tree-count", children: formatCount(n.count) })] })] }, n.key));
                    }) }) })] }));
}
