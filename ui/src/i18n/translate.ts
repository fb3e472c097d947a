// English text is the key: every text is written in English and looked up in
// the current language's table when it is drawn; the program's English
// messages go through a second lookup that also knows messages with variable
// parts. Also the locale-dependent number and date forms every page uses.
import { languageRow, normalizeLanguage } from "./languages";
import vi from "../locales/vi.json";
import programTemplates from "./programTemplates.json";

export { languageOptions, normalizeLanguage } from "./languages";
export type { LanguageOption } from "./languages";

export const LANGUAGE_KEY = "kld-language";

type Table = Record<string, string>;
type TableLoader = (id: string) => Promise<Table>;

// The lazy tables, one chunk each, named by id.
const lazyTables = import.meta.glob<Table>(["../locales/*.json", "!../locales/vi.json"], { import: "default" });

function bundledLoader(id: string): Promise<Table> {
  const load = lazyTables[`../locales/${id}.json`];
  if (!load) return Promise.reject(new Error(`No translation table for ${id}`));
  return load();
}

let loader: TableLoader = bundledLoader;
const tables = new Map<string, Table>([["vi", vi as Table]]);
const inFlight = new Map<string, Promise<void>>();
const subscribers = new Set<() => void>();
let requests = 0;
let current = readStoredLanguage();
// Drawn lists repeat the program's messages: the shown form of each is kept
// for the current language, up to a bound.
const shownMessages = new Map<string, string>();
let shownLanguage = "";
const SHOWN_LIMIT = 4096;

function readStoredLanguage(): string {
  try {
    const stored = window.localStorage.getItem(LANGUAGE_KEY);
    return stored === null ? "en" : normalizeLanguage(stored);
  } catch {
    return "en";
  }
}

/** Replaces how a table file is loaded (the tests' seam) and forgets every table but vi. */
export function setTableLoaderForTests(next: TableLoader | null): void {
  loader = next ?? bundledLoader;
  for (const id of [...tables.keys()]) if (id !== "vi") tables.delete(id);
  inFlight.clear();
  shownMessages.clear();
  requests = 0;
  current = readStoredLanguage();
}

export function currentLanguage(): string {
  return current;
}

export function languageFormat(): string {
  return languageRow(current).format;
}

export function applyDocumentLanguage(): void {
  const root = document.documentElement;
  root.lang = current;
  root.dir = languageRow(current).direction;
}

/** A view that shows text subscribes; the listener runs after every language change. */
export function subscribeLanguage(listener: () => void): () => void {
  subscribers.add(listener);
  return () => subscribers.delete(listener);
}

export function loadLanguageTable(id: string): Promise<void> {
  if (id === "en" || tables.has(id)) return Promise.resolve();
  const pending = inFlight.get(id);
  if (pending) return pending;
  const load = loader(id)
    .then((table) => {
      if (table === null || typeof table !== "object" || Array.isArray(table)) throw new Error(`Invalid translation table for ${id}`);
      tables.set(id, table);
      if (id === current) shownMessages.clear();
    })
    .finally(() => inFlight.delete(id));
  inFlight.set(id, load);
  return load;
}

/** Switches the interface language; the newest request wins. Answers whether the switch applied. */
export async function setLanguage(value: unknown): Promise<boolean> {
  const id = normalizeLanguage(value);
  const request = ++requests;
  try {
    await loadLanguageTable(id);
  } catch {
    return false;
  }
  if (request !== requests) return false;
  if (id !== current) {
    current = id;
    try {
      window.localStorage.setItem(LANGUAGE_KEY, id);
    } catch {
      // Not remembered; it applies until the window closes.
    }
  }
  applyDocumentLanguage();
  for (const listener of [...subscribers]) listener();
  return true;
}

/** Before the first drawing: the stored language, or English when its table cannot be loaded. */
export async function initLanguage(): Promise<void> {
  applyDocumentLanguage();
  const applied = await setLanguage(current);
  if (!applied) {
    current = "en";
    applyDocumentLanguage();
  }
}

const textRewrites: Record<string, string> = {
  "Paged results (experimental)": "Paged results",
  "NTFS USN Journal (experimental)": "NTFS USN Journal",
  "Experimental hypotheses — original unverified": "Reconstruction hypotheses — original unverified",
  "Experimental hypothesis; original unverified": "Reconstruction hypothesis; original unverified",
  "Experimental reconstruction review is not enabled in this application build":
    "Reconstruction review is not enabled in this application build",
  "Paged selection exceeds staged 300000-row limit": "Paged selection exceeds 300000-row limit",
  "Candidate query exceeds staged 300000-row limit": "Candidate query exceeds 300000-row limit",
  "Experimental EXT metadata-only scan; not a complete or recoverable file scan":
    "EXT metadata-only scan; not a complete or recoverable file scan",
  "Experimental RAW extent candidate; original file size and sensor payload not verified":
    "RAW extent candidate; original file size and sensor payload not verified",
  "Experimental alternatives only. Free allocation, format checks and decoding do not prove original file identity or historical integrity. Never admitted for recovery.":
    "Reconstruction alternatives only. Free allocation, format checks and decoding do not prove original file identity or historical integrity. Never admitted for recovery.",
};

export const rewriteTargets: readonly string[] = Object.values(textRewrites);

export function rewriteText(text: string): string {
  return Object.prototype.hasOwnProperty.call(textRewrites, text) ? textRewrites[text] : text;
}

function lookup(text: string): string {
  const table = tables.get(current);
  if (current !== "en" && table && Object.prototype.hasOwnProperty.call(table, text)) {
    const entry = table[text];
    if (typeof entry === "string") return entry;
  }
  return text;
}

export type Values = Record<string, string | number | boolean | bigint>;

/** The display form of an English interface text in the current language. */
export function translate(text: string, values?: Values): string {
  const shown = lookup(rewriteText(text));
  if (values === undefined) return shown;
  return shown.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

interface BackendPattern {
  expression: RegExp;
  template: string;
  parts: readonly string[];
}

const region = "(free space|remaining space|whole volume)";

export const backendMessagePatterns: readonly BackendPattern[] = [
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

// The program's own message templates (read out of its sources by the
// language check), as expressions: literal parts exact, each placeholder any
// text. Tried after the fixed patterns, the most specific first; indexed by
// their first word, so a message is tried against a few of them.
interface ProgramTemplate {
  expression: RegExp;
  template: string;
  parts: readonly string[];
  literal: number;
  // The literal pieces between the placeholders, in order (the first and
  // the last possibly empty): a message that lacks one is not tried.
  pieces: readonly string[];
}

function mayMatch(text: string, row: ProgramTemplate): boolean {
  const { pieces } = row;
  if (!text.startsWith(pieces[0]) || !text.endsWith(pieces[pieces.length - 1])) return false;
  let at = pieces[0].length;
  for (let i = 1; i < pieces.length - 1; i++) {
    at = text.indexOf(pieces[i], at);
    if (at < 0) return false;
    at += pieces[i].length;
  }
  return at <= text.length - pieces[pieces.length - 1].length;
}
let templateIndex: { byWord: Map<string, ProgramTemplate[]>; open: ProgramTemplate[] } | null = null;
const firstWord = (text: string) => /^\S+/.exec(text)?.[0] ?? "";
function programTemplateIndex() {
  if (templateIndex) return templateIndex;
  const byWord = new Map<string, ProgramTemplate[]>();
  const open: ProgramTemplate[] = [];
  for (const template of programTemplates as string[]) {
    const parts: string[] = [];
    const pieces: string[] = [];
    let source = "";
    let literal = 0;
    template.split(/(\{[A-Za-z0-9_]+\})/).forEach((piece, i) => {
      if (i % 2 === 1) {
        parts.push(piece.slice(1, -1));
        source += "(.*?)";
      } else {
        pieces.push(piece);
        literal += piece.length;
        source += piece.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
      }
    });
    const row = { expression: new RegExp(`^${source}$`, "s"), template, parts, literal, pieces };
    const word = firstWord(template).includes("{") ? "" : firstWord(template);
    if (word === "") open.push(row);
    else byWord.set(word, [...(byWord.get(word) ?? []), row]);
  }
  const specific = (a: ProgramTemplate, b: ProgramTemplate) => b.literal - a.literal;
  for (const rows of byWord.values()) rows.sort(specific);
  open.sort(specific);
  templateIndex = { byWord, open };
  return templateIndex;
}

// Captured parts that hold a name, a path or an identifier of the user's
// data are kept as the program wrote them; every other part (a reason, a
// detail, a kind) is itself looked up, so a message that embeds another is
// translated whole.
const verbatimPart = /(?:^|_)(?:name|path|file|folder|dir|directory|destination|target|id|stem|value)\d*$/;

function hasEntry(text: string): boolean {
  const table = tables.get(current);
  return table !== undefined && Object.prototype.hasOwnProperty.call(table, text) && typeof table[text] === "string";
}

function fill(template: string, parts: readonly string[], match: RegExpExecArray, depth: number, fixed: boolean): string {
  const values: Values = {};
  parts.forEach((name, i) => {
    const part = match[i + 1] ?? "";
    if (fixed && (name === "source" || name === "region")) values[name] = translate(part);
    else values[name] = verbatimPart.test(name) ? part : programMessage(part, depth + 1);
  });
  return translate(template, values);
}

// Sentences of a message that joins several: a full stop (or "!" or "?")
// followed by blanks.
const sentenceBreak = /(?<=[.!?])\s+(?=\S)/;
const sentenceJoin = (): string => (current === "ja" || current === "zh-Hant" ? "" : " ");

// A message inside a message inside a message is as deep as the program
// goes; the shown form of each piece is worked out once per lookup.
const MAX_DEPTH = 4;
let pieceMemo = new Map<string, string>();

function programMessage(text: string, depth: number): string {
  if (text === "" || depth > MAX_DEPTH) return text;
  const known = pieceMemo.get(text);
  if (known !== undefined) return known;
  const shown = programMessageOnce(text, depth);
  pieceMemo.set(text, shown);
  return shown;
}

function programMessageOnce(text: string, depth: number): string {
  if (hasEntry(text)) return translate(text);
  for (const pattern of backendMessagePatterns) {
    const match = pattern.expression.exec(text);
    if (match) return fill(pattern.template, pattern.parts, match, depth, true);
  }
  const index = programTemplateIndex();
  for (const row of [...(index.byWord.get(firstWord(text)) ?? []), ...index.open]) {
    if (!mayMatch(text, row)) continue;
    const match = row.expression.exec(text);
    if (match) return fill(row.template, row.parts, match, depth, false);
  }
  // A message made of others: lines, sentences, a reason after ": ", a
  // place in brackets after a text ("Local Disk (/)").
  if (text.includes("\n")) return text.split("\n").map((line) => programMessage(line, depth + 1)).join("\n");
  const sentences = text.split(sentenceBreak);
  if (sentences.length > 1 && sentences.length <= 40) {
    const shown = sentences.map((s) => programMessage(s, depth + 1));
    if (shown.some((s, i) => s !== sentences[i])) return shown.join(sentenceJoin());
  }
  // The first few joints only: a reason rarely sits deeper, and a message
  // made of many cannot make the lookup slow.
  for (let at = text.indexOf(": "), tries = 0; at > 0 && tries < 3; at = text.indexOf(": ", at + 2), tries++) {
    const head = text.slice(0, at);
    const tail = text.slice(at + 2);
    const shownHead = programMessage(head, depth + 1);
    const shownTail = programMessage(tail, depth + 1);
    if (shownHead !== head || shownTail !== tail) return `${shownHead}: ${shownTail}`;
  }
  const place = /^(.+?) (\([^()]*\))$/s.exec(text);
  if (place && hasEntry(place[1])) return `${translate(place[1])} ${place[2]}`;
  return text;
}

/** The display form of one English message of the program. */
export function translateBackendMessage(message: string): string {
  const text = rewriteText(displayPath(message));
  if (current === "en") return text;
  if (shownLanguage !== current || !tables.has(current)) {
    shownMessages.clear();
    shownLanguage = current;
  }
  const known = shownMessages.get(text);
  if (known !== undefined) return known;
  pieceMemo = new Map();
  const shown = programMessage(text, 0);
  pieceMemo = new Map();
  if (shownMessages.size >= SHOWN_LIMIT) shownMessages.clear();
  shownMessages.set(text, shown);
  return shown;
}

/** A path for display: extended-length prefixes dropped where an ordinary form exists. */
export function displayPath(text: string): string {
  return text.replace(/\\\\\?\\UNC\\/gi, "\\\\").replace(/\\\\\?\\(?=[A-Za-z]:\\)/g, "");
}

const DASH = "—";
const units = ["B", "KB", "MB", "GB", "TB", "PB"];

// Formatters are made once per format code and kind: making one costs far
// more than formatting, and lists format every drawn row.
const formatters = new Map<string, Intl.NumberFormat | Intl.DateTimeFormat>();
function numberFormat(digits: number | null): Intl.NumberFormat {
  const code = languageFormat();
  const key = `n${digits ?? ""}|${code}`;
  let f = formatters.get(key) as Intl.NumberFormat | undefined;
  if (!f) formatters.set(key, (f = new Intl.NumberFormat(code, digits === null ? undefined : { maximumFractionDigits: digits })));
  return f;
}
function dateTimeFormat(): Intl.DateTimeFormat {
  const code = languageFormat();
  const key = `d|${code}`;
  let f = formatters.get(key) as Intl.DateTimeFormat | undefined;
  if (!f)
    formatters.set(key, (f = new Intl.DateTimeFormat(code, { calendar: "gregory", year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" })));
  return f;
}

export function formatBytes(value: unknown): string {
  if (value === null || value === undefined) return DASH;
  let n: number;
  if (typeof value === "number") n = value;
  else if (typeof value === "bigint") n = Number(value);
  else if (typeof value === "string" && value.trim() !== "") n = Number(value);
  else return DASH;
  if (!Number.isFinite(n) || n < 0) return DASH;
  let unit = 0;
  while (n >= 1024 && unit < units.length - 1) {
    n /= 1024;
    unit += 1;
  }
  const shown = numberFormat(unit === 0 ? 0 : 1).format(n);
  return `${shown} ${units[unit]}`;
}

export function formatCount(value: number): string {
  return numberFormat(null).format(value);
}

export function formatClock(seconds: number): string {
  const s = Math.max(0, seconds);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(Math.floor(s / 3600))}:${two(Math.floor(s / 60) % 60)}:${two(Math.floor(s) % 60)}`;
}

export function formatDateTime(text: string | null | undefined): string {
  if (text === null || text === undefined || text === "") return DASH;
  const when = new Date(text);
  if (Number.isNaN(when.getTime())) return text;
  return dateTimeFormat().format(when);
}

/** Compares two translated labels in the current language's collation. */
export function compareLabels(a: string, b: string): number {
  return a.localeCompare(b, languageFormat());
}
