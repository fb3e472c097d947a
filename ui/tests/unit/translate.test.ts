import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { readKeys } from "../../scripts/check-locales-keys.mjs";
import realDe from "../../src/locales/de.json";
import realJa from "../../src/locales/ja.json";
import programTemplates from "../../src/i18n/programTemplates.json";
import {
  currentLanguage,
  displayPath,
  formatBytes,
  formatClock,
  formatDateTime,
  initLanguage,
  normalizeLanguage,
  setLanguage,
  setTableLoaderForTests,
  translate,
  translateBackendMessage,
} from "../../src/i18n/translate";

type Table = Record<string, string>;

// Tables served by a loader the test controls: each load waits until released.
function tables(data: Record<string, Table | Error>) {
  const loads: string[] = [];
  const pending: (() => void)[] = [];
  let hold = false;
  setTableLoaderForTests(
    (id) =>
      new Promise<Table>((resolve, reject) => {
        loads.push(id);
        const finish = () => {
          const t = data[id];
          if (t instanceof Error || t === undefined) reject(t ?? new Error("missing"));
          else resolve(t);
        };
        if (hold) pending.push(finish);
        else finish();
      }),
  );
  return {
    loads,
    hold: () => (hold = true),
    release: () => pending.splice(0).forEach((f) => f()),
  };
}

const de: Table = {
  Language: "Sprache",
  "Cache saved: {detail}": "Cache gespeichert: {detail}",
  "{source} · {region} · window {index}/{total} · validating {done}/{hits} hits": "{source} · {region} · Fenster {index}/{total} · prüfe {done}/{hits} Treffer",
  "{source} · {region} · window {index}/{total} · {hits} hits": "{source} · {region} · Fenster {index}/{total} · {hits} Treffer",
  "{source} · {region} · window {index}/{total}": "{source} · {region} · Fenster {index}/{total}",
  "free space": "freier Speicher",
  "Deep scan": "Tiefenscan",
  "Paged results": "Seitenweise Ergebnisse",
  "Invalid or unsupported session cache: {reason}": "Ungültiger Sitzungscache: {reason}",
};

beforeEach(() => {
  window.localStorage.clear();
  setTableLoaderForTests(null);
});
afterEach(() => setTableLoaderForTests(null));

describe("normalizeLanguage", () => {
  it.each([
    ["vi-VN", "vi"],
    ["ZH-TW", "zh-Hant"],
    ["zh", "zh-Hant"],
    ["zh-hk", "zh-Hant"],
    ["no", "nb"],
    ["nb-no", "nb"],
    ["fr-CA", "en"],
    ["pt-BR", "en"],
    ["xx", "en"],
    [7, "en"],
    ["DE", "de"],
  ])("%s → %s", (value, id) => expect(normalizeLanguage(value)).toBe(id));
});

describe("start and switching", () => {
  it("empty storage starts in English although vi is first and loaded", async () => {
    tables({});
    await initLanguage();
    expect(currentLanguage()).toBe("en");
    expect(document.documentElement.lang).toBe("en");
  });

  it("a stored de whose table fails starts in English and keeps the stored value", async () => {
    window.localStorage.setItem("kld-language", "de");
    const t = tables({ de: new Error("chunk failed") });
    await initLanguage();
    expect(t.loads).toEqual(["de"]);
    expect(currentLanguage()).toBe("en");
    expect(document.documentElement.lang).toBe("en");
    expect(window.localStorage.getItem("kld-language")).toBe("de");
  });

  it("the last of two overlapping switches wins; two requests of one table load it once", async () => {
    const t = tables({ de, ja: { Language: "言語" } });
    t.hold();
    const first = setLanguage("de");
    const second = setLanguage("ja");
    const again = setLanguage("ja");
    t.release();
    expect(await first).toBe(false);
    expect(await second).toBe(false);
    expect(await again).toBe(true);
    expect(currentLanguage()).toBe("ja");
    expect(t.loads).toEqual(["de", "ja"]);
    expect(window.localStorage.getItem("kld-language")).toBe("ja");
    expect(translate("Language")).toBe("言語");
  });

  it("a failed load changes nothing and is tried again on the next request", async () => {
    const data: Record<string, Table | Error> = { de: new Error("offline") };
    const t = tables(data);
    expect(await setLanguage("de")).toBe(false);
    expect(currentLanguage()).toBe("en");
    data.de = de;
    expect(await setLanguage("de")).toBe(true);
    expect(t.loads).toEqual(["de", "de"]);
    expect(translate("Language")).toBe("Sprache");
  });

  it("unwritable storage: the switch still applies", async () => {
    tables({ de });
    const original = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new Error("quota");
    };
    try {
      expect(await setLanguage("de")).toBe(true);
      expect(currentLanguage()).toBe("de");
    } finally {
      Storage.prototype.setItem = original;
    }
  });
});

describe("translate", () => {
  it("rewrites also in English", async () => {
    tables({});
    await setLanguage("en");
    expect(translate("Paged results (experimental)")).toBe("Paged results");
  });

  it.each([
    [{ count: 3 }, "3 checked"],
    [undefined, "{count} checked"],
    [{ other: 1 }, "{count} checked"],
  ])("{count} checked with %o", async (values, shown) => {
    tables({});
    await setLanguage("en");
    expect(translate("{count} checked", values)).toBe(shown);
  });
});

describe("translateBackendMessage", () => {
  beforeEach(async () => {
    tables({ de });
    await setLanguage("de");
  });

  it.each([
    ["an exact entry", "Paged results (experimental)", "Seitenweise Ergebnisse"],
    ["Cache saved with an extended path", "Cache saved: \\\\?\\D:\\cache\\a.kldscan", "Cache gespeichert: D:\\cache\\a.kldscan"],
    ["an extended UNC path", "Cache saved: \\\\?\\UNC\\srv\\share\\a", "Cache gespeichert: \\\\srv\\share\\a"],
    ["pattern 3, source and region translated", "Deep scan · free space · window 3/9 · validating 4/12 hits", "Tiefenscan · freier Speicher · Fenster 3/9 · prüfe 4/12 Treffer"],
    ["pattern 4", "Deep scan · free space · window 3/9 · 12 hits", "Tiefenscan · freier Speicher · Fenster 3/9 · 12 Treffer"],
    ["pattern 5", "Deep scan · free space · window 3/9", "Tiefenscan · freier Speicher · Fenster 3/9"],
    ["flag s across line breaks", "Invalid or unsupported session cache: line one\nline two", "Ungültiger Sitzungscache: line one\nline two"],
    ["no pattern: English", "Something else entirely", "Something else entirely"],
    ["a long message that matches nothing", "x".repeat(100000), "x".repeat(100000)],
    ["a long message of many joints and sentences", ("word. ".repeat(50) + ": ").repeat(400), ("word. ".repeat(50) + ": ").repeat(400)],
  ])("%s", (_name, message, shown) => expect(translateBackendMessage(message)).toBe(shown));

  it("an extended volume path stays as it is", () => {
    expect(displayPath("\\\\?\\Volume{1234}\\")).toBe("\\\\?\\Volume{1234}\\");
  });
});

describe("locale formats", () => {
  beforeEach(async () => {
    tables({ de });
    await setLanguage("en");
  });

  it.each([
    ["1536", "1.5 KB"],
    [1023, "1,023 B"],
    [-1, "—"],
    ["x", "—"],
    [null, "—"],
    ["", "—"],
    [1024 ** 6, "1,024 PB"],
    ["1099511627776", "1 TB"],
  ])("formatBytes(%o) = %s", (value, shown) => expect(formatBytes(value)).toBe(shown));

  it("uses the language's grouping", async () => {
    await setLanguage("de");
    expect(formatBytes(1.5 * 1024 ** 3)).toBe("1,5 GB");
  });

  it.each([
    [3723, "01:02:03"],
    [100 * 3600, "100:00:00"],
    [59.9, "00:00:59"],
  ])("formatClock(%s) = %s", (s, shown) => expect(formatClock(s)).toBe(shown));

  it("formatDateTime: empty gives a dash, a non-date comes back, a date follows the locale", () => {
    expect(formatDateTime("")).toBe("—");
    expect(formatDateTime(null)).toBe("—");
    expect(formatDateTime("not a date")).toBe("not a date");
    expect(formatDateTime("2024-03-05T14:07:00")).toMatch(/Mar 5, 2024.*02:07/);
  });
});

// The 16 program-message patterns in their order, against the German table
// the interface ships: each message is drawn from its template's entry with
// the parts put in, the source and region in German too.
describe("the program-message patterns", () => {
  const table = realDe as Record<string, string>;
  const fill = (template: string, values: Record<string, string>) =>
    Object.entries(values).reduce((text, [name, value]) => text.replace(`{${name}}`, value), table[template]);
  beforeEach(async () => {
    tables({ de: table });
    await setLanguage("de");
  });

  it.each([
    ["Invalid or unsupported session cache: bad\nheader", "Invalid or unsupported session cache: {reason}", { reason: "bad\nheader" }],
    ["Not a valid saved session: truncated", "Not a valid saved session: {reason}", { reason: "truncated" }],
    [
      "Deep scan · remaining space · window 2/5 · validating 7/9 hits",
      "{source} · {region} · window {index}/{total} · validating {done}/{hits} hits",
      { source: table["Deep scan"], region: table["remaining space"], index: "2", total: "5", done: "7", hits: "9" },
    ],
    [
      "Deep scan · whole volume · window 2/5 · 9 hits",
      "{source} · {region} · window {index}/{total} · {hits} hits",
      { source: table["Deep scan"], region: table["whole volume"], index: "2", total: "5", hits: "9" },
    ],
    ["Deep scan · free space · window 2/5", "{source} · {region} · window {index}/{total}", { source: table["Deep scan"], region: table["free space"], index: "2", total: "5" }],
    ["Scan incomplete: read error at sector 9. Some data was not examined.", "Scan incomplete: {reason}. Some data was not examined.", { reason: "read error at sector 9" }],
    [
      "Scan finished with incomplete coverage: 3 skipped items, 4096 unreadable bytes, 2 read errors.",
      "Scan finished with incomplete coverage: {skipped} skipped items, {unreadable} unreadable bytes, {errors} read errors.",
      { skipped: "3", unreadable: "4096", errors: "2" },
    ],
    // A detail that is itself a program message is shown translated too.
    ["Cache saved: Cache worker failed: x", "Cache saved: {detail}", { detail: table["Cache worker failed: {reason}"].replace("{reason}", "x") }],
    [
      "Cache not saved: disk full. Results remain in RAM; choose safe storage and Save session.",
      "Cache not saved: {reason}. Results remain in RAM; choose safe storage and Save session.",
      { reason: "disk full" },
    ],
    [
      "Cached metadata only: source gone. Reopen the session after reconnecting the source.",
      "Cached metadata only: {reason}. Reopen the session after reconnecting the source.",
      { reason: "source gone" },
    ],
    ["Restored scan cache: /tmp/a.kldscan", "Restored scan cache: {path}", { path: "/tmp/a.kldscan" }],
    ["Could not reopen cache: locked", "Could not reopen cache: {reason}", { reason: "locked" }],
    ["Cache worker failed: crashed", "Cache worker failed: {reason}", { reason: "crashed" }],
    ["PDF preview could not be rendered: bad xref", "PDF preview could not be rendered: {reason}", { reason: "bad xref" }],
    [
      "Unsupported disk image container: VHDX. Only single-file RAW images are supported.",
      "Unsupported disk image container: {format}. Only single-file RAW images are supported.",
      { format: "VHDX" },
    ],
    ["Cannot identify disk image: short read", "Cannot identify disk image: {reason}", { reason: "short read" }],
  ])("%s", (message, template, values) => {
    expect(table[template]).toBeTypeOf("string");
    expect(translateBackendMessage(message)).toBe(fill(template, values));
  });

  it("a container the pattern does not name stays English", () => {
    const message = "Unsupported disk image container: QCOW2. Only single-file RAW images are supported.";
    expect(translateBackendMessage(message)).toBe(message);
  });
});

// The program's own texts against the tables the interface ships: exact
// texts, texts with variable parts matched by their templates, and texts
// made of others (a reason after ": ", sentences, lines, a place in
// brackets), in German and Japanese.
describe("the program's messages in de and ja", () => {
  const tablesById: Record<string, Record<string, string>> = { de: realDe, ja: realJa };
  beforeEach(() => {
    tables(tablesById);
  });

  it.each([
    ["de", "Select an existing destination folder", "Wählen Sie einen vorhandenen Zielordner aus"],
    ["ja", "Select an existing destination folder", "既存の保存先フォルダーを選択してください"],
    [
      "de",
      "Cache not saved: Cache location is unavailable. Results remain in RAM; choose safe storage and Save session.",
      "Cache nicht gespeichert: Cache-Speicherort ist nicht verfügbar. Die Ergebnisse bleiben im RAM; wählen Sie einen sicheren Speicherort und speichern Sie die Sitzung.",
    ],
    [
      "ja",
      "Cache not saved: Cache location is unavailable. Results remain in RAM; choose safe storage and Save session.",
      "キャッシュは保存されていません：キャッシュの保存場所を利用できません。結果は RAM に残っています。安全な保存先を選んでセッションを保存してください。",
    ],
    ["de", "Physical Disk loop0", "Physischer Datenträger loop0"],
    ["ja", "Physical Disk loop0", "物理ディスク loop0"],
    ["de", "Local Disk (/)", "Lokaler Datenträger (/)"],
    ["ja", "USB Drive (/media/stick)", "USB ドライブ (/media/stick)"],
    ["de", "Command open_thing not found", "Befehl open_thing nicht gefunden"],
    ["de", "EXT preview refused: selected observation absent", "EXT-Vorschau abgelehnt: ausgewählte Beobachtung fehlt"],
    ["ja", "EXT preview refused: selected observation absent", "EXT プレビューは拒否されました：選択した観測がありません"],
    ["de", "Invalid EXT layout: Invalid EXT journal: journal ring incomplete", "Ungültiges EXT-Layout: Ungültiges EXT-Journal: Journalring unvollständig"],
    ["de", "photo.jpg: Preview cancelled", "photo.jpg: Vorschau abgebrochen"],
    ["de", "Directory recreated: /out/a\nphoto.jpg: JPEG extraction: Preview cancelled", "Verzeichnis neu angelegt: /out/a\nphoto.jpg: JPEG-Extraktion: Vorschau abgebrochen"],
    [
      "de",
      "Found by signature; original name and deletion state unknown. Content has not been independently verified.",
      "Per Signatur gefunden; ursprünglicher Name und Löschstatus unbekannt. Der Inhalt wurde nicht unabhängig verifiziert.",
    ],
    [
      "ja",
      "Found by signature; original name and deletion state unknown. Content has not been independently verified.",
      "シグネチャで見つかりました。元の名前と削除状態は不明です。内容は独立に検証されていません。",
    ],
    // A part that names the user's data stays as the program wrote it, even
    // where it reads like a key.
    ["de", "Invalid file length in Deleted", "Ungültige Dateilänge in Deleted"],
    ["ja", "Ambiguous split RAW segment: System", "あいまいな Split RAW のセグメント：System"],
    // The page's own failures.
    ["de", "Invalid candidate page", "Ungültige Kandidatenseite"],
    ["ja", "Thumbnail read is still releasing the device; retry after it finishes.", "サムネイルの読み取りがまだデバイスを解放中です。終わってから再試行してください。"],
    ["de", "Nothing the program says", "Nothing the program says"],
    ["ja", "Deleted: an unknown reason", "削除済み: an unknown reason"],
  ])("%s: %s", async (id, message, shown) => {
    await setLanguage(id);
    expect(translateBackendMessage(message.replace(/\\n/g, "\n"))).toBe(shown.replace(/\\n/g, "\n"));
  });

  it.each(["de", "ja"])("every program template in %s is matched by a message of its own form", async (id) => {
    await setLanguage(id);
    const table = tablesById[id];
    const wrong: string[] = [];
    for (const template of programTemplates) {
      // Each part a number, which no table translates.
      const message = template.replace(/\{[A-Za-z0-9_]+\}/g, "7");
      const shown = table[template].replace(/\{[A-Za-z0-9_]+\}/g, "7");
      if (translateBackendMessage(message) !== shown) wrong.push(`${message} → ${translateBackendMessage(message)}`);
    }
    expect(wrong).toEqual([]);
  });
});

// The check's sources, written with a tsconfig and the JSX types to a
// folder of their own, read by `read`, and removed.
function withSources<T>(files: Record<string, string>, read: (root: string) => T): T {
  const root = mkdtempSync(join(tmpdir(), "kld-keys-"));
  const config = {
    "tsconfig.json": JSON.stringify({
      compilerOptions: { target: "ES2022", lib: ["ES2023", "DOM"], module: "ESNext", moduleResolution: "bundler", jsx: "preserve", strict: true, types: [] },
      include: ["src"],
    }),
    "src/jsx.d.ts": "declare namespace JSX { interface Element {} interface IntrinsicElements { [name: string]: unknown } }",
  };
  try {
    for (const [name, text] of Object.entries({ ...config, ...files })) {
      mkdirSync(join(root, name, ".."), { recursive: true });
      writeFileSync(join(root, name), text);
    }
    return read(root);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

// The language check reads its keys from sources like these, written to a
// folder of their own.
describe("the keys the language check reads", () => {
  const sources: Record<string, string> = {
    "src/i18n/translate.ts": [
      "export function translate(text: string): string { return text; }",
      'const textRewrites: Record<string, string> = { "Old words": "New words" };',
      "export const rewrites = textRewrites;",
      'export const patterns = [{ template: "Saved: {detail}" }];',
    ].join("\n"),
    "src/page.tsx": [
      'import { translate } from "./i18n/translate";',
      'const modes = [{ id: "q", label: "Quick" }, { id: "d", label: "Deep" }] as const;',
      'const states: Record<string, string> = { on: "Running", off: "Idle" };',
      'export const literal = () => translate("Plain");',
      'export const condition = (b: boolean) => translate(b ? "Yes" : "No");',
      "export const table = () => modes.map((m) => translate(m.label));",
      "export const lookup = (s: string) => translate(states[s] ?? s);",
      "function Card(p: { title: string }) { return <b>{translate(p.title)}</b>; }",
      'export const card = () => <Card title="Card title" />;',
      "export const badCard = (x: number) => <Card title={String(x)} />;",
      "export const built = (x: number) => translate(`n${x}`);",
      'function withTr(tr: (t: string) => string) { return tr("Handed on"); }',
      "export const handed = () => withTr(translate);",
      'export const program = (row: { note: string }) => translate(row.note || "Nothing noted");',
      'export const rewritten = () => translate("Old words");',
    ].join("\n"),
  };

  it("follows texts to where they are written and refuses the rest", { timeout: 120000 }, () => {
    const { keys, errors } = withSources(sources, (root) =>
      readKeys(root, [
        { file: "src/page.tsx", argument: 'row.note || "Nothing noted"', why: "the program's note" },
        { file: "src/page.tsx", argument: "gone", why: "no longer called" },
      ]),
    );
    expect([...keys.keys()].sort()).toEqual(
      ["Card title", "Deep", "Handed on", "Idle", "New words", "No", "Nothing noted", "Plain", "Quick", "Running", "Saved: {detail}", "Yes"].sort(),
    );
    expect(errors).toHaveLength(3);
    expect(errors.find((e) => e.includes("`n${x}`"))).toMatch(/^src\/page\.tsx:11: .* is not a key/);
    expect(errors.find((e) => e.includes("String(x)"))).toMatch(/^src\/page\.tsx:10: .*Card's title/);
    expect(errors.find((e) => e.includes('"gone"'))).toMatch(/no longer matches a call/);
  });
});

// The check also reads the literals a person would read, by where they are
// written, and refuses those drawn as they stand.
describe("the shown literals the language check collects", () => {
  const sources: Record<string, string> = {
    "src/i18n/translate.ts": 'export function translate(text: string): string { return text; }\nconst textRewrites: Record<string, string> = { "Old words here": "New words here" };\nexport const r = textRewrites;',
    "src/page.tsx": [
      'import { translate } from "./i18n/translate";',
      'export const standIn = (b: boolean) => (b ? "Nothing was read here." : null);',
      'export const row = { detail: "Folder made from paths; not a record.", "Named Key": 1 };',
      'export const raw = () => <p title="A title drawn as written">Words drawn as written</p>;',
      "function Warn(p: { text: string }) { return <b>{translate(p.text)}</b>; }",
      'export const warn = () => <Warn text="Decoder missing." />;',
      "export const unit = () => <span>{1} B · KB</span>;",
      "export const head = () => <th>Ext</th>;",
      'export const code = () => ["kld-button is-primary", "BoundedEvidence", "2000-12-28T22:58:58"];',
      'export type Mode = "Alpha Beta";',
      'export const old = () => translate("Old words here");',
      'export const pushed = (list: string[], e?: string) => list.push(e ?? "Photo gone for now");',
    ].join("\n"),
  };

  it("collects them wherever they are written and names those drawn as written", { timeout: 120000 }, () => {
    const asWritten = [
      { file: "src/page.tsx", text: "Ext", why: "a heading every language writes so" },
      { file: "src/page.tsx", text: "Gone heading", why: "no longer written" },
    ];
    const { literals, errors } = withSources(sources, (root) => readKeys(root, [], [], asWritten, ["B", "KB"]));
    // A prose literal drawn as written is a key as well: translated, it needs its entry.
    expect([...literals.keys()].sort()).toEqual(
      ["A title drawn as written", "Decoder missing.", "Folder made from paths; not a record.", "Nothing was read here.", "Old words here", "Photo gone for now"].sort(),
    );
    const refusal = (where: string, text: string) => `${where}: ${JSON.stringify(text)} is drawn as written, never looked up (translate it, or list it with why in the check's data)`;
    expect(errors.filter((e) => e.includes("drawn as written")).sort()).toEqual(
      [
        refusal("src/page.tsx (listed as drawn as written, but no longer there)", "Gone heading"),
        refusal("src/page.tsx:4", "A title drawn as written"),
        refusal("src/page.tsx:4", "Words drawn as written"),
      ].sort(),
    );
  });
});
