// The row store reads the program's pages straight into columns; JSON.parse
// of the same text is the oracle: every row made back from the columns is
// the row JSON.parse reads, and a text JSON.parse refuses is refused.
import { describe, expect, it } from "vitest";
import { DecodeError } from "../../src/decode";
import { decodeRowChanges, decodeRowPage } from "../../src/sync/rowDecode";
import { RowStore } from "../../src/sync/rowStore";

function random(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

// Rows in the program's key order, with every optional key left out, null
// or given, texts with escapes, non-ASCII and long runs, and keys of other
// types than the page reads.
function makeRows(n: number, seed: number): Record<string, unknown>[] {
  const r = random(seed);
  const pick = <T>(list: readonly T[]) => list[Math.floor(r() * list.length)];
  const maybe = (p: number) => r() < p;
  const texts = ["a", "Ärger\\ΟΔΟΣ.dat", 'quote " and \\ slash', "tab\there", "line\nbreak", "\u0001ctl", "😀 emoji", "\ud800 lone", "Volume / Users\\Ana\\Holiday.JPG", "x".repeat(40), ""];
  const out: Record<string, unknown>[] = [];
  for (let i = 0; i < n; i++) {
    const row: Record<string, unknown> = {};
    row.id = `${pick(["carved:", "ntfs:", "fat:", ""])}${i}${pick(["", "-1", "\\x"])}`;
    row.name = `${pick(texts)}${i}${pick([".jpg", ".JPEG", "", ".", ".tar.gz", "/x.nef", "\\y.Cr2"])}`;
    row.path = pick(texts) + "/" + pick(texts);
    row.kind = pick(["Photos", "Documents", "Folders", "Others"]);
    row.size = pick(["0", "10", String(Math.floor(r() * 1e12)), "007", "123456789012345678", "unknown", "", "999999999999999", "1000000000000000"]);
    if (maybe(0.8)) row.offset = pick(["", "4096", "0012", "x"]);
    if (maybe(0.8)) row.physical_start = pick([null, "0", "512", String(Math.floor(r() * 1e15)), "99999999999999999999"]);
    if (maybe(0.5)) row.physical_view = pick(["0", "1", "vol|x"]);
    if (maybe(0.9)) row.physical_contiguous = maybe(0.5);
    if (maybe(0.9)) row.metadata_suspect = maybe(0.1);
    if (maybe(0.5)) row.created = pick(["2024-03-05T14:07:00", "2026-12-28T16:51:54.000000Z", ""]);
    if (maybe(0.9)) row.modified = pick([null, "2024-03-05T14:07:00", "2023-01-01T00:00:00Z", "garbage"]);
    if (maybe(0.2)) row.photo = { date_taken: "2024-01-01T10:00:00", date_offset: null, date_source: "EXIF", make: pick(texts) };
    row.status = pick(["Possible", "Unverified", "Structure valid", "At risk", "Ünverified"]);
    if (maybe(0.9)) row.detail = pick(["", "Header checked", texts[1]]);
    row.deletion = pick(["Deleted", "Live", "Unknown"]);
    row.recoverable = maybe(0.8);
    if (maybe(0.1)) row.integrity_only = true;
    row.folders = pick([[], ["Original Structure"], ["Original Structure", "A", pick(texts)], ["Carved Files", "Photos"], ["Unknown Path"]]);
    if (maybe(0.9)) row.path_uncertain = maybe(0.2);
    row.directory = maybe(0.1);
    if (maybe(0.1)) row.journal_name = { name: pick(texts), original_name: "o", journal_only: maybe(0.5), historical_path: pick(texts), reason: 3, scope: null };
    if (maybe(0.1)) row.generated_name = true;
    // Keys a later program may add, and known optional keys of another type.
    if (maybe(0.05)) row.future = pick([1, 2.5e-3, [1, { a: null }], { nested: ["x", true] }, "text", false]);
    if (maybe(0.05)) row.detail = 5;
    if (maybe(0.05)) row.offset = null;
    if (maybe(0.05)) row.created = null;
    out.push(row);
  }
  return out;
}

const decoded = (text: string) => {
  const store = new RowStore();
  store.commit(decodeRowPage(text, store));
  return Array.from({ length: store.length }, (_, i) => store.row(i));
};

describe("pages read into columns", () => {
  it("make back every row JSON.parse reads, compact or spaced", () => {
    const rows = makeRows(3000, 3);
    for (const text of [JSON.stringify(rows), JSON.stringify(rows, null, 2), ` \n${JSON.stringify(rows, null, "\t")}\r\n `]) {
      expect(decoded(text)).toEqual(JSON.parse(text));
    }
  });

  it("read keys in any order and escaped key names", () => {
    const rows = makeRows(200, 5).map((row) => Object.fromEntries(Object.entries(row).reverse()));
    const text = JSON.stringify(rows).replaceAll('"name":', '"n\\u0061me":');
    expect(decoded(text)).toEqual(JSON.parse(text));
  });

  it("keep each row's texts apart across pages and rows that came a few at a time", () => {
    const rows = makeRows(900, 9);
    const store = new RowStore();
    for (const size of [1, 2, 400, 1, 3, 493]) {
      const from = store.length;
      store.commit(decodeRowPage(JSON.stringify(rows.slice(from, from + size)), store));
    }
    expect(store.length).toBe(900);
    expect(Array.from({ length: 900 }, (_, i) => store.row(i))).toEqual(rows.map((r) => JSON.parse(JSON.stringify(r))));
    expect(store.list().indexOf(rows[877].id as string)).toBe(rows.findIndex((r) => r.id === rows[877].id));
  });

  it("replace changed rows in place and raise the epoch", () => {
    const rows = makeRows(50, 13);
    const store = new RowStore();
    store.commit(decodeRowPage(JSON.stringify(rows), store));
    const changed = makeRows(3, 17).map((r) => ({ ...r, id: `changed-${String(r.id)}` }));
    const { revision, indices, stage } = decodeRowChanges(JSON.stringify([42, [[7, changed[0]], [0, changed[1]], [49, changed[2]]]]), store);
    expect([revision, indices]).toEqual([42, [7, 0, 49]]);
    store.replace(stage, indices);
    expect(store.epoch).toBe(1);
    expect(store.length).toBe(50);
    const want = rows.map((r) => JSON.parse(JSON.stringify(r)));
    want[7] = changed[0];
    want[0] = changed[1];
    want[49] = changed[2];
    expect(Array.from({ length: 50 }, (_, i) => store.row(i))).toEqual(JSON.parse(JSON.stringify(want)));
    expect(store.list().indexOf(changed[2].id as string)).toBe(49);
  });

  it("hold one folder, one state and one deletion per text, however many other texts came between", () => {
    const base = makeRows(1, 23)[0];
    const rows = Array.from({ length: 70_002 }, (_, i) => ({ ...base, id: `r${i}`, status: i === 70_001 ? "S0" : `S${i}`, folders: ["Root", i === 70_001 ? "F0" : `F${i}`] }));
    const store = new RowStore();
    store.commit(decodeRowPage(JSON.stringify(rows), store));
    expect(store.folder[70_001]).toBe(store.folder[0]);
    expect(store.status[70_001]).toBe(store.status[0]);
  });

  const good = JSON.stringify(makeRows(2, 21));
  const cases: [string, string][] = [
    ["not JSON", "[{"],
    ["a trailing comma", good.replace(/\]$/, ",]")],
    ["text after the list", `${good} x`],
    ["not a list", good.slice(1, -1)],
    ["a row that is not an object", "[1]"],
    ["an empty object", "[{}]"],
    ["a missing id", JSON.stringify([{ ...JSON.parse(good)[0], id: undefined }])],
    ["a size that is a number", good.replace(/"size":"[^"]*"/, '"size":12')],
    ["folders that hold a number", good.replace(/"folders":\[[^\]]*\]/, '"folders":["a",1]')],
    ["recoverable as a text", good.replace(/"recoverable":(true|false)/, '"recoverable":"yes"')],
    ["a raw control character in a text", good.replace(/"name":"/, '"name":"\u0001')],
    ["a bad escape", good.replace(/"name":"/, '"name":"\\q')],
    ["a short \\u escape", good.replace(/"name":"/, '"name":"\\u12"')],
    ["an unclosed text", good.slice(0, good.indexOf('"name":"') + 9)],
    ["a bad value of another key", good.replace(/^\[\{/, '[{"future":01,')],
    ["a backslash outside a text", good.replace(/^\[\{/, '[{\\')],
  ];
  it.each(cases)("refuse %s, as JSON.parse or the row's shape does", (_what, text) => {
    const store = new RowStore();
    expect(() => decodeRowPage(text, store)).toThrow(DecodeError);
    expect(store.length).toBe(0);
  });

  it("refuse changes with a bad revision, index or row", () => {
    const row = makeRows(1, 2)[0];
    for (const text of ["[1]", "[1,[[0]]]", `[1,[[0,${JSON.stringify(row)}]]`, `["1",[]]`, `[1,[["0",${JSON.stringify(row)}]]]`, `[01,[]]`]) {
      expect(() => decodeRowChanges(text, new RowStore()), text).toThrow(DecodeError);
    }
  });
});
