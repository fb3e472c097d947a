export const modeLabels = { original: "Original", jpeg: "JPEG only", both: "Original + JPEG" };
export const policyLabels = { smart: "Smart skip", skip: "Skip existing", rename: "Keep both", overwrite: "Overwrite", ask: "Ask" };
export const modeOptions = [
    ["original", "Original files / validate RAW"],
    ["jpeg", "Embedded JPEG only (RAW)"],
    ["both", "Original + embedded JPEG"],
];
export const policyOptions = [
    ["smart", "Smart skip"],
    ["skip", "Skip existing files"],
    ["rename", "Keep both (rename)"],
    ["overwrite", "Overwrite after verification"],
    ["ask", "Ask every time"],
];
const RAW_NAME = /\.(nef|nrw|arw|cr2|cr3|dng|raf|orf|rw2|pef|srw)(\.partial)?$/i;
export function journalOnly(row) {
    const j = row.journal_name;
    return !!j && typeof j === "object" && j.journal_only === true;
}
/** A camera RAW file whose content can be read. */
export function isRawFile(row) {
    return !row.directory && row.recoverable && !journalOnly(row) && RAW_NAME.test(row.name);
}
/** The checked rows that can be recovered, in the loaded list's order. */
export function checkedRows(rows, checked) {
    return rows.filter((r) => r.recoverable && checked.has(r.id));
}
/** The sum of the rows' decimal sizes; rows of unknown size add nothing. */
export function checkedBytes(rows) {
    let sum = 0n;
    for (const r of rows)
        if (/^\d+$/.test(r.size))
            sum += BigInt(r.size);
    return sum;
}
export function percent(p) {
    return p.total > 0 ? Math.min(100, Math.floor((p.processed * 100) / p.total)) : 0;
}
export function recoverEnabled(g) {
    return (g.checked > 0 &&
        g.destination !== "" &&
        g.destinationError === "" &&
        !g.pageBusy &&
        !g.previewLoading &&
        !g.inspecting &&
        !g.sameDiskOpen &&
        !(g.mode === "jpeg" && g.checkedRaw === 0));
}
