export const PAGE_SIZE = 100;
export const FIRST_DIAGNOSTICS = 16;
export const MORE_DIAGNOSTICS = 256;
export const freshFilter = { search: "", origin: "all", state: "all", inode: null, sort: "discovery" };
/** The filter "Browse this inode" sets. */
export function inodeFilter(inode) {
    return { ...freshFilter, inode };
}
const NO_INODE = 4_294_967_296;
function passes(o, f, needle) {
    const r = o.row;
    if (f.origin !== "all" && r.origin !== f.origin)
        return false;
    if (f.state !== "all" && o.state !== f.state)
        return false;
    if (f.inode !== null && r.inode !== f.inode)
        return false;
    if (needle === "")
        return true;
    return [r.name_display, r.path_display, r.inode, r.sequence, r.current_generation, r.historical_generation].some((v) => v !== null && String(v).toLowerCase().includes(needle));
}
function bySize(key) {
    return (a, b) => {
        const x = a.row[key];
        const y = b.row[key];
        if (x === null || y === null)
            return x === y ? 0 : x === null ? 1 : -1;
        // Accepted sizes are decimal texts without leading zeros: the longer is
        // the larger, and texts of one length compare digit by digit.
        return x.length - y.length || (x < y ? -1 : x > y ? 1 : 0);
    };
}
/** The observations the filter passes, in its order (ties keep row order). */
export function matching(model, f, compare) {
    const needle = f.search.trim().toLowerCase();
    const rows = model.observations.filter((o) => passes(o, f, needle));
    const order = {
        discovery: null,
        name: (a, b) => compare(a.row.name_display ?? "", b.row.name_display ?? ""),
        inode: (a, b) => (a.row.inode ?? NO_INODE) - (b.row.inode ?? NO_INODE),
        historicalSize: bySize("historical_logical_bytes"),
        currentSize: bySize("current_logical_bytes"),
    };
    const sort = order[f.sort];
    return sort ? rows.sort(sort) : rows;
}
export function pageCount(count) {
    return Math.max(1, Math.ceil(count / PAGE_SIZE));
}
export function clampPage(page, count) {
    return Math.min(Math.max(0, page), pageCount(count) - 1);
}
export function pageOf(rows, page) {
    const p = clampPage(page, rows.length);
    return rows.slice(p * PAGE_SIZE, (p + 1) * PAGE_SIZE);
}
const list = (v) => (Array.isArray(v) ? v : []);
const obj = (v) => (typeof v === "object" && v !== null && !Array.isArray(v) ? v : {});
const text = (v) => (v === null || v === undefined ? "—" : String(v));
/**
 * The coverage messages in their order, and one line per owner conflict;
 * `tr` gives the interface texts of the fixed words.
 */
export function diagnostics(model, tr) {
    const r = model.report;
    const journal = obj(r.journal);
    const transactions = obj(journal.transactions);
    const versions = obj(transactions.versions);
    const messages = [
        ...list(r.limitations).map(String),
        ...list(obj(r.superblock).unsupported).map(String),
        ...list(obj(r.owner_census).blockers).map(String),
        ...list(obj(r.directory).skipped).map((s) => `${text(obj(s).path_display)}: ${text(obj(s).reason)}`),
    ];
    if (typeof journal.reason === "string")
        messages.push(journal.reason);
    if (typeof transactions.reason === "string")
        messages.push(transactions.reason);
    for (const t of [...list(transactions.rejected), ...list(versions.issues)])
        messages.push(`${tr("Journal sequence")} ${text(obj(t).sequence)}: ${text(obj(t).reason)}`);
    const conflicts = list(obj(r.owner_census).conflicts).map((c) => {
        const x = obj(c);
        return `${tr("Owner conflict")}: ${text(x.first_inode)} (${text(x.first_role)}) / ${text(x.second_inode)} (${text(x.second_role)}) · ${tr("Image offset")}: ${text(x.source_offset)} · ${text(x.length)} B`;
    });
    return { messages, conflicts, total: messages.length + conflicts.length };
}
/** The shown part of each group under `limit`, and whether either group holds more. */
export function limitDiagnostics(d, limit) {
    return { messages: d.messages.slice(0, limit), conflicts: d.conflicts.slice(0, limit), more: d.messages.length > limit || d.conflicts.length > limit };
}
