// Acceptance of an EXT evidence document: every row must follow from the
// lists it points into, and every gate of the document must stay closed,
// before one observation of it is shown. Plain functions, no rendering.
import { isObject } from "../../decode";

export const INVALID_EXT_REPORT = "Invalid EXT metadata report";

export class ExtReportError extends Error {
  constructor() {
    super(INVALID_EXT_REPORT);
  }
}

function must(ok: boolean): void {
  if (!ok) throw new ExtReportError();
}

type Json = Record<string, unknown>;
const U32_MAX = 4_294_967_295;
const U64_MAX = (1n << 64n) - 1n;
export const MAX_ROWS = 16_384;

const isU32 = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= U32_MAX;
// Only a text of 20 digits can pass 2^64 - 1.
const isU64Text = (v: unknown): v is string => typeof v === "string" && /^(0|[1-9][0-9]{0,19})$/.test(v) && (v.length < 20 || BigInt(v) <= U64_MAX);
const nullOr = (v: unknown, test: (v: unknown) => boolean) => v === null || test(v);
const absentOrNull = (v: unknown) => v === undefined || v === null;
const present = (v: unknown): v is Json => isObject(v);
const listOf = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

/** A partition index text: 1 to 4,294,967,295 without leading zeros. */
export function partitionIndex(text: string): number | null {
  if (!/^[1-9]\d{0,9}$/.test(text)) return null;
  const n = Number(text);
  return n <= U32_MAX ? n : null;
}

export const origins = ["DirectoryLiveRecord", "DirectoryHistoricalClaim", "JournalNameVersion", "JournalInodeVersion", "JournalCurrentDeletedSlot"] as const;
export type ExtObservationOrigin = (typeof origins)[number];
export const originTexts: Record<ExtObservationOrigin, string> = {
  DirectoryLiveRecord: "Current directory entry",
  DirectoryHistoricalClaim: "Historical directory claim",
  JournalNameVersion: "Journal name observation",
  JournalInodeVersion: "Journal inode version",
  JournalCurrentDeletedSlot: "Current deleted inode slot",
};

export type ExtObservationState = "CurrentRecord" | "GenerationConflict" | "AllocatedConflict" | "DeletedSlot" | "AllocatedSlot" | "FreeSlot" | "UnknownSlot";

export interface ExtEvidenceRow {
  id: string;
  origin: ExtObservationOrigin;
  evidence_index: number;
  recoverable: false;
  payload_read_admitted: false;
  historical_identity_proven: false;
  inode: number | null;
  sequence: number | null;
  current_generation: number | null;
  historical_generation: number | null;
  current_logical_bytes: string | null;
  historical_logical_bytes: string | null;
  current_allocation: "Allocated" | "Free" | "Unknown" | null;
  name_display: string | null;
  path_display: string | null;
}

export interface InodeMetadata {
  number: number;
  allocation: "Allocated" | "Free" | "Unknown";
  generation: number | null;
  logical_bytes: string | null;
  kind: string | null;
  deleted_metadata_claim: boolean;
  [key: string]: unknown;
}

export interface ExtObservation {
  row: ExtEvidenceRow;
  state: ExtObservationState;
  current: InodeMetadata | null;
  entry: Json | null;
  nameRecord: Json | null;
  inodeVersion: Json | null;
  directoryVersion: Json | null;
  reason: string | null;
}

export interface ExtReviewModel {
  source_id: string;
  review_id: string;
  evidence_digest: string;
  report: Json;
  observations: ExtObservation[];
  byInode: Map<number, ExtObservation[]>;
  counts: Record<ExtObservationOrigin, number>;
}

const deletedRegular = (m: Json | null | undefined) => !!m && m.deleted_metadata_claim === true && m.kind === "Regular file";

export function observationState(row: ExtEvidenceRow, entry: Json | null, current: InodeMetadata | null): ExtObservationState {
  if (row.origin === "DirectoryLiveRecord") return "CurrentRecord";
  const a = row.current_generation;
  const b = row.historical_generation;
  if (a !== null && b !== null && a !== 0 && b !== 0 && a !== b) return "GenerationConflict";
  if (entry && (entry.target_state === "AllocatedConflict" || entry.target_state === "TypeConflict" || entry.current_name_conflict === true)) return "AllocatedConflict";
  if (current?.allocation === "Free" && current.deleted_metadata_claim) return "DeletedSlot";
  if (current?.allocation === "Allocated") return "AllocatedSlot";
  if (current?.allocation === "Free") return "FreeSlot";
  return "UnknownSlot";
}

/** Accepts one review document for the source and partition that were asked for. */
export function acceptReview(value: unknown, sourceId: string, partition: number | null): ExtReviewModel {
  must(present(value));
  const doc = value as Json;
  must(doc.source_id === sourceId && typeof doc.review_id === "string" && /^[a-zA-Z0-9-]{1,64}$/.test(doc.review_id));
  must(typeof doc.evidence_digest === "string" && /^[a-f0-9]{64}$/.test(doc.evidence_digest));
  must(present(doc.report));
  const r = doc.report as Json;
  must(r.schema === 1 && r.filesystem === "ext" && r.partition_index === partition);

  // 2, 3, 4: the frame of the document.
  must(["BoundedEvidence", "PartialEvidence", "Unsupported"].includes(r.status as string));
  must(present(r.superblock) && ["Ext2", "Ext3", "Ext4"].includes((r.superblock as Json).flavor as string));
  must(isU64Text(r.view_base) && isU64Text(r.view_bytes) && Array.isArray(r.limitations));
  for (const gate of ["history_complete", "allocation_scan_admitted", "payload_read_admitted", "preview_admitted", "recover_admitted", "session_admitted"]) must(r[gate] === false);
  must(Array.isArray(r.rows) && (r.rows as unknown[]).length <= MAX_ROWS);
  const rows = r.rows as unknown[];

  // 5: nothing of the document claims completeness.
  const census = absentOrNull(r.owner_census) ? null : (r.owner_census as Json);
  if (census !== null) {
    must(present(census) && census.payload_read_admitted === false && Array.isArray(census.candidates) && census.candidates.length === 0);
    must(absentOrNull(census.historical_assessment));
  }
  const journal = absentOrNull(r.journal) ? null : (r.journal as Json);
  if (journal !== null) must(present(journal));
  const transactions = journal && !absentOrNull(journal.transactions) ? (journal.transactions as Json) : null;
  if (transactions !== null) must(present(transactions) && transactions.history_complete === false && absentOrNull(transactions.file_mappings));
  const versions = transactions && !absentOrNull(transactions.versions) ? (transactions.versions as Json) : null;
  if (versions !== null) must(present(versions) && versions.history_complete === false);
  const directory = absentOrNull(r.directory) ? null : (r.directory as Json);
  if (directory !== null) must(present(directory));

  // 6: what each status may carry.
  if (r.status === "Unsupported") {
    must(census === null && directory === null && journal === null && rows.length === 0);
  } else {
    must(census !== null);
    if (census!.census_complete !== true) must(r.status === "PartialEvidence" && directory === null && journal === null && rows.length === 0);
  }

  // 7: the journal's own keys.
  const current = listOf(versions?.current);
  const currentByInode = new Map<number, Json>();
  for (const c of current) {
    must(present(c) && isU32(c.inode) && !currentByInode.has(c.inode));
    const entry = c as Json;
    if (!absentOrNull(entry.metadata)) must(present(entry.metadata) && (entry.metadata as Json).number === entry.inode);
    currentByInode.set(entry.inode as number, entry);
  }
  const admitted = new Set<number>();
  for (const t of listOf(transactions?.transactions)) {
    must(present(t) && isU32((t as Json).sequence) && !admitted.has((t as Json).sequence as number));
    admitted.add((t as Json).sequence as number);
  }
  const rejected = new Set<number>();
  for (const t of listOf(transactions?.rejected)) {
    must(present(t));
    rejected.add((t as Json).sequence as number);
  }
  const entries = listOf(directory?.entries);
  const names = listOf(versions?.names);
  const inodeVersions = listOf(versions?.inode_versions);
  const directoryVersions = listOf(versions?.directory_versions);

  const ids = new Set<string>();
  const pairs = new Set<string>();
  const counts = Object.fromEntries(origins.map((o) => [o, 0])) as Record<ExtObservationOrigin, number>;
  const observations: ExtObservation[] = [];
  const byInode = new Map<number, ExtObservation[]>();

  for (const item of rows) {
    // 8: the row's own shape.
    must(present(item));
    const row = item as unknown as ExtEvidenceRow & Json;
    must(typeof row.id === "string" && row.id.startsWith("ext-evidence-v1:") && row.id.length <= 200 && !ids.has(row.id));
    ids.add(row.id);
    must((origins as readonly string[]).includes(row.origin as string) && isU32(row.evidence_index));
    const pair = `${row.origin}:${row.evidence_index}`;
    must(!pairs.has(pair));
    pairs.add(pair);
    must(row.recoverable === false && row.payload_read_admitted === false && row.historical_identity_proven === false);
    for (const key of ["inode", "sequence", "current_generation", "historical_generation"] as const) must(nullOr(row[key], isU32));
    must(nullOr(row.current_logical_bytes, isU64Text) && nullOr(row.historical_logical_bytes, isU64Text));
    must(nullOr(row.name_display, (v) => typeof v === "string") && nullOr(row.path_display, (v) => typeof v === "string"));
    counts[row.origin] += 1;

    let entry: Json | null = null;
    let nameRecord: Json | null = null;
    let inodeVersion: Json | null = null;
    let directoryVersion: Json | null = null;
    let metadata: Json | null = null;
    let reason: string | null = null;

    if (row.origin === "DirectoryLiveRecord" || row.origin === "DirectoryHistoricalClaim") {
      // 9
      const e = entries[row.evidence_index];
      must(present(e));
      entry = e as Json;
      must(row.inode === entry.inode_number && row.name_display === entry.name_display && row.path_display === entry.path_display);
      must(row.sequence === null && row.historical_generation === null && row.historical_logical_bytes === null && entry.historical_generation === null);
      must(row.origin === "DirectoryLiveRecord" ? entry.origin === "LiveRecord" : entry.origin === "SlackRecord" || entry.origin === "UnusedSlotName");
      if (!absentOrNull(entry.current_inode)) {
        must(present(entry.current_inode));
        const record = entry.current_inode as Json;
        metadata = { ...record, logical_bytes: record.current_logical_bytes, deleted_metadata_claim: entry.target_state === "FreeDeletedMetadata" };
      }
    } else {
      // 10
      must(versions !== null && row.inode !== null);
      if (row.origin === "JournalNameVersion") {
        const n = names[row.evidence_index];
        must(present(n));
        nameRecord = n as Json;
        must(nameRecord.inode === row.inode && nameRecord.sequence === row.sequence && nameRecord.name_display === row.name_display);
        must(nameRecord.rooted_path_display === row.path_display && nameRecord.historical_identity === "Unverified");
        const d = directoryVersions[nameRecord.directory_version_index as number];
        must(isU32(nameRecord.directory_version_index) && present(d));
        directoryVersion = d as Json;
        must(directoryVersion.sequence === nameRecord.sequence && directoryVersion.inode === nameRecord.parent_inode && directoryVersion.generation === nameRecord.parent_generation);
        if (nameRecord.match_status === "LinkedInodeVersion") {
          const v = inodeVersions[nameRecord.target_version_index as number];
          must(isU32(nameRecord.target_version_index) && present(v));
          inodeVersion = v as Json;
          must(inodeVersion.inode === nameRecord.inode && inodeVersion.sequence === nameRecord.sequence && inodeVersion.generation === nameRecord.historical_generation);
        } else {
          must((nameRecord.match_status === "MissingInodeVersion" || nameRecord.match_status === "UnlinkedOrTypeConflict") && nameRecord.historical_generation === null);
        }
      } else if (row.origin === "JournalInodeVersion") {
        const v = inodeVersions[row.evidence_index];
        must(present(v));
        inodeVersion = v as Json;
        must(inodeVersion.kind === "Regular file" && inodeVersion.inode === row.inode && inodeVersion.sequence === row.sequence);
        must(row.name_display === null && row.path_display === null);
      } else {
        const c = current[row.evidence_index];
        must(present(c) && (c as Json).inode === row.inode);
        const m = (c as Json).metadata;
        must(present(m) && m.allocation === "Free" && deletedRegular(m));
        must(row.sequence === null && row.name_display === null && row.path_display === null);
      }
      if (row.sequence !== null) must(admitted.has(row.sequence) && !rejected.has(row.sequence));
      must(row.historical_generation === (inodeVersion ? inodeVersion.generation : null));
      must(row.historical_logical_bytes === (inodeVersion ? inodeVersion.logical_bytes : null));
      const slot = currentByInode.get(row.inode as number);
      if (slot && present(slot.metadata)) metadata = slot.metadata;
      if (slot && typeof slot.reason === "string") reason = slot.reason;
    }

    // 11: the current inode as the row states it.
    if (metadata) {
      must(metadata.number === row.inode && ["Allocated", "Free", "Unknown"].includes(metadata.allocation as string));
      must(nullOr(metadata.generation, isU32) && nullOr(metadata.logical_bytes, isU64Text));
      must(row.current_allocation === metadata.allocation && row.current_generation === metadata.generation && row.current_logical_bytes === metadata.logical_bytes);
    } else {
      must(row.current_allocation === null && row.current_generation === null && row.current_logical_bytes === null);
    }
    const currentMeta = metadata ? ({ ...metadata, deleted_metadata_claim: metadata.deleted_metadata_claim === true } as InodeMetadata) : null;
    const observation: ExtObservation = {
      row,
      state: observationState(row, entry, currentMeta),
      current: currentMeta,
      entry,
      nameRecord,
      inodeVersion,
      directoryVersion,
      reason,
    };
    observations.push(observation);
    if (row.inode !== null) {
      const list = byInode.get(row.inode) ?? [];
      list.push(observation);
      byInode.set(row.inode, list);
    }
  }

  // 12: every observation the lists hold has its row.
  must(counts.DirectoryLiveRecord + counts.DirectoryHistoricalClaim === entries.length);
  must(counts.JournalNameVersion === names.length);
  must(counts.JournalInodeVersion === inodeVersions.filter((v) => present(v) && v.kind === "Regular file").length);
  must(counts.JournalCurrentDeletedSlot === current.filter((c) => present(c) && deletedRegular((c as Json).metadata as Json)).length);

  return { source_id: sourceId, review_id: doc.review_id as string, evidence_digest: doc.evidence_digest as string, report: r, observations, byInode, counts };
}
