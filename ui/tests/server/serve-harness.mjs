// Serves the browser suites' stand-alone pages from their build folder on
// 127.0.0.1 under the window's own policy header (read once from
// `kld-inspect ui-get /`), so a page there is held to what the window allows.
//
//   KLD_INSPECT=... node serve-harness.mjs DIR PORT
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";

const inspect = process.env.KLD_INSPECT;
if (!inspect) {
  console.error("serve-harness.mjs: KLD_INSPECT names the kld-inspect driver");
  process.exit(2);
}
const dir = process.argv[2];
const port = Number(process.argv[3] ?? "4174");
const policy = JSON.parse(execFileSync(inspect, ["ui-get", "/"]).toString("utf8")).policy;
if (typeof policy !== "string" || policy === "") {
  console.error("serve-harness.mjs: the window sends no policy");
  process.exit(2);
}
const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".mjs": "text/javascript", ".css": "text/css" };

createServer((request, response) => {
  const path = normalize(new URL(request.url ?? "/", "http://127.0.0.1").pathname).replace(/^(\.\.[/\\])+/, "");
  const name = path === "/" ? "/preview.html" : path;
  try {
    const body = readFileSync(join(dir, name));
    response.writeHead(200, { "Content-Type": types[extname(name)] ?? "application/octet-stream", "Cache-Control": "no-store", "Content-Security-Policy": policy });
    response.end(body);
  } catch {
    response.writeHead(404, { "Content-Type": "text/plain" });
    response.end("not found");
  }
}).listen(port, "127.0.0.1", () => console.log(`serving ${dir} on http://127.0.0.1:${port}/`));
