// The results list (paged, virtualised rows) and the photo grid (virtualised
// layout rows with scroll scaling), and their shared cells.
import { memo, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Archive, ArrowDown, ArrowUp, File, FileText, Film, Folder, Grid3x3, Image, Loader2, Music } from "lucide-react";
import { currentLanguage, formatBytes, formatDateTime, translate } from "../../i18n/translate";
import type { CandidateRow } from "../../records";
import type { PageTexts } from "./derive";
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

/** The rows a view draws from: the current page of the sorted rows, each made as a record when drawn. */
export interface ShownRows {
  readonly length: number;
  row(k: number): CandidateRow;
  /** The id of row K, without making its record. */
  id(k: number): string;
}

export interface ViewProps {
  rows: ShownRows;
  stateOf: (row: CandidateRow) => RowState;
  onCheck: (row: CandidateRow, e: React.MouseEvent) => void;
  onRowClick: (row: CandidateRow, e: React.MouseEvent) => void;
  scrollRef: React.RefObject<HTMLDivElement | null>;
  width: number;
  height: number;
}

/** The handlers of the drawn rows, the same object on every drawing so rows left as they were are not drawn again. */
interface RowHandlers {
  check(row: CandidateRow, e: React.MouseEvent): void;
  click(row: CandidateRow, e: React.MouseEvent): void;
}

function useRowHandlers(p: Pick<ViewProps, "onCheck" | "onRowClick">): RowHandlers {
  const latest = useRef(p);
  latest.current = p;
  const [handlers] = useState<RowHandlers>(() => ({ check: (row, e) => latest.current.onCheck(row, e), click: (row, e) => latest.current.onRowClick(row, e) }));
  return handlers;
}

function CheckBox({ row, check, checkable, on }: { row: CandidateRow; check: CheckState; checkable: boolean; on: RowHandlers }) {
  const box = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => {
    if (box.current) box.current.indeterminate = check === "some";
  }, [check]);
  return (
    <input
      ref={box}
      type="checkbox"
      aria-label={translate("Select {name}", { name: row.name })}
      title={translate("Click to check or uncheck; Ctrl / Shift only highlights")}
      disabled={!checkable}
      checked={check === "all"}
      onClick={(e) => {
        e.stopPropagation();
        if (e.shiftKey || e.ctrlKey || e.metaKey) e.preventDefault();
        on.check(row, e);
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

/** The column widths for the page's rows (the texts they must fit) in the list's own fonts, within `width`. */
export function columnWidths(page: PageTexts, width: number, fonts: { cell: string; head: string }): ColumnWidths {
  const { unknownSize } = page;
  const statuses = page.statuses;
  const cell = (texts: string[]) => Math.max(0, ...texts.map((t) => textWidth(t, fonts.cell)));
  const head = (label: string, sortable = true) => textWidth(label, fonts.head) + (sortable ? ARROW : 0);
  // Every distinct extension is measured: the widest in pixels is not the
  // one with the most letters ("wav" is wider than "jpeg").
  const ext = Math.max(head("Ext", false), cell([...page.extensions, "-"])) + PADDING;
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
  /** The texts the page's columns must fit. */
  texts: PageTexts;
}

/**
 * The box's scroll position, kept by the view itself: a scroll redraws the
 * drawn rows, not the page around them.
 */
function useScrollTop(): [number, (top: number) => void] {
  const [top, setTop] = useState(0);
  return [top, setTop];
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

/** The row's name as a button: a click opens the row as a click on the row would. */
function NameButton({ row, on, children }: { row: CandidateRow; on: RowHandlers; children: React.ReactNode }) {
  return (
    <button
      type="button"
      className="kld-name-button"
      tabIndex={-1}
      title={row.name}
      onClick={(e) => {
        e.stopPropagation();
        on.click(row, e);
      }}
    >
      {children}
    </button>
  );
}

interface ListRowProps {
  row: CandidateRow;
  index: number;
  check: CheckState;
  checkable: boolean;
  highlighted: boolean;
  focused: boolean;
  relation: Relation | undefined;
  on: RowHandlers;
  language: string;
}

// One list row, drawn again only when what it shows changed.
const ListRow = memo(function ListRow({ row, index, check, checkable, highlighted, focused, relation, on }: ListRowProps) {
  const cls = [focused ? "focused" : "", highlighted ? "selected-row" : "", check !== "none" ? "checked-row" : ""].filter(Boolean).join(" ");
  const status = translate(row.status);
  const detail = typeof row.detail === "string" && row.detail !== "" ? ` · ${translate(row.detail)}` : "";
  const modified = formatDateTime(typeof row.modified === "string" ? row.modified : null);
  return (
    <tr className={cls} data-id={row.id} data-index={index} onClick={(e) => on.click(row, e)} aria-selected={highlighted}>
      <td>
        <CheckBox row={row} check={check} checkable={checkable} on={on} />
      </td>
      <td>
        <NameButton row={row} on={on}>
          <KindIcon kind={row.kind} />
          <span className="kld-name">{row.name}</span>
          {relation ? (
            <span className="kld-relation" role="img" title={translate(relation.label)} aria-label={translate(relation.label)}>
              ≈
            </span>
          ) : null}
        </NameButton>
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
});

export function ResultsList(p: ListProps) {
  const [scrollTop, setScrollTop] = useScrollTop();
  const [first, last] = listWindow(scrollTop, p.height, p.rows.length);
  const keyOf = useRingKeys(first, last, Math.ceil(p.height / LIST_ROW) + 17);
  const on = useRowHandlers(p);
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
  const w = useMemo(() => columnWidths(p.texts, p.width, fonts ?? { cell: "14px sans-serif", head: "600 14px sans-serif" }), [p.texts, p.width, fonts, language]);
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
  const drawn: React.ReactNode[] = [];
  for (let k = first; k < last; k++) {
    const row = p.rows.row(k);
    const s = p.stateOf(row);
    drawn.push(<ListRow key={keyOf(k)} row={row} index={k} check={s.check} checkable={s.checkable} highlighted={s.highlighted} focused={s.focused} relation={s.relation} on={on} language={language} />);
  }
  return (
    <div className="kld-list">
      {/* The heads scroll sideways with the rows (its own scroll bar hidden). */}
      <div
        className="kld-list-head"
        ref={head}
        onScroll={(e) => {
          const body = p.scrollRef.current;
          const left = e.currentTarget.scrollLeft;
          if (body && body.scrollLeft !== left) body.scrollLeft = left;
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
          // Positions read, then written: the scroll's own layout is not asked for again.
          const { scrollLeft, scrollTop: top } = e.currentTarget;
          if (head.current && head.current.scrollLeft !== scrollLeft) head.current.scrollLeft = scrollLeft;
          setScrollTop(top);
        }}
      >
        {/* Rows of a fixed height over the whole page's height, the drawn ones moved into place as one block. */}
        <div className="kld-list-rows" style={{ width: tableWidth, height: p.rows.length * LIST_ROW + (tableWidth > p.width ? SCROLLBAR_ROOM : 0) }}>
          <table style={{ width: tableWidth, transform: `translateY(${first * LIST_ROW}px)` }}>
            {cols}
            <tbody>{drawn}</tbody>
          </table>
        </div>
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

interface TileProps {
  row: CandidateRow;
  width: number;
  height: number;
  thumbnails: boolean;
  entry: CacheEntry | undefined;
  pending: boolean;
  visible: boolean;
  check: CheckState;
  checkable: boolean;
  highlighted: boolean;
  focused: boolean;
  relation: Relation | undefined;
  raw: RawState | undefined;
  on: RowHandlers;
  language: string;
}

// One tile, drawn again only when what it shows changed.
const Tile = memo(function Tile(t: TileProps) {
  const { row } = t;
  const marked = isThumbnailTile(row, t.thumbnails);
  const cls = ["file-tile", t.focused ? "focused" : "", t.highlighted ? "selected-tile" : "", t.check !== "none" ? "checked-tile" : ""].filter(Boolean).join(" ");
  const photo = row.photo as { date_taken?: unknown; date_offset?: unknown; date_source?: unknown } | null | undefined;
  const day = row.kind === "Photos" ? takenDay(photo?.date_taken) : null;
  return (
    <div role="gridcell" className={cls} data-id={row.id} data-thumbnail-id={marked ? row.id : undefined} style={{ width: t.width, height: t.height }} onClick={(e) => t.on.click(row, e)} aria-selected={t.highlighted}>
      <CheckBox row={row} check={t.check} checkable={t.checkable} on={t.on} />
      {marked ? (
        <TilePicture row={row} entry={t.entry} pending={t.pending} visible={t.visible} />
      ) : (
        <div className="kld-tile-picture">
          <KindIcon kind={row.kind} size={32} />
        </div>
      )}
      <NameButton row={row} on={t.on}>
        <span className="kld-name">{row.name}</span>
      </NameButton>
      <span className="kld-tile-size">{sizeText(row)}</span>
      {t.raw !== undefined ? <span className={`kld-tile-raw${t.raw === "RAW Decodable" ? " valid" : ""}`}>{translate(t.raw)}</span> : null}
      {marked ? <span className="kld-tile-status">{thumbStatus(t.entry, row)}</span> : null}
      {row.kind === "Photos" && !row.directory ? (
        <span className="kld-tile-date" title={typeof photo?.date_source === "string" ? photo.date_source : translate("EXIF date not recovered")}>
          {day !== null ? `${(photo!.date_taken as string).replace("T", " ")}${typeof photo?.date_offset === "string" && photo.date_offset !== "" ? ` ${photo.date_offset}` : ""}` : translate("Date taken —")}
        </span>
      ) : null}
      {t.relation ? <span title={translate(t.relation.label)}>{translate(t.relation.embeddedIn ? "Possible embedded" : "Possible duplicate")}</span> : null}
    </div>
  );
});

const NONE: ReadonlySet<string> = new Set();
const sameSet = (a: ReadonlySet<string>, b: readonly string[]) => a.size === b.length && b.every((id) => a.has(id));

export function ResultsGrid(p: GridProps) {
  const [scrollTop, setScrollTop] = useScrollTop();
  const [visibleIds, setVisibleIds] = useState(NONE);
  const layout = gridLayout(p.rows.length, p.width, p.thumbnails, p.size);
  const sc = scaling(layout.total, p.height);
  const top = logicalTop(sc, scrollTop);
  const [first, last] = gridWindow(layout, top, p.height);
  const keyOf = useRingKeys(first, last, Math.ceil(p.height / (layout.cellHeight + 6)) + 6);
  const on = useRowHandlers(p);
  const language = currentLanguage();
  const prev = useRef<{ layout: GridLayout; scaling: Scaling; scrollTop: number; rows: ShownRows; scope: string } | null>(null);

  // Keep the first item seen in place when rows or the layout change in the
  // same scope; the ids are read only then, not on every scroll.
  useLayoutEffect(() => {
    const el = p.scrollRef.current;
    const old = prev.current;
    if (el && old && old.scope === p.scopeKey && (old.layout.columns !== layout.columns || old.rows.length !== p.rows.length || old.layout.total !== layout.total)) {
      const rows = p.rows;
      let asked = -1;
      const ids = {
        length: old.rows.length,
        at: (k: number) => {
          asked = k;
          return old.rows.id(k);
        },
      };
      // The item is most often where it was (rows added at the end, other columns): looked for there first.
      const index = {
        get(id: string) {
          if (asked >= 0 && asked < rows.length && rows.id(asked) === id) return asked;
          for (let k = 0; k < rows.length; k++) if (rows.id(k) === id) return k;
          return undefined;
        },
      };
      const next = keptScrollTop({ ...old, ids }, { layout, scaling: sc, index });
      if (next !== null) {
        el.scrollTop = next;
        setScrollTop(next);
      }
    }
    prev.current = { layout, scaling: sc, scrollTop, rows: p.rows, scope: p.scopeKey };
  });
  useLayoutEffect(() => p.onLayout(layout, sc));

  // The marked tiles drawn, and which of them lie within 40 px of the box
  // (or in it): by the layout, not read back from the page.
  const marked: { id: string; top: number }[] = [];
  for (let r = first; r < last; r++) {
    const y = rowTop(r, layout.cellHeight) - top;
    for (let k = r * layout.columns; k < Math.min(p.rows.length, (r + 1) * layout.columns); k++) {
      const row = p.rows.row(k);
      if (isThumbnailTile(row, p.thumbnails)) marked.push({ id: row.id, top: y });
    }
  }
  const cellHeight = layout.cellHeight;
  const height = p.height;
  const near = marked.filter((m) => m.top + cellHeight > -40 && m.top < height + 40).map((m) => m.id);
  const nearKey = near.join("\n");
  const strictKey = marked
    .filter((m) => m.top + cellHeight > 0 && m.top < height)
    .map((m) => m.id)
    .join("\n");
  const { reading, onVisible } = p;
  useLayoutEffect(() => {
    if (!reading) {
      setVisibleIds((v) => (v.size === 0 ? v : NONE));
      onVisible([], () => NONE);
      return;
    }
    const ids = nearKey === "" ? [] : nearKey.split("\n");
    const strict = new Set(strictKey === "" ? [] : strictKey.split("\n"));
    setVisibleIds((v) => (sameSet(v, ids) ? v : new Set(ids)));
    onVisible(ids, () => strict);
  }, [reading, onVisible, nearKey, strictKey]);

  const out: React.ReactNode[] = [];
  for (let r = first; r < last; r++) {
    const y = rowTop(r, layout.cellHeight) + scrollTop - top;
    const tiles: React.ReactNode[] = [];
    for (let k = r * layout.columns, column = 0; k < Math.min(p.rows.length, (r + 1) * layout.columns); k++, column++) {
      const row = p.rows.row(k);
      const s = p.stateOf(row);
      tiles.push(
        <Tile
          key={column}
          row={row}
          width={layout.cellWidth}
          height={layout.cellHeight}
          thumbnails={p.thumbnails}
          entry={p.cache.get(row.id)}
          pending={p.pending === row.id}
          visible={visibleIds.has(row.id)}
          check={s.check}
          checkable={s.checkable}
          highlighted={s.highlighted}
          focused={s.focused}
          relation={s.relation}
          raw={s.raw}
          on={on}
          language={language}
        />,
      );
    }
    out.push(
      <div key={keyOf(r)} role="row" aria-rowindex={r + 1} className="kld-grid-row" style={{ height: layout.cellHeight, transform: `translateY(${y}px)` }}>
        {tiles}
      </div>,
    );
  }
  return (
    <div
      className="kld-grid-body"
      role="grid"
      aria-label={translate("Results")}
      aria-multiselectable="true"
      aria-rowcount={layout.rows}
      ref={p.scrollRef}
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
      style={{ ["--virtual-picture-height" as string]: `${layout.pictureHeight}px` }}
    >
      <div className="kld-grid-rows" style={{ height: sc.box }}>
        {out}
      </div>
    </div>
  );
}
