// The folder tree, the folder view, checkable ids and the relations between
// rows, all derived from the whole loaded row list once per change of it.
import type { CandidateRow } from "../../records";

export const folderKey = (parts: readonly string[]) => JSON.stringify(parts);
export const ROOT_KEY = "[]";

export interface TreeNode {
  key: string;
  name: string;
  parts: string[];
  children: Map<string, TreeNode>;
  direct: string[];
  count: number;
  eligible: number;
}

export interface FolderTree {
  root: TreeNode;
  byKey: Map<string, TreeNode>;
}

function node(parts: string[]): TreeNode {
  return { key: folderKey(parts), name: parts.length ? parts[parts.length - 1] : "", parts, children: new Map(), direct: [], count: 0, eligible: 0 };
}

/** The folder tree of a row list, built on as rows are added at the list's end. */
export class TreeBuilder {
  readonly root = node([]);
  readonly byKey = new Map<string, TreeNode>([[ROOT_KEY, this.root]]);

  /** Adds rows[from..] to the counts. */
  add(rows: readonly CandidateRow[], from = 0): this {
    const root = this.root;
    for (let r = from; r < rows.length; r++) {
      const row = rows[r];
      const add = row.recoverable ? 1 : 0;
      let at = root;
      at.count += 1;
      at.eligible += add;
      const folders = row.folders;
      for (let i = 0; i < folders.length; i++) {
        const name = folders[i];
        let next = at.children.get(name);
        if (!next) {
          next = node(folders.slice(0, i + 1));
          at.children.set(name, next);
          this.byKey.set(next.key, next);
        }
        at = next;
        at.count += 1;
        at.eligible += add;
      }
      if (add) at.direct.push(row.id);
    }
    return this;
  }

  /** A tree object of its own for the rows added so far (its nodes are shared). */
  tree(): FolderTree {
    return { root: this.root, byKey: this.byKey };
  }
}

export function buildTree(rows: readonly CandidateRow[]): FolderTree {
  return new TreeBuilder().add(rows).tree();
}

/** Every direct id of the node and of its descendants. */
export function subtreeIds(n: TreeNode): string[] {
  const out: string[] = [];
  const stack = [n];
  while (stack.length) {
    const at = stack.pop()!;
    for (const id of at.direct) out.push(id);
    for (const c of at.children.values()) stack.push(c);
  }
  return out;
}

/** The checked count of every node, in one walk of the tree (nodes with none are left out). */
export function checkedCounts(tree: FolderTree, checked: ReadonlySet<string>): Map<TreeNode, number> {
  const out = new Map<TreeNode, number>();
  if (checked.size === 0) return out;
  const walk = (n: TreeNode): number => {
    let k = 0;
    for (const id of n.direct) if (checked.has(id)) k++;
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

const startsWith = (folders: readonly string[], parts: readonly string[]) => {
  if (folders.length < parts.length) return false;
  for (let i = 0; i < parts.length; i++) if (folders[i] !== parts[i]) return false;
  return true;
};
const sameParts = (a: readonly string[], b: readonly string[]) => a.length === b.length && startsWith(a, b);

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
 * The rows before filtering of one folder scope, built on as rows are added
 * at the list's end. Without a folder it is the list itself.
 */
export class FolderViewBuilder {
  private readonly parts: string[] | null;
  private readonly subs = new Map<string, CandidateRow>();
  private readonly files: CandidateRow[] = [];
  /** Whether the sub-folder rows changed since the last view given. */
  private subsChanged = false;

  constructor(readonly scope: FolderScope) {
    this.parts = scope.key === null ? null : (JSON.parse(scope.key) as string[]);
  }

  /** Adds rows[from..]. */
  add(rows: readonly CandidateRow[], from = 0): this {
    const parts = this.parts;
    if (parts === null) return this;
    const depth = parts.length + 1;
    for (let i = from; i < rows.length; i++) {
      const r = rows[i];
      if (!startsWith(r.folders, parts)) continue;
      if (this.scope.subfolders) {
        if (!(r.directory && sameParts(r.folders, parts))) this.files.push(r);
        continue;
      }
      if (!r.directory && r.folders.length === parts.length) {
        this.files.push(r);
        continue;
      }
      if (r.folders.length < depth) continue;
      const subParts = r.folders.slice(0, depth);
      const key = folderKey(subParts);
      if (r.directory && r.folders.length === depth) {
        this.subs.set(key, r);
        this.subsChanged = true;
      } else if (!this.subs.has(key)) {
        this.subs.set(key, inferredFolderRow(subParts, r));
        this.subsChanged = true;
      }
    }
    return this;
  }

  /**
   * The view of the rows added so far. ROWS is the list they were added from
   * (the view of no folder); GREW says whether the view is the last one given
   * with rows added at its end.
   */
  view(rows: readonly CandidateRow[]): { rows: CandidateRow[]; grew: boolean } {
    if (this.parts === null) return { rows: rows as CandidateRow[], grew: true };
    const grew = !this.subsChanged;
    this.subsChanged = false;
    return { rows: this.subs.size === 0 ? this.files.slice() : [...this.subs.values(), ...this.files], grew };
  }
}

export function folderView(rows: readonly CandidateRow[], scope: FolderScope): CandidateRow[] {
  return new FolderViewBuilder(scope).add(rows).view(rows).rows;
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
          ids = n ? subtreeIds(n) : [];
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

export function viewCheckables(rows: readonly CandidateRow[], check: Checkables): ViewCheckables {
  // Files stand for their own ids, which no other row repeats; directories
  // for their subtrees, which may overlap.
  // Looked at from the first row on: most views answer at their first row.
  const any = rows.some((r) => (r.directory ? check.of(r).length > 0 : r.recoverable));
  let ids: string[] | null = null;
  const list = (): readonly string[] => {
    if (ids !== null) return ids;
    if (!rows.some((r) => r.directory)) return (ids = rows.filter((r) => r.recoverable).map((r) => r.id));
    const out: string[] = [];
    const seen = new Set<string>();
    for (const r of rows) for (const id of check.of(r)) if (!seen.has(id)) (seen.add(id), out.push(id));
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
  rows: Map<string, CandidateRow>;
}

const RAW_EXTENSIONS = new Set(["nef", "nrw", "arw", "cr2", "cr3", "dng", "raf", "orf", "rw2", "pef", "srw"]);

/** The lower-cased text after the name's last ".", when it is one of SET (two to four characters). */
function endsIn(name: string, set: ReadonlySet<string>): boolean {
  const dot = name.lastIndexOf(".");
  const n = name.length - dot - 1;
  return dot >= 0 && n >= 3 && n <= 4 && set.has(name.slice(dot + 1).toLowerCase());
}
const JPEG_EXTENSIONS = new Set(["jpg", "jpeg"]);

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

// number while exact (both texts of at most 15 digits), else bigint; the two compare exactly.
interface Ranged {
  row: CandidateRow;
  view: string;
  start: number | bigint;
  end: number | bigint;
}

const SAFE = BigInt(Number.MAX_SAFE_INTEGER);
/** A start as a map key: one key per value, a number whenever it is exact. */
function startKey(text: string): number | bigint {
  if (text.length <= 15) return Number(text);
  const b = BigInt(text);
  return b <= SAFE ? Number(b) : b;
}

/** The rows of one view that share a start, in row order. */
class StartGroup {
  constructor(
    readonly view: string,
    readonly start: number | bigint,
    readonly rows: CandidateRow[],
  ) {}
}

/** A decimal text of at most 15 digits as its number, read while it is checked; -1 when it is not one. */
function shortDecimal(text: string): number {
  const n = text.length;
  if (n === 0 || n > 15) return -1;
  let v = 0;
  for (let i = 0; i < n; i++) {
    const c = text.charCodeAt(i) - 48;
    if (c < 0 || c > 9) return -1;
    v = v * 10 + c;
  }
  return v;
}

/**
 * The starts of one view's ranged rows: in row order, and all of them sorted,
 * so that equal starts (rare) are found by one sort and later by a merge.
 */
class ViewStarts {
  starts = new Float64Array(1024);
  rows: CandidateRow[] = [];
  /** How many of the starts are in `sorted`. */
  settled = 0;
  sorted = new Float64Array(1024);
  /** The shared starts' groups. */
  readonly shared = new Map<number, StartGroup>();
  /** Starts beyond 2^53, by value: a row alone or their group. */
  readonly big = new Map<bigint, CandidateRow | StartGroup>();

  constructor(readonly view: string) {}

  push(start: number, row: CandidateRow): void {
    const at = this.rows.length;
    if (at === this.starts.length) {
      const grown = new Float64Array(at * 2);
      grown.set(this.starts);
      this.starts = grown;
    }
    this.starts[at] = start;
    this.rows.push(row);
  }

  /** Sorts the starts pushed since the last call into the others; gives the groups made. */
  settle(): StartGroup[] {
    const count = this.rows.length;
    const from = this.settled;
    if (from === count) return [];
    const added = this.starts.slice(from, count).sort();
    if (this.sorted.length < count) {
      const grown = new Float64Array(Math.max(count, this.sorted.length * 2));
      grown.set(this.sorted.subarray(0, from));
      this.sorted = grown;
    }
    // Merged from the end, in place; equal starts meet on the way.
    const sorted = this.sorted;
    const fresh = new Set<number>();
    let i = from - 1;
    let j = added.length - 1;
    let o = count - 1;
    let last = Number.NaN;
    while (j >= 0) {
      const v = i >= 0 && sorted[i] > added[j] ? sorted[i--] : added[j--];
      if (v === last && !this.shared.has(v)) fresh.add(v);
      sorted[o--] = last = v;
    }
    if (i >= 0 && sorted[i] === last && !this.shared.has(last)) fresh.add(last);
    this.settled = count;
    // Rows added to a group already there, in row order.
    const starts = this.starts;
    if (this.shared.size > 0) {
      for (let k = from; k < count; k++) {
        const group = this.shared.get(starts[k]);
        if (group) group.rows.push(this.rows[k]);
      }
    }
    if (fresh.size === 0) return [];
    // A start shared for the first time: its rows, from the first one.
    const made: StartGroup[] = [];
    for (let k = 0; k < count; k++) {
      const v = starts[k];
      if (!fresh.has(v)) continue;
      let group = this.shared.get(v);
      if (!group) {
        group = new StartGroup(this.view, v, []);
        this.shared.set(v, group);
        made.push(group);
      }
      group.rows.push(this.rows[k]);
    }
    return made;
  }
}

/**
 * The relations of a row list, built on as rows are added at the list's end:
 * per view, the ranged rows' starts (equal starts form a group), and the
 * contiguous RAW and JPEG rows with their ranges.
 */
export class RelationIndex {
  private readonly byView = new Map<string, ViewStarts>();
  private last: ViewStarts | null = null;
  private readonly groups: StartGroup[] = [];
  private readonly raws: Ranged[] = [];
  private readonly jpegs: Ranged[] = [];

  /** Adds rows[from..]. */
  add(rows: readonly CandidateRow[], from = 0): this {
    for (let i = from; i < rows.length; i++) {
      const row = rows[i];
      if (row.directory) continue;
      const start = row.physical_start;
      if (typeof start !== "string") continue;
      const startValue = shortDecimal(start);
      const sizeValue = shortDecimal(row.size);
      const small = startValue >= 0 && sizeValue >= 0;
      if (!small && (!isDecimal(start) || !isDecimal(row.size))) continue;
      const size = small ? sizeValue : BigInt(row.size);
      if (size <= 0) continue;
      const view = typeof row.physical_view === "string" ? row.physical_view : "legacy-unknown";
      let starts = this.last;
      if (starts === null || starts.view !== view) {
        starts = this.byView.get(view) ?? null;
        if (starts === null) this.byView.set(view, (starts = new ViewStarts(view)));
        this.last = starts;
      }
      const key = small || start.length <= 15 ? (small ? startValue : Number(start)) : startKey(start);
      if (typeof key === "number") starts.push(key, row);
      else {
        const held = starts.big.get(key);
        if (held === undefined) starts.big.set(key, row);
        else if (held instanceof StartGroup) held.rows.push(row);
        else {
          const group = new StartGroup(view, key, [held, row]);
          starts.big.set(key, group);
          this.groups.push(group);
        }
      }
      if (row.physical_contiguous !== true) continue;
      const raw = endsIn(row.name, RAW_EXTENSIONS);
      if (!raw && !(row.deletion === "Unknown" && endsIn(row.name, JPEG_EXTENSIONS))) continue;
      const s = small ? startValue : BigInt(start);
      const r: Ranged = { row, view, start: s, end: small ? startValue + sizeValue : (s as bigint) + (size as bigint) };
      (raw ? this.raws : this.jpegs).push(r);
    }
    return this;
  }

  /** The relations of the rows added so far, as new maps. */
  relations(): Relations {
    for (const starts of this.byView.values()) for (const group of starts.settle()) this.groups.push(group);
    const byId = new Map<string, Relation>();
    const related = new Map<string, CandidateRow>();
    for (const { view, start, rows } of this.groups) {
      const group = view === "legacy-unknown" ? String(start) : `${view}|${start}`;
      const same = rows.every((r) => r.physical_contiguous === true && r.size === rows[0].size);
      const label = same ? "Same reported contiguous range · verify content" : "Same reported start · layout or size differs";
      const ids = rows.map((r) => r.id);
      for (const r of rows) {
        byId.set(r.id, { group, label, ids });
        related.set(r.id, r);
      }
    }
    const order = (a: Ranged, b: Ranged) => (a.view < b.view ? -1 : a.view > b.view ? 1 : a.start < b.start ? -1 : a.start > b.start ? 1 : 0);
    // Kept in order between calls: rows added since come last, and a sort of
    // a list that is ordered but for its end is short work.
    this.raws.sort(order);
    this.jpegs.sort(order);
    const embedded = new Map<string, string[]>();
    // Both lists run in the same order; the furthest-reaching RAW range that
    // started before the JPEG is kept per view.
    const raws = this.raws;
    let ri = 0;
    let best: Ranged | null = null;
    let view: string | null = null;
    for (const j of this.jpegs) {
      if (j.view !== view) {
        view = j.view;
        best = null;
        while (ri < raws.length && raws[ri].view < view) ri++;
      }
      while (ri < raws.length && raws[ri].view === view && raws[ri].start < j.start) {
        if (best === null || raws[ri].end > best.end) best = raws[ri];
        ri++;
      }
      if (best && j.end <= best.end && best.row.id !== j.row.id) {
        const existing = byId.get(j.row.id);
        const ids = existing ? [...existing.ids] : [j.row.id];
        if (!ids.includes(best.row.id)) ids.push(best.row.id);
        byId.set(j.row.id, { group: existing ? existing.group : `embedded:${best.row.id}`, label: "Possible embedded RAW JPEG", ids, embeddedIn: best.row.id });
        related.set(j.row.id, j.row);
        related.set(best.row.id, best.row);
        const list = embedded.get(best.row.id);
        if (list) list.push(j.row.id);
        else embedded.set(best.row.id, [j.row.id]);
      }
    }
    return { byId, embedded, rows: related };
  }
}

export function candidateRelations(rows: readonly CandidateRow[]): Relations {
  return new RelationIndex().add(rows).relations();
}
