import AxeBuilder from "@axe-core/playwright";
import { expect, test, type Page } from "@playwright/test";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { askDriver, installBridge, installServeBridge, servedAnswer, type Fake } from "../server/bridge-shim";
import { holdAnimations, probeNames, restingProgram, runClockUntil, scanState, stillClock, toolSources, windowOps } from "./fixtures";
import { recorded } from "./scanReplies";
import healthReplies from "./healthReplies.json" with { type: "json" };

async function noSeriousViolations(page: Page) {
  // Colours are measured once the fades of dialogs and rows have ended.
  await expect
    .poll(() => page.evaluate(() => document.getAnimations().filter((a) => a.playState === "running" && a.effect?.getTiming().iterations !== Infinity).length))
    .toBe(0);
  const result = await new AxeBuilder({ page }).analyze();
  const serious = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  expect(serious.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`)).toEqual([]);
}

async function sendEvent(page: Page, name: string, payload: unknown) {
  await page.evaluate(([n, p]) => (window as unknown as { __kldEvent: (n: string, p: string) => void }).__kldEvent(n as string, JSON.stringify(p)), [name, payload]);
}

test.describe("start-up", () => {
  test("issues its calls in order, the ten probes in table order", async ({ page }) => {
    await stillClock(page);
    const bridge = await installBridge(page, restingProgram(), windowOps);
    await page.goto("/");
    await expect(page.getByText("Disk 0")).toBeVisible();
    const order = bridge.calls.map((c) => `${c.handler}:${c.name}`);
    expect(order).toEqual([
      "kldWindow:window.is_maximized",
      "kld:set_completion_notifications",
      "kldWindow:event.listen",
      "kld:list_sources",
      "kld:cache_settings",
      ...probeNames.map((p) => `kld:${p}`),
      "kld:get_scan_state",
    ]);
    expect(bridge.calls[1].args).toEqual({ enabled: true, language: "en" });
    expect(bridge.calls[2].args).toEqual({ event: "kld-close-requested" });
    // The poll repeats 500 ms after a tick ends.
    await runClockUntil(page, () => bridge.calls.filter((c) => c.name === "get_scan_state").length >= 2, { after: "get_scan_state", within: 500 }, "the second poll");
    expect(bridge.unmatched).toEqual([]);
  });

  test("a failing or false probe hides its tool and shows nothing", async ({ page }) => {
    await installBridge(
      page,
      restingProgram({ virtual_partition_available: { error: "Command virtual_partition_available is not available in this build" }, ext_evidence_available: { value: false } }),
      windowOps,
    );
    await page.goto("/");
    await page.getByRole("button", { name: "Storage tools" }).click();
    await expect(page.getByRole("button", { name: "Create disk image" })).toBeVisible();
    await expect(page.getByRole("button", { name: "Find lost partitions" })).toHaveCount(0);
    await expect(page.getByRole("button", { name: "EXT metadata review" })).toHaveCount(0);
    await expect(page.locator(".kld-message")).toHaveCount(0);
  });

  test("outside the program's window nothing is sent and the shell still draws", async ({ page }) => {
    await page.goto("/");
    await expect(page.getByRole("heading", { name: "Keldara", level: 1 })).toBeVisible();
    await expect(page.getByRole("button", { name: "Scan", exact: true })).toHaveAttribute("aria-current", "page");
  });
});

test.describe("message line", () => {
  test("the second message replaces the first, Dismiss clears, a language change re-translates", async ({ page }) => {
    let refusals = 0;
    await installBridge(
      page,
      restingProgram({
        list_sources: () => ({ error: ++refusals === 1 ? "Session unavailable" : "Cache saved: \\\\?\\C:\\s\\a.kldscan" }),
      }),
      windowOps,
    );
    await page.goto("/");
    const line = page.locator(".kld-message");
    await expect(line).toContainText("Session unavailable");
    await page.getByRole("button", { name: "Refresh" }).click();
    await expect(line.locator(".kld-message-text")).toHaveText("Cache saved: C:\\s\\a.kldscan");
    await page.getByRole("combobox", { name: "Language" }).click();
    await page.getByRole("option", { name: "Deutsch" }).click();
    await expect(line.locator(".kld-message-text")).toHaveText("Cache gespeichert: C:\\s\\a.kldscan");
    await line.getByRole("button").click();
    await expect(line).toHaveCount(0);
  });
});

test.describe("sidebar", () => {
  test("while scanning: Results shown and current, Scan and Sessions locked with their hover text", async ({ page }) => {
    await installBridge(page, restingProgram({ get_scan_state: { value: scanState({ session: 1, state: "scanning" }) } }), windowOps);
    await page.goto("/");
    const results = page.getByRole("button", { name: "Results" });
    await expect(results).toHaveAttribute("aria-current", "page");
    await expect(results).toBeEnabled();
    for (const name of ["Scan", "Sessions"]) {
      const item = page.getByRole("button", { name, exact: true });
      await expect(item).toBeDisabled();
      await expect(item).toHaveAttribute("title", `${name} · Available after the scan ends`);
    }
    await expect(page.getByRole("button", { name: "Settings" })).toBeDisabled();
    await expect(page.getByRole("combobox", { name: "Language" })).toBeDisabled();
    await expect(page.locator(".kld-activity-dot")).toHaveCount(1);
  });

  test("with no session Results is disabled; the collapse button names its action", async ({ page }) => {
    await installBridge(page, restingProgram(), windowOps);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto("/");
    await expect(page.getByRole("button", { name: "Results" })).toBeDisabled();
    await page.getByRole("button", { name: "Collapse navigation" }).click();
    await expect(page.getByRole("button", { name: "Expand navigation" })).toBeVisible();
    await expect(page.locator(".kld-sidebar")).toHaveClass(/is-collapsed/);
  });

  test("under 1050 px the sidebar is collapsed and its button hidden", async ({ page }) => {
    await installBridge(page, restingProgram(), windowOps);
    await page.setViewportSize({ width: 1000, height: 700 });
    await page.goto("/");
    await expect(page.locator(".kld-sidebar")).toHaveClass(/is-collapsed/);
    await expect(page.getByRole("button", { name: /navigation/ })).toHaveCount(0);
    await noSeriousViolations(page);
  });
});

test.describe("dialogs", () => {
  for (const [button, heading] of [
    ["About & support", "About Keldara"],
    ["Settings", "Settings"],
  ] as const) {
    test(`${button} opens "${heading}": modal, focus inside, Escape closes and gives focus back`, async ({ page }) => {
      await installBridge(page, restingProgram(), windowOps);
      await page.goto("/");
      const opener = page.getByRole("button", { name: button });
      await opener.click();
      const dialog = page.getByRole("dialog", { name: heading });
      await expect(dialog).toBeVisible();
      await expect(dialog.getByRole("heading", { name: heading, exact: true })).toBeVisible();
      expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
      await noSeriousViolations(page);
      for (let i = 0; i < 12; i++) {
        await page.keyboard.press("Tab");
        expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
      }
      await page.keyboard.press("Escape");
      await expect(dialog).toHaveCount(0);
      await expect(opener).toBeFocused();
    });
  }

  test("the dialogs of the frame opened from their pages carry their headings and names", async ({ page }) => {
    const source = { id: "image-1", name: "card.img", filesystem: "FAT32", total: "67108864", free: null, kind: "image", image: true };
    const rows = [0, 1].map((i) => ({
      id: `c${i}`, name: `file${i}.jpg`, path: `Original Structure/file${i}.jpg`, kind: "Photos", size: "1000", status: "Possible",
      deletion: "Deleted", recoverable: true, folders: ["Original Structure"], directory: false, modified: "2024-01-01T10:00:00Z",
    }));
    await installBridge(
      page,
      restingProgram({
        get_scan_state: { value: scanState({ session: 1, state: "completed", found: 2, available: 2, source, checkpoint: { next_window: 3, windows: 8 } }) },
        list_candidates: (args) => ({ value: rows.slice(Number(args.start), Number(args.start) + Number(args.limit ?? 4000)) }),
        list_candidate_updates: { value: [0, []] },
        list_saved_sessions: {
          value: ["a", "b"].map((n) => ({ path: `/tmp/s/${n}.kldscan`, name: `${n}.kldscan`, bytes: 100, modified: 1772000000, current: false })),
        },
      }),
      windowOps,
    );
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto("/");
    await page.getByRole("button", { name: "Results" }).click();
    for (const [opener, heading, name] of [
      ["Deep scan", "Continue as Deep Scan", "Continue as Deep Scan"],
      ["Resume deep", "Resume from checkpoint", "Resume Deep Scan"],
    ] as const) {
      await page.getByRole("button", { name: opener, exact: true }).click();
      const dialog = page.getByRole("dialog", { name, exact: true });
      await expect(dialog.getByRole("heading", { name: heading, exact: true })).toBeVisible();
      expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
      await noSeriousViolations(page);
      await dialog.getByRole("button", { name: "Close dialog" }).click();
      await expect(dialog).toHaveCount(0);
    }
    await page.getByRole("button", { name: "Scan", exact: true }).click();
    await page.getByRole("radio", { name: "Select card.img" }).check();
    await page.getByRole("button", { name: "Start Quick Scan" }).click();
    const replace = page.getByRole("dialog", { name: "Start a new scan", exact: true });
    await expect(replace.getByRole("heading", { name: "Start a new scan?", exact: true })).toBeVisible();
    await page.keyboard.press("Escape");
    await expect(replace).toHaveCount(0);

    await page.getByRole("button", { name: "Sessions", exact: true }).click();
    for (const [opener, heading, name] of [
      ["Open a.kldscan", "Replace current results?", "Open saved session"],
      ["Delete b.kldscan", "Delete session?", "Delete session"],
    ] as const) {
      await page.getByRole("button", { name: opener, exact: true }).click();
      const dialog = page.getByRole("dialog", { name, exact: true });
      await expect(dialog.getByRole("heading", { name: heading, exact: true })).toBeVisible();
      await noSeriousViolations(page);
      await page.keyboard.press("Escape");
      await expect(dialog).toHaveCount(0);
    }
  });

  test("About is refused while the disk imaging dialog is open", async ({ page }) => {
    await installBridge(page, restingProgram(), windowOps);
    await page.goto("/");
    await page.getByRole("radio", { name: "Select card.img" }).check();
    await page.getByRole("button", { name: "Storage tools" }).click();
    await page.getByRole("button", { name: "Create disk image" }).click();
    await expect(page.getByRole("dialog", { name: "Create disk image" })).toBeVisible();
    await page.getByRole("button", { name: "About & support" }).click();
    await expect(page.getByRole("dialog", { name: "About Keldara" })).toHaveCount(0);
    await expect(page.getByRole("dialog", { name: "Create disk image" })).toBeVisible();
  });

  test("the About links show the deployment table's addresses and open them by key; the transfer code is a 700 × 700 picture", async ({ page }) => {
    const deployment = JSON.parse(readFileSync(new URL("../../src/deployment.json", import.meta.url), "utf8")) as { links: Record<string, string>; bank: string };
    const bridge = await installBridge(page, restingProgram({ open_project_link: { value: null } }), windowOps);
    await page.goto("/");
    await page.getByRole("button", { name: "About & support" }).click();
    const dialog = page.getByRole("dialog", { name: "About Keldara" });
    const links: [string, string][] = [["Website", "website"], ["Download application", "download"], ["More products", "products"], ["Donate via PayPal", "paypal"]];
    for (const [label, kind] of links) {
      const link = dialog.getByRole("link", { name: new RegExp(label) });
      await expect(link).toHaveAttribute("href", deployment.links[kind]);
      await expect(link.locator("small")).toHaveText(deployment.links[kind]);
      await link.click();
    }
    expect(bridge.calls.filter((c) => c.name === "open_project_link").map((c) => c.args.kind)).toEqual(links.map(([, kind]) => kind));
    const picture = dialog.getByRole("img", { name: "Scan to transfer" });
    await expect(picture).toBeVisible();
    await expect.poll(() => picture.evaluate((img: HTMLImageElement) => [img.complete, img.naturalWidth, img.naturalHeight, img.width === img.height])).toEqual([true, 700, 700, true]);
    await expect(dialog.locator("figcaption")).toContainText(deployment.bank);
  });

  test("an About link that fails shows the hint under that link only", async ({ page }) => {
    await installBridge(page, restingProgram({ open_project_link: (a) => (a.kind === "download" ? { error: "Could not start the browser" } : { value: null }) }), windowOps);
    await page.goto("/");
    await page.getByRole("button", { name: "About & support" }).click();
    const dialog = page.getByRole("dialog", { name: "About Keldara" });
    await dialog.getByRole("link", { name: /Download application/ }).click();
    await dialog.getByRole("link", { name: /More products/ }).click();
    await expect(dialog.getByText("Could not open link. Copy the address into your browser.")).toHaveCount(1);
    await expect(page.locator(".kld-about-link").filter({ hasText: "Download application" })).toContainText("Could not open link");
  });
});

test.describe("closing", () => {
  test("busy close request: an alert dialog named by its heading, described by its message; Cancel focused; Escape returns focus", async ({ page }) => {
    await installBridge(page, restingProgram(), windowOps);
    await page.goto("/");
    await expect(page.getByText("Disk 0")).toBeVisible();
    const settings = page.getByRole("button", { name: "Settings" });
    await settings.focus();
    await sendEvent(page, "kld-close-requested", true);
    const dialog = page.getByRole("alertdialog", { name: "Close Keldara?" });
    await expect(dialog).toBeVisible();
    await expect(dialog).toHaveAccessibleDescription("An operation is still running. Wait for it to finish, then close?");
    await expect(dialog.getByRole("button", { name: "Cancel" })).toBeFocused();
    await expect(page.getByRole("button", { name: "Close", exact: true })).toBeDisabled();
    await noSeriousViolations(page);
    await page.keyboard.press("Escape");
    await expect(dialog).toHaveCount(0);
    await expect(settings).toBeFocused();
  });

  test("Finish & exit asks close_when_idle every 350 ms until true", async ({ page }) => {
    await page.clock.install();
    let asked = 0;
    await installBridge(page, restingProgram({ close_when_idle: () => ({ value: ++asked >= 3 }) }), windowOps);
    await page.goto("/");
    await expect(page.getByText("Disk 0")).toBeVisible();
    await sendEvent(page, "kld-close-requested", true);
    await page.getByRole("button", { name: "Finish & exit" }).click();
    await expect(page.getByRole("alertdialog", { name: "Closing safely" })).toBeVisible();
    await expect(page.getByRole("button", { name: "Keep open" })).toBeFocused();
    await expect.poll(() => asked).toBe(1);
    await page.clock.runFor(350);
    await expect.poll(() => asked).toBe(2);
    await page.clock.runFor(350);
    await expect.poll(() => asked).toBe(3);
    await page.clock.runFor(2000);
    expect(asked).toBe(3);
  });
});

test.describe("closing while work ends", () => {
  // The question names the work that ran when it was asked, whatever ends
  // while it is shown.
  for (const [what, running, message, button] of [
    ["a scan", { state: "scanning", phase: "metadata" }, "A scan is in progress. Stop the scan and finish any pending cache writes before closing?", "Stop & exit"],
    ["a recovery", { state: "completed", phase: "finished", recovering: true }, "Recovery is in progress. Wait for the recovered files to finish writing, then close?", "Finish & exit"],
  ] as const) {
    test(`the question asked during ${what} keeps its words when ${what} ends`, async ({ page }) => {
      let state = scanState({ session: 1, found: 0, available: 0, source: null, ...running });
      await installBridge(
        page,
        restingProgram({ get_scan_state: () => ({ value: state }), list_candidates: { value: [] }, list_candidate_updates: { value: [0, []] } }),
        windowOps,
      );
      await page.goto("/");
      await page.getByRole("button", { name: "Results", exact: true }).click();
      await expect(page.locator(".session-state")).toHaveClass(/state-busy/);
      await page.getByRole("button", { name: "Close", exact: true }).click();
      const dialog = page.getByRole("alertdialog", { name: "Close Keldara?" });
      await expect(dialog).toHaveAccessibleDescription(message);
      // The work ends: the next poll says so.
      state = scanState({ session: 1, state: "cancelled", phase: "finished", found: 0, available: 0, source: null });
      await expect(page.locator(".session-state")).not.toHaveClass(/state-busy/);
      await expect(dialog).toHaveAccessibleDescription(message);
      await expect(dialog.getByRole("button", { name: button })).toBeVisible();
    });
  }
});

test.describe("motion", () => {
  for (const reduced of [false, true]) {
    test(`newly listed source rows ${reduced ? "play no entrance under reduced motion" : "enter with a staggered motion"}`, async ({ page }) => {
      if (reduced) await page.emulateMedia({ reducedMotion: "reduce" });
      await holdAnimations(page);
      await installBridge(page, restingProgram(), windowOps);
      await page.goto("/");
      await expect(page.getByText("Disk 0")).toBeVisible();
      const count = await page.evaluate(
        () => new Promise<number>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(document.getAnimations().length)))),
      );
      if (reduced) expect(count).toBe(0);
      else expect(count).toBeGreaterThan(0);
    });
  }
});

test.describe("on the program's dispatcher", () => {
  const inspect = process.env.KLD_INSPECT ?? "";

  test("start-up shows each probe's tool as the dispatcher answers it, and its source list or its refusal", async ({ page }) => {
    const dataDir = mkdtempSync(join(tmpdir(), "kld-ui-"));
    try {
      const bridge = await installServeBridge(page, inspect, dataDir, windowOps);
      const console: string[] = [];
      page.on("console", (m) => console.push(m.text()));
      await page.goto("/");
      await expect.poll(() => bridge.calls.filter((c) => c.name === "get_scan_state").length).toBeGreaterThan(0);
      const sources = await servedAnswer(bridge, "list_sources");
      if (sources.ok) {
        for (const row of sources.reply as { name: string }[]) await expect(page.getByText(row.name, { exact: true }).first()).toBeVisible();
      } else {
        await expect(page.locator(".kld-message-text")).toHaveText(sources.error!);
      }
      const tools: [string, string][] = [
        ["virtual_partition_available", "Find lost partitions"],
        ["ext_evidence_available", "EXT metadata review"],
        ["acquisition_available", "Create disk image"],
      ];
      await page.getByRole("button", { name: "Storage tools" }).click();
      for (const [probe, tool] of tools) {
        const answer = askDriver(inspect, dataDir, probe);
        await expect(page.getByRole("button", { name: tool })).toHaveCount(answer.ok && answer.reply === true ? 1 : 0);
      }
      // Every reply of the dispatcher passed its strict reading.
      expect(console.filter((t) => t.startsWith("Invalid"))).toEqual([]);
      expect(bridge.calls.filter((c) => c.handler === "kld").map((c) => c.name).slice(0, 13)).toEqual([
        "set_completion_notifications", "list_sources", "cache_settings", ...probeNames,
      ]);
    } finally {
      // The program's folder goes once the page (and with it the program) has closed.
      await page.close();
      rmSync(dataDir, { recursive: true, force: true });
    }
  });
});

test("every control of the shell is reached by Tab and shows a focus ring", async ({ page }) => {
  await installBridge(page, restingProgram(), windowOps);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto("/");
  await expect(page.getByText("Disk 0")).toBeVisible();
  const reached = new Set<string>();
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press("Tab");
    const focused = await page.evaluate(() => {
      const el = document.activeElement as HTMLElement | null;
      if (!el || el === document.body) return null;
      const style = getComputedStyle(el);
      const ring = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0;
      return { name: el.getAttribute("aria-label") || el.textContent?.trim() || el.tagName, ring };
    });
    if (!focused) continue;
    expect(focused.ring, `${focused.name} has a focus ring`).toBe(true);
    reached.add(focused.name);
  }
  for (const name of ["About & support", "Settings", "Language", "Minimize", "Maximize", "Close", "Collapse navigation", "Scan", "Sessions", "Refresh sources"]) {
    expect([...reached], name).toContain(name);
  }
});

test("turning reduced motion on during an entrance stops it at once", async ({ page }) => {
  await stillClock(page);
  await holdAnimations(page);
  await installBridge(page, restingProgram(), windowOps);
  await page.goto("/");
  await expect(page.getByText("Disk 0")).toBeVisible();
  // The entrance starts on the next frame.
  await runClockUntil(page, async () => (await page.evaluate(() => document.getAnimations().length)) > 0, { within: 16 }, "the rows' entrance");
  await page.emulateMedia({ reducedMotion: "reduce" });
  await expect.poll(() => page.evaluate(() => document.getAnimations().length)).toBe(0);
});

// The animations running on each element a selector names: what a user
// sees play, whatever class or attribute started it.
const animationsOf = (page: Page, selector: string) =>
  page.evaluate(
    (sel) =>
      [...document.querySelectorAll(sel)].map((el) =>
        el.getAnimations().map((a) => {
          const timing = a.effect!.getTiming();
          const frames = (a.effect as KeyframeEffect).getKeyframes();
          return {
            name: a instanceof CSSAnimation ? a.animationName : a.id,
            duration: timing.duration,
            delay: timing.delay,
            // A style sheet's animation eases each keyframe; a script's, the whole.
            easing: timing.easing === "linear" ? (frames[0]?.easing ?? "linear") : timing.easing,
            from: frames[0]?.opacity,
            to: frames.at(-1)?.opacity,
          };
        }),
      ),
    selector,
  );

// The decorative motion as the page runs it (the browser's own animations
// and their timing, held still where they start): the Results page's tabs
// entering one after another, the Session details popover's fade, the Save
// options menu's and the grid thumbnails' fade, each with motion on, with
// motion off, under the reduced-motion preference and (where it can be
// opened then) with the interface quiet.
test.describe("decorative motion on the Results page", () => {
  const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const card = { id: "image-1", name: "card.img", filesystem: "FAT32", total: "67108864", free: null, kind: "image", image: true, healthRevision: "1" };
  const photos = [1, 2].map((i) => ({
    id: `p${i}`, name: `IMG_${i}.JPG`, path: `DCIM/IMG_${i}.JPG`, kind: "Photos", size: "1000", status: "Possible", deletion: "Deleted",
    recoverable: true, folders: ["DCIM"], directory: false, modified: null,
  }));
  const completed = scanState({ session: 1, state: "completed", phase: "finished", found: photos.length, available: photos.length, source: card });
  type Motion = "on" | "off" | "reduced";

  // The program of a finished scan of card.img, its photos and thumbnails;
  // "Save session" is answered only when the test releases it, so pressing
  // it holds the page busy: the interface is quiet while it runs.
  async function openPage(page: Page, motion: Motion, over: Fake = {}) {
    if (motion === "off") await page.addInitScript(() => window.localStorage.setItem("kld-ui-animations", "off"));
    if (motion === "reduced") await page.emulateMedia({ reducedMotion: "reduce" });
    await holdAnimations(page);
    let release = () => {};
    await installBridge(
      page,
      restingProgram({
        list_sources: { value: [card] },
        get_scan_state: { value: completed },
        list_candidates: (args) => ({ value: photos.slice(Number(args.start), Number(args.start) + Number(args.limit ?? 4000)) }),
        list_candidate_updates: { value: [0, []] },
        thumbnail_candidate: { value: { kind: "image", mime: "image/png", data: png, truncated: false, note: "" } },
        cancel_thumbnail: { value: null },
        save_session: () => new Promise((done) => (release = () => done({ value: "saved" }))),
        list_saved_sessions: { value: [] },
        ...over,
      }),
      windowOps,
    );
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto("/");
    await expect(page.getByText("card.img")).toBeVisible();
    // The session's Results page is made, hidden, once its code is in.
    if (over.get_scan_state === undefined) await expect(page.locator(".kld-results")).toHaveCount(1);
    return { release: () => release() };
  }

  // Two frames: the page's entrance starts on the frame after it drew.
  const twoFrames = (page: Page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const pressSave = async (page: Page) => {
    await page.getByRole("button", { name: "Save session", exact: true }).click();
    await expect(page.locator(".session-state")).toHaveText("Completed");
    await expect(page.getByRole("button", { name: "Save session", exact: true })).toBeDisabled();
  };
  const tabs = '[data-entrance="result-tab"]';
  const entrance = (n: number) => [{ name: "", duration: 150, delay: Math.min(n * 18, 160), easing: "cubic-bezier(0.2, 0.7, 0.2, 1)", from: "0.5", to: "1" }];

  test("the result tabs enter one after another with motion on, and stop at once when the interface turns quiet", async ({ page }) => {
    await openPage(page, "on");
    await page.getByRole("button", { name: "Results", exact: true }).click();
    await expect.poll(async () => (await animationsOf(page, tabs)).filter((a) => a.length > 0).length).toBeGreaterThan(1);
    const played = await animationsOf(page, tabs);
    expect(played.length).toBeLessThanOrEqual(8);
    expect(played).toEqual(played.map((_, n) => entrance(n)));
    // Saving the session holds the page busy: every running entrance ends.
    await pressSave(page);
    expect((await animationsOf(page, tabs)).flat()).toEqual([]);
    // And none plays while it stays quiet.
    await page.getByRole("button", { name: "Sessions", exact: true }).click();
    await expect(page.getByRole("region", { name: "Sessions" })).toBeVisible();
    await page.getByRole("button", { name: "Results", exact: true }).click();
    await expect(page.getByRole("region", { name: "Scan session" })).toBeVisible();
    await twoFrames(page);
    expect((await animationsOf(page, tabs)).flat()).toEqual([]);
  });

  for (const motion of ["off", "reduced"] as const) {
    test(`the result tabs play no entrance ${motion === "off" ? "with motion off" : "under reduced motion"}`, async ({ page }) => {
      await openPage(page, motion);
      await page.getByRole("button", { name: "Results", exact: true }).click();
      await expect(page.getByRole("region", { name: "Scan session" })).toBeVisible();
      await twoFrames(page);
      const seen = await animationsOf(page, tabs);
      expect(seen.length).toBeGreaterThan(1);
      expect(seen.flat()).toEqual([]);
    });
  }

  for (const state of ["on", "off", "reduced", "quiet"] as const) {
    test(`the Session details popover ${state === "on" ? "fades in in 160 ms" : "opens without a fade"} ${{ on: "with motion on", off: "with motion off", reduced: "under reduced motion", quiet: "while the interface is quiet" }[state]}`, async ({ page }) => {
      const held = await openPage(page, state === "quiet" ? "on" : state);
      await page.getByRole("button", { name: "Results", exact: true }).click();
      if (state === "quiet") await pressSave(page);
      await page.getByRole("button", { name: "Session details" }).click();
      await expect(page.getByRole("dialog", { name: "Session details" })).toBeVisible();
      const fade = await animationsOf(page, ".kld-popover");
      expect(fade).toEqual([state === "on" ? [{ name: "kld-fade", duration: 160, delay: 0, easing: "ease-out", from: "0", to: "1" }] : []]);
      held.release();
    });
  }

  const thumbnail = ".file-tile[data-id=p1] img";
  const thumbnailFade = [{ name: "kld-decorative-thumbnail", duration: 120, delay: 0, easing: "ease-out", from: "0.55", to: "1" }];
  test("a grid thumbnail fades in once with motion on, and stops at once when the interface turns quiet", async ({ page }) => {
    await openPage(page, "on");
    await page.getByRole("button", { name: "Results", exact: true }).click();
    await page.getByRole("button", { name: "Grid view" }).click();
    await expect(page.locator(thumbnail)).toHaveAttribute("data-faded", "1");
    expect(await animationsOf(page, thumbnail)).toEqual([thumbnailFade]);
    await pressSave(page);
    expect(await animationsOf(page, thumbnail)).toEqual([[]]);
  });

  for (const motion of ["off", "reduced"] as const) {
    test(`a grid thumbnail appears without a fade ${motion === "off" ? "with motion off" : "under reduced motion"}`, async ({ page }) => {
      await openPage(page, motion);
      await page.getByRole("button", { name: "Results", exact: true }).click();
      await page.getByRole("button", { name: "Grid view" }).click();
      await expect(page.locator(thumbnail)).toHaveAttribute("data-faded", "1");
      expect(await animationsOf(page, thumbnail)).toEqual([[]]);
    });
  }

  test("a grid thumbnail read while a scan runs appears without a fade: the interface is quiet", async ({ page }) => {
    let state = scanState({ source: null });
    await openPage(page, "on", {
      get_scan_state: () => ({ value: state }),
      start_scan: () => {
        state = scanState({ session: 1, state: "scanning", phase: "search", found: photos.length, available: photos.length, source: card, total: "67108864" });
        return { value: 1 };
      },
    });
    await page.getByRole("radio", { name: "Select card.img" }).check();
    await page.getByRole("button", { name: "Start Quick Scan" }).click();
    await expect(page.locator(".session-state")).toHaveText("Scanning");
    await page.getByRole("button", { name: "Grid view" }).click();
    await expect(page.locator(thumbnail)).toHaveAttribute("data-faded", "1");
    expect(await animationsOf(page, thumbnail)).toEqual([[]]);
  });

  for (const motion of ["on", "off", "reduced"] as const) {
    test(`the Save options menu ${motion === "on" ? "fades in in 120 ms" : "opens without a fade"} ${{ on: "with motion on", off: "with motion off", reduced: "under reduced motion" }[motion]}`, async ({ page }) => {
      await openPage(page, motion);
      await page.getByRole("button", { name: "Results", exact: true }).click();
      await page.getByRole("button", { name: "Save options" }).click();
      await expect(page.getByRole("menu")).toBeVisible();
      expect(await animationsOf(page, "[role=menu]")).toEqual([motion === "on" ? [{ name: "kld-fade", duration: 120, delay: 0, easing: "ease-out", from: "0", to: "1" }] : []]);
    });
  }
});

// The Scan page's tools panel fades in over 160 ms with motion on, and opens
// at once with motion off or under reduced motion. The tool dialogs and the
// Split RAW dialog lock the interface while they are open, so they open at
// once with motion on too: the interface is quiet. Each is opened on a page
// of its own, its fade held where it starts.
test.describe("the fades of the Scan page's panel and dialogs", () => {
  const rows = toolSources;
  const fade = [{ name: "kld-fade", duration: 160, delay: 0, easing: "ease-out", from: "0", to: "1" }];
  // What is pressed to open each, and the element that fades.
  const opened: [string, number | null, (page: Page) => Promise<void>, string, boolean][] = [
    ["the Storage tools panel", 3, async () => {}, ".kld-tools-panel", true],
    ["the Storage health dialog", 1, async (page) => page.getByRole("button", { name: "Storage health", exact: true }).click(), ".kld-backdrop", false],
    ["the EXT metadata review", 3, async (page) => page.getByRole("button", { name: "EXT metadata review", exact: true }).click(), ".kld-backdrop", false],
    ["the lost partitions dialog", 3, async (page) => page.getByRole("button", { name: "Find lost partitions", exact: true }).click(), ".kld-backdrop", false],
    ["the disk image dialog", 3, async (page) => page.getByRole("button", { name: "Create disk image", exact: true }).click(), ".kld-backdrop", false],
    ["the Split RAW dialog", null, async () => {}, ".kld-backdrop", false],
  ];
  for (const [what, source, press, selector, fades] of opened) {
    for (const motion of ["on", "off", "reduced"] as const) {
      const plays = fades && motion === "on";
      test(`${what} ${plays ? "fades in in 160 ms" : "opens without a fade"} ${{ on: fades ? "with motion on" : "with motion on, the interface locked", off: "with motion off", reduced: "under reduced motion" }[motion]}`, async ({ page }) => {
        if (motion === "off") await page.addInitScript(() => window.localStorage.setItem("kld-ui-animations", "off"));
        if (motion === "reduced") await page.emulateMedia({ reducedMotion: "reduce" });
        await holdAnimations(page);
        await installBridge(
          page,
          restingProgram({
            list_sources: { value: rows },
            storage_health_context: { value: (healthReplies as Record<string, { context: unknown }>).healthy.context },
            cancel_storage_health: { value: true },
            discard_ext_evidence: { value: true },
            cancel_ext_evidence: { value: true },
            open_disk_image: { value: recorded.openSplit },
          }),
          { ...windowOps, "dialog.open": { value: recorded.openSplit.path } },
        );
        await page.setViewportSize({ width: 1440, height: 940 });
        await page.goto("/");
        const radios = page.locator("input[name=scan-source]");
        await expect(radios).toHaveCount(rows.length);
        if (source === null) {
          await page.getByRole("button", { name: "Open image" }).click();
          await expect(page.getByRole("dialog", { name: "Open Split RAW image" })).toBeVisible();
        } else {
          await radios.nth(source).check();
          await page.getByRole("button", { name: "Storage tools" }).click();
          await expect(page.locator(".kld-tools-panel")).toBeVisible();
          await press(page);
          if (selector !== ".kld-tools-panel") await expect(page.getByRole("dialog")).toBeVisible();
        }
        if (!fades) await expect(page.locator("body")).toHaveClass(/\bmotion-quiet\b/);
        expect(await animationsOf(page, selector)).toEqual([plays ? fade : []]);
      });
    }
  }
});
