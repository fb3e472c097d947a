// The page's process ending in the real window, driven through WebDriver: a
// Deep Scan of the FAT fixture's image (followed by a sparse 16 GiB) is
// started by clicks and paused; the page's web process (the
// WebKitWebProcess child of keldara-e2e) is killed by its id. WebDriver ends
// its session with the page; a new session (the driver reaches the program
// through its remote inspector) finds the window, which has loaded the page
// again: a new web process draws it, the message line says
// "The window's page stopped unexpectedly and was reloaded.", and the page
// shows the scan the program holds: "Paused", at the very same progress,
// with the rows found so far. Resumed and killed again, the page comes back
// with the program's state of the scan (running, or completed if it ended
// meanwhile), then shows it "Completed" with the session's rows: "Found" and the list's count are the
// program's, and the rows name every deleted file fls -r -p lists in
// fat32.img. Needs a display (xvfb-run) and:
//   KLD_E2E_BIN   the keldara-e2e program
//   KLD_FIXTURES  the fixture folder (fat/)
import { By } from "selenium-webdriver";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { alive, askProgram, check, childrenOf, finish, flsFiles, openTargetWindow, rowFiles, scriptedEnv, sessionRowsBody, untilValue } from "./harness.mjs";

const bin = process.env.KLD_E2E_BIN;
const fixtures = process.env.KLD_FIXTURES;
if (!bin || !fixtures) throw new Error("KLD_E2E_BIN and KLD_FIXTURES are needed");

const RELOADED = "The window's page stopped unexpectedly and was reloaded.";
const LONG = 240000;

const work = mkdtempSync(join(tmpdir(), "kld-e2e-reload-"));
mkdirSync(join(work, "src"));
mkdirSync(join(work, "out"));
const image = join(work, "src", "fat32.img");
copyFileSync(join(fixtures, "fat", "fat32.img"), image);
// The oracle, read before the image grows: the deleted regular files of the
// volume (harness.mjs flsFiles).
const flsDeleted = flsFiles([image], { deleted: true });
if (flsDeleted.length === 0) throw new Error("fls lists no deleted file in fat32.img");
execFileSync("truncate", ["-s", "16G", image]);
writeFileSync(join(work, "picks"), `${image}\n`);

let driver;
let session;
let program;
let driverProcess;
// A page being loaded anew answers the driver with errors meanwhile, which
// count as "not yet".
const until$ = (condition, what, ms = LONG) => untilValue(condition, what, ms);
const button = (name) => By.xpath(`//button[normalize-space(.)=${JSON.stringify(name)}]`);
const press = async (by, what) => {
  const element = await until$(async () => {
    const found = (await driver.findElements(by))[0];
    return found && (await found.isEnabled()) ? found : false;
  }, `${what} enabled`);
  await element.click();
};
const text = async (css) => (await driver.findElement(By.css(css))).getText();
const badge = () => text(".kld-scan-header .session-state");
const progress = async () => {
  const now = Number(await (await driver.findElement(By.css('.kld-scan-header [role="progressbar"]'))).getAttribute("aria-valuenow"));
  return Number.isFinite(now) ? now : false;
};
const message = async () => (await driver.findElements(By.css(".kld-message-text"))).length > 0 ? text(".kld-message-text") : "";
const webProcesses = () => childrenOf(program.pid, "WebKitWebProces").filter(alive);
// Reads through the page's own bridge.
const bridge = async (body) => {
  const r = await askProgram(driver, body);
  if (!r.ok) throw new Error(r.v);
  return r.v;
};

// Kills the page's web process and waits for the page a new one draws, in
// a new session: its message line says what happened.
async function killPage(what) {
  const [old] = webProcesses();
  if (!old) throw new Error("no WebKitWebProcess under keldara-e2e");
  process.kill(old, "SIGKILL");
  await until$(async () => !alive(old), `web process ${old} to end`);
  const fresh = await until$(async () => webProcesses().find((p) => p !== old) ?? false, "a new web process");
  await driver.quit().catch(() => {});
  driver = await until$(() => session(), "a new WebDriver session");
  await driver.manage().setTimeouts({ script: LONG });
  const said = await until$(async () => ((await message()) === RELOADED ? RELOADED : false), "the reloaded page's message").catch(() => false);
  check(said === RELOADED, `${what}: killed web process ${old}, a new one (${fresh}) draws the page, whose message line says "${RELOADED}" (${await message().catch(() => "?")})`);
}

try {
  ({ session, program, driverProcess } = await openTargetWindow(bin, scriptedEnv(join(work, "picks"), join(work, "out"))));
  driver = await until$(() => session(), "a WebDriver session");
  await driver.manage().setTimeouts({ script: LONG });
  await until$(async () => (await driver.findElements(By.xpath("//h3[normalize-space(.)='Storage sources']"))).length > 0, "the Scan page");
  await press(button("Open image"), "Open image");
  await until$(async () => driver.findElement(By.css('input[type=radio][aria-label="Select fat32.img"]')).isSelected(), "fat32.img selected");
  await press(By.xpath("//div[@role='group'][@aria-label='Scan mode']/button[.//strong[normalize-space(.)='Deep Scan']]"), "the Deep Scan card");
  await press(button("Start Deep Scan"), "Start Deep Scan");

  // Paused: the page comes back paused, at the very same progress, with the
  // rows found so far.
  await press(button("Pause"), "Pause");
  await until$(async () => (await badge()) === "Paused", "the scan paused");
  const paused = await until$(async () => {
    const state = await bridge(`return await call("get_scan_state", {});`);
    return state.state === "paused" ? state : false;
  }, "the program's paused state");
  const held = await until$(progress, "the paused progress");
  await killPage("while the scan is paused");
  const pausedBadge = await until$(async () => ((await badge()) === "Paused" ? "Paused" : false), "the paused badge").catch(() => badge().catch(() => "?"));
  check(pausedBadge === "Paused", `the page shows the scan paused ("${pausedBadge}")`);
  const heldBack = await until$(progress, "the progress bar");
  check(heldBack === held, `at the same progress (${heldBack} %, ${held} % before the page went)`);
  const mode = await text(".kld-scan-header .kld-mode-label").catch(() => "?");
  check(mode === "Deep · Smart", `as the Deep Scan it is ("${mode}")`);
  const soFar = await until$(async () => {
    const shown = await text('.kld-metric[title^="Found: "] .kld-metric-value');
    return shown === String(paused.available) ? shown : false;
  }, `"Found" to read ${paused.available}`).catch(() => text('.kld-metric[title^="Found: "] .kld-metric-value'));
  check(soFar === String(paused.available), `with the ${paused.available} rows found so far ("Found" reads ${soFar})`);

  // Running: the page comes back with the scan as the program has it then.
  await press(button("Resume"), "Resume");
  await until$(async () => (await badge()) !== "Paused", "the scan resumed");
  await killPage("while the scan runs");
  const labels = { scanning: "Scanning", completed: "Completed" };
  const agreed = await until$(async () => {
    const state = await bridge(`return (await call("get_scan_state", {})).state;`);
    const shown = await badge();
    return labels[state] !== undefined && shown === labels[state] ? `${state}: "${shown}"` : false;
  }, "the page to show the program's state").catch(() => false);
  check(agreed !== false, `the page shows the scan as the program has it (${agreed})`);

  // Ended: the session's rows.
  await until$(async () => (await badge()) === "Completed", "the scan's end");
  const state = await bridge(`return await call("get_scan_state", {});`);
  const found = await until$(async () => {
    const shown = await text('.kld-metric[title^="Found: "] .kld-metric-value');
    return shown === String(state.available) ? shown : false;
  }, `"Found" to read ${state.available}`).catch(() => text('.kld-metric[title^="Found: "] .kld-metric-value'));
  check(found === String(state.available), `"Found" reads ${found}, the program's ${state.available}`);
  const footer = await until$(async () => {
    const t = await text(".kld-table-footer span");
    return t.startsWith(`${state.available} matching records`) ? t : false;
  }, "the list's count").catch(() => text(".kld-table-footer span"));
  check(footer.startsWith(`${state.available} matching records`), `the list holds the session's ${state.available} rows (${footer})`);
  const ours = new Set(rowFiles(await bridge(sessionRowsBody(state.session)), { deleted: true }));
  const missing = flsDeleted.filter((p) => !ours.has(p));
  check(missing.length === 0, `the rows name every deleted file fls lists in fat32.img (${flsDeleted.join(", ")}; missing: ${missing.join(", ")})`);
} catch (error) {
  check(false, `the session ran: ${error && error.stack ? error.stack : error}`);
  if (driver) {
    const kept = join(tmpdir(), `kld-e2e-reload-${process.pid}.png`);
    await driver.takeScreenshot().then((b) => (writeFileSync(kept, Buffer.from(b, "base64")), console.log(`the window at the failure: ${kept}`)), () => {});
  }
} finally {
  // Quitting the session closes the window and so ends the program; one
  // that outlives it is ended by its id.
  if (driver) await driver.quit().catch(() => {});
  if (program) {
    await until$(async () => !alive(program.pid), "the program's end", 30000).catch(() => program.kill());
  }
  if (driverProcess) driverProcess.kill();
  rmSync(work, { recursive: true, force: true });
}
finish();
