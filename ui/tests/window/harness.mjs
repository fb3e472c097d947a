// What every real-window script shares: the tally of its checks, the verdict
// it ends with, and a free port for its WebDriver.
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
