// The Results page's derivation (tree, relations, loaded size, folder view,
// filter and search, sort) at 250,000, 1,000,000 and 2,000,000 synthetic
// rows in the recorded rows' shape, read into the row store from their JSON
// as the page reads them, beside a bare loop over the same rows' sizes:
// made anew from the whole list (as after a replaced row or a session
// opened), carried on from the list one loading tick (16,000 rows)
// shorter, and again after a filter change (a search, then a state) and a
// sort change (by name, then by size) on the list already derived. Each
// derivation's rows are checked, id by id, against a reference: the rows
// that pass by the filter's rules, in the order a stable sort by the sort's
// documented rules gives, both written here apart from the page's code.
// Prints one JSON line; run by bench/ui_results.sh.
import { expect, it } from "vitest";
import { Derivations, deriveNow, type DeriveInput, type Derived } from "../../src/pages/results/derive";
import { defaultFilter, type Sort } from "../../src/pages/results/filter";
import { folderViewOf, relationsOf, treeOf } from "../../src/pages/results/tree";
import { finish } from "../../src/pages/results/slices";
import { decodeRowPage } from "../../src/sync/rowDecode";
import { RowStore, type RowList } from "../../src/sync/rowStore";

// Row I's texts: every row its own modified time, as a disk's files have, in no order.
const modifiedOf = (i: number) => new Date(Date.UTC(2020, 0, 1) + ((i * 7919) % 2_000_003) * 61_000).toISOString().replace(".000Z", ".000000Z");
const photoAt = (i: number) => i % 5 === 0;
const nameOf = (i: number) => `f${i}.${photoAt(i) ? "jpg" : "txt"}`;
const pathOf = (i: number) => `Volume / Folder${i % 40}\\Sub${(i >> 6) % 25}\\${nameOf(i)}`;
const kindOf = (i: number) => (photoAt(i) ? "Photos" : "Documents");
const sizeOf = (i: number) => String(100 + ((i * 7919) % 100000));
const statusOf = (i: number) => (i % 2 ? "Unverified" : "Possible");

function page(start: number, end: number): string {
  const out = [];
  for (let i = start; i < end; i++) {
    out.push({
      id: `c${i}`, name: nameOf(i), path: pathOf(i), kind: kindOf(i), size: sizeOf(i), offset: "", physical_start: String(i * 4096),
      physical_view: "0", physical_contiguous: i % 3 === 0, metadata_suspect: false, created: "2026-12-28T16:51:54.000000Z", modified: modifiedOf(i),
      status: statusOf(i), detail: "", deletion: "Deleted", recoverable: true,
      folders: ["Original Structure", `Folder${i % 40}`, `Sub${(i >> 6) % 25}`], path_uncertain: false, directory: false,
    });
  }
  return JSON.stringify(out);
}

// The reference. Names and dates compare as texts in the runtime's default
// collation, sizes as whole numbers (a size that is no decimal after all
// others, both ways); descending reverses the comparison; rows that compare
// equal keep the list's order in both directions.
const collator = new Intl.Collator();
function referenceOrder(n: number, sort: Sort): number[] {
  const dir = sort.descending ? -1 : 1;
  const rows = Array.from({ length: n }, (_, i) => i);
  let compare: (a: number, b: number) => number;
  if (sort.column === "size") {
    const sizes = rows.map((i) => (/^[0-9]+$/.test(sizeOf(i)) ? BigInt(sizeOf(i)) : null));
    compare = (a, b) => {
      const x = sizes[a];
      const y = sizes[b];
      if (x === null || y === null) return x === null ? (y === null ? 0 : 1) : -1;
      return x < y ? -dir : x > y ? dir : 0;
    };
  } else {
    const texts = rows.map(sort.column === "name" ? nameOf : modifiedOf);
    compare = (a, b) => dir * collator.compare(texts[a], texts[b]);
  }
  return rows.sort((a, b) => compare(a, b) || a - b);
}

/** The rows of a derivation, id by id, are WANT's (the reference order's rows that KEEP, below N). */
function expectRows(d: Derived, want: readonly number[], n: number, keep: (i: number) => boolean, what: string) {
  const store = d.view.list.store;
  const ids = want.filter((i) => i < n && keep(i)).map((i) => `c${i}`);
  let first = -1;
  for (let k = 0; k < ids.length && first < 0; k++) if (d.sorted[k] < 0 || store.id(d.sorted[k]) !== ids[k]) first = k;
  const at = first < 0 ? "" : `${first}: ${d.sorted[first] >= 0 ? store.id(d.sorted[first]) : d.sorted[first]} where the reference has ${ids[first]}`;
  expect({ rows: d.sorted.length, firstDifference: at }, what).toEqual({ rows: ids.length, firstDifference: "" });
}

const time = <T>(f: () => T): [T, number] => {
  const t = performance.now();
  const out = f();
  return [out, performance.now() - t];
};
const round = (ms: number) => Math.round(ms * 10) / 10;

it("derives the page's views", () => {
  const sizes = (process.env.UI_RESULTS_ROWS ?? "250000,1000000,2000000").split(",").map(Number);
  const report: Record<string, Record<string, number>> = {};
  const everything = { key: null, subfolders: false };
  const noFilter = { filter: defaultFilter(), search: "", rawStates: new Map<string, string>() };
  const newest: Sort = { column: "modified", descending: true };
  const byName: Sort = { column: "name", descending: false };
  const bySize: Sort = { column: "size", descending: true };
  const ctx = { foldersFirst: false, statusCollator: new Intl.Collator("en"), translateStatus: (s: string) => s };
  const input = (all: RowList, over: Partial<DeriveInput> = {}): DeriveInput => ({ all, scope: everything, filter: noFilter, sort: newest, ctx, lang: "en", page: 0, extensions: false, ...over });
  const all = () => true;
  for (const n of sizes) {
    const store = new RowStore();
    const ticks: RowList[] = [];
    for (let s = 0; s < n; s += 4000) {
      store.commit(decodeRowPage(page(s, Math.min(n, s + 4000)), store));
      if (store.length >= n - 16000 * 3 && (store.length % 16000 === 0 || store.length === n)) ticks.push(store.list());
    }
    const list = store.list();
    let k = 0;
    const [, loop] = time(() => {
      for (let i = 0; i < n; i++) k += store.size[i] + store.flags[i];
    });
    expect(k).toBeGreaterThan(0);
    // Per stage, each made anew.
    const [tree, tree_ms] = time(() => finish(treeOf(list, null)));
    expect(tree.tree.root.count).toBe(n);
    const [, relations_ms] = time(() => finish(relationsOf(list, null)));
    const [view, view_ms] = time(() => finish(folderViewOf(list, everything, null)));
    expect(view.view.refs.length).toBe(n);
    const newestFirst = referenceOrder(n, newest);
    // The whole derivation made anew: the median of three.
    const anew = [0, 1, 2].map(() => time(() => deriveNow(input(list))));
    for (const [d] of anew) expectRows(d, newestFirst, n, all, `made anew at ${n}`);
    const anewMs = anew.map(([, ms]) => ms).sort((a, b) => a - b)[1];
    // Carried on tick by tick, from the list three ticks shorter.
    const carried = new Derivations();
    deriveNow(input(ticks[0]), carried);
    const tickMs: number[] = [];
    for (const t of ticks.slice(1)) {
      const [d, ms] = time(() => deriveNow(input(t), carried));
      expectRows(d, newestFirst, t.length, all, `carried on to ${t.length}`);
      tickMs.push(ms);
    }
    tickMs.sort((a, b) => a - b);
    // Changes on the list already derived: a search, a state, by name, by size.
    const held = new Derivations();
    deriveNow(input(list), held);
    const search = { ...noFilter, search: "f1" };
    const states = { ...noFilter, filter: { ...defaultFilter(), statuses: ["Possible"] } };
    const [searched, search_ms] = time(() => deriveNow(input(list, { filter: search }), held));
    expectRows(searched, newestFirst, n, (i) => `${nameOf(i)} ${pathOf(i)} ${kindOf(i)}`.toLowerCase().includes("f1"), `a search at ${n}`);
    const [stated, status_ms] = time(() => deriveNow(input(list, { filter: states }), held));
    expectRows(stated, newestFirst, n, (i) => statusOf(i) === "Possible", `a state filter at ${n}`);
    const [named, sort_name_ms] = time(() => deriveNow(input(list, { sort: byName }), held));
    expectRows(named, referenceOrder(n, byName), n, all, `a sort by name at ${n}`);
    const [sized, sort_size_ms] = time(() => deriveNow(input(list, { sort: bySize }), held));
    expectRows(sized, referenceOrder(n, bySize), n, all, `a sort by size at ${n}`);
    report[n] = {
      derive_ms: round(anewMs),
      tick_ms: round(tickMs[Math.floor(tickMs.length / 2)]),
      loop_ms: round(loop),
      ...Object.fromEntries(Object.entries({ tree_ms, relations_ms, view_ms, search_ms, status_ms, sort_name_ms, sort_size_ms }).map(([key, v]) => [key, round(v)])),
    };
  }
  console.log(JSON.stringify({ ui_results_derive: report }));
}, 1_800_000);
