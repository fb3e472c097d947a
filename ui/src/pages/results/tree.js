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
export function checkedCount(n, checked) {
    let k = 0;
    for (const id of subtreeIds(n))
        if (checked.has(id))
            k++;
    return k;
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
export function candidateRelations(rows) {
    const ranged = [];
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
        const s = small ? Number(start) : BigInt(start);
        ranged.push({ row, view, start: s, end: small ? s + size : s + size });
    }
    const byId = new Map();
    // Most starts are unique: a lone row is kept without a list.
    const groups = new Map();
    for (const r of ranged) {
        const g = r.view === "legacy-unknown" ? String(r.start) : `${r.view}|${r.start}`;
        const had = groups.get(g);
        if (had === undefined)
            groups.set(g, r);
        else if (Array.isArray(had))
            had.push(r);
        else
            groups.set(g, [had, r]);
    }
    for (const [group, list] of groups) {
        if (!Array.isArray(list))
            continue;
        const same = list.every((r) => r.row.physical_contiguous === true && r.row.size === list[0].row.size);
        const label = same ? "Same reported contiguous range · verify content" : "Same reported start · layout or size differs";
        const ids = list.map((r) => r.row.id);
        for (const r of list)
            byId.set(r.row.id, { group, label, ids });
    }
    const order = (a, b) => (a.view < b.view ? -1 : a.view > b.view ? 1 : a.start < b.start ? -1 : a.start > b.start ? 1 : 0);
    const raws = ranged.filter((r) => r.row.physical_contiguous === true && RAW_NAME.test(r.row.name)).sort(order);
    const jpegs = ranged.filter((r) => r.row.physical_contiguous === true && r.row.deletion === "Unknown" && JPEG_NAME.test(r.row.name)).sort(order);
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
