// Replies of a program at rest, for the shell's start-up calls.
import { expect, type Page } from "@playwright/test";
import type { Fake } from "../server/bridge-shim";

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

/**
 * Moves the page's clock `step` ms at a time until `probe` holds. For a loop
 * that arms its next timer only once its last answer has been handled (the
 * scan-state poll, a refused setting tried again), which nothing on the
 * page shows: a single move could run before that timer exists and leave it
 * waiting on a clock that no longer moves.
 */
export async function runClockUntil(page: Page, probe: () => boolean | Promise<boolean>, step: number, what: string): Promise<void> {
  await expect
    .poll(
      async () => {
        if (await probe()) return true;
        await page.clock.runFor(step);
        return probe();
      },
      { message: what },
    )
    .toBe(true);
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
