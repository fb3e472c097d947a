// The front end's download budget, in Brotli bytes (quality 11, as the
// program stores its files): the start-up set (the index page and every
// script, preload and style sheet it names) at most 300 KB besides the vi
// table it preloads, the Results page's chunk at most 150 KB, each language
// table's chunk (vi's too) at most 100 KB: a table holds every text the page
// and the program can show, about 4,000 of them.
// Usage: node scripts/check-size.mjs [DIST]   (default ./dist)
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const dist = process.argv[2] ?? "dist";
const KB = 1000;
const brotli = (path) =>
  brotliCompressSync(readFileSync(path), {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_LGWIN]: 22 },
  }).length;

let failures = 0;
function budget(what, bytes, limit) {
  const ok = bytes <= limit;
  console.log(`${ok ? "ok" : "FAIL"} ${what}: ${bytes} bytes (at most ${limit})`);
  if (!ok) failures += 1;
}

const index = readFileSync(join(dist, "index.html"), "utf8");
const named = [...index.matchAll(/(?:src|href)="\/([^"]+)"/g)].map((m) => m[1]).filter((p) => /\.(js|mjs|css)$/.test(p));
if (named.length === 0) throw new Error("the index page names no script or style sheet");
const startup = ["index.html", ...new Set(named)].filter((p) => !/^assets\/locale-vi-[\w-]+\.js$/.test(p));
budget(`start-up set (${startup.join(", ")})`, startup.reduce((sum, p) => sum + brotli(join(dist, p)), 0), 300 * KB);

const assets = readdirSync(join(dist, "assets"));
const results = assets.filter((name) => /^Results-.*\.js$/.test(name));
if (results.length !== 1) {
  console.log(`FAIL the Results page's chunk: ${results.length} files named Results-*.js`);
  failures += 1;
} else {
  budget(`Results chunk ${results[0]}`, brotli(join(dist, "assets", results[0])), 150 * KB);
}
const languages = ["vi", "zh-Hant", "th", "fr", "ja", "ko", "it", "de", "nl", "sv", "nb", "da", "es", "hi", "id"];
for (const id of languages) {
  const chunk = assets.find((name) => name.startsWith(id === "vi" ? "locale-vi-" : `${id}-`) && name.endsWith(".js"));
  if (!chunk) {
    console.log(`FAIL no chunk for the ${id} table`);
    failures += 1;
    continue;
  }
  budget(`${id} table ${chunk}`, brotli(join(dist, "assets", chunk)), 100 * KB);
}
if (failures > 0) process.exit(1);
