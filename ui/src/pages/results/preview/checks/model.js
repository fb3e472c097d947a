import { photoDate } from "../details/format";
export const INVALID_PHOTO = "Invalid photo batch response";
export const INVALID_RAW = "Invalid RAW batch response";
export const RAW_STATES = ["RAW Decodable", "RAW Unverified", "RAW Decode failed"];
const distinct = (ids) => new Set(ids).size === ids.length;
/** Throws `INVALID_PHOTO` unless the reply answers exactly the requested photos. */
export function checkPhotoBatch(ids, reply) {
    const bad = () => new Error(INVALID_PHOTO);
    if (!Array.isArray(reply) || reply.length !== ids.length || !distinct(ids))
        throw bad();
    const wanted = new Set(ids);
    const seen = new Set();
    for (const e of reply) {
        if (!e || typeof e !== "object")
            throw bad();
        const { id, photo, error } = e;
        if (typeof id !== "string" || !wanted.has(id) || seen.has(id))
            throw bad();
        seen.add(id);
        const record = photo !== null && typeof photo === "object" && !Array.isArray(photo) && typeof photo.status === "string";
        if (!((record && error === null) || (photo === null && typeof error === "string" && error !== "")))
            throw bad();
    }
    return reply;
}
const whole = (v) => typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= 4294967295;
/** Throws `INVALID_RAW` unless the reply is a sound entry for each requested row. */
export function checkRawBatch(rows, reply) {
    const bad = () => new Error(INVALID_RAW);
    const byId = new Map(rows.map((r) => [r.id, r]));
    if (!Array.isArray(reply) || reply.length !== rows.length || byId.size !== rows.length)
        throw bad();
    const seen = new Set();
    for (const e of reply) {
        if (!e || typeof e !== "object")
            throw bad();
        const { id, name, decode } = e;
        const row = typeof id === "string" ? byId.get(id) : undefined;
        if (!row || seen.has(row.id) || name !== row.name)
            throw bad();
        seen.add(row.id);
        if (!decode || typeof decode !== "object")
            throw bad();
        const d = decode;
        if (typeof d.status !== "string" || !RAW_STATES.includes(d.status))
            throw bad();
        if (!whole(d.width) || !whole(d.height) || !whole(d.data_errors))
            throw bad();
        if (typeof d.note !== "string" || d.note.length > 8192)
            throw bad();
        if (d.layout_checked !== undefined && typeof d.layout_checked !== "boolean")
            throw bad();
    }
    return reply;
}
export const PHOTO_SLICE = 8;
export const KEPT_ERRORS = 12;
/**
 * Reads the photos' metadata in slices of 8, one at a time, checking the stop
 * flag between slices. Progress is reported after each slice and at the end,
 * which is marked finished also after a failure (which is then thrown).
 */
export async function runPhotoBatch(ids, force, send, stopped, report) {
    const p = { total: ids.length, done: 0, found: 0, dated: 0, failed: 0, cancelled: false, finished: false, errors: [] };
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
                    if (p.errors.length < KEPT_ERRORS)
                        p.errors.push(e?.error ?? "Photo not available");
                    continue;
                }
                if (e.photo.status === "found") {
                    p.found += 1;
                    if (photoDate(e.photo) !== null)
                        p.dated += 1;
                }
            }
            report({ ...p, errors: [...p.errors] });
        }
        p.cancelled = stopped() && p.done < p.total;
    }
    finally {
        p.finished = true;
        report({ ...p, errors: [...p.errors] });
    }
}
export const RELATED_LIMIT = 30;
/** The related rows listed: the first 30 ids, of which the loaded ones. */
export function relatedRows(self, relationIds, embedded, rows) {
    const ids = [...new Set([...relationIds, ...embedded])].filter((id) => id !== self).slice(0, RELATED_LIMIT);
    return ids.map((id) => rows.get(id)).filter((r) => r !== undefined);
}
export const scanActive = (state) => state === "scanning" || state === "paused" || state === "cancelling";
/** Whether a comparison may start: paused scans allow it, running ones do not. */
export function compareAllowed(f) {
    return !f.comparing && !f.previewing && !f.operationRunning && !f.cacheBusy && !(scanActive(f.state) && f.state !== "paused") && f.both;
}
