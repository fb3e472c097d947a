// The receipts of the EXT review's outputs, checked before they are shown.
import { isObject } from "../../decode";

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
