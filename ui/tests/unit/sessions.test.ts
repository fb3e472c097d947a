import { describe, expect, it, vi } from "vitest";
import { changeStorage, deleteInTurn, driveLabel, nextSort, shownSessions, sortSessions, validTargets } from "../../src/pages/sessions/model";
import type { CacheSettings, SavedSessionRow } from "../../src/records";

const row = (name: string, over: Partial<SavedSessionRow> = {}): SavedSessionRow => ({ path: `/s/${name}`, name, bytes: 10, modified: 100, current: false, ...over });

describe("search and sort", () => {
  const rows = [
    row("scan-volume-d-1-2-3.kldscan", { modified: 300 }),
    row("beta.kldscan", { modified: 0, bytes: 5 }),
    row("scan-volume-C-4-5-6.kldscan", { modified: 200 }),
    row("alpha.kldscan", { modified: 200, bytes: 5 }),
  ];
  it("labels drive scans and finds them by c: in any case", () => {
    expect([driveLabel("scan-volume-c-1-2-3.kldscan"), driveLabel("SCAN-VOLUME-x-1-2-3.KLDSCAN"), driveLabel("scan-volume-cc-1-2-3.kldscan")]).toEqual(["C:", "X:", ""]);
    expect(shownSessions(rows, "  C: ").map((r) => r.name)).toEqual(["scan-volume-C-4-5-6.kldscan"]);
    expect(shownSessions(rows, "ALPHA")).toHaveLength(1);
  });
  it("sorts by label or name; ties by name then path, ascending in either direction; 0 is the oldest", () => {
    expect(sortSessions(rows, { key: "name", descending: false }).map((r) => r.name)).toEqual([
      "alpha.kldscan", "beta.kldscan", "scan-volume-C-4-5-6.kldscan", "scan-volume-d-1-2-3.kldscan",
    ]);
    const byDate = sortSessions(rows, { key: "modified", descending: true }).map((r) => r.name);
    expect(byDate).toEqual(["scan-volume-d-1-2-3.kldscan", "alpha.kldscan", "scan-volume-C-4-5-6.kldscan", "beta.kldscan"]);
    const twins = [row("same", { path: "/b/same" }), row("same", { path: "/a/same" })];
    expect(sortSessions(twins, { key: "bytes", descending: true }).map((r) => r.path)).toEqual(["/a/same", "/b/same"]);
  });
  it("a click reverses the active heading; another starts descending, Session ascending", () => {
    expect(nextSort({ key: "modified", descending: true }, "modified")).toEqual({ key: "modified", descending: false });
    expect(nextSort({ key: "modified", descending: true }, "bytes")).toEqual({ key: "bytes", descending: true });
    expect(nextSort({ key: "bytes", descending: true }, "name")).toEqual({ key: "name", descending: false });
  });
});

describe("deletion", () => {
  const list = [row("a"), row("b"), row("c"), row("now", { current: true })];
  it.each([
    [[], false],
    [[list[0], list[0]], false],
    [[list[3]], false],
    [[row("elsewhere")], false],
    [[list[0], list[2]], true],
  ])("targets %#", (targets, ok) => {
    expect(validTargets(targets as SavedSessionRow[], list)).toBe(ok);
  });
  it("three deletions with the second failing: one after the other, the others still deleted", async () => {
    const order: string[] = [];
    const result = await deleteInTurn(list.slice(0, 3), async (path) => {
      order.push(path);
      if (path === "/s/b") throw new Error("Permission denied");
    });
    expect(order).toEqual(["/s/a", "/s/b", "/s/c"]);
    expect(result.deleted).toEqual(["/s/a", "/s/c"]);
    expect(result.failed.map((f) => [f.row.path, f.error])).toEqual([["/s/b", "Permission denied"]]);
  });
});

describe("storage change", () => {
  const reply = { folder: "/x" } as CacheSettings;
  it("16 answers with pending operations: 16 calls 250 ms apart, then the error", async () => {
    vi.useFakeTimers();
    const call = vi.fn(async () => {
      throw new Error("Stop or finish pending operations before changing cache storage");
    });
    const wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
    const done = changeStorage(call, wait).catch((e: Error) => e.message);
    for (let i = 0; i < 15; i++) {
      await vi.advanceTimersByTimeAsync(249);
      expect(call).toHaveBeenCalledTimes(i + 1);
      await vi.advanceTimersByTimeAsync(1);
    }
    expect(await done).toBe("Stop or finish pending operations before changing cache storage");
    expect(call).toHaveBeenCalledTimes(16);
    vi.useRealTimers();
  });
  it("another text fails at once; a later success answers", async () => {
    const wait = vi.fn(async () => {});
    await expect(changeStorage(async () => Promise.reject(new Error("Access denied")), wait)).rejects.toThrow("Access denied");
    expect(wait).not.toHaveBeenCalled();
    let n = 0;
    expect(await changeStorage(async () => (++n < 3 ? Promise.reject(new Error("PENDING OPERATIONS")) : reply), wait)).toBe(reply);
    expect(wait).toHaveBeenCalledTimes(2);
  });
});
