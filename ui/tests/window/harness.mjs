// What every real-window script shares: the tally of its checks, the verdict
// it ends with, a free port for its WebDriver, the processes that driver
// started, and the window's picture held against a committed one.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { connect, createServer } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { decodePng, describeChange, maskRegions, samePicture } from "./ssim.mjs";

// The windows these scripts start show the made-up machine beside this file
// (its volumes, disks and storage inventory, read by keldara-e2e and
// kld-inspect alike) and tell the time in UTC, whatever machine runs them:
// what they compare is what they made.
process.env.KLD_INSPECT_MACHINE ??= join(dirname(fileURLToPath(import.meta.url)), "machine");
process.env.TZ = "UTC";

let failures = 0;

/** Prints one check's result and counts it when it failed. */
export function check(ok, what) {
  console.log(`${ok ? "ok" : "FAIL"} ${what}`);
  if (!ok) failures += 1;
}

/**
 * Says how the checks went and ends the script, non-zero when one failed,
 * without waiting for what it started (a driver's output streams, a display
 * and its window manager) to let go.
 */
export function finish() {
  if (failures > 0) console.log(`${failures} check(s) failed`);
  else console.log("all checks passed");
  process.exit(failures > 0 ? 1 : 0);
}

/**
 * The environment of a scripted program: its pickers answer the paths in the
 * file `picks` in order, every existing-file question is answered "keep",
 * the folder `otherDisk` lies on a disk of its own (a fake topology's), and
 * the sanitizer does not report leaks of a program the driver ends.
 */
export const scriptedEnv = (picks, otherDisk) => ({
  ...process.env,
  KLD_E2E_PICKS: picks,
  KLD_E2E_ASK: "keep",
  KLD_INSPECT_TOPOLOGY: `${otherDisk}=4242`,
  ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ""}:detect_leaks=0`,
});

/**
 * `driver.wait` for a condition that reads the page while it redraws: a
 * condition that met an element the page drew anew in between (WebDriver's
 * stale element) is asked again instead of ending the wait. `condition` is a
 * function of the driver or one of selenium's `until` conditions.
 */
export function waitFor(driver, condition, what, ms) {
  const ask = typeof condition === "function" ? condition : (d) => condition.fn(d);
  const again = async (d) => {
    try {
      return await ask(d);
    } catch (error) {
      if (error?.name === "StaleElementReferenceError") return false;
      throw error;
    }
  };
  return driver.wait(again, ms, what);
}

/**
 * The first element BY finds once it is enabled, found anew on each try: the
 * page may draw the control again (a stale element) while it is waited for.
 */
export const enabledElement = (driver, by, what, ms) =>
  waitFor(
    driver,
    async (d) => {
      const element = (await d.findElements(by))[0];
      return element && (await element.isEnabled()) ? element : false;
    },
    what,
    ms,
  );

/** A port of 127.0.0.1 nobody listens on now. */
export const freePort = () =>
  new Promise((resolve) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

/** Whether something accepts connections on 127.0.0.1:PORT now. */
const accepts = (port) =>
  new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => (socket.destroy(), resolve(true)));
    socket.once("error", () => resolve(false));
  });

/**
 * Waits until the WebDriver server started as CHILD listens on PORT: a
 * session asked for before then is refused, and a fixed pause is too short
 * on a loaded machine. Fails when CHILD ended first, or after MS.
 */
export async function driverListening(port, child, ms = 60000) {
  const end = Date.now() + ms;
  while (!(await accepts(port))) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`${child.spawnfile} ended (${child.exitCode ?? child.signalCode}) before it listened on port ${port}`);
    }
    if (Date.now() > end) throw new Error(`${child.spawnfile} did not listen on port ${port} within ${ms} ms`);
    await pause(50);
  }
}

/**
 * A WebDriver session of the program BIN (keldara-e2e) in its window:
 * WebKitWebDriver started on a free port with ENV (which the program gets
 * too). Gives the driver and the WebDriver process; the caller quits the one
 * and kills the other.
 */
export async function openWindow(bin, env = process.env) {
  const { Builder } = await import("selenium-webdriver");
  const port = await freePort();
  const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: "ignore" });
  try {
    await driverListening(port, driverProcess);
    const driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({ browserName: "keldara-e2e", "webkitgtk:browserOptions": { binary: bin, args: ["--automation"] } })
      .build();
    return { driver, driverProcess };
  } catch (error) {
    driverProcess.kill();
    throw error;
  }
}

/**
 * The program BIN (keldara-e2e) started here with its remote inspector on a
 * free port, and WebKitWebDriver driving it through that port: WebDriver
 * deletes a session whose page's process ended, and `session()` then asks
 * for a new one, which finds the same window with the page it shows now.
 * Gives `session`, the program's process and the driver's; the caller ends
 * both.
 */
export async function openTargetWindow(bin, env = process.env) {
  const { Builder } = await import("selenium-webdriver");
  const inspector = await freePort();
  const program = spawn(bin, ["--automation"], { env: { ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` }, stdio: "inherit" });
  const port = await freePort();
  const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`, `--target=127.0.0.1:${inspector}`, "--replace-on-new-session"], { env, stdio: "ignore" });
  try {
    await driverListening(port, driverProcess);
    // The inspector listens once the program's window exists.
    await driverListening(inspector, program);
  } catch (error) {
    driverProcess.kill();
    program.kill();
    throw error;
  }
  const session = () => new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities({ browserName: "keldara-e2e" }).build();
  return { session, program, driverProcess };
}

/**
 * Asks CONDITION every 100 ms until it gives something other than false,
 * null or undefined, and gives that; WHAT names it when MS pass first. An
 * error counts as "not yet": a page being drawn or loaded anew answers the
 * driver with errors meanwhile.
 */
export async function untilValue(condition, what, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await condition().catch(() => false);
    if (value !== false && value !== undefined && value !== null) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await pause(100);
  }
}

/**
 * Runs BODY (an async function's body) in DRIVER's page, with
 * `call(cmd, args)`: the page's own bridge to the program. Gives { ok, v }:
 * what the body returned, or its error's text.
 */
export const askProgram = (driver, body) =>
  driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const call = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.kld.postMessage({ cmd, args }));
    (async () => { ${body} })().then((v) => done({ ok: true, v }), (e) => done({ ok: false, v: String(e && e.message || e) }));`);

/** The page-side body that returns every row of SESSION, asked 4,000 at a time. */
export const sessionRowsBody = (session) => `
    const rows = [];
    for (let start = 0; ; start += 4000) {
      const page = await call("list_candidates", { session: ${session}, start, limit: 4000 });
      if (page.length === 0) break;
      rows.push(...page);
    }
    return rows;`;

// A deleted FAT short name has lost its first letter: fls shows it as "_",
// the program as "?".
const lostFirst = (path) => path.replace(/(^|\/)[_?]([^/]*)$/, "$1?$2");

/**
 * The regular files that fls -r -p lists with ARGS, its deleted ones or its
 * live ones, lower-cased (the FAT reader shows short names as stored, fls as
 * the case bits say), without the file system's own "$" files.
 */
export function flsFiles(args, { deleted }) {
  const entry = deleted ? /^r\/r \* \d+(?:\(realloc\))?:\t(.*)$/ : /^r\/r \d+:\t(.*)$/;
  return execFileSync("fls", ["-r", "-p", ...args], { encoding: "utf8" })
    .split("\n")
    .map((line) => entry.exec(line))
    .filter((m) => m && !m[1].startsWith("$") && !m[1].includes("(Volume Label Entry)"))
    .map((m) => (deleted ? lostFirst(m[1].toLowerCase()) : m[1].toLowerCase()));
}

/** The same of a scan's ROWS (list_candidates): their paths in the file system, as flsFiles gives them. */
export function rowFiles(rows, { deleted }) {
  return (
    rows
      .filter((r) => (r.deletion === "Deleted") === deleted && !r.directory)
      // The file system's own tree sits under the results' "Original Structure".
      .map((r) => [...(r.folders[0] === "Original Structure" ? r.folders.slice(1) : r.folders), r.name].join("/").toLowerCase())
      .map((p) => (deleted ? lostFirst(p) : p))
      .filter((p) => !p.startsWith("$"))
  );
}

/**
 * Runs page-side functions through DRIVER: run(f, ...args) calls F (sent
 * as its source, so it refers to nothing outside itself) in the page with
 * ARGS and gives what it (or its promise) gives, or fails with its error.
 */
export const pageRunner = (driver) => async (f, ...args) => {
  const answer = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     Promise.resolve()
       .then(() => (${f})(...Array.prototype.slice.call(arguments, 0, -1)))
       .then((v) => done({ ok: true, v }), (e) => done({ ok: false, v: String((e && e.stack) || e) }));`,
    ...args,
  );
  if (!answer.ok) throw new Error(answer.v);
  return answer.v;
};

// Every process now running: its id, its parent's and its name.
function processes() {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      found.push({ pid: Number(entry), ppid: Number(stat.slice(close + 2).split(" ")[1]), name: stat.slice(stat.indexOf("(") + 1, close) });
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

/** The children of PID, those whose name starts with NAME when one is given. */
export const childrenOf = (pid, name = "") => processes().filter((p) => p.ppid === pid && p.name.startsWith(name)).map((p) => p.pid);

/** Every process below PID: its children, theirs, and so on. */
export function descendants(pid) {
  const all = processes();
  const found = [];
  for (let i = 0, wanted = [pid]; i < wanted.length; i++) {
    for (const p of all) {
      if (p.ppid !== wanted[i]) continue;
      found.push(p.pid);
      wanted.push(p.pid);
    }
  }
  return found;
}

/** Whether PID runs: there, and not a zombie. */
export const alive = (pid) => existsSync(`/proc/${pid}`) && !/^\S+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));

/**
 * The window's screenshot once it holds still: a loaded machine may still be
 * drawing when it is asked, so shots are taken until two in a row agree.
 */
async function stillShot(driver) {
  let last = Buffer.from(await driver.takeScreenshot(), "base64");
  for (let i = 0; i < 20; i++) {
    await pause(300);
    const next = Buffer.from(await driver.takeScreenshot(), "base64");
    if (next.equals(last)) break;
    last = next;
  }
  return last;
}

/**
 * Holds the window's picture against PICTURE (a PNG beside the scripts): no
 * patch of its 8×8 windows may have changed past ssim.mjs's samePicture
 * bounds (`maxChanged`, `maxRegion` there). Left out of both: what the
 * elements matching `mask` show (a run's own elapsed time, say), and the
 * strips along the edges of scrolling elements where the scroll bars are
 * drawn, which show or fade as the pointer and the clock go.
 * KLD_E2E_UPDATE_BASELINE=1 writes the picture instead. Returns the shot.
 */
export async function comparePicture(driver, picture, what, { mask = [], ...bounds } = {}) {
  const shot = await stillShot(driver);
  const file = join(dirname(fileURLToPath(import.meta.url)), picture);
  if (process.env.KLD_E2E_UPDATE_BASELINE === "1") {
    writeFileSync(file, shot);
    console.log(`wrote ${file}`);
    return shot;
  }
  const regions = await driver.executeScript(
    `const scale = window.devicePixelRatio || 1, bar = 16, out = [];
     const box = (x, y, w, h) => out.push([x * scale, y * scale, w * scale, h * scale]);
     for (const e of arguments[0].flatMap((s) => [...document.querySelectorAll(s)])) {
       const r = e.getBoundingClientRect();
       box(r.x, r.y, r.width, r.height);
     }
     for (const e of document.querySelectorAll("*")) {
       const style = getComputedStyle(e);
       const r = e.getBoundingClientRect();
       const scrolls = (overflow) => overflow === "auto" || overflow === "scroll";
       if (scrolls(style.overflowY) && e.scrollHeight > e.clientHeight) box(style.direction === "rtl" ? r.left : r.right - bar, r.top, bar, r.height);
       if (scrolls(style.overflowX) && e.scrollWidth > e.clientWidth) box(r.left, r.bottom - bar, r.width, bar);
     }
     return out;`,
    mask,
  );
  const verdict = samePicture(maskRegions(decodePng(shot), regions), maskRegions(decodePng(readFileSync(file)), regions), bounds);
  check(verdict.same, `${what} matches ${picture} (${describeChange(verdict)})`);
  return shot;
}
