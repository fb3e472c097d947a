// Checks the 15 translation tables against every English text the window can
// show: the interface's keys (check-locales-keys.mjs reads them, and fails on
// a text that reaches translate() without being a key, or that is drawn as
// written), the literals of the sources that read as shown words wherever
// they are written, and the texts the program can send (program-texts.mjs
// reads them out of the C++ sources). A table fails on a stale key, a
// changed placeholder set, an entry equal to its key outside the lists of
// check-locales-data.mjs, and on any key without an entry (each is listed).
//
//   node scripts/check-locales.mjs [--missing FILE] [--tables DIR] [--root DIR]
// --missing writes the keys some table lacks, as a JSON list with where each
// is written, what its placeholders hold and the tables' entries that exist,
// for the translators. --tables reads the tables from DIR and --root the
// interface's sources from DIR (its src/ and tsconfig.json) instead of this
// checkout's: the check's own test runs it on altered copies.
import { readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { asWritten, notShown, passThrough, sameAsKey, sameAsKeyIn } from "./check-locales-data.mjs";
import { readKeys } from "./check-locales-keys.mjs";
import { fixedTemplates, readProgramTexts, templateForm } from "./program-texts.mjs";

const option = (name) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : null;
};
const own = new URL("..", import.meta.url).pathname;
const root = option("--root") ? resolve(option("--root")) : own;
const locales = option("--tables") ? resolve(option("--tables")) : join(root, "src", "locales");
const languages = ["vi", "zh-Hant", "th", "fr", "ja", "ko", "it", "de", "nl", "sv", "nb", "da", "es", "hi", "id"];
const missingFile = option("--missing");

const { keys: pageKeys, errors, rewrites, literals } = readKeys(root, passThrough, notShown, asWritten, sameAsKey);
const program = readProgramTexts(join(own, ".."));
let failures = 0;
for (const e of errors) {
  console.error(e);
  failures++;
}
if (program.texts.size === 0) {
  console.error("no program texts read");
  failures++;
}
for (const id of Object.keys(sameAsKeyIn)) {
  if (!languages.includes(id)) {
    console.error(`same-as-key list for unknown language ${id}`);
    failures++;
  }
}
// Every key: where it is written, and whether the program sends it.
const keys = new Map();
for (const [key, where] of pageKeys) keys.set(key, { where, program: false });
// A program template of the same form as a fixed pattern's is shown through
// that pattern, so its key is the pattern's template.
const fixedSource = readFileSync(join(root, "src/i18n/translate.ts"), "utf8");
const fixedForms = fixedTemplates(fixedSource);
const fixedKey = new Map([...pageKeys.keys()].filter((k) => fixedForms.has(templateForm(k)) && k.includes("{")).map((k) => [templateForm(k), k]));
// A shown literal that is neither a key nor a program text is a key of its
// own: the tables must hold it (shown as its rewrite, when one replaces it).
const literalKeys = new Map();
for (const [text, where] of literals) {
  const key = rewrites.get(text) ?? text;
  if (!keys.has(key)) literalKeys.set(key, where);
}
for (const [written, text] of program.texts) {
  // The page shows a text that a rewrite replaces as its rewrite.
  const key = rewrites.get(written) ?? fixedKey.get(templateForm(written)) ?? written;
  const known = keys.get(key);
  if (known) known.program = true;
  else keys.set(key, { where: text.uses.join(", "), program: true, placeholders: text.placeholders });
}

for (const [key, where] of literalKeys) if (!keys.has(key)) keys.set(key, { where, program: false });

const placeholders = (s) => [...s.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort().join(",");
const lacking = new Map(); // key → languages without it
const loaded = new Map(); // language → its table
const sizes = [];
const keySets = [];
for (const id of languages) {
  let table;
  try {
    table = JSON.parse(readFileSync(join(locales, `${id}.json`), "utf8"));
  } catch (error) {
    console.error(`${id}: table cannot be read: ${error.message}`);
    failures++;
    continue;
  }
  if (table === null || typeof table !== "object" || Array.isArray(table)) {
    console.error(`${id}: table is not an object`);
    failures++;
    continue;
  }
  loaded.set(id, table);
  const same = new Set([...sameAsKey, ...(sameAsKeyIn[id] ?? [])]);
  for (const [key, value] of Object.entries(table)) {
    if (!keys.has(key)) {
      console.error(`${id}: stale key ${JSON.stringify(key)}`);
      failures++;
    } else if (typeof value !== "string" || value === "") {
      console.error(`${id}: entry for ${JSON.stringify(key)} is not a text`);
      failures++;
    } else if (placeholders(value) !== placeholders(key)) {
      console.error(`${id}: ${JSON.stringify(key)} changes its placeholders: ${JSON.stringify(value)}`);
      failures++;
    } else if (value === key && !same.has(key)) {
      console.error(`${id}: ${JSON.stringify(key)} is not translated`);
      failures++;
    }
  }
  sizes.push(Object.keys(table).length);
  keySets.push(Object.keys(table).sort().join("\u0000"));
  const missing = [...keys.keys()].filter((k) => !Object.prototype.hasOwnProperty.call(table, k));
  for (const k of missing) lacking.set(k, [...(lacking.get(k) ?? []), id]);
  const programMissing = missing.filter((k) => keys.get(k).program);
  const pageMissing = missing.length - programMissing.length;
  if (programMissing.length > 0) {
    console.error(`${id}: ${programMissing.length} program texts without an entry:\n  ${programMissing.map((k) => `${JSON.stringify(k)}  (${keys.get(k).where.split(", ")[0]})`).join("\n  ")}`);
    failures++;
  }
  if (pageMissing > 0) {
    console.error(`${id}: ${pageMissing} interface texts without an entry:\n  ${missing.filter((k) => !keys.get(k).program).map((k) => `${JSON.stringify(k)}  (${keys.get(k).where.split(", ")[0]})`).join("\n  ")}`);
    failures++;
  }
}

if (missingFile) {
  const list = [...lacking].map(([key, ids]) => {
    const k = keys.get(key);
    const entry = { key, where: k.where.split(", ").slice(0, 3).join(", ") };
    if (k.program) entry.from = "program";
    if (k.placeholders && Object.keys(k.placeholders).length > 0) entry.placeholders = k.placeholders;
    if (ids.length !== languages.length) {
      entry.missingIn = ids;
      // The tables that have it, as a reference for the others.
      entry.known = Object.fromEntries(languages.filter((id) => !ids.includes(id)).map((id) => [id, loaded.get(id)[key]]));
    }
    return entry;
  });
  writeFileSync(missingFile, `${JSON.stringify(list, null, 1)}\n`);
  console.log(`${list.length} keys some table lacks written to ${missingFile}`);
}

const programMissing = [...lacking.keys()].filter((k) => keys.get(k).program).length;
const sameSet = keySets.length === languages.length && keySets.every((s) => s === keySets[0]);
console.log(
  `${keys.size} keys (${pageKeys.size} interface texts, ${program.texts.size} program texts from ${program.files} source files); ` +
    `tables hold ${Math.min(...sizes)}–${Math.max(...sizes)} entries, ${sameSet ? "all the same key set" : "not all the same key set"}; ` +
    `${programMissing} program texts and ${lacking.size - programMissing} interface keys lack an entry in some table`,
);
if (failures > 0) {
  console.error(`check-locales: ${failures} failure(s)`);
  process.exit(1);
}
