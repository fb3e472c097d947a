import AxeBuilder from "@axe-core/playwright";
import { expect, test, type Page } from "@playwright/test";
import { installBridge } from "../server/bridge-shim";
import { restingProgram, windowOps } from "./fixtures";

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

// Texts that overflow their box are clipped: none may, in any of these
// languages, inside the given element.
async function clipped(page: Page, selector: string): Promise<string[]> {
  return page.evaluate((sel) => {
    const root = document.querySelector(sel);
    if (!root) return [`${sel} is not drawn`];
    const out: string[] = [];
    for (const el of root.querySelectorAll<HTMLElement>("*")) {
      const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && (n.textContent ?? "").trim() !== "");
      if (!own) continue;
      const style = getComputedStyle(el);
      if (style.display === "none" || style.visibility === "hidden" || el.closest(".kld-visually-hidden")) continue;
      if (el.scrollWidth > el.clientWidth + 1 && style.overflowX !== "visible") out.push(`${el.tagName.toLowerCase()}.${el.className}: ${el.textContent}`);
    }
    return out;
  }, selector);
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
