import { describe, expect, it } from "vitest";
import { decodeStatus, imageNameRule, normalizeName, readRate, rescuedShare, segments, spaceReady, statusHeading, targetPath } from "../../src/dialogs/imaging/model";

describe("image names", () => {
  it.each([
    [".kld.img", false],
    ["x".repeat(201), false],
    ["x".repeat(200), true],
    [".hidden", false],
    ["a/b", false],
    ["a\u0000b", false],
    // What Windows reserves names a file here.
    ["con", true],
    ["a:b", true],
    ["COM1", true],
    ["lpt9", true],
    ["nul.backup", true],
    ["back\\slash|x?*", true],
    ["tab\there", true],
    ["CON1", true],
    ["console", true],
    ["Backup.KLD.IMG", true],
    ["backup", true],
  ])("%j", (name, kept) => {
    expect(imageNameRule(normalizeName(name))).toBe(kept);
  });
  it("normalises once and keeps a name that already ends in the suffix, in any case", () => {
    expect([normalizeName("backup"), normalizeName("Backup.KLD.IMG"), normalizeName("")]).toEqual(["backup.kld.img", "Backup.KLD.IMG", ""]);
  });
  it("joins the folder without its trailing separators", () => {
    expect(targetPath(false, "/mnt/images/", "backup", "")).toBe("/mnt/images/backup.kld.img");
    expect(targetPath(false, "/", "backup", "")).toBe("/backup.kld.img");
    expect(targetPath(false, "", "backup", "")).toBe("");
    expect(targetPath(false, "/mnt", "con", "")).toBe("/mnt/con.kld.img");
    expect(targetPath(false, "/mnt", "a/b", "")).toBe("");
    expect(targetPath(true, "/mnt", "a/b", "/old/a.kld.img")).toBe("/old/a.kld.img");
  });
});

describe("space rule", () => {
  const total = "500107862016";
  const need = (500107862016n + 314572800n).toString();
  it.each([
    [false, total, need, true],
    [false, total, (BigInt(need) - 1n).toString(), false],
    [false, "0", "999999999999", false],
    [false, total, undefined, false],
    [true, "0", undefined, true],
  ] as const)("resume %j, total %j, free %j", (resume, t, free, ok) => {
    expect(spaceReady(resume, t, free)).toBe(ok);
  });
});

describe("status", () => {
  const status = (over: Record<string, unknown>, progress: Record<string, unknown> = {}) =>
    decodeStatus({ path: "/m/a.kld.img", state: "running", stop: null, error: null, progress: { total: "1000", rescued: "250", pending: "250", bad: "0", untried: "500", phase: "copy", ...progress }, ...over });
  it.each([
    [{}, {}, "Copying good regions"],
    [{}, { phase: "retry" }, "Retrying sectors"],
    [{ state: "verifying" }, {}, "Verifying source and destination"],
    [{ state: "finished", stop: "complete" }, {}, "Image complete"],
    [{ state: "finished", stop: "incomplete" }, {}, "Image incomplete"],
    [{ state: "finished", stop: "new_reason" }, {}, "new_reason"],
    [{ state: "failed" }, {}, "Acquisition failed"],
    [{ state: "odd" }, {}, "Acquisition stopped"],
  ])("%j %j", (over, progress, heading) => {
    expect(statusHeading(status(over, progress))).toBe(heading);
  });
  it("shares, segments and the read rate", () => {
    const p = status({}, { rescued: "2000", read_bytes: "3000", elapsed_ms: "1500" }).progress;
    expect(rescuedShare(p)).toBe("100.0");
    expect(rescuedShare({ total: "3", rescued: "1" })).toBe("33.3");
    expect(rescuedShare({ total: "0", rescued: "5" })).toBe("0.0");
    expect(segments({ total: "0", rescued: "5" })).toEqual([0, 0, 0, 0]);
    expect(segments(status({}).progress)).toEqual([25, 25, 0, 50]);
    expect(readRate(p)).toBe(2000n);
    expect(readRate({ read_bytes: "5", elapsed_ms: "0" })).toBe(0n);
  });
  it("refuses counts that are not decimal texts", () => {
    expect(() => status({}, { rescued: 5 })).toThrow();
    expect(() => status({ stop: 3 })).toThrow();
  });
});
