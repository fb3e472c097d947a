import { describe, expect, it } from "vitest";
import type { ExtObservation, ExtReviewModel } from "../../src/dialogs/ext/accept";
import replies from "./extReplies.json";
import { coverage, diagnostics, freshFilter, inodeFilter, limitDiagnostics, matching, pageCount, pageOf, type ExtFilter } from "../../src/dialogs/ext/browse";

type Row = Partial<ExtObservation["row"]>;
function model(rows: Row[], report: Record<string, unknown> = {}): ExtReviewModel {
  const observations = rows.map((r, i) => ({
    row: {
      id: `ext-evidence-v1:${i}`, origin: "DirectoryLiveRecord", evidence_index: i, recoverable: false, payload_read_admitted: false, historical_identity_proven: false,
      inode: null, sequence: null, current_generation: null, historical_generation: null, current_logical_bytes: null, historical_logical_bytes: null,
      current_allocation: null, name_display: null, path_display: null, ...r,
    },
    state: "CurrentRecord",
    current: null, entry: null, nameRecord: null, inodeVersion: null, directoryVersion: null, reason: null,
  })) as ExtObservation[];
  return { source_id: "image-1", review_id: "r", evidence_digest: "a".repeat(64), report, observations, byInode: new Map(), counts: {} as never };
}
const compare = (a: string, b: string) => a.localeCompare(b, "en");
const ids = (m: ExtReviewModel, f: ExtFilter) => matching(m, f, compare).map((o) => Number(o.row.id.split(":")[1]));

describe("filtering and sorting", () => {
  const m = model([
    { name_display: "b", inode: 1200, historical_logical_bytes: "20", current_logical_bytes: "18446744073709551615" },
    { name_display: "a", inode: 7, current_generation: 512, historical_logical_bytes: null, current_logical_bytes: "3" },
    { name_display: null, inode: null, historical_logical_bytes: "20", path_display: "/Docs/Report" },
    { name_display: "c", inode: 7, historical_logical_bytes: "100000000000000000000", sequence: 9, origin: "JournalNameVersion" },
  ]);
  it.each<[string, Partial<ExtFilter>, number[]]>([
    ["nothing set", {}, [0, 1, 2, 3]],
    ["search 12 in an inode and a generation", { search: " 12 " }, [0, 1]],
    ["search is case-blind over paths", { search: "docs/rep" }, [2]],
    ["origin", { origin: "JournalNameVersion" }, [3]],
    ["inode", { inode: 7 }, [1, 3]],
    ["sort by name, an unnamed one first", { sort: "name" }, [2, 1, 0, 3]],
    ["sort by inode, a missing one last", { sort: "inode" }, [1, 3, 0, 2]],
    ["sort by historical size, ties in row order, missing last", { sort: "historicalSize" }, [0, 2, 3, 1]],
    ["sort by current size beyond 2^53", { sort: "currentSize" }, [1, 0, 2, 3]],
  ])("%s", (_name, over, expected) => {
    expect(ids(m, { ...freshFilter, ...over })).toEqual(expected);
  });

  it("sizes of one length compare digit by digit, a shorter one first", () => {
    const sizes = model(["18446744073709551615", "10", "9", "18446744073709551614", "10", "100"].map((current_logical_bytes) => ({ current_logical_bytes })));
    expect(ids(sizes, { ...freshFilter, sort: "currentSize" })).toEqual([2, 1, 4, 5, 3, 0]);
  });

  it("Browse this inode shows exactly that inode's observations on the first page", () => {
    const rows: Row[] = Array.from({ length: 250 }, (_, i) => ({ inode: i % 100 === 4 ? 4 : 1000 + i, name_display: `n${i}` }));
    rows.push({ inode: 4 });
    const m2 = model(rows);
    const shown = matching(m2, inodeFilter(4), compare);
    expect(shown.map((o) => o.row.inode)).toEqual([4, 4, 4, 4]);
    expect(pageOf(shown, 0)).toHaveLength(4);
  });
});

describe("pages", () => {
  it.each([
    [0, 1],
    [1, 1],
    [100, 1],
    [101, 2],
    [250, 3],
  ])("%d observations make %d pages", (n, pages) => expect(pageCount(n)).toBe(pages));
  it("the third of 250 holds 50, a page past the end is clamped", () => {
    const rows = Array.from({ length: 250 }, (_, i) => i);
    expect(pageOf(rows, 2)).toHaveLength(50);
    expect(pageOf(rows, 9)[0]).toBe(200);
    expect(pageOf(rows, -1)[0]).toBe(0);
  });
});

describe("diagnostics", () => {
  const report = {
    limitations: Array.from({ length: 20 }, (_, i) => `limit ${i}`),
    superblock: { unsupported: ["u"] },
    owner_census: { blockers: [], conflicts: [1, 2, 3].map((i) => ({ first_inode: i, first_role: "Data", second_inode: 20, second_role: "Extent", source_offset: "4096", length: "1024" })) },
    directory: { skipped: [{ path_display: "/x", reason: "loop" }] },
    journal: { reason: null, transactions: { reason: "ring short", rejected: [{ sequence: 8, reason: "bad commit" }], versions: { issues: [{ sequence: 9, reason: "torn" }] } } },
  };
  const d = diagnostics(model([], report), (t) => t);
  it("lists the messages in their order and one line per conflict", () => {
    expect(d.total).toBe(20 + 1 + 1 + 1 + 2 + 3);
    expect(d.messages.slice(20)).toEqual(["u", "/x: loop", "ring short", "Journal sequence 8: bad commit", "Journal sequence 9: torn"]);
    expect(d.conflicts[0]).toBe("Owner conflict: 1 (Data) / 20 (Extent) · Image offset: 4096 · 1024 B");
  });
  it("shows 16 a group, then up to 256", () => {
    const first = limitDiagnostics(d, 16);
    expect([first.messages.length, first.conflicts.length, first.more]).toEqual([16, 3, true]);
    expect(limitDiagnostics(d, 256).more).toBe(false);
    const only = diagnostics(model([], { limitations: Array.from({ length: 20 }, () => "l"), owner_census: { conflicts: [{}, {}, {}] } }), (t) => t);
    expect(only.total).toBe(23);
  });
});

describe("coverage grid", () => {
  const doc = (name: string) => (replies as Record<string, { report: Record<string, unknown> }>)[name].report;
  const grid = (report: Record<string, unknown>) => Object.fromEntries(coverage(model([], report), (t) => t));
  it("a document without a census, directory or journal shows dashes for them", () => {
    const partial = grid(doc("diskPartition1"));
    expect(partial["Owner census"]).toBe("Incomplete");
    expect(partial["Directory traversal"]).toBe("—");
    expect(partial["Journal status"]).toBe("—");
    expect(partial["Admitted transactions"]).toBe("—");
    const bare = grid({ superblock: {} });
    expect(Object.values(bare).filter((v) => v !== "— / —")).toEqual(Array(14).fill("—"));
    expect(bare["Validated groups"]).toBe("— / —");
  });
  it("a journal without transactions: its status, and dashes for what it did not examine", () => {
    const plain = grid(doc("plain"));
    expect([plain["Journal status"], plain["Journal blocks examined"], plain["Rejected transactions"]]).toEqual(["Not present", "—", "—"]);
  });
  it("an unknown code shows as itself", () => {
    expect(grid({ superblock: { checksum: "Sha512" } })["Superblock checksum"]).toBe("Sha512");
  });
});
