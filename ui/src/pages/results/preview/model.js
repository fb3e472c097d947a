let requestCounter = 0;
/** One interactive read's identifier: the time and a counter, both in base 36. */
export function newRequestId(now = Date.now()) {
    requestCounter += 1;
    return `${now.toString(36)}-${requestCounter.toString(36)}`;
}
/** The text that names one preview; empty when nothing is to be read. */
export function previewKey(k) {
    const c = k.candidate;
    if (!c || k.sourceBlocked || !c.recoverable || c.directory || k.tab === "Details")
        return "";
    return JSON.stringify([k.session, c.id, c.physical_start ?? null, c.physical_contiguous ?? null, c.size, k.tab, k.salvage, k.galleryEpoch, k.localEpoch, k.refresh]);
}
/** The arguments of `preview_candidate` for one key. */
export function previewArgs(tab, salvage, scanState, policy) {
    return {
        binary: tab === "Hex",
        salvage: salvage && tab === "Preview",
        cacheOnly: scanState === "scanning" && policy === "cache",
    };
}
const TRANSIENT = ["lane busy", "cancelled", "temporarily unavailable", "waits for", "session changed"];
/** Errors that go away by themselves: the request is tried again. */
export function isTransientReadError(text) {
    const lower = text.toLowerCase();
    return TRANSIENT.some((t) => lower.includes(t));
}
export const PREVIEW_DEBOUNCE_MS = 180;
export const PREVIEW_RECHECK_MS = 200;
export const PREVIEW_RETRY_MS = 300;
export const PREVIEW_RETRIES = 30;
export const scanActive = (s) => s.state === "scanning" || s.state === "paused" || s.state === "cancelling";
/** Whether a preview request may run now. */
export function mayRequest(r) {
    if (!r.visible || !r.shown || r.key === "" || r.suspended)
        return false;
    if (r.scan.state === "cancelling")
        return false;
    if (scanActive(r.scan) && (r.scan.phase === "opening" || r.scan.operation !== ""))
        return false;
    return true;
}
function journalOnly(c) {
    const j = c.journal_name;
    return !!j && typeof j === "object" && j.journal_only === true;
}
/** The message shown instead of content, or null when content may be shown. */
export function standInMessage(scan, c, loadedError) {
    const blocked = scan.source_blocked === true;
    if (blocked && scan.usn_journal === true && scan.usn_reconnectable === false)
        return "USN historical archive; start a fresh scan to access content";
    if (journalOnly(c))
        return "Journal-only metadata; no verified content or size.";
    if (blocked || !c.recoverable)
        return "File content is unavailable; reconnect or reopen the source if identity verification failed.";
    if (c.directory)
        return "Directory record; select the folder in the tree to browse its contents.";
    return loadedError;
}
/** Whether the pane starts shown for this window width. */
export const paneShownAt = (width) => width >= 1200;
/**
 * The picture's drawn size before turning: natural size times the largest
 * scale that fits the stage once turned. Null while any size is unknown.
 */
export function fitPicture(stage, natural, quarterTurns) {
    if (!(stage.width > 0 && stage.height > 0 && natural.width > 0 && natural.height > 0))
        return null;
    const odd = quarterTurns % 2 === 1;
    const w = odd ? natural.height : natural.width;
    const h = odd ? natural.width : natural.height;
    const scale = Math.min(stage.width / w, stage.height / h);
    return { width: natural.width * scale, height: natural.height * scale };
}
export const turn = (count, by) => (((count + by) % 4) + 4) % 4;
/** The scale of a PDF page of this size at scale 1. */
export function pdfScale(width, height) {
    const scale = Math.min(1.6, 1280 / width, 1600 / height);
    if (!Number.isFinite(scale) || scale <= 0)
        throw new Error("Invalid PDF page size");
    return scale;
}
