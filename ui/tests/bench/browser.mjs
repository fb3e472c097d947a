// What the page benchmarks share: Debian's chromium (its sandbox cannot
// start as root) and the built front end served on a free port of
// 127.0.0.1, every path it does not hold answered with its index.html.
import { createServer } from "node:http";
import { existsSync, readFileSync } from "node:fs";
import { extname, join } from "node:path";

/** Starts chromium with ARGS beside the ones it always needs. */
export async function launchChromium(args = []) {
  const { chromium } = await import("@playwright/test");
  const asRoot = typeof process.getuid === "function" && process.getuid() === 0;
  return chromium.launch({ executablePath: process.env.KLD_CHROMIUM ?? "/usr/bin/chromium", args: [...(asRoot ? ["--no-sandbox"] : []), ...args] });
}

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".json": "application/json", ".svg": "image/svg+xml", ".woff2": "font/woff2" };

/** Serves the built front end in DIST; resolves to the server and its port. */
export async function serveDist(dist) {
  const server = createServer((req, res) => {
    let path = join(dist, new URL(req.url ?? "/", "http://x").pathname);
    if (!existsSync(path) || path.endsWith("/")) path = join(dist, "index.html");
    res.writeHead(200, { "Content-Type": types[extname(path)] ?? "application/octet-stream" });
    res.end(readFileSync(path));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { server, port: server.address().port };
}
