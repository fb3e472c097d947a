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

/**
 * The sort's documented rules, written apart from the page's comparator:
 * names and dates as texts (null as empty) in the runtime's default
 * collation, states by their labels (here upper-cased) in the language's
 * collation and then by name, sizes as whole numbers with those that are no
 * decimal after all others both ways; descending reverses the comparison;
 * equal rows keep their list order; with folders first, directories before
 * files.
 */
function documentedOrder(rows: readonly CandidateRow[], sort: Sort, foldersFirst: boolean): string[] {
  const collator = new Intl.Collator();
  const language = new Intl.Collator("en");
  const dir = sort.descending ? -1 : 1;
  const whole = (t: string) => (/^[0-9]+$/.test(t) ? BigInt(t) : null);
  const compare = (a: CandidateRow, b: CandidateRow): number => {
    if (foldersFirst && a.directory !== b.directory) return a.directory ? -1 : 1;
    if (sort.column === "size") {
      const x = whole(a.size);
      const y = whole(b.size);
      if (x === null || y === null) return x === null ? (y === null ? 0 : 1) : -1;
      return x < y ? -dir : x > y ? dir : 0;
    }
    if (sort.column === "status") return dir * (language.compare(a.status.toUpperCase(), b.status.toUpperCase()) || collator.compare(a.name, b.name));
    const text = (r: CandidateRow) => (sort.column === "name" ? r.name : typeof r.modified === "string" ? r.modified : "");
    return dir * collator.compare(text(a), text(b));
  };
  return rows
    .map((row, i) => ({ row, i }))
    .sort((a, b) => compare(a.row, b.row) || a.i - b.i)
    .map((x) => x.row.id);
}

describe("sort keys at their edges", () => {
  // Rows of VALUES, each several times and in no order, a few of them directories.
  function rowsOf(key: "size" | "modified", values: readonly (string | null)[], seed: number): CandidateRow[] {
    const r = random(seed);
    return Array.from({ length: values.length * 6 }, (_, i) => {
      const value = values[Math.floor(r() * values.length)];
      const base = makeRows(1, seed + i)[0];
      return { ...base, id: `k${i}`, directory: r() < 0.1, [key]: value } as CandidateRow;
    });
  }
  const SIZES = ["?", "", "0", "5", "05", "005", "-1", " 5", "1e3", "4294967294", "4294967295", "4294967296", "9007199254740992", "9007199254740993", "9007199254740994",
    "18446744073709551615", "18446744073709551616", "99999999999999999999999", "1" + "0".repeat(400), "unknown"];
  const DATES = {
    "one shape, digits past the 15th": ["2024-03-05T14:07:00.123456789Z", "2024-03-05T14:07:00.123456788Z", "2024-03-05T14:07:00.100000000Z", "1999-12-31T23:59:59.999999999Z", "9999-99-99T99:99:99.999999999Z", null, ""],
    "one shape of more than 24 digits": ["2024-03-05T14:07:00.1234567890123Z", "2024-03-05T14:07:00.1234567890124Z", "2023-03-05T14:07:00.0000000000000Z", null],
    "shapes mixed": ["2024-03-05T14:07:00Z", "2024-03-05T14:07:00.5Z", "2024-03-05T14:07:01Z", "x", "", null, "2024-03-05 14:07:00"],
    "a first row without one": [null, null, "2024-03-05T14:07:00", "2021-01-01T00:00:00"],
  };
  const cases: [string, CandidateRow[]][] = [
    ["sizes", rowsOf("size", SIZES, 21)],
    ...Object.entries(DATES).map(([what, values], k): [string, CandidateRow[]] => [`dates: ${what}`, rowsOf("modified", values, 31 + k)]),
  ];
  it.each(cases)("%s: every column and direction as the documented order, made anew and carried on", (_, rows) => {
    for (const sort of sorts)
      for (const foldersFirst of [false, true]) {
        const what = `${sort.column} ${sort.descending} ${foldersFirst}`;
        const want = documentedOrder(rows, sort, foldersFirst);
        expect(ids(deriveNow(input(listOf(rows), { sort, ctx: ctx(foldersFirst) }))), what).toEqual(want);
        // Carried on as rows arrive a few at a time.
        const store = new RowStore();
        const d = new Derivations();
        let got: Derived | null = null;
        for (let at = 0; at < rows.length; at += 17) {
          store.commit(decodeRowPage(JSON.stringify(rows.slice(at, at + 17)), store));
          got = deriveNow(input(store.list(), { sort, ctx: ctx(foldersFirst) }), d);
        }
        expect(ids(got!), `${what}, carried on`).toEqual(want);
      }
  });
});

/**
 * The relations by their documented rules, written apart from the page's
 * walk: same-start groups of one view, then each contiguous JPEG of unknown
 * deletion inside the furthest-reaching contiguous RAW range of its view
 * that started before it.
 */
function documentedRelations(rows: readonly CandidateRow[]): string[] {
  const whole = (t: unknown) => (typeof t === "string" && /^[0-9]+$/.test(t) ? BigInt(t) : null);
  const ranged = rows
    .map((r, i) => ({ r, i, start: whole(r.physical_start), size: whole(r.size), view: r.physical_view ?? "legacy-unknown" }))
    .filter((x) => !x.r.directory && x.start !== null && x.size !== null && x.size > 0n) as { r: CandidateRow; i: number; start: bigint; size: bigint; view: string }[];
  const byId = new Map<string, { group: string; label: string; ids: string[]; embeddedIn?: string }>();
  const groups = new Map<string, typeof ranged>();
  for (const x of ranged) {
    const key = `${x.view}\u0000${x.start}`;
    groups.set(key, [...(groups.get(key) ?? []), x]);
  }
  for (const g of groups.values()) {
    if (g.length < 2) continue;
    const same = g.every((x) => x.r.physical_contiguous === true && x.r.size === g[0].r.size);
    const group = g[0].view === "legacy-unknown" ? String(g[0].start) : `${g[0].view}|${g[0].start}`;
    const ids = g.map((x) => x.r.id);
    for (const x of g) byId.set(x.r.id, { group, label: same ? "Same reported contiguous range · verify content" : "Same reported start · layout or size differs", ids });
  }
  const inOrder = (a: (typeof ranged)[number], b: (typeof ranged)[number]) => (a.view !== b.view ? (a.view < b.view ? -1 : 1) : a.start !== b.start ? (a.start < b.start ? -1 : 1) : a.i - b.i);
  const raws = ranged.filter((x) => /\.(nef|nrw|arw|cr2|cr3|dng|raf|orf|rw2|pef|srw)$/i.test(x.r.name) && x.r.physical_contiguous === true).sort(inOrder);
  const jpegs = ranged.filter((x) => /\.jpe?g$/i.test(x.r.name) && x.r.physical_contiguous === true && x.r.deletion === "Unknown").sort(inOrder);
  const embedded = new Map<string, string[]>();
  for (const j of jpegs) {
    let best: (typeof ranged)[number] | null = null;
    for (const raw of raws) if (raw.view === j.view && raw.start < j.start && (best === null || raw.start + raw.size > best.start + best.size)) best = raw;
    if (best === null || j.start + j.size > best.start + best.size || best.r.id === j.r.id) continue;
    const existing = byId.get(j.r.id);
    const ids = existing ? [...existing.ids] : [j.r.id];
    if (!ids.includes(best.r.id)) ids.push(best.r.id);
    byId.set(j.r.id, { group: existing ? existing.group : `embedded:${best.r.id}`, label: "Possible embedded RAW JPEG", ids, embeddedIn: best.r.id });
    embedded.set(best.r.id, [...(embedded.get(best.r.id) ?? []), j.r.id]);
  }
  return [...byId.entries()].map(([id, r]) => [id, r.group, r.label, r.ids.join(","), r.embeddedIn ?? "", id, embedded.get(id)?.join(",") ?? ""].join("|")).sort();
}

describe("relations", () => {
  const rows = makeRows(3000, 13);
  // As carved files come: one view, the starts rising, some shared.
  const carved = rows
    .filter((r) => r.physical_start !== null)
    .sort((a, b) => Number(a.physical_start) - Number(b.physical_start))
    .map((r) => ({ ...r, physical_view: "0" }));
  // Then some past 2^53, equal in threes.
  const past = carved.slice(0, 30).map((r, i) => ({ ...r, id: `p${i}`, physical_start: String(2n ** 64n - 30n + BigInt(i - (i % 3))) }));
  it.each([
    ["in no order, of several views", rows],
    ["in the order of their starts, of one view", carved],
    ["in the order of their starts, then past 2^53", [...carved, ...past]],
    ["in the order of their starts but one", [...carved.slice(0, 500), { ...carved[3], id: "late" }, ...carved.slice(500)]],
  ])("rows %s: as their documented rules give", (_, list) => {
    const want = documentedRelations(list);
    // Groups and embedded JPEGs both.
    expect([want.some((f) => f.includes("|Same reported")), want.some((f) => f.includes("|Possible embedded"))]).toEqual([true, true]);
    expect(relationFacts(deriveNow(input(listOf(list))).relations)).toEqual(want);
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
