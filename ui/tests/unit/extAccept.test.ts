import { describe, expect, it } from "vitest";
import { acceptReview, observationState, partitionIndex } from "../../src/dialogs/ext/accept";

type Json = Record<string, unknown>;
const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;
function edit(base: Json, path: string, value: unknown): Json {
  const copy = clone(base);
  const keys = path.split(".");
  let at: Json = copy;
  for (const k of keys.slice(0, -1)) at = (Array.isArray(at) ? at[Number(k)] : at[k]) as Json;
  const last = keys[keys.length - 1];
  if (value === undefined) delete at[last];
  else (at as Json)[last] = value;
  return copy;
}

const inode = (number: number, over: Json = {}) => ({
  number, allocation: "Allocated", generation: 7, logical_bytes: "4096", kind: "Regular file", checksum: "ok", links: 1, deleted_metadata_claim: false,
  deletion_time: null, source_offset: "1024", ...over,
});
/** A directory entry's inode record: its size as current_logical_bytes, no deletion claim. */
const entryInode = (m: Json) => {
  const { logical_bytes, deleted_metadata_claim, ...rest } = m;
  void deleted_metadata_claim;
  return { ...rest, current_logical_bytes: logical_bytes };
};
const entry = (over: Json) => ({
  origin: "LiveRecord", inode_number: 12, name_display: "f", path_display: "/f", historical_generation: null, target_state: "LiveAllocated",
  current_name_conflict: false, current_inode: entryInode(inode(12)), ...over,
});
const row = (over: Json) => ({
  id: "ext-evidence-v1:0", origin: "DirectoryLiveRecord", evidence_index: 0, recoverable: false, payload_read_admitted: false,
  historical_identity_proven: false, inode: 12, sequence: null, current_generation: 7, historical_generation: null,
  current_logical_bytes: "4096", historical_logical_bytes: null, current_allocation: "Allocated", name_display: "f", path_display: "/f", ...over,
});

// One document of every origin: a live entry, a slack claim of a deleted
// file, a journal name of inode 13 linked to its version, that version, and
// inode 13's deleted slot.
const freed = inode(13, { allocation: "Free", generation: 9, logical_bytes: "0", deleted_metadata_claim: true, deletion_time: "1700000000" });
const doc: Json = {
  source_id: "image-3",
  review_id: "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
  evidence_digest: "a".repeat(64),
  report: {
    schema: 1, filesystem: "ext", partition_index: null, status: "BoundedEvidence", superblock: { flavor: "Ext4" }, view_base: "0", view_bytes: "8388608",
    limitations: [], history_complete: false, allocation_scan_admitted: false, payload_read_admitted: false, preview_admitted: false,
    recover_admitted: false, session_admitted: false,
    owner_census: { payload_read_admitted: false, candidates: [], historical_assessment: null, census_complete: true },
    directory: {
      entries: [
        entry({}),
        entry({ origin: "SlackRecord", inode_number: 13, name_display: "gone", path_display: "/gone", target_state: "FreeDeletedMetadata", current_inode: entryInode(freed) }),
      ],
    },
    journal: {
      transactions: {
        history_complete: false, file_mappings: null, transactions: [{ sequence: 5 }, { sequence: 6 }], rejected: [{ sequence: 8 }],
        versions: {
        history_complete: false,
        current: [{ inode: 13, metadata: freed }],
        names: [{ inode: 13, sequence: 5, name_display: "gone", rooted_path_display: "/gone", historical_identity: "Unverified", directory_version_index: 0, parent_inode: 2, parent_generation: 0, match_status: "LinkedInodeVersion", target_version_index: 0, historical_generation: 3 }],
        directory_versions: [{ inode: 2, generation: 0, sequence: 5 }],
        inode_versions: [{ inode: 13, sequence: 5, generation: 3, logical_bytes: "300", kind: "Regular file" }],
        },
      },
    },
    rows: [
      row({}),
      row({ id: "ext-evidence-v1:1", origin: "DirectoryHistoricalClaim", evidence_index: 1, inode: 13, current_generation: 9, current_logical_bytes: "0", current_allocation: "Free", name_display: "gone", path_display: "/gone" }),
      row({ id: "ext-evidence-v1:2", origin: "JournalNameVersion", evidence_index: 0, inode: 13, sequence: 5, current_generation: 9, historical_generation: 3, current_logical_bytes: "0", historical_logical_bytes: "300", current_allocation: "Free", name_display: "gone", path_display: "/gone" }),
      row({ id: "ext-evidence-v1:3", origin: "JournalInodeVersion", evidence_index: 0, inode: 13, sequence: 5, current_generation: 9, historical_generation: 3, current_logical_bytes: "0", historical_logical_bytes: "300", current_allocation: "Free", name_display: null, path_display: null }),
      row({ id: "ext-evidence-v1:4", origin: "JournalCurrentDeletedSlot", evidence_index: 0, inode: 13, current_generation: 9, current_logical_bytes: "0", current_allocation: "Free", name_display: null, path_display: null }),
    ],
  },
};

describe("partition index", () => {
  it.each([
    ["1", 1],
    ["4294967295", 4294967295],
    ["0", null],
    ["01", null],
    ["4294967296", null],
    ["-1", null],
    ["", null],
    [" 1", null],
  ])("%j", (text, value) => expect(partitionIndex(text)).toBe(value));
});

describe("accepting a review", () => {
  it("accepts the document of every origin with its states and counts", () => {
    const model = acceptReview(doc, "image-3", null);
    expect(model.observations.map((o) => o.state)).toEqual(["CurrentRecord", "DeletedSlot", "GenerationConflict", "GenerationConflict", "DeletedSlot"]);
    expect(model.counts).toEqual({ DirectoryLiveRecord: 1, DirectoryHistoricalClaim: 1, JournalNameVersion: 1, JournalInodeVersion: 1, JournalCurrentDeletedSlot: 1 });
    expect(model.byInode.get(13)).toHaveLength(4);
  });

  it.each<[string, string, unknown]>([
    ["1: another source", "source_id", "image-4"],
    ["1: a review id with a slash", "review_id", "a/b"],
    ["1: an upper-case digest", "evidence_digest", "A".repeat(64)],
    ["1: partition 2 for the volume", "report.partition_index", 2],
    ["2: an unknown status", "report.status", "Complete"],
    ["2: an unknown flavor", "report.superblock.flavor", "Ext5"],
    ["2: a view base with a leading zero", "report.view_base", "01"],
    ["3: a gate open", "report.preview_admitted", true],
    ["5: a census candidate", "report.owner_census.candidates", [{}]],
    ["5: a complete journal history", "report.journal.transactions.versions.history_complete", true],
    ["5: file mappings", "report.journal.transactions.file_mappings", []],
    ["6: Unsupported with rows", "report.status", "Unsupported"],
    ["6: an incomplete census with rows", "report.owner_census.census_complete", false],
    ["7: two current entries of one inode", "report.journal.transactions.versions.current", [{ inode: 13, metadata: freed }, { inode: 13 }]],
    ["7: a repeated sequence", "report.journal.transactions.transactions", [{ sequence: 5 }, { sequence: 5 }]],
    ["7: a rejected sequence used", "report.journal.transactions.rejected", [{ sequence: 5 }]],
    ["8: a duplicate origin and index", "report.rows.4.origin", "JournalInodeVersion"],
    ["8: a duplicate id", "report.rows.1.id", "ext-evidence-v1:0"],
    ["8: an id without its prefix", "report.rows.0.id", "row-0"],
    ["8: a recoverable row", "report.rows.0.recoverable", true],
    ["8: a size as a number", "report.rows.0.current_logical_bytes", 4096],
    ["9: another name than the entry's", "report.rows.0.name_display", "g"],
    ["9: a live row on a slack entry", "report.rows.1.origin", "DirectoryLiveRecord"],
    ["10: an unverified identity claimed", "report.journal.transactions.versions.names.0.historical_identity", "Proven"],
    ["10: a parent of another generation", "report.journal.transactions.versions.directory_versions.0.generation", 1],
    ["10: a version of a directory", "report.journal.transactions.versions.inode_versions.0.kind", "Directory"],
    ["10: a historical size not the version's", "report.rows.3.historical_logical_bytes", "301"],
    ["11: a current generation not the inode's", "report.rows.0.current_generation", 8],
    ["12: a directory entry without its row", "report.directory.entries", [entry({}), entry({ origin: "SlackRecord", inode_number: 13, name_display: "gone", path_display: "/gone", target_state: "FreeDeletedMetadata", current_inode: entryInode(freed) }), entry({})]],
  ])("group %s is refused", (_name, path, value) => {
    expect(() => acceptReview(edit(doc, path, value), "image-3", null)).toThrow("Invalid EXT metadata report");
  });

  it("refuses 16,385 rows and a document for another partition", () => {
    expect(() => acceptReview(edit(doc, "report.rows", Array.from({ length: 16385 }, () => ({}))), "image-3", null)).toThrow();
    expect(() => acceptReview(edit(doc, "report.partition_index", 2), "image-3", 1)).toThrow("Invalid EXT metadata report");
    expect(acceptReview(edit(doc, "report.partition_index", 1), "image-3", 1).observations).toHaveLength(5);
  });

  it("takes an incomplete census only as partial evidence with nothing else", () => {
    const partial = { ...doc, report: { ...(doc.report as Json), status: "PartialEvidence", owner_census: { payload_read_admitted: false, candidates: [], census_complete: false }, directory: null, journal: null, rows: [] } };
    expect(acceptReview(partial, "image-3", null).observations).toEqual([]);
    const unsupported = { ...doc, report: { ...(doc.report as Json), status: "Unsupported", owner_census: null, directory: null, journal: null, rows: [] } };
    expect(acceptReview(unsupported, "image-3", null).observations).toEqual([]);
    expect(() => acceptReview({ ...unsupported, report: { ...unsupported.report, rows: [row({})] } }, "image-3", null)).toThrow();
  });
});

describe("observation state", () => {
  const base = row({ origin: "DirectoryHistoricalClaim" }) as never;
  it.each<[string, Json, Json | null, Json | null, string]>([
    ["a live record", { origin: "DirectoryLiveRecord", current_generation: 1, historical_generation: 2 }, null, null, "CurrentRecord"],
    ["generations differ", { current_generation: 1, historical_generation: 2 }, null, null, "GenerationConflict"],
    ["a zero generation is no conflict", { current_generation: 0, historical_generation: 2 }, null, { allocation: "Free", deleted_metadata_claim: false }, "FreeSlot"],
    ["a type conflict", {}, { target_state: "TypeConflict" }, null, "AllocatedConflict"],
    ["a name conflict", {}, { target_state: "LiveAllocated", current_name_conflict: true }, null, "AllocatedConflict"],
    ["a deleted slot", {}, null, { allocation: "Free", deleted_metadata_claim: true }, "DeletedSlot"],
    ["an allocated slot", {}, null, { allocation: "Allocated", deleted_metadata_claim: false }, "AllocatedSlot"],
    ["unknown allocation", {}, null, { allocation: "Unknown", deleted_metadata_claim: false }, "UnknownSlot"],
    ["no metadata", {}, null, null, "UnknownSlot"],
  ])("%s", (_name, over, e, current, state) => {
    expect(observationState({ ...(base as Json), current_generation: null, historical_generation: null, ...over } as never, e, current as never)).toBe(state);
  });
});

// Documents the program answered (kld-inspect command read_ext_evidence) for
// the fixtures' ext-evidence/plain.img, ext-evidence/disk.img at partition 1
// and ext-history/hist-deleted.img, kept as they were answered.
import answered from "./extReplies.json";

describe("the program's documents", () => {
  const docs = answered as unknown as Record<string, Json>;
  it.each<[string, number | null, string[]]>([
    ["plain", null, ["CurrentRecord"]],
    ["diskPartition1", 1, []],
    ["histDeleted", null, ["CurrentRecord", "DeletedSlot"]],
  ])("%s is accepted", (name, partition, states) => {
    const model = acceptReview(docs[name], "image-1", partition);
    expect([...new Set(model.observations.map((o) => o.state))].sort()).toEqual(expect.arrayContaining(states));
    expect(model.observations).toHaveLength(((docs[name].report as Json).rows as unknown[]).length);
  });
  it("refuses the journal document once a row's sequence is rejected", () => {
    const doc = clone(docs.histDeleted);
    const report = doc.report as Json;
    const named = (report.rows as Json[]).find((r) => r.origin === "JournalNameVersion")!;
    const transactions = (report.journal as Json).transactions as Json;
    transactions.rejected = [...(transactions.rejected as Json[]), { sequence: named.sequence }];
    expect(() => acceptReview(doc, "image-1", null)).toThrow("Invalid EXT metadata report");
  });
});
