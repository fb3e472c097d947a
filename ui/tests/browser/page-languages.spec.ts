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
