import AxeBuilder from "@axe-core/playwright";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test, type Page } from "@playwright/test";
import { installBridge, installServeBridge, servedAnswer, type Fake } from "../server/bridge-shim";
import { probeNames, restingProgram, scanState, windowOps } from "./fixtures";
import { recorded } from "./scanReplies";

const volume = (id: string, name: string) => ({ id, name, filesystem: "ext4", total: "1000", free: "250", kind: "fixed", image: false, healthRevision: "1" });
const disk = (id: string, name: string, over: Record<string, unknown> = {}) => ({ id, name, filesystem: "Physical disk", total: "2048", free: null, kind: "disk", image: false, healthRevision: "1", ...over });

function withPicker(path: string | null, log: unknown[] = []): Fake {
  return {
    ...windowOps,
    "dialog.open": (args) => {
      log.push(args);
      return { value: path };
    },
  };
}

async function open(page: Page, over: Fake = {}, ops: Fake = windowOps) {
  const bridge = await installBridge(page, restingProgram(over), ops);
  await page.goto("/");
  await expect(page.getByRole("heading", { name: "Storage sources" })).toBeVisible();
  return bridge;
}

const row = (page: Page, name: string) => page.locator("tbody tr").filter({ has: page.getByRole("radio", { name: `Select ${name}` }) });

test.describe("source table", () => {
  test("a hidden selection is cleared and not restored; a moved row stays selected after refresh", async ({ page }) => {
    let list = [volume("volume-a", "Data (/data)"), disk("physical-0", "Disk 0")];
    await open(page, { list_sources: () => ({ value: list }) });
    await page.getByRole("radio", { name: "Select Data (/data)" }).check();
    await page.getByRole("group", { name: "Source type" }).getByRole("button", { name: "Disks" }).click();
    await expect(page.getByRole("button", { name: "Disks" })).toHaveAttribute("aria-pressed", "true");
    await expect(page.getByText("Choose a source")).toBeVisible();
    await page.getByRole("button", { name: "All sources" }).click();
    await expect(page.getByRole("radio", { name: "Select Data (/data)" })).not.toBeChecked();

    await page.getByRole("radio", { name: "Select Disk 0" }).check();
    list = [volume("volume-b", "Other (/o)"), volume("volume-a", "Data (/data)"), disk("physical-0", "Disk 0")];
    await page.getByRole("button", { name: "Refresh sources" }).click();
    await expect(page.getByRole("radio", { name: "Select Other (/o)" })).toBeVisible();
    await expect(page.getByRole("radio", { name: "Select Disk 0" })).toBeChecked();
    await expect(page.locator("tbody tr").last()).toHaveClass(/is-selected/);
    await expect(page.getByText("3 detected")).toBeVisible();
  });

  test("Access restricted: warning cells, the Linux note, capacity and used by the rules", async ({ page }) => {
    await open(page, { list_sources: { value: recorded.listSources } });
    const restricted = row(page, "Physical Disk vda");
    await page.getByRole("radio", { name: "Select Physical Disk vda" }).check();
    await expect(page.getByText("Linux could not open this device. Check the device connection and access policy.")).toBeVisible();
    const cells = restricted.locator("td");
    await expect(cells.nth(3)).toHaveText("Access restricted");
    await expect(cells.nth(3)).toHaveClass(/kld-warn/);
    await expect(cells.nth(6)).toHaveText("System & Access restricted");
    await expect(cells.nth(6)).toHaveClass(/kld-warn/);
    await expect(cells.nth(9)).toHaveText("—");
    await expect(cells.nth(11)).toHaveText("—");
    // An ordinary disk reads "—" for its file system, with the text as the hover text.
    const loop = row(page, "Physical Disk loop0").locator("td");
    await expect(loop.nth(3)).toHaveText("—");
    await expect(loop.nth(3)).toHaveAttribute("title", "Physical disk");
    await expect(loop.nth(6)).not.toHaveClass(/kld-warn/);
    await expect(loop.nth(9)).toHaveText("1 MB");
    await expect(loop.nth(9)).toHaveCSS("text-align", "right");
    // The volume: 179570827264 free of 270553174016 is 34 % used.
    const vol = row(page, "Local Disk (/)").locator("td");
    await expect(vol.nth(11)).toHaveText("34%");
    await expect(vol.nth(11).locator(".kld-used")).toHaveAttribute("title", "34% used");
    await page.getByRole("radio", { name: "Select Local Disk (/)" }).check();
    await expect(page.getByText("Linux could not open this device.", { exact: false })).toHaveCount(0);
  });

  test("names with controls, bidi marks or 4,096 characters are drawn as text in automatic direction", async ({ page }) => {
    const long = "n".repeat(4096);
    const odd = "\u202Eevil<b>x</b>\u0007";
    await open(page, { list_sources: { value: [volume("volume-a", long), volume("volume-b", odd)] } });
    const name = row(page, odd).locator(".kld-source-cell .kld-clip");
    await expect(name).toHaveAttribute("dir", "auto");
    await expect(page.locator("tbody b")).toHaveCount(0);
    const longName = row(page, long).locator(".kld-source-cell .kld-clip");
    await expect(longName).toHaveCSS("text-overflow", "ellipsis");
    expect(await longName.getAttribute("title")).toContain(long);
  });

  test("the scan-source radios move by arrows; every control is reachable by Tab with visible focus; axe is clean", async ({ page }) => {
    await open(page, { list_sources: { value: recorded.listSources } });
    await page.getByRole("radio", { name: "Select Local Disk (/)" }).check();
    await page.keyboard.press("ArrowDown");
    await expect(page.getByRole("radio", { name: "Select Physical Disk loop0" })).toBeChecked();
    await expect(page.getByRole("radio", { name: "Select Physical Disk loop0" })).toBeFocused();
    const reached = new Set<string>();
    await page.getByRole("button", { name: "Refresh sources" }).focus();
    for (let i = 0; i < 40; i++) {
      const label = await page.evaluate(() => {
        const el = document.activeElement as HTMLElement | null;
        if (!el) return "";
        const outline = getComputedStyle(el).outlineStyle;
        const within = el.closest(".kld-card") ? getComputedStyle(el.closest(".kld-card")!).outlineStyle : "none";
        return `${el.getAttribute("aria-label") ?? el.textContent?.trim()}|${outline !== "none" || within !== "none"}`;
      });
      reached.add(label);
      await page.keyboard.press("Tab");
    }
    for (const name of ["Refresh sources", "Storage tools", "Open image", "All sources", "Quick Scan", "Deep Scan", "Scan options", "Start Quick Scan"]) {
      expect([...reached].some((r) => r.startsWith(name) && r.endsWith("|true")), name).toBe(true);
    }
    const result = await new AxeBuilder({ page }).analyze();
    expect(result.violations.map((v) => v.id)).toEqual([]);
  });
});

test.describe("storage tools", () => {
  test("the menu opens by Enter, closes on Escape with focus back; entries follow the selection", async ({ page }) => {
    await open(page);
    const button = page.getByRole("button", { name: "Storage tools" });
    await button.focus();
    await page.keyboard.press("Enter");
    await expect(page.getByText("Select a source to use these tools.")).toBeVisible();
    await expect(page.getByRole("group", { name: "Inspect source" })).toBeVisible();
    await expect(page.getByRole("group", { name: "Disk imaging" })).toBeVisible();
    for (const name of ["Storage health", "EXT metadata review", "Find lost partitions", "Create disk image"]) await expect(page.getByRole("button", { name })).toBeDisabled();
    await page.keyboard.press("Escape");
    await expect(page.getByRole("group", { name: "Inspect source" })).toHaveCount(0);
    await expect(button).toBeFocused();

    await page.getByRole("radio", { name: "Select card.img" }).check();
    await button.click();
    for (const name of ["Storage health", "EXT metadata review", "Find lost partitions", "Create disk image"]) await expect(page.getByRole("button", { name })).toBeEnabled();
    await page.keyboard.press("Tab");
    await expect(page.getByRole("button", { name: "Storage health" })).toBeFocused();
    await page.keyboard.press("Escape");
    await expect(page.getByRole("group", { name: "Inspect source" })).toHaveCount(0);
    await expect(button).toBeFocused();
    await button.click();
    await page.getByRole("radio", { name: "Select Disk 0" }).click();
    await expect(page.getByRole("group", { name: "Inspect source" })).toHaveCount(0);
    await button.click();
    await expect(page.getByRole("button", { name: "EXT metadata review" })).toBeDisabled();
    await expect(page.getByRole("button", { name: "Create disk image" })).toBeEnabled();
  });

  test("with every probe false: two picker filters and only Storage health", async ({ page }) => {
    const asked: unknown[] = [];
    const off: Fake = {};
    for (const p of probeNames) off[p] = { value: false };
    await open(page, { ...off, open_disk_image: { value: recorded.openFat } }, withPicker("/tmp/h2/fx/fat/fat16.img", asked));
    await page.getByRole("button", { name: "Storage tools" }).click();
    await expect(page.locator(".kld-tools-entry")).toHaveText(["Storage health"]);
    await expect(page.getByRole("group", { name: "Disk imaging" })).toHaveCount(0);
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Open image" }).click();
    await expect(page.getByRole("radio", { name: "Select fat16.img" })).toBeChecked();
    expect(asked).toEqual([
      {
        directory: false,
        multiple: false,
        filters: [
          { name: "Supported disk images", extensions: ["img", "raw", "dd", "bin"] },
          { name: "Raw disk image", extensions: ["img", "raw", "dd", "bin"] },
        ],
      },
    ]);
  });
});

test.describe("opening images", () => {
  test("a re-registered id moves to the end under Images and is selected; E01 and refusals", async ({ page }) => {
    let reply: { value: unknown } | { error: string } = { value: recorded.openFat };
    const bridge = await open(page, { open_disk_image: () => reply }, withPicker("/tmp/h2/fx/fat/fat16.img"));
    await page.getByRole("button", { name: "Open image" }).click();
    await expect(page.getByRole("button", { name: "Images" })).toHaveAttribute("aria-pressed", "true");
    // The program numbered it image-1, the id card.img had: that row leaves.
    await expect(page.locator("tbody tr .kld-source-cell")).toHaveText(["fat16.img"]);
    reply = { value: recorded.openE01 };
    await page.getByRole("button", { name: "Open image" }).click();
    await expect(page.getByRole("radio", { name: "Select ftk.E01" })).toBeChecked();
    await expect(row(page, "ftk.E01").locator("td").nth(3)).toHaveText("E01");
    reply = { value: recorded.openFat };
    await page.getByRole("button", { name: "Open image" }).click();
    await expect(page.locator("tbody tr .kld-source-cell")).toHaveText(["ftk.E01", "fat16.img"]);
    await expect(page.getByRole("radio", { name: "Select fat16.img" })).toBeChecked();
    reply = { error: recorded.openTxt };
    await page.getByRole("button", { name: "Open image" }).click();
    await expect(page.locator(".kld-message-text")).toHaveText(recorded.openTxt);
    expect(bridge.calls.filter((c) => c.name === "open_disk_image").map((c) => c.args)).toEqual(Array(4).fill({ path: "/tmp/h2/fx/fat/fat16.img" }));
    // A registered row that fails its decoder registers nothing.
    reply = { value: { kind: "registered", source: { id: "image-9", name: "x.img", image: true } } };
    await page.getByRole("button", { name: "Open image" }).click();
    await expect(page.locator(".kld-message-text")).toHaveText("Invalid disk image response");
    await expect(page.locator("tbody tr")).toHaveCount(2);
  });

  test("split_required with the Split RAW flag off ends with Invalid disk image response", async ({ page }) => {
    await open(page, { split_input_available: { value: false }, open_disk_image: { value: recorded.openSplit } }, withPicker(recorded.openSplit.path));
    await page.getByRole("button", { name: "Open image" }).click();
    await expect(page.locator(".kld-message-text")).toHaveText("Invalid disk image response");
    await expect(page.getByRole("dialog", { name: "Open Split RAW image" })).toHaveCount(0);
  });

  test("the Split RAW dialog: field rules, a refusal kept with the values, the registered set", async ({ page }) => {
    let answer: { value: unknown } | { error: string } = { error: recorded.splitWrongCount };
    const bridge = await open(page, { open_disk_image: { value: recorded.openSplit }, open_split_image: () => answer }, withPicker(recorded.openSplit.path));
    await page.getByRole("button", { name: "Open image" }).click();
    const dialog = page.getByRole("dialog", { name: "Open Split RAW image" });
    const count = dialog.getByLabel("Expected segment count");
    const size = dialog.getByLabel("Expected total size in bytes (optional)");
    const verify = dialog.getByRole("button", { name: "Verify and open" });
    await expect(count).toBeFocused();
    for (const [c, s, on] of [["1", "", false], ["2x", "", false], ["03", "1000", false], ["03", "0", false], ["03", "18446744073709551616", false], ["03", "", true], ["3", "0003211264", true]] as const) {
      await count.fill(c);
      await size.fill(s);
      if (on) await expect(verify, `${c} ${s}`).toBeEnabled();
      else await expect(verify, `${c} ${s}`).toBeDisabled();
    }
    await expect(dialog.getByRole("alert")).toHaveCount(0);
    await count.fill("");
    await count.pressSequentially("1000");
    await expect(count).toHaveValue("100");
    await count.fill("3");
    await size.press("Enter");
    await expect(dialog.getByRole("alert")).toHaveText(recorded.splitWrongCount);
    await expect(count).toHaveValue("3");
    answer = { value: recorded.splitRow };
    await count.fill("4");
    await size.fill("");
    await verify.click();
    await expect(dialog).toHaveCount(0);
    await expect(row(page, "disk.raw.001").locator("td").nth(3)).toHaveText("Split RAW (4 segments)");
    expect(bridge.calls.filter((c) => c.name === "open_split_image").map((c) => c.args)).toEqual([
      { path: recorded.openSplit.path, count: 3, expectedSize: "3211264" },
      { path: recorded.openSplit.path, count: 4, expectedSize: null },
    ]);
  });

  test("Escape while the Split RAW dialog verifies sends one cancel_scan and shows Stopping until the open ends", async ({ page }) => {
    let finish: (r: { error: string }) => void = () => {};
    const bridge = await open(
      page,
      {
        open_disk_image: { value: recorded.openSplit },
        open_split_image: () => new Promise((resolve) => (finish = resolve)),
        cancel_scan: { value: null },
      },
      withPicker(recorded.openSplit.path),
    );
    await page.getByRole("button", { name: "Open image" }).click();
    const dialog = page.getByRole("dialog", { name: "Open Split RAW image" });
    await dialog.getByLabel("Expected segment count").fill("4");
    await dialog.getByRole("button", { name: "Verify and open" }).click();
    await expect(dialog.getByText("Verifying source")).toBeVisible();
    await expect(dialog.getByRole("button", { name: "Close dialog" })).toBeDisabled();
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await expect(dialog.getByText("Stopping")).toBeVisible();
    await expect(dialog.getByRole("button", { name: "Stop" })).toBeDisabled();
    await page.mouse.click(5, 700);
    await expect(dialog).toBeVisible();
    expect(bridge.calls.filter((c) => c.name === "cancel_scan")).toHaveLength(1);
    finish({ error: "Source verification cancelled" });
    await expect(dialog.getByRole("alert")).toHaveText("Source verification cancelled");
    await expect(dialog.getByRole("button", { name: "Cancel" })).toBeEnabled();
    await page.keyboard.press("Escape");
    await expect(dialog).toHaveCount(0);
  });
});

test.describe("scan set-up and start", () => {
  test("Start Quick Scan sends the new-scan arguments and shows the Results page; replace only when found > 0", async ({ page }) => {
    let state = scanState();
    const bridge = await open(page, {
      get_scan_state: () => ({ value: state }),
      start_scan: () => {
        state = scanState({ session: 1, state: "completed", found: 11, available: 11, source: recorded.openFat.source });
        return { value: 1 };
      },
      list_candidates: { value: [] },
      list_candidate_updates: { value: [0, []] },
    });
    await page.getByRole("radio", { name: "Select card.img" }).check();
    await page.getByRole("button", { name: "Start Quick Scan" }).click();
    await expect(page.getByRole("region", { name: "Results" })).toBeVisible();
    expect(bridge.calls.find((c) => c.name === "start_scan")?.args).toEqual({
      sourceId: "image-1", mode: "quick", formats: [], profile: "balanced", continueSession: null, resumeCoverage: false, usnJournal: false,
    });
    await page.getByRole("button", { name: "Scan", exact: true }).click();
    // The results page is kept for the session, but only the Scan page is drawn.
    await expect(page.getByRole("heading", { name: "Storage sources" })).toBeVisible();
    await expect(page.locator(".kld-results")).toHaveCount(1);
    await expect(page.locator(".kld-results")).toBeHidden();
    await page.getByRole("button", { name: "Deep Scan" }).click();
    await page.getByRole("button", { name: "Start Deep Scan" }).click();
    const replace = page.getByRole("dialog", { name: "Start a new scan" });
    await expect(replace).toContainText("The current session contains 11 candidates. Starting a new scan will replace its results and selections.");
    await expect(replace).toContainText("card.img · Deep · Smart");
    await replace.getByRole("button", { name: "Cancel" }).click();
    expect(bridge.calls.filter((c) => c.name === "start_scan")).toHaveLength(1);
  });

  test("deep formats in selection order; no format disables the start; the journal card by source", async ({ page }) => {
    const sources = [
      { ...recorded.openFat.source },
      { id: "virtual-1", name: "Partition 1", filesystem: "FAT16", total: "1000", free: null, kind: "image", image: true },
      { id: "acquisition-1", name: "backup.kld.img", filesystem: "Disk image", total: "1000", free: null, kind: "image", image: true },
    ];
    const bridge = await open(page, { list_sources: { value: sources }, start_scan: { error: "Unknown scan mode" } });
    await page.getByRole("radio", { name: "Select fat16.img" }).check();
    await page.getByRole("button", { name: /^Scan options/ }).click();
    const journal = page.getByRole("checkbox", { name: /Find old names and paths/ });
    await journal.check();
    await expect(page.getByRole("button", { name: /^Scan options/ })).toContainText("Find quickly · Name history");
    for (const name of ["Partition 1", "backup.kld.img"]) {
      await page.getByRole("radio", { name: `Select ${name}` }).check();
      await expect(journal).toHaveCount(0);
    }
    await page.getByRole("radio", { name: "Select fat16.img" }).check();
    await expect(journal).not.toBeChecked();

    await page.getByRole("button", { name: /^Deep Scan/ }).click();
    await expect(page.getByRole("button", { name: /^Deep Scan/ })).toHaveAttribute("aria-pressed", "true");
    await expect(page.getByRole("button", { name: /^Quick Scan/ })).toHaveAttribute("aria-pressed", "false");
    await page.getByRole("button", { name: /^File types to search/ }).click();
    const archives = page.getByRole("group", { name: "Archives & databases" });
    await page.getByRole("button", { name: "All", exact: true }).click();
    for (const group of ["Photos", "Documents", "Audio & video", "Archives & databases"]) {
      await page.locator("fieldset", { has: page.getByRole("group", { name: group }) }).getByRole("button", { name: "Clear group" }).click();
    }
    await expect(page.getByText("Select at least one supported signature family.")).toBeVisible();
    await expect(page.getByRole("button", { name: "Start Deep Scan" })).toBeDisabled();
    await archives.getByRole("checkbox", { name: "SQLite" }).check();
    await page.locator("fieldset", { has: archives }).getByRole("button", { name: "Select group" }).click();
    await page.getByRole("group", { name: "Photos" }).getByRole("checkbox", { name: "JPEG" }).check();
    await page.getByRole("button", { name: "Start Deep Scan" }).click();
    await expect(page.locator(".kld-message-text")).toHaveText("Unknown scan mode");
    expect(bridge.calls.find((c) => c.name === "start_scan")?.args).toEqual({
      sourceId: "image-1", mode: "smart", formats: ["sqlite", "rar", "7z", "gzip", "tar", "cab", "jpeg"], profile: "balanced", continueSession: null, resumeCoverage: false, usnJournal: false,
    });
  });
});

test.describe("the program's own list", () => {
  test("on the --serve child: this machine's disk and volume rows show the values list_sources answers", async ({ page }) => {
    const inspect = process.env.KLD_INSPECT;
    expect(inspect, "KLD_INSPECT names the kld-inspect driver").toBeTruthy();
    const dataDir = mkdtempSync(join(tmpdir(), "kld-scan-"));
    try {
      const bridge = await installServeBridge(page, inspect!, dataDir, windowOps);
      await page.goto("/");
      await expect(page.getByRole("heading", { name: "Storage sources" })).toBeVisible();
      // The oracle: the program's own answer to the page's call, as it came from the driver.
      const sources = await servedAnswer(bridge, "list_sources");
      expect(sources.ok).toBe(true);
      const listed = sources.reply as Record<string, unknown>[];
      const rows = listed.filter((r) => !r.image);
      expect(rows.length).toBeGreaterThan(0);
      await expect(page.getByText(`${listed.length} detected`)).toBeVisible();
      for (const r of rows) {
        const cells = row(page, String(r.name)).locator("td");
        const status = r.status as string[];
        await expect(cells.nth(2)).toHaveText(String(r.id).startsWith("physical-") ? "Disk" : "Volume");
        await expect(cells.nth(6)).toHaveText(status.length ? status.join(" & ") : r.filesystem === "Access restricted" ? "Access restricted" : "—");
        await expect(cells.nth(8)).toHaveText(typeof r.busType === "string" && r.busType ? r.busType : "—");
        await expect(cells.nth(9)).toHaveText(BigInt(String(r.total)) > 0n ? /\d/ : /^—$/);
        await expect(cells.nth(10)).toHaveText(r.free === null ? "—" : /\d/);
      }
    } finally {
      rmSync(dataDir, { recursive: true, force: true });
    }
  });
});
