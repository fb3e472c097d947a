// The Sessions page: the saved sessions of the cache folder, searched,
// sorted, selected, opened and deleted.
import { useEffect, useMemo, useState } from "react";
import { ArrowDown, ArrowRight, ArrowUp, ArrowUpDown, FolderClock, FolderOpen, Loader2, RefreshCw, Search, Trash2, X } from "lucide-react";
import { displayPath, formatBytes, formatCount, formatDateTime, translate, translateBackendMessage } from "../../i18n/translate";
import type { SavedSessionRow } from "../../records";
import { driveLabel, nextSort, shownSessions, sortSessions, type Sort, type SortKey } from "./model";
import "../scan/scan.css";
import "../../dialogs/tools.css";

export interface SessionsPageProps {
  rows: SavedSessionRow[];
  loading: boolean;
  error: string;
  blocked: boolean;
  warning: string;
  onRefresh: () => void;
  onChoose: () => void;
  onOpen: (path: string) => void;
  onDelete: (rows: SavedSessionRow[]) => void;
  onStorage: () => void;
}

const CURRENT = "The current session cannot be deleted";

export function modifiedText(seconds: number): string {
  return seconds === 0 ? translate("Unknown date") : formatDateTime(new Date(seconds * 1000).toISOString());
}

export function SessionsPage(p: SessionsPageProps) {
  const [search, setSearch] = useState("");
  const [sort, setSort] = useState<Sort>({ key: "modified", descending: true });
  const [selected, setSelected] = useState<Set<string>>(new Set());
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

  const heading = (key: SortKey, label: string) => {
    const active = sort.key === key;
    const Icon = active ? (sort.descending ? ArrowDown : ArrowUp) : ArrowUpDown;
    return (
      <th scope="col" aria-sort={active ? (sort.descending ? "descending" : "ascending") : "none"} className={key === "bytes" ? "kld-num" : undefined}>
        <button type="button" className="kld-link-button" onClick={() => setSort((s) => nextSort(s, key))}>
          {translate(label)}
          <Icon size={12} aria-hidden="true" />
        </button>
      </th>
    );
  };

  return (
    <section className="kld-page kld-scan-page" aria-label={translate("Sessions")}>
      <div className="kld-page-head">
        <h2 className="kld-page-title">
          <FolderClock size={18} aria-hidden="true" />
          {translate("Sessions")}
        </h2>
        <div className="kld-page-actions">
          <button type="button" className="kld-icon-button" aria-label={translate("Refresh")} title={translate("Refresh")} disabled={p.loading || p.blocked} onClick={p.onRefresh}>
            <RefreshCw size={16} className={p.loading ? "kld-spin" : undefined} aria-hidden="true" />
          </button>
          <button type="button" className="kld-button is-primary" disabled={p.blocked} onClick={p.onChoose}>
            <FolderOpen size={16} aria-hidden="true" />
            {translate("Open session")}
          </button>
        </div>
      </div>
      <div className="kld-panel">
        <div className="kld-tool-row">
          <label className="kld-search">
            <Search size={14} aria-hidden="true" />
            <input
              type="search"
              aria-label={translate("Search sessions")}
              placeholder={translate("Search sessions")}
              value={search}
              onChange={(e) => {
                setSearch(e.target.value);
                setSelected(new Set());
              }}
            />
            {search !== "" ? (
              <button type="button" className="kld-icon-button" aria-label={translate("Clear search")} title={translate("Clear search")} onClick={() => (setSearch(""), setSelected(new Set()))}>
                <X size={14} aria-hidden="true" />
              </button>
            ) : null}
          </label>
          <span className="kld-spacer" />
          {chosen.length > 0 ? (
            <button type="button" className="kld-button is-danger" disabled={rowLocked} onClick={() => p.onDelete(chosen)}>
              <Trash2 size={16} aria-hidden="true" />
              {translate("Delete selected ({count})", { count: chosen.length })}
            </button>
          ) : null}
        </div>
        {p.error ? (
          <p className="kld-dialog-error" role="alert">
            {translateBackendMessage(p.error)}
          </p>
        ) : null}
        {p.loading && p.rows.length === 0 ? (
          <div className="kld-source-empty">
            <Loader2 className="kld-spin" size={18} aria-hidden="true" />
            <span role="status">{translate("Reading saved session list…")}</span>
          </div>
        ) : shown.length === 0 ? (
          <div className="kld-source-empty">
            <strong>{p.rows.length > 0 ? translate("No matching sessions") : translate("No saved sessions")}</strong>
            <span>{p.rows.length > 0 ? translate("Try another filter or search.") : translate("Save a scan to continue it later.")}</span>
          </div>
        ) : (
          <div className="kld-table-wrap">
            <table className="kld-source-table kld-sessions-table">
              <thead>
                <tr>
                  <th scope="col">
                    <input
                      type="checkbox"
                      aria-label={translate("Select all visible sessions")}
                      title={translate("Select all visible sessions")}
                      checked={allChosen}
                      ref={(el) => {
                        if (el) el.indeterminate = someChosen;
                      }}
                      disabled={rowLocked || deletable.length === 0}
                      onChange={() => setSelected(allChosen ? new Set() : new Set(deletable.map((r) => r.path)))}
                    />
                  </th>
                  {heading("name", "Session")}
                  {heading("modified", "Modified")}
                  {heading("bytes", "Size")}
                  <td />
                </tr>
              </thead>
              <tbody>
                {shown.map((r, index) => {
                  const label = driveLabel(r.name);
                  const isChosen = selected.has(r.path);
                  const path = displayPath(r.path);
                  return (
                    <tr
                      key={r.path}
                      className={isChosen ? "is-selected" : undefined}
                      aria-selected={isChosen}
                      data-entrance={index < 8 ? "session-row" : undefined}
                      onDoubleClick={(e) => {
                        if ((e.target as HTMLElement).closest("button, input, .kld-check-cell")) return;
                        if (!p.blocked && !r.current) p.onOpen(r.path);
                      }}
                    >
                      <td className="kld-check-cell">
                        <input
                          type="checkbox"
                          aria-label={translate("Select {name}", { name: r.name })}
                          title={r.current ? translate(CURRENT) : translate("Select {name}", { name: r.name })}
                          checked={isChosen}
                          disabled={r.current || rowLocked}
                          onChange={(e) =>
                            setSelected((old) => {
                              const next = new Set(old);
                              if (e.target.checked) next.add(r.path);
                              else next.delete(r.path);
                              return next;
                            })
                          }
                        />
                      </td>
                      <td title={path}>
                        {label ? (
                          <>
                            <small>
                              {label} · {translate("Scan session")}
                            </small>
                            <br />
                          </>
                        ) : null}
                        <span className="kld-clip" dir="auto">
                          {r.name}
                        </span>
                        {r.current ? (
                          <small className="kld-badge" title={translate(CURRENT)}>
                            {translate("Current session")}
                          </small>
                        ) : null}
                      </td>
                      <td>{modifiedText(r.modified)}</td>
                      <td className="kld-num">{formatBytes(r.bytes)}</td>
                      <td>
                        {!r.current ? (
                          <button type="button" className="kld-button" aria-label={translate("Open {name}", { name: r.name })} title={path} disabled={p.blocked} onClick={() => p.onOpen(r.path)}>
                            <ArrowRight size={14} aria-hidden="true" />
                            {translate("Open")}
                          </button>
                        ) : null}
                        <button
                          type="button"
                          className="kld-icon-button"
                          aria-label={translate("Delete {name}", { name: r.name })}
                          title={r.current ? translate(CURRENT) : translate("Delete session")}
                          disabled={r.current || rowLocked}
                          onClick={() => p.onDelete([r])}
                        >
                          <Trash2 size={14} aria-hidden="true" />
                        </button>
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        )}
        <div className="kld-tool-row">
          <span className="kld-muted">
            {formatCount(shown.length)} / {formatCount(p.rows.length)} {translate("Saved sessions")}
          </span>
          <span className="kld-spacer" />
          <button type="button" className="kld-button" onClick={p.onStorage}>
            {translate("Cache storage")}
          </button>
        </div>
        {p.warning ? <p className="kld-warning-line">{translateBackendMessage(p.warning)}</p> : null}
      </div>
    </section>
  );
}
