// Reads the texts the program can send to the page out of its C++ sources
// (program-texts.mjs tells the rule) and checks that the page's list of the
// program's message templates, src/i18n/programTemplates.json, is the one
// the sources give: translateBackendMessage matches a message with variable
// parts against those templates.
//
//   node scripts/check-program-texts.mjs           check
//   node scripts/check-program-texts.mjs --write   write the list anew
//   node scripts/check-program-texts.mjs --list    print every text with where it is written
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fixedTemplates, readProgramTexts, templateForm } from "./program-texts.mjs";

const ui = new URL("..", import.meta.url).pathname;
const repo = join(ui, "..");
const listFile = join(ui, "src/i18n/programTemplates.json");
const { texts, templates: all, excluded, files } = readProgramTexts(repo);
// A template of the same form as one of the page's fixed program-message
// patterns is matched by that pattern (and keyed by its template).
const fixed = fixedTemplates(readFileSync(join(ui, "src/i18n/translate.ts"), "utf8"));
const templates = all.filter((t) => !fixed.has(templateForm(t)));
if (texts.size === 0) {
  console.error("no program texts read");
  process.exit(1);
}
if (process.argv.includes("--list")) {
  for (const [key, { where }] of [...texts].sort((a, b) => (a[1].where < b[1].where ? -1 : 1))) console.log(`${where}\t${key}`);
}
const written = `${JSON.stringify(templates, null, 0).replace(/^\[/, "[\n  ").replace(/\]$/, "\n]").replace(/","/g, '",\n  "')}\n`;
if (process.argv.includes("--write")) writeFileSync(listFile, written);
let current = "";
try {
  current = readFileSync(listFile, "utf8");
} catch {
  // checked below
}
if (current !== written) {
  let listed = [];
  try {
    listed = JSON.parse(current);
  } catch {
    // an unreadable list differs from every template
  }
  const have = new Set(listed);
  const want = new Set(templates);
  const lines = [...templates.filter((t) => !have.has(t)).map((t) => `  + ${t}`), ...listed.filter((t) => !want.has(t)).map((t) => `  - ${t}`)];
  console.error(`src/i18n/programTemplates.json is not the program's templates (run node scripts/check-program-texts.mjs --write):\n${lines.join("\n")}`);
  process.exit(1);
}
console.log(`${texts.size} program texts (${templates.length} templates) in ${files} source files; ${excluded} literals excluded as never shown`);
