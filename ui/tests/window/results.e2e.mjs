// The Results page in the real window, after a quick scan of the results
// volume started from the Scan page as a user would ("Open image" with
// keldara-e2e's scripted picker, then "Start Quick Scan"). Held against the
// field's listing of the same volume (fls -r -p and fls -rd -p, summed by
// python3 into expected.json when the fixture was built):
//   - the tree under "Original Structure" holds the listing's folders, each
//     with the number of deleted files under it;
//   - the list holds every deleted file with its size, in python3's size
//     order, and the details of a file say "Deleted";
//   - checking them all, or one folder, shows their count and byte sum in the
//     recovery footer;
//   - the grid draws the deleted JPEGs' thumbnails (decoded by the web view);
//   - scrolling the list and the grid to their ends draws the last row.
// Needs a display (xvfb-run) and:
//   KLD_E2E_BIN   the keldara-e2e program
//   KLD_FIXTURES  the fixture folder (results/)
import { Builder, By, until } from "selenium-webdriver";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, finish, freePort, waitFor, driverListening } from "./harness.mjs";

const bin = process.env.KLD_E2E_BIN;
const fixtures = process.env.KLD_FIXTURES;
if (!bin || !fixtures) throw new Error("KLD_E2E_BIN and KLD_FIXTURES are needed");
const image = join(fixtures, "results", "results.img");
const expectedFile = join(fixtures, "results", "expected.json");
if (!existsSync(image) || !existsSync(expectedFile)) throw new Error(`the results fixture is missing under ${fixtures}`);
const expected = JSON.parse(readFileSync(expectedFile, "utf8"));
if (!(expected.deleted_count > 0) || expected.deleted.length !== expected.deleted_count) throw new Error("expected.json lists no deleted files");

// fls writes a deleted FAT short name's lost first character as "_", the
// program as "?"; the short names' case differs too.
const nameKey = (name) => name.toLowerCase().replace(/^[_?]/, "?");
// Byte texts as the page's English shows them: whole bytes below 1 KiB, else
// one decimal of the largest binary unit.
const units = ["B", "KB", "MB", "GB", "TB", "PB"];
function byteText(n) {
  let v = Number(n);
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u += 1;
  }
  return `${new Intl.NumberFormat("en", { maximumFractionDigits: u === 0 ? 0 : 1 }).format(v)} ${units[u]}`;
}
const countText = (n) => new Intl.NumberFormat("en").format(n);

// The listing's answers: per folder under "Original Structure", the number of
// deleted files below it; the deleted files' name and size.
const perFolder = new Map();
for (const d of expected.deleted) {
  const parts = d.path.split("/").slice(0, -1);
  for (let i = 1; i <= parts.length; i++) {
    const key = JSON.stringify(["Original Structure", ...parts.slice(0, i)]);
    perFolder.set(key, (perFolder.get(key) ?? 0) + 1);
  }
}
perFolder.set(JSON.stringify(["Original Structure"]), expected.deleted_count);
const folderOf = (path) => path.split("/").slice(0, -1).join("/");

const work = mkdtempSync(join(tmpdir(), "kld-e2e-results-"));
const picks = 4;
writeFileSync(join(work, "picks"), `${image}\n`.repeat(picks));
const port = await freePort();
const env = {
  ...process.env,
  KLD_E2E_PICKS: join(work, "picks"),
  ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ""}:detect_leaks=0`,
};
const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: "inherit" });
let driver;
const button = (name) => By.xpath(`//button[normalize-space(.)=${JSON.stringify(name)}]`);
const wait = (condition, what, ms = 120000) => waitFor(driver, condition, `waiting for ${what}`, ms);
// Runs `body` in the page; `frames()` waits for the page to draw twice.
const inPage = async (body, ...args) => {
  const answer = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.prototype.slice.call(arguments, 0, -1);
     const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0))));
     (async () => { ${body} })().then((v) => done({ ok: true, v }), (e) => done({ ok: false, v: String((e && e.stack) || e) }));`,
    ...args,
  );
  if (!answer.ok) throw new Error(answer.v);
  return answer.v;
};
const footerCount = () => inPage(`return document.querySelector(".kld-recovery-count")?.textContent ?? null;`);
const matching = () => inPage(`return document.querySelector(".kld-table-footer [aria-live]")?.textContent ?? null;`);

// Every drawn row of the scrolled box, read from its top to its end by the
// page-side function `fields` (its source text); rows are keyed by its `key`.
const readAll = (box, row, fields) =>
  inPage(
    `const [boxSel, rowSel] = args;
     const read = ${fields};
     const el = document.querySelector(boxSel);
     if (!el) throw new Error("no " + boxSel);
     const seen = new Map();
     const step = Math.max(40, Math.floor(el.clientHeight / 2));
     for (let top = 0, guard = 0; guard < 100000; guard++) {
       el.scrollTop = top;
       el.dispatchEvent(new Event("scroll"));
       await frames();
       for (const r of el.querySelectorAll(rowSel)) { const v = read(r); seen.set(v.key, v); }
       if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) break;
       top = el.scrollTop + step;
     }
     return [...seen.values()];`,
    box,
    row,
  );

try {
  await driverListening(port, driverProcess);
  driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: "keldara-e2e", "webkitgtk:browserOptions": { binary: bin, args: ["--automation"] } })
    .build();
  await driver.manage().setTimeouts({ script: 300000 });
  await wait(until.elementLocated(By.xpath("//h3[normalize-space(.)='Storage sources']")), "the Scan page");

  // Open the volume and run the quick scan from the Scan page.
  // A press the page was not yet ready for is pressed again (the picker
  // holds the path for each).
  const rowOf = By.css('input[type=radio][aria-label="Select results.img"]');
  let radio = null;
  for (let attempt = 0; attempt < picks && radio === null; attempt++) {
    const open = await wait(until.elementLocated(button("Open image")), "Open image");
    await wait(async () => open.isEnabled(), "Open image enabled");
    await open.click();
    radio = await driver.wait(until.elementLocated(rowOf), 30000).catch(() => null);
  }
  if (radio === null) throw new Error("the volume's row never appeared");
  await wait(async () => radio.isSelected(), "the volume selected");
  await wait(async () => (await driver.findElement(button("Start Quick Scan"))).isEnabled(), "the start button enabled");
  await (await driver.findElement(button("Start Quick Scan"))).click();
  await wait(until.elementLocated(By.css('section[aria-label="Results"]')), "the Results page");
  const all = `${countText(expected.deleted_count)} matching records`;
  await wait(async () => (await matching()) === all && (await inPage(`return document.querySelector(".kld-loading-count") === null;`)), `"${all}" with every row loaded`, 240000);
  check(true, `the quick scan lists ${all}`);

  // The tree: every folder below "Original Structure" opened, then read.
  const tree = '[role=tree][aria-label="Recovered folder structure"]';
  const opened = await inPage(
    `const tree = document.querySelector(args[0]);
     const box = tree.parentElement;
     let opened = 0;
     for (let guard = 0; guard < 2000; guard++) {
       let hit = null;
       for (let top = 0; ; ) {
         box.scrollTop = top;
         box.dispatchEvent(new Event("scroll"));
         await frames();
         hit = [...tree.querySelectorAll("button.kld-tree-expand:not(:disabled)")].find((b) => b.getAttribute("aria-label").startsWith("Expand "));
         if (hit || box.scrollTop + box.clientHeight >= box.scrollHeight - 1) break;
         top = box.scrollTop + Math.max(28, Math.floor(box.clientHeight / 2));
       }
       if (!hit) return opened;
       hit.click();
       opened++;
       await frames();
     }
     throw new Error("the tree did not stop opening");`,
    tree,
  );
  const items = await readAll(
    ".kld-tree-scroll",
    "[role=treeitem]",
    `(el) => ({ key: el.dataset.key, level: el.getAttribute("aria-level"), count: el.querySelector(".kld-tree-count").textContent })`,
  );
  const under = items.filter((i) => JSON.parse(i.key)[0] === "Original Structure");
  const absent = [...perFolder.keys()].filter((k) => !under.some((i) => i.key === k));
  check(opened > 0 && under.length === perFolder.size && absent.length === 0, `the tree under "Original Structure" holds ${under.length} folders, the listing's deleted files lie in ${perFolder.size} (absent: ${absent.join(" ")})`);
  const wrong = under.filter((i) => {
    const parts = JSON.parse(i.key).slice(1);
    const counted = perFolder.get(i.key);
    return counted === undefined || countText(counted) !== i.count || (parts.length > 0 && !(parts.join("/") in expected.folders));
  });
  check(under.length > 0 && wrong.length === 0, `each folder is one of fls -r -p's, with fls -rd -p's count (wrong: ${wrong.slice(0, 5).map((w) => `${w.key}=${w.count}`).join(", ")})`);
  const root = under.find((i) => i.key === JSON.stringify(["Original Structure"]));
  check(root?.count === countText(expected.deleted_count), `"Original Structure" counts ${root?.count}, fls -rd -p ${expected.deleted_count}`);

  // The list, sorted by size (largest first), read from top to end.
  await (await driver.findElement(By.css(".kld-list-head")).findElement(button("Size"))).click();
  await wait(async () => (await driver.findElement(By.css(".kld-list-head th[aria-sort=descending]")).getText()).startsWith("Size"), "the size sort");
  const rows = await readAll(
    ".kld-list-body",
    "tbody tr[data-id]",
    `(el) => ({ key: Number(el.dataset.index), id: el.dataset.id, name: el.querySelector(".kld-name").textContent, size: el.querySelector("td.is-number").textContent })`,
  );
  rows.sort((a, b) => a.key - b.key);
  check(rows.length === expected.deleted_count && rows.every((r, i) => r.key === i), `the list drew ${rows.length} rows one after another, fls -rd -p lists ${expected.deleted_count}`);
  const want = expected.deleted.map((d) => `${nameKey(d.path.split("/").pop())}|${byteText(d.size)}`).sort();
  const got = rows.map((r) => `${nameKey(r.name)}|${r.size}`).sort();
  const missing = want.filter((w, i) => got[i] !== w);
  check(missing.length === 0, `every deleted file is listed with its size (first differences: ${missing.slice(0, 5).join(", ")})`);
  const bySize = [...expected.deleted].sort((a, b) => b.size - a.size).map((d) => byteText(d.size));
  check(rows.map((r) => r.size).join(",") === bySize.join(","), "the list's size order is python3's");

  // Scrolling to the end reaches the last row.
  const last = await inPage(
    `const el = document.querySelector(".kld-list-body");
     el.scrollTop = el.scrollHeight;
     el.dispatchEvent(new Event("scroll"));
     await frames();
     const tr = el.querySelector('tbody tr[data-index="' + (args[0] - 1) + '"]');
     if (!tr) return null;
     const a = tr.getBoundingClientRect(), b = el.getBoundingClientRect();
     return { inView: a.top >= b.top - 1 && a.bottom <= b.bottom + 1, size: tr.querySelector("td.is-number").textContent };`,
    expected.deleted_count,
  );
  check(last?.inView === true && last.size === bySize[bySize.length - 1], `scrolling the list to its end shows the last row (${JSON.stringify(last)})`);

  // The message line floats over the list's lower right: what it says
  // (the cache's status after the scan) is read and dismissed first.
  const message = await inPage(`return document.querySelector(".kld-message-text")?.textContent ?? null;`);
  if (message !== null) {
    console.log(`note: the message line says: ${message}`);
    await (await driver.findElement(By.xpath("//div[contains(@class,'kld-message')]//button[normalize-space(.)='Dismiss']"))).click();
    await wait(async () => (await inPage(`return document.querySelector(".kld-message-text") === null;`)) === true, "the message line dismissed");
  }

  // A file's details: "Deleted", with the listed size.
  for (const r of [rows[0], rows[rows.length - 1]]) {
    await inPage(
      `const el = document.querySelector(".kld-list-body");
       el.scrollTop = Math.max(0, args[0] * 30 - 60);
       el.dispatchEvent(new Event("scroll"));
       await frames();`,
      r.key,
    );
    const tr = await wait(until.elementLocated(By.css(`.kld-list-body tr[data-id="${r.id}"] .kld-name`)), `the row of ${r.name}`);
    await tr.click();
    await (await wait(until.elementLocated(By.css('[role=tab][id="kld-preview-tab-Details"]')), "the Details tab")).click();
    const facts = async () =>
      inPage(`return Object.fromEntries([...document.querySelectorAll(".kld-details .kld-fact")].map((f) => [f.querySelector("dt").textContent, f.querySelector("dd").textContent]));`);
    await wait(async () => (await facts()).Deletion !== undefined, `the facts of ${r.name}`, 60000);
    const f = await facts();
    check(f.Deletion === "Deleted" && f.Size === r.size, `${r.name} reads "${f.Deletion}", ${f.Size} in its details`);
  }

  // Checking every row: python3's count and byte sum in the footer.
  const allBox = await driver.findElement(By.css('input[aria-label="Select all matching recoverable files"]'));
  await allBox.click();
  const everything = `${countText(expected.deleted_count)} checked · ${byteText(expected.deleted_bytes)}`;
  await wait(async () => (await footerCount()) === everything, `"${everything}"`, 30000);
  check(true, `checking all shows "${everything}"`);
  await allBox.click();
  await wait(async () => (await footerCount()) === `0 checked · ${byteText(0)}`, "nothing checked");

  // One folder checked from the tree: its files' count and sum.
  const folder = [...perFolder.keys()].filter((k) => JSON.parse(k).length === 3).sort()[0];
  const folderPath = JSON.parse(folder).slice(1).join("/");
  const inFolder = expected.deleted.filter((d) => folderOf(d.path) === folderPath);
  const folderText = `${countText(inFolder.length)} checked · ${byteText(inFolder.reduce((s, d) => s + d.size, 0))}`;
  await inPage(
    `const box = document.querySelector(".kld-tree-scroll");
     for (let top = 0; ; top += 100) {
       box.scrollTop = top;
       box.dispatchEvent(new Event("scroll"));
       await frames();
       const row = [...box.querySelectorAll("[role=treeitem]")].find((el) => el.dataset.key === args[0]);
       if (row) { row.scrollIntoView({ block: "center" }); await frames(); return; }
       if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) throw new Error("no tree row " + args[0]);
     }`,
    folder,
  );
  await (await driver.findElement(By.css(`[role=treeitem][data-key='${folder}'] input[type=checkbox]`))).click();
  await wait(async () => (await footerCount()) === folderText, `"${folderText}" for ${folderPath}`, 30000);
  check(true, `checking ${folderPath} in the tree shows "${folderText}"`);

  // The grid of that folder: its deleted JPEGs drawn as pictures.
  await (await driver.findElement(By.css(`[role=treeitem][data-key='${folder}'] button.kld-tree-folder`))).click();
  await wait(async () => (await matching()) === `${countText(inFolder.length)} matching records`, `the folder's ${inFolder.length} rows`);
  await (await driver.findElement(By.css('button[aria-label="Grid view"]'))).click();
  const jpegs = inFolder.filter((d) => /\.jpe?g$/i.test(d.path));
  await (await driver.findElement(By.css('input[type=search][aria-label="Search files"]'))).sendKeys("jpg");
  await wait(async () => (await matching()) === `${countText(jpegs.length)} matching records`, `the search's ${jpegs.length} JPEGs`);
  const pictures = () =>
    inPage(`return [...document.querySelectorAll(".kld-grid-body .file-tile img")].filter((i) => i.complete && i.naturalWidth > 0 && i.src.startsWith("data:image/")).map((i) => ({ name: i.alt, w: i.naturalWidth, h: i.naturalHeight }));`);
  const tiles = () => inPage(`return [...document.querySelectorAll(".kld-grid-body .file-tile")].map((t) => t.querySelector(".kld-name").textContent + ": " + (t.querySelector(".kld-tile-status")?.textContent ?? "-") + " / " + (t.querySelector(".kld-tile-picture")?.title ?? ""));`);
  await wait(async () => (await pictures()).length >= jpegs.length, `${jpegs.length} thumbnails drawn`, 120000).catch(async (e) => {
    throw new Error(`${e.message}; tiles: ${(await tiles()).join("; ")}`);
  });
  const drawn = await pictures();
  const names = drawn.map((p) => nameKey(p.name)).sort();
  const wantNames = jpegs.map((d) => nameKey(d.path.split("/").pop())).sort();
  check(jpegs.length > 0 && names.join(",") === wantNames.join(","), `the grid draws the folder's JPEGs as pictures (${names.join(", ")}; listing ${wantNames.join(", ")})`);
  // The JPEGs are 64 by 48 pixels: a thumbnail keeps that shape.
  check(drawn.every((p) => Math.abs(p.w * 48 - p.h * 64) <= Math.max(p.w, p.h) * 2), `each thumbnail has the picture's 4:3 shape (${drawn.map((p) => `${p.w}x${p.h}`).join(", ")})`);

  // The grid of all results scrolled to its end draws the last tile.
  await (await driver.findElement(button("All results"))).click();
  await wait(async () => (await matching()) === all, "all results again");
  const tile = await inPage(
    `const el = document.querySelector(".kld-grid-body");
     for (let i = 0; i < 50; i++) {
       el.scrollTop = el.scrollHeight;
       el.dispatchEvent(new Event("scroll"));
       await frames();
       if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) break;
     }
     const tiles = [...el.querySelectorAll(".file-tile[data-id]")];
     const box = el.getBoundingClientRect();
     const lastTile = tiles[tiles.length - 1];
     if (!lastTile) return null;
     const a = lastTile.getBoundingClientRect();
     return { id: lastTile.dataset.id, inView: a.top >= box.top - 1 && a.bottom <= box.bottom + 1 };`,
  );
  check(tile?.id === rows[rows.length - 1].id && tile.inView, `scrolling the grid to its end shows the last tile (${JSON.stringify(tile)})`);

  // The Name column: the listing's 60-character name is the row's title in
  // full, and at least 30 of its characters are drawn in the window's
  // default size.
  const longName = expected.deleted.map((d) => d.path.split("/").pop()).find((n) => n.length === 60);
  if (!longName) throw new Error("expected.json lists no 60-character name");
  await (await driver.findElement(By.css('button[aria-label="List view"]'))).click();
  const search = await driver.findElement(By.css('input[type=search][aria-label="Search files"]'));
  await search.clear();
  await search.sendKeys(longName.slice(0, 20));
  await wait(async () => (await matching()) === "1 matching records", "the long name's one row");
  const shown = await inPage(
    `await frames();
     const button = document.querySelector(".kld-list-body tbody tr[data-id] .kld-name-button");
     const span = button && button.querySelector(".kld-name");
     if (!span) return null;
     const text = span.firstChild;
     const box = span.getBoundingClientRect();
     const canvas = document.createElement("canvas").getContext("2d");
     canvas.font = getComputedStyle(span).font;
     const limit = box.right - (span.scrollWidth > span.clientWidth ? canvas.measureText("\\u2026").width : 0);
     const range = document.createRange();
     let drawn = 0;
     for (let i = 0; i < text.length; i++) {
       range.setStart(text, i);
       range.setEnd(text, i + 1);
       if (range.getBoundingClientRect().right <= limit + 0.5) drawn = i + 1;
       else break;
     }
     return { title: button.title, text: span.textContent, drawn, width: Math.round(box.width), window: [window.innerWidth, window.innerHeight] };`,
  );
  check(shown?.title === longName && shown.text === longName, `the row's title is the whole 60-character name (${JSON.stringify(shown?.title)})`);
  check(shown !== null && shown.drawn >= 30, `at least 30 of its characters are drawn (${shown?.drawn} in ${shown?.width} px, window ${shown?.window?.join(" × ")})`);
} catch (error) {
  check(false, `the session ran: ${error && error.stack ? error.stack : error}`);
} finally {
  if (driver) await driver.quit().catch(() => {});
  driverProcess.kill();
  rmSync(work, { recursive: true, force: true });
}
finish();
