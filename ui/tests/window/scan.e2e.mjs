// The Scan page in the real window, driven through WebDriver as a user
// would: "Open image" with keldara-e2e's scripted picker registers the FAT
// image under "Images" and selects it; "Start Quick Scan" shows the Results
// page, whose badge reaches "Completed" with as many found as `kld-inspect
// scan` counts for the image; the E01 and the Split RAW set open, the set
// through its own dialog; a Deep scan of the FAT image, after the question
// about replacing the results, moves its progress bar. The FAT image is
// followed by a sparse 16 GiB so that its deep scan runs long enough to be
// watched; it is stopped once the bar has moved. Needs a display (xvfb-run)
// and:
//   KLD_E2E_BIN   the keldara-e2e program
//   KLD_INSPECT   the kld-inspect driver (the oracle for the count)
//   KLD_FIXTURES  the fixture folder (fat/, ewf/, split/)
import { Builder, By, until } from "selenium-webdriver";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, finish, freePort, descendants, waitFor } from "./harness.mjs";

const bin = process.env.KLD_E2E_BIN;
const inspect = process.env.KLD_INSPECT;
const fixtures = process.env.KLD_FIXTURES;
if (!bin || !inspect || !fixtures) throw new Error("KLD_E2E_BIN, KLD_INSPECT and KLD_FIXTURES are needed");

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
// Waits for a condition with a generous deadline; false when it never held.
async function eventually(condition, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (await condition()) return true;
    } catch {
      // not yet
    }
    if (Date.now() > end) return false;
    await pause(200);
  }
}

const work = mkdtempSync(join(tmpdir(), "kld-e2e-scan-"));
mkdirSync(join(work, "src"));
const image = join(work, "src", "fat32.img");
copyFileSync(join(fixtures, "fat", "fat32.img"), image);
execFileSync("truncate", ["-s", "16G", image]);
const e01 = join(fixtures, "ewf", "ftk.E01");
const segments = readdirSync(join(fixtures, "split", "set")).filter((n) => /\.\d{3}$/.test(n)).sort();
const firstSegment = join(fixtures, "split", "set", segments[0]);
writeFileSync(join(work, "picks"), `${image}\n${e01}\n${firstSegment}\n`);

// The oracle: the candidates the driver's own quick scan finds in the image,
// its row lines and its summary agreeing.
const lines = execFileSync(inspect, ["scan", image], {
  encoding: "utf8",
  env: { ...process.env, XDG_DATA_HOME: join(work, "oracle"), XDG_RUNTIME_DIR: work },
})
  .split("\n")
  .filter((line) => line.startsWith("{"))
  .map((line) => JSON.parse(line));
const summary = lines.find((l) => l.summary)?.summary;
const expected = lines.filter((l) => !l.summary).length;
if (!summary || summary.state !== "completed" || summary.candidates !== expected || expected === 0)
  throw new Error(`the driver's scan gives no count to compare with: ${JSON.stringify(summary)}, ${expected} rows`);

const port = await freePort();
const env = {
  ...process.env,
  KLD_E2E_PICKS: join(work, "picks"),
  ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ""}:detect_leaks=0`,
};
// Its output passes through this script, so that nothing it leaves behind
// holds the test's own output open.
const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "pipe", "pipe"] });
driverProcess.stdout.pipe(process.stdout);
driverProcess.stderr.pipe(process.stderr);
let driver;
const button = (name) => By.xpath(`//button[normalize-space(.)=${JSON.stringify(name)}]`);
const radio = (name) => By.css(`input[type=radio][aria-label=${JSON.stringify(`Select ${name}`)}]`);
const nav = (name) => By.xpath(`//nav//button[normalize-space(.)=${JSON.stringify(name)} or @aria-label=${JSON.stringify(name)}]`);
const wait = (condition, what, ms = 60000) => waitFor(driver, condition, what, ms);
// Clicks a control once it takes clicks: the page's controls are disabled
// while it is busy (the start-up's source list among others).
async function press(locator, what) {
  const element = await wait(until.elementLocated(locator), what);
  await wait(until.elementIsEnabled(element), `${what} enabled`);
  await element.click();
  return element;
}
// A row's cell as drawn (its rendered text: the driver's own text reading
// leaves out what a clipping box holds); rows fade in as they are listed, so
// the text is waited for rather than read once.
async function cellReads(row, index, wanted) {
  let text = "";
  const ok = await eventually(async () => {
    const cells = await row.findElements(By.xpath("ancestor::tr/td"));
    text = await driver.executeScript("return arguments[0].innerText", cells[index]);
    return text === wanted;
  });
  return { ok, text };
}
try {
  await eventually(async () => {
    driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({ browserName: "keldara-e2e", "webkitgtk:browserOptions": { binary: bin, args: ["--automation"] } })
      .build();
    return true;
  });
  if (!driver) throw new Error("no WebDriver session");
  await wait(until.elementLocated(By.xpath("//h3[normalize-space(.)='Storage sources']")), "the Scan page");

  await press(button("Open image"), "Open image");
  const fat = await wait(until.elementLocated(radio("fat32.img")), "the FAT image's row");
  check(await eventually(() => fat.isSelected()), "the opened FAT image is selected");
  const images = await driver.findElement(button("Images"));
  check((await images.getAttribute("aria-pressed")) === "true", 'the image is listed under "Images"');

  const quick = await driver.findElement(button("Start Quick Scan"));
  check(await eventually(() => quick.isEnabled()), '"Start Quick Scan" is enabled');
  await quick.click();
  check(await eventually(async () => (await driver.findElements(By.css('section[aria-label="Scan session"]'))).length === 1), "Start Quick Scan shows the Results page");
  let badge = "";
  check(
    await eventually(async () => {
      badge = await driver.findElement(By.css(".kld-scan-header .session-state")).getText();
      return badge === "Completed";
    }, 120000),
    `the badge reaches "Completed" (${badge})`,
  );
  let found = "";
  check(
    await eventually(async () => {
      found = await driver.findElement(By.css('.kld-metric[title^="Found: "] .kld-metric-value')).getText();
      return found === String(expected);
    }),
    `"Found" reads ${found}, the driver's ${expected}`,
  );

  await press(nav("Scan"), "the Scan page's item");
  const openAgain = await wait(until.elementLocated(button("Open image")), "Open image again");
  check(
    await eventually(async () => {
      const results = await driver.findElements(By.css(".kld-results"));
      return results.length === 1 && !(await results[0].isDisplayed()) && (await openAgain.isDisplayed());
    }),
    "back on the Scan page the results page is kept but not drawn",
  );
  await press(button("Open image"), "Open image again");
  const ewf = await wait(until.elementLocated(radio("ftk.E01")), "the E01's row");
  const ewfType = await cellReads(ewf, 3, "E01");
  check(ewfType.ok, `the E01 row reads "E01" (${ewfType.text})`);
  check(await eventually(() => ewf.isSelected()), "and is selected");

  await press(button("Open image"), "Open image once more");
  const dialog = await wait(until.elementLocated(By.css('[role=dialog][aria-label="Open Split RAW image"]')), "the Split RAW dialog");
  await (await dialog.findElement(By.css('input[maxlength="3"]'))).sendKeys(String(segments.length));
  const verify = await dialog.findElement(button("Verify and open"));
  check(await eventually(() => verify.isEnabled()), '"Verify and open" is enabled by a valid count');
  await verify.click();
  const split = await wait(until.elementLocated(radio(segments[0])), "the Split RAW set's row");
  const splitType = await cellReads(split, 3, `Split RAW (${segments.length} segments)`);
  check(splitType.ok, `the set reads "Split RAW (${segments.length} segments)" (${splitType.text})`);
  check((await driver.findElements(By.css('[role=dialog][aria-label="Open Split RAW image"]'))).length === 0, "the Split RAW dialog has closed");

  // A deep scan of the FAT image replaces the quick scan's results.
  await press(radio("fat32.img"), "the FAT image's radio");
  check(await eventually(() => driver.findElement(radio("fat32.img")).isSelected()), "the FAT image is selected again");
  await press(By.xpath("//div[@role='group'][@aria-label='Scan mode']/button[.//strong[normalize-space(.)='Deep Scan']]"), "the Deep Scan card");
  const deep = await driver.findElement(button("Start Deep Scan"));
  check(await eventually(() => deep.isEnabled()), '"Start Deep Scan" is enabled');
  await deep.click();
  const replace = await wait(until.elementLocated(By.css('[role=dialog][aria-label="Start a new scan"]')), "the replace question");
  check(
    await eventually(async () => (await replace.getText()).includes(`The current session contains ${expected} candidates.`)),
    "the question counts the current results",
  );
  await press(By.xpath('//*[@role="dialog"][@aria-label="Start a new scan"]//button[normalize-space(.)="Start new scan"]'), "Start new scan");
  const seen = [];
  const moved = await eventually(async () => {
    const bar = await driver.findElement(By.css('.kld-scan-header [role="progressbar"]'));
    const now = Number(await bar.getAttribute("aria-valuenow"));
    if (Number.isFinite(now) && seen.at(-1) !== now) seen.push(now);
    return seen.length >= 3 && seen.every((v, i) => i === 0 || v > seen[i - 1]);
  }, 240000);
  check(moved, `the deep scan's progress bar moves (${seen.join(" → ")} %)`);
  await press(button("Stop"), "Stop");
  // Stopped, the window closes when asked (a running scan would make it ask).
  check(
    await eventually(async () => (await driver.findElement(By.css(".kld-scan-header .session-state")).getText()) === "Stopped", 120000),
    "and stops when asked",
  );
} catch (error) {
  check(false, `the session ran: ${error && error.stack ? error.stack : error}`);
} finally {
  // The program and whatever else the driver started, found before it ends.
  const started = descendants(driverProcess.pid);
  if (driver) {
    const quit = driver.quit().then(() => true, () => true);
    check(await Promise.race([quit, pause(120000).then(() => false)]), "the window closes at the end of the session");
  }
  driverProcess.kill();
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
