// Checks the 15 translation tables against the interface's English keys:
// the literals passed to translate(), the program-message templates, the
// rewrite targets and the program's own texts, all read with the TypeScript
// compiler. A table fails on a stale key, a changed placeholder set or an
// entry equal to its key outside the allow-list; a missing key is listed, and
// fails too with --complete.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import ts from "typescript";

const root = new URL("..", import.meta.url).pathname;
const src = join(root, "src");
const locales = join(src, "locales");
const languages = ["vi", "zh-Hant", "th", "fr", "ja", "ko", "it", "de", "nl", "sv", "nb", "da", "es", "hi", "id"];
const sameAsKey = new Set(["USN", "ISO", "SHA-256", "RAW", "E01", "VHD", "VHDX", "VMDK", "B", "KB", "MB", "GB", "TB", "PB", "FAT32", "NTFS", "exFAT", "EXT", "No"]);
const complete = process.argv.includes("--complete");

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return name === "locales" ? [] : files(path);
    return /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

const keys = new Map();
function add(key, where) {
  if (!keys.has(key)) keys.set(key, where);
}

const literal = (node) => (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node) ? node.text : null);

for (const file of files(src)) {
  const text = readFileSync(file, "utf8");
  const sf = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, file.endsWith("x") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const where = (node) => `${relative(root, file)}:${sf.getLineAndCharacterOfPosition(node.getStart()).line + 1}`;
  const visit = (node) => {
    if (ts.isCallExpression(node)) {
      const callee = node.expression;
      const name = ts.isIdentifier(callee) ? callee.text : ts.isPropertyAccessExpression(callee) ? callee.name.text : "";
      if (name === "translate" && node.arguments.length > 0) {
        const key = literal(node.arguments[0]);
        if (key !== null) add(key, where(node));
      }
    }
    // Templates of the program-message patterns.
    if (ts.isPropertyAssignment(node) && ts.isIdentifier(node.name) && node.name.text === "template") {
      const key = literal(node.initializer);
      if (key !== null) add(key, where(node));
    }
    // Right-hand texts of the rewrites, and the program's texts.
    if (ts.isVariableDeclaration(node) && ts.isIdentifier(node.name) && ["textRewrites", "programTexts"].includes(node.name.text) && node.initializer) {
      const walk = (n) => {
        if (ts.isPropertyAssignment(n)) {
          const v = literal(n.initializer);
          if (v !== null) add(v, where(n));
          return;
        }
        if (ts.isArrayLiteralExpression(n)) {
          for (const e of n.elements) {
            const v = literal(e);
            if (v !== null) add(v, where(e));
          }
          return;
        }
        ts.forEachChild(n, walk);
      };
      walk(node.initializer);
    }
    ts.forEachChild(node, visit);
  };
  visit(sf);
}

const placeholders = (s) => [...s.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort().join(",");
let failures = 0;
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
    } else if (value === key && !sameAsKey.has(key)) {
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
