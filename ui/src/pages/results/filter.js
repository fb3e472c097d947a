import { displayPath } from "../../i18n/translate";
export const OPERATORS = ["<", "≤", "=", "≥", ">", "Between"];
export const UNITS = ["B", "KB", "MB", "GB", "TB", "PB"];
const emptyRule = () => ({ operator: "=", first: "", last: "" });
export const defaultFilter = () => ({ statuses: [], extensions: [], size: emptyRule(), unit: "MB", modified: emptyRule(), taken: emptyRule() });
export const STATUSES = ["Structure valid", "Possible", "Unverified", "At risk", "Partial", "Unavailable", "RAW Decodable", "RAW Unverified", "RAW Decode failed"];
const RAW_STATES = new Set(["RAW Decodable", "RAW Unverified", "RAW Decode failed"]);
export const ruleActive = (r) => r.first !== "" || (r.operator === "Between" && r.last !== "");
export function activeFilterCount(f) {
    return (f.statuses.length ? 1 : 0) + (f.extensions.length ? 1 : 0) + [f.size, f.modified, f.taken].filter(ruleActive).length;
}
/** Pressing one status tag: all nine selected means none. */
export function toggleStatus(list, status) {
    const next = list.includes(status) ? list.filter((s) => s !== status) : [...list, status];
    return next.length === STATUSES.length ? [] : next;
}
export function extensionOf(row) {
    if (row.directory)
        return "-";
    const name = row.name;
    const cut = Math.max(name.lastIndexOf("\\"), name.lastIndexOf("/"));
    const last = name.slice(cut + 1);
    const dot = last.lastIndexOf(".");
    if (dot <= 0 || dot === last.length - 1)
        return "-";
    return last.slice(dot + 1).toLowerCase();
}
const DAY_FORM = /^(\d{4})-(\d{2})-(\d{2})$/;
const TAKEN_FORM = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})$/;
const leap = (y) => (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
function validDay(y, m, d) {
    if (y <= 0 || m < 1 || m > 12 || d < 1)
        return false;
    const days = [31, leap(y) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][m - 1];
    return d <= days;
}
export function validDayText(text) {
    const m = DAY_FORM.exec(text);
    return m !== null && validDay(+m[1], +m[2], +m[3]);
}
/** The day of a valid date taken, or null. */
export function takenDay(value) {
    if (typeof value !== "string")
        return null;
    const m = TAKEN_FORM.exec(value);
    if (!m || !validDay(+m[1], +m[2], +m[3]) || +m[4] >= 24 || +m[5] >= 60 || +m[6] >= 60)
        return null;
    return value.slice(0, 10);
}
export function isRawFile(row) {
    if (row.directory || !row.recoverable)
        return false;
    const journal = row.journal_name;
    if (journal && typeof journal === "object" && journal.journal_only === true)
        return false;
    return /\.(nef|nrw|arw|cr2|cr3|dng|raf|orf|rw2|pef|srw)(\.partial)?$/i.test(row.name);
}
/** A decimal text as an exact integer: a number while it stays below 2^53, else a bigint. */
export function exactInteger(text) {
    return text.length <= 15 ? Number(text) : BigInt(text);
}
const SIZE_VALUE = /^([0-9]{1,20})(?:[.,]([0-9]{1,15}))?$/;
const DECIMAL = /^[0-9]+$/;
export const sizeValueValid = (text) => SIZE_VALUE.test(text);
/** The rule's used values as integers scaled by 10^k and the unit. */
function sizeBounds(rule, unit) {
    const a = SIZE_VALUE.exec(rule.first);
    const between = rule.operator === "Between";
    const b = between ? SIZE_VALUE.exec(rule.last) : null;
    if (!a || (between && !b))
        return null;
    const k = Math.max(a[2]?.length ?? 0, b?.[2]?.length ?? 0);
    const scale = 1024n ** BigInt(UNITS.indexOf(unit));
    const value = (m) => BigInt(m[1] + (m[2] ?? "").padEnd(k, "0")) * scale;
    return { k, first: value(a), last: b ? value(b) : 0n };
}
function compareAs(op, v, first, last) {
    switch (op) {
        case "<":
            return v < first;
        case "≤":
            return v <= first;
        case "=":
            return v === first;
        case "≥":
            return v >= first;
        case ">":
            return v > first;
        case "Between":
            return v >= first && v <= last;
    }
}
export function ruleValidity(rule, kind, unit = "MB") {
    if (!ruleActive(rule))
        return { valid: true, firstInvalid: false, lastInvalid: false };
    const between = rule.operator === "Between";
    const alone = kind === "size" ? sizeValueValid : validDayText;
    const firstOk = alone(rule.first);
    const lastOk = !between || alone(rule.last);
    let ordered = true;
    if (firstOk && lastOk && between) {
        if (kind === "size") {
            const b = sizeBounds(rule, unit);
            ordered = b !== null && b.first <= b.last;
        }
        else
            ordered = rule.first <= rule.last;
    }
    const valid = firstOk && lastOk && ordered;
    return { valid, firstInvalid: !valid && (!firstOk || (lastOk && !ordered)), lastInvalid: between && !valid && (!lastOk || (firstOk && !ordered)) };
}
export function filterValid(f) {
    return ruleValidity(f.size, "size", f.unit).valid && ruleValidity(f.modified, "date").valid && ruleValidity(f.taken, "date").valid;
}
function localDay(value) {
    if (typeof value !== "string" || value === "")
        return null;
    const d = new Date(value);
    if (Number.isNaN(d.getTime()))
        return null;
    const y = d.getFullYear();
    if (y < 0 || y > 9999)
        return null;
    return `${String(y).padStart(4, "0")}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}
/** The filter as a predicate; raw states are the page's validation results. */
export function filterPredicate(f, rawStates = new Map()) {
    const exts = f.extensions.length ? new Set(f.extensions) : null;
    const statuses = f.statuses.length ? new Set(f.statuses) : null;
    const wantsRaw = statuses !== null && f.statuses.some((s) => RAW_STATES.has(s));
    const size = ruleActive(f.size) ? sizeBounds(f.size, f.unit) : null;
    const sizeOn = ruleActive(f.size);
    const modOn = ruleActive(f.modified);
    const takenOn = ruleActive(f.taken);
    const ten = size ? 10n ** BigInt(size.k) : 1n;
    return (row) => {
        if (exts && (row.directory || !exts.has(extensionOf(row))))
            return false;
        if (statuses && !statuses.has(row.status)) {
            if (!(wantsRaw && isRawFile(row) && statuses.has(rawStates.get(row.id) ?? "RAW Unverified")))
                return false;
        }
        if (sizeOn) {
            if (!size || row.directory || !DECIMAL.test(row.size))
                return false;
            if (!compareAs(f.size.operator, BigInt(row.size) * ten, size.first, size.last))
                return false;
        }
        if (modOn) {
            const day = localDay(row.modified);
            if (day === null || !compareAs(f.modified.operator, day, f.modified.first, f.modified.last))
                return false;
        }
        if (takenOn) {
            if (row.directory || row.kind !== "Photos")
                return false;
            const photo = row.photo;
            const day = takenDay(photo?.date_taken);
            if (day === null || !compareAs(f.taken.operator, day, f.taken.first, f.taken.last))
                return false;
        }
        return true;
    };
}
export function searchPredicate(search) {
    if (search === "")
        return null;
    const needle = search.toLowerCase();
    return (row) => {
        const j = row.journal_name;
        const part = (v) => (typeof v === "string" ? v : "");
        const hay = [row.name, row.path, row.kind, part(j?.name), part(j?.historical_path)].join(" ").toLowerCase();
        return hay.includes(needle) || displayPath(row.path).toLowerCase().includes(needle);
    };
}
export const defaultSort = () => ({ column: "modified", descending: true });
/** A header click: the same column flips; name and status start ascending. */
export function nextSort(current, column) {
    if (current.column === column)
        return { column, descending: !current.descending };
    return { column, descending: !(column === "name" || column === "status") };
}
const defaultCollator = new Intl.Collator();
/** A stable sort of the filtered rows. */
export function sortRows(rows, sort, ctx) {
    const n = rows.length;
    const index = new Uint32Array(n);
    for (let i = 0; i < n; i++)
        index[i] = i;
    const dir = sort.descending ? -1 : 1;
    let cmp;
    if (sort.column === "size") {
        const sizes = rows.map((r) => (DECIMAL.test(r.size) ? exactInteger(r.size) : null));
        cmp = (a, b) => {
            const x = sizes[a];
            const y = sizes[b];
            if (x === null || y === null)
                return x === null ? (y === null ? 0 : 1) : -1;
            // number and bigint compare exactly with < and >
            return x < y ? -dir : x > y ? dir : 0;
        };
    }
    else if (sort.column === "status") {
        const labels = new Map();
        const label = (s) => {
            let t = labels.get(s);
            if (t === undefined)
                labels.set(s, (t = ctx.translateStatus(s)));
            return t;
        };
        const texts = rows.map((r) => label(r.status));
        cmp = (a, b) => dir * (ctx.statusCollator.compare(texts[a], texts[b]) || defaultCollator.compare(rows[a].name, rows[b].name));
    }
    else {
        const key = sort.column;
        const texts = rows.map((r) => (typeof r[key] === "string" ? r[key] : ""));
        cmp = (a, b) => dir * defaultCollator.compare(texts[a], texts[b]);
    }
    const ordered = Array.from(index).sort((a, b) => {
        if (ctx.foldersFirst && rows[a].directory !== rows[b].directory)
            return rows[a].directory ? -1 : 1;
        return cmp(a, b) || a - b;
    });
    return ordered.map((i) => rows[i]);
}
