// The receipts of the EXT review's outputs, checked before they are shown.
import { isObject } from "../../decode";
import { checkCounts, checkSpans, modeAdmitted, modeEvidence, type ExtAdmission, type ExtContentMode } from "./preview";

export const INVALID_RECEIPT = "Invalid EXT output receipt";

export interface SessionReceipt {
  path: string;
  stored_bytes: number;
  sha256: string;
}

/** Check S: a saved reference session against the review it was saved for. */
export function checkSessionReceipt(value: unknown, model: { source_id: string; review_id: string; evidence_digest: string }): SessionReceipt {
  const ok = (() => {
    if (!isObject(value) || value.source_id !== model.source_id || value.review_id !== model.review_id || !isObject(value.receipt)) return false;
    const r = value.receipt;
    if (r.evidence_digest !== model.evidence_digest) return false;
    if (typeof r.path !== "string" || r.path === "" || r.path.includes("\0") || !r.path.toLowerCase().endsWith(".kld-ext-session.json")) return false;
    if (typeof r.stored_bytes !== "number" || !Number.isInteger(r.stored_bytes) || r.stored_bytes < 1 || r.stored_bytes > 4096) return false;
    return typeof r.sha256 === "string" && /^[0-9a-fA-F]{64}$/.test(r.sha256);
  })();
  if (!ok) throw new Error(INVALID_RECEIPT);
  return (value as { receipt: SessionReceipt }).receipt;
}

export const MAX_RECOVERY = 8_388_608;
const MAX_BUNDLE = 33_554_432n;
const U64_MAX = (1n << 64n) - 1n;
const isU64Text = (v: unknown): v is string => typeof v === "string" && /^(0|[1-9][0-9]{0,19})$/.test(v) && BigInt(v) <= U64_MAX;
const isHex64 = (v: unknown): v is string => typeof v === "string" && /^[0-9a-fA-F]{64}$/.test(v);
/** A path text the program may be given: non-empty, at most 32,767 characters, no NUL. */
export const validPath = (v: unknown): v is string => typeof v === "string" && v !== "" && v.length <= 32_767 && !v.includes("\0");

export interface RecoveryForm {
  mode: ExtContentMode | "";
  digest: string;
  acknowledged: boolean;
}
export interface RecoverRequest {
  selection: ExtAdmission["selection"];
  observation_id: string;
  mode: ExtContentMode;
  logical_bytes: number;
  expected_sha256: string | null;
  acknowledge_unverified: boolean;
}

/** The size of a stream that may be recovered whole, or null. */
export function recoverableSize(a: ExtAdmission): number | null {
  if (!isU64Text(a.logical_bytes)) return null;
  const n = BigInt(a.logical_bytes);
  return n > 0n && n <= BigInt(MAX_RECOVERY) ? Number(n) : null;
}

/** The recovery request the form may send, or none. */
export function buildRecovery(a: ExtAdmission, f: RecoveryForm): RecoverRequest | null {
  const size = recoverableSize(a);
  if (f.mode === "" || !modeAdmitted(a, f.mode) || a.observation_id === null || size === null) return null;
  const evidence = modeEvidence(f.mode, f);
  if (evidence === null) return null;
  return { selection: a.selection, observation_id: a.observation_id, mode: f.mode, logical_bytes: size, ...evidence };
}

export interface RecoveryReceipt {
  outcome: "CurrentCopy" | "DigestMatchedCopy" | "UnverifiedBundle" | "NoContent";
  logical_bytes: string;
  returned_bytes: string;
  stored_bytes: string;
  path: string | null;
  output_sha256: string | null;
  historical: Record<string, unknown> | null;
}

/** Check O: a recovery receipt against the review, the admission and the request sent. */
export function checkRecoveryReceipt(value: unknown, model: { source_id: string; review_id: string; report: Record<string, unknown> }, a: ExtAdmission, q: RecoverRequest): RecoveryReceipt {
  const ok = (() => {
    if (!isObject(value) || value.source_id !== model.source_id || value.review_id !== model.review_id || !isObject(value.receipt)) return false;
    const r = value.receipt;
    const sel = r.selection;
    if (!isObject(sel) || sel.evidence_digest !== q.selection.evidence_digest || sel.row_id !== q.selection.row_id) return false;
    if (sel.evidence_digest !== a.selection.evidence_digest || sel.row_id !== a.selection.row_id) return false;
    if (r.observation_id !== q.observation_id || r.observation_id !== a.observation_id || r.mode !== q.mode || r.historical_identity_proven !== false) return false;
    const L = BigInt(q.logical_bytes);
    if (r.logical_bytes !== String(q.logical_bytes) || r.logical_bytes !== a.logical_bytes || L <= 0n || L > BigInt(MAX_RECOVERY) || !modeAdmitted(a, q.mode)) return false;
    if (!isU64Text(r.returned_bytes) || !isU64Text(r.stored_bytes)) return false;
    const R = BigInt(r.returned_bytes);
    const S = BigInt(r.stored_bytes);
    if (R > L) return false;
    const outcome = r.outcome;
    if (outcome === "NoContent") {
      if (r.path !== null || r.output_sha256 !== null || S !== 0n || R !== 0n || q.mode === "Current") return false;
    } else {
      if (!["CurrentCopy", "DigestMatchedCopy", "UnverifiedBundle"].includes(outcome as string)) return false;
      if (!validPath(r.path) || !isHex64(r.output_sha256) || S === 0n || R === 0n) return false;
    }
    const path = typeof r.path === "string" ? r.path : "";
    if (q.mode === "Current") return outcome === "CurrentCopy" && path.endsWith("-current.bin") && r.historical === null && R === L && S === L;

    if (!isObject(r.historical) || !a.journal) return false;
    const h = r.historical;
    if (h.mode !== q.mode || h.historical_identity_proven !== false) return false;
    if (h.volume_uuid_hex !== a.volume_uuid_hex || h.inode !== a.inode || h.generation !== a.generation || h.sequence !== a.sequence || h.logical_bytes !== a.logical_bytes)
      return false;
    if (!isObject(h.observation) || h.observation.observation_id !== a.observation_id) return false;
    if (h.requested_bytes !== a.logical_bytes || h.not_requested_bytes !== "0") return false;
    if (!Array.isArray(h.chunks) || h.chunks.length !== 1 || !isObject(h.chunks[0])) return false;
    const chunk = h.chunks[0];
    if (chunk.logical_offset !== "0" || chunk.length !== q.logical_bytes || chunk.expected_sha256 !== q.expected_sha256) return false;
    if (!isU64Text(a.view_base) || !isU64Text(a.view_bytes)) return false;
    const sums = checkSpans(chunk.spans, { mode: q.mode, start: 0n, end: L, viewBase: BigInt(a.view_base), viewBytes: BigInt(a.view_bytes), matchedDigestSeen: false });
    if (!sums) return false;
    const returned = checkCounts(h, sums, L);
    if (returned === null || returned !== R) return false;

    if (q.mode === "DigestVerified") {
      if (sums.unverified !== 0n) return false;
      if (R === L)
        return outcome === "DigestMatchedCopy" && path.endsWith("-digest.bin") && S === L && r.output_sha256 === q.expected_sha256 && chunk.observed_sha256 === q.expected_sha256 && chunk.status === "DigestMatched";
      return R === 0n && outcome === "NoContent" && ["DigestMismatch", "Blocked", "ReadFailure"].includes(chunk.status as string);
    }
    if (sums.verified !== 0n || chunk.observed_sha256 !== null) return false;
    if (chunk.status !== (R === L ? "UnverifiedComplete" : R > 0n ? "UnverifiedPartial" : "UnverifiedUnavailable")) return false;
    if (R > 0n) return outcome === "UnverifiedBundle" && path.endsWith("-unverified.kld-ext-salvage.json") && 2n * R <= S && S <= MAX_BUNDLE;
    return outcome === "NoContent";
  })();
  if (!ok) throw new Error(INVALID_RECEIPT);
  return (value as { receipt: RecoveryReceipt }).receipt;
}
