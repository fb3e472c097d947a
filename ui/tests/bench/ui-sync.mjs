// Loads a generated 200,000-row session through the page's poll loop in
// chromium (an in-page fake program, the 500 ms waits run ahead) and times,
// in the same page, JSON.parse of the same page texts. Prints one JSON line.
//   node tests/bench/ui-sync.mjs DIST [ROWS]
import { launchChromium, serveDist } from "./browser.mjs";

const dist = process.argv[2];
const rows = Number(process.argv[3] ?? "200000");
const { server, port } = await serveDist(dist);

async function once() {
const browser = await launchChromium();
const page = await browser.newPage();
await page.addInitScript((total) => {
  const realTimeout = window.setTimeout.bind(window);
  window.setTimeout = ((run, ms, ...rest) => realTimeout(run, ms === 500 ? 0 : ms, ...rest));
  const pageRows = 4000;
  const texts = [];
  for (let start = 0; start < total; start += pageRows) {
    const page = [];
    for (let i = start; i < Math.min(total, start + pageRows); i++) {
      page.push({
        id: `carved:${i}`, name: `IMG_${i}.JPG`, path: `/DCIM/100CAM/IMG_${i}.JPG`, kind: "Photos", size: String(100000 + i),
        offset: String(i * 4096), physical_start: String(i * 4096), physical_contiguous: true, metadata_suspect: false,
        modified: "2024-03-05T14:07:00", status: "Structure valid", detail: "", deletion: "Deleted", recoverable: true,
        folders: ["Original Structure", "DCIM", "100CAM"], path_uncertain: false, directory: false,
      });
    }
    texts.push(JSON.stringify(page));
  }
  const state = JSON.stringify({
    session: 1, state: "completed", phase: "validate", operation: "", scanned: "0", total: "0", bytes_read: "0", unreadable: "0",
    found: total, available: total, candidate_revision: 0, speed: 0, read_rate: 0, elapsed: 0, read_requests: 0, errors: 0, message: "",
    progress: null, cached: false, source: null, mode: "quick", formats: [], performance_profile: "balanced", recovering: false,
    cache_status: "", cache_state: "not_saved", cache_identity: "unknown", cache_busy: false, source_blocked: false, checkpoint: null,
  });
  // The reference is timed before the page's own script runs, and again at the end.
  const before = performance.now();
  for (const t of texts) JSON.parse(t);
  const mark = { first: -1, last: -1, served: 0, done: false, parseBefore: performance.now() - before };
  window.__bench = { mark, texts };
  const answer = (cmd, args) => {
    switch (cmd) {
      case "get_scan_state":
        if (mark.served === texts.length && !mark.done) {
          mark.last = performance.now();
          mark.done = true;
        }
        return state;
      case "list_candidates": {
        if (mark.first < 0) mark.first = performance.now();
        mark.served += 1;
        return texts[args.start / pageRows];
      }
      case "list_sources": return "[]";
      case "cache_settings": return JSON.stringify({ folder: "", default_folder: "", autosave: true, session_file: null, last_saved: null, warning: "" });
      case "set_completion_notifications": return "null";
      default: return "false";
    }
  };
  window.webkit = {
    messageHandlers: {
      kld: { postMessage: async ({ cmd, args }) => answer(cmd, args) },
      kldWindow: { postMessage: async ({ op }) => (op === "event.listen" ? "1" : "false") },
    },
  };
}, rows);
await page.goto(`http://127.0.0.1:${port}/`);
await page.waitForFunction(() => window.__bench.mark.done, null, { timeout: 600000 });
const result = await page.evaluate(() => {
  const { mark, texts } = window.__bench;
  const t0 = performance.now();
  let n = 0;
  for (const t of texts) n += JSON.parse(t).length;
  const parseMs = performance.now() - t0;
  return { syncMs: mark.last - mark.first, parseMs: Math.min(parseMs, mark.parseBefore), parsedRows: n };
});
await browser.close();
return result;
}
const runs = Number(process.env.BENCH_RUNS ?? "3");
const all = [];
for (let i = 0; i < runs; i++) all.push(await once());
server.close();
all.sort((a, b) => a.parseMs / a.syncMs - b.parseMs / b.syncMs);
const result = all[Math.floor(all.length / 2)];
const ours = rows / (result.syncMs / 1000);
const reference = rows / (result.parseMs / 1000);
console.log(JSON.stringify({ rows, sync_ms: Math.round(result.syncMs), parse_ms: Math.round(result.parseMs), rows_per_s: Math.round(ours), parse_rows_per_s: Math.round(reference), ratio: Number((ours / reference).toFixed(3)), runs: all.map((r) => Number((r.parseMs / r.syncMs).toFixed(3))) }));
