import AxeBuilder from "@axe-core/playwright";
import { expect, test, type Page } from "@playwright/test";
import { installBridge, type Fake } from "../server/bridge-shim";
import { restingProgram, scanState, toolSources, windowOps } from "./fixtures";
import { recorded } from "./scanReplies";
import healthReplies from "./healthReplies.json" with { type: "json" };
import extReplies from "../unit/extReplies.json" with { type: "json" };
import { layoutFaults } from "../window/layout.mjs";
import de from "../../src/locales/de.json" with { type: "json" };
import ja from "../../src/locales/ja.json" with { type: "json" };
import th from "../../src/locales/th.json" with { type: "json" };
import hi from "../../src/locales/hi.json" with { type: "json" };

const languages: [string, string][] = [
  ["vi", "Tiếng Việt"], ["en", "English"], ["zh-Hant", "繁體中文"], ["th", "ภาษาไทย"], ["fr", "Français"], ["ja", "日本語"],
  ["ko", "한국어"], ["it", "Italiano"], ["de", "Deutsch"], ["nl", "Nederlands"], ["sv", "Svenska"], ["nb", "Norsk bokmål"],
  ["da", "Dansk"], ["es", "Español"], ["hi", "हिन्दी"], ["id", "Bahasa Indonesia"],
];

async function tabTo(page: Page, name: string) {
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press("Tab");
    const focused = await page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? "");
    if (focused === name) return;
  }
  throw new Error(`${name} is not reachable by Tab`);
}

test("every language is chosen through the picker by keyboard alone, and stays chosen after a reload", async ({ page }) => {
  const bridge = await installBridge(page, restingProgram(), windowOps);
  await page.goto("/");
  await expect(page.getByText("Disk 0")).toBeVisible();
  await tabTo(page, "Language");
  const picker = page.getByRole("combobox", { name: /.+/ }).filter({ hasText: "English" });
  await expect(picker).toBeFocused();
  for (const [index, [id, name]] of languages.entries()) {
    if (id === "en") continue;
    await page.keyboard.press("Home");
    for (let i = 0; i < index; i++) await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe(id);
    await expect(page.locator(".kld-language .kld-dropdown-text")).toHaveText(name);
  }
  // Type-ahead from the closed control.
  await page.locator(".kld-language [role=combobox]").focus();
  await page.keyboard.type("Nor");
  await page.keyboard.press("Enter");
  await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe("nb");
  const sent = bridge.calls.filter((c) => c.name === "set_completion_notifications").map((c) => c.args.language);
  expect(sent.at(-1)).toBe("nb");
  expect(sent).toContain("zh-Hant");
  await page.reload();
  await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe("nb");
});

test("a table that fails to load keeps the language and marks the picker", async ({ page }) => {
  await installBridge(page, restingProgram(), windowOps);
  await page.route(/\/assets\/de-[^/]*\.js$/, (route) => route.abort());
  await page.goto("/");
  await expect(page.getByText("Disk 0")).toBeVisible();
  const trigger = page.locator(".kld-language [role=combobox]");
  await trigger.click();
  await page.getByRole("option", { name: "Deutsch" }).click();
  await expect(page.getByRole("alert")).toHaveText("Language: Unavailable");
  await expect(trigger).toHaveCSS("border-top-color", "rgb(188, 55, 70)");
  await expect(trigger).toHaveAttribute("title", "Language: Unavailable");
  expect(await page.evaluate(() => document.documentElement.lang)).toBe("en");
  const serious = (await new AxeBuilder({ page }).analyze()).violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  expect(serious.map((v) => v.id)).toEqual([]);
  await page.unroute(/\/assets\/de-[^/]*\.js$/);
});

// The layout faults of longer texts inside the given element: clipped,
// running out of their box, a table wider than its box, a text over a
// control (tests/window/layout.mjs).
async function clipped(page: Page, selector: string, data: string | null = null): Promise<string[]> {
  await page.evaluate(() => document.fonts.ready);
  return page.evaluate(layoutFaults, [selector, data] as const);
}

for (const id of ["de", "ja", "th", "hi"]) {
  test(`the title bar and the about dialog in ${id} match their pictures`, async ({ page }) => {
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.addInitScript((lang) => window.localStorage.setItem("kld-language", lang), id);
    await installBridge(page, restingProgram(), windowOps);
    await page.goto("/");
    await expect(page.getByText("Disk 0")).toBeVisible();
    await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe(id);
    await page.evaluate(() => document.fonts.ready);
    const bar = page.locator("header.kld-titlebar");
    expect(await clipped(page, "header.kld-titlebar")).toEqual([]);
    // The perceptual threshold of the comparison is the per-pixel colour
    // distance; a missing glyph or a clipped word moves far more pixels.
    await expect(bar).toHaveScreenshot(`titlebar-${id}.png`, { threshold: 0.2, maxDiffPixelRatio: 0.01, animations: "disabled" });
    await page.locator("header.kld-titlebar .kld-tb-button").first().click();
    const dialog = page.getByRole("dialog");
    await expect(dialog).toBeVisible();
    await page.evaluate(() => document.fonts.ready);
    // The pictures (the logo, the transfer code) are drawn before the comparison.
    await expect.poll(() => dialog.evaluate((el) => [...el.querySelectorAll("img")].every((i) => i.complete && i.naturalWidth > 0))).toBe(true);
    expect(await clipped(page, "[role=dialog]")).toEqual([]);
    await expect(dialog).toHaveScreenshot(`about-${id}.png`, { threshold: 0.2, maxDiffPixelRatio: 0.01, animations: "disabled" });
  });
}

test("the picker's list is eight rows and its margin high, shrinks to the room below and never opens in under 24 px", async ({ page }) => {
  await installBridge(page, restingProgram(), windowOps);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto("/");
  await expect(page.getByText("Disk 0")).toBeVisible();
  const trigger = page.locator(".kld-language [role=combobox]");
  const list = page.getByRole("listbox");
  const bottom = await trigger.evaluate((el) => el.getBoundingClientRect().bottom);
  expect(bottom).toBeGreaterThan(0);
  // Room below = window height - 8 px edge - the trigger's bottom - 5 px gap.
  const cases: [number, number | null][] = [
    [800, 8 * 32 + 12],
    [Math.ceil(bottom) + 13 + 120, 120],
    [Math.ceil(bottom) + 13 + 24, 24],
    [Math.ceil(bottom) + 13 + 23, null],
  ];
  for (const [height, expected] of cases) {
    await page.setViewportSize({ width: 1280, height });
    await expect.poll(() => page.evaluate(() => window.innerHeight)).toBe(height);
    await trigger.focus();
    await page.keyboard.press("Enter");
    if (expected === null) {
      await expect(trigger).toHaveAttribute("aria-expanded", "false");
      await expect(list).toHaveCount(0);
      continue;
    }
    await expect(trigger).toHaveAttribute("aria-expanded", "true");
    const [box, at] = [(await list.boundingBox())!, (await trigger.boundingBox())!];
    expect(box.height, `window ${height}`).toBeCloseTo(expected, 0);
    expect(box.y, `window ${height}`).toBeCloseTo(at.y + at.height + 5, 0);
    expect(box.y + box.height).toBeLessThanOrEqual(height - 8 + 0.5);
    expect(await list.getByRole("option").count()).toBe(languages.length);
    await page.keyboard.press("Escape");
    await expect(list).toHaveCount(0);
  }
});

// Every page and dialog in English, in the languages whose texts run
// longest (de) or are drawn in other scripts (ja, th, hi): each is opened
// the way a user opens it, named in that language, and none may clip a
// text, let it run out of its box or over a control, hold a table wider
// than its box or a row whose borders break, draw an icon against its
// label, break a heading inside a word or wrap a UUID. The window has the
// program's default size.
const localeTables: Record<string, Record<string, string>> = { en: {}, de, ja, th, hi };
type Json = Record<string, unknown>;
const health = healthReplies as Record<string, { context: Json; read: Json }>;
const ext = extReplies as unknown as Record<string, Json>;
const folder = "/home/u/.local/share/keldara/sessions";
const saved = [
  { path: `${folder}/scan-volume-d-4-5-6.kldscan`, name: "scan-volume-d-4-5-6.kldscan", bytes: 4096, modified: 1775037600, current: false },
  { path: `${folder}/alpha.kldscan`, name: "alpha.kldscan", bytes: 100, modified: 0, current: false },
];
const settings = { folder, default_folder: folder, autosave: true, session_file: null, last_saved: null, warning: "" };

async function openIn(page: Page, id: string, over: Fake, ops: Fake = {}) {
  await page.setViewportSize({ width: 1440, height: 940 });
  await page.addInitScript((lang) => window.localStorage.setItem("kld-language", lang), id);
  const bridge = await installBridge(page, restingProgram(over), { ...windowOps, ...ops });
  await page.goto("/");
  await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe(id);
  const t = (text: string) => localeTables[id][text] ?? text;
  return { bridge, t };
}

// The user's own data the page cuts with an ellipsis by design: candidate
// names in the list (shown whole as their hover text).
const userData = ".kld-name";

// Waits for the entrance motions to end, then collects the faults.
async function look(page: Page, faults: string[], where: string, selector: string, data = userData) {
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity));
  for (const f of await clipped(page, selector, data)) faults.push(`${where}: ${f}`);
}

for (const id of ["en", "de", "ja", "th", "hi"]) {
  test(`in ${id} the Scan and Sessions pages, the tools menu and every dialog draw their texts whole`, async ({ page }) => {
    const rows = toolSources;
    const { t } = await openIn(
      page,
      id,
      {
        list_sources: { value: rows },
        storage_health_context: { value: health.healthy.context },
        read_storage_health: (args) => ({ value: { ...health.healthy.read, request: args.request } }),
        cancel_storage_health: { value: true },
        discard_ext_evidence: { value: true },
        read_ext_evidence: (args) => ({ value: { ...ext.histDeleted, review_id: args.request } }),
        cancel_ext_evidence: { value: true },
        cache_settings: { value: settings },
        list_saved_sessions: { value: saved },
        open_disk_image: { value: recorded.openSplit },
      },
      { "dialog.open": { value: recorded.openSplit.path } },
    );
    const faults: string[] = [];
    const radios = page.locator("input[name=scan-source]");
    await expect(radios).toHaveCount(rows.length);
    await look(page, faults, "Scan page", "main.kld-workspace");

    for (const [index, tool] of [[1, "Storage health"], [3, "EXT metadata review"], [3, "Find lost partitions"], [3, "Create disk image"]] as const) {
      await radios.nth(index).check();
      await page.getByRole("button", { name: t("Storage tools") }).click();
      await look(page, faults, "Storage tools", ".kld-tools-panel");
      await page.getByRole("button", { name: t(tool), exact: true }).click();
      const dialog = page.getByRole("dialog", { name: t(tool) });
      await expect(dialog).toBeVisible();
      await look(page, faults, tool, "[role=dialog]");
      if (tool === "Storage health") {
        await dialog.getByRole("button", { name: t("Read SMART") }).click();
        await expect(dialog.locator(".kld-health-card").first()).toHaveAttribute("data-grade", "Good");
        await look(page, faults, "Storage health report", "[role=dialog]");
      }
      if (tool === "EXT metadata review") {
        // The review of a volume: its observations, the coverage grid and one observation's details.
        await dialog.getByRole("button", { name: t("Read metadata") }).click();
        await expect(dialog.locator(".kld-ext-panes tbody tr").first()).toBeVisible();
        await dialog.locator(".kld-ext-browser details > summary").click();
        await expect(dialog.locator(".kld-ext-coverage dd")).toHaveCount(15);
        await dialog.locator(".kld-ext-panes tbody tr button").first().click();
        await expect(dialog.getByRole("region", { name: t("Observation details") })).toBeVisible();
        // The volume's own names and values, cut by design where they are long.
        await look(page, faults, "EXT review", "[role=dialog]", ".kld-ext-panes [dir=auto], .kld-ext-facts dd, .kld-ext-coverage dd");
      }
      // Some dialogs keep Escape for their own work: the close button.
      await dialog.getByRole("button", { name: t(tool === "Storage health" ? "Close" : "Close dialog"), exact: true }).first().click();
      await expect(dialog).toHaveCount(0);
    }

    await page.getByRole("button", { name: t("Open image") }).click();
    const split = page.getByRole("dialog", { name: t("Open Split RAW image") });
    await expect(split).toBeVisible();
    await look(page, faults, "Split RAW", "[role=dialog]");
    await page.keyboard.press("Escape");
    await expect(split).toHaveCount(0);

    for (const [button, name] of [["Settings", "Settings"], ["About & support", "About Keldara"]] as const) {
      await page.getByRole("button", { name: t(button), exact: true }).click();
      const dialog = page.getByRole("dialog", { name: t(name) });
      await expect(dialog).toBeVisible();
      await look(page, faults, name, "[role=dialog]");
      await page.keyboard.press("Escape");
      await expect(dialog).toHaveCount(0);
    }

    await page.getByRole("button", { name: t("Sessions"), exact: true }).click();
    await expect(page.getByRole("region", { name: t("Sessions") })).toBeVisible();
    await look(page, faults, "Sessions page", "main.kld-workspace");
    expect(faults).toEqual([]);
  });
}

// The Results page with its panes, the recovery options and the report; and
// the program's refusals shown translated where a user meets them: the
// destination check's under the recovery options, the cache's in the header.
const result = (i: number) => ({
  id: `c${i}`, name: `IMG_${String(i).padStart(4, "0")}.JPG`, path: `Original Structure/DCIM/IMG_${i}.JPG`, kind: "Photos", size: String(100000 + i),
  status: ["Structure valid", "Possible", "At risk", "Partial", "Unverified"][i % 5], deletion: i % 3 ? "Deleted" : "Live", recoverable: true,
  folders: ["Original Structure", "DCIM"], directory: false, modified: "2024-01-05T10:00:00Z",
  detail: "Found by signature; original name and deletion state unknown. Content has not been independently verified.",
});
const refusalCases: [string, string, string][] = [
  ["de", "Wählen Sie einen vorhandenen Zielordner aus", "Cache nicht gespeichert: Cache-Speicherort ist nicht verfügbar."],
  ["ja", "既存の保存先フォルダーを選択してください", "キャッシュは保存されていません：キャッシュの保存場所を利用できません。"],
];
for (const id of ["en", "de", "ja", "th", "hi"]) {
  test(`in ${id} the Results page, the recovery options and report draw their texts whole`, async ({ page }) => {
    const rows = Array.from({ length: 30 }, (_, i) => result(i));
    const refusal = refusalCases.find((c) => c[0] === id);
    // The first destination check is refused where the refusal is shown.
    let checks = 0;
    const { t } = await openIn(
      page,
      id,
      {
        get_scan_state: {
          value: scanState({
            session: 1, state: "completed", found: rows.length, available: rows.length, source: recorded.listSources[0], cache_state: "failed",
            cache_status: "Cache not saved: Cache location is unavailable. Results remain in RAM; choose safe storage and Save session.",
          }),
        },
        list_candidates: (args) => ({ value: rows.slice(Number(args.start), Number(args.start) + Number(args.limit ?? 4000)) }),
        list_candidate_updates: { value: [0, []] },
        preview_candidate: { error: "Preview cancelled" },
        check_destination: () => (refusal && checks++ === 0 ? { error: "Select an existing destination folder" } : { value: false }),
        recover_files: {
          value: {
            raw_decodable: 0, raw_uncertain: 0, raw_decode_failed: 0, jpeg_written: 0, jpeg_failed: 0, skipped: 0, skipped_existing: 1, duplicates: 1,
            renamed: 0, overwritten: 0, written: 2, directories: 1, partial: 0, failed: 0, messages: ["IMG_0001.JPG: Preview cancelled"],
          },
        },
      },
      { "dialog.open": { value: "/mnt/second" } },
    );
    const faults: string[] = [];
    await page.getByRole("button", { name: t("Results"), exact: true }).click();
    await expect(page.locator(".kld-list-body tbody tr[data-id]").first()).toBeVisible();
    // The cache's refusal, in the session details.
    await page.locator(".kld-cache-button").click();
    const details = page.locator(".kld-cache-block .kld-warning");
    await expect(details).toBeVisible();
    if (refusal) await expect(details).toContainText(refusal[2]);
    await look(page, faults, "Session details", ".kld-popover");
    await page.keyboard.press("Escape");
    await expect(details).toHaveCount(0);
    await page.locator(".kld-list-body tbody tr[data-id]").first().click();
    await look(page, faults, "Results page", "main.kld-workspace");
    await page.locator(".kld-list-body tbody tr[data-id] input[type=checkbox]").first().check();
    await page.locator(".kld-recovery-heading button").click();
    await page.locator(".kld-recovery-destination button").click();
    if (refusal) {
      await expect(page.locator(".kld-recovery-warning")).toHaveText(refusal[1]);
      await look(page, faults, "Recovery options with a refusal", "footer.kld-recovery-footer");
      await page.locator(".kld-recovery-destination button").click();
      await expect(page.locator(".kld-recovery-warning")).toHaveCount(0);
    }
    await look(page, faults, "Recovery options", "footer.kld-recovery-footer");
    await page.getByRole("button", { name: t("Recover"), exact: true }).click();
    const report = page.getByRole("dialog", { name: t("Recovery report") });
    await expect(report).toBeVisible();
    await look(page, faults, "Recovery report", "[role=dialog]");
    expect(faults).toEqual([]);
  });
}

// The layout check itself, on made-up boxes: each fault it must name, and
// the same boxes with room enough, where it must name nothing.
test("the layout check names a text cut below, a clamp, a cut value, placeholder or option, a broken label, stacked controls, an icon against its label, a row's borders off one line, a heading broken inside a word and a wrapped UUID", async ({ page }) => {
  const border = "border-bottom:1px solid #000";
  const uuid = "6a2e1f4b7c3d4e5f9a0b1c2d3e4f5a6b";
  const cases: [string, string, RegExp | null][] = [
    ["cut below by a box around it", '<div style="height:8px;overflow:hidden"><p style="margin:0;font:14px sans-serif">Some words</p></div>', /is cut off below by div/],
    ["not cut below", '<div style="height:40px;overflow:hidden"><p style="margin:0;font:14px sans-serif">Some words</p></div>', null],
    ["held to one line", '<p style="width:60px;margin:0;display:-webkit-box;-webkit-line-clamp:1;-webkit-box-orient:vertical;overflow:hidden">Many words that need lines</p>', /is held to 1 lines/],
    ["a clamp with room", '<p style="width:600px;margin:0;display:-webkit-box;-webkit-line-clamp:1;-webkit-box-orient:vertical;overflow:hidden">Few words</p>', null],
    ["a value cut", '<input style="width:40px" value="A long typed value">', /shows its value cut/],
    ["a placeholder cut", '<input type="search" style="width:40px" placeholder="Search name, path, inode">', /shows its placeholder cut/],
    ["a field with room", '<input style="width:400px" value="Short" placeholder="Search">', null],
    ["an option cut", '<select style="width:60px"><option>Original folders and names</option></select>', /shows its chosen option cut/],
    ["an option with room", "<select><option>Original folders and names</option></select>", null],
    ["a label over two lines", '<button style="width:60px">Read EXIF (0)</button>', /has its label broken over lines: Read EXIF \(0\)/],
    ["an icon on the next line", '<button style="width:60px">Filters <svg width="30" height="14" style="display:inline-block"></svg></button>', /has its label broken over lines: Filters/],
    ["a label on one line", "<button>Read EXIF (0)</button>", null],
    ["two toggles stacked", '<span style="display:block;width:40px"><button aria-label="List" style="width:30px">a</button><button aria-label="Grid" style="width:30px">b</button></span>', /has its controls stacked: List \/ Grid/],
    ["two toggles side by side", '<span style="display:block;width:80px"><button aria-label="List" style="width:30px">a</button><button aria-label="Grid" style="width:30px">b</button></span>', null],
    ["an icon against its label", '<button><svg width="16" height="16"></svg>Storage tools<svg width="14" height="14"></svg></button>', /has its icon touching its label \(0 px apart\): Storage tools/],
    ["an icon after its label", '<button>Filters<svg width="14" height="14"></svg></button>', /has its icon touching its label \(0 px apart\): Filters/],
    ["an icon apart from its label", '<button style="display:inline-flex;align-items:center;gap:6px"><svg width="16" height="16"></svg>Storage tools<svg width="14" height="14"></svg></button>', null],
    ["an icon and a blank", "<button><svg width=\"16\" height=\"16\"></svg> Start Quick Scan</button>", null],
    // A cell laid out as a flex box ends where its content does, above its row's other cells.
    [
      "a cell's border above its row's",
      `<table style="border-collapse:collapse"><tr><td style="${border};padding:5px;height:24px">x</td><td style="${border};padding:5px;display:flex;align-items:center"><svg width="14" height="14"></svg>Disk 0</td><td style="${border};padding:5px">Disk</td></tr></table>`,
      /tr has its cell borders off one line: td ends \d+ px above the row's others: Disk 0/,
    ],
    [
      "a row's borders on one line",
      `<table style="border-collapse:collapse"><tr><td style="${border};padding:5px;height:24px">x</td><td style="${border};padding:5px"><span style="display:flex;align-items:center"><svg width="14" height="14"></svg>Disk 0</span></td><td style="${border};padding:5px">Disk</td></tr></table>`,
      null,
    ],
    ["a Japanese heading broken inside a word", '<table lang="ja"><tr><th style="width:8em;font-weight:400">ジャーナルシーケンス</th></tr></table>', /th breaks a word inside: シーケ \/ ンス \(ジャーナルシーケンス\)/],
    ["a Japanese heading broken between its words", '<table lang="ja"><tr><th style="width:5.5em;font-weight:400">ジャーナルシーケンス</th></tr></table>', null],
    ["a heading broken inside a word", '<table lang="en"><tr><th style="width:40px;overflow-wrap:anywhere">Historical size</th></tr></table>', /th breaks a word inside: Hist\S* \/ /],
    ["a heading broken at its blank", '<table lang="en"><tr><th style="width:40px">Historical size</th></tr></table>', null],
    ["a UUID wrapped", `<dl><dt>Volume UUID</dt><dd style="width:120px;margin:0;overflow-wrap:anywhere">${uuid}</dd></dl>`, new RegExp(`dd wraps an identifier mid-string: ${uuid.slice(0, 6)}\\w* / `)],
    ["a UUID on one line", `<dl><dt>Volume UUID</dt><dd style="width:320px;margin:0;overflow-wrap:anywhere">${uuid}</dd></dl>`, null],
  ];
  await page.setContent(`<!DOCTYPE html><body style="font:14px sans-serif">${cases.map(([, html], i) => `<section id="case${i}" style="padding:4px">${html}</section>`).join("")}</body>`);
  for (const [i, [what, , fault]] of cases.entries()) {
    const found = await page.evaluate(layoutFaults, [`#case${i}`, null] as const);
    if (fault === null) expect(found, what).toEqual([]);
    else {
      expect(found, what).toHaveLength(1);
      expect(found[0], what).toMatch(fault);
    }
  }
});

// The texts the page writes itself, met where a user meets them, in the
// languages of the census.
for (const id of ["de", "ja"]) {
  test(`in ${id} the page's own texts are looked up: stand-ins, an inferred folder, the RAW warning, the viewer's note and the dismiss button`, async ({ page }) => {
    const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    const note = "Reconstructed content may differ from the original.";
    const base = { path: "", size: "1000", status: "Possible", deletion: "Deleted", recoverable: true, directory: false, modified: null, kind: "Photos" };
    const rows = [
      { ...base, id: "p1", name: "IMG_0001.JPG", folders: ["Original Structure", "DCIM", "100"] },
      { ...base, id: "d1", name: "TRIP", kind: "Folders", directory: true, folders: ["Original Structure"] },
      { ...base, id: "u1", name: "LOST.JPG", recoverable: false, folders: ["Original Structure"] },
      { ...base, id: "r1", name: "SHOT.NEF", folders: ["Original Structure"] },
    ];
    const { t } = await openIn(page, id, {
      get_scan_state: { value: scanState({ session: 1, state: "completed", found: rows.length, available: rows.length, source: recorded.listSources[0] }) },
      list_candidates: (args) => ({ value: rows.slice(Number(args.start), Number(args.start) + Number(args.limit ?? 4000)) }),
      list_candidate_updates: { value: [0, []] },
      preview_candidate: { value: { kind: "image", mime: "image/png", data: png, truncated: false, note } },
      raw_decoder_available: { value: false },
      reconstruction_available: { value: false },
    });
    await page.getByRole("button", { name: t("Results"), exact: true }).click();
    const list = page.locator(".kld-list-body tbody tr[data-id]");
    const rowNamed = (name: string) => list.filter({ has: page.locator(".kld-name", { hasText: new RegExp(`^${name}$`) }) });
    const standIn = page.locator(".kld-preview-body");
    await rowNamed("LOST.JPG").click();
    await expect(standIn).toContainText(t("File content is unavailable; reconnect or reopen the source if identity verification failed."));
    // A click on a directory row opens its folder; the keys focus it.
    const focused = page.locator(".kld-list-body tr.focused .kld-name");
    await expect(focused).toHaveText("LOST.JPG");
    const steps = Number(await rowNamed("TRIP").getAttribute("data-index")) - Number(await rowNamed("LOST.JPG").getAttribute("data-index"));
    for (let i = 0; i < Math.abs(steps); i++) await page.keyboard.press(steps > 0 ? "ArrowDown" : "ArrowUp");
    await expect(focused).toHaveText("TRIP");
    await expect(standIn).toContainText(t("Directory record; select the folder in the tree to browse its contents."));
    await rowNamed("SHOT.NEF").click();
    await page.getByRole("tab", { name: t("Details") }).click();
    await expect(page.getByText(t("LibRaw decoder missing. Keep KldRawProbe + libraw.so beside the executable."))).toBeVisible();
    // The photo viewer's note.
    await rowNamed("IMG_0001.JPG").click();
    await page.getByRole("tab", { name: t("Preview") }).click();
    await page.getByRole("button", { name: t("Expand preview") }).click();
    const viewer = page.getByRole("dialog", { name: t("Expanded photo preview") });
    await expect(viewer.locator(".kld-photo-viewer-footer")).toContainText(t(note));
    await page.keyboard.press("Escape");
    await expect(viewer).toHaveCount(0);
    // Inside "Original Structure", DCIM is a folder only the paths show.
    const tree = page.getByRole("tree", { name: t("Recovered folder structure") });
    await tree.getByRole("button", { name: t("{action} {name}").replace("{action}", t("Expand")).replace("{name}", t("Original Structure")) }).click();
    await tree.getByTitle(t("Original Structure"), { exact: true }).click();
    await expect(rowNamed("DCIM").locator("td:nth-child(4)")).toHaveAttribute("title", `${t("Inferred folder")} · ${t("Folder inferred from surviving paths; not an independent deleted directory record.")}`);
    // A dismissable dialog's hidden close button.
    await page.getByRole("button", { name: t("Settings"), exact: true }).click();
    const settingsDialog = page.getByRole("dialog", { name: t("Settings") });
    await expect(settingsDialog).toBeVisible();
    const hidden = await page.locator(".kld-backdrop button[tabindex='-1'][aria-label]").evaluateAll((bs) => bs.map((b) => b.getAttribute("aria-label")));
    expect(hidden.length).toBeGreaterThan(0);
    expect(hidden.every((name) => name === t("Dismiss"))).toBe(true);
  });
}

test("in ja at 1440 × 940 the Results toolbar keeps each label on one line and the view toggles side by side", async ({ page }) => {
  const rows = Array.from({ length: 3 }, (_, i) => ({ ...result(i), name: `IMG_${i}.JPG` }));
  const { t } = await openIn(page, "ja", {
    get_scan_state: { value: scanState({ session: 1, state: "completed", found: rows.length, available: rows.length, source: recorded.listSources[0] }) },
    list_candidates: (args) => ({ value: rows.slice(Number(args.start), Number(args.start) + Number(args.limit ?? 4000)) }),
    list_candidate_updates: { value: [0, []] },
    preview_candidate: { error: "Preview cancelled" },
  });
  await page.getByRole("button", { name: t("Results"), exact: true }).click();
  const toolbar = page.locator(".kld-file-toolbar");
  await expect(toolbar.getByRole("button", { name: t("Filters"), exact: true })).toBeVisible();
  const heights = await toolbar.locator(":scope > .kld-button").evaluateAll((bs) => bs.map((b) => [b.textContent, b.getBoundingClientRect().height]));
  // One line of the 14 px font in a button at least 30 px high.
  for (const [label, height] of heights) expect(height, String(label)).toBeLessThanOrEqual(34);
  const toggles = await toolbar.locator(".kld-view-switch button").evaluateAll((bs) => bs.map((b) => b.getBoundingClientRect().top));
  expect(toggles).toHaveLength(2);
  expect(Math.abs(toggles[0] - toggles[1])).toBeLessThan(1);
  expect(await clipped(page, ".kld-file-toolbar")).toEqual([]);
});
