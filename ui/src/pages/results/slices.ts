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
 * A stable order of 0..n−1 (or of FROM's numbers, equal ones kept in FROM's
 * order; FROM is then used up) by unsigned 32-bit keys, most significant
 * first (KEYS[0] decides, KEYS[1] among equals, ...). Only the bits that
 * differ between rows are sorted on, in digits of at most 16 bits from the
 * lowest up; each row's digits are read once and travel with it, so a pass
 * writes where the rows go and reads nothing out of place.
 */
export function* radixOrder(keys: readonly Uint32Array[], n: number, from?: Uint32Array): Work<Uint32Array> {
  // Rows already in the keys' order (as carved files come by their start) need no pass.
  if (from === undefined) {
    let sorted = true;
    for (let i = 1; i < n && sorted; i += STEP) {
      sorted = inKeyOrder(keys, i, Math.min(n, i + STEP));
      yield;
    }
    if (sorted) return identity(n);
  }
  // The bits that differ between rows.
  const differ = new Uint32Array(keys.length);
  for (let k = 0; k < keys.length; k++) {
    const key = keys[k];
    const first = n > 0 ? key[from === undefined ? 0 : from[0]] : 0;
    for (let i = 0; i < n; i += STEP) {
      differ[k] |= from === undefined ? differing(key, first, i, Math.min(n, i + STEP)) : differingAt(key, first, from, i, Math.min(n, i + STEP));
      yield;
    }
  }
  // The digits, lowest first: each word's differing bits cut into as few digits of at most 16 bits as cover them.
  const digits: { key: Uint32Array; shift: number; bits: number }[] = [];
  for (let k = keys.length - 1; k >= 0; k--) {
    const mask = differ[k];
    if (mask === 0) continue;
    const low = 31 - Math.clz32(mask & -mask);
    const span = 32 - Math.clz32(mask) - low;
    const count = Math.ceil(span / 16);
    const width = Math.ceil(span / count);
    for (let d = 0; d < count; d++) digits.push({ key: keys[k], shift: low + d * width, bits: Math.min(width, span - d * width) });
  }
  let order: Uint32Array = from ?? identity(n);
  if (digits.length === 0) return order;
  // Each row's digits in the order's places, and their counts.
  let held: Uint16Array[] = [];
  const counts: Uint32Array[] = [];
  for (const d of digits) {
    const out = new Uint16Array(n);
    const count = new Uint32Array(1 << d.bits);
    for (let i = 0; i < n; i += STEP) {
      digitsOf(d.key, d.shift, (1 << d.bits) - 1, order, from !== undefined, out, count, i, Math.min(n, i + STEP));
      yield;
    }
    held.push(out);
    counts.push(count);
  }
  let spare: Uint32Array = new Uint32Array(n);
  let spareDigits: Uint16Array[] = held.slice(1).map(() => new Uint16Array(n));
  for (let p = 0; p < digits.length; p++) {
    const count = counts[p];
    let at = 0;
    for (let d = 0; d < count.length; d++) {
      const c = count[d];
      count[d] = at;
      at += c;
    }
    const rest = held.slice(p + 1);
    const restTo = spareDigits.slice(p);
    for (let i = 0; i < n; i += STEP) {
      place(held[p], count, order, spare, rest, restTo, i, Math.min(n, i + STEP));
      yield;
    }
    [order, spare] = [spare, order];
    // The digits moved are the ones held now; the old arrays take the next pass's moves.
    held = [...held.slice(0, p + 1), ...restTo];
    spareDigits = [...spareDigits.slice(0, p), ...rest];
  }
  return order;
}

/** The bits in which KEY[FROM..TO) differ from FIRST. */
function differing(key: Uint32Array, first: number, from: number, to: number): number {
  let m = 0;
  for (let i = from; i < to; i++) m |= key[i] ^ first;
  return m >>> 0;
}

/** The bits in which KEY at ORDER[FROM..TO) differs from FIRST. */
function differingAt(key: Uint32Array, first: number, order: Uint32Array, from: number, to: number): number {
  let m = 0;
  for (let i = from; i < to; i++) m |= key[order[i]] ^ first;
  return m >>> 0;
}

/** Whether rows FROM−1..TO−1 stand in the order of KEYS. */
function inKeyOrder(keys: readonly Uint32Array[], from: number, to: number): boolean {
  for (let i = from; i < to; i++) {
    for (let k = 0; k < keys.length; k++) {
      const a = keys[k][i - 1];
      const b = keys[k][i];
      if (a < b) break;
      if (a > b) return false;
    }
  }
  return true;
}

/** The digit of the rows at ORDER's places FROM..TO (the places' own rows when not MOVED), and its counts. */
function digitsOf(key: Uint32Array, shift: number, mask: number, order: Uint32Array, moved: boolean, out: Uint16Array, count: Uint32Array, from: number, to: number): void {
  for (let i = from; i < to; i++) {
    const d = (key[moved ? order[i] : i] >>> shift) & mask;
    out[i] = d;
    count[d] += 1;
  }
}

/** One pass's moves of places FROM..TO: each row to its digit's next place, with the digits still to sort on. */
function place(digit: Uint16Array, next: Uint32Array, order: Uint32Array, to: Uint32Array, rest: Uint16Array[], restTo: Uint16Array[], from: number, end: number): void {
  if (rest.length === 0) {
    for (let i = from; i < end; i++) to[next[digit[i]]++] = order[i];
  } else if (rest.length === 1) {
    const [a] = rest;
    const [a2] = restTo;
    for (let i = from; i < end; i++) {
      const at = next[digit[i]]++;
      to[at] = order[i];
      a2[at] = a[i];
    }
  } else if (rest.length === 2) {
    const [a, b] = rest;
    const [a2, b2] = restTo;
    for (let i = from; i < end; i++) {
      const at = next[digit[i]]++;
      to[at] = order[i];
      a2[at] = a[i];
      b2[at] = b[i];
    }
  } else {
    for (let i = from; i < end; i++) {
      const at = next[digit[i]]++;
      to[at] = order[i];
      for (let r = 0; r < rest.length; r++) restTo[r][at] = rest[r][i];
    }
  }
}

// 0, 1, 2, ...: made once as far as asked, copied from.
let counting = new Uint32Array(0);

/** A new array holding 0..N−1. */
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
/** Numbers copied in place that count as one comparison. */
const COPIES = 64;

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
  // Making a list-long array is work too.
  yield;
  // Short runs by insertion first.
  const RUN = 16;
  const keys: K[] = new Array(RUN);
  // The work since the last yield, in comparisons: a key asked for counts
  // as one, and so do COPIES numbers moved without a comparison. Whatever
  // the rows' order, no stretch between two yields does more.
  let steps = 0;
  for (let s = 0; s < n; s += RUN) {
    const e = Math.min(n, s + RUN);
    for (let i = s; i < e; i++) keys[i - s] = key(a[i]);
    steps += e - s;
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
        steps += (hi - lo) / COPIES;
      } else if (compare(key(a[mid - 1]), key(a[mid])) <= 0) {
        // Already in order: copied as it is.
        b.set(a.subarray(lo, hi), lo);
        steps += 3 + (hi - lo) / COPIES;
      } else {
        let i = lo;
        let j = mid;
        let o = lo;
        let ki = key(a[i]);
        let kj = key(a[j]);
        steps += 4;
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
          if ((steps += 2) >= COMPARES) {
            steps = 0;
            yield;
          }
        }
        // The rest of one run, in places; a long rest gives way on the way.
        const from = i < mid ? i : j;
        const to = i < mid ? mid : hi;
        for (let k = from; k < to; k += COMPARES * COPIES) {
          const end = Math.min(to, k + COMPARES * COPIES);
          b.set(a.subarray(k, end), o);
          o += end - k;
          if ((steps += (end - k) / COPIES) >= COMPARES) {
            steps = 0;
            yield;
          }
        }
      }
      if (steps >= COMPARES) {
        steps = 0;
        yield;
      }
    }
    [a, b] = [b, a];
  }
  return a;
}
