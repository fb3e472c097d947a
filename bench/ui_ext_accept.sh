#!/usr/bin/env bash
# The EXT review's acceptance of a generated 16,384-row evidence document
# (live entries, named deleted-slot claims, journal names and inode versions
# of one transaction, deleted slots) in chromium: JSON.parse of the reply,
# every check and the observation model, then the browser's search for "12"
# sorted by name and the whole list sorted by current size, against
# JSON.parse of the same text in the same page (interleaved, the median of
# BENCH_RUNS runs of each). Both sides must agree on the row count and on the
# rows the search finds (counted again from the parsed text). Goal: at most
# 3 times JSON.parse. The page's modules are bundled into a temporary folder
# first.
# Program side: the page.
. "$(dirname "$0")/lib.sh"
root=$BENCH_ROOT
ui=$root/ui
[ -x "$root/.cache/node/node_modules/node/bin/node" ] && export PATH=$root/.cache/node/node_modules/node/bin:$PATH
command -v "${KLD_CHROMIUM:-/usr/bin/chromium}" >/dev/null || bench_fail "no chromium at ${KLD_CHROMIUM:-/usr/bin/chromium}"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cat > "$out/entry.ts" <<TS
import { acceptReview } from "$ui/src/dialogs/ext/accept";
import { freshFilter, matching } from "$ui/src/dialogs/ext/browse";
// The page's name order in its English form (the translation module loads
// its tables through the bundler of the page, not this one).
const compareLabels = (a: string, b: string) => a.localeCompare(b, "en");
(window as unknown as Record<string, unknown>).extBench = { acceptReview, freshFilter, matching, compareLabels };
TS
# Vite bundles them, as it does the page: the translation module finds its
# tables through Vite's own import.meta.glob. One script, tables inlined.
cat > "$out/vite.config.mjs" <<JS
export default {
  root: "$ui",
  logLevel: "error",
  build: {
    outDir: "$out/lib",
    emptyOutDir: true,
    lib: { entry: "$out/entry.ts", formats: ["iife"], name: "kldExtBench", fileName: () => "bundle.js" },
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
};
JS
(cd "$ui" && npx vite build --config "$out/vite.config.mjs" --bypass-lock >/dev/null 2>"$out/bundle.err") ||
  bench_fail "the page's modules did not bundle: $(tail -3 "$out/bundle.err")"
mv "$out/lib/bundle.js" "$out/bundle.js"
bench_page_scripts "$out/bundle.js"
cat > "$out/run.mjs" <<'JS'
import { chromium } from "@playwright/test";
import { readFileSync } from "node:fs";

const [bundle, runs] = [process.argv[2], Number(process.argv[3])];
const ROWS = 16_384;
const uuid = "4b1d0e3a5c6f4a7b8c9d0e1f2a3b4c5d";
// 4,096 live entries, then 3,072 deleted files each seen four times: a
// slack claim, a journal name, its inode version and its deleted slot.
const entries = [], names = [], inodeVersions = [], current = [], rows = [];
const meta = (n, free) => ({ number: n, allocation: free ? "Free" : "Allocated", generation: n % 5000, logical_bytes: String((n * 7919) % 1_000_000), kind: "Regular file", checksum: "Verified", links: free ? 0 : 1, deleted_metadata_claim: free, deletion_time: free ? "1700000000" : null, source_offset: String(n * 256) });
const row = (id, origin, index, inode, over) => ({ id: `ext-evidence-v1:${uuid}:0:${id}`, origin, evidence_index: index, recoverable: false, payload_read_admitted: false, historical_identity_proven: false, inode, sequence: null, current_generation: null, historical_generation: null, current_logical_bytes: null, historical_logical_bytes: null, current_allocation: null, name_display: null, path_display: null, ...over });
const q = 4096;
const k = (ROWS - q) / 4;
for (let i = 0; i < q; i++) {
  const n = 12 + i;
  const m = meta(n, false);
  const { logical_bytes, deleted_metadata_claim, ...record } = m;
  void deleted_metadata_claim;
  entries.push({ origin: "LiveRecord", inode_number: n, name_display: `file-${i}.txt`, path_display: `/docs/file-${i}.txt`, historical_generation: null, target_state: "LiveAllocated", current_name_conflict: false, current_inode: { ...record, current_logical_bytes: logical_bytes } });
  rows.push(row(`directory:${i}`, "DirectoryLiveRecord", i, n, { current_generation: m.generation, current_logical_bytes: m.logical_bytes, current_allocation: "Allocated", name_display: `file-${i}.txt`, path_display: `/docs/file-${i}.txt` }));
}
for (let i = 0; i < k; i++) {
  const n = 100_000 + i;
  const m = meta(n, true);
  current.push({ inode: n, metadata: m });
  entries.push({ origin: "SlackRecord", inode_number: n, name_display: `gone-${i}.bin`, path_display: `/old/gone-${i}.bin`, historical_generation: null, target_state: "FreeDeletedMetadata", current_name_conflict: false, current_inode: (({ logical_bytes, deleted_metadata_claim, ...r }) => (void deleted_metadata_claim, { ...r, current_logical_bytes: logical_bytes }))(m) });
  rows.push(row(`directory:${q + i}`, "DirectoryHistoricalClaim", q + i, n, { current_generation: m.generation, current_logical_bytes: m.logical_bytes, current_allocation: "Free", name_display: `gone-${i}.bin`, path_display: `/old/gone-${i}.bin` }));
  inodeVersions.push({ inode: n, sequence: 7, generation: m.generation, logical_bytes: String(4096 + i), kind: "Regular file" });
  names.push({ inode: n, sequence: 7, name_display: `gone-${i}.bin`, rooted_path_display: `/old/gone-${i}.bin`, historical_identity: "Unverified", directory_version_index: 0, parent_inode: 2, parent_generation: 0, match_status: "LinkedInodeVersion", target_version_index: i, historical_generation: m.generation });
  const shared = { sequence: 7, current_generation: m.generation, historical_generation: m.generation, current_logical_bytes: m.logical_bytes, historical_logical_bytes: String(4096 + i), current_allocation: "Free" };
  rows.push(row(`journal-name:${i}`, "JournalNameVersion", i, n, { ...shared, name_display: `gone-${i}.bin`, path_display: `/old/gone-${i}.bin` }));
  rows.push(row(`journal-inode:${i}`, "JournalInodeVersion", i, n, shared));
  rows.push(row(`journal-current:${i}`, "JournalCurrentDeletedSlot", i, n, { current_generation: m.generation, current_logical_bytes: m.logical_bytes, current_allocation: "Free" }));
}
const doc = {
  source_id: "image-1", review_id: "bench-review", evidence_digest: "a".repeat(64),
  report: {
    schema: 1, filesystem: "ext", partition_index: null, status: "BoundedEvidence", superblock: { flavor: "Ext4", uuid_hex: uuid }, view_base: "0", view_bytes: "1073741824", limitations: [],
    history_complete: false, allocation_scan_admitted: false, payload_read_admitted: false, preview_admitted: false, recover_admitted: false, session_admitted: false,
    owner_census: { census_complete: true, payload_read_admitted: false, candidates: [], historical_assessment: null },
    directory: { entries },
    journal: { transactions: { history_complete: false, file_mappings: null, transactions: [{ sequence: 7 }], rejected: [], versions: { history_complete: false, current, names, directory_versions: [{ sequence: 7, inode: 2, generation: 0 }], inode_versions: inodeVersions } } },
    rows,
  },
};
const text = JSON.stringify(doc);

const asRoot = typeof process.getuid === "function" && process.getuid() === 0;
const browser = await chromium.launch({ executablePath: process.env.KLD_CHROMIUM ?? "/usr/bin/chromium", args: asRoot ? ["--no-sandbox"] : [] });
try {
  const page = await browser.newPage();
  await page.setContent("<!doctype html><title>bench</title>");
  await page.addScriptTag({ content: readFileSync(bundle, "utf8") });
  const result = await page.evaluate(({ text, runs }) => {
    const b = window.extBench;
    const page = [], reference = [], parts = [];
    let found = -1, count = -1, parsedRows = -1;
    for (let r = 0; r < runs + 1; r++) {
      let t = performance.now();
      const model = b.acceptReview(JSON.parse(text), "image-1", null);
      const accepted = performance.now();
      const hits = b.matching(model, { ...b.freshFilter, search: "12", sort: "name" }, b.compareLabels);
      const searched = performance.now();
      const bySize = b.matching(model, { ...b.freshFilter, sort: "currentSize" }, b.compareLabels);
      const pageMs = performance.now() - t;
      parts.push([accepted - t, searched - accepted, t + pageMs - searched]);
      t = performance.now();
      const parsed = JSON.parse(text);
      const referenceMs = performance.now() - t;
      // The first run warms both sides up and is not counted.
      if (r > 0) {
        page.push(pageMs);
        reference.push(referenceMs);
      }
      count = model.observations.length === bySize.length ? model.observations.length : -1;
      found = hits.length;
      parsedRows = parsed.report.rows.filter((row) =>
        [row.name_display, row.path_display, row.inode, row.sequence, row.current_generation, row.historical_generation].some((v) => v !== null && String(v).toLowerCase().includes("12")),
      ).length;
      parsedRows = parsed.report.rows.length === count ? parsedRows : -2;
    }
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const part = (i) => Number(median(parts.slice(1).map((p) => p[i])).toFixed(1));
    return { rows: count, found, expected: parsedRows, page_ms: median(page), json_parse_ms: median(reference), accept_ms: part(0), search_ms: part(1), size_sort_ms: part(2) };
  }, { text, runs });
  if (result.rows !== ROWS || result.found !== result.expected || result.found <= 0) {
    console.error(`the two sides disagree: ${JSON.stringify(result)}`);
    process.exit(1);
  }
  console.log(JSON.stringify({ ...result, bytes: text.length, ratio: Number((result.page_ms / result.json_parse_ms).toFixed(2)) }));
} finally {
  await browser.close();
}
JS
line=$(cd "$ui" && node --input-type=module - "$out/bundle.js" "$BENCH_RUNS" < "$out/run.mjs") || bench_fail "the page run failed"
[ -n "$line" ] || bench_fail "the page printed nothing"
echo "$line"
ratio=$(printf '%s' "$line" | python3 -c 'import json,sys; print(json.load(sys.stdin)["ratio"])')
[ -n "$ratio" ] || bench_fail "the page printed no ratio: [$line]"
echo "ui_ext_accept: accepting, searching and sorting 16,384 rows against JSON.parse: ${ratio}x (goal <= 3)"
