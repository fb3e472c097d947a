// The results list (paged, virtualised rows) and the photo grid (virtualised
// layout rows with scroll scaling), and their shared cells.
import { useLayoutEffect, useMemo, useRef, useState } from "react";
import { Archive, ArrowDown, ArrowUp, File, FileText, Film, Folder, Grid3x3, Image, Loader2, Music } from "lucide-react";
import { currentLanguage, formatBytes, formatDateTime, translate } from "../../i18n/translate";
import type { CandidateRow } from "../../records";
import { extensionOf, takenDay, type Sort, type SortColumn } from "./filter";
import { LIST_ROW, gridLayout, gridWindow, keptScrollTop, listWindow, logicalTop, rowTop, scaling, type GridLayout, type Scaling } from "./geometry";
import type { RawState } from "./preview/checks/model";
import type { CacheEntry } from "./thumbnails";
import type { CheckState, Relation } from "./tree";

export function KindIcon({ kind, size = 16 }: { kind: string; size?: number }) {
  const props = { size, "aria-hidden": true } as const;
  switch (kind) {
    case "Folders":
      return <Folder {...props} className="kind-folders" />;
    case "Photos":
      return <Image {...props} className="kind-photos" />;
    case "Videos":
      return <Film {...props} className="kind-videos" />;
    case "Documents":
      return <FileText {...props} className="kind-documents" />;
    case "Audio":
      return <Music {...props} className="kind-audio" />;
    case "Archives":
      return <Archive {...props} className="kind-archives" />;
    case "Others":
      return <Grid3x3 {...props} className="kind-others" />;
    default:
      return <File {...props} className="kind-file" />;
  }
}

const DECIMAL = /^[0-9]+$/;
export const sizeText = (row: CandidateRow) => (DECIMAL.test(row.size) ? formatBytes(row.size) : translate("Unknown size"));

function statusDot(status: string): string {
  return status === "Structure valid" ? "valid" : status === "Unavailable" ? "unavailable" : status === "At risk" || status === "Partial" ? "partial" : "neutral";
}

export interface RowState {
  check: CheckState;
  checkable: boolean;
  highlighted: boolean;
  focused: boolean;
  relation: Relation | undefined;
  /** The status of the row's RAW validation result, when one exists. */
  raw?: RawState;
}

export interface ViewProps {
  rows: readonly CandidateRow[];
  stateOf: (row: CandidateRow) => RowState;
  onCheck: (row: CandidateRow, e: React.MouseEvent) => void;
  onRowClick: (row: CandidateRow, e: React.MouseEvent) => void;
  scrollRef: React.RefObject<HTMLDivElement | null>;
  width: number;
  height: number;
}

function CheckBox({ row, s, onCheck }: { row: CandidateRow; s: RowState; onCheck: ViewProps["onCheck"] }) {
  return (
    <input
      type="checkbox"
      aria-label={translate("Select {name}", { name: row.name })}
      title={translate("Click to check or uncheck; Ctrl / Shift only highlights")}
      disabled={!s.checkable}
      checked={s.check === "all"}
      ref={(el) => {
        if (el) el.indeterminate = s.check === "some";
      }}
      onClick={(e) => {
        e.stopPropagation();
        if (e.shiftKey || e.ctrlKey || e.metaKey) e.preventDefault();
        onCheck(row, e);
      }}
      onChange={() => undefined}
    />
  );
}

// The list's columns beside the name, each as wide as what it shows: the
// name takes all the width they leave, and never less than about 30
// characters (the list then scrolls sideways).
const CHECK_COLUMN = 36;
const NAME_SAMPLE = "abcdefghijklmnopqrstuvwxyz0123_";
// Cell padding, both sides; the status dot and its gap; the sort arrow; the
// kind icon with its gap and the ellipsis.
const PADDING = 14;
const DOT = 14;
const ARROW = 16;
const ICON = 22;
// Below the last row while the list scrolls sideways: room for the
// scrollbar, which may be drawn over the content.
const SCROLLBAR_ROOM = 18;
// Dates and sizes whose texts are as long as the column's can get.
const WIDE_DATES = ["2000-12-28T22:58:58", "2000-09-30T10:58:58"];
const WIDE_SIZES = ["1048471142", "1023"];

export interface ColumnWidths {
  name: number;
  ext: number;
  status: number;
  size: number;
  date: number;
  table: number;
}

let measureContext: CanvasRenderingContext2D | null = null;
function textWidth(text: string, font: string): number {
  measureContext ??= document.createElement("canvas").getContext("2d");
  if (!measureContext) return text.length * 8;
  measureContext.font = font;
  return Math.ceil(measureContext.measureText(text).width);
}

/** The column widths for the page's rows in the list's own fonts, within `width`. */
export function columnWidths(rows: readonly CandidateRow[], width: number, fonts: { cell: string; head: string }): ColumnWidths {
  // Every distinct extension is measured: the widest in pixels is not the
  // one with the most letters ("wav" is wider than "jpeg").
  const exts = new Set<string>(["-"]);
  let unknownSize = false;
  const statuses = new Set<string>();
  for (const row of rows) {
    statuses.add(row.status);
    if (row.directory) continue;
    exts.add(extensionOf(row));
    if (!DECIMAL.test(row.size)) unknownSize = true;
  }
  const cell = (texts: string[]) => Math.max(0, ...texts.map((t) => textWidth(t, fonts.cell)));
  const head = (label: string, sortable = true) => textWidth(label, fonts.head) + (sortable ? ARROW : 0);
  const ext = Math.max(head("Ext", false), cell([...exts])) + PADDING;
  const status = Math.max(head(translate("Status")), DOT + cell([...statuses].map((s) => translate(s)))) + PADDING;
  const size = Math.max(head(translate("Size")), cell([...WIDE_SIZES.map(formatBytes), ...(unknownSize ? [translate("Unknown size")] : [])])) + PADDING;
  const date = Math.max(head(translate("Modified")), cell(WIDE_DATES.map((d) => formatDateTime(d)))) + PADDING;
  const others = CHECK_COLUMN + ext + status + size + date;
  const nameMin = ICON + cell([NAME_SAMPLE + "…"]) + PADDING;
  const table = Math.max(500, width, others + nameMin);
  return { name: table - others, ext, status, size, date, table };
}

export interface ListProps extends ViewProps {
  sort: Sort;
  onSort: (c: SortColumn) => void;
  allState: CheckState;
  allDisabled: boolean;
  onSelectAll: () => void;
}

/**
 * The box's scroll position, kept by the view itself: a scroll redraws the
 * drawn rows, not the page around them.
 */
function useScrollTop(): [number, (e: React.UIEvent<HTMLDivElement>) => void] {
  const [top, setTop] = useState(0);
  return [top, (e) => setTop(e.currentTarget.scrollTop)];
}

/**
 * Keys for the drawn rows FIRST..LAST: places in a ring of RING keys (at
 * least as many as rows are ever drawn at once). A row that stays drawn
 * keeps its key and elements; a row scrolled out hands its elements to the
 * row scrolled in. After a jump past the last window the keys start again
 * in order, so the elements are filled anew where they are, not moved.
 */
function useRingKeys(first: number, last: number, ring: number): (index: number) => number {
  const held = useRef({ base: 0, first: 0, last: 0, ring: 0 });
  const h = held.current;
  if (h.ring !== ring || first >= h.last || last <= h.first) h.base = first;
  h.first = first;
  h.last = last;
  h.ring = ring;
  const base = h.base;
  return (index) => (((index - base) % ring) + ring) % ring;
}

export function ResultsList(p: ListProps) {
  const [scrollTop, onScrollTop] = useScrollTop();
  const [first, last] = listWindow(scrollTop, p.height, p.rows.length);
  const keyOf = useRingKeys(first, last, Math.ceil(p.height / LIST_ROW) + 17);
  const head = useRef<HTMLDivElement>(null);
  const arrow = (c: SortColumn) => (p.sort.column === c ? p.sort.descending ? <ArrowDown size={12} aria-hidden="true" /> : <ArrowUp size={12} aria-hidden="true" /> : null);
  const sortable = (c: SortColumn, label: string, cls = "") => (
    <th className={cls} aria-sort={p.sort.column === c ? (p.sort.descending ? "descending" : "ascending") : undefined}>
      <button type="button" className="kld-sort" onClick={() => p.onSort(c)}>
        {translate(label)}
        {arrow(c)}
      </button>
    </th>
  );
  // The fonts the cells and the headers are drawn in, read once drawn.
  const [fonts, setFonts] = useState<{ cell: string; head: string } | null>(null);
  useLayoutEffect(() => {
    const body = p.scrollRef.current;
    const label = head.current?.querySelector(".kld-sort");
    if (!body || !label) return;
    const next = { cell: getComputedStyle(body).font, head: getComputedStyle(label).font };
    setFonts((f) => (f && f.cell === next.cell && f.head === next.head ? f : next));
  }, [p.scrollRef]);
  const language = currentLanguage();
  const w = useMemo(() => columnWidths(p.rows, p.width, fonts ?? { cell: "14px sans-serif", head: "600 14px sans-serif" }), [p.rows, p.width, fonts, language]);
  const tableWidth = w.table;
  const cols = (
    <colgroup>
      <col style={{ width: CHECK_COLUMN }} />
      <col style={{ width: w.name }} />
      <col style={{ width: w.ext }} />
      <col style={{ width: w.status }} />
      <col style={{ width: w.size }} />
      <col style={{ width: w.date }} />
    </colgroup>
  );
  return (
    <div className="kld-list">
      {/* The heads scroll sideways with the rows (its own scroll bar hidden). */}
      <div
        className="kld-list-head"
        ref={head}
        onScroll={(e) => {
          const body = p.scrollRef.current;
          if (body && body.scrollLeft !== e.currentTarget.scrollLeft) body.scrollLeft = e.currentTarget.scrollLeft;
        }}
      >
        <table style={{ width: tableWidth }}>
          {cols}
          <thead>
            <tr>
              <th>
                <input
                  type="checkbox"
                  aria-label={translate("Select all matching recoverable files")}
                  checked={p.allState === "all"}
                  ref={(el) => {
                    if (el) el.indeterminate = p.allState === "some";
                  }}
                  disabled={p.allDisabled}
                  onChange={p.onSelectAll}
                />
              </th>
              {sortable("name", "Name")}
              <th>Ext</th>
              {sortable("status", "Status")}
              {sortable("size", "Size", "is-number")}
              {sortable("modified", "Modified")}
            </tr>
          </thead>
        </table>
      </div>
      <div
        className="kld-list-body"
        ref={p.scrollRef}
        onScroll={(e) => {
          if (head.current) head.current.scrollLeft = e.currentTarget.scrollLeft;
          onScrollTop(e);
        }}
      >
        <table style={{ width: tableWidth }}>
          {cols}
          <tbody>
            <tr aria-hidden="true" style={{ height: first * LIST_ROW }} />
            {p.rows.slice(first, last).map((row, i) => {
              const s = p.stateOf(row);
              const cls = [s.focused ? "focused" : "", s.highlighted ? "selected-row" : "", s.check !== "none" ? "checked-row" : ""].filter(Boolean).join(" ");
              const status = translate(row.status);
              const detail = typeof row.detail === "string" && row.detail !== "" ? ` · ${translate(row.detail)}` : "";
              const modified = formatDateTime(typeof row.modified === "string" ? row.modified : null);
              return (
                <tr key={keyOf(first + i)} className={cls} data-id={row.id} data-index={first + i} style={{ height: LIST_ROW }} onClick={(e) => p.onRowClick(row, e)} aria-selected={s.highlighted}>
                  <td>
                    <CheckBox row={row} s={s} onCheck={p.onCheck} />
                  </td>
                  <td>
                    <button type="button" className="kld-name-button" tabIndex={-1} title={row.name} onClick={(e) => { e.stopPropagation(); p.onRowClick(row, e); }}>
                      <KindIcon kind={row.kind} />
                      <span className="kld-name">{row.name}</span>
                      {s.relation ? (
                        <span className="kld-relation" role="img" title={translate(s.relation.label)} aria-label={translate(s.relation.label)}>
                          ≈
                        </span>
                      ) : null}
                    </button>
                  </td>
                  <td>{extensionOf(row)}</td>
                  <td title={`${status}${detail}`}>
                    <span className={`kld-dot ${statusDot(row.status)}`} aria-hidden="true" />
                    {status}
                  </td>
                  <td className="is-number">{row.directory ? "—" : sizeText(row)}</td>
                  <td title={modified}>{modified}</td>
                </tr>
              );
            })}
            <tr aria-hidden="true" style={{ height: (p.rows.length - last) * LIST_ROW + (tableWidth > p.width ? SCROLLBAR_ROOM : 0) }} />
          </tbody>
        </table>
      </div>
    </div>
  );
}

export interface GridProps extends ViewProps {
  thumbnails: boolean;
  size: number;
  cache: ReadonlyMap<string, CacheEntry>;
  pending: string | null;
  /** Whether thumbnails are read now: the visible tiles are told through onVisible. */
  reading: boolean;
  /** The marked tiles within 40 px of the box, in document order, and a reader of the strictly visible ones. */
  onVisible: (ids: string[], strictly: () => ReadonlySet<string>) => void;
  scopeKey: string;
  onLayout: (layout: GridLayout, s: Scaling) => void;
}

export function isThumbnailTile(row: CandidateRow, thumbnails: boolean): boolean {
  return thumbnails && row.kind === "Photos" && !row.directory && row.recoverable;
}

function TilePicture({ row, entry, pending, visible }: { row: CandidateRow; entry: CacheEntry | undefined; pending: boolean; visible: boolean }) {
  const title = entry && "error" in entry ? translate(entry.error) : entry && "image" in entry && entry.image.note !== "" ? translate(entry.image.note) : translate("Thumbnail not loaded");
  return (
    <div className="kld-tile-picture" title={title}>
      {entry && "image" in entry && visible ? (
        <img
          key={row.id}
          src={`data:${entry.image.mime};base64,${entry.image.data}`}
          alt={row.name}
          draggable={false}
          loading="lazy"
          decoding="async"
          onLoad={(e) => {
            const el = e.currentTarget;
            if (el.dataset.faded) return;
            el.dataset.faded = "1";
            const quiet = document.hidden || window.matchMedia?.("(prefers-reduced-motion: reduce)").matches || el.closest(".motion-off, .motion-quiet, .source-entrance-quiet") !== null;
            if (!quiet) el.animate?.([{ opacity: 0.55 }, { opacity: 1 }], { duration: 120, easing: "ease-out", id: "kld-decorative-thumbnail" });
          }}
        />
      ) : pending ? (
        <Loader2 size={22} className="kld-spin" aria-hidden="true" />
      ) : (
        <KindIcon kind={row.kind} size={32} />
      )}
    </div>
  );
}

function thumbStatus(entry: CacheEntry | undefined, row: CandidateRow): string {
  if (entry && "image" in entry) return translate(entry.image.truncated ? "Embedded JPEG" : "Preview available");
  if (entry && "error" in entry) return translate("No thumbnail");
  if (entry && "deferred" in entry) return translate("Not cached");
  return translate(row.status);
}

const NONE: ReadonlySet<string> = new Set();

export function ResultsGrid(p: GridProps) {
  const [scrollTop, onScrollTop] = useScrollTop();
  const [visibleIds, setVisibleIds] = useState(NONE);
  const layout = gridLayout(p.rows.length, p.width, p.thumbnails, p.size);
  const sc = scaling(layout.total, p.height);
  const top = logicalTop(sc, scrollTop);
  const [first, last] = gridWindow(layout, top, p.height);
  const keyOf = useRingKeys(first, last, Math.ceil(p.height / (layout.cellHeight + 6)) + 6);
  const prev = useRef<{ layout: GridLayout; scaling: Scaling; scrollTop: number; rows: readonly CandidateRow[]; scope: string } | null>(null);

  // Keep the first item seen in place when rows or the layout change in the
  // same scope; the ids are listed only then, not on every scroll.
  useLayoutEffect(() => {
    const el = p.scrollRef.current;
    const old = prev.current;
    if (el && old && old.scope === p.scopeKey && (old.layout.columns !== layout.columns || old.rows.length !== p.rows.length || old.layout.total !== layout.total)) {
      const index = new Map(p.rows.map((r, i) => [r.id, i]));
      const next = keptScrollTop({ ...old, ids: old.rows.map((r) => r.id) }, { layout, scaling: sc, index });
      if (next !== null) el.scrollTop = next;
    }
    prev.current = { layout, scaling: sc, scrollTop: el?.scrollTop ?? 0, rows: p.rows, scope: p.scopeKey };
  });
  useLayoutEffect(() => p.onLayout(layout, sc));

  // The visible tiles, again whenever the drawn ones may change: the rows,
  // the scroll and the grid's size.
  const { reading, onVisible, scrollRef } = p;
  useLayoutEffect(() => {
    const root = scrollRef.current;
    if (!reading || !root) {
      setVisibleIds((v) => (v.size === 0 ? v : NONE));
      onVisible([], () => NONE);
      return;
    }
    const box = () => root.getBoundingClientRect();
    const marked = () => [...root.querySelectorAll<HTMLElement>("[data-thumbnail-id]")];
    const overlap = (el: HTMLElement, margin: number) => {
      const r = box();
      const b = el.getBoundingClientRect();
      return b.bottom > r.top - margin && b.top < r.bottom + margin && b.right > r.left && b.left < r.right;
    };
    const strictly = () => new Set(marked().filter((el) => overlap(el, 0)).map((el) => el.dataset.thumbnailId!));
    // The observer says when tiles cross the box's margin; the tiles' own
    // boxes then decide which are visible.
    const publish = () => {
      const order = marked().filter((el) => overlap(el, 40)).map((el) => el.dataset.thumbnailId!);
      setVisibleIds(new Set(order));
      onVisible(order, strictly);
    };
    publish();
    const io = new IntersectionObserver(publish, { root, rootMargin: "40px 0px", threshold: 0.02 });
    for (const el of marked()) io.observe(el);
    return () => io.disconnect();
  }, [p.rows, reading, onVisible, scrollRef, scrollTop, p.width, p.height, p.size, p.thumbnails]);

  const out: React.ReactNode[] = [];
  for (let r = first; r < last; r++) {
    const y = rowTop(r, layout.cellHeight) + scrollTop - top;
    const items = p.rows.slice(r * layout.columns, (r + 1) * layout.columns);
    out.push(
      <div key={keyOf(r)} role="row" aria-rowindex={r + 1} className="kld-grid-row" style={{ position: "absolute", top: y, left: 7, right: 7, height: layout.cellHeight, display: "flex", gap: 6 }}>
        {items.map((row, column) => {
          const s = p.stateOf(row);
          const marked = isThumbnailTile(row, p.thumbnails);
          const entry = p.cache.get(row.id);
          const cls = ["file-tile", s.focused ? "focused" : "", s.highlighted ? "selected-tile" : "", s.check !== "none" ? "checked-tile" : ""].filter(Boolean).join(" ");
          const photo = row.photo as { date_taken?: unknown; date_offset?: unknown; date_source?: unknown } | null | undefined;
          const day = row.kind === "Photos" ? takenDay(photo?.date_taken) : null;
          return (
            <div
              key={column}
              role="gridcell"
              className={cls}
              data-id={row.id}
              data-thumbnail-id={marked ? row.id : undefined}
              style={{ width: layout.cellWidth, height: layout.cellHeight }}
              onClick={(e) => p.onRowClick(row, e)}
              aria-selected={s.highlighted}
            >
              <CheckBox row={row} s={s} onCheck={p.onCheck} />
              {marked ? <TilePicture row={row} entry={entry} pending={p.pending === row.id} visible={visibleIds.has(row.id)} /> : <div className="kld-tile-picture"><KindIcon kind={row.kind} size={32} /></div>}
              <button type="button" className="kld-name-button" tabIndex={-1} title={row.name} onClick={(e) => { e.stopPropagation(); p.onRowClick(row, e); }}>
                <span className="kld-name">{row.name}</span>
              </button>
              <span className="kld-tile-size">{sizeText(row)}</span>
              {s.raw !== undefined ? <span className={`kld-tile-raw${s.raw === "RAW Decodable" ? " valid" : ""}`}>{translate(s.raw)}</span> : null}
              {marked ? <span className="kld-tile-status">{thumbStatus(entry, row)}</span> : null}
              {row.kind === "Photos" && !row.directory ? (
                <span className="kld-tile-date" title={typeof photo?.date_source === "string" ? photo.date_source : translate("EXIF date not recovered")}>
                  {day !== null ? `${(photo!.date_taken as string).replace("T", " ")}${typeof photo?.date_offset === "string" && photo.date_offset !== "" ? ` ${photo.date_offset}` : ""}` : translate("Date taken —")}
                </span>
              ) : null}
              {s.relation ? <span title={translate(s.relation.label)}>{translate(s.relation.embeddedIn ? "Possible embedded" : "Possible duplicate")}</span> : null}
            </div>
          );
        })}
      </div>,
    );
  }
  return (
    <div className="kld-grid-body" role="grid" aria-label={translate("Results")} aria-multiselectable="true" aria-rowcount={layout.rows} ref={p.scrollRef} onScroll={onScrollTop} style={{ ["--virtual-picture-height" as string]: `${layout.pictureHeight}px` }}>
      <div style={{ position: "relative", height: sc.box }}>{out}</div>
    </div>
  );
}
