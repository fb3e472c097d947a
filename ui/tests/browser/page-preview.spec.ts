import AxeBuilder from "@axe-core/playwright";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test, type Page } from "@playwright/test";
import { installBridge, type Fake } from "../server/bridge-shim";

// The preview pane and the recovery footer mounted alone, answered by a fake
// program. The samples are made here and measured by their own tools
// (identify, pdfinfo, xxd), which are the oracles.
const work = mkdtempSync(join(tmpdir(), "kld-preview-"));
const run = (cmd: string, args: string[]) => execFileSync(cmd, args, { cwd: work }).toString("utf8");
const b64 = (file: string) => readFileSync(join(work, file)).toString("base64");
test.afterAll(() => rmSync(work, { recursive: true, force: true }));

function samplePdf(file: string, width: number, pages: number) {
  const kids = Array.from({ length: pages }, (_, i) => `${3 + i} 0 R`).join(" ");
  const objects = [`<< /Type /Catalog /Pages 2 0 R >>`, `<< /Type /Pages /Kids [${kids}] /Count ${pages} >>`];
  for (let i = 0; i < pages; i++) objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${width} 792] >>`);
  let text = "%PDF-1.4\n";
  const offsets: number[] = [];
  objects.forEach((o, i) => {
    offsets.push(text.length);
    text += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = text.length;
  text += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("")}`;
  text += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  writeFileSync(join(work, `raw-${file}`), text);
  // qpdf writes the file again as a conforming PDF.
  try {
    run("qpdf", [`raw-${file}`, file]);
  } catch {
    // qpdf warns (exit 3) on the zero-width page but still writes it.
  }
}

const row = (id: string, name: string, over: Record<string, unknown> = {}) => ({
  id, name, path: `/${name}`, kind: "Documents", size: "1000", status: "Deleted", deletion: "deleted", recoverable: true, folders: [], directory: false,
  physical_start: 4096, physical_contiguous: true, ...over,
});

type Replies = Record<string, Record<string, unknown>>;

async function open(page: Page, rows: Record<string, unknown>[], replies: Replies, extra: Fake = {}, harness: Record<string, unknown> = {}) {
  const bridge = await installBridge(
    page,
    {
      preview_candidate: (args) => {
        const reply = replies[`${String(args.id)}${args.binary ? ":hex" : ""}`];
        return reply ? { value: reply } : { error: "Session unavailable" };
      },
      cancel_thumbnail: { value: null },
      raw_decoder_available: { value: true },
      reconstruction_available: { value: false },
      ...extra,
    },
    { "dialog.open": { value: "/mnt/second/out" } },
  );
  await page.addInitScript((h) => {
    (window as unknown as { __kldHarness: unknown }).__kldHarness = h;
  }, { rows, ...harness });
  await page.clock.install();
  await page.goto("/");
  return bridge;
}

async function select(page: Page, name: string) {
  await page.getByRole("navigation", { name: "Files" }).getByRole("button", { name }).click();
  await page.clock.runFor(200);
}

test.describe("preview renderers", () => {
  test("text, an empty file and the hex view read as text, the hex view equal to xxd", async ({ page }) => {
    writeFileSync(join(work, "note.txt"), "Keldara <b>bold</b>\n\u0001\u00ff tail");
    const hex = run("xxd", ["-g", "1", "note.txt"]);
    await open(page, [row("t", "note.txt"), row("e", "empty.txt")], {
      t: { kind: "text", mime: "text/plain", data: "Keldara <b>bold</b>", truncated: false, note: "" },
      "t:hex": { kind: "hex", mime: null, data: hex, truncated: true, note: "" },
      e: { kind: "text", mime: "text/plain", data: "", truncated: false, note: "" },
    });
    await select(page, "note.txt");
    await expect(page.locator("pre.kld-preview-text")).toHaveText("Keldara <b>bold</b>");
    await expect(page.locator("pre.kld-preview-text b")).toHaveCount(0);
    await page.getByRole("tab", { name: "Preview" }).focus();
    await page.keyboard.press("ArrowRight");
    await expect(page.getByRole("tab", { name: "Hex" })).toHaveAttribute("aria-selected", "true");
    await page.clock.runFor(200);
    // The hex reply is drawn when it arrives, whole.
    await expect.poll(() => page.locator("pre.kld-preview-hex").evaluate((el) => el.textContent)).toBe(hex);
    await expect(page.locator("pre.kld-preview-hex")).toHaveCSS("white-space", "pre");
    await expect(page.locator(".kld-preview-caption")).toHaveText("Preview truncated");
    await page.getByRole("tab", { name: "Preview" }).click();
    await select(page, "empty.txt");
    await expect(page.locator("pre.kld-preview-text")).toHaveText("(Empty file)");
  });

  test("a picture opens in the viewer by Enter at identify's size, turns by keys, and Escape gives the focus back", async ({ page }) => {
    run("convert", ["-size", "800x400", "gradient:red-blue", "wide.png"]);
    const [w, h] = run("identify", ["-format", "%w %h", "wide.png"]).split(" ");
    await open(page, [row("p", "wide.png", { kind: "Photos" })], { p: { kind: "image", mime: "image/png", data: b64("wide.png"), truncated: false, note: "" } });
    await select(page, "wide.png");
    await expect(page.getByRole("img", { name: "wide.png" })).toBeVisible();
    const expand = page.getByRole("button", { name: "Expand preview" });
    await expand.focus();
    await page.keyboard.press("Enter");
    const viewer = page.getByRole("dialog", { name: "Expanded photo preview" });
    await expect(viewer).toBeVisible();
    await expect(viewer.getByRole("button", { name: "Close preview" })).toBeFocused();
    await expect(viewer).toContainText(`${w} × ${h} px · Fit to window`);
    await page.keyboard.press("ArrowRight");
    await expect(viewer.locator("[aria-live=polite]")).toHaveText("90°");
    await page.keyboard.press("0");
    await expect(viewer.locator("[aria-live=polite]")).toHaveText("0°");
    expect((await new AxeBuilder({ page }).include(".kld-photo-viewer").analyze()).violations).toEqual([]);
    await page.keyboard.press("Escape");
    await expect(viewer).toHaveCount(0);
    await expect(expand).toBeFocused();
  });

  test("a PDF is drawn page by page with pdfinfo's count; a zero-width page gets the renderer's Letter page", async ({ page }) => {
    samplePdf("doc.pdf", 612, 3);
    samplePdf("zero.pdf", 0, 1);
    const pages = /Pages:\s+(\d+)/.exec(run("pdfinfo", ["doc.pdf"]))![1];
    await open(page, [row("d", "doc.pdf"), row("z", "zero.pdf")], {
      d: { kind: "pdf", mime: "application/pdf", data: b64("doc.pdf"), truncated: false, note: "" },
      z: { kind: "pdf", mime: "application/pdf", data: b64("zero.pdf"), truncated: false, note: "" },
    });
    await select(page, "doc.pdf");
    await page.clock.resume();
    await expect(page.getByText(`1 / ${pages}`)).toBeVisible();
    await expect(page.getByRole("img", { name: "PDF page 1" })).toHaveAttribute("width", String(Math.ceil(612 * 1.6)));
    const previous = page.getByRole("button", { name: "Previous PDF page" });
    await expect(previous).toBeDisabled();
    await page.getByRole("button", { name: "Next PDF page" }).click();
    await expect(page.getByText(`2 / ${pages}`)).toBeVisible();
    await expect(page.getByRole("img", { name: "PDF page 2" })).toBeVisible();
    await expect(previous).toBeEnabled();
    // The renderer puts a Letter page in place of an empty page box, so a
    // zero-width page is drawn at that size rather than refused.
    await select(page, "zero.pdf");
    await expect(page.getByText("1 / 1")).toBeVisible();
    await expect(page.getByRole("img", { name: "PDF page 1" })).toHaveAttribute("width", String(Math.ceil(612 * 1.6)));
    await expect(page.locator(".kld-preview-message")).toHaveCount(0);
  });

  test("a WebM the player cannot decode says so and points to Hex; a good one plays", async ({ page }) => {
    run("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "1", "-c:v", "libvpx", "clip.webm"]);
    await open(page, [row("v", "clip.webm", { kind: "Videos" }), row("x", "broken.webm", { kind: "Videos" })], {
      v: { kind: "video", mime: "video/webm", data: b64("clip.webm"), truncated: false, note: "" },
      x: { kind: "video", mime: "video/webm", data: Buffer.from("not a webm at all").toString("base64"), truncated: false, note: "" },
    });
    await select(page, "clip.webm");
    await page.clock.resume();
    const video = page.locator("video");
    await expect(video).toHaveAttribute("src", /^blob:/);
    await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.readyState)).toBeGreaterThanOrEqual(1);
    await select(page, "broken.webm");
    await expect(page.locator(".kld-preview-message")).toHaveText(
      "The local player could not decode this file (unsupported codec or damaged content). Switch to Hex to inspect the recovered bytes.",
    );
  });
});

test.describe("recovery", () => {
  test("the bar shows processed/total and its percentage, the report its counts", async ({ page }) => {
    let finish: (v: unknown) => void = () => {};
    const done = new Promise((r) => (finish = r));
    const rows = [row("a", "a.jpg"), row("b", "b.jpg"), row("c", "c.jpg"), row("d", "d.jpg")];
    const bridge = await open(page, rows, {}, {
      check_destination: { value: false },
      recover_files: async () => ({ value: await done }),
    });
    await page.getByRole("button", { name: "Choose destination folder" }).click();
    const recover = page.getByRole("button", { name: "Recover", exact: true });
    await recover.click();
    await expect(page.locator(".kld-recover-button")).toHaveAttribute("aria-busy", "true");
    const sent = bridge.calls.find((c) => c.name === "recover_files")!.args;
    // Explicit ids only: no paged-selection keys.
    expect(Object.keys(sent)).toEqual(["session", "ids", "destination", "preserve", "allowSameDisk", "mode", "policy", "request", "selectionStamp"]);
    expect(sent.selectionStamp).toBeNull();
    const request = sent.request as string;
    await page.evaluate((r) => window.__kldSetScan({ recovering: true, recovery_progress: { request: r, processed: 3, total: 4 } }), request);
    await expect(page.locator(".kld-recover-button")).toHaveText("Recovering 3/4 (75%)");
    finish({
      raw_decodable: 0, raw_uncertain: 0, raw_decode_failed: 0, jpeg_written: 0, jpeg_failed: 0, skipped: 0, skipped_existing: 1, duplicates: 1,
      renamed: 0, overwritten: 0, written: 3, directories: 2, partial: 0, failed: 0, messages: ["Scan session changed"],
    });
    const report = page.getByRole("dialog", { name: "Recovery report" });
    await expect(report).toBeVisible();
    await expect(report.getByRole("row", { name: /Original files copied \/ verified/ })).toContainText("3");
    await expect(report.getByRole("row", { name: /Skipped existing:/ })).toContainText("1");
    await expect(report).toContainText("Directories recreated: 2");
    expect((await new AxeBuilder({ page }).analyze()).violations).toEqual([]);
    await report.getByRole("button", { name: "Done" }).click();
    await expect(report).toHaveCount(0);
  });
});

test.describe("details", () => {
  const relatedSet = Array.from({ length: 40 }, (_, i) => row(`r${i}`, `copy${i}.doc`));
  const comparison = { result: "Same content", first_header: "AA", second_header: "AA", first_sha256: "1".repeat(64), second_sha256: "1".repeat(64), note: "", extent_relation: null };
  for (const [state, allowed] of [["paused", true], ["scanning", false]] as const) {
    test(`40 related rows list 30; compare while ${state}: ${allowed ? "allowed" : "refused"}`, async ({ page }) => {
      const rows = [row("a", "a.doc"), ...relatedSet];
      await open(page, rows, {}, { compare_candidates: { value: comparison } }, { related: relatedSet.map((r) => r.id), scan: { state, found: 41 } });
      await page.getByRole("navigation", { name: "Files" }).getByRole("button", { name: "a.doc", exact: true }).click();
      await page.getByRole("tab", { name: "Details" }).click();
      const related = page.getByRole("region", { name: "Related recovery candidates" });
      await expect(related.locator(".kld-related-row")).toHaveCount(30);
      const compare = related.getByRole("button", { name: "Compare" }).first();
      if (allowed) {
        await compare.click();
        await expect(related.locator(".kld-compare-result strong")).toHaveText("Same content");
      } else {
        await expect(compare).toBeDisabled();
      }
      expect((await new AxeBuilder({ page }).include(".kld-preview-pane").analyze()).violations).toEqual([]);
    });
  }
});

test.describe("the drop-down alone", () => {
  async function mountDropdown(page: Page, count: number, top: number) {
    await page.setViewportSize({ width: 800, height: 600 });
    await page.addInitScript((dropdown) => {
      (window as unknown as { __kldHarness: unknown }).__kldHarness = { rows: [], dropdown };
    }, { count, top });
    await page.goto("/");
    const trigger = page.getByRole("combobox", { name: "Choice" });
    await expect(trigger).toBeVisible();
    return trigger;
  }

  // [choices, trigger's top, list height, opens upwards]
  const cases: [number, number, number | null, boolean][] = [
    [3, 20, 3 * 32 + 12, false],
    [3, 500, 3 * 32 + 12, true],
    [10, 20, 8 * 32 + 12, false],
    [10, 540, 8 * 32 + 12, true],
  ];
  for (const [count, top, height, up] of cases) {
    test(`${count} choices with the trigger ${top} px down open ${up ? "upwards" : "downwards"}, ${height} px high`, async ({ page }) => {
      const trigger = await mountDropdown(page, count, top);
      await trigger.click();
      const list = page.getByRole("listbox", { name: "Choice" });
      await expect(list).toBeVisible();
      const [box, at] = [(await list.boundingBox())!, (await trigger.boundingBox())!];
      expect(box.height).toBeCloseTo(height!, 0);
      if (up) expect(box.y + box.height).toBeCloseTo(at.y - 5, 0);
      else expect(box.y).toBeCloseTo(at.y + at.height + 5, 0);
      expect(box.y).toBeGreaterThanOrEqual(0);
      expect(box.y + box.height).toBeLessThanOrEqual(600 - 8 + 0.5);
    });
  }

  test("5,000 choices build only the rows near the view of a 160,000 px box, also after End", async ({ page }) => {
    const trigger = await mountDropdown(page, 5000, 20);
    await trigger.click();
    const list = page.getByRole("listbox", { name: "Choice" });
    await expect(list).toBeVisible();
    expect(await list.locator(".kld-dropdown-inner").evaluate((el) => el.getBoundingClientRect().height)).toBe(160_000);
    const options = list.getByRole("option");
    await expect(options.first()).toHaveText("Choice 1");
    const built = await options.count();
    expect(built).toBeGreaterThan(8);
    expect(built).toBeLessThan(30);
    await page.keyboard.press("End");
    await expect(list.locator("[role=option].is-active")).toHaveText("Choice 5000");
    await expect(list.locator("[role=option].is-active")).toBeInViewport();
    await expect(options.first()).not.toHaveText("Choice 1");
    expect(await options.count()).toBeLessThan(30);
    await expect(options.last()).toHaveAttribute("aria-posinset", "5000");
    await expect(options.last()).toHaveAttribute("aria-setsize", "5000");
    await page.keyboard.press("Enter");
    await expect(trigger).toHaveText("Choice 5000");
  });
});
