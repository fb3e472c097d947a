// The Details tab's formats and rules; it computes nothing but these.
import { formatBytes } from "../../../../i18n/translate";
/** A photo's date taken as shown, or null when it is not a valid date and time. */
export function photoDate(photo) {
    const taken = photo?.date_taken;
    if (typeof taken !== "string")
        return null;
    const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})$/.exec(taken);
    if (!m)
        return null;
    const [year, month, day, hour, minute, second] = m.slice(1).map(Number);
    const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
    const days = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
    if (year <= 0 || month < 1 || month > 12 || day < 1 || day > days[month - 1] || hour > 23 || minute > 59 || second > 59)
        return null;
    const offset = typeof photo?.date_offset === "string" && photo.date_offset !== "" ? ` ${photo.date_offset}` : "";
    return `${taken.replace("T", " ")}${offset}`;
}
/** Reason flags in upper-case hexadecimal, unpadded. */
export const reasonHex = (reason) => `0x${reason.toString(16).toUpperCase()}`;
/** The size format followed by the exact count as received. */
export function exactSize(value) {
    return `${formatBytes(value)} (${value ?? "0"} B)`;
}
/** Offsets of these sources are positions in a logical image. */
export function logicalMode(sourceId) {
    return typeof sourceId === "string" && /^(vhd|vhdx|vmdk|ewf|virtual)-(image|offline)-\d+$/.test(sourceId);
}
/** Where the help popup goes: above its button, else below, inside the window. */
export function popupPlace(button, width, height, windowWidth, windowHeight) {
    const left = Math.max(12, Math.min(button.right - width, windowWidth - width - 12));
    const above = button.top - height - 8;
    const top = above >= 12 ? above : Math.max(12, Math.min(button.bottom + 8, windowHeight - height - 12));
    return { left, top };
}
export function statusClass(status) {
    if (status === "Structure valid")
        return "valid";
    if (status === "Unavailable")
        return "unavailable";
    if (status === "At risk" || status === "Partial")
        return "partial";
    return "neutral";
}
/** Per cent of a part of a decimal total; 0 when the total is not above 0. */
export function share(part, total) {
    const p = Number(part ?? 0);
    const t = Number(total ?? 0);
    return Number.isFinite(p) && Number.isFinite(t) && t > 0 ? (100 * p) / t : 0;
}
