// Row lists for the tests, made as the program's are: rows sent as JSON and
// read into a row store. The page's own derivation answers what passes a
// filter and how a sort orders.
import type { CandidateRow } from "../../src/records";
import { deriveNow, type DeriveInput, type Derived } from "../../src/pages/results/derive";
import { defaultFilter, defaultSort, type ResultFilter, type Sort, type SortContext } from "../../src/pages/results/filter";
import { rowOf, rowStoreOf, type FolderScope } from "../../src/pages/results/tree";
import type { RowList } from "../../src/sync/rowStore";

export const listOf = (rows: readonly CandidateRow[]): RowList => rowStoreOf(rows).list();

export const ctxOf = (foldersFirst = false, translateStatus = (s: string) => s): SortContext => ({ foldersFirst, statusCollator: new Intl.Collator("en"), translateStatus });

export function derived(list: RowList, over: { scope?: FolderScope; filter?: ResultFilter; search?: string; rawStates?: ReadonlyMap<string, string>; sort?: Sort; ctx?: SortContext } = {}): Derived {
  const input: DeriveInput = {
    all: list,
    scope: over.scope ?? { key: null, subfolders: false },
    filter: { filter: over.filter ?? defaultFilter(), search: over.search ?? "", rawStates: over.rawStates ?? new Map() },
    sort: over.sort ?? defaultSort(),
    ctx: over.ctx ?? ctxOf(),
    lang: "en",
    page: null,
    extensions: false,
  };
  return deriveNow(input);
}

/** The ids of the derivation's rows, in its order. */
export const idsOf = (d: Derived): string[] => Array.from(d.sorted, (ref) => rowOf(d.view, ref).id);

/** Whether each row passes the filter (and the search, and the RAW states). */
export function passes(rows: readonly CandidateRow[], filter: ResultFilter, rawStates: ReadonlyMap<string, string> = new Map(), search = ""): boolean[] {
  const kept = new Set(idsOf(derived(listOf(rows), { filter, rawStates, search, sort: { column: "name", descending: false } })));
  return rows.map((r) => kept.has(r.id));
}

/** The rows' ids in the order of SORT. */
export const sortIds = (rows: readonly CandidateRow[], sort: Sort, ctx = ctxOf()) => idsOf(derived(listOf(rows), { sort, ctx }));
