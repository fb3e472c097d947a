export const folderKey = (parts) => JSON.stringify(parts);
export const ROOT_KEY = "[]";
function node(parts) {
    return { key: folderKey(parts), name: parts.length ? parts[parts.length - 1] : "", parts, children: new Map(), direct: [], count: 0, eligible: 0 };
}
export function buildTree(rows) {
    const root = node([]);
    const byKey = new Map([[ROOT_KEY, root]]);
    for (const row of rows) {
        const add = row.recoverable ? 1 : 0;
        let at = root;
        at.count += 1;
        at.eligible += add;
        for (let i = 0; i < row.folders.length; i++) {
            const name = row.folders[i];
            let next = at.children.get(name);
            if (!next) {
                next = node(row.folders.slice(0, i + 1));
                at.children.set(name, next);
                byKey.set(next.key, next);
            }
            at = next;
            at.count += 1;
            at.eligible += add;
        }
        if (row.recoverable)
            at.direct.push(row.id);
    }
    return { root, byKey };
}
/** Every direct id of the node and of its descendants. */
export function subtreeIds(n) {
    const out = [];
    const stack = [n];
    while (stack.length) {
        const at = stack.pop();
        for (const id of at.direct)
            out.push(id);
        for (const c of at.children.values())
            stack.push(c);
    }
    return out;
}
/** The checked count of every node, in one walk of the tree (nodes with none are left out). */
export function checkedCounts(tree, checked) {
    const out = new Map();
    if (checked.size === 0)
        return out;
    const walk = (n) => {
        let k = 0;
        for (const id of n.direct)
            if (checked.has(id))
                k++;
        for (const c of n.children.values())
            k += walk(c);
        if (k > 0)
            out.set(n, k);
        return k;
    };
    walk(tree.root);
    return out;
}
export function shownTreeRows(tree, expanded, search, compare) {
    const needle = search.trim().toLowerCase();
    const sorted = (n) => [...n.children.values()].sort((a, b) => compare(a.name, b.name));
    const out = [];
    if (needle === "") {
        const walk = (n, depth) => {
            const open = expanded.has(n.key);
            out.push({ node: n, depth, expanded: open, hasChildren: n.children.size > 0 });
            if (open)
                for (const c of sorted(n))
                    walk(c, depth + 1);
        };
        walk(tree.root, 0);
        return out;
    }
    const matches = new Map();
    const match = (n) => {
        let m = n.parts.join("/").toLowerCase().includes(needle);
        for (const c of n.children.values())
            if (match(c))
                m = true;
        matches.set(n, m);
        return m;
    };
    match(tree.root);
    // A match's descendants show too: they contain the match in their path.
    const walk = (n, depth) => {
        out.push({ node: n, depth, expanded: true, hasChildren: n.children.size > 0 });
        for (const c of sorted(n))
            if (matches.get(c))
                walk(c, depth + 1);
    };
    walk(tree.root, 0);
    return out;
}
const startsWith = (folders, parts) => {
    if (folders.length < parts.length)
        return false;
    for (let i = 0; i < parts.length; i++)
        if (folders[i] !== parts[i])
            return false;
    return true;
};
const sameParts = (a, b) => a.length === b.length && startsWith(a, b);
export function inferredFolderRow(parts, first) {
    return {
        id: `folder:${folderKey(parts)}`,
        name: parts[parts.length - 1] ?? "",
        path: parts.join(" / "),
        kind: "Folders",
        size: "0",
        offset: "",
        modified: null,
        status: "Inferred folder",
        detail: "Folder inferred from surviving paths; not an independent deleted directory record.",
        deletion: first.deletion,
        path_uncertain: first.path_uncertain,
        recoverable: false,
        folders: parts,
        directory: true,
    };
}
export function folderView(rows, scope) {
    if (scope.key === null)
        return rows;
    const parts = JSON.parse(scope.key);
    if (scope.subfolders)
        return rows.filter((r) => startsWith(r.folders, parts) && !(r.directory && sameParts(r.folders, parts)));
    const subs = new Map();
    const files = [];
    const depth = parts.length + 1;
    for (const r of rows) {
        if (!startsWith(r.folders, parts))
            continue;
        if (!r.directory && r.folders.length === parts.length) {
            files.push(r);
            continue;
        }
        if (r.folders.length < depth)
            continue;
        const subParts = r.folders.slice(0, depth);
        const key = folderKey(subParts);
        if (r.directory && r.folders.length === depth)
            subs.set(key, r);
        else if (!subs.has(key))
            subs.set(key, inferredFolderRow(subParts, r));
    }
    return [...subs.values(), ...files];
}
export function checkables(tree) {
    const cache = new Map();
    return {
        of(row) {
            if (row.directory) {
                const key = folderKey(row.folders);
                let ids = cache.get(key);
                if (!ids) {
                    const n = tree.byKey.get(key);
                    ids = n ? subtreeIds(n) : [];
                    cache.set(key, ids);
                }
                return ids;
            }
            return row.recoverable ? [row.id] : [];
        },
    };
}
export function checkState(ids, checked) {
    if (ids.length === 0)
        return "none";
    let k = 0;
    for (const id of ids)
        if (checked.has(id))
            k++;
    return k === 0 ? "none" : k === ids.length ? "all" : "some";
}
/** Toggling: all leave when all were checked, else all enter. */
export function toggleIds(checked, ids) {
    const next = new Set(checked);
    if (checkState(ids, checked) === "all")
        for (const id of ids)
            next.delete(id);
    else
        for (const id of ids)
            next.add(id);
    return next;
}
const DECIMAL = /^[0-9]+$/;
const RAW_NAME = /\.(nef|nrw|arw|cr2|cr3|dng|raf|orf|rw2|pef|srw)$/i;
const JPEG_NAME = /\.(jpg|jpeg)$/i;
const SAFE = BigInt(Number.MAX_SAFE_INTEGER);
/** A start as a map key: one key per value, a number whenever it is exact. */
function startKey(text) {
    if (text.length <= 15)
        return Number(text);
    const b = BigInt(text);
    return b <= SAFE ? Number(b) : b;
}
export function candidateRelations(rows) {
    // Per view, the starts of the ranged rows; equal starts are found by
    // sorting them, since most are unique. Only the RAW and JPEG rows keep
    // their ranges.
    const byView = new Map();
    const raws = [];
    const jpegs = [];
    for (const row of rows) {
        if (row.directory)
            continue;
        const start = row.physical_start;
        if (typeof start !== "string" || !DECIMAL.test(start) || !DECIMAL.test(row.size))
            continue;
        const small = start.length <= 15 && row.size.length <= 15;
        const size = small ? Number(row.size) : BigInt(row.size);
        if (size <= 0)
            continue;
        const view = typeof row.physical_view === "string" ? row.physical_view : "legacy-unknown";
        let starts = byView.get(view);
        if (starts === undefined)
            byView.set(view, (starts = { numbers: [], numberRows: [], big: new Map() }));
        const key = startKey(start);
        if (typeof key === "number") {
            starts.numbers.push(key);
            starts.numberRows.push(row);
        }
        else {
            const list = starts.big.get(key);
            if (list)
                list.push(row);
            else
                starts.big.set(key, [row]);
        }
        if (row.physical_contiguous !== true)
            continue;
        const raw = RAW_NAME.test(row.name);
        if (!raw && !(row.deletion === "Unknown" && JPEG_NAME.test(row.name)))
            continue;
        const s = small ? Number(start) : BigInt(start);
        const r = { row, view, start: s, end: small ? s + size : s + size };
        (raw ? raws : jpegs).push(r);
    }
    const byId = new Map();
    const relate = (view, start, list) => {
        const group = view === "legacy-unknown" ? String(start) : `${view}|${start}`;
        const same = list.every((r) => r.physical_contiguous === true && r.size === list[0].size);
        const label = same ? "Same reported contiguous range · verify content" : "Same reported start · layout or size differs";
        const ids = list.map((r) => r.id);
        for (const r of list)
            byId.set(r.id, { group, label, ids });
    };
    for (const [view, starts] of byView) {
        const sorted = Float64Array.from(starts.numbers).sort();
        const shared = new Set();
        for (let i = 1; i < sorted.length; i++)
            if (sorted[i] === sorted[i - 1])
                shared.add(sorted[i]);
        if (shared.size > 0) {
            // Rows of a shared start, in row order.
            const groups = new Map();
            starts.numbers.forEach((n, i) => {
                if (!shared.has(n))
                    return;
                const list = groups.get(n);
                if (list)
                    list.push(starts.numberRows[i]);
                else
                    groups.set(n, [starts.numberRows[i]]);
            });
            for (const [start, list] of groups)
                relate(view, start, list);
        }
        for (const [start, list] of starts.big)
            if (list.length > 1)
                relate(view, start, list);
    }
    const order = (a, b) => (a.view < b.view ? -1 : a.view > b.view ? 1 : a.start < b.start ? -1 : a.start > b.start ? 1 : 0);
    raws.sort(order);
    jpegs.sort(order);
    const embedded = new Map();
    // Both lists run in the same order; the furthest-reaching RAW range that
    // started before the JPEG is kept per view.
    let ri = 0;
    let best = null;
    let view = null;
    for (const j of jpegs) {
        if (j.view !== view) {
            view = j.view;
            best = null;
            while (ri < raws.length && raws[ri].view < view)
                ri++;
        }
        while (ri < raws.length && raws[ri].view === view && raws[ri].start < j.start) {
            if (best === null || raws[ri].end > best.end)
                best = raws[ri];
            ri++;
        }
        if (best && j.end <= best.end && best.row.id !== j.row.id) {
            const existing = byId.get(j.row.id);
            const ids = existing ? [...existing.ids] : [j.row.id];
            if (!ids.includes(best.row.id))
                ids.push(best.row.id);
            byId.set(j.row.id, { group: existing ? existing.group : `embedded:${best.row.id}`, label: "Possible embedded RAW JPEG", ids, embeddedIn: best.row.id });
            const list = embedded.get(best.row.id);
            if (list)
                list.push(j.row.id);
            else
                embedded.set(best.row.id, [j.row.id]);
        }
    }
    return { byId, embedded };
}
