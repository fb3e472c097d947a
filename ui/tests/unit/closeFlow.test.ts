import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CloseFlow, type CloseHost } from "../../src/shell/closeFlow";
import { MaximizeTracker } from "../../src/shell/maximizeTracker";

const timers = { setTimeout: (f: () => void, ms: number) => setTimeout(f, ms), clearTimeout: (h: unknown) => clearTimeout(h as number) };

// A program and a shell view of running work that the test moves on.
function world(start: { busy?: boolean; scan?: boolean; idleAnswers?: (boolean | Error)[]; cancelFails?: boolean }) {
  const w = {
    busy: start.busy ?? false,
    scan: start.scan ?? false,
    answers: [...(start.idleAnswers ?? [true])],
    calls: [] as string[],
    notes: [] as string[],
  };
  const host: CloseHost = {
    closeBusy: () => w.busy,
    scanActive: () => w.scan,
    cancelScan: async () => {
      w.calls.push("cancel_scan");
      if (start.cancelFails) throw new Error("Session unavailable");
      return null;
    },
    closeWhenIdle: async () => {
      w.calls.push("close_when_idle");
      const a = w.answers.length > 1 ? w.answers.shift()! : w.answers[0];
      if (a instanceof Error) throw a;
      return a;
    },
    notify: (t) => w.notes.push(t),
  };
  return { w, flow: new CloseFlow(host, timers) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("CloseFlow", () => {
  it("closes at once with nothing running: one close_when_idle, no dialog", async () => {
    const { w, flow } = world({});
    const phases: unknown[] = [];
    flow.subscribe(() => phases.push(flow.phase));
    flow.request();
    await vi.advanceTimersByTimeAsync(2000);
    expect(w.calls).toEqual(["close_when_idle"]);
    expect(phases).toEqual(["checking"]);
    expect(flow.closing).toBe(true);
  });

  it("during a scan: confirm, one cancel_scan while waiting, then close once idle", async () => {
    const { w, flow } = world({ busy: true, scan: true, idleAnswers: [true] });
    flow.request();
    expect(flow.phase).toBe("confirm");
    flow.confirm();
    expect(flow.phase).toBe("waiting");
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(350 * 3);
    expect(w.calls).toEqual(["cancel_scan"]);
    w.busy = false;
    w.scan = false;
    await vi.advanceTimersByTimeAsync(350);
    expect(w.calls).toEqual(["cancel_scan", "close_when_idle"]);
    expect(flow.closing).toBe(true);
  });

  it("during a recovery no stop is sent", async () => {
    const { w, flow } = world({ busy: true, scan: false });
    flow.request();
    flow.confirm();
    await vi.advanceTimersByTimeAsync(350 * 4);
    expect(w.calls).toEqual([]);
    w.busy = false;
    await vi.advanceTimersByTimeAsync(350);
    expect(w.calls).toEqual(["close_when_idle"]);
  });

  it("busy by the program's word only: confirm, then ask every 350 ms until true", async () => {
    const { w, flow } = world({ idleAnswers: [false, false, true] });
    flow.request(true);
    expect(flow.phase).toBe("confirm");
    flow.confirm();
    await vi.advanceTimersByTimeAsync(0);
    expect(w.calls).toEqual(["close_when_idle"]);
    await vi.advanceTimersByTimeAsync(349);
    expect(w.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1 + 350);
    expect(w.calls).toEqual(["close_when_idle", "close_when_idle", "close_when_idle"]);
    expect(flow.closing).toBe(true);
  });

  it("a false answer while checking asks for confirmation", async () => {
    const { flow } = world({ idleAnswers: [false] });
    flow.request();
    await vi.advanceTimersByTimeAsync(0);
    expect(flow.phase).toBe("confirm");
  });

  it("Keep open ends the waiting; a second request while shown changes nothing; a new wait may stop once more", async () => {
    const { w, flow } = world({ busy: true, scan: true });
    flow.request();
    flow.request(false);
    expect(flow.phase).toBe("confirm");
    flow.confirm();
    await vi.advanceTimersByTimeAsync(0);
    flow.dismiss();
    expect(flow.phase).toBeNull();
    await vi.advanceTimersByTimeAsync(2000);
    expect(w.calls).toEqual(["cancel_scan"]);
    flow.request();
    flow.confirm();
    await vi.advanceTimersByTimeAsync(0);
    expect(w.calls).toEqual(["cancel_scan", "cancel_scan"]);
    flow.dispose();
  });

  it.each([
    ["cancel_scan", { busy: true, scan: true, cancelFails: true }],
    ["close_when_idle", { idleAnswers: [new Error("Session unavailable")] }],
  ])("a failure of %s abandons the close and notifies", async (_name, start) => {
    const { w, flow } = world(start);
    flow.request();
    if (flow.phase === "confirm") flow.confirm();
    await vi.advanceTimersByTimeAsync(0);
    expect(flow.phase).toBeNull();
    expect(w.notes).toEqual(["Session unavailable"]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(w.calls).toHaveLength(1);
  });
});

describe("MaximizeTracker", () => {
  it("keeps only the latest answer and ignores failures and answers after the end", async () => {
    const resolvers: ((v: boolean) => void)[] = [];
    const rejecters: ((e: Error) => void)[] = [];
    const seen: boolean[] = [];
    const tracker = new MaximizeTracker(
      () => new Promise<boolean>((res, rej) => { resolvers.push(res); rejecters.push(rej); }),
      (m) => seen.push(m),
      (run) => setTimeout(run, 16) as unknown as number,
      (h) => clearTimeout(h),
    );
    tracker.ask();
    tracker.ask();
    resolvers[1](true);
    resolvers[0](false);
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual([true]);
    tracker.askNextFrame();
    tracker.askNextFrame();
    await vi.advanceTimersByTimeAsync(16);
    expect(resolvers).toHaveLength(3);
    rejecters[2](new Error("no window"));
    await vi.advanceTimersByTimeAsync(0);
    tracker.ask();
    tracker.end();
    resolvers[3](false);
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual([true]);
  });
});
