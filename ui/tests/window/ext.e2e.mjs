// The EXT metadata review in the real window, driven through WebDriver as a
// user would, on a copy of the live ext4 image census-narrow.img: "Open
// image" through keldara-e2e's scripted picker, "EXT metadata review", "Read
// metadata" lists observations; /big.bin's "Check admission" answers "Current
// file content"; a 4 KiB preview's hex rows are debugfs's first 4 KiB of the
// file; a reference session saved to the second disk (the fake topology's)
// and reopened keeps its evidence digest; "Recover to new output" writes a
// file there with debugfs's SHA-256; and "Storage health" for the made-up
// machine's SSD (harness.mjs) shows that disk's facts, "Device identity
// unavailable" and "No scan data", with "Read SMART" disabled. Needs a
// display (xvfb-run) and:
//   KLD_E2E_BIN   the keldara-e2e program
//   KLD_FIXTURES  the fixture folder (ext/census-narrow.img)
import { Builder, By, Key, until } from "selenium-webdriver";
import { createHash } from "node:crypto";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { isDeepStrictEqual as same } from "node:util";
import { check, finish, freePort, waitFor, driverListening } from "./harness.mjs";

const bin = process.env.KLD_E2E_BIN;
const fixtures = process.env.KLD_FIXTURES;
if (!bin || !fixtures) throw new Error("KLD_E2E_BIN and KLD_FIXTURES are needed");

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// The made-up machine's system SSD as the storage health dialog shows it:
// its row's name and length (256,060,514,304 B), and the inventory's
// serial, bus, media, partition style, sector sizes and write cache, with
// the mount point of its volume.
const SSD = {
  name: "Disk sdy · ATA Keldara Test SSD",
  capacity: "238.5 GB",
  identity: [
    ["Model", "Disk sdy · ATA Keldara Test SSD"],
    ["Capacity", "238.5 GB"],
    ["Firmware", "—"],
    ["Serial number", "KT-SSD-0001"],
    ["Interface", "SATA"],
    ["Media type", "SSD"],
    ["Standard", "—"],
    ["Transfer mode", "—"],
    ["Mount points", "/"],
    ["Partition type", "GPT"],
    ["Logical sector size", "512 B"],
    ["Physical sector size", "4096 B"],
    ["Rotation rate", "—"],
    ["Write cache", "Enabled"],
    ["Features", "—"],
    ["Linux health", "—"],
  ],
  counters: [
    ["Power-on hours", "—"],
    ["Power cycles", "—"],
    ["Host reads", "—"],
    ["Host writes", "—"],
  ],
};

// Beside the fixtures, on a disk: outputs need a physical disk under them.
const work = mkdtempSync(join(realpathSync(join(fixtures, "..")), "ext-e2e."));
const image = join(work, "src", "census-narrow.img");
const out = join(work, "out");
const reopened = join(out, "reopened.kld-ext-session.json");
mkdirSync(join(work, "src"));
mkdirSync(out);
copyFileSync(join(fixtures, "ext", "census-narrow.img"), image);
const before = sha256(readFileSync(image));
// The oracle: the file as debugfs reads it from the same image.
const whole = execFileSync("debugfs", ["-R", "cat /big.bin", image], { maxBuffer: 64 << 20, stdio: ["ignore", "pipe", "ignore"] });
if (whole.length < 4096) throw new Error(`debugfs printed ${whole.length} bytes of /big.bin`);
// The pickers' answers: the image, the session folder, the session to
// reopen (a copy of the one saved, made meanwhile), a second session folder
// for the reopened review, the recovery folder.
const again = join(out, "again");
mkdirSync(again);
writeFileSync(join(work, "picks"), `${image}\n${out}\n${reopened}\n${again}\n${out}\n`);

const port = await freePort();
const env = {
  ...process.env,
  KLD_E2E_PICKS: join(work, "picks"),
  KLD_E2E_ASK: "keep",
  KLD_INSPECT_TOPOLOGY: `${out}=4242`,
  ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ""}:detect_leaks=0`,
};
const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: "inherit" });
let driver;
const button = (name) => By.xpath(`.//button[normalize-space(.)=${JSON.stringify(name)} or @aria-label=${JSON.stringify(name)}]`);
const radio = (name) => By.css(`input[type=radio][aria-label=${JSON.stringify(`Select ${name}`)}]`);
const wait = (condition, what, ms = 90000) => waitFor(driver, condition, what, ms);
const inDialog = (dialog, by) => wait(async () => (await dialog.findElements(by))[0] ?? false, String(by));
const textOf = (el) => driver.executeScript("return arguments[0].textContent", el);
/** Waits until the button is enabled, then presses it. */
async function press(scope, name) {
  const b = await wait(async () => {
    const found = (await scope.findElements(button(name)))[0];
    return found && (await found.isEnabled()) ? found : false;
  }, `"${name}" enabled`);
  await tap(b);
}
/** Clicks an element once it is scrolled into the dialog's view. */
async function tap(el) {
  await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", el);
  await el.click();
}
async function replace(input, text) {
  await input.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  await input.sendKeys(text);
}
const idle = (dialog) => wait(async () => (await dialog.findElements(button("Stop"))).length === 0 && (await dialog.findElements(By.css("progress"))).length === 0, "the EXT job ended");

/** Lists the observations of big.bin and opens its live entry's preview panel. */
async function chooseBigBin(dialog) {
  const search = await inDialog(dialog, By.css('input[type="search"]'));
  await replace(search, "big.bin");
  const row = await wait(async () => {
    for (const tr of await dialog.findElements(By.css(".kld-ext-panes tbody tr"))) {
      if ((await textOf(tr)).includes("Current directory entry")) return tr;
    }
    return false;
  }, "big.bin's live entry");
  await tap(await row.findElement(By.css("button")));
  return inDialog(dialog, By.css('section[aria-label="EXT content preview"]'));
}
async function checkAdmission(dialog) {
  const panel = await chooseBigBin(dialog);
  await press(panel, "Check admission");
  await wait(async () => (await panel.findElements(By.css(".kld-ext-facts, [role=alert]"))).length > 0, "the admission or its refusal");
  const alert = (await panel.findElements(By.css("[role=alert]")))[0];
  if (alert) throw new Error(`the admission was refused: ${await textOf(alert)}`);
  return panel;
}

try {
  await driverListening(port, driverProcess);
  driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: "keldara-e2e", "webkitgtk:browserOptions": { binary: bin, args: ["--automation"] } })
    .build();
  await wait(until.elementLocated(By.xpath("//h3[normalize-space(.)='Storage sources']")), "the Scan page");
  // The start-up listing first: an image opened meanwhile would be listed over.
  await wait(async () => (await driver.findElements(By.css('input[type=radio][aria-label^="Select "]'))).length > 0, "the first listing");
  await press(driver, "Open image");
  const row = await wait(until.elementLocated(radio("census-narrow.img")), "the image's row");
  await wait(async () => row.isSelected(), "the image selected");

  await press(driver, "Storage tools");
  await press(driver, "EXT metadata review");
  const dialog = await wait(until.elementLocated(By.css('[role=dialog][aria-label="EXT metadata review"]')), "the EXT dialog");
  await press(dialog, "Read metadata");
  const listed = await wait(async () => {
    const line = (await dialog.findElements(By.xpath(".//span[contains(., 'matching observations')]")))[0];
    const alert = (await dialog.findElements(By.css("[role=alert]")))[0];
    if (alert) return `refused: ${await textOf(alert)}`;
    return line ? textOf(line) : false;
  }, "the observations");
  const count = Number(/^([\d,.]+) matching/.exec(listed)?.[1].replace(/[,.]/g, "") ?? "0");
  check(count > 0, `"Read metadata" lists observations (${listed})`);

  let panel = await checkAdmission(dialog);
  const facts = await textOf(panel);
  check(/Current file content\s*Mapping admitted/.test(facts), '"Check admission" admits "Current file content"');
  const length = await inDialog(panel, By.xpath(".//label[span[normalize-space(.)='Length (bytes)']]/input"));
  await replace(length, "4096");
  await wait(async () => (await length.getAttribute("value")) === "4096", "the length 4096");
  await press(panel, "Read preview range");
  const result = await inDialog(panel, By.css(".kld-ext-result, [role=alert]")).catch(async (e) => {
    throw new Error(`${e.message}; the panel reads: ${await textOf(panel)}`);
  });
  if ((await result.getAttribute("role")) === "alert") throw new Error(`the preview was refused: ${await textOf(result)}`);
  const rows = [];
  for (let page = 0; page < 16; page++) {
    const pre = await inDialog(result, By.css("pre.kld-ext-hex"));
    const shown = await wait(async () => {
      const t = await textOf(pre);
      return t.startsWith((page * 256).toString(16).padStart(8, "0")) ? t : false;
    }, `hex page ${page + 1}`);
    rows.push(...shown.split("\n"));
    if (page < 15) await tap(await result.findElement(By.xpath(".//div[pre]/p[last()]/button[normalize-space(.)='Next page']")));
  }
  const well = rows.every((line, i) => line.startsWith(`${(i * 16).toString(16).padStart(8, "0")}  `) && line.length === 8 + 2 + 47 + 2 + 16);
  check(rows.length === 256 && well, `the preview shows 256 rows of 16 bytes (${rows.length})`);
  const shownBytes = Buffer.from(rows.map((line) => line.slice(10, 57).replace(/ /g, "")).join(""), "hex");
  check(sha256(shownBytes) === sha256(whole.subarray(0, 4096)), "the hex rows hash as debugfs's first 4 KiB of /big.bin");

  // A reference session saved on the second disk, reopened from a copy,
  // and the reopened review saved again: both files name one document.
  const save = async (folder) => {
    await press(dialog, "Save EXT reference session");
    const saved = await wait(async () => {
      const status = (await dialog.findElements(By.css(".kld-ext-sessions [role=status]")))[0];
      const alert = (await dialog.findElements(By.css(".kld-alert[role=alert]")))[0];
      if (alert) return `refused: ${await textOf(alert)}`;
      const t = status ? await textOf(status) : "";
      return t.startsWith("EXT reference session saved: ") ? t : false;
    }, "the session saved");
    const path = /^EXT reference session saved: (.*)$/.exec(saved)?.[1] ?? "";
    check(path.startsWith(`${folder}/`) && path.endsWith(".kld-ext-session.json"), `the session is saved on the second disk (${saved})`);
    return path;
  };
  const digestOf = (path) => (path ? JSON.parse(readFileSync(path, "utf8")).evidence_digest : undefined);
  const savedPath = await save(out);
  const savedDigest = digestOf(savedPath);
  if (savedPath) copyFileSync(savedPath, reopened);
  await press(dialog, "Open EXT reference session");
  const revalidated = await wait(async () => {
    const status = (await dialog.findElements(By.css(".kld-ext-sessions [role=status]")))[0];
    const alert = (await dialog.findElements(By.css(".kld-alert[role=alert]")))[0];
    if (alert) return `refused: ${await textOf(alert)}`;
    const t = status ? await textOf(status) : "";
    return t === "EXT reference session revalidated" ? t : false;
  }, "the session reopened");
  if (revalidated !== "EXT reference session revalidated") {
    const state = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.webkit.messageHandlers.kld.postMessage({ cmd: "get_scan_state", args: {} }).then(done, (e) => done(String(e)));`);
    console.log(`the program's state then: ${state}`);
  }
  check(revalidated === "EXT reference session revalidated", `the reopened session is revalidated (${revalidated})`);
  const againPath = await save(again);
  check(/^[0-9a-f]{64}$/.test(savedDigest ?? "") && digestOf(againPath) === savedDigest, "the reopened session keeps the evidence digest");

  // Recovery of the whole stream to the second disk.
  panel = await checkAdmission(dialog);
  const recovery = await inDialog(panel, By.css('section[aria-label="EXT recovery"]')).catch(async (e) => {
    throw new Error(`${e.message}; the panel reads: ${await textOf(panel)}`);
  });
  // The list opens outside the modal, so the keyboard chooses.
  const modes = await inDialog(recovery, By.css("[role=combobox]"));
  await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' }); arguments[0].focus()", modes);
  await wait(async () => {
    if ((await textOf(modes)).includes("Copy current stream")) return true;
    await modes.sendKeys(Key.ARROW_DOWN);
    await modes.sendKeys(Key.ENTER);
    return false;
  }, '"Copy current stream" chosen');
  await press(recovery, "Choose separate destination");
  await wait(async () => (await recovery.findElements(By.xpath(`.//span[@title=${JSON.stringify(out)}]`))).length > 0, "the destination shown");
  await press(recovery, "Recover to new output");
  const receipt = await wait(async () => {
    const r = (await recovery.findElements(By.css(".kld-ext-receipt")))[0];
    const alert = (await recovery.findElements(By.css("[role=alert]")))[0];
    if (alert) return `refused: ${await textOf(alert)}`;
    return r ? textOf(r) : false;
  }, "the receipt");
  check(receipt.startsWith("Current stream copied"), `the receipt reads "Current stream copied" (${receipt.slice(0, 80)})`);
  const written = readdirSync(out).filter((n) => n.endsWith("-current.bin"));
  check(written.length === 1 && sha256(readFileSync(join(out, written[0]))) === sha256(whole), `the recovered ${written[0]} has debugfs's SHA-256`);
  await idle(dialog);
  await press(dialog, "Close");
  await wait(async () => (await driver.findElements(By.css(".ext-evidence-modal"))).length === 0, "the EXT dialog closed");
  check(sha256(readFileSync(image)) === before, "the image is unchanged");

  // Storage health of the made-up machine's system SSD (machine/sources.tsv
  // and inventory.json): its row's facts, and, since nothing of that machine
  // is a device here, no identity the program could query, so "Read SMART"
  // stays disabled and no scan has read it.
  await press(driver, "Disks");
  const ssd = await wait(until.elementLocated(radio(SSD.name)), "the made-up machine's SSD", 30000).catch(() => null);
  check(ssd !== null, `the Scan page lists the made-up machine's disk "${SSD.name}"`);
  if (ssd) {
    await tap(ssd);
    await press(driver, "Storage tools");
    await press(driver, "Storage health");
    const health = await wait(until.elementLocated(By.css('[role=dialog][aria-label="Storage health"]')), "the health dialog");
    await wait(async () => !/Loading…|Reading device health…/.test(await textOf(health)), "the health dialog settled");
    const shown = await driver.executeScript(
      `const dialog = arguments[0];
       const text = (el) => (el ? el.textContent.trim() : null);
       const facts = (scope) => scope ? [...scope.querySelectorAll(".kld-fact")].map((f) => [text(f.querySelector("dt")), text(f.querySelector("dd"))]) : null;
       const read = [...dialog.querySelectorAll("button")].find((b) => b.textContent.trim() === "Read SMART");
       const card = dialog.querySelector(".kld-health-card");
       const evidence = dialog.querySelector('[aria-label="Scan read evidence"]');
       return {
         source: [...dialog.querySelectorAll(".kld-tool-source > span")].map(text),
         disk: text(dialog.querySelector('[role=combobox][aria-label="Physical disk"]')),
         read: read ? { disabled: read.disabled, title: read.title } : null,
         status: card ? [text(card.querySelector(".kld-health-card-title")), text(card.querySelector(".kld-health-grade")), text(card.querySelector(".kld-health-line"))] : null,
         temperature: text(dialog.querySelectorAll(".kld-health-card")[1]?.querySelector("strong")),
         report: facts(dialog.querySelector(".kld-health-report")),
         evidence: evidence ? { chip: text(evidence.querySelector(".kld-chip")), caption: text(evidence.querySelector(".kld-clip")), facts: facts(evidence) } : null,
         alerts: [...dialog.querySelectorAll("[role=alert]")].map(text),
       };`,
      health,
    );
    check(same(shown.source, [SSD.name, SSD.capacity]) && shown.disk === SSD.name, `the dialog is for ${SSD.name}, ${SSD.capacity}, chosen as its physical disk (${JSON.stringify([shown.source, shown.disk])})`);
    check(same(shown.status, ["SMART status", "Unknown", "Device identity unavailable"]) && shown.temperature === "—", `its status reads "Unknown", "Device identity unavailable" (${JSON.stringify([shown.status, shown.temperature])})`);
    check(same(shown.read, { disabled: true, title: "Explicit read-only query. A device may wake up. No background polling or self-test." }), `"Read SMART" is there and disabled (${JSON.stringify(shown.read)})`);
    const facts = [...SSD.identity, ...SSD.counters];
    const got = shown.report ?? [];
    const first = [...facts, null].findIndex((fact, i) => (fact === null ? got.length > i : !same(got[i], fact)));
    check(
      first < 0,
      first < 0 ? `the report shows the disk's ${facts.length} facts` : `the report's fact ${first + 1} reads ${JSON.stringify(got[first] ?? "nothing")}, not ${JSON.stringify(facts[first] ?? "nothing")}`,
    );
    check(
      same(shown.evidence, { chip: "No scan data", caption: SSD.name, facts: [["Read requests", "—"], ["Read errors", "—"], ["Unreadable bytes", "—"]] }),
      `the scan read evidence reads "No scan data" for ${SSD.name} (${JSON.stringify(shown.evidence)})`,
    );
    check(shown.alerts.length === 0, `the dialog shows no error (${JSON.stringify(shown.alerts)})`);
  }
} catch (error) {
  check(false, `the session ran: ${error && error.stack ? error.stack : error}`);
} finally {
  if (driver) await driver.quit().catch(() => {});
  driverProcess.kill();
  rmSync(work, { recursive: true, force: true });
}
finish();
