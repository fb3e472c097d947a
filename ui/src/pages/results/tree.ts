// The folder tree, the folder view, checkable ids and the relations between
// rows, all derived from the whole loaded row list once per change of it,
// over the store's columns and in steps that give way.
import { decodeRowPage } from "../../sync/rowDecode";
import { F, NAME, NOT_EXACT, RowStore, TEXT, type RowList } from "../../sync/rowStore";
import type { CandidateRow } from "../../records";
import { STEP, finish, radixOrder, type Work } from "./slices";

export const folderKey = (parts: readonly string[]) => JSON.stringify(parts);
export const ROOT_KEY = "[]";

export interface TreeNode {
  key: string;
  name: string;
  parts: string[];
  children: Map<string, TreeNode>;
  /** The store rows (recoverable) whose `folders` end here, in list order. */
  direct: number[] | Int32Array;
  count: number;
  eligible: number;
}

export interface FolderTree {
  root: TreeNode;
  byKey: Map<string, TreeNode>;
  /** The rows it was made from. */
  list: RowList;
}

/** What the tree was made of, carried on while the list grows. */
export interface TreeState {
  tree: FolderTree;
  /** Per folder node of the store: its tree node, once a row lives there. */
  nodes: (TreeNode | undefined)[];
}

/**
 * Rows FROM..TO's counts by the folder they live in (the recoverable ones
 * in OWN as well as in ELIGIBLE).
 */
function countRows(folder: Uint32Array, flags: Uint32Array, from: number, to: number, count: Uint32Array, own: Uint32Array): void {
  for (let i = from; i < to; i++) {
    const f = folder[i];
    count[f] += 1;
    if (flags[i] & F.recoverable) own[f] += 1;
  }
}

/** Rows FROM..TO's recoverable ones into OUT, each at its folder's next place. */
function placeRows(folder: Uint32Array, flags: Uint32Array, from: number, to: number, next: Uint32Array, out: Int32Array): void {
  for (let i = from; i < to; i++) if (flags[i] & F.recoverable) out[next[folder[i]]++] = i;
}

/** The folder tree of LIST, carried on from HELD when the list only grew. */
export function* treeOf(list: RowList, held: TreeState | null): Work<TreeState> {
  const store = list.store;
  const table = store.folderTable;
  const grew = held !== null && list.grewFrom(held.tree.list);
  const from = grew ? held.tree.list.length : 0;
  const n = list.length;
  const size = table.size;
  // The rows' counts where they end, then summed up the tree: a parent is
  // always made before its children. The recoverable rows of each folder
  // are laid out together in one array, in list order.
  const count = new Uint32Array(size);
  const own = new Uint32Array(size);
  const flags = store.flags;
  const folder = store.folder;
  for (let i = from; i < n; i += STEP) {
    countRows(folder, flags, i, Math.min(n, i + STEP), count, own);
    yield;
  }
  const starts = new Uint32Array(size + 1);
  for (let f = 0; f < size; f++) starts[f + 1] = starts[f] + own[f];
  const placed = new Int32Array(starts[size]);
  const next = starts.slice(0, size);
  for (let i = from; i < n; i += STEP) {
    placeRows(folder, flags, i, Math.min(n, i + STEP), next, placed);
    yield;
  }
  const eligible = own.slice();
  const parent = table.parent;
  for (let f = size - 1; f > 0; f--) {
    count[parent[f]] += count[f];
    eligible[parent[f]] += eligible[f];
    if ((f & (STEP - 1)) === 0) yield;
  }
  // Laid into the tree at once: a derivation left half way never shows.
  const nodes = grew ? held.nodes : [];
  let root = nodes[0];
  if (root === undefined) nodes[0] = root = node([]);
  const byKey = grew ? held.tree.byKey : new Map([[ROOT_KEY, root]]);
  for (let f = 0; f < size; f++) {
    if (count[f] === 0) continue;
    let at = nodes[f];
    if (at === undefined) {
      const up = nodes[parent[f]]!;
      const name = store.texts.text(table.name[f]);
      at = nodes[f] = node([...up.parts, name]);
      up.children.set(name, at);
      byKey.set(at.key, at);
    }
    at.count += count[f];
    at.eligible += eligible[f];
    if (own[f] > 0) {
      const d = placed.subarray(starts[f], starts[f + 1]);
      if (at.direct.length === 0) at.direct = d;
      else {
        // Rows added to a folder that had some: its list grows in place from then on.
        const list = Array.isArray(at.direct) ? at.direct : (at.direct = Array.from(at.direct));
        for (let k = 0; k < d.length; k++) list.push(d[k]);
      }
    }
    if ((f & 1023) === 0) yield;
  }
  return { tree: { root, byKey, list }, nodes };
}

function node(parts: string[]): TreeNode {
  return { key: folderKey(parts), name: parts.length ? parts[parts.length - 1] : "", parts, children: new Map(), direct: [], count: 0, eligible: 0 };
}

export function buildTree(list: RowList): FolderTree {
  return finish(treeOf(list, null)).tree;
}

/** Every direct id of the node and of its descendants. */
export function subtreeIds(tree: FolderTree, n: TreeNode): string[] {
  const out: string[] = [];
  const store = tree.list.store;
  const stack = [n];
  while (stack.length) {
    const at = stack.pop()!;
    for (const i of at.direct) out.push(store.id(i));
    for (const c of at.children.values()) stack.push(c);
  }
  return out;
}

/** The checked count of every node, in one walk of the tree (nodes with none are left out). */
export function checkedCounts(tree: FolderTree, checked: ReadonlySet<string>): Map<TreeNode, number> {
  const out = new Map<TreeNode, number>();
  if (checked.size === 0) return out;
  const store = tree.list.store;
  const walk = (n: TreeNode): number => {
    let k = 0;
    for (const i of n.direct) if (checked.has(store.id(i))) k++;
    for (const c of n.children.values()) k += walk(c);
    if (k > 0) out.set(n, k);
    return k;
  };
  walk(tree.root);
  return out;
}

export interface TreeRow {
  node: TreeNode;
  depth: number;
  expanded: boolean;
  hasChildren: boolean;
}

export function shownTreeRows(tree: FolderTree, expanded: ReadonlySet<string>, search: string, compare: (a: string, b: string) => number): TreeRow[] {
  const needle = search.trim().toLowerCase();
  const sorted = (n: TreeNode) => [...n.children.values()].sort((a, b) => compare(a.name, b.name));
  const out: TreeRow[] = [];
  if (needle === "") {
    const walk = (n: TreeNode, depth: number) => {
      const open = expanded.has(n.key);
      out.push({ node: n, depth, expanded: open, hasChildren: n.children.size > 0 });
      if (open) for (const c of sorted(n)) walk(c, depth + 1);
    };
    walk(tree.root, 0);
    return out;
  }
  const matches = new Map<TreeNode, boolean>();
  const match = (n: TreeNode): boolean => {
    let m = n.parts.join("/").toLowerCase().includes(needle);
    for (const c of n.children.values()) if (match(c)) m = true;
    matches.set(n, m);
    return m;
  };
  match(tree.root);
  // A match's descendants show too: they contain the match in their path.
  const walk = (n: TreeNode, depth: number) => {
    out.push({ node: n, depth, expanded: true, hasChildren: n.children.size > 0 });
    for (const c of sorted(n)) if (matches.get(c)) walk(c, depth + 1);
  };
  walk(tree.root, 0);
  return out;
}

export interface FolderScope {
  key: string | null;
  subfolders: boolean;
}

export function inferredFolderRow(parts: string[], first: CandidateRow): CandidateRow {
  return {
    id: `folder:${folderKey(parts)}`,
    name: parts[parts.length - 1] ?? "",
    path: parts.join(" / "),
    kind: "Folders",
    size: "0",
    offset: "",
    modified: null,
    status: "Inferred folder",
    detail: "Folder inferred from surviving paths; not an independent deleted directory record.",
    deletion: first.deletion,
    path_uncertain: first.path_uncertain,
    recoverable: false,
    folders: parts,
    directory: true,
  };
}

/**
 * The rows of a view: store rows by index, and the view's inferred folder
 * rows (held in a small store of their own) as −1, −2, ...
 */
export interface ViewRows {
  list: RowList;
  refs: Int32Array;
  inferred: RowStore;
}

/** The row of REF as a record. */
export const rowOf = (v: ViewRows, ref: number): CandidateRow => (ref >= 0 ? v.list.store.row(ref) : v.inferred.row(-ref - 1));

/** The folder view and how it was made, carried on while the list grows. */
export interface FolderViewState {
  view: ViewRows;
  scope: FolderScope;
  /** The view this one is with refs added at its end, or null. */
  base: ViewRows | null;
  // A folder's sub-folders, by their folder node: a row index, or the inferred row.
  subs: Map<number, number>;
  subOrder: number[];
  files: number[];
  inferredRows: CandidateRow[];
}

// 0, 1, 2, ...: the refs of every row, one array grown as lists grow and
// handed out in parts (the numbers never change).
let counting = new Int32Array(0);

/** The refs 0..N−1. */
export function* allRows(n: number): Work<Int32Array> {
  if (counting.length < n) {
    const next = new Int32Array(Math.max(n, counting.length * 2, 4096));
    next.set(counting);
    for (let i = counting.length; i < next.length; i++) {
      next[i] = i;
      if ((i & (STEP - 1)) === 0) yield;
    }
    counting = next;
  }
  return counting.subarray(0, n);
}

/** The rows before filtering of one folder scope; no folder: every loaded row. */
export function* folderViewOf(list: RowList, scope: FolderScope, held: FolderViewState | null): Work<FolderViewState> {
  const store = list.store;
  const carried = held !== null && held.scope === scope && list.grewFrom(held.view.list);
  const from = carried ? held.view.list.length : 0;
  if (scope.key === null) {
    const refs = yield* allRows(list.length);
    return { view: { list, refs, inferred: carried ? held.view.inferred : new RowStore() }, scope, base: carried ? held.view : null, subs: new Map(), subOrder: [], files: [], inferredRows: [] };
  }
  const table = store.folderTable;
  const target = table.find(JSON.parse(scope.key) as string[], store.texts);
  const subs = carried ? new Map(held.subs) : new Map<number, number>();
  const subOrder = carried ? held.subOrder.slice() : [];
  const files = carried ? held.files.slice() : [];
  const inferredRows = carried ? held.inferredRows.slice() : [];
  let subsChanged = false;
  if (target >= 0) {
    const depth = table.depth[target];
    const parent = table.parent;
    const tdepth = table.depth;
    // Per folder node: 0 not asked, 1 under the folder, 2 not.
    const under = new Uint8Array(table.size);
    under[target] = 1;
    const isUnder = (n: number): boolean => {
      let at = n;
      while (under[at] === 0 && tdepth[at] > depth) at = parent[at];
      const yes = under[at] === 1 || at === target;
      for (let k = n; k !== at; k = parent[k]) under[k] = yes ? 1 : 2;
      if (under[at] === 0) under[at] = yes ? 1 : 2;
      return yes;
    };
    const flags = store.flags;
    const folder = store.folder;
    for (let i = from; i < list.length; i++) {
      if ((i & (STEP - 1)) === 0) yield;
      const f = folder[i];
      if (!isUnder(f)) continue;
      const dir = (flags[i] & F.directory) !== 0;
      if (scope.subfolders) {
        if (!(dir && f === target)) files.push(i);
        continue;
      }
      if (!dir && f === target) {
        files.push(i);
        continue;
      }
      if (tdepth[f] <= depth) continue;
      let sub = f;
      while (tdepth[sub] > depth + 1) sub = parent[sub];
      if (dir && f === sub) {
        if (!subs.has(sub)) subOrder.push(sub);
        subs.set(sub, i);
        subsChanged = true;
      } else if (!subs.has(sub)) {
        const parts = table.path(sub).map((t) => store.texts.text(t));
        const row = inferredFolderRow(parts, store.row(i));
        subs.set(sub, -(inferredRows.length + 1));
        subOrder.push(sub);
        inferredRows.push(row);
        subsChanged = true;
      }
    }
  }
  // The inferred rows still standing, in a store of their own.
  const shown: CandidateRow[] = [];
  const refs = new Int32Array(subOrder.length + files.length);
  let k = 0;
  for (const sub of subOrder) {
    const at = subs.get(sub)!;
    if (at >= 0) refs[k++] = at;
    else {
      shown.push(inferredRows[-at - 1]);
      refs[k++] = -shown.length;
    }
  }
  refs.set(files, k);
  const grew = carried && !subsChanged;
  const inferred = grew ? held.view.inferred : rowStoreOf(shown);
  return { view: { list, refs, inferred }, scope, base: grew ? held.view : null, subs, subOrder, files, inferredRows };
}

/** Rows held as a store of their own (read back from their JSON, as the program's are). */
export function rowStoreOf(rows: readonly CandidateRow[]): RowStore {
  const store = new RowStore();
  if (rows.length > 0) store.commit(decodeRowPage(JSON.stringify(rows), store));
  return store;
}

export function folderView(list: RowList, scope: FolderScope): ViewRows {
  return finish(folderViewOf(list, scope, null)).view;
}

/** Ids a check of the row stands for. */
export interface Checkables {
  of(row: CandidateRow): readonly string[];
}

export function checkables(tree: FolderTree): Checkables {
  const cache = new Map<string, string[]>();
  return {
    of(row) {
      if (row.directory) {
        const key = folderKey(row.folders);
        let ids = cache.get(key);
        if (!ids) {
          const n = tree.byKey.get(key);
          ids = n ? subtreeIds(tree, n) : [];
          cache.set(key, ids);
        }
        return ids;
      }
      return row.recoverable ? [row.id] : [];
    },
  };
}

/** The checkable ids of a view's rows, listed (without repeats) and put in a set only when asked for. */
export interface ViewCheckables {
  /** Whether any row of the view stands for an id. */
  readonly any: boolean;
  ids(): readonly string[];
  /** The ids as a set, filled when first read. */
  readonly set: ReadonlySet<string>;
  state(checked: ReadonlySet<string>): CheckState;
}

export function viewCheckables(view: ViewRows, refs: Int32Array, check: Checkables): ViewCheckables {
  const store = view.list.store;
  const flags = store.flags;
  // Files stand for their own ids, which no other row repeats; directories
  // for their subtrees, which may overlap. Looked at from the first row on:
  // most views answer at their first row.
  let any = false;
  for (let k = 0; k < refs.length && !any; k++) {
    const ref = refs[k];
    if (ref < 0 || flags[ref] & F.directory) any = check.of(rowOf(view, ref)).length > 0;
    else any = (flags[ref] & F.recoverable) !== 0;
  }
  let ids: string[] | null = null;
  const list = (): readonly string[] => {
    if (ids !== null) return ids;
    let dirs = false;
    for (let k = 0; k < refs.length && !dirs; k++) dirs = refs[k] < 0 || (flags[refs[k]] & F.directory) !== 0;
    if (!dirs) {
      const out: string[] = [];
      for (let k = 0; k < refs.length; k++) if (flags[refs[k]] & F.recoverable) out.push(store.id(refs[k]));
      return (ids = out);
    }
    const out: string[] = [];
    const seen = new Set<string>();
    for (let k = 0; k < refs.length; k++) for (const id of check.of(rowOf(view, refs[k]))) if (!seen.has(id)) (seen.add(id), out.push(id));
    return (ids = out);
  };
  return {
    any,
    ids: list,
    set: new LazySet(() => new Set(list())),
    state: (checked) => (!any || checked.size === 0 ? "none" : checkState(list(), checked)),
  };
}

/** A read-only set made the first time it is read. */
class LazySet<T> implements ReadonlySet<T> {
  private made: Set<T> | null = null;
  constructor(private readonly make: () => Set<T>) {}
  private get all(): Set<T> {
    return (this.made ??= this.make());
  }
  get size(): number {
    return this.all.size;
  }
  has(value: T): boolean {
    return this.all.has(value);
  }
  forEach(run: (value: T, again: T, set: ReadonlySet<T>) => void): void {
    this.all.forEach((v) => run(v, v, this));
  }
  entries(): SetIterator<[T, T]> {
    return this.all.entries();
  }
  keys(): SetIterator<T> {
    return this.all.keys();
  }
  values(): SetIterator<T> {
    return this.all.values();
  }
  [Symbol.iterator](): SetIterator<T> {
    return this.all.values();
  }
}

export type CheckState = "none" | "some" | "all";

export function checkState(ids: readonly string[], checked: ReadonlySet<string>): CheckState {
  if (ids.length === 0) return "none";
  let k = 0;
  for (const id of ids) if (checked.has(id)) k++;
  return k === 0 ? "none" : k === ids.length ? "all" : "some";
}

/** Toggling: all leave when all were checked, else all enter. */
export function toggleIds(checked: ReadonlySet<string>, ids: readonly string[]): Set<string> {
  const next = new Set(checked);
  if (checkState(ids, checked) === "all") for (const id of ids) next.delete(id);
  else for (const id of ids) next.add(id);
  return next;
}

export interface Relation {
  group: string;
  label: string;
  ids: string[];
  embeddedIn?: string;
}

export interface Relations {
  byId: Map<string, Relation>;
  embedded: Map<string, string[]>;
  /** Every related row (group members, embedded JPEGs and their RAW files) by id. */
  rows: { get(id: string): CandidateRow | undefined };
}

/** A non-empty text of ASCII digits only. */
export function isDecimal(text: string): boolean {
  const n = text.length;
  if (n === 0) return false;
  for (let i = 0; i < n; i++) {
    const c = text.charCodeAt(i);
    if (c < 48 || c > 57) return false;
  }
  return true;
}

const SAFE = BigInt(Number.MAX_SAFE_INTEGER);

/** A row's decimal number column as an exact value (a number while exact, else a bigint), or null when it is not a decimal. */
function exactOf(v: number, text: string | undefined): number | bigint | null {
  if (v !== NOT_EXACT) return Number.isNaN(v) ? null : v;
  if (text === undefined || !isDecimal(text)) return null;
  const b = BigInt(text);
  return b <= SAFE ? Number(b) : b;
}

/** A row's size as an exact value, or null when it is not a decimal. */
export function sizeValue(store: RowStore, i: number): number | bigint | null {
  return exactOf(store.size[i], store.oddValues(i)?.size);
}

/** A row's physical start as an exact value, or null when it has none or it is not a decimal. */
function startValue(store: RowStore, i: number): number | bigint | null {
  const f = store.flags[i];
  if (!(f & F.startText)) return null;
  return exactOf(store.start[i], store.oddValues(i)?.start);
}

/**
 * The rows the relations are made of (not directories, a decimal start, a
 * decimal size above 0), ordered by view (in text order), start and row,
 * carried on while the list grows: the added ones are ordered alone and
 * merged in.
 */
export interface RelationState {
  list: RowList;
  relations: Relations;
  /** Per ranged row, by its place among them: the row, its start (exact, or Infinity past 2^53, see `big`) and its view (a text id, LEGACY for none). */
  rows: Int32Array;
  starts: Float64Array;
  views: Int32Array;
  count: number;
  big: Map<number, bigint>;
  /**
   * Whether the places are in order as they stand: all of one view, their
   * starts rising (as carved files come). Else the views met, in text order
   * (a row without one is in "legacy-unknown"), each place's rank among
   * them, and the places in order.
   */
  inOrder: boolean;
  viewTexts: string[];
  viewKey: Uint32Array | null;
  order: Uint32Array | null;
}

const LEGACY = -1;

type Ranged = Pick<RelationState, "rows" | "starts" | "views" | "count" | "big" | "inOrder">;

/** Rows FROM..TO's ranged ones into R, after those it holds; whether they still stand in order is kept up. */
function rangeRows(store: RowStore, from: number, to: number, r: Ranged): void {
  const { rows, starts, views, big } = r;
  const flags = store.flags;
  const startColumn = store.start;
  const sizeColumn = store.size;
  const viewColumn = store.view;
  let count = r.count;
  let inOrder = r.inOrder;
  for (let i = from; i < to; i++) {
    const f = flags[i];
    if (f & F.directory || !(f & F.startText)) continue;
    let start = startColumn[i];
    const size = sizeColumn[i];
    if (start === NOT_EXACT || size === NOT_EXACT) {
      const s = startValue(store, i);
      const z = sizeValue(store, i);
      if (s === null || z === null || z <= 0) continue;
      if (typeof s === "bigint") {
        big.set(count, s);
        start = Infinity;
      } else start = s;
    } else if (size <= 0) continue;
    const view = f & F.view ? viewColumn[i] : LEGACY;
    // Starts past 2^53 all read as Infinity: those are put in order by their exact values.
    if (inOrder && count > 0 && (view !== views[0] || start < starts[count - 1] || start === Infinity)) inOrder = false;
    rows[count] = i;
    starts[count] = start;
    views[count] = view;
    count += 1;
  }
  r.count = count;
  r.inOrder = inOrder;
}

/**
 * The ranged rows among rows FROM..TO, after HELD's. New arrays: the held
 * ones are another derivation's.
 */
function* rangedRows(store: RowStore, from: number, to: number, held: RelationState | null): Work<Ranged> {
  const count = held?.count ?? 0;
  const room = count + (to - from);
  const r: Ranged = { rows: new Int32Array(room), starts: new Float64Array(room), views: new Int32Array(room), count, big: held !== null ? new Map(held.big) : new Map(), inOrder: held?.inOrder ?? true };
  if (held !== null) {
    r.rows.set(held.rows.subarray(0, count));
    r.starts.set(held.starts.subarray(0, count));
    r.views.set(held.views.subarray(0, count));
  }
  for (let i = from; i < to; i += STEP) {
    rangeRows(store, i, Math.min(to, i + STEP), r);
    yield;
  }
  return r;
}

/** The relations of LIST: rows of one view that report the same start, and JPEGs that lie inside a RAW file's contiguous range. */
export function* relationsOf(list: RowList, held: RelationState | null): Work<RelationState> {
  const store = list.store;
  const grew = held !== null && list.grewFrom(held.list);
  const first = grew ? held.count : 0;
  const ranged = yield* rangedRows(store, grew ? held.list.length : 0, list.length, grew ? held : null);
  const { rows, starts, views, count, big } = ranged;
  const textOf = (v: number) => (v === LEGACY ? "legacy-unknown" : store.texts.text(v));
  if (ranged.inOrder) {
    const relations = yield* relationsIn(store, null, rows, starts, big, null, textOf, views, count);
    return { list, relations, ...ranged, viewTexts: [], viewKey: null, order: null };
  }
  // The views in text order; a view met for the first time may come
  // between the others, and all are ordered again.
  const ordered = grew && held.order !== null;
  const known = new Set(ordered ? held.viewTexts : []);
  let added = false;
  // Each view's text looked at once (by its text id; the one past the last for none).
  const looked = new Uint8Array(store.texts.texts.length + 1);
  for (let k = ordered ? first : 0; k < count; k++) {
    const v = views[k];
    const slot = v === LEGACY ? looked.length - 1 : v;
    if (looked[slot]) continue;
    looked[slot] = 1;
    const t = textOf(v);
    if (!known.has(t)) {
      known.add(t);
      added = true;
    }
    if ((k & (STEP - 1)) === 0) yield;
  }
  const viewTexts = added ? [...known].sort((x, y) => (x < y ? -1 : x > y ? 1 : 0)) : held!.viewTexts;
  const rankOf = new Map(viewTexts.map((t, r) => [t, r]));
  // Each place's view rank, read once, by text id (the one past the last
  // for none); the held places keep theirs while no view came between.
  const byText = new Int32Array(store.texts.texts.length + 1).fill(-1);
  const keep = ordered && !added ? first : 0;
  const viewKey = new Uint32Array(rows.length);
  if (keep > 0) viewKey.set(held!.viewKey!.subarray(0, keep));
  for (let k = keep; k < count; k++) {
    const v = views[k];
    const slot = v === LEGACY ? byText.length - 1 : v;
    let r = byText[slot];
    if (r < 0) byText[slot] = r = rankOf.get(textOf(v))!;
    viewKey[k] = r;
    if ((k & (STEP - 1)) === 0) yield;
  }
  const before = (a: number, b: number) => {
    const va = viewKey[a];
    const vb = viewKey[b];
    if (va !== vb) return va < vb;
    if (starts[a] !== starts[b]) return starts[a] < starts[b];
    if (big.size > 0 && big.has(a) && big.has(b) && big.get(a) !== big.get(b)) return big.get(a)! < big.get(b)!;
    return a < b;
  };
  const fresh = yield* orderOf(keep, count, before, viewKey, starts);
  let order: Uint32Array;
  if (keep === 0) order = fresh;
  else {
    // Merged with the held order: two ordered lists, one walk.
    const old = held!.order!;
    order = new Uint32Array(count);
    let i = 0;
    let j = 0;
    let o = 0;
    while (i < old.length && j < fresh.length) {
      order[o++] = before(fresh[j], old[i]) ? fresh[j++] : old[i++];
      if ((o & (STEP - 1)) === 0) yield;
    }
    while (i < old.length) order[o++] = old[i++];
    while (j < fresh.length) order[o++] = fresh[j++];
  }
  const relations = yield* relationsIn(store, order, rows, starts, big, viewKey, textOf, views, count);
  return { list, relations, ...ranged, viewTexts, viewKey, order };
}


/** Places FROM..TO in order: as they are when already so (carved files come by their start), else by radix passes. */
function* orderOf(from: number, to: number, before: (a: number, b: number) => boolean, views: Uint32Array, starts: Float64Array): Work<Uint32Array> {
  const m = to - from;
  const places = new Uint32Array(m);
  // In order already when each place comes after the one before it (equal starts keep their places).
  let sorted = true;
  for (let k = 0; k < m; k++) {
    places[k] = from + k;
    if (k > 0 && sorted) {
      const a = from + k - 1;
      const b = a + 1;
      sorted = views[a] < views[b] || (views[a] === views[b] && (starts[a] < starts[b] || (starts[a] === starts[b] && starts[a] !== Infinity)));
    }
    if ((k & (STEP - 1)) === 0) yield;
  }
  if (sorted) return places;
  const viewRank = (k: number) => views[k];
  const viewKey = new Uint32Array(m);
  const hi = new Uint32Array(m);
  const lo = new Uint32Array(m);
  const bits = new Float64Array(1);
  const words = new Uint32Array(bits.buffer);
  for (let k = 0; k < m; k++) {
    viewKey[k] = viewRank(from + k);
    bits[0] = starts[from + k];
    lo[k] = words[0];
    hi[k] = words[1];
    if ((k & (STEP - 1)) === 0) yield;
  }
  const order = yield* radixOrder([viewKey, hi, lo], m);
  for (let k = 0; k < m; k++) order[k] += from;
  // Starts past 2^53 all read as Infinity: their runs put in exact order.
  let p = 0;
  while (p < m) {
    let q = p + 1;
    if (starts[order[p]] === Infinity) {
      while (q < m && starts[order[q]] === Infinity && viewRank(order[q]) === viewRank(order[p])) q++;
      const run = Array.from(order.subarray(p, q)).sort((a, b) => (before(a, b) ? -1 : before(b, a) ? 1 : 0));
      order.set(run, p);
    }
    p = q;
  }
  return order;
}

/** What a walk of the ranged rows' runs reads and makes (`relationsIn`). */
interface Walk {
  store: RowStore;
  /** The places in order, or null when they stand in order. */
  order: Uint32Array | null;
  rows: Int32Array;
  starts: Float64Array;
  big: Map<number, bigint>;
  /** Per place, its view's rank (null: all of one view). */
  viewKey: Uint32Array | null;
  views: Int32Array;
  textOf: (v: number) => string;
  unknown: number;
  byId: Map<string, Relation>;
  related: Map<string, number>;
  embedded: Map<string, string[]>;
  /** The RAW range of the view that reaches furthest so far: its place and end. */
  best: number;
  bestEnd: number | bigint;
}

const startOf = (w: Walk, k: number): number | bigint => w.big.get(k) ?? w.starts[k];

function endOf(w: Walk, k: number): number | bigint {
  const start = startOf(w, k);
  const size = sizeValue(w.store, w.rows[k])!;
  return typeof start === "number" && typeof size === "number" ? start + size : BigInt(start) + BigInt(size);
}

/** The runs of one view and start from P on, until at least LIMIT places were walked or the walk ends at M; the place after the last run. */
function walkRuns(w: Walk, from: number, m: number, limit: number): number {
  const { order, rows, starts, viewKey, big } = w;
  const nameClass = w.store.nameClass;
  const RANGED = NAME.raw | NAME.jpeg;
  let p = from;
  while (p < m && p - from < limit) {
    const kp = order === null ? p : order[p];
    const start = starts[kp];
    const view = viewKey === null ? 0 : viewKey[kp];
    if (p > 0 && viewKey !== null && view !== viewKey[order === null ? p - 1 : order[p - 1]]) w.best = -1;
    let q = p + 1;
    let named = nameClass[rows[kp]] & RANGED;
    while (q < m) {
      const kq = order === null ? q : order[q];
      if (starts[kq] !== start || (viewKey !== null && viewKey[kq] !== view) || (start === Infinity && big.get(kq) !== big.get(kp))) break;
      named |= nameClass[rows[kq]] & RANGED;
      q++;
    }
    if (q - p > 1) sameStart(w, p, q);
    if (named) embeddedIn(w, p, q);
    p = q;
  }
  return p;
}

/** Places P..Q, of one view and start, as a same-start group. */
function sameStart(w: Walk, p: number, q: number): void {
  const { store, order, rows } = w;
  const members: number[] = [];
  for (let r = p; r < q; r++) members.push(rows[order === null ? r : order[r]]);
  members.sort((x, y) => x - y);
  const kp = order === null ? p : order[p];
  const viewText = w.textOf(w.views[kp]);
  const at = startOf(w, kp);
  const group = viewText === "legacy-unknown" ? String(at) : `${viewText}|${at}`;
  const size0 = store.sizeText(members[0]);
  const same = members.every((r) => store.flags[r] & F.contiguous && store.sizeText(r) === size0);
  const label = same ? "Same reported contiguous range · verify content" : "Same reported start · layout or size differs";
  const ids = members.map((r) => store.id(r));
  members.forEach((r, j) => {
    w.byId.set(ids[j], { group, label, ids });
    w.related.set(ids[j], r);
  });
}

/**
 * Places P..Q, of one view and start: their contiguous JPEGs of unknown
 * deletion held against the RAW range that started before them (strictly:
 * one of the same start is the group instead) and reaches furthest, then
 * their contiguous RAW files joining those ranges.
 */
function embeddedIn(w: Walk, p: number, q: number): void {
  const { store, order, rows } = w;
  const { flags, nameClass, deletion } = store;
  for (let r = p; r < q && w.best >= 0; r++) {
    const k = order === null ? r : order[r];
    const i = rows[k];
    if (!(nameClass[i] & NAME.jpeg) || !(flags[i] & F.contiguous) || deletion[i] !== w.unknown || endOf(w, k) > w.bestEnd) continue;
    const id = store.id(i);
    const raw = store.id(rows[w.best]);
    if (id === raw) continue;
    const existing = w.byId.get(id);
    const ids = existing ? [...existing.ids] : [id];
    if (!ids.includes(raw)) ids.push(raw);
    w.byId.set(id, { group: existing ? existing.group : `embedded:${raw}`, label: "Possible embedded RAW JPEG", ids, embeddedIn: raw });
    w.related.set(id, i);
    w.related.set(raw, rows[w.best]);
    const inside = w.embedded.get(raw);
    if (inside) inside.push(id);
    else w.embedded.set(raw, [id]);
  }
  for (let r = p; r < q; r++) {
    const k = order === null ? r : order[r];
    const i = rows[k];
    if (!(nameClass[i] & NAME.raw) || !(flags[i] & F.contiguous)) continue;
    const end = endOf(w, k);
    if (w.best < 0 || end > w.bestEnd) {
      w.best = k;
      w.bestEnd = end;
    }
  }
}

/**
 * The relations of the first M ranged places in ORDER (as they stand when
 * null), in one walk of their runs of one view and start: such a run of
 * two or more rows is a same-start group, and its JPEGs and RAW files are
 * held against the RAW ranges before them (`embeddedIn`).
 */
function* relationsIn(
  store: RowStore,
  order: Uint32Array | null,
  rows: Int32Array,
  starts: Float64Array,
  big: Map<number, bigint>,
  viewKey: Uint32Array | null,
  textOf: (v: number) => string,
  views: Int32Array,
  m: number,
): Work<Relations> {
  const w: Walk = { store, order, rows, starts, big, viewKey, views, textOf, unknown: store.texts.find("Unknown"), byId: new Map(), related: new Map(), embedded: new Map(), best: -1, bestEnd: 0 };
  // A run of one start may be long: the walk gives way after the run that passes STEP places.
  for (let p = 0; p < m; ) {
    p = walkRuns(w, p, m, STEP);
    yield;
  }
  const { byId, related, embedded } = w;
  return { byId, embedded, rows: { get: (id) => (related.has(id) ? store.row(related.get(id)!) : undefined) } };
}

export function candidateRelations(list: RowList): Relations {
  return finish(relationsOf(list, null)).relations;
}

/** A row's text of column C (TEXT), for callers that hold a store. */
export const textOf = (store: RowStore, c: keyof typeof TEXT, i: number) => store.text(TEXT[c], i);
