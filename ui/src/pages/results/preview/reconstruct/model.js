export const MISMATCH = "Read-back result does not match the selected hypothesis.";
export const EXPIRED = "Reconstruction session expired; search again";
export const CHANGED = "Reconstruction session changed or cancelled";
export const SHOWN_HYPOTHESES = 8;
let counter = 0;
export function reconstructionRequestId(now = Date.now()) {
    counter += 1;
    return `recon-${now}-${counter}`;
}
function journalOnly(c) {
    const j = c.journal_name;
    return !!j && typeof j === "object" && j.journal_only === true;
}
/** Whether the launcher is shown for this candidate. */
export function launcherShown(scan, c, visible) {
    if (!visible || !c || !scan.source?.image || scan.source_blocked)
        return false;
    if (c.directory || journalOnly(c) || !/\.(jpe?g|png)$/i.test(c.name))
        return false;
    return !["scanning", "paused", "cancelling"].includes(scan.state);
}
const whole = (v, min, max) => typeof v === "number" && Number.isInteger(v) && v >= min && v <= max;
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;
/** Whether a read-back preview is the hypothesis it was asked for. */
export function previewMatches(p, h) {
    if (!p || typeof p !== "object")
        return false;
    const v = p;
    const fragments = v.fragment_sha256;
    return (v.hypothesis_id === h.id &&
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
        BASE64.test(v.png_base64));
}
/** An extent's offset in the volume: exact, or "—" when it cannot be told. */
export function volumeOffset(source, base) {
    if (!/^\d+$/.test(source) || !/^\d+$/.test(base))
        return "—";
    const d = BigInt(source) - BigInt(base);
    return d < 0n ? "—" : d.toString();
}
export const hypothesisLabel = (h, index) => `${index + 1} · ${h.sha256.slice(0, 12)}`;
