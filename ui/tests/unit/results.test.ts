import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultScanState, type CandidateRow, type ScanState } from "../../src/records";
import { alertLine, averageRead, badge, cacheDescriptor, clampPaneWidth, modeLabel, paneDelta, progressView } from "../../src/pages/results/header";
import { buildTree, candidateRelations, checkables, checkedCounts, checkState, subtreeIds, folderView, rowOf, shownTreeRows, toggleIds, folderKey, type FolderTree, type TreeNode } from "../../src/pages/results/tree";
import { defaultFilter, filterValid, nextSort, ruleValidity, toggleStatus, STATUSES, takenDay, type ResultFilter } from "../../src/pages/results/filter";
import { listOf, passes, sortIds } from "./rows";
import { gridLayout, gridWindow, keptScrollTop, listWindow, pageCount, pageSlice, scaling, logicalTop, treeWindow } from "../../src/pages/results/geometry";
import { clickHighlight, edgeScroll, menuPosition } from "../../src/pages/results/selection";
import { DRAIN_FAILED, ThumbnailLoader, checkPayload, isTransientReadError, requestId, type LoaderInputs } from "../../src/pages/results/thumbnails";

const scan = (over: Partial<ScanState> = {}): ScanState => ({ ...defaultScanState(), session: 1, ...over });
let n = 0;
const row = (over: Partial<CandidateRow> = {}): CandidateRow => ({
  id: `r${++n}`,
  name: "file.jpg",
  path: "a/file.jpg",
  kind: "Photos",
  size: "100",
  status: "Possible",
  deletion: "Deleted",
  recoverable: true,
  folders: [],
  directory: false,
  ...over,
});

describe("scan header", () => {
  it.each([
    [{ recovering: true, state: "completed" }, null, "busy", "Recovering"],
    [{ state: "completed" }, "salvage", "busy", "Recovering"],
    [{ state: "scanning" }, null, "busy", "Scanning"],
    [{ state: "cancelling" }, null, "busy", "Stopping"],
    [{ state: "completed" }, null, "success", "Completed"],
    [{ state: "failed" }, null, "danger", "Failed"],
    [{ state: "paused" }, null, "warning", "Paused"],
    [{ state: "cancelled" }, null, "warning", "Stopped"],
    [{ state: "partial" }, null, "warning", "Incomplete"],
    [{ state: "limited" }, null, "warning", "Limit reached"],
    [{ state: "idle" }, null, "neutral", "Ready"],
    [{ state: "weird" }, null, "neutral", "weird"],
  ] as [Partial<ScanState>, string | null, string, string][])("badge %j %s", (over, op, tone, label) => {
    expect(badge(scan(over), op)).toEqual({ tone, label });
  });

  it("labels modes, operations first", () => {
    expect(modeLabel("folder-focus", "deep")).toBe("Focused folder scan");
    expect(modeLabel("targeted", "quick")).toBe("Targeted Deep Scan");
    expect(modeLabel("", "quick-check")).toBe("Quick · Metadata check");
    expect(modeLabel("", "very-deep")).toBe("Deep · Very deep");
  });

  it("shows progress as the phase asks", () => {
    expect(progressView(scan({ state: "scanning", progress: null, phase: "metadata" }), false)).toMatchObject({ percent: null, indeterminate: true });
    expect(progressView(scan({ state: "paused", progress: null }), false)).toMatchObject({ percent: null, indeterminate: false });
    expect(progressView(scan({ state: "scanning", progress: 0.004, phase: "metadata" }), false)).toMatchObject({ percent: 0, suffix: "% of phase", caption: "Metadata" });
    expect(progressView(scan({ state: "scanning", progress: 0.5, phase: "search" }), false)).toMatchObject({ percent: 50, suffix: "% of search plan", caption: "Signature search" });
    expect(progressView(scan({ state: "cancelling", progress: 2 }), false)).toMatchObject({ percent: 100, caption: "Stopping" });
    expect(progressView(scan({ recovery_progress: { request: "x", processed: 1, total: 3 } }), true)).toMatchObject({ percent: 33, counts: "1/3", caption: "Recovering" });
    expect(progressView(scan({ recovery_progress: { request: "x", processed: 0, total: 0 } }), true)).toMatchObject({ percent: 0 });
    expect(progressView(scan({ recovery_progress: null }), true)).toMatchObject({ indeterminate: true, percent: null });
  });

  it.each([
    [{ cache_busy: true, source_verifying: true }, "Verifying source", "busy", false, null],
    [{ cache_busy: true }, "Saving cache", "busy", false, null],
    [{ cache_state: "saved", usn_reconnectable: true }, "USN reconnect cache saved", "success", true, null],
    [{ cache_state: "restored", usn_reconnectable: true }, "USN source reverified", "success", true, null],
    [{ cache_state: "saved", usn_journal: true }, "USN archive saved", "success", true, null],
    [{ cache_state: "saved" }, "Cache saved", "success", true, null],
    [{ cache_state: "restored", cache_identity: "interior_samples" }, "Cache restored", "success", true, "Last source region unavailable"],
    [{ cache_state: "restored", cache_identity: "unavailable" }, "Cache restored", "warning", true, "Source identity unavailable"],
    [{ cache_state: "saved", source_blocked: true }, "Cache saved", "warning", true, "Source unavailable"],
    [{ cache_state: "metadata_only", usn_journal: true }, "Metadata only", "warning", true, "USN historical archive; start a fresh scan to access content"],
    [{ cache_state: "metadata_only" }, "Metadata only", "warning", true, "Source unavailable"],
    [{ cache_state: "disabled" }, "Auto-save off", "neutral", false, null],
    [{ cache_state: "failed", cache_status: "disk full" }, "Cache warning", "warning", false, null],
    [{ cache_state: "not_saved" }, "Not saved", "neutral", false, null],
  ] as [Partial<ScanState>, string, string, boolean, string | null][])("cache %j", (over, label, tone, saved, warning) => {
    const d = cacheDescriptor(scan(over));
    expect(d).toMatchObject({ label, tone, savedFile: saved, identityWarning: warning });
  });

  it("alert line", () => {
    const restored = scan({ state: "completed", cache_state: "restored", cache_identity: "interior_samples" });
    expect(alertLine(restored, cacheDescriptor(restored)).shown).toBe(false);
    const errs = scan({ state: "completed", errors: 2, unreadable: "512" });
    expect(alertLine(errs, cacheDescriptor(errs))).toMatchObject({ shown: true, attention: true, readErrors: true });
    const msg = scan({ state: "scanning", message: "Reading" });
    expect(alertLine(msg, cacheDescriptor(msg))).toMatchObject({ shown: true, attention: false, message: "Reading" });
    const done = scan({ state: "completed", message: "Done" });
    expect(alertLine(done, cacheDescriptor(done)).shown).toBe(false);
    const failed = scan({ state: "failed", message: "Broke", cache_state: "metadata_only" });
    expect(alertLine(failed, cacheDescriptor(failed))).toMatchObject({ alert: "Source unavailable", message: null, attention: true });
  });

  it("average read and pane widths", () => {
    expect(averageRead("1000", 0)).toBeNull();
    expect(averageRead("18446744073709551615", 5)).toBe(3689348814741910323n);
    expect([clampPaneWidth("folders", 150), clampPaneWidth("folders", 700), clampPaneWidth("preview", 100), clampPaneWidth("preview", 1000), clampPaneWidth("folders", 300.6)]).toEqual([200, 600, 220, 900, 301]);
    expect([paneDelta("folders", 10, false), paneDelta("folders", -10, true), paneDelta("preview", -10, false), paneDelta("preview", 10, true)]).toEqual([10, 10, 10, 10]);
  });
});

describe("folder tree and view", () => {
  const a = row({ id: "a", folders: ["Original Structure", "A"] });
  const b = row({ id: "b", folders: ["Original Structure", "A", "B"] });
  const gone = row({ id: "g", folders: ["Original Structure", "A"], recoverable: false });

  const direct = (t: FolderTree, n: TreeNode) => Array.from(n.direct, (i) => t.list.store.id(i));

  it("counts and eligible", () => {
    const t = buildTree(listOf([a, b, gone]));
    const at = (parts: string[]) => t.byKey.get(folderKey(parts))!;
    expect([t.root.count, t.root.eligible]).toEqual([3, 2]);
    expect([at(["Original Structure", "A"]).count, at(["Original Structure", "A"]).eligible, direct(t, at(["Original Structure", "A"]))]).toEqual([3, 2, ["a"]]);
    expect(direct(t, at(["Original Structure", "A", "B"]))).toEqual(["b"]);
  });

  it("infers a folder, and a late directory record replaces it", () => {
    const scope = { key: folderKey(["Original Structure"]), subfolders: false };
    const rowsOf = (rows: CandidateRow[], s: typeof scope) => {
      const v = folderView(listOf(rows), s);
      return Array.from(v.refs, (ref) => rowOf(v, ref));
    };
    const view = rowsOf([a, b], scope);
    expect(view).toHaveLength(1);
    expect(view[0]).toMatchObject({ id: `folder:${folderKey(["Original Structure", "A"])}`, status: "Inferred folder", directory: true, recoverable: false });
    const check = checkables(buildTree(listOf([a, b])));
    expect([...check.of(view[0])].sort()).toEqual(["a", "b"]);
    const dir = row({ id: "dir", name: "A", directory: true, folders: ["Original Structure", "A"], recoverable: false });
    const later = rowsOf([a, b, dir], scope);
    expect(later.map((r) => r.id)).toEqual(["dir"]);
    // with subfolders the folder's own record is left out
    expect(rowsOf([a, b, dir], { key: folderKey(["Original Structure", "A"]), subfolders: true }).map((r) => r.id)).toEqual(["a", "b"]);
  });

  it("checkable ids and check states", () => {
    const check = checkables(buildTree(listOf([a, gone])));
    expect(check.of(a)).toEqual(["a"]);
    expect(check.of(gone)).toEqual([]);
    expect(checkState(["a", "b"], new Set(["a"]))).toBe("some");
    expect(checkState([], new Set())).toBe("none");
    expect([...toggleIds(new Set(["a"]), ["a", "b"])].sort()).toEqual(["a", "b"]);
    expect([...toggleIds(new Set(["a", "b"]), ["a", "b"])]).toEqual([]);
  });

  it("folder search shows matches with ancestors and descendants, expanded", () => {
    const rows = [row({ folders: ["x", "ya", "z"] }), row({ folders: ["q"] })];
    const shown = shownTreeRows(buildTree(listOf(rows)), new Set(["[]"]), "a", (p, q) => p.localeCompare(q));
    expect(shown.map((r) => r.node.parts.join("/"))).toEqual(["", "x", "x/ya", "x/ya/z"]);
    const closed = shownTreeRows(buildTree(listOf(rows)), new Set(["[]"]), "", (p, q) => p.localeCompare(q));
    expect(closed.map((r) => r.node.name)).toEqual(["", "q", "x"]);
  });

  it("same-start groups and embedded RAW JPEGs", () => {
    const raw = row({ id: "raw", name: "a.NEF", physical_start: "1000", size: "5000", physical_contiguous: true });
    const inside = row({ id: "in", name: "p.jpg", physical_start: "2000", size: "100", physical_contiguous: true, deletion: "Unknown" });
    const same = row({ id: "same", name: "s.jpg", physical_start: "1000", size: "100", physical_contiguous: true, deletion: "Unknown" });
    const rel = candidateRelations(listOf([raw, inside, same]));
    expect(rel.byId.get("in")).toMatchObject({ label: "Possible embedded RAW JPEG", group: "embedded:raw", ids: ["in", "raw"], embeddedIn: "raw" });
    expect(rel.byId.get("same")).toMatchObject({ label: "Same reported start · layout or size differs", group: "1000" });
    expect(rel.byId.get("same")!.embeddedIn).toBeUndefined();
    expect(rel.embedded.get("raw")).toEqual(["in"]);
    const twins = candidateRelations(
      listOf([
        row({ id: "t1", physical_start: "7", size: "9", physical_contiguous: true, physical_view: "v" }),
        row({ id: "t2", physical_start: "7", size: "9", physical_contiguous: true, physical_view: "v" }),
      ]),
    );
    expect(twins.byId.get("t1")).toMatchObject({ group: "v|7", label: "Same reported contiguous range · verify content", ids: ["t1", "t2"] });
  });

  // A start is one value however it is written and whatever the size's length.
  it.each([
    ["leading zeros past 15 digits", [["a", "7", "9"], ["b", "0000000000000007", "9"]], "v|7", ["a", "b"]],
    ["a 20-digit size beside a short one", [["a", "4096", "12345678901234567890"], ["b", "4096", "9"]], "v|4096", ["a", "b"]],
    ["starts beyond 2^53", [["a", "18446744073709551615", "1"], ["b", "18446744073709551615", "2"], ["c", "18446744073709551614", "1"]], "v|18446744073709551615", ["a", "b"]],
    ["2^53 + 1 is not 2^53", [["a", "9007199254740993", "1"], ["b", "9007199254740992", "1"]], null, []],
  ])("equal starts: %s", (_, list, group, ids) => {
    const rel = candidateRelations(listOf(list.map(([id, physical_start, size]) => row({ id, physical_start, size, physical_view: "v" }))));
    expect(rel.byId.get("a")?.group ?? null).toBe(group);
    expect(rel.byId.get("a")?.ids ?? []).toEqual(ids);
    expect(rel.byId.has("c")).toBe(false);
  });

  it("equal starts in two views are no group; a start without a view groups by its number", () => {
    const rel = candidateRelations(
      listOf([
        row({ id: "a", physical_start: "512", physical_view: "0" }),
        row({ id: "b", physical_start: "512", physical_view: "1" }),
        row({ id: "c", physical_start: "512" }),
        row({ id: "d", physical_start: "0512" }),
      ]),
    );
    expect(rel.byId.has("a") || rel.byId.has("b")).toBe(false);
    expect(rel.byId.get("c")).toMatchObject({ group: "512", ids: ["c", "d"] });
  });
});

describe("checked counts", () => {
  it("count every node's checked files below it, in one walk", () => {
    const rows = [
      row({ id: "a", folders: ["Original Structure", "A"] }),
      row({ id: "b", folders: ["Original Structure", "A", "B"] }),
      row({ id: "c", folders: ["Original Structure", "A", "B"] }),
      row({ id: "d", folders: ["Carved Files", "Photos"] }),
      row({ id: "gone", folders: ["Original Structure", "A"], recoverable: false }),
    ];
    const tree = buildTree(listOf(rows));
    for (const checked of [new Set<string>(), new Set(["b"]), new Set(["a", "c", "d"]), new Set(["a", "b", "c", "d", "elsewhere"])]) {
      const counts = checkedCounts(tree, checked);
      for (const n of tree.byKey.values()) expect(counts.get(n) ?? 0, `${n.key} of ${[...checked]}`).toBe(subtreeIds(tree, n).filter((id) => checked.has(id)).length);
    }
  });
});

describe("geometry", () => {
  it("grid at 1000 px with 256 px thumbnails", () => {
    const l = gridLayout(13, 1000, true, 256);
    expect(l.columns).toBe(6);
    expect(l.cellWidth).toBeCloseTo(159.33, 2);
    expect([l.pictureHeight, l.cellHeight, l.rows]).toEqual([109, 209, 3]);
    expect(l.total).toBe(7 + 2 * 215 + 209 + 7);
    expect(gridLayout(0, 1000, true, 256).total).toBe(0);
    expect(gridLayout(1, 200, false, 256)).toMatchObject({ pictureHeight: 30, cellHeight: 134, columns: 1 });
  });

  it("scales past 8,000,000 px and keeps the place", () => {
    const l = gridLayout(2_000_000, 1000, true, 256);
    const s = scaling(l.total, 600);
    expect(s.box).toBe(8_000_000);
    expect(s.ratio).toBeCloseTo((l.total - 600) / (8_000_000 - 600), 9);
    expect(logicalTop(s, s.physicalRange)).toBeCloseTo(s.logicalRange, 3);
    const [first, last] = gridWindow(l, logicalTop(s, 4_000_000), 600);
    expect(last - first).toBeLessThanOrEqual(9);
    // Six columns become three: the first seen item stays at the top.
    const ids = Array.from({ length: 600 }, (_, i) => `i${i}`);
    const old = { layout: gridLayout(600, 1000, true, 256), scaling: scaling(gridLayout(600, 1000, true, 256).total, 600), scrollTop: 7 + 10 * 215, ids };
    const narrow = gridLayout(600, 500, true, 256);
    const next = keptScrollTop(old, { layout: narrow, scaling: scaling(narrow.total, 600), index: new Map(ids.map((id, i) => [id, i])) });
    expect(narrow.columns).toBe(3);
    expect(next).toBe(7 + 20 * (narrow.cellHeight + 6));
    expect(keptScrollTop({ ...old, scrollTop: 0 }, { layout: narrow, scaling: scaling(narrow.total, 600), index: new Map() })).toBeNull();
  });

  it("list pages and windows", () => {
    const rows = Array.from({ length: 250_000 }, (_, i) => i);
    expect(pageCount(rows.length)).toBe(3);
    expect([0, 1, 2].map((p) => pageSlice(rows, p).length)).toEqual([100_000, 100_000, 50_000]);
    expect(listWindow(0, 450, 1000)).toEqual([0, 23]);
    expect(listWindow(3000, 450, 1000)).toEqual([92, 123]);
    expect(treeWindow(280, 350, 20)).toEqual([4, 20]);
  });
});

describe("selection", () => {
  const page = ["a", "b", "c", "d"];
  const none = { ids: new Set<string>(), anchor: null };
  it.each([
    ["shift without anchor", none, "c", { shift: true, ctrl: false }, ["c"], "c"],
    ["shift from anchor", { ids: new Set(["x"]), anchor: "b" }, "d", { shift: true, ctrl: false }, ["b", "c", "d"], "b"],
    ["ctrl+shift keeps", { ids: new Set(["a"]), anchor: "c" }, "d", { shift: true, ctrl: true }, ["a", "c", "d"], "c"],
    ["ctrl toggles off", { ids: new Set(["a", "b"]), anchor: "a" }, "b", { shift: false, ctrl: true }, ["a"], "b"],
    ["plain", { ids: new Set(["a", "b"]), anchor: "a" }, "c", { shift: false, ctrl: false }, ["c"], "c"],
  ] as const)("%s", (_n, cur, clicked, keys, ids, anchor) => {
    const h = clickHighlight(page, { ids: new Set(cur.ids), anchor: cur.anchor }, clicked, keys)!;
    expect([...h.ids].sort()).toEqual(ids);
    expect(h.anchor).toBe(anchor);
  });
  it("off-page clicks, menu placement, edge scrolling", () => {
    expect(clickHighlight(page, none, "z", { shift: false, ctrl: false })).toBeNull();
    expect(menuPosition(2000, 2000, { width: 1280, height: 800, titleBottom: 40 })).toEqual({ x: 1034, y: 650 });
    expect(menuPosition(0, 0, { width: 1280, height: 800, titleBottom: 40 })).toEqual({ x: 4, y: 44 });
    expect([edgeScroll(100, 0, 500), edgeScroll(0, 0, 500), edgeScroll(16, 0, 500), edgeScroll(-64, 0, 500), edgeScroll(490, 0, 500)]).toEqual([0, -20, -10, -40, 14]);
  });
});

describe("filters and sort", () => {
  const mb = 1024 * 1024;
  const sized = (size: string) => row({ size });
  const f = (over: Partial<ResultFilter>): ResultFilter => ({ ...defaultFilter(), ...over });

  it("size rules are exact", () => {
    for (const value of ["1.5", "1,5"]) {
      const rule = f({ size: { operator: "≥", first: value, last: "" }, unit: "MB" });
      expect(passes([sized(String(1.5 * mb)), sized(String(1.5 * mb - 1)), sized("unknown"), row({ directory: true, size: "99999999" })], rule)).toEqual([true, false, false, false]);
    }
    const big = f({ size: { operator: "=", first: "16", last: "" }, unit: "PB" });
    expect(passes([sized((16n * 1024n ** 5n).toString()), sized((16n * 1024n ** 5n + 1n).toString()), sized("0" + (16n * 1024n ** 5n).toString())], big)).toEqual([true, false, true]);
    const between = f({ size: { operator: "Between", first: "100", last: "200" }, unit: "B" });
    expect(passes(["99", "100", "200", "201", "0100"].map(sized), between)).toEqual([false, true, true, false, true]);
    // A fraction of a byte: 1.5 B is no size; 2.5 B and up leaves 2 out.
    expect(passes(["1", "2", "3"].map(sized), f({ size: { operator: "=", first: "1.5", last: "" }, unit: "B" }))).toEqual([false, false, false]);
    expect(passes(["2", "3"].map(sized), f({ size: { operator: "≥", first: "2.5", last: "" }, unit: "B" }))).toEqual([false, true]);
    expect(passes(["2", "3"].map(sized), f({ size: { operator: "<", first: "2.5", last: "" }, unit: "B" }))).toEqual([true, false]);
    expect(passes(["2", "3"].map(sized), f({ size: { operator: ">", first: "2.5", last: "" }, unit: "B" }))).toEqual([false, true]);
    expect(passes(["2", "3"].map(sized), f({ size: { operator: "≤", first: "2.5", last: "" }, unit: "B" }))).toEqual([true, false]);
  });

  it("rule validity", () => {
    expect(ruleValidity({ operator: "Between", first: "2", last: "1" }, "size", "KB")).toEqual({ valid: false, firstInvalid: true, lastInvalid: true });
    expect(filterValid(f({ size: { operator: "Between", first: "2", last: "1" } }))).toBe(false);
    expect(ruleValidity({ operator: "=", first: "1." + "1".repeat(16), last: "" }, "size").valid).toBe(false);
    expect(ruleValidity({ operator: "=", first: "1." + "1".repeat(15), last: "" }, "size").valid).toBe(true);
    expect(ruleValidity({ operator: "=", first: "9".repeat(21), last: "" }, "size").valid).toBe(false);
    expect(ruleValidity({ operator: "Between", first: "x", last: "5" }, "size")).toEqual({ valid: false, firstInvalid: true, lastInvalid: false });
    expect(ruleValidity({ operator: "=", first: "2024-02-29", last: "" }, "date").valid).toBe(true);
    expect(ruleValidity({ operator: "=", first: "2023-02-29", last: "" }, "date").valid).toBe(false);
    expect(ruleValidity({ operator: "=", first: "1900-02-29", last: "" }, "date").valid).toBe(false);
    expect(ruleValidity({ operator: "=", first: "2000-02-29", last: "" }, "date").valid).toBe(true);
    expect(ruleValidity({ operator: "Between", first: "2024-03-01", last: "2024-02-01" }, "date").valid).toBe(false);
  });

  it("dates taken and RAW states", () => {
    expect(["2024-02-29T23:59:59", "2023-02-29T10:00:00", "2024-01-01T24:00:00", "0000-01-01T00:00:00", "2024-01-01 10:00:00"].map(takenDay)).toEqual(["2024-02-29", null, null, null, null]);
    const taken = f({ taken: { operator: "<", first: "2030-01-01", last: "" } });
    expect(passes([row({ photo: { date_taken: "2020-05-05T10:00:00" } }), row({ photo: null }), row({ kind: "Documents", photo: { date_taken: "2020-05-05T10:00:00" } })], taken)).toEqual([true, false, false]);
    const raw = row({ name: "x.CR2.partial", status: "Possible" });
    expect(passes([raw], f({ statuses: ["RAW Unverified"] }))).toEqual([true]);
    expect(passes([raw], f({ statuses: ["RAW Decodable"] }))).toEqual([false]);
    expect(passes([raw], f({ statuses: ["RAW Decodable", "Possible"] }))).toEqual([true]);
    expect(passes([raw], f({ statuses: ["RAW Decodable"] }), new Map([[raw.id, "RAW Decodable"]]))).toEqual([true]);
    expect(passes([row({ name: "x.cr2", journal_name: { journal_only: true } })], f({ statuses: ["RAW Unverified"] }))).toEqual([false]);
  });

  it("nine statuses one by one leave none, extensions drop folders", () => {
    let list: string[] = [];
    for (const s of STATUSES) list = toggleStatus(list, s);
    expect(list).toEqual([]);
    expect(passes([row({ name: "A.JPG" }), row({ directory: true, name: "x.jpg" }), row({ name: ".jpg" }), row({ name: "dir.jpg\\b.png" })], f({ extensions: ["jpg"] }))).toEqual([true, false, false, false]);
  });

  it("search covers name, path, kind and the journal name", () => {
    const search = (text: string, rows: CandidateRow[]) => passes(rows, defaultFilter(), new Map(), text);
    expect(search("Hol", [row({ name: "holiday.jpg" }), row({ name: "x", path: "x", journal_name: { historical_path: "C:/HOLD" } }), row({ name: "x", path: "y", kind: "Photos" })])).toEqual([true, true, false]);
    expect(search("", [row({ name: "x" })])).toEqual([true]);
    expect(search(" a", [row({ name: "ba", path: "ba" })])).toEqual([false]);
    // Across the name and the path (joined by a blank), never across two rows; the path as shown.
    expect(search("a.jpg vol", [row({ name: "a.jpg", path: "Vol/a.jpg" }), row({ name: "b.jpg", path: "Vol/b" })])).toEqual([true, false]);
    expect(search("jpgvol", [row({ name: "a.jpg", path: "x" }), row({ name: "vol", path: "y" })])).toEqual([false, false]);
    expect(search("c:\\users", [row({ name: "f", path: "\\\\?\\C:\\Users\\f" }), row({ name: "g", path: "C:\\Users\\g" })])).toEqual([true, true]);
    // A final sigma lower-cases by its place in its own row.
    expect(search("οσς", [row({ name: "ΟΣΣ", path: "x" }), row({ name: "ΟΣ", path: "x" }), row({ name: "Σ", path: "x" })])).toEqual([true, false, false]);
  });

  it("sorts stably; unknown sizes last both ways; folders first", () => {
    const ctx = { foldersFirst: false, statusCollator: new Intl.Collator("en"), translateStatus: (s: string) => s };
    const rows = [row({ id: "u", size: "?" }), row({ id: "s1", size: "5" }), row({ id: "s2", size: "18446744073709551616" }), row({ id: "s3", size: "5" }), row({ id: "s4", size: "005" })];
    expect(sortIds(rows, { column: "size", descending: true }, ctx)).toEqual(["s2", "s1", "s3", "s4", "u"]);
    expect(sortIds(rows, { column: "size", descending: false }, ctx)).toEqual(["s1", "s3", "s4", "s2", "u"]);
    const mixed = [row({ id: "f", name: "a" }), row({ id: "d", name: "z", directory: true })];
    expect(sortIds(mixed, { column: "name", descending: false }, { ...ctx, foldersFirst: true })).toEqual(["d", "f"]);
    const st = [row({ id: "1", status: "Possible", name: "b" }), row({ id: "2", status: "At risk", name: "z" }), row({ id: "3", status: "Possible", name: "a" })];
    expect(sortIds(st, { column: "status", descending: false }, ctx)).toEqual(["2", "3", "1"]);
    expect(nextSort({ column: "modified", descending: true }, "modified")).toEqual({ column: "modified", descending: false });
    expect(nextSort({ column: "modified", descending: true }, "name")).toEqual({ column: "name", descending: false });
    expect(nextSort({ column: "name", descending: false }, "size")).toEqual({ column: "size", descending: true });
  });
});

describe("thumbnail loader", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const gallery = { enabled: true, size: 256, policy: "balanced", cacheMb: 128 };
  const inputs = (over: Partial<LoaderInputs> = {}, s: Partial<ScanState> = {}): LoaderInputs => ({
    enabled: true,
    priority: false,
    inShell: true,
    scan: scan({ state: "completed", ...s }),
    settings: gallery,
    epoch: 1,
    ...over,
  });
  const image = (data = "QUJD") => ({ mime: "image/jpeg", data, truncated: false, note: "" });
  function setup(reply: (id: string) => Promise<unknown>, i = inputs()) {
    const calls: { id: string; policy: string; at: number }[] = [];
    const cancels: string[] = [];
    const loader = new ThumbnailLoader(
      {
        thumbnail: (_s, id, _px, policy) => (calls.push({ id, policy, at: Date.now() }), reply(id)),
        cancel: (_s, request) => (cancels.push(request), Promise.resolve(null)),
      },
      { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as number) },
      i,
    );
    return { loader, calls, cancels };
  }
  const show = (loader: ThumbnailLoader, ids: string[]) => loader.setVisible(ids, () => new Set(ids));

  it("paces reads by state and policy", async () => {
    for (const [state, policy, gap] of [
      ["completed", "balanced", 100],
      ["scanning", "balanced", 1600],
      ["scanning", "interactive", 400],
      ["paused", "off", 100],
    ] as const) {
      const start = Date.now();
      const { loader, calls } = setup(() => Promise.resolve(image()), inputs({ settings: { ...gallery, policy } }, { state, phase: "search" }));
      show(loader, ["a", "b"]);
      await vi.advanceTimersByTimeAsync(100);
      expect(calls.map((c) => c.id)).toEqual(["a"]);
      await vi.advanceTimersByTimeAsync(gap - 1);
      expect(calls).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(calls.map((c) => c.id)).toEqual(["a", "b"]);
      expect(calls[0].at - start).toBe(100);
      if (state === "paused") expect(calls[0].policy).toBe("balanced");
      loader.destroy();
    }
  });

  it("throttles below 0.65 of the decaying peak, and tries again in 200 and 350 ms", async () => {
    const i = inputs({}, { state: "scanning", phase: "search", read_rate: 1000 });
    const { loader, calls } = setup(() => Promise.resolve(image()), i);
    loader.update(i);
    loader.update({ ...i, scan: { ...i.scan, read_rate: 10 } });
    expect(loader.peakRate()).toBeCloseTo(995, 6);
    expect(loader.throttled()).toBe(true);
    loader.update({ ...i, scan: { ...i.scan, read_rate: 700 } });
    expect(loader.throttled()).toBe(false);
    loader.update({ ...i, scan: { ...i.scan, read_rate: 600 } });
    expect(loader.throttled()).toBe(true);
    show(loader, ["a", "b"]);
    await vi.advanceTimersByTimeAsync(100);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(3499);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(2);
    // nothing left to read: 350 ms; not allowed: 200 ms
    loader.update({ ...i, scan: { ...i.scan, phase: "opening" } });
    loader.destroy();
    const idle = setup(() => Promise.resolve(null));
    await vi.advanceTimersByTimeAsync(100);
    show(idle.loader, ["x"]);
    await vi.advanceTimersByTimeAsync(349);
    expect(idle.calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(idle.calls).toHaveLength(1);
    idle.loader.destroy();
  });

  it("keeps errors, drops transient ones, refuses bad payloads, evicts the oldest past 4096", async () => {
    const { loader, calls } = setup((id) =>
      id === "busy" ? Promise.reject(new Error("Preview lane busy")) : id === "bad" ? Promise.reject(new Error("Unreadable")) : id === "html" ? Promise.resolve({ mime: "text/html", data: "QUJD" }) : Promise.resolve(image()),
    );
    show(loader, ["bad", "html", "busy"]);
    await vi.advanceTimersByTimeAsync(100);
    await vi.advanceTimersByTimeAsync(100);
    await vi.advanceTimersByTimeAsync(100);
    await vi.advanceTimersByTimeAsync(100);
    expect(loader.snapshot.has("busy")).toBe(false);
    expect(loader.snapshot.get("bad")).toEqual({ error: "Unreadable" });
    expect(loader.snapshot.get("html")).toEqual({ error: "Invalid thumbnail" });
    expect(calls.filter((c) => c.id === "busy").length).toBeGreaterThan(1);
    loader.destroy();
    expect(checkPayload({ mime: "image/png", data: "not base64!" })).toBe("Invalid thumbnail");
    expect(checkPayload({ mime: "image/png", data: "QUI=", truncated: true })).toMatchObject({ truncated: true });

    const many = setup(() => Promise.resolve(image("QQ==")), inputs({ settings: { ...gallery, cacheMb: 64 } }));
    const ids = Array.from({ length: 4097 }, (_, k) => `t${k}`);
    for (const id of ids) {
      show(many.loader, [id]);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(many.loader.cacheSize()).toBe(4096);
    expect(many.loader.snapshot.has("t0")).toBe(false);
    expect(many.loader.snapshot.has("t4096")).toBe(true);
    many.loader.destroy();
  });

  it("cancels a read that leaves the screen; the identity change empties the cache", async () => {
    let answer: (v: unknown) => void = () => undefined;
    const { loader, cancels } = setup(() => new Promise((r) => (answer = r)));
    show(loader, ["a"]);
    await vi.advanceTimersByTimeAsync(100);
    expect(loader.pending).toBe("a");
    show(loader, []);
    expect(cancels).toHaveLength(1);
    answer(image());
    await vi.advanceTimersByTimeAsync(0);
    expect(loader.snapshot.size).toBe(0);
    loader.destroy();
    const second = setup(() => Promise.resolve(image()));
    show(second.loader, ["a"]);
    await vi.advanceTimersByTimeAsync(100);
    expect(second.loader.snapshot.size).toBe(1);
    second.loader.update(inputs({ settings: { ...gallery, size: 512 } }));
    expect(second.loader.snapshot.size).toBe(0);
    second.loader.destroy();
  });

  it("drains 60 × 100 ms, then fails with its text", async () => {
    const { loader, cancels } = setup(() => new Promise(() => undefined));
    show(loader, ["a"]);
    await vi.advanceTimersByTimeAsync(100);
    const release = loader.hold();
    const drained = loader.drain().then(
      () => "ok",
      (e: Error) => e.message,
    );
    await vi.advanceTimersByTimeAsync(5999);
    let done = false;
    void drained.then(() => (done = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await drained).toBe(DRAIN_FAILED);
    expect(cancels).toHaveLength(1);
    release();
    release();
    loader.destroy();
  });

  it("request ids and transient texts", () => {
    const a = requestId(36);
    const b = requestId(36);
    expect(a.split("-")[0]).toBe("10");
    expect(parseInt(b.split("-")[1], 36)).toBe(parseInt(a.split("-")[1], 36) + 1);
    expect(["Lane Busy", "was CANCELLED", "temporarily unavailable", "waits for x", "Session changed", "Disk error"].map(isTransientReadError)).toEqual([true, true, true, true, true, false]);
  });
});
