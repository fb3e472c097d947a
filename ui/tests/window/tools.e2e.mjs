// The storage tools in the real window, driven through WebDriver as a user
// would. "Create disk image": the FAT fixture's fat32.img opened as an image
// and imaged into a folder on a second disk of a fake topology ends "Image
// complete" with no red line under it; the image equals the source (cmp),
// its map lies beside it, "Open created image" registers it as a new
// source, and its quick scan, judged by the same fake disks, completes and
// lists the deleted files that fls -r -p lists in fat32.img. "Find lost
// partitions" on tests/fixtures/build-lostparts.sh's wiped.img (its MBR
// zeroed), with "Every logical sector" chosen by the mouse, finds the three
// volumes at layout.txt's offsets, which mmls reads from the undamaged d.img; the FAT32
// one selected as a virtual source (the focus back on "Storage tools") and
// quick scanned lists the files that fls -r -p -o lists in d.img at that
// offset. Needs a display (xvfb-run) and:
//   KLD_E2E_BIN   the keldara-e2e program
//   KLD_FIXTURES  the fixture folder (fat/, lostparts/)
import { Builder, By, until } from "selenium-webdriver";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, finish, freePort, childrenOf, alive, driverListening, waitFor, enabledElement, untilValue, askProgram, sessionRowsBody, flsFiles, rowFiles } from "./harness.mjs";

const bin = process.env.KLD_E2E_BIN;
const fixtures = process.env.KLD_FIXTURES;
if (!bin || !fixtures) throw new Error("KLD_E2E_BIN and KLD_FIXTURES are needed");
for (const tool of ["cmp", "mmls", "fls"]) execFileSync("sh", ["-c", `command -v ${tool}`], { stdio: "ignore" });

const work = mkdtempSync(join(tmpdir(), "kld-e2e-tools-"));
mkdirSync(join(work, "src"));
const out = join(work, "out");
mkdirSync(out);
const source = join(work, "src", "fat32.img");
copyFileSync(join(fixtures, "fat", "fat32.img"), source);
const lost = join(fixtures, "lostparts");
const wiped = join(lost, "wiped.img");
writeFileSync(join(work, "picks"), `${source}\n${out}\n${wiped}\n`);

// The oracles: layout.txt's volumes, and the partitions mmls reads in d.img.
const layout = readFileSync(join(lost, "layout.txt"), "utf8")
  .split("\n")
  .filter(Boolean)
  .map((line) => line.split(" "))
  .map(([name, start, sectors]) => ({ name, start: BigInt(start) * 512n, sectors }));
const mmlsStarts = execFileSync("mmls", ["-a", join(lost, "d.img")], { encoding: "utf8" })
  .split("\n")
  .map((line) => /^\d+:\s+\S+\s+(\d+)\s+(\d+)\s+(\d+)/.exec(line))
  .filter(Boolean)
  .map((m) => BigInt(m[1]) * 512n)
  .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));

const port = await freePort();
const env = {
  ...process.env,
  KLD_E2E_PICKS: join(work, "picks"),
  KLD_E2E_ASK: "keep",
  // The image's folder is on "another" disk; the sources stay on their own.
  KLD_INSPECT_TOPOLOGY: `${out}=4242`,
  ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ""}:detect_leaks=0`,
};
const LONG = 300000;
let driverProcess;
let driver;

const until$ = (condition, what, ms = LONG) => untilValue(condition, what, ms);

const button = (name, within = "") => By.xpath(`${within}//button[normalize-space(.)=${JSON.stringify(name)}]`);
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
// A row is read anew on each try: the list draws its rows again as it changes.
const selected = async (name) => {
  const row = By.css(`input[type=radio][aria-label=${JSON.stringify(`Select ${name}`)}]`);
  await find(row, `the row of ${name}`);
  await until$(async () => (await driver.findElement(row)).isSelected(), `${name} selected`);
};
const tool = async (entry) => {
  await press(button("Storage tools"), "Storage tools");
  await press(button(entry), entry);
  return find(By.css(`[role=dialog][aria-label=${JSON.stringify(entry)}]`), `the ${entry} dialog`);
};

// Reads through the page's own bridge (the state and rows it shows).
const bridge = (body) => askProgram(driver, body);

// "Start Quick Scan" of the selected source, past the question about the
// results it replaces when an earlier scan (`replacing`, its end state)
// left some, to the scan's end; gives the end state and the session's rows.
async function quickScan(replacing) {
  await press(button("Start Quick Scan"), "Start Quick Scan");
  if (replacing) await press(By.xpath('//*[@role="dialog"][@aria-label="Start a new scan"]//button[normalize-space(.)="Start new scan"]'), "Start new scan");
  await find(By.css('section[aria-label="Results"]'), "the Results page");
  const before = replacing ? replacing.session : 0;
  const state = await until$(async () => {
    const r = await bridge(`return await call("get_scan_state", {});`);
    return r.ok && r.v.session > before && r.v.state !== "scanning" && r.v.state !== "idle" ? r.v : false;
  }, "the scan's end");
  const listed = await bridge(sessionRowsBody(state.session));
  if (!listed.ok) throw new Error(`list_candidates: ${listed.v}`);
  return { state, rows: listed.v };
}

// Checks that a scan's ROWS name the regular files that fls -r -p lists with
// ARGS, its live ones or (DELETED) its deleted ones (harness.mjs flsFiles).
// WHAT names the volume in the checks.
function sameFilesAsFls(rows, args, what, deleted = false) {
  const theirs = new Set(flsFiles(args, { deleted }));
  const ours = new Set(rowFiles(rows, { deleted }));
  const missing = [...theirs].filter((p) => !ours.has(p));
  const extra = [...ours].filter((p) => !theirs.has(p));
  const kind = deleted ? "deleted" : "live";
  check(theirs.size > 0, `fls lists ${kind} files in ${what} (${[...theirs].join(", ")})`);
  check(missing.length === 0 && extra.length === 0, `the scan of ${what} lists fls's ${kind} files (missing: ${missing.join(", ")}; extra: ${extra.join(", ")})`);
}

try {
  driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: "inherit" });
  await driverListening(port, driverProcess, LONG);
  driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: "keldara-e2e", "webkitgtk:browserOptions": { binary: bin, args: ["--automation"] } })
    .build();
  await driver.manage().setTimeouts({ script: LONG });
  await find(By.xpath("//h3[normalize-space(.)='Storage sources']"), "the Scan page");

  // Imaging fat32.img onto the second disk.
  await press(button("Open image"), "Open image");
  await selected("fat32.img");
  await tool("Create disk image");
  const inImaging = "//*[@role='dialog'][@aria-label='Create disk image']";
  await press(button("Browse", inImaging), "Browse");
  await find(By.xpath(`${inImaging}//*[starts-with(normalize-space(.), 'Available space')]`), "the destination check");
  const target = join(out, "disk.kld.img");
  const confirm = await enabled(By.xpath(`${inImaging}//label[contains(normalize-space(.), 'I confirm the source')]`), "the confirmation");
  await confirm.click();
  await press(button("Create image", inImaging), "Create image");
  const ended = await find(
    By.xpath(`${inImaging}//*[@role='status']//*[normalize-space(.)='Image complete' or normalize-space(.)='Image incomplete' or normalize-space(.)='Acquisition failed' or normalize-space(.)='Acquisition stopped']`),
    "the job's end",
  );
  check((await ended.getText()) === "Image complete", `the job ends "Image complete" (${await ended.getText()})`);
  // The finished image is the dialog's own: no check of it turns it into a
  // red "already exists" line. A check would start as the job ends and hold
  // the dialog busy ("Stop" in place of "Close", "Open created image"
  // disabled) until its answer, red or not, is drawn: the dialog at rest is
  // waited for, then read.
  await find(button("Close", inImaging), "the dialog's Close button");
  await enabled(button("Open created image", inImaging), "Open created image");
  const alerts = await driver.findElements(By.xpath(`${inImaging}//*[@role='alert']`));
  const alertTexts = await Promise.all(alerts.map((a) => a.getText()));
  check(alerts.length === 0, `no red line under the finished image (${alertTexts.join(" | ")})`);
  let same = false;
  try {
    execFileSync("cmp", [source, target], { stdio: "pipe" });
    same = true;
  } catch (error) {
    console.log(`  cmp: ${error.stdout ?? ""}${error.stderr ?? ""}`.trim());
  }
  check(same, "cmp: the image equals fat32.img");
  check(existsSync(`${target}.kldmap`) && statSync(`${target}.kldmap`).size > 0, "the map lies beside the image");
  await press(button("Open created image", inImaging), "Open created image");
  await gone(By.css('[role=dialog][aria-label="Create disk image"]'), "the imaging dialog to close");
  await selected("disk.kld.img");
  check(true, "the created image opens as a new source, selected");
  // Scanned as it was opened: its disks are the fake topology's for the
  // whole run, so the scan proves the image it was handed.
  const imaged = await quickScan(null);
  check(imaged.state.state === "completed", `the created image's quick scan completed (${imaged.state.state}${imaged.state.message ? `: ${imaged.state.message}` : ""})`);
  // A quick scan of an image lists what was deleted from it.
  sameFilesAsFls(imaged.rows, [source], "the created image (fls of fat32.img)", true);
  await press(By.xpath(`//nav//button[normalize-space(.)="Scan" or @aria-label="Scan"]`), "the Scan page's item");

  // Lost partitions on wiped.img.
  await press(button("Open image"), "Open image");
  await selected("wiped.img");
  const search = await tool("Find lost partitions");
  const inLost = "//*[@role='dialog'][@aria-label='Find lost partitions']";
  const advanced = By.xpath(`${inLost}//button[starts-with(normalize-space(.), 'Advanced options')]`);
  await press(advanced, "Advanced options");
  // The section open and its drop-down drawn, then the drop-down's list open
  // before an option of it is pressed: each step's own wait names it.
  await until$(async () => (await driver.findElement(advanced).getAttribute("aria-expanded")) === "true", "Advanced options open");
  const depth = By.xpath(`${inLost}//*[@role='combobox'][@aria-label='Search depth']`);
  await until$(async () => (await driver.findElement(depth)).isDisplayed(), "Search depth shown");
  await press(depth, "Search depth");
  await until$(async () => (await driver.findElement(depth).getAttribute("aria-expanded")) === "true", "the depth list open");
  await press(By.xpath("//*[@role='listbox'][@aria-label='Search depth']//*[@role='option'][normalize-space(.)='Every logical sector']"), "the depth list");
  await until$(
    async () => (await (await search.findElement(By.xpath(".//*[@role='combobox'][@aria-label='Search depth']"))).getAttribute("textContent")) === "Every logical sector",
    "Every logical sector chosen",
  );
  check(true, '"Every logical sector" is chosen with the mouse');
  await press(button("Search", inLost), "Search");
  await find(By.xpath(`${inLost}//table//tbody/tr`), "the report's rows");
  // Every volume of layout.txt has its row once the report is whole.
  const candidates = By.css('input[type=radio][name="partition-candidate"]');
  await until$(async () => (await search.findElements(candidates)).length >= layout.length, `${layout.length} candidates`).catch(() => {});
  const radios = await search.findElements(candidates);
  const found = [];
  for (const r of radios) {
    const [fs, start] = (await r.getAttribute("aria-label")).split(" ");
    found.push({ fs, start: BigInt(start), radio: r });
  }
  const starts = found.map((f) => f.start).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const wanted = layout.map((v) => v.start).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const text = (list) => list.map(String).join(", ");
  check(wanted.length === 3 && text(mmlsStarts) === text(wanted), `mmls reads layout.txt's three volumes in d.img (${text(mmlsStarts)})`);
  check(text(starts) === text(wanted), `the search finds the volumes at ${text(wanted)} (${text(starts)})`);

  const fatStart = layout.find((v) => v.name === "fat32").start;
  const fat = found.find((f) => f.start === fatStart);
  if (!fat) throw new Error("no candidate at the FAT32 volume's offset");
  await fat.radio.click();
  await press(button("Select virtual partition", inLost), "Select virtual partition");
  await gone(By.css('[role=dialog][aria-label="Find lost partitions"]'), "the lost-partition dialog to close");
  const focused = await until$(
    async () => (await driver.executeScript("return document.activeElement && document.activeElement.textContent.trim()")) === "Storage tools",
    "the focus back on Storage tools",
    30000,
  ).catch(() => false);
  check(focused, `the focus is back on the Storage tools button (${await driver.executeScript("return document.activeElement && document.activeElement.outerHTML.slice(0, 80)")})`);
  const virtual = By.xpath("//input[@type='radio'][starts-with(@aria-label, 'Select wiped.img')][not(@aria-label='Select wiped.img')]");
  await find(virtual, "the virtual source's row");
  await until$(async () => (await driver.findElement(virtual)).isSelected(), "the virtual source selected");
  check(true, `the chosen volume is a new source (${(await (await driver.findElement(virtual)).getAttribute("aria-label")).slice(7)})`);

  const partition = await quickScan(imaged.state);
  check(partition.state.state === "completed", `the quick scan completed (${partition.state.state})`);
  // fls names the regular files of the undamaged disk at that offset.
  sameFilesAsFls(partition.rows, ["-o", String(fatStart / 512n), join(lost, "d.img")], "the FAT32 volume (fls of d.img at its offset)");
} catch (error) {
  check(false, `the session ran: ${error && error.stack ? error.stack : error}`);
  if (driver) {
    // The window as it was when the run stopped, kept for the reader.
    const kept = join(tmpdir(), `kld-e2e-tools-${process.pid}.png`);
    await driver.takeScreenshot().then((b) => (writeFileSync(kept, Buffer.from(b, "base64")), console.log(`the window at the failure: ${kept}`)), () => {});
  }
} finally {
  // A program that outlives the driver's quit is ended by its id.
  const programs = driverProcess ? childrenOf(driverProcess.pid, "keldara-e2e") : [];
  if (driver) await driver.quit().catch(() => {});
  const left = await until$(async () => programs.every((pid) => !alive(pid)), "the program's end after quit", 30000).catch(() => false);
  if (!left) {
    console.log("note: the program outlived the driver's quit; ending it");
    for (const pid of programs) if (alive(pid)) process.kill(pid, "SIGTERM");
  }
  if (driverProcess) driverProcess.kill();
  rmSync(work, { recursive: true, force: true });
}
finish();
