// What every real-window script shares: the tally of its checks, the verdict
// it ends with, a free port for its WebDriver, and the processes that driver
// started.
import { spawn } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { createServer } from "node:net";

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

/** A port of 127.0.0.1 nobody listens on now. */
export const freePort = () =>
  new Promise((resolve) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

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
    await new Promise((r) => setTimeout(r, 500));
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
