// The recovery footer's rules, free of React: labels, the recovery request,
// when Recover is offered, and how progress reads.
import type { CandidateRow } from "../../../records";
import type { RowList } from "../../../sync/rowStore";

export type RecoveryKind = "recover" | "embedded" | "salvage";
export type RecoveryMode = "original" | "jpeg" | "both";
export type ExistingPolicy = "smart" | "skip" | "rename" | "overwrite" | "ask";

export interface RecoveryRequest {
  kind: RecoveryKind;
  session: number;
  ids: string[];
  destination: string;
  preserve: boolean;
  mode: RecoveryMode;
  policy: ExistingPolicy;
}

export interface Progress {
  request: string;
  processed: number;
  total: number;
}

export const modeLabels: Record<RecoveryMode, string> = { original: "Original", jpeg: "JPEG only", both: "Original + JPEG" };
export const policyLabels: Record<ExistingPolicy, string> = { smart: "Smart skip", skip: "Skip existing", rename: "Keep both", overwrite: "Overwrite", ask: "Ask" };
export const modeOptions: [RecoveryMode, string][] = [
  ["original", "Original files / validate RAW"],
  ["jpeg", "Embedded JPEG only (RAW)"],
  ["both", "Original + embedded JPEG"],
];
export const policyOptions: [ExistingPolicy, string][] = [
  ["smart", "Smart skip"],
  ["skip", "Skip existing files"],
  ["rename", "Keep both (rename)"],
  ["overwrite", "Overwrite after verification"],
  ["ask", "Ask every time"],
];

const RAW_NAME = /\.(nef|nrw|arw|cr2|cr3|dng|raf|orf|rw2|pef|srw)(\.partial)?$/i;

export function journalOnly(row: CandidateRow): boolean {
  const j = row.journal_name as { journal_only?: unknown } | null | undefined;
  return !!j && typeof j === "object" && j.journal_only === true;
}

/** A camera RAW file whose content can be read. */
export function isRawFile(row: CandidateRow): boolean {
  return !row.directory && row.recoverable && !journalOnly(row) && RAW_NAME.test(row.name);
}

/** The checked rows that can be recovered, in the loaded list's order. */
export function checkedRows(rows: RowList, checked: ReadonlySet<string>): CandidateRow[] {
  return rows.indicesOf(checked).filter((i) => rows.store.isRecoverable(i)).map((i) => rows.at(i));
}

/** The sum of the rows' decimal sizes; rows of unknown size add nothing. */
export function checkedBytes(rows: readonly CandidateRow[]): bigint {
  let sum = 0n;
  for (const r of rows) if (/^\d+$/.test(r.size)) sum += BigInt(r.size);
  return sum;
}

export function percent(p: Progress): number {
  return p.total > 0 ? Math.min(100, Math.floor((p.processed * 100) / p.total)) : 0;
}

export interface RecoverGate {
  checked: number;
  checkedRaw: number;
  destination: string;
  destinationError: string;
  pageBusy: boolean;
  previewLoading: boolean;
  inspecting: boolean;
  sameDiskOpen: boolean;
  mode: RecoveryMode;
}

export function recoverEnabled(g: RecoverGate): boolean {
  return (
    g.checked > 0 &&
    g.destination !== "" &&
    g.destinationError === "" &&
    !g.pageBusy &&
    !g.previewLoading &&
    !g.inspecting &&
    !g.sameDiskOpen &&
    !(g.mode === "jpeg" && g.checkedRaw === 0)
  );
}
