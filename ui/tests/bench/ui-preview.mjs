// The preview pane's two heavy roads, timed where they run. Prints one JSON
// line per run set.
//   node tests/bench/ui-preview.mjs media HARNESS_DIST PAYLOAD.b64 RUNS
//     the stand-alone preview page in chromium, answered by a fake program
//     whose preview reply carries the payload as a video: from the reply's
//     delivery to the player's metadata loaded from its blob address, with
//     the page's JS heap sampled meanwhile (over the heap before the payload)
//   node tests/bench/ui-preview.mjs pdf KELDARA_E2E IMAGE RUNS
//     the real window (keldara-e2e through WebDriver): the image opened and
//     quick scanned by clicks, its one PDF selected RUNS + 1 times (the first
//     warms the renderer): from the PDF view's start to page 1 drawn
import { createServer } from "node:http";
import { createServer as netServer } from "node:net";
import { spawn } from "node:child_process";
import { existsSync, readFileSync, writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { extname, join } from "node:path";
import { tmpdir } from "node:os";
import { launchChromium } from "./browser.mjs";

const [mode, first, second, runsText] = process.argv.slice(2);
const runs = Number(runsText ?? "5");
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function media(dist, payloadFile) {
  const payload = readFileSync(payloadFile, "utf8").trim();
  const reply = JSON.stringify({ kind: "video", mime: "video/mp4", data: payload, truncated: false, note: "" });
  const types = { ".html": "text/html", ".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css" };
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://x").pathname;
    if (path === "/reply.json") {
      res.writeHead(200, { "Content-Type": "text/plain" });
      res.end(reply);
      return;
    }
    const file = join(dist, path === "/" ? "preview.html" : path);
    if (!existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const port = server.address().port;
  const browser = await launchChromium();
  const results = [];
  for (let i = 0; i <= runs; i++) {
    const page = await browser.newPage();
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const heap = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "JSHeapUsedSize").value;
    await page.addInitScript(() => {
      window.__kldHarness = {
        rows: [{ id: "v", name: "clip.mp4", path: "/clip.mp4", kind: "Videos", size: "33554432", status: "Deleted", deletion: "deleted", recoverable: true, folders: [], directory: false, physical_start: 4096, physical_contiguous: true }],
      };
      const mark = { delivered: -1, playable: -1, src: "", error: "" };
      window.__bench = mark;
      document.addEventListener("loadedmetadata", (e) => {
        mark.playable = performance.now();
        mark.src = e.target.currentSrc;
      }, true);
      document.addEventListener("error", (e) => {
        if (e.target instanceof HTMLMediaElement) mark.error = String(e.target.error?.code);
      }, true);
      const answer = async (cmd) => {
        if (cmd === "preview_candidate") {
          const text = window.__reply;
          mark.delivered = performance.now();
          return text;
        }
        if (cmd === "raw_decoder_available" || cmd === "reconstruction_available") return "false";
        return "null";
      };
      window.webkit = { messageHandlers: { kld: { postMessage: async ({ cmd }) => answer(cmd) }, kldWindow: { postMessage: async () => "null" } } };
    });
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    await cdp.send("HeapProfiler.collectGarbage");
    const before = await heap();
    // The reply text as the bridge would hand it over.
    await page.evaluate(async () => {
      window.__reply = await (await fetch("/reply.json")).text();
    });
    let peak = 0;
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        peak = Math.max(peak, await heap());
        await new Promise((r) => setTimeout(r, 20));
      }
    })();
    await page.getByRole("button", { name: "clip.mp4" }).click();
    await page.waitForFunction(() => window.__bench.playable > 0 || window.__bench.error !== "", null, { timeout: 120000 });
    sampling = false;
    await sampler;
    peak = Math.max(peak, await heap());
    const mark = await page.evaluate(() => ({ ...window.__bench, duration: document.querySelector("video")?.duration ?? 0 }));
    await page.close();
    if (mark.error !== "" || !mark.src.startsWith("blob:") || !(mark.duration > 0)) throw new Error(`the player did not load the blob (${JSON.stringify(mark)})`);
    if (i > 0) results.push({ ms: mark.playable - mark.delivered, heap: peak - before, duration: mark.duration });
  }
  await browser.close();
  server.close();
  const bytes = Buffer.from(payload, "base64").length;
  return { payload_bytes: bytes, ms: median(results.map((r) => r.ms)), heap_bytes: median(results.map((r) => r.heap)), heap_ratio: median(results.map((r) => r.heap)) / bytes, duration: results[0].duration, runs: results.map((r) => Math.round(r.ms)) };
}

async function pdf(bin, image) {
  const { Builder, By, until } = await import("selenium-webdriver");
  const work = mkdtempSync(join(tmpdir(), "kld-bench-pdf-"));
  writeFileSync(join(work, "picks"), `${image}\n`);
  const port = await new Promise((resolve) => {
    const s = netServer();
    s.listen(0, "127.0.0.1", () => {
      const { port: p } = s.address();
      s.close(() => resolve(p));
    });
  });
  const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], { env: { ...process.env, KLD_E2E_PICKS: join(work, "picks") }, stdio: "ignore" });
  let driver;
  const button = (name) => By.xpath(`//button[normalize-space(.)=${JSON.stringify(name)}]`);
  try {
    await new Promise((r) => setTimeout(r, 500));
    // A program that never opens its window leaves the session request
    // unanswered: it is given up on after two minutes.
    let timer;
    driver = await Promise.race([
      new Builder()
        .usingServer(`http://127.0.0.1:${port}`)
        .withCapabilities({ browserName: "keldara-e2e", "webkitgtk:browserOptions": { binary: bin, args: ["--automation"] } })
        .build(),
      new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`no window of ${bin} within 120 s`)), 120000))),
    ]).finally(() => clearTimeout(timer));
    const wait = (c, what, ms = 120000) => driver.wait(c, ms, `waiting for ${what}`);
    await wait(async () => {
      const counts = await driver.findElements(By.xpath("//*[contains(normalize-space(.), ' detected') and not(*)]"));
      return counts.length > 0 && /^[1-9]\d* detected$/.test((await counts[0].getText()).trim());
    }, "the sources counted");
    await (await driver.findElement(button("Open image"))).click();
    const name = image.split("/").pop();
    const radio = await wait(until.elementLocated(By.css(`input[type=radio][aria-label=${JSON.stringify(`Select ${name}`)}]`)), "the image's row");
    await wait(async () => radio.isSelected(), "the image selected");
    await wait(async () => (await driver.findElement(button("Start Quick Scan"))).isEnabled(), "Start Quick Scan enabled");
    await (await driver.findElement(button("Start Quick Scan"))).click();
    await wait(until.elementLocated(By.css('section[aria-label="Results"]')), "the Results page");
    await wait(async () => (await driver.findElements(button("New scan"))).length > 0, "the scan's end");
    const rowOf = (pattern) => wait(() => driver.executeScript(`return [...document.querySelectorAll(".kld-list-area tr[data-id] .kld-name-button")].find((b) => new RegExp(arguments[0], "i").test(b.textContent)) ?? null`, pattern), pattern);
    // A row the list drew anew while it was being found is found again.
    const clickRow = async (pattern) => {
      for (let attempt = 0; ; attempt += 1) {
        try {
          return await (await rowOf(pattern)).click();
        } catch (error) {
          if (error?.name !== "StaleElementReferenceError" || attempt >= 20) throw error;
        }
      }
    };
    // Marks the PDF view's start and its first page drawn.
    await driver.executeScript(`
      const mark = window.__bench = { start: -1, drawn: -1, pages: "" };
      new MutationObserver(() => {
        const view = document.querySelector(".kld-preview-pdf");
        if (!view) { mark.start = -1; return; }
        if (mark.start < 0) { mark.start = performance.now(); mark.drawn = -1; }
        const canvas = view.querySelector("canvas");
        if (mark.drawn < 0 && !view.querySelector(".kld-preview-pdf-overlay") && canvas && canvas.width > 0) {
          mark.drawn = performance.now();
          mark.pages = view.querySelector(".kld-preview-pdf-pages")?.textContent ?? "";
          // Its size as drawn: the view may draw it anew before it is asked.
          mark.canvas = [canvas.width, canvas.height];
        }
      }).observe(document.body, { subtree: true, childList: true, attributes: true });`);
    // The profile: when the renderer's worker is made and first answers.
    await driver.executeScript(`
      const Real = window.Worker;
      const mark = window.__bench;
      window.Worker = class extends Real {
        constructor(...args) {
          super(...args);
          mark.made = performance.now();
          this.addEventListener("message", () => { if (mark.ready < mark.made) mark.ready = performance.now(); });
        }
      };
      mark.made = -1; mark.ready = -1;`);
    const times = [];
    const profile = [];
    let pages = "";
    let canvas = null;
    for (let i = 0; i <= runs; i++) {
      await clickRow("\\.pdf$");
      await wait(async () => (await driver.executeScript("return window.__bench.drawn")) > 0 || (await driver.findElements(By.css(".kld-preview-message"))).length > 0, "page 1 drawn");
      const mark = await driver.executeScript("return window.__bench");
      if (!(mark.drawn > 0)) throw new Error(`the PDF was not drawn: ${await (await driver.findElement(By.css(".kld-preview-message"))).getText()}`);
      pages = mark.pages;
      canvas = mark.canvas;
      if (i > 0) {
        times.push(mark.drawn - mark.start);
        profile.push({ worker_made: Math.round(mark.made - mark.start), worker_ready: Math.round(mark.ready - mark.start) });
      }
      // Away to the other file, so the next selection draws the PDF anew.
      await clickRow("\\.txt$");
      await wait(async () => (await driver.findElements(By.css(".kld-preview-pdf"))).length === 0, "the PDF view gone");
    }
    return { ms: median(times), pages, canvas, runs: times.map(Math.round), profile };
  } catch (error) {
    const names = driver ? await driver.executeScript("return [...document.querySelectorAll('.kld-list-area .kld-name')].map((n) => n.textContent)").catch(() => []) : [];
    throw new Error(`${error.message} (rows: ${JSON.stringify(names)})`);
  } finally {
    if (driver) await driver.quit().catch(() => {});
    driverProcess.kill();
    rmSync(work, { recursive: true, force: true });
  }
}

const result = mode === "media" ? await media(first, second) : mode === "pdf" ? await pdf(first, second) : null;
if (!result) throw new Error("usage: ui-preview.mjs media|pdf ...");
console.log(JSON.stringify(result));
