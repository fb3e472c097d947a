// English text is the key: every text is written in English and looked up in
// the current language's table when it is drawn; the program's English
// messages go through a second lookup that also knows messages with variable
// parts. Also the locale-dependent number and date forms every page uses.
import { languageRow, normalizeLanguage } from "./languages";
import vi from "../locales/vi.json";
export { languageOptions, normalizeLanguage } from "./languages";
export const LANGUAGE_KEY = "kld-language";
// The lazy tables, one chunk each, named by id.
const lazyTables = import.meta.glob(["../locales/*.json", "!../locales/vi.json"], { import: "default" });
function bundledLoader(id) {
    const load = lazyTables[`../locales/${id}.json`];
    if (!load)
        return Promise.reject(new Error(`No translation table for ${id}`));
    return load();
}
let loader = bundledLoader;
const tables = new Map([["vi", vi]]);
const inFlight = new Map();
const subscribers = new Set();
let requests = 0;
let current = readStoredLanguage();
function readStoredLanguage() {
    try {
        const stored = window.localStorage.getItem(LANGUAGE_KEY);
        return stored === null ? "en" : normalizeLanguage(stored);
    }
    catch {
        return "en";
    }
}
/** Replaces how a table file is loaded (the tests' seam) and forgets every table but vi. */
export function setTableLoaderForTests(next) {
    loader = next ?? bundledLoader;
    for (const id of [...tables.keys()])
        if (id !== "vi")
            tables.delete(id);
    inFlight.clear();
    requests = 0;
    current = readStoredLanguage();
}
export function currentLanguage() {
    return current;
}
export function languageFormat() {
    return languageRow(current).format;
}
export function applyDocumentLanguage() {
    const root = document.documentElement;
    root.lang = current;
    root.dir = languageRow(current).direction;
}
/** A view that shows text subscribes; the listener runs after every language change. */
export function subscribeLanguage(listener) {
    subscribers.add(listener);
    return () => subscribers.delete(listener);
}
export function loadLanguageTable(id) {
    if (id === "en" || tables.has(id))
        return Promise.resolve();
    const pending = inFlight.get(id);
    if (pending)
        return pending;
    const load = loader(id)
        .then((table) => {
        if (table === null || typeof table !== "object" || Array.isArray(table))
            throw new Error(`Invalid translation table for ${id}`);
        tables.set(id, table);
    })
        .finally(() => inFlight.delete(id));
    inFlight.set(id, load);
    return load;
}
/** Switches the interface language; the newest request wins. Answers whether the switch applied. */
export async function setLanguage(value) {
    const id = normalizeLanguage(value);
    const request = ++requests;
    try {
        await loadLanguageTable(id);
    }
    catch {
        return false;
    }
    if (request !== requests)
        return false;
    if (id !== current) {
        current = id;
        try {
            window.localStorage.setItem(LANGUAGE_KEY, id);
        }
        catch {
            // Not remembered; it applies until the window closes.
        }
    }
    applyDocumentLanguage();
    for (const listener of [...subscribers])
        listener();
    return true;
}
/** Before the first drawing: the stored language, or English when its table cannot be loaded. */
export async function initLanguage() {
    applyDocumentLanguage();
    const applied = await setLanguage(current);
    if (!applied) {
        current = "en";
        applyDocumentLanguage();
    }
}
const textRewrites = {
    "Paged results (experimental)": "Paged results",
    "NTFS USN Journal (experimental)": "NTFS USN Journal",
    "Experimental hypotheses — original unverified": "Reconstruction hypotheses — original unverified",
    "Experimental hypothesis; original unverified": "Reconstruction hypothesis; original unverified",
    "Experimental reconstruction review is not enabled in this application build": "Reconstruction review is not enabled in this application build",
    "Paged selection exceeds staged 300000-row limit": "Paged selection exceeds 300000-row limit",
    "Candidate query exceeds staged 300000-row limit": "Candidate query exceeds 300000-row limit",
    "Experimental EXT metadata-only scan; not a complete or recoverable file scan": "EXT metadata-only scan; not a complete or recoverable file scan",
    "Experimental RAW extent candidate; original file size and sensor payload not verified": "RAW extent candidate; original file size and sensor payload not verified",
    "Experimental alternatives only. Free allocation, format checks and decoding do not prove original file identity or historical integrity. Never admitted for recovery.": "Reconstruction alternatives only. Free allocation, format checks and decoding do not prove original file identity or historical integrity. Never admitted for recovery.",
};
export const rewriteTargets = Object.values(textRewrites);
export function rewriteText(text) {
    return Object.prototype.hasOwnProperty.call(textRewrites, text) ? textRewrites[text] : text;
}
function lookup(text) {
    const table = tables.get(current);
    if (current !== "en" && table && Object.prototype.hasOwnProperty.call(table, text)) {
        const entry = table[text];
        if (typeof entry === "string")
            return entry;
    }
    return text;
}
/** The display form of an English interface text in the current language. */
export function translate(text, values) {
    const shown = lookup(rewriteText(text));
    if (values === undefined)
        return shown;
    return shown.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) => Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole);
}
const region = "(free space|remaining space|whole volume)";
export const backendMessagePatterns = [
    { expression: /^Invalid or unsupported session cache: (.*)$/s, template: "Invalid or unsupported session cache: {reason}", parts: ["reason"] },
    { expression: /^Not a valid saved session: (.*)$/s, template: "Not a valid saved session: {reason}", parts: ["reason"] },
    {
        expression: new RegExp(`^(.*?) · ${region} · window (\\d+)\\/(\\d+) · validating (\\d+)\\/(\\d+) hits$`),
        template: "{source} · {region} · window {index}/{total} · validating {done}/{hits} hits",
        parts: ["source", "region", "index", "total", "done", "hits"],
    },
    {
        expression: new RegExp(`^(.*?) · ${region} · window (\\d+)\\/(\\d+) · (\\d+) hits$`),
        template: "{source} · {region} · window {index}/{total} · {hits} hits",
        parts: ["source", "region", "index", "total", "hits"],
    },
    {
        expression: new RegExp(`^(.*?) · ${region} · window (\\d+)\\/(\\d+)$`),
        template: "{source} · {region} · window {index}/{total}",
        parts: ["source", "region", "index", "total"],
    },
    { expression: /^Scan incomplete: (.*)\. Some data was not examined\.$/, template: "Scan incomplete: {reason}. Some data was not examined.", parts: ["reason"] },
    {
        expression: /^Scan finished with incomplete coverage: (\d+) skipped items, (\d+) unreadable bytes, (\d+) read errors\.$/,
        template: "Scan finished with incomplete coverage: {skipped} skipped items, {unreadable} unreadable bytes, {errors} read errors.",
        parts: ["skipped", "unreadable", "errors"],
    },
    { expression: /^Cache saved: (.*)$/s, template: "Cache saved: {detail}", parts: ["detail"] },
    {
        expression: /^Cache not saved: (.*)\. Results remain in RAM; choose safe storage and Save session\.$/s,
        template: "Cache not saved: {reason}. Results remain in RAM; choose safe storage and Save session.",
        parts: ["reason"],
    },
    {
        expression: /^Cached metadata only: (.*)\. Reopen the session after reconnecting the source\.$/s,
        template: "Cached metadata only: {reason}. Reopen the session after reconnecting the source.",
        parts: ["reason"],
    },
    { expression: /^Restored scan cache: (.*)$/s, template: "Restored scan cache: {path}", parts: ["path"] },
    { expression: /^Could not reopen cache: (.*)$/s, template: "Could not reopen cache: {reason}", parts: ["reason"] },
    { expression: /^Cache worker failed: (.*)$/s, template: "Cache worker failed: {reason}", parts: ["reason"] },
    { expression: /^PDF preview could not be rendered: (.*)$/s, template: "PDF preview could not be rendered: {reason}", parts: ["reason"] },
    {
        expression: /^Unsupported disk image container: (VHD|VHDX|VMDK|EWF)\. Only single-file RAW images are supported\.$/,
        template: "Unsupported disk image container: {format}. Only single-file RAW images are supported.",
        parts: ["format"],
    },
    { expression: /^Cannot identify disk image: (.*)$/s, template: "Cannot identify disk image: {reason}", parts: ["reason"] },
];
/** The display form of one English message of the program. */
export function translateBackendMessage(message) {
    const text = rewriteText(displayPath(message));
    if (current === "en")
        return text;
    const exact = translate(text);
    if (exact !== text)
        return exact;
    for (const pattern of backendMessagePatterns) {
        const match = pattern.expression.exec(text);
        if (!match)
            continue;
        const values = {};
        pattern.parts.forEach((name, i) => {
            const part = match[i + 1] ?? "";
            values[name] = name === "source" || name === "region" ? translate(part) : part;
        });
        return translate(pattern.template, values);
    }
    return text;
}
/** A path for display: extended-length prefixes dropped where an ordinary form exists. */
export function displayPath(text) {
    return text.replace(/\\\\\?\\UNC\\/gi, "\\\\").replace(/\\\\\?\\(?=[A-Za-z]:\\)/g, "");
}
const DASH = "—";
const units = ["B", "KB", "MB", "GB", "TB", "PB"];
// Formatters are made once per format code and kind: making one costs far
// more than formatting, and lists format every drawn row.
const formatters = new Map();
function numberFormat(digits) {
    const code = languageFormat();
    const key = `n${digits ?? ""}|${code}`;
    let f = formatters.get(key);
    if (!f)
        formatters.set(key, (f = new Intl.NumberFormat(code, digits === null ? undefined : { maximumFractionDigits: digits })));
    return f;
}
function dateTimeFormat() {
    const code = languageFormat();
    const key = `d|${code}`;
    let f = formatters.get(key);
    if (!f)
        formatters.set(key, (f = new Intl.DateTimeFormat(code, { calendar: "gregory", year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" })));
    return f;
}
export function formatBytes(value) {
    if (value === null || value === undefined)
        return DASH;
    let n;
    if (typeof value === "number")
        n = value;
    else if (typeof value === "bigint")
        n = Number(value);
    else if (typeof value === "string" && value.trim() !== "")
        n = Number(value);
    else
        return DASH;
    if (!Number.isFinite(n) || n < 0)
        return DASH;
    let unit = 0;
    while (n >= 1024 && unit < units.length - 1) {
        n /= 1024;
        unit += 1;
    }
    const shown = numberFormat(unit === 0 ? 0 : 1).format(n);
    return `${shown} ${units[unit]}`;
}
export function formatCount(value) {
    return numberFormat(null).format(value);
}
export function formatClock(seconds) {
    const s = Math.max(0, seconds);
    const two = (n) => String(n).padStart(2, "0");
    return `${two(Math.floor(s / 3600))}:${two(Math.floor(s / 60) % 60)}:${two(Math.floor(s) % 60)}`;
}
export function formatDateTime(text) {
    if (text === null || text === undefined || text === "")
        return DASH;
    const when = new Date(text);
    if (Number.isNaN(when.getTime()))
        return text;
    return dateTimeFormat().format(when);
}
/** Compares two translated labels in the current language's collation. */
export function compareLabels(a, b) {
    return a.localeCompare(b, languageFormat());
}
