import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ScanSync, type SyncCommands, type SyncHost } from "../../src/sync/scanSync";
import { defaultScanState, type CandidateRow, type ScanState } from "../../src/records";
import { decodeRowChanges, decodeRowPage } from "../../src/sync/rowDecode";
import type { RowList } from "../../src/sync/rowStore";

function row(i: number, tag = "a"): CandidateRow {
  return { id: `c${i}`, name: `${tag}${i}.jpg`, path: "/", kind: "Photos", size: "10", status: "Possible", deletion: "Deleted", recoverable: true, folders: ["Carved Files"], directory: false };
}

function state(over: Partial<ScanState>): ScanState {
  return { ...defaultScanState(), ...over };
}

// A scripted program: the state each get_scan_state answers, rows by index,
// and every call in order.
function program(initial: ScanState, held = 0) {
  const p = {
    state: initial,
    rows: Array.from({ length: held }, (_, i) => row(i)),
    calls: [] as string[],
    pageOverride: null as null | ((start: number, limit: number) => CandidateRow[]),
    updates: [] as [number, [number, CandidateRow][]][],
    fail: null as null | { command: string; text: string },
  };
  const check = (command: string) => {
    if (p.fail && p.fail.command === command) throw new Error(p.fail.text);
  };
  const commands: SyncCommands = {
    getScanState: async () => {
      p.calls.push("get_scan_state");
      check("get_scan_state");
      return structuredClone(p.state);
    },
    // The replies as the program sends them: JSON texts, read into the store.
    listCandidates: async (session, start, limit, store) => {
      p.calls.push(`list_candidates ${session} ${start} ${limit}`);
      check("list_candidates");
      return decodeRowPage(JSON.stringify(p.pageOverride ? p.pageOverride(start, limit) : p.rows.slice(start, start + Math.min(limit, 4000))), store);
    },
    listCandidateUpdates: async (session, since, store) => {
      p.calls.push(`list_candidate_updates ${session} ${since}`);
      return decodeRowChanges(JSON.stringify(p.updates.shift() ?? [since, []]), store);
    },
    cancelScan: async () => {
      p.calls.push("cancel_scan");
      return null;
    },
  };
  return { p, commands };
}

function host(over: Partial<SyncHost> = {}): SyncHost & { notes: string[]; logs: string[]; page: string } {
  const h: SyncHost & { notes: string[]; logs: string[]; page: string } = {
    notes: [] as string[],
    logs: [] as string[],
    page: "scan",
    chosenPage: () => h.page,
    showResults: () => {
      h.page = "results";
    },
    setResultSource: () => {},
    showOpeningOverlay: () => {},
    closeOpeningOverlay: () => {},
    notify: (t: string) => h.notes.push(t),
    log: (t: string) => h.logs.push(t),
    ...over,
  };
  return h;
}

const names = (list: RowList) => Array.from({ length: list.length }, (_, i) => list.at(i).name);

const timers = { setTimeout: (f: () => void, ms: number) => setTimeout(f, ms), clearTimeout: (h: unknown) => clearTimeout(h as number) };

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

async function firstTick(sync: ScanSync) {
  sync.start();
  await vi.advanceTimersByTimeAsync(0);
}

describe("ScanSync", () => {
  it("loads 20,000 rows as four pages then one, and asks for changes only when all are held", async () => {
    const { p, commands } = program(state({ session: 1, state: "completed", available: 20000, found: 20000, candidate_revision: 5 }), 20000);
    const sync = new ScanSync(commands, host(), timers);
    await firstTick(sync);
    expect(p.calls).toEqual([
      "get_scan_state",
      "list_candidates 1 0 4000",
      "list_candidates 1 4000 4000",
      "list_candidates 1 8000 4000",
      "list_candidates 1 12000 4000",
    ]);
    expect(sync.getSnapshot().candidates).toHaveLength(16000);
    p.calls.length = 0;
    p.updates.push([5, [[3, row(3, "changed")]]]);
    await vi.advanceTimersByTimeAsync(500);
    expect(p.calls).toEqual(["get_scan_state", "list_candidates 1 16000 4000", "list_candidate_updates 1 0"]);
    const list = sync.getSnapshot().candidates;
    expect(list).toHaveLength(20000);
    expect(list.at(3).name).toBe("changed3.jpg");
    sync.stop();
  });

  it.each([
    ["an empty page", () => [], "Candidate is not loaded yet."],
    ["an over-long page", (_s: number, limit: number) => Array.from({ length: limit + 1 }, (_, i) => row(i)), "Invalid candidate page"],
  ])("fails the tick on %s, appends nothing and asks again from the same row", async (_name, page, text) => {
    const { p, commands } = program(state({ session: 2, state: "scanning", available: 10 }), 10);
    p.pageOverride = page;
    const h = host();
    const sync = new ScanSync(commands, h, timers);
    await firstTick(sync);
    expect(h.logs).toEqual([text]);
    expect(h.notes).toEqual([]);
    expect(sync.getSnapshot().candidates).toHaveLength(0);
    p.pageOverride = null;
    p.calls.length = 0;
    await vi.advanceTimersByTimeAsync(500);
    expect(p.calls).toEqual(["get_scan_state", "list_candidates 2 0 10"]);
    expect(sync.getSnapshot().candidates).toHaveLength(10);
    sync.stop();
  });

  it("drops a batch that names an unloaded row and one whose revision did not move", async () => {
    const { p, commands } = program(state({ session: 1, available: 3, candidate_revision: 9 }), 3);
    const sync = new ScanSync(commands, host(), timers);
    p.updates.push([9, [[3, row(3, "x")]]]);
    await firstTick(sync);
    expect(p.calls.filter((c) => c.startsWith("list_candidate_updates"))).toEqual(["list_candidate_updates 1 0"]);
    p.calls.length = 0;
    p.updates.push([0, [[0, row(0, "y")]]]);
    await vi.advanceTimersByTimeAsync(500);
    // The same revision again: the reply equal to `since` ends the step.
    expect(p.calls).toEqual(["get_scan_state", "list_candidate_updates 1 0"]);
    expect(names(sync.getSnapshot().candidates)).toEqual(["a0.jpg", "a1.jpg", "a2.jpg"]);
    sync.stop();
  });

  it("drops a batch that names a row by a fraction or below 0, and applies the next sound one", async () => {
    const { p, commands } = program(state({ session: 1, available: 3, candidate_revision: 9 }), 3);
    const sync = new ScanSync(commands, host(), timers);
    p.updates.push([7, [[1.5, row(1, "x")]]]);
    await firstTick(sync);
    expect(names(sync.getSnapshot().candidates)).toEqual(["a0.jpg", "a1.jpg", "a2.jpg"]);
    p.updates.push([8, [[-1, row(1, "y")]]]);
    await vi.advanceTimersByTimeAsync(500);
    expect(names(sync.getSnapshot().candidates)).toEqual(["a0.jpg", "a1.jpg", "a2.jpg"]);
    p.updates.push([9, [[1, row(1, "z")]]]);
    await vi.advanceTimersByTimeAsync(500);
    expect(names(sync.getSnapshot().candidates)).toEqual(["a0.jpg", "z1.jpg", "a2.jpg"]);
    sync.stop();
  });

  it("ignores a late state of an older session and keeps the record of identical states", async () => {
    const { p, commands } = program(state({ session: 1 }));
    const sync = new ScanSync(commands, host(), timers);
    sync.minimumSession = 4;
    await firstTick(sync);
    expect(sync.getSnapshot().state.session).toBe(0);
    p.state = state({ session: 4, state: "scanning" });
    await vi.advanceTimersByTimeAsync(500);
    const held = sync.getSnapshot().state;
    expect(held.session).toBe(4);
    await vi.advanceTimersByTimeAsync(500);
    expect(sync.getSnapshot().state).toBe(held);
    expect(sync.accept(state({ session: 3 }))).toBe(false);
    sync.stop();
  });

  it("empties the list when a newer session appears and shows results for a cached one", async () => {
    const { p, commands } = program(state({ session: 1, available: 2 }), 2);
    const h = host();
    const sync = new ScanSync(commands, h, timers);
    await firstTick(sync);
    expect(sync.getSnapshot().candidates).toHaveLength(2);
    p.state = state({ session: 2, available: 0, cached: true });
    await vi.advanceTimersByTimeAsync(500);
    expect(sync.getSnapshot().candidates).toHaveLength(0);
    expect(h.page).toBe("results");
    sync.stop();
  });

  it("a loading failure closes the overlay and notifies; a session change is ignored", async () => {
    const { p, commands } = program(state({ session: 3, available: 5, cached: true }), 5);
    const h = host();
    const closed = vi.fn();
    h.closeOpeningOverlay = closed;
    const sync = new ScanSync(commands, h, timers);
    sync.minimumSession = 3;
    sync.beginLoading(3);
    p.fail = { command: "list_candidates", text: "Scan session changed" };
    await firstTick(sync);
    expect(h.notes).toEqual([]);
    expect(h.logs).toEqual([]);
    p.fail = { command: "list_candidates", text: "Session unavailable" };
    await vi.advanceTimersByTimeAsync(500);
    expect(h.notes).toEqual(["Session unavailable"]);
    expect(closed).toHaveBeenCalledTimes(1);
    expect(sync.getSnapshot().loadingTarget).toBeNull();
    sync.stop();
  });

  it("publishes a saved session's rows once, complete, behind the overlay", async () => {
    const { p, commands } = program(state({ session: 7, available: 20000, cached: true }), 20000);
    const h = host();
    const sync = new ScanSync(commands, h, timers);
    sync.minimumSession = 7;
    sync.beginLoading(7);
    const lists: number[] = [];
    sync.subscribe(() => lists.push(sync.getSnapshot().candidates.length));
    await firstTick(sync);
    expect(sync.getSnapshot().loadedCount).toBe(16000);
    expect(sync.getSnapshot().candidates).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(500);
    expect(sync.getSnapshot().candidates).toHaveLength(20000);
    expect(sync.getSnapshot().loadingTarget).toBeNull();
    expect(new Set(lists.filter((n) => n > 0))).toEqual(new Set([20000]));
    void p;
    sync.stop();
  });

  it("cancelling while the open is awaited sends cancel_scan on every busy tick", async () => {
    const { p, commands } = program(state({ session: 1, cache_busy: true }));
    const sync = new ScanSync(commands, host(), timers);
    sync.startOrOpenInFlight = true;
    sync.cancelOpening(null);
    await firstTick(sync);
    await vi.advanceTimersByTimeAsync(500);
    expect(p.calls).toEqual(["get_scan_state", "cancel_scan", "get_scan_state", "cancel_scan"]);
    sync.stop();
  });

  it("cancelling after the open's reply stops loading; the results page resumes it from the rows held", async () => {
    const { p, commands } = program(state({ session: 5, available: 20000, cached: true }), 20000);
    const h = host();
    const overlay = vi.fn();
    h.showOpeningOverlay = overlay;
    const sync = new ScanSync(commands, h, timers);
    sync.minimumSession = 5;
    sync.beginLoading(5);
    await firstTick(sync);
    expect(sync.getSnapshot().loadedCount).toBe(16000);
    sync.cancelOpening({ session: 5, path: "/s/a.kldscan" });
    h.page = "sessions";
    p.calls.length = 0;
    await vi.advanceTimersByTimeAsync(500);
    expect(p.calls).toEqual(["get_scan_state"]);
    h.page = "results";
    await vi.advanceTimersByTimeAsync(500);
    expect(overlay).toHaveBeenCalledWith("/s/a.kldscan");
    expect(p.calls.slice(1)).toEqual(["get_scan_state", "list_candidates 5 16000 4000"]);
    expect(sync.getSnapshot().candidates).toHaveLength(20000);
    sync.stop();
  });

  it("stops without scheduling and drops a tick's late reply", async () => {
    const { p, commands } = program(state({ session: 1, available: 4 }), 4);
    const sync = new ScanSync(commands, host(), timers);
    sync.start();
    sync.stop();
    await vi.advanceTimersByTimeAsync(2000);
    expect(p.calls).toEqual(["get_scan_state"]);
    expect(sync.getSnapshot().state.session).toBe(0);
  });
});
