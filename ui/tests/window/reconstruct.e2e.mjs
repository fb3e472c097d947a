// The reconstruction review in the real window, by clicks: the split JPEG of
// the reconstruction fixture (its clusters laid around a live file) opened
// and quick scanned, its Details tab's "Research reconstruction", the
// hypothesis whose SHA-256 is the original picture's chosen and previewed
// with the original's size as `identify` read it; then, with a second
// preview held in flight, the dialog closed: the page sends the cancel of
// that request and the discard of the token, and the program no longer
// knows the token. Needs a display (xvfb-run) and:
//   KLD_E2E_BIN   the keldara-e2e program
//   KLD_FIXTURES  the fixture folder (reconstruct/split.img with .sha256, .size, .name)
// The review with the preview drawn is compared with reconstruct-review.png
// beside this file (SSIM at least 0.9); KLD_E2E_UPDATE_BASELINE=1 writes a
// new baseline instead.
import { Builder, By, until } from "selenium-webdriver";
import { spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, comparePicture, finish, freePort, childrenOf, waitFor, driverListening } from "./harness.mjs";

const bin = process.env.KLD_E2E_BIN;
const fixtures = process.env.KLD_FIXTURES;
if (!bin || !fixtures) throw new Error("KLD_E2E_BIN and KLD_FIXTURES are needed");
const fixture = join(fixtures, "reconstruct", "split.img");
const sha256 = readFileSync(`${fixture}.sha256`, "utf8").trim();
const [width, height] = readFileSync(`${fixture}.size`, "utf8").trim().split(" ").map(Number);
const original = readFileSync(`${fixture}.name`, "utf8").trim();
if (!/^[0-9a-f]{64}$/.test(sha256) || !(width > 0 && height > 0) || !original) throw new Error("the fixture's digest, size or name is missing");
// A deleted FAT short name has lost its first character.
const listed = `?${original.slice(1)}`;

const work = mkdtempSync(join(tmpdir(), "kld-e2e-reconstruct-"));
mkdirSync(join(work, "src"));
const image = join(work, "src", "split.img");
copyFileSync(fixture, image);
writeFileSync(join(work, "picks"), `${image}\n`);

const port = await freePort();
const env = { ...process.env, KLD_E2E_PICKS: join(work, "picks"), ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ""}:detect_leaks=0` };
const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: "inherit" });
let driver;
const button = (name) => By.xpath(`//button[normalize-space(.)=${JSON.stringify(name)}]`);
const wait = (condition, what, ms = 90000) => waitFor(driver, condition, `waiting for ${what}`, ms);
const reviewDialog = By.css('[role=dialog][aria-label="Reconstruction review"]');
// A control inside the dialog's scrolled panel, brought into view first.
async function press(element) {
  await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", element);
  await element.click();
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
  await wait(async () => {
    const counts = await driver.findElements(By.xpath("//*[contains(normalize-space(.), ' detected') and not(*)]"));
    return counts.length > 0 && /^[1-9]\d* detected$/.test((await counts[0].getText()).trim());
  }, "the sources counted");
  await (await driver.findElement(button("Open image"))).click();
  const radio = await wait(until.elementLocated(By.css('input[type=radio][aria-label="Select split.img"]')), "the image's row");
  await wait(async () => radio.isSelected(), "the image selected");
  await wait(async () => (await driver.findElement(button("Start Quick Scan"))).isEnabled(), "Start Quick Scan enabled");
  await (await driver.findElement(button("Start Quick Scan"))).click();
  await wait(until.elementLocated(By.css('section[aria-label="Results"]')), "the Results page");
  await wait(async () => (await driver.findElements(button("Pause"))).length === 0 && (await driver.findElements(button("New scan"))).length > 0, "the scan's end");

  const name = await wait(
    () => driver.executeScript(`return [...document.querySelectorAll(".kld-list-area tr[data-id] .kld-name")].find((n) => n.textContent === arguments[0]) ?? null`, listed),
    `the row of ${listed}`,
  );
  const revision = () => driver.executeScript('return document.querySelector(".kld-results")?.dataset.candidateRevision ?? null');
  const scanned = await revision();
  await (await name.findElement(By.xpath("ancestor::button"))).click();
  // The picture's own preview first: the program admits a review only while no read of the session runs.
  const own = await wait(until.elementLocated(By.css(".kld-preview-image img")), "the picture's preview");
  await wait(async () => (await driver.executeScript("return arguments[0].complete && arguments[0].naturalWidth > 0", own)) === true, "the picture decoded");
  // The preview records the picture's metadata in its row, a new revision of
  // the candidate, which rebuilds the launcher: the page has it first.
  await wait(async () => (await revision()) !== scanned, `the candidate's revision after ${scanned}`);
  await (await wait(until.elementLocated(By.css('[role=tab][id="kld-preview-tab-Details"]')), "the Details tab")).click();
  const research = await wait(until.elementLocated(button("Research reconstruction")), "the launcher's button", 60000);
  await wait(async () => research.isEnabled(), "the launcher enabled");
  await research.click();
  const dialog = await wait(until.elementLocated(reviewDialog), "the review dialog");
  const left = await wait(until.elementLocated(By.xpath("//label[contains(., 'Left hypothesis')]/select")), "the hypotheses", 120000);

  // The hypothesis of the original's digest, by its label's first 12 digits.
  const choice = await wait(async () => {
    for (const option of await left.findElements(By.css("option"))) {
      if ((await option.getText()).endsWith(` · ${sha256.slice(0, 12)}`)) return option;
    }
    return false;
  }, "the original's hypothesis among those listed").catch(() => null);
  check(choice !== null, `a hypothesis has the original's SHA-256 ${sha256.slice(0, 12)}…`);
  if (choice) {
    const id = await choice.getAttribute("value");
    await choice.click();
    await wait(async () => (await left.getAttribute("value")) === id, "the hypothesis chosen");
    await press((await dialog.findElements(button("Preview hypothesis")))[0]);
    const card = By.css(`.kld-recon-card[data-hypothesis=${JSON.stringify(id)}]`);
    const picture = await wait(until.elementLocated(By.css(`.kld-recon-card[data-hypothesis=${JSON.stringify(id)}] img`)), "the hypothesis's preview", 120000);
    const drawn = await driver.executeScript(
      `const img = arguments[0], card = arguments[0].closest("article");
       return { alt: img.alt, natural: [img.naturalWidth, img.naturalHeight], complete: img.complete, text: card.textContent };`,
      picture,
    );
    await wait(async () => (await driver.executeScript("return arguments[0].complete && arguments[0].naturalWidth > 0", picture)) === true, "the preview decoded");
    const natural = await driver.executeScript("return [arguments[0].naturalWidth, arguments[0].naturalHeight]", picture);
    check(drawn.alt === "Derived PNG preview", "the card draws the derived PNG");
    check(drawn.text.includes(`Original dimensions: ${width} × ${height}`), `the card reads the original's ${width} × ${height}`);
    const evidence = await driver.findElement(By.xpath(`//article[@data-hypothesis=${JSON.stringify(id)}]//button[contains(., 'Extent and hash evidence')]`));
    await press(evidence);
    const stream = await wait(until.elementLocated(By.xpath(`//article[@data-hypothesis=${JSON.stringify(id)}]//p[contains(., 'Whole stream SHA-256')]/code`)), "the hash evidence");
    check((await stream.getText()) === sha256, "the card's whole-stream SHA-256 is the original's");
    // The derived picture keeps the original's shape, at most 640 wide or high.
    const scale = Math.min(1, 640 / Math.max(width, height));
    check(
      Math.abs(natural[0] - width * scale) <= 1 && Math.abs(natural[1] - height * scale) <= 1,
      `the preview is drawn at the original's size scaled to ${Math.round(width * scale)} × ${Math.round(height * scale)} (${natural.join(" × ")})`,
    );
    await driver.findElement(card);

    await comparePicture(driver, "reconstruct-review.png", "the review's window");

    // The page's bridge watched from here on, a preview's reply held back.
    await driver.executeScript(`
      const real = window.webkit.messageHandlers;
      const sent = [];
      const held = [];
      const send = real.kld.postMessage.bind(real.kld);
      const kld = { postMessage: (message) => {
        sent.push(message);
        if (message.cmd !== "preview_reconstruction") return send(message);
        return new Promise((resolve, reject) => held.push(() => send(message).then(resolve, reject)));
      } };
      // The host's handler object takes a method of its own over its prototype's.
      Object.defineProperty(real.kld, "postMessage", { configurable: true, writable: true, value: kld.postMessage });
      window.__kldWatch = { sent, held, send };`);
    await press((await dialog.findElements(button("Preview hypothesis")))[0]);
    await wait(async () => (await driver.executeScript("return window.__kldWatch.held.length")) === 1, "the preview held in flight", 30000);
    await press(await dialog.findElement(By.xpath(".//div[contains(@class, 'kld-dialog-actions')]/button[normalize-space(.)='Close']")));
    await wait(async () => (await driver.findElements(reviewDialog)).length === 0, "the review closed");
    const sent = await wait(async () => {
      const list = await driver.executeScript("return window.__kldWatch.sent");
      const held = list.find((m) => m.cmd === "preview_reconstruction");
      return list.some((m) => m.cmd === "discard_reconstruction") && list.some((m) => m.cmd === "cancel_reconstruction" && m.args.request === held?.args.request) ? list : false;
    }, "the cancel and the discard", 30000).catch(() => driver.executeScript("return window.__kldWatch.sent"));
    const preview = sent.find((m) => m.cmd === "preview_reconstruction");
    const cancel = sent.find((m) => m.cmd === "cancel_reconstruction" && m.args.request === preview?.args.request);
    const discard = sent.find((m) => m.cmd === "discard_reconstruction");
    check(!!preview && !!cancel && cancel.args.request === preview.args.request, `closing sends cancel_reconstruction for the request in flight (${JSON.stringify(sent.map((m) => [m.cmd, m.args.request ?? m.args.token]))})`);
    check(!!preview && !!discard && discard.args.token === preview.args.token, "closing sends discard_reconstruction for the review's token");
    // The held reply lets go; the program has forgotten the token.
    const after = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__kldWatch.held.splice(0).forEach((go) => go());
       const p = arguments[0];
       window.__kldWatch.send({ cmd: "preview_reconstruction", args: p.args })
         .then((t) => done({ ok: true, text: String(t).slice(0, 200) }), (e) => done({ ok: false, text: String(e && e.message || e) }));`,
      preview ?? { args: {} },
    );
    check(!after.ok, `the discarded token is refused by the program (${after.text})`);
  }
} catch (error) {
  check(false, `the session ran: ${error && error.stack ? error.stack : error}`);
  if (driver) {
    // The window as it was when the run stopped, kept for the reader.
    const kept = join(tmpdir(), `kld-e2e-reconstruct-${process.pid}.png`);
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
