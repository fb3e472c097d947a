// One change of the row list re-derived as the Results page does it (tree,
// folder view, relations, filter and search, sort) at 250,000, 1,000,000 and
// 2,000,000 synthetic rows in the recorded rows' shape, beside a bare loop
// over the same rows: made anew from the whole list (as after a replaced
// row), and carried on from the list one loading tick (16,000 rows) shorter
// (as while rows arrive). Prints one JSON line; run by bench/ui_results.sh.
import { expect, it } from "vitest";
import type { CandidateRow } from "../../src/records";
import { buildTree, candidateRelations, checkables, folderView } from "../../src/pages/results/tree";
import { defaultFilter, filterPredicate, searchPredicate, sortRows } from "../../src/pages/results/filter";
import { FilterStage, RelationStage, SortStage, TreeStage, ViewStage } from "../../src/pages/results/derive";
import { stampList } from "../../src/sync/lineage";

function rows(n: number): CandidateRow[] {
  const out: CandidateRow[] = new Array(n);
  for (let i = 0; i < n; i++) {
    const t = i % 40, s = (i >> 6) % 25;
    out[i] = {
      id: `id-${i}`, name: `f${i}.${i % 20 ? "txt" : "jpg"}`, path: `Volume / Folder${t}\\Sub${s}\\f${i}`, kind: i % 20 ? "Documents" : "Photos",
      size: String(100 + (i * 7919) % 100000), offset: "", physical_start: String(i * 4096), physical_view: "0", physical_contiguous: i % 3 === 0,
      modified: "2026-12-28T16:51:54.000000Z", status: i % 2 ? "Unverified" : "Possible", detail: "", deletion: "Deleted", recoverable: true,
      folders: ["Original Structure", `Folder${t}`, `Sub${s}`], path_uncertain: false, directory: false,
    };
  }
  return out;
}

const time = (f: () => void) => {
  const t = performance.now();
  f();
  return performance.now() - t;
};

it("derives the page's views", () => {
  const sizes = (process.env.UI_RESULTS_ROWS ?? "250000,1000000,2000000").split(",").map(Number);
  const report: Record<string, Record<string, number>> = {};
  const collator = new Intl.Collator("en");
  for (const n of sizes) {
    const list = rows(n);
    const loop = time(() => {
      let k = 0;
      for (const r of list) k += r.folders.length + r.size.length;
      expect(k).toBeGreaterThan(0);
    });
    const stages: Record<string, number> = {};
    const stage = <T>(name: string, f: () => T): T => {
      const t = performance.now();
      const v = f();
      stages[name] = Math.round(performance.now() - t);
      return v;
    };
    const derive = time(() => {
      const tree = stage("tree", () => buildTree(list));
      checkables(tree);
      stage("relations", () => candidateRelations(list));
      const view = stage("view", () => folderView(list, { key: null, subfolders: false }));
      const pass = filterPredicate(defaultFilter());
      const find = searchPredicate("");
      const kept = stage("filter", () => view.filter((r) => pass(r) && (find === null || find(r))));
      stage("sort", () => sortRows(kept, { column: "modified", descending: true }, { foldersFirst: false, statusCollator: collator, translateStatus: (s) => s }));
    });
    // The page's stages, primed with the list less three ticks, then given it tick by tick.
    const stream = {};
    const shorter = list.slice(0, n - 3 * 16000);
    stampList(shorter, stream, 0);
    const scope = { key: null, subfolders: false };
    const sort = { column: "modified" as const, descending: true };
    const ctx = { foldersFirst: false, statusCollator: collator, translateStatus: (s: string) => s };
    const st = { tree: new TreeStage(), relations: new RelationStage(), view: new ViewStage(), filter: new FilterStage(), sort: new SortStage() };
    const through = (rows: CandidateRow[]) => {
      st.tree.update(rows);
      st.relations.update(rows);
      const view = st.view.update(rows, scope);
      st.sort.update(st.filter.update(view, [], () => null), sort, ctx, []);
    };
    // Three ticks: the median is the figure (one may hold a collection).
    const ticks: number[] = [];
    for (let k = 3; k >= 1; k--) {
      const part = k === 1 ? list : list.slice(0, n - (k - 1) * 16000);
      stampList(part, stream, 0);
      if (k === 3) through(shorter);
      ticks.push(time(() => through(part)));
    }
    const tick = ticks.sort((a, b) => a - b)[1];
    report[n] = {
      derive_ms: Math.round(derive),
      tick_ms: Math.round(tick * 10) / 10,
      loop_ms: Math.round(loop * 10) / 10,
      ...Object.fromEntries(Object.entries(stages).map(([k, v]) => [`${k}_ms`, v])),
    };
  }
  console.log(JSON.stringify({ ui_results_derive: report }));
}, 600_000);
