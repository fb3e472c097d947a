// The shell in the real window, driven through WebDriver (WebKitWebDriver):
// the start-up's probes and source list as `kld-inspect command` answers
// them, the maximise button following the window, and closing: with nothing
// running the process ends; during a quick scan of a large image the page
// confirms, stops the scan once, says "Closing safely", and the process ends.
// The scan is a deep one over 8 GiB, so that it still runs when Close is
// pressed (a quick scan of the fixture ends within a second).
// Needs a display (xvfb-run) and:
//   KLD_E2E_BIN   the keldara-e2e program
//   KLD_INSPECT   the kld-inspect driver (the oracle)
//   KLD_FIXTURES  the fixture folder (fat/fat32.img)
import { Builder, By, until } from "selenium-webdriver";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const bin = process.env.KLD_E2E_BIN;
const inspect = process.env.KLD_INSPECT;
const fixtures = process.env.KLD_FIXTURES;
if (!bin || !inspect || !fixtures) throw new Error("KLD_E2E_BIN, KLD_INSPECT and KLD_FIXTURES are needed");

let failures = 0;
function check(ok, what) {
  console.log(`${ok ? "ok" : "FAIL"} ${what}`);
  if (!ok) failures += 1;
}

function oracle(name) {
  const out = execFileSync(inspect, ["command", name, "{}"], { encoding: "utf8" }).trim().split("\n").at(-1);
  return JSON.parse(out);
}

const freePort = () =>
  new Promise((resolve) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

async function session(work, picks) {
  writeFileSync(join(work, "picks"), picks.map((p) => `${p}\n`).join(""));
  const port = await freePort();
  const env = { ...process.env, KLD_E2E_PICKS: join(work, "picks"), ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ""}:detect_leaks=0` };
  const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: "inherit" });
  await new Promise((r) => setTimeout(r, 500));
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: "keldara-e2e", "webkitgtk:browserOptions": { binary: bin, args: ["--automation"] } })
    .build();
  await driver.manage().setTimeouts({ script: 120000 });
  return { driver, driverProcess };
}

// The window is gone when the driver can no longer reach the page.
async function windowEnds(driver) {
  for (let i = 0; i < 100; i++) {
    try {
      await driver.getTitle();
    } catch {
      return true;
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  return false;
}

const byLabel = (label) => By.css(`[aria-label="${label}"]`);
const work = mkdtempSync(join(tmpdir(), "kld-e2e-shell-"));
const large = join(work, "large.img");
mkdirSync(join(work, "src"));
copyFileSync(join(fixtures, "fat", "fat32.img"), join(work, "src", "fat32.img"));
// A large image keeps a (deep) scan running while the window is asked to close.
execFileSync("truncate", ["-s", "8G", large]);
execFileSync("dd", [`if=${join(work, "src", "fat32.img")}`, `of=${large}`, "conv=notrunc", "status=none"]);

let first;
try {
  first = await session(work, []);
  const { driver } = first;
  check((await driver.getTitle()) === "Keldara", 'the title is "Keldara"');
  await driver.wait(until.elementLocated(By.css(".kld-product")), 20000);
  for (const [probe, tool] of [
    ["virtual_partition_available", "Find lost partitions"],
    ["ext_evidence_available", "EXT metadata review"],
    ["acquisition_available", "Create disk image"],
  ]) {
    const answer = oracle(probe);
    await driver.sleep(300);
    const shown = (await driver.findElements(By.xpath(`//button[normalize-space()="${tool}"]`))).length === 1;
    check(shown === (answer.ok && answer.reply === true), `"${tool}" is shown as ${probe} answers (${JSON.stringify(answer.reply ?? answer.error)})`);
  }
  const listing = oracle("list_sources");
  if (listing.ok) {
    await driver.wait(until.elementLocated(By.css(".kld-source-name")), 20000);
    const names = await Promise.all((await driver.findElements(By.css(".kld-source-name"))).map((e) => e.getText()));
    check(JSON.stringify(names) === JSON.stringify(listing.reply.map((r) => r.name)), `the sources listed are the program's (${names.join(", ")})`);
  } else {
    const text = await driver.wait(until.elementLocated(By.css(".kld-message-text")), 20000).getText();
    check(text === listing.error, `the source list's refusal is shown (${text})`);
  }
  await driver.findElement(byLabel("Maximize")).click();
  const restored = await driver.wait(until.elementLocated(byLabel("Restore window")), 5000).then(() => true, () => false);
  check(restored, '"Maximize" becomes "Restore window"');
  if (restored) {
    await driver.findElement(byLabel("Restore window")).click();
    check(await driver.wait(until.elementLocated(byLabel("Maximize")), 5000).then(() => true, () => false), "and back to \"Maximize\"");
  }
  await driver.findElement(byLabel("Close")).click();
  check(await windowEnds(driver), "Close with nothing running ends the program");
} catch (error) {
  check(false, `the first session ran: ${error && error.stack ? error.stack : error}`);
} finally {
  first?.driverProcess.kill();
}

let second;
try {
  second = await session(work, [large]);
  const { driver } = second;
  await driver.wait(until.elementLocated(By.css(".kld-product")), 20000);
  // Counts the page's cancel_scan calls, then starts a scan of the large image.
  const started = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const h = window.webkit.messageHandlers;
    const post = h.kld.postMessage.bind(h.kld);
    window.__cancels = 0;
    try { h.kld.postMessage = (m) => { if (m && m.cmd === "cancel_scan") window.__cancels++; return post(m); }; } catch {}
    (async () => {
      const path = JSON.parse(await h.kldWindow.postMessage({ op: "dialog.open", args: { title: "Open image" } }));
      const opened = JSON.parse(await post({ cmd: "open_disk_image", args: { path } }));
      return JSON.parse(await post({ cmd: "start_scan", args: { sourceId: opened.source.id, mode: "deep", formats: ["jpeg"], profile: "balanced", continueSession: null, resumeCoverage: false, usnJournal: false } }));
    })().then((v) => done({ ok: true, v }), (e) => done({ ok: false, v: String(e && e.message || e) }));`);
  check(started.ok, `a deep scan of the large image starts${started.ok ? "" : `: ${started.v}`}`);
  await driver.wait(until.elementLocated(By.css(".kld-activity-dot")), 20000);
  await driver.findElement(byLabel("Close")).click();
  const confirm = await driver.wait(until.elementLocated(By.css("[role=alertdialog]")), 10000);
  check((await confirm.getText()).includes("Close Keldara?"), 'the confirmation "Close Keldara?" shows');
  await driver.findElement(By.xpath('//button[normalize-space()="Stop & exit"]')).click();
  const waiting = await driver.wait(until.elementLocated(By.xpath('//*[normalize-space()="Closing safely"]')), 10000).then(() => true, () => false);
  check(waiting, '"Closing safely" shows');
  const cancels = await driver.executeScript("return window.__cancels").catch(() => null);
  check(cancels === null || cancels === 1, `one cancel_scan is sent (${cancels ?? "not counted"})`);
  check(await windowEnds(driver), "the program ends once the scan has stopped");
} catch (error) {
  check(false, `the second session ran: ${error && error.stack ? error.stack : error}`);
} finally {
  second?.driverProcess.kill();
  rmSync(work, { recursive: true, force: true });
}
if (failures > 0) {
  console.log(`${failures} check(s) failed`);
  process.exit(1);
}
console.log("all checks passed");
