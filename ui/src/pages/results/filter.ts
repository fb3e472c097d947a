// The result filter, the search and the stable sort over the folder view.
import type { CandidateRow } from "../../records";
import { displayPath } from "../../i18n/translate";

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

export function isRawFile(row: CandidateRow): boolean {
  if (row.directory || !row.recoverable) return false;
  const journal = row.journal_name as { journal_only?: unknown } | null | undefined;
  if (journal && typeof journal === "object" && journal.journal_only === true) return false;
  return /\.(nef|nrw|arw|cr2|cr3|dng|raf|orf|rw2|pef|srw)(\.partial)?$/i.test(row.name);
}

/** A decimal text as an exact integer: a number while it stays below 2^53, else a bigint. */
export function exactInteger(text: string): number | bigint {
  return text.length <= 15 ? Number(text) : BigInt(text);
}

const SIZE_VALUE = /^([0-9]{1,20})(?:[.,]([0-9]{1,15}))?$/;
const DECIMAL = /^[0-9]+$/;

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

function localDay(value: unknown): string | null {
  if (typeof value !== "string" || value === "") return null;
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return null;
  const y = d.getFullYear();
  if (y < 0 || y > 9999) return null;
  return `${String(y).padStart(4, "0")}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

/** The filter as a predicate; raw states are the page's validation results. */
export function filterPredicate(f: ResultFilter, rawStates: ReadonlyMap<string, string> = new Map()): (row: CandidateRow) => boolean {
  const exts = f.extensions.length ? new Set(f.extensions) : null;
  const statuses = f.statuses.length ? new Set(f.statuses) : null;
  const wantsRaw = statuses !== null && f.statuses.some((s) => RAW_STATES.has(s));
  const size = ruleActive(f.size) ? sizeBounds(f.size, f.unit) : null;
  const sizeOn = ruleActive(f.size);
  const modOn = ruleActive(f.modified);
  const takenOn = ruleActive(f.taken);
  const ten = size ? 10n ** BigInt(size.k) : 1n;
  return (row) => {
    if (exts && (row.directory || !exts.has(extensionOf(row)))) return false;
    if (statuses && !statuses.has(row.status)) {
      if (!(wantsRaw && isRawFile(row) && statuses.has(rawStates.get(row.id) ?? "RAW Unverified"))) return false;
    }
    if (sizeOn) {
      if (!size || row.directory || !DECIMAL.test(row.size)) return false;
      if (!compareAs(f.size.operator, BigInt(row.size) * ten, size.first, size.last)) return false;
    }
    if (modOn) {
      const day = localDay(row.modified);
      if (day === null || !compareAs(f.modified.operator, day, f.modified.first, f.modified.last)) return false;
    }
    if (takenOn) {
      if (row.directory || row.kind !== "Photos") return false;
      const photo = row.photo as { date_taken?: unknown } | null | undefined;
      const day = takenDay(photo?.date_taken);
      if (day === null || !compareAs(f.taken.operator, day, f.taken.first, f.taken.last)) return false;
    }
    return true;
  };
}

export function searchPredicate(search: string): ((row: CandidateRow) => boolean) | null {
  if (search === "") return null;
  const needle = search.toLowerCase();
  return (row) => {
    const j = row.journal_name as { name?: unknown; historical_path?: unknown } | null | undefined;
    const part = (v: unknown) => (typeof v === "string" ? v : "");
    const hay = [row.name, row.path, row.kind, part(j?.name), part(j?.historical_path)].join(" ").toLowerCase();
    return hay.includes(needle) || displayPath(row.path).toLowerCase().includes(needle);
  };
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
 * One rank per key, equal keys (by COMPARE) sharing one: the keys are made
 * distinct first, so a column of few values is compared a few times only.
 */
function ranks<K>(keys: readonly K[], compare: (a: K, b: K) => number): { of: Float64Array; count: number } {
  const n = keys.length;
  const ids = new Map<K, number>();
  const distinct: K[] = [];
  const idOf = new Uint32Array(n);
  for (let i = 0; i < n; i++) {
    const k = keys[i];
    let id = ids.get(k);
    if (id === undefined) {
      id = distinct.length;
      ids.set(k, id);
      distinct.push(k);
    }
    idOf[i] = id;
  }
  const order = Array.from(distinct.keys()).sort((a, b) => compare(distinct[a], distinct[b]));
  const rankOfId = new Float64Array(distinct.length);
  let rank = 0;
  for (let k = 0; k < order.length; k++) {
    if (k > 0 && compare(distinct[order[k - 1]], distinct[order[k]]) !== 0) rank++;
    rankOfId[order[k]] = rank;
  }
  const of = new Float64Array(n);
  for (let i = 0; i < n; i++) of[i] = rankOfId[idOf[i]];
  return { of, count: order.length === 0 ? 0 : rank + 1 };
}

/** Whether the texts hold few distinct values: a look at up to 1024 of them, evenly spread. */
function fewDistinct(texts: readonly string[]): boolean {
  const step = Math.max(1, Math.floor(texts.length / 1024));
  const seen = new Set<string>();
  let looked = 0;
  for (let i = 0; i < texts.length; i += step, looked++) seen.add(texts[i]);
  return seen.size * 4 <= looked;
}

/** A stable sort of the filtered rows. */
export function sortRows(rows: readonly CandidateRow[], sort: Sort, ctx: SortContext): CandidateRow[] {
  const n = rows.length;
  if (n < 2) return rows.slice();
  const dir = sort.descending ? -1 : 1;
  if (sort.column === "name" || sort.column === "modified") {
    const key = sort.column;
    const texts = rows.map((r) => textOf(r, key));
    if (fewDistinct(texts)) return sortByRank(rows, ranks(texts, (a, b) => defaultCollator.compare(a, b)), sort.descending, ctx.foldersFirst);
    return sortByComparator(rows, ctx.foldersFirst, (a, b) => (texts[a] === texts[b] ? 0 : dir * defaultCollator.compare(texts[a], texts[b])));
  }
  if (sort.column === "size") {
    const sizes = rows.map(sizeOf);
    return sortByComparator(rows, ctx.foldersFirst, (a, b) => {
      const x = sizes[a];
      const y = sizes[b];
      if (x === null || y === null) return x === null ? (y === null ? 0 : 1) : -1;
      // number and bigint compare exactly with < and >
      return x < y ? -dir : x > y ? dir : 0;
    });
  }
  const label = statusLabels(ctx);
  const texts = rows.map((r) => label(r.status));
  return sortByComparator(rows, ctx.foldersFirst, (a, b) => dir * ((texts[a] === texts[b] ? 0 : ctx.statusCollator.compare(texts[a], texts[b])) || defaultCollator.compare(rows[a].name, rows[b].name)));
}

function sortByComparator(rows: readonly CandidateRow[], foldersFirst: boolean, cmp: (a: number, b: number) => number): CandidateRow[] {
  const index = Array.from(rows.keys()).sort((a, b) => {
    if (foldersFirst && rows[a].directory !== rows[b].directory) return rows[a].directory ? -1 : 1;
    return cmp(a, b) || a - b;
  });
  return index.map((i) => rows[i]);
}

/** Rows in the order of their ranks (turned round when descending), equal ranks in list order. */
function sortByRank(rows: readonly CandidateRow[], rank: { of: Float64Array; count: number }, descending: boolean, foldersFirst: boolean): CandidateRow[] {
  const n = rows.length;
  const place = rank.of;
  let places = rank.count;
  if (descending) for (let i = 0; i < n; i++) place[i] = places - 1 - place[i];
  if (foldersFirst) {
    for (let i = 0; i < n; i++) if (!rows[i].directory) place[i] += places;
    places *= 2;
  }
  // Place and index in one exact number (places < n): a numeric sort of plain numbers.
  const keyed = new Float64Array(n);
  for (let i = 0; i < n; i++) keyed[i] = place[i] * n + i;
  keyed.sort();
  const out = new Array<CandidateRow>(n);
  for (let i = 0; i < n; i++) out[i] = rows[keyed[i] % n];
  return out;
}

/**
 * SORTED (the sort of a list) with the sort of ADDED, rows that come after
 * all of that list, merged in: what sorting the longer list would give.
 */
export function mergeSorted(sorted: readonly CandidateRow[], added: readonly CandidateRow[], cmp: (a: CandidateRow, b: CandidateRow) => number): CandidateRow[] {
  const out = new Array<CandidateRow>(sorted.length + added.length);
  let o = 0;
  let at = 0;
  const n = sorted.length;
  for (const row of added) {
    // The first of the sorted rows after ROW (equal ones stay before it),
    // found by strides doubling from where the last one went in, then
    // halving: the rows added are few and spread over the sorted ones.
    let lo = at;
    let step = 1;
    while (lo + step - 1 < n && cmp(sorted[lo + step - 1], row) <= 0) {
      lo += step;
      step *= 2;
    }
    let hi = Math.min(n, lo + step - 1);
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (cmp(sorted[mid], row) <= 0) lo = mid + 1;
      else hi = mid;
    }
    while (at < lo) out[o++] = sorted[at++];
    out[o++] = row;
  }
  while (at < n) out[o++] = sorted[at++];
  return out;
}
