import AxeBuilder from "@axe-core/playwright";
import { expect, test, type Locator, type Page } from "@playwright/test";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { installBridge, type Fake } from "../server/bridge-shim";
import { restingProgram, runClockUntil, scanState, timeCommands, windowOps } from "./fixtures";
import recorded from "./healthReplies.json" with { type: "json" };
import documents from "../unit/extReplies.json" with { type: "json" };

// The scripted NVMe disk of kld-inspect (loop0) as its list_sources listed it,
// with the contexts and reads its health run answered (healthReplies.json).
type Json = Record<string, unknown>;
const replies = recorded as Record<string, { context: Json; read: Json }>;
const loop = {
  id: "physical-7340032", name: "Physical Disk loop0", filesystem: "Physical disk", total: "1048576", free: null, kind: "disk", image: false,
  partitionType: "RAW", partitionStyle: null, status: ["Online"], mediaType: null, busType: "File Backed Virtual",
  deviceInfo: { model: null, serialNumber: null, firmware: null, logicalSectorSize: 512, physicalSectorSize: 512, rotationRpm: null, writeCacheEnabled: true, driveLetters: [], pcieCurrent: null, pcieMax: null, windowsHealth: null },
  healthRevision: "1",
};
const context = replies.healthy.context;

/** A read answered with `read`, its request id taken from the call. */
const answering = (read: Json) => (args: Json) => ({ value: { ...read, request: args.request } });

async function openHealth(page: Page, over: Fake, rows: Json[] = [loop]) {
  await page.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
  await timeCommands(page);
  const bridge = await installBridge(page, restingProgram({ list_sources: { value: rows }, storage_health_context: { value: context }, ...over }), windowOps);
  await page.goto("/");
  // Time stands still from here; the test moves it.
  await page.clock.pauseAt(new Date("2026-01-01T00:01:00Z"));
  await page.getByRole("radio", { name: `Select ${String(rows[0].name)}` }).check();
  await page.getByRole("button", { name: "Storage tools" }).click();
  await page.getByRole("button", { name: "Storage health" }).click();
  const dialog = page.getByRole("dialog", { name: "Storage health" });
  await expect(dialog).toBeVisible();
  return { bridge, dialog };
}

const names = (bridge: { calls: { name: string }[] }) => bridge.calls.map((c) => c.name).filter((n) => /health/.test(n));

// Reports of a SATA disk judged by the system, built from the report form.
const sataWindows = (over: Json = {}) => ({
  status: "Healthy", predicted_failure: false, ata: null, thresholds: [],
  counters: { temperature: 35, temperature_max: 70, wear: 2, power_on_hours: "100", start_stop_cycles: "5", read_errors: "0", read_uncorrected: "0", write_errors: "0", write_uncorrected: "0" },
  ...over,
});
const sataReport = (over: Json) => ({
  schema: 1, disk_number: 7340032, bus: "Sata", method: "OsFailurePrediction", availability: "Observed", assessment: "NoWarningReported",
  warnings: [], limitations: ["DriverReportedOnly", "VendorSpecificAttributesNotDecoded"], nvme: null, ata: null, windows: null,
  predicted_failure: false, os_error: null, completed_queries: 5, ...over,
});
const withReport = (report: Json, caution: string) => ({ ...replies.healthy.read, report, caution });
const hddAta = { revision: 16, attributes: [5, 9, 197, 198].map((id) => ({ id, flags: 50, current: 100, worst: 100, raw: id === 197 ? "1" : id === 9 ? "1234" : "0" })) };

test.describe("storage health", () => {
  const cases: [string, Json, Json, string, string | null, string[]][] = [
    ["critical warning 0x21", loop, replies.critical21.read, "Caution", "97%", ["Available spare below threshold", "Unrecognized critical warning bits"]],
    ["percentage used 255", loop, replies.used255.read, "Caution", "0%", ["Estimated endurance consumed"]],
    ["a healthy NVMe log", loop, replies.healthy.read, "Good", "97%", []],
    ["historical media errors", loop, replies.mediaErrors.read, "Caution", "97%", ["Historical media integrity errors reported"]],
    ["a system prediction of failure", loop, withReport(sataReport({ predicted_failure: true, warnings: ["FailurePredicted"], assessment: "WarningReported" }), "MinimizeReadsConsiderImaging"), "Bad", null, ["Failure predicted by Linux driver."]],
    ["an HDD with one pending sector", { ...loop, mediaType: "HDD" }, withReport(sataReport({ ata: hddAta, limitations: ["DriverReportedOnly", "AtaAttributeMeaningsVendorSpecific", "AtaThresholdsUnavailable"], windows: sataWindows() }), "HealthEvidenceIncomplete"), "Caution", null, []],
    ["a Micron SSD", { ...loop, mediaType: "SSD", deviceInfo: { ...loop.deviceInfo, model: "CT500MX500SSD1" } }, withReport(sataReport({ ata: { revision: 16, attributes: [{ id: 202, flags: 0, current: 95, worst: 95, raw: "5" }] }, limitations: ["DriverReportedOnly", "AtaAttributeMeaningsVendorSpecific", "AtaThresholdsUnavailable"] }), "HealthEvidenceIncomplete"), "Good", "95%", []],
  ];
  for (const [name, row, read, grade, endurance, warnings] of cases) {
    test(`the verdict of ${name}`, async ({ page }) => {
      const { dialog } = await openHealth(page, { read_storage_health: answering(read) }, [row]);
      await expect(dialog.getByText("Not read")).toBeVisible();
      await dialog.getByRole("button", { name: "Read SMART" }).click();
      const card = dialog.locator(".kld-health-card").first();
      await expect(card).toHaveAttribute("data-grade", grade);
      // The grade is text, and so are its reasons.
      await expect(card.locator(".kld-health-grade")).toHaveText(endurance === null ? grade : `${grade} ${endurance}`);
      await expect(dialog.locator(".kld-health-bar")).toHaveCount(endurance === null ? 0 : 1);
      if (endurance !== null) await expect(dialog.locator(".kld-health-bar > span")).toHaveAttribute("style", `width: ${endurance};`);
      await expect(dialog.locator(".kld-health-warnings li")).toHaveText(warnings);
      const advised = (read.caution as string) === "MinimizeReadsConsiderImaging" || grade === "Bad";
      await expect(dialog.getByText("Limit repeated reads. Consider imaging to another physical disk.")).toHaveCount(advised ? 1 : 0);
      await expect(dialog.getByRole("button", { name: "Refresh SMART" })).toBeEnabled();
    });
  }

  test("a disk's mount points are named as mount points, joined by two spaces", async ({ page }) => {
    const mounted = { ...loop, deviceInfo: { ...loop.deviceInfo, driveLetters: ["/", "/srv/data"] } };
    const { dialog } = await openHealth(page, {}, [mounted]);
    const fact = dialog.locator(".kld-fact").filter({ has: page.locator("dt", { hasText: /^Mount points$/ }) });
    await expect(fact).toHaveCount(1);
    expect(await fact.locator("dd").evaluate((el) => el.textContent)).toBe("/  /srv/data");
    await expect(dialog.getByText("Drive letters")).toHaveCount(0);
  });

  test("a report that claims more than its values is refused whole", async ({ page }) => {
    const forged = { ...replies.critical21.read, report: { ...(replies.critical21.read.report as Json), availability: "Observed" } };
    const { dialog } = await openHealth(page, { read_storage_health: answering(forged) });
    await dialog.getByRole("button", { name: "Read SMART" }).click();
    await expect(dialog.getByRole("alert")).toHaveText("Invalid storage health evidence");
    await expect(dialog.locator(".kld-health-card").first()).toHaveAttribute("data-grade", "Unknown");
    await expect(dialog.getByText("Not read")).toBeVisible();
    await expect(dialog.locator(".kld-health-table")).toHaveCount(0);
  });

  test("scan evidence of age 299,999 expires 1 ms on; the report after 300,000 ms, also when the page was hidden", async ({ page }) => {
    const seen = { ...context, risk: { status: "Observed", risk: "NoReadErrorsObserved", observed_at_ms: "1767225600000", age_ms: 299999, read_requests: "40", read_errors: "0", unreadable_bytes: "0" } };
    const { dialog } = await openHealth(page, { storage_health_context: { value: seen }, read_storage_health: answering({ ...replies.healthy.read, context: { ...seen, risk: { ...seen.risk, age_ms: 0 } }, caution: "NoSafetyGuarantee" }) });
    const section = dialog.getByRole("region", { name: "Scan read evidence" });
    await expect(section.getByText("No read errors observed")).toBeVisible();
    await page.clock.runFor(2);
    await expect(section.getByText("Expired")).toBeVisible();
    await dialog.getByRole("button", { name: "Read SMART" }).click();
    await expect(dialog.locator(".kld-health-card").first()).toHaveAttribute("data-grade", "Good");
    await expect(section.getByText("No read errors observed")).toBeVisible();
    await page.clock.runFor(299_990);
    await expect(dialog.locator(".kld-health-card").first()).toHaveAttribute("data-grade", "Good");
    await page.clock.runFor(20);
    await expect(dialog.locator(".kld-health-card").first()).toHaveAttribute("data-grade", "Unknown");
    await expect(dialog.getByText("Expired")).toHaveCount(2);
    await expect(dialog.getByRole("button", { name: "Refresh SMART" })).toBeEnabled();
    // Hidden meanwhile: time moves without the timer, the return shows it.
    await dialog.getByRole("button", { name: "Refresh SMART" }).click();
    await expect(dialog.locator(".kld-health-card").first()).toHaveAttribute("data-grade", "Good");
    await page.clock.pauseAt(new Date(Date.parse("2026-01-01T00:00:00Z") + 3_660_000));
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await expect(dialog.locator(".kld-health-card").first()).toHaveAttribute("data-grade", "Unknown");
  });

  test("Stop sends one cancel; a new session during a read stops it and closes the dialog once the read has ended", async ({ page }) => {
    let release: () => void = () => {};
    let session = 0;
    const { bridge, dialog } = await openHealth(page, {
      get_scan_state: () => ({ value: scanState({ session }) }),
      read_storage_health: (args) => new Promise((done) => (release = () => done({ value: { ...replies.healthy.read, request: args.request } }))),
      cancel_storage_health: { value: true },
    });
    await dialog.getByRole("button", { name: "Read SMART" }).click();
    await dialog.getByRole("button", { name: "Stop" }).click();
    await expect(dialog.getByRole("button", { name: "Stopping…" })).toBeDisabled();
    await expect(dialog.getByText("Waiting for device query to stop…")).toBeVisible();
    await page.keyboard.press("Escape");
    await expect(dialog).toBeVisible();
    release();
    await expect(dialog.getByRole("alert")).toHaveText("Storage health request cancelled");
    await expect(dialog.getByText("Not read")).toBeVisible();
    expect(bridge.calls.filter((c) => c.name === "cancel_storage_health")).toHaveLength(1);

    await dialog.getByRole("button", { name: "Read SMART" }).click();
    await expect(dialog.getByRole("button", { name: "Stop" })).toBeVisible();
    session = 1;
    await runClockUntil(page, () => dialog.getByText("Waiting for device query to stop…").isVisible(), { after: "get_scan_state", within: 500 }, "the poll that sees the new session");
    await expect.poll(() => bridge.calls.filter((c) => c.name === "cancel_storage_health").length).toBe(2);
    release();
    await expect(dialog).toHaveCount(0);
    expect(names(bridge)).toEqual(["storage_health_context", "read_storage_health", "cancel_storage_health", "read_storage_health", "cancel_storage_health"]);
  });

  test("focus moves in, cycles among the enabled buttons and goes back; axe is clean", async ({ page }) => {
    const { dialog } = await openHealth(page, { read_storage_health: answering(replies.critical21.read) });
    expect(await page.evaluate(() => !!document.activeElement?.closest(".storage-health-modal"))).toBe(true);
    await dialog.getByRole("button", { name: "Read SMART" }).click();
    await expect(dialog.locator(".kld-health-table")).toHaveCount(1);
    // The checker runs on the page's own timers.
    await page.clock.resume();
    const results = await new AxeBuilder({ page }).include(".storage-health-modal").analyze();
    expect(results.violations).toEqual([]);
    const focused = () => page.evaluate(() => (document.activeElement as HTMLElement | null)?.textContent ?? "");
    const seen = new Set<string>();
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press("Tab");
      expect(await page.evaluate(() => !!document.activeElement?.closest(".storage-health-modal"))).toBe(true);
      seen.add(await focused());
    }
    expect([...seen]).toEqual(expect.arrayContaining(["Refresh SMART", "Close"]));
    await page.keyboard.press("Escape");
    await expect(dialog).toHaveCount(0);
  });

  test("each way of closing gives the focus back to the tools menu's button", async ({ page }) => {
    const { dialog } = await openHealth(page, {});
    const tools = page.getByRole("button", { name: "Storage tools" });
    const closings: [string, () => Promise<void>][] = [
      ["the footer's Close", () => dialog.getByRole("button", { name: "Close", exact: true }).last().click()],
      ["the title's close", () => dialog.getByRole("button", { name: "Close", exact: true }).first().click()],
      ["Escape", () => page.keyboard.press("Escape")],
    ];
    for (const [how, closeIt] of closings) {
      if (!(await dialog.isVisible())) {
        await tools.click();
        await page.getByRole("button", { name: "Storage health" }).click();
        await expect(dialog).toBeVisible();
      }
      await closeIt();
      await expect(dialog, how).toHaveCount(0);
      await expect(tools, how).toBeFocused();
    }
  });
});


// The documents the program answered for the fixtures' plain.img, disk.img
// at partition 1 and hist-deleted.img (extReplies.json).
const docs = documents as unknown as Record<string, Json>;
const image = { id: "image-1", name: "plain.img", filesystem: "Disk image", total: "8388608", free: null, kind: "image", image: true, healthRevision: "1" };
const reviewOf = (doc: Json) => (args: Json) => ({ value: { ...doc, review_id: args.request } });

async function openExt(page: Page, over: Fake, ops: Fake = {}) {
  await page.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
  const bridge = await installBridge(page, restingProgram({ list_sources: { value: [image] }, discard_ext_evidence: { value: true }, cancel_ext_evidence: { value: true }, ...over }), { ...windowOps, ...ops });
  await page.goto("/");
  await page.getByRole("radio", { name: "Select plain.img" }).check();
  await page.getByRole("button", { name: "Storage tools" }).click();
  await page.getByRole("button", { name: "EXT metadata review" }).click();
  const dialog = page.getByRole("dialog", { name: "EXT metadata review" });
  await expect(dialog).toBeVisible();
  await expect(dialog.getByRole("button", { name: "Close dialog" })).toBeFocused();
  return { bridge, dialog };
}
const extCalls = (bridge: { calls: { name: string; args: Json }[] }) => bridge.calls.filter((c) => /ext_evidence$/.test(c.name) && !c.name.endsWith("_available"));

test.describe("EXT metadata review", () => {
  test("a read lists the accepted document's observations; closing discards it", async ({ page }) => {
    const { bridge, dialog } = await openExt(page, { read_ext_evidence: reviewOf(docs.histDeleted) });
    await expect(dialog.getByText("Read metadata to inspect current and historical observations.")).toBeVisible();
    await dialog.getByRole("button", { name: "Read metadata" }).click();
    await expect(dialog.getByText("6 matching observations")).toBeVisible();
    await expect(dialog.getByText("Bounded evidence · EXT4")).toBeVisible();
    const rows = dialog.locator(".kld-ext-panes tbody tr");
    await expect(rows).toHaveCount(6);
    // Names from the disk are text.
    await expect(rows.nth(1).getByRole("button")).toHaveText("c.bin");
    await rows.nth(1).getByRole("button").click();
    const details = dialog.getByRole("region", { name: "Observation details" });
    await expect(details.getByText("4 observations reference this inode number.")).toBeVisible();
    await details.getByRole("button", { name: "Browse this inode" }).click();
    await expect(dialog.getByText("4 matching observations")).toBeVisible();
    await expect(rows.locator("td:nth-child(2)")).toHaveText(["12", "12", "12", "12"]);
    await expect(dialog.getByText("Inode: 12")).toBeVisible();
    await dialog.getByRole("button", { name: "Clear inode filter" }).click();
    await dialog.getByLabel("Search observations").fill("lost");
    await expect(rows).toHaveCount(2);
    const results = await new AxeBuilder({ page }).include(".ext-evidence-modal").analyze();
    expect(results.violations).toEqual([]);
    const request = extCalls(bridge)[0].args.request as string;
    expect(request).toMatch(/^[0-9a-f-]{36}$/);
    await dialog.getByRole("button", { name: "Close", exact: true }).click();
    await expect(dialog).toHaveCount(0);
    expect(extCalls(bridge).map((c) => [c.name, c.args])).toEqual([
      ["read_ext_evidence", { sourceId: "image-1", partition: null, request }],
      ["discard_ext_evidence", { reviewId: request }],
    ]);
  });

  test("Stop ends the read cancelled and discards its document; one job at a time", async ({ page }) => {
    let release: () => void = () => {};
    const { bridge, dialog } = await openExt(page, {
      read_ext_evidence: (args) => new Promise((done) => (release = () => done({ value: { ...docs.plain, review_id: args.request } }))),
    });
    await dialog.getByRole("button", { name: "Read metadata" }).click();
    await expect(dialog.getByRole("button", { name: "Checking EXT evidence…" })).toBeDisabled();
    await page.keyboard.press("Escape");
    await expect(dialog).toBeVisible();
    await dialog.getByRole("button", { name: "Stop" }).click();
    await expect(dialog.getByRole("button", { name: "Stopping…" })).toBeDisabled();
    release();
    await expect(dialog.getByRole("alert")).toHaveText("EXT metadata review cancelled");
    const request = extCalls(bridge)[0].args.request;
    expect(extCalls(bridge).map((c) => c.name)).toEqual(["read_ext_evidence", "cancel_ext_evidence", "discard_ext_evidence"]);
    expect(extCalls(bridge)[1].args).toEqual({ request });
    await expect(dialog.getByText("Read metadata to inspect current and historical observations.")).toBeVisible();
  });

  test("partition index texts; a document of another partition is refused", async ({ page }) => {
    const { dialog } = await openExt(page, { read_ext_evidence: reviewOf({ ...docs.diskPartition1, source_id: "image-1", report: { ...(docs.diskPartition1.report as Json), partition_index: 2 } }) });
    // The list opens outside the modal, so the keyboard chooses.
    await dialog.getByRole("combobox", { name: "Image view" }).focus();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    const field = dialog.getByLabel("Partition index");
    for (const text of ["0", "01", "4294967296"]) {
      await field.fill(text);
      await expect(dialog.getByText("Select a positive partition index")).toBeVisible();
      await expect(dialog.getByRole("button", { name: "Read metadata" })).toBeDisabled();
    }
    await field.fill("1");
    await expect(dialog.getByText("Select a positive partition index")).toHaveCount(0);
    await dialog.getByRole("button", { name: "Read metadata" }).click();
    await expect(dialog.getByRole("alert")).toHaveText("Invalid EXT metadata report");
    await expect(dialog.locator(".kld-ext-browser")).toHaveCount(0);
    await page.clock.resume();
    const results = await new AxeBuilder({ page }).include(".ext-evidence-modal").analyze();
    expect(results.violations).toEqual([]);
  });
});

// The preview, recovery and sessions of plain.img's /readme.txt (900 bytes,
// live): the program's answers are built here from the document, their
// review id the read's request id.
const plainDoc = docs.plain as Json;
const plainReport = plainDoc.report as Json;
const readmeRow = (plainReport.rows as Json[]).find((r) => r.path_display === "/readme.txt") as Json;
const oid = "9".repeat(64);
const readmeBytes = Buffer.from(Array.from({ length: 900 }, (_, i) => (i * 7 + 3) % 256));
const selection = { evidence_digest: plainDoc.evidence_digest, row_id: readmeRow.id };
const admissionOf = (review: string) => ({
  source_id: "image-1", review_id: review,
  admission: {
    selection, volume_uuid_hex: (plainReport.superblock as Json).uuid_hex, partition_index: null, view_base: plainReport.view_base, view_bytes: plainReport.view_bytes,
    inode: readmeRow.inode, sequence: null, generation: readmeRow.current_generation, logical_bytes: "900", kind: "Current", observation_id: oid,
    current_gate_open: true, payload_read_admitted: false, historical_identity_proven: false, recover_admitted: false, session_admitted: false, blockers: [], journal: null,
  },
});

/** A program whose review id follows each read or restore; `review()` is the current one. */
function extProgram(over: Fake = {}) {
  let review = "";
  const fake: Fake = {
    read_ext_evidence: (args) => {
      review = args.request as string;
      return { value: { ...plainDoc, source_id: "image-1", review_id: review } };
    },
    inspect_ext_preview_admission: () => ({ value: admissionOf(review) }),
    read_ext_preview_range: (args) => {
      const q = args.query as Json;
      const start = Number(q.logical_offset);
      const piece = readmeBytes.subarray(start, start + (q.length as number));
      const sha = "a".repeat(64);
      return {
        value: {
          ...admissionOf(review), mode: "Current", historical: null,
          segments: [{ logical_offset: q.logical_offset, hex_data: piece.toString("hex"), sha256: sha, integrity: "Current" }],
          current: { logical_bytes: "900", logical_offset: q.logical_offset, requested_bytes: q.length, sha256: sha, initialized_bytes_read: String(piece.length), logical_zero_bytes: "0", complete_current_stream: start === 0 && piece.length === 900 },
        },
      };
    },
    recover_ext_review_file: (args) => ({
      value: {
        source_id: "image-1", review_id: review,
        receipt: { selection, observation_id: oid, mode: "Current", historical_identity_proven: false, logical_bytes: "900", returned_bytes: "900", stored_bytes: "900", outcome: "CurrentCopy", path: `${String(args.folder)}/kld-ext-29-current.bin`, output_sha256: "b".repeat(64), historical: null },
      },
    }),
    save_ext_review_session: (args) => ({
      value: { source_id: "image-1", review_id: review, receipt: { evidence_digest: plainDoc.evidence_digest, path: `${String(args.folder)}/KLD-EXT-ABC.KLD-EXT-SESSION.JSON`, stored_bytes: 812, sha256: "c".repeat(64) } },
    }),
    restore_ext_review_session: (args) => {
      review = args.request as string;
      return { value: { ...docs.diskPartition1, source_id: "image-1", review_id: review, report: { ...(docs.diskPartition1.report as Json), partition_index: 2 } } };
    },
    ...over,
  };
  return fake;
}

async function previewReadme(page: Page, dialog: ReturnType<Page["getByRole"]>) {
  await dialog.getByRole("button", { name: "Read metadata" }).click();
  await dialog.getByLabel("Search observations").fill("readme");
  await dialog.locator(".kld-ext-panes tbody tr").first().getByRole("button").click();
  const panel = dialog.getByRole("region", { name: "EXT content preview" });
  await panel.getByRole("button", { name: "Check admission" }).click();
  await expect(panel.getByText("Mapping admitted")).toBeVisible();
  return panel;
}

test.describe("EXT preview, recovery and sessions", () => {
  test("an admitted stream's hex rows read as xxd prints them, 256 bytes a page", async ({ page }) => {
    const { dialog } = await openExt(page, extProgram());
    const panel = await previewReadme(page, dialog);
    // The whole stream is preselected: 900 bytes, at most 64 KiB.
    await expect(panel.getByLabel("Length (bytes)")).toHaveValue("900");
    for (const [text, ok] of [["0", false], ["00", false], ["901", false], ["900", true]] as const) {
      await panel.getByLabel("Length (bytes)").fill(text);
      await expect(panel.getByRole("button", { name: "Read preview range" })).toBeEnabled({ enabled: ok });
    }
    await panel.getByLabel("Logical byte offset").fill("01");
    await expect(panel.getByRole("button", { name: "Read preview range" })).toBeDisabled();
    await panel.getByLabel("Logical byte offset").fill("0");
    await panel.getByRole("button", { name: "Read preview range" }).click();
    await expect(panel.getByText("Current bytes returned")).toBeVisible();
    const dir = mkdtempSync(join(tmpdir(), "kld-hex-"));
    const file = join(dir, "readme.bin");
    writeFileSync(file, readmeBytes);
    const xxd = (skip: number, length: number) =>
      execFileSync("xxd", ["-g1", "-c16", "-s", String(skip), "-l", String(length), file], { encoding: "utf8" })
        .trimEnd()
        .split("\n")
        .map((line) => line.replace(/^([0-9a-f]{8}): /, "$1  "))
        .join("\n");
    const hex = panel.locator("pre.kld-ext-hex");
    expect(await hex.textContent()).toBe(xxd(0, 256));
    await expect(panel.getByText("1 / 4")).toBeVisible();
    for (let i = 0; i < 3; i++) await panel.locator(".kld-ext-result").getByRole("button", { name: "Next page" }).last().click();
    await expect(panel.getByText("4 / 4")).toBeVisible();
    expect(await hex.textContent()).toBe(xxd(768, 132));
    rmSync(dir, { recursive: true, force: true });
    await page.clock.resume();
    const results = await new AxeBuilder({ page }).include(".ext-evidence-modal").analyze();
    expect(results.violations).toEqual([]);
  });

  for (const size of [{ width: 1440, height: 940 }, { width: 1024, height: 768 }]) {
    test(`at ${size.width} × ${size.height} the dialog grows with the window and the preview column, its button and the hex view stay inside it`, async ({ page }) => {
      await page.setViewportSize(size);
      const { dialog } = await openExt(page, extProgram());
      const panel = dialog.locator("xpath=ancestor::*[contains(@class,'kld-dialog-panel')]");
      const inside = async (what: ReturnType<Page["locator"]>) => {
        const [outer, inner] = [(await panel.boundingBox())!, (await what.boundingBox())!];
        return inner.x >= outer.x - 0.5 && inner.x + inner.width <= outer.x + outer.width + 0.5;
      };
      // The preview column, with "Check admission" inside and pressed by the pointer.
      const preview = await previewReadme(page, dialog);
      const box = (await panel.boundingBox())!;
      expect(box.width).toBeGreaterThan(Math.min(size.width - 96, 1000));
      expect(await inside(dialog.getByRole("region", { name: "Observation details" }))).toBe(true);
      expect(await inside(preview.getByRole("button", { name: "Check admission" }))).toBe(true);
      expect(await panel.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
      await preview.getByRole("button", { name: "Read preview range" }).click();
      const hex = preview.locator("pre.kld-ext-hex");
      await expect(hex).toBeVisible();
      expect(await inside(hex)).toBe(true);
      expect(await hex.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
      expect(await panel.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
    });
  }

  test("a preview of an expired review is refused; an answer that breaks its check shows nothing", async ({ page }) => {
    const { dialog } = await openExt(page, extProgram({ read_ext_preview_range: { value: { source_id: "image-1", review_id: "other" } } }));
    const panel = await previewReadme(page, dialog);
    await panel.getByRole("button", { name: "Read preview range" }).click();
    await expect(panel.getByRole("alert")).toHaveText("Invalid EXT preview response");
    await expect(panel.locator(".kld-ext-result")).toHaveCount(0);
    // A failed read clears the admission: it must be checked again.
    await expect(panel.getByText("Mapping admitted")).toHaveCount(0);
  });

  test("a recovery stopped midway still shows its receipt; one EXT job at a time", async ({ page }) => {
    let release: () => void = () => {};
    const base = extProgram();
    const { bridge, dialog } = await openExt(
      page,
      { ...base, recover_ext_review_file: (args) => new Promise((done) => (release = () => done((base.recover_ext_review_file as (a: Json) => { value: unknown })(args)))) },
      { "dialog.open": { value: "/media/usb" } },
    );
    const panel = await previewReadme(page, dialog);
    const recovery = panel.getByRole("region", { name: "EXT recovery" });
    await recovery.getByRole("combobox", { name: "Recovery mode" }).focus();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await expect(recovery.getByRole("combobox", { name: "Recovery mode" })).toHaveText(/Copy current stream/);
    await expect(recovery.getByRole("button", { name: "Recover to new output" })).toBeDisabled();
    await recovery.getByRole("button", { name: "Choose separate destination" }).click();
    await expect(recovery.getByText("/media/usb")).toBeVisible();
    await recovery.getByRole("button", { name: "Recover to new output" }).click();
    // While it runs, every other EXT request waits.
    await expect(panel.getByRole("button", { name: "Check admission" })).toBeDisabled();
    await expect(dialog.getByRole("button", { name: "Checking EXT evidence…" })).toBeDisabled();
    await dialog.getByRole("button", { name: "Stop" }).click();
    release();
    await expect(recovery.getByText("Current stream copied")).toBeVisible();
    await expect(recovery.getByText("/media/usb/kld-ext-29-current.bin")).toBeVisible();
    const names = bridge.calls.filter((c) => /ext_/.test(c.name) && !c.name.endsWith("_available")).map((c) => c.name);
    expect(names).toEqual(["read_ext_evidence", "inspect_ext_preview_admission", "recover_ext_review_file", "cancel_ext_evidence"]);
  });

  test("a save stopped midway still shows where the session went", async ({ page }) => {
    let release: () => void = () => {};
    const base = extProgram();
    const { bridge, dialog } = await openExt(
      page,
      { ...base, save_ext_review_session: (args) => new Promise((done) => (release = () => done((base.save_ext_review_session as (a: Json) => { value: unknown })(args)))) },
      { "dialog.open": { value: "/media/usb" } },
    );
    await dialog.getByRole("button", { name: "Read metadata" }).click();
    await dialog.getByRole("button", { name: "Save EXT reference session" }).click();
    await dialog.getByRole("button", { name: "Stop" }).click();
    await expect(dialog.getByRole("button", { name: "Stopping…" })).toBeDisabled();
    release();
    await expect(dialog.getByText("EXT reference session saved: /media/usb/KLD-EXT-ABC.KLD-EXT-SESSION.JSON")).toBeVisible();
    expect(bridge.calls.filter((c) => c.name === "cancel_ext_evidence")).toHaveLength(1);
  });

  test("a session is saved with its name in upper case and reopened for partition 2", async ({ page }) => {
    const picks = ["/media/usb", "/media/usb/kld-ext-abc.kld-ext-session.json"];
    const { bridge, dialog } = await openExt(page, extProgram(), { "dialog.open": () => ({ value: picks.shift() ?? null }) });
    await expect(dialog.getByRole("button", { name: "Save EXT reference session" })).toBeDisabled();
    await dialog.getByRole("button", { name: "Read metadata" }).click();
    await dialog.getByRole("button", { name: "Save EXT reference session" }).click();
    await expect(dialog.getByText("EXT reference session saved: /media/usb/KLD-EXT-ABC.KLD-EXT-SESSION.JSON")).toBeVisible();
    await dialog.getByRole("button", { name: "Open EXT reference session" }).click();
    await expect(dialog.getByText("EXT reference session revalidated")).toBeVisible();
    await expect(dialog.getByRole("combobox", { name: "Image view" })).toHaveText(/Table partition/);
    await expect(dialog.getByLabel("Partition index")).toHaveValue("2");
    const restore = bridge.calls.find((c) => c.name === "restore_ext_review_session")!;
    expect(restore.args).toEqual({ sourceId: "image-1", path: "/media/usb/kld-ext-abc.kld-ext-session.json", request: expect.stringMatching(/^[0-9a-f-]{36}$/) as unknown });
    const read = bridge.calls.find((c) => c.name === "read_ext_evidence")!;
    // The first review was discarded before the restore's.
    expect(bridge.calls.filter((c) => c.name === "discard_ext_evidence").map((c) => c.args.reviewId)).toContain(read.args.request);
  });
});

test.describe("EXT observation list", () => {
  // hist-deleted.img's six observations: the order each sort must give,
  // derived here from the document's rows.
  const rows = ((docs.histDeleted.report as Json).rows as Json[]).map((r, i): Json => ({ i, ...r }));
  const size = (v: unknown) => (v === null ? null : BigInt(v as string));
  const bySize = (key: string) => (a: Json, b: Json) => {
    const x = size(a[key]);
    const y = size(b[key]);
    return x === null || y === null ? (x === y ? 0 : x === null ? 1 : -1) : x < y ? -1 : x > y ? 1 : 0;
  };
  const orders: [string, number, string | null, (a: Json, b: Json) => number][] = [
    ["Name", 1, "Name / evidence", (a, b) => String(a.name_display ?? "").localeCompare(String(b.name_display ?? ""), "en")],
    ["Inode", 2, "Inode", (a, b) => ((a.inode as number | null) ?? 2 ** 32) - ((b.inode as number | null) ?? 2 ** 32)],
    ["Historical logical size", 3, "Historical size", bySize("historical_logical_bytes")],
    ["Current logical size", 4, null, bySize("current_logical_bytes")],
  ];
  for (const [name, steps, header, order] of orders) {
    test(`sorting by ${name} orders the rows and marks its column`, async ({ page }) => {
      const { dialog } = await openExt(page, { read_ext_evidence: reviewOf(docs.histDeleted) });
      await dialog.getByRole("button", { name: "Read metadata" }).click();
      await expect(dialog.getByText("6 matching observations")).toBeVisible();
      await dialog.getByRole("combobox", { name: "Sort observations" }).focus();
      for (let i = 0; i < steps; i++) await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      await expect(dialog.getByRole("combobox", { name: "Sort observations" })).toHaveText(new RegExp(name));
      const expected = [...rows].sort(order).map((r) => String(r.inode ?? "—"));
      await expect(dialog.locator(".kld-ext-panes tbody tr td:nth-child(2)")).toHaveText(expected);
      const sorted = dialog.locator('.kld-ext-panes th[aria-sort="ascending"]');
      if (header === null) await expect(sorted).toHaveCount(0);
      else await expect(sorted).toHaveText(header);
    });
  }

  test("an observation's details: current metadata, history and its directory record", async ({ page }) => {
    const { dialog } = await openExt(page, { read_ext_evidence: reviewOf(docs.histDeleted) });
    await dialog.getByRole("button", { name: "Read metadata" }).click();
    const list = dialog.locator(".kld-ext-panes tbody tr");
    // The slack claim of the deleted c.bin.
    await list.nth(1).getByRole("button").click();
    const details = dialog.getByRole("region", { name: "Observation details" });
    const current = details.getByRole("region", { name: "Current inode metadata" });
    await expect(current.locator("dt", { hasText: /^Inode$/ }).locator("+ dd")).toHaveText("12");
    await expect(current.locator("dt", { hasText: "Current logical size" }).locator("+ dd")).toHaveText("20000 B");
    const record = details.getByRole("region", { name: "Directory record" });
    await expect(record.getByText("Directory slack has no historical generation or original size.")).toBeVisible();
    // The journal's version of inode 12: its history, never its identity.
    await list.nth(4).getByRole("button").click();
    const history = details.getByRole("region", { name: "Historical evidence" });
    await expect(history.locator("dt", { hasText: "Historical identity" }).locator("+ dd")).toHaveText("Not established");
    await expect(history.locator("dt", { hasText: "Historical generation" }).locator("+ dd")).toHaveText("4660");
    await expect(details.getByRole("region", { name: "Directory record" })).toHaveCount(0);
    await page.clock.resume();
    const results = await new AxeBuilder({ page }).include(".ext-evidence-modal").analyze();
    expect(results.violations).toEqual([]);
  });

  test("focus moves in, cycles inside the dialog and goes back to the tools menu's opener", async ({ page }) => {
    const { dialog } = await openExt(page, { read_ext_evidence: reviewOf(docs.plain) });
    await dialog.getByRole("button", { name: "Read metadata" }).click();
    await expect(dialog.locator(".kld-ext-browser")).toBeVisible();
    const inside = () => page.evaluate(() => !!document.activeElement?.closest(".ext-evidence-modal"));
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement as HTMLInputElement | null;
        return el?.getAttribute("aria-label") ?? el?.labels?.[0]?.textContent ?? el?.textContent ?? "";
      });
    await dialog.getByRole("button", { name: "Close dialog" }).focus();
    // Forward through everything and round to the first control again.
    const seen = new Set<string>();
    let steps = 0;
    do {
      await page.keyboard.press("Tab");
      expect(await inside()).toBe(true);
      seen.add(await focused());
      steps += 1;
    } while ((await focused()) !== "Close dialog" && steps < 300);
    expect(steps).toBeGreaterThan(3);
    expect(await focused()).toBe("Close dialog");
    expect([...seen]).toEqual(expect.arrayContaining(["Read metadata", "Search observations", "Close"]));
    // And backwards past the first to the last.
    await page.keyboard.press("Shift+Tab");
    expect(await focused()).toBe("Close");
    await page.keyboard.press("Escape");
    await expect(dialog).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Storage tools" })).toBeFocused();
  });

  test("the close buttons give the focus back to the tools menu's button too", async ({ page }) => {
    const { dialog } = await openExt(page, {});
    const tools = page.getByRole("button", { name: "Storage tools" });
    for (const name of ["Close dialog", "Close"]) {
      if (!(await dialog.isVisible())) {
        await tools.click();
        await page.getByRole("button", { name: "EXT metadata review" }).click();
        await expect(dialog).toBeVisible();
      }
      await dialog.getByRole("button", { name, exact: true }).click();
      await expect(dialog, name).toHaveCount(0);
      await expect(tools, name).toBeFocused();
    }
  });
});

test.describe("storage health and the scan session", () => {
  for (const read of [false, true]) {
    test(`a new session ${read ? "after a read has ended" : "before any read"} closes the dialog at the next poll, cancelling nothing`, async ({ page }) => {
      let session = 0;
      const { bridge, dialog } = await openHealth(page, {
        get_scan_state: () => ({ value: scanState({ session }) }),
        read_storage_health: answering(replies.healthy.read),
        cancel_storage_health: { value: true },
      });
      await expect(dialog.getByText("Not read")).toBeVisible();
      if (read) {
        await dialog.getByRole("button", { name: "Read SMART" }).click();
        await expect(dialog.locator(".kld-health-card").first()).toHaveAttribute("data-grade", "Good");
      }
      // The same session polled again leaves it open.
      const polled = () => bridge.calls.filter((c) => c.name === "get_scan_state").length;
      const polls = polled();
      await runClockUntil(page, () => polled() > polls, { after: "get_scan_state", within: 500 }, "a poll of the same session");
      await expect(dialog).toBeVisible();
      session = 1;
      await runClockUntil(page, async () => (await dialog.count()) === 0, { after: "get_scan_state", within: 500 }, "the poll that sees the new session");
      expect(names(bridge)).toEqual(read ? ["storage_health_context", "read_storage_health"] : ["storage_health_context"]);
    });
  }
});

// The image the job writes exists from its start on: a check of its path
// then answers what `kld-inspect command` answers for an existing image.
test.describe("disk imaging to the end", () => {
  const raw = { id: "image-2", name: "disk.img", filesystem: "Disk image", total: "16777216", free: null, kind: "image", image: true, healthRevision: "1" };
  const counters = (rescued: string, untried: string) => ({
    attempts: "2", bad: "0", checkpoints: "2", elapsed_ms: "2000", pending: "0", phase: "copy", read_bytes: rescued, read_errors: "0", rescued, total: "16777216", untried,
  });
  const exists = "Acquisition image or map already exists; use explicit Resume or another filename";

  test("a finished image ends without a red line: its own files are not checked again", async ({ page }) => {
    let started = false;
    let current: Json = { ticket: "1", path: "/mnt/second/disk.kld.img", state: "verifying", stop: null, error: "", progress: counters("0", "16777216") };
    await page.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
    const bridge = await installBridge(
      page,
      restingProgram({
        list_sources: { value: [raw] },
        check_acquisition_destination: (args) =>
          started && args.path === "/mnt/second/disk.kld.img" ? { error: exists } : { value: { free: "999999999999", map: `${String(args.path)}.kldmap` } },
        start_acquisition: () => ((started = true), { value: "1" }),
        acquisition_status: () => ({ value: current }),
      }),
      { ...windowOps, "dialog.open": { value: "/mnt/second" } },
    );
    await page.goto("/");
    await page.clock.pauseAt(new Date("2026-01-01T00:01:00Z"));
    await page.getByRole("radio", { name: "Select disk.img" }).check();
    await page.getByRole("button", { name: "Storage tools" }).click();
    await page.getByRole("button", { name: "Create disk image" }).click();
    const dialog = page.getByRole("dialog", { name: "Create disk image" });
    await dialog.getByRole("button", { name: "Browse" }).click();
    // The picker answers in its own time: the check's timer starts once the
    // folder is shown, and only then may the clock move.
    await expect(dialog.getByLabel("Output folder")).toHaveValue("/mnt/second");
    await expect(dialog.getByText("Checking destination…")).toBeVisible();
    await page.clock.runFor(300);
    await expect(dialog.getByText(/^Available space: /)).toBeVisible();
    await dialog.getByRole("checkbox", { name: "I confirm the source and new separate-disk destination." }).check();
    await dialog.getByRole("button", { name: "Create image" }).click();
    await expect(dialog.getByText("Verifying source and destination")).toBeVisible();
    current = { ...current, state: "running", progress: counters("8388608", "8388608") };
    await page.clock.runFor(500);
    await expect(dialog.getByText("Copying good regions")).toBeVisible();
    current = { ...current, state: "finished", stop: "complete", progress: counters("16777216", "0") };
    await page.clock.runFor(500);
    await expect(dialog.getByText("Image complete")).toBeVisible();
    await expect(dialog.getByText("100.0%")).toBeVisible();
    // Time for a check to have run and answered, had one been made.
    await page.clock.runFor(2000);
    await expect(dialog.getByText(exists)).toHaveCount(0);
    await expect(dialog.getByRole("alert")).toHaveCount(0);
    await expect(dialog.getByText("Checking destination…")).toHaveCount(0);
    expect(bridge.calls.filter((c) => c.name === "check_acquisition_destination")).toHaveLength(1);
    await expect(dialog.getByRole("button", { name: "Open created image" })).toBeEnabled();
    // Another name is checked as any new target is.
    await dialog.getByLabel("Image filename").fill("second");
    await expect(dialog.getByLabel("Image filename")).toHaveValue("second");
    await page.clock.runFor(300);
    await expect(dialog.getByText(/^Available space: /)).toBeVisible();
    expect(bridge.calls.filter((c) => c.name === "check_acquisition_destination").map((c) => c.args.path)).toEqual([
      "/mnt/second/disk.kld.img",
      "/mnt/second/second.kld.img",
    ]);
  });
});

test.describe("EXT coverage and diagnostics", () => {
  const grid = (dialog: Locator) => dialog.locator(".kld-ext-coverage");
  const valueOf = (dialog: Locator, label: string) => grid(dialog).locator("dt", { hasText: new RegExp(`^${label}$`) }).locator("+ dd");
  // What each document's grid must say, read from the document itself.
  const expected = (doc: Json): [string, string][] => {
    const r = doc.report as Json;
    const sb = r.superblock as Json;
    const census = r.owner_census as Json;
    const journal = r.journal as Json;
    const tx = (journal.transactions ?? null) as Json | null;
    const counts = (key: string) => String(census[key]);
    return [
      ["Volume UUID", String(sb.uuid_hex)],
      ["Superblock checksum", ({ Verified: "Checksum verified", NotPresent: "Not present", Unverified: "Unverified" } as Json)[sb.checksum as string] as string],
      ["Clean filesystem", sb.clean ? "Yes" : "No"],
      ["Validated groups", `${r.validated_groups} / ${sb.groups}`],
      ["Owner census", census.census_complete ? "Complete within scope" : "Incomplete"],
      ["Current allocated inodes", counts("allocated_inodes_observed")],
      ["Current allocated blocks", counts("allocated_blocks_observed")],
      ["Unknown allocation groups", counts("allocation_unknown_groups")],
      ["Unclaimed allocated blocks", counts("unclaimed_allocated_blocks")],
      ["Claims on free blocks", counts("claimed_free_blocks")],
      ["Directory traversal", (r.directory as Json).live_tree_complete ? "Complete within scope" : "Incomplete"],
      ["Journal status", ({ ValidatedSuperblock: "Validated journal header", NotPresent: "Not present" } as Json)[journal.status as string] as string],
      ["Journal blocks examined", tx ? String(tx.scanned_blocks) : "—"],
      ["Admitted transactions", tx ? String((tx.transactions as unknown[]).length) : "—"],
      ["Rejected transactions", tx ? String((tx.rejected as unknown[]).length) : "—"],
    ];
  };
  for (const name of ["histDeleted", "plain"]) {
    test(`the grid of ${name}'s document names its volume, census, directory walk and journal`, async ({ page }) => {
      const { dialog } = await openExt(page, { read_ext_evidence: reviewOf(docs[name]) });
      await dialog.getByRole("button", { name: "Read metadata" }).click();
      await dialog.locator(".kld-ext-browser summary").click();
      const rows = expected(docs[name]);
      await expect(grid(dialog).locator("dt")).toHaveText(rows.map(([label]) => label));
      for (const [label, value] of rows) await expect(valueOf(dialog, label), label).toHaveText(value);
    });
  }

  test("20 limitations and 3 owner conflicts: the count 23, 16 lines, the 3 conflicts and Show more diagnostics", async ({ page }) => {
    const report = docs.histDeleted.report as Json;
    const limitations = Array.from({ length: 20 }, (_, i) => `Limitation ${i + 1}`);
    const conflicts = [1, 2, 3].map((i) => ({ first_inode: 11 + i, first_role: "Data", second_inode: 20, second_role: "Extent", source_offset: String(4096 * i), length: "1024" }));
    const crowded = { ...docs.histDeleted, report: { ...report, limitations, owner_census: { ...(report.owner_census as Json), conflicts } } };
    const { dialog } = await openExt(page, { read_ext_evidence: reviewOf(crowded) });
    await dialog.getByRole("button", { name: "Read metadata" }).click();
    const section = dialog.locator(".kld-ext-browser details");
    await expect(section.locator("summary")).toHaveText("Coverage & diagnostics · 23");
    await section.locator("summary").click();
    await expect(section.locator(".kld-ext-coverage dt")).toHaveCount(15);
    const lines = section.locator("ul > li");
    await expect(lines).toHaveText([...limitations.slice(0, 16), ...conflicts.map((c) => `Owner conflict: ${c.first_inode} (Data) / 20 (Extent) · Image offset: ${c.source_offset} · 1024 B`)]);
    await expect(section.getByText("Only the first 16 diagnostics per group are displayed.")).toBeVisible();
    await section.getByRole("button", { name: "Show more diagnostics" }).click();
    await expect(lines).toHaveCount(23);
    await expect(lines.nth(19)).toHaveText("Limitation 20");
    await expect(section.getByText(/Only the first/)).toHaveCount(0);
    await expect(section.getByRole("button", { name: "Show more diagnostics" })).toHaveCount(0);
  });
});

test.describe("storage health beside the Results page", () => {
  test("after the Results page was drawn, the report's facts are drawn whole: its own styles and the candidate details' do not meet", async ({ page }) => {
    const rows = [{ id: "c1", name: "GONE.TXT", path: "Volume / GONE.TXT", kind: "Documents", size: "2400", status: "Possible", deletion: "Deleted", recoverable: true, folders: ["Volume"], directory: false, modified: null }];
    await page.setViewportSize({ width: 1440, height: 940 });
    await installBridge(
      page,
      restingProgram({
        list_sources: { value: [loop] },
        storage_health_context: { value: { ...context, session: "1" } },
        get_scan_state: { value: scanState({ session: 1, state: "completed", found: 1, available: 1, source: loop }) },
        list_candidates: (args) => ({ value: rows.slice(Number(args.start), Number(args.start) + Number(args.limit ?? 4000)) }),
        list_candidate_updates: { value: [0, []] },
        preview_candidate: { error: "Preview cancelled" },
      }),
      windowOps,
    );
    await page.goto("/");
    // The Results page, with a candidate's details drawn.
    await page.getByRole("button", { name: "Results", exact: true }).click();
    await page.locator(".kld-list-body tbody tr[data-id]").first().click();
    await page.getByRole("tab", { name: "Details" }).click();
    await expect(page.locator(".kld-facts").first()).toBeVisible();
    await page.getByRole("button", { name: "Scan", exact: true }).click();
    await page.getByRole("radio", { name: "Select Physical Disk loop0" }).check();
    await page.getByRole("button", { name: "Storage tools" }).click();
    await page.getByRole("button", { name: "Storage health" }).click();
    const dialog = page.getByRole("dialog", { name: "Storage health" });
    // The disk's identity grid, drawn before any read.
    for (const [label, value] of [["Model", "Physical Disk loop0"], ["Interface", "File Backed Virtual"]]) {
      const dd = dialog.locator(".kld-health-grid .kld-fact").filter({ has: page.locator("dt", { hasText: new RegExp(`^${label}$`) }) }).locator("dd");
      await expect(dd).toHaveText(value);
      const [scroll, client] = await dd.evaluate((e) => [e.scrollWidth, e.clientWidth]);
      expect(scroll, `${label} drawn whole`).toBeLessThanOrEqual(client);
    }
  });
});
