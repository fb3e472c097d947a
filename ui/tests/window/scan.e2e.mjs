// The Scan page in the real window, driven through WebDriver as a user
// would: "Open image" with keldara-e2e's scripted picker registers the FAT
// image under "Images" and selects it; "Start Quick Scan" shows the Results
// page and the scan completes with as many candidates as `kld-inspect scan`
// prints for the image; the E01 and the Split RAW set open, the set through
// its own dialog. Needs a display (xvfb-run) and:
//   KLD_E2E_BIN   the keldara-e2e program
//   KLD_INSPECT   the kld-inspect driver (the row count's oracle)
//   KLD_FIXTURES  the fixture folder (fat/, ewf/, split/)
import { Builder, By, until } from "selenium-webdriver";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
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

const work = mkdtempSync(join(tmpdir(), "kld-e2e-scan-"));
mkdirSync(join(work, "src"));
const image = join(work, "src", "fat32.img");
copyFileSync(join(fixtures, "fat", "fat32.img"), image);
const e01 = join(fixtures, "ewf", "ftk.E01");
const segments = readdirSync(join(fixtures, "split", "set")).filter((n) => /\.\d{3}$/.test(n)).sort();
const first = join(fixtures, "split", "set", segments[0]);
writeFileSync(join(work, "picks"), `${image}\n${e01}\n${first}\n`);

// The oracle: the rows the driver's own scan prints for the image.
const expected = execFileSync(inspect, ["scan", image], {
  encoding: "utf8",
  env: { ...process.env, XDG_DATA_HOME: join(work, "oracle"), XDG_RUNTIME_DIR: work },
})
  .split("\n")
  .filter((line) => line.startsWith("{")).length;

const port = await new Promise((resolve) => {
  const server = createServer();
  server.listen(0, "127.0.0.1", () => {
    const { port: p } = server.address();
    server.close(() => resolve(p));
  });
});
const env = {
  ...process.env,
  KLD_E2E_PICKS: join(work, "picks"),
  ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ""}:detect_leaks=0`,
};
const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: "inherit" });
let driver;
const button = (name) => By.xpath(`//button[normalize-space(.)=${JSON.stringify(name)}]`);
const radio = (name) => By.css(`input[type=radio][aria-label=${JSON.stringify(`Select ${name}`)}]`);
const wait = (condition, what, ms = 60000) => driver.wait(condition, ms, what);
try {
  await new Promise((r) => setTimeout(r, 500));
  driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: "keldara-e2e", "webkitgtk:browserOptions": { binary: bin, args: ["--automation"] } })
    .build();
  await wait(until.elementLocated(By.xpath("//h3[normalize-space(.)='Storage sources']")), "the Scan page");

  await (await wait(until.elementLocated(button("Open image")), "Open image")).click();
  const fat = await wait(until.elementLocated(radio("fat32.img")), "the FAT image's row");
  await wait(async () => fat.isSelected(), "the FAT image selected");
  const images = await driver.findElement(button("Images"));
  check((await images.getAttribute("aria-pressed")) === "true", 'the image is listed under "Images"');

  await wait(async () => (await driver.findElement(button("Start Quick Scan"))).isEnabled(), "the start button enabled");
  await (await driver.findElement(button("Start Quick Scan"))).click();
  await wait(until.elementLocated(By.css('section[aria-label="Results"]')), "the Results page");
  check(true, "Start Quick Scan shows the Results page");
  const state = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const call = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.kld.postMessage({ cmd, args }));
    (async () => {
      for (let i = 0; i < 600; i++) {
        const s = await call("get_scan_state", {});
        if (s.state !== "scanning" && s.state !== "idle") return s;
        await new Promise((r) => setTimeout(r, 200));
      }
      return null;
    })().then(done, (e) => done({ error: String(e) }));`);
  check(state?.state === "completed", `the scan completed (${state?.state})`);
  check(state?.found === expected && expected > 0, `found ${state?.found} equals the driver's ${expected} rows`);

  await (await driver.findElement(button("Scan"))).click();
  await (await wait(until.elementLocated(button("Open image")), "Open image again")).click();
  const ewf = await wait(until.elementLocated(radio("ftk.E01")), "the E01's row");
  const ewfCells = await ewf.findElements(By.xpath("ancestor::tr/td"));
  check((await ewfCells[3].getText()) === "E01", 'the E01 row reads "E01"');

  await (await driver.findElement(button("Open image"))).click();
  const dialog = await wait(until.elementLocated(By.css('[role=dialog][aria-label="Open Split RAW image"]')), "the Split RAW dialog");
  await (await dialog.findElement(By.css('input[maxlength="3"]'))).sendKeys(String(segments.length));
  await (await dialog.findElement(button("Verify and open"))).click();
  const split = await wait(until.elementLocated(radio(segments[0])), "the Split RAW set's row");
  const splitCells = await split.findElements(By.xpath("ancestor::tr/td"));
  check((await splitCells[3].getText()) === `Split RAW (${segments.length} segments)`, `the set reads "Split RAW (${segments.length} segments)"`);
} catch (error) {
  check(false, `the session ran: ${error && error.stack ? error.stack : error}`);
} finally {
  if (driver) await driver.quit().catch(() => {});
  driverProcess.kill();
  rmSync(work, { recursive: true, force: true });
}
if (failures > 0) {
  console.log(`${failures} check(s) failed`);
  process.exit(1);
}
console.log("all checks passed");
