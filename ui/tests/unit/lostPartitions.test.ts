import { describe, expect, it } from "vitest";
import { checkRange, decodeReport, relationText, selectable, stopText, type PartitionSearchReport } from "../../src/dialogs/lost/model";

describe("search range", () => {
  it.each([
    ["0", "", "1000000000", 4096, "999997440"],
    ["0", "1000000000", "1000000000", 4096, null],
    ["512", "", "1000000000", 4096, null],
    ["512", "", "1000000000", 512, "1000000000"],
    ["0512", "", "1000000000", 512, null],
    [" 512", "", "1000000000", 512, null],
    ["", "", "1000000000", 512, null],
    ["4096", "4096", "1000000000", 512, null],
    ["0", "4096", "1000000000", 1024, null],
    ["0", "", "0", 512, null],
    ["0", "", "abc", 512, null],
    ["0", "", "18446744073709551615", 512, "18446744073709551104"],
    ["0", "", "36893488147419103232", 512, null],
  ])("start %j, end %j, total %j, sector %j", (start, end, total, sector, expected) => {
    const r = checkRange(start, end, total, sector);
    expect(r === null ? null : r.end.toString()).toBe(expected);
  });
});

const candidate = (over: Record<string, unknown> = {}) => ({
  index: 0, start: "1048576", length: "41943040", readable_length: "41943040", filesystem: "FAT32", relation: "unlisted",
  evidence_score: 90, primary_valid: true, backup_valid: true, engine_verified: true, conflict: false, can_open: true, ...over,
});
const report = (stop: string, candidates: ReturnType<typeof candidate>[]): PartitionSearchReport =>
  decodeReport({ ticket: "7", scope_end: "134217728", next_offset: "134217728", read_bytes: "65536", stop, diagnostics: [], candidates });

describe("selectable", () => {
  it.each([
    ["complete, openable", report("complete_scope", [candidate()]), 0, false, true],
    ["nothing chosen", report("complete_scope", [candidate()]), null, false, false],
    ["cannot open", report("complete_scope", [candidate({ can_open: false })]), 0, false, false],
    ["read limit stays selectable", report("read_limit", [candidate()]), 0, false, true],
    ["cancelled", report("cancelled", [candidate()]), 0, false, false],
    ["read error", report("read_error", [candidate()]), 0, false, false],
    ["conflict without acknowledgement", report("complete_scope", [candidate({ conflict: true })]), 0, false, false],
    ["conflict acknowledged", report("complete_scope", [candidate({ conflict: true })]), 0, true, true],
    ["no report", null, 0, true, false],
  ] as const)("%s", (_name, r, chosen, ack, expected) => {
    expect(selectable(r, chosen, ack)).toBe(expected);
  });
});

describe("report reading", () => {
  it("refuses byte counts that are not decimal texts and a ticket sent as a number", () => {
    expect(() => report("complete_scope", [candidate({ start: 1048576 })])).toThrow();
    expect(() => decodeReport({ ticket: 7, scope_end: "1", next_offset: "1", read_bytes: "1", stop: "cancelled", diagnostics: [], candidates: [] })).toThrow();
  });
  it("unknown stop and relation texts pass as they come", () => {
    expect([stopText("read_limit"), stopText("odd_stop"), relationText("nested"), relationText("sideways")]).toEqual([
      "Read limit reached", "odd_stop", "Nested candidate", "sideways",
    ]);
  });
});
