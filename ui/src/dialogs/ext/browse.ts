// What the observation browser shows of an accepted review: the filtered,
// sorted page of observations and the diagnostics, without rendering.
import type { ExtObservation, ExtObservationOrigin, ExtObservationState, ExtReviewModel } from "./accept";
import { valueText } from "./values";

export const PAGE_SIZE = 100;
export const FIRST_DIAGNOSTICS = 16;
export const MORE_DIAGNOSTICS = 256;

export type ExtSort = "discovery" | "name" | "inode" | "historicalSize" | "currentSize";

export interface ExtFilter {
  search: string;
  origin: "all" | ExtObservationOrigin;
  state: "all" | ExtObservationState;
  inode: number | null;
  sort: ExtSort;
}

export const freshFilter: ExtFilter = { search: "", origin: "all", state: "all", inode: null, sort: "discovery" };

/** The filter "Browse this inode" sets. */
export function inodeFilter(inode: number): ExtFilter {
  return { ...freshFilter, inode };
}

const NO_INODE = 4_294_967_296;

function passes(o: ExtObservation, f: ExtFilter, needle: string): boolean {
  const r = o.row;
  if (f.origin !== "all" && r.origin !== f.origin) return false;
  if (f.state !== "all" && o.state !== f.state) return false;
  if (f.inode !== null && r.inode !== f.inode) return false;
  if (needle === "") return true;
  return [r.name_display, r.path_display, r.inode, r.sequence, r.current_generation, r.historical_generation].some(
    (v) => v !== null && String(v).toLowerCase().includes(needle),
  );
}

function bySize(key: "historical_logical_bytes" | "current_logical_bytes") {
  return (a: ExtObservation, b: ExtObservation) => {
    const x = a.row[key];
    const y = b.row[key];
    if (x === null || y === null) return x === y ? 0 : x === null ? 1 : -1;
    // Accepted sizes are decimal texts without leading zeros: the longer is
    // the larger, and texts of one length compare digit by digit.
    return x.length - y.length || (x < y ? -1 : x > y ? 1 : 0);
  };
}

/** The observations the filter passes, in its order (ties keep row order). */
export function matching(model: ExtReviewModel, f: ExtFilter, compare: (a: string, b: string) => number): ExtObservation[] {
  const needle = f.search.trim().toLowerCase();
  const rows = model.observations.filter((o) => passes(o, f, needle));
  const order: Record<ExtSort, ((a: ExtObservation, b: ExtObservation) => number) | null> = {
    discovery: null,
    name: (a, b) => compare(a.row.name_display ?? "", b.row.name_display ?? ""),
    inode: (a, b) => (a.row.inode ?? NO_INODE) - (b.row.inode ?? NO_INODE),
    historicalSize: bySize("historical_logical_bytes"),
    currentSize: bySize("current_logical_bytes"),
  };
  const sort = order[f.sort];
  return sort ? rows.sort(sort) : rows;
}

export function pageCount(count: number): number {
  return Math.max(1, Math.ceil(count / PAGE_SIZE));
}

export function clampPage(page: number, count: number): number {
  return Math.min(Math.max(0, page), pageCount(count) - 1);
}

export function pageOf<T>(rows: readonly T[], page: number): T[] {
  const p = clampPage(page, rows.length);
  return rows.slice(p * PAGE_SIZE, (p + 1) * PAGE_SIZE);
}

type Json = Record<string, unknown>;
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const obj = (v: unknown): Json => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Json) : {});
const text = (v: unknown) => (v === null || v === undefined ? "—" : String(v));

export interface Diagnostics {
  messages: string[];
  conflicts: string[];
  /** The header count: every message and every owner conflict. */
  total: number;
}

/**
 * The coverage messages in their order, and one line per owner conflict;
 * `tr` gives the interface texts of the fixed words.
 */
export function diagnostics(model: ExtReviewModel, tr: (english: string) => string): Diagnostics {
  const r = model.report;
  const journal = obj(r.journal);
  const transactions = obj(journal.transactions);
  const versions = obj(transactions.versions);
  const messages: string[] = [
    ...list(r.limitations).map(String),
    ...list(obj(r.superblock).unsupported).map(String),
    ...list(obj(r.owner_census).blockers).map(String),
    ...list(obj(r.directory).skipped).map((s) => `${text(obj(s).path_display)}: ${text(obj(s).reason)}`),
  ];
  if (typeof journal.reason === "string") messages.push(journal.reason);
  if (typeof transactions.reason === "string") messages.push(transactions.reason);
  for (const t of [...list(transactions.rejected), ...list(versions.issues)]) messages.push(`${tr("Journal sequence")} ${text(obj(t).sequence)}: ${text(obj(t).reason)}`);
  const conflicts = list(obj(r.owner_census).conflicts).map((c) => {
    const x = obj(c);
    return `${tr("Owner conflict")}: ${text(x.first_inode)} (${text(x.first_role)}) / ${text(x.second_inode)} (${text(x.second_role)}) · ${tr("Image offset")}: ${text(x.source_offset)} · ${text(x.length)} B`;
  });
  return { messages, conflicts, total: messages.length + conflicts.length };
}

/**
 * The coverage grid: what the document read of the volume, its census, its
 * directory walk and its journal, as label and value; `tr` gives the
 * interface texts. A part the document does not hold shows a dash.
 */
export function coverage(model: ExtReviewModel, tr: (english: string) => string): [string, string][] {
  const r = model.report;
  const sb = obj(r.superblock);
  const census = r.owner_census === null || r.owner_census === undefined ? null : obj(r.owner_census);
  const directory = r.directory === null || r.directory === undefined ? null : obj(r.directory);
  const journal = r.journal === null || r.journal === undefined ? null : obj(r.journal);
  const transactions = journal === null || journal.transactions === null || journal.transactions === undefined ? null : obj(journal.transactions);
  const yesNo = (v: unknown) => (v === true ? tr("Yes") : v === false ? tr("No") : "—");
  const scope = (complete: unknown) => tr(complete === true ? "Complete within scope" : "Incomplete");
  const count = (v: unknown) => (census === null ? "—" : text(v));
  const length = (v: unknown) => (transactions === null ? "—" : String(list(v).length));
  return [
    [tr("Volume UUID"), text(sb.uuid_hex)],
    [tr("Superblock checksum"), valueText(sb.checksum)],
    [tr("Clean filesystem"), yesNo(sb.clean)],
    [tr("Validated groups"), `${text(r.validated_groups)} / ${text(sb.groups)}`],
    [tr("Owner census"), census === null ? "—" : scope(census.census_complete)],
    [tr("Current allocated inodes"), count(census?.allocated_inodes_observed)],
    [tr("Current allocated blocks"), count(census?.allocated_blocks_observed)],
    [tr("Unknown allocation groups"), count(census?.allocation_unknown_groups)],
    [tr("Unclaimed allocated blocks"), count(census?.unclaimed_allocated_blocks)],
    [tr("Claims on free blocks"), count(census?.claimed_free_blocks)],
    [tr("Directory traversal"), directory === null ? "—" : scope(directory.live_tree_complete)],
    [tr("Journal status"), journal === null ? "—" : valueText(journal.status)],
    [tr("Journal blocks examined"), transactions === null ? "—" : text(transactions.scanned_blocks)],
    [tr("Admitted transactions"), length(transactions?.transactions)],
    [tr("Rejected transactions"), length(transactions?.rejected)],
  ];
}

/** The shown part of each group under `limit`, and whether either group holds more. */
export function limitDiagnostics(d: Diagnostics, limit: number) {
  return { messages: d.messages.slice(0, limit), conflicts: d.conflicts.slice(0, limit), more: d.messages.length > limit || d.conflicts.length > limit };
}
