// What the Results page derives from the row list: the folder tree, the
// relations, the loaded size, the folder view, the rows that pass the
// filter and the search, and their sort. Each is made by work that gives
// way (slices.ts), kept, and carried on while the list only grows at its
// end. A runner does the work in tasks of a few milliseconds between which
// the page answers input, and says when a derivation is complete; until
// then the page shows the last complete one.
import { F, NOT_EXACT, type RowList } from "../../sync/rowStore";
import { columnOrder, filterOf, sortedRefs, type ColumnOrder, type FilterInputs, type OrderKey, type Sort, type SortContext } from "./filter";
import { PAGE_ROWS } from "./geometry";
import { Memo, STEP, type Work } from "./slices";
import { folderViewOf, relationsOf, sizeValue, treeOf, type FolderScope, type FolderTree, type FolderViewState, type RelationState, type Relations, type TreeState, type ViewRows } from "./tree";

export interface DeriveInput {
  all: RowList;
  scope: FolderScope;
  filter: FilterInputs;
  sort: Sort;
  ctx: SortContext;
  /** The interface language: status labels and their collation. */
  lang: string;
  /** The list page whose column texts are measured, or null (the grid). */
  page: number | null;
  /** Whether the extensions of the folder view are wanted (the filter form is open). */
  extensions: boolean;
}

/** The texts a page's columns must fit: its states, its extensions (and the longest), whether a size is unknown. */
export interface PageTexts {
  statuses: string[];
  extensions: string[];
  longestExt: string;
  unknownSize: boolean;
}

export interface Derived {
  input: DeriveInput;
  tree: FolderTree;
  relations: Relations;
  sizes: { bytes: bigint; unknown: boolean };
  /** The folder view before filtering. */
  view: ViewRows;
  /** Its refs that pass, in the sort's order. */
  sorted: Int32Array;
  /** Per row of the store, whether it is among the sorted refs. */
  shown: Uint8Array;
  pageTexts: PageTexts | null;
  extensions: string[] | null;
}

type Sizes = { list: RowList; bytes: bigint; unknown: boolean };

function* sizesOf(list: RowList, held: Sizes | null): Work<Sizes> {
  const store = list.store;
  const grew = held !== null && list.grewFrom(held.list);
  let bytes = grew ? held.bytes : 0n;
  let unknown = grew ? held.unknown : false;
  // Summed as numbers while they stay exact, then added once.
  let small = 0;
  for (let i = grew ? held.list.length : 0; i < list.length; i++) {
    const v = store.size[i];
    if (v !== NOT_EXACT) {
      small += v;
      if (small > 2 ** 52) {
        bytes += BigInt(small);
        small = 0;
      }
    } else {
      const exact = sizeValue(store, i);
      if (exact === null) unknown = true;
      else bytes += BigInt(exact);
    }
    if ((i & (STEP - 1)) === 0) yield;
  }
  return { list, bytes: bytes + BigInt(small), unknown };
}

function* pageTextsOf(view: ViewRows, refs: Int32Array): Work<PageTexts> {
  const store = view.list.store;
  // The states and extensions met, marked by text id.
  const met = new Uint8Array(store.texts.texts.length);
  const STATUS = 1;
  const EXT = 2;
  const statuses = new Set<string>();
  let unknownSize = false;
  const flags = store.flags;
  for (let k = 0; k < refs.length; k++) {
    const ref = refs[k];
    if (ref < 0) {
      statuses.add(view.inferred.statusText(-ref - 1));
      continue;
    }
    met[store.status[ref]] |= STATUS;
    if (flags[ref] & F.directory) continue;
    met[store.ext[ref]] |= EXT;
    if (!unknownSize && store.size[ref] === NOT_EXACT && sizeValue(store, ref) === null) unknownSize = true;
    if ((k & (STEP - 1)) === 0) yield;
  }
  const extensions: string[] = [];
  met.forEach((m, id) => {
    if (m & STATUS) statuses.add(store.texts.text(id));
    if (m & EXT) extensions.push(store.texts.text(id));
  });
  const longestExt = extensions.reduce((a, t) => (t.length > a.length ? t : a), "");
  return { statuses: [...statuses], extensions, longestExt, unknownSize };
}

function* extensionsOf(view: ViewRows): Work<string[]> {
  const store = view.list.store;
  const exts = new Set<number>();
  const refs = view.refs;
  for (let k = 0; k < refs.length; k++) {
    const ref = refs[k];
    if (ref >= 0 && !(store.flags[ref] & F.directory)) exts.add(store.ext[ref]);
    if ((k & (STEP - 1)) === 0) yield;
  }
  return [...exts].map((e) => store.texts.text(e));
}

const sameFilter = (a: FilterInputs, b: FilterInputs) => a.filter === b.filter && a.search === b.search && a.rawStates === b.rawStates;
const sameSort = (a: DeriveInput, b: DeriveInput) => a.sort === b.sort && a.ctx.foldersFirst === b.ctx.foldersFirst && a.lang === b.lang;

/** Whether two inputs ask for the same derivation. */
export function sameInput(a: DeriveInput, b: DeriveInput): boolean {
  return a.all === b.all && a.scope === b.scope && sameFilter(a.filter, b.filter) && sameSort(a, b) && a.page === b.page && a.extensions === b.extensions;
}

/** Whether B asks only for more rows than A. */
export function onlyGrew(a: DeriveInput, b: DeriveInput): boolean {
  return b.all.grewFrom(a.all) && a.scope === b.scope && sameFilter(a.filter, b.filter) && sameSort(a, b) && a.extensions === b.extensions;
}

/** The derivations of one page, each kept for its last inputs. */
export class Derivations {
  private readonly tree = new Memo<RowList, TreeState>(
    (a, b) => a === b,
    (a, b) => b.grewFrom(a),
  );
  private readonly relations = new Memo<RowList, RelationState>(
    (a, b) => a === b,
    (a, b) => b.grewFrom(a),
  );
  private readonly sizes = new Memo<RowList, Sizes>(
    (a, b) => a === b,
    (a, b) => b.grewFrom(a),
  );
  private readonly views = new Memo<{ list: RowList; scope: FolderScope }, FolderViewState>(
    (a, b) => a.list === b.list && a.scope === b.scope,
    (a, b) => a.scope === b.scope && b.list.grewFrom(a.list),
  );
  private readonly filtered = new Memo<{ view: FolderViewState; filter: FilterInputs }, { view: ViewRows; refs: Int32Array }>((a, b) => a.view === b.view && sameFilter(a.filter, b.filter));
  private readonly orders = new Map<string, Memo<OrderKey, ColumnOrder>>();
  private readonly sorted = new Memo<{ refs: Int32Array; order: ColumnOrder; sort: Sort; foldersFirst: boolean }, { refs: Int32Array; shown: Uint8Array }>(
    (a, b) => a.refs === b.refs && a.order === b.order && a.sort === b.sort && a.foldersFirst === b.foldersFirst,
  );
  private readonly pages = new Memo<{ refs: Int32Array; start: number; end: number }, PageTexts>((a, b) => a.refs === b.refs && a.start === b.start && a.end === b.end);
  private readonly extensions = new Memo<ViewRows, string[]>((a, b) => a === b);

  private order(column: string): Memo<OrderKey, ColumnOrder> {
    let m = this.orders.get(column);
    if (!m) {
      m = new Memo<OrderKey, ColumnOrder>(
        (a, b) => a.list === b.list && a.lang === b.lang,
        (a, b) => a.lang === b.lang && b.list.grewFrom(a.list),
      );
      this.orders.set(column, m);
    }
    return m;
  }

  private *columnOrderOf(key: OrderKey, ctx: SortContext): Work<ColumnOrder> {
    const memo = this.order(key.column === "status" ? `status|${key.lang}` : key.column);
    const byName = () => this.columnOrderOf({ ...key, column: "name" }, ctx);
    return yield* memo.get(key, (held) => columnOrder(key, ctx, held && held.key.lang === key.lang ? held.value : null, byName));
  }

  /** The whole derivation of INPUT. */
  *derive(input: DeriveInput): Work<Derived> {
    const list = input.all;
    const tree = (yield* this.tree.get(list, (held) => treeOf(list, held?.value ?? null))).tree;
    const relations = (yield* this.relations.get(list, (held) => relationsOf(list, held?.value ?? null))).relations;
    const sizes = yield* this.sizes.get(list, (held) => sizesOf(list, held?.value ?? null));
    const viewKey = { list, scope: input.scope };
    const view = yield* this.views.get(viewKey, (held) => folderViewOf(list, input.scope, held?.value ?? null));
    const filtered = yield* this.filtered.get({ view, filter: input.filter }, function* (held) {
      // Carried on when the view is the one filtered last, with the same inputs, and refs added.
      const grew = held !== null && view.base !== null && held.value.view === view.base && sameFilter(held.key.filter, input.filter);
      return { view: view.view, refs: yield* filterOf(view.view, grew, input.filter, held?.value ?? null) };
    });
    const order = yield* this.columnOrderOf({ list, column: input.sort.column, lang: input.lang }, input.ctx);
    const sorted = yield* this.sorted.get({ refs: filtered.refs, order, sort: input.sort, foldersFirst: input.ctx.foldersFirst }, () => sortedRefs(view.view, filtered.refs, input.sort, input.ctx, order));
    const start = (input.page ?? 0) * PAGE_ROWS;
    const end = Math.min(sorted.refs.length, start + PAGE_ROWS);
    const pageTexts = input.page === null ? null : yield* this.pages.get({ refs: sorted.refs, start, end }, () => pageTextsOf(view.view, sorted.refs.subarray(start, end)));
    const extensions = input.extensions ? yield* this.extensions.get(view.view, () => extensionsOf(view.view)) : null;
    return { input, tree, relations, sizes, view: view.view, sorted: sorted.refs, shown: sorted.shown, pageTexts, extensions };
  }
}

/** How the runner gets its next task: at once after the current one, behind the page's input. */
export interface Tasks {
  post(run: () => void): void;
}

const nextTask = (): Tasks => {
  const channel = new MessageChannel();
  let queued: (() => void) | null = null;
  channel.port1.onmessage = () => {
    const run = queued;
    queued = null;
    run?.();
  };
  return {
    post(run) {
      queued = run;
      channel.port2.postMessage(null);
    },
  };
};

/** Longest time a task of derivation work runs, in ms (the check comes every few thousand rows). */
export const SLICE_MS = 6;

/**
 * Runs the page's derivations: asked for one, it works on it right away
 * for one slice, and goes on in tasks of its own until it is complete.
 * A derivation asked for while another runs replaces it, unless it only
 * adds rows: then the running one is completed first and shown.
 */
export class Deriver {
  private readonly derivations = new Derivations();
  private job: { input: DeriveInput; work: Work<Derived> } | null = null;
  private next: DeriveInput | null = null;
  private latest: Derived | null = null;
  private posted = false;
  private stopped = false;

  constructor(
    /** Told when a derivation completed outside a request. */
    private readonly completed: () => void,
    private readonly tasks: Tasks = nextTask(),
    private readonly now: () => number = () => performance.now(),
  ) {}

  /** The last complete derivation, and whether the one of INPUT is still under way. */
  request(input: DeriveInput): { derived: Derived | null; busy: boolean } {
    if (this.latest !== null && sameInput(this.latest.input, input)) {
      // Asked again for what is shown: the work for other inputs is no longer wanted.
      this.job = null;
      this.next = null;
      return { derived: this.latest, busy: false };
    }
    if (this.job !== null && sameInput(this.job.input, input)) this.next = null;
    else if (this.job !== null && onlyGrew(this.job.input, input)) this.next = input;
    else {
      this.next = null;
      this.start(input);
      this.step();
    }
    return { derived: this.latest, busy: this.job !== null || this.next !== null };
  }

  /** Holds the work (the page is gone, or not yet drawn again). */
  stop(): void {
    this.stopped = true;
  }

  /** Goes on with the work held. */
  resume(): void {
    this.stopped = false;
    if (this.job !== null) this.post();
  }

  private start(input: DeriveInput): void {
    this.job = { input, work: this.derivations.derive(input) };
  }

  /** One slice of the running job; true when the latest derivation changed. */
  private step(): boolean {
    const job = this.job;
    if (job === null || this.stopped) return false;
    const deadline = this.now() + SLICE_MS;
    for (;;) {
      const s = job.work.next();
      if (s.done) {
        this.latest = s.value;
        this.job = null;
        if (this.next !== null) {
          this.start(this.next);
          this.next = null;
          this.post();
        }
        return true;
      }
      if (this.now() >= deadline) {
        this.post();
        return false;
      }
    }
  }

  private post(): void {
    if (this.posted || this.stopped) return;
    this.posted = true;
    this.tasks.post(() => {
      this.posted = false;
      if (this.step()) this.completed();
    });
  }
}

/** A derivation run to its end at once (tests, benchmarks). */
export function deriveNow(input: DeriveInput, derivations = new Derivations()): Derived {
  const work = derivations.derive(input);
  for (;;) {
    const s = work.next();
    if (s.done) return s.value;
  }
}
