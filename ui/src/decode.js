// Strict reading of the program's replies: every key the front end reads,
// with its JSON type. A reply that does not fit fails with its fixed text.
export class DecodeError extends Error {
}
/** Refuses a reply that does not have the shape read. */
export function fail() {
    throw new DecodeError("shape");
}
export const text = (v) => (typeof v === "string" ? v : fail());
export const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : fail());
export const bool = (v) => (typeof v === "boolean" ? v : fail());
export const nothing = (v) => (v === null ? null : fail());
/** A decimal text of an unbounded whole number. */
export const decimal = (v) => (typeof v === "string" && /^\d+$/.test(v) ? v : fail());
export const anyJson = (v) => v;
export function nullable(inner) {
    return (v) => (v === null ? null : inner(v));
}
/** A key that may be left out; null is refused unless the inner decoder takes it. */
export function optional(inner) {
    return (v) => (v === undefined ? undefined : inner(v));
}
export function list(inner) {
    return (v) => (Array.isArray(v) ? v.map(inner) : fail());
}
export function oneOf(values) {
    return (v) => (typeof v === "string" && values.includes(v) ? v : fail());
}
export function isObject(v) {
    return typeof v === "object" && v !== null && !Array.isArray(v);
}
export const object = (v) => (isObject(v) ? v : fail());
/** An object whose named keys are checked; the other keys pass unread. */
export function record(fields) {
    return (v) => {
        if (!isObject(v))
            fail();
        for (const key of Object.keys(fields))
            fields[key](v[key]);
        return v;
    };
}
export function tuple(a, b) {
    return (v) => (Array.isArray(v) && v.length === 2 ? [a(v[0]), b(v[1])] : fail());
}
