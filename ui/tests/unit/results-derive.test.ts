// The Results page's views, made in steps that give way and carried on while
// the row list grows tick after tick, must be exactly what a stable sort by
// the row comparator and a walk of the rows give, made anew: tree counts,
// relations, folder views, filtered and sorted rows.
import { describe, expect, it } from "vitest";
import type { CandidateRow } from "../../src/records";
import { Derivations, Deriver, deriveNow, type DeriveInput, type Derived } from "../../src/pages/results/derive";
import { defaultFilter, rowComparator, type Sort, type SortContext } from "../../src/pages/results/filter";
import { folderKey, rowOf, type FolderScope, type FolderTree, type Relations } from "../../src/pages/results/tree";
import { decodeRowChanges, decodeRowPage } from "../../src/sync/rowDecode";
import { RowStore, type RowList } from "../../src/sync/rowStore";
import { ctxOf, listOf } from "./rows";

// A small generator with a fixed seed: the same rows on every run.
function random(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function makeRows(n: number, seed = 7, dates = ["2024-03-05T14:07:00", "2023-01-01T00:00:00", null, "2024-03-05T14:07:01"]): CandidateRow[] {
  const r = random(seed);
  const pick = <T>(list: readonly T[]) => list[Math.floor(r() * list.length)];
  const out: CandidateRow[] = [];
  for (let i = 0; i < n; i++) {
    const depth = Math.floor(r() * 4);
    const folders = ["Original Structure", ...Array.from({ length: depth }, (_, d) => `D${d}${pick(["a", "b", "c"])}`)];
    const directory = depth > 1 && r() < 0.1;
    const ext = pick(["jpg", "JPEG", "txt", "nef", "CR2", "", "pdf"]);
    const name = directory ? folders[folders.length - 1] : `${pick(["img", "Doc", "a", "Zeta", "é"])}${Math.floor(r() * 50)}${ext ? `.${ext}` : ""}`;
    out.push({
      id: `r${i}`,
      name,
      path: folders.join(" / "),
      kind: directory ? "Folders" : ext.toLowerCase().startsWith("j") ? "Photos" : "Documents",
      size: pick(["0", "10", String(Math.floor(r() * 5000)), "unknown", "123456789012345678", "0042"]),
      status: pick(["Possible", "Unverified", "Structure valid", "At risk"]),
      deletion: pick(["Deleted", "Unknown"]),
      recoverable: r() < 0.9,
      folders,
      directory,
      physical_start: r() < 0.1 ? null : String(Math.floor(r() * 40) * 512),
      ...(r() < 0.7 ? { physical_view: pick(["0", "1"]) } : {}),
      physical_contiguous: r() < 0.7,
      modified: pick(dates),
    } as CandidateRow);
  }
  return out;
}

const treeFacts = (t: FolderTree) =>
  [...t.byKey.values()].map((n) => `${n.key}:${n.count}:${n.eligible}:${Array.from(n.direct, (i) => t.list.store.id(i)).join(",")}:${[...n.children.keys()].join(",")}`).sort();
const relationFacts = (rel: Relations) =>
  [...rel.byId.entries()].map(([id, r]) => [id, r.group, r.label, r.ids.join(","), r.embeddedIn ?? "", rel.rows.get(id)?.id, rel.embedded.get(id)?.join(",") ?? ""].join("|")).sort();
const ids = (d: Derived) => Array.from(d.sorted, (ref) => rowOf(d.view, ref).id);

const sorts: Sort[] = (["name", "status", "size", "modified"] as const).flatMap((column) => [false, true].map((descending) => ({ column, descending })));
const upper = ctxOf(false, (s) => s.toUpperCase());
const ctx = (foldersFirst: boolean): SortContext => ({ ...upper, foldersFirst });

const everything: FolderScope = { key: null, subfolders: false };
const noFilter = { filter: defaultFilter(), search: "", rawStates: new Map<string, string>() };
const newest: Sort = { column: "modified", descending: true };

function input(list: RowList, over: Partial<DeriveInput> = {}): DeriveInput {
  return { all: list, scope: everything, filter: noFilter, sort: newest, ctx: ctx(false), lang: "en", page: null, extensions: false, ...over };
}

/** The order a stable sort by the row comparator gives: list order among equals. */
function reference(rows: readonly CandidateRow[], sort: Sort, c: SortContext): string[] {
  const cmp = rowComparator(sort, c);
  return rows
    .map((row, i) => ({ row, i }))
    .sort((a, b) => cmp(a.row, b.row) || a.i - b.i)
    .map((x) => x.row.id);
}

describe("sorted rows", () => {
  it("order as a stable sort by the row comparator, for every column and direction, folders first or not", () => {
    // Dates of one shape (ordered by their digits) and of several (by the collation).
    for (const dates of [["2024-03-05T14:07:00", "2023-01-01T00:00:00", null, "2024-03-05T14:07:01", "1999-12-31T23:59:59"], ["2024-03-05T14:07:00", "2024-03-05T14:07:00.5Z", null, "", "x"]]) {
      const rows = makeRows(3000, 3, dates);
      const list = listOf(rows);
      for (const sort of sorts)
        for (const foldersFirst of [false, true]) expect(ids(deriveNow(input(list, { sort, ctx: ctx(foldersFirst) }))), `${sort.column} ${sort.descending} ${foldersFirst}`).toEqual(reference(rows, sort, ctx(foldersFirst)));
    }
  });
});

describe("derivations carried on while the list grows", () => {
  const all = makeRows(2400, 11);
  const ticks = [0, 1, 5, 400, 401, 1200, 2399, 2400];
  const scopes: FolderScope[] = [
    { key: null, subfolders: false },
    { key: folderKey(["Original Structure"]), subfolders: false },
    { key: folderKey(["Original Structure", "D0a"]), subfolders: true },
    { key: folderKey(["Original Structure", "D0b"]), subfolders: false },
  ];
  const filter = { ...defaultFilter(), statuses: ["Possible", "Structure valid"] };

  it("equal the views made anew at every tick", () => {
    const store = new RowStore();
    const carried = scopes.map(() => sorts.map(() => new Derivations()));
    for (const n of ticks) {
      if (n > store.length) store.commit(decodeRowPage(JSON.stringify(all.slice(store.length, n)), store));
      const list = store.list();
      const fresh = listOf(all.slice(0, n));
      scopes.forEach((scope, k) =>
        sorts.forEach((sort, j) => {
          const over = { scope, sort, filter: { filter, search: "a", rawStates: new Map() }, ctx: ctx(scope.key !== null && !scope.subfolders) };
          const got = deriveNow(input(list, over), carried[k][j]);
          const want = deriveNow(input(fresh, over));
          const what = `${scope.key} ${sort.column} ${sort.descending} at ${n}`;
          expect(ids(got), what).toEqual(ids(want));
          if (k === 0 && j === 0) {
            expect(treeFacts(got.tree), what).toEqual(treeFacts(want.tree));
            expect(relationFacts(got.relations), what).toEqual(relationFacts(want.relations));
            expect(got.sizes.bytes).toBe(want.sizes.bytes);
            expect(got.sizes.unknown).toBe(want.sizes.unknown);
          }
        }),
      );
    }
  });

  it("start anew when a row already published is replaced", () => {
    const store = new RowStore();
    const d = new Derivations();
    const scope: FolderScope = { key: folderKey(["Original Structure"]), subfolders: false };
    const over = { scope, sort: { column: "size", descending: true } as Sort, ctx: ctx(true) };
    store.commit(decodeRowPage(JSON.stringify(all.slice(0, 1000)), store));
    deriveNow(input(store.list(), over), d);
    store.commit(decodeRowPage(JSON.stringify(all.slice(1000, 1200)), store));
    // Row 3 now reads as another folder's directory record, with a start shared with row 4.
    const changed = { ...all[3], folders: ["Original Structure", "D0c"], directory: true, recoverable: false, physical_start: all[4].physical_start };
    const { indices, stage } = decodeRowChanges(JSON.stringify([1, [[3, changed]]]), store);
    store.replace(stage, indices);
    const rows = all.slice(0, 1200);
    rows[3] = changed as CandidateRow;
    const got = deriveNow(input(store.list(), over), d);
    const want = deriveNow(input(listOf(rows), over));
    expect(ids(got)).toEqual(ids(want));
    expect(treeFacts(got.tree)).toEqual(treeFacts(want.tree));
    expect(relationFacts(got.relations)).toEqual(relationFacts(want.relations));
  });
});

describe("the runner", () => {
  // Tasks run when the test says; a clock that moves with every look at it,
  // so every slice ends after a few steps.
  function setup() {
    const queue: (() => void)[] = [];
    let now = 0;
    let completed = 0;
    const deriver = new Deriver(
      () => (completed += 1),
      { post: (run) => queue.push(run) },
      () => (now += 1),
    );
    const drain = () => {
      let tasks = 0;
      while (queue.length > 0) {
        queue.shift()!();
        tasks += 1;
      }
      return tasks;
    };
    return { deriver, drain, completed: () => completed };
  }
  const rows = makeRows(20000, 5);

  it("gives way in many tasks and ends with what one run at once gives", () => {
    const { deriver, drain, completed } = setup();
    const i = input(listOf(rows), { sort: { column: "name", descending: false } });
    expect(deriver.request(i)).toEqual({ derived: null, busy: true });
    expect(drain()).toBeGreaterThan(10);
    expect(completed()).toBe(1);
    const { derived, busy } = deriver.request(i);
    expect(busy).toBe(false);
    expect(ids(derived!)).toEqual(ids(deriveNow(i)));
  });

  it("drops work asked for no longer, and shows the last complete derivation meanwhile", () => {
    const { deriver, drain } = setup();
    const list = listOf(rows);
    const first = input(list);
    deriver.request(first);
    drain();
    const byName = input(list, { sort: { column: "name", descending: false } });
    expect(deriver.request(byName).derived?.input).toBe(first);
    const bySize = input(list, { sort: { column: "size", descending: false } });
    expect(deriver.request(bySize)).toMatchObject({ busy: true });
    drain();
    expect(deriver.request(bySize)).toMatchObject({ busy: false });
    expect(ids(deriver.request(bySize).derived!)).toEqual(ids(deriveNow(bySize)));
  });

  it("ends a derivation of fewer rows before the one of more, and shows both", () => {
    const { deriver, drain, completed } = setup();
    const store = new RowStore();
    store.commit(decodeRowPage(JSON.stringify(rows.slice(0, 15000)), store));
    const shorter = input(store.list());
    deriver.request(shorter);
    store.commit(decodeRowPage(JSON.stringify(rows.slice(15000)), store));
    const longer = input(store.list());
    expect(deriver.request(longer).busy).toBe(true);
    drain();
    expect(completed()).toBe(2);
    expect(ids(deriver.request(longer).derived!)).toEqual(ids(deriveNow(input(listOf(rows)))));
  });
});
