// Reads the English texts the program can send to the page out of its C++
// sources, so the language check can ask for an entry of each.
//
// The rule: every string literal of the program's own sources (app/, engine/,
// zephrin/, platform/, raw_probe/; tests, benchmarks and test helpers left
// out) that reads as words shown to a person is a program text, unless it
// stands where the program reads, compares or logs text instead of showing
// it. In detail:
// - adjacent literals are one literal, as the compiler joins them; escapes
//   are decoded; raw literals (scripts, documents) and preprocessor lines are
//   never texts;
// - words: after trimming blanks and the joints of a composed message (a
//   leading or trailing ":", ";", ",", "·", "(" or "—"), the literal starts
//   with a letter, a digit or a placeholder, holds a word of two letters or
//   more, and is either several words or one capitalised word ("Deleted",
//   "System"); an identifier, a key, a path or an abbreviation is not;
// - not read: a literal compared with == or !=, or handed to a search or
//   comparison (starts_with, find, getenv, ...), is input the program
//   recognises, not a text it shows; nor is anything inside a diagnostics
//   call (its target, message and field names go to standard error);
// - a fmt template ("{}" placeholders) becomes a key with named placeholders,
//   each named after the argument that fills it ({path} for `path`,
//   {reason} for another error's text); an argument that is a literal or a
//   named text constant is written into the key; a template made of
//   placeholders and joints alone ("{}: {}") is no key: its parts are;
// - EXCLUDED below names, with its reason, each literal that passes these
//   rules but never reaches the page.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";

export const programFolders = ["app", "engine", "zephrin", "platform", "raw_probe"];

// Literals that look like words but are never shown, each with its reason.
// A text is named exactly; `file` limits an entry to one source file; `all`
// drops every literal of that file.
export const EXCLUDED = [
  { file: "engine/storage/storage_inventory.cpp", all: true, why: "the inventory document's member names and values, read from the inventory query" },
  { file: "engine/storage/inventory_query.cpp", all: true, why: "lsblk's column names and values, read and turned into the inventory document" },
  { file: "platform/disk_inventory.cpp", all: true, why: "sysfs and udev names read from the system" },
  { file: "app/window/embed_gen.cpp", all: true, why: "the build's generator of the embedded files: C++ it writes and its own console messages" },
  { file: "app/window/run_app.cpp", all: true, why: "start-up failures before the page exists, printed to standard error" },
  { file: "app/window/keldara_main.cpp", all: true, why: "start-up failures before the page exists, printed to standard error" },
  { file: "app/window/embedded_files.cpp", all: true, why: "the embedded files' own start-up check and their MIME types" },
  { file: "app/window/window_host.cpp", text: "if (window.__kldEvent) window.__kldEvent(name, payload)", why: "script the window runs in the page" },
  { file: "app/window/window_host.cpp", text: "cannot open display", why: "a start-up failure printed to standard error" },
  { file: "app/window/window_host.cpp", text: /^(its memory limit|ended by the program)$/, why: "why the page's process ended, printed to standard error" },
  { file: "app/window/window_host.cpp", text: /^eventbox \{/, why: "the style of the window's own message" },
  { file: "app/window/window_host.h", text: /^(The window's page stopped unexpectedly several times in a row|Reload the page$)/, why: "drawn by the window itself in place of a page that ended at once time after time: no page, and none of its tables, is there to translate it" },
  { file: "app/command/shell_commands.h", text: "current webview is not a WebviewWindow", why: "a fault of the window's own wiring, never a user's" },
  { file: "zephrin/carve/candidate_source.cpp", text: /^[a-z0-9]+( [a-z0-9]+)+$/, why: "lists of file-name extensions a carved type answers to" },
  { text: /^KLD[ -]/, why: "format, digest and domain tags bound into files and hashes" },
  { text: /^(?:struct|struct variant|tuple struct|internally tagged enum|enum) [A-Z]/, why: "the decoders' names of the records they read, inside a message of a malformed document" },
];

const compareCalls = new Set([
  "starts_with", "ends_with", "find", "rfind", "contains", "compare", "find_first_of", "find_last_of", "find_first_not_of",
  "getenv", "strcmp", "strncmp", "memcmp", "strstr", "type_is", "is", "equals", "iequals", "has_prefix", "has_suffix",
  "udev_property", "read_attribute", "sysfs_attribute", "attribute", "member", "field", "key", "expect_literal", "expect_key",
]);
// Diagnostics and console output: never the page's.
const logCalls = new Set(["static_assert", "diag_event", "diag_enabled", "fprintf", "printf", "snprintf", "perror", "puts", "fputs", "g_printerr", "g_error", "g_warning", "g_message", "g_critical", "g_debug"]);
// Wrappers whose argument names a placeholder better than they do.
const wrappers = new Set([
  "group_thousands", "decimal", "to_string", "string", "string_view", "display_path", "to_display_path", "quoted", "hex", "hex_u64",
  "static_cast", "size_t", "uint64_t", "int64_t", "unsigned", "int", "double", "runtime", "optional", "value_or", "std",
]);
const errorCalls = new Set(["message", "error", "what", "error_text", "text_of", "reason"]);
const noiseMethods = new Set(["string", "c_str", "data", "value", "get", "str", "view", "generic_string", "native"]);
const vagueNames = new Set(["i", "j", "k", "n", "v", "x", "s", "t", "e", "a", "b", "c", "d", "f", "r", "w", "it", "ec", "p", "q"]);

function sources(dir) {
  let names;
  try {
    names = readdirSync(dir);
  } catch {
    return [];
  }
  return names.sort().flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return /^(tests?|bench|fixtures?)$/.test(name) ? [] : sources(path);
    return /\.(cpp|h)$/.test(name) && !/(_test|_tests|test_support|_bench|_fuzz)\.(cpp|h)$/.test(name) ? [path] : [];
  });
}

// Decodes the body of an ordinary literal: the escapes as the compiler reads
// them, with \x and octal escapes taken as bytes of UTF-8.
function decode(body) {
  const bytes = [];
  const push = (s) => bytes.push(...Buffer.from(s, "utf8"));
  for (let i = 0; i < body.length; i++) {
    const c = body[i];
    if (c !== "\\") {
      push(c);
      continue;
    }
    const n = body[++i];
    const simple = { n: "\n", t: "\t", r: "\r", "0": "\0", '"': '"', "'": "'", "\\": "\\", "?": "?", a: "\x07", b: "\b", f: "\f", v: "\v" };
    if (n === "x") {
      const m = /^[0-9a-fA-F]+/.exec(body.slice(i + 1));
      bytes.push(parseInt(m[0], 16) & 0xff);
      i += m[0].length;
    } else if (n === "u" || n === "U") {
      const len = n === "u" ? 4 : 8;
      push(String.fromCodePoint(parseInt(body.slice(i + 1, i + 1 + len), 16)));
      i += len;
    } else if (/[0-7]/.test(n) && /[0-7]/.test(body[i + 1] ?? "")) {
      const m = /^[0-7]{1,3}/.exec(body.slice(i));
      bytes.push(parseInt(m[0], 8) & 0xff);
      i += m[0].length - 1;
    } else push(simple[n] ?? n);
  }
  return Buffer.from(bytes).toString("utf8");
}

// The file as tokens: identifiers, numbers, punctuation and literals (joined
// as the compiler joins adjacent ones), without comments and preprocessor
// lines.
function tokenize(text) {
  const tokens = [];
  let i = 0;
  let line = 1;
  let lineStart = true;
  while (i < text.length) {
    const c = text[i];
    if (c === "\n") {
      line++;
      lineStart = true;
      i++;
      continue;
    }
    if (c === " " || c === "\t" || c === "\r") {
      i++;
      continue;
    }
    if (c === "#" && lineStart) {
      while (i < text.length && text[i] !== "\n") {
        if (text[i] === "\\" && text[i + 1] === "\n") {
          line++;
          i++;
        }
        i++;
      }
      continue;
    }
    lineStart = false;
    if (c === "/" && text[i + 1] === "/") {
      while (i < text.length && text[i] !== "\n") i++;
      continue;
    }
    if (c === "/" && text[i + 1] === "*") {
      const end = text.indexOf("*/", i + 2);
      const stop = end < 0 ? text.length : end + 2;
      for (let k = i; k < stop; k++) if (text[k] === "\n") line++;
      i = stop;
      continue;
    }
    const prefix = /^(u8|u|U|L)?(R)?"/.exec(text.slice(i, i + 4));
    if (prefix && (prefix[0].length === 1 || !/[A-Za-z0-9_]/.test(text[i - 1] ?? ""))) {
      const at = line;
      if (prefix[2]) {
        const open = text.indexOf("(", i + prefix[0].length);
        const delim = text.slice(i + prefix[0].length, open);
        const close = text.indexOf(`)${delim}"`, open);
        const body = text.slice(open + 1, close);
        for (const ch of body) if (ch === "\n") line++;
        tokens.push({ t: "str", v: body, raw: true, line: at });
        i = close + delim.length + 2;
        continue;
      }
      let k = i + prefix[0].length;
      let body = "";
      while (k < text.length && text[k] !== '"') {
        if (text[k] === "\\") {
          body += text[k] + text[k + 1];
          k += 2;
        } else body += text[k++];
      }
      i = k + 1;
      const prev = tokens[tokens.length - 1];
      const value = decode(body);
      // A literal spelled in \x escapes alone is a byte pattern.
      const bytes = /^(\\x[0-9a-fA-F]{2})+$/.test(body);
      if (prev && prev.t === "str" && !prev.raw) {
        prev.v += value;
        prev.bytes = prev.bytes && bytes;
      } else tokens.push({ t: "str", v: value, raw: bytes, bytes, line: at });
      continue;
    }
    if (c === "'") {
      let k = i + 1;
      while (k < text.length && text[k] !== "'") k += text[k] === "\\" ? 2 : 1;
      tokens.push({ t: "chr", v: text.slice(i, k + 1), line });
      i = k + 1;
      continue;
    }
    const word = /^[A-Za-z_][A-Za-z0-9_]*/.exec(text.slice(i, i + 200));
    if (word) {
      tokens.push({ t: "id", v: word[0], line });
      i += word[0].length;
      continue;
    }
    const number = /^[0-9][0-9A-Za-z_.']*/.exec(text.slice(i, i + 100));
    if (number) {
      tokens.push({ t: "num", v: number[0], line });
      i += number[0].length;
      continue;
    }
    const punct = /^(::|->|==|!=|<=|>=|&&|\|\||\+=|<<|>>)/.exec(text.slice(i, i + 3));
    const p = punct ? punct[0] : c;
    tokens.push({ t: "p", v: p, line });
    i += p.length;
  }
  return tokens;
}

const closing = { "(": ")", "{": "}", "[": "]" };

// For every token, the index of the bracket that encloses it (-1 at file
// level), and for every opening bracket its closing one.
function brackets(tokens) {
  const parent = new Array(tokens.length).fill(-1);
  const match = new Map();
  const stack = [];
  tokens.forEach((tok, i) => {
    parent[i] = stack.length ? stack[stack.length - 1] : -1;
    if (tok.t !== "p") return;
    if (closing[tok.v]) stack.push(i);
    else if (tok.v === ")" || tok.v === "}" || tok.v === "]") {
      const open = stack.pop();
      if (open !== undefined) match.set(open, i);
      parent[i] = stack.length ? stack[stack.length - 1] : -1;
    }
  });
  return { parent, match };
}

// The name of the function an opening parenthesis calls: the identifier
// before it, past a template argument list.
function callee(tokens, open) {
  let k = open - 1;
  if (tokens[k]?.v === ">") {
    for (let depth = 0; k >= 0; k--) {
      if (tokens[k].v === ">") depth++;
      else if (tokens[k].v === "<" && --depth === 0) break;
      else if (tokens[k].v === ">>") depth += 2;
    }
    k--;
  }
  return tokens[k]?.t === "id" ? tokens[k].v : null;
}

// The top-level comma-separated arguments of the call opened at `open`.
function argumentsOf(tokens, open, match) {
  const close = match.get(open);
  const args = [];
  let start = open + 1;
  let depth = 0;
  for (let k = open + 1; k < close; k++) {
    const v = tokens[k].t === "p" ? tokens[k].v : null;
    if (v === "(" || v === "{" || v === "[") depth++;
    else if (v === ")" || v === "}" || v === "]") depth--;
    else if (v === "," && depth === 0) {
      args.push([start, k]);
      start = k + 1;
    }
  }
  if (close > open + 1) args.push([start, close]);
  return args;
}

// The placeholder name for one argument of a fmt call: another error's text
// is a {reason}; otherwise the variable or member it reads, looking through
// calls that only change a value's form.
function argumentName(whole, depth = 0) {
  let slice = whole;
  while (slice.length > 1 && ["*", "&", "!", "-", "+"].includes(slice[0].v)) slice = slice.slice(1);
  for (let k = 0; k < slice.length - 1; k++) {
    if (slice[k].t === "id" && errorCalls.has(slice[k].v) && slice[k + 1].v === "(" && (slice[k - 1]?.v === "." || slice[k - 1]?.v === "->" || slice[k].v === "error_text")) return "reason";
  }
  // A condition names itself after its first value that is not a literal.
  let level = 0;
  for (let k = 0; k < slice.length; k++) {
    const v = slice[k].v;
    if (["(", "[", "{"].includes(v)) level++;
    else if ([")", "]", "}"].includes(v)) level--;
    else if (v === "?" && level === 0 && depth < 4) {
      const rest = slice.slice(k + 1);
      const colon = rest.findIndex((t) => t.v === ":");
      const yes = colon >= 0 ? rest.slice(0, colon) : rest;
      if (!(yes.length === 1 && yes[0].t === "str")) return argumentName(yes, depth + 1);
      return argumentName(slice.slice(0, k), depth + 1);
    }
  }
  // A free function's first argument names it better than the function does,
  // unless that argument is vague.
  const first = slice.findIndex((t) => t.v === "(");
  if (first > 0 && slice[first - 1].t === "id" && !(slice[first - 2]?.v === "." || slice[first - 2]?.v === "->") && depth < 4) {
    let level2 = 0;
    let end = first + 1;
    for (; end < slice.length; end++) {
      const v = slice[end].v;
      if (["(", "[", "{"].includes(v)) level2++;
      else if ([")", "]", "}"].includes(v)) {
        if (level2-- === 0) break;
      } else if (v === "," && level2 === 0) break;
    }
    const inner = slice.slice(first + 1, end);
    const name = inner.length > 0 ? argumentName(inner, depth + 1) : "value";
    if (name !== "value") return name;
    const fn = slice[first - 1].v;
    if (!wrappers.has(fn)) return clean(fn);
  }
  // The last identifier that is not a wrapper, a namespace or a method that
  // only changes a value's form.
  for (let k = slice.length - 1; k >= 0; k--) {
    const tok = slice[k];
    if (tok.t !== "id") continue;
    if (slice[k + 1]?.v === "::" || slice[k + 1]?.v === "<") continue;
    const called = slice[k + 1]?.v === "(";
    if (wrappers.has(tok.v) || (called && noiseMethods.has(tok.v))) continue;
    const name = clean(tok.v);
    if (name === "") continue;
    return name;
  }
  return "value";
}

function clean(identifier) {
  let name = identifier.replace(/^m_/, "").replace(/_+$/, "");
  if (/^[A-Z0-9_]+$/.test(name)) name = name.toLowerCase();
  return vagueNames.has(name) ? "" : name;
}

function shapeOf(text) {
  let t = text.replace(/\s+/g, " ").trim();
  t = t.replace(/^(?:[:;,·—–-]\s*)+/, "").replace(/(?:\s*[:;,·(—–-])+$/, "").trim();
  // A bracket whose partner lies in another piece of the composed message.
  const count = (c) => t.split(c).length - 1;
  if (t.startsWith("(") && count("(") > count(")")) t = t.slice(1).trim();
  if (t.endsWith(")") && count(")") > count("(")) t = t.slice(0, -1).trim();
  return t;
}

// Whether a text reads as words shown to a person.
function isWords(t) {
  if (!/^[A-Za-z0-9{]/.test(t)) return false;
  const bare = t.replace(/\{[A-Za-z0-9_]*\}/g, " ");
  if (!/[A-Za-z]{2}/.test(bare)) return false;
  if (/\s/.test(t)) return /[A-Za-z]{2}/.test(bare) && /[a-z]/.test(bare);
  return /^[A-Z][a-z]+(?:-[a-z]+)*$/.test(t);
}

/** A template's form: its words with every placeholder unnamed. */
export const templateForm = (key) => key.replace(/\{[A-Za-z0-9_]+\}/g, "{}");

/** The forms of the fixed program-message patterns' templates in translate.ts's text. */
export const fixedTemplates = (source) => new Set([...source.matchAll(/template: "((?:[^"\\]|\\.)*)"/g)].map((m) => templateForm(JSON.parse(`"${m[1]}"`))));

/** The placeholders of a key, in order. */
export const placeholdersOf = (key) => [...key.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]);

// Each key with where it is written and, for a template, what fills each of
// its placeholders: { texts: Map<key, { where, placeholders }>, excluded: n }.
export function readProgramTexts(repo) {
  const texts = new Map();
  const fileConstants = new Map();
  const files = programFolders.flatMap((d) => sources(join(repo, d)));
  const parsed = files.map((path) => {
    const rel = relative(repo, path);
    const tokens = tokenize(readFileSync(path, "utf8"));
    return { rel, tokens, ...brackets(tokens) };
  });
  // Named text constants: NAME = "text", anywhere (headers share them).
  const constants = new Map();
  for (const f of parsed) {
    const own = new Map();
    f.tokens.forEach((tok, i) => {
      if (tok.t === "str" && f.tokens[i - 1]?.v === "=" && f.tokens[i - 2]?.t === "id" && /^[A-Z][A-Z0-9_]*$/.test(f.tokens[i - 2].v) && [";", ","].includes(f.tokens[i + 1]?.v)) {
        own.set(f.tokens[i - 2].v, tok.v);
        if (!constants.has(f.tokens[i - 2].v)) constants.set(f.tokens[i - 2].v, tok.v);
      }
    });
    fileConstants.set(f.rel, own);
  }
  // Each enumeration's names: a table that spells out only these is the
  // enumeration's wire form, which the page reads and labels itself.
  const enumerations = [];
  for (const f of parsed) {
    f.tokens.forEach((tok, i) => {
      if (tok.v !== "enum") return;
      let k = i + 1;
      while (k < f.tokens.length && f.tokens[k].v !== "{" && f.tokens[k].v !== ";") k++;
      if (f.tokens[k]?.v !== "{") return;
      const names = new Set();
      for (let j = k + 1; j < f.match.get(k); j++) if (f.tokens[j].t === "id" && [",", "{"].includes(f.tokens[j - 1].v)) names.add(f.tokens[j].v);
      if (names.size > 0) enumerations.push(names);
    });
  }
  const wireTable = (f, open) => {
    const close = f.match.get(open);
    const items = [];
    for (let j = open + 1; j < close; j++) {
      const tok = f.tokens[j];
      if (tok.v === ",") continue;
      if (tok.t !== "str") return false;
      items.push(tok.v);
    }
    return items.length >= 2 && enumerations.some((names) => items.every((v) => names.has(v)));
  };
  const constantText = (rel, name) => fileConstants.get(rel).get(name) ?? constants.get(name) ?? null;

  let excluded = 0;
  const named = new Map(); // raw template → key with names, from its first fmt use
  const found = []; // { raw, rel, line }
  const wire = new Set(); // file and text of each enumeration name written out
  const dropped = (rel, text) => EXCLUDED.some((x) => (x.file === undefined || x.file === rel) && (x.all || (x.text instanceof RegExp ? x.text.test(text) : x.text === text)));

  for (const f of parsed) {
    const { tokens, parent, match, rel } = f;
    tokens.forEach((tok, i) => {
      if (tok.t !== "str" || tok.raw) return;
      // Compared or searched for: read, not shown.
      if (["==", "!="].includes(tokens[i - 1]?.v) || ["==", "!="].includes(tokens[i + 1]?.v)) return;
      for (let open = parent[i]; open >= 0; open = parent[open]) {
        if (tokens[open].v !== "(") continue;
        const name = callee(tokens, open);
        if (name && logCalls.has(name)) return;
        if (open === parent[i] && name && (compareCalls.has(name) || /^(is|has|matches|expect)_/.test(name))) return;
      }
      // An enumeration's own names, in a table or a switch over it.
      const open = parent[i];
      if ((open >= 0 && tokens[open].v === "{" && wireTable(f, open)) || (tokens[i - 1]?.v === "return" && tokens[i - 2]?.v === ":" && tokens[i - 3]?.v === tok.v && tokens[i - 4]?.v === "::")) {
        wire.add(`${rel}\u0000${tok.v}`);
        return;
      }
      // A fmt template: its placeholders named after the arguments.
      const fmtCall = open >= 0 && tokens[open].v === "(" && ["format", "format_to"].includes(callee(tokens, open));
      if (fmtCall && tokens[i - 1]?.v === "(" || fmtCall && tokens[i - 1]?.v === ",") {
        const args = argumentsOf(tokens, open, match);
        const at = args.findIndex(([s]) => s === i);
        if (at >= 0 && /\{[^{}]*\}/.test(tok.v)) {
          if (!named.has(tok.v)) named.set(tok.v, nameTemplate(tok.v, args.slice(at + 1).map(([s, e]) => tokens.slice(s, e)), rel, constantText));
        }
      }
      found.push({ raw: tok.v, rel, line: tok.line });
    });
    // fmt::format(fmt::runtime(NAME), ...): NAME's text is the template.
    tokens.forEach((tok, i) => {
      if (tok.v !== "runtime" || tokens[i + 1]?.v !== "(" || tokens[i + 2]?.t !== "id" || tokens[i + 3]?.v !== ")") return;
      const raw = constantText(rel, tokens[i + 2].v);
      const open = parent[i];
      if (raw === null || open < 0 || !["format", "format_to"].includes(callee(tokens, open))) return;
      const args = argumentsOf(tokens, open, match);
      const at = args.findIndex(([s, e]) => s <= i && i < e);
      if (at >= 0 && !named.has(raw)) named.set(raw, nameTemplate(raw, args.slice(at + 1).map(([s, e]) => tokens.slice(s, e)), rel, constantText));
    });
  }

  for (const { raw, rel, line } of found) {
    // The fallback return after a switch over the enumeration.
    if (wire.has(`${rel}\u0000${raw}`)) continue;
    // A literal holding a NUL is a byte pattern.
    if (raw.includes("\0")) continue;
    const isTemplate = /\{(?:\d*)(?::[^{}]*)?\}/.test(raw.replace(/\{\{|\}\}/g, ""));
    const keyed = isTemplate ? (named.get(raw) ?? nameTemplate(raw, [], rel, constantText)) : { key: raw, placeholders: {} };
    const key = shapeOf(keyed.key);
    if (!isWords(key)) continue;
    if (dropped(rel, key) || dropped(rel, raw)) {
      excluded++;
      continue;
    }
    const where = `${rel}:${line}`;
    const entry = texts.get(key);
    if (entry) entry.uses.push(where);
    else texts.set(key, { where, uses: [where], placeholders: keyed.placeholders });
  }
  const templates = [...texts.keys()].filter((k) => placeholdersOf(k).length > 0).sort();
  return { texts, templates, excluded, files: files.length };
}

// A fmt template as a key: each "{}" (or "{:spec}", "{0}") named after its
// argument, literal arguments and named text constants written in.
function nameTemplate(raw, args, rel, constantText) {
  const placeholders = {};
  const used = new Map();
  let next = 0;
  const key = raw.replace(/\{\{|\}\}|\{(\d*)(?::[^{}]*)?\}/g, (whole, index) => {
    if (whole === "{{") return "{";
    if (whole === "}}") return "}";
    const at = index !== "" ? Number(index) : next++;
    const slice = args[at];
    if (slice) {
      if (slice.length === 1 && slice[0].t === "str") return slice[0].v;
      if (slice.length === 1 && slice[0].t === "id" && /^[A-Z][A-Z0-9_]*$/.test(slice[0].v)) {
        const text = constantText(rel, slice[0].v);
        if (text !== null) return text;
      }
    }
    let name = (slice ? argumentName(slice) : "value") || "value";
    const count = (used.get(name) ?? 0) + 1;
    used.set(name, count);
    if (count > 1) name = `${name}${count}`;
    placeholders[name] = slice ? slice.map((t) => (t.t === "str" ? JSON.stringify(t.v) : t.v)).join(" ").replace(/ ?(\.|->|::|\(|\)) ?/g, "$1") : "a value";
    return `{${name}}`;
  });
  return { key, placeholders };
}
