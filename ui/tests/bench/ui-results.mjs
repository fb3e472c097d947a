// The Results page with a generated session (synthetic.mjs: a fake program
// in the page answering in the recorded rows' shape, the 500 ms waits run
// ahead), in chromium or in the real window (keldara-e2e through WebDriver,
// the fake answering the session's commands in front of the program's
// bridge): frame times while the list and the grid scroll through ROWS
// rows, beside the same scroll of an empty box of the same height in the
// same page; the page's own time per poll tick that added rows, at the tick
// that passed 250,000, 1,000,000 and 2,000,000 rows held; then the memory
// once every row is loaded (chromium: the JS heap after collection; the
// window: the web process's resident memory gained since before the
// session), beside the size of the list replies' JSON; and the longest task
// of the page while it derives a filter change, a search and a sort change.
// Prints one JSON line.
//   node tests/bench/ui-results.mjs DIST [ROWS]
//   node tests/bench/ui-results.mjs --window KELDARA_E2E [ROWS]
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchChromium, serveDist } from "./browser.mjs";
import { syntheticNameAt, syntheticProgram } from "./synthetic.mjs";
import { descendants, openWindow, pageRunner } from "../window/harness.mjs";

const inWindow = process.argv[2] === "--window";
const target = process.argv[inWindow ? 3 : 2];
const rows = Number(process.argv[inWindow ? 4 : 3] ?? "2000000");
const FRAMES = Number(process.env.UI_RESULTS_FRAMES ?? "300");
// Frames scrolled first and not counted: the engine compiles the drawing
// code and collects what the loading left on the first scroll.
const WARMUP = Number(process.env.UI_RESULTS_WARMUP ?? "60");
const all = `${new Intl.NumberFormat("en").format(rows)} matching records`;
const nameAt = syntheticNameAt(rows);

// Page side: scrolls the box `skip` times, then `n` times, by `by` px, one
// step a frame; gives the frame intervals and each step's own work (the
// scroll's handlers and the layout it forces) of the `n`, in ms. With
// `probe` ("list" or "grid", of `items` rows), each counted frame also
// gives, for the place the frame before scrolled to, the place in the rows'
// order that the geometry of the list (30 px rows) or of the grid (layout
// rows of the tiles' height and count, scaled into a box of at most
// 8,000,000 px) puts at the box's top, and the name drawn there, or null
// when no row is drawn at that place: read as the frame begins, before it
// scrolls on. The page draws a scroll's rows in a task of its own, which an
// engine may run after the next frame: while the last place's rows are not
// drawn yet, those of the place before it are read instead.
async function scrollFrames(sel, n, by, skip, probe = null, items = 0) {
  const el = document.querySelector(sel);
  if (!el) throw new Error(`no ${sel}`);
  el.scrollTop = 0;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  // Where a drawn element lies in the scrolled content.
  const contentTop = (e) => e.getBoundingClientRect().top - el.firstElementChild.getBoundingClientRect().top;
  let drawnAt = null;
  if (probe === "list") {
    drawnAt = (top) => {
      const place = Math.floor(top / 30);
      const at = el.querySelector(`tbody tr[data-index="${place}"]`);
      return [place, at && Math.abs(contentTop(at) - place * 30) <= 1 ? (at.querySelector(".kld-name")?.textContent ?? null) : null];
    };
  } else if (probe === "grid") {
    const row = el.querySelector(".kld-grid-row");
    const cell = parseFloat(row.style.height);
    const columns = row.querySelectorAll(".file-tile").length;
    const pitch = cell + 6;
    const total = Math.ceil(items / columns) * pitch + 8;
    const visible = el.clientHeight;
    const box = Math.min(total, 8_000_000);
    const ratio = box - visible > 0 ? (total - visible) / (box - visible) : 1;
    drawnAt = (top) => {
      const logical = Math.min(Math.max(0, total - visible), Math.max(0, top * ratio));
      // The first layout row whose bottom lies below the top, drawn at its place less the scaled top.
      const r = Math.max(0, Math.floor((logical - 7 - cell) / pitch) + 1);
      const at = el.querySelector(`.kld-grid-row[aria-rowindex="${r + 1}"]`);
      const placed = at !== null && Math.abs(contentTop(at) - (7 + r * pitch + top - logical)) <= 1;
      return [r * columns, placed ? (at.querySelector(".file-tile .kld-name")?.textContent ?? null) : null];
    };
  }
  const intervals = [];
  const work = [];
  const drawn = [];
  let last = performance.now();
  let scrolledTo = el.scrollTop;
  let before = null;
  for (let i = 0; i < skip + n; i++) {
    await new Promise((r) =>
      requestAnimationFrame((ts) => {
        if (i > skip) {
          intervals.push(ts - last);
          if (drawnAt !== null) {
            // The rows of the last place, or while they are still being drawn, of the place before.
            const now = drawnAt(scrolledTo);
            drawn.push(now[1] !== null || before === null ? now : drawnAt(before));
          }
        }
        before = scrolledTo;
        last = ts;
        const t = performance.now();
        el.scrollTop = el.scrollTop + by >= el.scrollHeight - el.clientHeight ? 0 : el.scrollTop + by;
        el.dispatchEvent(new Event("scroll"));
        void el.lastElementChild?.getBoundingClientRect();
        if (i >= skip) work.push(performance.now() - t);
        scrolledTo = el.scrollTop;
        r();
      }),
    );
  }
  return { intervals, work, drawn };
}

// Page side: an empty box of HEIGHT px over the page, or away again.
function emptyBox(height) {
  const old = document.getElementById("bench-empty");
  if (old) return void old.remove();
  const box = document.createElement("div");
  box.id = "bench-empty";
  box.style.cssText = "position:fixed;inset:0;overflow:auto;z-index:1000;background:#fff";
  const inner = document.createElement("div");
  inner.style.height = `${height}px`;
  box.appendChild(inner);
  document.body.appendChild(box);
}

// Page side: starts watching the page's tasks: the longest gap between two
// turns of a message loop (a task that held the page meanwhile), and where
// the engine reports them (chromium), its tasks of 50 ms or more.
function watchTasks() {
  const w = { longest: 0, reported: 0, running: true, last: performance.now() };
  window.__tasks = w;
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    const now = performance.now();
    w.longest = Math.max(w.longest, now - w.last);
    w.last = now;
    if (w.running) channel.port2.postMessage(null);
  };
  channel.port2.postMessage(null);
  if (typeof PerformanceObserver === "function" && PerformanceObserver.supportedEntryTypes?.includes("longtask")) {
    w.observer = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) w.reported = Math.max(w.reported, e.duration);
    });
    w.observer.observe({ type: "longtask" });
  }
}

// Page side: stops watching; the figures in ms.
function tasksSeen() {
  const w = window.__tasks;
  w.running = false;
  w.observer?.disconnect();
  return { longest_task_ms: Math.round(w.longest * 10) / 10, reported_long_task_ms: Math.round(w.reported * 10) / 10 };
}

// Page side: whether the list shows COUNT matching records, the list's
// first drawn row is FIRST (when given), and no derivation runs.
function listShows([count, first]) {
  const footer = document.querySelector(".kld-table-footer [aria-live]")?.textContent;
  const area = document.querySelector('[aria-label="Recovery results selection area"]');
  const top = document.querySelector(".kld-list-body tbody tr[data-id] .kld-name")?.textContent;
  return footer === `${count} matching records` && area?.getAttribute("aria-busy") === "false" && (first === null || top === first);
}

/**
 * Every place scrolled to shows the row the list's first order puts there
 * (`syntheticNameAt`, from the rows' own rule), or the run ends.
 */
function checkDrawn(view, drawn) {
  const wrong = drawn.filter(([place, name]) => name !== nameAt(place));
  if (drawn.length === 0 || wrong.length > 0)
    throw new Error(`the ${view} drew other rows than the order puts where it scrolled, at ${wrong.length} of ${drawn.length} places: ${wrong
      .slice(0, 3)
      .map(([place, name]) => `place ${place}: ${JSON.stringify(name)} for ${JSON.stringify(nameAt(place))}`)
      .join(", ")}`);
  console.error(`${view}: the row drawn at the top of each of ${drawn.length} places scrolled to is the order's`);
}

const pct = (list, p) => {
  const s = [...list].sort((a, b) => a - b);
  return Math.round(s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] * 10) / 10;
};
const figures = (r) => ({ p50_ms: pct(r.intervals, 50), p95_ms: pct(r.intervals, 95), work_p50_ms: pct(r.work, 50), work_p95_ms: pct(r.work, 95), drawn_checked: r.drawn.length });

/**
 * The page's time per tick from the first tick that reached each of these
 * row counts: the median of that tick and the four before it (one tick may
 * hold a collection of the engine's).
 */
function tickFigures(ticks) {
  const out = {};
  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  for (const at of [250000, 1000000, 2000000]) {
    const i = ticks.findIndex((k) => k.rows >= at);
    if (i < 0) continue;
    const near = ticks.slice(Math.max(0, i - 4), i + 1);
    out[at] = { rows: ticks[i].rows, page_ms: Math.round(median(near.map((t) => t.ms)) * 10) / 10, parse_ms: Math.round(median(near.map((t) => t.parse_ms)) * 10) / 10, own_ms: Math.round(median(near.map((t) => t.ms - t.parse_ms)) * 10) / 10 };
  }
  return out;
}

/**
 * Runs the measurements through `page`: run (a page-side function with its
 * arguments), clickButton (by its text, or by its label), waitFor (until a
 * page-side function with its argument is true), and profile (start and
 * stop around the list's scroll) where there is one.
 */
async function measure(page) {
  const loadStart = Date.now();
  await page.clickButton("Results");
  await page.waitFor(`the footer reading "${all}" with every row loaded`, (a) => {
    const footer = document.querySelector(".kld-table-footer [aria-live]");
    return footer !== null && footer.textContent === a && document.querySelector(".kld-loading-count") === null;
  }, all);
  const loadMs = Date.now() - loadStart;
  await page.profile?.start();
  console.error(`loaded in ${loadMs} ms`);
  const list = await page.run(scrollFrames, ".kld-list-body", FRAMES, 1500, WARMUP, "list", rows);
  checkDrawn("list", list.drawn);
  await page.profile?.stop();
  console.error(`list scrolled: ${JSON.stringify(figures(list))}`);
  await page.clickButton("Grid view", true);
  await page.waitFor("the grid's tiles", () => document.querySelector(".kld-grid-body .file-tile") !== null);
  const grid = await page.run(scrollFrames, ".kld-grid-body", FRAMES, 25000, WARMUP, "grid", rows);
  checkDrawn("grid", grid.drawn);
  // The same scroll of an empty box of the grid's height, in the same page.
  const height = await page.run(() => document.querySelector(".kld-grid-body > div").getBoundingClientRect().height);
  await page.run(emptyBox, height);
  const empty = await page.run(scrollFrames, "#bench-empty", FRAMES, 25000, WARMUP);
  await page.run(emptyBox, 0);
  const mark = await page.run(() => window.__bench);
  // A filter change (a state from the filter form), a search typed, and a
  // sort change (by name), each from the list as the user left it, timed
  // until the list shows what it must (counts from the rows' own rule).
  await page.clickButton("List view", true);
  await page.waitFor("the list", () => document.querySelector(".kld-list-body tbody tr[data-id]") !== null);
  const changes = {};
  const change = async (what, act, count, first) => {
    // From a page at rest: no derivation of the step before still running.
    await page.waitFor(`the page at rest before ${what}`, () => document.querySelector('[aria-label="Recovery results selection area"]')?.getAttribute("aria-busy") === "false");
    await page.run(watchTasks);
    const t = Date.now();
    await act();
    await page.waitFor(`the list after ${what}`, listShows, [count, first]);
    changes[what] = { ms: Date.now() - t, ...(await page.run(tasksSeen)) };
    console.error(`${what}: ${JSON.stringify(changes[what])}`);
  };
  const format = (n) => new Intl.NumberFormat("en").format(n);
  await change(
    "filter",
    async () => {
      await page.clickButton("Filters", true);
      await page.clickButton("Possible");
      await page.clickButton("Apply filters");
    },
    format(Math.ceil(rows / 2)),
    null,
  );
  await page.clickButton("Clear filters");
  await page.waitFor("every row again", listShows, [format(rows), null]);
  // Names "f" and the row's number: those whose number begins with 1.
  let found = 0;
  for (let p = 1; p <= rows; p *= 10) found += Math.max(0, Math.min(rows, 2 * p) - p);
  await change("search", () => page.type("Search files", "f1"), format(found), null);
  await page.clickButton("Clear search", true);
  await page.waitFor("every row again", listShows, [format(rows), null]);
  await change("sort", () => page.clickButton("Name"), format(rows), "f0.jpg");
  return { loadMs, list, grid, empty, mark, changes };
}

function report(m, memory) {
  const frame = 1000 / 60;
  console.log(
    JSON.stringify({
      ui_results_frames: {
        engine: inWindow ? "webkitgtk" : "chromium",
        rows,
        load_ms: m.loadMs,
        frame_ms: Math.round(frame * 10) / 10,
        warmup_frames: WARMUP,
        list: figures(m.list),
        grid: figures(m.grid),
        empty: figures(m.empty),
        ticks: tickFigures(m.mark.ticks),
        changes: m.changes,
        ...memory,
        replies_json_bytes: m.mark.bytes,
        replies: m.mark.served,
        heap_per_json_byte: Math.round((memory.heap_bytes / m.mark.bytes) * 100) / 100,
      },
    }),
  );
}

async function chromium(dist) {
  if (!dist || !existsSync(join(dist, "index.html"))) throw new Error("DIST names the built front end");
  const { server, port } = await serveDist(dist);
  const browser = await launchChromium(["--enable-precise-memory-info", "--js-flags=--expose-gc"]);
  try {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    await page.addInitScript(syntheticProgram, rows);
    await page.goto(`http://127.0.0.1:${port}/`);
    // UI_RESULTS_PROFILE names a file for the page's CPU profile of the list's scroll.
    const cdp = process.env.UI_RESULTS_PROFILE ? await page.context().newCDPSession(page) : null;
    const m = await measure({
      run: (f, ...args) => page.evaluate(`(${f})(...${JSON.stringify(args)})`),
      clickButton: (name) => page.getByRole("button", { name, exact: true }).click({ timeout: 120000 }),
      type: (label, text) => page.getByRole("searchbox", { name: label, exact: true }).fill(text),
      waitFor: (_what, f, arg) => page.waitForFunction(f, arg, { timeout: 3_600_000, polling: 250 }),
      profile: cdp && {
        start: async () => {
          await cdp.send("Profiler.enable");
          await cdp.send("Profiler.start");
        },
        stop: async () => writeFileSync(process.env.UI_RESULTS_PROFILE, JSON.stringify((await cdp.send("Profiler.stop")).profile)),
      },
    });
    const heap = await page.evaluate(async () => {
      for (let i = 0; i < 3; i++) {
        window.gc?.();
        await new Promise((r) => setTimeout(r, 200));
      }
      return { used: performance.memory.usedJSHeapSize, gc: typeof window.gc === "function" };
    });
    report(m, { heap_bytes: heap.used, heap_after_gc: heap.gc });
  } finally {
    await browser.close();
    server.close();
  }
}

// The resident memory of the web processes below PID, in bytes.
const webProcessRss = (pid) =>
  descendants(pid)
    .filter((p) => {
      try {
        return readFileSync(`/proc/${p}/comm`, "utf8").startsWith("WebKitWebProces");
      } catch {
        return false;
      }
    })
    .reduce((sum, p) => sum + Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p}/status`, "utf8"))?.[1] ?? 0) * 1024, 0);

async function realWindow(bin) {
  if (!bin || !existsSync(bin)) throw new Error("--window names the keldara-e2e program");
  const { By, until } = await import("selenium-webdriver");
  const { driver, driverProcess } = await openWindow(bin);
  try {
    await driver.manage().setTimeouts({ script: 3_600_000 });
    await driver.manage().window().setRect({ width: 1400, height: 900 });
    await driver.wait(until.elementLocated(By.xpath("//h3[normalize-space(.)='Storage sources']")), 120000, "the Scan page");
    const before = webProcessRss(driverProcess.pid);
    await driver.executeScript(`(${syntheticProgram})(arguments[0])`, rows);
    const run = pageRunner(driver);
    const m = await measure({
      run,
      clickButton: async (name, byLabel) => {
        const el = await driver.wait(until.elementLocated(byLabel ? By.css(`button[aria-label="${name}"]`) : By.xpath(`//button[normalize-space(.)=${JSON.stringify(name)}]`)), 120000, name);
        await driver.wait(async () => el.isEnabled(), 120000, `${name} enabled`);
        // The driver refuses some toolbar buttons as covered; the page's own click is the same press.
        await el.click().catch(() => driver.executeScript("arguments[0].click()", el));
      },
      type: async (label, text) => {
        const el = await driver.wait(until.elementLocated(By.css(`input[aria-label="${label}"]`)), 120000, label);
        await el.sendKeys(text);
      },
      waitFor: (what, f, arg) => {
        let said = Date.now();
        return driver.wait(async () => {
          if (Date.now() - said > 15000) {
            said = Date.now();
            const at = await run(() => ({ rows: window.__bench.rows, footer: document.querySelector(".kld-table-footer [aria-live]")?.textContent ?? null }));
            console.error(`still waiting for ${what}: ${JSON.stringify(at)}`);
          }
          return run(f, arg);
        }, 3_600_000, `waiting for ${what}`);
      },
    });
    // The engine gives freed memory back a while after it collected it.
    const after = webProcessRss(driverProcess.pid);
    await new Promise((r) => setTimeout(r, 10000));
    const rested = Math.min(after, webProcessRss(driverProcess.pid));
    report(m, { heap_bytes: rested - before, heap_measure: "web process resident memory gained, after 10 s at rest" });
  } finally {
    await driver.quit().catch(() => {});
    driverProcess.kill();
  }
}

if (inWindow) await realWindow(target);
else await chromium(target);
process.exit(0);
