import { describe, expect, it } from "vitest";
import { defaultScanState, type CandidateRow, type ScanState } from "../../src/records";
import { launcherShown, previewMatches, reconstructionRequestId, volumeOffset, type Hypothesis } from "../../src/pages/results/preview/reconstruct/model";

const h: Hypothesis = {
  id: "h1", format: "jpeg", logical_bytes: "20000", width: 800, height: 600, sha256: "a".repeat(64),
  extents: [{ length: "4096" }, { length: "15904" }], source_offsets: ["1052672", "1200000"], fragment_sha256: ["b".repeat(64), "c".repeat(64)],
};
const good = {
  hypothesis_id: "h1", sha256: "a".repeat(64), logical_bytes: "20000", original_width: 800, original_height: 600,
  fragment_sha256: ["b".repeat(64), "c".repeat(64)], width: 640, height: 480, png_base64: "iVBORw0KGgoAAAANSUhEUg==", note: "",
};

describe("read-back preview check", () => {
  it("a matching preview passes", () => expect(previewMatches(good, h)).toBe(true));
  it.each<[string, Record<string, unknown>]>([
    ["width 641", { width: 641 }],
    ["height 0", { height: 0 }],
    ["no PNG signature", { png_base64: "/9j/4AAQSkZJRg==" }],
    ["three digests", { fragment_sha256: ["b".repeat(64), "c".repeat(64), "d".repeat(64)] }],
    ["digests out of order", { fragment_sha256: ["c".repeat(64), "b".repeat(64)] }],
    ["another hypothesis", { hypothesis_id: "h2" }],
    ["another stream digest", { sha256: "f".repeat(64) }],
    ["another length", { logical_bytes: "20001" }],
    ["other original dimensions", { original_width: 600 }],
    ["letters outside Base64", { png_base64: "iVBORw0KGgo<script>" }],
    ["three padding signs", { png_base64: "iVBORw0KGgoA===" }],
    ["more than 2 MiB", { png_base64: `iVBORw0KGgo${"A".repeat(2_796_204)}` }],
  ])("%s fails", (_, over) => expect(previewMatches({ ...good, ...over }, h)).toBe(false));
});

describe("launcher and evidence", () => {
  const image = { id: "image-1", name: "card.img", filesystem: "FAT32", total: "1", free: null, kind: "image", image: true };
  const scan = (over: Partial<ScanState> = {}): ScanState => ({ ...defaultScanState(), state: "completed", source: image, ...over });
  const row = (name: string, over: Partial<CandidateRow> = {}): CandidateRow => ({
    id: "c", name, path: `/${name}`, kind: "Photos", size: "1", status: "Possible", deletion: "Deleted", recoverable: true, folders: [], directory: false, ...over,
  });
  it.each<[string, ScanState, CandidateRow, boolean]>([
    ["a capital .JPEG in an image", scan(), row("A.JPEG"), true],
    ["a .png", scan(), row("b.png"), true],
    ["a .jpe", scan(), row("c.jpe"), false],
    ["a physical disk", scan({ source: { ...image, id: "physical-0", kind: "disk", image: false } }), row("d.jpg"), false],
    ["a paused scan", scan({ state: "paused" }), row("e.jpg"), false],
    ["a blocked source", scan({ source_blocked: true }), row("f.jpg"), false],
    ["a journal-only name", scan(), row("g.jpg", { journal_name: { journal_only: true } }), false],
  ])("%s: %s", (_, s, c, shown) => expect(launcherShown(s, c, true)).toBe(shown));

  it.each<[string, string, string]>([
    ["1052672", "1048576", "4096"],
    ["1000", "1048576", "—"],
    ["x", "0", "—"],
    ["18446744073709551617", "1", "18446744073709551616"],
  ])("source offset %s over base %s is %s", (source, base, shown) => expect(volumeOffset(source, base)).toBe(shown));

  it("request ids read recon-, the time and a counter", () => {
    const a = reconstructionRequestId(1700000000000);
    const b = reconstructionRequestId(1700000000000);
    expect(a).toMatch(/^recon-1700000000000-\d+$/);
    expect(Number(b.split("-")[2])).toBe(Number(a.split("-")[2]) + 1);
  });
});
