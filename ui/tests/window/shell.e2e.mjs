// The shell in the real window, driven through WebDriver (WebKitWebDriver):
// the start-up's probes and source list as `kld-inspect command` answers
// them (both showing the made-up machine of harness.mjs), the maximise button following the window, and closing: with nothing
// running the process ends; during a scan of a large image the page
// confirms, stops the scan once, says "Closing safely", and the process ends.
// The scan is a deep one over 64 GiB (sparse), so that it still runs when
// Close is pressed: a quick scan of the fixture ends within a second.
//
// The window runs on a display of its own (Xvfb, started here) with a window
// manager (openbox): maximising is the window manager's work, and the
// display is not shared with the other window tests that run meanwhile. The
// window manager's own records are the oracles for the maximised state
// (_NET_WM_STATE) and for the program's process (_NET_WM_PID).
// Needs Xvfb, openbox, xprop and:
//   KLD_E2E_BIN   the keldara-e2e program
//   KLD_INSPECT   the kld-inspect driver (the oracle)
//   KLD_FIXTURES  the fixture folder (fat/fat32.img)
import { Builder, By, until } from "selenium-webdriver";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, finish, freePort, descendants, waitFor, enabledElement } from "./harness.mjs";

const bin = process.env.KLD_E2E_BIN;
const inspect = process.env.KLD_INSPECT;
const fixtures = process.env.KLD_FIXTURES;
if (!bin || !inspect || !fixtures) throw new Error("KLD_E2E_BIN, KLD_INSPECT and KLD_FIXTURES are needed");

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
// Waits for a condition with a generous deadline; false when it never held.
async function eventually(condition, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (await condition()) return true;
    } catch {
      // not yet
    }
    if (Date.now() > end) return false;
    await pause(200);
  }
}

const work = mkdtempSync(join(tmpdir(), "kld-e2e-shell-"));
const children = [];
function start(command, args, options) {
  const child = spawn(command, args, options);
  children.push(child);
  child.on("error", (error) => {
    check(false, `${command} could not start: ${error.message}`);
  });
  return child;
}
// Whatever way this script ends, what it started ends with it.
process.on("exit", () => {
  for (const child of [...children].reverse()) if (child.exitCode === null) child.kill();
});
for (const signal of ["SIGTERM", "SIGINT", "SIGHUP", "SIGPIPE"]) process.on(signal, () => process.exit(1));

// The display of this test: Xvfb picks a free number and writes it to the
// file it was given.
async function ownDisplay() {
  const numberFile = join(work, "display");
  writeFileSync(numberFile, "");
  const fd = openSync(numberFile, "w");
  // Its notes on the numbers already taken go to a log, shown when it fails.
  const log = openSync(join(work, "xvfb.log"), "w");
  const server = start("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
    stdio: ["ignore", log, log, fd],
  });
  let number = "";
  const ready = await eventually(() => {
    number = readFileSync(numberFile, "utf8").trim();
    return server.exitCode === null && /^\d+$/.test(number);
  }, 30000);
  if (!ready) throw new Error(`Xvfb did not start: ${readFileSync(join(work, "xvfb.log"), "utf8")}`);
  return `:${number}`;
}

const display = await ownDisplay();
const xenv = { ...process.env, DISPLAY: display };
delete xenv.XAUTHORITY;
const xprop = (...args) => execFileSync("xprop", ["-display", display, ...args], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
start("openbox", ["--sm-disable"], { env: xenv, stdio: "ignore" });
check(
  await eventually(() => /window id # 0x/.test(xprop("-root", "_NET_SUPPORTING_WM_CHECK")), 30000),
  "the window manager runs on the test's display",
);

// The program's windows as the window manager lists them, with their
// processes and whether they are maximised both ways.
function clientWindows() {
  const list = xprop("-root", "_NET_CLIENT_LIST");
  const ids = list.includes("#") ? list.split("#")[1].split(",").map((s) => s.trim()).filter(Boolean) : [];
  return ids.map((id) => {
    const text = xprop("-id", id, "_NET_WM_PID", "_NET_WM_STATE");
    const pid = Number(/_NET_WM_PID\(CARDINAL\) = (\d+)/.exec(text)?.[1] ?? NaN);
    const maximized = text.includes("_NET_WM_STATE_MAXIMIZED_VERT") && text.includes("_NET_WM_STATE_MAXIMIZED_HORZ");
    return { id, pid, maximized };
  });
}
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

function oracle(name) {
  const out = execFileSync(inspect, ["command", name, "{}"], { encoding: "utf8" }).trim().split("\n").at(-1);
  return JSON.parse(out);
}

async function session(picks) {
  writeFileSync(join(work, "picks"), picks.map((p) => `${p}\n`).join(""));
  const port = await freePort();
  const env = { ...xenv, KLD_E2E_PICKS: join(work, "picks"), ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ""}:detect_leaks=0` };
  // Its output passes through this script, so that nothing it leaves behind
  // holds the test's own output open.
  const driverProcess = start("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "pipe", "pipe"] });
  driverProcess.stdout.pipe(process.stdout);
  driverProcess.stderr.pipe(process.stderr);
  let driver = null;
  // The driver listens a moment after it starts.
  await eventually(async () => {
    driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({ browserName: "keldara-e2e", "webkitgtk:browserOptions": { binary: bin, args: ["--automation"] } })
      .build();
    return true;
  }, 60000);
  if (!driver) throw new Error("no WebDriver session");
  await driver.manage().setTimeouts({ script: 120000 });
  await waitFor(driver, until.elementLocated(By.css(".kld-product")), "the title bar", 60000);
  let program = null;
  await eventually(() => {
    const windows = clientWindows();
    if (windows.length === 1 && alive(windows[0].pid)) program = windows[0];
    return program !== null;
  });
  if (!program) throw new Error("the window manager does not list the program's window");
  return { driver, driverProcess, program };
}

// Ends a session's driver and whatever it started.
function endSession(run) {
  if (!run) return;
  const started = descendants(run.driverProcess.pid);
  run.driverProcess.kill();
  for (const pid of started) {
    try {
      process.kill(pid);
    } catch {
      // already gone
    }
  }
}

// Ended: the window has left the window manager's list and its process is gone.
const programEnds = (program) => eventually(() => clientWindows().every((w) => w.id !== program.id) && !alive(program.pid), 120000);

// Clicks a control once it takes clicks: the page's controls are disabled
// while it is busy (the start-up's source list among others).
async function press(driver, locator) {
  const element = await enabledElement(driver, locator, `${locator} enabled`, 60000);
  await element.click();
  return element;
}

const byLabel = (label) => By.css(`[aria-label="${label}"]`);
const button = (name) => By.xpath(`//button[normalize-space(.)=${JSON.stringify(name)}]`);
const large = join(work, "large.img");
// A large image keeps a deep scan running while the window is asked to close.
copyFileSync(join(fixtures, "fat", "fat32.img"), large);
execFileSync("truncate", ["-s", "64G", large]);

let first;
try {
  first = await session([]);
  const { driver, program } = first;
  check((await driver.getTitle()) === "Keldara", 'the title is "Keldara"');

  // The made-up machine's sources, as the program's own list_sources answers.
  const listing = oracle("list_sources");
  if (listing.ok) {
    const wanted = JSON.stringify(listing.reply.map((r) => r.name));
    let names = [];
    const listed = await eventually(async () => {
      names = await driver.executeScript("return [...document.querySelectorAll('.kld-source-cell .kld-clip')].map((e) => e.textContent)");
      return JSON.stringify(names) === wanted;
    });
    check(listed && names.length > 0, `the sources listed are the program's (${names.join(", ")}; the program: ${wanted})`);
    const count = await driver.findElement(By.xpath("//h3[normalize-space(.)='Storage sources']/following-sibling::span")).getText();
    check(count === `${listing.reply.length} detected`, `the panel counts them ("${count}")`);
  } else {
    const text = await (await waitFor(driver, until.elementLocated(By.css(".kld-message-text")), "the refusal", 60000)).getText();
    check(text === listing.error, `the source list's refusal is shown (${text})`);
  }

  // The tools of the storage menu, each shown as its probe answers; the
  // storage health needs no probe inside the window.
  const tools = [
    ["virtual_partition_available", "Find lost partitions"],
    ["ext_evidence_available", "EXT metadata review"],
    ["acquisition_available", "Create disk image"],
  ].map(([probe, tool]) => ({ probe, tool, answer: oracle(probe) }));
  const entries = async () => {
    const menu = await driver.findElement(button("Storage tools"));
    if ((await menu.getAttribute("aria-expanded")) !== "true") await menu.click();
    const panel = await driver.findElement(By.id("kld-tools-panel"));
    return Promise.all((await panel.findElements(By.css("button"))).map((e) => e.getText()));
  };
  const offered = tools.filter((t) => t.answer.ok && t.answer.reply === true).map((t) => t.tool);
  let shown = [];
  check(
    await eventually(async () => {
      shown = await entries();
      return shown.includes("Storage health") && offered.every((tool) => shown.includes(tool));
    }),
    `the storage menu offers "Storage health" and the probed tools (${shown.join(", ")})`,
  );
  // A tool whose probe said no stays hidden once the page has its answer.
  for (const { probe } of tools) oracle(probe);
  shown = await entries();
  for (const { probe, tool, answer } of tools) {
    const on = answer.ok && answer.reply === true;
    check(shown.includes(tool) === on, `"${tool}" is ${on ? "shown" : "hidden"} as ${probe} answers (${JSON.stringify(answer.ok ? answer.reply : answer.error)})`);
  }
  await driver.findElement(button("Storage tools")).sendKeys("\uE00C");

  // The maximise button follows the window manager's state, both ways.
  check(!clientWindows()[0].maximized, "the window starts unmaximised");
  await press(driver, byLabel("Maximize"));
  const maximized = await eventually(async () => clientWindows()[0].maximized && (await driver.findElements(byLabel("Restore window"))).length === 1);
  check(maximized, '"Maximize" maximises the window and becomes "Restore window"');
  if (maximized) {
    await press(driver, byLabel("Restore window"));
    check(
      await eventually(async () => !clientWindows()[0].maximized && (await driver.findElements(byLabel("Maximize"))).length === 1),
      'and "Restore window" restores it and becomes "Maximize" again',
    );
  }

  // The window may be gone before the click is answered.
  await driver.findElement(byLabel("Close")).click().catch(() => {});
  check(await programEnds(program), "Close with nothing running ends the program");
} catch (error) {
  check(false, `the first session ran: ${error && error.stack ? error.stack : error}`);
} finally {
  endSession(first);
}

let second;
try {
  second = await session([large]);
  const { driver, program } = second;
  // The page's commands pass through a counter; its request to close waits
  // until the count has been read, so the window cannot end before.
  const counting = await driver.executeScript(`
    const h = window.webkit.messageHandlers;
    const proto = Object.getPrototypeOf(h.kld);
    const post = proto.postMessage;
    window.__calls = {};
    window.__closeAsked = false;
    window.__closeMay = new Promise((resolve) => { window.__allowClose = resolve; });
    proto.postMessage = function (m) {
      const name = m && m.cmd;
      if (typeof name !== "string") return post.call(this, m);
      window.__calls[name] = (window.__calls[name] || 0) + 1;
      if (name === "close_when_idle") {
        window.__closeAsked = true;
        return window.__closeMay.then(() => post.call(this, m));
      }
      return post.call(this, m);
    };
    return window.webkit.messageHandlers.kld.postMessage === proto.postMessage && proto.postMessage !== post;`);
  check(counting === true, "the page's commands are counted");
  check(await eventually(() => driver.executeScript("return (window.__calls.get_scan_state || 0) > 0")), "the page's poll passes through the counter");

  // A deep scan of the large image, started as a user would.
  await press(driver, button("Open image"));
  const row = await waitFor(driver, until.elementLocated(By.css('input[type=radio][aria-label="Select large.img"]')), "the large image's row", 60000);
  check(await eventually(() => row.isSelected()), "the large image is opened and selected");
  await press(driver, By.xpath("//div[@role='group'][@aria-label='Scan mode']/button[.//strong[normalize-space(.)='Deep Scan']]"));
  const startButton = await driver.findElement(button("Start Deep Scan"));
  check(await eventually(() => startButton.isEnabled()), '"Start Deep Scan" is enabled');
  await startButton.click();
  check(await eventually(async () => (await driver.findElements(By.css(".kld-activity-dot"))).length === 1), "the scan runs");

  await press(driver, byLabel("Close"));
  const confirm = await waitFor(driver, until.elementLocated(By.css("[role=alertdialog]")), "the confirmation", 60000);
  const confirmText = await confirm.getText();
  check(
    confirmText.includes("Close Keldara?") && confirmText.includes("A scan is in progress. Stop the scan and finish any pending cache writes before closing?"),
    'the confirmation "Close Keldara?" names the running scan',
  );
  check((await driver.executeScript("return window.__calls.cancel_scan || 0")) === 0, "nothing is stopped before the user confirms");
  await press(driver, button("Stop & exit"));
  check(
    await eventually(async () => (await driver.findElements(By.xpath('//*[@role="alertdialog"]//h2[normalize-space(.)="Closing safely"]'))).length === 1),
    '"Closing safely" shows',
  );
  check(await eventually(() => driver.executeScript("return window.__closeAsked"), 120000), "once the scan has stopped the page asks the program to close");
  const cancels = await driver.executeScript("return window.__calls.cancel_scan || 0");
  check(cancels === 1, `one cancel_scan is sent (${cancels})`);
  check(alive(program.pid), "the program waits for the page's request");
  // Let go without waiting for the script's answer: the window may close
  // before that answer reaches the driver, whatever pause came first.
  driver.executeScript("window.__allowClose()").catch(() => {});
  check(await programEnds(program), "the program ends once asked");
} catch (error) {
  check(false, `the second session ran: ${error && error.stack ? error.stack : error}`);
} finally {
  endSession(second);
  rmSync(work, { recursive: true, force: true });
}
finish();
