// Checks the 15 translation tables against the interface's English keys
// (check-locales-keys.mjs reads them, and fails on a text that reaches
// translate() without being a key). A table fails on a stale key, a changed
// placeholder set or an entry equal to its key outside the lists of
// check-locales-data.mjs; a missing key is listed, and fails too with
// --complete.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { passThrough, sameAsKey, sameAsKeyIn } from "./check-locales-data.mjs";
import { readKeys } from "./check-locales-keys.mjs";

const root = new URL("..", import.meta.url).pathname;
const locales = join(root, "src", "locales");
const languages = ["vi", "zh-Hant", "th", "fr", "ja", "ko", "it", "de", "nl", "sv", "nb", "da", "es", "hi", "id"];
const complete = process.argv.includes("--complete");

const { keys, errors } = readKeys(root, passThrough);
let failures = 0;
for (const e of errors) {
  console.error(e);
  failures++;
}
for (const id of Object.keys(sameAsKeyIn)) {
  if (!languages.includes(id)) {
    console.error(`same-as-key list for unknown language ${id}`);
    failures++;
  }
}

const placeholders = (s) => [...s.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort().join(",");
let missingTotal = 0;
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
  const missing = [...keys.keys()].filter((k) => !Object.prototype.hasOwnProperty.call(table, k));
  missingTotal += missing.length;
  if (missing.length > 0) {
    const line = `${id}: ${missing.length} of ${keys.size} keys without a translation`;
    if (complete) {
      console.error(`${line}:\n  ${missing.map((k) => JSON.stringify(k)).join("\n  ")}`);
      failures++;
    } else console.log(line);
  }
}
console.log(`${keys.size} keys; ${missingTotal} translations missing over ${languages.length} tables`);
if (failures > 0) {
  console.error(`check-locales: ${failures} failure(s)`);
  process.exit(1);
}
