// The on-demand checks' rules, free of React: reply checks of the photo and
// RAW batches, the photo batch run in slices, and the related candidates.
import type { CandidateRow } from "../../../../records";
import { photoDate } from "../details/format";

export const INVALID_PHOTO = "Invalid photo batch response";
export const INVALID_RAW = "Invalid RAW batch response";
export const RAW_STATES = ["RAW Decodable", "RAW Unverified", "RAW Decode failed"] as const;
export type RawState = (typeof RAW_STATES)[number];

export interface PhotoEntry {
  id: string;
  photo: Record<string, unknown> | null;
  error: string | null;
}

export interface RawEntry {
  id: string;
  name: string;
  decode: { status: RawState; width: number; height: number; data_errors: number; layout_checked?: boolean; note: string };
}

const distinct = (ids: readonly string[]) => new Set(ids).size === ids.length;

/** Throws `INVALID_PHOTO` unless the reply answers exactly the requested photos. */
export function checkPhotoBatch(ids: readonly string[], reply: unknown): PhotoEntry[] {
  const bad = () => new Error(INVALID_PHOTO);
  if (!Array.isArray(reply) || reply.length !== ids.length || !distinct(ids)) throw bad();
  const wanted = new Set(ids);
  const seen = new Set<string>();
  for (const e of reply as unknown[]) {
    if (!e || typeof e !== "object") throw bad();
    const { id, photo, error } = e as Record<string, unknown>;
    if (typeof id !== "string" || !wanted.has(id) || seen.has(id)) throw bad();
    seen.add(id);
    const record = photo !== null && typeof photo === "object" && !Array.isArray(photo) && typeof (photo as Record<string, unknown>).status === "string";
    if (!((record && error === null) || (photo === null && typeof error === "string" && error !== ""))) throw bad();
  }
  return reply as PhotoEntry[];
}

const whole = (v: unknown) => typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= 4294967295;

/** Throws `INVALID_RAW` unless the reply is a sound entry for each requested row. */
export function checkRawBatch(rows: readonly CandidateRow[], reply: unknown): RawEntry[] {
  const bad = () => new Error(INVALID_RAW);
  const byId = new Map(rows.map((r) => [r.id, r]));
  if (!Array.isArray(reply) || reply.length !== rows.length || byId.size !== rows.length) throw bad();
  const seen = new Set<string>();
  for (const e of reply as unknown[]) {
    if (!e || typeof e !== "object") throw bad();
    const { id, name, decode } = e as Record<string, unknown>;
    const row = typeof id === "string" ? byId.get(id) : undefined;
    if (!row || seen.has(row.id) || name !== row.name) throw bad();
    seen.add(row.id);
    if (!decode || typeof decode !== "object") throw bad();
    const d = decode as Record<string, unknown>;
    if (typeof d.status !== "string" || !(RAW_STATES as readonly string[]).includes(d.status)) throw bad();
    if (!whole(d.width) || !whole(d.height) || !whole(d.data_errors)) throw bad();
    if (typeof d.note !== "string" || d.note.length > 8192) throw bad();
    if (d.layout_checked !== undefined && typeof d.layout_checked !== "boolean") throw bad();
  }
  return reply as RawEntry[];
}

export interface PhotoProgress {
  total: number;
  done: number;
  found: number;
  dated: number;
  failed: number;
  cancelled: boolean;
  finished: boolean;
  errors: string[];
}

export const PHOTO_SLICE = 8;
export const KEPT_ERRORS = 12;

/**
 * Reads the photos' metadata in slices of 8, one at a time, checking the stop
 * flag between slices. Progress is reported after each slice and at the end,
 * which is marked finished also after a failure (which is then thrown).
 */
export async function runPhotoBatch(
  ids: readonly string[],
  force: boolean,
  send: (slice: string[], force: boolean) => Promise<unknown>,
  stopped: () => boolean,
  report: (p: PhotoProgress) => void,
): Promise<void> {
  const p: PhotoProgress = { total: ids.length, done: 0, found: 0, dated: 0, failed: 0, cancelled: false, finished: false, errors: [] };
  report({ ...p });
  try {
    for (let start = 0; start < ids.length && !stopped(); start += PHOTO_SLICE) {
      const slice = ids.slice(start, start + PHOTO_SLICE);
      const entries = new Map(checkPhotoBatch(slice, await send(slice, force)).map((e) => [e.id, e]));
      for (const id of slice) {
        p.done += 1;
        const e = entries.get(id);
        if (!e || e.error !== null || !e.photo) {
          p.failed += 1;
          if (p.errors.length < KEPT_ERRORS) p.errors.push(e?.error ?? "Photo not available");
          continue;
        }
        if (e.photo.status === "found") {
          p.found += 1;
          if (photoDate(e.photo) !== null) p.dated += 1;
        }
      }
      report({ ...p, errors: [...p.errors] });
    }
    p.cancelled = stopped() && p.done < p.total;
  } finally {
    p.finished = true;
    report({ ...p, errors: [...p.errors] });
  }
}

export const RELATED_LIMIT = 30;

/** The related rows listed: the first 30 ids, of which the loaded ones. */
export function relatedRows(self: string, relationIds: readonly string[], embedded: readonly string[], rows: { get(id: string): CandidateRow | undefined }): CandidateRow[] {
  const ids = [...new Set([...relationIds, ...embedded])].filter((id) => id !== self).slice(0, RELATED_LIMIT);
  return ids.map((id) => rows.get(id)).filter((r): r is CandidateRow => r !== undefined);
}

export const scanActive = (state: string) => state === "scanning" || state === "paused" || state === "cancelling";

/** Whether a comparison may start: paused scans allow it, running ones do not. */
export function compareAllowed(f: { comparing: boolean; previewing: boolean; operationRunning: boolean; cacheBusy: boolean; state: string; both: boolean }): boolean {
  return !f.comparing && !f.previewing && !f.operationRunning && !f.cacheBusy && !(scanActive(f.state) && f.state !== "paused") && f.both;
}
