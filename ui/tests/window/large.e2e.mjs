// The Results page in the real window with 2,000,000 found files: a
// generated session (tests/bench/synthetic.mjs, installed in the page by the
// driver in front of the program's bridge) loaded through the page's own
// poll loop, then, as a user would, the list paged to its last page and
// scrolled to its end, and back to its first row; the grid (every row on one
// page, its scroll box scaled) scrolled to its end and back. The first and
// last names are worked out from the rule the rows were made by, not read
// from the page.
// Needs a display (xvfb-run) and:
//   KLD_E2E_BIN   the keldara-e2e program
import { By, until } from "selenium-webdriver";
import { syntheticEnds, syntheticProgram } from "../bench/synthetic.mjs";
import { check, finish, openWindow, pageRunner, waitFor } from "./harness.mjs";

const bin = process.env.KLD_E2E_BIN;
if (!bin) throw new Error("KLD_E2E_BIN is needed");
const TOTAL = 2_000_000;
const PAGES = TOTAL / 100_000;
const ends = syntheticEnds(TOTAL);
const countText = (n) => new Intl.NumberFormat("en").format(n);

let driver;
let driverProcess;
const wait = (condition, what, ms = 120000) => waitFor(driver, condition, `waiting for ${what}`, ms);
const button = (name) => By.xpath(`//button[normalize-space(.)=${JSON.stringify(name)}]`);
let run;
const matching = () => run(() => document.querySelector(".kld-table-footer [aria-live]")?.textContent ?? null);
// Page side: scrolls BOX to its start or its end and gives the drawn row or
// tile there (ROW's selector): its name, its data-index, and whether it lies
// in the box.
async function scrolledTo(box, row, end) {
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0))));
  const el = document.querySelector(box);
  if (!el) throw new Error(`no ${box}`);
  for (let i = 0; i < 50; i++) {
    el.scrollTop = end ? el.scrollHeight : 0;
    el.dispatchEvent(new Event("scroll"));
    await frames();
    if (end ? el.scrollTop + el.clientHeight >= el.scrollHeight - 1 : el.scrollTop === 0) break;
  }
  const drawn = [...el.querySelectorAll(row)];
  const at = end ? drawn[drawn.length - 1] : drawn[0];
  if (!at) return null;
  const a = at.getBoundingClientRect();
  const b = el.getBoundingClientRect();
  return { name: at.querySelector(".kld-name")?.textContent ?? null, index: at.dataset.index ?? null, inView: a.top >= b.top - 1 && a.bottom <= b.bottom + 1 };
}
const pager = () => run(() => document.querySelector(".kld-pager > span")?.textContent ?? null);
const turn = async (label, want) => {
  await (await driver.findElement(By.css(`button[aria-label="${label}"]`))).click();
  await wait(async () => (await pager()) === want, `page ${want}`, 30000);
};

try {
  ({ driver, driverProcess } = await openWindow(bin, { ...process.env, ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ""}:detect_leaks=0` }));
  await driver.manage().setTimeouts({ script: 120000 });
  run = pageRunner(driver);
  await driver.manage().window().setRect({ width: 1200, height: 900 });
  await wait(until.elementLocated(By.xpath("//h3[normalize-space(.)='Storage sources']")), "the Scan page");
  await driver.executeScript(`(${syntheticProgram})(arguments[0])`, TOTAL);
  const started = Date.now();
  // The Results button is enabled once the page holds a session.
  const results = await wait(until.elementLocated(button("Results")), "the Results page's button");
  await wait(async () => results.isEnabled(), "the Results page's button enabled");
  await results.click();
  const all = `${countText(TOTAL)} matching records`;
  await wait(async () => (await matching()) === all && (await run(() => document.querySelector(".kld-loading-count") === null)), `"${all}" with every row loaded`, 300000);
  check(true, `the page lists ${all} (loaded in ${Math.round((Date.now() - started) / 1000)} s)`);

  // The list: its first row, then the last page, its end, and back.
  const first = await run(scrolledTo, ".kld-list-body", "tbody tr[data-id]", false);
  check(first?.name === ends.first && first.index === "0" && first.inView, `the list's first row is ${ends.first} (${JSON.stringify(first)})`);
  check((await pager()) === `1/${PAGES}`, `the list is split into ${PAGES} pages`);
  for (let page = 2; page <= PAGES; page++) await turn("Next results page", `${page}/${PAGES}`);
  const last = await run(scrolledTo, ".kld-list-body", "tbody tr[data-id]", true);
  check(last?.name === ends.last && last.index === "99999" && last.inView, `scrolled to the end of the last page, the list draws ${ends.last} as its last row (${JSON.stringify(last)})`);
  for (let page = PAGES - 1; page >= 1; page--) await turn("Previous results page", `${page}/${PAGES}`);
  const back = await run(scrolledTo, ".kld-list-body", "tbody tr[data-id]", false);
  check(back?.name === ends.first && back.inView, `back on the first page, the list draws ${ends.first} again (${JSON.stringify(back)})`);

  // The grid: every row on one page, in a scaled scroll box.
  const grid = await driver.findElement(By.css('button[aria-label="Grid view"]'));
  await grid.click().catch(() => driver.executeScript("arguments[0].click()", grid));
  await wait(async () => (await driver.findElements(By.css(".kld-grid-body .file-tile"))).length > 0, "the grid's tiles");
  const tileEnd = await run(scrolledTo, ".kld-grid-body", ".file-tile[data-id]", true);
  check(tileEnd?.name === ends.last && tileEnd.inView, `scrolled to its end, the grid draws ${ends.last} as its last tile (${JSON.stringify(tileEnd)})`);
  const tileStart = await run(scrolledTo, ".kld-grid-body", ".file-tile[data-id]", false);
  check(tileStart?.name === ends.first && tileStart.inView, `back at its start, the grid draws ${ends.first} first (${JSON.stringify(tileStart)})`);
} catch (error) {
  check(false, `the session ran: ${error && error.stack ? error.stack : error}`);
} finally {
  if (driver) await driver.quit().catch(() => {});
  driverProcess?.kill();
}
finish();
