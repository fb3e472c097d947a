// The language check's own test: on copies of the tables it passes the
// intact set, and fails, naming the table and the key, when one key is
// taken out of one table (an interface text from de, a program text from
// ja). A run that cannot be read (no verdict, no output) fails this test.
import { spawnSync } from "node:child_process";
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const root = new URL("..", import.meta.url).pathname;
const check = join(root, "scripts", "check-locales.mjs");
const tables = join(root, "src", "locales");
let failures = 0;
const say = (ok, what) => {
  console.log(`${ok ? "ok" : "FAIL"} ${what}`);
  if (!ok) failures++;
};

function run(folder) {
  const r = spawnSync(process.execPath, [check, "--tables", folder], { encoding: "utf8", maxBuffer: 64 << 20 });
  return { status: r.status, out: `${r.stdout ?? ""}${r.stderr ?? ""}` };
}

// A copy of the tables with `key` taken out of the table of `id`.
function without(id, key) {
  const folder = mkdtempSync(join(tmpdir(), "kld-locales-"));
  cpSync(tables, folder, { recursive: true });
  if (id !== null) {
    const file = join(folder, `${id}.json`);
    const table = JSON.parse(readFileSync(file, "utf8"));
    if (!Object.hasOwn(table, key)) throw new Error(`${id} has no entry ${JSON.stringify(key)} to take out`);
    delete table[key];
    writeFileSync(file, `${JSON.stringify(table, null, 2)}\n`);
  }
  return folder;
}

const cases = [
  { what: "the intact tables", id: null, key: null },
  { what: "an interface text taken out of de", id: "de", key: "Dismiss" },
  { what: "a program text taken out of ja", id: "ja", key: "Scan session changed" },
];
for (const c of cases) {
  const folder = without(c.id, c.key);
  try {
    const r = run(folder);
    const verdict = /\d+ keys \(/.test(r.out);
    say(verdict, `${c.what}: the check ran to its summary`);
    if (c.id === null) {
      say(r.status === 0, `${c.what}: passed (exit ${r.status})${r.status === 0 ? "" : `\n${r.out}`}`);
    } else {
      say(r.status !== 0, `${c.what}: failed (exit ${r.status})`);
      const named = r.out.split("\n").some((line, i, all) => line.startsWith(`${c.id}: `) && all.slice(i, i + 40).some((l) => l.includes(JSON.stringify(c.key))));
      say(named, `${c.what}: the failure names ${c.id} and ${JSON.stringify(c.key)}`);
    }
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}
if (failures > 0) {
  console.error(`check-locales-selftest: ${failures} failure(s)`);
  process.exit(1);
}
console.log("check-locales-selftest: all checks passed");
