// Checks how a build carries the translation tables: the vi table in the
// start-up set (its own chunk, preloaded by the index page), every other
// table a chunk of its own named by its language id, each holding that
// table's words.
//
//   node scripts/check-locales-build.mjs DIST
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";

const dist = process.argv[2];
if (!dist) {
  console.error("check-locales-build: name the built folder");
  process.exit(2);
}
const locales = new URL("../src/locales/", import.meta.url).pathname;
const lazy = ["zh-Hant", "th", "fr", "ja", "ko", "it", "de", "nl", "sv", "nb", "da", "es", "hi", "id"];
const assets = readdirSync(join(dist, "assets"));
const index = readFileSync(join(dist, "index.html"), "utf8");
let failures = 0;
const fail = (text) => {
  console.error(text);
  failures++;
};
// A chunk holds its table when it holds the table's word for "Language" as
// the build writes it (a JSON string).
const holds = (file, id) => {
  const word = JSON.parse(readFileSync(join(locales, `${id}.json`), "utf8")).Language;
  const text = readFileSync(join(dist, "assets", file), "utf8");
  return typeof word === "string" && (text.includes(word) || text.includes(JSON.stringify(word).slice(1, -1)));
};

const vi = assets.filter((f) => /^locale-vi-[\w-]+\.js$/.test(f));
if (vi.length !== 1) fail(`expected one start-up vi chunk, found ${vi.length}`);
else {
  if (!index.includes(`<link rel="modulepreload" crossorigin href="/assets/${vi[0]}">`)) fail(`the index page does not preload ${vi[0]}`);
  if (!holds(vi[0], "vi")) fail(`${vi[0]} does not hold the vi table`);
}
for (const id of lazy) {
  const chunk = assets.filter((f) => f.startsWith(`${id}-`) && /^[A-Za-z-]+-[\w-]{8}\.js$/.test(f) && f.slice(0, f.length - 12) === id);
  if (chunk.length !== 1) fail(`expected one chunk named ${id}, found ${chunk.length}`);
  else {
    if (index.includes(chunk[0])) fail(`the index page loads ${chunk[0]} at start`);
    if (!holds(chunk[0], id)) fail(`${chunk[0]} does not hold the ${id} table`);
  }
}
if (failures > 0) process.exit(1);
console.log(`vi in the start-up set (${vi[0]}); ${lazy.length} lazy tables named by id`);
