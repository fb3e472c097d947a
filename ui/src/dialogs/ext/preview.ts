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

/** The request the form may send, or none. */
export function buildRequest(a: PreviewAdmission, f: PreviewForm): PreviewRequest | null {
  if (f.mode === "" || !modeAdmitted(a, f.mode) || a.observation_id === null || !isU64Text(a.logical_bytes)) return null;
  if (!isU64Text(f.offset) || !/^[1-9]\d{0,4}$/.test(f.length)) return null;
  const n = Number(f.length);
  if (n > MAX_PREVIEW || BigInt(f.offset) + BigInt(n) > BigInt(a.logical_bytes)) return null;
  const digest = f.digest.trim();
  if (f.mode === "DigestVerified" ? !/^[0-9a-fA-F]{64}$/.test(digest) || f.acknowledged : f.mode === "UnverifiedSalvage" ? !f.acknowledged || digest !== "" : f.acknowledged || digest !== "")
    return null;
  return {
    selection: a.selection,
    observation_id: a.observation_id,
    mode: f.mode,
    logical_offset: f.offset,
    length: n,
    expected_sha256: f.mode === "DigestVerified" ? digest.toLowerCase() : null,
    acknowledge_unverified: f.mode === "UnverifiedSalvage",
  };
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
