import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { buildRequest, checkJournalAdmission, hexPage, hexPageCount, type PreviewAdmission, type PreviewForm } from "../../src/dialogs/ext/preview";

const digest = "ab".repeat(32);
const journal = (over: Record<string, unknown> = {}) => ({
  observation_id: "c".repeat(64), digest_mapping_gate_open: true, salvage_mapping_gate_open: true, digest_blockers: [], salvage_blockers: [],
  free_eligible_bytes: "100000", allocated_conflict_bytes: "0", unknown_bytes: "0", revoked_free_bytes: "0", ...over,
});

describe("check J", () => {
  it.each<[string, Record<string, unknown>, boolean]>([
    ["both gates open, bytes sum to the size", {}, true],
    ["nothing classified", { free_eligible_bytes: "0" }, true],
    ["bytes summing to less", { free_eligible_bytes: "99999" }, false],
    ["an open gate with a blocker", { digest_blockers: ["MappingUnavailable"] }, false],
    ["salvage open without digest", { digest_mapping_gate_open: false, digest_blockers: ["MappingUnavailable"] }, false],
    ["digest open, salvage closed", { salvage_mapping_gate_open: false, salvage_blockers: ["MetadataRevoke"] }, true],
    ["a short observation id", { observation_id: "c".repeat(63) }, false],
    ["a size with a leading zero", { unknown_bytes: "00" }, false],
  ])("%s", (_name, over, ok) => {
    const run = () => checkJournalAdmission(journal(over), "100000");
    if (ok) expect(run).not.toThrow();
    else expect(run).toThrow("Invalid EXT preview response");
  });
});

const admission = (over: Partial<PreviewAdmission> = {}): PreviewAdmission => ({
  selection: { evidence_digest: "e".repeat(64), row_id: "ext-evidence-v1:x" }, observation_id: "c".repeat(64), logical_bytes: "100000",
  kind: "Journal", current_gate_open: false, journal: { digest_mapping_gate_open: true, salvage_mapping_gate_open: true }, ...over,
});
const form = (over: Partial<PreviewForm>): PreviewForm => ({ mode: "DigestVerified", offset: "0", length: "65536", digest, acknowledged: false, ...over });

describe("building the request", () => {
  it.each<[string, Partial<PreviewForm>, Partial<PreviewAdmission>, boolean]>([
    ["64 KiB verified by digest", {}, {}, true],
    ["length 65537", { length: "65537" }, {}, false],
    ["length 0", { length: "0" }, {}, false],
    ["length 00", { length: "00" }, {}, false],
    ["length 123456", { length: "123456" }, {}, false],
    ["offset with a leading zero", { offset: "01" }, {}, false],
    ["past the end", { offset: "34465" }, {}, false],
    ["to the end exactly", { offset: "34464" }, {}, true],
    ["a digest of 63 digits", { digest: digest.slice(1) }, {}, false],
    ["a digest with the box ticked", { acknowledged: true }, {}, false],
    ["salvage without the box", { mode: "UnverifiedSalvage", digest: "" }, {}, false],
    ["salvage with the box", { mode: "UnverifiedSalvage", digest: "", acknowledged: true }, {}, true],
    ["salvage with a digest left", { mode: "UnverifiedSalvage", acknowledged: true }, {}, false],
    ["a mode not admitted", { mode: "Current", digest: "" }, {}, false],
    ["current content", { mode: "Current", digest: "" }, { kind: "Current", current_gate_open: true, journal: null }, true],
    ["no mode", { mode: "" }, {}, false],
  ])("%s", (_name, f, a, ok) => {
    const request = buildRequest(admission(a), form(f));
    expect(request !== null).toBe(ok);
  });
  it("sends the digest trimmed and lower-cased and the acknowledgement only for salvage", () => {
    expect(buildRequest(admission(), form({ digest: ` ${digest.toUpperCase()} `, length: "10" }))).toEqual({
      selection: admission().selection, observation_id: "c".repeat(64), mode: "DigestVerified", logical_offset: "0", length: 10,
      expected_sha256: digest, acknowledge_unverified: false,
    });
  });
});

describe("hex pages", () => {
  const bytes = Buffer.from(Array.from({ length: 300 }, (_, i) => (i * 37 + 11) % 256));
  const dir = mkdtempSync(join(tmpdir(), "kld-hex-"));
  const file = join(dir, "segment.bin");
  writeFileSync(file, bytes);
  afterAll(() => rmSync(dir, { recursive: true, force: true }));
  // xxd's one-byte groups, with its "offset: " written as two spaces.
  const xxd = (skip: number, length: number) =>
    execFileSync("xxd", ["-g1", "-c16", "-o", "4096", "-s", String(skip), "-l", String(length), file], { encoding: "utf8" })
      .trimEnd()
      .split("\n")
      .map((line) => line.replace(/^([0-9a-f]{8}): /, "$1  "))
      .join("\n");
  it("300 bytes at 4096 make 2 pages; the second begins at 00001100; rows as xxd prints them", () => {
    expect(hexPageCount(300)).toBe(2);
    const hex = bytes.toString("hex");
    expect(hexPage(hex, "4096", 0)).toBe(xxd(0, 256));
    expect(hexPage(hex, "4096", 1)).toBe(xxd(256, 44));
    expect(hexPage(hex, "4096", 1).startsWith("00001100  ")).toBe(true);
    expect(hexPage(hex, "4096", 7)).toBe(hexPage(hex, "4096", 1));
  });
  it.each([
    [0, 1],
    [256, 1],
    [257, 2],
    [65536, 256],
  ])("%d bytes make %d pages", (n, pages) => expect(hexPageCount(n)).toBe(pages));
  it("offsets past 32 bits stay exact", () => {
    expect(hexPage("41", "18446744073709551615", 0)).toBe(`ffffffffffffffff  41${" ".repeat(45)}  A`);
  });
});
