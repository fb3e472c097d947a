// Finds each of the interface's copies of the program's English messages
// word for word in a string literal of the program's C++ sources, so a
// reworded message fails here instead of silently losing its translation.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import ts from "typescript";

const ui = new URL("..", import.meta.url).pathname;
const repo = join(ui, "..");
const file = join(ui, "src/i18n/programTexts.ts");
const sf = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true);
const texts = [];
sf.forEachChild(function visit(node) {
  if (ts.isStringLiteral(node)) texts.push(node.text);
  node.forEachChild(visit);
});

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(cpp|h)$/.test(name) ? [path] : [];
  });
}
const literals = [];
for (const dir of ["app", "engine", "platform", "zephrin", "base"]) {
  for (const path of sources(join(repo, dir))) {
    for (const m of readFileSync(path, "utf8").matchAll(/"((?:[^"\\\n]|\\.)*)"/g)) literals.push(m[1].replace(/\\"/g, '"').replace(/\\\\/g, "\\"));
  }
}
const joined = literals.join("\n");
const missing = texts.filter((t) => !joined.includes(t));
if (texts.length === 0 || missing.length > 0) {
  console.error(texts.length === 0 ? "no program texts read" : `not in the program's sources:\n  ${missing.join("\n  ")}`);
  process.exit(1);
}
console.log(`${texts.length} program texts found in the program's sources`);
