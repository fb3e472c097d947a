import { describe, expect, it } from "vitest";
import type { CandidateRow } from "../../src/records";
import { checkPhotoBatch, checkRawBatch, compareAllowed, relatedRows, runPhotoBatch, type PhotoProgress } from "../../src/pages/results/preview/checks/model";

const row = (id: string, name = `${id}.nef`): CandidateRow => ({
  id, name, path: `/${name}`, kind: "Photos", size: "10", status: "Possible", deletion: "Deleted", recoverable: true, folders: [], directory: false,
});
const found = (id: string, date: string | null = "2024-05-01T10:00:00") => ({ id, photo: { status: "found", date_taken: date }, error: null });

describe("photo batches", () => {
  it("20 photos go in slices of 8, 8 and 4; the 13th and later errors are counted, not listed", async () => {
    const ids = Array.from({ length: 20 }, (_, i) => `p${i}`);
    const slices: string[][] = [];
    let last: PhotoProgress | null = null;
    await runPhotoBatch(
      ids,
      true,
      async (slice, force) => {
        expect(force).toBe(true);
        slices.push(slice);
        return slice.map((id, i) => (Number(id.slice(1)) < 14 ? { id, photo: null, error: `bad ${id}` } : i % 2 ? found(id) : found(id, "2023-02-29T00:00:00")));
      },
      () => false,
      (p) => (last = p),
    );
    expect(slices.map((s) => s.length)).toEqual([8, 8, 4]);
    expect(last).toMatchObject({ total: 20, done: 20, failed: 14, found: 6, dated: 3, cancelled: false, finished: true });
    expect(last!.errors).toHaveLength(12);
    expect(last!.errors[11]).toBe("bad p11");
  });

  it("a stop during the first slice ends after 8, cancelled", async () => {
    let stop = false;
    let last: PhotoProgress | null = null;
    let sends = 0;
    const ids = Array.from({ length: 20 }, (_, i) => `p${i}`);
    await runPhotoBatch(ids, false, async (slice) => { sends++; stop = true; return slice.map((id) => found(id)); }, () => stop, (p) => (last = p));
    expect(sends).toBe(1);
    expect(last).toMatchObject({ done: 8, cancelled: true, finished: true });
  });

  it("a bad reply ends the batch, finished, with the error thrown", async () => {
    let last: PhotoProgress | null = null;
    await expect(runPhotoBatch(["a"], false, async () => [{ id: "b", photo: null, error: "x" }], () => false, (p) => (last = p))).rejects.toThrow("Invalid photo batch response");
    expect(last).toMatchObject({ done: 0, finished: true });
  });

  const good = [found("a"), { id: "b", photo: null, error: "Photo not available" }];
  it.each<[string, unknown]>([
    ["not a list", { a: 1 }],
    ["too short", [good[0]]],
    ["an unrequested id", [good[0], { ...good[1], id: "c" }]],
    ["a repeated id", [good[0], good[0]]],
    ["a record and an error", [{ ...good[0], error: "x" }, good[1]]],
    ["neither record nor error", [{ id: "a", photo: null, error: null }, good[1]]],
    ["an empty error", [good[0], { id: "b", photo: null, error: "" }]],
    ["a record without status", [{ id: "a", photo: {}, error: null }, good[1]]],
  ])("a reply with %s is refused", (_, reply) => expect(() => checkPhotoBatch(["a", "b"], reply)).toThrow("Invalid photo batch response"));

  it("a sound reply passes; repeated requested ids do not", () => {
    expect(checkPhotoBatch(["a", "b"], good)).toHaveLength(2);
    expect(() => checkPhotoBatch(["a", "a"], [good[0], good[0]])).toThrow();
  });
});

describe("RAW batch check", () => {
  const entry = (over: Record<string, unknown> = {}, decode: Record<string, unknown> = {}) => ({
    id: "r", name: "r.nef", decode: { status: "RAW Decodable", width: 6000, height: 4000, data_errors: 0, layout_checked: true, note: "", ...decode }, ...over,
  });
  it.each<[string, unknown]>([
    ["another name", [entry({ name: "twin.nef" })]],
    ["another id", [entry({ id: "s" })]],
    ["an unknown status", [entry({}, { status: "Decodable" })]],
    ["a negative width", [entry({}, { width: -1 })]],
    ["a fractional height", [entry({}, { height: 1.5 })]],
    ["too many data errors", [entry({}, { data_errors: 4294967296 })]],
    ["a note over 8192", [entry({}, { note: "x".repeat(8193) })]],
    ["a text layout flag", [entry({}, { layout_checked: "yes" })]],
    ["two entries", [entry(), entry()]],
  ])("%s fails", (_, reply) => expect(() => checkRawBatch([row("r", "r.nef")], reply)).toThrow("Invalid RAW batch response"));

  it("an entry without a layout flag and a full-length note passes", () => {
    const e = entry({}, { note: "x".repeat(8192) });
    delete (e.decode as Record<string, unknown>).layout_checked;
    expect(checkRawBatch([row("r", "r.nef")], [e])).toHaveLength(1);
  });
});

describe("related candidates and comparison", () => {
  it("40 related ids list 30, fewer when some are not loaded, never the candidate itself", () => {
    const ids = Array.from({ length: 40 }, (_, i) => `c${i}`);
    const all = new Map(ids.map((id) => [id, row(id)]));
    expect(relatedRows("self", ["self", ...ids], [], all)).toHaveLength(30);
    const some = new Map(ids.filter((_, i) => i % 2 === 0).map((id) => [id, row(id)]));
    expect(relatedRows("self", ids, ["c0", "c41"], some)).toHaveLength(15);
  });

  it.each<[string, boolean]>([
    ["paused", true],
    ["scanning", false],
    ["cancelling", false],
    ["completed", true],
  ])("compare while %s: %s", (state, allowed) =>
    expect(compareAllowed({ comparing: false, previewing: false, operationRunning: false, cacheBusy: false, state, both: true })).toBe(allowed));
});
