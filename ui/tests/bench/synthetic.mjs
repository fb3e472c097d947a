// A generated session for the page benchmarks and the large-list window
// test: a fake program in the page answers a completed scan of TOTAL rows in
// the recorded rows' shape, makes each page of rows as it is asked for, and
// runs the poll's 500 ms waits ahead. In chromium it is the page's only
// program; in the real window it answers the session's commands in front of
// the program's own bridge, which still answers the rest.
//
// syntheticProgram is run in the page (its source is sent there), so it
// refers to nothing outside itself.

/** Installs the fake program in the page; counts the list pages served and their JSON in window.__bench. */
export function syntheticProgram(total) {
  const realTimeout = window.setTimeout.bind(window);
  window.setTimeout = (run, ms, ...rest) => realTimeout(run, ms === 500 ? 0 : ms, ...rest);
  // Pages served, their JSON, and per poll tick that loaded rows: the rows
  // held after it, the page's own time in it (the tick's span less the time
  // spent making the rows here) and the part of that spent in JSON.parse.
  const mark = { served: 0, bytes: 0, rows: 0, ticks: [] };
  window.__bench = mark;
  let tick = { start: -1, making: 0, pages: 0, parse: 0 };
  const parse = JSON.parse;
  JSON.parse = (text, reviver) => {
    const t = performance.now();
    try {
      return parse(text, reviver);
    } finally {
      tick.parse += performance.now() - t;
    }
  };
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
  // The session's commands; undefined for the others.
  const answer = (cmd, args) => {
    switch (cmd) {
      case "get_scan_state": {
        const now = performance.now();
        if (tick.pages > 0) mark.ticks.push({ rows: mark.rows, ms: now - tick.start - tick.making, parse_ms: tick.parse });
        tick = { start: now, making: 0, pages: 0, parse: 0 };
        return state;
      }
      case "list_candidates": {
        const t = performance.now();
        const text = rowsText(Number(args.start), Number(args.limit));
        tick.making += performance.now() - t;
        tick.pages += 1;
        mark.served += 1;
        mark.bytes += text.length;
        mark.rows = Math.min(total, Number(args.start) + Number(args.limit));
        return text;
      }
      case "list_candidate_updates":
        return "[0,[]]";
      case "thumbnail_candidate":
      case "cancel_thumbnail":
      case "session_cache_path":
        return "null";
      default:
        return undefined;
    }
  };
  const kld = window.webkit?.messageHandlers?.kld;
  if (kld) {
    // The real window: the handlers' own postMessage answers what is not the
    // session's. Set on their prototype, since the page may be handed a new
    // wrapper of a handler (one made after the old was collected).
    const proto = Object.getPrototypeOf(kld);
    const real = proto.postMessage;
    proto.postMessage = function (message) {
      const mine = message && typeof message.cmd === "string" ? answer(message.cmd, message.args) : undefined;
      return mine !== undefined ? Promise.resolve(mine) : real.call(this, message);
    };
    return;
  }
  const rest = (cmd) => {
    switch (cmd) {
      case "list_sources":
        return "[]";
      case "cache_settings":
        return JSON.stringify({ folder: "", default_folder: "", autosave: true, session_file: null, last_saved: null, warning: "" });
      case "set_completion_notifications":
        return "null";
      default:
        return "false";
    }
  };
  window.webkit = {
    messageHandlers: {
      kld: { postMessage: async ({ cmd, args }) => answer(cmd, args) ?? rest(cmd) },
      kldWindow: { postMessage: async ({ op }) => (op === "event.listen" ? "1" : op === "window.is_maximized" ? "false" : "null") },
    },
  };
}

/**
 * The name of the row at each place of the list's first order (modified,
 * newest first; rows of one date in their arrival order), worked out here
 * from the same rule the rows were made by, not by the page: a row's date
 * is set by its number modulo 84 (12 months and 28 days), so the rows of one
 * date are those of one residue, and the residues are ordered by date.
 */
export function syntheticNameAt(total) {
  const modified = (i) => `2026-${String((i % 12) + 1).padStart(2, "0")}-${String((i % 28) + 1).padStart(2, "0")}`;
  const name = (i) => `f${i}.${i % 5 === 0 ? "jpg" : "txt"}`;
  const residues = Array.from({ length: Math.min(84, total) }, (_, r) => r).sort((a, b) => (modified(a) > modified(b) ? -1 : modified(a) < modified(b) ? 1 : a - b));
  const counts = residues.map((r) => Math.floor((total - 1 - r) / 84) + 1);
  return (place) => {
    let k = place;
    let c = 0;
    while (c < counts.length && k >= counts[c]) k -= counts[c++];
    return c < counts.length ? name(residues[c] + 84 * k) : null;
  };
}

/** The rows' first and last names in the list's first order. */
export function syntheticEnds(total) {
  const at = syntheticNameAt(total);
  return { first: at(0), last: at(total - 1) };
}
