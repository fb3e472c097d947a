// Replies of a program at rest, for the shell's start-up calls.
import { expect, type Page } from "@playwright/test";
import type { Fake } from "../server/bridge-shim";
import { recorded } from "./scanReplies";

export const probeNames = [
  "split_input_available",
  "vhd_input_available",
  "vhdx_input_available",
  "vmdk_input_available",
  "ewf_input_available",
  "ext_session_recovery_available",
  "ext_preview_available",
  "ext_evidence_available",
  "virtual_partition_available",
  "acquisition_available",
];

export function scanState(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    session: 0, state: "idle", phase: "idle", operation: "", scanned: "0", total: "0", bytes_read: "0", unreadable: "0",
    found: 0, available: 0, candidate_revision: 0, speed: 0, read_rate: 0, elapsed: 0, read_requests: 0, errors: 0,
    message: "", progress: null, cached: false, source: null, mode: "quick", formats: [], performance_profile: "balanced",
    recovering: false, recovery_progress: null, cache_status: "", cache_state: "not_saved", cache_identity: "unknown",
    cache_busy: false, source_verifying: false, source_blocked: false, usn_journal: false, usn_reconnectable: false,
    checkpoint: null, ...over,
  };
}

export const sources = [
  { id: "physical-0", name: "Disk 0", filesystem: "Physical disk", total: "500107862016", free: null, kind: "disk", image: false, healthRevision: "1" },
  { id: "image-1", name: "card.img", filesystem: "FAT32", total: "67108864", free: null, kind: "image", image: true, healthRevision: "1" },
];

/**
 * The Scan page's rows that every storage tool answers for: the recorded
 * system volume, loop0 with the device facts the health dialog shows, the
 * access-restricted disk and a disk image.
 */
export const toolSources = [
  recorded.listSources[0],
  {
    ...recorded.listSources[1],
    deviceInfo: { model: null, serialNumber: null, firmware: null, logicalSectorSize: 512, physicalSectorSize: 512, rotationRpm: null, writeCacheEnabled: true, driveLetters: [], pcieCurrent: null, pcieMax: null, windowsHealth: null },
  },
  recorded.listSources[2],
  { id: "image-1", name: "card.img", filesystem: "Disk image", total: "67108864", free: null, kind: "image", image: true, healthRevision: "1", status: ["Read-only"], busType: "File Backed Virtual" },
];

export function restingProgram(over: Fake = {}): Fake {
  const fake: Fake = {
    set_completion_notifications: { value: null },
    list_sources: { value: sources },
    cache_settings: { value: { folder: "", default_folder: "/home/u/.local/share/keldara/sessions", autosave: true, session_file: null, last_saved: null, warning: "" } },
    get_scan_state: { value: scanState() },
  };
  for (const p of probeNames) fake[p] = { value: true };
  return { ...fake, ...over };
}

export const windowOps: Fake = {
  "window.is_maximized": { value: false },
  "event.listen": { value: 1 },
};

/** A command the page sent, on the page's clock: when it went, when its answer came (null until then). */
interface SentCommand {
  name: string;
  at: number;
  answered: number | null;
}

/**
 * Records, in the page, when each command goes to the program and when its
 * answer (or refusal) comes back, on the page's own clock: what
 * `runClockUntil` measures a loop's interval with. Call before the page
 * loads; the bridge may be installed before or after.
 */
export async function timeCommands(page: Page): Promise<void> {
  await page.addInitScript(() => {
    type Webkit = { messageHandlers?: { kld?: { postMessage: (m: unknown) => Promise<unknown> } } } | undefined;
    const sent: SentCommand[] = [];
    const w = window as unknown as { __kldSent: SentCommand[]; webkit: Webkit };
    w.__kldSent = sent;
    const timed = (webkit: Webkit) => {
      const kld = webkit?.messageHandlers?.kld;
      if (!kld) return webkit;
      const post = kld.postMessage.bind(kld);
      kld.postMessage = async (message: unknown) => {
        const entry: SentCommand = { name: String((message as { cmd?: unknown } | null)?.cmd), at: Date.now(), answered: null };
        sent.push(entry);
        try {
          return await post(message);
        } finally {
          entry.answered = Date.now();
        }
      };
      return webkit;
    };
    if (w.webkit) timed(w.webkit);
    else {
      let held: Webkit;
      Object.defineProperty(window, "webkit", { configurable: true, get: () => held, set: (v: Webkit) => (held = timed(v)) });
    }
  });
}

/**
 * Installs the page's clock standing still at TIME (nothing moves it but the
 * test), and times the page's commands. The clock runs with real time from
 * its install until it is paused, so it is installed a minute early: pausing
 * at the install's own time fails once the clock has moved on in between.
 */
export async function stillClock(page: Page, time = new Date("2026-01-01T00:00:00Z")): Promise<void> {
  await page.clock.install({ time: new Date(time.getTime() - 60_000) });
  await page.clock.pauseAt(time);
  await timeCommands(page);
}

const sentCommands = (page: Page) =>
  page.evaluate(() => {
    const sent = (window as unknown as { __kldSent?: SentCommand[] }).__kldSent;
    return { now: Date.now(), sent: sent ? sent.map((c) => ({ ...c })) : null };
  });

/**
 * Moves the page's clock, standing still, until `probe` holds, and checks
 * that the page took no longer than it may:
 * - `{ after: COMMAND, within: MS }`: a loop that sends COMMAND again MS
 *   after the previous one was answered (the scan-state poll, a refused
 *   setting tried again). The clock is moved to when the next one is due,
 *   never before the previous answer came (which nothing on the page shows),
 *   and every COMMAND sent meanwhile must have gone at most MS after the
 *   answer before it (`timeCommands` records both);
 * - `{ within: MS }`: the effect shows once the clock moved MS from where it
 *   stood at the call (the next frame, say).
 */
export async function runClockUntil(
  page: Page,
  probe: () => boolean | Promise<boolean>,
  { after, within }: { after?: string; within: number },
  what: string,
): Promise<void> {
  const first = await sentCommands(page);
  if (after !== undefined && first.sent === null) throw new Error(`${what}: the page's commands are not timed (timeCommands before it loads)`);
  const from = first.sent?.length ?? 0;
  const start = first.now;
  // Set when the page is found late: the wait ends and the check fails with it.
  let late = "";
  await expect
    .poll(
      async () => {
        if (await probe()) return true;
        const { now, sent } = await sentCommands(page);
        if (after === undefined) {
          if (now < start + within) await page.clock.runFor(start + within - now);
          return probe();
        }
        const last = sent!.filter((c) => c.name === after).at(-1);
        // Its answer still on its way: the next one is not yet due.
        if (last !== undefined && last.answered === null) return false;
        const due = last === undefined ? start : last.answered! + within;
        if (now >= due) {
          late = last ? `no ${after} came within ${within} ms of the last one's answer (the page's clock stood ${now - last.answered!} ms past it)` : `the page never sent ${after}`;
          return true;
        }
        await page.clock.runFor(due - now);
        return probe();
      },
      { message: what },
    )
    .toBe(true);
  expect(late, `${what}: ${late}`).toBe("");
  if (after === undefined) return;
  // Each COMMAND sent since the call, and how long after the answer before it.
  const { sent } = await sentCommands(page);
  const waits: number[] = [];
  let previous: SentCommand | undefined;
  sent!.forEach((c, i) => {
    if (c.name !== after) return;
    if (i >= from && previous !== undefined) waits.push(c.at - (previous.answered ?? previous.at));
    previous = c;
  });
  expect(waits.length, `${what}: the effect came without a ${after}`).toBeGreaterThan(0);
  for (const waited of waits) expect(waited, `${what}: a ${after} came ${waited} ms after the answer before it, not within ${within} ms`).toBeLessThanOrEqual(within);
}

/**
 * Holds the page's animations where they are (the document timeline's rate
 * set to 0, through the browser's own protocol): an entrance of a few
 * hundred milliseconds is still running however slowly a loaded machine
 * reaches the check that looks at it. Set before the page loads.
 */
export async function holdAnimations(page: Page): Promise<void> {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Animation.enable");
  await cdp.send("Animation.setPlaybackRate", { playbackRate: 0 });
}
