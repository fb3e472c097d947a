// The Results page in chromium with a generated session (an in-page fake
// program answering in the recorded rows' shape, the 500 ms waits run
// ahead): frame times while the list and the grid scroll through ROWS rows,
// beside the same scroll of an empty box of the same height in the same
// page; then the JS heap once every row is loaded, beside the size of the
// list replies' JSON. Prints one JSON line.
//   node tests/bench/ui-results.mjs DIST [ROWS]
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchChromium, serveDist } from "./browser.mjs";

const dist = process.argv[2];
const rows = Number(process.argv[3] ?? "2000000");
if (!dist || !existsSync(join(dist, "index.html"))) throw new Error("DIST names the built front end");
const { server, port } = await serveDist(dist);
const browser = await launchChromium(["--enable-precise-memory-info", "--js-flags=--expose-gc"]);
try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.addInitScript((total) => {
    const realTimeout = window.setTimeout.bind(window);
    window.setTimeout = (run, ms, ...rest) => realTimeout(run, ms === 500 ? 0 : ms, ...rest);
    const mark = { served: 0, bytes: 0 };
    window.__bench = mark;
    // One page of rows in the shape the program lists them.
    const rowsText = (start, limit) => {
      const out = [];
      for (let i = start; i < Math.min(total, start + limit); i++) {
        const t = i % 40, s = (i >> 6) % 25, photo = i % 5 === 0;
        out.push({
          id: `c${i}`, name: `f${i}.${photo ? "jpg" : "txt"}`, path: `Volume / Folder${t}\\Sub${s}\\f${i}.${photo ? "jpg" : "txt"}`,
          kind: photo ? "Photos" : "Documents", size: String(100 + ((i * 7919) % 100000)), offset: "", physical_start: String(i * 4096),
          physical_view: "0", physical_contiguous: i % 3 === 0, metadata_suspect: false, created: "2026-12-28T16:51:54.000000Z",
          modified: `2026-${String((i % 12) + 1).padStart(2, "0")}-${String((i % 28) + 1).padStart(2, "0")}T16:51:54.000000Z`,
          status: i % 2 ? "Unverified" : "Possible", detail: "", deletion: "Deleted", recoverable: true,
          folders: ["Original Structure", `Folder${t}`, `Sub${s}`], path_uncertain: false, directory: false,
        });
      }
      return JSON.stringify(out);
    };
    const state = JSON.stringify({
      session: 1, state: "completed", phase: "finished", operation: "", scanned: "0", total: "0", bytes_read: "0", unreadable: "0",
      found: total, available: total, candidate_revision: 0, speed: 0, read_rate: 0, elapsed: 0, read_requests: 0, errors: 0, message: "",
      progress: 1, cached: false, source: { id: "image-1", name: "card.img", filesystem: "FAT32", total: "67108864", free: null, kind: "image", image: true },
      mode: "quick", formats: [], performance_profile: "balanced", recovering: false, recovery_progress: null, cache_status: "",
      cache_state: "not_saved", cache_identity: "unknown", cache_busy: false, source_verifying: false, source_blocked: false,
      usn_journal: false, usn_reconnectable: false, checkpoint: null,
    });
    const answer = (cmd, args) => {
      switch (cmd) {
        case "get_scan_state":
          return state;
        case "list_candidates": {
          const text = rowsText(Number(args.start), Number(args.limit));
          mark.served += 1;
          mark.bytes += text.length;
          return text;
        }
        case "list_candidate_updates":
          return "[0,[]]";
        case "list_sources":
          return "[]";
        case "cache_settings":
          return JSON.stringify({ folder: "", default_folder: "", autosave: true, session_file: null, last_saved: null, warning: "" });
        case "thumbnail_candidate":
          return "null";
        case "set_completion_notifications":
        case "cancel_thumbnail":
          return "null";
        default:
          return "false";
      }
    };
    window.webkit = {
      messageHandlers: {
        kld: { postMessage: async ({ cmd, args }) => answer(cmd, args) },
        kldWindow: { postMessage: async ({ op }) => (op === "event.listen" ? "1" : op === "window.is_maximized" ? "false" : "null") },
      },
    };
  }, rows);
  await page.goto(`http://127.0.0.1:${port}/`);
  const loadStart = Date.now();
  await page.getByRole("button", { name: "Results", exact: true }).click({ timeout: 120000 });
  const all = `${new Intl.NumberFormat("en").format(rows)} matching records`;
  await page.locator(".kld-table-footer [aria-live]").filter({ hasText: all }).waitFor({ timeout: 3_600_000 });
  await page.locator(".kld-loading-count").waitFor({ state: "detached", timeout: 600000 });
  const loadMs = Date.now() - loadStart;

  // Scrolls the box `frames` times by `step` px, one step a frame; gives the
  // frame intervals and each step's own work (the scroll's handlers and the
  // layout it forces), in ms.
  const scroll = (selector, frames, step) =>
    page.evaluate(
      async ([sel, n, by]) => {
        const el = document.querySelector(sel);
        if (!el) throw new Error(`no ${sel}`);
        el.scrollTop = 0;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const intervals = [];
        const work = [];
        let last = performance.now();
        for (let i = 0; i < n; i++) {
          await new Promise((r) =>
            requestAnimationFrame((ts) => {
              intervals.push(ts - last);
              last = ts;
              const t = performance.now();
              el.scrollTop = el.scrollTop + by >= el.scrollHeight - el.clientHeight ? 0 : el.scrollTop + by;
              el.dispatchEvent(new Event("scroll"));
              void el.lastElementChild?.getBoundingClientRect();
              work.push(performance.now() - t);
              r();
            }),
          );
        }
        intervals.shift();
        return { intervals, work };
      },
      [selector, frames, step],
    );
  const pct = (list, p) => {
    const s = [...list].sort((a, b) => a - b);
    return Math.round(s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] * 10) / 10;
  };
  const figures = (r) => ({ p50_ms: pct(r.intervals, 50), p95_ms: pct(r.intervals, 95), work_p50_ms: pct(r.work, 50), work_p95_ms: pct(r.work, 95) });
  const FRAMES = Number(process.env.UI_RESULTS_FRAMES ?? "300");

  // UI_RESULTS_PROFILE names a file for the page's CPU profile of the list's scroll.
  const profile = process.env.UI_RESULTS_PROFILE ? await page.context().newCDPSession(page) : null;
  if (profile) {
    await profile.send("Profiler.enable");
    await profile.send("Profiler.start");
  }
  const list = await scroll(".kld-list-body", FRAMES, 1500);
  if (profile) writeFileSync(process.env.UI_RESULTS_PROFILE, JSON.stringify((await profile.send("Profiler.stop")).profile));
  await page.getByRole("button", { name: "Grid view" }).click();
  await page.locator(".kld-grid-body .file-tile").first().waitFor();
  const grid = await scroll(".kld-grid-body", FRAMES, 25000);
  // The same scroll of an empty box of the grid's height, in the same page.
  const height = await page.locator(".kld-grid-body > div").evaluate((el) => el.getBoundingClientRect().height);
  await page.evaluate((h) => {
    const box = document.createElement("div");
    box.id = "bench-empty";
    box.style.cssText = "position:fixed;inset:0;overflow:auto;z-index:1000;background:#fff";
    const inner = document.createElement("div");
    inner.style.height = `${h}px`;
    box.appendChild(inner);
    document.body.appendChild(box);
  }, height);
  const empty = await scroll("#bench-empty", FRAMES, 25000);
  await page.evaluate(() => document.getElementById("bench-empty").remove());

  const heap = await page.evaluate(async () => {
    for (let i = 0; i < 3; i++) {
      window.gc?.();
      await new Promise((r) => setTimeout(r, 200));
    }
    return { used: performance.memory.usedJSHeapSize, gc: typeof window.gc === "function" };
  });
  const served = await page.evaluate(() => window.__bench);
  const frame = 1000 / 60;
  console.log(
    JSON.stringify({
      ui_results_frames: {
        rows,
        load_ms: loadMs,
        frame_ms: Math.round(frame * 10) / 10,
        list: figures(list),
        grid: figures(grid),
        empty: figures(empty),
        heap_bytes: heap.used,
        heap_after_gc: heap.gc,
        replies_json_bytes: served.bytes,
        replies: served.served,
        heap_per_json_byte: Math.round((heap.used / served.bytes) * 100) / 100,
      },
    }),
  );
} finally {
  await browser.close();
  server.close();
}
