// The Results page's views carried on while the row list grows tick after
// tick must be exactly the views made anew from the whole list: tree counts,
// relations, folder views, filtered and sorted rows.
import { describe, expect, it } from "vitest";
import type { CandidateRow } from "../../src/records";
import { stampList } from "../../src/sync/lineage";
import { FilterStage, RelationStage, SizeStage, SortStage, TreeStage, ViewStage } from "../../src/pages/results/derive";
import { defaultFilter, filterPredicate, rowComparator, searchPredicate, sortRows, type Sort, type SortContext } from "../../src/pages/results/filter";
import { buildTree, candidateRelations, folderKey, folderView, type FolderScope, type FolderTree, type Relations } from "../../src/pages/results/tree";

// A small generator with a fixed seed: the same rows on every run.
function random(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function makeRows(n: number, seed = 7): CandidateRow[] {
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
      size: pick(["0", "10", String(Math.floor(r() * 5000)), "unknown", "123456789012345678"]),
      status: pick(["Possible", "Unverified", "Structure valid", "At risk"]),
      deletion: pick(["Deleted", "Unknown"]),
      recoverable: r() < 0.9,
      folders: directory ? folders : folders,
      directory,
      physical_start: r() < 0.1 ? undefined : String(Math.floor(r() * 40) * 512),
      physical_view: pick(["0", "1", undefined]),
      physical_contiguous: r() < 0.7,
      modified: pick(["2024-03-05T14:07:00", "2023-01-01T00:00:00", null, "2024-03-05T14:07:01"]),
    } as CandidateRow);
  }
  return out;
}

const treeFacts = (t: FolderTree) =>
  [...t.byKey.values()].map((n) => `${n.key}:${n.count}:${n.eligible}:${n.direct.join(",")}:${[...n.children.keys()].join(",")}`).sort();
const relationFacts = (rel: Relations) => ({
  byId: [...rel.byId.entries()].map(([id, r]) => [id, r.group, r.label, r.ids.join(","), r.embeddedIn ?? ""].join("|")).sort(),
  embedded: [...rel.embedded.entries()].map(([id, ids]) => `${id}:${ids.join(",")}`).sort(),
  rows: [...rel.rows.keys()].sort(),
});
const ids = (rows: readonly CandidateRow[]) => rows.map((r) => r.id);

const collator = new Intl.Collator("en");
const ctxOf = (foldersFirst: boolean): SortContext => ({ foldersFirst, statusCollator: collator, translateStatus: (s) => s.toUpperCase() });
const sorts: Sort[] = (["name", "status", "size", "modified"] as const).flatMap((column) => [false, true].map((descending) => ({ column, descending })));

/** The order a stable sort by the row comparator gives: list order among equals. */
function reference(rows: readonly CandidateRow[], sort: Sort, ctx: SortContext): string[] {
  const cmp = rowComparator(sort, ctx);
  return rows
    .map((row, i) => ({ row, i }))
    .sort((a, b) => cmp(a.row, b.row) || a.i - b.i)
    .map((x) => x.row.id);
}

describe("sortRows", () => {
  it("orders as a stable sort by the row comparator, for every column and direction, folders first or not", () => {
    const rows = makeRows(3000);
    for (const sort of sorts)
      for (const foldersFirst of [false, true]) expect(ids(sortRows(rows, sort, ctxOf(foldersFirst))), `${sort.column} ${sort.descending} ${foldersFirst}`).toEqual(reference(rows, sort, ctxOf(foldersFirst)));
  });

  it("keeps rows of one date in list order, also descending and with few distinct dates", () => {
    const rows = makeRows(5000).map((r, i) => ({ ...r, modified: i % 3 === 0 ? "2024-01-01T00:00:00" : "2025-01-01T00:00:00" }));
    const sort: Sort = { column: "modified", descending: true };
    expect(ids(sortRows(rows, sort, ctxOf(false)))).toEqual(reference(rows, sort, ctxOf(false)));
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

  it("equal the views made anew at every tick", () => {
    const stream = {};
    const tree = new TreeStage();
    const relations = new RelationStage();
    const sizes = new SizeStage();
    const views = scopes.map(() => new ViewStage());
    const filters = scopes.map(() => new FilterStage());
    const sorters = scopes.map(() => sorts.map(() => new SortStage()));
    const filter = { ...defaultFilter(), statuses: ["Possible", "Structure valid"] };
    for (const n of ticks) {
      const list = all.slice(0, n);
      stampList(list, stream, 0);
      expect(treeFacts(tree.update(list))).toEqual(treeFacts(buildTree(list)));
      expect(relationFacts(relations.update(list))).toEqual(relationFacts(candidateRelations(list)));
      const bytes = list.reduce((s, r) => (/^\d+$/.test(r.size) ? s + BigInt(r.size) : s), 0n);
      expect(sizes.update(list)).toEqual({ bytes, unknown: list.some((r) => !/^\d+$/.test(r.size)) });
      scopes.forEach((scope, k) => {
        const view = views[k].update(list, scope);
        expect(ids(view), `view ${scope.key} at ${n}`).toEqual(ids(folderView(list, scope)));
        const pass = filterPredicate(filter);
        const find = searchPredicate("a");
        const kept = filters[k].update(view, [filter], () => (r) => pass(r) && find!(r));
        expect(ids(kept), `filter ${scope.key} at ${n}`).toEqual(ids(folderView(list, scope).filter((r) => pass(r) && find!(r))));
        const foldersFirst = scope.key !== null && !scope.subfolders;
        sorts.forEach((sort, j) => {
          const got = sorters[k][j].update(kept, sort, ctxOf(foldersFirst), [foldersFirst]);
          expect(ids(got), `sort ${scope.key} ${sort.column} ${sort.descending} at ${n}`).toEqual(reference(kept, sort, ctxOf(foldersFirst)));
        });
      });
    }
  });

  it("group a row with the earlier row of the same start, whichever tick each came in", () => {
    const row = (id: string, start: string): CandidateRow => ({ ...all[0], id, directory: false, size: "10", physical_start: start, physical_view: "v" });
    const stream = {};
    const relations = new RelationStage();
    const held = [row("a", "100"), row("b", "200")];
    let next = held.slice();
    stampList(next, stream, 0);
    expect(relations.update(next).byId.size).toBe(0);
    for (const [id, start] of [["c", "100"], ["d", "50"], ["e", "200"], ["f", "50"]]) {
      held.push(row(id, start));
      next = held.slice();
      stampList(next, stream, 0);
      expect(relationFacts(relations.update(next))).toEqual(relationFacts(candidateRelations(next)));
    }
    expect(relations.update(next).byId.get("a")?.ids).toEqual(["a", "c"]);
  });

  it("start anew when a row already published is replaced", () => {
    const stream = {};
    const tree = new TreeStage();
    const relations = new RelationStage();
    const view = new ViewStage();
    const sorter = new SortStage();
    const scope: FolderScope = { key: folderKey(["Original Structure"]), subfolders: false };
    const sort: Sort = { column: "size", descending: true };
    const first = all.slice(0, 1000);
    stampList(first, stream, 0);
    tree.update(first);
    relations.update(first);
    sorter.update(view.update(first, scope), sort, ctxOf(true), []);
    // Row 3 now reads as another folder's directory record, with a start shared with row 4.
    const second = all.slice(0, 1200);
    second[3] = { ...second[3], folders: ["Original Structure", "D0c"], directory: true, recoverable: false, physical_start: second[4].physical_start as string };
    stampList(second, stream, 1);
    expect(treeFacts(tree.update(second))).toEqual(treeFacts(buildTree(second)));
    expect(relationFacts(relations.update(second))).toEqual(relationFacts(candidateRelations(second)));
    const v = view.update(second, scope);
    expect(ids(v)).toEqual(ids(folderView(second, scope)));
    expect(ids(sorter.update(v, sort, ctxOf(true), []))).toEqual(reference(folderView(second, scope), sort, ctxOf(true)));
  });
});
