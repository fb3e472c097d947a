// The result filter, the search and the stable sort over the folder view,
// read from the row store's columns and done in steps that give way.
import type { CandidateRow } from "../../records";
import { displayPath } from "../../i18n/translate";
import { F, NAME, NOT_EXACT, TEXT, lowerBound, type RowList, type RowStore } from "../../sync/rowStore";
import { STEP, identity, mergeOrder, radixOrder, type Work } from "./slices";
import { rowOf, sizeValue, type ViewRows } from "./tree";

export const OPERATORS = ["<", "≤", "=", "≥", ">", "Between"] as const;
export type Operator = (typeof OPERATORS)[number];
export const UNITS = ["B", "KB", "MB", "GB", "TB", "PB"] as const;
export type Unit = (typeof UNITS)[number];

export interface Rule {
  operator: Operator;
  first: string;
  last: string;
}

export interface ResultFilter {
  statuses: string[];
  extensions: string[];
  size: Rule;
  unit: Unit;
  modified: Rule;
  taken: Rule;
}

const emptyRule = (): Rule => ({ operator: "=", first: "", last: "" });
export const defaultFilter = (): ResultFilter => ({ statuses: [], extensions: [], size: emptyRule(), unit: "MB", modified: emptyRule(), taken: emptyRule() });

export const STATUSES = ["Structure valid", "Possible", "Unverified", "At risk", "Partial", "Unavailable", "RAW Decodable", "RAW Unverified", "RAW Decode failed"] as const;
const RAW_STATES = new Set(["RAW Decodable", "RAW Unverified", "RAW Decode failed"]);

export const ruleActive = (r: Rule) => r.first !== "" || (r.operator === "Between" && r.last !== "");

export function activeFilterCount(f: ResultFilter): number {
  return (f.statuses.length ? 1 : 0) + (f.extensions.length ? 1 : 0) + [f.size, f.modified, f.taken].filter(ruleActive).length;
}

/** Pressing one status tag: all nine selected means none. */
export function toggleStatus(list: readonly string[], status: string): string[] {
  const next = list.includes(status) ? list.filter((s) => s !== status) : [...list, status];
  return next.length === STATUSES.length ? [] : next;
}

export function extensionOf(row: CandidateRow): string {
  if (row.directory) return "-";
  const name = row.name;
  const cut = Math.max(name.lastIndexOf("\\"), name.lastIndexOf("/"));
  const last = name.slice(cut + 1);
  const dot = last.lastIndexOf(".");
  if (dot <= 0 || dot === last.length - 1) return "-";
  return last.slice(dot + 1).toLowerCase();
}

const DAY_FORM = /^(\d{4})-(\d{2})-(\d{2})$/;
const TAKEN_FORM = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})$/;

const leap = (y: number) => (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
function validDay(y: number, m: number, d: number): boolean {
  if (y <= 0 || m < 1 || m > 12 || d < 1) return false;
  const days = [31, leap(y) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][m - 1];
  return d <= days;
}

export function validDayText(text: string): boolean {
  const m = DAY_FORM.exec(text);
  return m !== null && validDay(+m[1], +m[2], +m[3]);
}

/** The day of a valid date taken, or null. */
export function takenDay(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const m = TAKEN_FORM.exec(value);
  if (!m || !validDay(+m[1], +m[2], +m[3]) || +m[4] >= 24 || +m[5] >= 60 || +m[6] >= 60) return null;
  return value.slice(0, 10);
}

/** A decimal text as an exact integer: a number while it stays below 2^53, else a bigint. */
export function exactInteger(text: string): number | bigint {
  return text.length <= 15 ? Number(text) : BigInt(text);
}

const SIZE_VALUE = /^([0-9]{1,20})(?:[.,]([0-9]{1,15}))?$/;

export const sizeValueValid = (text: string) => SIZE_VALUE.test(text);

/** The rule's used values as integers scaled by 10^k and the unit. */
function sizeBounds(rule: Rule, unit: Unit): { k: number; first: bigint; last: bigint } | null {
  const a = SIZE_VALUE.exec(rule.first);
  const between = rule.operator === "Between";
  const b = between ? SIZE_VALUE.exec(rule.last) : null;
  if (!a || (between && !b)) return null;
  const k = Math.max(a[2]?.length ?? 0, b?.[2]?.length ?? 0);
  const scale = 1024n ** BigInt(UNITS.indexOf(unit));
  const value = (m: RegExpExecArray) => BigInt(m[1] + (m[2] ?? "").padEnd(k, "0")) * scale;
  return { k, first: value(a), last: b ? value(b) : 0n };
}

function compareAs<T>(op: Operator, v: T, first: T, last: T): boolean {
  switch (op) {
    case "<":
      return v < first;
    case "≤":
      return v <= first;
    case "=":
      return v === first;
    case "≥":
      return v >= first;
    case ">":
      return v > first;
    case "Between":
      return v >= first && v <= last;
  }
}

export interface RuleValidity {
  valid: boolean;
  firstInvalid: boolean;
  lastInvalid: boolean;
}

export function ruleValidity(rule: Rule, kind: "size" | "date", unit: Unit = "MB"): RuleValidity {
  if (!ruleActive(rule)) return { valid: true, firstInvalid: false, lastInvalid: false };
  const between = rule.operator === "Between";
  const alone = kind === "size" ? sizeValueValid : validDayText;
  const firstOk = alone(rule.first);
  const lastOk = !between || alone(rule.last);
  let ordered = true;
  if (firstOk && lastOk && between) {
    if (kind === "size") {
      const b = sizeBounds(rule, unit);
      ordered = b !== null && b.first <= b.last;
    } else ordered = rule.first <= rule.last;
  }
  const valid = firstOk && lastOk && ordered;
  return { valid, firstInvalid: !valid && (!firstOk || (lastOk && !ordered)), lastInvalid: between && !valid && (!lastOk || (firstOk && !ordered)) };
}

export function filterValid(f: ResultFilter): boolean {
  return ruleValidity(f.size, "size", f.unit).valid && ruleValidity(f.modified, "date").valid && ruleValidity(f.taken, "date").valid;
}

/** A date text's local calendar day as yyyymmdd, or 0 when it reads as no date. */
function localDay(value: string | null): number {
  if (value === null || value === "") return 0;
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return 0;
  const y = d.getFullYear();
  if (y < 0 || y > 9999) return 0;
  return y * 10000 + (d.getMonth() + 1) * 100 + d.getDate();
}

const dayNumber = (text: string) => Number(text.replaceAll("-", ""));

/**
 * The size rule as a test of a row's size: size × 10^k against the rule's
 * integers, turned into bounds on the size itself (whole numbers both), so
 * a size of up to 15 digits is compared as a number.
 */
function sizeTest(rule: Rule, unit: Unit): ((size: number | bigint) => boolean) | null {
  const b = sizeBounds(rule, unit);
  if (b === null) return null;
  const t = 10n ** BigInt(b.k);
  const floor = (v: bigint) => v / t;
  const ceil = (v: bigint) => (v + t - 1n) / t;
  // The bounds on the size: lowest and highest passing, as exact integers.
  let lo: bigint | null = null;
  let hi: bigint | null = null;
  switch (rule.operator) {
    case "<":
      hi = ceil(b.first) - 1n;
      break;
    case "≤":
      hi = floor(b.first);
      break;
    case "=":
      if (b.first % t !== 0n) return () => false;
      lo = hi = b.first / t;
      break;
    case "≥":
      lo = ceil(b.first);
      break;
    case ">":
      lo = floor(b.first) + 1n;
      break;
    case "Between":
      lo = ceil(b.first);
      hi = floor(b.last);
      break;
  }
  const SAFE = BigInt(Number.MAX_SAFE_INTEGER);
  const loN = lo === null ? -Infinity : lo > SAFE ? Infinity : Number(lo);
  const hiN = hi === null ? Infinity : hi > SAFE ? Infinity : Number(hi);
  return (size) => {
    if (typeof size === "number" && size <= Number.MAX_SAFE_INTEGER) return size >= loN && size <= hiN;
    const s = BigInt(size);
    return (lo === null || s >= lo) && (hi === null || s <= hi);
  };
}

/** What the filter and the search read beyond the rows: the page's RAW validation results by id. */
export interface FilterInputs {
  filter: ResultFilter;
  search: string;
  rawStates: ReadonlyMap<string, string>;
}

const noFilter = (f: FilterInputs) => activeFilterCount(f.filter) === 0 && f.search === "";

// Per store, the local day of each row's modified date, made once.
const days = new WeakMap<RowStore, { epoch: number; days: Uint32Array; made: number }>();

function* modifiedDays(store: RowStore, upTo: number): Work<Uint32Array> {
  let held = days.get(store);
  if (held === undefined || held.epoch !== store.epoch) days.set(store, (held = { epoch: store.epoch, days: new Uint32Array(0), made: 0 }));
  if (held.days.length < upTo) {
    const next = new Uint32Array(Math.max(upTo, held.days.length * 2));
    next.set(held.days);
    held.days = next;
  }
  for (let i = held.made; i < upTo; i++) {
    held.days[i] = localDay(store.modified(i));
    if ((i & 1023) === 0) yield;
  }
  held.made = Math.max(held.made, upTo);
  return held.days;
}

/** A row of the store passes the filter and the search. */
type Pass = (i: number) => boolean;

/** The filter and the search as a test of STORE's rows below UPTO; null when nothing is active. */
function* passOf(store: RowStore, upTo: number, f: FilterInputs): Work<Pass | null> {
  if (noFilter(f)) return null;
  const rule = f.filter;
  const flags = store.flags;
  const texts = store.texts;
  // Per text id, whether an extension or a status is wanted.
  const exts = rule.extensions.length ? new Set(rule.extensions) : null;
  const extWanted = new Map<number, boolean>();
  const statuses = rule.statuses.length ? new Set(rule.statuses) : null;
  const statusWanted = new Map<number, boolean>();
  const wantsRaw = statuses !== null && rule.statuses.some((s) => RAW_STATES.has(s));
  const size = ruleActive(rule.size) ? sizeTest(rule.size, rule.unit) : null;
  const sizeOn = ruleActive(rule.size);
  const modOn = ruleActive(rule.modified);
  const modFirst = modOn ? dayNumber(rule.modified.first) : 0;
  const modLast = modOn && rule.modified.operator === "Between" ? dayNumber(rule.modified.last) : 0;
  const takenOn = ruleActive(rule.taken);
  const day = modOn ? yield* modifiedDays(store, upTo) : null;
  const found = f.search === "" ? null : yield* searchHits(store, upTo, f.search);
  return (i) => {
    const flag = flags[i];
    const dir = (flag & F.directory) !== 0;
    if (exts) {
      if (dir) return false;
      const e = store.ext[i];
      let ok = extWanted.get(e);
      if (ok === undefined) extWanted.set(e, (ok = exts.has(texts.text(e))));
      if (!ok) return false;
    }
    if (statuses) {
      const s = store.status[i];
      let ok = statusWanted.get(s);
      if (ok === undefined) statusWanted.set(s, (ok = statuses.has(texts.text(s))));
      if (!ok && !(wantsRaw && isRawRow(store, i) && statuses.has(f.rawStates.get(store.id(i)) ?? "RAW Unverified"))) return false;
    }
    if (sizeOn) {
      if (!size || dir) return false;
      const v = sizeValue(store, i);
      if (v === null || !size(v)) return false;
    }
    if (modOn) {
      const d = day![i];
      if (d === 0 || !compareAs(rule.modified.operator, d, modFirst, modLast)) return false;
    }
    if (takenOn) {
      if (dir || store.kindText(i) !== "Photos") return false;
      const photo = store.photo(i) as { date_taken?: unknown } | null | undefined;
      const taken = takenDay(photo?.date_taken);
      if (taken === null || !compareAs(rule.taken.operator, taken, rule.taken.first, rule.taken.last)) return false;
    }
    return found === null || found[i] === 1;
  };
}

/** A camera RAW file whose content can be read, from the row's columns. */
export function isRawRow(store: RowStore, i: number): boolean {
  const f = store.flags[i];
  if (f & F.directory || !(f & F.recoverable)) return false;
  const journal = store.journalName(i) as { journal_only?: unknown } | null | undefined;
  if (journal && typeof journal === "object" && journal.journal_only === true) return false;
  return (store.nameClass[i] & NAME.rawFile) !== 0;
}

/**
 * The rows below UPTO whose search text holds SEARCH (lower-cased): the
 * join with single blanks of name, path, kind, journal name and historical
 * path, or the path as shown. A text without a blank lies within one of
 * them, so it is looked for in each column's page-long texts at once.
 */
function* searchHits(store: RowStore, upTo: number, search: string): Work<Uint8Array> {
  const needle = search.toLowerCase();
  const hits = new Uint8Array(upTo);
  const journalOf = (i: number) => store.journalName(i) as { name?: unknown; historical_path?: unknown } | null | undefined;
  const part = (v: unknown) => (typeof v === "string" ? v : "");
  const rowHit = (i: number): boolean => {
    const j = journalOf(i);
    const hay = [store.name(i), store.path(i), store.kindText(i), part(j?.name), part(j?.historical_path)].join(" ").toLowerCase();
    return hay.includes(needle) || displayPath(store.path(i)).toLowerCase().includes(needle);
  };
  if (needle.includes(" ")) {
    for (let i = 0; i < upTo; i++) {
      if (rowHit(i)) hits[i] = 1;
      if ((i & 1023) === 0) yield;
    }
    return hits;
  }
  let looked = 0;
  for (const c of [TEXT.name, TEXT.path]) {
    const chunks: [string, Uint32Array, number, number, number][] = [];
    store.eachText(c, 0, upTo, (blob, ends, first, begin, end) => chunks.push([blob, ends, first, begin, end]));
    for (const [blob, ends, first, begin, end] of chunks) {
      const lowered = blob.toLowerCase();
      // A final sigma or a dotted capital I lower-case otherwise in a row of
      // its own: those chunks are read row by row.
      if (lowered.length !== blob.length || blob.includes("Σ")) {
        for (let i = begin; i < end; i++) if (rowHit(i)) hits[i] = 1;
        yield;
        continue;
      }
      let from = begin === first ? 0 : ends[begin - first - 1];
      const stop = ends[end - first - 1];
      let k = begin - first;
      for (;;) {
        const at = lowered.indexOf(needle, from);
        if (at < 0 || at >= stop) break;
        while (ends[k] <= at) k++;
        if (at + needle.length <= ends[k]) {
          hits[first + k] = 1;
          from = ends[k];
        } else from = at + 1;
        if ((++looked & 1023) === 0) yield;
      }
      yield;
    }
  }
  // The kinds; then the rows with a journal name or a path shown otherwise.
  const kindHit = new Map<number, boolean>();
  for (let i = 0; i < upTo; i++) {
    if (hits[i] === 0) {
      const k = store.kind[i];
      let ok = kindHit.get(k);
      if (ok === undefined) kindHit.set(k, (ok = store.texts.text(k).toLowerCase().includes(needle)));
      if (ok) hits[i] = 1;
    }
    if ((i & (STEP - 1)) === 0) yield;
  }
  for (const [i, odd] of store.oddRows()) if (i < upTo && odd.journal !== undefined && hits[i] === 0 && rowHit(i)) hits[i] = 1;
  for (const i of yield* rowsHolding(store, TEXT.path, upTo, LONG_PATH)) if (hits[i] === 0 && rowHit(i)) hits[i] = 1;
  // A replaced row's texts are its own, not those of the page it came with.
  for (const [i] of store.replaced(TEXT.name)) if (i < upTo) hits[i] = rowHit(i) ? 1 : 0;
  return hits;
}

// The prefix of a long Windows path, which the path as shown leaves out.
const LONG_PATH = "\\\\?\\";

/** The rows below UPTO whose text of column C holds TEXT. */
function* rowsHolding(store: RowStore, c: number, upTo: number, text: string): Work<number[]> {
  const out: number[] = [];
  const chunks: [string, Uint32Array, number, number, number][] = [];
  store.eachText(c, 0, upTo, (blob, ends, first, begin, end) => chunks.push([blob, ends, first, begin, end]));
  for (const [blob, ends, first, begin, end] of chunks) {
    let from = begin === first ? 0 : ends[begin - first - 1];
    for (;;) {
      const at = blob.indexOf(text, from);
      if (at < 0) break;
      const k = lowerBound(ends, at + 1, 0, ends.length);
      if (first + k >= end) break;
      const row = first + k;
      if (at + text.length <= ends[k] && !store.replaced(c).has(row)) out.push(row);
      from = ends[k];
    }
    yield;
  }
  for (const [i, t] of store.replaced(c)) if (i < upTo && t.includes(text)) out.push(i);
  return out;
}

/** The refs of VIEW that pass; carried on from HELD (the same inputs, an earlier view it grew from). */
export function* filterOf(view: ViewRows, grew: boolean, f: FilterInputs, held: { view: ViewRows; refs: Int32Array } | null): Work<Int32Array> {
  if (noFilter(f)) return view.refs;
  const from = grew && held !== null ? held.view.refs.length : 0;
  const store = view.list.store;
  const pass = (yield* passOf(store, view.list.length, f))!;
  const inferred = view.inferred.length > 0 ? (yield* passOf(view.inferred, view.inferred.length, f))! : () => false;
  const out = new Int32Array(view.refs.length);
  let n = 0;
  if (from > 0) {
    out.set(held!.refs);
    n = held!.refs.length;
  }
  const refs = view.refs;
  for (let k = from; k < refs.length; k++) {
    const ref = refs[k];
    if (ref >= 0 ? pass(ref) : inferred(-ref - 1)) out[n++] = ref;
    if ((k & (STEP - 1)) === 0) yield;
  }
  return out.subarray(0, n);
}

export type SortColumn = "name" | "status" | "size" | "modified";
export interface Sort {
  column: SortColumn;
  descending: boolean;
}
export const defaultSort = (): Sort => ({ column: "modified", descending: true });

/** A header click: the same column flips; name and status start ascending. */
export function nextSort(current: Sort, column: SortColumn): Sort {
  if (current.column === column) return { column, descending: !current.descending };
  return { column, descending: !(column === "name" || column === "status") };
}

export interface SortContext {
  foldersFirst: boolean;
  /** Collator of the interface language, made once per language. */
  statusCollator: Intl.Collator;
  translateStatus: (status: string) => string;
}

const defaultCollator = new Intl.Collator();

// Read by name, not by a key held in a variable: a plain property read.
const textOf = (row: CandidateRow, key: "name" | "modified") => {
  const v = key === "name" ? row.name : row.modified;
  return typeof v === "string" ? v : "";
};
const DECIMAL = /^[0-9]+$/;
const sizeOf = (row: CandidateRow) => (DECIMAL.test(row.size) ? exactInteger(row.size) : null);

/** The sort's order of two rows; rows that compare equal keep their list order. */
export function rowComparator(sort: Sort, ctx: SortContext): (a: CandidateRow, b: CandidateRow) => number {
  const dir = sort.descending ? -1 : 1;
  let cmp: (a: CandidateRow, b: CandidateRow) => number;
  if (sort.column === "size") {
    cmp = (a, b) => {
      const x = sizeOf(a);
      const y = sizeOf(b);
      if (x === null || y === null) return x === null ? (y === null ? 0 : 1) : -1;
      // number and bigint compare exactly with < and >
      return x < y ? -dir : x > y ? dir : 0;
    };
  } else if (sort.column === "status") {
    const label = statusLabels(ctx);
    cmp = (a, b) => dir * (ctx.statusCollator.compare(label(a.status), label(b.status)) || defaultCollator.compare(a.name, b.name));
  } else {
    const key = sort.column;
    cmp = (a, b) => dir * defaultCollator.compare(textOf(a, key), textOf(b, key));
  }
  if (!ctx.foldersFirst) return cmp;
  return (a, b) => (a.directory !== b.directory ? (a.directory ? -1 : 1) : cmp(a, b));
}

function statusLabels(ctx: SortContext): (status: string) => string {
  const labels = new Map<string, string>();
  return (s) => {
    let t = labels.get(s);
    if (t === undefined) labels.set(s, (t = ctx.translateStatus(s)));
    return t;
  };
}

/**
 * Every row of a list in the ascending order of one column, equal rows in
 * list order; `same[p]` says the row at p equals the one before it. A sort
 * of any part of the list is then a walk of this order. What it compared is
 * kept, so rows added at the list's end are sorted alone and merged in.
 */
export interface ColumnOrder {
  list: RowList;
  order: Uint32Array;
  same: Uint8Array;
  /** Rows whose key is unknown (a size that is no decimal): last, whatever the direction. */
  unknown: Uint8Array | null;
  keys: OrderKeys;
}

type OrderKeys =
  // Sizes, compared exactly from the store's size column (`sizeCompare`).
  | { kind: "sizes" }
  // Dates of the store's date shape, by the keys made as the rows were read.
  | { kind: "dates" }
  // Texts of one shape, by their digits: nine digits a key, the empty texts first.
  | { kind: "digits"; column: number; model: string; places: number[]; keys: Uint32Array[] }
  // Texts by the runtime's default collation.
  | { kind: "texts"; column: number }
  | { kind: "status" };

/** Which column of which rows, in which interface language (the status column's collation and labels). */
export interface OrderKey {
  list: RowList;
  column: SortColumn;
  lang: string;
}

/** The order of KEY's column, carried on from HELD when the list only grew. */
export function* columnOrder(key: OrderKey, ctx: SortContext, held: ColumnOrder | null, byName: () => Work<ColumnOrder>): Work<ColumnOrder> {
  const { list, column } = key;
  if (column === "status") return yield* statusOrder(list, ctx, yield* byName());
  if (held !== null && list.grewFrom(held.list) && held.keys.kind !== "status") {
    const grown = yield* grownOrder(held, list);
    if (grown !== null) return grown;
  }
  if (column === "size") return yield* sizeOrder(list);
  if (column === "modified") {
    const byDate = yield* dateOrder(list);
    if (byDate !== null) return byDate;
  }
  return yield* textOrder(list, column === "name" ? TEXT.name : TEXT.modified);
}

function* statusOrder(list: RowList, ctx: SortContext, byName: ColumnOrder): Work<ColumnOrder> {
  // The translated states in the language's collation, then the names.
  const store = list.store;
  const n = list.length;
  // The states met, by text id.
  const met = new Uint8Array(store.texts.texts.length);
  for (let i = 0; i < n; i++) {
    met[store.status[i]] = 1;
    if ((i & (STEP - 1)) === 0) yield;
  }
  const labels: { id: number; label: string }[] = [];
  met.forEach((m, id) => m && labels.push({ id, label: ctx.translateStatus(store.texts.text(id)) }));
  labels.sort((a, b) => ctx.statusCollator.compare(a.label, b.label));
  const rank = new Uint32Array(met.length);
  labels.forEach((l, k) => (rank[l.id] = k > 0 && ctx.statusCollator.compare(labels[k - 1].label, l.label) === 0 ? rank[labels[k - 1].id] : k));
  const key = new Uint32Array(n);
  for (let i = 0; i < n; i++) {
    key[i] = rank[store.status[i]];
    if ((i & (STEP - 1)) === 0) yield;
  }
  const order = yield* radixOrder([key], n, byName.order.slice());
  // Equal when the state and the name are.
  const nameGroup = new Uint32Array(n);
  for (let p = 0, g = 0; p < n; p++) {
    if (p > 0 && !byName.same[p]) g++;
    nameGroup[byName.order[p]] = g;
    if ((p & (STEP - 1)) === 0) yield;
  }
  return { list, order, same: yield* sameOfKeys(order, [key, nameGroup]), unknown: null, keys: { kind: "status" } };
}

/** Whether some row FROM..TO of FLAGS has FLAG. */
function anyFlag(flags: Uint32Array, flag: number, from: number, to: number): boolean {
  for (let i = from; i < to; i++) if (flags[i] & flag) return true;
  return false;
}

/** The dates' keys of a list of N rows, most significant first. */
const dateKeys = (store: RowStore, n: number) => [store.modHigh.subarray(0, n), store.modMid.subarray(0, n), store.modLow.subarray(0, n)];

/** Two rows' dates by their keys (both of the store's date shape, or empty). */
function dateCompare(store: RowStore): (a: number, b: number) => number {
  const { modHigh: h, modMid: m, modLow: l } = store;
  return (a, b) => (h[a] !== h[b] ? (h[a] < h[b] ? -1 : 1) : m[a] !== m[b] ? (m[a] < m[b] ? -1 : 1) : l[a] !== l[b] ? (l[a] < l[b] ? -1 : 1) : 0);
}

/** Whether some row FROM..TO has a modified text of another shape than the store's dates. */
function* anyOddDate(store: RowStore, from: number, to: number): Work<boolean> {
  for (let i = from; i < to; i += STEP) {
    if (anyFlag(store.flags, F.modifiedOdd, i, Math.min(to, i + STEP))) return true;
    yield;
  }
  return false;
}

/** The modified dates' order by their keys; null when a text has another shape (the collation orders them then). */
function* dateOrder(list: RowList): Work<ColumnOrder | null> {
  const store = list.store;
  const n = list.length;
  if (yield* anyOddDate(store, 0, n)) return null;
  const keys = dateKeys(store, n);
  const order = yield* radixOrder(keys, n);
  return { list, order, same: yield* sameOfKeys(order, keys), unknown: null, keys: { kind: "dates" } };
}

/** Two rows' sizes as exact numbers; a size that is no decimal after every other. */
function sizeCompare(store: RowStore): (a: number, b: number) => number {
  const size = store.size;
  return (a, b) => {
    const x = size[a];
    const y = size[b];
    if (x !== NOT_EXACT && y !== NOT_EXACT) return x < y ? -1 : x > y ? 1 : 0;
    const u = sizeValue(store, a);
    const v = sizeValue(store, b);
    if (u === null || v === null) return u === null ? (v === null ? 0 : 1) : -1;
    // A number and a bigint compare exactly.
    return u < v ? -1 : u > v ? 1 : 0;
  };
}

// A size key of one word: every size below it; the sizes that are no decimal at it.
const UNKNOWN_WORD = 0xffffffff;

/**
 * Rows FROM..TO's sizes as one word each into ONE (the store's size column
 * as it was read, its odd texts looked at only where it holds none), the
 * unknown ones marked, those past 2^53 kept exactly in BIG; true when a
 * size does not fit a word.
 */
function sizeWords(store: RowStore, from: number, to: number, one: Uint32Array, unknown: Uint8Array, big: Map<number, bigint>): boolean {
  const size = store.size;
  let wide = false;
  for (let i = from; i < to; i++) {
    let v = size[i];
    if (v === NOT_EXACT) {
      const exact = sizeValue(store, i);
      if (exact === null) {
        unknown[i] = 1;
        one[i] = UNKNOWN_WORD;
        continue;
      }
      if (typeof exact === "bigint") {
        big.set(i, exact);
        wide = true;
        continue;
      }
      v = exact;
    }
    if (v >= UNKNOWN_WORD) wide = true;
    else one[i] = v;
  }
  return wide;
}

const bits = new Float64Array(1);
const words = new Uint32Array(bits.buffer);

/** Rows FROM..TO's sizes as a float's two words (in the order of the sizes: none is negative): past 2^53 rounded, no decimal as infinity. */
function sizeFloats(store: RowStore, from: number, to: number, hi: Uint32Array, lo: Uint32Array, unknown: Uint8Array, big: Map<number, bigint>): void {
  const size = store.size;
  for (let i = from; i < to; i++) {
    const v = size[i];
    const b = big.get(i);
    bits[0] = v !== NOT_EXACT ? v : unknown[i] ? Infinity : b !== undefined ? Math.min(Number(b), Number.MAX_VALUE) : (sizeValue(store, i) as number);
    lo[i] = words[0];
    hi[i] = words[1];
  }
}

function* sizeOrder(list: RowList): Work<ColumnOrder> {
  const store = list.store;
  const n = list.length;
  const unknown = new Uint8Array(n);
  const big = new Map<number, bigint>();
  let keys: Uint32Array[] = [new Uint32Array(n)];
  let wide = false;
  for (let i = 0; i < n; i += STEP) {
    if (sizeWords(store, i, Math.min(n, i + STEP), keys[0], unknown, big)) wide = true;
    yield;
  }
  if (wide) {
    keys = [keys[0], new Uint32Array(n)];
    for (let i = 0; i < n; i += STEP) {
      sizeFloats(store, i, Math.min(n, i + STEP), keys[0], keys[1], unknown, big);
      yield;
    }
  }
  const order = yield* radixOrder(keys, n);
  const same = yield* sameOfKeys(order, keys);
  // Sizes past 2^53 may round to another's float: their runs put in exact order.
  if (big.size > 0) yield* exactRuns(order, same, (i) => big.has(i), sizeCompare(store));
  return { list, order, same, unknown, keys: { kind: "sizes" } };
}

/**
 * Runs of rows of equal keys in ORDER (by SAME) that hold a row MARKED,
 * sorted again by COMPARE (rows of the list in list order among equals),
 * and SAME made right within them.
 */
function* exactRuns(order: Uint32Array, same: Uint8Array, marked: (i: number) => boolean, compare: (a: number, b: number) => number): Work<void> {
  const n = order.length;
  let walked = 0;
  for (let p = 0; p < n; ) {
    let q = p + 1;
    let any = marked(order[p]);
    while (q < n && same[q]) any = marked(order[q++]) || any;
    if (any && q - p > 1) {
      const run = Array.from(order.subarray(p, q)).sort((a, b) => compare(a, b) || a - b);
      order.set(run, p);
      for (let r = p + 1; r < q; r++) same[r] = compare(order[r - 1], order[r]) === 0 ? 1 : 0;
    }
    if ((walked += q - p) >= STEP) {
      walked = 0;
      yield;
    }
    p = q;
  }
}

/** Whether each row of ORDER[FROM..TO) equals the one before it by KEYS. */
function sameIn(order: Uint32Array, keys: readonly Uint32Array[], same: Uint8Array, from: number, to: number): void {
  const m = keys.length;
  for (let p = Math.max(1, from); p < to; p++) {
    const a = order[p - 1];
    const b = order[p];
    let eq = 1;
    for (let k = 0; k < m; k++)
      if (keys[k][a] !== keys[k][b]) {
        eq = 0;
        break;
      }
    same[p] = eq;
  }
}

/** Whether each row of ORDER equals the one before it by KEYS. */
function* sameOfKeys(order: Uint32Array, keys: readonly Uint32Array[]): Work<Uint8Array> {
  const n = order.length;
  const same = new Uint8Array(n);
  for (let p = 0; p < n; p += STEP) {
    sameIn(order, keys, same, p, Math.min(n, p + STEP));
    yield;
  }
  return same;
}

/** Whether each row equals the one before it in ORDER. */
function* sameOf(order: Uint32Array, compare: (a: number, b: number) => number): Work<Uint8Array> {
  const same = new Uint8Array(order.length);
  for (let p = 1; p < order.length; p++) {
    same[p] = compare(order[p - 1], order[p]) === 0 ? 1 : 0;
    // A collation's comparisons are slow: a yield every few hundred.
    if ((p & 511) === 0) yield;
  }
  return same;
}

/** A row's text of column C (a date that is null reads as empty). */
const textOfColumn = (store: RowStore, c: number) => (c === TEXT.modified ? (i: number) => store.modified(i) ?? "" : (i: number) => store.text(c, i));

const collate = (a: string, b: string) => (a === b ? 0 : defaultCollator.compare(a, b));

/**
 * Texts in the runtime's default collation. Texts of one shape (the same
 * length, digits at the same places and the same other characters, as
 * names numbered the same way) compare as their digits do, so they are
 * ordered by their digits, read from the column's page-long texts; others
 * by the collation itself.
 */
function* textOrder(list: RowList, c: number): Work<ColumnOrder> {
  const n = list.length;
  const shaped = yield* shapeKeys(list.store, c, 0, n, null, null);
  if (shaped !== null) {
    // A key every row shares (all texts there, the same year, ...) orders nothing.
    const keys = shaped.keys.filter((k) => k.some((v) => v !== k[0]));
    const order = yield* radixOrder(keys, n);
    return { list, order, same: yield* sameOfKeys(order, keys), unknown: null, keys: { kind: "digits", column: c, ...shaped } };
  }
  // The texts cut from the page-long ones as the sort reaches them, never all held at once.
  const text = textOfColumn(list.store, c);
  const start = identity(n);
  yield;
  const order = yield* mergeOrder(start, text, collate);
  return { list, order, same: yield* sameOf(order, (a, b) => collate(text(a), text(b))), unknown: null, keys: { kind: "texts", column: c } };
}

/**
 * The digit keys of rows FROM..TO's texts of column C, into HELD's keys
 * (grown), when every non-empty text has the shape of MODEL (of the first
 * one when none is given): keys of up to nine digits each, after a first
 * key that puts the empty texts first. Null when a text has another shape.
 */
function* shapeKeys(store: RowStore, c: number, from: number, to: number, model: string | null, held: Uint32Array[] | null): Work<{ model: string; places: number[]; keys: Uint32Array[] } | null> {
  let m = model;
  if (m === null) {
    m = "";
    for (let i = from; i < to && m === ""; i++) m = store.text(c, i);
  }
  const places: number[] = [];
  const marks: number[] = [];
  for (let k = 0; k < m.length; k++) {
    const ch = m.charCodeAt(k);
    if (ch >= 48 && ch <= 57) places.push(k);
    else marks.push(k);
  }
  // Texts of other shapes (as names) are most often met among the first
  // rows: looked for there before a key column is made.
  const model0 = m;
  const sameShape = (t: string) =>
    t === "" || (t.length === model0.length && marks.every((k) => t.charCodeAt(k) === model0.charCodeAt(k)) && places.every((k) => t.charCodeAt(k) >= 48 && t.charCodeAt(k) <= 57));
  for (let i = from; i < Math.min(to, from + 64); i++) if (!sameShape(store.text(c, i))) return null;
  const parts = Math.ceil(places.length / 9);
  const keys = Array.from({ length: parts + 1 }, (_, k) => {
    const out = new Uint32Array(to);
    if (held !== null) out.set(held[k].subarray(0, Math.min(from, held[k].length)));
    return out;
  });
  const len = m.length;
  const markAt = Int32Array.from(marks);
  const markChars = Int32Array.from(marks, (k) => model0.charCodeAt(k));
  const digitAt = Int32Array.from(places);
  const present = keys[0];
  // One row's text at BLOB[s..e): false when its shape differs.
  const read = (blob: string, s: number, e: number, i: number): boolean => {
    if (e === s) return true;
    if (e - s !== len || len === 0) return false;
    for (let k = 0; k < markAt.length; k++) if (blob.charCodeAt(s + markAt[k]) !== markChars[k]) return false;
    present[i] = 1;
    let d = 0;
    for (let part = 1; part <= parts; part++) {
      let v = 0;
      for (const end = Math.min(digitAt.length, d + 9); d < end; d++) {
        const digit = blob.charCodeAt(s + digitAt[d]) - 48;
        if (digit < 0 || digit > 9) return false;
        v = v * 10 + digit;
      }
      keys[part][i] = v;
    }
    return true;
  };
  const chunks: [string, Uint32Array, number, number, number][] = [];
  store.eachText(c, from, to, (blob, ends, first, begin, end) => chunks.push([blob, ends, first, begin, end]));
  const replaced = store.replaced(c);
  for (const [blob, ends, first, begin, end] of chunks) {
    for (let i = begin; i < end; i++) {
      const k = i - first;
      if (!read(blob, k === 0 ? 0 : ends[k - 1], ends[k], i) && !replaced.has(i)) return null;
      if ((i & (STEP - 1)) === 0) yield;
    }
  }
  for (const [i, text] of replaced) if (i >= from && i < to && !read(text, 0, text.length, i)) return null;
  return { model: model0, places, keys };
}

const keysCompare = (keys: readonly Uint32Array[]) => (a: number, b: number) => {
  for (const k of keys) if (k[a] !== k[b]) return k[a] < k[b] ? -1 : 1;
  return 0;
};

const grownArray = <T extends Uint32Array | Uint8Array>(a: T, n: number, make: (n: number) => T): T => {
  const out = make(n);
  out.set(a);
  return out;
};

/**
 * HELD carried on to LIST: the added rows sorted alone and merged in, each
 * found by a search among the rows held. Null when the added texts no
 * longer share the held ones' shape (the order is then made anew).
 */
function* grownOrder(held: ColumnOrder, list: RowList): Work<ColumnOrder | null> {
  const from = held.list.length;
  const n = list.length;
  const store = list.store;
  let keys: OrderKeys;
  let compare: (a: number, b: number) => number;
  let unknown = held.unknown;
  if (held.keys.kind === "sizes") {
    keys = held.keys;
    unknown = grownArray(held.unknown!, n, (m) => new Uint8Array(m));
    for (let i = from; i < n; i++) {
      if (store.size[i] === NOT_EXACT && sizeValue(store, i) === null) unknown[i] = 1;
      if ((i & (STEP - 1)) === 0) yield;
    }
    compare = sizeCompare(store);
  } else if (held.keys.kind === "dates") {
    // An added date of another shape: the collation orders them all.
    if (yield* anyOddDate(store, from, n)) return null;
    keys = held.keys;
    compare = dateCompare(store);
  } else if (held.keys.kind === "digits") {
    const k = held.keys;
    // Added texts of another shape than the held ones (or the first texts of all): made anew.
    const shaped = k.model === "" ? null : yield* shapeKeys(store, k.column, from, n, k.model, k.keys);
    if (shaped === null) return null;
    keys = { ...k, keys: shaped.keys };
    compare = keysCompare(keys.keys);
  } else if (held.keys.kind === "texts") {
    const text = textOfColumn(store, held.keys.column);
    keys = held.keys;
    compare = (a, b) => collate(text(a), text(b));
  } else return null;
  const added = new Uint32Array(n - from);
  for (let i = from; i < n; i++) added[i - from] = i;
  const sorted = yield* mergeOrder(added, (i) => i, (a, b) => compare(a, b) || a - b);
  // Merged: each added row goes after the held rows not above it (they came first).
  const old = held.order;
  const oldSame = held.same;
  const order = new Uint32Array(n);
  const same = new Uint8Array(n);
  let at = 0;
  let o = 0;
  let looks = 0;
  for (let j = 0; j < sorted.length; j++) {
    const x = sorted[j];
    let lo = at;
    let step = 1;
    while (lo + step - 1 < old.length && (looks++, compare(old[lo + step - 1], x) <= 0)) {
      lo += step;
      step *= 2;
    }
    let hi = Math.min(old.length, lo + step - 1);
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      looks++;
      if (compare(old[mid], x) <= 0) lo = mid + 1;
      else hi = mid;
    }
    for (; at < lo; at++, o++) {
      order[o] = old[at];
      same[o] = o === 0 ? 0 : at > 0 && order[o - 1] === old[at - 1] ? oldSame[at] : compare(order[o - 1], old[at]) === 0 ? 1 : 0;
      if ((o & (STEP - 1)) === 0) yield;
    }
    order[o] = x;
    same[o] = o > 0 && compare(order[o - 1], x) === 0 ? 1 : 0;
    o++;
    if (looks >= 512) {
      looks = 0;
      yield;
    }
  }
  for (; at < old.length; at++, o++) {
    order[o] = old[at];
    same[o] = o === 0 ? 0 : at > 0 && order[o - 1] === old[at - 1] ? oldSame[at] : compare(order[o - 1], old[at]) === 0 ? 1 : 0;
    if ((o & (STEP - 1)) === 0) yield;
  }
  return { list, order, same, unknown, keys };
}

/** A walk of a column's order into OUT from place O on; END counts down the places left. */
interface OrderWalk {
  out: Int32Array;
  o: number;
  end: number;
}

/** ORDER's places from W's end down, at least LIMIT of them: each run of equal rows (SAME) in list order, the UNKNOWN left out. */
function walkDown(order: Uint32Array, same: Uint8Array, unknown: Uint8Array | null, w: OrderWalk, limit: number): void {
  const out = w.out;
  let o = w.o;
  let end = w.end;
  const stop = Math.max(0, end - limit);
  while (end > stop) {
    let start = end - 1;
    while (start > 0 && same[start]) start--;
    for (let p = start; p < end; p++) {
      const r = order[p];
      if (unknown === null || unknown[r] === 0) out[o++] = r;
    }
    end = start;
  }
  w.o = o;
  w.end = end;
}

/** ORDER's places as they stand, LIMIT of them from the first not walked, the UNKNOWN left out (END counts down). */
function walkUp(order: Uint32Array, unknown: Uint8Array | null, w: OrderWalk, limit: number): void {
  const out = w.out;
  const n = order.length;
  let o = w.o;
  const from = n - w.end;
  const to = Math.min(n, from + limit);
  for (let p = from; p < to; p++) {
    const r = order[p];
    if (unknown === null || unknown[r] === 0) out[o++] = r;
  }
  w.o = o;
  w.end = n - to;
}

// Ones for every row: the rows shown when every row is.
let ones = new Uint8Array(0);
function* allShown(n: number): Work<Uint8Array> {
  if (ones.length < n) {
    ones = new Uint8Array(Math.max(n, ones.length * 2, 4096)).fill(1);
    yield;
  }
  return ones.subarray(0, n);
}

/**
 * The refs in the sort's order: directories first when the view asks for
 * it (they are a folder's sub-folders, few, and sorted by the comparator),
 * the others by a walk of the column's order keeping the refs held; equal
 * rows keep their list order in both directions, unknown sizes stay last.
 */
export function* sortedRefs(view: ViewRows, refs: Int32Array, sort: Sort, ctx: SortContext, order: ColumnOrder): Work<{ refs: Int32Array; shown: Uint8Array }> {
  const store = view.list.store;
  const flags = store.flags;
  const n = view.list.length;
  // Every row of the list and nothing put first: the column's order itself,
  // ascending, or walked from its end (sizes unknown after the others).
  if (refs.length === n && !ctx.foldersFirst && view.inferred.length === 0) {
    const unknown = order.unknown !== null && order.unknown.indexOf(1) >= 0 ? order.unknown : null;
    if (!sort.descending && unknown === null) return { refs: new Int32Array(order.order.buffer, order.order.byteOffset, n), shown: yield* allShown(n) };
    const out = new Int32Array(n);
    const walk = { out, o: 0, end: n };
    while (walk.end > 0) {
      if (sort.descending) walkDown(order.order, order.same, unknown, walk, STEP);
      else walkUp(order.order, unknown, walk, STEP);
      yield;
    }
    if (unknown !== null)
      for (let p = 0; p < n; p++) {
        if (unknown[order.order[p]]) out[walk.o++] = order.order[p];
        if ((p & (STEP - 1)) === 0) yield;
      }
    return { refs: out, shown: yield* allShown(n) };
  }
  const held = new Uint8Array(n);
  const firsts: number[] = [];
  for (let k = 0; k < refs.length; k++) {
    const ref = refs[k];
    if (ref < 0 || (ctx.foldersFirst && flags[ref] & F.directory)) firsts.push(ref);
    else held[ref] = 1;
    if ((k & (STEP - 1)) === 0) yield;
  }
  const cmp = rowComparator(sort, ctx);
  const place = new Map<number, number>();
  if (firsts.length > 0) for (let k = 0; k < refs.length; k++) if (refs[k] < 0 || flags[refs[k]] & F.directory) place.set(refs[k], k);
  firsts.sort((a, b) => cmp(rowOf(view, a), rowOf(view, b)) || place.get(a)! - place.get(b)!);
  const out = new Int32Array(refs.length);
  let o = 0;
  for (const ref of firsts) out[o++] = ref;
  const { order: all, same, unknown } = order;
  const known = (r: number) => unknown === null || unknown[r] === 0;
  if (!sort.descending) {
    for (let p = 0; p < n; p++) {
      const r = all[p];
      if (held[r] && known(r)) out[o++] = r;
      if ((p & (STEP - 1)) === 0) yield;
    }
  } else {
    // Groups of equal rows from the last, each in list order.
    let end = n;
    let walked = 0;
    while (end > 0) {
      let start = end - 1;
      while (start > 0 && same[start]) start--;
      for (let p = start; p < end; p++) {
        const r = all[p];
        if (held[r] && known(r)) out[o++] = r;
        if ((++walked & (STEP - 1)) === 0) yield;
      }
      end = start;
    }
  }
  if (unknown !== null)
    for (let p = 0; p < n; p++) {
      const r = all[p];
      if (held[r] && !known(r)) out[o++] = r;
      if ((p & (STEP - 1)) === 0) yield;
    }
  // The rows shown: those walked, and those put first.
  for (const ref of firsts) if (ref >= 0) held[ref] = 1;
  return { refs: out, shown: held };
}
