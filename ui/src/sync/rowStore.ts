// The session's candidate rows held as columns: typed arrays for numbers,
// flags and repeated texts, and one joined text per page for the texts each
// row has of its own (id, name, path, dates). A session of two million rows
// is then a few dozen arrays instead of two million objects, and what the
// Results page derives from it walks arrays. A row is made as a record only
// when one is asked for (the rows drawn, the candidate shown).
import type { CandidateRow } from "../records";

/**
 * Texts that repeat (kinds, states, folder names, extensions): one copy
 * each, by number, so rows of the same text hold the same number.
 */
export class TextTable {
  private readonly ids = new Map<string, number>();
  readonly texts: string[] = [];

  id(text: string): number {
    const known = this.ids.get(text);
    if (known !== undefined) return known;
    const id = this.texts.length;
    this.texts.push(text);
    this.ids.set(text, id);
    return id;
  }

  text(id: number): string {
    return this.texts[id];
  }

  /** The id of TEXT, or -1 when no row has it. */
  find(text: string): number {
    return this.ids.get(text) ?? -1;
  }
}

/**
 * The folders rows live in: node 0 is the root; every other node has a
 * parent made before it and a name. A row holds the node of its `folders`.
 */
export class FolderTable {
  readonly parent: number[] = [-1];
  readonly name: number[] = [-1];
  readonly depth: number[] = [0];
  private readonly children: Map<number, number>[] = [new Map()];

  /** The child of NODE named NAME (a text id), made when new. */
  child(node: number, name: number): number {
    const kids = this.children[node];
    const known = kids.get(name);
    if (known !== undefined) return known;
    const id = this.parent.length;
    this.parent.push(node);
    this.name.push(name);
    this.depth.push(this.depth[node] + 1);
    this.children.push(new Map());
    kids.set(name, id);
    return id;
  }

  get size(): number {
    return this.parent.length;
  }

  /** NODE's names from the root down, as text ids. */
  path(node: number): number[] {
    const out: number[] = [];
    for (let n = node; n > 0; n = this.parent[n]) out.push(this.name[n]);
    return out.reverse();
  }

  /** The node of a list of names, or -1 when no row lives there. */
  find(names: readonly string[], texts: TextTable): number {
    let node = 0;
    for (const name of names) {
      const id = texts.find(name);
      const next = id < 0 ? undefined : this.children[node].get(id);
      if (next === undefined) return -1;
      node = next;
    }
    return node;
  }

  /** The nodes whose parent is NODE. */
  childrenOf(node: number): ReadonlyMap<number, number> {
    return this.children[node];
  }
}

// Row flags. A key that may be left out has a bit saying it was there.
export const F = {
  recoverable: 1 << 0,
  directory: 1 << 1,
  contiguous: 1 << 2,
  contiguousSet: 1 << 3,
  suspect: 1 << 4,
  suspectSet: 1 << 5,
  integrityOnly: 1 << 6,
  integritySet: 1 << 7,
  uncertain: 1 << 8,
  uncertainSet: 1 << 9,
  generated: 1 << 10,
  generatedSet: 1 << 11,
  /** physical_start: a text (else null, or absent without startSet). */
  startText: 1 << 12,
  startSet: 1 << 13,
  modifiedText: 1 << 14,
  modifiedSet: 1 << 15,
  created: 1 << 16,
  detail: 1 << 17,
  offset: 1 << 18,
  view: 1 << 19,
  /** A modified text of another shape than the store's dates (`DateShape`): its order is the collation's, not its digits'. */
  modifiedOdd: 1 << 20,
} as const;

/** What a row's name ends in (`nameClass`): a camera RAW extension, a JPEG one, or RAW followed by ".partial". */
export const NAME = { raw: 1, jpeg: 2, rawFile: 4 } as const;

/** The texts each row has of its own, one column each. */
export const TEXT = { id: 0, name: 1, path: 2, created: 3, modified: 4 } as const;
const TEXT_COLUMNS = 5;

/** A number column's value for a text that is not a decimal of at most 15 digits. */
export const NOT_EXACT = -1;

/**
 * The shape of a store's date texts, the first non-empty `modified` text's:
 * its length, and per place the character it holds or −1 for an ASCII
 * digit. Texts of one shape differ first at a digit, so the runtime's
 * collation orders them as their digits read as one number do, and that
 * number is their sort key, made as the row is read. A shape of no digit
 * or of more than 24 keys nothing.
 */
class DateShape {
  readonly places: Int32Array;
  readonly digits: number;

  constructor(text: string) {
    this.places = new Int32Array(text.length);
    let digits = 0;
    for (let j = 0; j < text.length; j++) {
      const c = text.charCodeAt(j);
      const digit = c >= 48 && c <= 57;
      this.places[j] = digit ? -1 : c;
      if (digit) digits += 1;
    }
    this.digits = digits >= 1 && digits <= 24 ? digits : 0;
  }

  /** Row AT's key of TEXT into the store's key columns; false when TEXT has another shape. */
  key(text: string, store: RowStore, at: number): boolean {
    const places = this.places;
    const len = places.length;
    if (text.length !== len || this.digits === 0) return false;
    // The first 15 digits (exact in a double), then the rest.
    let high = 0;
    let low = 0;
    let k = 0;
    for (let j = 0; j < len; j++) {
      const c = text.charCodeAt(j);
      const want = places[j];
      if (want >= 0) {
        if (c !== want) return false;
        continue;
      }
      const d = c - 48;
      if (d < 0 || d > 9) return false;
      if (k < 15) high = high * 10 + d;
      else low = low * 10 + d;
      k += 1;
    }
    // Plus one: an empty text, keyed 0, comes before every date.
    high += 1;
    store.modHigh[at] = (high / 4294967296) >>> 0;
    store.modMid[at] = high >>> 0;
    store.modLow[at] = low;
    return true;
  }
}

/**
 * A page of rows being decoded: its rows are written past the store's end
 * and become the store's only when committed, so a page found faulty half
 * way leaves the store as it was.
 */
export class Stage {
  count = 0;
  readonly parts: string[][] = Array.from({ length: TEXT_COLUMNS }, () => []);
  /** Per row, sparse: the texts the number columns cannot say, values of other types, and the keys the page does not read. */
  readonly odd = new Map<number, OddValues>();

  constructor(readonly store: RowStore) {}

  /** Makes room for one more row, with no flags and empty texts, and gives its index in the store. */
  next(): number {
    const k = this.count;
    const at = this.store.length + k;
    this.store.reserve(at + 1);
    this.store.flags[at] = 0;
    for (const p of this.parts) p[k] = "";
    this.count += 1;
    return at;
  }

  /** Sets text column C of the row last begun. */
  setText(c: number, text: string): void {
    this.parts[c][this.count - 1] = text;
  }

  oddOf(at: number): OddValues {
    let o = this.odd.get(at);
    if (o === undefined) this.odd.set(at, (o = {}));
    return o;
  }
}

/** What a row holds beyond its columns (rare): exact texts, nested records, other keys. */
export interface OddValues {
  size?: string;
  offset?: string;
  start?: string;
  photo?: unknown;
  journal?: unknown;
  /** Keys the columns do not hold, or hold with another type, as JSON read them. */
  other?: Record<string, unknown>;
}

interface TextChunk {
  first: number;
  count: number;
  blobs: string[];
  /** Per column, the end of each row's text in its blob. */
  ends: Uint32Array[];
  /** The ids cut from the blob so far: ids are asked for again and again (checks, selections). */
  ids?: (string | undefined)[];
}

const grow = <T extends Float64Array | Uint32Array | Uint16Array | Uint8Array>(a: T, size: number, make: (n: number) => T): T => {
  if (a.length >= size) return a;
  const next = make(Math.max(size, a.length * 2, 1024));
  next.set(a);
  return next;
};

export class RowStore {
  length = 0;
  /** Raised whenever a row already held is replaced. */
  epoch = 0;
  readonly texts = new TextTable();
  readonly folderTable = new FolderTable();

  flags = new Uint32Array(0);
  kind = new Uint16Array(0);
  status = new Uint32Array(0);
  detail = new Uint32Array(0);
  deletion = new Uint32Array(0);
  view = new Uint32Array(0);
  folder = new Uint32Array(0);
  ext = new Uint32Array(0);
  nameClass = new Uint8Array(0);
  /** Decimal texts as numbers while exact (at most 15 digits, no leading zero), else NOT_EXACT and the text among the odd values. */
  size = new Float64Array(0);
  offset = new Float64Array(0);
  start = new Float64Array(0);
  /**
   * The modified text's sort key (`DateShape`), most significant word first:
   * all 0 for an empty or missing text, or one of another shape (flagged
   * `modifiedOdd`).
   */
  modHigh = new Uint32Array(0);
  modMid = new Uint32Array(0);
  modLow = new Uint32Array(0);
  private dateShape: DateShape | null = null;

  private readonly chunks: TextChunk[] = [];
  private lastChunk = 0;
  private readonly over: Map<number, string>[] = Array.from({ length: TEXT_COLUMNS }, () => new Map());
  private readonly odd = new Map<number, OddValues>();
  private made = new Map<number, CandidateRow>();
  private madeEpoch = 0;

  /** Makes the number columns hold at least SIZE rows. */
  reserve(size: number): void {
    if (this.flags.length >= size) return;
    this.flags = grow(this.flags, size, (n) => new Uint32Array(n));
    this.kind = grow(this.kind, size, (n) => new Uint16Array(n));
    this.status = grow(this.status, size, (n) => new Uint32Array(n));
    this.detail = grow(this.detail, size, (n) => new Uint32Array(n));
    this.deletion = grow(this.deletion, size, (n) => new Uint32Array(n));
    this.view = grow(this.view, size, (n) => new Uint32Array(n));
    this.folder = grow(this.folder, size, (n) => new Uint32Array(n));
    this.ext = grow(this.ext, size, (n) => new Uint32Array(n));
    this.nameClass = grow(this.nameClass, size, (n) => new Uint8Array(n));
    this.size = grow(this.size, size, (n) => new Float64Array(n));
    this.offset = grow(this.offset, size, (n) => new Float64Array(n));
    this.start = grow(this.start, size, (n) => new Float64Array(n));
    this.modHigh = grow(this.modHigh, size, (n) => new Uint32Array(n));
    this.modMid = grow(this.modMid, size, (n) => new Uint32Array(n));
    this.modLow = grow(this.modLow, size, (n) => new Uint32Array(n));
  }

  /**
   * Sets row AT's modified key from its TEXT (null: none); false when the
   * text has another shape than the store's dates (keyed as none then).
   */
  keyModified(at: number, text: string | null): boolean {
    if (text !== null && text !== "") {
      const shape = (this.dateShape ??= new DateShape(text));
      if (shape.key(text, this, at)) return true;
    }
    this.modHigh[at] = 0;
    this.modMid[at] = 0;
    this.modLow[at] = 0;
    return text === null || text === "";
  }

  /** The staged rows become the store's last rows. */
  commit(stage: Stage): void {
    const n = stage.count;
    if (n === 0) return;
    const first = this.length;
    const lengths = stage.parts.map((p) => p.map((t) => t.length));
    const last = this.chunks[this.chunks.length - 1];
    // Rows that come a few at a time (a running scan's) join the last chunk
    // until it is as long as a page, so chunks stay few.
    if (last !== undefined && last.count + n <= 4096 && last.first + last.count === first) {
      last.blobs = last.blobs.map((b, c) => flat(b + joined(stage.parts[c])));
      last.ids = undefined;
      last.ends = last.ends.map((e, c) => appendEnds(e, last.count, lengths[c]));
      last.count += n;
    } else {
      this.chunks.push({ first, count: n, blobs: stage.parts.map(joined), ends: lengths.map((l) => appendEnds(new Uint32Array(0), 0, l)) });
    }
    for (const [at, o] of stage.odd) this.odd.set(at, o);
    this.length += n;
  }

  /**
   * The staged rows replace the rows at INDICES (one each, in order); their
   * room past the end is given back.
   */
  replace(stage: Stage, indices: readonly number[]): void {
    const from = this.length;
    const texts = stage.parts;
    for (let k = 0; k < indices.length; k++) {
      const to = indices[k];
      const at = from + k;
      this.flags[to] = this.flags[at];
      this.kind[to] = this.kind[at];
      this.status[to] = this.status[at];
      this.detail[to] = this.detail[at];
      this.deletion[to] = this.deletion[at];
      this.view[to] = this.view[at];
      this.folder[to] = this.folder[at];
      this.ext[to] = this.ext[at];
      this.nameClass[to] = this.nameClass[at];
      this.size[to] = this.size[at];
      this.offset[to] = this.offset[at];
      this.start[to] = this.start[at];
      this.modHigh[to] = this.modHigh[at];
      this.modMid[to] = this.modMid[at];
      this.modLow[to] = this.modLow[at];
      for (let c = 0; c < TEXT_COLUMNS; c++) this.over[c].set(to, flat(texts[c][k]));
      const o = stage.odd.get(at);
      if (o === undefined) this.odd.delete(to);
      else this.odd.set(to, o);
    }
    if (indices.length > 0) this.epoch += 1;
  }

  /** The text of column C (TEXT) of row I. */
  text(c: number, i: number): string {
    const over = this.over[c];
    if (over.size > 0) {
      const t = over.get(i);
      if (t !== undefined) return t;
    }
    const chunk = this.chunkOf(i);
    const k = i - chunk.first;
    const ends = chunk.ends[c];
    if (c !== TEXT.id) return chunk.blobs[c].substring(k === 0 ? 0 : ends[k - 1], ends[k]);
    const ids = (chunk.ids ??= new Array(chunk.count));
    return (ids[k] ??= chunk.blobs[c].substring(k === 0 ? 0 : ends[k - 1], ends[k]));
  }

  private chunkOf(i: number): TextChunk {
    const chunks = this.chunks;
    let c = chunks[this.lastChunk];
    if (c !== undefined && i >= c.first && i < c.first + c.count) return c;
    let lo = 0;
    let hi = chunks.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >>> 1;
      if (chunks[mid].first <= i) lo = mid;
      else hi = mid - 1;
    }
    this.lastChunk = lo;
    c = chunks[lo];
    return c;
  }

  /**
   * Calls VISIT with each chunk's joined text of column C and the ends of
   * its rows' texts, rows FROM to TO: a walk over many rows' texts without a
   * string made per row. Replaced rows come as their own one-row parts.
   */
  eachText(c: number, from: number, to: number, visit: (blob: string, ends: Uint32Array, first: number, begin: number, end: number) => void): void {
    for (const chunk of this.chunks) {
      const a = Math.max(from, chunk.first);
      const b = Math.min(to, chunk.first + chunk.count);
      if (a < b) visit(chunk.blobs[c], chunk.ends[c], chunk.first, a, b);
    }
  }

  /** Whether some row of column C was replaced (then `text` must be asked for it). */
  replaced(c: number): ReadonlyMap<number, string> {
    return this.over[c];
  }

  id(i: number): string {
    return this.text(TEXT.id, i);
  }
  name(i: number): string {
    return this.text(TEXT.name, i);
  }
  path(i: number): string {
    return this.text(TEXT.path, i);
  }
  modified(i: number): string | null {
    return this.flags[i] & F.modifiedText ? this.text(TEXT.modified, i) : null;
  }
  isDirectory(i: number): boolean {
    return (this.flags[i] & F.directory) !== 0;
  }
  isRecoverable(i: number): boolean {
    return (this.flags[i] & F.recoverable) !== 0;
  }
  kindText(i: number): string {
    return this.texts.text(this.kind[i]);
  }
  statusText(i: number): string {
    return this.texts.text(this.status[i]);
  }
  detailText(i: number): string {
    return this.flags[i] & F.detail ? this.texts.text(this.detail[i]) : "";
  }
  /** The lower-cased extension of the name ("-" for none), as the list shows it. */
  extText(i: number): string {
    return this.flags[i] & F.directory ? "-" : this.texts.text(this.ext[i]);
  }
  sizeText(i: number): string {
    const v = this.size[i];
    return v === NOT_EXACT ? (this.odd.get(i)?.size ?? "") : String(v);
  }
  oddValues(i: number): OddValues | undefined {
    return this.odd.get(i);
  }
  /** The rows that hold more than their columns: nested records, exact texts, other keys. */
  oddRows(): IterableIterator<[number, OddValues]> {
    return this.odd.entries();
  }
  /** The photo record of the row, when it has one. */
  photo(i: number): unknown {
    return this.odd.get(i)?.photo;
  }
  journalName(i: number): unknown {
    return this.odd.get(i)?.journal;
  }
  /** The names of the row's folders from the root down. */
  folders(i: number): string[] {
    return this.folderTable.path(this.folder[i]).map((t) => this.texts.text(t));
  }

  /**
   * Row I as the program sent it: a record with its keys in the program's
   * order. One record per row is kept while the rows stay as they are, so a
   * row drawn again is the same record.
   */
  row(i: number): CandidateRow {
    if (this.madeEpoch !== this.epoch || this.made.size > 8192) {
      this.made = new Map();
      this.madeEpoch = this.epoch;
    }
    let r = this.made.get(i);
    if (r === undefined) this.made.set(i, (r = this.record(i)));
    return r;
  }

  private record(i: number): CandidateRow {
    const f = this.flags[i];
    const odd = this.odd.get(i);
    const r: Record<string, unknown> = { id: this.id(i), name: this.name(i), path: this.path(i), kind: this.kindText(i), size: this.sizeText(i) };
    if (f & F.offset) r.offset = this.offset[i] === NOT_EXACT ? (odd?.offset ?? "") : Number.isNaN(this.offset[i]) ? "" : String(this.offset[i]);
    if (f & F.startSet) r.physical_start = f & F.startText ? (this.start[i] === NOT_EXACT ? (odd?.start ?? "") : String(this.start[i])) : null;
    if (f & F.view) r.physical_view = this.texts.text(this.view[i]);
    if (f & F.contiguousSet) r.physical_contiguous = (f & F.contiguous) !== 0;
    if (f & F.suspectSet) r.metadata_suspect = (f & F.suspect) !== 0;
    if (f & F.created) r.created = this.text(TEXT.created, i);
    if (f & F.modifiedSet) r.modified = f & F.modifiedText ? this.text(TEXT.modified, i) : null;
    if (odd?.photo !== undefined) r.photo = odd.photo;
    r.status = this.statusText(i);
    if (f & F.detail) r.detail = this.texts.text(this.detail[i]);
    r.deletion = this.texts.text(this.deletion[i]);
    r.recoverable = (f & F.recoverable) !== 0;
    if (f & F.integritySet) r.integrity_only = (f & F.integrityOnly) !== 0;
    r.folders = this.folders(i);
    if (f & F.uncertainSet) r.path_uncertain = (f & F.uncertain) !== 0;
    r.directory = (f & F.directory) !== 0;
    if (odd?.journal !== undefined) r.journal_name = odd.journal;
    if (f & F.generatedSet) r.generated_name = (f & F.generated) !== 0;
    if (odd?.other) Object.assign(r, odd.other);
    return r as CandidateRow;
  }

  /** The list as it is now: what a poll publishes. */
  list(): RowList {
    return new RowList(this, this.length, this.epoch);
  }
}

/**
 * A published candidate list: the store's first `length` rows as they read
 * at `epoch`. A new list is made for every publication, so its identity
 * tells a change; a list of the same store and epoch as an earlier one is
 * that list with rows added at its end.
 */
export class RowList {
  constructor(
    readonly store: RowStore,
    readonly length: number,
    readonly epoch: number,
  ) {}

  /** Row I as a record. */
  at(i: number): CandidateRow {
    return this.store.row(i);
  }

  /** Whether this list is PREV with rows added at its end (or PREV itself). */
  grewFrom(prev: RowList): boolean {
    return prev.store === this.store && prev.epoch === this.epoch && this.length >= prev.length;
  }

  /** The index of the first row with ID, or -1. */
  indexOf(id: string): number {
    let found = -1;
    this.eachWithId(id, (row) => {
      if (found < 0 || row < found) found = row;
    });
    return found;
  }

  /** Calls VISIT with every row whose id is ID, looked for in the ids' page-long texts (replaced rows last). */
  private eachWithId(id: string, visit: (row: number) => void): void {
    const store = this.store;
    const over = store.replaced(TEXT.id);
    store.eachText(TEXT.id, 0, this.length, (blob, ends, first, begin, end) => {
      let from = begin === first ? 0 : ends[begin - first - 1];
      for (;;) {
        const at = blob.indexOf(id, from);
        if (at < 0) return;
        // The row whose text starts there, when it is the whole text.
        const k = lowerBound(ends, at + 1, 0, ends.length);
        const row = first + k;
        if (row >= end) return;
        const start = k === 0 ? 0 : ends[k - 1];
        if (start === at && ends[k] === at + id.length && !over.has(row)) visit(row);
        from = at + 1;
      }
    });
    for (const [row, text] of over) if (text === id && row < this.length) visit(row);
  }

  /** The rows whose ids are among IDS, in list order. */
  indicesOf(ids: ReadonlySet<string>): number[] {
    const out: number[] = [];
    if (ids.size === 0) return out;
    // A few ids are looked for; many are met on one walk of the rows.
    if (ids.size <= 64) {
      for (const id of ids) this.eachWithId(id, (row) => out.push(row));
      return out.sort((a, b) => a - b);
    }
    for (let i = 0; i < this.length; i++) if (ids.has(this.store.id(i))) out.push(i);
    return out;
  }
}

/** An empty list of a store of its own. */
export const emptyRowList = (): RowList => new RowStore().list();

/** The first index in ENDS[lo..hi) whose value is at least V. */
export function lowerBound(ends: Uint32Array, v: number, lo: number, hi: number): number {
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (ends[mid] < v) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function appendEnds(ends: Uint32Array, count: number, lengths: readonly number[]): Uint32Array {
  const out = new Uint32Array(count + lengths.length);
  out.set(ends.subarray(0, count));
  let at = count === 0 ? 0 : ends[count - 1];
  for (let k = 0; k < lengths.length; k++) out[count + k] = at += lengths[k];
  return out;
}

/** The parts as one string of its own. */
const joined = (parts: readonly string[]) => (parts.length === 1 ? flat(parts[0]) : parts.join(""));

/**
 * TEXT as a string of its own, not a view into a larger one: a piece cut
 * from a page's reply would otherwise keep the whole reply alive.
 */
export function flat(text: string): string {
  if (text.length < 13) return text;
  const joined = text + " ";
  // Reading a character makes the engine lay the joined text out flat.
  void joined.charCodeAt(0);
  return joined.slice(0, -1);
}
