import AxeBuilder from "@axe-core/playwright";
import { expect, test, type Page } from "@playwright/test";
import { installBridge, type Fake } from "../server/bridge-shim";
import { mkdtempSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { restingProgram, runClockUntil, timeCommands, windowOps } from "./fixtures";
import { fatWithDeleted, servedScan, workFolder } from "./served";

// tests/fixtures/build-lostparts.sh's wiped.img as the program registers it;
// the search replies are written from the report's documented form (the
// command is not answered by the recorded build), with layout.txt's three
// volumes: FAT32 at sector 2048, NTFS at 98304, exFAT at 184321.
const wiped = { id: "image-1", name: "wiped.img", filesystem: "Disk image", total: "134217728", free: null, kind: "image", image: true, healthRevision: "1" };
const candidate = (over: Record<string, unknown>) => ({
  index: 0, start: "1048576", length: "41943040", readable_length: "41943040", filesystem: "FAT32", relation: "unlisted",
  evidence_score: 95, primary_valid: true, backup_valid: true, engine_verified: true, conflict: false, can_open: true, ...over,
});
const report = (ticket: string, over: Record<string, unknown> = {}) => ({
  ticket, scope_end: "134217728", next_offset: "134217728", read_bytes: "134217728", stop: "complete_scope", diagnostics: [],
  candidates: [
    candidate({}),
    candidate({ index: 1, start: "50331648", filesystem: "NTFS", conflict: true, relation: "overlapping" }),
    candidate({ index: 2, start: "94372352", length: "33554432", readable_length: "33554432", filesystem: "exFAT", can_open: false, engine_verified: false }),
  ],
  ...over,
});
const virtualRow = { id: "virtual-1", name: "wiped.img · FAT32 @ 1 MB", filesystem: "FAT32", total: "41943040", free: null, kind: "image", image: true };

async function openLost(page: Page, over: Fake) {
  const bridge = await installBridge(page, restingProgram({ list_sources: { value: [wiped] }, ...over }), windowOps);
  await page.goto("/");
  await page.getByRole("radio", { name: "Select wiped.img" }).check();
  await page.getByRole("button", { name: "Storage tools" }).click();
  await page.getByRole("button", { name: "Find lost partitions" }).click();
  const dialog = page.getByRole("dialog", { name: "Find lost partitions" });
  await expect(dialog).toBeVisible();
  return { bridge, dialog };
}

const names = (bridge: { calls: { name: string }[] }) => bridge.calls.map((c) => c.name).filter((n) => /partition/.test(n) && !n.endsWith("_available"));

test.describe("lost partitions", () => {
  test("a second search discards the first report; a failed discard sends no search; closing discards once", async ({ page }) => {
    let ticket = 0;
    let discard: { value: unknown } | { error: string } = { value: null };
    const { bridge, dialog } = await openLost(page, {
      find_lost_partitions: () => ({ value: report(String(++ticket)) }),
      discard_partition_report: () => discard,
    });
    await dialog.getByRole("button", { name: "Search", exact: true }).click();
    await expect(dialog.getByText("Requested scope examined")).toBeVisible();
    await expect(dialog.locator("tbody tr")).toHaveCount(3);
    await dialog.getByRole("button", { name: "Search", exact: true }).click();
    await expect(dialog.getByText("Requested scope examined")).toBeVisible();
    discard = { error: "Session unavailable" };
    await dialog.getByRole("button", { name: "Search", exact: true }).click();
    await expect(dialog.getByRole("alert")).toHaveText("Session unavailable");
    await expect(dialog.locator("tbody tr")).toHaveCount(0);
    expect(names(bridge)).toEqual(["find_lost_partitions", "discard_partition_report", "find_lost_partitions", "discard_partition_report"]);
    expect(bridge.calls.filter((c) => c.name === "discard_partition_report").map((c) => c.args)).toEqual([{ ticket: "1" }, { ticket: "2" }]);
    expect(bridge.calls.find((c) => c.name === "find_lost_partitions")?.args).toEqual({ sourceId: "image-1", sector: 512, depth: "aligned", start: "0", end: null });
    // No report is shown now: closing sends nothing more.
    await dialog.getByRole("button", { name: "Close", exact: true }).click();
    await expect(dialog).toHaveCount(0);
    expect(names(bridge)).toHaveLength(4);
  });

  test("closing with a report sends one discard; a failed one keeps the dialog and its report", async ({ page }) => {
    let discard: { value: unknown } | { error: string } = { error: "Session unavailable" };
    const { bridge, dialog } = await openLost(page, { find_lost_partitions: { value: report("5") }, discard_partition_report: () => discard });
    await dialog.getByRole("button", { name: "Search", exact: true }).click();
    await page.keyboard.press("Escape");
    await expect(dialog).toBeVisible();
    await dialog.getByRole("button", { name: "Close dialog" }).click();
    await expect(dialog.getByRole("alert")).toHaveText("Session unavailable");
    await expect(dialog.locator("tbody tr")).toHaveCount(3);
    discard = { value: null };
    await dialog.getByRole("button", { name: "Close", exact: true }).click();
    await expect(dialog).toHaveCount(0);
    expect(bridge.calls.filter((c) => c.name === "discard_partition_report").map((c) => c.args)).toEqual([{ ticket: "5" }, { ticket: "5" }]);
  });

  test("choosing, the conflict acknowledgement, the range warning and selecting a virtual partition", async ({ page }) => {
    const { bridge, dialog } = await openLost(page, {
      find_lost_partitions: { value: report("3", { stop: "read_limit", diagnostics: ["Backup GPT header unreadable"] }) },
      select_lost_partition: { value: virtualRow },
    });
    await dialog.getByRole("button", { name: /^Advanced options/ }).click();
    await dialog.getByLabel("Start byte").fill("0512");
    await expect(dialog.getByText("Enter an aligned byte range within the image.")).toBeVisible();
    await expect(dialog.getByRole("button", { name: "Search", exact: true })).toBeDisabled();
    await dialog.getByLabel("Start byte").fill("0");
    await dialog.getByRole("button", { name: "Search", exact: true }).click();
    await expect(dialog.getByText("Read limit reached")).toBeVisible();
    await expect(dialog.getByText("Search is incomplete. Missing candidates do not prove that no partition exists.")).toBeVisible();
    await expect(dialog.getByText("Diagnostics (1)")).toBeVisible();
    const select = dialog.getByRole("button", { name: "Select virtual partition" });
    await expect(dialog.getByRole("radio", { name: "exFAT 94372352" })).toBeDisabled();
    await dialog.locator("tbody tr").nth(2).click();
    await expect(dialog.getByRole("radio", { name: "exFAT 94372352" })).not.toBeChecked();
    await dialog.getByRole("radio", { name: "NTFS 50331648" }).check();
    await expect(select).toBeDisabled();
    const ack = dialog.getByRole("checkbox", { name: "I understand this candidate may overlap or be an embedded image." });
    await ack.check();
    await expect(select).toBeEnabled();
    await dialog.locator("tbody tr").first().click();
    await expect(ack).toHaveCount(0);
    await expect(dialog.getByText("Primary boot verified")).toBeVisible();
    await dialog.getByRole("checkbox", { name: /Include live files/ }).uncheck();
    await select.click();
    await expect(dialog).toHaveCount(0);
    expect(bridge.calls.find((c) => c.name === "select_lost_partition")?.args).toEqual({ ticket: "3", index: 0, acknowledgeConflict: false, includeLive: false });
    await expect(page.getByRole("radio", { name: `Select ${virtualRow.name}` })).toBeChecked();
    await expect(page.getByRole("button", { name: "Images" })).toHaveAttribute("aria-pressed", "true");
    expect(bridge.calls.some((c) => c.name === "discard_partition_report")).toBe(false);
  });

  test("the lists are chosen from with the mouse inside the dialog; closing gives the focus back to the menu's button", async ({ page }) => {
    const { bridge, dialog } = await openLost(page, { find_lost_partitions: { value: report("6") }, discard_partition_report: { value: null } });
    await dialog.getByRole("button", { name: /^Advanced options/ }).click();
    for (const [name, option] of [["Search depth", "Every logical sector"], ["Logical sector", "4096 B"]]) {
      await dialog.getByRole("combobox", { name }).click();
      await page.getByRole("listbox", { name }).getByRole("option", { name: option }).click();
      await expect(page.getByRole("listbox", { name })).toHaveCount(0);
      await expect(dialog.getByRole("combobox", { name })).toHaveText(option);
    }
    await expect(dialog).toBeVisible();
    await dialog.getByRole("button", { name: "Search", exact: true }).click();
    await expect(dialog.getByText("Requested scope examined")).toBeVisible();
    expect(bridge.calls.find((c) => c.name === "find_lost_partitions")?.args).toEqual({ sourceId: "image-1", sector: 4096, depth: "thorough", start: "0", end: null });
    await dialog.getByRole("button", { name: "Close", exact: true }).click();
    await expect(dialog).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Storage tools" })).toBeFocused();
  });

  test("searching: every control but Stop is disabled; Stop sends cancel_scan; the cancelled report arrives", async ({ page }) => {
    let answer: (r: { value: unknown }) => void = () => {};
    const { bridge, dialog } = await openLost(page, {
      find_lost_partitions: () => new Promise((resolve) => (answer = resolve)),
      cancel_scan: { value: null },
    });
    await dialog.getByRole("button", { name: "Search", exact: true }).click();
    await expect(dialog.getByRole("button", { name: "Search", exact: true })).toBeDisabled();
    await expect(dialog.getByRole("button", { name: "Close", exact: true })).toBeDisabled();
    await expect(dialog.getByRole("button", { name: "Close dialog" })).toBeDisabled();
    await dialog.getByRole("button", { name: "Stop", exact: true }).click();
    await expect.poll(() => bridge.calls.filter((c) => c.name === "cancel_scan").length).toBe(1);
    answer({ value: report("8", { stop: "cancelled", next_offset: "65536" }) });
    await expect(dialog.getByText("Cancelled", { exact: true })).toBeVisible();
    await expect(dialog.getByText("Search is incomplete. Missing candidates do not prove that no partition exists.")).toBeVisible();
    await expect(dialog.getByRole("button", { name: "Stop", exact: true })).toHaveCount(0);
    await expect(dialog.getByRole("button", { name: "Search", exact: true })).toBeEnabled();
  });

  test("a cancelled report selects nothing; the Tab order runs through every control; axe is clean", async ({ page }) => {
    const { dialog } = await openLost(page, { find_lost_partitions: { value: report("4", { stop: "cancelled" }) } });
    await dialog.getByRole("button", { name: "Search", exact: true }).click();
    await dialog.getByRole("radio", { name: "FAT32 1048576" }).check();
    await expect(dialog.getByRole("button", { name: "Select virtual partition" })).toBeDisabled();
    await dialog.getByRole("button", { name: /^Advanced options/ }).click();
    await dialog.getByRole("button", { name: "Close dialog" }).focus();
    const order: string[] = [];
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press("Tab");
      order.push(await page.evaluate(() => {
        const el = document.activeElement as HTMLElement;
        return el.getAttribute("aria-label") ?? (el.closest("label")?.textContent ?? el.textContent ?? "").trim();
      }));
    }
    // The whole round: the disabled "Select virtual partition" is skipped and
    // the focus stays inside the dialog, back at its close button.
    expect(order.slice(0, 11)).toEqual([
      expect.stringMatching(/^Advanced options/),
      "Logical sector",
      "Search depth",
      "Start byte",
      "End byte (exclusive)",
      "Search",
      "FAT32 1048576",
      expect.stringMatching(/^Include live files/),
      "Close",
      "Close dialog",
      expect.stringMatching(/^Advanced options/),
    ]);
    const result = await new AxeBuilder({ page }).include(".kld-dialog").analyze();
    expect(result.violations.map((v) => v.id)).toEqual([]);
  });
});

// The imaging replies follow what `kld-inspect command` answered for
// check_acquisition_destination, start_acquisition and acquisition_status on
// build-fat.sh's fat16.img; the later states are written from the status's
// documented form.
const fat16 = { id: "image-2", name: "fat16.img", filesystem: "Disk image", total: "16777216", free: null, kind: "image", image: true, healthRevision: "1" };
const progress = (over: Record<string, string> = {}) => ({
  attempts: "0", bad: "0", checkpoints: "0", elapsed_ms: "0", pending: "0", phase: "", read_bytes: "0", read_errors: "0", rescued: "0", total: "0", untried: "0", ...over,
});
const status = (state: string, stop: string | null, p: Record<string, string> = {}) => ({
  ticket: "1", path: "/mnt/second/disk.kld.img", state, stop, error: "", progress: progress(p),
});

async function openImaging(page: Page, over: Fake, pick: string | null = "/mnt/second/") {
  await page.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
  const bridge = await installBridge(page, restingProgram({ list_sources: { value: [fat16] }, ...over }), { ...windowOps, "dialog.open": { value: pick } });
  await page.goto("/");
  // Time stands still from here; the test moves it.
  await page.clock.pauseAt(new Date("2026-01-01T00:01:00Z"));
  await page.getByRole("radio", { name: "Select fat16.img" }).check();
  await page.getByRole("button", { name: "Storage tools" }).click();
  await page.getByRole("button", { name: "Create disk image" }).click();
  const dialog = page.getByRole("dialog", { name: "Create disk image" });
  await expect(dialog).toBeVisible();
  return { bridge, dialog };
}

const count = (bridge: { calls: { name: string }[] }, name: string) => bridge.calls.filter((c) => c.name === name).length;

test.describe("disk imaging", () => {
  test("typing runs one check 300 ms after the last key; the space rule by one byte; invalid names", async ({ page }) => {
    let free = (16777216n + 314572800n - 1n).toString();
    const { bridge, dialog } = await openImaging(page, { check_acquisition_destination: () => ({ value: { free, map: "x" } }) });
    await dialog.getByRole("button", { name: "Browse" }).click();
    await expect(dialog.getByText("Checking destination…")).toBeVisible();
    const field = dialog.getByLabel("Image filename");
    await field.fill("");
    let typed = "";
    for (const ch of "backup") {
      await field.press(ch);
      typed += ch;
      await expect(field).toHaveValue(typed);
      await page.clock.runFor(100);
    }
    expect(count(bridge, "check_acquisition_destination")).toBe(0);
    await page.clock.runFor(300);
    await expect(dialog.getByText("Insufficient space for image and map")).toBeVisible();
    expect(bridge.calls.filter((c) => c.name === "check_acquisition_destination").map((c) => c.args)).toEqual([
      { sourceId: "image-2", path: "/mnt/second/backup.kld.img", resume: false },
    ]);
    await expect(dialog.getByRole("checkbox", { name: "I confirm the source and new separate-disk destination." })).toBeDisabled();
    await field.blur();
    await expect(field).toHaveValue("backup.kld.img");
    free = (16777216n + 314572800n).toString();
    await field.fill("backup2");
    await expect(field).toHaveValue("backup2");
    await page.clock.runFor(300);
    await expect(dialog.getByText(/^Available space: /)).toBeVisible();
    await expect(dialog.getByText("Insufficient space for image and map")).toHaveCount(0);
    await dialog.getByRole("checkbox", { name: "I confirm the source and new separate-disk destination." }).check();
    await expect(dialog.getByRole("button", { name: "Create image" })).toBeEnabled();
    await field.fill("a/b");
    await expect(dialog.getByText("Invalid image filename")).toBeVisible();
    await expect(dialog.getByRole("button", { name: "Create image" })).toBeDisabled();
    await page.clock.runFor(1000);
    expect(count(bridge, "check_acquisition_destination")).toBe(2);
    // Escape closes the dialog while no job runs.
    await page.keyboard.press("Escape");
    await expect(dialog).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Storage tools" })).toBeFocused();
  });

  test("checking: Stop sends cancel_scan; a failed check offers Retry, which checks at once", async ({ page }) => {
    let answer: (r: { value: unknown } | { error: string }) => void = () => {};
    let checks = 0;
    const { bridge, dialog } = await openImaging(page, {
      check_acquisition_destination: () => (++checks === 1 ? new Promise((resolve) => (answer = resolve)) : { value: { free: "999999999999", map: "x" } }),
      cancel_scan: { value: null },
    });
    await dialog.getByRole("button", { name: "Browse" }).click();
    await expect(dialog.getByText("Checking destination…")).toBeVisible();
    await page.clock.runFor(300);
    await expect.poll(() => checks).toBe(1);
    await expect(dialog.getByRole("button", { name: "Close", exact: true })).toHaveCount(0);
    await expect(dialog.getByRole("button", { name: "Close dialog" })).toBeDisabled();
    await dialog.getByRole("button", { name: "Stop", exact: true }).click();
    await expect.poll(() => count(bridge, "cancel_scan")).toBe(1);
    answer({ error: "Cancelled" });
    await expect(dialog.getByRole("alert")).toHaveText("Cancelled");
    await expect(dialog.getByText("Checking destination…")).toHaveCount(0);
    await expect(dialog.getByRole("button", { name: "Create image" })).toBeDisabled();
    await dialog.getByRole("button", { name: "Retry" }).click();
    await expect(dialog.getByText(/^Available space: /)).toBeVisible();
    await expect(dialog.getByRole("alert")).toHaveCount(0);
    expect(checks).toBe(2);
    await expect(dialog.getByRole("button", { name: "Close", exact: true })).toBeEnabled();
  });

  test("a job polled every 500 ms, 1000 ms after a failure; pause and stop; the final text and Open created image; no check of its own image after the end", async ({ page }) => {
    const statuses: Record<string, unknown>[] = [
      status("verifying", null),
      status("running", null, { total: "16777216", rescued: "4194304", pending: "0", untried: "12582912", read_bytes: "4194304", elapsed_ms: "2000", phase: "copy" }),
    ];
    let failNext = false;
    let current = statuses[0];
    const { bridge, dialog } = await openImaging(page, {
      check_acquisition_destination: { value: { free: "999999999999", map: "x" } },
      start_acquisition: { value: "1" },
      acquisition_status: () => {
        if (failNext) {
          failNext = false;
          return { error: "Acquisition job changed" };
        }
        return { value: current };
      },
      control_acquisition: (args) => {
        if (args.action === "pause") current = status("paused", null, { total: "16777216", rescued: "4194304", untried: "12582912" });
        if (args.action === "stop") current = status("stopping", null, { total: "16777216", rescued: "4194304", untried: "12582912" });
        return { value: args.action === "pause" ? "paused" : "stopping" };
      },
      open_acquisition_image: { value: { id: "acquisition-1", name: "disk.kld.img", filesystem: "Disk image", total: "16777216", free: null, kind: "image", image: true } },
    });
    await dialog.getByRole("button", { name: "Browse" }).click();
    await expect(dialog.getByText("Checking destination…")).toBeVisible();
    await page.clock.runFor(300);
    await dialog.getByRole("checkbox", { name: /I confirm/ }).check();
    await dialog.getByRole("button", { name: "Create image" }).click();
    await expect(dialog.getByText("Verifying source and destination")).toBeVisible();
    await expect(dialog.getByRole("button", { name: "Close dialog" })).toBeDisabled();
    expect(bridge.calls.find((c) => c.name === "start_acquisition")?.args).toEqual({ sourceId: "image-2", path: "/mnt/second/disk.kld.img", resume: false, retry: false });
    const polls = () => count(bridge, "acquisition_status");
    expect(polls()).toBe(1);
    current = statuses[1];
    await page.clock.runFor(499);
    expect(polls()).toBe(1);
    await page.clock.runFor(1);
    await expect(dialog.getByText("Copying good regions")).toBeVisible();
    // While the job runs, Escape does nothing.
    await page.keyboard.press("Escape");
    await expect(dialog).toBeVisible();
    await expect(dialog.getByText("25.0%")).toBeVisible();
    await expect(dialog.getByText(/Average read rate: 2 MB\/s/)).toBeVisible();
    failNext = true;
    await page.clock.runFor(500);
    await expect(dialog.getByRole("alert")).toHaveText("Acquisition job changed");
    const afterFailure = polls();
    await page.clock.runFor(999);
    expect(polls()).toBe(afterFailure);
    await page.clock.runFor(1);
    await expect.poll(polls).toBe(afterFailure + 1);
    await dialog.getByRole("button", { name: "Pause" }).click();
    await expect(dialog.getByRole("heading", { name: "Paused" }).or(dialog.getByText("Paused", { exact: true }))).toBeVisible();
    await dialog.getByRole("button", { name: "Stop" }).click();
    await expect(dialog.getByRole("button", { name: "Stop" })).toBeDisabled();
    const checksBefore = count(bridge, "check_acquisition_destination");
    current = status("finished", "cancelled", { total: "16777216", rescued: "4194304", untried: "12582912" });
    await page.clock.runFor(500);
    await expect(dialog.getByText("Acquisition stopped")).toBeVisible();
    await expect(dialog.getByText("The image is incomplete. Retain both files; missing regions are not rescued data.")).toBeVisible();
    await expect(dialog.getByText("Checking destination…")).toHaveCount(0);
    const settled = polls();
    await page.clock.runFor(2000);
    expect(polls()).toBe(settled);
    // The job's own image is not checked again.
    expect(count(bridge, "check_acquisition_destination")).toBe(checksBefore);
    await dialog.getByRole("button", { name: "Open created image" }).click();
    await expect(dialog).toHaveCount(0);
    expect(bridge.calls.find((c) => c.name === "open_acquisition_image")?.args).toEqual({ path: "/mnt/second/disk.kld.img" });
    await expect(page.getByRole("radio", { name: "Select disk.kld.img" })).toBeChecked();
  });

  test("a job stopped with nothing rescued offers no Open created image; the Tab order; axe is clean", async ({ page }) => {
    const { dialog } = await openImaging(page, {
      check_acquisition_destination: { value: { free: "999999999999", map: "x" } },
      start_acquisition: { value: "1" },
      acquisition_status: { value: status("finished", "cancelled", { total: "16777216" }) },
    });
    await dialog.getByRole("button", { name: "Browse" }).click();
    await expect(dialog.getByText("Checking destination…")).toBeVisible();
    await page.clock.runFor(300);
    await dialog.getByRole("checkbox", { name: /I confirm/ }).check();
    await dialog.getByRole("button", { name: "Create image" }).click();
    await expect(dialog.getByText("Acquisition stopped")).toBeVisible();
    await expect(dialog.getByRole("button", { name: "Open created image" })).toHaveCount(0);
    await dialog.getByRole("button", { name: "Close dialog" }).focus();
    const order: string[] = [];
    for (let i = 0; i < 11; i++) {
      await page.keyboard.press("Tab");
      order.push(await page.evaluate(() => {
        const el = document.activeElement as HTMLElement;
        return (el.getAttribute("aria-label") ?? el.textContent ?? "").trim() || (el.closest("label")?.textContent ?? "").trim();
      }));
    }
    // The whole round: the disabled "Create image" is skipped, and so is the
    // confirmation (the job's own image is not checked again, so nothing
    // is ready to start); the focus stays inside the dialog, back at its
    // close button.
    expect(order).toEqual([
      "New image",
      "Resume existing image",
      expect.stringMatching(/Choose location|Output folder/),
      "Browse",
      expect.stringMatching(/Image filename/),
      expect.stringMatching(/^Technical details/),
      expect.stringMatching(/^Advanced options/),
      "Close",
      "Close dialog",
      "New image",
      "Resume existing image",
    ]);
    await page.clock.resume();
    const result = await new AxeBuilder({ page }).include(".kld-dialog").analyze();
    expect(result.violations.map((v) => v.id)).toEqual([]);
    await dialog.getByRole("button", { name: "Close", exact: true }).click();
    await expect(dialog).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Storage tools" })).toBeFocused();
    // Opened from the keyboard, closed by its close button: the same.
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Create disk image" }).focus();
    await page.keyboard.press("Enter");
    await expect(dialog).toBeVisible();
    await dialog.getByRole("button", { name: "Close dialog" }).click();
    await expect(dialog).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Storage tools" })).toBeFocused();
    // And by Escape.
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Create disk image" }).focus();
    await page.keyboard.press("Enter");
    await expect(dialog).toBeVisible();
    await page.keyboard.press("Escape");
    await expect(dialog).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Storage tools" })).toBeFocused();
  });
});

// Recorded from `kld-inspect command list_saved_sessions` over three files
// made with `touch -d` (alpha.kldscan dated before 1970); a current session's
// row is added as the program marks one.
const folder = "/tmp/h2/xdg4/keldara/sessions";
const savedRows = [
  { path: `${folder}/scan-volume-d-4-5-6.kldscan`, name: "scan-volume-d-4-5-6.kldscan", bytes: 4096, modified: 1775037600, current: false },
  { path: `${folder}/scan-volume-c-1-2-3.kldscan`, name: "scan-volume-c-1-2-3.kldscan", bytes: 2048, modified: 1772359200, current: false },
  { path: `${folder}/alpha.kldscan`, name: "alpha.kldscan", bytes: 100, modified: 0, current: false },
  { path: `${folder}/now.kldscan`, name: "now.kldscan", bytes: 50, modified: 1772000000, current: true },
];
const settingsReply = { folder, default_folder: folder, autosave: true, session_file: null, last_saved: null, warning: "" };

async function openSessions(page: Page, over: Fake) {
  const bridge = await installBridge(page, restingProgram({ cache_settings: { value: settingsReply }, list_saved_sessions: { value: savedRows }, ...over }), windowOps);
  await page.goto("/");
  await page.getByRole("button", { name: "Sessions", exact: true }).click();
  await expect(page.getByRole("region", { name: "Sessions" })).toBeVisible();
  return bridge;
}

// Colours are read once the entrance motions have ended (a spinner turns for ever).
const settled = (page: Page) =>
  page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity));

const sessionNames = (page: Page) => page.locator(".kld-sessions-table tbody tr .kld-clip");

test.describe("saved sessions", () => {
  test("sortable headers expose their state and sort by Enter; the current row has no Open and cannot be chosen", async ({ page }) => {
    await openSessions(page, {});
    await expect(sessionNames(page)).toHaveText(["scan-volume-d-4-5-6.kldscan", "scan-volume-c-1-2-3.kldscan", "now.kldscan", "alpha.kldscan"]);
    await expect(page.getByRole("columnheader", { name: "Modified" })).toHaveAttribute("aria-sort", "descending");
    await expect(page.getByRole("row").nth(4)).toContainText("Unknown date");
    await page.getByRole("columnheader", { name: "Session", exact: true }).getByRole("button").focus();
    await page.keyboard.press("Enter");
    await expect(page.getByRole("columnheader", { name: "Session", exact: true })).toHaveAttribute("aria-sort", "ascending");
    await expect(page.getByRole("columnheader", { name: "Modified" })).toHaveAttribute("aria-sort", "none");
    await expect(sessionNames(page)).toHaveText(["alpha.kldscan", "scan-volume-c-1-2-3.kldscan", "scan-volume-d-4-5-6.kldscan", "now.kldscan"]);
    await page.getByRole("searchbox", { name: "Search sessions" }).fill("c:");
    await expect(sessionNames(page)).toHaveText(["scan-volume-c-1-2-3.kldscan"]);
    await page.getByRole("button", { name: "Clear search" }).click();
    await expect(page.getByRole("button", { name: "Open now.kldscan" })).toHaveCount(0);
    await expect(page.getByRole("checkbox", { name: "Select now.kldscan" })).toBeDisabled();
    await expect(page.getByRole("button", { name: "Delete now.kldscan" })).toBeDisabled();
    await page.getByRole("checkbox", { name: "Select all visible sessions" }).check();
    await expect(page.getByRole("button", { name: "Delete selected (3)" })).toBeVisible();
    await expect(page.getByText("4 / 4 Saved sessions")).toBeVisible();
  });

  test("three deletions with the second failing; the confirmation focuses Cancel; only listed non-current paths are sent", async ({ page }) => {
    let list = savedRows;
    const bridge = await openSessions(page, {
      list_saved_sessions: () => ({ value: list }),
      delete_saved_session: (args) => {
        if (args.path === savedRows[1].path) return { error: "Permission denied" };
        list = list.filter((r) => r.path !== args.path);
        return { value: null };
      },
    });
    await page.getByRole("checkbox", { name: "Select all visible sessions" }).check();
    await page.getByRole("button", { name: "Delete selected (3)" }).click();
    const dialog = page.getByRole("dialog", { name: "Delete 3 sessions" });
    await expect(dialog.getByRole("button", { name: "Cancel" })).toBeFocused();
    await expect(dialog).toContainText("Total size");
    await dialog.getByRole("button", { name: "Delete 3 sessions" }).click();
    const left = page.getByRole("dialog", { name: "Delete session" });
    await expect(left.getByRole("alert")).toHaveText("Permission denied");
    await expect(left.locator("li")).toHaveCount(1);
    await expect(left).not.toContainText("Total size");
    await expect(sessionNames(page)).toHaveText(["scan-volume-c-1-2-3.kldscan", "now.kldscan"]);
    expect(bridge.calls.filter((c) => c.name === "delete_saved_session").map((c) => c.args.path)).toEqual([savedRows[0].path, savedRows[1].path, savedRows[2].path]);
    await left.getByRole("button", { name: "Cancel" }).click();
    await expect(left).toHaveCount(0);
  });

  test("cancel before the reply: Stopping… until it, then deferred to the Sessions page; the overlay is a busy dialog", async ({ page }) => {
    let answer: (r: { value: unknown }) => void = () => {};
    const opened = { ...(await import("./fixtures")).scanState({ session: 4, state: "completed", found: 2, available: 2, cached: true, source: wiped }) };
    await openSessions(page, {
      open_session: () => new Promise((resolve) => (answer = resolve)),
      list_candidates: { value: [] },
      list_candidate_updates: { value: [0, []] },
      cancel_scan: { value: null },
    });
    await page.getByRole("button", { name: "Open alpha.kldscan" }).click();
    const overlay = page.getByRole("dialog", { name: "Open session" });
    await expect(overlay).toHaveAttribute("aria-busy", "true");
    await expect(overlay).toContainText("alpha.kldscan");
    await overlay.getByRole("button", { name: "Cancel" }).click();
    await expect(overlay.getByRole("button", { name: "Stopping…" })).toBeDisabled();
    answer({ value: opened });
    await expect(overlay).toHaveCount(0);
    await expect(page.getByRole("region", { name: "Sessions" })).toBeVisible();
    await expect(page.getByRole("button", { name: "Results" })).toBeEnabled();
  });

  test("cancel after the reply: the overlay's counts, deferred at once without cancel_scan, resumed on Results", async ({ page }) => {
    const { scanState } = await import("./fixtures");
    const opened = scanState({ session: 4, state: "completed", found: 2, available: 2, cached: true, source: wiped });
    const rows = ["a.jpg", "b.jpg"].map((name, i) => ({
      id: String(i + 1), name, path: `Volume / ${name}`, kind: "Pictures", size: "100", status: "Good", deletion: "Deleted", recoverable: true, folders: [], directory: false,
    }));
    let isOpen = false;
    let release: () => void = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    // A page asked before Cancel is answered once Cancel is pressed (and
    // dropped); the pages asked after the return to Results wait for release().
    let cancelled = false;
    let answerEarly: () => void = () => {};
    const early = new Promise<void>((resolve) => (answerEarly = resolve));
    const bridge = await openSessions(page, {
      open_session: () => ((isOpen = true), { value: opened }),
      get_scan_state: () => ({ value: isOpen ? opened : scanState() }),
      list_candidates: async (args) => (await (cancelled ? held : early), { value: Number(args.start) === 0 ? rows : [] }),
      list_candidate_updates: { value: [0, []] },
      cancel_scan: { value: null },
    });
    await page.getByRole("button", { name: "Open alpha.kldscan" }).click();
    const overlay = page.getByRole("dialog", { name: "Open session" });
    await expect(overlay).toContainText("0 / 2");
    await expect(overlay.getByRole("progressbar")).toHaveAttribute("max", "2");
    await expect(overlay.getByRole("progressbar")).toHaveAttribute("value", "0");
    await overlay.getByRole("button", { name: "Cancel" }).click();
    cancelled = true;
    answerEarly();
    await expect(overlay).toHaveCount(0);
    await expect(page.getByRole("region", { name: "Sessions" })).toBeVisible();
    expect(bridge.calls.some((c) => c.name === "cancel_scan")).toBe(false);
    await page.getByRole("button", { name: "Results", exact: true }).click();
    await expect(overlay).toBeVisible();
    release();
    await expect(overlay).toHaveCount(0);
    await expect(page.getByRole("region", { name: "Results", exact: true })).toBeVisible();
    await expect(page.getByRole("region", { name: "Results", exact: true })).toContainText("a.jpg");
    expect(bridge.calls.some((c) => c.name === "cancel_scan")).toBe(false);
  });

  test("Open session: the picked file is opened and the Results page shows its rows", async ({ page }) => {
    const { scanState } = await import("./fixtures");
    const opened = scanState({ session: 4, state: "completed", found: 2, available: 2, cached: true, source: wiped });
    const rows = ["kept.jpg", "other.jpg"].map((name, i) => ({
      id: String(i + 1), name, path: `Volume / ${name}`, kind: "Photos", size: "100", status: "Possible", deletion: "Deleted", recoverable: true, folders: [], directory: false,
    }));
    const picked = `${folder}/picked.kldscan`;
    let isOpen = false;
    const bridge = await installBridge(
      page,
      restingProgram({
        cache_settings: { value: settingsReply },
        list_saved_sessions: { value: savedRows },
        open_session: () => ((isOpen = true), { value: opened }),
        get_scan_state: () => ({ value: isOpen ? opened : scanState() }),
        list_candidates: (args) => ({ value: Number(args.start) === 0 ? rows : [] }),
        list_candidate_updates: { value: [0, []] },
      }),
      { ...windowOps, "dialog.open": { value: picked } },
    );
    await page.goto("/");
    await page.getByRole("button", { name: "Sessions", exact: true }).click();
    await page.getByRole("button", { name: "Open session" }).click();
    await expect.poll(() => bridge.calls.filter((c) => c.name === "open_session").map((c) => c.args)).toEqual([{ path: picked }]);
    const picker = bridge.calls.find((c) => c.name === "dialog.open")!.args;
    expect(picker).toMatchObject({ directory: false, multiple: false, defaultPath: folder, filters: [{ name: "Keldara scan cache", extensions: ["kldscan"] }] });
    const results = page.getByRole("region", { name: "Results", exact: true });
    await expect(results).toBeVisible();
    await expect(results.locator(".kld-list-body .kld-name")).toHaveText(["kept.jpg", "other.jpg"]);
  });

  test("the Sessions page and the Settings dialog are axe clean", async ({ page }) => {
    await openSessions(page, {});
    await expect(sessionNames(page)).toHaveCount(4);
    await settled(page);
    const pageResult = await new AxeBuilder({ page }).include("section[aria-label='Sessions']").analyze();
    expect(pageResult.violations.map((v) => v.id)).toEqual([]);
    await page.getByRole("button", { name: "Cache storage" }).click();
    await expect(page.getByRole("dialog", { name: "Settings" })).toBeVisible();
    await settled(page);
    const dialogResult = await new AxeBuilder({ page }).include(".kld-dialog").analyze();
    expect(dialogResult.violations.map((v) => v.id)).toEqual([]);
    // Its drop-down answers the mouse inside the dialog.
    const settings = page.getByRole("dialog", { name: "Settings" });
    await settings.getByRole("combobox", { name: "Thumbnail size" }).click();
    await page.getByRole("listbox", { name: "Thumbnail size" }).getByRole("option", { name: "Large" }).click();
    await expect(settings.getByRole("combobox", { name: "Thumbnail size" })).toHaveText("Large");
    await expect(settings).toBeVisible();
  });

  test("a folder change while a list request runs: the late reply is ignored; 16 pending answers end in the settings error", async ({ page }) => {
    await page.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
    await timeCommands(page);
    let release: (r: { value: unknown }) => void = () => {};
    let lists = 0;
    let pending = 0;
    const bridge = await openSessions(page, {
      list_saved_sessions: () => (++lists === 1 ? new Promise((resolve) => (release = resolve)) : { value: [] }),
      set_cache_settings: (args) => {
        if (args.autosave === false) {
          pending++;
          return { error: "Stop or finish pending operations before changing cache storage" };
        }
        return { value: { ...settingsReply, folder: "/mnt/second/sessions" } };
      },
    });
    await page.clock.pauseAt(new Date("2026-01-01T00:01:00Z"));
    await expect(page.getByText("Reading saved session list…")).toBeVisible();
    await page.getByRole("button", { name: "Cache storage" }).click();
    const settings = page.getByRole("dialog", { name: "Settings" });
    await settings.getByRole("button", { name: "Use default folder" }).click();
    await expect(settings.getByText("/mnt/second/sessions")).toBeVisible();
    release({ value: savedRows });
    await settings.getByRole("button", { name: "Done" }).click();
    await expect(page.getByText("No saved sessions")).toBeVisible();
    await expect(sessionNames(page)).toHaveCount(0);
    await page.getByRole("button", { name: "Cache storage" }).click();
    await settings.getByRole("switch", { name: "Auto-save scan sessions" }).click({ force: true });
    // Each refusal is tried again 250 ms after the page has read it.
    for (let i = 1; i < 16; i++) {
      await expect.poll(() => pending).toBe(i);
      await runClockUntil(page, () => pending > i, { after: "set_cache_settings", within: 250 }, `the try after refusal ${i}`);
    }
    await expect.poll(() => pending).toBe(16);
    await expect(settings.getByRole("alert")).toHaveText("Stop or finish pending operations before changing cache storage");
    await page.clock.runFor(1000);
    expect(pending).toBe(16);
    await expect(settings.getByRole("switch", { name: "Auto-save scan sessions" })).toBeChecked();
    expect(bridge.unmatched).toEqual([]);
  });
});

test("a three-choice drop-down opens downwards with room below and upwards near the window's bottom", async ({ page }) => {
  await page.setViewportSize({ width: 1280, height: 900 });
  await openSessions(page, {});
  await page.getByRole("button", { name: "Cache storage" }).click();
  const settings = page.getByRole("dialog", { name: "Settings" });
  await expect(settings).toBeVisible();
  await settled(page);
  const trigger = settings.getByRole("combobox", { name: "Thumbnail size" });
  const list = page.getByRole("listbox", { name: "Thumbnail size" });
  const needed = 3 * 32 + 12;
  const seen = new Set<string>();
  for (const height of [900, 700, 560, 480, 420, 380]) {
    await page.setViewportSize({ width: 1280, height });
    await expect.poll(() => page.evaluate(() => window.innerHeight)).toBe(height);
    await settled(page);
    await trigger.scrollIntoViewIfNeeded();
    const at = (await trigger.boundingBox())!;
    const below = height - 8 - (at.y + at.height) - 5;
    const above = at.y - 13;
    const up = below < needed && above > below;
    const room = Math.min(needed, up ? above : below);
    await trigger.focus();
    await page.keyboard.press("Enter");
    if (room < 24) {
      await expect(trigger).toHaveAttribute("aria-expanded", "false");
      seen.add("closed");
      continue;
    }
    await expect(list).toBeVisible();
    const box = (await list.boundingBox())!;
    expect(box.height, `window ${height}`).toBeCloseTo(room, 0);
    if (up) expect(box.y + box.height, `window ${height}`).toBeCloseTo(at.y - 5, 0);
    else expect(box.y, `window ${height}`).toBeCloseTo(at.y + at.height + 5, 0);
    expect(box.y).toBeGreaterThanOrEqual(0);
    expect(box.y + box.height).toBeLessThanOrEqual(height);
    await expect(list.getByRole("option")).toHaveCount(3);
    seen.add(up ? "up" : "down");
    await page.keyboard.press("Escape");
    await expect(list).toHaveCount(0);
    await expect(settings).toBeVisible();
  }
  expect(seen).toContain("down");
  expect(seen).toContain("up");
});

test.describe("settings on the program's dispatcher", () => {
  // The default cache folder, where the settings file lives, is on the
  // scanned image's disk; the chosen cache folder is on a disk of its own.
  for (const [what, rows] of [["a session with rows", 1], ["a session without rows", 0]] as const) {
    test(`choosing a cache folder on another disk during ${what}: the warning names the settings file, not a folder the user did not choose`, async ({ page }) => {
      const folder = workFolder(page);
      const other = mkdtempSync(join(folder, "other-"));
      const text = join(folder, "NOTES.TXT");
      writeFileSync(text, "notes\n".repeat(400));
      const image = fatWithDeleted(folder, rows > 0 ? [text] : []);
      await servedScan(page, image, [other], { KLD_INSPECT_TOPOLOGY: `${other}=4242` });
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "Settings" });
      await dialog.getByRole("button", { name: "Browse" }).click();
      await expect(dialog.locator(".kld-settings-group .kld-clip").first()).toHaveText(other);
      await expect(dialog.locator(".kld-warning-line")).toHaveText("Settings applied for this run only; could not persist safely: Settings file is on the source disk");
    });
  }
});
