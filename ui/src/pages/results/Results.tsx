// The Results page of one session: header, folder pane, browse controls,
// list or grid with its footer, and the preview pane's place.
import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "react";
import { Camera, ChevronDown, Grid2x2, List, PanelLeftOpen, PanelRightOpen, Search, X } from "lucide-react";
import { hasBridge, windowOp } from "../../bridge";
import * as cmd from "../../commands";
import { errorText } from "../../errors";
import { currentLanguage, formatCount, translate, translateBackendMessage } from "../../i18n/translate";
import { useLanguage } from "../../i18n/useLanguage";
import type { CandidateRow } from "../../records";
import type { ResultsPageProps } from "./props";
import { activeFilterCount, defaultFilter, defaultSort, nextSort, type ResultFilter, type Sort, type SortColumn } from "./filter";
import { FilterForm } from "./FilterForm";
import { FolderPane } from "./FolderPane";
import { LIST_ROW, PAGE_ROWS, gridLayout, pageCount, rowTop, scaling, type GridLayout, type Scaling } from "./geometry";
import { clampPaneWidth, isScanActive, paneDelta } from "./header";
import type { RawEntry } from "./preview/checks/model";
import { PreviewPane } from "./preview/PreviewPane";
import { useResultsRecovery } from "./recovery/ResultsRecovery";
import { ScanHeader } from "./ScanHeader";
import { clickHighlight, edgeScroll, menuPosition, type Highlight } from "./selection";
import { ThumbnailLoader, type LoaderInputs } from "./thumbnails";
import { Deriver, deriveNow, type DeriveInput } from "./derive";
import { checkState, checkables, rowOf, toggleIds, viewCheckables, type CheckState, type FolderScope } from "./tree";
import { ResultsGrid, ResultsList, type RowState, type ShownRows } from "./views";
import { emptyRowList } from "../../sync/rowStore";
import "./results.css";

const collators = new Map<string, Intl.Collator>();
const NO_TEXTS = { statuses: [], extensions: [], longestExt: "", unknownSize: false };
function collatorFor(lang: string): Intl.Collator {
  let c = collators.get(lang);
  if (!c) collators.set(lang, (c = new Intl.Collator(lang)));
  return c;
}

/** Runs one page operation at a time, holding and draining thumbnail reads first; settles when the work has ended or was refused. */
export interface OperationSlot {
  /** False when the slot refuses the work. */
  run(kind: string, work: () => Promise<void>, opts?: { pause?: boolean; sink?: (text: string) => void }): boolean;
}

function Resizer({ label, pane, width, onWidth, measure }: { label: string; pane: "folders" | "preview"; width: number; onWidth: (w: number) => void; measure: () => number | null }) {
  const start = useRef<{ x: number; w: number } | null>(null);
  const rtl = () => document.documentElement.dir === "rtl";
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label={translate(label)}
      aria-valuenow={width}
      tabIndex={0}
      className="kld-resizer"
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.currentTarget.setPointerCapture(e.pointerId);
        start.current = { x: e.clientX, w: measure() ?? width };
      }}
      onPointerMove={(e) => {
        if (!start.current) return;
        onWidth(clampPaneWidth(pane, start.current.w + paneDelta(pane, e.clientX - start.current.x, rtl())));
      }}
      onPointerUp={() => (start.current = null)}
      onPointerCancel={() => (start.current = null)}
      onLostPointerCapture={() => (start.current = null)}
      onKeyDown={(e) => {
        if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
        e.preventDefault();
        onWidth(clampPaneWidth(pane, (measure() ?? width) + paneDelta(pane, e.key === "ArrowRight" ? 16 : -16, rtl())));
      }}
    />
  );
}

export function Results(p: ResultsPageProps) {
  const lang = useLanguage();
  const { scan, all } = p;
  const inShell = hasBridge();
  const [scope, setScope] = useState<FolderScope>({ key: null, subfolders: false });
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<ResultFilter>(defaultFilter);
  const [sort, setSort] = useState<Sort>(defaultSort);
  const [view, setView] = useState<"list" | "grid">("list");
  const [page, setPage] = useState(0);
  const [checked, setChecked] = useState<Set<string>>(() => new Set());
  const [highlight, setHighlight] = useState<Highlight>({ ids: new Set(), anchor: null });
  const [focused, setFocused] = useState<string | null>(null);
  const [foldersOpen, setFoldersOpen] = useState(true);
  const [previewOpen, setPreviewOpen] = useState(() => window.innerWidth >= 1200);
  const [folderWidth, setFolderWidth] = useState(320);
  const [previewWidth, setPreviewWidth] = useState<number | null>(null);
  const [operation, setOperation] = useState<string | null>(null);
  const [filterOpen, setFilterOpen] = useState(false);
  // The RAW validation results of the session: the status filter and the grid read them.
  const raw = useState<ReadonlyMap<string, RawEntry>>(() => new Map());
  const rawResults = raw[0];
  const rawStates = useMemo(() => new Map([...rawResults].map(([id, e]) => [id, e.decode.status])), [rawResults]);
  const [previewTabRequest, setPreviewTabRequest] = useState(0);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [area, setArea] = useState({ width: 600, height: 450 });
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const areaRef = useRef<HTMLDivElement>(null);
  const filterToggle = useRef<HTMLButtonElement>(null);
  const browseRef = useRef<HTMLDivElement>(null);
  const folderPaneRef = useRef<HTMLDivElement>(null);
  const previewRef = useRef<HTMLDivElement>(null);
  const operationRef = useRef<string | null>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);

  // Derived per change of the list, the folder, the filter or the sort, in
  // tasks that give way to input: until a derivation is complete the last
  // one is shown (and the list says it is busy).
  const [deriver] = useState(() => new Deriver(redraw));
  useEffect(() => {
    deriver.resume();
    return () => deriver.stop();
  }, [deriver]);
  const collator = collatorFor(lang || currentLanguage());
  const compare = useCallback((a: string, b: string) => collator.compare(a, b), [collator]);
  const foldersFirst = scope.key !== null && !scope.subfolders;
  const input: DeriveInput = {
    all,
    scope,
    filter: { filter, search, rawStates },
    sort,
    ctx: { foldersFirst, statusCollator: collator, translateStatus: (s) => translate(s) },
    lang,
    page: view === "list" ? page : null,
    extensions: filterOpen,
  };
  const [empty0] = useState(() => deriveNow({ ...input, all: emptyRowList() }));
  const requested = deriver.request(input);
  const derived = requested.derived ?? empty0;
  const deriving = requested.busy;
  const { tree, relations, sizes } = derived;
  const check = useMemo(() => checkables(tree), [tree]);
  const sorted = derived.sorted;
  const pages = view === "list" ? pageCount(sorted.length) : 1;
  const shownRefs = useMemo(() => (view === "list" ? sorted.subarray(page * PAGE_ROWS, (page + 1) * PAGE_ROWS) : sorted), [sorted, page, view]);
  const viewRows = derived.view;
  const shown = useMemo<ShownRows>(
    () => ({ length: shownRefs.length, row: (k) => rowOf(viewRows, shownRefs[k]), id: (k) => (shownRefs[k] >= 0 ? viewRows.list.store.id(shownRefs[k]) : viewRows.inferred.id(-shownRefs[k] - 1)) }),
    [shownRefs, viewRows],
  );
  // Read on a click or a key only, not on every change of the rows.
  const pageIds = useMemo(() => {
    let ids: string[] | null = null;
    return () => (ids ??= Array.from({ length: shown.length }, (_, k) => shown.id(k)));
  }, [shown]);
  const extensions = derived.extensions ?? [];
  const loadedBytes = sizes.bytes;

  const active = isScanActive(scan.state);
  const operationRunning = scan.recovering || operation !== null;
  const pageBusy = active || operationRunning || scan.source_blocked || scan.cache_busy || all.length < scan.found;
  const readsSuspended = p.suspendReads || operationRunning || scan.cache_busy;
  const scopeId = `${scan.session}|${page}|${scope.key}|${scope.subfolders}|${search}|${JSON.stringify(filter)}|${sort.column}|${sort.descending}|${view}`;

  // Thumbnail loader: one per page, fed on every redraw.
  const phaseOpening = scan.phase === "opening";
  const readCounter = useRef({ n: 1, key: `${phaseOpening}|${scan.operation}` });
  const key = `${phaseOpening}|${scan.operation}`;
  if (key !== readCounter.current.key) {
    readCounter.current.key = key;
    if (phaseOpening || scan.operation !== "") readCounter.current.n += 1;
  }
  const inputs: LoaderInputs = {
    enabled: p.visible && view === "grid" && p.gallery.enabled,
    priority: readsSuspended,
    inShell,
    scan,
    settings: p.gallery,
    epoch: p.galleryEpoch * 1_000_000 + readCounter.current.n,
  };
  const loaderRef = useRef<ThumbnailLoader | null>(null);
  if (loaderRef.current === null)
    loaderRef.current = new ThumbnailLoader(
      {
        thumbnail: (session, id, pixels, policy, cacheMb, request) => cmd.thumbnailCandidate(session, id, pixels, policy, cacheMb, request, true),
        cancel: (session, request) => cmd.cancelThumbnail(session, request),
      },
      { set: (fn, ms) => window.setTimeout(fn, ms), clear: (h) => window.clearTimeout(h as number) },
      inputs,
      redraw,
    );
  const loader = loaderRef.current;
  useEffect(() => () => loader.destroy(), [loader]);
  // The grid tells the loader its visible tiles; without it none are.
  const onVisible = useCallback((ids: string[], strictly: () => ReadonlySet<string>) => loader.setVisible(ids, strictly), [loader]);
  useLayoutEffect(() => {
    if (!inputs.enabled) loader.setVisible([], () => new Set());
  }, [inputs.enabled, loader]);

  const slot = useMemo<OperationSlot>(
    () => ({
      run(kind, work, opts) {
        const s = latest.current;
        if (operationRef.current !== null || s.scan.recovering || s.scan.cache_busy || s.scan.source_blocked || previewLoadingRef.current) return false;
        if (isScanActive(s.scan.state) && !(opts?.pause && s.scan.state === "paused")) return false;
        operationRef.current = kind;
        setOperation(kind);
        const release = loader.hold();
        s.onOperationChange(true);
        const sink = opts?.sink ?? s.notify;
        void (async () => {
          try {
            await loader.drain();
            await work();
          } catch (e) {
            sink(errorText(e));
          } finally {
            release();
            operationRef.current = null;
            setOperation(null);
            latest.current.onOperationChange(false);
          }
        })();
        return true;
      },
    }),
    [loader],
  );
  const latest = useRef(p);
  latest.current = p;
  const previewLoadingRef = useRef(false);

  // A change of the view's scope clears the highlight and the menu, and scrolls up.
  const lastScope = useRef(scopeId);
  useLayoutEffect(() => {
    if (lastScope.current === scopeId) return;
    lastScope.current = scopeId;
    setHighlight({ ids: new Set(), anchor: null });
    setMenu(null);
    if (scrollRef.current) scrollRef.current.scrollTop = 0;
  }, [scopeId]);

  // The list area's size.
  useLayoutEffect(() => {
    const el = areaRef.current;
    if (!el || !p.visible) return;
    const ro = new ResizeObserver(() => setArea({ width: el.clientWidth, height: el.clientHeight }));
    ro.observe(el);
    return () => ro.disconnect();
  }, [p.visible, view]);

  // Closing the filter form: outside press, Escape, window blur.
  useEffect(() => {
    if (!filterOpen) return;
    const onDown = (e: PointerEvent) => {
      const t = e.target as Element;
      if (browseRef.current?.contains(t) || t.closest?.("[role=listbox]")) return;
      setFilterOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) {
        setFilterOpen(false);
        filterToggle.current?.focus();
      }
    };
    const onBlur = () => setFilterOpen(false);
    document.addEventListener("pointerdown", onDown, true);
    window.addEventListener("keydown", onKey);
    window.addEventListener("blur", onBlur);
    return () => {
      document.removeEventListener("pointerdown", onDown, true);
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("blur", onBlur);
    };
  }, [filterOpen]);

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    window.addEventListener("resize", close);
    return () => window.removeEventListener("resize", close);
  }, [menu]);
  useEffect(() => {
    if (!p.visible || readsSuspended) setMenu(null);
  }, [p.visible, readsSuspended]);

  const chooseFolder = (key: string | null) => {
    if (key === scope.key) return;
    setScope({ key, subfolders: false });
    setSearch("");
    setFilter(defaultFilter());
    setFocused(null);
    setHighlight({ ids: new Set(), anchor: null });
    setMenu(null);
    setFilterOpen(false);
    setPage(0);
  };
  const resetPage = () => setPage(0);

  // Computed per change of their inputs, not per drawn frame: a scroll redraws the page.
  const focusedRow = useMemo(() => {
    if (focused === null) return null;
    const at = all.indexOf(focused);
    return at >= 0 && at < derived.shown.length && derived.shown[at] === 1 ? all.at(at) : null;
  }, [all, focused, derived.shown]);
  const stateOf = (row: CandidateRow): RowState => {
    const ids = check.of(row);
    return { check: checkState(ids, checked), checkable: ids.length > 0, highlighted: highlight.ids.has(row.id), focused: focusedRow?.id === row.id, relation: relations.byId.get(row.id), raw: rawStates.get(row.id) };
  };
  const onRowClick = (row: CandidateRow, e: React.MouseEvent) => {
    setMenu(null);
    const next = clickHighlight(pageIds(), highlight, row.id, { shift: e.shiftKey, ctrl: e.ctrlKey || e.metaKey });
    if (next === null) return;
    setHighlight(next);
    if (e.shiftKey || e.ctrlKey || e.metaKey) return;
    if (row.directory) chooseFolder(JSON.stringify(row.folders));
    else {
      setFocused(row.id);
      setPreviewOpen(true);
    }
  };
  const onCheck = (row: CandidateRow, e: React.MouseEvent) => {
    if (e.shiftKey || e.ctrlKey || e.metaKey) return onRowClick(row, e);
    setChecked((c) => toggleIds(c, check.of(row)));
  };
  const allIds = useMemo(() => viewCheckables(viewRows, sorted, check), [viewRows, sorted, check]);
  const viewIds = allIds.set;
  // A related candidate opened from the Details tab: shown whatever folder,
  // search or filter hid it.
  const openCandidate = (id: string) => {
    const at = all.indexOf(id);
    if (at < 0) {
      p.notify(translate("Candidate is not loaded yet."));
      return;
    }
    const row = all.at(at);
    setScope({ key: null, subfolders: false });
    setFilter(defaultFilter());
    setSearch(row.name);
    setFilterOpen(false);
    setFocused(row.id);
    setView("list");
    setPage(0);
    setPreviewOpen(true);
    setPreviewTabRequest((n) => n + 1);
  };
  const side = useResultsRecovery({
    scan, sourceId: p.source?.id ?? null, rows: all, checked, viewIds, onClearChecked: () => setChecked(new Set()), focused: focusedRow,
    visible: p.visible, pageBusy, operationRunning, suspended: readsSuspended, galleryEpoch: p.galleryEpoch, relations,
    onOpenRelated: openCandidate, run: (kind, work) => slot.run(kind, work), notify: p.notify, onOptionsOpening: () => window.innerHeight <= 760 && setFilterOpen(false),
    raw,
  });
  // Thumbnails give way to a loading preview and to the page's dialogs.
  previewLoadingRef.current = side.previewLoading;
  inputs.priority = readsSuspended || side.dialogsOpen || side.previewLoading;
  loader.update(inputs);
  const allState: CheckState = useMemo(() => allIds.state(checked), [allIds, checked]);
  const highlightedRows = useMemo(() => {
    if (highlight.ids.size === 0) return [];
    const out = [];
    for (let k = 0; k < shown.length; k++) if (highlight.ids.has(shown.id(k))) out.push(shown.row(k));
    return out;
  }, [shown, highlight]);
  const highlightIds = useMemo(() => [...new Set(highlightedRows.flatMap((r) => [...check.of(r)]))], [highlightedRows, check]);
  const highlightCheck = useMemo(() => checkState(highlightIds, checked), [highlightIds, checked]);

  const openMenu = (x: number, y: number) => {
    if (highlight.ids.size === 0) return;
    const title = document.querySelector(".kld-titlebar")?.getBoundingClientRect().bottom ?? 0;
    setMenu(menuPosition(x, y, { width: window.innerWidth, height: window.innerHeight, titleBottom: title }));
  };
  // Arrows, Page Up/Down, Home/End move the focused row and keep it in view; Space checks it.
  const moveFocus = (e: React.KeyboardEvent): boolean => {
    if ((e.target as Element).closest("input, button, select") || shown.length === 0) return false;
    const at = focusedRow !== null ? pageIds().indexOf(focusedRow.id) : -1;
    const grid = view === "grid" ? gridLayout(shown.length, area.width, p.gallery.enabled, p.gallery.size) : null;
    const step = grid ? grid.columns : 1;
    const pitch = grid ? grid.cellHeight + 6 : LIST_ROW;
    const perPage = Math.max(1, Math.floor(area.height / pitch)) * step;
    const moves: Record<string, number> = { ArrowDown: step, ArrowUp: -step, PageDown: perPage, PageUp: -perPage, ...(grid ? { ArrowRight: 1, ArrowLeft: -1 } : {}) };
    let next: number;
    if (e.key === "Home") next = 0;
    else if (e.key === "End") next = shown.length - 1;
    else if (e.key in moves) next = at < 0 ? 0 : Math.min(shown.length - 1, Math.max(0, at + moves[e.key]));
    else if (e.key === " " && focusedRow !== null) {
      setChecked((c) => toggleIds(c, check.of(focusedRow)));
      return true;
    } else return false;
    const target = shown.row(next);
    setFocused(target.id);
    setHighlight({ ids: new Set([target.id]), anchor: target.id });
    const el = scrollRef.current;
    if (el) {
      let top: number;
      let height: number;
      let ratio = 1;
      if (grid) {
        const sc = scaling(grid.total, area.height);
        ratio = sc.ratio;
        top = rowTop(Math.floor(next / grid.columns), grid.cellHeight);
        height = grid.cellHeight;
      } else {
        top = next * LIST_ROW;
        height = LIST_ROW;
      }
      const viewTop = el.scrollTop * ratio;
      if (top < viewTop) el.scrollTop = top / ratio;
      else if (top + height > viewTop + el.clientHeight) el.scrollTop = (top + height - el.clientHeight) / ratio;
    }
    return true;
  };
  const areaKeys = (e: React.KeyboardEvent) => {
    if (moveFocus(e)) {
      e.preventDefault();
      return;
    }
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "a") {
      e.preventDefault();
      setHighlight({ ids: new Set(pageIds()), anchor: highlight.anchor });
    } else if (e.key === "Escape") {
      setHighlight({ ids: new Set(), anchor: null });
      setMenu(null);
    } else if (e.key === "ContextMenu" || (e.shiftKey && e.key === "F10")) {
      e.preventDefault();
      const r = areaRef.current!.getBoundingClientRect();
      openMenu(r.left + 12, r.top + 35);
    }
  };

  const activeFilters = activeFilterCount(filter);
  const sourceName = p.source ? translateBackendMessage(p.source.name) : null;
  const scopeParts = scope.key !== null ? (JSON.parse(scope.key) as string[]) : [];
  const newScanDisabled = active || operationRunning || scan.cache_busy || all.length < scan.found;

  const saveAs = async (): Promise<string | null> => {
    const picked = await windowOp<unknown>("dialog.open", { directory: true, multiple: false });
    return typeof picked === "string" && picked !== "" ? picked : null;
  };

  const onLayout = useCallback((_l: GridLayout, _s: Scaling) => undefined, []);

  // Marquee: highlight by dragging over the list area.
  const marquee = useRef<{ id: number; x: number; y: number; cx: number; cy: number; base: Set<string>; before: Highlight; dragging: boolean; last: number; frame: number } | null>(null);
  const [box, setBox] = useState<{ left: number; top: number; width: number; height: number } | null>(null);
  const swallowClick = useRef(false);
  const marqueeOn = p.visible && !p.suspendReads;
  const geometryNow = () => {
    const grid = view === "grid" ? gridLayout(shown.length, area.width, p.gallery.enabled, p.gallery.size) : null;
    const ratio = grid ? scaling(grid.total, area.height).ratio : 1;
    return { grid, ratio };
  };
  const contentPoint = (clientX: number, clientY: number) => {
    const el = scrollRef.current!;
    const r = el.getBoundingClientRect();
    const { ratio } = geometryNow();
    const x = Math.min(r.right, Math.max(r.left, clientX)) - r.left + el.scrollLeft;
    const y = Math.min(r.bottom, Math.max(r.top, clientY)) - r.top + el.scrollTop * ratio;
    return { x, y };
  };
  const marqueeUpdate = () => {
    const m = marquee.current;
    const el = scrollRef.current;
    if (!m || !m.dragging || !el) return;
    const r = el.getBoundingClientRect();
    const by = edgeScroll(m.cy, r.top, r.bottom);
    if (by !== 0) el.scrollTop += by;
    const { grid, ratio } = geometryNow();
    const press = { x: m.x, y: m.y };
    const now = contentPoint(m.cx, m.cy);
    const x0 = Math.min(press.x, now.x), x1 = Math.max(press.x, now.x), y0 = Math.min(press.y, now.y), y1 = Math.max(press.y, now.y);
    const hits = new Set(m.base);
    if (grid) {
      const first = Math.max(0, Math.floor((y0 - 7) / (grid.cellHeight + 6)));
      for (let row = first; row < grid.rows && rowTop(row, grid.cellHeight) <= y1; row++) {
        const top = rowTop(row, grid.cellHeight);
        if (top + grid.cellHeight < y0) continue;
        for (let c = 0; c < grid.columns; c++) {
          const left = 7 + c * (grid.cellWidth + 6);
          const k = row * grid.columns + c;
          if (k < shown.length && left <= x1 && left + grid.cellWidth >= x0) hits.add(shown.id(k));
        }
      }
    } else {
      for (let i = Math.max(0, Math.floor(y0 / LIST_ROW)); i < shown.length && i * LIST_ROW <= y1; i++) hits.add(shown.id(i));
    }
    const top = el.scrollTop * ratio;
    setBox({ left: x0 - el.scrollLeft, top: Math.max(0, y0 - top), width: x1 - x0, height: Math.min(r.height, y1 - top) - Math.max(0, y0 - top) });
    setHighlight((h) => (h.ids.size === hits.size && [...hits].every((id) => h.ids.has(id)) ? h : { ids: hits, anchor: null }));
  };
  const marqueeEnd = (restore: boolean) => {
    const m = marquee.current;
    if (!m) return;
    cancelAnimationFrame(m.frame);
    if (restore) setHighlight(m.before);
    try {
      areaRef.current?.releasePointerCapture(m.id);
    } catch {
      // the capture was already gone
    }
    marquee.current = null;
    setBox(null);
  };
  useEffect(() => () => marqueeEnd(false), [scopeId, marqueeOn]);
  const marqueeHandlers = {
    onPointerDownCapture: (e: React.PointerEvent) => {
      const t = e.target as Element;
      if (!marqueeOn || e.button !== 0 || !e.isPrimary || e.pointerType === "touch" || !scrollRef.current) return;
      if (t.closest("input, select, textarea, .kld-selection-menu, .kld-list-head")) return;
      const r = scrollRef.current.getBoundingClientRect();
      if (e.clientX < r.left || e.clientX > r.left + scrollRef.current.clientWidth || e.clientY < r.top || e.clientY > r.top + scrollRef.current.clientHeight) return;
      const pt = contentPoint(e.clientX, e.clientY);
      const keep = e.ctrlKey || e.metaKey || e.shiftKey;
      marquee.current = { id: e.pointerId, x: pt.x, y: pt.y, cx: e.clientX, cy: e.clientY, base: keep ? new Set(highlight.ids) : new Set(), before: highlight, dragging: false, last: 0, frame: 0 };
      const startX = e.clientX, startY = e.clientY;
      const m = marquee.current;
      const loop = (ts: number) => {
        if (marquee.current !== m) return;
        if (m.dragging && ts - m.last >= 30) {
          m.last = ts;
          marqueeUpdate();
        }
        m.frame = requestAnimationFrame(loop);
      };
      m.frame = requestAnimationFrame(loop);
      (m as { sx?: number; sy?: number }).sx = startX;
      (m as { sx?: number; sy?: number }).sy = startY;
    },
    onPointerMove: (e: React.PointerEvent) => {
      const m = marquee.current as (NonNullable<typeof marquee.current> & { sx: number; sy: number }) | null;
      if (!m || e.pointerId !== m.id) return;
      m.cx = e.clientX;
      m.cy = e.clientY;
      if (!m.dragging && Math.hypot(e.clientX - m.sx, e.clientY - m.sy) >= 5) {
        m.dragging = true;
        swallowClick.current = true;
        setHighlight((h) => ({ ids: h.ids, anchor: null }));
        areaRef.current?.setPointerCapture(e.pointerId);
      }
    },
    onPointerUp: (e: React.PointerEvent) => {
      const m = marquee.current;
      if (!m || e.pointerId !== m.id) return;
      if (m.dragging) marqueeUpdate();
      marqueeEnd(false);
    },
    onPointerCancel: () => marqueeEnd(false),
    onLostPointerCapture: () => marquee.current?.dragging && marqueeEnd(false),
    onClickCapture: (e: React.MouseEvent) => {
      if (swallowClick.current) {
        swallowClick.current = false;
        e.stopPropagation();
        e.preventDefault();
      }
    },
  };
  useEffect(() => {
    const blur = () => marqueeEnd(false);
    const esc = (e: KeyboardEvent) => {
      if (e.key === "Escape" && marquee.current?.dragging) {
        e.stopPropagation();
        marqueeEnd(true);
      }
    };
    window.addEventListener("blur", blur);
    window.addEventListener("keydown", esc, true);
    return () => {
      window.removeEventListener("blur", blur);
      window.removeEventListener("keydown", esc, true);
    };
  });

  // Rows loaded whose first derivation is still under way are not "no files".
  const empty = sorted.length === 0 && !(deriving && requested.derived === null && all.length > 0);
  const emptyText = all.length > 0 ? "Try another filter or search." : active ? "Results will appear when found." : null;

  return (
    <div className="kld-results" data-session={scan.session} data-candidate-revision={scan.candidate_revision}>
      {p.visible ? (
        <ScanHeader
          scan={scan}
          source={p.source}
          mode={p.mode}
          loaded={all.length}
          loadedBytes={loadedBytes}
          operation={operation}
          pageBusy={pageBusy}
          previewLoading={side.previewLoading}
          newScanDisabled={newScanDisabled}
          inShell={inShell}
          control={p.control}
          run={(kind, work) => void slot.run(kind, work)}
          newScan={p.newScan}
          continueDeep={p.continueDeep}
          resumeDeep={p.resumeDeep}
          saveAs={saveAs}
          notify={p.notify}
        />
      ) : null}
      <div
        className="kld-results-body"
        style={{ ["--folder-user-width" as string]: `${folderWidth}px`, ...(previewWidth !== null ? { ["--preview-user-width" as string]: `${previewWidth}px` } : {}) }}
      >
        {foldersOpen ? (
          <div ref={folderPaneRef} className="kld-folder-slot">
            <FolderPane
              tree={tree}
              loaded={all.length}
              scopeKey={scope.key}
              sourceName={sourceName}
              checked={checked}
              blocked={scan.source_blocked}
              compare={compare}
              onChoose={chooseFolder}
              onCheck={(ids, add) =>
                setChecked((c) => {
                  const n = new Set(c);
                  for (const id of ids) (add ? n.add(id) : n.delete(id));
                  return n;
                })
              }
              onCollapse={() => {
                setFoldersOpen(false);
                requestAnimationFrame(() => document.getElementById("folders-pane-toggle")?.focus({ preventScroll: true }));
              }}
            />
          </div>
        ) : (
          <button
            type="button"
            id="folders-pane-toggle"
            className="kld-slim-toggle"
            aria-label={translate("Expand folders pane")}
            onClick={() => {
              setFoldersOpen(true);
              requestAnimationFrame(() => document.getElementById("folders-pane-toggle")?.focus({ preventScroll: true }));
            }}
          >
            <PanelLeftOpen size={16} aria-hidden="true" />
            <span>{translate("Folders")}</span>
          </button>
        )}
        {foldersOpen ? <Resizer label="Resize folders pane" pane="folders" width={folderWidth} onWidth={setFolderWidth} measure={() => folderPaneRef.current?.getBoundingClientRect().width || null} /> : null}
        <section className="kld-results-panel" aria-label={translate("Results")}>
          <div className="kld-browse" ref={browseRef}>
            <div className="kld-filter-summary">
              <nav aria-label={translate("Current folder")} title={scopeParts.join(" / ")} className="kld-breadcrumb">
                <button type="button" className="kld-link" aria-current={scope.key === null ? "page" : undefined} onClick={() => chooseFolder(null)}>
                  {translate("All results")}
                </button>
                {scope.key !== null ? (
                  <>
                    <span aria-hidden="true">›</span>
                    <button type="button" className="kld-link" aria-current={scopeParts.length === 0 ? "page" : undefined} onClick={() => chooseFolder("[]")}>
                      {sourceName ?? translate("Source")}
                    </button>
                    {scopeParts.map((name, i) => (
                      <span key={i}>
                        <span aria-hidden="true">›</span>
                        <button type="button" className="kld-link" aria-current={i === scopeParts.length - 1 ? "page" : undefined} onClick={() => chooseFolder(JSON.stringify(scopeParts.slice(0, i + 1)))}>
                          {name}
                        </button>
                      </span>
                    ))}
                  </>
                ) : null}
              </nav>
              {scope.key !== null ? (
                <label>
                  <input
                    type="checkbox"
                    checked={scope.subfolders}
                    onChange={(e) => {
                      setScope({ ...scope, subfolders: e.target.checked });
                      resetPage();
                    }}
                  />
                  {translate("Include subfolders")}
                </label>
              ) : null}
              {search !== "" || activeFilters > 0 ? (
                <button
                  type="button"
                  className="kld-link"
                  title={translate("Clear file filters without leaving this folder")}
                  onClick={() => {
                    setSearch("");
                    setFilter(defaultFilter());
                    resetPage();
                  }}
                >
                  {translate("Clear filters")}
                </button>
              ) : null}
              {scan.usn_journal === true && sizes.unknown ? <span>{translate("Total size excludes unknown sizes")}</span> : null}
              {highlight.ids.size > 0 ? <span aria-live="polite">{`${formatCount(highlightedRows.length)} ${translate("highlighted")}`}</span> : null}
            </div>
            <div className="kld-file-toolbar">
              <span className="kld-search">
                <Search size={14} aria-hidden="true" />
                <input
                  type="search"
                  className="kld-input"
                  aria-label={translate("Search files")}
                  placeholder={translate(scope.key !== null ? "Search in folder" : "Search all results")}
                  value={search}
                  onChange={(e) => {
                    setSearch(e.target.value);
                    resetPage();
                  }}
                />
                {search !== "" ? (
                  <button type="button" className="kld-icon-button" aria-label={translate("Clear search")} onClick={() => setSearch("")}>
                    <X size={14} aria-hidden="true" />
                  </button>
                ) : null}
              </span>
              <button
                type="button"
                ref={filterToggle}
                className="kld-button"
                title={translate("Filters")}
                aria-label={translate("Filters")}
                aria-pressed={filterOpen || activeFilters > 0}
                aria-expanded={filterOpen}
                aria-controls="advanced-filters"
                onClick={() => {
                  setFilterOpen((o) => !o);
                }}
              >
                {translate("Filters")}
                {activeFilters > 0 ? ` (${activeFilters})` : ""}
                <ChevronDown size={14} aria-hidden="true" className={filterOpen ? "is-turned" : ""} />
              </button>
              <button
                type="button"
                className="kld-button"
                disabled={side.photoCount === 0 || pageBusy || side.gateOpen || side.previewLoading}
                onClick={() => {
                  setFilterOpen(false);
                  side.openPhotos();
                }}
              >
                <Camera size={14} aria-hidden="true" />
                {`${translate("Read EXIF")} (${formatCount(side.photoCount)})`}
              </button>
              <span className="kld-view-switch">
                <button type="button" className="kld-icon-button" title={translate("List view")} aria-label={translate("List view")} aria-pressed={view === "list"} onClick={() => (setView("list"), resetPage())}>
                  <List size={16} aria-hidden="true" />
                </button>
                <button type="button" className="kld-icon-button" title={translate("Grid view")} aria-label={translate("Grid view")} aria-pressed={view === "grid"} onClick={() => (setView("grid"), resetPage())}>
                  <Grid2x2 size={16} aria-hidden="true" />
                </button>
              </span>
            </div>
            {filterOpen ? (
              <FilterForm
                applied={filter}
                extensions={extensions}
                compare={compare}
                onApply={(f) => {
                  setFilter(f);
                  setFilterOpen(false);
                  resetPage();
                }}
                onClose={() => setFilterOpen(false)}
              />
            ) : null}
          </div>
          <div
            className="kld-list-area"
            ref={areaRef}
            tabIndex={0}
            role="region"
            aria-label={translate("Recovery results selection area")}
            aria-busy={deriving}
            onKeyDown={areaKeys}
            onDragStart={(e) => e.preventDefault()}
            {...marqueeHandlers}
            onScrollCapture={(e) => {
              if (e.target === scrollRef.current && menu !== null) setMenu(null);
            }}
            onPointerDown={(e) => {
              const t = e.target as Element;
              if (e.button === 0 && !t.closest("input, button, .kld-list-head")) areaRef.current?.focus({ preventScroll: true });
            }}
            onClick={(e) => {
              const t = e.target as Element;
              if (!t.closest("[data-id], .kld-list-head, input, button")) {
                setHighlight({ ids: new Set(), anchor: null });
                setMenu(null);
              }
            }}
            onContextMenu={(e) => {
              e.preventDefault();
              const rowId = (e.target as Element).closest<HTMLElement>("[data-id]")?.dataset.id;
              let ids = highlight.ids;
              if (rowId !== undefined && pageIds().includes(rowId) && !highlight.ids.has(rowId)) {
                ids = new Set([rowId]);
                setHighlight({ ids, anchor: rowId });
              }
              if (ids.size === 0) return;
              const title = document.querySelector(".kld-titlebar")?.getBoundingClientRect().bottom ?? 0;
              setMenu(menuPosition(e.clientX, e.clientY, { width: window.innerWidth, height: window.innerHeight, titleBottom: title }));
            }}
          >
            {box ? <div className="kld-marquee" aria-hidden="true" style={{ position: "absolute", pointerEvents: "none", ...box, top: box.top + (scrollRef.current?.offsetTop ?? 0) }} /> : null}
            {empty ? (
              <div className="kld-empty">
                <h2>{translate(active ? "Searching files…" : "No matching files")}</h2>
                <p>{emptyText !== null ? translate(emptyText) : scan.message !== "" ? translate(scan.message) : translate("No files found.")}</p>
              </div>
            ) : view === "list" ? (
              <ResultsList
                rows={shown}
                stateOf={stateOf}
                onCheck={onCheck}
                onRowClick={onRowClick}
                scrollRef={scrollRef}
                width={area.width}
                height={area.height}
                sort={sort}
                onSort={(c: SortColumn) => (setSort((s) => nextSort(s, c)), resetPage())}
                allState={allState}
                allDisabled={operationRunning || !allIds.any}
                onSelectAll={() => setChecked((c) => toggleIds(c, allIds.ids()))}
                texts={derived.pageTexts ?? NO_TEXTS}
              />
            ) : (
              <ResultsGrid
                rows={shown}
                stateOf={stateOf}
                onCheck={onCheck}
                onRowClick={onRowClick}
                scrollRef={scrollRef}
                width={area.width}
                height={area.height}
                thumbnails={p.gallery.enabled}
                size={p.gallery.size}
                cache={loader.snapshot}
                pending={loader.pending}
                reading={inputs.enabled}
                onVisible={onVisible}
                scopeKey={scopeId}
                onLayout={onLayout}
              />
            )}
          </div>
          <div className="kld-table-footer">
            <span aria-live="polite">{translate("{count} matching records", { count: formatCount(sorted.length) })}</span>
            {pages > 1 ? (
              <span className="kld-pager">
                <button type="button" className="kld-icon-button" aria-label={translate("Previous results page")} disabled={page === 0} onClick={() => setPage(page - 1)}>
                  ‹
                </button>
                <span>{`${page + 1}/${pages}`}</span>
                <button type="button" className="kld-icon-button" aria-label={translate("Next results page")} disabled={page >= pages - 1} onClick={() => setPage(page + 1)}>
                  ›
                </button>
              </span>
            ) : null}
          </div>
        </section>
        {previewOpen ? (
          <>
            <Resizer label="Resize preview pane" pane="preview" width={previewWidth ?? 306} onWidth={setPreviewWidth} measure={() => previewRef.current?.getBoundingClientRect().width || null} />
            <div ref={previewRef} className="kld-preview-slot">
              <PreviewPane
                scan={scan}
                candidate={focusedRow}
                visible={p.visible}
                shown={previewOpen}
                onShownChange={(shown) => {
                  setPreviewOpen(shown);
                  if (!shown) requestAnimationFrame(() => document.getElementById("preview-pane-toggle")?.focus({ preventScroll: true }));
                }}
                suspended={readsSuspended || side.dialogsOpen}
                operationRunning={operationRunning}
                pageBusy={pageBusy || side.gateOpen}
                galleryPolicy={p.gallery.policy}
                galleryEpoch={p.galleryEpoch}
                details={side.details}
                previewTabRequest={previewTabRequest}
                onPreviewState={side.onPreviewState}
                salvage={side.salvage}
              />
            </div>
          </>
        ) : (
          <button
            type="button"
            id="preview-pane-toggle"
            className="kld-slim-toggle"
            aria-label={translate("Expand preview pane")}
            onClick={() => {
              setPreviewOpen(true);
              requestAnimationFrame(() => document.getElementById("preview-pane-toggle")?.focus({ preventScroll: true }));
            }}
          >
            <PanelRightOpen size={16} aria-hidden="true" />
            <span>{translate("Preview")}</span>
          </button>
        )}
      </div>
      {p.visible ? side.footer : null}
      {menu ? (
        <div
          role="menu"
          aria-label={translate("Selection actions")}
          className="kld-selection-menu kld-fade-in is-menu"
          style={{ position: "fixed", left: menu.x, top: menu.y }}
          onKeyDown={(e) => {
            const items = [...e.currentTarget.querySelectorAll<HTMLButtonElement>("button:not(:disabled)")];
            const at = items.indexOf(document.activeElement as HTMLButtonElement);
            if (e.key === "ArrowDown" || e.key === "ArrowUp") {
              e.preventDefault();
              items[(at + (e.key === "ArrowDown" ? 1 : items.length - 1)) % items.length]?.focus();
            } else if (e.key === "Escape") {
              e.stopPropagation();
              setMenu(null);
              areaRef.current?.focus();
            }
          }}
        >
          <p>{`${formatCount(highlightedRows.length)} ${translate("highlighted ·")} ${formatCount(highlightIds.length)} ${translate("checkable")}`}</p>
          {(
            [
              ["Check selections", highlightIds.length === 0 || highlightCheck === "all", () => setChecked((c) => new Set([...c, ...highlightIds]))],
              ["Uncheck selections", highlightCheck === "none", () => setChecked((c) => { const n = new Set(c); for (const id of highlightIds) n.delete(id); return n; })],
              ["Clear highlight", false, () => setHighlight({ ids: new Set(), anchor: null })],
            ] as [string, boolean, () => void][]
          ).map(([label, disabled, act], i) => (
            <span key={label}>
              {i === 2 ? <hr /> : null}
              <button
                type="button"
                role="menuitem"
                disabled={disabled}
                ref={(el) => {
                  if (el && !disabled && !el.parentElement?.parentElement?.contains(document.activeElement)) el.focus();
                }}
                onClick={() => {
                  act();
                  setMenu(null);
                  areaRef.current?.focus();
                }}
              >
                {translate(label)}
              </button>
            </span>
          ))}
        </div>
      ) : null}
    </div>
  );
}

export default Results;
