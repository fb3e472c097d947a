// What the Results page derives from the row list, carried on from the last
// derivation while the list only grew at its end (a scan or a session open
// publishes its rows so, tick after tick): the new rows are added to the
// tree, the relations, the folder view, the filtered rows and the sorted
// rows, instead of all of them being made anew. Any other change (a replaced
// row, another folder, filter or sort) makes the stage that sees it anew.
import type { CandidateRow } from "../../records";
import { grewFrom, stampList } from "../../sync/lineage";
import { mergeSorted, rowComparator, sortRows, type Sort, type SortContext } from "./filter";
import { FolderViewBuilder, RelationIndex, TreeBuilder, isDecimal, type FolderScope, type FolderTree, type Relations } from "./tree";

type Rows = readonly CandidateRow[];

const same = (a: readonly unknown[], b: readonly unknown[]) => a.length === b.length && a.every((v, i) => Object.is(v, b[i]));

/** A derivation of the whole list, added to while the list grows. */
class ListStage<B extends { add(rows: Rows, from?: number): unknown }, T> {
  private list: Rows | null = null;
  private builder: B;
  private out: T;

  constructor(
    private readonly make: () => B,
    private readonly result: (builder: B) => T,
  ) {
    this.builder = make();
    this.out = result(this.builder);
  }

  update(all: Rows): T {
    if (all === this.list) return this.out;
    if (this.list === null || !grewFrom(this.list, all)) {
      this.builder = this.make();
      this.builder.add(all);
    } else this.builder.add(all, this.list.length);
    this.list = all;
    return (this.out = this.result(this.builder));
  }
}

/** The folder tree. */
export class TreeStage extends ListStage<TreeBuilder, FolderTree> {
  constructor() {
    super(() => new TreeBuilder(), (b) => b.tree());
  }
}

/** The relations between rows. */
export class RelationStage extends ListStage<RelationIndex, Relations> {
  constructor() {
    super(() => new RelationIndex(), (b) => b.relations());
  }
}

/** The sum of the loaded rows' decimal sizes and whether a size is unknown, added to while the list grows. */
export class SizeStage {
  private list: Rows | null = null;
  private out = { bytes: 0n, unknown: false };

  update(all: Rows): { bytes: bigint; unknown: boolean } {
    if (all === this.list) return this.out;
    let from = 0;
    let { bytes, unknown } = this.out;
    if (this.list === null || !grewFrom(this.list, all)) {
      bytes = 0n;
      unknown = false;
    } else from = this.list.length;
    // Summed as numbers while they stay exact, then added once.
    let small = 0;
    for (let i = from; i < all.length; i++) {
      const size = all[i].size;
      if (!isDecimal(size)) unknown = true;
      else if (size.length <= 15) {
        small += Number(size);
        if (small > 2 ** 52) {
          bytes += BigInt(small);
          small = 0;
        }
      } else bytes += BigInt(size);
    }
    bytes += BigInt(small);
    this.list = all;
    return (this.out = { bytes, unknown });
  }
}

/**
 * The folder view, then the rows that pass the filter and the search, then
 * their sort: each carried on while its input only grew.
 */
export class ViewStage {
  private readonly stream = {};
  private epoch = 0;
  private list: Rows | null = null;
  private builder: FolderViewBuilder | null = null;
  private out: CandidateRow[] = [];

  /** The rows of the scope, stamped so that the next stage sees whether they only grew. */
  update(all: Rows, scope: FolderScope): CandidateRow[] {
    if (all === this.list && this.builder?.scope === scope) return this.out;
    let from = 0;
    if (this.builder === null || this.builder.scope !== scope || this.list === null || !grewFrom(this.list, all)) {
      this.builder = new FolderViewBuilder(scope);
      this.epoch += 1;
    } else from = this.list.length;
    const { rows, grew } = this.builder.add(all, from).view(all);
    if (!grew) this.epoch += 1;
    this.list = all;
    // No folder: the view is the list and carries the list's own stamp.
    if (rows !== all) stampList(rows, this.stream, this.epoch);
    return (this.out = rows);
  }
}

export class FilterStage {
  private readonly stream = {};
  private epoch = 0;
  private view: Rows | null = null;
  private deps: readonly unknown[] = [];
  private out: CandidateRow[] = [];

  /** The rows of VIEW that PASS; DEPS are what PASS was made from. */
  update(view: Rows, deps: readonly unknown[], pass: () => ((row: CandidateRow) => boolean) | null): CandidateRow[] {
    if (view === this.view && same(deps, this.deps)) return this.out;
    const test = pass();
    const grew = this.view !== null && same(deps, this.deps) && grewFrom(this.view, view);
    let out: CandidateRow[];
    if (test === null) out = view as CandidateRow[];
    else if (grew) {
      out = this.out.slice();
      for (let i = this.view!.length; i < view.length; i++) if (test(view[i])) out.push(view[i]);
    } else out = view.filter(test);
    if (!grew) this.epoch += 1;
    this.view = view;
    this.deps = deps;
    if (out !== view) stampList(out, this.stream, this.epoch);
    return (this.out = out);
  }
}

export class SortStage {
  private rows: Rows | null = null;
  private deps: readonly unknown[] = [];
  private out: CandidateRow[] = [];

  /** ROWS in the order of SORT; DEPS are what CTX was made from. */
  update(rows: Rows, sort: Sort, ctx: SortContext, deps: readonly unknown[]): CandidateRow[] {
    const key = [sort, ...deps];
    if (rows === this.rows && same(key, this.deps)) return this.out;
    if (this.rows !== null && same(key, this.deps) && grewFrom(this.rows, rows)) {
      // The rows added come after every row sorted: their own sort, merged in.
      const added = sortRows(rows.slice(this.rows.length), sort, ctx);
      this.out = mergeSorted(this.out, added, rowComparator(sort, ctx));
    } else this.out = sortRows(rows, sort, ctx);
    this.rows = rows;
    this.deps = key;
    return this.out;
  }
}
