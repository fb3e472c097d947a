// Lists that grow: a published list can say that it is an earlier list of the
// same stream with rows added at its end, so that what is derived from the
// earlier one is carried on from its last row instead of made anew.
const stamps = new WeakMap<readonly unknown[], { stream: object; epoch: number }>();

/**
 * Marks LIST as the state of STREAM at EPOCH. Two lists of one stream and one
 * epoch hold the same rows at the positions both have; the stream raises its
 * epoch whenever it changes a row it had already published.
 */
export function stampList(list: readonly unknown[], stream: object, epoch: number): void {
  stamps.set(list, { stream, epoch });
}

/** Whether NEXT is PREV with rows added at its end (or PREV itself). */
export function grewFrom(prev: readonly unknown[], next: readonly unknown[]): boolean {
  if (prev === next) return true;
  const a = stamps.get(prev);
  const b = stamps.get(next);
  return a !== undefined && b !== undefined && a.stream === b.stream && a.epoch === b.epoch && next.length >= prev.length;
}
