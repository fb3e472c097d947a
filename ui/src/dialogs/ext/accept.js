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
function must(ok) {
    if (!ok)
        throw new ExtReportError();
}
const U32_MAX = 4_294_967_295;
const U64_MAX = (1n << 64n) - 1n;
export const MAX_ROWS = 16_384;
const isU32 = (v) => typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= U32_MAX;
// Only a text of 20 digits can pass 2^64 - 1.
const isU64Text = (v) => typeof v === "string" && /^(0|[1-9][0-9]{0,19})$/.test(v) && (v.length < 20 || BigInt(v) <= U64_MAX);
const nullOr = (v, test) => v === null || test(v);
const absentOrNull = (v) => v === undefined || v === null;
const present = (v) => isObject(v);
const listOf = (v) => (Array.isArray(v) ? v : []);
/** A partition index text: 1 to 4,294,967,295 without leading zeros. */
export function partitionIndex(text) {
    if (!/^[1-9]\d{0,9}$/.test(text))
        return null;
    const n = Number(text);
    return n <= U32_MAX ? n : null;
}
export const origins = ["DirectoryLiveRecord", "DirectoryHistoricalClaim", "JournalNameVersion", "JournalInodeVersion", "JournalCurrentDeletedSlot"];
export const originTexts = {
    DirectoryLiveRecord: "Current directory entry",
    DirectoryHistoricalClaim: "Historical directory claim",
    JournalNameVersion: "Journal name observation",
    JournalInodeVersion: "Journal inode version",
    JournalCurrentDeletedSlot: "Current deleted inode slot",
};
const deletedRegular = (m) => !!m && m.deleted_metadata_claim === true && m.kind === "Regular file";
export function observationState(row, entry, current) {
    if (row.origin === "DirectoryLiveRecord")
        return "CurrentRecord";
    const a = row.current_generation;
    const b = row.historical_generation;
    if (a !== null && b !== null && a !== 0 && b !== 0 && a !== b)
        return "GenerationConflict";
    if (entry && (entry.target_state === "AllocatedConflict" || entry.target_state === "TypeConflict" || entry.current_name_conflict === true))
        return "AllocatedConflict";
    if (current?.allocation === "Free" && current.deleted_metadata_claim)
        return "DeletedSlot";
    if (current?.allocation === "Allocated")
        return "AllocatedSlot";
    if (current?.allocation === "Free")
        return "FreeSlot";
    return "UnknownSlot";
}
/** Accepts one review document for the source and partition that were asked for. */
export function acceptReview(value, sourceId, partition) {
    must(present(value));
    const doc = value;
    must(doc.source_id === sourceId && typeof doc.review_id === "string" && /^[a-zA-Z0-9-]{1,64}$/.test(doc.review_id));
    must(typeof doc.evidence_digest === "string" && /^[a-f0-9]{64}$/.test(doc.evidence_digest));
    must(present(doc.report));
    const r = doc.report;
    must(r.schema === 1 && r.filesystem === "ext" && r.partition_index === partition);
    // 2, 3, 4: the frame of the document.
    must(["BoundedEvidence", "PartialEvidence", "Unsupported"].includes(r.status));
    must(present(r.superblock) && ["Ext2", "Ext3", "Ext4"].includes(r.superblock.flavor));
    must(isU64Text(r.view_base) && isU64Text(r.view_bytes) && Array.isArray(r.limitations));
    for (const gate of ["history_complete", "allocation_scan_admitted", "payload_read_admitted", "preview_admitted", "recover_admitted", "session_admitted"])
        must(r[gate] === false);
    must(Array.isArray(r.rows) && r.rows.length <= MAX_ROWS);
    const rows = r.rows;
    // 5: nothing of the document claims completeness.
    const census = absentOrNull(r.owner_census) ? null : r.owner_census;
    if (census !== null) {
        must(present(census) && census.payload_read_admitted === false && Array.isArray(census.candidates) && census.candidates.length === 0);
        must(absentOrNull(census.historical_assessment));
    }
    const journal = absentOrNull(r.journal) ? null : r.journal;
    if (journal !== null)
        must(present(journal));
    const transactions = journal && !absentOrNull(journal.transactions) ? journal.transactions : null;
    if (transactions !== null)
        must(present(transactions) && transactions.history_complete === false && absentOrNull(transactions.file_mappings));
    const versions = transactions && !absentOrNull(transactions.versions) ? transactions.versions : null;
    if (versions !== null)
        must(present(versions) && versions.history_complete === false);
    const directory = absentOrNull(r.directory) ? null : r.directory;
    if (directory !== null)
        must(present(directory));
    // 6: what each status may carry.
    if (r.status === "Unsupported") {
        must(census === null && directory === null && journal === null && rows.length === 0);
    }
    else {
        must(census !== null);
        if (census.census_complete !== true)
            must(r.status === "PartialEvidence" && directory === null && journal === null && rows.length === 0);
    }
    // 7: the journal's own keys.
    const current = listOf(versions?.current);
    const currentByInode = new Map();
    for (const c of current) {
        must(present(c) && isU32(c.inode) && !currentByInode.has(c.inode));
        const entry = c;
        if (!absentOrNull(entry.metadata))
            must(present(entry.metadata) && entry.metadata.number === entry.inode);
        currentByInode.set(entry.inode, entry);
    }
    const admitted = new Set();
    for (const t of listOf(transactions?.transactions)) {
        must(present(t) && isU32(t.sequence) && !admitted.has(t.sequence));
        admitted.add(t.sequence);
    }
    const rejected = new Set();
    for (const t of listOf(transactions?.rejected)) {
        must(present(t));
        rejected.add(t.sequence);
    }
    const entries = listOf(directory?.entries);
    const names = listOf(versions?.names);
    const inodeVersions = listOf(versions?.inode_versions);
    const directoryVersions = listOf(versions?.directory_versions);
    const ids = new Set();
    const pairs = new Set();
    const counts = Object.fromEntries(origins.map((o) => [o, 0]));
    const observations = [];
    const byInode = new Map();
    for (const item of rows) {
        // 8: the row's own shape.
        must(present(item));
        const row = item;
        must(typeof row.id === "string" && row.id.startsWith("ext-evidence-v1:") && row.id.length <= 200 && !ids.has(row.id));
        ids.add(row.id);
        must(origins.includes(row.origin) && isU32(row.evidence_index));
        const pair = `${row.origin}:${row.evidence_index}`;
        must(!pairs.has(pair));
        pairs.add(pair);
        must(row.recoverable === false && row.payload_read_admitted === false && row.historical_identity_proven === false);
        for (const key of ["inode", "sequence", "current_generation", "historical_generation"])
            must(nullOr(row[key], isU32));
        must(nullOr(row.current_logical_bytes, isU64Text) && nullOr(row.historical_logical_bytes, isU64Text));
        must(nullOr(row.name_display, (v) => typeof v === "string") && nullOr(row.path_display, (v) => typeof v === "string"));
        counts[row.origin] += 1;
        let entry = null;
        let nameRecord = null;
        let inodeVersion = null;
        let directoryVersion = null;
        let metadata = null;
        let reason = null;
        if (row.origin === "DirectoryLiveRecord" || row.origin === "DirectoryHistoricalClaim") {
            // 9
            const e = entries[row.evidence_index];
            must(present(e));
            entry = e;
            must(row.inode === entry.inode_number && row.name_display === entry.name_display && row.path_display === entry.path_display);
            must(row.sequence === null && row.historical_generation === null && row.historical_logical_bytes === null && entry.historical_generation === null);
            must(row.origin === "DirectoryLiveRecord" ? entry.origin === "LiveRecord" : entry.origin === "SlackRecord" || entry.origin === "UnusedSlotName");
            if (!absentOrNull(entry.current_inode)) {
                must(present(entry.current_inode));
                const record = entry.current_inode;
                metadata = { ...record, logical_bytes: record.current_logical_bytes, deleted_metadata_claim: entry.target_state === "FreeDeletedMetadata" };
            }
        }
        else {
            // 10
            must(versions !== null && row.inode !== null);
            if (row.origin === "JournalNameVersion") {
                const n = names[row.evidence_index];
                must(present(n));
                nameRecord = n;
                must(nameRecord.inode === row.inode && nameRecord.sequence === row.sequence && nameRecord.name_display === row.name_display);
                must(nameRecord.rooted_path_display === row.path_display && nameRecord.historical_identity === "Unverified");
                const d = directoryVersions[nameRecord.directory_version_index];
                must(isU32(nameRecord.directory_version_index) && present(d));
                directoryVersion = d;
                must(directoryVersion.sequence === nameRecord.sequence && directoryVersion.inode === nameRecord.parent_inode && directoryVersion.generation === nameRecord.parent_generation);
                if (nameRecord.match_status === "LinkedInodeVersion") {
                    const v = inodeVersions[nameRecord.target_version_index];
                    must(isU32(nameRecord.target_version_index) && present(v));
                    inodeVersion = v;
                    must(inodeVersion.inode === nameRecord.inode && inodeVersion.sequence === nameRecord.sequence && inodeVersion.generation === nameRecord.historical_generation);
                }
                else {
                    must((nameRecord.match_status === "MissingInodeVersion" || nameRecord.match_status === "UnlinkedOrTypeConflict") && nameRecord.historical_generation === null);
                }
            }
            else if (row.origin === "JournalInodeVersion") {
                const v = inodeVersions[row.evidence_index];
                must(present(v));
                inodeVersion = v;
                must(inodeVersion.kind === "Regular file" && inodeVersion.inode === row.inode && inodeVersion.sequence === row.sequence);
                must(row.name_display === null && row.path_display === null);
            }
            else {
                const c = current[row.evidence_index];
                must(present(c) && c.inode === row.inode);
                const m = c.metadata;
                must(present(m) && m.allocation === "Free" && deletedRegular(m));
                must(row.sequence === null && row.name_display === null && row.path_display === null);
            }
            if (row.sequence !== null)
                must(admitted.has(row.sequence) && !rejected.has(row.sequence));
            must(row.historical_generation === (inodeVersion ? inodeVersion.generation : null));
            must(row.historical_logical_bytes === (inodeVersion ? inodeVersion.logical_bytes : null));
            const slot = currentByInode.get(row.inode);
            if (slot && present(slot.metadata))
                metadata = slot.metadata;
            if (slot && typeof slot.reason === "string")
                reason = slot.reason;
        }
        // 11: the current inode as the row states it.
        if (metadata) {
            must(metadata.number === row.inode && ["Allocated", "Free", "Unknown"].includes(metadata.allocation));
            must(nullOr(metadata.generation, isU32) && nullOr(metadata.logical_bytes, isU64Text));
            must(row.current_allocation === metadata.allocation && row.current_generation === metadata.generation && row.current_logical_bytes === metadata.logical_bytes);
        }
        else {
            must(row.current_allocation === null && row.current_generation === null && row.current_logical_bytes === null);
        }
        const currentMeta = metadata ? { ...metadata, deleted_metadata_claim: metadata.deleted_metadata_claim === true } : null;
        const observation = {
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
    must(counts.JournalCurrentDeletedSlot === current.filter((c) => present(c) && deletedRegular(c.metadata)).length);
    return { source_id: sourceId, review_id: doc.review_id, evidence_digest: doc.evidence_digest, report: r, observations, byInode, counts };
}
