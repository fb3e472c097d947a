import AxeBuilder from "@axe-core/playwright";
import { expect, test, type Page } from "@playwright/test";
import { installBridge, type Fake } from "../server/bridge-shim";
import { restingProgram, scanState, sources, windowOps } from "./fixtures";
import { cameraJpeg, fatWithDeleted, servedScan, workFolder } from "./served";

const source = sources[1];
const row = (i: number, over: Record<string, unknown> = {}) => ({
  id: `c${i}`,
  name: `file${String(i).padStart(3, "0")}.jpg`,
  path: `Original Structure/DCIM/file${i}.jpg`,
  kind: "Photos",
  size: String(1000 + i),
  status: i % 2 ? "Structure valid" : "Possible",
  deletion: "Deleted",
  recoverable: true,
  folders: ["Original Structure", "DCIM"],
  directory: false,
  modified: `2024-01-${String((i % 28) + 1).padStart(2, "0")}T10:00:00Z`,
  ...over,
});

async function open(page: Page, rows: Record<string, unknown>[], state: Record<string, unknown> = {}, over: Fake = {}) {
  const bridge = await installBridge(
    page,
    restingProgram({
      get_scan_state: { value: scanState({ session: 1, state: "completed", found: rows.length, available: rows.length, source, ...state }) },
      list_candidates: (args) => ({ value: rows.slice(Number(args.start), Number(args.start) + Number(args.limit ?? 4000)) }),
      list_candidate_updates: { value: [0, []] },
      ...over,
    }),
    windowOps,
  );
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto("/");
  await page.getByRole("button", { name: "Results" }).click();
  await expect(page.getByRole("region", { name: "Scan session" })).toBeVisible();
  return bridge;
}

const names = (page: Page) => page.locator(".kld-list-body tbody tr[data-id] .kld-name").allTextContents();

test.describe("scan header", () => {
  test("progress without a number is indeterminate; 0.004 shows 0% of phase", async ({ page }) => {
    let state = scanState({ session: 1, state: "scanning", phase: "metadata", progress: null, source });
    await installBridge(page, restingProgram({ get_scan_state: () => ({ value: state }), list_candidates: { value: [] }, list_candidate_updates: { value: [0, []] } }), windowOps);
    await page.goto("/");
    const bar = page.getByRole("progressbar", { name: "Metadata" });
    await expect(bar).toHaveClass(/is-indeterminate/);
    await expect(page.locator(".kld-progress-value")).toHaveText("");
    state = { ...state, progress: 0.004 };
    await expect(page.locator(".kld-progress-value")).toHaveText("0% of phase");
    await expect(page.locator(".session-state")).toHaveText("Scanning");
    await expect(page.locator(".session-state")).toHaveClass(/state-busy/);
  });

  test("10 of 12 loaded: save group and New scan disabled, the count shown", async ({ page }) => {
    const rows = Array.from({ length: 10 }, (_, i) => row(i));
    await open(page, rows, { found: 12 });
    await expect(page.locator(".kld-loading-count")).toHaveText("10/12");
    await expect(page.getByRole("button", { name: "Save session", exact: true })).toBeDisabled();
    await expect(page.getByRole("button", { name: "Save options" })).toBeDisabled();
    await expect(page.getByRole("button", { name: "New scan" })).toBeDisabled();
  });

  test("restored from interior samples: success tone and no alert line; save sends folder null", async ({ page }) => {
    const bridge = await open(page, [row(1)], { cache_state: "restored", cache_identity: "interior_samples" }, { save_session: { value: "ok" } });
    await expect(page.locator(".kld-cache-button")).toHaveText("Cache restored");
    await expect(page.locator(".kld-cache-button")).toHaveClass(/cache-success/);
    await expect(page.locator(".kld-header-alert")).toHaveCount(0);
    await page.getByRole("button", { name: "Save session", exact: true }).click();
    await expect.poll(() => bridge.calls.find((c) => c.name === "save_session")?.args).toEqual({ folder: null });
    await page.getByRole("button", { name: "Session details" }).click();
    const pop = page.getByRole("dialog", { name: "Session details" });
    await expect(pop).toContainText("Average read—");
    await page.keyboard.press("Escape");
    await expect(pop).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Session details" })).toBeFocused();
  });
});

test.describe("panes", () => {
  test("the folder resizer clamps to 200..600 and follows the text direction", async ({ page }) => {
    await open(page, [row(1)]);
    const sep = page.getByRole("separator", { name: "Resize folders pane" });
    const box = (await sep.boundingBox())!;
    await page.mouse.move(box.x + 2, box.y + 50);
    await page.mouse.down();
    await page.mouse.move(box.x - 400, box.y + 50);
    await expect(sep).toHaveAttribute("aria-valuenow", "200");
    await page.mouse.move(box.x + 600, box.y + 50);
    await expect(sep).toHaveAttribute("aria-valuenow", "600");
    await page.mouse.up();
    await sep.focus();
    await page.keyboard.press("ArrowLeft");
    await expect(sep).toHaveAttribute("aria-valuenow", "584");
    await page.evaluate(() => (document.documentElement.dir = "rtl"));
    await page.keyboard.press("ArrowLeft");
    await expect(sep).toHaveAttribute("aria-valuenow", "600");
  });
});

test.describe("list", () => {
  const rows = [row(3, { size: "30" }), row(1, { size: "10" }), row(2, { size: "unknown" }), row(4, { size: "20" })];

  test("sort by each header both ways; unknown sizes stay last", async ({ page }) => {
    await open(page, rows);
    const header = (n: string) => page.locator(".kld-list-head").getByRole("button", { name: n });
    await header("Name").click();
    expect(await names(page)).toEqual(["file001.jpg", "file002.jpg", "file003.jpg", "file004.jpg"]);
    await header("Name").click();
    expect(await names(page)).toEqual(["file004.jpg", "file003.jpg", "file002.jpg", "file001.jpg"]);
    await header("Size").click();
    expect(await names(page)).toEqual(["file003.jpg", "file004.jpg", "file001.jpg", "file002.jpg"]);
    await header("Size").click();
    expect(await names(page)).toEqual(["file001.jpg", "file004.jpg", "file003.jpg", "file002.jpg"]);
    await header("Status").click();
    expect((await names(page)).slice(0, 2)).toEqual(["file002.jpg", "file004.jpg"]);
    await header("Modified").click();
    expect(await names(page)).toEqual(["file004.jpg", "file003.jpg", "file002.jpg", "file001.jpg"]);
    await expect(page.getByText("4 matching records")).toBeVisible();
  });

  test("clicks: plain, Shift, Ctrl; Space-free check boxes; menu by Shift+F10", async ({ page }) => {
    await open(page, rows);
    await page.locator(".kld-list-head").getByRole("button", { name: "Name" }).click();
    const tr = (i: number) => page.locator(".kld-list-body tbody tr[data-id]").nth(i);
    await tr(1).click({ modifiers: ["Shift"] });
    await expect(page.locator("tr.selected-row")).toHaveCount(1);
    await tr(3).click({ modifiers: ["Shift"] });
    await expect(page.locator("tr.selected-row")).toHaveCount(3);
    await tr(0).click({ modifiers: ["Control"] });
    await expect(page.locator("tr.selected-row")).toHaveCount(4);
    await expect(page.getByText("4 highlighted")).toBeVisible();
    await page.getByRole("region", { name: "Recovery results selection area" }).focus();
    await page.keyboard.press("Shift+F10");
    const menu = page.getByRole("menu", { name: "Selection actions" });
    await expect(menu).toContainText("4 highlighted · 4 checkable");
    await expect(menu.getByRole("menuitem", { name: "Check selections", exact: true })).toBeFocused();
    await menu.getByRole("menuitem", { name: "Check selections", exact: true }).click();
    await expect(page.locator("tr.checked-row")).toHaveCount(4);
    await expect(page.getByRole("checkbox", { name: "Select all matching recoverable files" })).toBeChecked();
    await page.keyboard.press("Escape");
    await expect(page.locator("tr.selected-row")).toHaveCount(0);
    await tr(2).click();
    await expect(tr(2)).toHaveClass(/focused/);
    await page.getByRole("checkbox", { name: "Select file001.jpg" }).click({ modifiers: ["Control"] });
    await expect(page.getByRole("checkbox", { name: "Select file001.jpg" })).toBeChecked();
    await expect(page.locator("tr.selected-row")).toHaveCount(2);
  });

  test("keys move the focused row and keep it in view; Space checks it; only nearby rows are drawn", async ({ page }) => {
    const many = Array.from({ length: 3000 }, (_, i) => row(i));
    await open(page, many);
    await page.locator(".kld-list-head").getByRole("button", { name: "Name" }).click();
    const area = page.getByRole("region", { name: "Recovery results selection area" });
    await area.focus();
    await page.keyboard.press("ArrowDown");
    await expect(page.locator("tr.focused .kld-name")).toHaveText("file000.jpg");
    await page.keyboard.press("End");
    await expect(page.locator("tr.focused .kld-name")).toHaveText("file999.jpg");
    await expect(page.locator("tr.focused")).toBeInViewport();
    expect(await page.locator(".kld-list-body tbody tr[data-id]").count()).toBeLessThan(60);
    await page.keyboard.press("Space");
    await expect(page.locator("tr.focused")).toHaveClass(/checked-row/);
    await page.keyboard.press("Home");
    await page.keyboard.press("PageDown");
    await expect(page.locator("tr.focused")).toBeInViewport();
    await page.keyboard.press("ArrowUp");
    await expect(page.locator("tr.focused")).toBeInViewport();
  });

  test("a marquee drag highlights the rows it spans and scrolls at the edge; Escape restores", async ({ page }) => {
    await open(page, Array.from({ length: 200 }, (_, i) => row(i)));
    await page.locator(".kld-list-head").getByRole("button", { name: "Name" }).click();
    const body = (await page.locator(".kld-list-body").boundingBox())!;
    const x = body.x + body.width - 40;
    await page.mouse.move(x, body.y + 5);
    await page.mouse.down();
    await page.mouse.move(x, body.y + 50, { steps: 5 });
    await page.mouse.move(x, body.y + 100, { steps: 5 });
    await expect(page.locator(".kld-marquee")).toBeVisible();
    await expect(page.locator("tr.selected-row")).toHaveCount(4);
    await page.mouse.up();
    await expect(page.locator(".kld-marquee")).toHaveCount(0);
    await expect(page.getByText("4 highlighted")).toBeVisible();
    await page.mouse.move(x, body.y + 5);
    await page.mouse.down();
    await page.mouse.move(x, body.y + body.height - 2, { steps: 5 });
    await expect.poll(() => page.locator(".kld-list-body").evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
    await page.keyboard.press("Escape");
    await expect(page.locator(".kld-marquee")).toHaveCount(0);
    await page.mouse.up();
    await expect(page.getByText("4 highlighted")).toBeVisible();
  });

  test("hostile names are drawn as text", async ({ page }) => {
    const hostile = "<script>alert(1)</script>\u202egpj.exe" + "x".repeat(4096);
    await open(page, [row(1, { name: hostile })]);
    await expect(page.locator(".kld-name").first()).toHaveText(hostile);
    expect(await page.locator("script:not([src])").count()).toBe(0);
  });
});

test.describe("folders and filters", () => {
  test("tree items carry level and expanded state; choosing a folder shows its inferred sub-folder", async ({ page }) => {
    const rows = [row(1, { folders: ["Original Structure", "A"] }), row(2, { folders: ["Original Structure", "A", "B"] })];
    await open(page, rows);
    const tree = page.getByRole("tree", { name: "Recovered folder structure" });
    const items = tree.getByRole("treeitem");
    await expect(items.nth(0)).toHaveAttribute("aria-level", "1");
    await expect(items.nth(0)).toHaveAttribute("aria-expanded", "true");
    await expect(items.nth(0)).toContainText("card.img");
    await expect(items.nth(1)).toHaveAttribute("aria-level", "2");
    await expect(items.nth(1)).toHaveAttribute("aria-expanded", "false");
    await expect(items).toHaveCount(2);
    await tree.getByRole("button", { name: "Expand Original Structure" }).click();
    await expect(items).toHaveCount(3);
    await items.nth(1).focus();
    await page.keyboard.press("ArrowDown");
    await expect(items.nth(2)).toBeFocused();
    await tree.getByTitle("Original Structure", { exact: true }).click();
    await expect(page.locator(".kld-list-body .kld-name")).toHaveText(["A"]);
    await expect(page.locator(".kld-list-body tbody tr[data-id]").first()).toContainText("Inferred folder");
    await expect(tree.getByRole("treeitem", { selected: true })).toHaveAttribute("aria-level", "2");
  });

  test("the filter form applies a size rule, refuses Between 2..1, and closes on Escape", async ({ page }) => {
    await open(page, [row(1, { size: String(1.5 * 1024 * 1024) }), row(2, { size: String(1.5 * 1024 * 1024 - 1) })]);
    const toggle = page.getByRole("button", { name: "Filters", exact: true });
    await toggle.click();
    const form = page.getByRole("form", { name: "Filters" });
    await form.getByRole("combobox", { name: "Size · Filters" }).selectOption("Between");
    await form.getByRole("textbox", { name: "Size · From" }).fill("2");
    await form.getByRole("textbox", { name: "Size · To" }).fill("1");
    await expect(form.getByRole("button", { name: "Apply filters" })).toBeDisabled();
    await expect(form.getByRole("textbox", { name: "Size · From" })).toHaveAttribute("aria-invalid", "true");
    await expect(form.getByRole("textbox", { name: "Size · To" })).toHaveAttribute("aria-invalid", "true");
    await form.getByRole("combobox", { name: "Size · Filters" }).selectOption("≥");
    await form.getByRole("textbox", { name: "Size", exact: true }).fill("1,5");
    await form.getByRole("textbox", { name: "Size", exact: true }).press("Enter");
    await expect(form).toHaveCount(0);
    await expect(page.getByText("1 matching records")).toBeVisible();
    await expect(page.getByRole("button", { name: "Filters", exact: true })).toHaveText(/Filters \(1\)/);
    await toggle.click();
    await page.keyboard.press("Escape");
    await expect(page.getByRole("form", { name: "Filters" })).toHaveCount(0);
    await expect(toggle).toBeFocused();
  });
});

test.describe("grid", () => {
  test("thumbnails are drawn as they arrive; a non-image mime is kept as an error", async ({ page }) => {
    const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    const rows = [row(1), row(2)];
    await open(page, rows, {}, {
      thumbnail_candidate: (args) => (args.id === "c1" ? { value: { kind: "image", mime: "image/png", data: png, truncated: false, note: "" } } : { value: { kind: "image", mime: "text/html", data: "PGI+", truncated: false, note: "" } }),
      cancel_thumbnail: { value: null },
    });
    await page.getByRole("button", { name: "Grid view" }).click();
    await expect(page.locator(".file-tile[data-id=c1] img")).toHaveAttribute("src", `data:image/png;base64,${png}`);
    await expect(page.locator(".file-tile[data-id=c1] .kld-tile-status")).toHaveText("Preview available");
    await expect(page.locator(".file-tile[data-id=c2] .kld-tile-status")).toHaveText("No thumbnail");
    await expect(page.locator(".file-tile[data-id=c2] img")).toHaveCount(0);
  });
});

test("a search that brings a photo far down the grid to the top draws its thumbnail", async ({ page }) => {
  const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const rows = [...Array.from({ length: 300 }, (_, i) => row(i, { name: `note${i}.txt`, kind: "Documents" })), row(900, { name: "far.jpg" })];
  await open(page, rows, {}, {
    thumbnail_candidate: { value: { kind: "image", mime: "image/png", data: png, truncated: false, note: "" } },
    cancel_thumbnail: { value: null },
  });
  await page.getByRole("button", { name: "Grid view" }).click();
  await expect(page.locator(".file-tile").first()).toBeVisible();
  await expect(page.locator(".file-tile[data-id=c900]")).toHaveCount(0);
  await page.getByRole("searchbox", { name: "Search files" }).fill("far");
  await expect(page.locator(".file-tile[data-id=c900] img")).toHaveAttribute("src", `data:image/png;base64,${png}`);
});

test("axe finds nothing on the list and the grid", async ({ page }) => {
  await open(page, [row(1), row(2, { directory: true, kind: "Folders", name: "DCIM", folders: ["Original Structure", "DCIM"] })]);
  const list = await new AxeBuilder({ page }).include(".kld-results").analyze();
  expect(list.violations).toEqual([]);
  await page.getByRole("button", { name: "Grid view" }).click();
  await expect(page.locator(".file-tile").first()).toBeVisible();
  const grid = await new AxeBuilder({ page }).include(".kld-results").analyze();
  expect(grid.violations).toEqual([]);
});

test("grid keys move by one and by a row; Ctrl+A highlights the page, counted politely", async ({ page }) => {
  await open(page, Array.from({ length: 40 }, (_, i) => row(i)));
  await page.locator(".kld-list-head").getByRole("button", { name: "Name" }).click();
  await page.getByRole("button", { name: "Grid view" }).click();
  const area = page.getByRole("region", { name: "Recovery results selection area" });
  await area.focus();
  const columns = await page.locator(".kld-grid-row").first().locator(".file-tile").count();
  expect(columns).toBeGreaterThan(1);
  await page.keyboard.press("ArrowRight");
  await expect(page.locator(".file-tile.focused .kld-name")).toHaveText("file000.jpg");
  await page.keyboard.press("ArrowRight");
  await expect(page.locator(".file-tile.focused .kld-name")).toHaveText("file001.jpg");
  await page.keyboard.press("ArrowDown");
  await expect(page.locator(".file-tile.focused .kld-name")).toHaveText(`file${String(1 + columns).padStart(3, "0")}.jpg`);
  await page.keyboard.press("End");
  await expect(page.locator(".file-tile.focused .kld-name")).toHaveText("file039.jpg");
  await expect(page.locator(".file-tile.focused")).toBeInViewport();
  await page.keyboard.press("Control+a");
  const count = page.getByText("40 highlighted", { exact: true });
  await expect(count).toHaveAttribute("aria-live", "polite");
  await expect(page.locator(".file-tile.selected-tile")).toHaveCount(await page.locator(".file-tile").count());
  await expect(page.locator(".kld-table-footer [aria-live=polite]")).toHaveText("40 matching records");
});

test("on a window 760 px high or less, opening the recovery options closes the filter form", async ({ page }) => {
  await open(page, [row(1)]);
  const filters = page.getByRole("form", { name: "Filters" });
  const options = page.getByRole("button", { name: "Recovery options" });
  for (const [height, stays] of [[900, 1], [760, 0]] as const) {
    await page.setViewportSize({ width: 1400, height });
    await page.getByRole("button", { name: "Filters", exact: true }).click();
    await expect(filters).toBeVisible();
    // By keys: a press outside the form closes it at any height.
    await options.focus();
    await page.keyboard.press("Enter");
    await expect(options).toHaveAttribute("aria-expanded", "true");
    await expect(filters).toHaveCount(stays);
    await page.keyboard.press("Enter");
    if (stays) await page.getByRole("button", { name: "Filters", exact: true }).click();
    await expect(filters).toHaveCount(0);
  }
});

test("the row menu opened near the window's right and bottom edges stays inside the window", async ({ page }) => {
  await open(page, Array.from({ length: 200 }, (_, i) => row(i)));
  await page.locator(".kld-list-head").getByRole("button", { name: "Name" }).click();
  const menu = page.getByRole("menu", { name: "Selection actions" });
  for (const size of [{ width: 1400, height: 900 }, { width: 900, height: 600 }]) {
    await page.setViewportSize(size);
    await page.locator(".kld-list-body tbody tr[data-id]").first().click();
    const body = (await page.locator(".kld-list-body").boundingBox())!;
    const title = (await page.locator(".kld-titlebar").boundingBox())!;
    const points = [
      { x: body.x + body.width - 3, y: body.y + body.height - 3 },
      { x: body.x + body.width - 3, y: body.y + 10 },
      { x: body.x + 10, y: body.y + body.height - 3 },
    ];
    for (const at of points) {
      await page.mouse.click(at.x, at.y, { button: "right" });
      await expect(menu).toBeVisible();
      const box = (await menu.boundingBox())!;
      expect(box.x).toBeCloseTo(Math.max(4, Math.min(at.x, size.width - 246)), 0);
      expect(box.y).toBeCloseTo(Math.max(title.y + title.height + 4, Math.min(at.y, size.height - 150)), 0);
      expect(box.x + box.width).toBeLessThanOrEqual(size.width);
      expect(box.y + box.height).toBeLessThanOrEqual(size.height);
      await page.keyboard.press("Escape");
      await expect(menu).toHaveCount(0);
    }
  }
});

test("grid keys PageDown, PageUp and Home move the focused tile by a page of rows and keep it in view", async ({ page }) => {
  await open(page, Array.from({ length: 400 }, (_, i) => row(i)));
  await page.locator(".kld-list-head").getByRole("button", { name: "Name" }).click();
  await page.getByRole("button", { name: "Grid view" }).click();
  await page.getByRole("region", { name: "Recovery results selection area" }).focus();
  const rowsOfGrid = page.locator(".kld-grid-row");
  await expect(rowsOfGrid.nth(1)).toBeVisible();
  const columns = await rowsOfGrid.first().locator(".file-tile").count();
  expect(columns).toBeGreaterThan(1);
  const first = (await rowsOfGrid.nth(0).locator(".file-tile").first().boundingBox())!;
  const second = (await rowsOfGrid.nth(1).locator(".file-tile").first().boundingBox())!;
  const pitch = second.y - first.y;
  expect(pitch).toBeGreaterThan(0);
  const areaHeight = await page.getByRole("region", { name: "Recovery results selection area" }).evaluate((el) => el.clientHeight);
  const perPage = Math.max(1, Math.floor(areaHeight / pitch)) * columns;
  expect(perPage).toBeGreaterThan(columns);
  const focused = page.locator(".file-tile.focused");
  const name = (i: number) => `file${String(i).padStart(3, "0")}.jpg`;
  await page.keyboard.press("ArrowRight");
  await expect(focused.locator(".kld-name")).toHaveText(name(0));
  for (const [key, at] of [["PageDown", perPage], ["PageDown", 2 * perPage], ["PageUp", perPage], ["ArrowRight", perPage + 1], ["Home", 0], ["End", 399], ["PageDown", 399], ["PageUp", 399 - perPage], ["Home", 0]] as const) {
    await page.keyboard.press(key);
    await expect(focused.locator(".kld-name")).toHaveText(name(at));
    await expect(focused).toBeInViewport();
    await expect(page.locator(".file-tile.selected-tile")).toHaveCount(1);
  }
});

const badPages: [string, (start: number, limit: number) => Record<string, unknown>[]][] = [
  ["a row without its fields", (start) => [{ id: `c${start}` }]],
  ["a row whose size is a number", (start) => [row(start, { size: 12 })]],
  ["more rows than asked", (start, limit) => Array.from({ length: limit + 1 }, (_, i) => row(start + i))],
];
for (const [what, bad] of badPages) {
  test(`a candidate page with ${what} is logged, appends nothing and is asked for again from the same row`, async ({ page }) => {
    const logged: string[] = [];
    page.on("console", (m) => logged.push(m.text()));
    const rows = Array.from({ length: 4002 }, (_, i) => row(i));
    let failed = false;
    const bridge = await open(page, rows, {}, {
      list_candidates: (args) => {
        const start = Number(args.start);
        const limit = Number(args.limit);
        if (start === 4000 && !failed) {
          failed = true;
          return { value: bad(start, limit) };
        }
        return { value: rows.slice(start, start + limit) };
      },
    });
    await expect.poll(() => logged.filter((t) => t.includes("Invalid candidate page")).length, { timeout: 20_000 }).toBeGreaterThan(0);
    await expect(page.getByText("4,002 matching records")).toBeVisible({ timeout: 20_000 });
    await expect(page.locator(".kld-loading-count")).toHaveCount(0);
    const asked = bridge.calls.filter((c) => c.name === "list_candidates").map((c) => Number(c.args.start));
    expect(asked.filter((s) => s === 4000).length).toBeGreaterThanOrEqual(2);
    expect(asked.filter((s) => s > 4000)).toEqual([]);
    await page.getByRole("searchbox", { name: "Search files" }).fill("file4001.jpg");
    await expect(page.locator(".kld-list-body tbody tr[data-id] .kld-name")).toHaveText(["file4001.jpg"]);
    await expect(page.getByText("Invalid candidate page")).toHaveCount(0);
  });
}

test.describe("checks from the toolbar and the Details tab", () => {
  const rawRow = (i: number, over: Record<string, unknown> = {}) => row(i, { name: `shot${i}.nef`, kind: "Photos", status: "Possible", ...over });
  const decodable = (r: Record<string, unknown>) => ({ id: r.id, name: r.name, decode: { status: "RAW Decodable", width: 6000, height: 4000, data_errors: 0, layout_checked: true, note: "unpacked" } });

  test("a RAW file validated Decodable is listed under that status and its tile shows the check", async ({ page }) => {
    const rows = [rawRow(1), rawRow(2), row(3)];
    const bridge = await open(page, rows, {}, {
      raw_decoder_available: { value: true },
      reconstruction_available: { value: false },
      preview_candidate: { error: "Session unavailable" },
      validate_raw_files: (args) => ({ value: (args.ids as string[]).map((id) => decodable(rows.find((r) => r.id === id)!)) }),
    });
    await page.locator(".kld-list-body tbody tr[data-id=c1]").click();
    await page.getByRole("tab", { name: "Details" }).click();
    await page.getByRole("button", { name: "Validate RAW sensor · shot1.nef" }).click();
    const report = page.getByRole("dialog", { name: "RAW sensor validation" });
    await expect(report).toContainText("1 / 1 decoded.");
    await report.getByRole("button", { name: "Done" }).click();
    expect(bridge.calls.filter((c) => c.name === "validate_raw_files").map((c) => c.args)).toEqual([{ session: 1, ids: ["c1"], expected: null }]);
    await page.getByRole("button", { name: "Filters", exact: true }).click();
    const form = page.getByRole("form", { name: "Filters" });
    await form.getByRole("group", { name: "Filter by status" }).getByRole("button", { name: "RAW Decodable" }).click();
    await form.getByRole("button", { name: "Apply filters" }).click();
    await expect(page.getByText("1 matching records")).toBeVisible();
    await expect(names(page)).resolves.toEqual(["shot1.nef"]);
    // Unvalidated, the other RAW file counts as "RAW Unverified".
    await page.getByRole("button", { name: "Filters", exact: true }).click();
    await form.getByRole("group", { name: "Filter by status" }).getByRole("button", { name: "RAW Unverified" }).click();
    await form.getByRole("button", { name: "Apply filters" }).click();
    await expect(page.getByText("2 matching records")).toBeVisible();
    await page.getByRole("button", { name: "Grid view" }).click();
    await expect(page.locator(".file-tile[data-id=c1] .kld-tile-raw")).toHaveText("RAW Decodable");
    await expect(page.locator(".file-tile[data-id=c2] .kld-tile-raw")).toHaveCount(0);
  });

  test('"Read EXIF (2)" for two checked photos reads both in one batch and the dialog counts them', async ({ page }) => {
    const rows = [row(1), row(2), row(3, { name: "notes.txt", kind: "Documents" })];
    const found = (id: unknown) => ({ id, photo: { status: "found", source: "JPEG EXIF", date_taken: "2021-06-01T12:00:00", make: "Maker", model: "One" }, error: null });
    const bridge = await open(page, rows, {}, { extract_photo_batch: (args) => ({ value: (args.ids as string[]).map(found) }) });
    const button = page.getByRole("button", { name: /^Read EXIF \(/ });
    await expect(button).toHaveText("Read EXIF (0)");
    await expect(button).toBeDisabled();
    for (const name of ["file001.jpg", "file002.jpg", "notes.txt"]) await page.getByRole("checkbox", { name: `Select ${name}` }).click();
    await expect(button).toHaveText("Read EXIF (2)");
    await button.click();
    const dialog = page.getByRole("dialog", { name: "Extract photo metadata" });
    await expect(dialog).toContainText("Selected photos (2)");
    await expect(dialog).toContainText("2 photos to read.");
    await dialog.getByRole("button", { name: "Extract EXIF" }).click();
    await expect(dialog).toContainText("2 / 2 examined");
    await expect(dialog).toContainText("2 metadata found · 2 with shooting date · 0 read errors");
    const sent = bridge.calls.filter((c) => c.name === "extract_photo_batch").map((c) => c.args);
    expect(sent).toEqual([{ session: 1, ids: expect.arrayContaining(["c1", "c2"]), force: false, expected: null }]);
    expect((sent[0].ids as string[]).length).toBe(2);
    await dialog.getByRole("button", { name: "Done" }).click();
    await expect(dialog).toHaveCount(0);
  });

  test("a related candidate hidden by the folder and the search is shown in the pane when opened", async ({ page }) => {
    const rows = [
      row(1, { name: "first.jpg", folders: ["Original Structure", "A"], physical_start: "8192", physical_view: "0", physical_contiguous: true }),
      row(2, { name: "second.jpg", folders: ["Original Structure", "B"], physical_start: "8192", physical_view: "0", physical_contiguous: true, size: "1001" }),
    ];
    await open(page, rows, {}, { preview_candidate: { error: "Session unavailable" }, raw_decoder_available: { value: true }, reconstruction_available: { value: false } });
    const tree = page.getByRole("tree", { name: "Recovered folder structure" });
    await tree.getByRole("button", { name: "Expand Original Structure" }).click();
    await tree.getByTitle("Original Structure / A", { exact: true }).click();
    await page.getByRole("searchbox", { name: "Search files" }).fill("first");
    await expect(names(page)).resolves.toEqual(["first.jpg"]);
    await page.locator(".kld-list-body tbody tr[data-id]").first().click();
    await page.getByRole("tab", { name: "Details" }).click();
    const related = page.getByRole("region", { name: "Related recovery candidates" });
    await related.getByRole("button", { name: /second\.jpg/ }).click();
    await expect(page.locator(".kld-preview-name")).toHaveText("second.jpg");
    await expect(page.getByRole("tab", { name: "Preview" })).toHaveAttribute("aria-selected", "true");
    await expect(page.getByRole("searchbox", { name: "Search files" })).toHaveValue("second.jpg");
    await expect(page.locator(".kld-list-body tr.focused .kld-name")).toHaveText("second.jpg");
    await expect(page.getByRole("navigation", { name: "Current folder" }).getByRole("button", { name: "All results" })).toHaveAttribute("aria-current", "page");
  });

  test("while a preview loads the header's session actions wait and no thumbnail is read", async ({ page }) => {
    let answer: (r: { value: unknown }) => void = () => {};
    const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    const bridge = await open(page, [row(1), row(2)], {}, {
      preview_candidate: () => new Promise((resolve) => (answer = resolve)),
      thumbnail_candidate: { value: { kind: "image", mime: "image/png", data: png, truncated: false, note: "" } },
      cancel_thumbnail: { value: null },
    });
    await page.locator(".kld-list-body tbody tr[data-id=c1]").click();
    await expect.poll(() => bridge.calls.some((c) => c.name === "preview_candidate")).toBe(true);
    const save = page.getByRole("button", { name: "Save session", exact: true });
    const deep = page.getByRole("button", { name: "Deep scan" });
    await expect(save).toBeDisabled();
    await expect(deep).toBeDisabled();
    await page.getByRole("button", { name: "Grid view" }).click();
    await expect(page.locator(".file-tile[data-id=c2]")).toBeVisible();
    await page.waitForTimeout(1500);
    expect(bridge.calls.filter((c) => c.name === "thumbnail_candidate")).toEqual([]);
    answer({ value: { kind: "image", mime: "image/png", data: png, truncated: false, note: "" } });
    await expect(save).toBeEnabled();
    await expect(deep).toBeEnabled();
    await expect(page.locator(".file-tile[data-id=c2] img")).toHaveAttribute("src", `data:image/png;base64,${png}`);
  });
});

test("at 1440 × 940 the Name column takes the free width: a 60-character name is its title and at least 30 of its characters are drawn", async ({ page }) => {
  const long = "Holiday_photos_from_the_northern_lakes_summer_trip_2019_A.txt";
  const name = long.slice(0, 56) + ".txt";
  expect(name).toHaveLength(60);
  await open(page, [row(1, { name, kind: "Documents", status: "Structure valid" }), row(2)]);
  await page.setViewportSize({ width: 1440, height: 940 });
  const button = page.locator(".kld-list-body tbody tr[data-id=c1] .kld-name-button");
  await expect(button).toHaveAttribute("title", name);
  const drawn = await page.locator(".kld-list-body tbody tr[data-id=c1] .kld-name").evaluate((span) => {
    const text = span.firstChild as Text;
    const box = span.getBoundingClientRect();
    const canvas = document.createElement("canvas").getContext("2d")!;
    canvas.font = getComputedStyle(span).font;
    const fits = text.length <= 0 || span.scrollWidth <= span.clientWidth;
    const limit = box.right - (fits ? 0 : canvas.measureText("…").width);
    const range = document.createRange();
    let count = 0;
    for (let i = 0; i < text.length; i++) {
      range.setStart(text, i);
      range.setEnd(text, i + 1);
      if (range.getBoundingClientRect().right <= limit + 0.5) count = i + 1;
      else break;
    }
    return { count, width: box.width };
  });
  expect(drawn.count, `${drawn.count} characters in ${drawn.width} px`).toBeGreaterThanOrEqual(30);
  // The other columns keep their texts whole.
  for (const cell of await page.locator(".kld-list-body tbody tr[data-id=c1] td:not(:nth-child(2))").all()) {
    expect(await cell.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
  }
});

// Recorded from `kld-inspect command` (inspect_candidate) on a FAT32 volume
// made by mkfs.fat with one file copied in and deleted by mtools: its extent
// list is complete while its layout is not.
const inspected = {
  expected: null, detected: null, signature: "No recognized signature", validation: "Not verified", header_hex: "68 65 6C 6C 6F 0A", bytes_examined: "6", size: "6",
  zero_ratio: 0, clusters_total: "1", clusters_free: "1", clusters_allocated: "0", clusters_unknown: "0", map_available: true, resident: false, complete: true, checks: [],
  notes: ["Allocation evidence is based on the opened volume map; it is not proof that old bytes were overwritten. Content checks use newly read bytes."],
  integrity: {
    view_base: "0", provenance: "Inferred layout claim", logical_bytes: "6", mapped_bytes: "6", unique_bytes: "6", repeated_bytes: "0", unmapped_bytes: "0", free_bytes: "6",
    allocated_bytes: "0", unknown_bytes: "0", allocation_limited: false, unreadable_bytes: "0", unreadable_scope: "Observed scan/read aggregate only; see separate range evidence",
    layout_complete: false, owner_scan: null, acquisition_coverage: null, request_evidence: { failed_request_bytes: "0", limited: false, details_limited: false, ranges: [] },
    notes: [
      "Allocation describes the opened filesystem map, not a fresh overwrite measurement.",
      "Physical claims are in the selected volume/view, not host disk or container-file offsets.",
      "Free space is not proof of intact data; allocated space is not proof of overwritten bytes.",
      "Layout or original boundary is uncertain; coverage is not proof of a complete original.",
      "Failed request ranges are observed I/O evidence, not diagnosed bad sectors; later successful reads do not erase earlier observations.",
    ],
  },
};

const repeated = { ...inspected, notes: [...inspected.notes, inspected.integrity.notes[3]], integrity: { ...inspected.integrity, notes: [...inspected.integrity.notes, inspected.integrity.notes[3]] } };
const inspections: [string, typeof inspected | (Omit<typeof inspected, "integrity"> & { integrity: null }), string][] = [
  ["a complete list of an uncertain layout", inspected, "Extent map: incomplete or uncertain"],
  ["a complete layout, a reason given twice and by both parts", { ...repeated, integrity: { ...repeated.integrity, layout_complete: true } }, "Extent map: complete"],
  ["an incomplete list of a complete layout", { ...inspected, complete: false, integrity: { ...inspected.integrity, layout_complete: true } }, "Extent map: incomplete or uncertain"],
  ["no integrity evidence", { ...inspected, integrity: null }, "Extent map: complete"],
];
for (const [what, reply, verdict] of inspections) {
  test(`an inspection of ${what} gives one extent-map verdict and names each reason once`, async ({ page }) => {
    await open(page, [row(1, { name: "hello.txt", kind: "Documents" })], {}, {
      inspect_candidate: { value: reply },
      preview_candidate: { error: "Session unavailable" },
      raw_decoder_available: { value: true },
      reconstruction_available: { value: false },
    });
    await page.locator(".kld-list-body tbody tr[data-id=c1]").click();
    await page.getByRole("tab", { name: "Details" }).click();
    await page.getByRole("button", { name: "Validate content · hello.txt" }).click();
    const report = page.locator(".kld-inspection");
    await expect(report).toBeVisible();
    await expect(report.getByText(/^Extent map:/)).toHaveText([verdict]);
    const notes = await report.locator(".kld-details-small").allTextContents();
    expect(notes.length, notes.join(" | ")).toBe(new Set(notes).size);
    for (const n of [...reply.notes, ...(reply.integrity?.notes ?? [])]) expect(notes).toContain(n);
  });
}

test.describe("the list, the related rows, the selection menu and the photo viewer at 1440 × 940", () => {
  const wide = async (page: Page) => page.setViewportSize({ width: 1440, height: 940 });

  test("the Ext column is measured in pixels: every extension is drawn whole", async ({ page }) => {
    const rows = ["voice.wav", "song.mp3", "pic.png", "shot.jpg", "clip.mp4", "scan.jpeg", "w.www"].map((name, i) => row(i + 1, { name }));
    await open(page, rows);
    await wide(page);
    const cells = page.locator(".kld-list-body tbody tr[data-id] td:nth-child(3)");
    await expect(cells).toHaveCount(rows.length);
    expect((await cells.allTextContents()).sort()).toEqual(["jpeg", "jpg", "mp3", "mp4", "png", "wav", "www"]);
    const cut = await cells.evaluateAll((tds) => tds.filter((td) => td.scrollWidth > td.clientWidth).map((td) => td.textContent));
    expect(cut).toEqual([]);
  });

  test("a related candidate shows its kind's icon, and its name and its size are drawn apart", async ({ page }) => {
    const rows = [
      row(1, { name: "carved-000004606464.wav", kind: "Audio", physical_start: "4606464", physical_view: "0", physical_contiguous: true, size: "132400" }),
      row(2, { name: "voice.wav", kind: "Audio", physical_start: "4606464", physical_view: "0", physical_contiguous: true, size: "132400" }),
    ];
    await open(page, rows, {}, { preview_candidate: { error: "Session unavailable" }, raw_decoder_available: { value: true }, reconstruction_available: { value: false } });
    await wide(page);
    await page.locator(".kld-list-body tbody tr[data-id=c2]").click();
    await page.getByRole("tab", { name: "Details" }).click();
    const related = page.getByRole("region", { name: "Related recovery candidates" }).getByRole("button", { name: /carved-000004606464\.wav/ });
    // The row shows its kind's icon, as the list does.
    await expect(related.locator("svg.kind-audio")).toHaveCount(1);
    const name = await related.locator("span").boundingBox();
    const size = await related.locator("small").boundingBox();
    expect(name && size).toBeTruthy();
    // Below the name, or beside it with room between.
    const apart = size!.y >= name!.y + name!.height - 1 || size!.x >= name!.x + name!.width + 4;
    expect(apart, `name ${JSON.stringify(name)} and size ${JSON.stringify(size)}`).toBe(true);
  });

  for (const [what, setup, fade] of [
    ["with motion on", async () => {}, "kld-fade 0.12s"],
    ["with motion off", async (page: Page) => page.addInitScript(() => window.localStorage.setItem("kld-ui-animations", "off")), "none"],
    ["under reduced motion", async (page: Page) => page.emulateMedia({ reducedMotion: "reduce" }), "none"],
  ] as const) {
    test(`the selection menu opens ${fade === "none" ? "without a fade" : "with its 120 ms fade"} ${what}`, async ({ page }) => {
      await setup(page);
      await open(page, [row(1), row(2)]);
      await page.locator(".kld-list-body tbody tr[data-id=c1]").click({ button: "right" });
      const menu = page.getByRole("menu", { name: "Selection actions" });
      await expect(menu).toBeVisible();
      const shown = await menu.evaluate((m) => {
        const s = getComputedStyle(m);
        return s.animationName === "none" ? "none" : `${s.animationName} ${s.animationDuration}`;
      });
      expect(shown).toBe(fade);
    });
  }

  test("the photo viewer opens below the title bar, its buttons readable on its backdrop", async ({ page }) => {
    const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    await open(page, [row(1)], {}, { preview_candidate: { value: { kind: "image", mime: "image/png", data: png, truncated: false, note: "" } } });
    await wide(page);
    await page.locator(".kld-list-body tbody tr[data-id=c1]").click();
    await page.getByRole("button", { name: "Expand preview" }).click();
    const viewer = page.getByRole("dialog", { name: "Expanded photo preview" });
    await expect(viewer).toBeVisible();
    const bar = await page.locator("header.kld-titlebar").boundingBox();
    const toolbar = await viewer.locator(".kld-photo-viewer-toolbar").boundingBox();
    expect(toolbar!.y).toBeGreaterThanOrEqual(bar!.y + bar!.height - 1);
    // What a click on the viewer's own buttons meets is those buttons.
    for (const name of ["Close preview", "Reset view"]) {
      const hit = await viewer.getByRole("button", { name }).evaluate((b) => {
        const r = b.getBoundingClientRect();
        return b.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
      });
      expect(hit, name).toBe(true);
    }
    const contrast = await new AxeBuilder({ page }).include(".kld-photo-viewer").withRules(["color-contrast"]).analyze();
    expect(contrast.violations.flatMap((v) => v.nodes.map((n) => n.target.join(" ")))).toEqual([]);
  });
});

test.describe("on the program's dispatcher", () => {
  test("Validate content keeps the photo metadata the preview read: the same bytes under a new verdict", async ({ page }) => {
    const folder = workFolder(page);
    const image = fatWithDeleted(folder, [cameraJpeg(folder, "PHOTO.JPG", "Keldara", "TestCam")]);
    await servedScan(page, image);
    const photo = page.locator(".kld-list-body tbody tr[data-id]").filter({ hasText: /HOTO\.JPG/ });
    await photo.click();
    // The preview reads the picture and, with it, its EXIF.
    await expect(page.locator(".kld-preview-body img")).toBeVisible();
    await page.getByRole("tab", { name: "Details" }).click();
    const facts = page.locator(".kld-photo-facts");
    const camera = facts.locator(".kld-fact").filter({ has: page.locator("dt", { hasText: /^Camera$/ }) }).locator("dd");
    await expect(camera).toHaveText("Keldara / TestCam");
    const status = photo.locator("td:nth-child(4)");
    const before = await status.textContent();
    await page.getByRole("button", { name: /^Validate content · / }).click();
    await expect(page.locator(".kld-inspection")).toBeVisible();
    // The validation's verdict reaches the row, the metadata stays.
    await expect(status).not.toHaveText(before ?? "");
    await expect(camera).toHaveText("Keldara / TestCam");
  });
});

test.describe("long derivations", () => {
  const total = 300_000;
  const rows = Array.from({ length: total }, (_, i) => row(i));
  // A search with a blank looks at each row's whole text: long work. The
  // size rule is typed in the filter form and applied by Enter.
  const search = "1.jpg orig";
  const found = rows.filter((r) => `${r.name} ${r.path} ${r.kind}  `.toLowerCase().includes(search)).length;
  const changes: [string, number, (page: Page) => Promise<() => Promise<void>>][] = [
    [
      "a search",
      found,
      async (page) => async () => page.getByRole("searchbox", { name: "Search files" }).fill(search),
    ],
    [
      "a filter change",
      rows.filter((r) => `${r.name} ${r.path} ${r.kind}  `.toLowerCase().includes(search) && Number(r.size) >= 0.2 * 1024 * 1024).length,
      async (page) => {
        // With a search in force, a new rule looks at every row's text again.
        await page.getByRole("searchbox", { name: "Search files" }).fill(search);
        await expect(page.locator(".kld-table-footer [aria-live]")).toHaveText(`${found.toLocaleString("en")} matching records`, { timeout: 60_000 });
        await page.getByRole("button", { name: "Filters", exact: true }).click();
        const form = page.getByRole("form", { name: "Filters" });
        await form.getByRole("combobox", { name: "Size · Filters" }).selectOption("≥");
        const size = form.getByRole("textbox", { name: "Size", exact: true });
        await size.fill("0,2");
        await expect(size).toHaveValue("0,2");
        return async () => size.press("Enter");
      },
    ],
  ];
  for (const [what, matching, prepare] of changes) {
    test(`while ${what} runs over 300,000 rows the page answers a click, and then shows the rows that match`, async ({ page }) => {
      test.setTimeout(300_000);
      await open(page, rows);
      const all = `${total.toLocaleString("en")} matching records`;
      await expect(page.locator(".kld-table-footer [aria-live]")).toHaveText(all, { timeout: 240_000 });
      await expect(page.locator(".kld-loading-count")).toHaveCount(0);
      const change = await prepare(page);
      // What the page showed, in order: the list busy, the details opened, the list done.
      await page.evaluate(() => {
        const seen: string[] = [];
        (window as unknown as { __seen: string[] }).__seen = seen;
        const area = document.querySelector('[aria-label="Recovery results selection area"]')!;
        new MutationObserver(() => seen.push(area.getAttribute("aria-busy") === "true" ? "busy" : "done")).observe(area, { attributes: true, attributeFilter: ["aria-busy"] });
        new MutationObserver(() => {
          if (document.querySelector('[role=dialog][aria-label="Session details"]') && !seen.includes("details")) seen.push("details");
        }).observe(document.body, { childList: true, subtree: true });
      });
      // The pointer waits over the button; it is pressed the moment the change is made.
      const details = (await page.getByRole("button", { name: "Session details" }).boundingBox())!;
      await page.mouse.move(details.x + details.width / 2, details.y + details.height / 2);
      await change();
      await page.mouse.down();
      await page.mouse.up();
      await expect(page.getByRole("dialog", { name: "Session details" })).toBeVisible();
      await expect(page.locator(".kld-table-footer [aria-live]")).toHaveText(`${matching.toLocaleString("en")} matching records`, { timeout: 60_000 });
      await expect(page.getByRole("region", { name: "Recovery results selection area" })).toHaveAttribute("aria-busy", "false");
      const seen = await page.evaluate(() => (window as unknown as { __seen: string[] }).__seen);
      expect(seen.slice(0, 3)).toEqual(["busy", "details", "done"]);
    });
  }
});
