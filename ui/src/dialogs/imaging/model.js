// The disk imaging dialog's rules: the image name, the target path, the
// space rule, the status's strict reading and what it shows.
import { decimal, nullable, optional, record, text } from "../../decode";
export const IMAGE_SUFFIX = ".kld.img";
export const MAP_SUFFIX = ".kldmap";
/** Room kept beside the image for its map and the file system: 300 MiB. */
export const SPACE_MARGIN = 314572800n;
export function normalizeName(name) {
    if (name === "" || name.toLowerCase().endsWith(IMAGE_SUFFIX))
        return name;
    return name + IMAGE_SUFFIX;
}
const reservedDevice = /^(con|prn|aux|nul|com[0-9]|lpt[0-9])(\.|$)/i;
/** Whether a normalised name may name a new image. */
export function imageNameRule(name) {
    const m = /^(.{1,200})\.kld\.img$/is.exec(name);
    if (!m)
        return false;
    if (/[<>:"/\\|?*\u0000-\u001f]/.test(m[1]))
        return false;
    if (name.startsWith("."))
        return false;
    return !reservedDevice.test(name);
}
/** The image file a new image goes to: the folder, "/", the name; empty when either is unusable. */
export function targetPath(resume, folder, name, existing) {
    if (resume)
        return existing;
    const normalized = normalizeName(name);
    if (folder === "" || !imageNameRule(normalized))
        return "";
    return `${folder.replace(/[\\/]+$/, "")}/${normalized}`;
}
export function spaceReady(resume, total, free) {
    if (resume)
        return true;
    if (typeof free !== "string" || !/^\d+$/.test(total) || !/^\d+$/.test(free))
        return false;
    const t = BigInt(total);
    return t > 0n && BigInt(free) >= t + SPACE_MARGIN;
}
const opt = optional(decimal);
export const decodeStatus = record({
    path: text,
    state: text,
    stop: nullable(text),
    error: nullable(text),
    progress: record({
        total: opt,
        rescued: opt,
        bad: opt,
        pending: opt,
        untried: opt,
        read_bytes: opt,
        read_errors: opt,
        elapsed_ms: opt,
        checkpoints: opt,
        phase: optional(text),
    }),
});
export const decodePreflight = record({ free: decimal });
export const activeStates = ["verifying", "running", "paused", "stopping"];
export const isActive = (s) => s !== null && activeStates.includes(s.state);
const finalTexts = {
    complete: "Image complete",
    incomplete: "Image incomplete",
    cancelled: "Acquisition stopped",
    source_unavailable: "Source unavailable",
    read_error_limit: "Read error limit reached",
    retry_budget: "Retry budget reached",
    time_budget: "Time limit reached",
    map_limit: "Map limit reached",
};
/** The untranslated heading of the progress section. */
export function statusHeading(s) {
    if (s.stop !== null && s.stop !== "")
        return finalTexts[s.stop] ?? s.stop;
    switch (s.state) {
        case "running":
            return s.progress.phase === "retry" ? "Retrying sectors" : "Copying good regions";
        case "verifying":
            return "Verifying source and destination";
        case "stopping":
            return "Stopping acquisition";
        case "paused":
            return "Paused";
        case "failed":
            return "Acquisition failed";
        default:
            return "Acquisition stopped";
    }
}
const n = (v) => (v === undefined ? 0n : BigInt(v));
/** The rescued share with one decimal, as text ("0.0" for an empty total). */
export function rescuedShare(p) {
    const total = n(p.total);
    if (total === 0n)
        return "0.0";
    const rescued = n(p.rescued) < total ? n(p.rescued) : total;
    const tenths = (rescued * 1000n + total / 2n) / total;
    return `${tenths / 10n}.${tenths % 10n}`;
}
/** The four segments' widths in percent: rescued, pending, bad, untried. */
export function segments(p) {
    const total = n(p.total);
    return [p.rescued, p.pending, p.bad, p.untried].map((v) => {
        if (total === 0n)
            return 0;
        const share = Number((n(v) * 10000n) / total) / 100;
        return Math.min(100, Math.max(0, share));
    });
}
export function elapsedSeconds(p) {
    return n(p.elapsed_ms) / 1000n;
}
/** Bytes a second over the time elapsed; 0 while none has. */
export function readRate(p) {
    const ms = n(p.elapsed_ms);
    return ms === 0n ? 0n : (n(p.read_bytes) * 1000n) / ms;
}
export function canOpenCreated(s) {
    return s !== null && s.stop !== null && s.stop !== "" && n(s.progress.rescued) > 0n;
}
