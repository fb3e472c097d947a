// The lost-partition search's rules: the byte range, the report's strict
// reading, its texts, and when a candidate may be selected.
import { bool, decimal, list, num, record, text } from "../../decode";
export const depths = [
    { depth: "table", label: "Partition tables" },
    { depth: "aligned", label: "Aligned boot search" },
    { depth: "thorough", label: "Every logical sector" },
];
export const MAX_U64 = 18446744073709551615n;
const number = /^(0|[1-9]\d*)$/;
/** The range to search, or null when the fields do not make a valid one. */
export function checkRange(start, end, total, sector) {
    if (!number.test(start) || (end !== "" && !number.test(end)) || !/^\d+$/.test(total))
        return null;
    if (sector !== 512 && sector !== 4096)
        return null;
    const size = BigInt(sector);
    const limit = (BigInt(total) / size) * size;
    if (limit > MAX_U64)
        return null;
    const s = BigInt(start);
    const e = end === "" ? limit : BigInt(end);
    if (s % size !== 0n || e % size !== 0n || s >= e || e > limit)
        return null;
    return { start: s, end: e, limit };
}
const decodeCandidate = record({
    index: num,
    start: decimal,
    length: decimal,
    readable_length: decimal,
    filesystem: text,
    relation: text,
    evidence_score: num,
    primary_valid: bool,
    backup_valid: bool,
    engine_verified: bool,
    conflict: bool,
    can_open: bool,
});
export const decodeReport = record({
    ticket: decimal,
    scope_end: decimal,
    next_offset: decimal,
    read_bytes: decimal,
    stop: text,
    diagnostics: list(text),
    candidates: list(decodeCandidate),
});
const stopTexts = {
    complete_scope: "Requested scope examined",
    cancelled: "Cancelled",
    read_limit: "Read limit reached",
    time_limit: "Time limit reached",
    candidate_limit: "Candidate limit reached",
    hit_limit: "Signature limit reached",
    read_error: "Read error",
    table_limit: "Table examination incomplete",
};
const relationTexts = {
    listed: "Listed partition",
    backup_table_only: "Backup table only",
    unlisted: "Unlisted partition",
    nested: "Nested candidate",
    overlapping: "Overlapping candidate",
};
/** The untranslated stop text; an unknown stop as it comes. */
export const stopText = (stop) => stopTexts[stop] ?? stop;
export const relationText = (relation) => relationTexts[relation] ?? relation;
export function selectable(report, chosen, acknowledged) {
    if (!report || chosen === null)
        return false;
    const c = report.candidates.find((x) => x.index === chosen);
    if (!c || !c.can_open)
        return false;
    if (report.stop === "cancelled" || report.stop === "read_error")
        return false;
    return !c.conflict || acknowledged;
}
