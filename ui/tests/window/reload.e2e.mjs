// The page's process ending in the real window, driven through WebDriver: a
// Deep Scan of the FAT fixture's image (followed by a sparse 16 GiB, so that
// it runs long enough to be watched) is started by clicks; while it runs the
// page's web process (the WebKitWebProcess child of keldara-e2e) is killed
// by its id. The window loads the page again: a new web process draws it,
// the message line says "The window's page stopped unexpectedly and was
// reloaded.", and the page shows the scan that went on in the program, its
// badge "Scanning" and its progress bar at least where it was and moving on.
// Paused and killed once more, the page comes back "Paused" at the very same
// progress. Resumed and stopped, it shows "Stopped" with the session's rows:
// "Found" and the list's count are the program's, and the rows name every
// file fls -r -p lists in fat32.img. Needs a display (xvfb-run) and:
//   KLD_E2E_BIN   the keldara-e2e program
//   KLD_FIXTURES  the fixture folder (fat/)
import { By, until } from "selenium-webdriver";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { alive, check, childrenOf, descendants, finish, openWindow, scriptedEnv } from "./harness.mjs";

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
// The oracle, read before the image grows: the live regular files of the volume.
const flsFiles = execFileSync("fls", ["-r", "-p", image], { encoding: "utf8" })
  .split("\n")
  .map((line) => /^r\/r \S+:\t(.*)$/.exec(line))
  .filter((m) => m && !m[1].startsWith("$") && !m[1].includes("(Volume Label Entry)"))
  .map((m) => m[1].toLowerCase());
if (flsFiles.length === 0) throw new Error("fls lists no file in fat32.img");
execFileSync("truncate", ["-s", "16G", image]);
writeFileSync(join(work, "picks"), `${image}\n`);

let driver;
let driverProcess;
// Asks CONDITION until it gives something other than false; a page being
// loaded anew answers the driver with errors meanwhile, which count as
// "not yet".
async function until$(condition, what, ms = LONG) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await condition().catch(() => false);
    if (value !== false && value !== undefined && value !== null) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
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
const program = () => childrenOf(driverProcess.pid, "keldara-e2e")[0];
const webProcesses = () => childrenOf(program(), "WebKitWebProces").filter(alive);
// Reads through the page's own bridge.
const bridge = async (body) => {
  const r = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const call = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.kld.postMessage({ cmd, args }));
    (async () => { ${body} })().then((v) => done({ ok: true, v }), (e) => done({ ok: false, v: String(e && e.message || e) }));`);
  if (!r.ok) throw new Error(r.v);
  return r.v;
};

// Kills the page's web process and waits for the page a new one draws:
// its message line says what happened.
async function killPage(what) {
  const [old] = webProcesses();
  if (!old) throw new Error("no WebKitWebProcess under keldara-e2e");
  process.kill(old, "SIGKILL");
  await until$(async () => !alive(old), `web process ${old} to end`);
  const fresh = await until$(async () => webProcesses().find((p) => p !== old) ?? false, "a new web process");
  const said = await until$(async () => ((await message()) === RELOADED ? RELOADED : false), "the reloaded page's message").catch(() => false);
  check(said === RELOADED, `${what}: killed web process ${old}, a new one (${fresh}) draws the page, whose message line says "${RELOADED}" (${await message().catch(() => "?")})`);
}

try {
  ({ driver, driverProcess } = await openWindow(bin, scriptedEnv(join(work, "picks"), join(work, "out"))));
  await driver.manage().setTimeouts({ script: LONG });
  await until$(async () => (await driver.findElements(By.xpath("//h3[normalize-space(.)='Storage sources']"))).length > 0, "the Scan page");
  await press(button("Open image"), "Open image");
  await until$(async () => driver.findElement(By.css('input[type=radio][aria-label="Select fat32.img"]')).isSelected(), "fat32.img selected");
  await press(By.xpath("//div[@role='group'][@aria-label='Scan mode']/button[.//strong[normalize-space(.)='Deep Scan']]"), "the Deep Scan card");
  await press(button("Start Deep Scan"), "Start Deep Scan");

  // Running: the bar has moved before the page goes.
  const first = await until$(async () => ((await badge()) === "Scanning" ? progress() : false), "the running scan's progress");
  const before = await until$(async () => {
    const now = await progress();
    return now !== false && now > first ? now : false;
  }, "the progress bar to move");
  await killPage("while the scan runs");
  check((await badge().catch(() => "")) === "Scanning", `the page shows the scan running ("${await badge().catch(() => "?")}")`);
  const back = await until$(progress, "the reloaded page's progress bar");
  check(back >= before, `its progress bar stands where the scan is (${back} %, ${before} % before the page went)`);
  const onward = await until$(async () => {
    const now = await progress();
    return now !== false && now > back ? now : false;
  }, "the progress bar to move on").catch(() => false);
  check(onward !== false, `and moves on with the scan (${back} → ${onward} %)`);

  // Paused: the page comes back paused, at the very same progress.
  await press(button("Pause"), "Pause");
  await until$(async () => (await badge()) === "Paused", "the scan paused");
  const held = await until$(async () => (await bridge(`return (await call("get_scan_state", {})).state;`)) === "paused" && progress(), "the paused progress");
  await killPage("while the scan is paused");
  const pausedBadge = await until$(async () => ((await badge()) === "Paused" ? "Paused" : false), "the paused badge").catch(() => badge().catch(() => "?"));
  check(pausedBadge === "Paused", `the page shows the scan paused ("${pausedBadge}")`);
  const heldBack = await until$(progress, "the progress bar");
  check(heldBack === held, `at the same progress (${heldBack} %, ${held} % before the page went)`);

  // Resumed and stopped: the session's rows.
  await press(button("Resume"), "Resume");
  await until$(async () => (await badge()) === "Scanning", "the scan running again");
  await press(button("Stop"), "Stop");
  await until$(async () => (await badge()) === "Stopped", "the scan stopped");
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
  const rows = await bridge(`
    const rows = [];
    for (let start = 0; ; start += 4000) {
      const page = await call("list_candidates", { session: ${state.session}, start, limit: 4000 });
      if (page.length === 0) break;
      rows.push(...page);
    }
    return rows;`);
  const ours = new Set(
    rows
      .filter((r) => r.deletion !== "Deleted" && !r.directory)
      .map((r) => [...(r.folders[0] === "Original Structure" ? r.folders.slice(1) : r.folders), r.name].join("/").toLowerCase()),
  );
  const missing = flsFiles.filter((p) => !ours.has(p));
  check(missing.length === 0, `the rows name every file fls lists in fat32.img (${flsFiles.length}; missing: ${missing.join(", ")})`);
} catch (error) {
  check(false, `the session ran: ${error && error.stack ? error.stack : error}`);
  if (driver) {
    const kept = join(tmpdir(), `kld-e2e-reload-${process.pid}.png`);
    await driver.takeScreenshot().then((b) => (writeFileSync(kept, Buffer.from(b, "base64")), console.log(`the window at the failure: ${kept}`)), () => {});
  }
} finally {
  const started = driverProcess ? descendants(driverProcess.pid) : [];
  if (driver) await driver.quit().catch(() => {});
  if (driverProcess) driverProcess.kill();
  for (const pid of started) {
    try {
      process.kill(pid);
    } catch {
      // already gone
    }
  }
  rmSync(work, { recursive: true, force: true });
}
finish();
