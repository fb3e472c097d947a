// The byte preview's own rules: the request a form may send, the journal
// admission's consistency, and the hex pages of a returned segment.
import { isObject } from "../../decode";

export const INVALID_PREVIEW = "Invalid EXT preview response";
export const MAX_PREVIEW = 65_536;
export const HEX_PAGE = 256;
export type ExtContentMode = "Current" | "DigestVerified" | "UnverifiedSalvage";

const U64_MAX = (1n << 64n) - 1n;
const isU64Text = (v: unknown): v is string => typeof v === "string" && /^(0|[1-9][0-9]{0,19})$/.test(v) && BigInt(v) <= U64_MAX;
const isHex64 = (v: unknown): v is string => typeof v === "string" && /^[0-9a-fA-F]{64}$/.test(v);
const texts = (v: unknown) => Array.isArray(v) && v.every((t) => typeof t === "string");

export class ExtPreviewError extends Error {
  constructor() {
    super(INVALID_PREVIEW);
  }
}

/** Check J: a journal admission against the logical size it admits. */
export function checkJournalAdmission(value: unknown, logicalBytes: string): void {
  const ok = (() => {
    if (!isObject(value)) return false;
    const j = value;
    if (!isHex64(j.observation_id) || typeof j.digest_mapping_gate_open !== "boolean" || typeof j.salvage_mapping_gate_open !== "boolean") return false;
    if (!texts(j.digest_blockers) || !texts(j.salvage_blockers)) return false;
    if (j.digest_mapping_gate_open !== ((j.digest_blockers as unknown[]).length === 0)) return false;
    if (j.salvage_mapping_gate_open !== ((j.salvage_blockers as unknown[]).length === 0)) return false;
    if (j.salvage_mapping_gate_open && !j.digest_mapping_gate_open) return false;
    const parts = [j.free_eligible_bytes, j.allocated_conflict_bytes, j.unknown_bytes, j.revoked_free_bytes];
    if (!parts.every(isU64Text)) return false;
    const sum = parts.reduce((a, b) => a + BigInt(b as string), 0n);
    return sum === 0n || sum === BigInt(logicalBytes);
  })();
  if (!ok) throw new ExtPreviewError();
}

export interface PreviewAdmission {
  selection: { evidence_digest: string; row_id: string };
  observation_id: string | null;
  logical_bytes: string | null;
  kind: "Current" | "Journal" | "Unsupported";
  current_gate_open: boolean;
  journal: { digest_mapping_gate_open: boolean; salvage_mapping_gate_open: boolean } | null;
}

export function modeAdmitted(a: PreviewAdmission, mode: ExtContentMode): boolean {
  if (a.observation_id === null) return false;
  if (mode === "Current") return a.kind === "Current" && a.current_gate_open;
  if (a.kind !== "Journal" || !a.journal) return false;
  return mode === "DigestVerified" ? a.journal.digest_mapping_gate_open : a.journal.salvage_mapping_gate_open;
}

export interface PreviewForm {
  mode: ExtContentMode | "";
  offset: string;
  length: string;
  digest: string;
  acknowledged: boolean;
}

export interface PreviewRequest {
  selection: PreviewAdmission["selection"];
  observation_id: string;
  mode: ExtContentMode;
  logical_offset: string;
  length: number;
  expected_sha256: string | null;
  acknowledge_unverified: boolean;
}

/**
 * What a mode asks of the form beside it, as a request carries it: the
 * expected digest for DigestVerified alone, the acknowledgement for
 * UnverifiedSalvage alone; none when the form gives anything else.
 */
export function modeEvidence(mode: ExtContentMode, f: { digest: string; acknowledged: boolean }): { expected_sha256: string | null; acknowledge_unverified: boolean } | null {
  const digest = f.digest.trim();
  if (mode === "DigestVerified" ? !/^[0-9a-fA-F]{64}$/.test(digest) || f.acknowledged : mode === "UnverifiedSalvage" ? !f.acknowledged || digest !== "" : f.acknowledged || digest !== "")
    return null;
  return { expected_sha256: mode === "DigestVerified" ? digest.toLowerCase() : null, acknowledge_unverified: mode === "UnverifiedSalvage" };
}

/** The request the form may send, or none. */
export function buildRequest(a: PreviewAdmission, f: PreviewForm): PreviewRequest | null {
  if (f.mode === "" || !modeAdmitted(a, f.mode) || a.observation_id === null || !isU64Text(a.logical_bytes)) return null;
  if (!isU64Text(f.offset) || !/^[1-9]\d{0,4}$/.test(f.length)) return null;
  const n = Number(f.length);
  if (n > MAX_PREVIEW || BigInt(f.offset) + BigInt(n) > BigInt(a.logical_bytes)) return null;
  const evidence = modeEvidence(f.mode, f);
  if (evidence === null) return null;
  return { selection: a.selection, observation_id: a.observation_id, mode: f.mode, logical_offset: f.offset, length: n, ...evidence };
}

export function hexPageCount(bytes: number): number {
  return Math.max(1, Math.ceil(bytes / HEX_PAGE));
}

/** One page of a segment as rows of 16 bytes, offsets absolute, the way a hex dump prints them. */
export function hexPage(hexData: string, segmentOffset: string, page: number): string {
  const size = hexData.length / 2;
  const p = Math.min(Math.max(0, page), hexPageCount(size) - 1);
  const base = BigInt(segmentOffset);
  const lines: string[] = [];
  for (let at = p * HEX_PAGE; at < Math.min(size, (p + 1) * HEX_PAGE); at += 16) {
    const bytes: number[] = [];
    for (let i = at; i < Math.min(size, at + 16); i++) bytes.push(parseInt(hexData.slice(i * 2, i * 2 + 2), 16));
    const hex = bytes.map((b) => b.toString(16).padStart(2, "0")).join(" ").padEnd(47, " ");
    const ascii = bytes.map((b) => (b >= 32 && b <= 126 ? String.fromCharCode(b) : ".")).join("");
    lines.push(`${(base + BigInt(at)).toString(16).padStart(8, "0")}  ${hex}  ${ascii}`);
  }
  return lines.join("\n");
}

type Json = Record<string, unknown>;

/** What the admission and read checks need of the accepted review. */
export interface PreviewModel {
  source_id: string;
  review_id: string;
  evidence_digest: string;
  report: Json;
}
/** What they need of the observation. */
export interface PreviewObservation {
  row: {
    id: string;
    origin: string;
    inode: number | null;
    sequence: number | null;
    current_generation: number | null;
    historical_generation: number | null;
    current_logical_bytes: string | null;
    historical_logical_bytes: string | null;
  };
  current: { kind: string | null; allocation: string } | null;
  entry: Json | null;
}

export interface ExtAdmission extends PreviewAdmission {
  volume_uuid_hex: unknown;
  partition_index: number | null;
  view_base: string;
  view_bytes: string;
  inode: number | null;
  sequence: number | null;
  generation: number | null;
  blockers: string[];
  journal:
    | (PreviewAdmission["journal"] & {
        observation_id: string;
        digest_blockers: string[];
        salvage_blockers: string[];
        free_eligible_bytes: string;
        allocated_conflict_bytes: string;
        unknown_bytes: string;
        revoked_free_bytes: string;
      })
    | null;
}

const sameSelection = (s: unknown, digest: string, rowId: string) =>
  isObject(s) && s.evidence_digest === digest && s.row_id === rowId && Object.keys(s).length === 2;

/** Check P: an admission against the review and the observation it was asked for. */
export function checkAdmission(value: unknown, model: PreviewModel, o: PreviewObservation): ExtAdmission {
  const ok = (() => {
    if (!isObject(value) || value.source_id !== model.source_id || value.review_id !== model.review_id || !isObject(value.admission)) return false;
    const a = value.admission;
    const report = model.report;
    const superblock = isObject(report.superblock) ? report.superblock : {};
    if (!sameSelection(a.selection, model.evidence_digest, o.row.id)) return false;
    if (a.volume_uuid_hex !== superblock.uuid_hex || a.partition_index !== report.partition_index || a.view_base !== report.view_base || a.view_bytes !== report.view_bytes)
      return false;
    if (a.inode !== o.row.inode || a.sequence !== o.row.sequence) return false;
    if (a.payload_read_admitted !== false || a.historical_identity_proven !== false || a.recover_admitted !== false || a.session_admitted !== false) return false;
    if (typeof a.current_gate_open !== "boolean" || !texts(a.blockers)) return false;
    if (a.kind === "Current") {
      if (o.row.origin !== "DirectoryLiveRecord" || a.generation !== o.row.current_generation || a.logical_bytes !== o.row.current_logical_bytes || a.journal !== null)
        return false;
      if (!a.current_gate_open) return a.observation_id === null;
      return (
        isHex64(a.observation_id) &&
        isU64Text(a.logical_bytes) &&
        o.current?.kind === "Regular file" &&
        o.current.allocation === "Allocated" &&
        o.entry?.target_state === "LiveAllocated"
      );
    }
    if (a.kind === "Journal") {
      if (o.row.origin !== "JournalNameVersion" && o.row.origin !== "JournalInodeVersion") return false;
      if (a.generation !== o.row.historical_generation || a.logical_bytes !== o.row.historical_logical_bytes || a.current_gate_open !== false) return false;
      if (a.journal === null) return a.observation_id === null;
      if (!isU64Text(a.logical_bytes) || !isObject(a.journal) || a.observation_id !== a.journal.observation_id) return false;
      checkJournalAdmission(a.journal, a.logical_bytes);
      return true;
    }
    return a.kind === "Unsupported" && a.observation_id === null && a.journal === null && a.generation === null && a.logical_bytes === null && a.current_gate_open === false;
  })();
  if (!ok) throw new ExtPreviewError();
  return (value as { admission: ExtAdmission }).admission;
}

export const spanClasses = {
  DigestMatched: "verified",
  UnverifiedRead: "unverified",
  BlockedAllocationConflict: "blocked",
  BlockedUnknown: "blocked",
  BlockedDataRevoke: "blocked",
  NotAttemptedBlockedChunk: "not_attempted",
  NotAttemptedAfterFailure: "not_attempted",
  DiscardedDigestMismatch: "discarded",
  DiscardedFailedChunk: "discarded",
  ShortReadPrefixDiscarded: "discarded",
  UnreadableShortSuffix: "unreadable",
  UnreadableIoRequest: "unreadable",
} as const;
type ByteClass = (typeof spanClasses)[keyof typeof spanClasses];
const countKeys: Record<ByteClass, string> = {
  verified: "verified_bytes",
  unverified: "unverified_bytes",
  blocked: "blocked_bytes",
  unreadable: "unreadable_request_bytes",
  discarded: "discarded_bytes",
  not_attempted: "not_attempted_bytes",
};
const ALLOCATION_STATES = ["FreeUnverified", "CurrentAllocationConflict", "Unknown"];

export interface SpanRules {
  mode: ExtContentMode;
  start: bigint;
  end: bigint;
  viewBase: bigint;
  viewBytes: bigint;
  /** A recovery does not look at a matched span's observed digest. */
  matchedDigestSeen: boolean;
}

/**
 * The spans of one chunk: contiguous from start to end, each on the image
 * view, of a known status with its allocation. Returns the byte class sums.
 */
export function checkSpans(spans: unknown, r: SpanRules): Record<ByteClass, bigint> | null {
  if (!Array.isArray(spans) || spans.length > 16_384) return null;
  const sums: Record<ByteClass, bigint> = { verified: 0n, unverified: 0n, blocked: 0n, unreadable: 0n, discarded: 0n, not_attempted: 0n };
  let at = r.start;
  for (const s of spans) {
    if (!isObject(s) || !isU64Text(s.logical_offset) || !isU64Text(s.length) || !isU64Text(s.volume_offset) || !isU64Text(s.source_offset)) return null;
    const length = BigInt(s.length);
    const volume = BigInt(s.volume_offset);
    if (length === 0n || BigInt(s.logical_offset) !== at || at + length > r.end) return null;
    if (BigInt(s.source_offset) !== r.viewBase + volume || volume + length > r.viewBytes) return null;
    const status = s.status as string;
    if (!Object.hasOwn(spanClasses, status) || !ALLOCATION_STATES.includes(s.allocation_state as string) || typeof s.observed_data_revoke !== "boolean") return null;
    const revoke = s.observed_data_revoke;
    switch (status) {
      case "DigestMatched":
        if (r.mode !== "DigestVerified" || s.allocation_state !== "FreeUnverified" || revoke) return null;
        if (r.matchedDigestSeen && s.observed_sha256 !== undefined && s.observed_sha256 !== null) return null;
        break;
      case "UnverifiedRead":
        if (r.mode !== "UnverifiedSalvage" || s.allocation_state !== "FreeUnverified" || revoke || !isHex64(s.observed_sha256)) return null;
        break;
      case "BlockedAllocationConflict":
        if (s.allocation_state !== "CurrentAllocationConflict") return null;
        break;
      case "BlockedUnknown":
        if (s.allocation_state !== "Unknown") return null;
        break;
      case "BlockedDataRevoke":
        if (s.allocation_state !== "FreeUnverified" || !revoke) return null;
        break;
    }
    sums[spanClasses[status as keyof typeof spanClasses]] += length;
    at += length;
  }
  return at === r.end ? sums : null;
}

/** The historical record's counts against its spans; returns verified + unverified. */
export function checkCounts(h: Json, sums: Record<ByteClass, bigint>, logicalBytes: bigint): bigint | null {
  for (const [cls, key] of Object.entries(countKeys)) {
    if (!isU64Text(h[key]) || BigInt(h[key] as string) !== sums[cls as ByteClass]) return null;
  }
  const returned = sums.verified + sums.unverified;
  if (h.complete_digest_coverage !== (sums.verified === logicalBytes)) return null;
  if (h.complete_returned_coverage !== (returned === logicalBytes)) return null;
  return returned;
}

export interface PreviewSegment {
  logical_offset: string;
  hex_data: string;
  sha256: string;
  integrity: string;
}
export interface PreviewResult {
  mode: ExtContentMode;
  segments: PreviewSegment[];
  current: Json | null;
  historical: (Json & { chunks: Json[] }) | null;
}

const integrityOf: Record<ExtContentMode, string> = { Current: "Current", DigestVerified: "DigestMatched", UnverifiedSalvage: "Unverified" };

/** Check R: a read against the review, the observation and the request sent. */
export function checkRange(value: unknown, model: PreviewModel, o: PreviewObservation, q: PreviewRequest): PreviewResult {
  const ok = (() => {
    if (!isObject(value)) return false;
    const a = checkAdmission({ source_id: value.source_id, review_id: value.review_id, admission: value.admission }, model, o);
    if (!sameSelection(a.selection, q.selection.evidence_digest, q.selection.row_id) || a.observation_id !== q.observation_id) return false;
    if (value.mode !== q.mode || !modeAdmitted(a, q.mode) || !isU64Text(a.logical_bytes)) return false;
    const L = BigInt(a.logical_bytes);
    if (!isU64Text(q.logical_offset) || !Number.isInteger(q.length) || q.length < 1 || q.length > MAX_PREVIEW) return false;
    const O = BigInt(q.logical_offset);
    const N = BigInt(q.length);
    const E = O + N;
    if (E > L || !Array.isArray(value.segments) || value.segments.length > 16_384) return false;
    const segments = value.segments as unknown[];
    let at = O;
    let returned = 0n;
    for (const s of segments) {
      if (!isObject(s) || !isHex64(s.sha256) || !isU64Text(s.logical_offset)) return false;
      if (typeof s.hex_data !== "string" || s.hex_data === "" || !/^[0-9a-f]*$/.test(s.hex_data) || s.hex_data.length % 2 !== 0 || s.hex_data.length > 131_072) return false;
      const start = BigInt(s.logical_offset);
      const size = BigInt(s.hex_data.length / 2);
      if (start < at || start + size > E || s.integrity !== integrityOf[q.mode]) return false;
      at = start + size;
      returned += size;
    }
    if (returned > N) return false;
    const segs = segments as PreviewSegment[];

    if (q.mode === "Current") {
      if (!isObject(value.current) || value.historical !== null || segs.length !== 1 || returned !== N) return false;
      const c = value.current;
      if (c.logical_bytes !== a.logical_bytes || c.logical_offset !== q.logical_offset || c.requested_bytes !== q.length) return false;
      if (!isHex64(c.sha256) || c.sha256 !== segs[0].sha256 || !isU64Text(c.initialized_bytes_read) || !isU64Text(c.logical_zero_bytes)) return false;
      if (BigInt(c.initialized_bytes_read) + BigInt(c.logical_zero_bytes) !== N) return false;
      return c.complete_current_stream === (O === 0n && E === L);
    }

    if (value.current !== null || !isObject(value.historical) || !a.journal) return false;
    const h = value.historical;
    if (h.historical_identity_proven !== false || h.mode !== q.mode) return false;
    if (h.logical_bytes !== a.logical_bytes || h.inode !== a.inode || h.generation !== a.generation || h.sequence !== a.sequence || h.volume_uuid_hex !== a.volume_uuid_hex)
      return false;
    if (!isObject(h.observation) || h.observation.observation_id !== a.observation_id) return false;
    checkJournalAdmission(h.observation, a.logical_bytes);
    if (h.requested_bytes !== String(N) || h.not_requested_bytes !== String(L - N)) return false;
    if (!Array.isArray(h.chunks) || h.chunks.length !== 1 || !isObject(h.chunks[0])) return false;
    const chunk = h.chunks[0];
    if (chunk.logical_offset !== q.logical_offset || chunk.length !== q.length || chunk.expected_sha256 !== q.expected_sha256) return false;
    if (chunk.observed_sha256 !== null && !isHex64(chunk.observed_sha256)) return false;
    if (!isU64Text(model.report.view_base) || !isU64Text(model.report.view_bytes)) return false;
    const sums = checkSpans(chunk.spans, {
      mode: q.mode,
      start: O,
      end: E,
      viewBase: BigInt(model.report.view_base),
      viewBytes: BigInt(model.report.view_bytes),
      matchedDigestSeen: true,
    });
    if (!sums) return false;
    const r = checkCounts(h, sums, L);
    if (r === null || r !== returned) return false;

    if (q.mode === "DigestVerified") {
      if (sums.unverified !== 0n) return false;
      if (returned > 0n)
        return (
          returned === N &&
          segs.length === 1 &&
          segs[0].logical_offset === q.logical_offset &&
          chunk.status === "DigestMatched" &&
          chunk.observed_sha256 === q.expected_sha256 &&
          segs[0].sha256 === q.expected_sha256
        );
      if (segs.length !== 0 || !["DigestMismatch", "Blocked", "ReadFailure"].includes(chunk.status as string)) return false;
      return chunk.status !== "DigestMismatch" || (isHex64(chunk.observed_sha256) && chunk.observed_sha256 !== q.expected_sha256);
    }
    // Unverified salvage.
    if (sums.verified !== 0n || chunk.observed_sha256 !== null) return false;
    const status = returned === N ? "UnverifiedComplete" : returned > 0n ? "UnverifiedPartial" : "UnverifiedUnavailable";
    if (chunk.status !== status) return false;
    const read = (chunk.spans as Json[]).filter((s) => s.status === "UnverifiedRead");
    if (read.length !== segs.length) return false;
    return read.every((s, i) => segs[i].logical_offset === s.logical_offset && String(segs[i].hex_data.length / 2) === s.length && segs[i].sha256 === s.observed_sha256);
  })();
  if (!ok) throw new ExtPreviewError();
  return value as unknown as PreviewResult;
}
