// RAW validation in the real window, by clicks: a FAT image that mkfs.fat and
// mcopy make here held a DNG that raw_probe/make_dng.py wrote and a copy of
// it cut 10 bytes short, both deleted by mdel. Opened and quick scanned, each file's Details tab
// offers "Validate RAW sensor" (the program found its decoder beside itself,
// where the build put it: this script copies nothing there); the whole DNG
// is "RAW Decodable" at the size raw-identify reads, the cut one "RAW Decode
// failed". No decoder process outlives its run, and the image's SHA-256 is
// the same after as before. Needs a display (xvfb-run) and:
//   KLD_E2E_BIN     the keldara-e2e program
//   KLD_SOURCE_DIR  the source tree (raw_probe/make_dng.py)
import { By, until } from "selenium-webdriver";
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { alive, check, childrenOf, descendants, finish, openWindow, scriptedEnv, waitFor } from "./harness.mjs";

const bin = process.env.KLD_E2E_BIN;
const source = process.env.KLD_SOURCE_DIR;
if (!bin || !source) throw new Error("KLD_E2E_BIN and KLD_SOURCE_DIR are needed");

// The fixture and the oracle, made before the window starts: a tool that fails ends the run.
const work = mkdtempSync(join(tmpdir(), "kld-e2e-raw-"));
const tool = (name, args, options = {}) => execFileSync(name, args, { encoding: "utf8", ...options });
mkdirSync(join(work, "src"));
const whole = join(work, "SHOT.DNG");
const cut = join(work, "CUT.DNG");
tool("python3", [join(source, "raw_probe", "make_dng.py"), "64", "48", whole]);
const dng = readFileSync(whole);
writeFileSync(cut, dng.subarray(0, dng.length - 10));
const size = /^Full size:\s+(\d+) x (\d+)$/m.exec(tool("raw-identify", ["-v", whole]));
if (!size) throw new Error("raw-identify gave no size");
const [width, height] = [Number(size[1]), Number(size[2])];
const image = join(work, "src", "raw.img");
tool("truncate", ["-s", "16M", image]);
tool("mkfs.fat", ["-F", "16", "-n", "RAWS", image]);
// Both copied before either is deleted, so neither reuses the other's entry or clusters.
const mtools = { env: { ...process.env, MTOOLS_SKIP_CHECK: "1" } };
for (const file of [whole, cut]) tool("mcopy", ["-i", image, file, "::/"], mtools);
for (const name of ["SHOT.DNG", "CUT.DNG"]) tool("mdel", ["-i", image, `::/${name}`], mtools);
// A deleted FAT short name has lost its first character.
const listed = (name) => `?${name.slice(1)}`;
const digest = (path) => createHash("sha256").update(readFileSync(path)).digest("hex");
const before = digest(image);
writeFileSync(join(work, "picks"), `${image}\n`);

// Beside the program, as the build left it.
for (const name of ["KldRawProbe", "libraw.so"]) check(existsSync(join(dirname(bin), name)), `${name} lies beside ${bin}`);

let driver;
let driverProcess;
const button = (name) => By.xpath(`//button[normalize-space(.)=${JSON.stringify(name)}]`);
const wait = (condition, what, ms = 90000) => waitFor(driver, condition, `waiting for ${what}`, ms);
const report = By.css('[role=dialog][aria-label="RAW sensor validation"]');
// The decoders now running below the driver (the program's children).
const decoders = () =>
  descendants(driverProcess.pid).filter((pid) => {
    try {
      return alive(pid) && readFileSync(`/proc/${pid}/comm`, "utf8").trim() === "KldRawProbe";
    } catch {
      return false;
    }
  });

/** Validates NAME from its Details tab; gives the report's line of it. */
async function validate(name) {
  const row = await wait(
    () => driver.executeScript(`return [...document.querySelectorAll(".kld-list-area tr[data-id] .kld-name")].find((n) => n.textContent === arguments[0]) ?? null`, name),
    `the row of ${name}`,
  );
  await (await row.findElement(By.xpath("ancestor::button"))).click();
  await (await wait(until.elementLocated(By.css('[role=tab][id="kld-preview-tab-Details"]')), "the Details tab")).click();
  const start = await wait(until.elementLocated(button(`Validate RAW sensor · ${name}`)), `the RAW block of ${name}`);
  await wait(async () => start.isEnabled(), `"Validate RAW sensor" enabled for ${name}`);
  await start.click();
  const dialog = await wait(until.elementLocated(report), `the RAW report of ${name}`, 120000);
  const entry = await dialog.findElement(By.xpath(`.//li[strong[normalize-space(.)=${JSON.stringify(name)}]]`));
  const line = {
    status: await (await entry.findElement(By.css(".kld-badge"))).getText(),
    detail: await (await entry.findElement(By.css(".kld-details-small"))).getText(),
  };
  await (await dialog.findElement(button("Done"))).click();
  await wait(async () => (await driver.findElements(report)).length === 0, `the report of ${name} closed`);
  return line;
}

try {
  mkdirSync(join(work, "out"));
  ({ driver, driverProcess } = await openWindow(bin, scriptedEnv(join(work, "picks"), join(work, "out"))));
  await driver.manage().setTimeouts({ script: 120000 });
  await wait(until.elementLocated(button("Open image")), "the Scan page");
  // The page answers its buttons once its start-up commands have: the source list is counted.
  await wait(async () => {
    const counts = await driver.findElements(By.xpath("//*[contains(normalize-space(.), ' detected') and not(*)]"));
    return counts.length > 0 && /^[1-9]\d* detected$/.test((await counts[0].getText()).trim());
  }, "the sources counted");
  await (await driver.findElement(button("Open image"))).click();
  const radio = await wait(until.elementLocated(By.css('input[type=radio][aria-label="Select raw.img"]')), "the image's row");
  await wait(async () => radio.isSelected(), "the image selected");
  await wait(async () => (await driver.findElement(button("Start Quick Scan"))).isEnabled(), "Start Quick Scan enabled");
  await (await driver.findElement(button("Start Quick Scan"))).click();
  await wait(until.elementLocated(By.css('section[aria-label="Results"]')), "the Results page");
  await wait(async () => (await driver.findElements(button("Pause"))).length === 0 && (await driver.findElements(button("New scan"))).length > 0, "the scan's end");

  const decodable = await validate(listed("SHOT.DNG"));
  check(decodable.status === "RAW Decodable", `SHOT.DNG is "RAW Decodable" (${decodable.status}: ${decodable.detail})`);
  check(decodable.detail.startsWith(`${width} × ${height} · `), `its sensor is raw-identify's ${width} × ${height} (${decodable.detail})`);
  check(decoders().length === 0, "no decoder outlives the run");
  const failed = await validate(listed("CUT.DNG"));
  check(failed.status === "RAW Decode failed", `CUT.DNG, 10 bytes short, is "RAW Decode failed" (${failed.status}: ${failed.detail})`);
  check(decoders().length === 0, "no decoder outlives the second run");
  check((await driver.findElements(By.xpath("//*[contains(., 'LibRaw decoder missing')]"))).length === 0, "the page never says the decoder is missing");
} catch (error) {
  check(false, `the session ran: ${error && error.stack ? error.stack : error}`);
  if (driver) {
    // The window as it was when the run stopped, kept for the reader.
    const kept = join(tmpdir(), `kld-e2e-raw-${process.pid}.png`);
    await driver.takeScreenshot().then((b) => (writeFileSync(kept, Buffer.from(b, "base64")), console.log(`the window at the failure: ${kept}`)), () => {});
  }
} finally {
  const started = driverProcess ? childrenOf(driverProcess.pid) : [];
  if (driver) await Promise.race([driver.quit().catch(() => {}), new Promise((r) => setTimeout(r, 30000))]);
  for (const pid of started) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
  driverProcess?.kill();
  check(digest(image) === before, "the image's SHA-256 is the same after the run");
  rmSync(work, { recursive: true, force: true });
}
finish();
