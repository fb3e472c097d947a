// The Results page's derivation (tree, relations, loaded size, folder view,
// filter and search, sort) at 250,000, 1,000,000 and 2,000,000 synthetic
// rows in the recorded rows' shape, read into the row store from their JSON
// as the page reads them, beside a bare loop over the same rows' sizes:
// made anew from the whole list (as after a replaced row or a session
// opened), carried on from the list one loading tick (16,000 rows)
// shorter, and again after a filter change (a search, then a state) and a
// sort change (by name, then by size) on the list already derived. Each
// derivation is checked to hold the rows it must. Prints one JSON line; run
// by bench/ui_results.sh.
import { expect, it } from "vitest";
import { Derivations, deriveNow, type DeriveInput } from "../../src/pages/results/derive";
import { defaultFilter, type Sort } from "../../src/pages/results/filter";
import { folderViewOf, relationsOf, treeOf } from "../../src/pages/results/tree";
import { finish } from "../../src/pages/results/slices";
import { decodeRowPage } from "../../src/sync/rowDecode";
import { RowStore, type RowList } from "../../src/sync/rowStore";

function page(start: number, end: number): string {
  const out = [];
  for (let i = start; i < end; i++) {
    const t = i % 40, s = (i >> 6) % 25, photo = i % 5 === 0;
    // Every row its own modified time, as a disk's files have, in no order.
    const when = new Date(Date.UTC(2020, 0, 1) + ((i * 7919) % 2_000_003) * 61_000).toISOString().replace(".000Z", ".000000Z");
    out.push({
      id: `c${i}`, name: `f${i}.${photo ? "jpg" : "txt"}`, path: `Volume / Folder${t}\\Sub${s}\\f${i}.${photo ? "jpg" : "txt"}`,
      kind: photo ? "Photos" : "Documents", size: String(100 + ((i * 7919) % 100000)), offset: "", physical_start: String(i * 4096),
      physical_view: "0", physical_contiguous: i % 3 === 0, metadata_suspect: false, created: "2026-12-28T16:51:54.000000Z", modified: when,
      status: i % 2 ? "Unverified" : "Possible", detail: "", deletion: "Deleted", recoverable: true,
      folders: ["Original Structure", `Folder${t}`, `Sub${s}`], path_uncertain: false, directory: false,
    });
  }
  return JSON.stringify(out);
}

const time = (f: () => void) => {
  const t = performance.now();
  f();
  return performance.now() - t;
};
const round = (ms: number) => Math.round(ms * 10) / 10;

it("derives the page's views", () => {
  const sizes = (process.env.UI_RESULTS_ROWS ?? "250000,1000000,2000000").split(",").map(Number);
  const report: Record<string, Record<string, number>> = {};
  const everything = { key: null, subfolders: false };
  const noFilter = { filter: defaultFilter(), search: "", rawStates: new Map<string, string>() };
  const newest: Sort = { column: "modified", descending: true };
  const ctx = { foldersFirst: false, statusCollator: new Intl.Collator("en"), translateStatus: (s: string) => s };
  const input = (all: RowList, over: Partial<DeriveInput> = {}): DeriveInput => ({ all, scope: everything, filter: noFilter, sort: newest, ctx, lang: "en", page: 0, extensions: false, ...over });
  for (const n of sizes) {
    const store = new RowStore();
    const ticks: RowList[] = [];
    for (let s = 0; s < n; s += 4000) {
      store.commit(decodeRowPage(page(s, Math.min(n, s + 4000)), store));
      if (store.length >= n - 16000 * 3 && (store.length % 16000 === 0 || store.length === n)) ticks.push(store.list());
    }
    const list = store.list();
    let k = 0;
    const loop = time(() => {
      for (let i = 0; i < n; i++) k += store.size[i] + store.flags[i];
    });
    expect(k).toBeGreaterThan(0);
    // Per stage, each made anew.
    const stages = {
      tree_ms: time(() => expect(finish(treeOf(list, null)).tree.root.count).toBe(n)),
      relations_ms: time(() => finish(relationsOf(list, null))),
      view_ms: time(() => expect(finish(folderViewOf(list, everything, null)).view.refs.length).toBe(n)),
    };
    // The whole derivation made anew: the median of three.
    const anew = [0, 1, 2].map(() => time(() => expect(deriveNow(input(list)).sorted.length).toBe(n))).sort((a, b) => a - b)[1];
    // Carried on tick by tick, from the list three ticks shorter.
    const carried = new Derivations();
    deriveNow(input(ticks[0]), carried);
    const tickMs = ticks.slice(1).map((t) => time(() => expect(deriveNow(input(t), carried).sorted.length).toBe(t.length))).sort((a, b) => a - b);
    // Changes on the list already derived: a search, a state, by name, by size.
    const held = new Derivations();
    deriveNow(input(list), held);
    const search = { ...noFilter, search: "f1" };
    const states = { ...noFilter, filter: { ...defaultFilter(), statuses: ["Possible"] } };
    const changes = {
      search_ms: time(() => expect(deriveNow(input(list, { filter: search }), held).sorted.length).toBeGreaterThan(0)),
      status_ms: time(() => expect(deriveNow(input(list, { filter: states }), held).sorted.length).toBe(Math.ceil(n / 2))),
      sort_name_ms: time(() => expect(deriveNow(input(list, { sort: { column: "name", descending: false } }), held).sorted.length).toBe(n)),
      sort_size_ms: time(() => expect(deriveNow(input(list, { sort: { column: "size", descending: true } }), held).sorted.length).toBe(n)),
    };
    report[n] = {
      derive_ms: round(anew),
      tick_ms: round(tickMs[Math.floor(tickMs.length / 2)]),
      loop_ms: round(loop),
      ...Object.fromEntries(Object.entries({ ...stages, ...changes }).map(([key, v]) => [key, round(v)])),
    };
  }
  console.log(JSON.stringify({ ui_results_derive: report }));
}, 1_800_000);
