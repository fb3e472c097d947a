// The interface language in the real window, driven through WebDriver
// (WebKitWebDriver): Japanese chosen through the title bar's picker is kept
// in the window's local storage under its data folder, so the program started
// again with the same XDG_DATA_HOME opens in Japanese; Thai and Hindi draw
// their scripts in the title bar, compared by SSIM with the pictures beside
// this file (languages-th.png, languages-hi.png; KLD_E2E_UPDATE_BASELINE=1
// writes new ones instead). In Japanese and German the tools, the Results
// page and the recovery report show no layout fault (tests/window/layout.mjs:
// a text clipped, a row's borders off its line, an icon against its label,
// a heading broken inside a word, a wrapped UUID and the others), and the
// photo viewer and the EXT review of an ext4 volume made here show none nor
// a text in English where the language's table has its own words. Needs
// a display (xvfb-run) and:
//   KLD_E2E_BIN     the keldara-e2e program
//   XDG_DATA_HOME   a folder of this run's own, kept for both starts
import { Builder, By } from "selenium-webdriver";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { crc32, deflateSync } from "node:zlib";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { decodePng, ssim } from "./ssim.mjs";
import { check, finish, freePort, descendants, scriptedEnv } from "./harness.mjs";
import { layoutFaults } from "./layout.mjs";

const bin = process.env.KLD_E2E_BIN;
const data = process.env.XDG_DATA_HOME;
if (!bin || !data) throw new Error("KLD_E2E_BIN and XDG_DATA_HOME are needed");
const here = dirname(fileURLToPath(import.meta.url));
const DEADLINE = 60000;

// The image the walk opens: a FAT volume with two files and a deleted one,
// and a folder "on another disk" to recover into.
const work = mkdtempSync(join(tmpdir(), "kld-e2e-languages-"));
const image = join(work, "src", "card.img");
const out = join(work, "out");
mkdirSync(join(work, "src"));
mkdirSync(out);
execFileSync("mkfs.fat", ["-C", "-n", "CARD", image, "4096"], { stdio: "ignore" });
for (const [name, bytes] of [["REPORT.TXT", "a report\n".repeat(400)], ["PHOTO.JPG", "\xff\xd8\xff\xe0 not a real photo ".repeat(200)], ["GONE.TXT", "deleted\n".repeat(300)]]) {
  writeFileSync(join(work, name), bytes);
  execFileSync("mcopy", ["-i", image, join(work, name), `::/${name}`]);
}
execFileSync("mdel", ["-i", image, "::/GONE.TXT"]);
// A real picture, deleted, for the photo viewer (ImageMagick, cjpeg).
execFileSync("convert", ["-size", "640x400", "gradient:navy-orange", "-depth", "8", join(work, "snap.ppm")]);
writeFileSync(join(work, "SNAP.JPG"), execFileSync("cjpeg", ["-quality", "85", join(work, "snap.ppm")]));
execFileSync("mcopy", ["-i", image, join(work, "SNAP.JPG"), "::/SNAP.JPG"]);
execFileSync("mdel", ["-i", image, "::/SNAP.JPG"]);
// An ext4 volume with a few files for the EXT review (mke2fs -d).
const extImage = join(work, "src", "notes.img");
mkdirSync(join(work, "ext", "docs"), { recursive: true });
writeFileSync(join(work, "ext", "readme.txt"), "read me\n".repeat(200));
writeFileSync(join(work, "ext", "docs", "plan.txt"), "a plan\n".repeat(900));
execFileSync("mke2fs", ["-q", "-F", "-t", "ext4", "-L", "NOTES", "-d", join(work, "ext"), extImage, "8M"], { stdio: "ignore" });
// The pickers answer: the image, the destination of each recovery, then the
// ext volume.
writeFileSync(join(work, "picks"), `${image}\n${out}\n${out}\n${extImage}\n`);
const tables = Object.fromEntries(["de", "ja"].map((id) => [id, JSON.parse(readFileSync(join(here, "..", "..", "src", "locales", `${id}.json`), "utf8"))]));

async function until(what, probe, deadline = DEADLINE) {
  const end = Date.now() + deadline;
  for (;;) {
    let last;
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}${last ? `: ${last.message ?? last}` : ""}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// The page holds still: its fonts are in, its entrances and fades have
// ended (a spinner turns for ever and is passed over), and the boxes under
// SELECTOR stood where they stand now at the poll before (a page may place
// its columns a frame or two after it drew them), so what is measured is what
// stays on the screen.
async function atRest(driver, what, selector) {
  let before = null;
  await until(`${what} at rest`, async () => {
    const now = await driver.executeScript(
      `if (document.fonts.status !== "loaded") return null;
       if (!document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity)) return null;
       const root = document.querySelector(arguments[0]);
       if (!root) return null;
       return [root, ...root.querySelectorAll("*")].map((e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].join(","); }).join(";");`,
      selector,
    );
    const still = now !== null && now === before;
    before = now;
    return still;
  });
}

const listening = (port) =>
  new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.end();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });

// A promise that fails when it has not settled within ms.
function bounded(what, promise, ms) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer for ${what} within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// One start of the program: the driver, its session, and how to end both.
async function start() {
  const port = await freePort();
  // The recovery's folder is on "another" disk; the image stays on its own.
  const env = scriptedEnv(join(work, "picks"), out);
  const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: "inherit" });
  const exited = new Promise((resolve) => driverProcess.once("exit", resolve));
  // Once the driver listens, one session request, bounded: a driver that
  // never answers fails the run instead of holding it.
  await until("the driver listening", () => listening(port));
  const driver = await bounded(
    "the session request",
    new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({ browserName: "keldara-e2e", "webkitgtk:browserOptions": { binary: bin, args: ["--automation"] } })
      .build(),
    2 * DEADLINE,
  );
  // The page is drawn once the title bar holds the picker.
  await until("the title bar", () => driver.executeScript("return document.querySelector('header.kld-titlebar [role=combobox]') !== null"));
  // The driver is asked to end, then made to: the next start must not meet
  // this one's window.
  const stop = async () => {
    const windows = descendants(driverProcess.pid);
    await bounded("the session's end", driver.quit(), DEADLINE).catch(() => {});
    driverProcess.kill();
    const ended = await bounded("the driver's end", exited, DEADLINE).then(() => true, () => false);
    if (!ended) {
      driverProcess.kill("SIGKILL");
      await exited;
    }
    for (const pid of windows) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // Already gone.
      }
    }
  };
  return { driver, stop };
}

const picker = (driver) => driver.findElement(By.css("header.kld-titlebar [role=combobox]"));
const lang = (driver) => driver.executeScript("return document.documentElement.lang");
const shownName = (driver) => driver.executeScript("return document.querySelector('header.kld-titlebar [role=combobox] .kld-dropdown-text').textContent");

// Chooses a language by its own name through the opened list.
// The picker is busy a moment while the page starts (a busy picker is
// disabled and closes its list), so it is opened, as a user would, once it
// is enabled, and again when its list closed before it was used.
async function choose(driver, id, name) {
  const option = await until(`the option ${name}`, async () => {
    const lists = await driver.findElements(By.css("[role=listbox]"));
    if (lists.length === 0) {
      const control = await picker(driver);
      if ((await control.getAttribute("aria-disabled")) !== "true") await control.click();
      return null;
    }
    for (const o of await driver.findElements(By.css("[role=listbox] [role=option]"))) {
      if ((await o.getAttribute("textContent")).trim() === name) return o;
    }
    return null;
  });
  // An option below the list's first eight rows is scrolled to first.
  await driver.executeScript("arguments[0].scrollIntoView({ block: 'nearest' })", option);
  await option.click();
  try {
    await until(`the page in ${id}`, async () => (await lang(driver)) === id && (await shownName(driver)) === name);
  } catch (error) {
    const state = await driver.executeScript("return [document.documentElement.lang, document.querySelector('header.kld-titlebar [role=combobox]').outerHTML, String(document.querySelectorAll('[role=listbox]').length)]");
    throw new Error(`${error.message} (${state.join(" | ")})`);
  }
}

// The stored choice is on disk under the data folder (WebKit's storage
// process writes behind the page).
function storedOnDisk(text) {
  const wide = Buffer.from(text, "utf16le");
  const plain = Buffer.from(text, "utf8");
  const walk = (dir) =>
    readdirSync(dir).some((name) => {
      const path = join(dir, name);
      const info = statSync(path, { throwIfNoEntry: false });
      if (!info) return false;
      if (info.isDirectory()) return walk(path);
      const bytes = readFileSync(path);
      return bytes.includes(wide) || bytes.includes(plain);
    });
  return walk(data);
}

// The title bar's texts (the support line and the picker) cut out of a
// window screenshot, in grey.
async function titleBar(driver) {
  const shot = decodePng(Buffer.from(await driver.takeScreenshot(), "base64"));
  const r = await driver.executeScript(
    `const d = window.devicePixelRatio;
     const a = document.querySelector("header.kld-titlebar .kld-support").getBoundingClientRect();
     const b = document.querySelector("header.kld-titlebar [role=combobox]").getBoundingClientRect();
     const left = Math.min(a.left, b.left) - 4, top = Math.min(a.top, b.top) - 4;
     const right = Math.max(a.right, b.right) + 4, bottom = Math.max(a.bottom, b.bottom) + 4;
     return [left * d, top * d, (right - left) * d, (bottom - top) * d].map(Math.round);`,
  );
  const [left, top] = r;
  const width = Math.min(r[2], shot.width - left);
  const height = Math.min(r[3], shot.height - top);
  if (left < 0 || top < 0 || width < 60 || height < 16) throw new Error(`no title bar in the screenshot (${r.join(", ")} of ${shot.width}×${shot.height})`);
  const grey = new Float64Array(width * height);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) grey[y * width + x] = shot.grey[(top + y) * shot.width + left + x];
  return { width, height, grey };
}

// An 8-bit grey PNG of a picture.
function encodeGrey({ width, height, grey }) {
  const chunk = (type, body) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(body.length, 0);
    head.write(type, 4, "latin1");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])), 0);
    return Buffer.concat([head, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  const raw = Buffer.alloc((width + 1) * height);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) raw[y * (width + 1) + 1 + x] = Math.round(grey[y * width + x]);
  return Buffer.concat([Buffer.from("89504e470d0a1a0a", "hex"), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

// A picture with next to no contrast shows nothing to compare.
function contrast({ grey }) {
  let lo = 255;
  let hi = 0;
  for (const v of grey) {
    lo = Math.min(lo, v);
    hi = Math.max(hi, v);
  }
  return hi - lo;
}

async function compareTitleBar(driver, id) {
  const shot = await titleBar(driver);
  check(contrast(shot) >= 64, `the title bar in ${id} has something drawn (contrast ${contrast(shot).toFixed(0)})`);
  const baseline = join(here, `languages-${id}.png`);
  if (process.env.KLD_E2E_UPDATE_BASELINE === "1") {
    writeFileSync(baseline, encodeGrey(shot));
    console.log(`wrote ${baseline}`);
    return;
  }
  const similarity = ssim(shot, decodePng(readFileSync(baseline)));
  check(similarity >= 0.95, `the title bar in ${id} matches its picture (SSIM ${similarity.toFixed(3)})`);
}

// The layout faults inside the element a selector names (layout.mjs run in
// the page), the candidates' own names excepted: the list cuts those by
// design.
async function faultsIn(driver, where, selector, data = ".kld-name") {
  await driver.executeAsyncScript("const done = arguments[arguments.length - 1]; document.fonts.ready.then(() => requestAnimationFrame(() => done()));");
  const found = await driver.executeScript(`return (${layoutFaults.toString()})(arguments[0]);`, [selector, data]);
  check(found.length === 0, `${where}: no layout fault (a text clipped, running out or over a control, a row's borders off its line, an icon against its label, a heading broken inside a word, a wrapped UUID)${found.length ? `:\n    ${found.join("\n    ")}` : ""}`);
}

const xText = (text) => JSON.stringify(text);
const byText = (text, within = "") => By.xpath(`${within}//button[normalize-space(.)=${xText(text)}]`);
async function press(driver, by, what) {
  const element = await until(what, async () => {
    const found = await driver.findElements(by);
    for (const e of found) if ((await e.isDisplayed()) && (await e.isEnabled())) return e;
    return null;
  });
  await element.click();
}
const dialogNamed = (name) => By.css(`[role=dialog][aria-label=${xText(name)}]`);
const closed = (driver, by, what) => until(what, async () => (await driver.findElements(by)).length === 0);

// The tools' dialogs for the registered image, each opened from the menu and
// closed by its own close button.
async function walkTools(driver, id, t) {
  // The opened image is selected.
  const row = By.css(`input[type=radio][name=scan-source][aria-label=${xText(t("Select {name}").replace("{name}", "card.img"))}]`);
  await until("card.img selected", async () => (await driver.findElements(row)).length === 1 && (await driver.findElement(row).isSelected()));
  // Every source listed, the machine's disks and volumes with the image.
  await press(driver, byText(t("All sources")), "All sources");
  await atRest(driver, "the Scan page", "main.kld-workspace");
  await faultsIn(driver, `${id} Scan page`, "main.kld-workspace");
  for (const [entry, close] of [["Storage health", "Close"], ["EXT metadata review", "Close dialog"], ["Find lost partitions", "Close dialog"], ["Create disk image", "Close dialog"]]) {
    await press(driver, byText(t("Storage tools")), "Storage tools");
    await press(driver, byText(t(entry)), t(entry));
    await until(`the ${entry} dialog`, async () => (await driver.findElements(dialogNamed(t(entry)))).length === 1);
    await atRest(driver, `the ${entry} dialog`, "[role=dialog]");
    await faultsIn(driver, `${id} ${entry}`, "[role=dialog]");
    await press(driver, By.css(`[role=dialog][aria-label=${xText(t(entry))}] button[aria-label=${xText(t(close))}]`), `${entry}'s close button`);
    await closed(driver, dialogNamed(t(entry)), `the ${entry} dialog closed`);
  }
}

// The Results page, one candidate checked and recovered, and the report.
async function walkResults(driver, id, t) {
  await until("the candidates", async () => (await driver.findElements(By.css(".kld-list-body tbody tr[data-id]"))).length > 0);
  await atRest(driver, "the Results page", "main.kld-workspace");
  await faultsIn(driver, `${id} Results page`, "main.kld-workspace");
  const box = await driver.findElement(By.css(".kld-list-body tbody tr[data-id] input[type=checkbox]"));
  if (!(await box.isSelected())) await box.click();
  await press(driver, By.css(".kld-recovery-destination button"), "the destination button");
  await press(driver, By.xpath(`//footer//button[normalize-space(.)=${xText(t("Recover"))}]`), "Recover");
  await until("the recovery report", async () => (await driver.findElements(dialogNamed(t("Recovery report")))).length === 1, 120000);
  await faultsIn(driver, `${id} recovery report`, "[role=dialog]");
  await press(driver, byText(t("Done")), "Done");
  await closed(driver, dialogNamed(t("Recovery report")), "the report closed");
}

// The words a shown text writes in English where the table gives its own:
// every word of the interface's and the program's English keys that no
// entry of the language's table writes. The user's own data (the elements
// `data` selects, and the names this script made) is left out; so are
// digits and hex.
const englishWords = new Set(Object.keys(tables.de).flatMap((k) => k.toLowerCase().match(/[a-z][a-z'’-]+/g) ?? []));
const madeNames = ["card.img", "notes.img", "SNAP.JPG", "NAP.JPG", "REPORT.TXT", "PHOTO.JPG", "GONE.TXT", "readme.txt", "plan.txt", "docs", "NOTES", "CARD"];
async function englishIn(driver, where, selector, data, table) {
  const texts = await driver.executeScript(
    `const root = document.querySelector(arguments[0]);
     if (!root) return null;
     const data = arguments[1];
     const drawn = (el) => {
       for (let e = el; e; e = e.parentElement) {
         const s = getComputedStyle(e);
         if (s.display === "none" || s.visibility === "hidden") return false;
         const p = e.parentElement;
         if (p && p.tagName === "DETAILS" && !p.open && e.tagName !== "SUMMARY") return false;
       }
       const r = el.getBoundingClientRect();
       return r.width > 0 && r.height > 0;
     };
     const out = [];
     const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
     for (let n = walk.nextNode(); n; n = walk.nextNode()) {
       const t = (n.textContent || "").trim();
       if (t && n.parentElement && drawn(n.parentElement) && !n.parentElement.closest(data)) out.push(t);
     }
     for (const el of [root, ...root.querySelectorAll("*")]) {
       if (!drawn(el) || el.closest(data)) continue;
       for (const a of ["aria-label", "title", "placeholder", "alt"]) if (el.getAttribute(a)) out.push(el.getAttribute(a));
     }
     return out;`,
    selector,
    data,
  );
  if (texts === null || texts.length === 0) {
    check(false, `${where}: shows texts to read (${texts === null ? "not drawn" : "none found"})`);
    return;
  }
  const own = new Set(Object.values(table).flatMap((v) => v.toLowerCase().match(/[a-z][a-z'’-]+/g) ?? []));
  const found = [];
  for (const text of texts) {
    let rest = text;
    for (const name of madeNames) rest = rest.split(name).join(" ");
    const words = (rest.toLowerCase().match(/[a-z0-9][a-z0-9'’-]*/g) ?? []).filter((w) => w.length > 1 && !/\d/.test(w) && !/^[0-9a-f]{8,}$/.test(w));
    const english = words.filter((w) => englishWords.has(w) && !own.has(w));
    if (english.length > 0) found.push(`${JSON.stringify(text.slice(0, 80))} (${english.join(", ")})`);
  }
  check(found.length === 0, `${where}: no English text (${texts.length} texts read)${found.length ? `:\n    ${found.join("\n    ")}` : ""}`);
}

// The deleted picture previewed and opened in the photo viewer.
async function walkViewer(driver, id, t) {
  const row = await until("the picture's row", async () => {
    for (const tr of await driver.findElements(By.css(".kld-list-body tbody tr[data-id]"))) {
      if ((await tr.getAttribute("textContent")).includes("NAP.JPG")) return tr;
    }
    return null;
  });
  await row.findElement(By.css(".kld-name-button")).click();
  await until("the picture previewed", async () => (await driver.findElements(By.css(".kld-preview-body img"))).length === 1);
  await press(driver, By.css(`button[aria-label=${xText(t("Expand preview"))}]`), "Expand preview");
  const viewer = By.css(`[role=dialog][aria-label=${xText(t("Expanded photo preview"))}]`);
  await until("the photo viewer", async () => (await driver.findElements(viewer)).length === 1);
  await until("the picture fitted", async () => driver.executeScript("const i = document.querySelector('.kld-photo-viewer-stage img'); return !!i && !i.hidden && i.naturalWidth > 0;"));
  const data = ".kld-photo-viewer-title strong, .kld-photo-viewer-stage";
  await faultsIn(driver, `${id} photo viewer`, ".kld-photo-viewer-backdrop", data);
  await englishIn(driver, `${id} photo viewer`, ".kld-photo-viewer-backdrop", data, tables[id]);
  await press(driver, By.css(`button[aria-label=${xText(t("Close preview"))}]`), "Close preview");
  await closed(driver, viewer, "the photo viewer closed");
}

// The EXT review of the ext volume: its observations, the coverage grid
// and one observation's details.
async function walkExt(driver, id, t) {
  const row = By.css(`input[type=radio][name=scan-source][aria-label=${xText(t("Select {name}").replace("{name}", "notes.img"))}]`);
  await until("notes.img listed", async () => (await driver.findElements(row)).length === 1);
  if (!(await driver.findElement(row).isSelected())) await driver.findElement(row).click();
  await press(driver, byText(t("Storage tools")), "Storage tools");
  await press(driver, byText(t("EXT metadata review")), t("EXT metadata review"));
  const dialog = dialogNamed(t("EXT metadata review"));
  await until("the EXT dialog", async () => (await driver.findElements(dialog)).length === 1);
  await press(driver, byText(t("Read metadata")), t("Read metadata"));
  await until("the observations", async () => (await driver.findElements(By.css(".kld-ext-panes tbody tr"))).length > 0);
  await driver.findElement(By.css(".kld-ext-browser details > summary")).click();
  await until("the coverage grid", async () => (await driver.findElements(By.css(".kld-ext-coverage dd"))).length === 15);
  await driver.findElement(By.css(".kld-ext-panes tbody tr button")).click();
  await until("an observation's details", async () => (await driver.findElements(By.css(`section[aria-label=${xText(t("Current inode metadata"))}]`))).length === 1);
  const data = ".kld-ext-panes [dir=auto], .kld-ext-facts dd, .kld-ext-coverage dd";
  await faultsIn(driver, `${id} EXT review`, "[role=dialog]", data);
  await englishIn(driver, `${id} EXT review`, ".ext-evidence-modal", data, tables[id]);
  await press(driver, By.css(`[role=dialog] button[aria-label=${xText(t("Close dialog"))}]`), "the EXT review's close button");
  await closed(driver, dialog, "the EXT dialog closed");
}

let run = null;
try {
  run = await start();
  check((await lang(run.driver)) === "en", "the first start is in English");
  await choose(run.driver, "ja", "日本語");
  check((await run.driver.executeScript("return localStorage.getItem('kld-language')")) === "ja", "the choice is in local storage");
  check((await picker(run.driver).getAttribute("aria-label")) === "言語", "the picker is named in Japanese");
  await until("the choice on disk", () => storedOnDisk("kld-language"));
  check(true, "the choice is written under the data folder");
  await run.stop();
  run = null;

  run = await start();
  check((await lang(run.driver)) === "ja", "the second start is in Japanese");
  check((await shownName(run.driver)) === "日本語", "the picker shows 日本語");
  check((await picker(run.driver).getAttribute("aria-label")) === "言語", "the picker is named in Japanese again");

  for (const [id, name, script] of [
    ["th", "ภาษาไทย", /[\u0E00-\u0E7F]/],
    ["hi", "हिन्दी", /[\u0900-\u097F]/],
  ]) {
    await choose(run.driver, id, name);
    const label = await picker(run.driver).getAttribute("aria-label");
    check(script.test(label), `the picker's name is in the ${id} script (${label})`);
    // The list is closed and the pointer rests away from the title bar.
    await run.driver.executeScript("document.activeElement && document.activeElement.blur()");
    await run.driver.actions().move({ x: 5, y: 300 }).perform();
    await until("the list closed", async () => (await run.driver.findElements(By.css("[role=listbox]"))).length === 0);
    await compareTitleBar(run.driver, id);
  }

  // Japanese: the tools, a scan, its results and a recovery report.
  const ja = (text) => tables.ja[text] ?? text;
  await choose(run.driver, "ja", "日本語");
  await press(run.driver, byText(ja("Open image")), "Open image");
  await walkTools(run.driver, "ja", ja);
  await press(run.driver, byText(ja("Start Quick Scan")), "Start Quick Scan");
  await walkResults(run.driver, "ja", ja);
  await walkViewer(run.driver, "ja", ja);
  // German: the same results and another report, the viewer, then the tools.
  const de = (text) => tables.de[text] ?? text;
  await choose(run.driver, "de", "Deutsch");
  await walkResults(run.driver, "de", de);
  await walkViewer(run.driver, "de", de);
  await press(run.driver, By.xpath(`//nav//button[normalize-space(.)=${xText(de("Scan"))}]`), "the Scan page");
  await walkTools(run.driver, "de", de);
  // The EXT review of an ext4 volume, in German and in Japanese.
  await press(run.driver, byText(de("Open image")), "Open image");
  await walkExt(run.driver, "de", de);
  await choose(run.driver, "ja", "日本語");
  await walkExt(run.driver, "ja", ja);
} catch (error) {
  check(false, `the sessions ran: ${error && error.stack ? error.stack : error}`);
} finally {
  if (run) await run.stop();
  rmSync(work, { recursive: true, force: true });
}
finish();
