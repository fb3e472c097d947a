/** "scan-volume-c-1-2-3.kldscan" is labelled "C:". */
export function driveLabel(name) {
    const m = /^scan-volume-([a-z])-\d+-\d+-\d+\.kldscan$/i.exec(name);
    return m ? `${m[1].toUpperCase()}:` : "";
}
export function shownSessions(rows, search) {
    const needle = search.trim().toLowerCase();
    if (needle === "")
        return [...rows];
    return rows.filter((r) => `${r.name} ${driveLabel(r.name)}`.toLowerCase().includes(needle));
}
const collator = new Intl.Collator();
export function sortSessions(rows, sort) {
    const primary = (a, b) => {
        switch (sort.key) {
            case "name":
                return collator.compare(driveLabel(a.name) || a.name, driveLabel(b.name) || b.name);
            case "modified":
                return a.modified - b.modified;
            case "bytes":
                return a.bytes - b.bytes;
        }
    };
    return [...rows].sort((a, b) => {
        const p = primary(a, b);
        if (p !== 0)
            return sort.descending ? -p : p;
        return collator.compare(a.name, b.name) || collator.compare(a.path, b.path);
    });
}
/** A click on a heading: the active one reverses, another becomes the key. */
export function nextSort(sort, key) {
    if (sort.key === key)
        return { key, descending: !sort.descending };
    return { key, descending: key !== "name" };
}
/** Deletion targets: not empty, no path twice, each a non-current row of the list. */
export function validTargets(targets, list) {
    if (targets.length === 0)
        return false;
    const paths = new Set(targets.map((t) => t.path));
    if (paths.size !== targets.length)
        return false;
    return targets.every((t) => list.some((r) => r.path === t.path && !r.current));
}
/** Deletes the targets one after the other; the failures with their texts. */
export async function deleteInTurn(targets, remove) {
    const deleted = [];
    const failed = [];
    for (const row of targets) {
        try {
            await remove(row.path);
            deleted.push(row.path);
        }
        catch (error) {
            failed.push({ row, error: error instanceof Error ? error.message : String(error) });
        }
    }
    return { deleted, failed };
}
export const STORAGE_RETRIES = 15;
export const STORAGE_RETRY_MS = 250;
/** `set_cache_settings`, retried 250 ms apart while the program waits for pending operations. */
export async function changeStorage(call, wait) {
    for (let attempt = 0;; attempt++) {
        try {
            return await call();
        }
        catch (error) {
            const text = error instanceof Error ? error.message : String(error);
            if (!/pending operations/i.test(text) || attempt >= STORAGE_RETRIES)
                throw error;
            await wait(STORAGE_RETRY_MS);
        }
    }
}
/** The last part of a path, split at either separator. */
export function fileName(path) {
    const parts = path.split(/[\\/]/);
    return parts[parts.length - 1] ?? path;
}
