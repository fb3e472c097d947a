// Loads a generated 200,000-row session through the page's poll loop in
// chromium (an in-page fake program, the 500 ms waits run ahead) and times,
// in the same page, JSON.parse of the same page texts. Prints one JSON line,
// once the page holds every row: the rows the Results page is handed are the
// served ones in order, each column as JSON.parse reads it, and the count it
// shows is theirs; or it prints why not on standard error and exits 1.
//   node tests/bench/ui-sync.mjs DIST [ROWS]
// UI_SYNC_REFUSED=1 serves rows the page's decoder refuses (a size that is
// a number): the page then holds nothing, and no figure may be printed.
import { launchChromium, serveDist } from "./browser.mjs";

const dist = process.argv[2];
const rows = Number(process.argv[3] ?? "200000");
const { server, port } = await serveDist(dist);

async function once() {
const browser = await launchChromium();
const page = await browser.newPage();
await page.addInitScript(({ total, refused }) => {
  const realTimeout = window.setTimeout.bind(window);
  window.setTimeout = ((run, ms, ...rest) => realTimeout(run, ms === 500 ? 0 : ms, ...rest));
  const pageRows = 4000;
  const texts = [];
  for (let start = 0; start < total; start += pageRows) {
    const page = [];
    for (let i = start; i < Math.min(total, start + pageRows); i++) {
      page.push({
        id: `carved:${i}`, name: `IMG_${i}.JPG`, path: `/DCIM/100CAM/IMG_${i}.JPG`, kind: "Photos", size: refused ? 100000 + i : String(100000 + i),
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
  const mark = { first: -1, last: -1, lastServed: -1, served: 0, done: false, parseBefore: performance.now() - before };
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
        mark.lastServed = performance.now();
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
}, { total: rows, refused: process.env.UI_SYNC_REFUSED === "1" });
await page.goto(`http://127.0.0.1:${port}/`);
// Done, or the page has stopped asking for pages (10 s without one), or
// never asked for one (30 s).
await page.waitForFunction(
  () => {
    const { mark } = window.__bench;
    const since = mark.lastServed >= 0 ? mark.lastServed : 20000;
    return mark.done || performance.now() - since > 10000;
  },
  null,
  { timeout: 600000, polling: 200 },
);
// The Results page shows the rows once it has derived its view from them:
// waited for (the count shown stops changing), not timed.
await page
  .waitForFunction(
    (total) => {
      const shown = /([\d,]+) matching records/.exec(document.body.textContent ?? "");
      return shown !== null && Number(shown[1].replace(/,/g, "")) === total && document.querySelector("[aria-busy=true]") === null;
    },
    rows,
    { timeout: 120000, polling: 200 },
  )
  .catch(() => undefined);
const holds = await page.evaluate(() => {
  // The rows the shell hands the Results page (its `all`), found through the
  // page's own component tree from the slot the page is drawn in.
  let all = null;
  for (const slot of document.querySelectorAll(".kld-page-slot")) {
    const key = Object.keys(slot).find((k) => k.startsWith("__reactFiber$"));
    const stack = key ? [slot[key]] : [];
    while (stack.length > 0 && all === null) {
      const fiber = stack.pop();
      if (!fiber) continue;
      const props = fiber.memoizedProps;
      if (props && props.all && typeof props.all.at === "function" && typeof props.all.length === "number" && props.scan) all = props.all;
      stack.push(fiber.sibling, fiber.child);
    }
    if (all !== null) break;
  }
  // Row by row in the order served, every column the page decoded against
  // JSON.parse's row of the same text: the record the page makes of it (its
  // keys in order, their values), and the extension and name class it keeps
  // beside (the served names are all JPEG names).
  let mismatch = null;
  let at = 0;
  if (all !== null) {
    const { store } = all;
    const quote = (v) => (v === undefined ? "nothing" : JSON.stringify(v));
    rows: for (const text of window.__bench.texts) {
      for (const served of JSON.parse(text)) {
        if (at >= all.length) break rows;
        const held = all.at(at);
        const keys = Object.keys(held);
        const wanted = Object.keys(served);
        const key = wanted.find((k, i) => keys[i] !== k || JSON.stringify(held[k]) !== JSON.stringify(served[k])) ?? (keys.length > wanted.length ? keys[wanted.length] : undefined);
        const ext = served.directory ? "-" : (/[^/\\]\.([^./\\]+)$/.exec(served.name)?.[1].toLowerCase() ?? "-");
        const nameClass = ext === "jpg" || ext === "jpeg" ? 2 : 0;
        if (key !== undefined) mismatch = `its ${JSON.stringify(key)} is ${quote(held[key])} (key ${keys.indexOf(key) + 1}) where JSON.parse reads ${quote(served[key])} (key ${wanted.indexOf(key) + 1})`;
        else if (store.extText(at) !== ext) mismatch = `its extension is ${quote(store.extText(at))} where its name ${quote(served.name)} ends in ${quote(ext)}`;
        else if (store.nameClass[at] !== nameClass) mismatch = `its name class is ${store.nameClass[at]} where its name ${quote(served.name)} makes ${nameClass}`;
        if (mismatch !== null) {
          mismatch = `row ${at + 1} (${served.id}): ${mismatch}`;
          break rows;
        }
        at += 1;
      }
    }
  }
  const shown = /([\d,]+) matching records/.exec(document.body.textContent ?? "");
  return { found: all !== null, count: all === null ? 0 : all.length, mismatch, shown: shown ? Number(shown[1].replace(/,/g, "")) : null, served: window.__bench.mark.served };
});
if (!holds.found || holds.count !== rows || holds.mismatch !== null || holds.shown !== rows) {
  await browser.close();
  throw new Error(
    `the page does not hold every row as served: ${holds.found ? `${holds.count} rows held` : "no rows handed to the Results page"}, ` +
      `${holds.shown ?? "no"} shown as matching${holds.mismatch ? `, ${holds.mismatch}` : ""} ` +
      `(${rows} rows served in ${holds.served} pages)`,
  );
}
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
try {
  for (let i = 0; i < runs; i++) all.push(await once());
} catch (error) {
  console.error(error instanceof Error ? error.message : String(error));
  process.exit(1);
}
server.close();
all.sort((a, b) => a.parseMs / a.syncMs - b.parseMs / b.syncMs);
const result = all[Math.floor(all.length / 2)];
const ours = rows / (result.syncMs / 1000);
const reference = rows / (result.parseMs / 1000);
console.log(JSON.stringify({ rows, sync_ms: Math.round(result.syncMs), parse_ms: Math.round(result.parseMs), rows_per_s: Math.round(ours), parse_rows_per_s: Math.round(reference), ratio: Number((ours / reference).toFixed(3)), runs: all.map((r) => Number((r.parseMs / r.syncMs).toFixed(3))) }));
