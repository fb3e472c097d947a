// Geometry of the virtualised tree, list and grid.
export const TREE_ROW = 28;
export const LIST_ROW = 30;
export const PAGE_ROWS = 100_000;
export const MAX_SCROLL = 8_000_000;

export function treeWindow(scrollTop: number, height: number, count: number): [number, number] {
  return [Math.max(0, Math.floor(scrollTop / TREE_ROW) - 6), Math.min(count, Math.ceil((scrollTop + height) / TREE_ROW) + 6)];
}

export function listWindow(scrollTop: number, height: number, count: number): [number, number] {
  return [Math.max(0, Math.floor(scrollTop / LIST_ROW) - 8), Math.min(count, Math.ceil((scrollTop + height) / LIST_ROW) + 8)];
}

export function pageCount(rows: number): number {
  return Math.max(1, Math.ceil(rows / PAGE_ROWS));
}

export function pageSlice<T>(rows: readonly T[], page: number): readonly T[] {
  return rows.slice(page * PAGE_ROWS, (page + 1) * PAGE_ROWS);
}

export interface GridLayout {
  columns: number;
  cellWidth: number;
  pictureHeight: number;
  cellHeight: number;
  rows: number;
  total: number;
}

export function minCellWidth(thumbnails: boolean, size: number): number {
  if (!thumbnails) return 103;
  return size === 160 ? 110 : size === 512 ? 220 : 152;
}

export function gridLayout(items: number, width: number, thumbnails: boolean, size: number): GridLayout {
  const m = minCellWidth(thumbnails, size);
  const d = Math.max(1, width - 14);
  const columns = Math.max(1, Math.floor((d + 6) / (m + 6)));
  const cellWidth = (d - (columns - 1) * 6) / columns;
  const pictureHeight = thumbnails ? Math.max(32, Math.round((cellWidth - 14) * 0.75)) : 30;
  const cellHeight = pictureHeight + (thumbnails ? 100 : 104);
  const rows = Math.ceil(items / columns);
  const total = items === 0 ? 0 : rowTop(rows - 1, cellHeight) + cellHeight + 7;
  return { columns, cellWidth, pictureHeight, cellHeight, rows, total };
}

export const rowTop = (row: number, cellHeight: number) => 7 + row * (cellHeight + 6);

export interface Scaling {
  box: number;
  logicalRange: number;
  physicalRange: number;
  ratio: number;
}

export function scaling(total: number, visible: number): Scaling {
  const box = Math.min(total, MAX_SCROLL);
  const logicalRange = Math.max(0, total - visible);
  const physicalRange = Math.max(0, box - visible);
  return { box, logicalRange, physicalRange, ratio: physicalRange === 0 ? 1 : logicalRange / physicalRange };
}

export const logicalTop = (s: Scaling, scrollTop: number) => Math.min(s.logicalRange, Math.max(0, scrollTop * s.ratio));

/** The first layout row whose bottom lies below y. */
function rowBelow(layout: GridLayout, y: number): number {
  const pitch = layout.cellHeight + 6;
  // bottom of row r = 7 + r * pitch + cellHeight > y
  const r = Math.floor((y - 7 - layout.cellHeight) / pitch) + 1;
  return Math.min(layout.rows, Math.max(0, r));
}

export function gridWindow(layout: GridLayout, top: number, visible: number): [number, number] {
  const first = Math.max(0, rowBelow(layout, top) - 2);
  const last = Math.min(layout.rows, rowBelow(layout, top + visible) + 3);
  return [first, last];
}

/** The scrollTop that keeps the item first seen at the old top in place, or null to leave it. */
export function keptScrollTop(
  old: { layout: GridLayout; scaling: Scaling; scrollTop: number; ids: { readonly length: number; at(k: number): string | undefined } },
  next: { layout: GridLayout; scaling: Scaling; index: { get(id: string): number | undefined } },
): number | null {
  const top = logicalTop(old.scaling, old.scrollTop);
  if (top <= 0 || old.ids.length === 0) return null;
  const row = rowBelow(old.layout, top);
  const id = old.ids.at(Math.min(old.ids.length - 1, row * old.layout.columns))!;
  const at = next.index.get(id);
  if (at === undefined) return null;
  const offset = Math.min(old.layout.cellHeight, Math.max(-7, top - rowTop(row, old.layout.cellHeight)));
  const newTop = rowTop(Math.floor(at / next.layout.columns), next.layout.cellHeight) + offset;
  const s = Math.min(next.scaling.physicalRange, Math.max(0, newTop / next.scaling.ratio));
  return Math.abs(s - old.scrollTop) > 1 ? s : null;
}
