// The reconstruction review's rules, free of React: who qualifies, request
// identifiers, and the check that a read-back preview is the hypothesis asked for.
import type { CandidateRow, ScanState } from "../../../../records";

export const MISMATCH = "Read-back result does not match the selected hypothesis.";
export const EXPIRED = "Reconstruction session expired; search again";
export const CHANGED = "Reconstruction session changed or cancelled";
export const SHOWN_HYPOTHESES = 8;

export interface Hypothesis {
  id: string;
  format: string;
  logical_bytes: string;
  width: number;
  height: number;
  sha256: string;
  extents: { length: string | number }[];
  source_offsets: string[];
  fragment_sha256: string[];
}

export interface ReconstructionReport {
  selected_id: string;
  view_base: string;
  exhaustive_within_two_run_model: boolean;
  hypotheses: Hypothesis[];
}

export interface HypothesisPreview {
  hypothesis_id: string;
  sha256: string;
  logical_bytes: string;
  original_width: number;
  original_height: number;
  fragment_sha256: string[];
  width: number;
  height: number;
  png_base64: string;
  note: string;
}

export interface ReconstructionComparison {
  left: HypothesisPreview;
  right: HypothesisPreview;
  identical_reconstructed_bytes: boolean;
  identical_ordered_layout: boolean;
  shared_physical_bytes: string;
  left_only_physical_bytes: string;
  right_only_physical_bytes: string;
  common_prefix_bytes: string;
  differing_bytes: string;
  first_different_logical_offset: string | null;
  pixel_difference: { different_pixels: number; total_pixels: number; max_channel_difference: number; absolute_channel_difference_sum: number } | null;
  note: string;
}

let counter = 0;
export function reconstructionRequestId(now = Date.now()): string {
  counter += 1;
  return `recon-${now}-${counter}`;
}

function journalOnly(c: CandidateRow): boolean {
  const j = c.journal_name as { journal_only?: unknown } | null | undefined;
  return !!j && typeof j === "object" && j.journal_only === true;
}

/** Whether the launcher is shown for this candidate. */
export function launcherShown(scan: ScanState, c: CandidateRow | null, visible: boolean): boolean {
  if (!visible || !c || !scan.source?.image || scan.source_blocked) return false;
  if (c.directory || journalOnly(c) || !/\.(jpe?g|png)$/i.test(c.name)) return false;
  return !["scanning", "paused", "cancelling"].includes(scan.state);
}

const whole = (v: unknown, min: number, max: number) => typeof v === "number" && Number.isInteger(v) && v >= min && v <= max;
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

/** Whether a read-back preview is the hypothesis it was asked for. */
export function previewMatches(p: unknown, h: Hypothesis): p is HypothesisPreview {
  if (!p || typeof p !== "object") return false;
  const v = p as Record<string, unknown>;
  const fragments = v.fragment_sha256;
  return (
    v.hypothesis_id === h.id &&
    v.sha256 === h.sha256 &&
    v.logical_bytes === h.logical_bytes &&
    v.original_width === h.width &&
    v.original_height === h.height &&
    Array.isArray(fragments) &&
    fragments.length === 2 &&
    fragments[0] === h.fragment_sha256[0] &&
    fragments[1] === h.fragment_sha256[1] &&
    whole(v.width, 1, 640) &&
    whole(v.height, 1, 640) &&
    typeof v.png_base64 === "string" &&
    v.png_base64.length <= 2_796_204 &&
    v.png_base64.startsWith("iVBORw0KGgo") &&
    BASE64.test(v.png_base64)
  );
}

/** An extent's offset in the volume: exact, or "—" when it cannot be told. */
export function volumeOffset(source: string, base: string): string {
  if (!/^\d+$/.test(source) || !/^\d+$/.test(base)) return "—";
  const d = BigInt(source) - BigInt(base);
  return d < 0n ? "—" : d.toString();
}

export const hypothesisLabel = (h: Hypothesis, index: number) => `${index + 1} · ${h.sha256.slice(0, 12)}`;
