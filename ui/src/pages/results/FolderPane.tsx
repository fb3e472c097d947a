// The folder pane: the heading, the folder search, "All results" and the
// virtualised tree of recovered folders.
import { useLayoutEffect, useMemo, useRef, useState } from "react";
import { ChevronDown, ChevronRight, Folder, FolderOpen, HardDrive, PanelLeftClose } from "lucide-react";
import { displayPath, formatCount, translate, translateBackendMessage } from "../../i18n/translate";
import { TREE_ROW, treeWindow } from "./geometry";
import { checkedCounts, shownTreeRows, subtreeIds, type FolderTree, type TreeNode } from "./tree";

// The program names the tree's first levels itself: the volume, the grouping
// folder ("Original Structure", "Carved Files", ...) and, under the carved
// files, the category. Those are shown in the interface language; every
// folder below them is the disk's own name and is shown as it is.
const GROUPS = new Set(["Original Structure", "Unknown Path", "Carved Files", "Journal evidence"]);
function shownParts(parts: readonly string[]): string[] {
  const group = GROUPS.has(parts[0]) ? 0 : 1;
  return parts.map((name, i) => {
    const own = i < group || (i === group && GROUPS.has(name)) || (i === group + 1 && parts[group] === "Carved Files");
    return own ? translateBackendMessage(name) : displayPath(name);
  });
}

export interface FolderPaneProps {
  tree: FolderTree;
  loaded: number;
  scopeKey: string | null;
  sourceName: string | null;
  checked: ReadonlySet<string>;
  blocked: boolean;
  compare: (a: string, b: string) => number;
  onChoose: (key: string | null) => void;
  onCheck: (ids: string[], add: boolean) => void;
  onCollapse: () => void;
}

export function FolderPane(p: FolderPaneProps) {
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set(["[]"]));
  const [search, setSearch] = useState("");
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(350);
  const box = useRef<HTMLDivElement>(null);
  const rows = useMemo(() => shownTreeRows(p.tree, expanded, search, p.compare), [p.tree, expanded, search, p.compare]);
  const counts = useMemo(() => checkedCounts(p.tree, p.checked), [p.tree, p.checked]);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const [first, last] = treeWindow(scrollTop, height, rows.length);
  const minWidth = rows.reduce((m, r) => Math.max(m, r.depth * 15 + 185), 0);
  const title = (n: TreeNode) => (n.parts.length === 0 ? (p.sourceName ?? translate("Source")) : shownParts(n.parts).join(" / "));

  return (
    <aside className="kld-folder-pane">
      <div className="kld-pane-head">
        <h2>{translate("Folders")}</h2>
        <button type="button" id="folders-pane-toggle" className="kld-icon-button" aria-label={translate("Collapse folders pane")} onClick={p.onCollapse}>
          <PanelLeftClose size={16} aria-hidden="true" />
        </button>
      </div>
      <input
        type="search"
        className="kld-input"
        aria-label={translate("Search folders")}
        placeholder={translate("Find folder")}
        value={search}
        onChange={(e) => {
          setSearch(e.target.value);
          if (box.current) box.current.scrollTop = 0;
          setScrollTop(0);
        }}
      />
      <button type="button" className={`kld-all-results${p.scopeKey === null ? " is-active" : ""}`} aria-pressed={p.scopeKey === null} onClick={() => p.onChoose(null)}>
        {translate("All results")} <span>{formatCount(p.loaded)}</span>
      </button>
      <div className="kld-tree-scroll" ref={box} onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}>
        <div role="tree" aria-label={translate("Recovered folder structure")} style={{ position: "relative", height: rows.length * TREE_ROW, minWidth }}>
          {rows.slice(first, last).map((r, i) => {
            const n = r.node;
            const index = first + i;
            const done = counts.get(n) ?? 0;
            const label = n.parts.length === 0 ? (p.sourceName ?? translate("Source")) : shownParts(n.parts).join("/");
            const active = p.scopeKey === n.key;
            return (
              <div
                key={n.key}
                role="treeitem"
                aria-level={r.depth + 1}
                aria-expanded={r.hasChildren ? r.expanded : undefined}
                aria-selected={active}
                className={`kld-tree-row${active ? " is-active" : ""}`}
                style={{ position: "absolute", top: index * TREE_ROW, height: TREE_ROW, paddingInlineStart: r.depth * 15 + 3 }}
                tabIndex={active || (p.scopeKey === null && index === 0) ? 0 : -1}
                data-key={n.key}
                onKeyDown={(e) => {
                  const move = e.key === "ArrowDown" ? 1 : e.key === "ArrowUp" ? -1 : 0;
                  if (move !== 0) {
                    e.preventDefault();
                    const target = Math.min(rows.length - 1, Math.max(0, index + move));
                    const el = box.current;
                    if (el) {
                      const y = target * TREE_ROW;
                      if (y < el.scrollTop) el.scrollTop = y;
                      else if (y + TREE_ROW > el.scrollTop + el.clientHeight) el.scrollTop = y + TREE_ROW - el.clientHeight;
                    }
                    requestAnimationFrame(() => box.current?.querySelector<HTMLElement>(`[data-key='${CSS.escape(rows[target].node.key)}']`)?.focus());
                  } else if ((e.key === "ArrowRight" || e.key === "ArrowLeft") && r.hasChildren && search.trim() === "") {
                    e.preventDefault();
                    setExpanded((s) => {
                      const next = new Set(s);
                      if (e.key === "ArrowRight") next.add(n.key);
                      else next.delete(n.key);
                      return next;
                    });
                  } else if (e.key === "Enter" && e.target === e.currentTarget) p.onChoose(n.key);
                }}
              >
                {Array.from({ length: r.depth }, (_, level) => (
                  <span key={level} className="kld-tree-guide" style={{ insetInlineStart: level * 15 + 10 }} aria-hidden="true" />
                ))}
                <button
                  type="button"
                  className="kld-tree-expand"
                  tabIndex={-1}
                  aria-label={translate("{action} {name}", { action: translate(r.expanded ? "Collapse" : "Expand"), name: label })}
                  disabled={!r.hasChildren || search.trim() !== ""}
                  onClick={() =>
                    setExpanded((s) => {
                      const next = new Set(s);
                      if (next.has(n.key)) next.delete(n.key);
                      else next.add(n.key);
                      return next;
                    })
                  }
                >
                  {r.expanded ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
                </button>
                <input
                  type="checkbox"
                  tabIndex={-1}
                  aria-label={translate("Select all recoverable items in {path}", { path: label })}
                  checked={n.eligible > 0 && done === n.eligible}
                  ref={(el) => {
                    if (el) el.indeterminate = done > 0 && done < n.eligible;
                  }}
                  disabled={n.eligible === 0 || p.blocked}
                  onChange={() => p.onCheck(subtreeIds(p.tree, n), done !== n.eligible)}
                />
                <button type="button" className="kld-tree-folder" tabIndex={-1} title={title(n)} onClick={() => p.onChoose(n.key)}>
                  {n.parts.length === 0 ? <HardDrive size={14} aria-hidden="true" /> : r.expanded ? <FolderOpen size={14} aria-hidden="true" /> : <Folder size={14} aria-hidden="true" />}
                  <span className="kld-tree-name">{n.parts.length === 0 ? (p.sourceName ?? translate("Source")) : shownParts(n.parts).at(-1)}</span>
                  <span className="kld-tree-count">{formatCount(n.count)}</span>
                </button>
              </div>
            );
          })}
        </div>
      </div>
    </aside>
  );
}
