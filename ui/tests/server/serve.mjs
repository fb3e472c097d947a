// Serves the built front end on 127.0.0.1 the way the window does: every
// request answered by `kld-inspect ui-get` (the program's own lookup, its
// fallbacks and its policy header), so a browser test sees the window's
// files and headers.
//
//   KLD_INSPECT=... node serve.mjs PORT
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";

const inspect = process.env.KLD_INSPECT;
if (!inspect) {
  console.error("serve.mjs: KLD_INSPECT names the kld-inspect driver");
  process.exit(2);
}
const port = Number(process.argv[2] ?? "4173");

function ask(path, body) {
  const args = ["ui-get", path];
  if (body) args.push("--body");
  return execFileSync(inspect, args, { maxBuffer: 64 * 1024 * 1024 });
}

// The program's files do not change while it runs: each path is asked once
// and its answer served again from here. Two driver starts a request made
// a page's load take seconds on a loaded machine, and every test loads it.
const answers = new Map();
function answer(path) {
  let found = answers.get(path);
  if (!found) {
    const head = JSON.parse(ask(path, false).toString("utf8"));
    const headers = { "Content-Type": head.content_type, "Cache-Control": "no-store" };
    if (head.policy !== null) headers["Content-Security-Policy"] = head.policy;
    found = { headers, body: ask(path, true) };
    answers.set(path, found);
  }
  return found;
}

createServer((request, response) => {
  try {
    const path = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
    const { headers, body } = answer(path);
    response.writeHead(200, headers);
    response.end(body);
  } catch (error) {
    response.writeHead(500, { "Content-Type": "text/plain" });
    response.end(String(error));
  }
}).listen(port, "127.0.0.1", () => console.log(`serving on http://127.0.0.1:${port}/`));
