// Saved sessions in the real window, driven through WebDriver as a user
// would: the cache folder chosen in Settings (keldara-e2e's scripted picker)
// on a second disk of a fake topology and auto-save switched off, the FAT
// image opened and quick scanned, "Save session" writes one session file
// there (find), and the Sessions page lists it as the current session: no
// Open, no selection, no deletion. A second program process with the same per-user folders
// (XDG_DATA_HOME, as tests/tools/isolated_run.sh sets it) keeps the cache
// folder, lists the file as not current and opens it with "Open session"
// (the picker answered with the saved file): the Results page holds the same
// rows, and the file is byte for byte as saved (sha256sum). Needs a
// display (xvfb-run) and:
//   KLD_E2E_BIN   the keldara-e2e program
//   KLD_FIXTURES  the fixture folder (fat/fat32.img)
import { Builder, By, until } from "selenium-webdriver";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, finish, freePort, childrenOf, alive, driverListening, waitFor, enabledElement, untilValue, askProgram, sessionRowsBody } from "./harness.mjs";

const bin = process.env.KLD_E2E_BIN;
const fixtures = process.env.KLD_FIXTURES;
if (!bin || !fixtures) throw new Error("KLD_E2E_BIN and KLD_FIXTURES are needed");
if (!process.env.XDG_DATA_HOME) throw new Error("XDG_DATA_HOME is needed (run through tests/tools/isolated_run.sh)");
for (const tool of ["find", "sha256sum"]) execFileSync("sh", ["-c", `command -v ${tool}`], { stdio: "ignore" });

const work = mkdtempSync(join(tmpdir(), "kld-e2e-sessions-"));
mkdirSync(join(work, "src"));
const cache = join(work, "cache");
mkdirSync(cache);
const image = join(work, "src", "fat32.img");
copyFileSync(join(fixtures, "fat", "fat32.img"), image);
// First run: Settings' Browse, then Open image. The second run picks the
// saved session file (written once it is known).
writeFileSync(join(work, "picks"), `${cache}\n${image}\n`);

const port = await freePort();
const env = {
  ...process.env,
  KLD_E2E_ASK: "keep",
  // The cache folder is on "another" disk; the image stays on its own.
  KLD_INSPECT_TOPOLOGY: `${cache}=4242`,
  ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ""}:detect_leaks=0`,
};
const LONG = 180000;
let driverProcess;
let driver;

const until$ = (condition, what, ms = LONG) => untilValue(condition, what, ms);

// One program process: keldara-e2e started by the driver with its picks.
async function startProgram(picks) {
  driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], { env: { ...env, KLD_E2E_PICKS: picks }, stdio: "inherit" });
  await driverListening(port, driverProcess, LONG);
  driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: "keldara-e2e", "webkitgtk:browserOptions": { binary: bin, args: ["--automation"] } })
    .build();
  await driver.manage().setTimeouts({ script: LONG });
  await waitFor(driver, until.elementLocated(By.xpath("//h3[normalize-space(.)='Storage sources']")), "the Scan page", LONG);
}

// Ends the session; a program that outlives the driver's quit is ended by
// its id, so the second process never meets the first one's reservations.
async function stopProgram() {
  const programs = driverProcess ? childrenOf(driverProcess.pid, "keldara-e2e") : [];
  if (driver) await driver.quit().catch(() => {});
  driver = undefined;
  const left = await until$(async () => programs.every((pid) => !alive(pid)), "the program's end after quit", 30000).catch(() => false);
  if (!left) {
    console.log("note: the program outlived the driver's quit; ending it");
    for (const pid of programs) if (alive(pid)) process.kill(pid, "SIGTERM");
    await until$(async () => programs.every((pid) => !alive(pid)), "the program's end");
  }
  if (driverProcess) {
    const exited = new Promise((r) => driverProcess.once("exit", r));
    driverProcess.kill();
    await exited;
  }
  driverProcess = undefined;
}

const button = (name) => By.xpath(`//button[normalize-space(.)=${JSON.stringify(name)}]`);
const labelled = (name) => By.css(`[aria-label=${JSON.stringify(name)}]`);
const find = (by, what, ms = LONG) => waitFor(driver, until.elementLocated(by), what, ms);
const gone = (by, what) => until$(async () => (await driver.findElements(by)).length === 0, what);
const enabled = (by, what) => enabledElement(driver, by, `${what} enabled`, LONG);
// Finds, waits until enabled and clicks; a control the page drew anew in
// between (a stale element) is found again.
const press = async (by, what) => {
  for (let attempt = 0; ; attempt += 1) {
    try {
      await (await enabled(by, what)).click();
      return;
    } catch (error) {
      if (error?.name !== "StaleElementReferenceError" || attempt >= 20) throw error;
    }
  }
};

// Reads through the page's own bridge (the state and rows it shows).
const bridge = (body) => askProgram(driver, body);

const completed = () =>
  until$(async () => {
    const r = await bridge(`return await call("get_scan_state", {});`);
    return r.ok && r.v.state !== "scanning" && r.v.state !== "idle" ? r.v : false;
  }, "the scan's end");

// The rows of the current session, in a form that names each one.
async function sessionRows(session) {
  const r = await bridge(sessionRowsBody(session));
  if (!r.ok) throw new Error(`list_candidates: ${r.v}`);
  return r.v.map((row) => [row.path, row.name, row.size, row.deletion, row.kind, String(row.directory)].join("|")).sort();
}

const sessionFiles = () =>
  execFileSync("find", [cache, "-maxdepth", "1", "-type", "f", "-name", "*.kldscan"], { encoding: "utf8" })
    .split("\n")
    .filter(Boolean);
const digest = (file) => execFileSync("sha256sum", [file], { encoding: "utf8" }).split(" ")[0];

// The Sessions page's row of a file name.
const sessionRow = (name) => By.xpath(`//section[@aria-label='Sessions']//tbody/tr[.//*[normalize-space(.)=${JSON.stringify(name)}]]`);

try {
  // First process: storage, a scan and its saved session.
  await startProgram(join(work, "picks"));
  await press(labelled("Settings"), "the Settings button");
  const settings = await find(By.css('[role=dialog][aria-label="Settings"]'), "the Settings dialog");
  await press(By.xpath("//*[@role='dialog'][@aria-label='Settings']//button[normalize-space(.)='Browse']"), "Browse");
  await find(By.css(`[role=dialog][aria-label="Settings"] [title=${JSON.stringify(cache)}]`), "the chosen cache folder in Settings");
  check(true, "Settings' Browse sets the cache folder on the second disk");
  // Auto-save off: the one session file is the one "Save session" writes.
  // The switch takes clicks once the folder's own save has ended: on a
  // loaded machine that is a moment after the folder shows.
  const autosave = "//*[@role='dialog'][@aria-label='Settings']//label[normalize-space(.)='Auto-save scan sessions']";
  await enabled(By.xpath(`${autosave}//input`), "the auto-save switch");
  await (await find(By.xpath(autosave), "the auto-save switch")).click();
  const stored = await until$(async () => {
    const r = await bridge(`return await call("cache_settings", {});`);
    return r.ok && r.v.autosave === false ? r.v : false;
  }, "auto-save switched off");
  check(stored.folder === cache, `the program keeps the cache folder (${stored.folder})`);
  await (await settings.findElement(button("Done"))).click();
  await gone(By.css('[role=dialog][aria-label="Settings"]'), "the Settings dialog to close");

  await press(button("Open image"), "Open image");
  const fat = By.css('input[type=radio][aria-label="Select fat32.img"]');
  await find(fat, "the FAT image's row");
  await until$(async () => (await driver.findElement(fat)).isSelected(), "the FAT image selected");
  await press(button("Start Quick Scan"), "Start Quick Scan");
  await find(By.css('section[aria-label="Results"]'), "the Results page");
  const first = await completed();
  check(first.state === "completed", `the quick scan completed (${first.state})`);
  const before = await sessionRows(first.session);
  check(before.length > 0, `the scan lists rows (${before.length})`);

  check(sessionFiles().length === 0, "find lists no session file before Save session");
  await press(button("Save session"), "Save session");
  const saved = await until$(async () => {
    const r = await bridge(`return await call("get_scan_state", {});`);
    return r.ok && r.v.cache_state === "saved" && !r.v.cache_busy ? r.v : false;
  }, "the session saved");
  check(saved.cache_status.startsWith("Cache saved: "), `the program says "Cache saved: …" (${saved.cache_status})`);
  const files = sessionFiles();
  check(files.length === 1, `find lists one session file in the cache folder (${files.join(", ")})`);
  const file = files[0] ?? "";
  const name = file.split("/").pop();
  const savedDigest = file ? digest(file) : "";

  await (await driver.findElement(button("Sessions"))).click();
  const current = await find(sessionRow(name), `the Sessions row of ${name}`);
  check((await current.findElements(By.xpath(".//*[normalize-space(.)='Current session']"))).length === 1, "the row is marked Current session");
  check((await current.findElements(labelled(`Open ${name}`))).length === 0, "the current row has no Open button");
  check(!(await (await current.findElement(labelled(`Select ${name}`))).isEnabled()), "the current row cannot be selected");
  check(!(await (await current.findElement(labelled(`Delete ${name}`))).isEnabled()), "the current row cannot be deleted");
  check(
    !(await (await driver.findElement(labelled("Select all visible sessions"))).isEnabled()),
    '"Select all visible sessions" has nothing to select',
  );
  await stopProgram();

  // Second process, same per-user folders: the same folder and the same rows,
  // the file opened through "Open session" and the picker.
  writeFileSync(join(work, "reopen-picks"), `${file}\n`);
  await startProgram(join(work, "reopen-picks"));
  await press(button("Sessions"), "the Sessions entry");
  const listed = await find(sessionRow(name), `the Sessions row of ${name} in the new process`);
  check((await listed.findElements(By.xpath(".//*[normalize-space(.)='Current session']"))).length === 0, "the row is no longer the current session");
  await press(button("Open session"), "Open session");
  await find(By.css('section[aria-label="Results"]'), "the Results page of the opened session");
  check(true, `"Open session" with the picker's answer ${name} shows the Results page`);
  await gone(By.css('[role=dialog][aria-label="Open session"]'), "the session-opening overlay to close");
  const reopened = await completed();
  const footer = `${before.length} matching records`;
  await until$(
    async () => (await driver.executeScript(`return document.querySelector(".kld-table-footer [aria-live]")?.textContent ?? "";`)) === footer,
    `"${footer}" on the Results page`,
  );
  check(true, `the Results page lists the session's rows ("${footer}")`);
  const after = await sessionRows(reopened.session);
  const same = after.length === before.length && after.every((row, i) => row === before[i]);
  check(same, `the opened session holds the same ${before.length} rows (${after.length} now)`);
  if (!same) {
    for (const row of before.filter((r) => !after.includes(r)).slice(0, 5)) console.log(`  only before: ${row}`);
    for (const row of after.filter((r) => !before.includes(r)).slice(0, 5)) console.log(`  only after: ${row}`);
  }
  check(file !== "" && digest(file) === savedDigest, "sha256sum: the session file is as saved");
  check(sessionFiles().length === 1, "find still lists the one session file");
} catch (error) {
  check(false, `the session ran: ${error && error.stack ? error.stack : error}`);
} finally {
  await stopProgram();
  rmSync(work, { recursive: true, force: true });
}
finish();
