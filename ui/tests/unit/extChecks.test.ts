import { describe, expect, it } from "vitest";
import { acceptReview, type ExtObservation, type ExtReviewModel } from "../../src/dialogs/ext/accept";
import { checkAdmission, checkRange, type ExtAdmission, type PreviewRequest } from "../../src/dialogs/ext/preview";
import { buildRecovery, checkRecoveryReceipt, type RecoverRequest } from "../../src/dialogs/ext/receipts";
import documents from "./extReplies.json" with { type: "json" };

// Admissions, reads and receipts over the program's own documents for
// plain.img (a live /readme.txt of 900 bytes) and hist-deleted.img (the
// journal's version of inode 12, 20,000 bytes), each valid one mutated one
// key at a time.
type Json = Record<string, unknown>;
const docs = documents as unknown as Record<string, Json>;
const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;
function edit<T extends Json>(base: T, path: string, value: unknown): T {
  const copy = clone(base);
  const keys = path.split(".");
  let at: Json = copy;
  for (const k of keys.slice(0, -1)) at = (Array.isArray(at) ? at[Number(k)] : at[k]) as Json;
  const last = keys[keys.length - 1];
  if (value === undefined) delete at[last];
  else at[last] = value;
  return copy;
}
const modelOf = (doc: Json) => acceptReview(doc, doc.source_id as string, (doc.report as Json).partition_index as number | null);
const plain = modelOf(docs.plain);
const hist = modelOf(docs.histDeleted);
const find = (m: ExtReviewModel, test: (o: ExtObservation) => boolean) => m.observations.find(test)!;
const readme = find(plain, (o) => o.row.path_display === "/readme.txt");
const version = find(hist, (o) => o.row.origin === "JournalInodeVersion");
const sb = (m: ExtReviewModel) => m.report.superblock as Json;
const oid = "9".repeat(64);

const frame = (m: ExtReviewModel, o: ExtObservation) => ({
  selection: { evidence_digest: m.evidence_digest, row_id: o.row.id },
  volume_uuid_hex: sb(m).uuid_hex, partition_index: m.report.partition_index, view_base: m.report.view_base, view_bytes: m.report.view_bytes,
  inode: o.row.inode, sequence: o.row.sequence, payload_read_admitted: false, historical_identity_proven: false, recover_admitted: false,
  session_admitted: false, blockers: [],
});
const currentAdmission = {
  source_id: plain.source_id, review_id: plain.review_id,
  admission: { ...frame(plain, readme), kind: "Current", observation_id: oid, generation: 0, logical_bytes: "900", current_gate_open: true, journal: null },
};
const journal = {
  observation_id: oid, digest_mapping_gate_open: true, salvage_mapping_gate_open: true, digest_blockers: [], salvage_blockers: [],
  free_eligible_bytes: "20000", allocated_conflict_bytes: "0", unknown_bytes: "0", revoked_free_bytes: "0",
};
const journalAdmission = {
  source_id: hist.source_id, review_id: hist.review_id,
  admission: { ...frame(hist, version), kind: "Journal", observation_id: oid, generation: 4660, logical_bytes: "20000", current_gate_open: false, journal },
};

describe("check P", () => {
  it("the readme's current admission and inode 12's journal one pass", () => {
    expect(checkAdmission(currentAdmission, plain, readme).kind).toBe("Current");
    expect(checkAdmission(journalAdmission, hist, version).journal?.observation_id).toBe(oid);
  });
  it.each<[string, Json, ExtReviewModel, ExtObservation, string, unknown]>([
    ["another review", currentAdmission, plain, readme, "review_id", "r-2"],
    ["another source", currentAdmission, plain, readme, "source_id", "image-9"],
    ["another row", currentAdmission, plain, readme, "admission.selection.row_id", "ext-evidence-v1:x"],
    ["another document", currentAdmission, plain, readme, "admission.selection.evidence_digest", "0".repeat(64)],
    ["another volume", currentAdmission, plain, readme, "admission.volume_uuid_hex", "0".repeat(32)],
    ["another partition", currentAdmission, plain, readme, "admission.partition_index", 1],
    ["another view base", currentAdmission, plain, readme, "admission.view_base", "512"],
    ["another inode", currentAdmission, plain, readme, "admission.inode", 30],
    ["a granted recovery", currentAdmission, plain, readme, "admission.recover_admitted", true],
    ["a proven identity", currentAdmission, plain, readme, "admission.historical_identity_proven", true],
    ["a blocker that is not text", currentAdmission, plain, readme, "admission.blockers", [1]],
    ["a current size that differs", currentAdmission, plain, readme, "admission.logical_bytes", "901"],
    ["a current generation that differs", currentAdmission, plain, readme, "admission.generation", 1],
    ["a current admission with a journal", currentAdmission, plain, readme, "admission.journal", journal],
    ["a closed current gate with an id", currentAdmission, plain, readme, "admission.current_gate_open", false],
    ["a short observation id", currentAdmission, plain, readme, "admission.observation_id", "9".repeat(63)],
    ["a current admission of a journal row", journalAdmission, hist, version, "admission.kind", "Current"],
    ["a journal admission with an open current gate", journalAdmission, hist, version, "admission.current_gate_open", true],
    ["a journal size that differs", journalAdmission, hist, version, "admission.logical_bytes", "20001"],
    ["a journal of another observation", journalAdmission, hist, version, "admission.journal.observation_id", "8".repeat(64)],
    ["journal bytes summing short", journalAdmission, hist, version, "admission.journal.free_eligible_bytes", "19999"],
    ["an unknown kind", journalAdmission, hist, version, "admission.kind", "Salvage"],
  ])("%s is refused", (_name, base, m, o, path, value) => {
    expect(() => checkAdmission(edit(base, path, value), m, o)).toThrow("Invalid EXT preview response");
  });
  it("a closed current gate without an id, and an unsupported kind with nothing, pass", () => {
    const closed = edit(edit(currentAdmission, "admission.current_gate_open", false), "admission.observation_id", null);
    expect(checkAdmission(closed, plain, readme).observation_id).toBeNull();
    const unsupported = edit(journalAdmission, "admission", { ...frame(hist, version), kind: "Unsupported", observation_id: null, generation: null, logical_bytes: null, current_gate_open: false, journal: null });
    expect(checkAdmission(unsupported, hist, version).kind).toBe("Unsupported");
  });
});

const bytes = (n: number, seed = 1) => Buffer.from(Array.from({ length: n }, (_, i) => (i * 31 + seed) % 256));
const sha = async (b: Buffer) => Buffer.from(await crypto.subtle.digest("SHA-256", new Uint8Array(b))).toString("hex");
const body = bytes(4096);
const bodySha = await sha(body);
const request = (mode: PreviewRequest["mode"], over: Partial<PreviewRequest> = {}): PreviewRequest => ({
  selection: (mode === "Current" ? currentAdmission : journalAdmission).admission.selection, observation_id: oid, mode,
  logical_offset: "4096", length: 4096, expected_sha256: null, acknowledge_unverified: mode === "UnverifiedSalvage", ...over,
});
const span = (offset: number, length: number, status: string, over: Json = {}) => ({
  logical_offset: String(offset), length: String(length), volume_offset: String(1_000_000 + offset), source_offset: String(1_000_000 + offset),
  status, allocation_state: "FreeUnverified", observed_data_revoke: false, ...over,
});
const historical = (mode: string, chunk: Json, counts: Json) => ({
  mode, historical_identity_proven: false, logical_bytes: "20000", inode: 12, generation: 4660, sequence: 1, volume_uuid_hex: sb(hist).uuid_hex,
  observation: journal, requested_bytes: "4096", not_requested_bytes: "15904", chunks: [chunk],
  verified_bytes: "0", unverified_bytes: "0", blocked_bytes: "0", unreadable_request_bytes: "0", discarded_bytes: "0", not_attempted_bytes: "0",
  complete_digest_coverage: false, complete_returned_coverage: false, ...counts,
});
const currentRead = {
  ...currentAdmission, mode: "Current", historical: null,
  segments: [{ logical_offset: "0", hex_data: bytes(900).toString("hex"), sha256: "a".repeat(64), integrity: "Current" }],
  current: { logical_bytes: "900", logical_offset: "0", requested_bytes: 900, sha256: "a".repeat(64), initialized_bytes_read: "800", logical_zero_bytes: "100", complete_current_stream: true },
};
const digestRead = {
  ...journalAdmission, mode: "DigestVerified", current: null,
  segments: [{ logical_offset: "4096", hex_data: body.toString("hex"), sha256: bodySha, integrity: "DigestMatched" }],
  historical: historical("DigestVerified", {
    logical_offset: "4096", length: 4096, expected_sha256: bodySha, observed_sha256: bodySha, status: "DigestMatched",
    spans: [span(4096, 1000, "DigestMatched"), span(5096, 3096, "DigestMatched")],
  }, { verified_bytes: "4096" }),
};
const unverifiedSha = "b".repeat(64);
const salvageRead = {
  ...journalAdmission, mode: "UnverifiedSalvage", current: null,
  segments: [{ logical_offset: "4096", hex_data: bytes(1024).toString("hex"), sha256: unverifiedSha, integrity: "Unverified" }],
  historical: historical("UnverifiedSalvage", {
    logical_offset: "4096", length: 4096, expected_sha256: null, observed_sha256: null, status: "UnverifiedPartial",
    spans: [span(4096, 1024, "UnverifiedRead", { observed_sha256: unverifiedSha }), span(5120, 3072, "BlockedUnknown", { allocation_state: "Unknown" })],
  }, { unverified_bytes: "1024", blocked_bytes: "3072" }),
};

describe("check R", () => {
  const whole = request("Current", { logical_offset: "0", length: 900 });
  const digest = request("DigestVerified", { expected_sha256: bodySha });
  const salvage = request("UnverifiedSalvage");
  it("a whole current stream, a digest-matched range and a partial salvage pass", () => {
    expect(checkRange(currentRead, plain, readme, whole).segments).toHaveLength(1);
    expect(checkRange(digestRead, hist, version, digest).historical?.chunks[0].status).toBe("DigestMatched");
    expect(checkRange(salvageRead, hist, version, salvage).segments[0].logical_offset).toBe("4096");
  });
  const mismatch = edit(edit(edit(edit(digestRead, "segments", []), "historical.chunks.0.status", "DigestMismatch"), "historical.chunks.0.observed_sha256", "c".repeat(64)), "historical.chunks.0.spans", [
    span(4096, 4096, "DiscardedDigestMismatch"),
  ]);
  const mismatched = edit(edit(mismatch, "historical.verified_bytes", "0"), "historical.discarded_bytes", "4096");
  it("a digest mismatch returns no bytes and carries the other digest", () => {
    expect(checkRange(mismatched, hist, version, digest).segments).toEqual([]);
    expect(() => checkRange(edit(mismatched, "historical.chunks.0.observed_sha256", bodySha), hist, version, digest)).toThrow("Invalid EXT preview response");
  });
  it.each<[string, Json, ExtReviewModel, ExtObservation, PreviewRequest, string, unknown]>([
    ["a gap between spans", digestRead, hist, version, digest, "historical.chunks.0.spans.1.logical_offset", "5097"],
    ["spans ending short of the range", digestRead, hist, version, digest, "historical.chunks.0.spans.1.length", "3095"],
    ["a digest-matched span carrying a digest", digestRead, hist, version, digest, "historical.chunks.0.spans.0.observed_sha256", bodySha],
    ["a span off the image view", digestRead, hist, version, digest, "historical.chunks.0.spans.0.source_offset", "1004097"],
    ["a span of length 0", digestRead, hist, version, digest, "historical.chunks.0.spans.0.length", "0"],
    ["an unknown span status", digestRead, hist, version, digest, "historical.chunks.0.spans.0.status", "Recovered"],
    ["counts that do not sum", digestRead, hist, version, digest, "historical.verified_bytes", "4095"],
    ["a claimed full coverage", digestRead, hist, version, digest, "historical.complete_digest_coverage", true],
    ["a proven identity", digestRead, hist, version, digest, "historical.historical_identity_proven", true],
    ["another inode", digestRead, hist, version, digest, "historical.inode", 13],
    ["two chunks", digestRead, hist, version, digest, "historical.chunks.1", {}],
    ["a segment digest not the expected one", digestRead, hist, version, digest, "segments.0.sha256", "c".repeat(64)],
    ["a segment of upper-case hex", digestRead, hist, version, digest, "segments.0.hex_data", body.toString("hex").toUpperCase()],
    ["a segment of odd length", digestRead, hist, version, digest, "segments.0.hex_data", body.toString("hex").slice(1)],
    ["unrequested bytes misstated", digestRead, hist, version, digest, "historical.not_requested_bytes", "15905"],
    ["another mode", digestRead, hist, version, digest, "mode", "UnverifiedSalvage"],
    ["an unverified span in digest mode", digestRead, hist, version, digest, "historical.chunks.0.spans.0.status", "UnverifiedRead"],
    ["salvage called complete", salvageRead, hist, version, salvage, "historical.chunks.0.status", "UnverifiedComplete"],
    ["a salvage segment with another digest", salvageRead, hist, version, salvage, "segments.0.sha256", "c".repeat(64)],
    ["an unverified span without its digest", salvageRead, hist, version, salvage, "historical.chunks.0.spans.0.observed_sha256", undefined],
    ["a salvage chunk with a digest", salvageRead, hist, version, salvage, "historical.chunks.0.observed_sha256", unverifiedSha],
    ["a blocked span of another allocation", salvageRead, hist, version, salvage, "historical.chunks.0.spans.1.allocation_state", "FreeUnverified"],
    ["a current read of two segments", currentRead, plain, readme, whole, "segments.1", { logical_offset: "900", hex_data: "00", sha256: "a".repeat(64), integrity: "Current" }],
    ["a current stream called incomplete", currentRead, plain, readme, whole, "current.complete_current_stream", false],
    ["current bytes that do not add up", currentRead, plain, readme, whole, "current.logical_zero_bytes", "99"],
    ["a current digest that differs", currentRead, plain, readme, whole, "current.sha256", "c".repeat(64)],
    ["a current read with a history", currentRead, plain, readme, whole, "historical", {}],
  ])("%s is refused", (_name, base, m, o, q, path, value) => {
    expect(() => checkRange(edit(base, path, value), m, o, q)).toThrow("Invalid EXT preview response");
  });
  it.each<[string, PreviewRequest]>([
    ["length 65537", request("Current", { logical_offset: "0", length: 65537 })],
    ["a range past the stream", request("Current", { logical_offset: "1", length: 900 })],
    ["a request of another row", { ...whole, selection: { ...whole.selection, row_id: "ext-evidence-v1:x" } }],
  ])("a request of %s is refused", (_name, q) => {
    expect(() => checkRange(currentRead, plain, readme, q)).toThrow("Invalid EXT preview response");
  });
});

const admissionOf = (a: Json) => (a as { admission: ExtAdmission }).admission;
const recoverOf = (a: Json, mode: RecoverRequest["mode"], over: Partial<RecoverRequest> = {}) =>
  ({ ...buildRecovery(admissionOf(a), { mode, digest: mode === "DigestVerified" ? bodySha : "", acknowledged: mode === "UnverifiedSalvage" })!, ...over });

describe("building a recovery", () => {
  it.each<[string, Json, Partial<ExtAdmission>, RecoverRequest["mode"], boolean]>([
    ["a whole current stream", currentAdmission, {}, "Current", true],
    ["a stream of 0 bytes", currentAdmission, { logical_bytes: "0" }, "Current", false],
    ["8 MiB", currentAdmission, { logical_bytes: "8388608" }, "Current", true],
    ["8 MiB and 1 byte", currentAdmission, { logical_bytes: "8388609" }, "Current", false],
    ["a mode not admitted", currentAdmission, {}, "DigestVerified", false],
    ["a digest-matched stream", journalAdmission, {}, "DigestVerified", true],
  ])("%s", (_name, a, over, mode, ok) => {
    const admission = { ...admissionOf(a), ...over };
    expect(buildRecovery(admission, { mode, digest: mode === "DigestVerified" ? bodySha : "", acknowledged: false }) !== null).toBe(ok);
  });
});

describe("check O", () => {
  const L = 5000;
  const small = edit(edit(journalAdmission, "admission.logical_bytes", "5000"), "admission.journal.free_eligible_bytes", "5000");
  const a = admissionOf(small);
  const salvage = recoverOf(small, "UnverifiedSalvage");
  const digest = recoverOf(small, "DigestVerified");
  const receiptFrame = (q: RecoverRequest) => ({ selection: q.selection, observation_id: oid, mode: q.mode, historical_identity_proven: false, logical_bytes: String(L) });
  const record = (mode: string, chunk: Json, counts: Json) =>
    ({ ...historical(mode, { logical_offset: "0", length: L, expected_sha256: null, observed_sha256: null, ...chunk }, counts), logical_bytes: "5000", observation: a.journal, requested_bytes: "5000", not_requested_bytes: "0" });
  const bundle = {
    source_id: hist.source_id, review_id: hist.review_id,
    receipt: {
      ...receiptFrame(salvage), outcome: "UnverifiedBundle", returned_bytes: "1000", stored_bytes: "2000", path: "/media/out/kld-ext-12-unverified.kld-ext-salvage.json", output_sha256: "d".repeat(64),
      historical: record("UnverifiedSalvage", { status: "UnverifiedPartial", spans: [span(0, 1000, "UnverifiedRead", { observed_sha256: unverifiedSha }), span(1000, 4000, "BlockedAllocationConflict", { allocation_state: "CurrentAllocationConflict" })] }, { unverified_bytes: "1000", blocked_bytes: "4000" }),
    },
  };
  const copy = {
    source_id: hist.source_id, review_id: hist.review_id,
    receipt: {
      ...receiptFrame(digest), outcome: "DigestMatchedCopy", returned_bytes: "5000", stored_bytes: "5000", path: "/media/out/kld-ext-12-digest.bin", output_sha256: bodySha,
      historical: record("DigestVerified", { expected_sha256: bodySha, observed_sha256: bodySha, status: "DigestMatched", spans: [span(0, 5000, "DigestMatched", { observed_sha256: bodySha })] }, { verified_bytes: "5000", complete_digest_coverage: true, complete_returned_coverage: true }),
    },
  };
  const current = recoverOf(currentAdmission, "Current");
  const currentCopy = {
    source_id: plain.source_id, review_id: plain.review_id,
    receipt: { ...receiptFrame(current), logical_bytes: "900", outcome: "CurrentCopy", returned_bytes: "900", stored_bytes: "900", path: "/media/out/kld-ext-29-current.bin", output_sha256: "e".repeat(64), historical: null },
  };
  it("1,000 of 5,000 salvaged, a digest-matched copy (its span's digest not looked at) and a current copy pass", () => {
    expect(checkRecoveryReceipt(bundle, hist, a, salvage).outcome).toBe("UnverifiedBundle");
    expect(checkRecoveryReceipt(copy, hist, a, digest).outcome).toBe("DigestMatchedCopy");
    expect(checkRecoveryReceipt(currentCopy, plain, admissionOf(currentAdmission), current).path).toMatch(/-current\.bin$/);
  });
  it.each<[string, Json, RecoverRequest, string, unknown]>([
    ["a bundle stored in fewer than twice its bytes", bundle, salvage, "receipt.stored_bytes", "1999"],
    ["a bundle above 32 MiB", bundle, salvage, "receipt.stored_bytes", "33554433"],
    ["a bundle called complete", bundle, salvage, "receipt.historical.chunks.0.status", "UnverifiedComplete"],
    ["a bundle under another name", bundle, salvage, "receipt.path", "/media/out/kld-ext-12-unverified.json"],
    ["a path with a NUL", bundle, salvage, "receipt.path", "/media/out/\0-unverified.kld-ext-salvage.json"],
    ["spans that stop short of the stream", bundle, salvage, "receipt.historical.chunks.0.spans.1.length", "3999"],
    ["returned bytes that are not the spans'", bundle, salvage, "receipt.returned_bytes", "1001"],
    ["a proven identity", bundle, salvage, "receipt.historical_identity_proven", true],
    ["another observation", bundle, salvage, "receipt.observation_id", "8".repeat(64)],
    ["another mode", bundle, salvage, "receipt.mode", "DigestVerified"],
    ["unrequested bytes", bundle, salvage, "receipt.historical.not_requested_bytes", "1"],
    ["a chunk not at 0", bundle, salvage, "receipt.historical.chunks.0.logical_offset", "1"],
    ["a size that differs", bundle, salvage, "receipt.logical_bytes", "5001"],
    ["a copy of another digest", copy, digest, "receipt.output_sha256", "c".repeat(64)],
    ["a copy under a bundle's name", copy, digest, "receipt.path", "/media/out/kld-ext-12-current.bin"],
    ["a copy stored short", copy, digest, "receipt.stored_bytes", "4999"],
    ["a copy without its path", copy, digest, "receipt.path", null],
    ["a current copy of fewer bytes", currentCopy, current, "receipt.returned_bytes", "899"],
    ["a current copy with a history", currentCopy, current, "receipt.historical", {}],
    ["nothing published for a current stream", currentCopy, current, "receipt.outcome", "NoContent"],
  ])("%s is refused", (_name, base, q, path, value) => {
    const [m, adm] = base === currentCopy ? [plain, admissionOf(currentAdmission)] : [hist, a];
    expect(() => checkRecoveryReceipt(edit(base, path, value), m, adm, q)).toThrow("Invalid EXT output receipt");
  });
  it("a digest mismatch publishes nothing", () => {
    const none = edit(copy, "receipt", {
      ...copy.receipt, outcome: "NoContent", returned_bytes: "0", stored_bytes: "0", path: null, output_sha256: null,
      historical: record("DigestVerified", { expected_sha256: bodySha, observed_sha256: "c".repeat(64), status: "DigestMismatch", spans: [span(0, 5000, "DiscardedDigestMismatch")] }, { discarded_bytes: "5000" }),
    });
    expect(checkRecoveryReceipt(none, hist, a, digest).outcome).toBe("NoContent");
    expect(() => checkRecoveryReceipt(edit(none, "receipt.path", "/media/out/x-digest.bin"), hist, a, digest)).toThrow("Invalid EXT output receipt");
  });
});
