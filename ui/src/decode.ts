// Strict reading of the program's replies: every key the front end reads,
// with its JSON type. A reply that does not fit fails with its fixed text.
export class DecodeError extends Error {}

export type Decoder<T> = (value: unknown) => T;

/** Refuses a reply that does not have the shape read. */
export function fail(): never {
  throw new DecodeError("shape");
}

export const text: Decoder<string> = (v) => (typeof v === "string" ? v : fail());
export const num: Decoder<number> = (v) => (typeof v === "number" && Number.isFinite(v) ? v : fail());
export const bool: Decoder<boolean> = (v) => (typeof v === "boolean" ? v : fail());
export const nothing: Decoder<null> = (v) => (v === null ? null : fail());
/** A decimal text of an unbounded whole number. */
export const decimal: Decoder<string> = (v) => (typeof v === "string" && /^\d+$/.test(v) ? v : fail());
export const anyJson: Decoder<unknown> = (v) => v;

export function nullable<T>(inner: Decoder<T>): Decoder<T | null> {
  return (v) => (v === null ? null : inner(v));
}

/** A key that may be left out; null is refused unless the inner decoder takes it. */
export function optional<T>(inner: Decoder<T>): Decoder<T | undefined> {
  return (v) => (v === undefined ? undefined : inner(v));
}

export function list<T>(inner: Decoder<T>): Decoder<T[]> {
  return (v) => (Array.isArray(v) ? v.map(inner) : fail());
}

export function oneOf<T extends string>(values: readonly T[]): Decoder<T> {
  return (v) => (typeof v === "string" && (values as readonly string[]).includes(v) ? (v as T) : fail());
}

export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export const object: Decoder<Record<string, unknown>> = (v) => (isObject(v) ? v : fail());

type Fields<T> = { [K in keyof T]: Decoder<T[K]> };

/** An object whose named keys are checked; the other keys pass unread. */
export function record<T>(fields: Fields<T>): Decoder<T & Record<string, unknown>> {
  return (v) => {
    if (!isObject(v)) fail();
    for (const key of Object.keys(fields) as (keyof T & string)[]) fields[key](v[key]);
    return v as T & Record<string, unknown>;
  };
}
