// Preview and recovery in the real window, driven through WebDriver by
// clicks as a user would: open the preview fixture's FAT image, quick scan,
// every deleted sample listed; the JPEG shown at the size `identify` reads
// (fitted into the program's preview box),
// the PDF's first page drawn by the renderer's own worker with the page
// count `pdfinfo` reads, the MP4 playing; the three checked and recovered
// onto a second disk (a fake topology's), each output with its original's
// SHA-256; then a folder beside the image, on the image's own disk: the
// warning under the footer and the same-disk question with "Recover anyway".
// Needs a display (xvfb-run) and:
//   KLD_E2E_BIN   the keldara-e2e program
//   KLD_FIXTURES  the fixture folder (preview/preview.img, its samples, FILES)
// The window with the JPEG previewed is compared with recover-preview.png
// beside this file (SSIM at least 0.9; the dates are the fixture's fixed one,
// the scan's elapsed time is left out); KLD_E2E_UPDATE_BASELINE=1 writes a
// new baseline instead.
import { Builder, By, Key, until } from "selenium-webdriver";
import { createHash } from "node:crypto";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, comparePicture, finish, freePort, childrenOf, waitFor, driverListening } from "./harness.mjs";

const bin = process.env.KLD_E2E_BIN;
const fixtures = process.env.KLD_FIXTURES;
if (!bin || !fixtures) throw new Error("KLD_E2E_BIN and KLD_FIXTURES are needed");
const samples = join(fixtures, "preview");

// The oracles, read before the window starts: a tool that fails ends the run.
const tool = (name, args) => execFileSync(name, args, { encoding: "utf8" });
const [jpegWidth, jpegHeight] = tool("identify", ["-format", "%w %h", join(samples, "wide.jpg")]).trim().split(" ").map(Number);
const pdfPages = Number(/^Pages:\s+(\d+)$/m.exec(tool("pdfinfo", [join(samples, "doc.pdf")]))?.[1]);
if (!(jpegWidth > 0 && jpegHeight > 0 && pdfPages > 0)) throw new Error(`the oracles gave no answer (${jpegWidth}×${jpegHeight}, ${pdfPages} pages)`);
const digest = (path) => tool("sha256sum", [path]).split(" ")[0];
const files = readFileSync(join(samples, "FILES"), "utf8").split("\n").filter(Boolean);

const work = mkdtempSync(join(tmpdir(), "kld-e2e-recover-"));
const image = join(work, "src", "preview.img");
const out = join(work, "out");
const beside = join(work, "src", "beside");
mkdirSync(beside, { recursive: true });
mkdirSync(out);
copyFileSync(join(samples, "preview.img"), image);
writeFileSync(join(work, "picks"), `${image}\n${out}\n${beside}\n`);

const port = await freePort();
const env = {
  ...process.env,
  KLD_E2E_PICKS: join(work, "picks"),
  KLD_E2E_ASK: "keep",
  // The output folder is on "another" disk; the image and the folder beside it stay on theirs.
  KLD_INSPECT_TOPOLOGY: `${out}=4242`,
  ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ""}:detect_leaks=0`,
};
const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: "inherit" });
let driver;
const button = (name) => By.xpath(`//button[normalize-space(.)=${JSON.stringify(name)}]`);
const labelled = (name) => By.css(`[aria-label=${JSON.stringify(name)}]`);
const wait = (condition, what, ms = 90000) => waitFor(driver, condition, `waiting for ${what}`, ms);
// A deleted FAT short name has lost its first character: "wide.jpg" is listed as "?IDE.JPG".
const listedAs = (name) => `?${name.slice(1).toUpperCase()}`;

async function search(text) {
  const box = await driver.findElement(labelled("Search files"));
  await box.click();
  const before = await box.getAttribute("value");
  if (before) await box.sendKeys(Key.END, ...Array(before.length).fill(Key.BACK_SPACE));
  if (text !== "") await box.sendKeys(text);
  await wait(async () => (await box.getAttribute("value")) === text, `the search "${text}"`);
}

/** The list row of one sample, found through the search box. */
async function row(name) {
  const shown = [name, listedAs(name)].map((n) => n.toLowerCase());
  await search(name.slice(1));
  return wait(
    () =>
      driver.executeScript(
        `return [...document.querySelectorAll(".kld-list-area tr[data-id]")].find((tr) => arguments[0].includes(tr.querySelector(".kld-name")?.textContent.toLowerCase())) ?? null`,
        shown,
      ),
    `the row of ${name}`,
  );
}

try {
  await driverListening(port, driverProcess);
  driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: "keldara-e2e", "webkitgtk:browserOptions": { binary: bin, args: ["--automation"] } })
    .build();
  await driver.manage().setTimeouts({ script: 120000 });
  await wait(until.elementLocated(button("Open image")), "the Scan page");
  // The page answers its buttons once its start-up commands have: the source list is counted.
  await wait(until.elementLocated(By.xpath("//*[contains(normalize-space(.), 'detected') and not(*)]")), "the sources counted");
  await wait(async () => /^\d+ detected$/.test((await (await driver.findElement(By.xpath("//*[contains(normalize-space(.), ' detected') and not(*)]"))).getText()).trim()), "the sources counted");
  await (await driver.findElement(button("Open image"))).click();
  const radio = await wait(until.elementLocated(By.css('input[type=radio][aria-label="Select preview.img"]')), "the image's row");
  await wait(async () => radio.isSelected(), "the image selected");
  await wait(async () => (await driver.findElement(button("Start Quick Scan"))).isEnabled(), "Start Quick Scan enabled");
  await (await driver.findElement(button("Start Quick Scan"))).click();
  await wait(until.elementLocated(By.css('section[aria-label="Results"]')), "the Results page");
  await wait(async () => {
    const texts = await driver.findElements(By.css(".kld-table-footer"));
    return texts.length > 0 && /^\d+ matching records/.test(await texts[0].getText());
  }, "the list's count");
  // The scan's end as the page hears it: the header no longer offers Pause.
  await wait(async () => (await driver.findElements(button("Pause"))).length === 0 && (await driver.findElements(button("New scan"))).length > 0, "the scan's end");
  // The last rows reach the list after the scan's end: the count is waited for.
  let count = "";
  await wait(async () => {
    count = await (await driver.findElement(By.css(".kld-table-footer span"))).getText();
    return count.startsWith(`${files.length} matching records`);
  }, `the list's count of ${files.length}`).catch(() => {});
  check(count.startsWith(`${files.length} matching records`), `the list holds the ${files.length} samples (${count})`);

  const missing = [];
  for (const name of files) {
    try {
      const tr = await row(name);
      const id = await tr.getAttribute("data-id");
      if (!id) missing.push(name);
    } catch {
      missing.push(name);
    }
  }
  check(missing.length === 0, `every deleted sample is listed (missing: ${missing.join(", ")})`);

  // The JPEG, and the photo viewer's size.
  await (await (await row("wide.jpg")).findElement(By.css(".kld-name-button"))).click();
  const picture = await wait(until.elementLocated(By.css(".kld-preview-image img")), "the JPEG's preview");
  await wait(async () => (await driver.executeScript("return arguments[0].complete && arguments[0].naturalWidth > 0", picture)) === true, "the picture decoded");
  await (await driver.findElement(labelled("Expand preview"))).click();
  const viewer = await wait(until.elementLocated(By.css('[role=dialog][aria-label="Expanded photo preview"]')), "the photo viewer");
  // The program sends a picture fitted into its 1280 × 900 preview box, never enlarged.
  const fit = Math.min(1, 1280 / jpegWidth, 900 / jpegHeight);
  const sizeText = `${Math.round(jpegWidth * fit)} × ${Math.round(jpegHeight * fit)} px · Fit to window`;
  const shownSize = await wait(async () => {
    const text = await viewer.getText();
    return text.includes(sizeText) ? text : false;
  }, "the viewer's size line", 30000).catch(async () => viewer.getText());
  check(typeof shownSize === "string" && shownSize.includes(sizeText), `the viewer shows "${sizeText}", identify's ${jpegWidth} × ${jpegHeight} in the preview box (${JSON.stringify(shownSize)})`);
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await wait(async () => (await driver.findElements(By.css('[role=dialog][aria-label="Expanded photo preview"]'))).length === 0, "the viewer closed");

  await comparePicture(driver, "recover-preview.png", "the previewed JPEG's window", { mask: ['.kld-metric[title^="Elapsed"] .kld-metric-value'] });

  // The PDF: page 1 drawn by the renderer running in a worker of its own.
  await (await (await row("doc.pdf")).findElement(By.css(".kld-name-button"))).click();
  const pages = await wait(until.elementLocated(By.css(".kld-preview-pdf-pages")), "the PDF's page count", 60000);
  await wait(async () => (await driver.findElements(By.css(".kld-preview-pdf-overlay"))).length === 0, "the PDF page rendered", 60000);
  check((await pages.getText()) === `1 / ${pdfPages}`, `the PDF reads "1 / ${pdfPages}" as pdfinfo counts (${await pages.getText()})`);
  const drawn = await driver.executeScript(`
    const canvas = document.querySelector(".kld-preview-pdf canvas");
    return { width: canvas.width, height: canvas.height, label: canvas.getAttribute("aria-label"),
      // The fallback runs the worker's module in this thread, where it leaves its handler.
      inThread: typeof globalThis.pdfjsWorker !== "undefined",
      workers: performance.getEntriesByType("resource").map((e) => e.name).filter((n) => /pdf\\.worker/.test(n)) };`);
  const mediaBox = /^Page size:\s+([\d.]+) x ([\d.]+) pts/m.exec(tool("pdfinfo", [join(samples, "doc.pdf")]));
  const scale = Math.min(1.6, 1280 / Number(mediaBox[1]), 1600 / Number(mediaBox[2]));
  check(
    drawn.width === Math.ceil(Number(mediaBox[1]) * scale) && drawn.height === Math.ceil(Number(mediaBox[2]) * scale) && drawn.label === "PDF page 1",
    `page 1 is drawn at the page's scaled size (${drawn.width}×${drawn.height})`,
  );
  check(!drawn.inThread, "the PDF renderer ran in its worker, not in the page's thread");

  // The MP4 plays.
  await (await (await row("clip.mp4")).findElement(By.css(".kld-name-button"))).click();
  const video = await wait(until.elementLocated(By.css("video.kld-preview-media")), "the MP4's player", 60000);
  const played = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const v = arguments[0];
     v.muted = true;
     const give = () => done({ time: v.currentTime, error: v.error ? v.error.code : 0, duration: v.duration });
     v.addEventListener("timeupdate", () => v.currentTime > 0 && give());
     v.addEventListener("error", give);
     v.play().catch((e) => done({ time: 0, error: String(e) }));`,
    video,
  );
  check(played.error === 0 && played.time > 0, `the MP4 plays (at ${played.time} s, error ${played.error})`);

  // Check the three, a folder on the second disk, Recover.
  const chosen = ["wide.jpg", "doc.pdf", "clip.mp4"];
  for (const name of chosen) {
    const box = await (await row(name)).findElement(By.css('input[type="checkbox"]'));
    await box.click();
    await wait(async () => box.isSelected(), `${name} checked`);
  }
  await search("");
  const picker = await driver.findElement(button("Choose destination folder"));
  await wait(async () => picker.isEnabled(), "the destination picker enabled");
  await picker.click();
  await wait(until.elementLocated(By.css(`button[title=${JSON.stringify(out)}]`)), "the destination shown");
  const recover = await driver.findElement(By.xpath("//footer//button[normalize-space(.)='Recover']"));
  await wait(async () => recover.isEnabled(), "Recover enabled");
  await recover.click();
  const report = await wait(until.elementLocated(By.css('[role=dialog][aria-label="Recovery report"]')), "the recovery report", 120000);
  const writtenRow = await report.findElement(By.css('tr[data-field="written"]'));
  const reportLine = [await (await writtenRow.findElement(By.css("th"))).getText(), await (await writtenRow.findElement(By.css("td"))).getText()];
  check(reportLine[0] === "Original files copied / verified" && reportLine[1] === String(chosen.length), `the report counts ${chosen.length} originals copied / verified (${reportLine.join(" ")})`);
  const written = readdirSync(out, { recursive: true, withFileTypes: true }).filter((e) => e.isFile()).map((e) => join(e.parentPath ?? e.path, e.name));
  const outDigests = written.map(digest).sort();
  const originals = chosen.map((n) => digest(join(samples, n))).sort();
  check(written.length === chosen.length && JSON.stringify(outDigests) === JSON.stringify(originals), `each output's SHA-256 is its original's (${written.length} files)`);
  await (await report.findElement(button("Done"))).click();
  await wait(async () => (await driver.findElements(By.css('[role=dialog][aria-label="Recovery report"]'))).length === 0, "the report closed");

  // A folder beside the image: the warning, then the question.
  // The picker waits for the page to be idle again (the recovery's end reaches it through the scan state).
  const again = await driver.findElement(By.css(`button[title=${JSON.stringify(out)}]`));
  await wait(async () => again.isEnabled(), "the destination picker enabled again");
  await again.click();
  await wait(until.elementLocated(By.css(`button[title=${JSON.stringify(beside)}]`)), "the second destination shown");
  const warning = await wait(until.elementLocated(By.xpath("//footer//*[@role='status'][contains(., 'Destination overlaps the source disk')]")), "the same-disk warning", 30000).catch(() => null);
  check(warning !== null, 'the footer warns "Destination overlaps the source disk"');
  await wait(async () => recover.isEnabled(), "Recover enabled again");
  await recover.click();
  const question = await wait(until.elementLocated(By.css('[role=dialog][aria-label="Same disk recovery warning"]')), "the same-disk question", 60000);
  const anyway = await question.findElement(button("Recover anyway"));
  check((await anyway.isEnabled()) && (await question.getText()).includes("Destination overlaps the source disk"), '"Recover anyway" is offered');
  await (await question.findElement(button("Cancel"))).click();
  check(readdirSync(beside).length === 0, "nothing is written beside the image");
} catch (error) {
  check(false, `the session ran: ${error && error.stack ? error.stack : error}`);
  if (driver) {
    // The window as it was when the run stopped, kept for the reader.
    const kept = join(tmpdir(), `kld-e2e-recover-${process.pid}.png`);
    await driver.takeScreenshot().then((b) => (writeFileSync(kept, Buffer.from(b, "base64")), console.log(`the window at the failure: ${kept}`)), () => {});
  }
} finally {
  const started = childrenOf(driverProcess.pid);
  if (driver) await Promise.race([driver.quit().catch(() => {}), new Promise((r) => setTimeout(r, 30000))]);
  for (const pid of started) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
  driverProcess.kill();
  rmSync(work, { recursive: true, force: true });
}
finish();
