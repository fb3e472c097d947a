// Work that gives way: what the Results page derives from its rows is
// written as generators that yield between steps, so a runner can do it in
// short tasks and the page answers input between them. Each derivation is
// kept once made and continued, not begun again, by the next one that needs
// it.

/** Work that yields between its steps and gives its value at the end. */
export type Work<T> = Generator<void, T, void>;

/** Iterations between two yields of a loop over rows. */
export const STEP = 4096;

/** Runs WORK to its end at once. */
export function finish<T>(work: Work<T>): T {
  for (;;) {
    const step = work.next();
    if (step.done) return step.value;
  }
}

/**
 * One derivation, kept for the last key it was made for. Asked for another
 * key, it makes that one, from the last value when the maker can carry it
 * on; work under way for the same key is continued, and work for a key
 * that grew into the asked one is ended first and carried on from.
 */
export class Memo<K, V> {
  private done: { key: K; value: V } | null = null;
  private running: { key: K; work: Work<V> } | null = null;

  constructor(
    private readonly same: (a: K, b: K) => boolean,
    /** Whether B carries on from A (the running work for A is then finished first). */
    private readonly grows: (a: K, b: K) => boolean = () => false,
  ) {}

  /** The value last made, whatever its key. */
  get value(): V | undefined {
    return this.done?.value;
  }

  *get(key: K, make: (held: { key: K; value: V } | null) => Work<V>): Work<V> {
    for (;;) {
      const d = this.done;
      if (d !== null && this.same(d.key, key)) return d.value;
      let r = this.running;
      if (r !== null && !this.same(r.key, key) && !this.grows(r.key, key)) r = null;
      if (r === null) this.running = r = { key, work: make(d) };
      const value = yield* r.work;
      if (this.running === r) {
        this.running = null;
        this.done = { key: r.key, value };
      }
    }
  }
}

/**
 * A stable order of 0..n−1 by unsigned 32-bit keys, most significant first
 * (KEYS[0] decides, KEYS[1] among equals, ...): radix passes of 16 bits from
 * the last key's low half up, each one a walk over the rows, skipping a
 * half that is the same for every row.
 */
export function* radixOrder(keys: readonly Uint32Array[], n: number, from?: Uint32Array): Work<Uint32Array> {
  // Rows already in the keys' order (as carved files come by their start) need no pass.
  if (from === undefined && (yield* inKeyOrder(keys, n))) return identity(n);
  let order: Uint32Array = from ?? identity(n);
  let spare: Uint32Array = new Uint32Array(n);
  const low = new Uint32Array(65536);
  const high = new Uint32Array(65536);
  for (let k = keys.length - 1; k >= 0; k--) {
    const key = keys[k];
    // Both halves counted in one walk; a half every row shares is no pass.
    low.fill(0);
    high.fill(0);
    for (let i = 0; i < n; i++) {
      const v = key[i];
      low[v & 0xffff] += 1;
      high[v >>> 16] += 1;
      if ((i & (STEP - 1)) === STEP - 1) yield;
    }
    for (const [shift, counts] of [
      [0, low],
      [16, high],
    ] as const) {
      if (n === 0 || counts[(key[0] >>> shift) & 0xffff] === n) continue;
      let at = 0;
      for (let d = 0; d < 65536; d++) {
        const c = counts[d];
        counts[d] = at;
        at += c;
      }
      for (let i = 0; i < n; i++) {
        const r = order[i];
        spare[counts[(key[r] >>> shift) & 0xffff]++] = r;
        if ((i & (STEP - 1)) === STEP - 1) yield;
      }
      [order, spare] = [spare, order];
    }
  }
  return order;
}

// 0, 1, 2, ...: made once as far as asked, copied from.
let counting = new Uint32Array(0);

/** A new array holding 0..N−1. */
/** Whether rows 0..N−1 are in the order of KEYS (most significant first). */
function* inKeyOrder(keys: readonly Uint32Array[], n: number): Work<boolean> {
  for (let i = 1; i < n; i++) {
    for (let k = 0; k < keys.length; k++) {
      const a = keys[k][i - 1];
      const b = keys[k][i];
      if (a < b) break;
      if (a > b) return false;
    }
    if ((i & (STEP - 1)) === 0) yield;
  }
  return true;
}

export function identity(n: number): Uint32Array {
  if (counting.length < n) {
    const next = new Uint32Array(Math.max(n, counting.length * 2, 4096));
    for (let i = 0; i < next.length; i++) next[i] = i;
    counting = next;
  }
  return counting.slice(0, n);
}

/** Comparisons between two yields of a sort: a collation's can cost microseconds each. */
const COMPARES = 512;

/**
 * ORDER sorted stably by the keys KEY gives its numbers, compared by
 * COMPARE: a merge sort whose passes give way. A key is asked for once per
 * number and pass, and held only while its number waits to be merged: a
 * key that is a new text each time (cut from a page-long text) then lives
 * briefly, and a sort of millions keeps no million texts.
 */
export function* mergeOrder<K>(order: Uint32Array, key: (i: number) => K, compare: (a: K, b: K) => number): Work<Uint32Array> {
  const n = order.length;
  let a: Uint32Array = order;
  let b: Uint32Array = new Uint32Array(n);
  // Short runs by insertion first.
  const RUN = 16;
  const keys: K[] = new Array(RUN);
  let steps = 0;
  for (let s = 0; s < n; s += RUN) {
    const e = Math.min(n, s + RUN);
    for (let i = s; i < e; i++) keys[i - s] = key(a[i]);
    for (let i = s + 1; i < e; i++) {
      const v = a[i];
      const kv = keys[i - s];
      let j = i - 1;
      while (j >= s && (steps++, compare(keys[j - s], kv) > 0)) {
        a[j + 1] = a[j];
        keys[j + 1 - s] = keys[j - s];
        j--;
      }
      a[j + 1] = v;
      keys[j + 1 - s] = kv;
    }
    if (steps >= COMPARES) {
      steps = 0;
      yield;
    }
  }
  for (let width = RUN; width < n; width *= 2) {
    for (let lo = 0; lo < n; lo += 2 * width) {
      const mid = Math.min(n, lo + width);
      const hi = Math.min(n, lo + 2 * width);
      if (mid >= hi) {
        b.set(a.subarray(lo, hi), lo);
        continue;
      }
      let i = lo;
      let j = mid;
      let o = lo;
      let ki = key(a[i]);
      let kj = key(a[j]);
      // Already in order: copied as it is.
      if (compare(key(a[mid - 1]), kj) <= 0) {
        b.set(a.subarray(lo, hi), lo);
        continue;
      }
      for (;;) {
        if (compare(kj, ki) < 0) {
          b[o++] = a[j++];
          if (j === hi) break;
          kj = key(a[j]);
        } else {
          b[o++] = a[i++];
          if (i === mid) break;
          ki = key(a[i]);
        }
        if (++steps >= COMPARES) {
          steps = 0;
          yield;
        }
      }
      while (i < mid) b[o++] = a[i++];
      while (j < hi) b[o++] = a[j++];
    }
    [a, b] = [b, a];
  }
  return a;
}
