import { afterEach, describe, expect, it } from "vitest";
import { setInvokerForTests } from "../../src/commands";
import { ExtJobRunner } from "../../src/dialogs/ext/jobs";

afterEach(() => setInvokerForTests(null));

function harness(over: Partial<{ open: boolean; capability: boolean; busy: boolean }> = {}) {
  const state = { open: true, capability: true, busy: false, ...over };
  const calls: [string, Record<string, unknown>][] = [];
  const working: boolean[] = [];
  const notes: string[] = [];
  let n = 0;
  const pending: ((v: unknown) => void)[] = [];
  setInvokerForTests((name, args) => {
    calls.push([name, args]);
    if (name === "read_ext_evidence") return new Promise((done) => pending.push(done));
    if (name === "discard_ext_evidence") return Promise.reject(new Error("gone"));
    return Promise.resolve(true);
  });
  const jobs = new ExtJobRunner({
    open: () => state.open,
    capability: () => state.capability,
    busy: () => state.busy,
    setWorking: (on) => working.push(on),
    notify: (t) => notes.push(t),
    uuid: () => `req-${++n}`,
  });
  return { jobs, calls, working, notes, pending, state };
}
const review = (id: string, source = "image-3") => ({ source_id: source, review_id: id, evidence_digest: "a".repeat(64), report: {} });
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("EXT job runner", () => {
  it.each([
    ["closed", { open: false }, "EXT preview source unavailable"],
    ["without the capability", { capability: false }, "Wait for the current operation to finish"],
    ["while an operation runs", { busy: true }, "Wait for the current operation to finish"],
  ])("refuses a read %s", async (_name, over, text) => {
    const { jobs, calls } = harness(over);
    await expect(jobs.read("image-3", null)).rejects.toThrow(text);
    expect(calls.filter(([c]) => c === "read_ext_evidence")).toEqual([]);
  });

  it("runs one job at a time and binds the answer to its request id", async () => {
    const { jobs, calls, working, pending } = harness();
    const first = jobs.read("image-3", 1);
    await expect(jobs.read("image-3", 1)).rejects.toThrow("Wait for the current operation to finish");
    expect(calls).toEqual([["read_ext_evidence", { sourceId: "image-3", partition: 1, request: "req-1" }]]);
    pending[0](review("req-1"));
    await expect(first).resolves.toMatchObject({ review_id: "req-1" });
    expect(jobs.currentReview).toBe("req-1");
    expect(working).toEqual([true, false]);
  });

  it.each([
    ["another review id", review("req-9")],
    ["another source", review("req-1", "image-4")],
  ])("refuses %s and discards the review", async (_name, answer) => {
    const { jobs, calls, pending, notes } = harness();
    const read = jobs.read("image-3", null);
    pending[0](answer);
    await expect(read).rejects.toThrow("Invalid EXT metadata report");
    expect(jobs.currentReview).toBeNull();
    expect(calls.at(-1)).toEqual(["discard_ext_evidence", { reviewId: "req-1" }]);
    await flush();
    expect(notes).toEqual(["gone"]);
  });

  it("a stopped read ends cancelled and its document is discarded; save and recovery keep their answer", async () => {
    const { jobs, calls, pending } = harness();
    const read = jobs.read("image-3", null);
    jobs.stop();
    jobs.stop();
    pending[0](review("req-1"));
    await expect(read).rejects.toThrow("EXT metadata review cancelled");
    expect(calls.map(([c]) => c)).toEqual(["read_ext_evidence", "cancel_ext_evidence", "discard_ext_evidence"]);
    let release: (v: string) => void = () => {};
    const save = jobs.run(() => new Promise<string>((done) => (release = done)), true);
    jobs.stop();
    release("receipt");
    await expect(save).resolves.toBe("receipt");
  });
});
