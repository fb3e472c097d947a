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

export function buildTree(rows: readonly CandidateRow[]): FolderTree {
  const root = node([]);
  const byKey = new Map<string, TreeNode>([[ROOT_KEY, root]]);
  for (const row of rows) {
    const add = row.recoverable ? 1 : 0;
    let at = root;
    at.count += 1;
    at.eligible += add;
    for (let i = 0; i < row.folders.length; i++) {
      const name = row.folders[i];
      let next = at.children.get(name);
      if (!next) {
        next = node(row.folders.slice(0, i + 1));
        at.children.set(name, next);
        byKey.set(next.key, next);
      }
      at = next;
      at.count += 1;
      at.eligible += add;
    }
    if (row.recoverable) at.direct.push(row.id);
  }
  return { root, byKey };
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

export function folderView(rows: readonly CandidateRow[], scope: FolderScope): CandidateRow[] {
  if (scope.key === null) return rows as CandidateRow[];
  const parts = JSON.parse(scope.key) as string[];
  if (scope.subfolders) return rows.filter((r) => startsWith(r.folders, parts) && !(r.directory && sameParts(r.folders, parts)));
  const subs = new Map<string, CandidateRow>();
  const files: CandidateRow[] = [];
  const depth = parts.length + 1;
  for (const r of rows) {
    if (!startsWith(r.folders, parts)) continue;
    if (!r.directory && r.folders.length === parts.length) {
      files.push(r);
      continue;
    }
    if (r.folders.length < depth) continue;
    const subParts = r.folders.slice(0, depth);
    const key = folderKey(subParts);
    if (r.directory && r.folders.length === depth) subs.set(key, r);
    else if (!subs.has(key)) subs.set(key, inferredFolderRow(subParts, r));
  }
  return [...subs.values(), ...files];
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
}

const DECIMAL = /^[0-9]+$/;
const RAW_NAME = /\.(nef|nrw|arw|cr2|cr3|dng|raf|orf|rw2|pef|srw)$/i;
const JPEG_NAME = /\.(jpg|jpeg)$/i;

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

interface ViewStarts {
  /** Exact starts, one per ranged row, in row order. */
  numbers: number[];
  numberRows: CandidateRow[];
  /** Starts beyond 2^53, by value. */
  big: Map<bigint, CandidateRow[]>;
}

export function candidateRelations(rows: readonly CandidateRow[]): Relations {
  // Per view, the starts of the ranged rows; equal starts are found by
  // sorting them, since most are unique. Only the RAW and JPEG rows keep
  // their ranges.
  const byView = new Map<string, ViewStarts>();
  const raws: Ranged[] = [];
  const jpegs: Ranged[] = [];
  for (const row of rows) {
    if (row.directory) continue;
    const start = row.physical_start;
    if (typeof start !== "string" || !DECIMAL.test(start) || !DECIMAL.test(row.size)) continue;
    const small = start.length <= 15 && row.size.length <= 15;
    const size = small ? Number(row.size) : BigInt(row.size);
    if (size <= 0) continue;
    const view = typeof row.physical_view === "string" ? row.physical_view : "legacy-unknown";
    let starts = byView.get(view);
    if (starts === undefined) byView.set(view, (starts = { numbers: [], numberRows: [], big: new Map() }));
    const key = startKey(start);
    if (typeof key === "number") {
      starts.numbers.push(key);
      starts.numberRows.push(row);
    } else {
      const list = starts.big.get(key);
      if (list) list.push(row);
      else starts.big.set(key, [row]);
    }
    if (row.physical_contiguous !== true) continue;
    const raw = RAW_NAME.test(row.name);
    if (!raw && !(row.deletion === "Unknown" && JPEG_NAME.test(row.name))) continue;
    const s = small ? Number(start) : BigInt(start);
    const r: Ranged = { row, view, start: s, end: small ? (s as number) + (size as number) : (s as bigint) + (size as bigint) };
    (raw ? raws : jpegs).push(r);
  }
  const byId = new Map<string, Relation>();
  const relate = (view: string, start: number | bigint, list: CandidateRow[]) => {
    const group = view === "legacy-unknown" ? String(start) : `${view}|${start}`;
    const same = list.every((r) => r.physical_contiguous === true && r.size === list[0].size);
    const label = same ? "Same reported contiguous range · verify content" : "Same reported start · layout or size differs";
    const ids = list.map((r) => r.id);
    for (const r of list) byId.set(r.id, { group, label, ids });
  };
  for (const [view, starts] of byView) {
    const sorted = Float64Array.from(starts.numbers).sort();
    const shared = new Set<number>();
    for (let i = 1; i < sorted.length; i++) if (sorted[i] === sorted[i - 1]) shared.add(sorted[i]);
    if (shared.size > 0) {
      // Rows of a shared start, in row order.
      const groups = new Map<number, CandidateRow[]>();
      starts.numbers.forEach((n, i) => {
        if (!shared.has(n)) return;
        const list = groups.get(n);
        if (list) list.push(starts.numberRows[i]);
        else groups.set(n, [starts.numberRows[i]]);
      });
      for (const [start, list] of groups) relate(view, start, list);
    }
    for (const [start, list] of starts.big) if (list.length > 1) relate(view, start, list);
  }
  const order = (a: Ranged, b: Ranged) => (a.view < b.view ? -1 : a.view > b.view ? 1 : a.start < b.start ? -1 : a.start > b.start ? 1 : 0);
  raws.sort(order);
  jpegs.sort(order);
  const embedded = new Map<string, string[]>();
  // Both lists run in the same order; the furthest-reaching RAW range that
  // started before the JPEG is kept per view.
  let ri = 0;
  let best: Ranged | null = null;
  let view: string | null = null;
  for (const j of jpegs) {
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
      const list = embedded.get(best.row.id);
      if (list) list.push(j.row.id);
      else embedded.set(best.row.id, [j.row.id]);
    }
  }
  return { byId, embedded };
}
